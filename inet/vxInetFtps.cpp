#include "inet/vxInetFtps.h"

#include "inet/vxInetErrors.h"

#include <mutex>
#include <set>
#include <utility>

namespace {

// Servers ("host:port") that failed a data connection after a TLS 1.3 handshake, for the process's life.
class TTls12Servers {
public:
  bool Has(const std::string& server) {
    std::lock_guard guard(Lock_);
    return Servers_.count(server) != 0;
  }
  // True for the first mark of a server.
  bool Mark(const std::string& server) {
    std::lock_guard guard(Lock_);
    return Servers_.insert(server).second;
  }

private:
  std::mutex Lock_;
  std::set<std::string> Servers_;
};

TTls12Servers& Tls12Servers() {
  static auto* servers = new TTls12Servers;
  return *servers;
}

// A data transfer that the server failed on its side of the TLS data connection: vsftpd's "426 Failure
// reading network stream" (a TLS 1.3 ticket left unread resets the connection) or "522 SSL connection
// failed" (the data connection did not resume the session), or the data connection cut before that reply
// came, while the last one was the preliminary 1xx of the transfer.
bool IsDataTlsFailure(CURLcode code, const std::string& reply) {
  if (reply.rfind("426", 0) == 0 || reply.rfind("522", 0) == 0) return true;
  const bool cut = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE;
  return cut && reply.size() >= 3 && reply[0] == '1';
}

} // namespace

TvxFtpTls::TvxFtpTls(uint32_t mode, const std::string& host, INTERNET_PORT port, std::string caFile,
                     uint32_t securityFlags)
    : Mode_(mode), Host_(host), Server_(host + ":" + std::to_string(port)),
      Tls12Only_(Tls12Servers().Has(Server_)) {
  Check_.Configure(host, securityFlags, nullptr, true);
  Check_.SetCaFile(std::move(caFile));
}

std::unique_ptr<TvxFtpTls> TvxFtpTls::FromOptions(const TvxInetConnect& connect) {
  const uint32_t mode = connect.NumberOption(INTERNET_OPTION_FTP_TLS, FTP_TLS_NONE);
  if (mode != FTP_TLS_TRY && mode != FTP_TLS_REQUIRED && mode != FTP_TLS_IMPLICIT) return nullptr;
  auto tls = std::make_unique<TvxFtpTls>(mode, connect.Server(), connect.Port(),
                                         connect.TextOption(INTERNET_OPTION_CA_FILE),
                                         connect.NumberOption(INTERNET_OPTION_SECURITY_FLAGS, 0));
  tls->SetClientCertificate(connect.TextOption(INTERNET_OPTION_CLIENT_CERT_FILE),
                            connect.TextOption(INTERNET_OPTION_CLIENT_KEY_FILE));
  return tls;
}

void TvxFtpTls::SetClientCertificate(std::string certFile, std::string keyFile) {
  CertFile_ = std::move(certFile);
  KeyFile_ = std::move(keyFile);
}

std::string TvxFtpTls::Url(const std::string& ftpUrl) const {
  if (Mode_ != FTP_TLS_IMPLICIT || ftpUrl.rfind("ftp://", 0) != 0) return ftpUrl;
  return "ftps://" + ftpUrl.substr(6);
}

void TvxFtpTls::NoteClearLogin() {
  // The first request logs in; the control connection keeps what it settled on then.
  if (Mode_ != FTP_TLS_TRY || ClearNoted_ || !Requested_ || Check_.SawTls()) return;
  ClearNoted_ = true;
  vxInetAddSecurityNotice(Server_ + " refused AUTH TLS: the login and the files went in the clear (TLS was "
                                    "only tried; require it to refuse such a server)");
}

void TvxFtpTls::Apply(CURL* easy) {
  NoteClearLogin();
  Requested_ = true;
  Check_.Apply(easy);
  curl_easy_setopt(easy, CURLOPT_USE_SSL,
                   static_cast<long>(Mode_ == FTP_TLS_TRY ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  // Data connections resume the control connection's session; the sessions cached are this connect's own,
  // made under the same checks.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  curl_easy_setopt(easy, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
  long version = CURL_SSLVERSION_TLSv1_2;
  if (Tls12Only_) version |= static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, version);
  if (!CertFile_.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, CertFile_.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLKEY, KeyFile_.empty() ? CertFile_.c_str() : KeyFile_.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
}

uint32_t TvxFtpTls::ErrorFor(CURLcode code) {
  if (code == CURLE_OK) return 0;
  // A copy: the last response is replaced below by what it means.
  const std::string reply(vxInetLastResponseText()); // NOLINT(performance-unnecessary-copy-initialization)
  if (!Tls12Only_ && Check_.SawTls13() && IsDataTlsFailure(code, reply)) {
    if (Tls12Servers().Mark(Server_))
      vxInetAddSecurityNotice(Server_ + " failed a data connection after a TLS 1.3 handshake (\"" + reply +
                              "\"): TLS 1.2 is used with it from now on");
    // The next connect offers TLS 1.2 only: sending again at once is what the caller should do.
    vxInetSetLastResponse(0, "a data connection failed after a TLS 1.3 handshake (\"" + reply +
                                 "\"); the next connection uses TLS 1.2");
    return ERROR_INTERNET_FORCE_RETRY;
  }
  if (code == CURLE_SSL_CERTPROBLEM) {
    vxInetSetLastResponse(0, "cannot use the client certificate " + CertFile_ + " with the key " +
                                 (KeyFile_.empty() ? CertFile_ : KeyFile_));
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  }
  // Asked for a certificate and given none, the server ends the handshake (TLS 1.2) or the connection
  // right after it (TLS 1.3, where the client finishes first), with an alert that says why.
  const bool cut = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                   code == CURLE_GOT_NOTHING;
  if (cut && Check_.ClientCertDemanded() && CertFile_.empty()) {
    vxInetSetLastResponse(0, "the server " + Server_ + " asks for a client certificate");
    return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
  }
  if (const uint32_t tls = Check_.ErrorFor(code)) return tls;
  if (code == CURLE_USE_SSL_FAILED) {
    vxInetSetLastResponse(0, "the server " + Server_ + " refused AUTH TLS" +
                                 (reply.empty() ? std::string() : " (\"" + reply + "\")"));
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  }
  return code == CURLE_NOT_BUILT_IN || code == CURLE_UNSUPPORTED_PROTOCOL ? ERROR_INTERNET_PROTOCOL_NOT_FOUND
                                                                          : 0;
}

bool vxInetSpeaks(const std::string& protocol) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  for (const char* const* p = info ? info->protocols : nullptr; p && *p; ++p)
    if (protocol == *p) return true;
  return false;
}
