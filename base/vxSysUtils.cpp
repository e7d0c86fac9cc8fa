#include "base/vxSysUtils.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The cast matters where char is signed: without it the bytes of UTF-8 letters (0x80 and up) would
// be negative and count as blanks.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

[[noreturn]] void RaiseNotInteger(std::string_view s) {
  throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

// Leading spaces, an optional sign, then decimal digits or "$"/"0x" and hexadecimal digits.
bool ParseInteger(std::string_view s, int64_t minValue, int64_t maxValue, int64_t& result) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
    ++i;
  // One sign at most is taken, and it comes before the base prefix: "-$10" gives -16, while "$-10"
  // fails at the "-".
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Nothing is left after the sign or prefix, so "", "-", "$" and "0x" are all refused.
  if (i == s.size()) return false;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t value = 0;
  const int64_t limit = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    const int d = HexDigitValue(s[i]);
    // HexDigitValue serves both bases, so "A" to "F" must be turned away here in decimal. Trailing
    // blanks give -1 and fail too.
    if (d < 0 || d >= base) return false;
    // Tests before multiplying, because signed overflow is undefined. The division truncates
    // toward zero, giving the lowest value that still has room for d: with value
    // -922337203685477580 a next digit 8 lands exactly on the minimum, and 9 is refused.
    if (value < (limit + d) / base) return false;
    value = value * base - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
    if (value == limit) return false;
    value = -value;
  }
  // Hexadecimal input is held to the same signed range and does not wrap: "$FFFFFFFF" is
  // 4294967295 and fails for a 32-bit result.
  if (value < minValue || value > maxValue) return false;
  result = value;
  return true;
}

// Matches the count in TryEncodeDate, where 0001-01-01 is day 1 and 1899-12-30 is day 693594;
// DecodeDate therefore subtracts 1 to count from zero.
constexpr int64_t DateDelta = 693594; // days from 0001-01-01 to 1899-12-30
constexpr int64_t MSecsPerDayInt = 86400000;
constexpr int64_t FileTimeDaysTo1899 = 109205; // days from 1601-01-01 to 1899-12-30

// Splits a date-time into whole days and milliseconds of the day. Negative values keep the time
// as a positive fraction, so -1.25 is 29 Dec 1899 06:00.
void SplitDateTime(TvxDateTime value, int64_t& days, int64_t& msOfDay) {
  if (value >= 0) {
    // Rounds the whole value before splitting it, so a time just short of midnight carries into
    // the next day: 1.9999999999 becomes day 2, 0 ms.
    const auto total = static_cast<int64_t>(std::llround(value * MSecsPerDay));
    days = total / MSecsPerDayInt;
    msOfDay = total % MSecsPerDayInt;
    return;
  }
  double whole = 0;
  // Both parts carry the sign of the value: -1.25 splits into -1 and -0.25, and the negated
  // fraction gives 21600000 ms. Between -1 and 0 the day is 0, so -0.25 reads as the same moment
  // as 0.25.
  const double fraction = std::modf(value, &whole);
  days = static_cast<int64_t>(whole);
  msOfDay = static_cast<int64_t>(std::llround(-fraction * MSecsPerDay));
  if (msOfDay >= MSecsPerDayInt) {
    msOfDay -= MSecsPerDayInt;
    --days;
  }
}

// Inverse of SplitDateTime. On negative days the time is subtracted, since the fraction counts
// away from zero there: day -1 with 21600000 ms gives -1.25.
TvxDateTime CombineDateTime(int64_t days, int64_t msOfDay) {
  const double time = static_cast<double>(msOfDay) / MSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

// Rounds toward minus infinity where "/" rounds toward zero, so the remainder the callers compute
// is never negative for a positive divisor: -1 by 1000 gives -1, leaving 999.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A UTC date-time as Unix seconds and the milliseconds beyond them.
void ToUnixParts(TvxDateTime utc, int64_t& seconds, int64_t& ms) {
  int64_t days = 0, msOfDay = 0;
  SplitDateTime(utc, days, msOfDay);
  // On this linear millisecond scale the special form of negative date-times is gone, so plain
  // arithmetic holds. One millisecond before 1970 is -1, which becomes second -1 and 999 ms.
  const int64_t total = (days - static_cast<int64_t>(UnixDateDelta)) * MSecsPerDayInt + msOfDay;
  seconds = FloorDiv(total, 1000);
  ms = total - seconds * 1000;
}

TvxDateTime FromUnixParts(int64_t seconds, int64_t ms) {
  const int64_t total = seconds * 1000 + ms;
  // Flooring keeps the milliseconds of the day within 0 to 86399999 for moments before 1970 too,
  // as CombineDateTime expects.
  const int64_t days = FloorDiv(total, MSecsPerDayInt);
  return CombineDateTime(days + static_cast<int64_t>(UnixDateDelta), total - days * MSecsPerDayInt);
}

} // namespace

// ---- Strings ------------------------------------------------------------------------------

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b]))
    ++b;
  while (e > b && IsBlank(s[e - 1]))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b]))
    ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1]))
    --e;
  return std::string(s.substr(0, e));
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    c = AsciiUpper(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    c = AsciiLower(c);
  return r;
}

// Compares as unsigned bytes, so bytes above 127 sort after ASCII. Folding to lower case puts "_"
// before the letters. If one text is the beginning of the other, the shorter comes first.
int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto cb = static_cast<unsigned char>(AsciiLower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareText(a, b) == 0;
}

// An empty sub and an offset outside 1 to the length of s both give 0. Pos("b", "abcb", 3) starts
// at index 2, finds index 3 and returns 4.
int Pos(std::string_view sub, std::string_view s, int offset) {
  if (sub.empty() || offset < 1 || static_cast<size_t>(offset) > s.size()) return 0;
  const size_t p = s.find(sub, static_cast<size_t>(offset - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

// Case folding changes bytes one for one, so a position in the folded copy is valid in s itself.
int PosText(std::string_view sub, std::string_view s, int offset) {
  return Pos(LowerCase(sub), LowerCase(s), offset);
}

bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// The length test must come first: the subtraction is unsigned and would wrap for a suffix longer
// than s. An empty suffix matches any text.
bool EndsText(std::string_view suffix, std::string_view s) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string r;
  r.reserve(s.size());
  size_t start = 0;
  // The search resumes behind the match in the source text, so inserted text is not scanned again
  // and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
  for (size_t p; (p = s.find(from, start)) != std::string_view::npos; start = p + from.size()) {
    r.append(s.substr(start, p - start));
    r.append(to);
  }
  r.append(s.substr(start));
  return r;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Formatting consumes an argument list, so the measuring pass runs on a copy and the original
  // stays fresh for the writing pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string r;
  if (n > 0) {
    r.resize(static_cast<size_t>(n));
    // The extra byte is for the terminating zero, which lands on the string's own terminator. A
    // negative n, meaning a formatting error, skips this and yields an empty string.
    std::vsnprintf(r.data(), r.size() + 1, format, args);
  }
  va_end(args);
  return r;
}

// ---- Numbers ------------------------------------------------------------------------------

bool TryStrToInt(std::string_view s, int32_t& value) {
  int64_t v = 0;
  if (!ParseInteger(s, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v))
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Here value goes straight to ParseInteger, which writes it only on success, so a failed call
// leaves the caller's variable as it was.
bool TryStrToInt64(std::string_view s, int64_t& value) {
  return ParseInteger(s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), value);
}

int32_t StrToInt(std::string_view s) {
  int32_t v = 0;
  if (!TryStrToInt(s, v)) RaiseNotInteger(s);
  return v;
}

int64_t StrToInt64(std::string_view s) {
  int64_t v = 0;
  if (!TryStrToInt64(s, v)) RaiseNotInteger(s);
  return v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v = 0;
  return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
  int64_t v = 0;
  return TryStrToInt64(s, v) ? v : def;
}

std::string IntToStr(int64_t value) {
  return std::to_string(value);
}

std::string IntToHex(uint64_t value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  // The body runs at least once so that 0 gives "0". Digits come out lowest first and are put in
  // front; IntToHex(255, 4) gives "FF", then "00FF" after padding.
  do {
    r.insert(r.begin(), hex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  // Sizes are compared as int so that a negative digits pads nothing instead of turning into a
  // huge count.
  if (static_cast<int>(r.size()) < digits) r.insert(0, static_cast<size_t>(digits) - r.size(), '0');
  return r;
}

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ---- Date and time ------------------------------------------------------------------------

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Returns 0 for a month outside 1 to 12, which also keeps the table index in range.
int DaysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TvxDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  // Counts days from 1, with 1 January as day 1. For 1 January 1900 the full years give 693595
  // days, plus 1, less 693594, which is 2.
  int64_t dayOfYear = day;
  for (int m = 1; m < month; ++m)
    dayOfYear += DaysInMonth(year, m);
  const int64_t y = year - 1;
  // Whole leap days before the year: the integer divisions are the calendar's rule, not a lost fraction.
  // NOLINTNEXTLINE(bugprone-integer-division)
  result = static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + dayOfYear - DateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TvxDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  // The result lies from 0 up to but not including 1; 06:00 gives 0.25. On dates before day 0 the
  // time must be subtracted from the date rather than added, as CombineDateTime does.
  result = ((hour * 3600000.0) + (minute * 60000.0) + (second * 1000.0) + msec) / MSecsPerDay;
  return true;
}

TvxDateTime EncodeDate(int year, int month, int day) {
  TvxDateTime r = 0;
  if (!TryEncodeDate(year, month, day, r))
    throw EConvertError(Format("Invalid argument to date encode: %d-%d-%d", year, month, day));
  return r;
}

TvxDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TvxDateTime r = 0;
  if (!TryEncodeTime(hour, minute, second, msec, r))
    throw EConvertError(Format("Invalid argument to time encode: %d:%d:%d.%d", hour, minute, second, msec));
  return r;
}

void DecodeDate(TvxDateTime value, int& year, int& month, int& day) {
  int64_t days = 0, ms = 0;
  SplitDateTime(value, days, ms);
  // Civil-from-days on the proleptic Gregorian calendar, counted from 0000-03-01.
  const int64_t z = days + DateDelta - 1 + 306; // days since 0000-03-01
  // An era is 400 years, or 146097 days, after which the calendar repeats. Starting years on 1
  // March puts the leap day last, so it does not shift the months before it.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Year of the era, 0 to 399. The corrections remove the leap days that a plain division by 365
  // would count as extra years; the last one keeps the era's final day, 29 February, in year 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months since March, 0 to 11, using the fact that March to July, and August to December, span
  // 153 days each. For value 0 the day of the year is 304, so mp is 9, the day is 304 - 275 + 1 =
  // 30 and the month 12.
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began the calendar year before, hence
  // the added 1.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Rounds through SplitDateTime just as DecodeDate does, so a time that rounds up to midnight shows
// as 00:00:00.000 here and moves the date there.
void DecodeTime(TvxDateTime value, int& hour, int& minute, int& second, int& msec) {
  int64_t days = 0, ms = 0;
  SplitDateTime(value, days, ms);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

std::string DateTimeToText(TvxDateTime value) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(value, y, mo, d);
  DecodeTime(value, h, mi, s, ms);
  return Format("%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
}

TvxDateTime NowUtc() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return FromUnixParts(FloorDiv(ms, 1000), ms - FloorDiv(ms, 1000) * 1000);
}

TvxDateTime Now() {
  return UtcToLocal(NowUtc());
}

// Gives 0 when the C library cannot convert the moment. The division drops odd seconds of an
// offset; UtcToLocal adds the offset in full seconds instead of calling this.
int UtcOffsetMinutes(TvxDateTime utc) {
  int64_t seconds = 0, ms = 0;
  ToUnixParts(utc, seconds, ms);
  const auto t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

TvxDateTime UtcToLocal(TvxDateTime utc) {
  int64_t seconds = 0, ms = 0;
  ToUnixParts(utc, seconds, ms);
  const auto t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return utc;
  // time_t holds whole seconds only, so the milliseconds travel beside it and are joined again
  // here.
  return FromUnixParts(seconds + local.tm_gmtoff, ms);
}

TvxDateTime LocalToUtc(TvxDateTime local) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(local, y, mo, d);
  DecodeTime(local, h, mi, s, ms);
  struct tm parts {};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = s;
  parts.tm_isdst = -1; // let the C library decide whether daylight saving applies
  errno = 0;
  const time_t t = mktime(&parts);
  // -1 is also the proper result for the second before 1 January 1970 UTC, so errno, cleared
  // beforehand, tells the two apart. On overflow the input comes back unchanged.
  if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) return local;
  return FromUnixParts(static_cast<int64_t>(t), ms);
}

TvxDateTime UnixToDateTime(int64_t unixSeconds) {
  return FromUnixParts(unixSeconds, 0);
}

// Drops the milliseconds by rounding down, before 1970 as well: half a second before the epoch
// gives -1, not 0.
int64_t DateTimeToUnix(TvxDateTime value) {
  int64_t seconds = 0, ms = 0;
  ToUnixParts(value, seconds, ms);
  return seconds;
}

TvxDateTime FileTimeToDateTime(int64_t fileTime) {
  // There are 10000 ticks of 100 ns in a millisecond; finer ticks are dropped here, so a trip
  // through TvxDateTime does not restore them.
  const int64_t ms = FloorDiv(fileTime, 10000);
  const int64_t days = FloorDiv(ms, MSecsPerDayInt);
  return CombineDateTime(days - FileTimeDaysTo1899, ms - days * MSecsPerDayInt);
}

// The split undoes the special form of dates before 30 December 1899 before the arithmetic, so
// those dates convert correctly as well.
int64_t DateTimeToFileTime(TvxDateTime value) {
  int64_t days = 0, ms = 0;
  SplitDateTime(value, days, ms);
  return ((days + FileTimeDaysTo1899) * MSecsPerDayInt + ms) * 10000;
}

int64_t UnixToFileTime(int64_t unixSeconds, int64_t nanoseconds) {
  return FileTimeUnixEpoch + unixSeconds * 10000000 + nanoseconds / 100;
}

uint64_t GetTickCount64() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// ---- System errors ------------------------------------------------------------------------

std::string SysErrorMessage(int code) {
  char buffer[256];
  buffer[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // This form of strerror_r returns the text, which may lie outside buffer; the other form returns
  // a status and fills buffer. The macros must pick the branch that matches the declared function.
  const char* text = strerror_r(code, buffer, sizeof buffer);
#else
  const char* text = strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "";
#endif
  if (text == nullptr) return {};
  std::string r(text);
  // The C library's stand-in for codes it does not know is no text of the system's.
  if (r.empty() || r.rfind("Unknown error", 0) == 0) return {};
  return r;
}

// ---- Files --------------------------------------------------------------------------------

bool FileExists(const std::string& path) {
  // stat follows symbolic links, so a link counts as what it points to and a dangling one does not
  // exist. Devices and sockets count as files here.
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExtractFilePath(const std::string& path) {
  const size_t p = path.rfind(PathDelim);
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& path) {
  const size_t p = path.rfind(PathDelim);
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Only the name is searched, so a dot in a folder does not count: "a.d/b" gives "". A name that
// starts with its only dot is all extension: ".profile" gives ".profile".
std::string ExtractFileExt(const std::string& path) {
  const std::string name = ExtractFileName(path);
  const size_t p = name.rfind('.');
  return p == std::string::npos ? std::string() : name.substr(p);
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  return (!path.empty() && path.back() == PathDelim) ? path : path + PathDelim;
}

// Removes repeated delimiters too, but keeps the last remaining character so that "/" stays the
// root.
std::string ExcludeTrailingPathDelimiter(const std::string& path) {
  std::string r = path;
  while (r.size() > 1 && r.back() == PathDelim)
    r.pop_back();
  return r;
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {

// Bytes of the character at pos: a well-formed UTF-8 sequence is one character, any other
// byte stands for itself.
size_t CharLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Precondition: pos lies inside text, because the lead byte is read without a check.
  const unsigned char lead = byte(pos);
  size_t length = 1;
  unsigned char low = 0x80, high = 0xBF; // allowed range of the first continuation byte
  // Stray continuation bytes, 0xC0, 0xC1 and anything above 0xF4 fall through all three ranges and
  // keep length 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
    if (lead == 0xED) high = 0x9F; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
  }
  // A sequence cut off by the end of the text counts as single bytes, which also keeps the reads
  // below in range.
  if (length == 1 || pos + length > text.size()) return 1;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 1;
  for (size_t i = 2; i < length; ++i)
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 1;
  return length;
}

int AttrOf(const struct stat& st, const std::string& name, bool broken) {
  int attr = 0;
  // The entries "." and ".." are not hidden, although they begin with a dot.
  if (name.size() > 1 && name[0] == '.' && name != "..") attr |= faHidden;
  if (broken || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) attr |= faSysFile;
  if (S_ISDIR(st.st_mode)) attr |= faDirectory;
  if (S_ISREG(st.st_mode)) attr |= faArchive;
  // Tests the owner's write bit, not whether this process may write. For a dangling link st
  // describes the link itself, whose mode says nothing about a target.
  if (!broken && (st.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
  return attr;
}

} // namespace

bool WildMatch(std::string_view name, std::string_view mask) {
  // Iterative matcher with one backtrack point: linear for the usual masks. "?" and the
  // backtracking "*" step by whole characters, so neither splits a multi-byte one.
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    // Literals are compared byte for byte, so matching is case-sensitive.
    if (m < mask.size() && mask[m] == '?') {
      n += CharLength(name, n);
      ++m;
    } else if (m < mask.size() && mask[m] == name[n] && mask[m] != '*') {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      // Remembers the star and lets it match nothing at first. Only the latest star is kept:
      // widening an earlier one could not produce a match that this one misses.
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      // Mismatch after a star: let it take one more character and retry the rest of the mask. For
      // "abcbd" with "a*bd" the star first takes nothing, fails at "c", then grows to "bc" and
      // matches.
      m = starM + 1;
      starN += CharLength(name, starN);
      n = starN;
    } else {
      return false;
    }
  }
  // The name is used up, so the remaining mask matches only if it consists of stars.
  while (m < mask.size() && mask[m] == '*')
    ++m;
  return m == mask.size();
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  if (WildMatch(name, mask)) return true;
  // "x.*" also matches "x": the extension part may be absent.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && name.find('.') == std::string_view::npos)
    return WildMatch(name, mask.substr(0, mask.size() - 2));
  return false;
}

int FileGetAttr(const std::string& path) {
  struct stat st {};
  bool broken = false;
  // A link takes its target's attributes; only when the target cannot be reached is the link
  // itself examined and marked as a system file.
  if (stat(path.c_str(), &st) != 0) {
    if (lstat(path.c_str(), &st) != 0) return -1;
    broken = true;
  }
  // Trailing delimiters go first, otherwise "dir/.cfg/" would have an empty name and lose its
  // hidden bit.
  return AttrOf(st, ExtractFileName(ExcludeTrailingPathDelimiter(path)), broken);
}

int FindFirst(const std::string& pathAndMask, int attr, TSearchRec& rec) {
  // Ends any search still held in rec, so a record can be reused without leaking its directory
  // handle. A fresh record holds none.
  FindClose(rec);
  rec.FindPath = ExtractFilePath(pathAndMask);
  rec.FindMask = ExtractFileName(pathAndMask);
  rec.FindAttr = attr;
  DIR* dir = opendir(rec.FindPath.empty() ? "." : rec.FindPath.c_str());
  if (dir == nullptr) return errno != 0 ? errno : ENOENT;
  rec.FindHandle = dir;
  const int r = FindNext(rec);
  // A search without a match closes at once, so a failed FindFirst leaves nothing open. The code
  // to return is already in r and cannot be changed by closing.
  if (r != 0) FindClose(rec);
  return r;
}

int FindNext(TSearchRec& rec) {
  auto* dir = static_cast<DIR*>(rec.FindHandle);
  if (dir == nullptr) return EBADF;
  // Read-only and archive are left out on purpose of the test below: they are reported in Attr but
  // do not exclude an entry.
  constexpr int special = faHidden | faSysFile | faVolumeID | faDirectory;
  for (;;) {
    // readdir returns null both at the end and on an error and sets errno only for an error, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return errno != 0 ? errno : ENOENT;
    const std::string name = entry->d_name;
    if (!MatchesMask(name, rec.FindMask)) continue;
    struct stat st {};
    bool broken = false;
    // Looks the entry up relative to the open directory, so no path has to be built and a change
    // of the working directory does not disturb the search.
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) {
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // vanished
      broken = true;
    }
    const int entryAttr = AttrOf(st, name, broken);
    // Skips an entry with a special bit the caller did not ask for: with faDirectory alone, ".git"
    // (0x12) still has 0x02 left and is passed over. "." and ".." do come through with
    // faDirectory, so callers that descend into folders must skip them.
    if ((entryAttr & special & ~rec.FindAttr) != 0) continue;
    rec.Name = name;
    rec.Attr = entryAttr;
    rec.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    rec.Time = UnixToFileTime(static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return 0;
  }
}

TSearchRec::~TSearchRec() {
  FindClose(*this);
}

void FindClose(TSearchRec& rec) {
  if (rec.FindHandle != nullptr) closedir(static_cast<DIR*>(rec.FindHandle));
  // Clearing the handle makes a second close, such as the destructor's, do nothing, and makes a
  // later FindNext return EBADF.
  rec.FindHandle = nullptr;
}
