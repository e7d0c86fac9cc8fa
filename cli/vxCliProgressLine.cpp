#include "cli/vxCliProgressLine.h"

#include <array>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The parts of the line in their printed order; Drop is the order in which they go when room is short.
struct TPart {
  std::string Text;
  int Drop; // 0: never dropped
};

std::string Joined(const std::array<TPart, 6>& parts, int dropped) {
  std::string line;
  for (const TPart& part : parts) {
    if (part.Text.empty() || (part.Drop != 0 && part.Drop <= dropped)) continue;
    // The total goes with the bytes done: " of 10.1 MiB" takes no separator.
    line += (line.empty() || part.Text.rfind(" of ", 0) == 0 ? "" : ", ") + part.Text;
  }
  return line;
}

} // namespace

std::string FitProgressLine(const TvxProgress& progress, double elapsed, size_t width) {
  const auto bytes = [](int64_t n) { return FormatBytes(static_cast<double>(n)); };
  std::array<TPart, 6> parts{{
      {std::to_string(progress.FilesDone()) + "/" + std::to_string(progress.FilesPlanned()) + " files", 0},
      {bytes(progress.BytesDone()), 3},
      {" of " + bytes(progress.BytesPlanned()), 1},
      {progress.FilesFailed() > 0 ? std::to_string(progress.FilesFailed()) + " failed" : "", 5},
      {},
      {},
  }};
  if (elapsed > 0.5) {
    const double rate = static_cast<double>(progress.BytesDone()) / elapsed;
    parts[4] = {FormatBytes(rate) + "/s", 2};
    if (rate > 0 && progress.BytesPlanned() > progress.BytesDone())
      parts[5] = {
          "ETA " + FormatDuration(static_cast<double>(progress.BytesPlanned() - progress.BytesDone()) / rate),
          4};
  }
  for (int dropped = 0; dropped <= 5; ++dropped) {
    std::string line = Joined(parts, dropped);
    if (line.size() <= width) return line;
  }
  return Joined(parts, 5).substr(0, width);
}

size_t ProgressLineWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 1 && value < 10000) return static_cast<size_t>(value - 1);
  }
  return 79;
}
