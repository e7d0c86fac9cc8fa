#pragma once
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

// Test certificates, made with OpenSSL when first asked for and written as PEM files into a temporary folder
// that lives as long as the process (removed at exit). All keys are P-256 keys, so making them is quick.
//
// Every server certificate names "localhost" and 127.0.0.1 unless its kind says otherwise, and is signed by
// the test CA unless its kind says otherwise:
//   ckGood       valid for a year
//   ckWrongName  names only "wrong.example"
//   ckExpired    valid from 30 days ago until yesterday
//   ckUnknownCA  signed by a second CA that nobody trusts
//   ckRevoked    listed in the test CA's revocation list
//   ckClient     a client certificate ("vx test client"), for servers that require one
//   ckSelfSigned signed by its own key, trusted by nobody
//
// TrustFile() is the PEM file to trust: the test CA and its revocation list. Point the engine at it with the
// SSL_CERT_FILE environment variable (UseAsTrustStore does that) before any HTTPS request.
enum TvxTestCertKind { ckGood, ckWrongName, ckExpired, ckUnknownCA, ckRevoked, ckClient, ckSelfSigned };

struct TvxTestCertFiles {
  std::string CertFile; // PEM certificate
  std::string KeyFile;  // PEM private key
};

class TvxTestCertificates {
public:
  // The process-wide set (made on first use; thread-safe).
  static TvxTestCertificates& Instance();

  TvxTestCertFiles Files(TvxTestCertKind kind) const;
  std::string CaFile() const { return Dir_ + "/ca.pem"; }
  std::string TrustFile() const { return Dir_ + "/trust.pem"; }
  const std::string& Dir() const { return Dir_; }

  // Sets SSL_CERT_FILE to TrustFile(); call before starting threads (setenv is not thread-safe).
  void UseAsTrustStore() const;

  // New references to the client certificate and its key (free with X509_free / EVP_PKEY_free).
  X509* ClientCertificate() const;
  EVP_PKEY* ClientKey() const;

  ~TvxTestCertificates();
  TvxTestCertificates(const TvxTestCertificates&) = delete;
  TvxTestCertificates& operator=(const TvxTestCertificates&) = delete;

private:
  TvxTestCertificates();
  void MakeAll();
  std::string Dir_;
  X509* ClientCert_ = nullptr;
  EVP_PKEY* ClientKey_ = nullptr;
};
