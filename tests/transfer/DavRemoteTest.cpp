// The WebDAV side of a publish run against real servers on 127.0.0.1: nginx with PROPFIND for the
// listings, deletions and renames; the Python server for endpoints that list nothing and for
// seeing that a refused path sends no request.

#include "transfer/vxDavRemote.h"

#include "servers/HttpServer.h"
#include "transfer/vxDC.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <utime.h>

namespace fs = std::filesystem;

namespace {

constexpr int64_t vxKnownTime = 1700000000; // 2023-11-14 22:13:20 UTC

// As the upload threads are set up, including the free-on-terminate they get.
void QuickTries(TvxCustomThreader& threader) {
  threader.SetFreeOnTerminate(true);
  threader.SetTimeOut(10000);
  threader.SetTryCount(1);
  threader.SetReconnectAfter(20);
}

std::unique_ptr<TvxDavRemote> Remote(const std::string& url) {
  auto remote = std::make_unique<TvxDavRemote>(url);
  remote->SetConfigure(QuickTries);
  return remote;
}

void WriteFile(const fs::path& path, const std::string& content, int64_t mtime = vxKnownTime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  const utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

std::string ReadFile(const fs::path& path) {
  return HttpReadFile(path.string());
}

class TDavRemote : public ::testing::Test {
protected:
  TDavRemote() : Site(fs::path(Nginx.Root()) / "site") { fs::create_directories(Site); }
  TvxNginxServer Nginx{TvxNginxOptions{.DavListing = true}};
  const fs::path Site;
};

// Names a listing and a request URL must carry through unchanged: escapes are decoded exactly once.
const char* const AwkwardNames[] = {"with space.txt",
                                    "\xC3\xBCnic\xC3\xB6"
                                    "de.txt",
                                    "a#b.txt",
                                    "100%.txt",
                                    "50%25.txt",
                                    "q?x=1&y.txt"};

TEST_F(TDavRemote, ListsSizeTimeAndKindOfEachMemberOnly) {
  WriteFile(Site / "plain.txt", "hello");
  WriteFile(Site / "empty.bin", "");
  for (const char* name : AwkwardNames)
    WriteFile(Site / name, name);
  WriteFile(Site / "sub dir" / "deeper.txt", "not listed with the parent");

  TvxDavResult listed = Remote(Nginx.Url("/site/"))->List("");
  ASSERT_EQ(listed.Outcome, doDone) << listed.ErrorText;
  std::map<std::string, TvxRemoteEntry> byName;
  for (const TvxRemoteEntry& entry : listed.Entries)
    byName[entry.Name] = entry;

  std::map<std::string, int64_t> files{{"plain.txt", 5}, {"empty.bin", 0}};
  for (const char* name : AwkwardNames)
    files[name] = static_cast<int64_t>(std::string(name).size());
  ASSERT_EQ(byName.size(), files.size() + 1);
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.contains(name));
    EXPECT_EQ(byName[name].Kind, ekFile);
    EXPECT_EQ(byName[name].Size, size);
    EXPECT_TRUE(byName[name].HasTime());
    EXPECT_EQ(byName[name].MTime, vxKnownTime);
  }
  EXPECT_EQ(byName["sub dir"].Kind, ekDir);

  // A folder below, named with a blank, lists on its own.
  listed = Remote(Nginx.Url("/site"))->List("sub dir");
  ASSERT_EQ(listed.Outcome, doDone) << listed.ErrorText;
  ASSERT_EQ(listed.Entries.size(), 1u);
  EXPECT_EQ(listed.Entries[0].Name, "deeper.txt");
}

TEST_F(TDavRemote, ListedNamesReachTheSameFiles) {
  for (const char* name : AwkwardNames)
    WriteFile(Site / "odd" / name, name);
  const auto remote = Remote(Nginx.Url("/site/"));
  const TvxDavResult listed = remote->List("odd");
  ASSERT_EQ(listed.Outcome, doDone) << listed.ErrorText;
  ASSERT_EQ(listed.Entries.size(), std::size(AwkwardNames));
  for (const TvxRemoteEntry& entry : listed.Entries) {
    SCOPED_TRACE(entry.Name);
    const std::string renamed = "renamed " + entry.Name;
    const TvxDavResult moved = remote->Move("odd/" + entry.Name, "odd/" + renamed);
    ASSERT_EQ(moved.Outcome, doDone) << moved.ErrorText;
    EXPECT_EQ(ReadFile(Site / "odd" / renamed), entry.Name);
    EXPECT_EQ(remote->DeleteFile("odd/" + renamed).Outcome, doDone);
    EXPECT_FALSE(fs::exists(Site / "odd" / renamed));
  }
  EXPECT_TRUE(fs::is_empty(Site / "odd"));
}

TEST_F(TDavRemote, TreeHoldsEveryFolderBelowTheDestination) {
  WriteFile(Site / "top.txt", "t");
  WriteFile(Site / "a" / "b c" / "d#e" / "f.txt", "f");
  fs::create_directories(Site / "empty");
  const TvxDavTree tree = Remote(Nginx.Url("/site/"))->ListTree();
  ASSERT_FALSE(tree.CannotList);
  EXPECT_TRUE(tree.Errors.empty());
  std::vector<std::string> folders;
  for (const auto& [path, folder] : tree.Folders)
    folders.push_back(path);
  EXPECT_EQ(folders, (std::vector<std::string>{"", "a", "a/b c", "a/b c/d#e", "empty"}));
  ASSERT_EQ(tree.Folders.at("a/b c/d#e").Entries.size(), 1u);
  EXPECT_EQ(tree.Folders.at("a/b c/d#e").Entries[0].Name, "f.txt");
  EXPECT_TRUE(tree.Folders.at("empty").Entries.empty());

  EXPECT_TRUE(Remote(Nginx.Url("/putonly/"))->ListTree().CannotList);
  const TvxDavTree missing = Remote(Nginx.Url("/site/nowhere/"))->ListTree();
  EXPECT_FALSE(missing.CannotList);
  EXPECT_TRUE(missing.Folders.empty());
  EXPECT_TRUE(missing.Errors.empty());
}

TEST_F(TDavRemote, AListingPastItsCapFailsSayingSoAndIsNotRead) {
  for (int i = 0; i < 40; ++i)
    WriteFile(Site / ("file number " + std::to_string(i) + ".txt"), "x");
  const auto remote = Remote(Nginx.Url("/site/"));
  remote->SetMaxListingBytes(2048);
  const TvxDavResult listed = remote->List("");
  EXPECT_EQ(listed.Outcome, doFailed);
  EXPECT_NE(listed.ErrorText.find("larger than 2048 bytes"), std::string::npos) << listed.ErrorText;
  EXPECT_TRUE(listed.Entries.empty());
  remote->SetMaxListingBytes(size_t{1} << 20);
  EXPECT_EQ(remote->List("").Entries.size(), 40u);
}

TEST_F(TDavRemote, MissingFolderListsAsMissing) {
  const TvxDavResult listed = Remote(Nginx.Url("/site/"))->List("nowhere/deeper");
  EXPECT_EQ(listed.Outcome, doMissing) << listed.ErrorText;
  EXPECT_TRUE(listed.Entries.empty());
}

TEST(DavRemoteEndpoints, WhatListsNothingSaysSoAndOtherRefusalsFail) {
  TvxNginxServer nginx{TvxNginxOptions{.DavListing = true}};
  TvxPyHttpServer py;
  TvxRefusingPort closed;
  const struct {
    std::string Url;
    TvxDavOutcome Outcome;
    int32_t Status;
  } cases[] = {
      {nginx.Url("/putonly/"), doCannotList, 405}, // a drop folder of PUT alone
      {py.Url("/echo/"), doCannotList, 200},       // answers, but with no multistatus
      {py.Url("/status/501/"), doCannotList, 501},
      {py.Url("/status/405/"), doCannotList, 405},
      {py.Url("/status/403/"), doFailed, 403},
      {py.Url("/status/500/"), doFailed, 500},
      {"http://127.0.0.1:" + std::to_string(closed.Port()) + "/site/", doFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    const TvxDavResult listed = Remote(c.Url)->List("");
    EXPECT_EQ(listed.Outcome, c.Outcome) << listed.ErrorText;
    EXPECT_EQ(listed.Status, c.Status);
    EXPECT_TRUE(listed.Entries.empty());
    if (c.Outcome == doFailed) {
      EXPECT_FALSE(listed.ErrorText.empty());
    }
  }
}

TEST(DavRemoteEndpoints, AccountAnswersTheChallenge) {
  TvxNginxServer nginx{TvxNginxOptions{.DavListing = true}};
  WriteFile(fs::path(nginx.Root()) / "private" / "a.txt", "abc");
  const std::string url = nginx.Url("/private/");
  const auto withAccount = [&](const std::string& account) {
    return std::string(url).insert(std::string("http://").size(), account);
  };

  const TvxDavResult listed = Remote(withAccount("dav:secret@"))->List("");
  ASSERT_EQ(listed.Outcome, doDone) << listed.ErrorText;
  ASSERT_EQ(listed.Entries.size(), 1u);
  EXPECT_EQ(listed.Entries[0].Size, 3);
  for (const std::string& account : {std::string(), std::string("dav:wrong@")}) {
    SCOPED_TRACE(account);
    const TvxDavResult refused = Remote(withAccount(account))->List("");
    EXPECT_EQ(refused.Outcome, doFailed);
    EXPECT_EQ(refused.Status, 401);
  }
}

// The certificate recovery is the uploads': an expired certificate passes only with its flag.
TEST(DavRemoteEndpoints, CertificateFlagsOfTheUploadsApply) {
  TvxTestCertificates::Instance().UseAsTrustStore();
  TvxPyHttpServer tls(TvxPyHttpOptions::WithTls(ckExpired));
  for (const bool ignoreDate : {true, false}) {
    SCOPED_TRACE(ignoreDate);
    TvxDavRemote remote(tls.Url("/status/204/"));
    remote.SetConfigure([&](TvxCustomThreader& threader) {
      QuickTries(threader);
      threader.SetCertificateFlags({ignoreDate ? cfIgnoreDateInvalid : cfIgnoreUnknownAuthority});
    });
    const TvxDavResult deleted = remote.DeleteFile("x");
    EXPECT_EQ(deleted.Outcome, ignoreDate ? doDone : doFailed) << deleted.ErrorText;
    EXPECT_EQ(deleted.Status, ignoreDate ? 204 : 0);
  }
}

TEST_F(TDavRemote, DeletesAFileButNoFolderWithContentOrOneThatMayHoldHiddenFiles) {
  WriteFile(Site / "old dir" / "a.txt", "a");
  WriteFile(Site / "hidden" / ".htaccess", "not listed by this server");
  const auto remote = Remote(Nginx.Url("/site/"));

  // A collection's DELETE would take its content along: a folder that is not empty stays.
  const TvxDavResult early = remote->DeleteFolder("old dir");
  EXPECT_EQ(early.Outcome, doFailed);
  EXPECT_FALSE(early.ErrorText.empty());
  EXPECT_TRUE(fs::exists(Site / "old dir" / "a.txt"));

  EXPECT_EQ(remote->DeleteFile("old dir/a.txt").Outcome, doDone);
  EXPECT_FALSE(fs::exists(Site / "old dir" / "a.txt"));
  // This server lists no dot names: a folder that looks empty may not be, so none is deleted, and
  // the probe made to learn it goes again.
  for (const char* folder : {"old dir", "hidden"}) {
    SCOPED_TRACE(folder);
    const TvxDavResult kept = remote->DeleteFolder(folder);
    EXPECT_EQ(kept.Outcome, doFailed);
    EXPECT_NE(kept.ErrorText.find("hidden"), std::string::npos) << kept.ErrorText;
    EXPECT_TRUE(fs::exists(Site / folder));
    EXPECT_EQ(std::distance(fs::directory_iterator(Site / folder), fs::directory_iterator()),
              std::string(folder) == "hidden" ? 1 : 0);
  }
  EXPECT_TRUE(fs::exists(Site / "hidden" / ".htaccess"));

  EXPECT_EQ(remote->DeleteFile("old dir/a.txt").Outcome, doMissing);
  EXPECT_EQ(remote->DeleteFolder("gone dir").Outcome, doMissing);
}

TEST_F(TDavRemote, MoveReplacesTheFinalFile) {
  WriteFile(Site / "d" / ".index #1.html.vxpart", "new");
  WriteFile(Site / "d" / "index #1.html", "old");
  const auto remote = Remote(Nginx.Url("/site/"));
  const TvxDavResult moved = remote->Move("d/.index #1.html.vxpart", "d/index #1.html");
  ASSERT_EQ(moved.Outcome, doDone) << moved.ErrorText;
  EXPECT_EQ(ReadFile(Site / "d" / "index #1.html"), "new");
  EXPECT_FALSE(fs::exists(Site / "d" / ".index #1.html.vxpart"));

  // A missing source is a failed rename with the server's answer.
  const TvxDavResult missing = remote->Move("d/gone.vxpart", "d/index #1.html");
  EXPECT_EQ(missing.Outcome, doFailed);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_NE(missing.ErrorText.find("404"), std::string::npos) << missing.ErrorText;
  EXPECT_EQ(ReadFile(Site / "d" / "index #1.html"), "new");
}

TEST(DavRemoteEndpoints, RefusedRenameFailsWithTheServersStatusAndText) {
  TvxNginxServer nginx{TvxNginxOptions{.DavListing = true}};
  WriteFile(fs::path(nginx.Root()) / "putonly" / ".a.vxpart", "new");
  const TvxDavResult moved = Remote(nginx.Url("/putonly/"))->Move(".a.vxpart", "a");
  EXPECT_EQ(moved.Outcome, doFailed);
  EXPECT_EQ(moved.Status, 405);
  EXPECT_EQ(moved.ErrorText, "405 Not Allowed");
  EXPECT_TRUE(fs::exists(fs::path(nginx.Root()) / "putonly" / ".a.vxpart"));
  EXPECT_FALSE(fs::exists(fs::path(nginx.Root()) / "putonly" / "a"));
}

TEST(DavRemoteEndpoints, OnlyAPlainSuccessDeletesOrRenames) {
  TvxPyHttpServer py;
  const struct {
    const char* Folder;
    bool Delete;
    TvxDavOutcome Outcome;
  } cases[] = {
      {"/status/204/", true, doDone},
      {"/status/207/", true, doFailed}, // some members could not be
                                        // deleted
      {"/status/207/", false, doFailed},
      {"/status/201/", false, doDone},
      {"/status/403/", false, doFailed},
      {"/status/412/", false, doFailed}, // the target exists and may not be overwritten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Folder) + (c.Delete ? " DELETE" : " MOVE"));
    const auto remote = Remote(py.Url(c.Folder));
    const TvxDavResult result = c.Delete ? remote->DeleteFile("f") : remote->Move("f.part", "f");
    EXPECT_EQ(result.Outcome, c.Outcome);
    EXPECT_EQ(result.ErrorText.empty(), c.Outcome == doDone) << result.ErrorText;
  }
}

TEST(DavRemoteEndpoints, PathsOutsideTheDestinationSendNothing) {
  TvxPyHttpServer py;
  const auto remote = Remote(py.Url("/store/full/site/"));
  py.ClearRequestLog();
  for (const std::string& path : std::vector<std::string>{"../x", "a/../../x", "..", ".", "a//b", "/abs",
                                                          "a/./b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(remote->DeleteFile(path).Outcome, doRefused);
    EXPECT_EQ(remote->DeleteFolder(path).Outcome, doRefused);
    EXPECT_EQ(remote->Move("ok", path).Outcome, doRefused);
    EXPECT_EQ(remote->Move(path, "ok").Outcome, doRefused);
    EXPECT_EQ(remote->List(path).Outcome, doRefused);
  }
  // Neither a file nor the destination itself goes unnamed.
  EXPECT_EQ(remote->DeleteFile("").Outcome, doRefused);
  EXPECT_EQ(remote->DeleteFolder("").Outcome, doRefused);
  EXPECT_EQ(py.RequestLog(), "");
}

TEST(DavRemoteEndpoints, StopEndsTheRequestUnderWay) {
  TvxPyHttpServer py;
  TvxDavRemote remote(py.Url("/stall/"));
  remote.SetConfigure([](TvxCustomThreader& threader) {
    QuickTries(threader);
    threader.SetTimeOut(60000);
  });
  const auto start = std::chrono::steady_clock::now();
  TvxDavResult listed;
  std::thread lister([&] { listed = remote.List(""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  remote.Stop();
  lister.join();
  EXPECT_EQ(listed.Outcome, doFailed);
  EXPECT_EQ(listed.Status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Nothing more goes out once stopped.
  EXPECT_EQ(remote.DeleteFile("x").Outcome, doFailed);
}

TEST(DavRemoteScope, BelowTheDestinationMeansSameOriginAndADecodedPathUnderIt) {
  const TvxDavRemote remote("http://user:pw@Example.test:8080/site/a%20b/");
  const struct {
    const char* Url;
    bool Below;
  } cases[] = {
      {"http://example.test:8080/site/a%20b/x.txt", true},
      {"HTTP://EXAMPLE.TEST:8080/site/a%20b/sub/", true},
      {"http://example.test:8080/site/a b/x.txt", true},
      {"http://example.test:8080/site/a%20b/", false},         // the destination itself
      {"http://example.test:8080/site/a%20bc/x", false},       // a sibling sharing the prefix
      {"http://example.test:8080/site/a%20b/%2e%2e/x", false}, // ".." written as escapes
      {"http://example.test:8080/site/a%20b/x/%2E%2E/%2E%2E/y", false},
      {"http://example.test:8080/site/a%20b/x%2F..%2F..%2Fy", false}, // "/" written as an escape
      {"http://example.test:8080/site/a%20b/x%00y", false},
      {"http://example.test:8080/site/a%20b/100%/x", true}, // a "%" that starts no escape
      {"http://example.test:8080/site/a%20b/x?q=1", false},
      {"http://example.test:8081/site/a%20b/x", false},
      {"https://example.test:8080/site/a%20b/x", false},
      {"http://other.test:8080/site/a%20b/x", false},
      {"http://example.test/site/a%20b/x", false}, // port 80
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote.IsBelowDestination(c.Url), c.Below) << c.Url;

  EXPECT_EQ(remote.UrlFor("n #1 100%.txt", false),
            "http://example.test:8080/site/a%20b/n%20%231%20100%25.txt");
  EXPECT_EQ(remote.UrlFor("sub", true), "http://example.test:8080/site/a%20b/sub/");
  EXPECT_EQ(TvxDavRemote("ftp://example.test/site/").UrlFor("x", false), "");
  // The default port is left out of what is sent, as the Host line leaves it out.
  const TvxDavRemote plain("http://example.test/site/");
  EXPECT_EQ(plain.UrlFor("x", false), "http://example.test/site/x");
  EXPECT_TRUE(plain.IsBelowDestination("http://example.test:80/site/x"));
}

} // namespace
