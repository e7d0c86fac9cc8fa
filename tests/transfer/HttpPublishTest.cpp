// Publish to HTTP and HTTPS destinations end to end: the window's path through the uploader, its
// items and upload threads to real servers on 127.0.0.1.

#include "transfer/vxDC.h"

#include "base/vxMessages.h"
#include "servers/HttpServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxMultiUploader.h"
#include "util/vxHttpUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What one file's events left behind: OnError writes the text and code, OnProcessCompleted the
// status and response. A file without an error keeps Code 0 and an empty Error, and the success
// rows of the tables below compare against that 0.
struct TItemOutcome {
  TvxProcessStatus Status = psUnknown;
  std::string Error;
  int32_t Code = 0;
  std::string Response;
};

// Publish builds a fresh uploader per call and collects its events by local path, so a test looks
// a file up with outcomes.at(tree.Path(relative)).
class THttpPublishTest : public ::testing::Test {
protected:
  // Runs once, before the first test: the ckGood row without flags succeeds only if the test
  // authority is already trusted.
  static void SetUpTestSuite() { TvxTestCertificates::Instance().UseAsTrustStore(); }

  // Publishes the tree with the account and flags given to every item and waits for the end.
  std::map<std::string, TItemOutcome> Publish(const TLocalTree& tree, const std::string& url,
                                              const std::string& user = "", const std::string& password = "",
                                              const TvxCertificateVerifyFlags& flags = {},
                                              int32_t timeOut = 10000,
                                              const TvxHttpProxySettings* proxy = nullptr) {
    // Declared before the uploader so that it is destroyed after it: the handlers below write into
    // it by reference.
    std::map<std::string, TItemOutcome> outcomes;
    TvxMultiUploader uploader;
    // Runs ahead of the settings below, which therefore override a try count, a timeout or one of
    // the three handlers set by the hook.
    if (Configure) Configure(uploader);
    uploader.SetTryCount(1);
    uploader.SetTimeOut(timeOut);
    if (proxy) uploader.SetHttpProxySettings(*proxy);
    uploader.OnPrepareItemToPublish = [&](TvxMultiUploader*, TvxUploadItem* item, bool&, bool& handled) {
      item->SetUserName(user);
      item->SetPassword(password);
      item->SetCertificateFlags(flags);
      handled = true;
    };
    uploader.OnError = [&](TvxMultiInternetControl*, TvxInternetItem* item, const std::string& text,
                           int32_t code) {
      // The first event for a file creates its entry, so error and completion may come in either
      // order; a second error would replace the first.
      outcomes[item->LocalFile()].Error = text;
      outcomes[item->LocalFile()].Code = code;
    };
    uploader.OnProcessCompleted = [&](TvxMultiInternetControl*, TvxInternetItem* item) {
      TItemOutcome& outcome = outcomes[item->LocalFile()];
      outcome.Status = item->Status();
      if (auto* upload = dynamic_cast<TvxUploadItem*>(item)) outcome.Response = upload->ResponseText().Text();
    };
    uploader.Publish(tree.Root, url, true);
    // Publish returns while the transfers still run, and their events are delivered by this loop.
    // EXPECT and not ASSERT, since ASSERT needs a void function; after 60 seconds whatever was
    // collected is returned.
    EXPECT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, 60000)) << "the run did not end";
    return outcomes;
  }

  // Called on each uploader before its run.
  std::function<void(TvxMultiUploader&)> Configure;
};

} // namespace

TEST_F(THttpPublishTest, TreeLandsByteIdenticalOnAWebDavServer) {
  TvxNginxServer nginx;
  TLocalTree tree;
  tree.File("index.html", "<html>home</html>");
  tree.File("empty.txt", "");
  // 24653 bytes: three blocks of 8192 and a remainder of 77, so the last block is a short one.
  tree.File("img/big.bin", Pattern(3 * 8192 + 77, 1));
  tree.File("img/deep/er/small.bin", Pattern(100, 2));
  // The literal is split because a hex escape takes in the hex digits after it: unsplit, \xBC
  // would swallow the b and e of the name.
  tree.File("with space/\xC3\xBC"
            "ber.txt",
            "utf-8 name");

  const auto outcomes = Publish(tree, nginx.Url("/site/"));
  ASSERT_EQ(outcomes.size(), tree.Files.size());
  for (const auto& [relative, content] : tree.Files) {
    const TItemOutcome& outcome = outcomes.at(tree.Path(relative));
    EXPECT_EQ(outcome.Status, psSuccess) << relative << ": " << outcome.Error;
    const std::string stored = nginx.Root() + "/site/" + relative;
    EXPECT_TRUE(fs::exists(stored)) << relative;
    EXPECT_TRUE(HttpReadFile(stored) == content) << relative;
  }
}

TEST_F(THttpPublishTest, HttpsWithTheTestCaAndCertificateFlags) {
  TLocalTree tree;
  tree.File("a.txt", "alpha");
  tree.File("sub/b.bin", Pattern(10000, 3));
  // Each row pairs a certificate with the faults to ignore. The second ckWrongName row ignores
  // date and authority but not the name, so it must still fail: a flag excuses its own fault
  // alone. The failing codes differ, 12038 for the name and 12037 for the date, so they show which
  // check refused.
  struct {
    TvxTestCertKind Cert;
    TvxCertificateVerifyFlags Flags;
    TvxProcessStatus Final;
    int32_t Code;
  } const cases[] = {
      {ckGood, {}, psSuccess, 0},
      {ckWrongName, {cfIgnoreCommonNameInvalid}, psSuccess, 0},
      {ckWrongName, {cfIgnoreDateInvalid, cfIgnoreUnknownAuthority}, psFailed, 12038},
      {ckExpired, {cfIgnoreDateInvalid}, psSuccess, 0},
      {ckExpired, {}, psFailed, 12037},
      {ckUnknownCA, {cfIgnoreUnknownAuthority}, psSuccess, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Cert) + " with " + std::to_string(c.Flags.size()) + " flags");
    TvxPyHttpServer server(TvxPyHttpOptions::WithTls(c.Cert));
    const auto outcomes = Publish(tree, server.Url("/echo/site/"), "", "", c.Flags);
    ASSERT_EQ(outcomes.size(), tree.Files.size());
    for (const auto& [relative, content] : tree.Files) {
      const TItemOutcome& outcome = outcomes.at(tree.Path(relative));
      EXPECT_EQ(outcome.Status, c.Final) << relative << ": " << outcome.Error;
      EXPECT_EQ(outcome.Code, c.Code) << relative << ": " << outcome.Error;
      // The echo of what was sent: the request line and the whole body.
      if (c.Final == psSuccess) {
        // For sub/b.bin this looks for "PUT /echo/site/sub/b.bin HTTP/1.1". A refused certificate
        // leaves no echo, so failing rows skip it.
        EXPECT_NE(outcome.Response.find("PUT /echo/site/" + relative + " HTTP/1.1"), std::string::npos)
            << relative;
      }
    }
  }
}

TEST_F(THttpPublishTest, TheApplicationsDialogHookDecidesOnACertificateError) {
  TLocalTree tree;
  tree.File("a.txt", "alpha");
  TvxPyHttpServer server(TvxPyHttpOptions::WithTls(ckUnknownCA));
  std::vector<uint32_t> asked;
  // Both passes use the same server and the accepting one runs first, so an acceptance that
  // outlived its uploader would let the second pass succeed and be caught.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    asked.clear();
    // Replaced on each pass; it holds references to accept and to the outer list, and is called by
    // the Publish of the same pass.
    Configure = [&](TvxMultiUploader& uploader) {
      uploader.SetUseInternetErrorDialog(true);
      uploader.OnInternetErrorDialog = [&](TvxMultiInternetControl*, TvxInternetItem*, HINTERNET request,
                                           uint32_t error) -> uint32_t {
        asked.push_back(error);
        if (!accept) return ERROR_CANCELLED;
        uint32_t flags = 0;
        uint32_t size = sizeof flags;
        // Read, add one bit, write back: the security flags already on the request are kept.
        InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size);
        flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        return 0;
      };
    };
    const auto outcomes = Publish(tree, server.Url("/echo/site/"));
    const TItemOutcome& outcome = outcomes.at(tree.Path("a.txt"));
    EXPECT_EQ(outcome.Status, accept ? psSuccess : psFailed) << outcome.Error;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), static_cast<uint32_t>(ERROR_INTERNET_INVALID_CA));
  }
}

TEST_F(THttpPublishTest, AccountsStatusesStallsAndCutConnections) {
  TvxPyHttpServer server;
  TLocalTree tree;
  tree.File("one.txt", "first file");
  tree.File("dir/two.bin", Pattern(9000, 4));
  // The folder selects the server's behaviour, and in the auth rows it also names the account the
  // server accepts: ann with not-it against /auth/basic/ann/pa55/ gives 401. The stall row
  // shortens the timeout to 500 so that the wait ends soon.
  struct {
    const char* Folder;
    const char* User;
    const char* Password;
    int32_t TimeOut;
    TvxProcessStatus Final;
    int32_t Code; // -1: any code but 0
    const char* Error;
  } const cases[] = {
      {"/auth/basic/ann/pa55/", "ann", "pa55", 10000, psSuccess, 0, ""},
      {"/auth/digest/ann/pa55/", "ann", "pa55", 10000, psSuccess, 0, ""},
      {"/auth/basic/ann/pa55/", "ann", "not-it", 10000, psFailed, 401,
       "HTTP resource access error occured, code = 401"},
      {"/auth/digest/ann/pa55/", "ann", "not-it", 10000, psFailed, 401,
       "HTTP resource access error occured, code = 401"},
      {"/status/500/", "", "", 10000, psFailed, 500, "HTTP resource access error occured, code = 500"},
      {"/stall/", "", "", 500, psFailed, 258, "Request timeout"},
      {"/drop/", "", "", 10000, psFailed, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Folder) + " as " + c.User + ":" + c.Password);
    const auto outcomes = Publish(tree, server.Url(c.Folder), c.User, c.Password, {}, c.TimeOut);
    ASSERT_EQ(outcomes.size(), tree.Files.size());
    for (const auto& [relative, content] : tree.Files) {
      const TItemOutcome& outcome = outcomes.at(tree.Path(relative));
      EXPECT_EQ(outcome.Status, c.Final) << relative << ": " << outcome.Error;
      if (c.Code == -1) {
        EXPECT_NE(outcome.Code, 0) << relative;
      } else {
        EXPECT_EQ(outcome.Code, c.Code) << relative << ": " << outcome.Error;
      }
      // An empty Error leaves the text unchecked, as for the cut connection; the success rows rely
      // on Code 0 instead.
      if (*c.Error) {
        EXPECT_EQ(outcome.Error, c.Error);
      }
      // The password never shows in the error (the test server's routes carry it in the path,
      // which its echo repeats, so the response is no witness here).
      if (*c.Password) {
        // Needs the guard above: find of an empty string returns 0, never npos, and would fail the
        // rows without a password.
        EXPECT_EQ(outcome.Error.find(c.Password), std::string::npos);
      }
    }
  }
}

TEST_F(THttpPublishTest, ThroughABasicProxy) {
  TvxPyHttpServer proxy(TvxPyHttpOptions::WithProxyAuth("proxy-user:proxy-pw"));
  TLocalTree tree;
  tree.File("p.txt", "via proxy");
  // Nothing in this test listens on the origin's port 9, so the accepted password succeeds only if
  // the request really goes through the proxy.
  for (const std::string password : {"proxy-pw", "bad-pw"}) {
    SCOPED_TRACE(password);
    TvxHttpProxySettings settings;
    settings.SetServer("127.0.0.1");
    settings.SetPort(proxy.Port());
    settings.SetAuthorizationType(atBasic);
    settings.SetUserName("proxy-user");
    settings.SetPassword(password);
    // The proxy answers proxied requests itself: the origin port needs no server.
    const auto outcomes = Publish(tree, "http://127.0.0.1:9/echo/", "", "", {}, 10000, &settings);
    const TItemOutcome& outcome = outcomes.at(tree.Path("p.txt"));
    if (password == "proxy-pw") {
      EXPECT_EQ(outcome.Status, psSuccess) << outcome.Error;
    } else {
      EXPECT_EQ(outcome.Status, psFailed);
      EXPECT_EQ(outcome.Code, 407);
      EXPECT_EQ(outcome.Error.find(password), std::string::npos);
    }
  }
}
