#pragma once
// Counting a run's files and bytes for a progress display, shared by the window and the CLI.
#include <cstdint>
#include <string>

std::string FormatBytes(double bytes);      // "512 B", "1.5 KiB", "3.2 MiB", ...
std::string FormatDuration(double seconds); // "0:07", "1:02:03"

// Files and bytes done of a run, and the rate and time left derived from them.
class TvxProgress {
public:
  void AddPlanned(int64_t bytes) { ++FFilesPlanned, FBytesPlanned += bytes; }
  void AddBytes(int64_t bytes) { FBytesDone += bytes; }
  void FileFinished(bool failed) { ++FFilesDone, FFilesFailed += failed ? 1 : 0; }

  int64_t FilesPlanned() const { return FFilesPlanned; }
  int64_t FilesDone() const { return FFilesDone; }
  int64_t FilesFailed() const { return FFilesFailed; }
  int64_t BytesPlanned() const { return FBytesPlanned; }
  int64_t BytesDone() const { return FBytesDone; }

  // One line: "12/40 files, 3.2 MiB of 10.1 MiB, 1.5 MiB/s, ETA 0:05" after Elapsed seconds.
  std::string Line(double elapsedSeconds) const;

private:
  int64_t FFilesPlanned = 0;
  int64_t FFilesDone = 0;
  int64_t FFilesFailed = 0;
  int64_t FBytesPlanned = 0;
  int64_t FBytesDone = 0;
};
