#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// A JSON string literal for bytes: control characters escaped, invalid UTF-8 replaced by U+FFFD,
// so every line the log writes is valid JSON whatever the file names hold.
std::string JsonQuote(const std::string& bytes);

// One finished file, as written to the --log-json file.
struct TvxFileRecord {
  std::string Local;
  std::string Url;    // without a password
  std::string Status; // "published", "failed", "stopped", "errors"
  int64_t Bytes = 0;
  double Seconds = 0;
  std::string Error;
  int32_t ErrorCode = 0;
  int64_t RemoteSize = -1; // -1 when not known
  int64_t Size = -1;       // the local file's size; -1: not written
};

// The run as a whole, the log's last line.
struct TvxRunSummary {
  std::vector<std::pair<std::string, int64_t>> Counts; // files by status, in the order written
  int64_t Bytes = 0;                                   // sent
  double Seconds = 0;
  int ExitStatus = 0;
  bool DryRun = false;
};

std::string ToJsonLine(const TvxFileRecord& record);
std::string ToJsonLine(const TvxRunSummary& summary);

// Appends one JSON object per line and flushes it, so a run that is killed leaves whole lines.
class TvxJsonLog {
public:
  explicit TvxJsonLog(const std::string& path);
  void Write(const TvxFileRecord& record);
  void WriteSummary(const TvxRunSummary& summary);

private:
  std::ofstream FOut;
};
