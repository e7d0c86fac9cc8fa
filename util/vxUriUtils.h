#pragma once
// URL text taken apart into its components and built back, and the percent-encoder that URL
// paths, queries and anchors are written with.

#include "base/vxSysUtils.h"
#include "util/vxPercentEncoder.h"

#include <cstdint>
#include <string>

// Escapes the space, < > " # % { } | \ ^ ~ [ ] ` and every byte below 32 or above 126; an
// existing escape ("%" and two hexadecimal digits) is kept, so encoding twice changes nothing.
class TvxUrlEncoder : public TvxPercentEncoder {
public:
  TvxUrlEncoder();
  // Falls back to trimming the text and writing its spaces as "%20" when the character set
  // gives no bytes for a non-empty text.
  std::string Encode(const std::string& text, const std::string& charSet) const override;

  static std::string UrlEncode(const std::string& text, const std::string& charSet = "");
  // The characters a URL text stands for: the text is first written the way a URL build writes
  // it (so a "%" that starts no escape stands for itself), then every escape is decoded once.
  static std::string UrlDecode(const std::string& text, const std::string& charSet = "");
};

// One path segment from a plain name (a local file name): besides the URL set it escapes "?"
// and "/", and every "%", so that decoding the built URL path gives the name back exactly.
class TvxUrlSegmentEncoder : public TvxUrlEncoder {
public:
  TvxUrlSegmentEncoder();
  // Never falls back to text with "%" or "?" unescaped.
  std::string Encode(const std::string& text, const std::string& charSet) const override;
  static std::string EncodeSegment(const std::string& name, const std::string& charSet = "");
};

// A URL that names no usable server: a port outside 0-65535.
class EvxUrlError : public Exception {
public:
  using Exception::Exception;
};

enum TvxUrlType { utUnknown, utFtp, utGopher, utHttp, utHttps, utFile, utNews, utMailto };

// A plain text splitter: Parse decodes nothing and checks nothing; percent-encoding and IDN
// translation happen only when a URL is built back from the components.
class TvxUrlParser {
public:
  TvxUrlParser() = default;
  explicit TvxUrlParser(const std::string& charSet) : FCharSet(charSet) {}
  TvxUrlParser(const TvxUrlParser&) = delete;
  TvxUrlParser& operator=(const TvxUrlParser&) = delete;
  virtual ~TvxUrlParser() = default;

  // Copies every component but CharSet.
  virtual void Assign(const TvxUrlParser& source);
  void Assign(const TvxUrlParser* source) {
    if (source) Assign(*source);
  }

  // Empties every component; CharSet stays.
  void Clear();
  // Raises EvxUrlError for a port number outside 0-65535 (text that is no number is no port).
  void Parse(const std::string& url);
  // The URL of a local file (its name after the last "/") placed in the folder that url names.
  // The name is written as one path segment, so "#", "?" and "%" in it stay part of the name.
  // The parser keeps the components of the result.
  std::string ComposeFileUrl(const std::string& url, const std::string& localFile);

  TvxUrlType GetUrlType() const;
  static int32_t GetDefaultPort(const std::string& scheme);

  // Raises EvxIdnError when the host cannot be written in ASCII.
  std::string BuildServerPart() const;
  std::string BuildPathPart() const;
  std::string BuildUrl() const;
  // Whether BuildUrl gives any text, told without building it; raises as BuildUrl does.
  bool BuildsUrl() const;
  // "*" for the host "*", otherwise BuildPathPart.
  std::string GetRequestUri() const;
  // UrlPath as the characters it stands for, escapes decoded once (in CharSet): the name of
  // the remote file for protocols that take plain paths. Escapes of control bytes (below 32,
  // and 127) stay as written, so no CR, LF or zero byte reaches a command line.
  std::string GetDecodedUrlPath() const;

  const std::string& Scheme() const { return FScheme; }
  void SetScheme(const std::string& value) { FScheme = value; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  const std::string& User() const { return FUser; }
  void SetUser(const std::string& value) { FUser = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  const std::string& UrlPath() const { return FUrlPath; }
  void SetUrlPath(const std::string& value) { FUrlPath = value; }
  const std::string& Query() const { return FQuery; }
  void SetQuery(const std::string& value) { FQuery = value; }
  const std::string& Anchor() const { return FAnchor; }
  void SetAnchor(const std::string& value) { FAnchor = value; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t value) { FPort = value; }
  const std::string& CharSet() const { return FCharSet; }

private:
  std::string FScheme;
  std::string FUrlPath;
  std::string FUser;
  std::string FQuery;
  std::string FHost;
  std::string FPassword;
  int32_t FPort = 0;
  std::string FCharSet;
  std::string FAnchor;
};

// The URL text as it may be shown or logged: the password of its account left out, everything
// else exactly as written. The account ends where the parser ends it (the authority's last "@"),
// so the host shown is the host contacted. A port that is no number followed later by an "@"
// (a password cut by its own "/", "?" or "#") leaves only the scheme and host shown.
std::string UrlWithoutPassword(const std::string& url);

// Raises EvxUrlError for a port a connection cannot use (below 0 or above 65535); 0 stands for
// the scheme's default.
void CheckPortRange(int32_t port);
