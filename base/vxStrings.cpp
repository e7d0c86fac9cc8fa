/*
 * Holds an ordered list of texts, each paired with one integer that can also carry a pointer, and
 * reads entries of the form name=value. Single-item changes run between Changing and Changed,
 * which call the handlers; bulk changes are wrapped in BeginUpdate and EndUpdate so that the
 * handlers run once for the whole. Lookups are linear and return the first match or -1. Text and
 * SetText turn the list into lines and back, and the stream methods are built on them.
 */
#include "base/vxStrings.h"

#include "base/vxStream.h"

#include <utility>

// The handlers and the update count are not copied, so changes to the copy do not reach the
// original's listeners.
TStringList::TStringList(const TStringList& other)
    : FItems(other.FItems), FCaseSensitive(other.FCaseSensitive) {}

TStringList& TStringList::operator=(const TStringList& other) {
  Assign(other);
  return *this;
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EStringListError(Format("List index out of bounds (%d)", index));
}

bool TStringList::SameEntry(std::string_view a, std::string_view b) const {
  // Decides equality for IndexOf and IndexOfName, and so for Values and SetValues; Equals does not
  // use it.
  return FCaseSensitive ? a == b : SameText(a, b);
}

void TStringList::Changing() {
  if (FUpdateCount == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (FUpdateCount == 0 && OnChange) OnChange(this);
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  // The reference is valid only until the list next changes.
  return FItems[static_cast<size_t>(index)].Text;
}

void TStringList::SetStrings(int index, const std::string& s) {
  CheckIndex(index);
  Changing();
  FItems[static_cast<size_t>(index)].Text = s;
  Changed();
}

void* TStringList::Objects(int index) const {
  return reinterpret_cast<void*>(Integers(index));
}

void TStringList::SetObjects(int index, void* object) {
  // Pointers and integers share one slot, so setting either replaces the other. The list does not
  // own the object and never frees it.
  SetIntegers(index, reinterpret_cast<intptr_t>(object));
}

intptr_t TStringList::Integers(int index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].Value;
}

void TStringList::SetIntegers(int index, intptr_t value) {
  CheckIndex(index);
  Changing();
  FItems[static_cast<size_t>(index)].Value = value;
  Changed();
}

int TStringList::Add(const std::string& s) {
  return AddInteger(s, 0);
}

int TStringList::AddObject(const std::string& s, void* object) {
  return AddInteger(s, reinterpret_cast<intptr_t>(object));
}

int TStringList::AddInteger(const std::string& s, intptr_t value) {
  const int index = Count();
  InsertInteger(index, s, value);
  return index;
}

void TStringList::AddStrings(const TStringList& other) {
  if (&other == this) {
    // Inserting a vector's own range into it is undefined: append from a snapshot.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the snapshot is the point
    const TStringList copy(other);
    AddStrings(copy);
    return;
  }
  BeginUpdate();
  FItems.insert(FItems.end(), other.FItems.begin(), other.FItems.end());
  EndUpdate();
}

void TStringList::Insert(int index, const std::string& s) {
  InsertInteger(index, s, 0);
}

void TStringList::InsertObject(int index, const std::string& s, void* object) {
  InsertInteger(index, s, reinterpret_cast<intptr_t>(object));
}

void TStringList::InsertInteger(int index, const std::string& s, intptr_t value) {
  // Unlike CheckIndex this accepts Count() itself, which appends.
  if (index < 0 || index > Count()) throw EStringListError(Format("List index out of bounds (%d)", index));
  Changing();
  // The item is built before the vector shifts, so s may refer to a text of this same list.
  FItems.insert(FItems.begin() + index, TItem{s, value});
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list calls no handler.
  if (FItems.empty()) return;
  Changing();
  FItems.clear();
  Changed();
}

void TStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
  Changed();
}

void TStringList::Move(int fromIndex, int toIndex) {
  // Equal indexes return before the range checks, so they raise nothing even when out of range.
  if (fromIndex == toIndex) return;
  CheckIndex(fromIndex);
  CheckIndex(toIndex);
  Changing();
  TItem item = std::move(FItems[static_cast<size_t>(fromIndex)]);
  FItems.erase(FItems.begin() + fromIndex);
  // toIndex is the item's final place: in A, B, C, D moving 0 to 2 leaves B, C, D after the erase
  // and then gives B, C, A, D.
  FItems.insert(FItems.begin() + toIndex, std::move(item));
  Changed();
}

int TStringList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameEntry(FItems[i].Text, s)) return static_cast<int>(i);
  return -1;
}

int TStringList::IndexOfObject(const void* object) const {
  return IndexOfInteger(reinterpret_cast<intptr_t>(object));
}

int TStringList::IndexOfInteger(intptr_t value) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].Value == value) return static_cast<int>(i);
  return -1;
}

int TStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    const std::string& text = FItems[i].Text;
    const size_t p = text.find('=');
    // Only the first "=" separates: "a=b=c" has the name "a" and the value "b=c". Entries without
    // "=" are skipped, although Names returns their whole text.
    if (p != std::string::npos && SameEntry(std::string_view(text).substr(0, p), name))
      return static_cast<int>(i);
  }
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& text = Strings(index);
  const size_t p = text.find('=');
  return p == std::string::npos ? text : text.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& text = Strings(index);
  const size_t p = text.find('=');
  return p == std::string::npos ? std::string() : text.substr(p + 1);
}

std::string TStringList::Values(std::string_view name) const {
  const int index = IndexOfName(name);
  // A missing name and an entry with nothing after "=" both give an empty string.
  return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStringList::SetValues(std::string_view name, const std::string& value) {
  const int index = IndexOfName(name);
  // An empty value removes the entry. Otherwise a replaced entry keeps its place and its integer,
  // since SetStrings changes only the text.
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  const std::string entry = std::string(name) + "=" + value;
  if (index >= 0)
    SetStrings(index, entry);
  else
    Add(entry);
}

std::string TStringList::Text() const {
  size_t total = 0;
  for (const TItem& item : FItems)
    total += item.Text.size() + 2;
  std::string r;
  r.reserve(total);
  for (const TItem& item : FItems) {
    r += item.Text;
    r += "\r\n";
  }
  return r;
}

void TStringList::SetText(std::string_view text) {
  // Clear destroys the entries before text is read, so text must not view one of this list's own
  // strings.
  BeginUpdate();
  Clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n')
      ++end;
    FItems.push_back(TItem{std::string(text.substr(start, end - start)), 0});
    // CR, LF and CR LF each end one line: "a\r\nb\n\nc" gives "a", "b", "" and "c". A line break
    // at the very end adds no empty entry, so the output of Text does not grow when read back.
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    start = end;
  }
  EndUpdate();
}

std::string TStringList::DelimitedText(char delimiter) const {
  std::string r;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) r += delimiter;
    // Entries are joined as they are, without quoting.
    r += FItems[i].Text;
  }
  return r;
}

void TStringList::SaveToStream(TStream& stream) const {
  const std::string text = Text();
  WriteAll(stream, text.data(), text.size());
}

void TStringList::LoadFromStream(TStream& stream) {
  std::string text;
  char buffer[65536];
  // Reads from the current position to the end without asking for the size, so pipes work too.
  // Splitting waits for the whole text: a CR LF cut by a block border stays one line break, and a
  // read that raises leaves the list unchanged.
  for (int32_t n; (n = stream.Read(buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  SetText(text);
}

void TStringList::Assign(const TStringList& source) {
  // Without this test Clear would empty the source as well. The list keeps its own case setting
  // and handlers.
  if (&source == this) return;
  BeginUpdate();
  Clear();
  FItems = source.FItems;
  EndUpdate();
}

bool TStringList::Equals(const TStringList& other) const {
  if (Count() != other.Count()) return false;
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].Text != other.FItems[i].Text) return false;
  return true;
}

void TStringList::BeginUpdate() {
  // Must come before the count rises, or Changing would be muted. Nested pairs give one OnChanging
  // at the outermost begin and one OnChange at the outermost end.
  if (FUpdateCount == 0) Changing();
  ++FUpdateCount;
}

void TStringList::EndUpdate() {
  // An end without a begin is ignored, so the count cannot go negative.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0) Changed();
}
