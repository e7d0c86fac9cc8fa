#pragma once
// One entry of a remote folder as a listing tells it, whatever the protocol that listed it.

#include <cstdint>
#include <string>
#include <string_view>

enum TvxRemoteEntryKind {
  ekFile,
  ekDir,
  ekLink,   // a link, or a member that resolves somewhere else: never followed, never deleted
  ekUnknown // present, but the server would not describe it: its folder is not empty
};

struct TvxRemoteEntry {
  std::string Name; // bytes as the server sent them (a WebDAV href already percent-decoded)
  TvxRemoteEntryKind Kind = ekFile;
  int64_t Size = -1;     // -1 when the listing gave none
  int64_t MTime = 0;     // modification time, UTC seconds since 1970; meaningful only when Precision > 0
  int32_t Precision = 0; // how coarse MTime is, in seconds: 1, 60 or 86400; 0 when no time was given
  std::string Unique;    // the server's identity of the object (MLSD "unique"); "" when not given

  bool HasTime() const { return Precision > 0; }
};

// The one rule for a name a listing hands over, for listing into it, comparing and deleting: not empty,
// not "." or "..", no "/" or "\\" (a separator on some servers) and no control character. A name that
// breaks it is never made part of a path the run acts on.
bool IsPlainRemoteName(std::string_view name);

// Seconds since 1970 of a UTC calendar time; false when a field is out of range (day 31 of a 30-day
// month, hour 24, ...). Listings give UTC or an unknown zone: local time rules are never applied.
bool UtcCalendarToSeconds(int year, int month, int day, int hour, int minute, int second, int64_t& result);

// Pieces the listing readers share.
// "Jan".."Dec" in any letter case to 1..12; 0 for anything else.
int MonthFromName(std::string_view text);
// Only decimal digits, at most maxDigits of them (at most 18, so no overflow); false otherwise.
bool ParseDecimal(std::string_view text, size_t maxDigits, int64_t& value);
// A two-digit year below 70 lies in this century, from 70 in the last.
int ExpandTwoDigitYear(int year);
