#include "inet/vxRemoteEntry.h"

#include "base/vxSysUtils.h"

#include <algorithm>
#include <ctime>

bool IsPlainRemoteName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7F;
  });
}

bool UtcCalendarToSeconds(int year, int month, int day, int hour, int minute, int second, int64_t& result) {
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return false;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second == 60 ? 59 : second; // a leap second reads as the second before it
  const time_t seconds = ::timegm(&fields);
  // timegm normalises 31 April into 1 May and says so by changing the day.
  if (fields.tm_mday != day || fields.tm_mon != month - 1) return false;
  result = static_cast<int64_t>(seconds);
  return true;
}

int MonthFromName(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (SameText(text, kMonths[i])) return i + 1;
  return 0;
}

bool ParseDecimal(std::string_view text, size_t maxDigits, int64_t& value) {
  if (text.empty() || text.size() > std::min<size_t>(maxDigits, 18)) return false;
  int64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

int ExpandTwoDigitYear(int year) {
  return year + (year < 70 ? 2000 : 1900);
}
