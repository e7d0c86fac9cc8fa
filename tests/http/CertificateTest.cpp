#include "http/vxCertificate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "base/TestSupport.h"
#include "base/vxClasses.h"
#include "http/vxCryptUtils.h"
#include "http/vxSspiTls.h"
#include "inet/vxInet.h"

namespace {

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TCert = std::unique_ptr<X509, decltype(&X509_free)>;

TKey NewKey() {
  return TKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

TCert SelfSigned(EVP_PKEY* key, const char* commonName) {
  TCert cert(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

std::string ToText(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string CertPem(X509* cert) {
  return ToText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string KeyPem(EVP_PKEY* key, const char* password = nullptr) {
  return ToText([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, password ? EVP_aes_128_cbc() : nullptr, nullptr, 0, nullptr,
                                    const_cast<char*>(password));
  });
}

std::string Pkcs12(EVP_PKEY* key, X509* cert, const char* password) {
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(password, "client", key, cert, nullptr, 0, 0, 0, 0, 0), PKCS12_free);
  return ToText([&](BIO* bio) { return i2d_PKCS12_bio(bio, p12.get()); });
}

class TCountedCertificate : public TvxCertificate {
public:
  explicit TCountedCertificate(int& freed) : FFreed(freed) {}
  ~TCountedCertificate() override { ++FFreed; }

private:
  int& FFreed;
};

class Certificate : public TTempFolderTest {
protected:
  TKey Key = NewKey();
  TCert Cert = SelfSigned(Key.get(), "client.test");
};

} // namespace

TEST_F(Certificate, LoadsPemWithItsKey) {
  TvxCertificate certificate;
  EXPECT_EQ(certificate.CertContext(), nullptr);
  certificate.LoadFromPem(CertPem(Cert.get()) + KeyPem(Key.get()));
  ASSERT_NE(certificate.CertContext(), nullptr);
  EXPECT_EQ(X509_cmp(certificate.Certificate(), Cert.get()), 0);
  EXPECT_NE(certificate.PrivateKey(), nullptr);
  EXPECT_EQ(certificate.SubjectName(), "CN = client.test");
  EXPECT_EQ(certificate.IssuerName(), "CN = client.test");
  // The engine reads the context through its own record at the same address.
  const auto* record = reinterpret_cast<const TvxInetClientCertificate*>(certificate.CertContext());
  EXPECT_EQ(record->Certificate, certificate.Certificate());
  EXPECT_EQ(record->PrivateKey, certificate.PrivateKey());

  // A separate, encrypted key; a certificate alone; a chain certificate after the first.
  TvxCertificate separate;
  separate.LoadFromPem(CertPem(Cert.get()), "secret", KeyPem(Key.get(), "secret"));
  EXPECT_NE(separate.PrivateKey(), nullptr);
  TKey otherKey = NewKey();
  TCert ca = SelfSigned(otherKey.get(), "ca.test");
  TvxCertificate alone;
  alone.LoadFromPem(CertPem(Cert.get()) + CertPem(ca.get()));
  EXPECT_EQ(alone.PrivateKey(), nullptr);
  ASSERT_NE(alone.CertContext()->Chain, nullptr);
  EXPECT_EQ(sk_X509_num(alone.CertContext()->Chain), 1);
}

TEST_F(Certificate, BadInputRaisesAndKeepsWhatWasLoaded) {
  TvxCertificate certificate;
  certificate.LoadFromPem(CertPem(Cert.get()));
  X509* loaded = certificate.Certificate();

  TKey otherKey = NewKey();
  const struct {
    const char* Name;
    std::function<void()> Load;
  } cases[] = {
      {"garbage", [&] { certificate.LoadFromPem("-----BEGIN CERTIFICATE-----\nnot base64\n"); }},
      {"wrong password",
       [&] { certificate.LoadFromPem(CertPem(Cert.get()), "nope", KeyPem(Key.get(), "secret")); }},
      {"no password", [&] { certificate.LoadFromPem(CertPem(Cert.get()), "", KeyPem(Key.get(), "secret")); }},
      {"key of another certificate",
       [&] { certificate.LoadFromPem(CertPem(Cert.get()) + KeyPem(otherKey.get())); }},
      {"missing file", [&] { certificate.LoadFromPemFile("/nonexistent/client.pem"); }},
      {"PKCS#12 garbage", [&] { certificate.LoadFromPkcs12("not DER", ""); }},
      {"PKCS#12 wrong password",
       [&] { certificate.LoadFromPkcs12(Pkcs12(Key.get(), Cert.get(), "pw"), "wrong"); }},
  };
  for (const auto& c : cases) {
    try {
      c.Load();
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EvxCryptError& e) {
      EXPECT_NE(e.ErrorCode(), 0) << c.Name;
      EXPECT_FALSE(e.Message().empty()) << c.Name;
    }
    EXPECT_EQ(certificate.Certificate(), loaded) << c.Name;
  }
}

TEST_F(Certificate, LoadsPkcs12FromMemoryAndFile) {
  const std::string p12 = Pkcs12(Key.get(), Cert.get(), "pw");
  TvxCertificate certificate;
  certificate.LoadFromPkcs12(p12, "pw");
  EXPECT_EQ(X509_cmp(certificate.Certificate(), Cert.get()), 0);
  EXPECT_NE(certificate.PrivateKey(), nullptr);

  const std::string path = PathOf("client.p12");
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "wb"), BIO_free);
    ASSERT_TRUE(file);
    BIO_write(file.get(), p12.data(), static_cast<int>(p12.size()));
  }
  TvxCertificate fromFile;
  fromFile.LoadFromPkcs12File(path, "pw");
  EXPECT_EQ(X509_cmp(fromFile.Certificate(), Cert.get()), 0);
}

TEST(CertificateList, FreesItsCertificatesOnlyWhenOwning) {
  int freed = 0;
  {
    TvxCertificateList owning(true);
    owning.Add(new TCountedCertificate(freed));
    owning.Add(new TCountedCertificate(freed));
    EXPECT_EQ(owning.Add(nullptr), -1);
    EXPECT_EQ(owning.Count(), 2);
    EXPECT_THROW(owning.Items(2), EListError);
  }
  EXPECT_EQ(freed, 2);

  freed = 0;
  TCountedCertificate kept(freed);
  {
    TvxCertificateList borrowing(false);
    borrowing.Add(&kept);
    EXPECT_EQ(borrowing[0], &kept);
    borrowing.Clear();
    EXPECT_EQ(borrowing.Count(), 0);
  }
  EXPECT_EQ(freed, 0);
}

TEST(CertificateFlags, MapToTheEngineSecurityFlags) {
  EXPECT_EQ(CertificateFlagsToSecurityFlags({}), 0u);
  EXPECT_EQ(CertificateFlagsToSecurityFlags({cfIgnoreChainPolicyErrors}), 0u);
  EXPECT_EQ(CertificateFlagsToSecurityFlags({cfIgnoreCommonNameInvalid}), 0x1000u);
  EXPECT_EQ(CertificateFlagsToSecurityFlags({cfIgnoreCommonNameInvalid, cfIgnoreDateInvalid,
                                             cfIgnoreUnknownAuthority, cfIgnoreRevocation, cfIgnoreWrongUsage,
                                             cfIgnoreChainPolicyErrors}),
            0x1000u | 0x2000u | 0x100u | 0x80u | 0x200u);
}
