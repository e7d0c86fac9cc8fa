// Where a published tree lands for each way an ftp:// URL writes its path: relative to the login folder
// ("ftp://host/www/"), or absolute with "%2F" ("ftp://host/%2Fsrv/www/"), on a server that confines the
// account to its folder (pyftpdlib) and on one that does not (vsftpd without chroot); SFTP paths stay
// absolute.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "servers/FtpServer.h"
#include "servers/TlsFtpServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxSchemes.h"
#include "util/vxUriUtils.h"

#include <gtest/gtest.h>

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

// A comparing run with deletion, so that the listing, the comparison and the deletion take the URL's
// path as well as the uploads and the folders they make.
class TPathsPublish {
public:
  TPathsPublish(const std::string& user, const std::string& password) {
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
  TPathsPublish publish(user, password);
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

} // namespace
