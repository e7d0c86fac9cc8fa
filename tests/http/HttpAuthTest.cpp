#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/TestSupport.h"
#include "codec/vxEncoder.h"
#include "http/SspiTestSupport.h"
#include "http/vxCryptHash.h"
#include "http/vxHeaderFieldList.h"
#include "http/vxHttpAuth.h"
#include "inet/HttpTestSupport.h"
#include "servers/HttpServer.h"

namespace {

struct TAuthResult {
  bool Found = false;
  bool StartsExchange = false;
  std::string Value;
};

TAuthResult Authorize(const std::string& url, const std::string& method, const std::string& user,
                      const std::string& password, const TStringList& challenges,
                      const void* context = nullptr) {
  TvxUrlParser parser;
  parser.Parse(url);
  TAuthResult r;
  r.Found = TvxHttpAuthorization::Authorize(parser, method, user, password, challenges, context,
                                            r.StartsExchange, r.Value);
  return r;
}

std::string Item(const std::string& header, const char* name) {
  TvxHeaderFieldList fields;
  return fields.GetItemValue(header, name);
}

class TNoLibraryNtlm : public TvxHttpNtlmAuthorization {
protected:
  std::unique_ptr<TvxNtAuthClientSspi> CreateClient() override {
    struct TClient : TvxNtAuthClientSspi {
      std::vector<std::string> LibraryNames() const override { return {"libvx-no-such-security.so.9"}; }
    };
    return std::make_unique<TClient>();
  }
};

} // namespace

TEST(HttpAuthBasic, ValuesForAccountsAndChallenges) {
  struct {
    const char* User;
    const char* Password;
    std::vector<const char*> Challenges;
    bool Found;
    const char* Value;
  } const cases[] = {
      {"Aladdin", "open sesame", {"Basic"}, true, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"", "pw", {"Basic realm=\"r\""}, true, "Basic cHc="}, // no colon without a user name
      {"u", "", {"basic"}, true, "Basic dTo="},
      {"", "", {"Basic"}, false, ""},
      // Any line naming the scheme anywhere is taken, also another scheme's realm.
      {"u", "p", {"Bearer realm=\"basic things\""}, true, "Basic dTpw"},
      {"u", "p", {"Bearer realm=\"x\""}, false, ""},
      // The text's own bytes: UTF-8 stays UTF-8.
      {"J\xC3\xBCrgen", "p\xC3\xA4ss", {"Basic"}, true, "Basic SsO8cmdlbjpww6Rzcw=="},
  };
  for (const auto& c : cases) {
    TStringList challenges;
    for (const char* line : c.Challenges)
      challenges.Add(line);
    const TAuthResult r = Authorize("http://h/x", "", c.User, c.Password, challenges);
    EXPECT_EQ(r.Found, c.Found) << c.User << ":" << c.Password;
    EXPECT_EQ(r.Value, c.Value) << c.User << ":" << c.Password;
    EXPECT_EQ(r.StartsExchange, c.Found);
  }
}

TEST(HttpAuthDigest, Rfc2617ExampleResponse) {
  TvxDigestChallenge digest;
  TvxHttpDigestAuthorization::ParseChallenge(
      digest, "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  EXPECT_EQ(digest.Realm, "testrealm@host.com");
  EXPECT_EQ(digest.Opaque, "5ccc069c403ebaf9f0171e9517f40e41");
  digest.CNonce = "0a4f113b";
  digest.NonceCount = 1;
  digest.Method = "GET";
  digest.Uri = "/dir/index.html";
  EXPECT_EQ(TvxHttpDigestAuthorization::GetResponseDigest(digest, "Mufasa", "Circle Of Life"),
            "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(digest.Qop, "auth"); // chosen among the offered ones
}

TEST(HttpAuthDigest, HeaderWithQopCarriesEveryItemInOrder) {
  const std::string challenge = "Digest realm=\"r\", qop=\"auth\", nonce=\"n1\"";
  const TAuthResult r = Authorize("http://h:8080/a/b?q=1", "PUT", "u", "p", ListOf({challenge.c_str()}));
  ASSERT_TRUE(r.Found);
  EXPECT_FALSE(r.StartsExchange);
  const std::string cnonce = Item(r.Value, "cnonce");
  EXPECT_EQ(cnonce.size(), 32u);
  const std::string expected =
      Md5Hex(Md5Hex("u:r:p") + ":n1:00000001:" + cnonce + ":auth:" + Md5Hex("PUT:/a/b?q=1"));
  EXPECT_EQ(r.Value, "Digest username=\"u\", realm=\"r\", qop=\"auth\", algorithm=\"\", uri=\"/a/b?q=1\", "
                     "nonce=\"n1\", nc=00000001, cnonce=\"" +
                         cnonce + "\", opaque=\"\", response=\"" + expected + "\"");
}

TEST(HttpAuthDigest, HeaderWithoutQopLeavesOutQopAlgorithmNcAndCnonce) {
  const TAuthResult r =
      Authorize("http://h/x", "GET", "u", "p", ListOf({"Digest realm=\"r\", nonce=\"n\", opaque=\"o\""}));
  ASSERT_TRUE(r.Found);
  const std::string response = Md5Hex(Md5Hex("u:r:p") + ":n:" + Md5Hex("GET:/x"));
  EXPECT_EQ(r.Value,
            "Digest username=\"u\", realm=\"r\", uri=\"/x\", nonce=\"n\", opaque=\"o\", response=\"" +
                response + "\"");
}

TEST(HttpAuthDigest, SchemeVariants) {
  // md5-sess hashes the account with the nonces first.
  TAuthResult r = Authorize("http://h/x", "GET", "u", "p",
                            ListOf({"Digest realm=\"r\", qop=auth, algorithm=MD5-sess, nonce=n"}));
  ASSERT_TRUE(r.Found);
  const std::string cnonce = Item(r.Value, "cnonce");
  const std::string ha1 = Md5Hex(Md5Hex("u:r:p") + ":n:" + cnonce);
  EXPECT_EQ(Item(r.Value, "response"), Md5Hex(ha1 + ":n:00000001:" + cnonce + ":auth:" + Md5Hex("GET:/x")));

  // A list of offers with blanks after the commas: "auth" is chosen, and the response is the
  // one for "auth".
  for (const char* offer : {"auth-int, auth", " auth-int ,\tAUTH "}) {
    r = Authorize("http://h/x", "GET", "u", "p",
                  ListOf({("Digest realm=\"r\", qop=\"" + std::string(offer) + "\", nonce=n").c_str()}));
    ASSERT_TRUE(r.Found) << offer;
    EXPECT_EQ(Item(r.Value, "qop"), "auth") << offer;
    const std::string offerCnonce = Item(r.Value, "cnonce");
    EXPECT_EQ(Item(r.Value, "response"),
              Md5Hex(Md5Hex("u:r:p") + ":n:00000001:" + offerCnonce + ":auth:" + Md5Hex("GET:/x")))
        << offer;
  }

  // An algorithm it cannot compute gives no Digest value; Basic answers next.
  r = Authorize("http://h/x", "GET", "u", "p",
                ListOf({"Digest realm=\"r\", algorithm=SHA-256, nonce=n", "Basic realm=\"r\""}));
  EXPECT_EQ(r.Value, "Basic dTpw");

  // No user name: no Digest value.
  r = Authorize("http://h/x", "GET", "", "p", ListOf({"Digest realm=\"r\", nonce=n"}));
  EXPECT_FALSE(r.Found);
}

TEST(HttpAuthDigest, EachCallMakesAFreshClientNonce) {
  const TStringList challenges = ListOf({"Digest realm=\"r\", qop=\"auth\", nonce=\"n\""});
  std::set<std::string> cnonces;
  for (int i = 0; i < 20; ++i) {
    const TAuthResult r = Authorize("http://h/x", "GET", "u", "p", challenges);
    EXPECT_EQ(Item(r.Value, "nc"), "00000001");
    const std::string cnonce = Item(r.Value, "cnonce");
    EXPECT_EQ(cnonce.substr(0, 2), "ab");
    EXPECT_EQ(cnonce, LowerCase(cnonce));
    cnonces.insert(cnonce);
  }
  EXPECT_EQ(cnonces.size(), 20u);
}

// The values must satisfy a real server, not only our own arithmetic.
TEST(HttpAuthServer, BasicAndDigestValuesAreAcceptedByTheTestServer) {
  TvxPyHttpServer server;
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, server.Host(), server.Port());
  for (const char* path : {"/auth/basic/alice/s3cret/x", "/auth/digest/alice/s3cret/dir/f.txt?v=2"}) {
    THttpHandle first = HttpTestRequest(connect, "GET", path);
    ASSERT_TRUE(HttpSendRequestA(first, nullptr, 0, nullptr, 0)) << path;
    ASSERT_EQ(HttpTestStatus(first), 401u) << path;
    const std::string challenge = HttpTestQueryText(first, HTTP_QUERY_CUSTOM, "WWW-Authenticate");
    ASSERT_FALSE(challenge.empty());
    HttpTestReadAll(first);

    const TAuthResult r = Authorize(server.Url(path), "GET", "alice", "s3cret", ListOf({challenge.c_str()}));
    ASSERT_TRUE(r.Found) << challenge;
    THttpHandle second = HttpTestRequest(connect, "GET", path);
    const std::string line = "Authorization: " + r.Value;
    ASSERT_TRUE(HttpAddRequestHeadersA(second, line.c_str(), static_cast<uint32_t>(line.size()),
                                       HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    ASSERT_TRUE(HttpSendRequestA(second, nullptr, 0, nullptr, 0));
    EXPECT_EQ(HttpTestStatus(second), 200u) << path << " with " << r.Value;
    HttpTestReadAll(second);

    // A wrong password is refused by the same server.
    const TAuthResult wrong =
        Authorize(server.Url(path), "GET", "alice", "wrong", ListOf({challenge.c_str()}));
    THttpHandle third = HttpTestRequest(connect, "GET", path);
    const std::string bad = "Authorization: " + wrong.Value;
    ASSERT_TRUE(HttpAddRequestHeadersA(third, bad.c_str(), static_cast<uint32_t>(bad.size()),
                                       HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    ASSERT_TRUE(HttpSendRequestA(third, nullptr, 0, nullptr, 0));
    EXPECT_EQ(HttpTestStatus(third), 401u) << path;
    HttpTestReadAll(third);
  }
}

TEST(HttpAuthNtlm, AskedFirstAndKeptPerCaller) {
  if (!NtlmAvailable()) GTEST_SKIP() << "the NTLM mechanism is not installed";
  int callerA = 0, callerB = 0;
  for (const TStringList& challenges :
       {ListOf({"NTLM", "Basic realm=\"r\""}), ListOf({"Basic realm=\"r\"", "NTLM"})}) {
    const TAuthResult r = Authorize("http://h/x", "", "DOM\\u", "p", challenges, &callerA);
    ASSERT_TRUE(r.Found);
    EXPECT_TRUE(r.StartsExchange);
    ASSERT_EQ(r.Value.rfind("NTLM ", 0), 0u) << r.Value;
    TMemoryStream token;
    TvxEncoder decoder;
    decoder.DecodeStringToStream(r.Value.substr(5), token);
    ASSERT_GE(token.Size(), 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.Memory()), 8), std::string("NTLMSSP\0", 8));
  }
  // A second caller's exchange is its own.
  TvxHttpNtlmAuthorization scheme;
  TvxUrlParser url;
  url.Parse("http://h/x");
  scheme.Authenticate(url, "", "u", "p", ListOf({"NTLM"}), &callerA);
  scheme.Authenticate(url, "", "u", "p", ListOf({"NTLM"}), &callerB);
  EXPECT_EQ(scheme.ContextCount(), 2);
  // An answer to a token that is no challenge fails for that caller only, and is raised.
  EXPECT_THROW(scheme.Authenticate(url, "", "u", "p", ListOf({"NTLM bm9uc2Vuc2U="}), &callerA), EvxSSPIError);
  EXPECT_EQ(scheme.ContextCount(), 2);
}

TEST(HttpAuthNtlm, WithoutSecurityLibraryTheOtherSchemesAnswer) {
  TNoLibraryNtlm scheme;
  TvxUrlParser url;
  url.Parse("http://h/x");
  int caller = 0;
  EXPECT_NO_THROW(scheme.Authenticate(url, "", "u", "p", ListOf({"Negotiate", "NTLM"}), &caller));
  EXPECT_EQ(scheme.AuthorizationValue(), "");
  EXPECT_EQ(scheme.ContextCount(), 0);
}

TEST(HttpAuthRegistry, ConcurrentCallersGetConsistentValues) {
  const TStringList challenges = ListOf({"Digest realm=\"r\", qop=\"auth\", nonce=\"n\""});
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string user = "user" + std::to_string(t);
        const TAuthResult r = Authorize("http://h/x", "GET", user, "p", challenges, &failures[t]);
        const std::string cnonce = Item(r.Value, "cnonce");
        const std::string expected =
            Md5Hex(Md5Hex(user + ":r:p") + ":n:00000001:" + cnonce + ":auth:" + Md5Hex("GET:/x"));
        if (Item(r.Value, "username") != user || Item(r.Value, "response") != expected) ++failures[t];
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
}
