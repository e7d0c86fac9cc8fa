#include "cli/vxJsonLog.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

} // namespace

std::string JsonQuote(const std::string& bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(bytes, i);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(bytes, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    ++i;
  }
  return out + "\"";
}

std::string ToJsonLine(const TvxFileRecord& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.Seconds);
  std::string line = "{\"local\":" + JsonQuote(r.Local) + ",\"url\":" + JsonQuote(r.Url) +
                     ",\"status\":" + JsonQuote(r.Status) + ",\"bytes\":" + std::to_string(r.Bytes) +
                     ",\"seconds\":" + seconds;
  if (r.Size >= 0) line += ",\"size\":" + std::to_string(r.Size);
  if (r.RemoteSize >= 0) line += ",\"remote_size\":" + std::to_string(r.RemoteSize);
  if (!r.Error.empty())
    line += ",\"error\":" + JsonQuote(r.Error) + ",\"error_code\":" + std::to_string(r.ErrorCode);
  return line + "}";
}

std::string ToJsonLine(const TvxRunSummary& summary) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", summary.Seconds);
  std::string counts;
  for (const auto& [status, count] : summary.Counts)
    counts += (counts.empty() ? "" : ",") + JsonQuote(status) + ":" + std::to_string(count);
  return std::string("{\"summary\":{\"dry_run\":") + (summary.DryRun ? "true" : "false") + ",\"files\":{" +
         counts + "},\"bytes\":" + std::to_string(summary.Bytes) + ",\"seconds\":" + seconds +
         ",\"exit_status\":" + std::to_string(summary.ExitStatus) + "}}";
}

TvxJsonLog::TvxJsonLog(const std::string& path) : FOut(path, std::ios::out | std::ios::trunc) {
  if (!FOut) throw std::runtime_error("cannot write the JSON log \"" + path + "\"");
}

void TvxJsonLog::Write(const TvxFileRecord& record) {
  FOut << ToJsonLine(record) << '\n';
  FOut.flush();
}

void TvxJsonLog::WriteSummary(const TvxRunSummary& summary) {
  FOut << ToJsonLine(summary) << '\n';
  FOut.flush();
}
