#pragma once
// A list of 8-bit strings, each with one pointer-sized value beside it (an object pointer or an
// integer), with "name=value" access, CR LF text and bracketed change notification.

#include "base/vxSysUtils.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TStream;
class TStringList;

class EStringListError : public Exception {
public:
  using Exception::Exception;
};

using TStringsNotifyEvent = std::function<void(TStringList* sender)>;

class TStringList {
public:
  TStringList() = default;
  TStringList(const TStringList& other);            // copies the entries, not the handlers
  TStringList& operator=(const TStringList& other); // same as Assign
  TStringList(TStringList&&) noexcept = default;
  TStringList& operator=(TStringList&&) noexcept = default;
  virtual ~TStringList() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }

  // Index checks raise EStringListError ("List index out of bounds (%d)").
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, const std::string& s);

  void* Objects(int index) const;
  void SetObjects(int index, void* object);
  intptr_t Integers(int index) const;
  void SetIntegers(int index, intptr_t value);

  int Add(const std::string& s);
  int AddObject(const std::string& s, void* object);
  int AddInteger(const std::string& s, intptr_t value);
  void AddStrings(const TStringList& other);
  void Insert(int index, const std::string& s);
  void InsertObject(int index, const std::string& s, void* object);
  void InsertInteger(int index, const std::string& s, intptr_t value);
  void Delete(int index);
  void Clear();
  void Exchange(int index1, int index2);
  void Move(int fromIndex, int toIndex);

  // Matching ignores ASCII letter case unless CaseSensitive is set. -1 when absent.
  int IndexOf(std::string_view s) const;
  int IndexOfObject(const void* object) const;
  int IndexOfInteger(intptr_t value) const;
  int IndexOfName(std::string_view name) const;
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value) { FCaseSensitive = value; }

  // "name=value" entries: the name is the text before the first "=" (the whole entry when there
  // is none); SetValues appends or replaces, and an empty value deletes the entry.
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(std::string_view name) const;
  void SetValues(std::string_view name, const std::string& value);

  // Every entry followed by CR LF; SetText splits on CR LF, LF or CR.
  std::string Text() const;
  void SetText(std::string_view text);
  // Entries joined by the delimiter (no quoting).
  std::string DelimitedText(char delimiter) const;

  // Writes Text(); LoadFromStream reads from the current position to the end.
  void SaveToStream(TStream& stream) const;
  void LoadFromStream(TStream& stream);

  void Assign(const TStringList& source);
  bool Equals(const TStringList& other) const; // same strings in the same order

  // Brackets a batch of changes: OnChange fires once when the count returns to 0.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  TStringsNotifyEvent OnChanging;
  TStringsNotifyEvent OnChange;

protected:
  virtual void Changing();
  virtual void Changed();

private:
  struct TItem {
    std::string Text;
    intptr_t Value = 0;
  };
  void CheckIndex(int index) const;
  bool SameEntry(std::string_view a, std::string_view b) const;

  std::vector<TItem> FItems;
  int FUpdateCount = 0;
  bool FCaseSensitive = false;
};
