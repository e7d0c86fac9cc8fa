// What --delete must never remove, against the FTP fixture in the shapes real servers take: hidden
// names, names a server takes for local ones regardless of case or Unicode form, links and folders
// that loop back, and names that no path of the run may hold.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "servers/FtpServer.h"
#include "servers/HttpServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxRunLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The runs here delete and compare.
class TDeletingPublish : public TComparingPublish {
public:
  explicit TDeletingPublish(const TvxFtpServer& server) : TComparingPublish(server) {
    Uploader.SetPublishSkipUnchanged(true);
    Uploader.SetPublishDelete(true);
  }
};

int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The arguments of each command of a verb the server saw, leaving out the run's lock.
std::vector<std::string> Commands(const TvxFtpServer& server, const std::string& verb) {
  std::vector<std::string> found;
  for (const std::string& event : server.Events())
    if (event.starts_with("CMD " + verb + " ") && event.find("/.vxpublish") == std::string::npos)
      found.push_back(event.substr(verb.size() + 5));
  return found;
}

// Local "Index.html" and "docs/a.html" against remote "index.html" and "Docs/a.html": a server that ignores
// case overwrites the remote copies and keeps them; one that tells them apart keeps them as extra files,
// and the run says so once. Hidden names stay on both, and the folder a hidden file keeps.
TEST(PublishDeleteSafety, KeepsHiddenNamesAndNamesEqualToLocalOnesUnderCaseOrUnicodeForm) {
  const std::string nfc = "caf\xC3\xA9.txt", nfd = "cafe\xCC\x81.txt";
  for (const bool folds : {true, false}) {
    SCOPED_TRACE(folds ? "server ignores case" : "server tells case apart");
    TvxFtpServerOptions options;
    options.FoldNames = folds;
    TvxFtpServer server(options);
    for (const char* path : {"/site/index.html", "/site/Docs/a.html", "/site/.htpasswd",
                             "/site/dir one/.htpasswd", "/site/plus+dir/.keep", "/site/dir one/old.html"})
      server.WriteFile(path, "remote");
    if (!folds) server.WriteFile("/site/" + nfd, "remote"); // a file system that folds keeps one name
    TLocalTree tree;
    tree.File("Index.html", "local index");
    tree.File("docs/a.html", "local a");
    tree.File("dir one/page.html", "page");
    if (!folds) tree.File(nfc, "local cafe");
    TDeletingPublish publish(server);
    const TPublishRun run = publish.Publish(tree);
    EXPECT_EQ(run.Failed, 0);
    EXPECT_EQ(run.Deleted, std::vector<std::string>{"dir%20one/old.html"});
    for (const char* path : {"/site/.htpasswd", "/site/dir one/.htpasswd", "/site/plus+dir/.keep"})
      EXPECT_TRUE(server.Exists(path)) << path;
    EXPECT_EQ(Commands(server, "RMD"), std::vector<std::string>{});
    if (folds) {
      EXPECT_EQ(server.ReadFile("/site/index.html"), "local index");
      EXPECT_EQ(server.ReadFile("/site/Docs/a.html"), "local a");
    } else {
      EXPECT_EQ(server.ReadFile("/site/index.html"), "remote");
      EXPECT_EQ(server.ReadFile("/site/Docs/a.html"), "remote");
      EXPECT_EQ(server.ReadFile("/site/" + nfd), "remote");
      EXPECT_EQ(server.ReadFile("/site/" + nfc), "local cafe");
    }
    EXPECT_EQ(CountContaining(run.Notices, "letter case or Unicode form"), 1);
  }
}

// Real links in the served tree: "loop -> ." and "images -> ../shared" outside the destination, and a file
// link. LIST and some servers' MLSD call them links; the stock MLSD lists what they point to, where the
// same unique fact gives the loop and the file link away (a link to a folder outside stays hidden there).
TEST(PublishDeleteSafety, LinksAndNamesNoPathMayHoldAreNeitherListedIntoNorDeleted) {
  const struct {
    const char* Name;
    bool NoMlst;
    bool MlsdLinks;
    bool LinkOutside;
  } servers[] = {{"MLSD with link types", false, true, true},
                 {"LIST", true, false, true},
                 {"MLSD listing targets", false, false, false}};
  for (const auto& s : servers) {
    SCOPED_TRACE(s.Name);
    TvxFtpServerOptions options;
    options.NoMlst = s.NoMlst;
    options.MlsdLinks = s.MlsdLinks;
    TvxFtpServer server(options);
    server.WriteFile("/site/a.html", "published");
    server.WriteFile("/site/sub/b.html", "published");
    server.WriteFile("/shared/pic.png", "shared");
    server.WriteFile("/site/..\\..\\win.txt", "a name with the other separator");
    server.WriteFile("/site/bell\x07.txt", "a control character");
    server.WriteFile("/site/back\\slash/c.html", "below a folder the rule refuses");
    std::filesystem::create_directory_symlink(".", server.LocalPath("/site/loop"));
    if (s.LinkOutside)
      std::filesystem::create_directory_symlink("../shared", server.LocalPath("/site/images"));
    std::filesystem::create_symlink("a.html", server.LocalPath("/site/latest.html"));
    TLocalTree tree;
    tree.File("a.html", "published");
    tree.File("sub/b.html", "published");
    TDeletingPublish publish(server);
    const TPublishRun run = publish.Publish(tree);
    EXPECT_EQ(run.Failed, 0);
    EXPECT_EQ(run.Deleted, std::vector<std::string>{});
    EXPECT_EQ(Commands(server, "DELE"), std::vector<std::string>{});
    EXPECT_EQ(Commands(server, "RMD"), std::vector<std::string>{});
    EXPECT_EQ(server.ReadFile("/site/a.html"), "published");
    EXPECT_TRUE(std::filesystem::is_symlink(server.LocalPath("/site/latest.html")));
    EXPECT_EQ(server.ReadFile("/shared/pic.png"), "shared");
    EXPECT_TRUE(server.Exists("/site/..\\..\\win.txt"));
    EXPECT_TRUE(server.Exists("/site/back\\slash/c.html"));
    // The destination, "sub", at most the loop once before its entries give it away, and the destination
    // again after an upload there (a file listed under two names is sent again: neither name is trusted).
    EXPECT_LE(Commands(server, "MLSD").size() + Commands(server, "STAT").size() +
                  Commands(server, "LIST").size(),
              4u);
    EXPECT_EQ(CountContaining(run.Notices, "no path of the run may hold"), 1);
  }
}

// A server that stores "trail space.txt " as "trail space.txt_": the upload is answered well, yet the file
// is not there under its name. The run fails it naming the stored name, and a later run does not delete
// the copy it writes again (the listing before the uploads shows it as extraneous).
TEST(PublishDeleteSafety, AFileTheServerStoresUnderAnotherNameFailsAndItsCopyIsNeverDeleted) {
  TvxFtpServerOptions options;
  options.RenameTrailingSpace = true;
  TvxFtpServer server(options);
  TLocalTree tree;
  tree.File("trail space.txt ", "content");
  tree.File("sub/plain.txt", "plain");
  TDeletingPublish publish(server);
  std::vector<std::string> stored;
  const auto record = publish.Uploader.OnPublishReport;
  publish.Uploader.OnPublishReport = [&](TvxMultiUploader* sender, TvxPublishReport kind,
                                         const std::string& url, const std::string& text) {
    if (kind == prStoredElsewhere) stored.push_back(url.substr(publish.Base().size()) + ": " + text);
    record(sender, kind, url, text);
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    stored.clear();
    // Written long enough ago that this run's copy shows as new.
    if (pass > 0) SetMTime(server.LocalPath("/site/trail space.txt_"), time(nullptr) - 3600);
    const TPublishRun run = publish.Publish(tree);
    EXPECT_EQ(stored, std::vector<std::string>{"trail%20space.txt%20: the server stored the file as "
                                               "\"trail space.txt_\""});
    EXPECT_EQ(publish.Uploader.PublishStoredElsewhereCount(), 1);
    EXPECT_EQ(run.Deleted, std::vector<std::string>{});
    EXPECT_EQ(server.ReadFile("/site/trail space.txt_"), "content");
    EXPECT_EQ(server.ReadFile("/site/sub/plain.txt"), "plain");
    EXPECT_TRUE(publish.Uploader.PublishDeleteRefused());
  }
  EXPECT_EQ(Commands(server, "DELE"), std::vector<std::string>{});
}

// A run that deletes or renames holds a lock at the destination while it works: a second one finding a
// fresh lock of another run is refused before it changes anything, one finding a lock over an hour old
// takes it over, and a run that neither deletes nor renames takes none.
TEST(PublishDeleteSafety, ASecondRunThatWouldDeleteIsRefusedWhileAnotherHoldsTheDestination) {
  TvxFtpServer server;
  server.WriteFile("/site/old.txt", "extraneous");
  const std::string other = "/site/.vxpublish/lock.otherhost.example.4711";
  server.WriteFile(other, "host otherhost.example\nprocess 4711\n");
  TLocalTree tree;
  tree.File("a.txt", "a");
  TDeletingPublish publish(server);
  bool lockedWhileUploading = false;
  publish.Uploader.OnPrepareItemToPublish = [&](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
    item->SetUserName(server.User());
    item->SetPassword(server.Password());
    lockedWhileUploading = server.Exists("/site/" + RunLockPath());
  };

  TPublishRun run = publish.Publish(tree);
  EXPECT_TRUE(publish.Uploader.PublishLockRefused());
  EXPECT_EQ(CountContaining(run.Notices, "host otherhost.example, process 4711, since"), 1)
      << (run.Notices.empty() ? "" : run.Notices[0]);
  EXPECT_EQ(server.Count("CMD STOR"), 0);
  EXPECT_EQ(server.Count("CMD DELE"), 0);
  EXPECT_TRUE(server.Exists(other));

  SetMTime(server.LocalPath(other), time(nullptr) - 2 * 3600); // left by a run that crashed
  run = publish.Publish(tree);
  EXPECT_FALSE(publish.Uploader.PublishLockRefused());
  EXPECT_EQ(run.Uploaded, 1);
  EXPECT_EQ(run.Deleted, std::vector<std::string>{"old.txt"});
  EXPECT_TRUE(lockedWhileUploading);
  EXPECT_FALSE(server.Exists(other));
  EXPECT_FALSE(server.Exists("/site/" + RunLockPath())); // removed when the run ended
  EXPECT_FALSE(server.Exists("/site/.vxpublish"));       // nothing else was in it

  const int stores = server.Count("CMD STOR");
  publish.Uploader.SetPublishDelete(false);
  tree.File("a.txt", "changed");
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, 1);
  EXPECT_EQ(server.Count("CMD STOR"), stores + 1) << "no lock written by a run that only uploads";
}

// tests/servers/dav_members_server.py: a WebDAV folder keep/ holding a file, a member listed with a 403
// propstat and one listed by an href elsewhere.
class TDavMembersServer {
public:
  TDavMembersServer() {
    const std::string script = std::string(VX_TEST_SERVERS_DIR) + "/dav_members_server.py";
    const char* const argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
    Process_.Spawn(argv);
    const std::string line = Process_.ReadLine(10000);
    if (!line.starts_with("PORT ")) throw std::runtime_error("the WebDAV members server did not start");
    Port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port_) + path;
  }
  std::vector<std::string> Requests(const std::string& method) const {
    std::vector<std::string> found;
    std::istringstream lines(HttpPlainGet(Port_, "/_log"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(method + " ") && line.find("/.vxpublish") == std::string::npos)
        found.push_back(line.substr(method.size() + 1));
    return found;
  }

private:
  TvxHttpChildProcess Process_;
  uint16_t Port_ = 0;
};

// A WebDAV DELETE of a collection takes everything in it: a member the server will not describe, or
// one that resolves elsewhere, keeps its folder from being taken for empty.
TEST(PublishDeleteSafety, AWebDavMemberWithoutPropertiesOrElsewhereKeepsItsFolder) {
  TDavMembersServer server;
  TLocalTree tree;
  tree.File("a.txt", "a");
  TvxMultiUploader uploader(nullptr);
  uploader.SetTryCount(1);
  uploader.SetTimeOut(10000);
  uploader.SetPublishDelete(true);
  TPublishRun run;
  RecordPublishRuns(uploader, run, server.Url("/site/"));
  uploader.Publish(tree.Path(), server.Url("/site/"), true);
  ASSERT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, 60000));
  EXPECT_EQ(run.Failed, 0);
  EXPECT_EQ(run.Deleted, std::vector<std::string>{"keep/old.txt"});
  EXPECT_EQ(server.Requests("DELETE"), std::vector<std::string>{"/site/keep/old.txt"});
}

} // namespace
