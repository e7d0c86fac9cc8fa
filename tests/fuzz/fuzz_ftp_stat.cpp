// The reply to "STAT folder" comes from the server over the control connection: the reader that takes
// the listing out of it must take any reply without crashing, give only lines of the reply (each without
// the "NNN-" some servers put before it), and hand the LIST reader text it reads like any listing. The
// first byte picks the reply code the reply is read under (211, 212, 213 or another).

#include <string>
#include <string_view>

#include "inet/vxFtpListing.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int codes[] = {211, 212, 213, 250};
  const int code = codes[data[0] & 3];
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string listing = FtpStatListing(reply, code);
  FuzzCheck(listing.size() <= reply.size() + 2, "no longer than the reply");
  FuzzCheck(listing.empty() || listing.ends_with("\r\n"), "whole lines");
  const std::string prefix = std::to_string(code) + "-";
  for (size_t at = 0; at < listing.size();) {
    const size_t end = listing.find("\r\n", at);
    FuzzCheck(end != std::string::npos, "every line ends in CR LF");
    const std::string_view line = std::string_view(listing).substr(at, end - at);
    FuzzCheck(reply.find(line) != std::string_view::npos, "each line comes from the reply");
    at = end + 2;
  }
  // Whatever came out is a listing like any other.
  const TvxFtpListing parsed = ParseFtpListing(listing, lfList, 1798020000);
  for (const TvxRemoteEntry& entry : parsed.Entries)
    FuzzCheck(!entry.Name.empty() && entry.Name.find('\n') == std::string::npos, "usable names");
  return 0;
}
