/*
 * Parses HTTP dates, splits and searches text, renders bytes and error codes as text, and manages
 * a raw memory block. The date parser consumes its string from the left: each step trims it, takes
 * the part before the next space and leaves the rest for the following step. The time part goes to
 * ParseHttpTime, which picks out its fields with GetWord. Word lookups given their delimiters as
 * text first turn them into a 256-bit set, and GetWord relies on FindWordStart to locate the word.
 * The free functions share no mutable state.
 */
#include "util/vxUtils.h"

#include "base/vxClasses.h"
#include "base/vxCodePage.h"
#include "base/vxStream.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

namespace {

const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The text before the next space, removed from s with the space left for the next Trim;
// false (s untouched) when there is no space.
bool TakeWordBeforeSpace(std::string& s, std::string& word) {
  const size_t p = s.find(' ');
  if (p == std::string::npos) return false;
  word = s.substr(0, p);
  s.erase(0, p);
  return true;
}

// Returns 1 to 12, or 0 for a word that is no month name, which ParseHttpDate uses to detect a
// missing month.
int MonthOf(const std::string& word) {
  for (int i = 0; i < 12; ++i)
    if (SameText(word, MonthNames[i])) return i + 1;
  return 0;
}

int CurrentMonth() {
  int year = 0, month = 0, day = 0;
  DecodeDate(Now(), year, month, day);
  return month;
}

// Years of three or more digits pass unchanged; 94 becomes 1994 and 5 becomes 2005.
int ExpandYear(int year) {
  if (year >= 100) return year;
  return year > 10 ? 1900 + year : 2000 + year;
}

// "+hhmm" / "-hhmm" as a fraction of a day; anything else (GMT, UT, EST ...) is 0.
TvxDateTime ZoneOffset(const std::string& zone) {
  if (zone.size() < 5 || (zone[0] != '+' && zone[0] != '-')) return 0;
  const int hours = StrToIntDef(zone.substr(1, 2), 0);
  const int minutes = StrToIntDef(zone.substr(3, 2), 0);
  TvxDateTime offset = 0;
  // Out-of-range hours or minutes count as no offset. "+0130" gives 1.5 hours, or 0.0625 of a day.
  if (!TryEncodeTime(hours, minutes, 0, 0, offset)) return 0;
  return zone[0] == '-' ? -offset : offset;
}

// Control characters 1-8 and 10-31 separate entries; tab and space belong to them.
bool IsSplitBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 1 && u <= 8) || (u >= 10 && u <= 31);
}

size_t SkipSplitBlanks(const std::string& text, size_t i) {
  while (i < text.size() && IsSplitBlank(text[i]))
    ++i;
  return i;
}

} // namespace

// Keeps a reference, so the stream must outlive the keeper.
TPositionKeeper::TPositionKeeper(TStream& stream) : FStream(stream), FPosition(stream.Position()) {}

TPositionKeeper::~TPositionKeeper() {
  FStream.SetPosition(FPosition);
}

TvxCharSet MakeCharSet(std::string_view chars) {
  TvxCharSet set;
  // The cast matters where char is signed: a byte from 128 up would otherwise become a huge index,
  // and set would throw.
  for (const char c : chars)
    set.set(static_cast<unsigned char>(c));
  return set;
}

// ---- TvxBinaryData ----------------------------------------------------------------------------

TvxBinaryData::TvxBinaryData(int32_t size) {
  Reallocate(size);
}

TvxBinaryData::~TvxBinaryData() {
  Release();
}

// The old block is freed before the new one is requested, so its contents are not carried over. A
// size of 0 leaves Data null.
void TvxBinaryData::Reallocate(int32_t size) {
  Release();
  FDataSize = size;
  if (size > 0) FData = AllocateMem(size);
}

// Resetting the fields makes a second call harmless, as when a subclass destructor has released
// the block before the base destructor runs.
void TvxBinaryData::Release() {
  if (FData != nullptr) DeallocateMem(FData);
  FData = nullptr;
  FDataSize = 0;
}

void TvxBinaryData::DeallocateMem(void* data) {
  std::free(data);
}

// Reports failure by throwing, so Reallocate needs no null check. An override must be paired with
// a matching DeallocateMem, because this block is released with free.
void* TvxBinaryData::AllocateMem(int32_t size) {
  void* data = std::malloc(static_cast<size_t>(size));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

// ---- TvxErrorList -----------------------------------------------------------------------------

TvxErrorList::TvxErrorList() : FList(std::make_unique<TStringList>()) {}

void TvxErrorList::AddError(const std::string& text, int32_t code) {
  FList->AddInteger(text, code);
}

void TvxErrorList::Clear() {
  FList->Clear();
}

// ---- TvxStringsUtils --------------------------------------------------------------------------

int TvxStringsUtils::Find(const std::string& text, bool exact) const {
  for (int i = 0; i < FStrings.Count(); ++i) {
    const std::string& entry = FStrings[i];
    if (exact ? SameText(entry, text) : PosText(text, entry) > 0) return i;
  }
  return -1;
}

// ---- Functions --------------------------------------------------------------------------------

std::string SystemErrorText(uint32_t code) {
  // Larger codes would turn negative in the cast to int.
  if (code > static_cast<uint32_t>(INT32_MAX)) return {};
  std::string text = SysErrorMessage(static_cast<int>(code));
  if (text.size() > 256) text.resize(256);
  return Trim(text);
}

TvxDateTime FileTimeToLocalDateTime(int64_t fileTime) {
  if (fileTime < 0) return 0;
  return UtcToLocal(FileTimeToDateTime(fileTime));
}

TvxDateTime ParseHttpTime(const std::string& text) {
  std::string t = UpperCase(text);
  const int pm = Pos("PM", t);
  const int am = pm > 0 ? 0 : Pos("AM", t);
  // Pos counts from 1, so pm - 1 is the number of characters before the marker: "01:15PM" gives 6
  // and keeps the 5 of "01:15". The hour then becomes 13.
  if (pm > 0) t.resize(static_cast<size_t>(pm - 1));
  if (am > 0) t.resize(static_cast<size_t>(am - 1));
  t = Trim(t);
  int hour = StrToIntDef(GetWord(1, t, ":"), 0);
  const int minute = StrToIntDef(GetWord(2, t, ":"), 0);
  const int second = StrToIntDef(GetWord(3, t, ":"), 0);
  if (pm > 0 && hour < 12) hour += 12;
  // 12 AM is midnight, while 12 PM stays 12 because the line above only raises hours below 12.
  if (am > 0 && hour == 12) hour = 0;
  return EncodeTime(hour, minute, second, 0);
}

std::string FormatUtcTime(int64_t utcSeconds, const char* format) {
  const time_t t = static_cast<time_t>(utcSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // strftime returns 0 when the result and its terminator do not fit the buffer, so an overlong
  // result comes back as an empty string.
  const size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

TvxDateTime ParseHttpDate(const std::string& text) {
  std::string s = Trim(text);
  const size_t comma = s.find(',');
  // Drops the weekday, the comma and the one character after it: "Sun, 06 Nov" becomes "06 Nov".
  if (comma != std::string::npos) s.erase(0, std::min(s.size(), comma + 2));

  std::string word;
  s = Trim(s);
  int day = 0;
  if (TakeWordBeforeSpace(s, word)) day = StrToInt(word);

  s = Trim(s);
  int month = 0;
  if (s.find(' ') != std::string::npos) {
    const size_t p = s.find(' ');
    // An unrecognised word stays in s and the current month is used. In "06 1994 08:49:37" the
    // word "1994" is therefore still there to be read as the year.
    month = MonthOf(s.substr(0, p));
    if (month > 0)
      s.erase(0, p);
    else
      month = CurrentMonth();
  }

  s = Trim(s);
  int year = 0;
  if (TakeWordBeforeSpace(s, word)) year = ExpandYear(StrToInt(word));

  s = Trim(s);
  std::string timeText;
  // With no space left, the whole rest is the time and the zone stays empty, which ZoneOffset
  // treats as UTC.
  if (!TakeWordBeforeSpace(s, timeText)) {
    timeText = s;
    s.clear();
  }
  const TvxDateTime time = ParseHttpTime(timeText);

  // Checked before EncodeDate, so a missing part gives 0 and is never passed on as a zero.
  if (year == 0 || month == 0 || day == 0) return 0;
  s = Trim(s);
  const std::string zone = s.substr(0, s.find(' '));
  // The offset is subtracted because the text holds the zone's own time: 08:49 at "+0130" is 07:19
  // UTC.
  const TvxDateTime utc = EncodeDate(year, month, day) + time - ZoneOffset(zone);
  // Local time by the offset in force at that date (daylight saving included), not today's.
  return UtcToLocal(utc);
}

// Adjacent delimiters give empty entries, while a run of control characters gives none: with a
// comma, "a,,b" yields "a", "" and "b", but "a\r\nb" yields "a" and "b". The list is cleared
// before text is read, so text must not refer to one of its entries.
void SplitText(const std::string& text, TStringList& list, char delimiter) {
  InUpdate(list, [&] {
    list.Clear();
    size_t i = SkipSplitBlanks(text, 0);
    while (i < text.size()) {
      const size_t start = i;
      // Steps by whole characters, so a later byte of a multibyte character is not taken for the
      // delimiter; the minimum of 1 guarantees progress.
      while (i < text.size() && !IsSplitBlank(text[i]) && text[i] != delimiter)
        i += std::max<size_t>(1, AnsiCharLength(text, i));
      // A multibyte character cut off at the end of the text can carry i past it.
      i = std::min(i, text.size());
      list.Add(text.substr(start, i - start));
      i = SkipSplitBlanks(text, i);
      if (i < text.size() && text[i] == delimiter) {
        // A delimiter in last position ends the loop, so the empty entry after it is added here:
        // "a," yields "a" and "".
        if (i == text.size() - 1) list.Add("");
        i = SkipSplitBlanks(text, i + 1);
      }
    }
  });
}

// Runs of delimiters count as one and leading ones are skipped, so no word is ever empty. For n =
// 2 in "a  bc" with a space as delimiter, the result is 4.
int FindWordStart(int n, const std::string& text, const TvxCharSet& delimiters) {
  if (n < 1) return 0;
  const auto isDelimiter = [&](size_t i) { return delimiters.test(static_cast<unsigned char>(text[i])); };
  int count = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(i))
      ++i;
    if (i >= text.size()) break;
    if (++count == n) return static_cast<int>(i) + 1;
    while (i < text.size() && !isDelimiter(i))
      ++i;
  }
  return 0;
}

std::string GetWord(int n, const std::string& text, const TvxCharSet& delimiters) {
  const int start = FindWordStart(n, text, delimiters);
  if (start == 0) return {};
  size_t end = static_cast<size_t>(start - 1);
  while (end < text.size() && !delimiters.test(static_cast<unsigned char>(text[end])))
    ++end;
  return text.substr(static_cast<size_t>(start - 1), end - static_cast<size_t>(start - 1));
}

int FindWordStart(int n, const std::string& text, std::string_view delimiters) {
  return FindWordStart(n, text, MakeCharSet(delimiters));
}

std::string GetWord(int n, const std::string& text, std::string_view delimiters) {
  return GetWord(n, text, MakeCharSet(delimiters));
}

std::string QuoteText(const std::string& text) {
  // Handled first because front and back are undefined on an empty string.
  if (text.empty()) return "\"\"";
  if (text.front() != '"' && text.back() != '"') return '"' + text + '"';
  return text;
}

int FindInStrings(const TStringList& strings, const std::string& text, bool exact) {
  return TvxStringsUtils(strings).Find(text, exact);
}

std::string BytesToHex(const void* data, size_t size, const std::string& separator) {
  static const char hex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string r;
  r.reserve(size * (2 + separator.size()));
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) r += separator;
    // The high four bits come first, so byte 31 becomes "1F".
    r += hex[bytes[i] >> 4];
    r += hex[bytes[i] & 0x0F];
  }
  return r;
}

std::string BytesToHex(const TvxByteArray& bytes, const std::string& separator) {
  return BytesToHex(bytes.data(), bytes.size(), separator);
}

std::string StreamToText(TStream& stream, int64_t maxCount, char replacement) {
  TvxByteArray bytes;
  {
    // Created before the position is moved, and scoped so that the stream is back in place before
    // decoding, even if reading throws.
    const TPositionKeeper keeper(stream);
    const int64_t size = stream.Size();
    const int64_t count = (maxCount <= 0 || maxCount > size) ? size : maxCount;
    // A negative count becomes 0, and a huge one is capped at INT32_MAX bytes.
    bytes.resize(static_cast<size_t>(std::clamp<int64_t>(count, 0, INT32_MAX)));
    stream.SetPosition(0);
    // Shrinks the buffer to what was really read, so no unread filler bytes reach the decoder.
    bytes.resize(ReadUpTo(stream, bytes.data(), bytes.size()));
  }
  std::string text = TvxTranslator::GetString(bytes);
  // Compared as unsigned, since bytes from 128 up would be negative in a signed char and be
  // replaced as control characters.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') c = replacement;
  return text;
}
