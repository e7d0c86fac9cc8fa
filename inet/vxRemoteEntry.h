#pragma once
// One entry of a remote folder as a listing tells it, whatever the protocol that listed it.

#include <cstdint>
#include <string>

enum TvxRemoteEntryKind { ekFile, ekDir, ekLink };

struct TvxRemoteEntry {
  std::string Name; // bytes as the server sent them (a WebDAV href already percent-decoded)
  TvxRemoteEntryKind Kind = ekFile;
  int64_t Size = -1;     // -1 when the listing gave none
  int64_t MTime = 0;     // modification time, UTC seconds since 1970; meaningful only when Precision > 0
  int32_t Precision = 0; // how coarse MTime is, in seconds: 1, 60 or 86400; 0 when no time was given

  bool HasTime() const { return Precision > 0; }
};

// Seconds since 1970 of a UTC calendar time; false when a field is out of range (day 31 of a 30-day
// month, hour 24, ...). Listings give UTC or an unknown zone: local time rules are never applied.
bool UtcCalendarToSeconds(int year, int month, int day, int hour, int minute, int second, int64_t& result);
