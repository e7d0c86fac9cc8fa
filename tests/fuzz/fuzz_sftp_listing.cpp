// An SFTP folder listing is the server's long names ("drwxr-xr-x 2 user group 4096 Dec 22 11:00 name",
// "lrwxrwxrwx ... name -> target"), read by the LIST reader: any text must be read without crashing,
// a link's entry is named without its target, and every name is one the text holds. The first byte picks
// the "now" that places time columns in their year.

#include <string>
#include <string_view>

#include "inet/vxFtpListing.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t now = 1798020000 + static_cast<int64_t>(data[0]) * 13 * 86400;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const TvxFtpListing listing = ParseFtpListing(text, lfList, now);
  for (const TvxRemoteEntry& entry : listing.Entries) {
    FuzzCheck(!entry.Name.empty(), "entry has a name");
    FuzzCheck(entry.Name != "." && entry.Name != "..", "no dot entries");
    FuzzCheck(text.find(entry.Name) != std::string_view::npos, "the name is in the listing");
    FuzzCheck(entry.Name.find('\n') == std::string::npos, "name within its line");
    if (entry.Kind == ekLink)
      FuzzCheck(entry.Name.find(" -> ") == std::string::npos, "a link without its target");
    FuzzCheck(entry.Size >= -1, "size unknown or counted");
  }
  FuzzCheck(listing.Entries.size() + listing.Unreadable.size() <= text.size() + 1,
            "at most one result per line");
  return 0;
}
