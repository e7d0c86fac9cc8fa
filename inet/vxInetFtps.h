#pragma once
// FTP over TLS: what an FTP connect adds to each of its requests when INTERNET_OPTION_FTP_TLS asks for TLS.
//
// The certificate checks are those of HTTPS (TvxInetTlsCheck). Two things differ: data connections must
// resume the control connection's TLS session (servers refuse unresumed ones), so the session cache stays
// on; and since that cache and libcurl's connection matching know nothing of the ignored faults or of the
// CA file (handed to OpenSSL as a shared store, not to libcurl), a TLS connect keeps its connections to
// itself (no process-wide connection cache).

#include "inet/vxInetCore.h"
#include "inet/vxInetTls.h"

#include <memory>
#include <string>

class TvxFtpTls {
public:
  TvxFtpTls(uint32_t mode, const std::string& host, std::string caFile, uint32_t securityFlags);

  // The choices of a connect, read from its options (inherited from the session); null for plain FTP.
  static std::unique_ptr<TvxFtpTls> FromOptions(const TvxInetConnect& connect);

  // The scheme the mode needs: "ftps://" for implicit TLS, the URL unchanged otherwise.
  std::string Url(const std::string& ftpUrl) const;
  // Sets the TLS options of one request (after the channel's reset and the FTP options).
  void Apply(CURL* easy);
  // The engine code for a transfer that failed on TLS (certificate faults, no TLS offered); 0 otherwise.
  uint32_t ErrorFor(CURLcode code) const;

private:
  const uint32_t Mode_;
  TvxInetTlsCheck Check_;
};

// Whether the libcurl the engine runs on speaks a protocol ("ftps", "sftp"), as it reports itself.
bool vxInetSpeaks(const std::string& protocol);
