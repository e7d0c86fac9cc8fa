// Credentials after 401 and 407 answers, explicit and preconfigured proxies, and the bypass list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "inet/vxInetHttp.h"
#include "servers/HttpServer.h"
#include "tests/inet/HttpTestSupport.h"

namespace {

bool SetText(HINTERNET h, uint32_t option, const std::string& text) {
  return InternetSetOptionA(h, option, const_cast<char*>(text.c_str()), static_cast<uint32_t>(text.size()));
}

// Sends the body whole or streamed in blocks of 7 bytes.
bool SendBody(HINTERNET request, const std::string& body, bool streamed) {
  return streamed ? HttpTestStreamSend(request, body, 7)
                  : HttpSendRequestA(request, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()));
}

// Restores an environment variable when the test ends.
class TEnvVar {
public:
  TEnvVar(const char* name, const char* value) : Name_(name) {
    if (const char* old = std::getenv(name)) {
      Had_ = true;
      Old_ = old;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~TEnvVar() {
    if (Had_)
      setenv(Name_.c_str(), Old_.c_str(), 1);
    else
      unsetenv(Name_.c_str());
  }

private:
  std::string Name_, Old_;
  bool Had_ = false;
};

} // namespace

TEST(HttpAuth, CredentialsSetAfter401AnswerTheChallenge) {
  TvxPyHttpServer server;
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, "127.0.0.1", server.Port());
  const std::string body = "the body of the upload, three blocks and more";
  struct Case {
    const char* Scheme;
    bool Streamed;
  } cases[] = {{"basic", false}, {"basic", true}, {"digest", false}, {"digest", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Scheme) + (c.Streamed ? " streamed" : " whole"));
    THttpHandle r = HttpTestRequest(connect, "PUT", std::string("/auth/") + c.Scheme + "/user/s3cret/file");
    ASSERT_TRUE(SendBody(r, body, c.Streamed)) << GetLastError();
    ASSERT_EQ(HttpTestStatus(r), 401u);

    // A wrong password is refused again; the right one passes, and the body arrives whole.
    ASSERT_TRUE(SetText(r, INTERNET_OPTION_USERNAME, "user"));
    ASSERT_TRUE(SetText(r, INTERNET_OPTION_PASSWORD, "wrong"));
    ASSERT_TRUE(SendBody(r, body, c.Streamed)) << GetLastError();
    EXPECT_EQ(HttpTestStatus(r), 401u);
    ASSERT_TRUE(SetText(r, INTERNET_OPTION_PASSWORD, "s3cret"));
    ASSERT_TRUE(SendBody(r, body, c.Streamed)) << GetLastError();
    ASSERT_EQ(HttpTestStatus(r), 200u);
    const std::string echo = HttpTestReadAll(r);
    EXPECT_NE(echo.find(std::string("\r\nAuthorization: ") + (c.Scheme[0] == 'b' ? "Basic " : "Digest ")),
              std::string::npos)
        << echo;
    EXPECT_EQ(echo.substr(echo.size() - body.size()), body);
  }
}

TEST(HttpAuth, AskingFor100ContinueHoldsTheBodyBackFromARefusal) {
  TvxPyHttpServer server;
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, "127.0.0.1", server.Port());
  const std::string body(20000, 'b');
  const std::string expect = "Expect: 100-continue";
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right account" : "no account");
    server.ClearRequestLog();
    THttpHandle r = HttpTestRequest(connect, "PUT", "/auth/basic/user/s3cret/file");
    ASSERT_TRUE(HttpAddRequestHeadersA(r, expect.c_str(), static_cast<uint32_t>(expect.size()),
                                       HTTP_ADDREQ_FLAG_ADD));
    if (right) {
      const std::string account = "Authorization: Basic dXNlcjpzM2NyZXQ=";
      ASSERT_TRUE(HttpAddRequestHeadersA(r, account.c_str(), static_cast<uint32_t>(account.size()),
                                         HTTP_ADDREQ_FLAG_ADD));
    }
    INTERNET_BUFFERSA buffers;
    buffers.dwStructSize = 40;
    buffers.dwBufferTotal = static_cast<uint32_t>(body.size());
    ASSERT_TRUE(HttpSendRequestExA(r, &buffers, nullptr, HSR_INITIATE, 1)) << GetLastError();
    // A refusal is there to read before any block is written; a request taken is not answered yet.
    EXPECT_EQ(HttpTestStatus(r), right ? 0u : 401u);
    if (right) {
      uint32_t written = 0;
      ASSERT_TRUE(InternetWriteFile(r, body.data(), static_cast<uint32_t>(body.size()), &written));
    }
    ASSERT_TRUE(HttpEndRequestA(r, nullptr, HSR_INITIATE, 1)) << GetLastError();
    EXPECT_EQ(HttpTestStatus(r), right ? 200u : 401u);
    const std::string log = server.RequestLog();
    EXPECT_EQ(log.rfind(std::string("PUT /auth/basic/user/s3cret/file ") + (right ? "20000" : "0 -"), 0), 0u)
        << log;
  }
}

TEST(HttpProxy, ExplicitProxyAsksForCredentials) {
  TvxPyHttpServer proxy(TvxPyHttpOptions::WithProxyAuth("puser:ppass"));
  const std::string proxyList = "http=http://127.0.0.1:" + std::to_string(proxy.Port());
  THttpHandle session = HttpTestSession(INTERNET_OPEN_TYPE_PROXY, proxyList.c_str());
  // The proxy answers itself; the origin's name is never resolved here.
  THttpHandle connect = HttpTestConnect(session, "origin.invalid", 8080);
  THttpHandle r = HttpTestRequest(connect, "GET", "/echo/through");
  ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
  ASSERT_EQ(HttpTestStatus(r), 407u);

  ASSERT_TRUE(SetText(r, INTERNET_OPTION_PROXY_USERNAME, "puser"));
  ASSERT_TRUE(SetText(r, INTERNET_OPTION_PROXY_PASSWORD, "ppass"));
  ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
  ASSERT_EQ(HttpTestStatus(r), 200u);
  EXPECT_EQ(HttpTestQueryText(r, HTTP_QUERY_CUSTOM, "X-Proxied"), "1");
  const std::string echo = HttpTestReadAll(r);
  EXPECT_EQ(echo.rfind("GET http://origin.invalid:8080/echo/through HTTP/1.1\r\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("\r\nProxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"), std::string::npos);
}

// Which way a request to the echo server (127.0.0.1) and to a name only the proxy knows goes, for the
// proxy set in the session or in the environment, with and without a bypass entry for 127.0.0.1.
TEST(HttpProxy, ProxyFromSessionOrEnvironmentAndItsBypassList) {
  TvxPyHttpServer proxy, origin;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  auto proxied = [](HINTERNET session, const std::string& host, INTERNET_PORT port) {
    THttpHandle connect = HttpTestConnect(session, host, port);
    THttpHandle r = HttpTestRequest(connect, "GET", "/echo/where");
    if (!HttpSendRequestA(r, nullptr, 0, nullptr, 0) || HttpTestStatus(r) != 200)
      return std::string("failed ") + std::to_string(GetLastError());
    return HttpTestQueryText(r, HTTP_QUERY_CUSTOM, "X-Proxied") == "1" ? std::string("proxy")
                                                                       : std::string("direct");
  };
  {
    THttpHandle explicitProxy = HttpTestSession(INTERNET_OPEN_TYPE_PROXY, proxyUrl.c_str());
    EXPECT_EQ(proxied(explicitProxy, "origin.invalid", 80), "proxy");
    EXPECT_EQ(proxied(explicitProxy, "127.0.0.1", origin.Port()), "proxy");
    THttpHandle bypassed = HttpTestSession(INTERNET_OPEN_TYPE_PROXY, proxyUrl.c_str(), "127.0.0.1");
    EXPECT_EQ(proxied(bypassed, "origin.invalid", 80), "proxy");
    EXPECT_EQ(proxied(bypassed, "127.0.0.1", origin.Port()), "direct");
    THttpHandle direct = HttpTestSession(INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(proxied(direct, "127.0.0.1", origin.Port()), "direct");
  }
  {
    TEnvVar httpProxy("http_proxy", proxyUrl.c_str());
    TEnvVar noProxy("no_proxy", nullptr);
    TEnvVar noProxyUpper("NO_PROXY", nullptr);
    THttpHandle preconfig = HttpTestSession(INTERNET_OPEN_TYPE_PRECONFIG);
    EXPECT_EQ(proxied(preconfig, "origin.invalid", 80), "proxy");
    EXPECT_EQ(proxied(preconfig, "127.0.0.1", origin.Port()), "proxy");
    TEnvVar bypass("no_proxy", "127.0.0.1");
    EXPECT_EQ(proxied(preconfig, "origin.invalid", 80), "proxy");
    EXPECT_EQ(proxied(preconfig, "127.0.0.1", origin.Port()), "direct");
  }
}

TEST(HttpProxy, HttpsTunnelThroughAProxyThatAsksForCredentials) {
  TvxTestCertificates::Instance().UseAsTrustStore();
  TvxPyHttpServer origin(TvxPyHttpOptions::WithTls());
  TvxPyHttpServer proxy(TvxPyHttpOptions::WithProxyAuth("puser:ppass"));
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  THttpHandle session = HttpTestSession(INTERNET_OPEN_TYPE_PROXY, proxyUrl.c_str());
  THttpHandle connect = HttpTestConnect(session, origin.Host(), origin.Port());
  THttpHandle r =
      HttpTestRequest(connect, "PUT", "/echo/tunnel", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
  const std::string body = "through the tunnel";

  // The refused tunnel is the answer of the send, as a 407 to a plain request is.
  ASSERT_TRUE(SendBody(r, body, true)) << GetLastError();
  ASSERT_EQ(HttpTestStatus(r), 407u);
  ASSERT_TRUE(SetText(r, INTERNET_OPTION_PROXY_USERNAME, "puser"));
  ASSERT_TRUE(SetText(r, INTERNET_OPTION_PROXY_PASSWORD, "ppass"));
  ASSERT_TRUE(SendBody(r, body, true)) << GetLastError();
  ASSERT_EQ(HttpTestStatus(r), 200u);
  const std::string echo = HttpTestReadAll(r);
  EXPECT_EQ(echo.rfind("PUT /echo/tunnel HTTP/1.1\r\n", 0), 0u) << echo;
  EXPECT_EQ(echo.find("Proxy-Authorization"), std::string::npos); // the account stays with the proxy
  EXPECT_EQ(echo.substr(echo.size() - body.size()), body);
  EXPECT_NE(proxy.RequestLog().find("CONNECT localhost:" + std::to_string(origin.Port()) +
                                    " 0 Basic cHVzZXI6cHBhc3M="),
            std::string::npos)
      << proxy.RequestLog();
}
