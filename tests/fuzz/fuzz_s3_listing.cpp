// An object store's listing page or error document broken in any way: the readers must take it without
// crashing, and what they keep must be usable (a key, a size that is not negative unless unknown).

#include <string>
#include <string_view>

#include "inet/vxS3Listing.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TvxS3ListPage page = ParseS3ListObjectsV2(text);
  for (const TvxS3Object& object : page.Objects) {
    FuzzCheck(!object.Key.empty(), "a key");
    FuzzCheck(object.Size >= -1, "a size or none");
  }
  FuzzCheck(!page.Complete || page.IsListing, "only a listing is complete");
  TvxS3Error error;
  if (ParseS3Error(text, error)) FuzzCheck(!error.Code.empty(), "an error has a code");
  int64_t seconds = 0;
  ParseIso8601Utc(text.substr(0, 40), seconds);
  return 0;
}
