#include "inet/vxInetTls.h"

#include "base/vxThreads.h"
#include "inet/vxInetErrors.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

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

// The index under which each SSL_CTX keeps the alerts its connection received (kAlert* bits): unlike the
// check, these stay readable after the handshake, when a TLS 1.3 server tells why it ends the connection.
int AlertIndex() {
  static std::once_flag once;
  static int index = -1;
  std::call_once(once, [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return index;
}

constexpr uintptr_t kAlertCertificateRequired = 1;
constexpr uintptr_t kAlertHandshakeFailure = 2;

void NoteReceivedAlert(const SSL* ssl, int alert) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto bits = reinterpret_cast<uintptr_t>(SSL_CTX_get_ex_data(ctx, AlertIndex()));
  if (alert == SSL_AD_CERTIFICATE_REQUIRED) bits |= kAlertCertificateRequired;
  if (alert == SSL_AD_HANDSHAKE_FAILURE) bits |= kAlertHandshakeFailure;
  SSL_CTX_set_ex_data(ctx, AlertIndex(), reinterpret_cast<void*>(bits));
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
void InfoCallback(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ)) NoteReceivedAlert(ssl, value & 0xff);
  TvxInetTlsCheck* check = CheckOf(const_cast<SSL*>(ssl));
  if (!check) return;
  if (where & SSL_CB_ALERT) check->OnAlert(value & 0xff);
  if (where & SSL_CB_HANDSHAKE_DONE) {
    check->OnHandshakeDone(SSL_version(ssl));
    SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), CheckIndex(), nullptr);
  }
}

std::vector<std::string>& ThreadNotices() {
  thread_local std::vector<std::string> notices;
  return notices;
}

// "CN=x, O=y" for a certificate's subject or issuer.
std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || !name || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "?";
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : "?";
}

CURLcode SslContextFunction(CURL*, void* sslCtx, void* userData) {
  return static_cast<TvxInetTlsCheck*>(userData)->OnSslContext(sslCtx) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Where the trust of a connection comes from: a PEM file and a hashed folder, as libcurl would have read
// them (its built-in defaults unless SSL_CERT_FILE / SSL_CERT_DIR or a CA file say otherwise).
struct TTrustSource {
  std::string File;
  std::string Dir;
};

std::string DefaultTrustPath(CURLINFO what) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), curl_easy_cleanup);
  char* path = nullptr;
  if (probe) curl_easy_getinfo(probe.get(), what, &path);
  return path ? path : "";
}

TTrustSource TrustSourceFor(const std::string& caFile) {
  static const std::string defaultFile = DefaultTrustPath(CURLINFO_CAINFO);
  static const std::string defaultDir = DefaultTrustPath(CURLINFO_CAPATH);
  TTrustSource source{defaultFile, defaultDir};
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) source.File = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) source.Dir = dir;
  if (!caFile.empty()) source.File = caFile;
  return source;
}

// Trust stores parsed once per source and shared by every TLS connection made under it: parsing a system
// bundle of some 150 certificates costs more than the handshake itself, and FTP makes a connection per
// file. A file that changed on disk (another inode, size or time) is parsed again.
class TTrustStores {
public:
  using TStore = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

  // A new reference to the store of this source; null when its file cannot be read.
  TStore Get(const TTrustSource& source) {
    const TKey key = KeyOf(source);
    std::lock_guard guard(Lock_);
    auto found = Stores_.find(key);
    if (found == Stores_.end()) {
      // Older versions of a file are of no use any more: their connections hold their own references.
      std::erase_if(Stores_, [&](const auto& entry) { return std::get<0>(entry.first) == source.File; });
      TStore made = Make(source);
      if (!made) return TStore(nullptr, X509_STORE_free);
      found = Stores_.emplace(key, std::move(made)).first;
    }
    X509_STORE_up_ref(found->second.get());
    return TStore(found->second.get(), X509_STORE_free);
  }

private:
  // File, folder, and the file's identity on disk.
  using TKey = std::tuple<std::string, std::string, dev_t, ino_t, off_t, int64_t, int64_t>;

  static TKey KeyOf(const TTrustSource& source) {
    struct stat st {};
    if (source.File.empty() || ::stat(source.File.c_str(), &st) != 0) st = {};
    return {source.File, source.Dir, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

  // OpenSSL works out a certificate's extensions (key identifiers, purposes) the first time a chain uses
  // it and keeps them in the certificate; done here, before the store is shared, no verification writes
  // into a certificate another thread's verification reads.
  static void CacheExtensions(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
        X509_check_purpose(cert, -1, 0);
  }

  // The same store libcurl builds: the file's certificates (and revocation lists), the folder looked up by
  // hash when needed, trusted certificates first, and a trusted intermediate ends a chain.
  static TStore Make(const TTrustSource& source) {
    TStore store(X509_STORE_new(), X509_STORE_free);
    if (!store) return store;
    if (!source.File.empty()) {
      X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
      if (!lookup || X509_load_cert_crl_file(lookup, source.File.c_str(), X509_FILETYPE_PEM) <= 0) {
        ERR_clear_error();
        return TStore(nullptr, X509_STORE_free);
      }
    }
    if (!source.Dir.empty()) X509_STORE_load_path(store.get(), source.Dir.c_str());
    ERR_clear_error(); // a missing folder is no fault: nothing is found there
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    CacheExtensions(store.get());
    return store;
  }

  std::mutex Lock_;
  std::map<TKey, TStore> Stores_;
};

TTrustStores& SharedTrustStores() {
  // Lives to the end of the process, like the connection pool whose connections hold its stores.
  static auto* stores = new TTrustStores;
  return *stores;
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
  SawTls_ = SawTls13_ = VersionRefused_ = false;
  FirstContext_.reset();
  // libcurl would parse its CA file again for every connection: the shared store comes in OnSslContext.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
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

bool TvxInetTlsCheck::OnSslContext(void* sslCtx) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SawTls_ = true;
  // The request's first connection: the one a refusal of its handshake or login shows on.
  if (!FirstContext_ && SSL_CTX_up_ref(ctx) == 1) FirstContext_.reset(ctx);
  const auto store = SharedTrustStores().Get(TrustSourceFor(CaFile_));
  if (!store) return false;
  SSL_CTX_set1_cert_store(ctx, store.get()); // takes its own reference
  SSL_CTX_set_ex_data(ctx, CheckIndex(), this);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  SSL_CTX_set_client_cert_cb(ctx, ClientCertCallback);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
  // Checked even when the flags let a wrong name pass, so that OnVerify can tell what it let pass.
  if (IsIpAddress(Host_))
    X509_VERIFY_PARAM_set1_ip_asc(param, Host_.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, Host_.c_str(), Host_.size());
  return true;
}

int TvxInetTlsCheck::OnVerify(int preverifyOk, void* storeCtx) {
  if (preverifyOk) return 1;
  auto* ctx = static_cast<X509_STORE_CTX*>(storeCtx);
  const TvxCertFault fault = vxClassifyCertFault(X509_STORE_CTX_get_error(ctx));
  if (fault.Code == 0 || (fault.IgnoredBy & Flags_) != 0) {
    if (fault.Code != 0) NoteAcceptedFault(ctx);
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  if (CertError_ == 0) CertError_ = fault.Code;
  return 0;
}

void TvxInetTlsCheck::NoteAcceptedFault(void* storeCtx) const {
  auto* ctx = static_cast<X509_STORE_CTX*>(storeCtx);
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  vxInetAddSecurityNotice("the certificate of " + Host_ + " is accepted although " +
                          X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)) + " (subject " +
                          NameText(cert ? X509_get_subject_name(cert) : nullptr) + ", issuer " +
                          NameText(cert ? X509_get_issuer_name(cert) : nullptr) + ")");
}

void TvxInetTlsCheck::OnAlert(int alert) {
  if (alert == SSL_AD_PROTOCOL_VERSION) VersionRefused_ = true;
}

bool TvxInetTlsCheck::ClientCertDemanded() const {
  // Many servers ask for a certificate and take none as well; one that needs it ends the connection with
  // "certificate required" (TLS 1.3, after the handshake) or a handshake failure after the request (1.2).
  if (!ClientCertWanted_ || !FirstContext_) return false;
  const auto bits = reinterpret_cast<uintptr_t>(SSL_CTX_get_ex_data(FirstContext_.get(), AlertIndex()));
  return (bits & (kAlertCertificateRequired | kAlertHandshakeFailure)) != 0;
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
  if (code == CURLE_SSL_CACERT_BADFILE) {
    vxInetSetLastResponse(0, "cannot read the trusted certificates in " + TrustSourceFor(CaFile_).File);
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  }
  if (code == CURLE_SSL_CONNECT_ERROR) {
    // Said with the error: what the handshake failed on, where it is known (a server's reply seen before
    // the handshake says nothing of it).
    vxInetSetLastResponse(0, VersionRefused_ ? "the TLS handshake failed on the protocol version: the server "
                                               "and this client have none in common"
                                             : "");
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  }
  return 0;
}

void vxInetAddSecurityNotice(const std::string& text) {
  std::vector<std::string>& notices = ThreadNotices();
  // A pooled thread's next run starts without them, as a new thread would.
  AtThreadRunEnd([] { ThreadNotices().clear(); });
  if (std::find(notices.begin(), notices.end(), text) == notices.end()) notices.push_back(text);
}

std::vector<std::string> vxInetTakeSecurityNotices() {
  return std::exchange(ThreadNotices(), {});
}

void vxInetReleaseTlsStateAtThreadEnd() {
  SetThreadEndHook([] { OPENSSL_thread_stop(); });
}
