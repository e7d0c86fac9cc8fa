#include "util/vxMimeTypes.h"

#include <gtest/gtest.h>

namespace {

TEST(MimeTypes, TypesFilesByTheirLastExtension) {
  TvxMimeTypes types;
  types.AddLines("# a comment\ntext/x-custom   custom  CUS # trailing words\napplication/x-none\n"
                 "text/javascript es js mjs\nnot-a-type  foo\n");
  struct TCase {
    const char* Name;
    const char* Type;
  } const cases[] = {
      {"index.html", "text/html"},
      {"css/site.CSS", "text/css"},
      {"app.min.js", "text/javascript"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.custom", "text/x-custom"},
      {"NOTES.cus", "text/x-custom"},
      {".htaccess", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"x.foo", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(types.TypeOf(c.Name), c.Type) << c.Name;
  EXPECT_EQ(TvxMimeTypes::FromFile("/no/such/file").TypeOf("a.svg"), "image/svg+xml");
}

} // namespace
