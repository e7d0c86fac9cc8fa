#include "servers/certs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

constexpr long kDay = 24 * 60 * 60;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct CertSpec {
  const char* CommonName;
  long Serial;
  long NotBeforeOffset; // seconds from now
  long NotAfterOffset;
  const char* SubjectAltName; // nullptr for none
  bool IsCA;
  bool IsClient;
};

// Signs a certificate for Key with IssuerKey; Issuer null means self-signed.
X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.Serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.NotBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.NotAfterOffset);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.CommonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (spec.IsCA) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, spec.IsClient ? "clientAuth" : "serverAuth");
  }
  if (spec.SubjectAltName) AddExtension(cert.get(), signer, NID_subject_alt_name, spec.SubjectAltName);
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signature");
  return cert;
}

FILE* OpenForWriting(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open file");
  return f;
}

void WritePair(const std::string& base, X509* cert, EVP_PKEY* key) {
  FILE* f = OpenForWriting(base + ".pem");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = OpenForWriting(base + ".key");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

void WriteTrust(const std::string& path, X509* ca, EVP_PKEY* caKey, long revokedSerial) {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca));
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, -kDay), ASN1_TIME_free),
      next(X509_gmtime_adj(nullptr, 30 * kDay), ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  X509_REVOKED* revoked = X509_REVOKED_new();
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(ASN1_INTEGER_new(), ASN1_INTEGER_free);
  ASN1_INTEGER_set(serial.get(), revokedSerial);
  X509_REVOKED_set_serialNumber(revoked, serial.get());
  X509_REVOKED_set_revocationDate(revoked, last.get());
  X509_CRL_add0_revoked(crl.get(), revoked);
  X509_CRL_sort(crl.get());
  Check(X509_CRL_sign(crl.get(), caKey, EVP_sha256()) > 0, "revocation list");
  FILE* f = OpenForWriting(path);
  PEM_write_X509(f, ca);
  PEM_write_X509_CRL(f, crl.get());
  std::fclose(f);
}

const char* BaseName(TvxTestCertKind kind) {
  switch (kind) {
  case ckGood:
    return "good";
  case ckWrongName:
    return "wrongname";
  case ckExpired:
    return "expired";
  case ckUnknownCA:
    return "unknownca";
  case ckRevoked:
    return "revoked";
  case ckClient:
    return "client";
  case ckSelfSigned:
    return "selfsigned";
  }
  return "good";
}

} // namespace

TvxTestCertificates& TvxTestCertificates::Instance() {
  static TvxTestCertificates certificates;
  return certificates;
}

TvxTestCertificates::TvxTestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vxcerts-XXXXXX").string();
  Check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  Dir_ = pattern;
  MakeAll();
}

TvxTestCertificates::~TvxTestCertificates() {
  X509_free(ClientCert_);
  EVP_PKEY_free(ClientKey_);
  std::error_code ec;
  std::filesystem::remove_all(Dir_, ec);
}

void TvxTestCertificates::MakeAll() {
  const char* local = "DNS:localhost,IP:127.0.0.1";
  KeyPtr caKey = NewKey(), otherKey = NewKey();
  X509Ptr ca = MakeCert({"vx test CA", 1, -kDay, 3650 * kDay, nullptr, true, false}, caKey.get(), nullptr,
                        caKey.get());
  X509Ptr other = MakeCert({"vx untrusted CA", 1, -kDay, 3650 * kDay, nullptr, true, false}, otherKey.get(),
                           nullptr, otherKey.get());
  WritePair(Dir_ + "/ca", ca.get(), caKey.get());

  constexpr long kRevokedSerial = 105;
  struct Leaf {
    TvxTestCertKind Kind;
    CertSpec Spec;
    bool ByOther;
  };
  const Leaf leaves[] = {
      {ckGood, {"localhost", 101, -kDay, 365 * kDay, local, false, false}, false},
      {ckWrongName, {"wrong.example", 102, -kDay, 365 * kDay, "DNS:wrong.example", false, false}, false},
      {ckExpired, {"localhost", 103, -30 * kDay, -kDay, local, false, false}, false},
      {ckUnknownCA, {"localhost", 104, -kDay, 365 * kDay, local, false, false}, true},
      {ckRevoked, {"localhost", kRevokedSerial, -kDay, 365 * kDay, local, false, false}, false},
      {ckClient, {"vx test client", 106, -kDay, 365 * kDay, nullptr, false, true}, false},
  };
  for (const Leaf& leaf : leaves) {
    KeyPtr key = NewKey();
    X509Ptr cert = MakeCert(leaf.Spec, key.get(), leaf.ByOther ? other.get() : ca.get(),
                            leaf.ByOther ? otherKey.get() : caKey.get());
    WritePair(Dir_ + "/" + BaseName(leaf.Kind), cert.get(), key.get());
    if (leaf.Kind == ckClient) {
      ClientCert_ = cert.release();
      ClientKey_ = key.release();
    }
  }
  KeyPtr selfKey = NewKey();
  X509Ptr self = MakeCert({"localhost", 107, -kDay, 365 * kDay, local, false, false}, selfKey.get(), nullptr,
                          selfKey.get());
  WritePair(Dir_ + "/" + BaseName(ckSelfSigned), self.get(), selfKey.get());
  WriteTrust(TrustFile(), ca.get(), caKey.get(), kRevokedSerial);
}

TvxTestCertFiles TvxTestCertificates::Files(TvxTestCertKind kind) const {
  const std::string base = Dir_ + "/" + BaseName(kind);
  return {base + ".pem", base + ".key"};
}

void TvxTestCertificates::UseAsTrustStore() const {
  setenv("SSL_CERT_FILE", TrustFile().c_str(), 1);
}

X509* TvxTestCertificates::ClientCertificate() const {
  X509_up_ref(ClientCert_);
  return ClientCert_;
}

EVP_PKEY* TvxTestCertificates::ClientKey() const {
  EVP_PKEY_up_ref(ClientKey_);
  return ClientKey_;
}
