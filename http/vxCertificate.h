#pragma once
// Client certificates handed from the application to a transfer: a certificate object owns one
// certificate context (the certificate, its private key and any chain certificates) and frees
// it with itself. Certificates load from PEM or PKCS#12, from files or memory; failures raise
// EvxCryptError with the library's text and code.

#include <memory>
#include <string>
#include <vector>

#include "http/vxCryptAPI.h"

class TvxCertificate {
public:
  TvxCertificate() = default;
  // Takes ownership of the context (may be null).
  explicit TvxCertificate(TvxCertContext* context) : FContext(context, CertFreeCertificateContext) {}
  TvxCertificate(const TvxCertificate&) = delete;
  TvxCertificate& operator=(const TvxCertificate&) = delete;
  virtual ~TvxCertificate() = default;

  // The context handed to the engine; null until something is loaded.
  TvxCertContext* CertContext() const { return FContext.get(); }
  X509* Certificate() const { return FContext ? FContext->Client.Certificate : nullptr; }
  EVP_PKEY* PrivateKey() const { return FContext ? FContext->Client.PrivateKey : nullptr; }

  // Each load replaces what the object held. A private key that comes along must belong to the
  // certificate. An encrypted key without the right password fails; no prompt is ever shown.
  // PEM text: the first certificate is the client's, further ones form the chain; a private key
  // in the same text is taken, and keyPem (when given) is read for the key as well.
  void LoadFromPem(const std::string& pem, const std::string& password = "", const std::string& keyPem = "");
  void LoadFromPemFile(const std::string& certFile, const std::string& keyFile = "",
                       const std::string& password = "");
  void LoadFromPkcs12(const std::string& data, const std::string& password);
  void LoadFromPkcs12File(const std::string& fileName, const std::string& password);

  // One-line distinguished names for showing which certificate is meant; "" when empty.
  std::string SubjectName() const;
  std::string IssuerName() const;

private:
  std::unique_ptr<TvxCertContext, void (*)(TvxCertContext*)> FContext{nullptr, CertFreeCertificateContext};
};

// An ordered list of certificates that frees them when OwnsObjects (fixed at construction).
class TvxCertificateList {
public:
  explicit TvxCertificateList(bool ownsObjects = true) : FOwnsObjects(ownsObjects) {}
  TvxCertificateList(const TvxCertificateList&) = delete;
  TvxCertificateList& operator=(const TvxCertificateList&) = delete;
  virtual ~TvxCertificateList();

  bool OwnsObjects() const { return FOwnsObjects; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError out of range.
  TvxCertificate* Items(int index) const;
  TvxCertificate* operator[](int index) const { return Items(index); }
  // Appends a certificate (ignored when null); an owning list frees it later.
  int Add(TvxCertificate* certificate);
  // Empties the list, freeing the certificates when it owns them.
  void Clear();

private:
  std::vector<TvxCertificate*> FItems;
  bool FOwnsObjects;
};
