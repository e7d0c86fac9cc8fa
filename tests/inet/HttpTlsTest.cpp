// HTTPS: certificate faults told apart, each security flag ignoring exactly its own fault, client
// certificates, and keep-alive over TLS.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "inet/vxInetHttp.h"
#include "servers/HttpServer.h"
#include "tests/inet/HttpTestSupport.h"

namespace {

// Tests take one flag out of this set to ignore everything but a single fault. The wrong usage
// flag has no row of its own, so it stays set in each of those masks.
constexpr uint32_t kAllIgnoreFlags = SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                     SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                     SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;

// The tests share these static helpers and keep no state in the fixture; each builds its own
// server, session and connect. Get folds a whole exchange into one number, so a certificate fault,
// a bad status and a success can all be compared with a single EXPECT_EQ.
class HttpTls : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite, because the tests that expect a good
  // certificate to pass need its authority to be trusted already.
  static void SetUpTestSuite() { TvxTestCertificates::Instance().UseAsTrustStore(); }

  // 0 when the GET succeeded with status 200, else the last error.
  static uint32_t Get(HINTERNET request) {
    if (!HttpSendRequestA(request, nullptr, 0, nullptr, 0)) return GetLastError();
    const uint32_t status = HttpTestStatus(request);
    // The body is read to its end so that the connection can go back to the idle ones; the
    // keep-alive test depends on that.
    HttpTestReadAll(request);
    // The offset keeps a status apart from an error code: a 404 comes back as 100404.
    return status == 200 ? 0 : 100000 + status;
  }

  static bool SetFlags(HINTERNET request, uint32_t flags) {
    return InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }

  static uint32_t Flags(HINTERNET request) {
    uint32_t flags = 0, length = sizeof flags;
    // A failed query gives all bits set, since 0 would look like a request without flags.
    return InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &length) ? flags
                                                                                          : 0xFFFFFFFF;
  }
};

} // namespace

// One request handle is sent three times per row: with no flags, with all flags except its own,
// and with its own added. New handles then try the request flag and a strict send.
TEST_F(HttpTls, EachSecurityFlagIgnoresExactlyItsOwnFault) {
  struct Row {
    TvxTestCertKind Cert;
    const char* Name;
    uint32_t Fault;
    uint32_t OwnFlag;
  } rows[] = {
      {ckWrongName, "wrong name", ERROR_INTERNET_SEC_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
      {ckExpired, "expired", ERROR_INTERNET_SEC_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
      {ckUnknownCA, "unknown authority", ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA},
      {ckRevoked, "revoked", ERROR_INTERNET_SEC_CERT_REVOKED, SECURITY_FLAG_IGNORE_REVOCATION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // Each row has a server of its own, since the certificate is fixed when the server is made.
    TvxPyHttpServer server(TvxPyHttpOptions::WithTls(row.Cert));
    THttpHandle session = HttpTestSession();
    THttpHandle connect = HttpTestConnect(session, server.Host(), server.Port());
    THttpHandle r = HttpTestRequest(connect, "GET", "/echo/tls", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
    EXPECT_EQ(Get(r), row.Fault);

    // Every other flag leaves the fault standing.
    ASSERT_TRUE(SetFlags(r, kAllIgnoreFlags & ~row.OwnFlag));
    EXPECT_EQ(Get(r), row.Fault);

    // The repair the callers make: read the flags, add the one for the fault, write them back.
    const uint32_t flags = Flags(r);
    // The query may also report the SECURE bit, which SetFlags was never given, so it is masked
    // out before the comparison.
    EXPECT_EQ(flags & ~SECURITY_FLAG_SECURE, kAllIgnoreFlags & ~row.OwnFlag);
    // Adding the missing flag to those read back completes the set, so only this one bit separates
    // the failing send from the passing one.
    ASSERT_TRUE(SetFlags(r, flags | row.OwnFlag));
    EXPECT_EQ(Get(r), 0u);

    // The two faults that request flags can ignore as well.
    if (row.OwnFlag == SECURITY_FLAG_IGNORE_CERT_CN_INVALID ||
        row.OwnFlag == SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) {
      // The security flag is passed unchanged among the request flags, so for these two faults one
      // bit has to serve in both places.
      THttpHandle byFlag = HttpTestRequest(connect, "GET", "/echo/tls",
                                           INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE | row.OwnFlag);
      EXPECT_EQ(Get(byFlag), 0u);
    }

    // The connection verified under relaxed checks is not handed to a strict request.
    THttpHandle strict =
        HttpTestRequest(connect, "GET", "/echo/tls", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
    // The sends before it succeeded and were read to the end, so an idle connection to this very
    // server may exist. Reusing it would skip the certificate check and return 0 here.
    EXPECT_EQ(Get(strict), row.Fault);
  }
}

TEST_F(HttpTls, TrustedCertificatePassesAndKeepsItsConnection) {
  TvxPyHttpServer server(TvxPyHttpOptions::WithTls());
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, server.Host(), server.Port());
  std::string ids[2];
  // Each pass destroys its request before the next one opens, so the second GET can find the first
  // one's connection idle.
  for (std::string& id : ids) {
    THttpHandle r =
        HttpTestRequest(connect, "GET", "/echo/keep", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
    ASSERT_EQ(Get(r), 0u);
    EXPECT_EQ(Flags(r) & SECURITY_FLAG_SECURE, SECURITY_FLAG_SECURE);
    id = HttpTestQueryText(r, HTTP_QUERY_CUSTOM, "X-Connection-Id");
  }
  // The id comes from the server's answer; equal ids mean that both requests travelled over one
  // connection.
  EXPECT_EQ(ids[0], ids[1]);

  // By its address the server is checked against the certificate's IP entry.
  THttpHandle byAddress = HttpTestConnect(session, "127.0.0.1", server.Port());
  THttpHandle r = HttpTestRequest(byAddress, "GET", "/echo/ip", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
  EXPECT_EQ(Get(r), 0u);
}

TEST_F(HttpTls, ClientCertificateWhenTheServerAsksForOne) {
  TvxPyHttpServer server(TvxPyHttpOptions::WithTls(ckGood, true));
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, server.Host(), server.Port());
  THttpHandle r = HttpTestRequest(connect, "PUT", "/echo/mtls", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
  // This failure leaves the handle usable: the same request is sent again below, once it has a
  // certificate.
  EXPECT_FALSE(HttpSendRequestA(r, nullptr, 0, "x", 1));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);

  // Both objects are freed by this test. The context holds only raw pointers to them, so they are
  // kept alive beyond the send that uses them.
  std::unique_ptr<X509, decltype(&X509_free)> cert(TvxTestCertificates::Instance().ClientCertificate(),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(TvxTestCertificates::Instance().ClientKey(),
                                                          EVP_PKEY_free);
  TvxInetClientCertificate context{cert.get(), key.get()};
  ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_CLIENT_CERT_CONTEXT, &context, 20));
  ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, "x", 1)) << GetLastError();
  EXPECT_EQ(HttpTestStatus(r), 200u);

  // Set empty on purpose: the handshake goes on without one, and this server refuses it.
  THttpHandle none =
      HttpTestRequest(connect, "GET", "/echo/mtls", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
  // Null with length 0 is a choice of its own, different from never setting the option, which gave
  // the "certificate needed" error above.
  ASSERT_TRUE(InternetSetOptionA(none, INTERNET_OPTION_CLIENT_CERT_CONTEXT, nullptr, 0));
  EXPECT_FALSE(HttpSendRequestA(none, nullptr, 0, nullptr, 0));
  // Only the difference from that error matters here; which code the refused handshake gives is
  // left open.
  EXPECT_NE(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
}
