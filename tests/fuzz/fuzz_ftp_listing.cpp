// FTP listing text as any server (or anyone between) might send it: both readers must take it without
// crashing, every entry must be a usable name with a sane time, and every line reported unreadable
// must be a line of the input. The first byte picks the format and the "now" for time columns.

#include <string>
#include <string_view>

#include "inet/vxFtpListing.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

void CheckEntry(const TvxRemoteEntry& entry) {
  FuzzCheck(!entry.Name.empty(), "entry has a name");
  FuzzCheck(entry.Name != "." && entry.Name != "..", "no dot entries");
  FuzzCheck(entry.Name.find('\n') == std::string::npos, "name within its line");
  FuzzCheck(entry.Size >= -1, "size unknown or counted");
  FuzzCheck(entry.Precision == 0 || entry.Precision == 1 || entry.Precision == 60 || entry.Precision == 86400,
            "known precision");
  if (entry.Precision > 1) FuzzCheck(entry.MTime % entry.Precision == 0, "a coarse time has no finer part");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const TvxFtpListingFormat format = (data[0] & 1) ? lfMlsd : lfList;
  const int64_t now = 1798020000 + static_cast<int64_t>(data[0] >> 1) * 7 * 86400;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const TvxFtpListing listing = ParseFtpListing(text, format, now);
  for (const TvxRemoteEntry& entry : listing.Entries)
    CheckEntry(entry);
  for (const std::string& line : listing.Unreadable)
    FuzzCheck(text.find(line) != std::string_view::npos, "unreadable lines come from the input");
  FuzzCheck(listing.Entries.size() + listing.Unreadable.size() <= text.size() + 1,
            "at most one result per line");

  // Each line on its own reads the same as within the text.
  TvxRemoteEntry entry;
  const TvxListingLineKind kind = format == lfMlsd
                                      ? ParseMlsxLine(text.substr(0, text.find('\n')), entry)
                                      : ParseListLine(text.substr(0, text.find('\n')), now, entry);
  if (kind == lkEntry)
    FuzzCheck(!listing.Entries.empty() && listing.Entries[0].Name == entry.Name, "same first entry");
  return 0;
}
