#include "inet/vxRemoteEntry.h"

#include <ctime>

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
