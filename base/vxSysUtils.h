#pragma once
// Run-time basics every unit leans on: the base exception, ASCII string and number helpers,
// date-times as days since 30 Dec 1899, a scope-exit guard, file times, system error texts, a monotonic clock
// and a small directory search with the classic attribute bits.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

// ---- Exceptions -------------------------------------------------------------------------

// Runs done when the scope ends, by a return or by an exception; done must not raise.
template <class TDone> class TAtScopeExit {
public:
  explicit TAtScopeExit(TDone done) : FDone(std::move(done)) {}
  ~TAtScopeExit() { FDone(); }
  TAtScopeExit(const TAtScopeExit&) = delete;
  TAtScopeExit& operator=(const TAtScopeExit&) = delete;

private:
  TDone FDone;
};

// Root of the library's exceptions: carries a message that handlers may rewrite.
class Exception : public std::exception {
public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  std::string FMessage;
};

// A text that is not a number, an impossible date or time.
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// ---- Strings (8-bit; letters are ASCII only) ---------------------------------------------

// Trimming removes every character from the space (32) downward.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// <0, 0, >0 like strcmp, ignoring ASCII letter case.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
// 1-based position of the first occurrence of sub in s at or after offset (1-based); 0 when absent.
int Pos(std::string_view sub, std::string_view s, int offset = 1);
// Case-insensitive Pos.
int PosText(std::string_view sub, std::string_view s, int offset = 1);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
// Replaces every occurrence of from by to (from must not be empty).
std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Numbers ------------------------------------------------------------------------------

// Decimal with optional sign (and "$"/"0x" hexadecimal) after optional leading blanks.
// Raises EConvertError for anything else or on overflow.
int32_t StrToInt(std::string_view s);
int64_t StrToInt64(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
bool TryStrToInt(std::string_view s, int32_t& value);
bool TryStrToInt64(std::string_view s, int64_t& value);
std::string IntToStr(int64_t value);
// Upper-case hexadecimal, padded with zeros to at least digits characters.
std::string IntToHex(uint64_t value, int digits);
// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(int c);
inline bool IsHexDigit(int c) {
  return HexDigitValue(c) >= 0;
}

// ---- Date and time ------------------------------------------------------------------------

// Days since 30 December 1899; the fraction is the time of day.
using TvxDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
// Days from 30 Dec 1899 to 1 Jan 1970.
constexpr double UnixDateDelta = 25569.0;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Raise EConvertError on an impossible date (year 1-9999) or time.
TvxDateTime EncodeDate(int year, int month, int day);
TvxDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TvxDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TvxDateTime& result);
void DecodeDate(TvxDateTime value, int& year, int& month, int& day);
void DecodeTime(TvxDateTime value, int& hour, int& minute, int& second, int& msec);
// "YYYY-MM-DD hh:nn:ss.zzz", for logs and test messages.
std::string DateTimeToText(TvxDateTime value);

// The current moment in local time and in UTC.
TvxDateTime Now();
TvxDateTime NowUtc();
// Local <-> UTC with the C library's rules (TZ, daylight saving of the moment concerned).
TvxDateTime UtcToLocal(TvxDateTime utc);
TvxDateTime LocalToUtc(TvxDateTime local);
// Minutes to add to UTC to get local time, as in force at the given UTC moment.
int UtcOffsetMinutes(TvxDateTime utc);

TvxDateTime UnixToDateTime(int64_t unixSeconds);
int64_t DateTimeToUnix(TvxDateTime value);

// File times: 100 ns ticks since 1 Jan 1601 UTC.
constexpr int64_t FileTimeUnixEpoch = 116444736000000000LL;
TvxDateTime FileTimeToDateTime(int64_t fileTime);
int64_t DateTimeToFileTime(TvxDateTime value);
int64_t UnixToFileTime(int64_t unixSeconds, int64_t nanoseconds = 0);

// Milliseconds from a monotonic clock; only differences are meaningful.
uint64_t GetTickCount64();

// ---- System errors ------------------------------------------------------------------------

// The system's text for an errno value; "" when the system has none.
std::string SysErrorMessage(int code);

// ---- Files --------------------------------------------------------------------------------

constexpr char PathDelim = '/';

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
std::string ExtractFilePath(const std::string& path); // up to and including the last "/"
std::string ExtractFileName(const std::string& path); // after the last "/"
std::string ExtractFileExt(const std::string& path);  // from the last "." of the name, or ""
std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExcludeTrailingPathDelimiter(const std::string& path);
// Size of the file in bytes, -1 when it cannot be read.
int64_t FileSizeOf(const std::string& path);

// Wildcards: "*" any run, "?" one character; a trailing ".*" also matches names without a dot,
// so "*.*" matches every name.
bool MatchesMask(std::string_view name, std::string_view mask);
// "*" any run of characters, "?" one character; every other byte, brackets included, stands for itself.
bool WildMatch(std::string_view name, std::string_view mask);

// Classic attribute bits.
constexpr int faReadOnly = 0x01;
constexpr int faHidden = 0x02;
constexpr int faSysFile = 0x04;
constexpr int faVolumeID = 0x08;
constexpr int faDirectory = 0x10;
constexpr int faArchive = 0x20;
constexpr int faAnyFile = 0x3F;

// Attributes of a name on this system: a leading "." is hidden; what is neither a regular file
// nor a directory is system; no write permission for the user is read-only; a regular file is
// archive. Returns -1 when the path does not exist.
int FileGetAttr(const std::string& path);

// Owns the open search: the destructor ends it if FindClose has not.
struct TSearchRec {
  TSearchRec() = default;
  TSearchRec(const TSearchRec&) = delete;
  TSearchRec& operator=(const TSearchRec&) = delete;
  ~TSearchRec();

  std::string Name; // name as the file system returns it
  int64_t Size = 0; // bytes
  int Attr = 0;     // fa* bits
  int64_t Time = 0; // modification time as a file time (UTC)
  // internal search state
  void* FindHandle = nullptr;
  std::string FindPath;
  std::string FindMask;
  int FindAttr = 0;
};

// Searches "folder/mask"; yields entries whose name matches and whose special attributes
// (hidden, system, volume label, directory) all lie within attr. Return 0 on success, an
// errno value (ENOENT when nothing more) otherwise. FindClose must follow a successful FindFirst.
int FindFirst(const std::string& pathAndMask, int attr, TSearchRec& rec);
int FindNext(TSearchRec& rec);
void FindClose(TSearchRec& rec);
