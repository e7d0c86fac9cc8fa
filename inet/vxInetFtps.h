#pragma once
// FTP over TLS: what an FTP connect adds to each of its requests when INTERNET_OPTION_FTP_TLS asks for TLS.
//
// The certificate checks are those of HTTPS (TvxInetTlsCheck). Two things differ: data connections must
// resume the control connection's TLS session (servers refuse unresumed ones), so the session cache stays
// on; and since that cache and libcurl's connection matching know nothing of the ignored faults or of the
// CA file (handed to OpenSSL as a shared store, not to libcurl), a TLS connect keeps its connections to
// itself (no process-wide connection cache).
//
// TLS 1.2 and 1.3 are offered. Some servers fail data connections after a TLS 1.3 handshake (a 426 or 522
// reply to the transfer): such a server is offered TLS 1.2 only by every later connect of the process.

#include "inet/vxInetCore.h"
#include "inet/vxInetTls.h"

#include <memory>
#include <string>

class TvxFtpTls {
public:
  TvxFtpTls(uint32_t mode, const std::string& host, INTERNET_PORT port, std::string caFile,
            uint32_t securityFlags);

  // The choices of a connect, read from its options (inherited from the session); null for plain FTP.
  static std::unique_ptr<TvxFtpTls> FromOptions(const TvxInetConnect& connect);

  // The scheme the mode needs: "ftps://" for implicit TLS, the URL unchanged otherwise.
  std::string Url(const std::string& ftpUrl) const;
  // Sets the TLS options of one request (after the channel's reset and the FTP options).
  void Apply(CURL* easy);
  // The engine code for a transfer that failed on TLS (certificate faults, no TLS offered); 0 otherwise.
  // A data connection that failed after a TLS 1.3 handshake marks the server for TLS 1.2.
  uint32_t ErrorFor(CURLcode code);
  // The highest TLS version this connect offers (0x0303 for 1.2, 0x0304 for 1.3): part of its pool key.
  uint32_t MaxVersion() const { return Tls12Only_ ? 0x0303 : 0x0304; }
  // A client certificate and its key (PEM files), for servers that ask for one.
  void SetClientCertificate(std::string certFile, std::string keyFile);

private:
  // Called at each request: the previous one, if it logged in, did so in the clear (tried TLS refused).
  void NoteClearLogin();
  const uint32_t Mode_;
  const std::string Host_;
  const std::string Server_; // "host:port"
  const bool Tls12Only_;
  std::string CertFile_;
  std::string KeyFile_;
  bool Requested_ = false;
  bool ClearNoted_ = false;
  TvxInetTlsCheck Check_;
};

// Whether the libcurl the engine runs on speaks a protocol ("ftps", "sftp"), as it reports itself.
bool vxInetSpeaks(const std::string& protocol);
