#include "inet/vxInetFtps.h"

TvxFtpTls::TvxFtpTls(uint32_t mode, const std::string& host, std::string caFile, uint32_t securityFlags)
    : Mode_(mode) {
  Check_.Configure(host, securityFlags, nullptr, true);
  Check_.SetCaFile(std::move(caFile));
}

std::unique_ptr<TvxFtpTls> TvxFtpTls::FromOptions(const TvxInetConnect& connect) {
  const uint32_t mode = connect.NumberOption(INTERNET_OPTION_FTP_TLS, FTP_TLS_NONE);
  if (mode != FTP_TLS_TRY && mode != FTP_TLS_REQUIRED && mode != FTP_TLS_IMPLICIT) return nullptr;
  return std::make_unique<TvxFtpTls>(mode, connect.Server(), connect.TextOption(INTERNET_OPTION_CA_FILE),
                                     connect.NumberOption(INTERNET_OPTION_SECURITY_FLAGS, 0));
}

std::string TvxFtpTls::Url(const std::string& ftpUrl) const {
  if (Mode_ != FTP_TLS_IMPLICIT || ftpUrl.rfind("ftp://", 0) != 0) return ftpUrl;
  return "ftps://" + ftpUrl.substr(6);
}

void TvxFtpTls::Apply(CURL* easy) {
  Check_.Apply(easy);
  curl_easy_setopt(easy, CURLOPT_USE_SSL,
                   static_cast<long>(Mode_ == FTP_TLS_TRY ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  // Data connections resume the control connection's session; the sessions cached are this connect's own,
  // made under the same checks.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  curl_easy_setopt(easy, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
  // Over TLS 1.3 a server sends session tickets on each data connection, which an upload never reads;
  // closing the connection with them unread resets it, and the server then fails the upload ("426
  // Failure reading network stream"). TLS 1.2 has no tickets after the handshake.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                       static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
}

uint32_t TvxFtpTls::ErrorFor(CURLcode code) const {
  if (const uint32_t tls = Check_.ErrorFor(code)) return tls;
  if (code == CURLE_USE_SSL_FAILED) return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  return code == CURLE_NOT_BUILT_IN || code == CURLE_UNSUPPORTED_PROTOCOL ? ERROR_INTERNET_PROTOCOL_NOT_FOUND
                                                                          : 0;
}

bool vxInetSpeaks(const std::string& protocol) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  for (const char* const* p = info ? info->protocols : nullptr; p && *p; ++p)
    if (protocol == *p) return true;
  return false;
}
