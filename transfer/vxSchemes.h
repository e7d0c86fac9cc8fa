#pragma once
// The destinations the transfer layer can reach: one row per URL scheme. Everything that depends on the
// scheme (whether it is allowed, the engine service, the proxy it goes through, TLS) is read from here;
// only the protocol step is chosen by the row's URL type (the FTP or the HTTP path).

#include "inet/vxInet.h"
#include "util/vxUriUtils.h"

#include <cstdint>
#include <span>
#include <string>

// Which proxy setting a scheme's connections use.
enum class TvxProxyKind { None, Ftp, Http };

struct TvxSchemeInfo {
  const char* Name;    // lower case, without "://"
  TvxUrlType UrlType;  // the protocol step: utFtp or utHttp/utHttps
  uint32_t Service;    // INTERNET_SERVICE_* of InternetConnectA
  int32_t DefaultPort; // the one the URL parser fills in for no port
  bool Secure;         // the connection is encrypted whatever else is set
  TvxProxyKind Proxy;  //
  uint32_t FtpTls;     // FTP_TLS_* the scheme itself asks for (FTP_TLS_NONE: the transfer's choice)
};

std::span<const TvxSchemeInfo> vxSchemes();
// The row of a scheme (any case); null for one the transfer layer does not speak.
const TvxSchemeInfo* vxFindScheme(const std::string& scheme);
// The remote path a destination URL names, as its server takes it: for the FTP schemes relative to the
// login folder unless "%2F" starts it ("" is the login folder itself); for the others absolute ("/" for
// none).
std::string vxRemotePathOf(const TvxUrlParser& url);
// "ftp://, ftps://, … or https://", for messages naming what is accepted.
std::string vxSchemeListText();

// The choices of a secure transfer, besides the certificate flags of the HTTPS recovery. Set on the
// engine's session before each connection.
struct TvxTransportSecurity {
  uint32_t FtpTls = FTP_TLS_NONE; // for ftp://: FTP_TLS_NONE, _TRY or _REQUIRED
  std::string CaFile;             // trusted CAs (PEM) instead of the system's store
  std::string KnownHosts;         // SSH known hosts file; empty: ~/.ssh/known_hosts
  std::string IdentityFile;       // SSH private key; empty: the agent and the default keys
  std::string KeyPassphrase;      // of IdentityFile (a secret: never logged or stored in the clear)
  bool AcceptNewHostKey = false;  // an unknown SSH host's key is added to KnownHosts
  // Object stores (s3://): where the store is and how its requests are signed.
  std::string S3Endpoint;     // "http(s)://host[:port]" of a store other than AWS; empty: AWS
  std::string S3Region;       // empty: us-east-1
  std::string S3SessionToken; // of a temporary key pair (a secret: never logged or stored)
  uint32_t S3PartSize = 0;    // bytes per part of a large upload; 0: the engine's default
  std::string S3Headers;      // header lines every upload carries ("Cache-Control: max-age=60"), one a line
  std::string CertFile;       // FTPS client certificate (PEM), for servers that ask for one
  std::string KeyFile;        // its private key (PEM); empty: in CertFile
  bool operator==(const TvxTransportSecurity&) const = default;
};
