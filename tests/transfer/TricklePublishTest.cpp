// Peers that never fall silent for a whole time-out yet never finish: an FTP greeting of endless "220-"
// lines, an HTTP status line whose header comes a byte at a time, endless header lines, endless
// "100 Continue". Each exchange ends after a few time-outs, while a body that keeps moving goes on.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "servers/FtpServer.h"
#include "servers/HttpServer.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int32_t TimeOutMs = 1000;
// Some four time-outs end a trickling exchange; the engine's own limit on a reply (a minute) lies far
// beyond this wait.
constexpr int WaitMs = 30000;

// Publishes a one-file tree to `url` with the short time-out; the run's counts.
TPublishRun PublishOneFile(const std::string& url, const std::string& user = "",
                           const std::string& password = "") {
  TLocalTree tree;
  tree.File("a.txt", "a");
  TvxMultiUploader uploader(nullptr);
  uploader.SetTryCount(1);
  uploader.SetTimeOut(TimeOutMs);
  TPublishRun run;
  RecordPublishRuns(uploader, run, "");
  uploader.OnPrepareItemToPublish = [user, password](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
    item->SetUserName(user);
    item->SetPassword(password);
  };
  uploader.Publish(tree.Path(), url, true);
  EXPECT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, WaitMs))
      << url << ": the run did not end";
  return run;
}

TEST(TricklePublish, AnFtpGreetingThatNeverEndsFailsThoughItsLinesKeepComing) {
  TvxFtpServerOptions options;
  options.TrickleGreeting = true; // a line each 100 ms
  const TvxFtpServer server(options);
  const TPublishRun run = PublishOneFile("ftp://127.0.0.1:" + std::to_string(server.Port()) + "/",
                                         server.User(), server.Password());
  EXPECT_EQ(run.Failed, 1);
}

TEST(TricklePublish, AnHttpAnswerWhoseHeadersNeverEndFailsWhileATricklingBodyGoesOn) {
  const TvxPyHttpServer server;
  const struct {
    const char* Kind;
    bool Succeeds;
  } cases[] = {{"headers", false}, {"lines", false}, {"continue", false}, {"body", true}};
  for (const auto& c : cases) {
    const TPublishRun run = PublishOneFile(server.Url(std::string("/trickle/") + c.Kind + "/"));
    EXPECT_EQ(run.Uploaded, c.Succeeds ? 1 : 0) << c.Kind << (run.Errors.empty() ? "" : ": " + run.Errors[0]);
    EXPECT_EQ(run.Failed, c.Succeeds ? 0 : 1) << c.Kind;
  }
}

} // namespace
