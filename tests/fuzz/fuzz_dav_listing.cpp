// A WebDAV multistatus answer broken in any way: the reader must take it without crashing, and every
// entry must be a direct member name of the listed folder, or a link.

#include <string>
#include <string_view>

#include "inet/vxDavListing.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* folder : {"/dav/site/", "http://127.0.0.1/"}) {
    const TvxDavListing listing = ParseDavMultistatus(text, folder);
    for (const TvxRemoteEntry& entry : listing.Entries) {
      // An href that leads elsewhere is a link named by what it said, kept only so that its folder never
      // looks empty: never listed into, compared or deleted, whatever its name.
      if (entry.Kind == ekLink) continue;
      FuzzCheck(!entry.Name.empty() && entry.Name != "." && entry.Name != "..", "a usable name");
      FuzzCheck(entry.Name.find('/') == std::string::npos, "a direct member");
      FuzzCheck(entry.Precision == 0 || entry.Precision == 1, "HTTP dates are to the second");
    }
  }
  int64_t seconds = 0;
  ParseHttpDateUtc(text.substr(0, 64), seconds);
  return 0;
}
