/*
 * Indexes, reads and edits a header that lives in a string list owned elsewhere. Parse records
 * each field's lower-case name and line number, and the readers go back to the list through those
 * numbers. InsertField updates a current index in place or parses again; item edits, InsertLines
 * and DeleteField just mark the index stale, and the recorded line numbers stay as they were until
 * the next parse. FHeaderEnd, the line after the header's last, is adjusted during edits because
 * new fields are inserted there.
 */
#include "http/vxHeaderFieldList.h"

#include <algorithm>

#include "base/vxSysUtils.h"

namespace {

bool StartsWithBlank(const std::string& line) {
  return !line.empty() && (line[0] == '\t' || line[0] == ' ');
}

bool In(const TvxCharSet& set, char c) {
  // Where char is signed, a byte above 127 would be negative and become a huge index without the
  // cast.
  return set.test(static_cast<unsigned char>(c));
}

} // namespace

TvxCharSet TvxHeaderFieldList::GetQuoteSymbols() const {
  return MakeCharSet("\"'");
}
TvxCharSet TvxHeaderFieldList::GetItemDelimiters() const {
  return MakeCharSet(",;");
}
// A wider set than the item delimiters: InsertFolded does not leave one of these characters alone
// on a line.
TvxCharSet TvxHeaderFieldList::GetFoldJoinSymbols() const {
  return MakeCharSet("\"'(),;<>");
}
TvxCharSet TvxHeaderFieldList::GetWhiteSpaces() const {
  return MakeCharSet("\t\n\r ");
}

// ---- Reading -------------------------------------------------------------------------------

int TvxHeaderFieldList::Parse(int startIndex, TStringList* lines) {
  FFieldNames.clear();
  FSource = lines;
  const int count = lines ? lines->Count() : 0;
  // A start outside the list is moved to its nearest end, and a null list counts as empty, so both
  // cases give an empty header rather than an error.
  FHeaderStart = std::clamp(startIndex, 0, count);
  int i = FHeaderStart;
  for (; i < count; ++i) {
    const std::string& line = lines->Strings(i);
    if (line.empty()) break;             // the end of the header
    if (StartsWithBlank(line)) continue; // a continuation line
    IndexField(i);                       // a line without ":" is skipped but does not end the header
  }
  // This is the index of the empty line, or the line count if there is none: "Host: a", "", "body"
  // gives 1.
  FHeaderEnd = i;
  FIndexCurrent = FSource != nullptr;
  FIndexedLineCount = count;
  return FHeaderEnd;
}

void TvxHeaderFieldList::IndexField(int line) {
  const std::string& text = FSource->Strings(line);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  // The name is stored untrimmed because GetFieldName and GetRawFieldValue use its length to find
  // the colon in the line.
  const TFieldEntry entry{LowerCase(std::string_view(text).substr(0, colon)), line};
  // Entries stay in line order; a field is mostly added at the header's end.
  auto at = FFieldNames.end();
  while (at != FFieldNames.begin() && std::prev(at)->Line > line)
    --at;
  FFieldNames.insert(at, entry);
}

// A different line count shows that lines were added or removed directly in the list. The count is
// what gets compared, not the text of the lines.
bool TvxHeaderFieldList::IndexCurrent() const {
  return FIndexCurrent && FSource != nullptr && FSource->Count() == FIndexedLineCount;
}

void TvxHeaderFieldList::IndexInsertedLines(int line, int count) {
  // Entries are sorted by line, so the walk from the back can stop at the first one before the
  // insertion. The shift must precede the indexing below, or the new entries would move too:
  // fields at 0, 1, 2 with one line inserted at 1 become 0, 2, 3, and then 1 is added.
  for (auto it = FFieldNames.rbegin(); it != FFieldNames.rend() && it->Line >= line; ++it)
    it->Line += count;
  for (int i = line; i < line + count; ++i)
    if (!StartsWithBlank(FSource->Strings(i))) IndexField(i);
  FHeaderEnd += count;
  FIndexedLineCount = FSource->Count();
}

// The line is checked against the list as well, because the list may have become shorter since the
// index was built.
bool TvxHeaderFieldList::ValidField(int index) const {
  return FSource != nullptr && index >= 0 && index < FieldCount() &&
         FFieldNames[index].Line < FSource->Count();
}

bool TvxHeaderFieldList::IsContinuation(int line) const {
  return line >= 0 && line < FSource->Count() && StartsWithBlank(FSource->Strings(line));
}

int TvxHeaderFieldList::FieldLine(int index) const {
  return index >= 0 && index < FieldCount() ? FFieldNames[index].Line : -1;
}

std::string TvxHeaderFieldList::FieldNameLower(int index) const {
  return index >= 0 && index < FieldCount() ? FFieldNames[index].Name : std::string();
}

// The first of several fields with the same name is found. The -1 for a missing name can be passed
// on to the readers and to InsertItem, where ValidField rejects it.
int TvxHeaderFieldList::GetFieldIndex(const std::string& name) const {
  const std::string lower = LowerCase(name);
  for (size_t i = 0; i < FFieldNames.size(); ++i)
    if (FFieldNames[i].Name == lower) return static_cast<int>(i);
  return -1;
}

std::string TvxHeaderFieldList::GetFieldName(int index) const {
  if (!ValidField(index)) return {};
  // The text comes from the source line because the index holds the name in lower case.
  return FSource->Strings(FFieldNames[index].Line).substr(0, FFieldNames[index].Name.size());
}

std::string TvxHeaderFieldList::GetRawFieldValue(int index) const {
  if (!ValidField(index)) return {};
  const int first = FFieldNames[index].Line;
  const std::string& line = FSource->Strings(first);
  // For "Host: a" this is 5, leaving " a"; one leading blank is then dropped and any further ones
  // stay in the raw value.
  const size_t nameAndColon = FFieldNames[index].Name.size() + 1;
  std::string value = line.size() > nameAndColon ? line.substr(nameAndColon) : std::string();
  if (StartsWithBlank(value)) value.erase(0, 1);
  // Continuations lose a leading tab; a leading space is part of the value.
  for (int i = first + 1; IsContinuation(i); ++i) {
    // Dropping the tab undoes the fold that InsertField writes, so a value cut in the middle of a
    // word reads back in one piece.
    const std::string& next = FSource->Strings(i);
    value.append(next, next[0] == '\t' ? 1 : 0, std::string::npos);
  }
  return value;
}

std::string TvxHeaderFieldList::GetFieldValueAt(int index) const {
  return Trim(GetRawFieldValue(index));
}

std::string TvxHeaderFieldList::GetFieldValue(const std::string& name) const {
  return GetFieldValueAt(GetFieldIndex(name));
}

// On success position counts from 1 and length covers the name, the "=" and the value with its
// quotes. Looking for realm in `Digest realm="a", nonce="b"` gives position 8 and length 9. An
// empty itemName takes the first value of the text, with no name part. When nothing is found,
// value is empty and both numbers are 0.
bool TvxHeaderFieldList::FindItem(const std::string& text, const std::string& itemName, std::string& value,
                                  int& position, int& length) const {
  value.clear();
  position = 0;
  length = 0;
  size_t start = 0;
  size_t namePart = 0;
  if (itemName.empty()) {
    if (text.empty()) return false;
  } else {
    // A plain left-to-right match that restarts after the character breaking it; it is not
    // anchored to a word start, so "nonce" is also found inside "cnonce".
    const std::string lowerText = LowerCase(text);
    const std::string lowerName = LowerCase(itemName);
    const TvxCharSet whiteSpaces = GetWhiteSpaces();
    bool found = false;
    size_t matched = 0;
    size_t matchStart = 0;
    for (size_t i = 0; i < lowerText.size() && !found;) {
      if (lowerText[i] != lowerName[matched]) {
        matched = 0;
        ++i;
        continue;
      }
      if (matched == 0) matchStart = i;
      ++i;
      if (++matched < lowerName.size()) continue;
      // Blanks between the name and its "=" are allowed and count towards the name part.
      size_t k = i;
      while (k < lowerText.size() && In(whiteSpaces, lowerText[k]))
        ++k;
      if (k < lowerText.size() && lowerText[k] == '=') {
        found = true;
        start = matchStart;
        namePart = k + 1 - matchStart;
      } else {
        matched = 0;
        // The name stood without an "=", so the search goes on behind it and can still find a
        // later occurrence.
        i = k;
      }
    }
    if (!found) return false;
  }
  // The value runs to the first item delimiter outside quotes, or through the closing quote.
  const TvxCharSet quotes = GetQuoteSymbols();
  const TvxCharSet delimiters = GetItemDelimiters();
  const size_t valueStart = start + namePart;
  size_t end = text.size();
  // Remembers which quote opened the value, so an apostrophe inside double quotes is plain
  // content. If the closing quote is missing, the value runs to the end of the text.
  char openQuote = 0;
  for (size_t p = valueStart; p < text.size(); ++p) {
    const char c = text[p];
    if (openQuote != 0) {
      if (c == openQuote) {
        end = p + 1;
        break;
      }
    } else if (In(quotes, c)) {
      openQuote = c;
    } else if (In(delimiters, c)) {
      end = p;
      break;
    }
  }
  value = text.substr(valueStart, end - valueStart);
  position = static_cast<int>(start + 1);
  length = static_cast<int>(namePart + value.size());
  return true;
}

std::string TvxHeaderFieldList::GetItemValue(const std::string& text, const std::string& itemName) const {
  std::string value;
  int position = 0;
  int length = 0;
  // The result can be ignored because a failed search leaves value empty.
  FindItem(text, itemName, value, position, length);
  value = Trim(value);
  const TvxCharSet quotes = GetQuoteSymbols();
  if (!value.empty() && In(quotes, value.front()) && In(quotes, value.back()))
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
  return value;
}

// ---- Writing -------------------------------------------------------------------------------

std::string TvxHeaderFieldList::BuildField(const std::string& name, const std::string& value) {
  return value.empty() ? name + ":" : name + ": " + value;
}

std::string TvxHeaderFieldList::BuildItem(const std::string& itemName, const std::string& value) {
  // An empty name yields the bare value, and a name that already ends in "=" gets no second one:
  // "q" and "q=" with value "1" both give "q=1".
  if (itemName.empty() || itemName.back() == '=') return itemName + value;
  return itemName + "=" + value;
}

void TvxHeaderFieldList::AddField(const std::string& name, const std::string& value) {
  // An empty value adds nothing; AddEmptyField is the way to write a name without a value.
  if (!value.empty()) InsertField(FHeaderEnd, BuildField(name, value), true);
}

void TvxHeaderFieldList::AddEmptyField(const std::string& name) {
  InsertField(FHeaderEnd, BuildField(name, ""), false);
}

void TvxHeaderFieldList::AddFields(const TStringList& lines) {
  // FHeaderEnd is read again for each line because every insertion moves it, which keeps the lines
  // in their given order.
  for (int i = 0; i < lines.Count(); ++i)
    InsertField(FHeaderEnd, lines.Strings(i), true);
}

void TvxHeaderFieldList::AddFieldItem(const std::string& fieldName, const std::string& itemName,
                                      const std::string& value) {
  // The field must already exist, as a missing one gives index -1 and InsertItem then does
  // nothing.
  if (!Trim(value).empty()) InsertItem(GetFieldIndex(fieldName), itemName, value);
}

void TvxHeaderFieldList::AddQuotedFieldItem(const std::string& fieldName, const std::string& itemName,
                                            const std::string& value) {
  AddFieldItem(fieldName, itemName, QuoteText(value));
}

std::vector<std::string> TvxHeaderFieldList::FoldPieces(const std::string& text) const {
  // The text and its line end shared evenly over as few lines as the width allows; the last
  // piece takes what the truncated piece length leaves over.
  const size_t total = text.size() + 1;
  const size_t width = static_cast<size_t>(FCharsPerLine);
  // Rounds up. At width 10 a text of 25 characters counts as 26, which makes 3 pieces of length 8,
  // and the last one takes the remaining 9. The width must be above zero, which both callers see
  // to before folding.
  const size_t pieces = (total + width - 1) / width;
  const size_t pieceLength = std::max<size_t>(total / pieces, 1);
  std::vector<std::string> result;
  for (size_t k = 0, at = 0; k < pieces && at < text.size(); ++k, at += pieceLength)
    result.push_back(k + 1 == pieces ? text.substr(at) : text.substr(at, pieceLength));
  return result;
}

int TvxHeaderFieldList::InsertFolded(int line, const std::vector<std::string>& pieces,
                                     const std::string& firstPrefix, const std::string& otherPrefix) {
  const TvxCharSet joinSymbols = GetFoldJoinSymbols();
  int at = line;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const std::string& piece = pieces[k];
    // A lone separator would start a line of its own; it stays with the line before.
    if (k > 0 && piece.size() == 1 && In(joinSymbols, piece[0])) {
      // The first piece is always inserted, so the line at - 1 is one written by this call.
      FSource->SetStrings(at - 1, FSource->Strings(at - 1) + piece);
      continue;
    }
    FSource->Insert(at++, (k == 0 ? firstPrefix : otherPrefix) + piece);
  }
  // Joined separators make this smaller than the number of pieces, so callers must go by this
  // count to move the header's end.
  return at - line;
}

int TvxHeaderFieldList::InsertField(int index, const std::string& line, bool fold) {
  if (FSource == nullptr) return FHeaderEnd;
  // The upper bound keeps the new line inside the header, never behind the empty line that ends
  // it.
  index = std::clamp(index, 0, std::min(FHeaderEnd, FSource->Count()));
  // An empty line would end the header at the next parse, so none is inserted.
  if (line.empty()) return FHeaderEnd;
  // Both values must be taken before the insertion, which changes the line count that IndexCurrent
  // compares.
  const bool current = IndexCurrent();
  const int countBefore = FSource->Count();
  if (fold && FCharsPerLine > 0)
    InsertFolded(index, FoldPieces(line), "", "\t");
  else
    FSource->Insert(index, line);
  // Lines put before the header's start move the start's content: only a re-parse reads that.
  if (!current || index < FHeaderStart) return Parse(FHeaderStart, FSource);
  IndexInsertedLines(index, FSource->Count() - countBefore);
  return FHeaderEnd;
}

int TvxHeaderFieldList::FieldLastLine(int index) const {
  const int first = FFieldNames[index].Line;
  int last = first;
  while (IsContinuation(last + 1))
    ++last;
  // For a field that reaches the end of the list, the line before FHeaderEnd is taken, held
  // between the field's first line and the list's last so that it remains a usable index.
  if (last + 1 >= FSource->Count()) last = std::clamp(FHeaderEnd - 1, first, FSource->Count() - 1);
  return last;
}

void TvxHeaderFieldList::InsertItem(int fieldIndex, const std::string& itemName, const std::string& value) {
  if (!ValidField(fieldIndex)) return;
  const std::string item = BuildItem(itemName, Trim(value));
  const int last = FieldLastLine(fieldIndex);
  std::string line = FSource->Strings(last);
  const std::string trimmed = Trim(line);
  // No delimiter is wanted right after the field's colon or after another delimiter. With ";" as
  // the delimiter, "Cookie: a=1" and the item "b=2" become "Cookie: a=1; b=2".
  if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != FItemDelimiter) line += FItemDelimiter;
  // The 2 covers the joining blank and one more character, so a 10-character line takes an
  // 8-character item at a width of 20. A line starting with a tab and a blank is a later piece of
  // a folded item, and the next item begins a new line instead.
  const bool fitsOnLine =
      FCharsPerLine <= 0 ||
      (static_cast<int64_t>(line.size() + item.size()) + 2 <= FCharsPerLine && line.rfind("\t ", 0) != 0);
  FIndexCurrent = false;
  if (fitsOnLine) {
    FSource->SetStrings(last, line + " " + item);
    return;
  }
  // The old line keeps its new delimiter and the item gets lines of its own. Its later pieces
  // start with the tab and blank that the test above recognises.
  FSource->SetStrings(last, line);
  FHeaderEnd += InsertFolded(last + 1, FoldPieces(item), "\t", "\t ");
}

std::string TvxHeaderFieldList::RemoveItem(const std::string& text, const std::string& itemName) const {
  std::string value;
  int position = 0;
  int length = 0;
  if (!FindItem(text, itemName, value, position, length)) return text;
  const TvxCharSet whiteSpaces = GetWhiteSpaces();
  // Removing b from "a=1; b=2; c=3" also takes the delimiter after it and the blank before it,
  // giving "a=1; c=3". Removing c takes the delimiter and blank before it, giving "a=1; b=2".
  size_t from = static_cast<size_t>(position - 1);
  size_t to = from + static_cast<size_t>(length);
  if (to + 1 < text.size() && text[to] == FItemDelimiter) ++to;
  const bool onlyWhiteSpaceFollows = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(to), text.end(),
                                                 [&](char c) { return In(whiteSpaces, c); });
  // The last item takes the delimiter before it along; any other item only the blanks.
  while (from > 0 &&
         (In(whiteSpaces, text[from - 1]) || (onlyWhiteSpaceFollows && text[from - 1] == FItemDelimiter)))
    --from;
  std::string result = text;
  result.erase(from, to - from);
  return result;
}

std::string TvxHeaderFieldList::RemoveItemValue(const std::string& text, const std::string& itemName) const {
  std::string value;
  int position = 0;
  int length = 0;
  if (!FindItem(text, itemName, value, position, length)) return text;
  // The name and its "=" stay: clearing b in "a=1; b=2" gives "a=1; b=". An item whose value is
  // already empty is returned unchanged.
  const size_t keep = itemName.size() + 1;
  std::string result = text;
  if (static_cast<size_t>(length) > keep)
    result.erase(static_cast<size_t>(position - 1) + keep, static_cast<size_t>(length) - keep);
  return result;
}

void TvxHeaderFieldList::InsertLines(int index, const TStringList& lines) {
  if (FSource == nullptr) return;
  // Unlike InsertField, this accepts places after the header and puts the lines in as they are,
  // without folding them or skipping empty ones.
  index = std::clamp(index, 0, FSource->Count());
  FIndexCurrent = false;
  for (int i = 0; i < lines.Count(); ++i)
    FSource->Insert(index + i, lines.Strings(i));
  // Lines put after the header do not make it longer.
  if (index <= FHeaderEnd) FHeaderEnd += lines.Count();
}

void TvxHeaderFieldList::DeleteField(int index) {
  if (!ValidField(index)) return;
  const int first = FFieldNames[index].Line;
  FIndexCurrent = false;
  int removed = 0;
  do {
    // The following line slides into the same index after each deletion, so testing that index
    // again removes the field's continuation lines and stops at the next field.
    FSource->Delete(first);
    ++removed;
  } while (IsContinuation(first));
  // Keep HeaderEnd on the header's end, so that fields added before a re-parse still go in
  // front of the empty line rather than into the body.
  if (first < FHeaderEnd) FHeaderEnd -= std::min(removed, FHeaderEnd - first);
}
