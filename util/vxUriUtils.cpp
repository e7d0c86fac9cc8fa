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

// The transfer layer's table of schemes (transfer/vxSchemes.cpp) is checked against these ports in a test.
// The secure FTP variants, SFTP and object stores take the FTP path: files and folders by name.
constexpr std::array<TSchemeInfo, 11> SchemeTable{{
    {"ftp", utFtp, 21},
    {"ftps", utFtp, 990},
    {"ftpes", utFtp, 21},
    {"sftp", utFtp, 22},
    {"s3", utFtp, 443},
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

constexpr int32_t MaxPort = 65535;

[[noreturn]] void RaisePortOutOfRange(std::string_view port) {
  throw EvxUrlError("The port " + std::string(port) + " is out of range: a port is a number from 1 to 65535");
}

// An optionally signed run of decimal digits: a number, whether or not it fits a port.
bool IsDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port a URL names: 0 (the scheme's default) for no port or for text that is no number;
// a number outside 0-65535 is refused rather than cut to 16 bits.
int32_t ParsePort(std::string_view text) {
  if (!IsDecimal(text)) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0 || value > MaxPort) RaisePortOutOfRange(text);
  return static_cast<int32_t>(value);
}

// A bracketed IPv6 literal holds colons of its own: the port follows the closing bracket.
size_t PortSearchStart(std::string_view hostAndPort) {
  if (hostAndPort.empty() || hostAndPort.front() != '[') return 0;
  const size_t close = hostAndPort.find(']');
  return close == std::string::npos ? 0 : close;
}

constexpr size_t npos = std::string::npos;

// Where the parts of URL text begin, found the same way for the parser and for the text that is
// shown: the anchor from the first "#", the query from the first "?" before it, the authority
// after "://" (or "mailto:"), up to the path's first "/". The user information ends at the last
// "@" of the authority, so what follows it is the host contacted.
struct TUrlLayout {
  size_t SchemeEnd = npos;   // the position of "://" or of the ":" of "mailto:"
  size_t Authority = 0;      // where the user information (or the host) starts
  size_t AuthorityEnd = 0;   // where the path, the query or the anchor starts
  size_t UserInfoEnd = npos; // the "@" that ends the user information
  size_t Query = 0;
  size_t Anchor = 0;
};

TUrlLayout LayoutOf(std::string_view url) {
  TUrlLayout l;
  l.Anchor = std::min(url.find('#'), url.size());
  l.Query = std::min(url.substr(0, l.Anchor).find('?'), l.Anchor);
  const std::string_view rest = url.substr(0, l.Query);
  if (const size_t pos = rest.find("://"); pos != npos) {
    l.SchemeEnd = pos;
    l.Authority = pos + 3;
  } else if (StartsText(MailtoPrefix, rest)) {
    l.SchemeEnd = MailtoPrefix.size() - 1;
    l.Authority = MailtoPrefix.size();
  }
  l.AuthorityEnd = l.Query;
  if (size_t pos = rest.find('/', l.Authority); pos != npos) {
    // Up to two dots before the first "/" belong to a relative path.
    for (int i = 0; i < 2 && pos > l.Authority && rest[pos - 1] == '.'; ++i)
      --pos;
    l.AuthorityEnd = pos;
  }
  const size_t at = rest.substr(0, l.AuthorityEnd).rfind('@');
  if (at != npos && at >= l.Authority) l.UserInfoEnd = at;
  return l;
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
  const TUrlLayout l = LayoutOf(url);
  const size_t hostStart = l.UserInfoEnd != npos ? l.UserInfoEnd + 1 : l.Authority;
  std::string_view hostAndPort = std::string_view(url).substr(hostStart, l.AuthorityEnd - hostStart);
  // The port first: a refused one leaves the parser empty.
  if (const size_t colon = hostAndPort.find(':', PortSearchStart(hostAndPort)); colon != npos) {
    FPort = ParsePort(hostAndPort.substr(colon + 1));
    hostAndPort = hostAndPort.substr(0, colon);
  }
  FHost = hostAndPort;
  // The fragment goes first, so a "?" after a "#" stays in the anchor.
  FAnchor = url.substr(l.Anchor);
  FQuery = url.substr(l.Query, l.Anchor - l.Query);
  if (l.SchemeEnd != npos) FScheme = LowerCase(url.substr(0, l.SchemeEnd));
  FUrlPath = url.substr(l.AuthorityEnd, l.Query - l.AuthorityEnd);
  if (l.UserInfoEnd != npos) {
    const std::string userInfo = url.substr(l.Authority, l.UserInfoEnd - l.Authority);
    const size_t colon = userInfo.find(':');
    FUser = userInfo.substr(0, colon);
    if (colon != npos) FPassword = userInfo.substr(colon + 1);
  }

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

bool TvxUrlParser::BuildsUrl() const {
  if (!FHost.empty()) {
    // A host always gives text; only its ASCII form can fail.
    TvxIdnTranslator::GetAscii(FHost);
    return true;
  }
  // Without a host each part writes something exactly when its component is there.
  const bool serverPart = !FScheme.empty() || (FPort != 0 && FPort != GetDefaultPort(FScheme));
  return serverPart || !FUrlPath.empty() || !FQuery.empty() || !FAnchor.empty();
}

std::string TvxUrlParser::GetRequestUri() const {
  return FHost == "*" ? "*" : BuildPathPart();
}

std::string TvxUrlParser::GetDecodedUrlPath() const {
  const TvxUrlEncoder encoder;
  return encoder.Decode(KeepControlEscapes(encoder.Encode(FUrlPath, FCharSet)), FCharSet);
}

std::string UrlWithoutPassword(const std::string& url) {
  const TUrlLayout l = LayoutOf(url);
  if (l.UserInfoEnd != npos) {
    const size_t colon = url.find(':', l.Authority);
    if (colon == npos || colon > l.UserInfoEnd) return url;
    return url.substr(0, colon) + url.substr(l.UserInfoEnd);
  }
  // No account in the authority, but a port that is no number and an "@" further on: a
  // password holding "/", "?" or "#" was cut there. Only the server part the parser reads is
  // shown, nothing of what may be the password.
  const std::string_view authority = std::string_view(url).substr(l.Authority, l.AuthorityEnd - l.Authority);
  const size_t colon = authority.find(':', PortSearchStart(authority));
  if (colon == npos || IsDecimal(authority.substr(colon + 1)) || url.find('@', l.AuthorityEnd) == npos)
    return url;
  return url.substr(0, l.Authority + colon);
}

void CheckPortRange(int32_t port) {
  if (port < 0 || port > MaxPort) RaisePortOutOfRange(std::to_string(port));
}
