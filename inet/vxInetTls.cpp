#include "inet/vxInetTls.h"

#include "base/vxThreads.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace {

constexpr uint32_t kIgnoreFlags = SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                  SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;

// The index under which each SSL_CTX made for one of our sends points back at its TvxInetTlsCheck.
int CheckIndex() {
  static std::once_flag once;
  static int index = -1;
  std::call_once(once, [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return index;
}

TvxInetTlsCheck* CheckOf(SSL* ssl) {
  return ssl ? static_cast<TvxInetTlsCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CheckIndex()))
             : nullptr;
}

int VerifyCallback(int preverifyOk, X509_STORE_CTX* storeCtx) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TvxInetTlsCheck* check = CheckOf(ssl);
  // No check any more (the send that made the connection is over): nothing is let through.
  return check ? check->OnVerify(preverifyOk, storeCtx) : preverifyOk;
}

int ClientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** key) {
  TvxInetTlsCheck* check = CheckOf(ssl);
  return check ? check->OnClientCertificate(x509, key) : 0;
}

// Once the handshake is done the send's check may go away while the connection stays cached: forget it.
void InfoCallback(const SSL* ssl, int where, int) {
  if (where & SSL_CB_HANDSHAKE_DONE) SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), CheckIndex(), nullptr);
}

CURLcode SslContextFunction(CURL*, void* sslCtx, void* userData) {
  static_cast<TvxInetTlsCheck*>(userData)->OnSslContext(sslCtx);
  return CURLE_OK;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

TvxCertFault vxClassifyCertFault(int e) {
  switch (e) {
  case X509_V_OK:
    return {0, 0};
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH:
  case X509_V_ERR_EMAIL_MISMATCH:
    return {SECURITY_FLAG_IGNORE_CERT_CN_INVALID, ERROR_INTERNET_SEC_CERT_CN_INVALID};
  case X509_V_ERR_CERT_NOT_YET_VALID:
  case X509_V_ERR_CERT_HAS_EXPIRED:
  case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
  case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    return {SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, ERROR_INTERNET_SEC_CERT_DATE_INVALID};
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_INVALID_CA:
  case X509_V_ERR_CERT_UNTRUSTED:
  case X509_V_ERR_CERT_REJECTED:
    return {SECURITY_FLAG_IGNORE_UNKNOWN_CA, ERROR_INTERNET_INVALID_CA};
  case X509_V_ERR_CERT_REVOKED:
    return {SECURITY_FLAG_IGNORE_REVOCATION, ERROR_INTERNET_SEC_CERT_REVOKED};
  // An issuer without a revocation list: nothing to check against, the certificate passes.
  case X509_V_ERR_UNABLE_TO_GET_CRL:
  case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    return {kIgnoreFlags, 0};
  // A revocation list that cannot be used: the revocation check failed.
  case X509_V_ERR_CRL_SIGNATURE_FAILURE:
  case X509_V_ERR_CRL_NOT_YET_VALID:
  case X509_V_ERR_CRL_HAS_EXPIRED:
  case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
  case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    return {SECURITY_FLAG_IGNORE_REVOCATION, ERROR_INTERNET_SEC_CERT_REV_FAILED};
  case X509_V_ERR_INVALID_PURPOSE:
    return {SECURITY_FLAG_IGNORE_WRONG_USAGE, ERROR_INTERNET_SEC_CERT_ERRORS};
  default:
    return {0, ERROR_INTERNET_SEC_CERT_ERRORS};
  }
}

void TvxInetTlsCheck::Configure(const std::string& host, uint32_t securityFlags,
                                const TvxInetClientCertificate* clientCert, bool clientCertSet) {
  Host_ = host;
  Flags_ = securityFlags;
  ClientCert_ = clientCert;
  ClientCertSet_ = clientCertSet;
}

bool TvxInetTlsCheck::Relaxed() const {
  return (Flags_ & kIgnoreFlags) != 0 || (ClientCert_ && ClientCert_->Certificate);
}

void TvxInetTlsCheck::Apply(CURL* easy) {
  CertError_ = 0;
  ClientCertWanted_ = false;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The name is checked in the verify callback; libcurl's own check stays on as a second guard unless the
  // name is to be ignored.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, (Flags_ & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
  // A resumed session skips verification and the client certificate: always a full handshake.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SslContextFunction);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  if (Relaxed()) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
}

void TvxInetTlsCheck::OnSslContext(void* sslCtx) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_ex_data(ctx, CheckIndex(), this);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  SSL_CTX_set_client_cert_cb(ctx, ClientCertCallback);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
  if (!(Flags_ & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
    if (IsIpAddress(Host_))
      X509_VERIFY_PARAM_set1_ip_asc(param, Host_.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, Host_.c_str(), Host_.size());
  }
}

int TvxInetTlsCheck::OnVerify(int preverifyOk, void* storeCtx) {
  if (preverifyOk) return 1;
  auto* ctx = static_cast<X509_STORE_CTX*>(storeCtx);
  const TvxCertFault fault = vxClassifyCertFault(X509_STORE_CTX_get_error(ctx));
  if (fault.Code == 0 || (fault.IgnoredBy & Flags_) != 0) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  if (CertError_ == 0) CertError_ = fault.Code;
  return 0;
}

int TvxInetTlsCheck::OnClientCertificate(void* x509Out, void* keyOut) {
  ClientCertWanted_ = true;
  if (ClientCert_ && ClientCert_->Certificate && ClientCert_->PrivateKey) {
    // OpenSSL takes over one reference of each.
    X509_up_ref(ClientCert_->Certificate);
    EVP_PKEY_up_ref(ClientCert_->PrivateKey);
    *static_cast<X509**>(x509Out) = ClientCert_->Certificate;
    *static_cast<EVP_PKEY**>(keyOut) = ClientCert_->PrivateKey;
    return 1;
  }
  // Set empty on purpose: go on without one. Not set at all: stop the handshake here (a negative answer
  // suspends it, which libcurl takes as a failed connect) so the caller can choose a certificate.
  return ClientCertSet_ ? 0 : -1;
}

uint32_t TvxInetTlsCheck::ErrorFor(CURLcode code) const {
  if (code == CURLE_OK) return 0;
  if (CertError_ != 0) return CertError_;
  if (ClientCertWanted_ && !ClientCertSet_) return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
  if (code == CURLE_PEER_FAILED_VERIFICATION)
    return ERROR_INTERNET_SEC_CERT_CN_INVALID; // libcurl's own name check
  if (code == CURLE_SSL_CONNECT_ERROR) return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  return 0;
}

void vxInetReleaseTlsStateAtThreadEnd() {
  SetThreadEndHook([] { OPENSSL_thread_stop(); });
}
