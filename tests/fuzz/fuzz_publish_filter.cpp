// The walk's filter takes its patterns from the user's files and its paths from a local tree and a
// remote listing: any text must parse, any path must be judged, and in time that grows with the
// path (a pattern of many stars must not backtrack without end).

#include <string>
#include <string_view>

#include "base/vxSysUtils.h"
#include "tests/fuzz/FuzzSupport.h"
#include "transfer/vxPublishFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the attributes and the hidden-folder rule; then patterns, a NUL, then paths.
  const int32_t attr = (data[0] & 1) ? 63 : 63 & ~faHidden;
  const bool enterHidden = (data[0] & 2) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = text.find('\0');
  const std::string_view patterns = text.substr(0, split);
  const std::string_view paths =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  const TvxPublishFilter filter("*.html;*.*", attr, enterHidden,
                                TvxPublishFilter::ParsePatternLines(patterns));
  for (size_t from = 0; from <= paths.size();) {
    const size_t end = std::min(paths.find('\n', from), paths.size());
    const std::string_view path = paths.substr(from, end - from);
    for (const bool folder : {false, true}) {
      const bool selected = filter.Selects(path, folder);
      FuzzCheck(!filter.SelectsForDeletion(path, folder) || selected, "what may be deleted is selected");
    }
    from = end + 1;
  }
  (void)filter.UnmatchedPatterns();
  return 0;
}
