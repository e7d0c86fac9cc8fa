/*
 * Formats sizes and times for people and joins a run's counters into one status line, with the
 * rate taken as the average since the start.
 */
#include "util/vxProgress.h"

#include <cmath>
#include <cstdio>

std::string FormatBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at the last unit, so larger sizes just show a bigger TiB number; 1536 becomes "1.5 KiB".
  while (bytes >= 1024 && unit < 4)
    bytes /= 1024, ++unit;
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  // Negative and NaN input both fail the comparison and show as "0:00".
  const long total = seconds > 0 ? std::lround(seconds) : 0;
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

std::string TvxProgress::Line(double elapsed) const {
  std::string line = std::to_string(FFilesDone) + "/" + std::to_string(FFilesPlanned) + " files, " +
                     FormatBytes(static_cast<double>(FBytesDone)) + " of " +
                     FormatBytes(static_cast<double>(FBytesPlanned));
  if (FFilesFailed > 0) line += ", " + std::to_string(FFilesFailed) + " failed";
  // No rate in the first half second, which also rules out dividing by zero.
  if (elapsed > 0.5) {
    const double rate = static_cast<double>(FBytesDone) / elapsed;
    line += ", " + FormatBytes(rate) + "/s";
    // Needs progress and bytes left: 100 of 300 bytes in 10 seconds is 10 a second, so "0:20".
    if (rate > 0 && FBytesPlanned > FBytesDone)
      line += ", ETA " + FormatDuration(static_cast<double>(FBytesPlanned - FBytesDone) / rate);
  }
  return line;
}
