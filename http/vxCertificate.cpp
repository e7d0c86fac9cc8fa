/*
 * Turns PEM text or PKCS#12 data into an owned certificate context and renders the names in it as
 * text. A load fills a new context, checks that key and certificate belong together, and moves it
 * into the object as its last step, so a load that throws leaves the earlier certificate in place.
 * The file variants read the whole file into memory and go through the in-memory loaders. The list
 * holds plain pointers in order and deletes them when it was built as their owner.
 */
#include "http/vxCertificate.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "base/vxClasses.h"
#include "base/vxLastError.h"
#include "http/vxCryptUtils.h"

namespace {

using TContextPtr = std::unique_ptr<TvxCertContext, void (*)(TvxCertContext*)>;
using TBioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The deleter frees the certificate, key and chain along with the record, so whatever a loader had
// attached before it threw is released too.
TContextPtr NewContext() {
  return TContextPtr(new TvxCertContext, CertFreeCertificateContext);
}

// Raises EvxCryptError for OpenSSL's latest error, named after the failed step.
[[noreturn]] void RaiseLibraryError(const char* step) {
  // The code must be stored before the queue is cleared, because RaiseCryptError reads it back
  // from the thread's last error.
  SetLastError(static_cast<uint32_t>(ERR_peek_last_error()));
  ERR_clear_error();
  RaiseCryptError(step);
}

// The BIO reads straight from the string's memory without copying it, so data must outlive the
// returned BIO.
TBioPtr MemoryBio(const std::string& data) {
  TBioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  if (!bio) RaiseLibraryError("BIO_new_mem_buf");
  return bio;
}

// Gives the password to the PEM reader instead of letting it prompt on a terminal.
int PasswordCallback(char* buffer, int size, int /*rwflag*/, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  // A password longer than the reader's buffer is refused as a whole rather than cut short.
  if (password == nullptr || password->empty() || static_cast<int>(password->size()) > size) return 0;
  // The reader takes the returned length; a terminator is neither needed nor always room for.
  std::memcpy(buffer, password->data(), password->size()); // NOLINT(bugprone-not-null-terminated-result)
  return static_cast<int>(password->size());
}

// Searching for the tail of the marker matches "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY" and
// "BEGIN ENCRYPTED PRIVATE KEY" alike.
bool TextHasPrivateKey(const std::string& pem) {
  return pem.find("PRIVATE KEY-----") != std::string::npos;
}

void ReadPemCertificates(const std::string& pem, TvxCertContext& context) {
  LoadCryptLibraries();
  TBioPtr bio = MemoryBio(pem);
  context.Client.Certificate = PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, nullptr);
  if (context.Client.Certificate == nullptr) RaiseLibraryError("PEM_read_bio_X509");
  // Each call goes on where the last one stopped and passes over blocks of other kinds, so a
  // private key between two certificates does not end the chain.
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, nullptr)) {
    if (context.Chain == nullptr) context.Chain = sk_X509_new_null();
    if (context.Chain == nullptr || sk_X509_push(context.Chain, extra) == 0) {
      // Until a push succeeds the chain does not own the certificate, so it has to be freed here
      // before the raise.
      X509_free(extra);
      RaiseLibraryError("sk_X509_push");
    }
  }
  ERR_clear_error(); // the end of the text shows as "no start line"
}

void ReadPemKey(const std::string& pem, const std::string& password, TvxCertContext& context) {
  // A new BIO starts at the beginning of the text again, so the key may stand before or after the
  // certificates.
  TBioPtr bio = MemoryBio(pem);
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, const_cast<std::string*>(&password));
  if (key == nullptr) RaiseLibraryError("PEM_read_bio_PrivateKey");
  // A key from an earlier call is replaced, so when both texts given to LoadFromPem hold one, the
  // key from keyPem wins. The free accepts null for the first call.
  EVP_PKEY_free(context.Client.PrivateKey);
  context.Client.PrivateKey = key;
}

// A context without a key passes, since a certificate may be loaded alone.
void CheckKeyMatches(const TvxCertContext& context) {
  if (context.Client.PrivateKey != nullptr &&
      X509_check_private_key(context.Client.Certificate, context.Client.PrivateKey) != 1)
    RaiseLibraryError("X509_check_private_key");
}

std::string ReadFile(const std::string& fileName) {
  // The library is initialised before the file is opened so that a failed open can be raised with
  // its error text.
  LoadCryptLibraries();
  TBioPtr bio(BIO_new_file(fileName.c_str(), "rb"), BIO_free);
  if (!bio) RaiseLibraryError("BIO_new_file");
  std::string data;
  char buffer[16384];
  for (int got; (got = BIO_read(bio.get(), buffer, sizeof buffer)) > 0;)
    data.append(buffer, static_cast<size_t>(got));
  return data;
}

std::string NameText(X509_NAME* name) {
  if (name == nullptr) return {};
  TBioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // Taking out the ESC_MSB flag leaves letters outside ASCII readable instead of turning them into
  // backslash escapes.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied into a string before the
  // BIO is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

} // namespace

// ---- TvxCertificate ------------------------------------------------------------------------

void TvxCertificate::LoadFromPem(const std::string& pem, const std::string& password,
                                 const std::string& keyPem) {
  TContextPtr context = NewContext();
  ReadPemCertificates(pem, *context);
  if (TextHasPrivateKey(pem)) ReadPemKey(pem, password, *context);
  if (!keyPem.empty()) ReadPemKey(keyPem, password, *context);
  CheckKeyMatches(*context);
  FContext = std::move(context);
}

void TvxCertificate::LoadFromPemFile(const std::string& certFile, const std::string& keyFile,
                                     const std::string& password) {
  // An empty keyFile becomes an empty keyPem, which leaves a key inside the certificate file as
  // the one to use.
  LoadFromPem(ReadFile(certFile), password, keyFile.empty() ? std::string() : ReadFile(keyFile));
}

void TvxCertificate::LoadFromPkcs12(const std::string& data, const std::string& password) {
  LoadCryptLibraries();
  TBioPtr bio = MemoryBio(data);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), PKCS12_free);
  if (!p12) RaiseLibraryError("d2i_PKCS12_bio");
  TContextPtr context = NewContext();
  if (PKCS12_parse(p12.get(), password.c_str(), &context->Client.PrivateKey, &context->Client.Certificate,
                   &context->Chain) != 1)
    RaiseLibraryError("PKCS12_parse");
  // Parsing can succeed on a file that holds just a key. OpenSSL has then queued no error, so one
  // is added to give the exception a code and text.
  if (context->Client.Certificate == nullptr) {
    ERR_raise_data(ERR_LIB_PKCS12, ERR_R_PASSED_INVALID_ARGUMENT, "no certificate in the file");
    RaiseLibraryError("PKCS12_parse");
  }
  CheckKeyMatches(*context);
  FContext = std::move(context);
}

void TvxCertificate::LoadFromPkcs12File(const std::string& fileName, const std::string& password) {
  LoadFromPkcs12(ReadFile(fileName), password);
}

std::string TvxCertificate::SubjectName() const {
  return Certificate() ? NameText(X509_get_subject_name(Certificate())) : std::string();
}

std::string TvxCertificate::IssuerName() const {
  return Certificate() ? NameText(X509_get_issuer_name(Certificate())) : std::string();
}

// ---- TvxCertificateList --------------------------------------------------------------------

TvxCertificateList::~TvxCertificateList() {
  Clear();
}

TvxCertificate* TvxCertificateList::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", index));
  return FItems[static_cast<size_t>(index)];
}

int TvxCertificateList::Add(TvxCertificate* certificate) {
  if (certificate == nullptr) return -1;
  FItems.push_back(certificate);
  return Count() - 1;
}

void TvxCertificateList::Clear() {
  std::vector<TvxCertificate*> items;
  // The list is emptied before anything is deleted, so code run by a certificate's destructor
  // would find no pointers to freed objects here.
  items.swap(FItems);
  if (FOwnsObjects)
    for (TvxCertificate* certificate : items)
      delete certificate;
}
