// Publishing runs that compare the two sides, end to end against the FTP fixture in each listing layout
// and time-setting variant: what a re-run sends, what it deletes, and that no half-written file shows.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "servers/FtpServer.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

time_t MTime(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

struct TServerCase {
  const char* Name;
  bool NoMlst;
  TvxFtpListStyle Style;
  bool NoMfmt;
  bool SiteUtime;
  bool TimesSettable;
};

class PublishSkipUnchanged : public ::testing::TestWithParam<TServerCase> {
protected:
  static TvxFtpServerOptions Options() {
    TvxFtpServerOptions options;
    options.NoMlst = GetParam().NoMlst;
    options.ListStyle = GetParam().Style;
    options.NoMfmt = GetParam().NoMfmt;
    options.SiteUtime = GetParam().SiteUtime;
    return options;
  }
};

TEST_P(PublishSkipUnchanged, ReRunsSendExactlyWhatChanged) {
  TvxFtpServer server(Options());
  TLocalTree tree;
  // Well in the past, so each layout's time column (to the minute, or a year column) holds it.
  const time_t past = time(nullptr) - 3 * 86400;
  FillComparedTree(tree, past);
  const int total = static_cast<int>(tree.Files.size());
  TComparingPublish publish(server);
  publish.Uploader.SetPublishSkipUnchanged(true);

  TPublishRun run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, total);
  for (const auto& [name, content] : tree.Files)
    EXPECT_EQ(server.ReadFile("/site/" + name), content) << name;
  if (GetParam().TimesSettable) {
    EXPECT_EQ(MTime(server.LocalPath("/site/index.html")), past);
  }
  EXPECT_EQ(run.Notices.empty(), GetParam().TimesSettable);

  const int storsBefore = server.Count("CMD STOR");
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, 0);
  EXPECT_EQ(run.Unchanged, total);
  EXPECT_EQ(server.Count("CMD STOR"), storsBefore);

  // Ten touched files: with settable times exactly those go; by size alone none does.
  for (int i = 0; i < 10; ++i)
    SetMTime(tree.Path("many/f" + std::to_string(i) + ".txt"), past - 7200);
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, GetParam().TimesSettable ? 10 : 0);
  EXPECT_EQ(run.Unchanged, total - run.Uploaded);

  // A new size under the old time is always sent.
  tree.File("sub/c #1%.txt", "a longer content than before");
  SetMTime(tree.Path("sub/c #1%.txt"), past);
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, 1);
  EXPECT_EQ(server.ReadFile("/site/sub/c #1%.txt"), "a longer content than before");
}

// Two files, a.txt and b.txt, published with --skip-unchanged to a server of the given options.
struct TTwoFilePublish {
  explicit TTwoFilePublish(const TvxFtpServerOptions& options) : Server(options), Publish(Server) {
    Tree.File("a.txt", "first");
    Tree.File("b.txt", "other");
    Publish.Uploader.SetPublishSkipUnchanged(true);
  }
  TvxFtpServer Server;
  TLocalTree Tree;
  TComparingPublish Publish;
};

TEST(PublishSkipUnchanged, TheListingLogsInWithTheRunsAccountWhateverItsCharacters) {
  TvxFtpServerOptions options;
  options.Password = "p@ss:w/rd#1%";
  TTwoFilePublish two(options);
  ASSERT_EQ(two.Publish.Publish(two.Tree).Uploaded, 2);

  const TPublishRun run = two.Publish.Publish(two.Tree);
  EXPECT_EQ(run.Unchanged, 2);
  EXPECT_EQ(run.Uploaded, 0);
  for (const std::string& notice : run.Notices)
    EXPECT_EQ(notice.find("cannot list"), std::string::npos) << notice;
  EXPECT_EQ(two.Server.Count("LOGINFAIL"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishSkipUnchanged,
                         ::testing::Values(TServerCase{"MlsdMfmt", false, lsUnix, false, false, true},
                                           TServerCase{"ListUnixMfmt", true, lsUnix, false, false, true},
                                           TServerCase{"ListDosSiteUtime", true, lsDos, true, true, true},
                                           TServerCase{"MlsdNoTimes", false, lsUnix, true, false, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PublishChecksum, SameSizeNewContentGoesWhereTheServerHashesAndTimesCannotBeSet) {
  for (const bool hashes : {true, false}) {
    TvxFtpServerOptions options;
    options.NoMfmt = true;
    options.Hash = hashes;
    TTwoFilePublish two(options);
    TvxFtpServer& server = two.Server;
    TLocalTree& tree = two.Tree;
    TComparingPublish& publish = two.Publish;
    publish.Uploader.SetPublishChecksum(true);
    EXPECT_EQ(publish.Publish(tree).Uploaded, 2);
    TPublishRun run = publish.Publish(tree);
    EXPECT_EQ(run.Unchanged, 2);
    // By size, and a remote copy not older than the local file, the new content would pass for unchanged.
    tree.File("a.txt", "FIRST");
    SetMTime(tree.Path("a.txt"), time(nullptr) - 86400);
    run = publish.Publish(tree);
    EXPECT_EQ(run.Uploaded, hashes ? 1 : 0);
    EXPECT_EQ(server.ReadFile("/site/a.txt"), hashes ? "FIRST" : "first");
    EXPECT_EQ(run.Notices.empty(), hashes) << (run.Notices.empty() ? "" : run.Notices[0]);
  }
}

TEST(PublishDelete, RemovesWhatIsGoneLocallyOnlyWithinTheLimitAndNeverAfterAFailedUpload) {
  TvxFtpServerOptions options;
  options.ReadOnlyFolders = {"site/locked"};
  TvxFtpServer server(options);
  server.WriteFile("/site/locked/keep.txt", "k");
  server.WriteFile("/outside.txt", "never touched");
  TLocalTree tree;
  for (const std::string& name : PublishedAwkwardNames)
    tree.File(name, name);
  tree.File("locked/keep.txt", "k"); // the same size: nothing to send there
  TComparingPublish publish(server);
  publish.Uploader.SetPublishSkipUnchanged(true);
  publish.Uploader.SetPublishDelete(true);
  ASSERT_EQ(publish.Publish(tree).Failed, 0);

  std::filesystem::remove_all(tree.Path("sub"));
  publish.Uploader.SetPublishMaxDelete(0);
  TPublishRun run = publish.Publish(tree);
  EXPECT_TRUE(run.Deleted.empty());
  EXPECT_TRUE(publish.Uploader.PublishDeleteRefused());
  EXPECT_TRUE(server.Exists("/site/sub/c #1%.txt"));

  // A failed upload of the run keeps every remote file.
  publish.Uploader.SetPublishMaxDelete(-1);
  tree.File("locked/new.txt", "refused");
  run = publish.Publish(tree);
  EXPECT_EQ(run.Failed, 1);
  EXPECT_TRUE(run.Deleted.empty());
  EXPECT_TRUE(publish.Uploader.PublishDeleteRefused());
  EXPECT_TRUE(server.Exists("/site/sub/deeper/100%.css"));

  std::filesystem::remove(tree.Path("locked/new.txt"));
  run = publish.Publish(tree);
  EXPECT_EQ(run.Failed, 0);
  std::sort(run.Deleted.begin(), run.Deleted.end());
  EXPECT_EQ(run.Deleted, (std::vector<std::string>{"sub/", "sub/c%20%231%25.txt", "sub/deeper/",
                                                   "sub/deeper/100%25.css"}));
  EXPECT_FALSE(server.Exists("/site/sub"));
  EXPECT_FALSE(publish.Uploader.PublishDeleteRefused());
  EXPECT_TRUE(server.Exists("/site/a b/\xC3\xBC.txt"));
  EXPECT_TRUE(server.Exists("/site/locked/keep.txt"));
  EXPECT_EQ(server.ReadFile("/outside.txt"), "never touched");
}

TEST(PublishDelete, DryRunReportsAndChangesNothing) {
  TvxFtpServer server;
  server.WriteFile("/site/old.txt", "old");
  server.WriteFile("/site/.gone.txt.vxpart", "half");
  SetMTime(server.LocalPath("/site/.gone.txt.vxpart"), time(nullptr) - 3600);
  TLocalTree tree;
  tree.File("new.txt", "new");
  TComparingPublish publish(server);
  publish.Uploader.SetPublishDelete(true);
  publish.Uploader.SetPublishDryRun(true);
  std::vector<std::string> would;
  publish.Uploader.OnPublishReport = [&](TvxMultiUploader*, TvxPublishReport kind, const std::string& url,
                                         const std::string&) {
    if (kind == prWouldDelete) would.push_back(url.substr(publish.Base().size()));
  };
  publish.Uploader.OnPrepareItemToPublish = [](TvxMultiUploader*, TvxUploadItem*, bool& canProceed, bool&) {
    canProceed = false;
  };
  publish.Publish(tree);
  std::sort(would.begin(), would.end());
  EXPECT_EQ(would, (std::vector<std::string>{".gone.txt.vxpart", "old.txt"}));
  EXPECT_TRUE(server.Exists("/site/old.txt"));
  EXPECT_TRUE(server.Exists("/site/.gone.txt.vxpart"));
  EXPECT_EQ(server.Count("CMD DELE"), 0);
}

TEST(PublishAtomic, AStoppedUploadLeavesNeitherNameAndCrashLeftoversGo) {
  TvxFtpServerOptions options;
  options.ThrottleBytesPerSecond = 64 * 1024;
  TvxFtpServer server(options);
  server.WriteFile("/site/.crashed.txt.vxpart", "left by a crashed run");
  SetMTime(server.LocalPath("/site/.crashed.txt.vxpart"), time(nullptr) - 3600);
  server.WriteFile("/site/.other.txt.vxpart", "being written by a run under way elsewhere");
  TLocalTree tree;
  tree.File("big.bin", Pattern(1024 * 1024, 3));
  TComparingPublish publish(server);
  publish.Uploader.SetPublishAtomic(true);
  bool stopped = false;
  publish.Uploader.OnDataItemProceed = [&](TvxMultiInternetControl* control, TvxInternetItem*,
                                           TvxResourceInfo*, TvxResourceStateItem*, const uint8_t*, int32_t) {
    if (!stopped && server.Exists("/site/.big.bin.vxpart")) {
      stopped = true;
      control->Stop();
    }
  };
  publish.Publish(tree);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(server.Exists("/site/big.bin"));
  EXPECT_FALSE(server.Exists("/site/.big.bin.vxpart"));
  EXPECT_FALSE(server.Exists("/site/.crashed.txt.vxpart"));
  EXPECT_TRUE(server.Exists("/site/.other.txt.vxpart"));

  // Whole, it appears under its name only once complete.
  publish.Uploader.OnDataItemProceed = nullptr;
  tree.File("big.bin", Pattern(64 * 1024, 4));
  publish.Publish(tree);
  EXPECT_EQ(server.ReadFile("/site/big.bin"), tree.Files["big.bin"]);
  EXPECT_FALSE(server.Exists("/site/.big.bin.vxpart"));
  EXPECT_GE(server.Count("CMD RNTO"), 1);
}

TEST(PublishAtomic, ARefusedRenameFailsTheFileWithTheReplyAndLeavesNeitherName) {
  TvxFtpServerOptions options;
  options.RefuseRename = true;
  TvxFtpServer server(options);
  server.WriteFile("/site/a.txt", "published before");
  TLocalTree tree;
  tree.File("a.txt", "the new content");
  TComparingPublish publish(server);
  publish.Uploader.SetTryCount(3);
  publish.Uploader.SetPublishAtomic(true);
  std::vector<std::string> errors;
  publish.Uploader.OnError = [&](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text,
                                 int32_t) { errors.push_back(text); };
  EXPECT_EQ(publish.Publish(tree).Failed, 1);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("Renaming is not allowed here"), std::string::npos) << errors.back();
  // The run's lock apart, one upload: a refused rename is not tried again.
  const std::vector<std::string> events = server.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) {
                            return e.starts_with("CMD STOR") && e.find(".vxpublish") == std::string::npos;
                          }),
            1);
  EXPECT_EQ(server.ReadFile("/site/a.txt"), "published before");
  EXPECT_FALSE(server.Exists("/site/.a.txt.vxpart"));
}

TEST(PublishCannotList, AnHttpDestinationSaysSoOnceAndUploadsEverything) {
  TLocalTree tree;
  tree.File("a.txt", "a");
  tree.File("sub/b.txt", "b");
  TvxMultiUploader uploader(nullptr);
  uploader.SetTryCount(1);
  uploader.SetTimeOut(3000);
  uploader.SetPublishSkipUnchanged(true);
  std::vector<std::string> notices;
  uploader.OnPublishReport = [&](TvxMultiUploader*, TvxPublishReport kind, const std::string&,
                                 const std::string& text) {
    if (kind == prNotice) notices.push_back(text);
  };
  int items = 0;
  uploader.OnPrepareItemToPublish = [&](TvxMultiUploader*, TvxUploadItem*, bool& canProceed, bool&) {
    ++items;
    canProceed = false;
  };
  uploader.Publish(tree.Path(), "http://127.0.0.1:1/put/", true);
  EXPECT_EQ(items, 2);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("cannot list"), std::string::npos);
  EXPECT_FALSE(uploader.IsPublishing());
}

} // namespace
