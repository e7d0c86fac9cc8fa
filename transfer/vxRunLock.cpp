#include "transfer/vxRunLock.h"

#include <unistd.h>

#include <cctype>
#include <ctime>

namespace {

constexpr std::string_view kLockFolder = ".vxpublish";
constexpr std::string_view kLockPrefix = "lock.";
constexpr int64_t kStaleAfterSeconds = 3600;

// The host name as a file name may hold it.
std::string HostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "unknown";
  std::string host;
  for (const char* c = buffer; *c; ++c)
    host += (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.') ? *c : '_';
  return host;
}

std::string UtcText(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  std::tm fields{};
  char text[32] = {};
  if (!gmtime_r(&time, &fields) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &fields))
    return "?";
  return text;
}

std::string OwnName() {
  return std::string(kLockPrefix) + HostName() + "." + std::to_string(getpid());
}

// "lock.web1.example.org.4711" as "host web1.example.org, process 4711".
std::string HolderOf(const TvxRemoteEntry& entry) {
  const std::string_view rest = std::string_view(entry.Name).substr(kLockPrefix.size());
  const size_t dot = rest.rfind('.');
  std::string text = dot == std::string_view::npos ? "\"" + entry.Name + "\""
                                                   : "host " + std::string(rest.substr(0, dot)) +
                                                         ", process " + std::string(rest.substr(dot + 1));
  if (entry.HasTime()) text += ", since " + UtcText(entry.MTime);
  return text;
}

bool IsLock(const TvxRemoteEntry& entry) {
  return entry.Kind == ekFile && entry.Name.starts_with(kLockPrefix) && IsPlainRemoteName(entry.Name);
}

// A lock with no time cannot be told stale: it holds.
bool IsFresh(const TvxRemoteEntry& entry, int64_t nowUtc) {
  return !entry.HasTime() || entry.MTime + entry.Precision > nowUtc - kStaleAfterSeconds;
}

// The first fresh lock of another run in the listing, "" when none.
std::string OtherHolder(const TvxRemoteFolder& listing, int64_t nowUtc) {
  const std::string own = OwnName();
  for (const TvxRemoteEntry& entry : listing.Entries)
    if (IsLock(entry) && entry.Name != own && IsFresh(entry, nowUtc)) return HolderOf(entry);
  return "";
}

} // namespace

std::string RunLockPath() {
  return std::string(kLockFolder) + "/" + OwnName();
}

TvxRunLockResult TakeRunLock(TvxRemoteSide& side, const std::string& destination, int64_t nowUtc,
                             std::string& holder) {
  const std::string folder = destination + std::string(kLockFolder);
  TvxRemoteFolder listing;
  const TvxListResult listed = side.ListFolder(folder, listing);
  if (listed == lrCannotList || (listed == lrMissing && !side.MakeFolder(folder))) return rlUnavailable;
  holder = OtherHolder(listing, nowUtc);
  if (!holder.empty()) return rlHeld;
  // Locks of runs that ended without removing them.
  for (const TvxRemoteEntry& entry : listing.Entries)
    if (IsLock(entry)) side.DeleteFile(folder + "/" + entry.Name);
  const std::string content =
      "host " + HostName() + "\nprocess " + std::to_string(getpid()) + "\ntime " + UtcText(nowUtc) + "\n";
  if (!side.WriteSmallFile(destination + RunLockPath(), content)) return rlUnavailable;
  // Two runs that began at once both wrote one: each sees the other's, and neither goes on.
  TvxRemoteFolder after;
  if (side.ListFolder(folder, after) == lrListed) holder = OtherHolder(after, nowUtc);
  if (holder.empty()) return rlTaken;
  ReleaseRunLock(side, destination);
  return rlHeld;
}

bool ReleaseRunLock(TvxRemoteSide& side, const std::string& destination) {
  if (!side.DeleteFile(destination + RunLockPath())) return false;
  // The folder goes with the last lock; what else it may hold keeps it (a removal of a folder that is
  // not empty fails).
  side.RemoveFolder(destination + std::string(kLockFolder));
  return true;
}
