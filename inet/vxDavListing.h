#pragma once
// Reader of a WebDAV PROPFIND (Depth 1) multistatus answer: one entry per member of the listed folder.
// A small tolerant scanner, not a full XML parser: namespace prefixes of any name are accepted (the
// local name decides), unknown elements are skipped, broken or cut-off input ends the scan without
// error and yields what was read so far.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inet/vxRemoteEntry.h"

struct TvxDavListing {
  bool IsMultistatus = false; // a multistatus element was seen: the server answered the listing
  std::vector<TvxRemoteEntry> Entries;
};

// `folderPath` is the path (or full URL) of the listed folder as it was requested. Each response's
// href is percent-decoded and taken relative to it; the folder itself is left out. Only properties of a
// propstat with a 2xx status (or none) count: getcontentlength, getlastmodified (precision 1 second) and
// resourcetype/collection. A member without one is ekUnknown (present, not described), and an href
// that is no direct member (deeper down, outside the folder) is ekLink named by its decoded path: both
// keep their folder from looking empty, and neither is followed or touched.
TvxDavListing ParseDavMultistatus(std::string_view xml, std::string_view folderPath);

// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT", "Sun Nov  6 08:49:37 1994") as UTC seconds since 1970. Local time rules are never
// applied: the date says GMT. A numeric offset ("+0200") is honoured; other zone names fail.
bool ParseHttpDateUtc(std::string_view text, int64_t& seconds);
