#include "util/vxUriUtils.h"

#include <algorithm>

#include "base/vxSysUtils.h"
#include "util/vxIdnTranslator.h"

#include <array>
#include <charconv>
#include <string_view>

namespace {

// The characters a URL build escapes, besides control bytes and bytes from 127 up.
constexpr const char* UrlUnsafeChars = " <>\"#%{}|\\^~[]`";
// A path segment also escapes what would end it or start a query.
constexpr const char* SegmentUnsafeChars = " <>\"#%{}|\\^~[]`?/";

struct TSchemeInfo {
  const char* Scheme;
  TvxUrlType Type;
  int32_t DefaultPort;
};

constexpr std::array<TSchemeInfo, 7> SchemeTable{{
    {"ftp", utFtp, 21},
    {"gopher", utGopher, 70},
    {"http", utHttp, 80},
    {"https", utHttps, 443},
    {"file", utFile, 0},
    {"news", utNews, 0},
    {"mailto", utMailto, 25},
}};

const TSchemeInfo* FindScheme(const std::string& scheme) {
  for (const TSchemeInfo& info : SchemeTable)
    if (scheme == info.Scheme) return &info;
  return nullptr;
}

constexpr std::string_view MailtoPrefix = "mailto:";

// An optionally signed decimal integer that fits 32 bits, nothing else.
bool TryParseDecimal(std::string_view text, int32_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Cuts text at the first occurrence of c: returns what follows (c included), keeps what precedes.
std::string CutFrom(std::string& text, char c) {
  const size_t pos = text.find(c);
  if (pos == std::string::npos) return "";
  std::string tail = text.substr(pos);
  text.erase(pos);
  return tail;
}

// A bracketed IPv6 literal holds colons of its own: the port follows the closing bracket.
size_t PortSearchStart(const std::string& hostAndPort) {
  if (hostAndPort.empty() || hostAndPort.front() != '[') return 0;
  const size_t close = hostAndPort.find(']');
  return close == std::string::npos ? 0 : close;
}

// In URL text: turns each escape of a control byte into an escaped "%" followed by its digits,
// so that decoding leaves it as written. A path is sent inside line-based commands, where a
// decoded CR or LF would end the command early and a zero byte would cut the name.
std::string KeepControlEscapes(const std::string& encoded) {
  std::string result;
  result.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int high = HexDigitValue(encoded[i + 1]);
      const int low = HexDigitValue(encoded[i + 2]);
      const int value = high * 16 + low;
      if (high >= 0 && low >= 0 && (value < 32 || value == 127)) {
        result += "%25";
        continue;
      }
    }
    result += encoded[i];
  }
  return result;
}

bool IsMailto(const std::string& scheme) {
  return LowerCase(scheme) == "mailto";
}

} // namespace

// ---- Encoders -------------------------------------------------------------------------------

TvxUrlEncoder::TvxUrlEncoder() {
  SetUnsafeChars(UrlUnsafeChars);
  SetPreserveEscapes(true);
}

std::string TvxUrlEncoder::Encode(const std::string& text, const std::string& charSet) const {
  std::string result = TvxPercentEncoder::Encode(text, charSet);
  if (!text.empty() && result.empty()) result = StringReplaceAll(Trim(text), " ", "%20");
  return result;
}

std::string TvxUrlEncoder::UrlEncode(const std::string& text, const std::string& charSet) {
  return TvxUrlEncoder().Encode(text, charSet);
}

std::string TvxUrlEncoder::UrlDecode(const std::string& text, const std::string& charSet) {
  const TvxUrlEncoder encoder;
  return encoder.Decode(encoder.Encode(text, charSet), charSet);
}

TvxUrlSegmentEncoder::TvxUrlSegmentEncoder() {
  SetUnsafeChars(SegmentUnsafeChars);
  SetPreserveEscapes(false);
}

std::string TvxUrlSegmentEncoder::Encode(const std::string& text, const std::string& charSet) const {
  TvxByteArray bytes = TvxTranslator::GetBytes(text, charSet);
  // Never fall back to a text that keeps "%" or "?" unescaped: use the local bytes instead.
  if (bytes.empty()) bytes.assign(text.begin(), text.end());
  return EncodeBytes(bytes);
}

std::string TvxUrlSegmentEncoder::EncodeSegment(const std::string& name, const std::string& charSet) {
  return TvxUrlSegmentEncoder().Encode(name, charSet);
}

// ---- TvxUrlParser ---------------------------------------------------------------------------

void TvxUrlParser::Assign(const TvxUrlParser& source) {
  if (&source == this) return;
  FScheme = source.FScheme;
  FHost = source.FHost;
  FUser = source.FUser;
  FPassword = source.FPassword;
  FUrlPath = source.FUrlPath;
  FQuery = source.FQuery;
  FAnchor = source.FAnchor;
  FPort = source.FPort;
}

void TvxUrlParser::Clear() {
  FScheme.clear();
  FHost.clear();
  FUser.clear();
  FPassword.clear();
  FUrlPath.clear();
  FQuery.clear();
  FAnchor.clear();
  FPort = 0;
}

void TvxUrlParser::Parse(const std::string& url) {
  Clear();
  std::string s = url;
  // The fragment goes first, so a "?" after a "#" stays in the anchor.
  FAnchor = CutFrom(s, '#');
  FQuery = CutFrom(s, '?');

  if (const size_t pos = s.find("://"); pos != std::string::npos) {
    FScheme = LowerCase(s.substr(0, pos));
    s.erase(0, pos + 3);
  } else if (StartsText(MailtoPrefix, s)) {
    FScheme = "mailto";
    s.erase(0, MailtoPrefix.size());
  }

  if (size_t pos = s.find('/'); pos != std::string::npos) {
    // Up to two dots before the first "/" belong to a relative path.
    for (int i = 0; i < 2 && pos > 0 && s[pos - 1] == '.'; ++i)
      --pos;
    FUrlPath = s.substr(pos);
    s.erase(pos);
  }

  if (const size_t at = s.find('@'); at != std::string::npos) {
    std::string userInfo = s.substr(0, at);
    s.erase(0, at + 1);
    const size_t colon = userInfo.find(':');
    if (colon != std::string::npos) {
      FPassword = userInfo.substr(colon + 1);
      userInfo.erase(colon);
    }
    FUser = userInfo;
  }

  if (const size_t colon = s.find(':', PortSearchStart(s)); colon != std::string::npos) {
    int32_t port = 0;
    if (TryParseDecimal(std::string_view(s).substr(colon + 1), port)) FPort = port;
    s.erase(colon);
  }

  FHost = s;

  if (FScheme.empty() && !FHost.empty()) FScheme = "http";
  if (FPort == 0) FPort = GetDefaultPort(FScheme);
}

std::string TvxUrlParser::ComposeFileUrl(const std::string& url, const std::string& localFile) {
  Parse(url);
  const size_t dirEnd = FUrlPath.rfind('/');
  const std::string folder = dirEnd == std::string::npos ? "" : FUrlPath.substr(0, dirEnd + 1);
  const size_t nameStart = localFile.rfind(PathDelim);
  const std::string name = nameStart == std::string::npos ? localFile : localFile.substr(nameStart + 1);
  // The name is plain text, the folder already URL text: only the name is escaped here.
  FUrlPath = folder + TvxUrlSegmentEncoder::EncodeSegment(name, FCharSet);
  return BuildUrl();
}

TvxUrlType TvxUrlParser::GetUrlType() const {
  const TSchemeInfo* info = FindScheme(FScheme);
  return info ? info->Type : utUnknown;
}

int32_t TvxUrlParser::GetDefaultPort(const std::string& scheme) {
  const TSchemeInfo* info = FindScheme(scheme);
  return info ? info->DefaultPort : 0;
}

std::string TvxUrlParser::BuildServerPart() const {
  std::string result;
  if (IsMailto(FScheme))
    result = FScheme + ":";
  else if (!FScheme.empty())
    result = FScheme + "://";
  if (!FHost.empty()) {
    if (!FUser.empty()) {
      result += FUser;
      if (!FPassword.empty()) result += ":" + FPassword;
      result += "@";
    }
    result += TvxIdnTranslator::GetAscii(FHost);
  }
  if (FPort != 0 && FPort != GetDefaultPort(FScheme)) result += ":" + IntToStr(FPort);
  return result;
}

std::string TvxUrlParser::BuildPathPart() const {
  std::string result;
  if (!FHost.empty() && FUrlPath.empty()) {
    if (!IsMailto(FScheme)) result = "/";
  } else if (!FUrlPath.empty() && FUrlPath.front() != '/') {
    result = "/";
  }
  result += FUrlPath;
  if (!FQuery.empty() && FQuery.front() != '?') result += "?";
  result += FQuery;
  const TvxUrlEncoder encoder;
  result = encoder.Encode(result, FCharSet);
  if (!FAnchor.empty()) {
    const std::string fragment = FAnchor.front() == '#' ? FAnchor.substr(1) : FAnchor;
    result += "#" + encoder.Encode(fragment, FCharSet);
  }
  return result;
}

std::string TvxUrlParser::BuildUrl() const {
  return BuildServerPart() + BuildPathPart();
}

std::string TvxUrlParser::GetRequestUri() const {
  return FHost == "*" ? "*" : BuildPathPart();
}

std::string TvxUrlParser::GetDecodedUrlPath() const {
  const TvxUrlEncoder encoder;
  return encoder.Decode(KeepControlEscapes(encoder.Encode(FUrlPath, FCharSet)), FCharSet);
}

std::string UrlWithoutPassword(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return url;
  const size_t authority = schemeEnd + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < authority) return url;
  const size_t colon = url.find(':', authority);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}
