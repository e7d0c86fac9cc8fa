// Uses the installed headers and libraries the way a library user would: a URL taken apart, and
// an uploader made and destroyed (which pulls in the transfer, engine and platform libraries).
#include "transfer/vxMultiUploader.h"
#include "util/vxUriUtils.h"

#include <cstdio>

int main() {
  TvxUrlParser parser;
  parser.Parse("ftp://deploy@example.org:2121/www/my%20page.html");
  const bool parsed = parser.Host() == "example.org" && parser.Port() == 2121 &&
                      parser.GetDecodedUrlPath() == "/www/my page.html";
  TvxMultiUploader uploader(nullptr);
  uploader.SetPublishFileMask("*.html");
  const bool built = uploader.PublishFileMask() == "*.html" && !uploader.IsBusy();
  std::printf("parsed %d, uploader %d\n", parsed, built);
  return parsed && built ? 0 : 1;
}
