#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "inet/vxInet.h"

// Certificate checks of one HTTPS send, done by OpenSSL under libcurl.
//
// The server's chain is verified by OpenSSL; a verify callback sorts each fault into the engine's codes
// (ERROR_INTERNET_SEC_CERT_CN_INVALID, _DATE_INVALID, ERROR_INTERNET_INVALID_CA, _SEC_CERT_REVOKED, ...) and
// lets pass exactly the faults that the request's security flags name. A server that asks for a client
// certificate gets the one given by INTERNET_OPTION_CLIENT_CERT_CONTEXT; without one the handshake stops
// and the send fails with ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, unless the option was set empty (then the
// handshake goes on without a certificate).
//
// Trust: the system's store, or the PEM file / hashed folder named by SSL_CERT_FILE / SSL_CERT_DIR, or a
// CA file given for the send. Each is parsed once and the one store shared by all connections made under it.
// Revocation lists found in the trust store are checked; a certificate whose issuer publishes none passes.
//
// A connection verified while some check was relaxed, or one that carries a client certificate, is never
// handed to another request: such sends use a fresh connection that is closed afterwards.
class TvxInetTlsCheck {
public:
  TvxInetTlsCheck() = default;
  TvxInetTlsCheck(const TvxInetTlsCheck&) = delete;
  TvxInetTlsCheck& operator=(const TvxInetTlsCheck&) = delete;

  // What the next send checks. Host is the server name the certificate must carry.
  void Configure(const std::string& host, uint32_t securityFlags, const TvxInetClientCertificate* clientCert,
                 bool clientCertSet);
  // The PEM file of the trusted CAs, in place of the default store's file; "" for the default.
  void SetCaFile(std::string caFile) { CaFile_ = std::move(caFile); }
  // Sets the TLS options of an easy handle for an https:// URL (after curl_easy_reset).
  void Apply(CURL* easy);
  // The engine code for a failed transfer: a certificate fault found by the checks, a client certificate
  // the server wanted, or 0 when the failure was not one of these.
  uint32_t ErrorFor(CURLcode code) const;

  // Whether a connection made under the check since Apply settled on TLS 1.3, or began TLS at all.
  bool SawTls13() const { return SawTls13_; }
  bool SawTls() const { return SawTls_; }
  // Whether a server asked for a client certificate, and ended the connection for want of one.
  bool ClientCertDemanded() const;

  // Callbacks (OpenSSL calls them through plain function pointers).
  int OnVerify(int preverifyOk, void* storeCtx);
  int OnClientCertificate(void* x509Out, void* keyOut);
  void OnHandshakeDone(int version) { SawTls13_ = SawTls13_ || version == 0x0304; }
  void OnAlert(int alert);
  // False when the trust store cannot be read.
  bool OnSslContext(void* sslCtx);

private:
  bool Relaxed() const;
  // Tells the caller (a security notice) of a fault that the flags let pass.
  void NoteAcceptedFault(void* storeCtx) const;
  std::string Host_;
  std::string CaFile_;
  uint32_t Flags_ = 0;
  const TvxInetClientCertificate* ClientCert_ = nullptr;
  bool ClientCertSet_ = false;
  uint32_t CertError_ = 0;
  bool ClientCertWanted_ = false;
  bool SawTls_ = false;
  bool SawTls13_ = false;
  bool VersionRefused_ = false; // a "protocol version" alert, sent or received
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> FirstContext_{nullptr, SSL_CTX_free};
};

// Maps a certificate fault found by OpenSSL's verification (an X509_V_ERR_* value) to the security flag
// that ignores it (0: none can) and the engine code reported when it is not ignored (0: not a fault).
struct TvxCertFault {
  uint32_t IgnoredBy;
  uint32_t Code;
};
TvxCertFault vxClassifyCertFault(int x509Error);

// Security notices: what a connection let pass or gave up that its user should hear of (a certificate
// fault accepted, a server that refused TLS, a protocol version given up), one text each. The engine adds
// them on the thread whose call met them; the caller takes them after the call. Each text is kept once.
void vxInetAddSecurityNotice(const std::string& text);
std::vector<std::string> vxInetTakeSecurityNotices();

// Makes every TThread free its OpenSSL state (error queue, random generators) when its work is done.
// OpenSSL's own clean-up at thread exit is lost for a thread that ends while the process is ending,
// and a thread's owner may end the process as soon as it learns the thread is done. Idempotent.
void vxInetReleaseTlsStateAtThreadEnd();
