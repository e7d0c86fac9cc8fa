// Publish end to end against a real FTP server on 127.0.0.1: the remote tree must end
// byte-identical to the local one, and every kind of bad input must end its own items with a
// clear error while the others go on.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxInternetConnection.h"
#include "util/vxUtils.h"

#include "servers/FtpServer.h"
#include "servers/HttpServer.h"
#include "servers/TestHosts.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TOutcome {
  TvxProcessStatus Status = psUnknown;
  std::vector<std::string> Errors;
  std::vector<int32_t> Codes;
  int Completions = 0;
};

// An uploader with the test account and a record of what each item reported.
class TPublishTest : public ::testing::Test {
protected:
  void Prepare(TvxMultiUploader& uploader, const std::string& user, const std::string& password) {
    uploader.SetTryCount(1);
    uploader.SetReconnectAfter(50);
    uploader.SetTimeOut(5000);
    uploader.OnPrepareItemToPublish = [user, password](TvxMultiUploader*, TvxUploadItem* item, bool&,
                                                       bool& handled) {
      item->SetUserName(user);
      item->SetPassword(password);
      handled = true;
    };
    uploader.OnError = [this](TvxMultiInternetControl*, TvxInternetItem* item, const std::string& text,
                              int32_t code) {
      Outcomes[item->LocalFile()].Errors.push_back(text);
      Outcomes[item->LocalFile()].Codes.push_back(code);
    };
    uploader.OnProcessCompleted = [this](TvxMultiInternetControl*, TvxInternetItem* item) {
      Outcomes[item->LocalFile()].Status = item->Status();
      ++Outcomes[item->LocalFile()].Completions;
    };
    uploader.OnIsBusyChanged = [this](TvxCustomInternetControl* sender) { Busy.push_back(sender->IsBusy()); };
  }
  void Prepare(TvxMultiUploader& uploader, const TvxFtpServer& server) {
    Prepare(uploader, server.User(), server.Password());
  }
  static std::string Url(const TvxFtpServer& server, const std::string& path) {
    return "ftp://127.0.0.1:" + std::to_string(server.Port()) + path;
  }
  // Publishes asynchronously and pumps until the run is over.
  void PublishAndWait(TvxMultiUploader& uploader, const std::string& folder, const std::string& url,
                      uint32_t limitMs = 60000) {
    uploader.Publish(folder, url, true);
    ASSERT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, limitMs)) << "the run did not end";
    EXPECT_FALSE(uploader.IsBusy());
  }
  const TOutcome& Of(const TLocalTree& tree, const std::string& relative) {
    return Outcomes[tree.Path(relative)];
  }
  void ExpectUploaded(const TvxFtpServer& server, const TLocalTree& tree, const std::string& remoteDir,
                      const std::string& relative) {
    const TOutcome& outcome = Of(tree, relative);
    EXPECT_EQ(outcome.Status, psSuccess)
        << relative << (outcome.Errors.empty() ? "" : ": " + outcome.Errors.back());
    EXPECT_EQ(outcome.Completions, 1) << relative;
    EXPECT_TRUE(server.Exists(remoteDir + relative)) << relative;
    const std::string remote = server.ReadFile(remoteDir + relative);
    EXPECT_TRUE(remote == tree.Files.at(relative))
        << relative << ": " << remote.size() << " bytes on the server, " << tree.Files.at(relative).size()
        << " here";
  }
  void ExpectFailed(const TLocalTree& tree, const std::string& relative, const std::string& errorPart) {
    const TOutcome& outcome = Of(tree, relative);
    EXPECT_EQ(outcome.Status, psFailed) << relative;
    EXPECT_EQ(outcome.Completions, 1) << relative;
    ASSERT_FALSE(outcome.Errors.empty()) << relative << " failed without an error";
    EXPECT_NE(outcome.Errors.back().find(errorPart), std::string::npos)
        << relative << ": \"" << outcome.Errors.back() << "\" lacks \"" << errorPart << "\"";
  }

  std::map<std::string, TOutcome> Outcomes;
  std::vector<bool> Busy;
};

TEST_F(TPublishTest, TheRemoteTreeEndsByteIdenticalInPassiveAndActiveMode) {
  TLocalTree tree;
  tree.File("a.txt", "alpha");
  tree.File("empty.bin", "");
  tree.File("big.bin", Pattern(3 * 8192 + 100, 1));
  tree.File("sub/c.txt", "gamma");
  tree.File("sub/deeper/still/d.bin", Pattern(5000, 2));
  tree.File("odd names/a#b ?q%41 100% plus+ quote'\".txt", "odd");
  tree.File("odd names/\xC3\xBC"
            "ber \xE2\x82\xAC.txt",
            "utf-8");
  tree.File("odd names/%2F.txt", "not a slash");

  for (const bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TvxFtpServer server;
    TvxMultiUploader uploader;
    Prepare(uploader, server);
    uploader.SetPassiveFTPMode(passive);
    std::map<std::string, int64_t> reportedSize;
    uploader.OnGetResourceInfo = [&](TvxMultiInternetControl*, TvxInternetItem* item, TvxResourceInfo* info) {
      ASSERT_NE(info, nullptr);
      reportedSize[item->LocalFile()] = info->Size();
    };
    Outcomes.clear();
    Busy.clear();
    PublishAndWait(uploader, tree.Path(), Url(server, "/pub/site"));

    for (const auto& [relative, content] : tree.Files) {
      ExpectUploaded(server, tree, "/pub/site/", relative);
      EXPECT_EQ(reportedSize[tree.Path(relative)], static_cast<int64_t>(content.size())) << relative;
    }
    EXPECT_EQ(uploader.UploadList().Count(), static_cast<int>(tree.Files.size()));
    for (int i = 0; i < uploader.UploadList().Count(); ++i) {
      const TvxResourceInfo* info = uploader.UploadList().Items(i)->ResourceInfo();
      ASSERT_NE(info, nullptr);
      EXPECT_NEAR(info->Date(), Now(), 1.0 / 24) << "the remote date of a file just written";
    }
    EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(server.Count("LOGIN tester"), server.Count("LOGIN ")) << "the account came from the handler";
  }
}

// Without a listener the item fills its thread's URL itself; a listener assigned at any moment before a
// thread parses (here: when the first file starts) still hears that parse, after the item's account.
TEST_F(TPublishTest, UrlParsingIsHeardByAListenerAssignedBeforeEachThreadParses) {
  TLocalTree tree;
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt", "sub/d.txt", "e.txt", "f.txt", "g.txt"})
    tree.File(name, name);
  enum TWhen { wNever, wBeforeTheRun, wAtTheFirstStart };
  const struct {
    const char* Name;
    TWhen When;
    bool WrongPassword; // in the item; the listener puts the right one in
  } cases[] = {
      {"no listener", wNever, false},
      {"no listener, the item's wrong password is used", wNever, true},
      {"listener before the run", wBeforeTheRun, true},
      {"listener assigned when the first file starts", wAtTheFirstStart, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxFtpServer server;
    TvxMultiUploader uploader;
    Prepare(uploader, server.User(), c.WrongPassword ? "wrong" : server.Password());
    uploader.SetMaxStartedItems(3);
    std::map<std::string, int> heard;
    const auto listen = [&] {
      uploader.OnUrlParsing = [&](TvxMultiInternetControl*, TvxInternetItem* item, TvxUrlParser& parser) {
        ++heard[item->LocalFile()];
        EXPECT_EQ(parser.User(), server.User()) << "the item's account comes first";
        EXPECT_EQ(parser.Password(), c.WrongPassword ? "wrong" : server.Password());
        parser.SetPassword(server.Password());
      };
    };
    if (c.When == wBeforeTheRun) listen();
    if (c.When == wAtTheFirstStart)
      uploader.OnStatusChanged = [&](TvxMultiInternetControl*, TvxInternetItem*, TvxProcessStatus status) {
        if (status == psProcess && !uploader.OnUrlParsing) listen();
      };
    Outcomes.clear();
    PublishAndWait(uploader, tree.Path(), Url(server, "/pub/site"));

    for (const auto& [relative, content] : tree.Files) {
      if (c.When == wNever && c.WrongPassword) {
        ExpectFailed(tree, relative, "refused the login");
      } else {
        ExpectUploaded(server, tree, "/pub/site/", relative);
      }
      EXPECT_EQ(heard[tree.Path(relative)], c.When == wNever ? 0 : 1) << relative;
    }
  }
}

TEST_F(TPublishTest, AtMostMaxStartedItemsRunAtOnce) {
  TLocalTree tree;
  for (int i = 0; i < 12; ++i)
    tree.File("f" + std::to_string(i) + ".bin", Pattern(300000, i));
  for (const bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TvxFtpServer server;
    TvxMultiUploader uploader;
    Prepare(uploader, server);
    Outcomes.clear();
    uploader.SetPassiveFTPMode(passive);
    uploader.SetMaxStartedItems(3);
    int running = 0;
    int mostRunning = 0;
    uploader.OnStatusChanged = [&](TvxMultiInternetControl*, TvxInternetItem*, TvxProcessStatus status) {
      if (status == psProcess)
        mostRunning = std::max(mostRunning, ++running);
      else
        --running;
    };
    uploader.Publish(tree.Path(), Url(server, "/"), true);
    EXPECT_EQ(uploader.WaitingCount(), 9) << "the rest wait in the queue, not as threads";
    ASSERT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, 60000));
    EXPECT_EQ(mostRunning, 3);
    for (const auto& entry : tree.Files)
      ExpectUploaded(server, tree, "/", entry.first);
  }
}

TEST_F(TPublishTest, ASynchronousPublishReturnsWhenEverythingIsDone) {
  TLocalTree tree;
  tree.File("x/1.txt", "one");
  tree.File("x/2.txt", "two");
  TvxFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.Publish(tree.Path(), Url(server, "/sync"), false);
  EXPECT_FALSE(uploader.IsPublishing());
  EXPECT_FALSE(uploader.IsBusy());
  ExpectUploaded(server, tree, "/sync/", "x/1.txt");
  ExpectUploaded(server, tree, "/sync/", "x/2.txt");
  EXPECT_EQ(Busy, (std::vector<bool>{true, false, true, false}));
}

TEST_F(TPublishTest, ASecondPublishWhileBusyIsRefusedUntilTheStopHasEnded) {
  TLocalTree tree;
  for (int i = 0; i < 6; ++i)
    tree.File("s" + std::to_string(i) + ".bin", Pattern(200000, i));
  // The server holds back the answer to every upload, so the two running items are still running
  // when the stop comes, however slow the machine: a throttled transfer may already have ended.
  TvxFtpServerOptions options;
  options.StallFinalReply = true;
  TvxFtpServer server(options);
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetMaxStartedItems(2);
  uploader.Publish(tree.Path(), Url(server, "/"), true);
  const int items = uploader.UploadList().Count();
  try {
    uploader.Publish(tree.Path(), Url(server, "/again"), true);
    FAIL() << "no exception";
  } catch (const EvxInternetError& e) {
    EXPECT_EQ(e.Message(), "Operation is in progress");
    EXPECT_EQ(e.ErrorCode(), -1);
  }
  EXPECT_EQ(uploader.UploadList().Count(), items);

  ASSERT_TRUE(RunMessageLoop([&] { return server.Count("CMD STOR") >= 2; }, 10000));
  const auto stopped = std::chrono::steady_clock::now();
  uploader.Stop();
  ASSERT_TRUE(RunMessageLoop([&] { return !uploader.IsBusy(); }, 10000));
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, std::chrono::milliseconds(1000)) << "running items must end promptly";
  EXPECT_FALSE(uploader.IsPublishing());

  int terminated = 0;
  for (const auto& [file, outcome] : Outcomes) {
    EXPECT_EQ(outcome.Completions, 1) << file;
    terminated += outcome.Status == psTerminated;
  }
  EXPECT_EQ(terminated, 2);
  EXPECT_EQ(Outcomes.size(), 2u) << "queued items never start";
  EXPECT_EQ(server.Count("CMD STOR"), 2) << ::testing::PrintToString(server.Events());

  Outcomes.clear();
  TLocalTree small;
  small.File("ok.txt", "fine");
  TvxFtpServer fresh;
  Prepare(uploader, fresh);
  PublishAndWait(uploader, small.Path(), Url(fresh, "/"));
  ExpectUploaded(fresh, small, "/", "ok.txt");
}

TEST_F(TPublishTest, BadServersEndEachItemWithAClearError) {
  TLocalTree tree;
  tree.File("a.txt", "a");
  tree.File("b/c.txt", "c");
  const TvxSilentPort silent;
  // Held for the whole test: a port merely found free may be taken by a parallel test meanwhile.
  const TvxRefusingPort refusing;
  TvxFtpServer server;
  struct TCase {
    std::string Name;
    std::string Url;
    std::string Password;
    int32_t Code;
  };
  const std::vector<TCase> cases = {
      {"wrong password", Url(server, "/"), "wrong", 12014},
      {"unknown host", "ftp://" + UnresolvableHost() + "/", server.Password(), 12007},
      {"refused port", "ftp://127.0.0.1:" + std::to_string(refusing.Port()) + "/", server.Password(), 12029},
      {"silent server", "ftp://127.0.0.1:" + std::to_string(silent.Port()) + "/", server.Password(), 258},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Outcomes.clear();
    TvxMultiUploader uploader;
    Prepare(uploader, server.User(), c.Password);
    uploader.SetTimeOut(700);
    const auto began = std::chrono::steady_clock::now();
    PublishAndWait(uploader, tree.Path(), c.Url, 30000);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    for (const std::string relative : {"a.txt", "b/c.txt"}) {
      ExpectFailed(tree, relative, "");
      const TOutcome& outcome = Of(tree, relative);
      if (!outcome.Codes.empty()) {
        EXPECT_EQ(outcome.Codes.back(), c.Code) << outcome.Errors.back();
      }
    }
  }
  EXPECT_FALSE(server.Exists("/a.txt"));
}

TEST_F(TPublishTest, RetriesAreMadeWithPausesAndReportedOnce) {
  TLocalTree tree;
  tree.File("r.txt", "retry");
  TvxFtpServerOptions options;
  options.RefuseStor = true;
  TvxFtpServer server(options);
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetTryCount(3);
  uploader.SetReconnectAfter(200);
  const auto began = std::chrono::steady_clock::now();
  PublishAndWait(uploader, tree.Path(), Url(server, "/"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400)) << "two pauses";
  EXPECT_EQ(server.Count("CMD STOR"), 3);
  ExpectFailed(tree, "r.txt", "553");
  EXPECT_EQ(Of(tree, "r.txt").Errors.size(), 1u) << "retried attempts report nothing";
}

TEST_F(TPublishTest, FaultsOfOneItemLeaveTheOthersAlone) {
  TLocalTree tree;
  tree.File("ok.txt", "fine");
  tree.File("empty.txt", "");
  tree.File("large.bin", Pattern(100000, 7));   // the server drops its data connection
  tree.File("ro/inside.txt", "cannot write");   // read-only remote folder
  tree.File("ro/newdir/x.txt", "cannot mkdir"); // its folder cannot be created
  tree.File("vanished.txt", "gone before its start");
  tree.File("locked.txt", "held by another writer");
  TvxFtpServerOptions options;
  options.DropDataAfter = 50000;
  options.ReadOnlyFolders = {"dest/ro"};
  TvxFtpServer server(options);
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetMaxStartedItems(1); // every later item starts from the queue
  const auto prepare = uploader.OnPrepareItemToPublish;
  uploader.OnPrepareItemToPublish = [&](TvxMultiUploader* sender, TvxUploadItem* item, bool& canProceed,
                                        bool& handled) {
    prepare(sender, item, canProceed, handled);
    if (item->LocalFile() == tree.Path("vanished.txt")) fs::remove(item->LocalFile());
  };
  // Root opens anything; a lock held elsewhere is what stops an open that denies writers.
  const int locker = open(tree.Path("locked.txt").c_str(), O_RDONLY);
  ASSERT_EQ(flock(locker, LOCK_EX), 0);

  PublishAndWait(uploader, tree.Path(), Url(server, "/dest"));
  close(locker);

  ExpectUploaded(server, tree, "/dest/", "ok.txt");
  ExpectUploaded(server, tree, "/dest/", "empty.txt");
  ExpectFailed(tree, "large.bin", "");
  ExpectFailed(tree, "ro/inside.txt", "");
  ExpectFailed(tree, "ro/newdir/x.txt", "");
  EXPECT_FALSE(server.Exists("/dest/ro/newdir"));
  ExpectFailed(tree, "vanished.txt", SvxFileRemovedAfterWalk);
  ExpectFailed(tree, "locked.txt", "locked.txt");
  EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
  EXPECT_EQ(uploader.StartedCount(), 0);
}

TEST_F(TPublishTest, SizeLimitsSkipFilesSilently) {
  TLocalTree tree;
  tree.File("small.txt", std::string(10, 's'));
  tree.File("medium.txt", std::string(100, 'm'));
  tree.File("large.txt", std::string(1000, 'l'));
  TvxFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetMinResourceSize(50);
  uploader.SetMaxResourceSize(500);
  PublishAndWait(uploader, tree.Path(), Url(server, "/"));
  ExpectUploaded(server, tree, "/", "medium.txt");
  EXPECT_EQ(Outcomes.size(), 1u) << "skipped files report nothing";
  EXPECT_FALSE(server.Exists("/small.txt"));
  EXPECT_FALSE(server.Exists("/large.txt"));

  // With every file out of bounds nothing starts, and the uploader is free again.
  Outcomes.clear();
  uploader.SetMinResourceSize(5000);
  uploader.Publish(tree.Path(), Url(server, "/none"), true);
  EXPECT_FALSE(uploader.IsPublishing());
  EXPECT_TRUE(Outcomes.empty());
}

// Refused files are opened for their size check; each must be closed again, or a tree with
// more of them than the process may hold open fails every later file.
TEST_F(TPublishTest, RefusedFilesLeaveNoDescriptorOpen) {
  TLocalTree tree;
  constexpr int kSpare = 32;
  for (int i = 0; i < 3 * kSpare; ++i)
    tree.File("big" + std::to_string(i) + ".bin", std::string(100, 'b'));
  tree.File("sub/ok.txt", "ok"); // walked after every file of the top folder
  TvxFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetMaxResourceSize(10);

  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  struct TLimit {
    rlimit Saved{};
    explicit TLimit(rlim_t soft) {
      getrlimit(RLIMIT_NOFILE, &Saved);
      rlimit low = Saved;
      low.rlim_cur = soft;
      setrlimit(RLIMIT_NOFILE, &low);
    }
    ~TLimit() { setrlimit(RLIMIT_NOFILE, &Saved); }
  };
  {
    const TLimit limit(static_cast<rlim_t>(openDescriptors() + kSpare));
    PublishAndWait(uploader, tree.Path(), Url(server, "/"));
  }
  ExpectUploaded(server, tree, "/", "sub/ok.txt");
  EXPECT_EQ(Outcomes.size(), 1u) << "a refused file reported something: "
                                 << (Outcomes.begin()->second.Errors.empty()
                                         ? ""
                                         : Outcomes.begin()->second.Errors.back());
}

// Whether a destination can be served is judged by each item's URL, which a handler may change.
TEST_F(TPublishTest, EachItemIsJudgedByItsOwnUrl) {
  TLocalTree tree;
  tree.File("a.txt", "a");
  tree.File("b.txt", "b");
  TvxFtpServer server;
  struct TCase {
    std::string Name;
    std::string Destination;
    std::string UrlOfB; // what the handler makes of b.txt's URL
    bool BUploaded;
  };
  const std::vector<TCase> cases = {
      {"unusable run, usable item", "gopher://host/", Url(server, "/fixed/b.txt"), true},
      {"usable run, unusable item", Url(server, "/dest/"), "gopher://host/b.txt", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Outcomes.clear();
    TvxMultiUploader uploader;
    Prepare(uploader, server);
    const auto prepare = uploader.OnPrepareItemToPublish;
    uploader.OnPrepareItemToPublish = [&](TvxMultiUploader* sender, TvxUploadItem* item, bool& canProceed,
                                          bool& handled) {
      if (item->LocalFile() == tree.Path("b.txt"))
        item->SetURL(c.UrlOfB);
      else if (c.BUploaded)
        canProceed = false;
      prepare(sender, item, canProceed, handled);
    };
    PublishAndWait(uploader, tree.Path(), c.Destination);
    if (c.BUploaded) {
      ExpectUploaded(server, tree, "/fixed/", "b.txt");
    } else {
      ExpectUploaded(server, tree, "/dest/", "a.txt");
      ExpectFailed(tree, "b.txt", "The URL scheme \"gopher\" is not supported");
    }
  }
}

// With StopOnFatalErrors a refused login ends the run at its first refusal, and an unreachable
// server leaves the queue unstarted once an item has used its tries on it.
TEST_F(TPublishTest, ARunThatCannotSucceedEndsSoon) {
  TLocalTree tree;
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i)
    tree.File("f" + std::to_string(i) + ".txt", "data");
  TvxFtpServer ftp;
  TvxPyHttpServer http;
  const std::string httpUser = "u";
  struct TCase {
    std::string Name;
    std::string Url;
    std::string User;
    std::string Password;
    int32_t Code;
    bool LoginRefused;
  };
  const TvxRefusingPort refusing;
  const TvxSilentPort silent;
  const std::vector<TCase> cases = {
      {"wrong FTP password", Url(ftp, "/"), ftp.User(), "wrong", 12014, true},
      {"wrong HTTP password", http.Url("/auth/basic/u/right/"), httpUser, "wrong", 401, true},
      {"unknown host", "ftp://" + UnresolvableHost() + "/", ftp.User(), ftp.Password(), 12007, false},
      {"refused port", "ftp://127.0.0.1:" + std::to_string(refusing.Port()) + "/", ftp.User(), ftp.Password(),
       12029, false},
      // Accepts the connection and never says a word: every try times out.
      {"silent FTP server", "ftp://127.0.0.1:" + std::to_string(silent.Port()) + "/", ftp.User(),
       ftp.Password(), 258, false},
      {"HTTP server that never answers a request", http.Url("/stall/"), "", "", 258, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Outcomes.clear();
    http.ClearRequestLog();
    const int loginFailsBefore = ftp.Count("LOGINFAIL");
    TvxMultiUploader uploader;
    Prepare(uploader, c.User, c.Password);
    uploader.SetStopOnFatalErrors(true);
    uploader.SetMaxStartedItems(2);
    uploader.SetTryCount(3);
    uploader.SetReconnectAfter(300);
    uploader.SetTimeOut(c.Code == 258 ? 500 : 2000);
    PublishAndWait(uploader, tree.Path(), c.Url, 30000);

    EXPECT_EQ(uploader.FatalErrorCode(), c.Code) << uploader.FatalError();
    EXPECT_EQ(uploader.FatalErrorKind(),
              c.LoginRefused ? TvxMultiUploader::rcLoginRefused : TvxMultiUploader::rcUnreachable);
    EXPECT_FALSE(uploader.FatalError().empty());
    EXPECT_LE(Outcomes.size(), 2u) << "only the first two items may have started";
    EXPECT_EQ(uploader.UntriedCount(), kFiles - static_cast<int>(Outcomes.size()));
    int failed = 0;
    for (const auto& [file, outcome] : Outcomes) {
      if (outcome.Status != psFailed) continue;
      ++failed;
      EXPECT_EQ(outcome.Codes.back(), c.Code) << file;
    }
    EXPECT_GE(failed, 1);
    if (c.LoginRefused) {
      // No try after the refusal: two items at most, one attempt each (an HTTP attempt sends
      // up to four times while it answers the challenges).
      EXPECT_LE(ftp.Count("LOGINFAIL") - loginFailsBefore, 2);
      const std::string log = http.RequestLog();
      EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2 * 4) << log;
    }
  }
}

// Refusals that may pass keep their retries under the same rule: a login refused after another
// login to the server worked (another account, a full server), a file the server refuses, and a
// server that logs in and then leaves the upload unanswered.
TEST_F(TPublishTest, RefusalsThatMayPassKeepTheirRetries) {
  TLocalTree tree;
  tree.File("first.txt", "logs in"); // the top folder's file comes first
  tree.File("sub/b.txt", "b");
  tree.File("sub/c.txt", "c");
  enum TKind { kLaterLoginsRefused, kStorRefused, kStorUnanswered };
  for (const TKind kind : {kLaterLoginsRefused, kStorRefused, kStorUnanswered}) {
    SCOPED_TRACE(kind == kLaterLoginsRefused ? "later logins refused"
                 : kind == kStorRefused      ? "every STOR refused"
                                             : "every STOR unanswered");
    Outcomes.clear();
    TvxFtpServerOptions options;
    options.RefuseStor = kind == kStorRefused;
    if (kind == kStorUnanswered) {
      options.StallCommand = "STOR";
      options.StallSeconds = 5;
    }
    TvxFtpServer server(options);
    TvxMultiUploader uploader;
    Prepare(uploader, server);
    if (kind == kStorUnanswered) uploader.SetTimeOut(400);
    const bool refuseStor = kind != kLaterLoginsRefused;
    if (!refuseStor) {
      const auto prepare = uploader.OnPrepareItemToPublish;
      uploader.OnPrepareItemToPublish = [&tree, prepare](TvxMultiUploader* sender, TvxUploadItem* item,
                                                         bool& canProceed, bool& handled) {
        prepare(sender, item, canProceed, handled);
        if (item->LocalFile() != tree.Path("first.txt")) item->SetPassword("wrong");
      };
    }
    uploader.SetStopOnFatalErrors(true);
    uploader.SetMaxStartedItems(1);
    uploader.SetTryCount(2);
    uploader.SetReconnectAfter(100);
    PublishAndWait(uploader, tree.Path(), Url(server, "/"));

    EXPECT_EQ(uploader.FatalError(), "");
    EXPECT_EQ(uploader.UntriedCount(), 0);
    EXPECT_EQ(Outcomes.size(), 3u);
    if (refuseStor) {
      EXPECT_EQ(server.WaitForCount("CMD STOR", 3 * 2), 3 * 2);
    } else {
      ExpectUploaded(server, tree, "/", "first.txt");
      // The server logs a refused login only after its reply, so the last one may still be on its way.
      EXPECT_EQ(server.WaitForCount("LOGINFAIL", 2 * 2), 2 * 2);
      ExpectFailed(tree, "sub/b.txt", "");
      ExpectFailed(tree, "sub/c.txt", "");
    }
  }
}

// With EndOnPermanentRefusal a reply that retrying cannot change ends its file at its first
// attempt, and once the first five files of a run end with the same one, the rest are not started;
// replies of the moment keep their retries and the run goes on.
TEST_F(TPublishTest, APermanentRefusalEndsItsFileAtOnceAndTheFirstFiveEndTheRun) {
  TLocalTree tree;
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i)
    tree.File("f" + std::to_string(i) + ".txt", "data");
  TvxFtpServerOptions refusing;
  refusing.RefuseStor = true; // 553 before any data
  TvxFtpServer storRefused(refusing);
  TvxFtpServerOptions full;
  full.DiskFull = true; // 452 after the data
  TvxFtpServer diskFull(full);
  TvxPyHttpServer http;
  struct TCase {
    std::string Name;
    const TvxFtpServer* Ftp; // or the HTTP server
    std::string Url;
    bool Rule;
    bool Permanent;
    std::string Reply;
  };
  const std::vector<TCase> cases = {
      {"FTP 553", &storRefused, Url(storRefused, "/"), true, true, "553"},
      {"FTP 553, the rule off", &storRefused, Url(storRefused, "/"), false, false, "553"},
      {"FTP 452", &diskFull, Url(diskFull, "/"), true, false, "452"},
      {"HTTP 403", nullptr, http.Url("/status/403/"), true, true, "403"},
      {"HTTP 409", nullptr, http.Url("/status/409/"), true, true, "409"},
      {"HTTP 501", nullptr, http.Url("/status/501/"), true, true, "501"},
      {"HTTP 408", nullptr, http.Url("/status/408/"), true, false, "408"},
      {"HTTP 429", nullptr, http.Url("/status/429/"), true, false, "429"},
      {"HTTP 503", nullptr, http.Url("/status/503/"), true, false, "503"},
  };
  constexpr int kTries = 2;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Outcomes.clear();
    http.ClearRequestLog();
    const int storsBefore = c.Ftp ? c.Ftp->Count("CMD STOR") : 0;
    TvxMultiUploader uploader;
    Prepare(uploader, c.Ftp ? c.Ftp->User() : "", c.Ftp ? c.Ftp->Password() : "");
    uploader.SetEndOnPermanentRefusal(c.Rule);
    uploader.SetMaxStartedItems(1); // one file after the other: the count is exact
    uploader.SetTryCount(kTries);
    uploader.SetReconnectAfter(50);
    PublishAndWait(uploader, tree.Path(), c.Url);

    const int started = c.Permanent ? TvxMultiUploader::vxRefusalsThatEndRun : kFiles;
    EXPECT_EQ(static_cast<int>(Outcomes.size()), started);
    EXPECT_EQ(uploader.UntriedCount(), kFiles - started);
    const int sends = started * (c.Permanent ? 1 : kTries);
    if (c.Ftp) {
      EXPECT_EQ(c.Ftp->WaitForCount("CMD STOR", storsBefore + sends) - storsBefore, sends);
    } else {
      const std::string log = http.RequestLog();
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), sends) << log;
    }
    for (const auto& [file, outcome] : Outcomes) {
      EXPECT_EQ(outcome.Status, psFailed) << file;
      ASSERT_FALSE(outcome.Errors.empty()) << file;
      EXPECT_NE(outcome.Errors.back().find(c.Reply), std::string::npos) << outcome.Errors.back();
    }
    if (c.Permanent) {
      EXPECT_EQ(uploader.FatalErrorKind(), TvxMultiUploader::rcRefused);
      EXPECT_NE(uploader.FatalError().find(c.Reply), std::string::npos) << uploader.FatalError();
    } else {
      EXPECT_EQ(uploader.FatalError(), "");
    }
  }
}

// A published file shows the refusals are the files' own (a read-only folder): each still ends at
// once, and every file is tried.
TEST_F(TPublishTest, PermanentRefusalsAfterAPublishedFileEndOnlyTheirOwnFiles) {
  TLocalTree tree;
  tree.File("first.txt", "published"); // the top folder's file comes first
  constexpr int kRefused = 7;
  for (int i = 0; i < kRefused; ++i)
    tree.File("locked/f" + std::to_string(i) + ".txt", "data");
  TvxFtpServerOptions options;
  options.ReadOnlyFolders = {"locked"};
  TvxFtpServer server(options);
  server.MakeDir("/locked");
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetEndOnPermanentRefusal(true);
  uploader.SetStopOnFatalErrors(true);
  uploader.SetMaxStartedItems(1);
  uploader.SetTryCount(3);
  PublishAndWait(uploader, tree.Path(), Url(server, "/"));

  ExpectUploaded(server, tree, "/", "first.txt");
  for (int i = 0; i < kRefused; ++i)
    ExpectFailed(tree, "locked/f" + std::to_string(i) + ".txt", "550");
  EXPECT_EQ(server.WaitForCount("REFUSED STOR 550", kRefused), kRefused);
  EXPECT_EQ(uploader.FatalError(), "");
  EXPECT_EQ(uploader.UntriedCount(), 0);
}

TEST_F(TPublishTest, DoNotGetResourceInfoAsksTheServerNothingAfterwards) {
  TLocalTree tree;
  tree.File("q.txt", "quiet");
  TvxFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetDoNotGetResourceInfo(true);
  int infos = 0;
  uploader.OnGetResourceInfo = [&](TvxMultiInternetControl*, TvxInternetItem*, TvxResourceInfo*) { ++infos; };
  PublishAndWait(uploader, tree.Path(), Url(server, "/"));
  ExpectUploaded(server, tree, "/", "q.txt");
  EXPECT_EQ(infos, 0);
  EXPECT_EQ(server.Count("CMD SIZE") + server.Count("CMD MDTM") + server.Count("CMD RETR"), 0);
}

TEST_F(TPublishTest, KeptAndSharedConnectionsStillDeliverEveryFile) {
  TLocalTree tree;
  for (int i = 0; i < 8; ++i)
    tree.File("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", Pattern(3000, i));
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "control-wide connection" : "KeepConnection");
    TvxFtpServer server;
    TvxMultiUploader uploader;
    TvxInternetConnection connection(nullptr);
    Prepare(uploader, server);
    Outcomes.clear();
    if (shared) {
      uploader.SetConnection(&connection);
    } else {
      const auto prepare = uploader.OnPrepareItemToPublish;
      uploader.OnPrepareItemToPublish = [prepare](TvxMultiUploader* sender, TvxUploadItem* item,
                                                  bool& canProceed, bool& handled) {
        prepare(sender, item, canProceed, handled);
        item->SetKeepConnection(true);
      };
    }
    PublishAndWait(uploader, tree.Path(), Url(server, "/k"));
    for (const auto& entry : tree.Files)
      ExpectUploaded(server, tree, "/k/", entry.first);
    uploader.SetConnection(nullptr);
  }
}

// The commands the server saw on the given folders (remote paths), by verb and folder.
std::map<std::string, std::map<std::string, int>> FolderCommands(const TvxFtpServer& server,
                                                                 const std::set<std::string>& folders) {
  std::map<std::string, std::map<std::string, int>> seen; // verb -> folder -> count
  for (const std::string& event : server.Events()) {
    if (!event.starts_with("CMD ")) continue;
    const size_t space = event.find(' ', 4);
    if (space == std::string::npos) continue;
    std::string arg = event.substr(space + 1);
    if (arg.starts_with(server.Root())) arg.erase(0, server.Root().size()); // the log names local paths
    while (arg.size() > 1 && arg.back() == '/')
      arg.pop_back();
    if (folders.contains(arg)) ++seen[event.substr(4, space - 4)][arg];
  }
  return seen;
}

TEST_F(TPublishTest, ParallelConnectionsCheckAndMakeEachNewFolderOnce) {
  // 8 folders with 4 below each (40 new folders, plus the new target), 3 files in each.
  TLocalTree tree;
  std::set<std::string> folders{"/fresh"};
  for (int top = 0; top < 8; ++top)
    for (int sub = 0; sub < 4; ++sub) {
      const std::string dir = "t" + std::to_string(top) + "/s" + std::to_string(sub);
      folders.insert("/fresh/t" + std::to_string(top));
      folders.insert("/fresh/" + dir);
      for (int f = 0; f < 3; ++f)
        tree.File(dir + "/f" + std::to_string(f) + ".txt", Pattern(500 + f, top * 10 + sub));
    }
  TvxFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetMaxStartedItems(16);
  PublishAndWait(uploader, tree.Path(), Url(server, "/fresh"));
  for (const auto& entry : tree.Files)
    ExpectUploaded(server, tree, "/fresh/", entry.first);

  // Each folder costs one check and one MKD for the whole run, whichever connection needs it
  // first; the others wait for that outcome.
  const auto seen = FolderCommands(server, folders);
  ASSERT_TRUE(seen.contains("MKD"));
  EXPECT_EQ(seen.at("MKD").size(), folders.size()) << "every new folder made";
  int checks = 0;
  for (const auto& [verb, perFolder] : seen) {
    for (const auto& [folder, count] : perFolder) {
      if (verb == "MKD") {
        EXPECT_EQ(count, 1) << folder;
      } else {
        checks += count;
      }
    }
  }
  EXPECT_LE(checks, static_cast<int>(folders.size())) << ::testing::PrintToString(seen);
}

TEST_F(TPublishTest, WaitersOnAFolderInTheMakingEndWithStopOrTheRefusal) {
  TLocalTree tree;
  for (int i = 0; i < 16; ++i)
    tree.File("new/f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
  {
    SCOPED_TRACE("stop while the MKD is held back");
    TvxFtpServerOptions options;
    options.StallCommand = "MKD";
    TvxFtpServer server(options);
    server.MakeDir("/dest");
    TvxMultiUploader uploader;
    Prepare(uploader, server);
    uploader.SetTimeOut(60000); // only Stop may end the held MKD
    uploader.SetMaxStartedItems(16);
    uploader.Publish(tree.Path(), Url(server, "/dest"), true);
    RunMessageLoop({}, 1000); // every item is up and waiting for the one MKD
    uploader.Stop();
    ASSERT_TRUE(RunMessageLoop([&] { return !uploader.IsBusy(); }, 15000)) << "the waiters did not end";
    for (const auto& [file, outcome] : Outcomes)
      EXPECT_EQ(outcome.Status, psTerminated) << file;
  }
  {
    SCOPED_TRACE("the MKD refused");
    Outcomes.clear();
    TvxFtpServerOptions options;
    options.ReadOnlyFolders = {"dest"};
    TvxFtpServer server(options);
    server.MakeDir("/dest");
    TvxMultiUploader uploader;
    Prepare(uploader, server);
    uploader.SetMaxStartedItems(16);
    PublishAndWait(uploader, tree.Path(), Url(server, "/dest"));
    for (const auto& entry : tree.Files)
      ExpectFailed(tree, entry.first, "550");
    EXPECT_FALSE(server.Exists("/dest/new"));
  }
}

TEST_F(TPublishTest, ASparseGigabyteFileArrivesWhole) {
  TLocalTree tree;
  const int64_t size = int64_t(1) << 30;
  const std::string path = tree.Path("sparse.bin");
  {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
    close(fd);
  }
  TvxFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetBatchSize(1 << 20);
  uploader.SetTimeOut(60000);
  PublishAndWait(uploader, tree.Path(), Url(server, "/"), 600000);
  EXPECT_EQ(Of(tree, "sparse.bin").Status, psSuccess);
  const std::string remote = server.LocalPath("/sparse.bin");
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(remote)), size);
  const int fd = open(remote.c_str(), O_RDONLY);
  char head[4] = {}, tail[4] = {};
  EXPECT_EQ(pread(fd, head, 4, 0), 4);
  EXPECT_EQ(pread(fd, tail, 4, size - 4), 4);
  close(fd);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(tail, 4), "tail");
  ASSERT_NE(uploader.UploadList().Items(0)->ResourceInfo(), nullptr);
  EXPECT_EQ(uploader.UploadList().Items(0)->ResourceInfo()->Size(), size);
}

// Twenty thousand uploads leave some 40,000 sockets in TIME_WAIT, which starves other suites
// running beside this one of ports: the full tree runs on request (VX_FULL_SCALE_TESTS=1),
// two thousand files otherwise.
int ManyFolders() {
  const char* full = getenv("VX_FULL_SCALE_TESTS");
  return full && std::string(full) == "1" ? 20 : 2;
}

TEST_F(TPublishTest, ManySmallFilesAllArrive) {
  const int folders = ManyFolders();
  TLocalTree tree;
  for (int d = 0; d < folders; ++d)
    for (int f = 0; f < 1000; ++f) {
      const std::string relative = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      fs::create_directories(tree.Path("d" + std::to_string(d)));
      std::ofstream(tree.Path(relative)) << relative;
    }
  TvxFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetMaxStartedItems(3); // the test server is one process: more sessions only slow it
  uploader.SetDoNotGetResourceInfo(true);
  PublishAndWait(uploader, tree.Path(), Url(server, "/many"), 900000);
  int succeeded = 0;
  for (const auto& entry : Outcomes)
    succeeded += entry.second.Status == psSuccess && entry.second.Completions == 1;
  std::map<std::string, int> errors;
  for (const auto& entry : Outcomes)
    if (!entry.second.Errors.empty()) ++errors[entry.second.Errors.back()];
  EXPECT_EQ(succeeded, folders * 1000) << ::testing::PrintToString(errors);
  EXPECT_EQ(server.ReadFile("/many/d1/f123.txt"), "d1/f123.txt");
  EXPECT_EQ(server.ReadFile("/many/d" + std::to_string(folders - 1) + "/f999.txt"),
            "d" + std::to_string(folders - 1) + "/f999.txt");
}

TEST_F(TPublishTest, ARetryAfterTheDataWentOutReadsTheFileAgainFromItsStart) {
  TLocalTree tree;
  tree.File("again.bin", Pattern(5000, 3));
  TvxFtpServerOptions options;
  options.KeepBytes = 1000; // each attempt sends everything, the server keeps the start and says so
  TvxFtpServer server(options);
  TvxMultiUploader uploader;
  Prepare(uploader, server);
  uploader.SetTryCount(2);
  uploader.SetBatchSize(2048); // several blocks, each read after a seek to its place
  PublishAndWait(uploader, tree.Path(), Url(server, "/"));
  EXPECT_EQ(server.Count("CMD STOR"), 2);
  // The second attempt sent the whole file again: an attempt that read nothing would leave 0 bytes.
  ExpectFailed(tree, "again.bin", "holds 1000 bytes after an upload of 5000 bytes");
}

TEST_F(TPublishTest, StopsAndDestructionAtRandomMomentsLeaveNothingBehind) {
  TLocalTree tree;
  for (int i = 0; i < 30; ++i)
    tree.File("r" + std::to_string(i % 4) + "/f" + std::to_string(i), Pattern(4000 + i * 500, i));
  TvxFtpServerOptions options;
  options.ThrottleBytesPerSecond = 2000000;
  TvxFtpServer server(options);
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Outcomes.clear();
    auto uploader = std::make_unique<TvxMultiUploader>();
    Prepare(*uploader, server);
    // The default tries: after a round cut off mid-transfer, a first attempt on this server now
    // and then meets a connection that was ended under it.
    uploader->SetTryCount(5);
    uploader->Publish(tree.Path(), Url(server, "/r" + std::to_string(round)), true);
    RunMessageLoop({}, std::uniform_int_distribution<uint32_t>(0, 60)(random));
    if (round % 2 == 0) {
      uploader->Stop();
      ASSERT_TRUE(RunMessageLoop([&] { return !uploader->IsBusy(); }, 10000));
      EXPECT_FALSE(uploader->IsPublishing());
      for (const auto& [file, outcome] : Outcomes) {
        EXPECT_EQ(outcome.Completions, 1) << file;
        EXPECT_TRUE(outcome.Status == psSuccess || outcome.Status == psTerminated)
            << file << " ended " << static_cast<int>(outcome.Status) << ": "
            << (outcome.Errors.empty() ? std::string("no error") : outcome.Errors.back());
      }
    }
    uploader.reset(); // while items may still run
  }
}

} // namespace
