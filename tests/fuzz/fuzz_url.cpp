// URL text as a user or a server might give it: the splitter must take any text and build it back
// (it is a plain splitter: odd text need not survive a round trip), the decoded path that reaches an FTP
// command line must never carry CR, LF or a zero byte, a shown URL never grows, and a file
// placed in the URL's folder keeps its name.

#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "util/vxIdnTranslator.h"
#include "util/vxUriUtils.h"

namespace {

bool HasCommandBreak(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool HasControl(const std::string& text) {
  for (const unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

// Building back must take any components; a host that cannot be written in ASCII is refused.
void Build(const TvxUrlParser& parsed) {
  try {
    parsed.BuildUrl();
    parsed.GetRequestUri();
  } catch (const EvxIdnError&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string url = input.substr(0, split);
  const std::string file = split == std::string::npos ? "" : input.substr(split + 1);

  TvxUrlParser parser;
  try {
    parser.Parse(url);
  } catch (const EvxUrlError&) {
    return 0; // a port out of range is refused, with the parser left empty
  }
  parser.GetUrlType();
  TvxUrlParser::GetDefaultPort(parser.Scheme());
  FuzzCheck(!HasCommandBreak(parser.GetDecodedUrlPath()), "no command break in a decoded path");
  Build(parser);

  const std::string shown = UrlWithoutPassword(url);
  FuzzCheck(shown.size() <= url.size(), "a shown URL never grows");
  FuzzCheck(UrlWithoutPassword(shown) == shown, "a shown URL has no password left");

  if (file.empty() || file.back() == '/') return 0;
  TvxUrlParser composer;
  try {
    composer.ComposeFileUrl(url, file);
  } catch (const EvxIdnError&) {
    return 0;
  } catch (const EvxUrlError&) {
    return 0;
  }
  const std::string name = file.substr(file.rfind('/') + 1);
  const std::string decoded = composer.GetDecodedUrlPath();
  FuzzCheck(!HasCommandBreak(decoded), "no command break in a composed path");
  // Control bytes stay escaped on purpose; every other name comes back as it was.
  if (!HasControl(name))
    FuzzCheck(decoded.size() >= name.size() &&
                  decoded.compare(decoded.size() - name.size(), name.size(), name) == 0,
              "a composed URL ends with the file's name");
  return 0;
}
