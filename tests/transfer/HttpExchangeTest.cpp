// The HTTP exchange of the worker threads against real servers on 127.0.0.1: uploads by PUT and
// POST, the follow-up request for the resource's information, the authentication loop, status
// errors, certificate recovery, client certificates, the error-dialog hook, proxies, time-outs
// and cut connections.

#include "transfer/vxDC.h"

#include "base/vxMessages.h"
#include "base/vxStream.h"
#include "http/vxCertificate.h"
#include "http/vxHttpAuth.h"
#include "servers/HttpServer.h"
#include "transfer/TransferTestSupport.h"
#include "util/vxHttpUtils.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TExchange {
  std::vector<TvxProcessStatus> Statuses;
  std::vector<std::pair<std::string, int32_t>> Errors;
  std::vector<int64_t> Proceeded;
  int ResourceInfos = 0;
  int64_t Size = -1;
  double Date = 0;
  std::string ContentType;
  bool Compressed = false;
  int Dialogs = 0;
  int Certificates = 0;
  bool OffThread = false;

  TvxProcessStatus Final() const { return Statuses.empty() ? psUnknown : Statuses.back(); }
  std::string LastError() const { return Errors.empty() ? "" : Errors.back().first; }
  int32_t LastCode() const { return Errors.empty() ? 0 : Errors.back().second; }
};

template <class T> void Record(T& threader, TExchange& run) {
  const uint32_t owner = CurrentThreadId();
  auto here = [&run, owner] {
    if (CurrentThreadId() != owner) run.OffThread = true;
  };
  threader.OnStatusChanged = [&run, here](TvxCustomThreader*, TvxProcessStatus status) {
    here();
    run.Statuses.push_back(status);
  };
  threader.OnError = [&run, here](TvxCustomThreader*, const std::string& text, int32_t code) {
    here();
    run.Errors.emplace_back(text, code);
  };
  threader.OnDataItemProceed = [&run, here](TvxCustomThreader*, TvxResourceInfo*, int64_t bytes,
                                            const uint8_t*, int32_t) {
    here();
    run.Proceeded.push_back(bytes);
  };
  threader.OnGetResourceInfo = [&run, here](TvxCustomThreader*, TvxResourceInfo* info) {
    here();
    ++run.ResourceInfos;
    if (!info) return;
    run.Size = info->Size();
    run.Date = info->Date();
    run.ContentType = info->ContentType();
    run.Compressed = info->Compressed();
  };
  threader.SetTimeOut(10000);
  threader.SetTryCount(1);
  threader.SetReconnectAfter(20);
  threader.SetBatchSize(4096);
  threader.SetFreeOnTerminate(true);
}

std::unique_ptr<TvxUploadThreader> Upload(const std::string& url, TStream* data, TExchange& run) {
  auto threader = std::make_unique<TvxUploadThreader>(url, data);
  Record(*threader, run);
  return threader;
}

// A POST of data whose answer is kept in response.
std::unique_ptr<TvxUploadThreader> Post(const std::string& url, TStream* data, TStream* response,
                                        TExchange& run) {
  auto threader = Upload(url, data, run);
  threader->SetRequestMethod("POST");
  threader->SetResponseStream(response);
  return threader;
}

// The server's log lines for requests whose target starts with prefix.
std::vector<std::string> Logged(const TvxPyHttpServer& server, const std::string& method,
                                const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream log(server.RequestLog());
  for (std::string line; std::getline(log, line);)
    if (line.rfind(method + " " + prefix, 0) == 0) lines.push_back(line);
  return lines;
}

std::string WithAccount(std::string url, const std::string& account) {
  if (account.empty()) return url;
  const size_t scheme = url.find("://") + 3;
  return url.insert(scheme, account + "@");
}

class THttpExchangeTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TvxTestCertificates::Instance().UseAsTrustStore(); }
};

} // namespace

TEST(HttpExchangeUpload, PutStreamedOrInOneCallStoresTheBytesAndReadsThemBack) {
  TvxNginxServer nginx;
  for (const bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "one call" : "streamed");
    const std::string content = Pattern(2 * 4096 + 100, simple ? 2 : 3);
    TStringStream data(content);
    TExchange run;
    const std::string path = simple ? "/dir/simple.bin" : "/dir/deeper/streamed.bin";
    auto threader = Upload(nginx.Url(path), &data, run);
    threader->SetUseSimpleRequest(simple);
    RunToEnd(std::move(threader));

    EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
    EXPECT_FALSE(run.OffThread);
    EXPECT_EQ(HttpReadFile(nginx.Root() + path), content);
    const std::vector<int64_t> expected = simple ? std::vector<int64_t>{static_cast<int64_t>(content.size())}
                                                 : std::vector<int64_t>{4096, 8192, 8292};
    EXPECT_EQ(run.Proceeded, expected);
    // The follow-up "GET" learnt what the server holds now.
    EXPECT_EQ(run.ResourceInfos, 1);
    EXPECT_EQ(run.Size, static_cast<int64_t>(content.size()));
    EXPECT_LT(std::fabs(run.Date - Now()), 5.0 / 1440) << DateTimeToText(run.Date);
  }
}

TEST(HttpExchangeUpload, PostSendsTheHeaderLinesKeepsTheResponseAndAsksNothingMore) {
  TvxPyHttpServer server;
  const std::string content = "name=value&x=1";
  TStringStream data(content);
  TStringStream response;
  TExchange run;
  auto threader = Post(server.Url("/echo/form"), &data, &response, run);
  TStringList lines;
  lines.Add("Content-Type: application/x-www-form-urlencoded");
  lines.Add("X-Vx-Test: yes");
  threader->SetRequestHeaderLines(lines);
  RunToEnd(std::move(threader));

  EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
  const std::string echo = response.DataString();
  EXPECT_EQ(echo.rfind("POST /echo/form HTTP/1.1\r\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("X-Vx-Test: yes\r\n"), std::string::npos);
  EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(echo.substr(echo.size() - content.size()), content);
  EXPECT_EQ(run.ResourceInfos, 0);
  EXPECT_TRUE(Logged(server, "GET", "/echo").empty());
}

// The number of requests below prefix, and of those that carried the whole body of `size` bytes.
std::pair<size_t, size_t> SendsAndBodies(const TvxPyHttpServer& server, const std::string& method,
                                         const std::string& prefix, size_t size) {
  size_t bodies = 0;
  const std::vector<std::string> lines = Logged(server, method, prefix);
  for (const std::string& line : lines)
    if (line.find(" " + std::to_string(size) + " ") != std::string::npos) ++bodies;
  return {lines.size(), bodies};
}

TEST(HttpExchangeAuth, ServerAccountsAnsweredAfter401) {
  TvxPyHttpServer server;
  enum TDialog { dgNone, dgHook, dgNoHook }; // UseInternetErrorDialog, with or without a hook
  struct {
    const char* Path;
    const char* Account;
    TDialog Dialog;
    TvxProcessStatus Final;
    size_t Sends;
    size_t Bodies;       // sends that carried the body: a refusal before it costs none
    bool Simple = false; // the body in one call instead of blocks
  } const cases[] = {
      {"/auth/basic/alice/s3cret/f.bin", "alice:s3cret", dgNone, psSuccess, 2, 1},
      {"/auth/digest/alice/s3cret/f.bin", "alice:s3cret", dgNone, psSuccess, 2, 1},
      {"/auth/basic/alice/s3cret/s.bin", "alice:s3cret", dgNone, psSuccess, 2, 1, true},
      {"/auth/basic/alice/s3cret/g.bin", "alice:wrong-pw", dgNone, psFailed, 4, 0},
      {"/auth/digest/alice/s3cret/g.bin", "alice:wrong-pw", dgNone, psFailed, 4, 0},
      {"/auth/digest/alice/s3cret/t.bin", "alice:wrong-pw", dgNone, psFailed, 4, 0, true},
      // A server that refuses "Expect" (417) is asked again without it, and then answered as usual.
      {"/no100/auth/basic/alice/s3cret/n.bin", "alice:s3cret", dgNone, psSuccess, 3, 2},
      // The dialog's hook gives the account; a cancelled dialog ends with the 401 at once.
      {"/auth/basic/alice/s3cret/h.bin", "", dgHook, psSuccess, 2, 2},
      {"/auth/basic/alice/s3cret/h.bin", "alice:s3cret", dgNoHook, psFailed, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " as " + c.Account);
    server.ClearRequestLog();
    TvxHttpAuthorization::ForgetServers(); // each case meets the server for the first time
    const std::string content = Pattern(5000, 1);
    TStringStream data(content);
    TExchange run;
    auto threader = Upload(WithAccount(server.Url(c.Path), c.Account), &data, run);
    threader->SetRequestMethod("POST");
    threader->SetUseSimpleRequest(c.Simple);
    threader->SetUseInternetErrorDialog(c.Dialog != dgNone);
    if (c.Dialog == dgHook)
      threader->OnInternetErrorDialog = [&run](TvxCustomThreader*, HINTERNET request,
                                               uint32_t error) -> uint32_t {
        ++run.Dialogs;
        EXPECT_EQ(error, 0u);
        InternetSetOptionA(request, INTERNET_OPTION_USERNAME, const_cast<char*>("alice"), 5);
        InternetSetOptionA(request, INTERNET_OPTION_PASSWORD, const_cast<char*>("s3cret"), 6);
        return 0;
      };
    RunToEnd(std::move(threader));

    EXPECT_EQ(run.Final(), c.Final) << run.LastError();
    EXPECT_EQ(run.Dialogs, c.Dialog == dgHook ? 1 : 0);
    EXPECT_EQ(SendsAndBodies(server, "POST", c.Path, 5000), std::make_pair(c.Sends, c.Bodies))
        << server.RequestLog();
    // Progress counts the bytes that went out, from 0 for each send that carried them.
    const size_t events = c.Simple ? 1 : 2;
    EXPECT_EQ(run.Proceeded.size(), events * c.Bodies);
    for (size_t i = 0; i < run.Proceeded.size(); i += events)
      EXPECT_EQ(run.Proceeded[i], c.Simple ? 5000 : 4096) << "send " << i / events;
    if (c.Final == psFailed) {
      EXPECT_EQ(run.LastError(), "HTTP resource access error occured, code = 401");
      EXPECT_EQ(run.LastCode(), 401);
      EXPECT_EQ(run.LastError().find("wrong-pw"), std::string::npos);
    }
  }
}

TEST(HttpExchangeAuth, LaterRequestsToAServerThatAskedCarryTheAccountFromTheirFirstSend) {
  TvxPyHttpServer server;
  constexpr int Files = 4;
  // "stale": each nonce serves two requests, then the server asks again with stale=true.
  for (const std::string scheme : {"basic", "digest", "stale"}) {
    SCOPED_TRACE(scheme);
    server.ClearRequestLog();
    TvxHttpAuthorization::ForgetServers();
    const std::string folder = "/auth/" + scheme + "/alice/s3cret/";
    for (int i = 0; i < Files; ++i) {
      const std::string path = folder + "f" + std::to_string(i);
      TStringStream data(Pattern(5000, i));
      TExchange run;
      auto threader = Upload(WithAccount(server.Url(path), "alice:s3cret"), &data, run);
      threader->SetRequestMethod("POST");
      RunToEnd(std::move(threader));
      EXPECT_EQ(run.Final(), psSuccess) << path << ": " << run.LastError();
      // The body went once, and was counted once.
      EXPECT_EQ(SendsAndBodies(server, "POST", path, 5000).second, 1u) << server.RequestLog();
      EXPECT_EQ(run.Proceeded, (std::vector<int64_t>{4096, 5000})) << path;
    }
    // Only the first file met a refusal, unless the server renewed its nonce.
    const size_t sends = SendsAndBodies(server, "POST", folder, 5000).first;
    if (scheme == "stale")
      EXPECT_GT(sends, Files + 1u) << server.RequestLog();
    else
      EXPECT_EQ(sends, Files + 1u) << server.RequestLog();
  }
}

TEST(HttpExchangeStatus, ErrorAnswersFailWithTheirCodeAndKeepTheStatus) {
  TvxPyHttpServer server;
  for (const int code : {404, 500}) {
    SCOPED_TRACE(code);
    server.ClearRequestLog();
    TStringStream data("x");
    TStringStream response;
    TExchange run;
    TvxResourceInfo info;
    const std::string path = "/status/" + std::to_string(code);
    auto threader = Upload(server.Url(path), &data, run);
    threader->SetExternalResourceInfo(&info);
    threader->SetResponseStream(&response);
    threader->SetTryCount(2);
    RunToEnd(std::move(threader));

    EXPECT_EQ(run.Final(), psFailed);
    EXPECT_EQ(run.LastError(), "HTTP resource access error occured, code = " + std::to_string(code));
    EXPECT_EQ(run.LastCode(), code);
    EXPECT_EQ(info.StatusCode(), code);
    EXPECT_EQ(info.StatusText(), code == 404 ? "Not Found" : "Internal Server Error");
    // No repeat inside an attempt; the attempts of the thread repeat it, and no body is kept.
    EXPECT_EQ(Logged(server, "PUT", path).size(), 2u);
    EXPECT_EQ(response.DataString(), "");
  }
}

TEST(HttpExchangeFaults, StallTimesOutAndCutBodyFailsTheAttempt) {
  TvxPyHttpServer server;
  {
    TStringStream data("stalled");
    TExchange run;
    auto threader = Upload(server.Url("/stall/x"), &data, run);
    threader->SetTimeOut(400);
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Final(), psFailed);
    EXPECT_EQ(run.LastError(), "Request timeout");
    EXPECT_EQ(run.LastCode(), 258);
  }
  {
    TStringStream data("cut");
    TStringStream response;
    TExchange run;
    auto threader = Post(server.Url("/drop/x"), &data, &response, run);
    threader->SetTryCount(2);
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Final(), psFailed);
    EXPECT_NE(run.LastCode(), 0);
    EXPECT_EQ(Logged(server, "POST", "/drop").size(), 2u);
    EXPECT_GE(response.DataString().size(), 1000u); // what came before the cut, per attempt
  }
}

TEST(HttpExchangeFaults, StopEndsAStalledUploadAsTerminated) {
  TvxPyHttpServer server;
  TStringStream data(std::string(20000, 's'));
  TExchange run;
  auto threader = Upload(server.Url("/stall/stop"), &data, run);
  threader->SetTryCount(3);
  TvxUploadThreader* const running = threader.release();
  running->Start();
  // Stop comes from this (the owner) thread while the worker waits for the answer.
  const uint64_t started = GetTickCount64();
  ASSERT_FALSE(RunMessageLoop([] { return false; }, 300));
  running->Stop();
  running->WaitForEnd();
  ProcessMessages();
  EXPECT_EQ(run.Final(), psTerminated);
  EXPECT_TRUE(run.Errors.empty()) << run.LastError();
  EXPECT_LT(GetTickCount64() - started, 5000u); // well before the 10 s time-out
  EXPECT_EQ(Logged(server, "PUT", "/stall/stop").size(), 1u);
}

TEST(HttpExchangeInfo, ResponseHeadersGiveSizeDateTypeAndEncoding) {
  TvxPyHttpServer server;
  const double nov6 =
      EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0) + UtcOffsetMinutes(NowUtc()) / 1440.0;
  const std::string body(1000, 'b');
  struct {
    const char* Headers; // "&h=" items
    int64_t Size;
    double Date; // 0: the info's own (about now)
    bool Compressed;
  } const cases[] = {
      {"&h=Content-Type:%20text/plain&h=Last-Modified:%20Sun,%2006%20Nov%201994%2008:49:37%20GMT", 1000, nov6,
       false},
      {"&h=Content-Type:%20text/plain&h=Last-Modified:%20Sunday,%2006-Nov-94%2008:49:37%20GMT", 1000, nov6,
       false},
      {"&h=Content-Type:%20text/plain&h=Date:%20Sun%20Nov%20%206%2008:49:37%201994", 1000, nov6, false},
      {"&h=Content-Type:%20text/plain&h=Last-Modified:%20yesterday%20noon", 1000, 0, false},
      {"&h=Content-Type:%20text/plain&h=Last-Modified:%20Sun,%2031%20Nov%201994%2008:49:37%20GMT", 1000, 0,
       false},
      // No date and no ranges: the size is not trusted; without a type neither.
      {"&h=Content-Type:%20text/plain", 0, 0, false},
      {"&h=Content-Type:%20text/plain&h=Accept-Ranges:%20bytes", 1000, 0, false},
      {"&h=Accept-Ranges:%20bytes", 0, 0, false},
      {"&h=Content-Type:%20text/plain&h=Accept-Ranges:%20bytes&h=Content-Encoding:%20GZIP", 1000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Headers);
    TExchange run;
    auto threader = std::make_unique<TvxCustomThreader>(
        server.Url("/respond?status=200&body=" + body + c.Headers), nullptr);
    Record(*threader, run);
    const double before = Now();
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
    EXPECT_EQ(run.ResourceInfos, 1);
    EXPECT_EQ(run.Size, c.Size);
    EXPECT_EQ(run.Compressed, c.Compressed);
    if (c.Date != 0) {
      EXPECT_NEAR(run.Date, c.Date, 1.0 / 86400) << DateTimeToText(run.Date);
    } else {
      EXPECT_GE(run.Date, before - 1.0 / 86400) << DateTimeToText(run.Date);
    }
  }
}

TEST(HttpExchangeProxy, BasicAccountGoesWithTheFirstRequestAndAutoDetectAnswers407) {
  TvxPyHttpServer proxy(TvxPyHttpOptions::WithProxyAuth("puser:ppass"));
  struct {
    TvxAuthorizationType Type;
    const char* Password;
    TvxProcessStatus Final;
    size_t Sends;
  } const cases[] = {
      {atBasic, "ppass", psSuccess, 1},
      {atAutoDetect, "ppass", psSuccess, 2},
      {atAutoDetect, "wrong", psFailed, 4}, // refused on every send: raised, not taken as a response
      {atBasic, "wrong", psFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Type == atBasic ? "basic " : "auto ") + c.Password);
    proxy.ClearRequestLog();
    TStringStream data("through the proxy");
    TStringStream response;
    TExchange run;
    // The proxy answers proxied requests itself: the origin needs not exist.
    auto threader = Post("http://127.0.0.1:9/echo/p", &data, &response, run);
    TvxHttpProxySettings settings;
    settings.SetServer("127.0.0.1");
    settings.SetPort(proxy.Port());
    settings.SetAuthorizationType(c.Type);
    settings.SetUserName("puser");
    settings.SetPassword(c.Password);
    threader->SetHttpProxySettings(settings);
    RunToEnd(std::move(threader));

    EXPECT_EQ(run.Final(), c.Final) << run.LastError();
    EXPECT_EQ(Logged(proxy, "POST", "http://127.0.0.1:9/echo/p").size(), c.Sends);
    if (c.Final == psSuccess) {
      EXPECT_NE(response.DataString().find("Proxy-Authorization: Basic cHVzZXI6cHBhc3M="), std::string::npos);
    } else {
      EXPECT_EQ(run.LastCode(), 407);
      EXPECT_EQ(run.LastError().find(c.Password), std::string::npos);
    }
  }
}

TEST_F(THttpExchangeTls, BasicProxyAccountReachesTheProxyNotTheServer) {
  TvxPyHttpServer proxy(TvxPyHttpOptions::WithProxyAuth("puser:ppass"));
  TvxPyHttpServer origin(TvxPyHttpOptions::WithTls(ckGood));
  for (const std::string password : {"ppass", "wrong"}) {
    SCOPED_TRACE(password);
    proxy.ClearRequestLog();
    TStringStream data("tunnelled");
    TStringStream response;
    TExchange run;
    auto threader = Post(origin.Url("/echo/t"), &data, &response, run);
    TvxHttpProxySettings settings;
    settings.SetServer("127.0.0.1"); // no scheme: still a plain HTTP proxy for an HTTPS destination
    settings.SetPort(proxy.Port());
    settings.SetAuthorizationType(atBasic);
    settings.SetUserName("puser");
    settings.SetPassword(password);
    threader->SetHttpProxySettings(settings);
    RunToEnd(std::move(threader));

    const std::vector<std::string> tunnels = Logged(proxy, "CONNECT", "localhost:");
    if (password == "ppass") {
      EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
      EXPECT_NE(response.DataString().find("tunnelled"), std::string::npos);
      // Inside the tunnel the server sees no proxy account.
      EXPECT_EQ(response.DataString().find("Proxy-Authorization"), std::string::npos)
          << response.DataString();
      ASSERT_FALSE(tunnels.empty()) << proxy.RequestLog();
      EXPECT_NE(tunnels.back().find("Basic cHVzZXI6cHBhc3M="), std::string::npos) << tunnels.back();
    } else {
      EXPECT_EQ(run.Final(), psFailed);
      EXPECT_EQ(run.LastCode(), 407) << run.LastError();
      EXPECT_EQ(tunnels.size(), 4u) << proxy.RequestLog();
    }
  }
}

TEST_F(THttpExchangeTls, EachCertificateFlagRepairsExactlyItsOwnError) {
  struct {
    TvxTestCertKind Cert;
    TvxCertificateVerifyFlag Flag;
    TvxCertificateVerifyFlag Other;
    int32_t Code;
  } const cases[] = {
      {ckWrongName, cfIgnoreCommonNameInvalid, cfIgnoreDateInvalid, 12038},
      {ckExpired, cfIgnoreDateInvalid, cfIgnoreUnknownAuthority, 12037},
      {ckUnknownCA, cfIgnoreUnknownAuthority, cfIgnoreCommonNameInvalid, 12045},
      {ckRevoked, cfIgnoreRevocation, cfIgnoreUnknownAuthority, 12170},
  };
  for (const auto& c : cases) {
    TvxPyHttpServer server(TvxPyHttpOptions::WithTls(c.Cert));
    for (const bool own : {true, false}) {
      SCOPED_TRACE(std::to_string(c.Code) + (own ? " with its flag" : " with another flag"));
      TStringStream data("secure");
      TExchange run;
      auto threader = Upload(server.Url("/echo/s"), &data, run);
      threader->SetCertificateFlags({own ? c.Flag : c.Other, cfIgnoreChainPolicyErrors});
      RunToEnd(std::move(threader));
      if (own) {
        EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
        EXPECT_EQ(run.ResourceInfos, 1); // the follow-up request recovered the same way
        EXPECT_EQ(run.ContentType, "text/plain");
      } else {
        EXPECT_EQ(run.Final(), psFailed);
        EXPECT_EQ(run.LastCode(), c.Code) << run.LastError();
      }
    }
  }
}

TEST_F(THttpExchangeTls, ClientCertificateComesFromTheEvent) {
  TvxPyHttpServer server(TvxPyHttpOptions::WithTls(ckGood, true));
  const TvxTestCertFiles files = TvxTestCertificates::Instance().Files(ckClient);
  for (const bool supply : {true, false}) {
    SCOPED_TRACE(supply ? "supplied" : "handled without a certificate");
    TStringStream data("mutual");
    TExchange run;
    TvxCertificate certificate;
    certificate.LoadFromPemFile(files.CertFile, files.KeyFile);
    auto threader = Upload(server.Url("/echo/m"), &data, run);
    threader->OnGetCertificate = [&](TvxCustomThreader*, TvxCertificate*& cert, TvxCertificateList* extra,
                                     bool& handled) {
      ++run.Certificates;
      EXPECT_NE(extra, nullptr);
      if (supply) cert = &certificate;
      handled = true;
    };
    RunToEnd(std::move(threader));
    if (supply) {
      EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
    } else {
      EXPECT_EQ(run.Final(), psFailed);
      EXPECT_EQ(run.LastCode(), 12044) << run.LastError();
      EXPECT_GE(run.Certificates, 1); // asked again by each level of recovery, never answered
    }
  }
}

TEST_F(THttpExchangeTls, ErrorDialogHookDecidesAndItsAbsenceCancels) {
  TvxPyHttpServer server(TvxPyHttpOptions::WithTls(ckWrongName));
  for (const bool hook : {true, false}) {
    SCOPED_TRACE(hook ? "hook" : "no hook");
    TStringStream data("dialog");
    TExchange run;
    auto threader = Upload(server.Url("/echo/d"), &data, run);
    threader->SetUseInternetErrorDialog(true);
    // The flags alone are not used when the dialog decides.
    threader->SetCertificateFlags({cfIgnoreCommonNameInvalid});
    if (hook)
      threader->OnInternetErrorDialog = [&run](TvxCustomThreader*, HINTERNET request,
                                               uint32_t error) -> uint32_t {
        ++run.Dialogs;
        EXPECT_EQ(error, 12038u);
        uint32_t flags = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        return 0;
      };
    RunToEnd(std::move(threader));
    if (hook) {
      EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
      EXPECT_EQ(run.Dialogs, 2); // the upload and the follow-up request
      EXPECT_FALSE(run.OffThread);
    } else {
      EXPECT_EQ(run.Final(), psFailed);
      EXPECT_EQ(run.LastCode(), 12038);
    }
  }
}

// ---- What an upload's answers and its read-back must mean ----------------------------------------

TEST(HttpExchangeUpload, OnlyA2xxStoresAndSameOrigin307Or308IsFollowedWithTheBody) {
  TvxPyHttpServer server;
  const std::string content = Pattern(3 * 4096 + 7, 5);
  struct {
    const char* Knob;
    bool Simple;
    TvxProcessStatus Final;
    int32_t Code;
    const char* Named; // in the error: where the redirect pointed
  } const cases[] = {
      {"moved307", false, psSuccess, 0, ""},
      {"moved308", true, psSuccess, 0, ""},
      {"moved301", false, psFailed, 301, "/store/full/r-moved301.bin"},
      {"moved302", true, psFailed, 302, "/store/full/r-moved302.bin"},
      {"moved307away", false, psFailed, 307, "http://localhost:"}, // another host: not followed
      {"notmod", false, psFailed, 304, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Knob);
    server.ClearRequestLog();
    const std::string name = std::string("r-") + c.Knob + ".bin";
    TStringStream data(content);
    TExchange run;
    auto threader = Upload(server.Url(std::string("/store/") + c.Knob + "/" + name), &data, run);
    threader->SetUseSimpleRequest(c.Simple);
    RunToEnd(std::move(threader));

    EXPECT_EQ(run.Final(), c.Final) << run.LastError();
    EXPECT_EQ(run.LastCode(), c.Code) << run.LastError();
    EXPECT_NE(run.LastError().find(c.Named), std::string::npos) << run.LastError();
    if (c.Final == psSuccess) {
      // The same method and body went to the new place, and the read-back asked there.
      EXPECT_EQ(Logged(server, "PUT", "/store/full/" + name).size(), 1u) << server.RequestLog();
      EXPECT_EQ(Logged(server, "GET", "/store/full/" + name).size(), 1u) << server.RequestLog();
      EXPECT_EQ(run.Size, static_cast<int64_t>(content.size()));
    }
    const bool landed = HttpPlainGet(server.Port(), "/store/full/" + name) == content;
    EXPECT_EQ(landed, c.Final == psSuccess);
  }
}

TEST(HttpExchangeUpload, AReadRefusedByAnUploadOnlyFolderKeepsTheUploadAShortCopyFails) {
  TvxPyHttpServer server;
  const std::string content = Pattern(5000, 6);
  struct {
    const char* Knob;
    TvxProcessStatus Final;
    const char* Error;
  } const cases[] = {
      {"full", psSuccess, ""},
      {"refuse403", psSuccess, ""},
      {"refuse403e", psSuccess, ""},
      {"refuse405", psSuccess, ""},
      {"refuse405e", psSuccess, ""},
      {"half", psFailed, "The server holds 2500 bytes after an upload of 5000 bytes"},
  };
  for (const bool simple : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Knob) + (simple ? " one call" : " streamed"));
      TStringStream data(content);
      TExchange run;
      auto threader = Upload(server.Url(std::string("/store/") + c.Knob + "/f.bin"), &data, run);
      threader->SetUseSimpleRequest(simple);
      RunToEnd(std::move(threader));

      EXPECT_EQ(run.Final(), c.Final) << run.LastError();
      EXPECT_EQ(run.LastError(), c.Error);
      if (c.Final == psSuccess) {
        // A refused read leaves the information the local file gives.
        EXPECT_EQ(run.ResourceInfos, 1);
        EXPECT_EQ(run.Size, static_cast<int64_t>(content.size()));
      }
    }
  }
}

TEST(HttpExchangeUpload, ARetriedAttemptKeepsOnlyTheLastResponse) {
  TvxPyHttpServer server;
  TStringStream data("retried upload");
  TStringStream response;
  response.WriteString("before|");
  TExchange run;
  // The first read-back fails (500): the whole attempt, PUT included, runs again.
  auto threader = Upload(server.Url("/store/flaky/r.txt"), &data, run);
  threader->SetTryCount(2);
  threader->SetResponseStream(&response);
  RunToEnd(std::move(threader));

  EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
  EXPECT_EQ(response.DataString(), "before|stored 14 bytes, put 2");
}

TEST(HttpExchangeUpload, BodiesOf4GiBAndMoreGoWholeWithA64BitLength) {
  TvxPyHttpServer server;
  TLocalTree tree;
  // Sparse files: nothing is written to disk, and the server counts without keeping.
  const auto sparse = [&](const std::string& name, int64_t size) {
    const std::string path = tree.Path(name);
    std::ofstream(path, std::ios::binary).put('\0');
    fs::resize_file(path, static_cast<uintmax_t>(size));
    return path;
  };
  struct {
    const char* Target;
    int64_t Size;
    bool Simple;
    size_t MinEvents; // progress events: a body sent in blocks, never loaded whole
  } const cases[] = {
      // A stream used to fail at 4 GiB, one call to send the low 32 bits (3 bytes here).
      {"/count/streamed", (int64_t{4} << 30) + 3, false, 4096},
      // One call of a large body streams too, instead of a buffer of its whole size.
      {"/count/one", int64_t{48} << 20, true, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    TFileStream data(sparse(c.Target + 7, c.Size), fmOpenRead | fmShareDenyWrite);
    TExchange run;
    auto threader = Upload(server.Url(c.Target), &data, run);
    threader->SetUseSimpleRequest(c.Simple);
    threader->SetBatchSize(1 << 20);
    RunToEnd(std::move(threader));

    EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
    const std::string line =
        std::string(c.Target) + " " + std::to_string(c.Size) + " " + std::to_string(c.Size);
    EXPECT_NE(server.Counted().find(line), std::string::npos) << server.Counted();
    EXPECT_GE(run.Proceeded.size(), c.MinEvents);
    ASSERT_FALSE(run.Proceeded.empty());
    EXPECT_EQ(run.Proceeded.back(), c.Size);
    EXPECT_EQ(run.Size, c.Size); // the read is refused: the local size stands
  }
}

TEST(HttpExchangeProxy, TheBasicProxyAccountNeverGoesToTheServerDirectly) {
  TvxPyHttpServer origin;
  TvxPyHttpServer proxy(TvxPyHttpOptions::WithProxyAuth("puser:ppass"));
  struct {
    bool ProxySet;
    const char* Bypass;
  } const cases[] = {
      {false, ""},                      // no proxy at all
      {true, "127.0.0.1"},              // this host is left out
      {true, "*.example.org; <local>"}, // ... as this machine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ProxySet ? "proxy, bypass " : "no proxy ") + c.Bypass);
    proxy.ClearRequestLog();
    TStringStream data("direct");
    TStringStream response;
    TExchange run;
    auto threader = Post(origin.Url("/echo/d"), &data, &response, run);
    threader->SetProxyBypass(c.Bypass);
    TvxHttpProxySettings settings;
    if (c.ProxySet) {
      settings.SetServer("127.0.0.1");
      settings.SetPort(proxy.Port());
    }
    settings.SetAuthorizationType(atBasic);
    settings.SetUserName("puser");
    settings.SetPassword("ppass");
    threader->SetHttpProxySettings(settings);
    RunToEnd(std::move(threader));

    EXPECT_EQ(run.Final(), psSuccess) << run.LastError();
    EXPECT_EQ(response.DataString().rfind("POST /echo/d HTTP/1.1\r\n", 0), 0u) << response.DataString();
    EXPECT_EQ(response.DataString().find("Proxy-Authorization"), std::string::npos) << response.DataString();
    EXPECT_TRUE(Logged(proxy, "POST", "").empty()) << proxy.RequestLog();
  }
}
