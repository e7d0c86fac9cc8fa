#pragma once
// Small stateless helpers shared across the library: system error texts, date conversion and
// the HTTP date parser, word and list handling on delimiter sets, hexadecimal and text views of
// bytes, an owned memory block and a transfer item's error log.

#include "base/vxLastError.h"
#include "base/vxStrings.h"
#include "base/vxSysUtils.h"
#include "util/vxTranslator.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TStream;

// Puts the stream back where it was, whatever happens while reading it.
class TPositionKeeper {
public:
  explicit TPositionKeeper(TStream& stream);
  TPositionKeeper(const TPositionKeeper&) = delete;
  TPositionKeeper& operator=(const TPositionKeeper&) = delete;
  ~TPositionKeeper();

private:
  TStream& FStream;
  int64_t FPosition;
};

// A set of 8-bit characters.
using TvxCharSet = std::bitset<256>;
TvxCharSet MakeCharSet(std::string_view chars);

// An owned block of raw memory; allocation goes through the two virtual operations only so that
// a subclass can use another allocator. Virtual calls do not reach a subclass from the base's
// constructor and destructor: a subclass with its own allocator constructs through TNoAllocate,
// calls Reallocate itself, and calls Release in its own destructor.
class TvxBinaryData {
public:
  explicit TvxBinaryData(int32_t size = 0);
  TvxBinaryData(const TvxBinaryData&) = delete;
  TvxBinaryData& operator=(const TvxBinaryData&) = delete;
  virtual ~TvxBinaryData();

  void Reallocate(int32_t size);
  void Release();
  void* Data() const { return FData; }
  int32_t DataSize() const { return FDataSize; }

protected:
  virtual void DeallocateMem(void* data);
  virtual void* AllocateMem(int32_t size);
  // For subclasses whose constructor must allocate after their own setup.
  struct TNoAllocate {};
  explicit TvxBinaryData(TNoAllocate) {}

private:
  void* FData = nullptr;
  int32_t FDataSize = 0;
};

// Error texts of a transfer item, each with its integer code as the entry's value.
class TvxErrorList {
public:
  TvxErrorList();
  void AddError(const std::string& text, int32_t code);
  void Clear();
  int Count() const { return FList->Count(); }
  const std::string& Text(int index) const { return FList->Strings(index); }
  int32_t Code(int index) const { return static_cast<int32_t>(FList->Integers(index)); }
  TStringList& List() { return *FList; }
  const TStringList& List() const { return *FList; }

private:
  std::unique_ptr<TStringList> FList;
};

// Holds a string list and the search FindInStrings uses.
class TvxStringsUtils {
public:
  explicit TvxStringsUtils(const TStringList& strings) : FStrings(strings) {}
  int Find(const std::string& text, bool exact) const;

private:
  const TStringList& FStrings;
};

// The system's message text for an error code (errno values), trimmed, at most 256 characters;
// "" when the system has no text.
std::string SystemErrorText(uint32_t code);

// A UTC file time (100 ns ticks since 1601) in local time; 0 when it cannot be converted.
TvxDateTime FileTimeToLocalDateTime(int64_t fileTime);

// An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT") in local time; 0 when day, month or year is
// missing. Raises EConvertError for a day or year that is not a number and for impossible dates.
TvxDateTime ParseHttpDate(const std::string& text);
// The time part of ParseHttpDate ("08:49:37", "12:30:00AM", "01:15PM").
TvxDateTime ParseHttpTime(const std::string& text);
// UTC seconds in a strftime format ("%Y%m%d%H%M%S"), read as UTC.
std::string FormatUtcTime(int64_t utcSeconds, const char* format);

// Splits on the delimiter; control characters other than tab end entries and are skipped.
void SplitText(const std::string& text, TStringList& list, char delimiter);

// 1-based position of the n-th word (1-based) of text, words being separated by delimiter
// characters; 0 when there are fewer words.
int FindWordStart(int n, const std::string& text, const TvxCharSet& delimiters);
// The n-th word; "" when there is none.
std::string GetWord(int n, const std::string& text, const TvxCharSet& delimiters);
int FindWordStart(int n, const std::string& text, std::string_view delimiters);
std::string GetWord(int n, const std::string& text, std::string_view delimiters);

// "" -> "\"\""; a text neither starting nor ending with a double quote gets enclosed in them.
std::string QuoteText(const std::string& text);

// Exact: the first entry equal to text, ignoring case; otherwise the first containing it,
// ignoring case. -1 when none.
int FindInStrings(const TStringList& strings, const std::string& text, bool exact);

// Two upper-case hex digits per byte, the separator between bytes.
std::string BytesToHex(const TvxByteArray& bytes, const std::string& separator = "");
std::string BytesToHex(const void* data, size_t size, const std::string& separator = "");

// The first maxCount bytes of the stream (all when maxCount is 0 or beyond the size) as text,
// up to the first zero byte, with control characters other than tab, LF and CR replaced.
// The stream's position is kept.
std::string StreamToText(TStream& stream, int64_t maxCount, char replacement);
