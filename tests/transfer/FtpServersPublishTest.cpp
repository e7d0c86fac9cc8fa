// Publishing to FTP servers as they differ: where a published tree lands for each way an ftp:// URL writes
// its path (relative to the login folder, "ftp://host/www/", or absolute with "%2F",
// "ftp://host/%2Fsrv/www/") on a server that confines the account to its folder (pyftpdlib) and on one
// that does not (vsftpd without chroot), SFTP paths staying absolute; and how a comparing run sets and
// compares times on each.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "servers/FtpServer.h"
#include "servers/TlsFtpServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxSchemes.h"
#include "util/vxUriUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(FtpRemotePathOfUrl, FollowsRfc1738ForTheFtpSchemesAndKeepsOtherPathsAbsolute) {
  const struct {
    const char* Url;
    const char* Path;
  } cases[] = {
      {"ftp://h/www/a%20b.txt", "www/a b.txt"},
      {"ftpes://h/www/", "www/"},
      {"ftps://h/www/x/", "www/x/"},
      {"ftp://h/%2Fsrv/www/a.txt", "/srv/www/a.txt"},
      {"ftp://h/%2fsrv/", "/srv/"},
      {"ftp://h/%2F", "/"},
      {"ftp://h/", ""},
      {"ftp://h", ""},
      {"sftp://h/var/www/", "/var/www/"},
      {"sftp://h", "/"},
      {"https://h/dav/a.txt", "/dav/a.txt"},
  };
  for (const auto& c : cases) {
    TvxUrlParser parser;
    parser.Parse(c.Url);
    EXPECT_EQ(vxRemotePathOf(parser), c.Path) << c.Url;
  }
}

std::string ReadText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A comparing run (with deletion unless asked otherwise, so that the listing, the comparison and the
// deletion take the URL's path as well as the uploads and the folders they make).
class TComparingRun {
public:
  TComparingRun(const std::string& user, const std::string& password) {
    Uploader.SetTryCount(1);
    Uploader.SetTimeOut(10000);
    Uploader.SetPassiveFTPMode(true);
    Uploader.SetPublishAccount(user, password);
    Uploader.SetPublishSkipUnchanged(true);
    Uploader.SetPublishDelete(true);
    Uploader.OnPrepareItemToPublish = [user, password](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
      item->SetUserName(user);
      item->SetPassword(password);
    };
  }
  TPublishRun Publish(const TLocalTree& tree, const std::string& url) {
    Last = TPublishRun{};
    RecordPublishRuns(Uploader, Last, url);
    Uploader.Publish(tree.Path(), url, true);
    EXPECT_TRUE(RunMessageLoop([&] { return !Uploader.IsPublishing(); }, 60000));
    return Last;
  }

  TvxMultiUploader Uploader{nullptr};
  TPublishRun Last;
};

void FillTree(TLocalTree& tree) {
  tree.File("index.html", "home");
  tree.File("docs/a b/deep.txt", "deep");
}

// Publishes the tree to `url` with an extra remote file waiting in `landing` (a local folder of the
// server's disk), and checks that the tree arrived there and the extra file went.
void ExpectTreeLandsIn(const std::string& url, const std::string& landing, const std::string& user,
                       const std::string& password) {
  TLocalTree tree;
  FillTree(tree);
  fs::create_directories(landing);
  fs::permissions(landing, fs::perms::all); // made here as another user than the server's account
  std::ofstream(landing + "/extra.txt") << "gone";
  TComparingRun publish(user, password);
  const TPublishRun run = publish.Publish(tree, url);
  EXPECT_EQ(run.Uploaded, 2) << url << (run.Errors.empty() ? "" : ": " + run.Errors.front());
  EXPECT_EQ(run.Failed, 0) << url;
  for (const auto& [name, content] : tree.Files)
    EXPECT_EQ(ReadText(landing + "/" + name), content) << url << " " << name;
  EXPECT_FALSE(fs::exists(landing + "/extra.txt")) << url;
  // A second run finds everything where the first one put it.
  EXPECT_EQ(publish.Publish(tree, url).Unchanged, 2) << url;
}

TEST(FtpPathsPublish, ARelativeUrlPathStartsAtTheLoginFolderAndPercent2FAtTheRoot) {
  if (const std::string why = TvxTlsFtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TvxTlsFtpServerOptions options;
  options.Tls = false;
  options.Chroot = false; // the login folder is Root(), deep in the file system
  const TvxTlsFtpServer server(options);
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.Port());
  ExpectTreeLandsIn(base + "/www/", server.Root() + "/www", server.User(), server.Password());
  ExpectTreeLandsIn(base + "/%2F" + server.Root().substr(1) + "/abs/", server.Root() + "/abs", server.User(),
                    server.Password());
  ExpectTreeLandsIn(base + "/", server.Root(), server.User(), server.Password());
}

TEST(FtpPathsPublish, OnAConfinedAccountBothFormsNameTheSameFolder) {
  const TvxFtpServer server;
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.Port());
  ExpectTreeLandsIn(base + "/www/", server.LocalPath("/www"), server.User(), server.Password());
  ExpectTreeLandsIn(base + "/%2Fwww2/", server.LocalPath("/www2"), server.User(), server.Password());
}

std::string UrlOf(uint16_t port, const std::string& path) {
  return "ftp://127.0.0.1:" + std::to_string(port) + path;
}

time_t MTime(const std::string& path) {
  return fs::exists(path) ? std::chrono::system_clock::to_time_t(
                                std::chrono::file_clock::to_sys(fs::last_write_time(path)))
                          : -1;
}

// "a.txt" holding `content`, dated a day ago; that date.
time_t FillOneOldFile(TLocalTree& tree, const std::string& content) {
  tree.File("a.txt", content);
  const time_t past = time(nullptr) - 86400;
  SetMTime(tree.Path("a.txt"), past);
  return past;
}

TEST(FtpComparePublish, AFileOfTheSameContentGetsTheLocalTimeSoThatTimesFindItUnchanged) {
  TvxFtpServerOptions options;
  options.Hash = true;
  options.HashTwoLines = true; // as proFTPD answers
  const TvxFtpServer server(options);
  TLocalTree tree;
  const time_t past = FillOneOldFile(tree, "same");
  TComparingRun publish(server.User(), server.Password());
  publish.Uploader.SetPublishChecksum(true);
  const std::string url = UrlOf(server.Port(), "/site/");
  ASSERT_EQ(publish.Publish(tree, url).Uploaded, 1);

  SetMTime(tree.Path("a.txt"), past + 3600); // touched, not changed
  TPublishRun run = publish.Publish(tree, url);
  EXPECT_EQ(run.Unchanged, 1);
  EXPECT_EQ(run.Uploaded, 0);
  EXPECT_EQ(MTime(server.LocalPath("/site/a.txt")), past + 3600);
  publish.Uploader.SetPublishChecksum(false);
  run = publish.Publish(tree, url);
  EXPECT_EQ(run.Unchanged, 1);
  EXPECT_EQ(run.Uploaded, 0);
}

TEST(FtpComparePublish, ASameSizeEditIsSentWhereTimesAreSetByMdtm) {
  if (const std::string why = TvxTlsFtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TvxTlsFtpServerOptions options;
  options.Tls = false;
  const TvxTlsFtpServer server(options);
  TLocalTree tree;
  const time_t past = FillOneOldFile(tree, "first");
  TComparingRun publish(server.User(), server.Password());
  const std::string url = UrlOf(server.Port(), "/");
  TPublishRun run = publish.Publish(tree, url);
  ASSERT_EQ(run.Uploaded, 1);
  EXPECT_TRUE(run.Notices.empty()) << run.Notices.front();
  EXPECT_EQ(MTime(server.Root() + "/a.txt"), past);

  tree.File("a.txt", "FIRST");
  SetMTime(tree.Path("a.txt"), past + 60);
  run = publish.Publish(tree, url);
  EXPECT_EQ(run.Uploaded, 1);
  EXPECT_EQ(server.ReadFile("/a.txt"), "FIRST");
}

TEST(FtpComparePublish, WhereNoTimeCanBeSetARemoteCopyOlderThanTheLocalFileIsChanged) {
  TvxFtpServerOptions options;
  options.NoMfmt = true; // and no SITE UTIME: no way to set a time
  const TvxFtpServer server(options);
  TLocalTree tree;
  tree.File("a.txt", "first");
  tree.File("b.txt", "other");
  TComparingRun publish(server.User(), server.Password());
  const std::string url = UrlOf(server.Port(), "/site/");
  ASSERT_EQ(publish.Publish(tree, url).Uploaded, 2);

  // Edited after its upload, at the same size; b.txt is older than its copy.
  tree.File("a.txt", "FIRST");
  SetMTime(tree.Path("a.txt"), time(nullptr) + 3600);
  SetMTime(tree.Path("b.txt"), time(nullptr) - 3600);
  const TPublishRun run = publish.Publish(tree, url);
  EXPECT_EQ(run.Uploaded, 1);
  EXPECT_EQ(run.Unchanged, 1);
  EXPECT_EQ(server.ReadFile("/site/a.txt"), "FIRST");
  ASSERT_EQ(run.Notices.size(), 1u);
  EXPECT_NE(run.Notices[0].find("not older"), std::string::npos) << run.Notices[0];
}

} // namespace
