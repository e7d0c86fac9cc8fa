// The uploader without a server: the folder walk (seen through OnPrepareItemToPublish, which
// vetoes every item so that nothing starts), the URLs it gives local names, destinations the
// threads cannot serve, and the upload item's own settings.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "base/vxRegistry.h"
#include "base/vxStream.h"
#include "http/vxHttpRequest.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxDCUtils.h"
#include "util/vxHttpUtils.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TSeen {
  std::string LocalFile;
  std::string Url;
};

// Walks folder into url with the uploader's current mask and attributes; returns the items in
// the order they were made. No item survives, so nothing starts.
std::vector<TSeen> Walk(TvxMultiUploader& uploader, const std::string& folder, const std::string& url) {
  std::vector<TSeen> seen;
  uploader.OnPrepareItemToPublish = [&](TvxMultiUploader*, TvxUploadItem* item, bool& canProceed, bool&) {
    seen.push_back({item->LocalFile(), item->URL()});
    canProceed = false;
  };
  uploader.Publish(folder, url, true);
  EXPECT_EQ(uploader.UploadList().Count(), 0);
  EXPECT_FALSE(uploader.IsPublishing());
  return seen;
}

// Relative local paths of the items, folder by folder in walk order.
std::vector<std::string> Relative(const std::vector<TSeen>& seen, const TLocalTree& tree) {
  std::vector<std::string> paths;
  for (const TSeen& s : seen)
    paths.push_back(s.LocalFile.substr(tree.Root.size() + 1));
  return paths;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The folder part of a relative path ("" at the top).
std::string FolderOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "" : relative.substr(0, slash);
}

TEST(MultiUploaderWalk, FilesOfAFolderComeFirstThenEachSubFolderInFull) {
  TLocalTree tree;
  tree.File("a.txt");
  tree.File("b.dat");
  tree.File(".hidden.txt");
  tree.File("sub/c.txt");
  tree.File("sub/deeper/d.txt");
  tree.File("sub/e.dat");
  tree.File("other/f.txt");
  tree.File(".secret/g.txt");
  tree.Dir("empty");

  TvxMultiUploader uploader;
  const std::vector<std::string> paths = Relative(Walk(uploader, tree.Path(), "ftp://host/dest"), tree);

  EXPECT_EQ(Sorted(paths), Sorted({"a.txt", "b.dat", ".hidden.txt", "sub/c.txt", "sub/deeper/d.txt",
                                   "sub/e.dat", "other/f.txt"}))
      << "hidden folders are never entered";
  // Depth first: once the walk leaves a folder it never comes back to it.
  std::vector<std::string> folderOrder;
  for (const std::string& p : paths)
    if (folderOrder.empty() || folderOrder.back() != FolderOf(p)) folderOrder.push_back(FolderOf(p));
  EXPECT_EQ(Sorted(folderOrder), Sorted({"", "sub", "sub/deeper", "other"}));
  EXPECT_EQ(folderOrder.front(), "");
  const auto sub = std::find(folderOrder.begin(), folderOrder.end(), "sub");
  ASSERT_NE(sub, folderOrder.end());
  EXPECT_EQ(*(sub + 1), "sub/deeper") << "a sub-folder is walked completely before its sibling";
}

TEST(MultiUploaderWalk, MaskAndAttributesSelectFilesButNotFolders) {
  TLocalTree tree;
  tree.File("a.txt");
  tree.File("b.dat");
  tree.File(".h.txt");
  tree.File("sub/c.txt");
  tree.File("sub/d.dat");
  tree.File("noext");

  struct TCase {
    std::string Mask;
    int32_t Attr;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {"*.*", 63, {"a.txt", "b.dat", ".h.txt", "noext", "sub/c.txt", "sub/d.dat"}},
      {"*.txt", 63, {"a.txt", ".h.txt", "sub/c.txt"}}, // the mask does not stop the walk into sub
      {"*.*", 63 & ~faHidden, {"a.txt", "b.dat", "noext", "sub/c.txt", "sub/d.dat"}},
      {"*.*", 63 & ~faDirectory, {"a.txt", "b.dat", ".h.txt", "noext"}},
      {"?.dat", 63, {"b.dat", "sub/d.dat"}},
      {"*.TXT", 63, {}}, // names are compared as the file system stores them
  };
  for (const TCase& c : cases) {
    TvxMultiUploader uploader;
    uploader.SetPublishFileMask(c.Mask);
    uploader.SetPublishFileAttr(c.Attr);
    EXPECT_EQ(Sorted(Relative(Walk(uploader, tree.Path(), "ftp://host/"), tree)), Sorted(c.Expected))
        << "mask " << c.Mask << ", attributes " << c.Attr;
  }
}

TEST(MultiUploaderWalk, TrailingSeparatorsMakeNoDifference) {
  TLocalTree tree;
  tree.File("a.txt");
  tree.File("s/b.txt");
  std::vector<std::pair<std::string, std::string>> first;
  for (const std::string& folder : {tree.Path(), tree.Path() + "/"})
    for (const std::string& url : {std::string("ftp://host/d"), std::string("ftp://host/d/")}) {
      TvxMultiUploader uploader;
      std::vector<std::pair<std::string, std::string>> items;
      for (const TSeen& s : Walk(uploader, folder, url))
        items.emplace_back(s.LocalFile, s.Url);
      std::sort(items.begin(), items.end());
      if (first.empty()) first = items;
      EXPECT_EQ(items, first) << folder << " into " << url;
    }
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], std::make_pair(tree.Path("a.txt"), std::string("ftp://host/d/a.txt")));
  EXPECT_EQ(first[1], std::make_pair(tree.Path("s/b.txt"), std::string("ftp://host/d/s/b.txt")));
}

TEST(MultiUploaderWalk, LinksAreFollowedButALoopBackIsNotEnteredAgain) {
  TLocalTree tree;
  tree.File("top.txt");
  tree.File("sub/y.txt");
  tree.Link("sub/back", ".."); // leads back into a folder being walked
  tree.Link("sub/self", ".");  // so does this
  tree.Link("alias", "sub");   // another name for a folder that is not on the path
  fs::create_symlink("missing.txt", tree.Path("dangling.txt"));
  fs::create_symlink("top.txt", tree.Path("linked.txt"));
  ASSERT_EQ(mkfifo(tree.Path("pipe").c_str(), 0600), 0); // would block an open: never an item

  TvxMultiUploader uploader;
  EXPECT_EQ(Sorted(Relative(Walk(uploader, tree.Path(), "ftp://host/"), tree)),
            Sorted({"top.txt", "linked.txt", "sub/y.txt", "alias/y.txt"}));
}

// Notices of one walk, by the text after the quoted local path ("a link to nothing", ...), with the
// path relative to the tree.
std::vector<std::string> WalkNotices(TvxMultiUploader& uploader, const TLocalTree& tree,
                                     std::vector<std::string>& paths) {
  std::vector<std::string> notices;
  uploader.OnPublishReport = [&](TvxMultiUploader*, TvxPublishReport kind, const std::string&,
                                 const std::string& text) {
    if (kind != prNotice) return;
    std::string shown = text;
    if (const size_t at = shown.find(tree.Root + "/"); at != std::string::npos)
      shown.erase(at, tree.Root.size() + 1);
    notices.push_back(shown);
  };
  paths = Relative(Walk(uploader, tree.Path(), "ftp://host/"), tree);
  return notices;
}

TEST(MultiUploaderWalk, HiddenFoldersAreEnteredOnlyWhenAskedAndThenNoVersionControlFolders) {
  TLocalTree tree;
  tree.File("index.html");
  tree.File(".env");
  tree.File(".well-known/security.txt");
  for (const char* vcs : {".git", ".svn", ".hg", ".bzr", "CVS"})
    tree.File(std::string("sub/") + vcs + "/entries");
  tree.File(".git/HEAD");
  struct TCase {
    bool EnterHidden;
    std::vector<TvxFilterPattern> Patterns;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {false, {}, {"index.html", ".env", "sub/CVS/entries"}},
      {true, {}, {"index.html", ".env", ".well-known/security.txt"}},
      {true,
       {{true, ".git/"}},
       {"index.html", ".env", ".well-known/security.txt", ".git/HEAD", "sub/.git/entries"}},
      {true, {{true, "/.git/"}, {false, ".well-known/"}}, {"index.html", ".env", ".git/HEAD"}},
  };
  for (const TCase& c : cases) {
    TvxMultiUploader uploader;
    uploader.SetPublishHiddenFolders(c.EnterHidden);
    uploader.SetPublishFilterPatterns(c.Patterns);
    EXPECT_EQ(Sorted(Relative(Walk(uploader, tree.Path(), "ftp://host/"), tree)), Sorted(c.Expected))
        << "hidden folders " << c.EnterHidden << ", " << c.Patterns.size() << " pattern(s)";
  }
}

TEST(MultiUploaderWalk, PatternsThatMatchNothingDrawANotice) {
  TLocalTree tree;
  tree.File("a.html");
  tree.File("b.log");
  TvxMultiUploader uploader;
  uploader.SetPublishFilterPatterns({{false, "*.log"}, {false, "*.tmp"}, {true, "none/"}});
  std::vector<std::string> paths;
  EXPECT_EQ(WalkNotices(uploader, tree, paths),
            (std::vector<std::string>{"the pattern \"*.tmp\" matches nothing",
                                      "the pattern \"none/\" matches nothing"}));
  EXPECT_EQ(paths, std::vector<std::string>{"a.html"});
}

// Links that leave the folder are left out unless every link is followed; a link to nothing, a loop
// back and a fifo are each reported once, also where a second way leads to them.
TEST(MultiUploaderWalk, LinksOutOfTheFolderAreLeftOutUnlessFollowedAndOddEntriesAreReportedOnce) {
  TLocalTree elsewhere;
  elsewhere.File("x.txt");
  TLocalTree tree;
  tree.File("top.txt");
  tree.File("sub/y.txt");
  tree.Link("sub/self", ".");
  tree.Link("alias", "sub"); // inside the folder: followed either way, and leads to sub/self again
  tree.Link("out", elsewhere.Path());
  fs::create_symlink(elsewhere.Path("x.txt"), tree.Path("outfile.txt"));
  fs::create_symlink("missing.txt", tree.Path("dangling.txt"));
  ASSERT_EQ(mkfifo(tree.Path("sub/pipe").c_str(), 0600), 0);

  const std::vector<std::string> reported = {"leaves out \"dangling.txt\": a link to nothing",
                                             "leaves out \"sub/pipe\": neither a file nor a folder",
                                             "leaves out \"sub/self\": it leads back into a folder it is in"};
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "following every link" : "links inside the folder only");
    TvxMultiUploader uploader;
    uploader.SetPublishFollowLinks(follow);
    std::vector<std::string> paths;
    std::vector<std::string> notices = WalkNotices(uploader, tree, paths);
    for (std::string& notice : notices) // whichever of the two ways the walk took first
      if (const size_t at = notice.find("\"alias/"); at != std::string::npos) notice.replace(at, 7, "\"sub/");
    std::vector<std::string> expectedPaths = {"top.txt", "sub/y.txt", "alias/y.txt"};
    std::vector<std::string> expectedNotices = reported;
    if (follow) {
      expectedPaths.insert(expectedPaths.end(), {"out/x.txt", "outfile.txt"});
    } else {
      const std::string target = fs::canonical(elsewhere.Path()).string();
      expectedNotices.push_back("leaves out \"out\": a link to \"" + target + "\", outside the local folder");
      expectedNotices.push_back("leaves out \"outfile.txt\": a link to \"" + target +
                                "/x.txt\", outside the local folder");
    }
    EXPECT_EQ(Sorted(paths), Sorted(expectedPaths));
    EXPECT_EQ(Sorted(notices), Sorted(expectedNotices));
    EXPECT_EQ(uploader.PublishLocalErrorCount(), 0) << "nothing here keeps the walk from seeing the tree";
  }
}

// What the walk cannot read is an error with the path and the reason, never an empty folder.
TEST(MultiUploaderWalk, WhatCannotBeReadIsCountedAndReportedWithItsReason) {
  TLocalTree tree;
  tree.File("a.txt");
  fs::create_symlink("loop2", tree.Path("loop1"));
  fs::create_symlink("loop1", tree.Path("loop2"));
  TvxMultiUploader uploader;
  std::vector<std::string> paths;
  const std::vector<std::string> notices = WalkNotices(uploader, tree, paths);
  EXPECT_EQ(paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Sorted(notices), (std::vector<std::string>{"cannot read \"loop1\": " + SysErrorMessage(ELOOP),
                                                       "cannot read \"loop2\": " + SysErrorMessage(ELOOP)}));
  EXPECT_EQ(uploader.PublishLocalErrorCount(), 2);

  TvxMultiUploader missing;
  std::string error;
  missing.OnPublishReport = [&](TvxMultiUploader*, TvxPublishReport, const std::string&,
                                const std::string& text) { error = text; };
  missing.Publish(tree.Path("none"), "ftp://host/", true);
  EXPECT_EQ(error, "cannot read the local folder \"" + tree.Path("none") + "/\": " + SysErrorMessage(ENOENT));
  EXPECT_EQ(missing.PublishLocalErrorCount(), 1);
}

TEST(MultiUploaderWalk, EveryLocalNameReachesTheUrlUnchanged) {
  const std::vector<std::string> names = {"a#b.txt",
                                          "q?x.txt",
                                          "100%.txt",
                                          "%41.txt",
                                          "with space.txt",
                                          "plus+sign.txt",
                                          "quote'\"s.txt",
                                          "\xC3\xBC"
                                          "ber-\xC3\xB1"
                                          ".txt",
                                          "semi;colon@at=eq&amp.txt",
                                          "tilde~[x].txt",
                                          "back\\slash.txt"};
  TLocalTree tree;
  for (const std::string& name : names)
    tree.File("d#1/" + name);

  TvxMultiUploader uploader;
  const std::vector<TSeen> seen = Walk(uploader, tree.Path(), "ftp://host/my%20dest/");
  ASSERT_EQ(seen.size(), names.size());
  std::vector<std::string> decoded;
  for (const TSeen& s : seen) {
    TvxUrlParser parser;
    parser.Parse(s.Url);
    EXPECT_EQ(parser.Host(), "host") << s.Url;
    EXPECT_EQ(parser.Query(), "") << s.Url;
    EXPECT_EQ(parser.Anchor(), "") << s.Url;
    decoded.push_back(parser.GetDecodedUrlPath());
  }
  std::vector<std::string> expected;
  for (const std::string& name : names)
    expected.push_back("/my dest/d#1/" + name);
  EXPECT_EQ(Sorted(decoded), Sorted(expected)) << "the destination's escapes stand for their characters";
}

TEST(MultiUploaderWalk, EmptyOrMissingFoldersGiveNoItemsAndNoEvents) {
  TLocalTree tree;
  tree.Dir("nothing/here");
  int busyChanges = 0;
  TvxMultiUploader uploader;
  uploader.OnIsBusyChanged = [&](TvxCustomInternetControl*) { ++busyChanges; };
  for (const std::string& folder : {tree.Path("nothing"), tree.Path("does-not-exist")}) {
    uploader.Publish(folder, "ftp://host/", true);
    EXPECT_EQ(uploader.UploadList().Count(), 0);
    EXPECT_FALSE(uploader.IsPublishing());
  }
  EXPECT_EQ(busyChanges, 0);
}

TEST(MultiUploaderWalk, VetoedItemsGoAtOnceAndTheListIsRebuiltEachTime) {
  TLocalTree tree;
  tree.File("keep.txt");
  tree.File("drop.txt");
  std::vector<std::string> deleted; // outlives the uploader, whose end deletes items too
  TvxMultiUploader uploader;
  uploader.OnItemDeleted = [&](TvxMultiInternetControl*, TvxInternetItem* item) {
    deleted.push_back(item->LocalFile());
  };
  // An unusable destination lets the surviving item start and fail without any network.
  uploader.OnPrepareItemToPublish = [&](TvxMultiUploader*, TvxUploadItem* item, bool& canProceed,
                                        bool& handled) {
    canProceed = item->LocalFile().ends_with("keep.txt");
    handled = true;
  };
  uploader.Publish(tree.Path(), "gopher://host/", true);
  ASSERT_EQ(uploader.UploadList().Count(), 1);
  EXPECT_EQ(uploader.UploadList().Items(0)->LocalFile(), tree.Path("keep.txt"));
  EXPECT_EQ(deleted, std::vector<std::string>{tree.Path("drop.txt")});

  uploader.Publish(tree.Path(), "gopher://host/", true);
  EXPECT_EQ(uploader.UploadList().Count(), 1);
  EXPECT_EQ(deleted.size(), 3u) << "the old item and the new veto";
}

TEST(MultiUploaderDestination, UnusableDestinationsFailEveryItemWithAClearError) {
  TLocalTree tree;
  tree.File("a.txt");
  tree.File("s/b.txt");
  struct TCase {
    std::string Url;
    std::string Error;
  };
  const TCase cases[] = {
      {"gopher://host/dir/", "The URL scheme \"gopher\" is not supported; use ftp://, ftpes://, ftps://, "
                             "sftp://, http://, https:// or s3://"},
      {"file://host/tmp/", "The URL scheme \"file\" is not supported; use ftp://, ftpes://, ftps://, "
                           "sftp://, http://, https:// or s3://"},
      {"ftp:///dir/", "The URL names no server"},
      {"", "The URL names no server"},
      {"/srv/upload", "The URL names no server"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("destination \"" + c.Url + "\"");
    std::vector<std::string> errors;
    int completed = 0;
    int busyChanges = 0;
    TvxMultiUploader uploader;
    uploader.OnError = [&](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text, int32_t) {
      errors.push_back(text);
    };
    uploader.OnProcessCompleted = [&](TvxMultiInternetControl*, TvxInternetItem*) { ++completed; };
    uploader.OnIsBusyChanged = [&](TvxCustomInternetControl*) { ++busyChanges; };
    uploader.Publish(tree.Path(), c.Url, true);
    ASSERT_EQ(uploader.UploadList().Count(), 2);
    EXPECT_EQ(errors, (std::vector<std::string>{c.Error, c.Error}));
    EXPECT_EQ(completed, 2);
    EXPECT_EQ(busyChanges, 0);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(uploader.UploadList().Items(i)->Status(), psFailed);
    EXPECT_FALSE(uploader.IsPublishing()) << "a run where nothing started must not stay publishing";
    EXPECT_EQ(uploader.StartedCount(), 0);
  }
}

TEST(MultiUploaderItem, LocalFileReplacesOnlyTheLastSegmentOfTheUrl) {
  TvxMultiUploader uploader;
  TvxUploadItem* item = uploader.UploadList().Add();
  item->SetURL("ftp://joe@host:2121/pub/old.txt");
  item->SetLocalFile("/data/new file#1.txt");
  TvxUrlParser parser;
  parser.Parse(item->URL());
  EXPECT_EQ(parser.User(), "joe");
  EXPECT_EQ(parser.Port(), 2121);
  EXPECT_EQ(parser.GetDecodedUrlPath(), "/pub/new file#1.txt");

  // With an HTTP request body the file name has no say in the URL.
  item->SetUseHttpRequest(true);
  const std::string url = item->URL();
  item->SetLocalFile("/data/other.txt");
  EXPECT_EQ(item->URL(), url);
}

TEST(MultiUploaderItem, RequestMethodFollowsUseHttpRequestAndAssignLeavesIt) {
  TvxMultiUploader uploader;
  TvxUploadItem* item = uploader.UploadList().Add();
  EXPECT_EQ(item->RequestMethod(), "PUT");
  item->SetUseHttpRequest(true);
  EXPECT_EQ(item->RequestMethod(), "POST");
  item->SetUseHttpRequest(false);
  EXPECT_EQ(item->RequestMethod(), "PUT");

  TvxUploadItem* source = uploader.UploadList().Add();
  source->SetURL("ftp://u:p@h/x/y.bin");
  source->SetLocalFile("/l/y.bin");
  source->SetUseSimpleRequest(true);
  source->SetUseHttpRequest(true); // stored directly by the copy: the method stays
  source->SetKeepConnection(true);
  item->Assign(source);
  EXPECT_EQ(item->URL(), source->URL());
  EXPECT_EQ(item->LocalFile(), "/l/y.bin");
  EXPECT_EQ(item->UserName(), "u");
  EXPECT_TRUE(item->UseSimpleRequest());
  EXPECT_TRUE(item->UseHttpRequest());
  EXPECT_TRUE(item->KeepConnection());
  EXPECT_EQ(item->RequestMethod(), "PUT");
}

// A copy shares a caller's stream, never the source's own: that one goes with the source.
TEST(MultiUploaderItem, ACopyOutlivesTheStreamTheSourceOpened) {
  TLocalTree tree;
  tree.File("data.bin", "12345");
  TvxMultiUploader uploader;
  TvxUploadItem* source = uploader.UploadList().Add();
  source->SetLocalFile(tree.Path("data.bin"));
  ASSERT_NE(source->GetDataStream(), nullptr);
  TvxUploadItem* copy = uploader.UploadList().Add();
  copy->Assign(source);
  ASSERT_EQ(copy->DataStream(), nullptr) << "the copy took the stream its source owns";
  uploader.UploadList().Delete(source->Index());
  TStream* copyStream = copy->GetDataStream();
  ASSERT_NE(copyStream, nullptr);
  EXPECT_EQ(copyStream->Size(), 5);

  TStringStream callers("caller");
  copy->SetDataStream(&callers);
  TvxUploadItem* second = uploader.UploadList().Add();
  second->Assign(copy);
  EXPECT_EQ(second->DataStream(), &callers);
  uploader.UploadList().Clear();
  EXPECT_EQ(callers.Size(), 6) << "a caller's stream is never freed";
}

TEST(MultiUploaderItem, ItemEventsReachTheUploader) {
  std::vector<std::string> log;
  TvxMultiUploader uploader;
  uploader.OnItemCreated = [&](TvxMultiInternetControl* sender, TvxInternetItem*) {
    EXPECT_EQ(sender, &uploader);
    log.push_back("created");
  };
  uploader.OnItemDeleted = [&](TvxMultiInternetControl*, TvxInternetItem*) { log.push_back("deleted"); };
  uploader.UploadList().Add();
  TvxUploadList copy(&uploader);
  copy.Add();
  uploader.SetUploadList(copy); // a collection copy: one deleted, one created
  EXPECT_EQ(uploader.UploadList().Count(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"created", "created", "deleted", "created"}));
}

} // namespace

namespace {

// The stored bytes of a key's "Data" value.
std::string TRegistryProbe(const std::string& key) {
  TRegistry registry;
  return registry.OpenKeyReadOnly(key) ? registry.ReadBinary("Data") : std::string();
}

// Settings stored under a private configuration folder for the length of a test.
class TMultiUploaderSettings : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = getenv("XDG_CONFIG_HOME");
    FOld = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CONFIG_HOME", Config.Root.c_str(), 1);
  }
  void TearDown() override {
    if (FOld)
      setenv("XDG_CONFIG_HOME", FOld->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  TLocalTree Config;

private:
  std::optional<std::string> FOld;
};

TEST_F(TMultiUploaderSettings, SavedSettingsComeBackAndNoPasswordIsInTheStoredData) {
  const std::string key = "Software\\Tests\\Uploader";
  {
    TvxMultiUploader uploader;
    uploader.SetTryCount(7);
    uploader.SetTimeOut(1234);
    uploader.SetMaxStartedItems(2);
    uploader.SetMaxResourceSize(int64_t(1) << 40);
    uploader.SetPassiveFTPMode(true);
    uploader.SetDefaultChar('?');
    uploader.SetInternetAgent("agent/1");
    uploader.ProxyBypass().Add("localhost");
    uploader.ProxyBypass().Add("*.lan");
    uploader.HttpProxySettings().SetServer("proxy");
    uploader.HttpProxySettings().SetPort(3128);
    uploader.HttpProxySettings().SetUserName("pu");
    uploader.HttpProxySettings().SetPassword("proxy-secret");
    uploader.SetPublishFileMask("*.txt");
    uploader.SetPublishFileAttr(31);
    TvxUploadItem* first = uploader.UploadList().Add();
    first->SetURL("ftp://joe:url-secret@host/d/a%23b.txt");
    first->SetPassword("item-secret");
    first->SetPriority(ppHigher);
    first->SetCertificateFlags({cfIgnoreRevocation, cfIgnoreDateInvalid});
    first->SetKeepConnection(true);
    TvxUploadItem* second = uploader.UploadList().Add();
    second->SetUseHttpRequest(true);
    second->SetRequestMethod("PUT");
    second->SetUseSimpleRequest(true);
    second->SetURL("http://host/upload");
    uploader.SaveToRegistry(key);
  }
  const std::string stored = TRegistryProbe(key);
  for (const char* secret : {"url-secret", "item-secret", "proxy-secret"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " was stored";

  TvxMultiUploader loaded;
  int changedWithoutItem = 0;
  loaded.OnChanged = [&](TvxMultiInternetControl*, TvxInternetItem* item) {
    changedWithoutItem += item == nullptr;
  };
  loaded.LoadFromRegistry(key);
  EXPECT_EQ(changedWithoutItem, 1);
  EXPECT_EQ(loaded.TryCount(), 7);
  EXPECT_EQ(loaded.TimeOut(), 1234);
  EXPECT_EQ(loaded.MaxStartedItems(), 2);
  EXPECT_EQ(loaded.MaxResourceSize(), int64_t(1) << 40);
  EXPECT_TRUE(loaded.PassiveFTPMode());
  EXPECT_EQ(loaded.DefaultChar(), '?');
  EXPECT_EQ(loaded.InternetAgent(), "agent/1");
  EXPECT_EQ(loaded.ProxyBypass().Text(), "localhost\r\n*.lan\r\n");
  EXPECT_EQ(loaded.HttpProxySettings().Server(), "proxy");
  EXPECT_EQ(loaded.HttpProxySettings().Port(), 3128);
  EXPECT_EQ(loaded.HttpProxySettings().UserName(), "pu");
  EXPECT_EQ(loaded.PublishFileMask(), "*.txt");
  EXPECT_EQ(loaded.PublishFileAttr(), 31);
  ASSERT_EQ(loaded.UploadList().Count(), 2);
  const TvxUploadItem* first = loaded.UploadList().Items(0);
  EXPECT_EQ(first->URL(), "ftp://joe@host/d/a%23b.txt");
  EXPECT_EQ(first->UserName(), "joe");
  EXPECT_EQ(first->Priority(), ppHigher);
  EXPECT_EQ(first->CertificateFlags(), (TvxCertificateVerifyFlags{cfIgnoreRevocation, cfIgnoreDateInvalid}));
  EXPECT_TRUE(first->KeepConnection());
  const TvxUploadItem* second = loaded.UploadList().Items(1);
  EXPECT_TRUE(second->UseHttpRequest());
  EXPECT_EQ(second->RequestMethod(), "PUT") << "loading must not let UseHttpRequest pick the method";
  EXPECT_TRUE(second->UseSimpleRequest());
}

TEST_F(TMultiUploaderSettings, MissingOrDamagedSettingsLeaveTheUploaderAsItWas) {
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKey("Software\\Tests\\Damaged", true));
  registry.WriteBinary("Data", "not settings at all");
  ASSERT_TRUE(registry.OpenKey("\\Software\\Tests\\Empty", true));
  registry.WriteBinary("Data", "");

  TvxMultiUploader uploader;
  uploader.SetTryCount(3);
  for (const char* key : {"Software\\Tests\\Missing", "Software\\Tests\\Damaged", "Software\\Tests\\Empty"}) {
    EXPECT_NO_THROW(uploader.LoadFromRegistry(key)) << key;
    EXPECT_EQ(uploader.TryCount(), 3) << key;
  }
}

} // namespace

namespace {

TEST(MultiUploaderItem, AnHttpRequestGivesTheBodyAndIsForgottenWhenDestroyed) {
  TvxMultiUploader uploader;
  auto request = std::make_unique<TvxHttpRequest>(nullptr);
  request->AddFormField("name", "value");
  TvxUploadItem* item = uploader.UploadList().Add();
  item->SetURL("http://host/form");
  item->SetUseHttpRequest(true);
  item->SetLocalFile("/no/such/file.txt");
  item->SetHttpRequest(request.get());
  EXPECT_EQ(item->URL(), "http://host/form") << "the file name does not touch a request's URL";
  TStream* body = item->GetDataStream();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->Size(), request->GetRequestSize());

  int changes = 0;
  uploader.OnChanged = [&](TvxMultiInternetControl*, TvxInternetItem*) { ++changes; };
  request.reset();
  EXPECT_EQ(item->HttpRequest(), nullptr);
  EXPECT_EQ(changes, 0);
}

} // namespace
