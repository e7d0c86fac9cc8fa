#include "transfer/vxDC.h"

#include "base/vxMessages.h"
#include "base/vxStream.h"
#include "servers/FtpServer.h"
#include "transfer/TransferTestSupport.h"
#include "util/vxUriUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What one run of an upload thread reported, all of it seen on this (the owner) thread.
struct TRun {
  std::vector<TvxProcessStatus> Statuses;
  std::vector<std::pair<std::string, int32_t>> Errors;
  std::vector<int64_t> Proceeded;
  std::vector<int32_t> BlockSizes;
  int ResourceInfos = 0;
  int64_t ReportedSize = -1;
  std::string ReportedName;
  double ReportedDate = 0;
  bool OffThread = false;
  bool Terminated = false;

  TvxProcessStatus Final() const { return Statuses.empty() ? psUnknown : Statuses.back(); }
};

std::string Url(const TvxFtpServer& server, const std::string& path, const std::string& account = "") {
  const std::string user = account.empty() ? server.User() + ":" + server.Password() : account;
  return "ftp://" + user + "@127.0.0.1:" + std::to_string(server.Port()) + path;
}

std::string Bytes(size_t count) {
  std::string data(count, '\0');
  for (size_t i = 0; i < count; ++i)
    data[i] = static_cast<char>('a' + (i * 7) % 26);
  return data;
}

// A thread made on this thread with its events recorded into run.
template <class T> std::unique_ptr<T> MakeThreader(const std::string& url, TStream* data, TRun& run) {
  auto threader = std::make_unique<T>(url, data);
  const uint32_t owner = CurrentThreadId();
  auto here = [&run, owner] {
    if (CurrentThreadId() != owner) run.OffThread = true;
  };
  threader->OnStatusChanged = [&run, here](TvxCustomThreader*, TvxProcessStatus status) {
    here();
    run.Statuses.push_back(status);
  };
  threader->OnError = [&run, here](TvxCustomThreader*, const std::string& text, int32_t code) {
    here();
    run.Errors.emplace_back(text, code);
  };
  threader->OnDataItemProceed = [&run, here](TvxCustomThreader*, TvxResourceInfo*, int64_t bytes,
                                             const uint8_t*, int32_t size) {
    here();
    run.Proceeded.push_back(bytes);
    run.BlockSizes.push_back(size);
  };
  threader->OnGetResourceInfo = [&run, here](TvxCustomThreader*, TvxResourceInfo* info) {
    here();
    ++run.ResourceInfos;
    if (info) {
      run.ReportedSize = info->Size();
      run.ReportedName = info->Name();
      run.ReportedDate = info->Date();
    }
  };
  threader->OnTerminate = [&run, here](TThread*) {
    here();
    run.Terminated = true;
  };
  threader->SetTimeOut(10000);
  threader->SetReconnectAfter(20);
  threader->SetPassiveFTPMode(true);
  threader->SetFreeOnTerminate(true);
  return threader;
}

std::unique_ptr<TvxUploadThreader> MakeUpload(const std::string& url, TStream* data, TRun& run) {
  auto threader = MakeThreader<TvxUploadThreader>(url, data, run);
  threader->SetForceRemoteDir(true);
  return threader;
}

// Commands the server saw whose argument is one of args (a command without one logs "").
int CommandsOn(const TvxFtpServer& server, const std::vector<std::string>& args) {
  int count = 0;
  for (const std::string& event : server.Events()) {
    if (!event.starts_with("CMD ")) continue;
    const size_t space = event.find(' ', 4);
    const std::string arg = space == std::string::npos ? "" : event.substr(space + 1);
    for (const std::string& a : args)
      if (arg == a) ++count;
  }
  return count;
}

TEST(ThreadUpload, WritesBlocksIntoNewFoldersAndReportsTheResult) {
  TvxFtpServer server;
  const int32_t batch = 1000;
  const std::string content = Bytes(2 * batch + 100);
  TStringStream data(content);
  TRun run;
  auto threader = MakeUpload(Url(server, "/a/b/c.txt"), &data, run);
  threader->SetBatchSize(batch);
  RunToEnd(std::move(threader));

  EXPECT_EQ(run.Statuses, (std::vector<TvxProcessStatus>{psProcess, psSuccess}));
  EXPECT_TRUE(run.Errors.empty());
  EXPECT_EQ(server.ReadFile("/a/b/c.txt"), content);
  EXPECT_EQ(run.Proceeded, (std::vector<int64_t>{batch, 2 * batch, 2 * batch + 100}));
  EXPECT_EQ(run.BlockSizes, (std::vector<int32_t>{batch, batch, 100}));
  EXPECT_EQ(run.ResourceInfos, 1);
  EXPECT_EQ(run.ReportedSize, static_cast<int64_t>(content.size()));
  EXPECT_EQ(run.ReportedName, "/a/b/c.txt");
  EXPECT_GT(run.ReportedDate, 0);
  EXPECT_FALSE(run.OffThread);
  EXPECT_TRUE(run.Terminated);
  // Created top down, each once.
  EXPECT_EQ(server.Count("CMD MKD"), 2);
  EXPECT_TRUE(server.IsDir("/a/b"));
}

// Counts the size questions, each a system call for a file.
class TSizeCountingStream : public TStringStream {
public:
  using TStringStream::TStringStream;
  int64_t Size() override {
    ++SizeCalls;
    return TStringStream::Size();
  }
  std::atomic<int> SizeCalls{0};
};

TEST(ThreadUpload, TheSizeIsAskedOnceAndAgainOnlyWhereItRunsOut) {
  TvxFtpServer server;
  const int32_t batch = 1000;
  const std::string content = Bytes(2 * batch + 100);
  for (const bool grows : {false, true}) {
    SCOPED_TRACE(grows ? "grows while sent" : "steady");
    TSizeCountingStream data(content);
    TRun run;
    const std::string path = grows ? "/grown.txt" : "/steady.txt";
    auto threader = MakeUpload(Url(server, path), &data, run);
    threader->SetBatchSize(batch);
    if (grows) {
      // Appended while the first block is reported: the upload goes on to the new end.
      const auto proceed = threader->OnDataItemProceed;
      threader->OnDataItemProceed = [&data, proceed](TvxCustomThreader* sender, TvxResourceInfo* info,
                                                     int64_t bytes, const uint8_t* block, int32_t size) {
        proceed(sender, info, bytes, block, size);
        if (bytes != batch) return;
        data.Seek(0, soEnd);
        data.WriteString("tail");
      };
    }
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Final(), psSuccess);
    EXPECT_EQ(server.ReadFile(path), grows ? content + "tail" : content);
    EXPECT_EQ(run.ReportedSize, static_cast<int64_t>(content.size()) + (grows ? 4 : 0));
    // Once for the attempt, once where the known size ran out (the last read already took the
    // tail); not per block.
    EXPECT_EQ(data.SizeCalls.load(), 2);
  }
}

TEST(ThreadUpload, EmptyStreamMakesAnEmptyFileWithoutProgress) {
  TvxFtpServer server;
  TStringStream data;
  TRun run;
  auto threader = MakeUpload(Url(server, "/empty.txt"), &data, run);
  threader->SetDoNotGetResourceInfo(true);
  RunToEnd(std::move(threader));
  EXPECT_EQ(run.Final(), psSuccess);
  EXPECT_TRUE(server.Exists("/empty.txt"));
  EXPECT_EQ(server.ReadFile("/empty.txt"), "");
  EXPECT_TRUE(run.Proceeded.empty());
  EXPECT_EQ(run.ResourceInfos, 0); // not asked for
}

TEST(ThreadUpload, NamesAreTakenDecodedFromTheUrl) {
  TvxFtpServer server;
  TStringStream data("x");
  TRun run;
  RunToEnd(MakeUpload(Url(server, "/my%20dir/a%25b%23c.txt"), &data, run));
  EXPECT_EQ(run.Final(), psSuccess);
  EXPECT_EQ(server.ReadFile("/my dir/a%b#c.txt"), "x");
}

size_t ThreadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// The owner may end the process as soon as it is told a thread is done; the action thread of the
// thread's own connection must be gone by then, or it ends during the exit and loses its state.
TEST(ThreadUpload, ItsOwnConnectionIsClosedBeforeTheEndIsReported) {
  TvxFtpServer server;
  {
    // A first upload brings up what the process keeps for all of them (the shared watchdog).
    TStringStream first("x");
    TRun firstRun;
    RunToEnd(MakeUpload(Url(server, "/first.txt"), &first, firstRun));
  }
  TStringStream data("x");
  TRun run;
  auto threader = MakeUpload(Url(server, "/x.txt"), &data, run);
  size_t atTheEnd = 0;
  // Threads parked for reuse run nothing: they do not count.
  const auto running = [] { return ThreadsOfThisProcess() - static_cast<size_t>(ParkedThreadCount()); };
  threader->OnTerminate = [&](TThread*) { atTheEnd = running(); };
  std::thread([] {}).join(); // a sanitizer's helper thread comes with the first thread made
  const size_t before = running();
  RunToEnd(std::move(threader));
  EXPECT_EQ(run.Final(), psSuccess);
  EXPECT_EQ(atTheEnd, before + 1) << "only the ending thread itself may still run";
}

TEST(ThreadUpload, FoldersKnownFromEarlierUploadsCostNothingOnTheWire) {
  TvxFtpServer server;
  auto cache = std::make_shared<TvxRemoteDirCache>();
  // The server logs the local paths that commands resolve to.
  std::vector<std::string> dirArgs;
  for (const std::string dir : {"/a", "/a/b"}) {
    dirArgs.push_back(server.LocalPath(dir));
    dirArgs.push_back(server.LocalPath(dir) + "/");
  }
  for (const std::string name : {"/a/b/1.txt", "/a/b/2.txt"}) {
    TStringStream data(name);
    TRun run;
    auto threader = MakeUpload(Url(server, name), &data, run);
    threader->SetRemoteDirCache(cache);
    const int before = CommandsOn(server, dirArgs);
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Final(), psSuccess) << name;
    EXPECT_EQ(server.ReadFile(name), name);
    const int onTheWire = CommandsOn(server, dirArgs) - before;
    if (name == std::string("/a/b/1.txt"))
      EXPECT_GT(onTheWire, 0) << ::testing::PrintToString(server.Events())
                              << ::testing::PrintToString(dirArgs);
    else
      EXPECT_EQ(onTheWire, 0);
  }
  // A folder removed behind the cache's back: the failed open forgets it and the retry makes it.
  std::filesystem::remove_all(server.LocalPath("/a"));
  TStringStream data("again");
  TRun run;
  auto threader = MakeUpload(Url(server, "/a/b/3.txt"), &data, run);
  threader->SetRemoteDirCache(cache);
  RunToEnd(std::move(threader));
  EXPECT_EQ(run.Final(), psSuccess);
  EXPECT_EQ(server.ReadFile("/a/b/3.txt"), "again");
}

TEST(ThreadUpload, FailuresAreRetriedAndOnlyTheLastIsReported) {
  struct Case {
    const char* Name;
    TvxFtpServerOptions Options;
    int32_t TryCount;
    bool ForceDir;
    int Stores; // STOR commands the server should see
  };
  TvxFtpServerOptions refuse;
  refuse.RefuseStor = true;
  TvxFtpServerOptions full;
  full.DiskFull = true;
  const Case cases[] = {
      {"refused three times", refuse, 3, true, 3},
      {"no retries with TryCount 0", refuse, 0, true, 1},
      {"missing folder without ForceRemoteDir", {}, 2, false, 2},
      // The server refuses the file only at its end: that must not pass for a success.
      {"disk full at the end", full, 1, true, 1},
  };
  for (const Case& c : cases) {
    TvxFtpServer server(c.Options);
    TStringStream data(Bytes(5000));
    TRun run;
    auto threader = MakeUpload(Url(server, "/missing/f.bin"), &data, run);
    threader->SetTryCount(c.TryCount);
    threader->SetForceRemoteDir(c.ForceDir);
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Statuses, (std::vector<TvxProcessStatus>{psProcess, psFailed})) << c.Name;
    ASSERT_EQ(run.Errors.size(), 1u) << c.Name;
    EXPECT_NE(run.Errors[0].second, 0) << c.Name << ": " << run.Errors[0].first;
    EXPECT_EQ(server.Count("CMD STOR"), c.Stores) << c.Name;
    EXPECT_EQ(run.ResourceInfos, 0) << c.Name;
  }
}

TEST(ThreadUpload, AStalledServerGivesTheRequestTimeout) {
  // Held back: the answer to the upload command, or the final answer after the last block (which
  // the close of the remote file waits for).
  for (const bool finalReply : {false, true}) {
    TvxFtpServerOptions stall;
    if (finalReply)
      stall.StallFinalReply = true;
    else
      stall.StallCommand = "STOR";
    TvxFtpServer server(stall);
    TStringStream data("data");
    TRun run;
    auto threader = MakeUpload(Url(server, "/f.txt"), &data, run);
    threader->SetTimeOut(300);
    threader->SetTryCount(2);
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Final(), psFailed) << finalReply;
    ASSERT_EQ(run.Errors.size(), 1u) << finalReply;
    EXPECT_EQ(run.Errors[0], (std::pair<std::string, int32_t>{"Request timeout", 258})) << finalReply;
  }
}

TEST(ThreadUpload, AnUnusableUrlFailsBeforeAnyAttempt) {
  TvxFtpServer server;
  TStringStream data("x");
  for (const bool clear : {true, false}) {
    TRun run;
    auto threader = MakeUpload(clear ? Url(server, "/x.txt") : "gopher://127.0.0.1/x", &data, run);
    threader->OnUrlParsing = [clear](TvxCustomThreader*, TvxUrlParser& parser) {
      if (clear) parser.Clear();
    };
    threader->SetTryCount(5);
    threader->SetReconnectAfter(5000); // a retry would show as a long run
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Statuses, (std::vector<TvxProcessStatus>{psProcess, psFailed}));
    EXPECT_EQ(run.Errors.size(), 1u);
  }
  EXPECT_EQ(server.Count("LOGIN"), 0);
}

TEST(ThreadUpload, TheAccountSetWhileParsingWins) {
  TvxFtpServer server;
  TStringStream data("account");
  TRun run;
  auto threader = MakeUpload(Url(server, "/acc.txt", "nobody:wrong"), &data, run);
  threader->OnUrlParsing = [&](TvxCustomThreader*, TvxUrlParser& parser) {
    parser.SetUser(server.User());
    parser.SetPassword(server.Password());
  };
  RunToEnd(std::move(threader));
  EXPECT_EQ(run.Final(), psSuccess);
  EXPECT_EQ(server.ReadFile("/acc.txt"), "account");
}

TEST(ThreadInfo, LearnsSizeAndDateOfARemoteFileWithoutMovingIt) {
  TvxFtpServer server;
  server.WriteFile("/docs/r.txt", "12345");
  TRun run;
  RunToEnd(MakeThreader<TvxCustomThreader>(Url(server, "/docs/r.txt"), nullptr, run));
  EXPECT_EQ(run.Statuses, (std::vector<TvxProcessStatus>{psProcess, psSuccess}));
  EXPECT_EQ(run.ReportedSize, 5);
  EXPECT_EQ(run.ReportedName, "/docs/r.txt");
  EXPECT_GT(run.ReportedDate, 0);
  EXPECT_EQ(server.Count("CMD RETR"), 0); // the data itself is never fetched

  TRun missing;
  auto threader = MakeThreader<TvxCustomThreader>(Url(server, "/docs/none.txt"), nullptr, missing);
  threader->SetTryCount(1);
  RunToEnd(std::move(threader));
  EXPECT_EQ(missing.Final(), psFailed);
  EXPECT_EQ(missing.Errors.size(), 1u);
  EXPECT_EQ(missing.ResourceInfos, 0);
}

// ---- Stopping ------------------------------------------------------------------------------

// Starts an upload, lets it run for delay while delivering its events, stops it and waits.
TRun StopAfter(const TvxFtpServer& server, std::chrono::milliseconds delay, TStream& data, int32_t tryCount,
               bool* ended = nullptr) {
  TRun run;
  auto owned = MakeUpload(Url(server, "/big.bin"), &data, run);
  owned->SetTryCount(tryCount);
  owned->SetReconnectAfter(60000); // a pause that Stop has to cut short
  owned->SetTimeOut(60000);        // and a stalled call that Stop has to cancel
  TvxUploadThreader* const threader = owned.release();
  threader->Start();
  RunMessageLoop([&] { return run.Terminated; }, static_cast<uint32_t>(delay.count()));
  // Still alive only while its terminate handler has not run: once it has, the thread frees itself.
  if (!run.Terminated) {
    threader->Stop();
    threader->WaitForEnd();
  }
  ProcessMessages();
  if (ended) *ended = run.Terminated;
  return run;
}

TEST(ThreadStop, EndsTerminatedInTheMiddleOfAFileOfAStalledCallOrOfAPause) {
  TvxFtpServerOptions slow;
  slow.ThrottleBytesPerSecond = 256 * 1024;
  TvxFtpServerOptions stalled;
  stalled.StallCommand = "STOR";
  TvxFtpServerOptions refused; // fails at once, then pauses a minute before the next attempt
  refused.RefuseStor = true;
  TvxFtpServerOptions unfinished; // the final answer after the data is held back
  unfinished.StallFinalReply = true;
  const std::pair<const char*, TvxFtpServerOptions> cases[] = {{"large file", slow},
                                                               {"stalled STOR", stalled},
                                                               {"pause between attempts", refused},
                                                               {"stalled final reply", unfinished}};
  for (const auto& [name, options] : cases) {
    TvxFtpServer server(options);
    TStringStream data(Bytes(8 * 1024 * 1024));
    for (const int32_t tries : {1, 5}) {
      if (options.RefuseStor && tries == 1) continue; // no pause without a second try
      const auto started = std::chrono::steady_clock::now();
      const TRun run = StopAfter(server, 400ms, data, tries);
      // The time-out and the pause are a minute: a run that waited for them was not cancelled.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << name;
      EXPECT_EQ(run.Final(), psTerminated) << name << ", tries " << tries;
      EXPECT_TRUE(run.Errors.empty()) << name << ": " << run.Errors.front().first;
    }
  }
}

TEST(ThreadStop, StoppingAtAnyMomentEndsCleanly) {
  TvxFtpServer server;
  TStringStream data(Bytes(256 * 1024));
  for (const int ms : {0, 1, 3, 7, 15, 30, 60}) {
    const TRun run = StopAfter(server, std::chrono::milliseconds(ms), data, 3);
    EXPECT_TRUE(run.Final() == psTerminated || run.Final() == psSuccess) << ms << " ms: " << run.Final();
    EXPECT_TRUE(run.Errors.empty()) << ms << " ms";
  }
}

TEST(ThreadStop, AThreadWaitingForAFolderAnotherIsMakingEndsWhenStoppedOrTakesItsTurn) {
  TvxFtpServer server;
  auto cache = std::make_shared<TvxRemoteDirCache>();
  const std::string key = "ftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port());
  // "w": the folder as the FTP commands name it, below the login folder.
  ASSERT_EQ(cache->Claim(key, "w", [] { return false; }), TvxRemoteDirCache::dcMine) << "held by the test";
  TStringStream data("x");
  for (const bool stop : {true, false}) {
    TRun run;
    auto owned = MakeUpload(Url(server, "/w/x.txt"), &data, run);
    owned->SetRemoteDirCache(cache);
    TvxUploadThreader* const threader = owned.release();
    threader->Start();
    RunMessageLoop([&] { return run.Terminated; }, 300); // by then it waits for the test's claim
    EXPECT_FALSE(run.Terminated);
    if (stop) {
      threader->Stop();
    } else {
      cache->Settle(key, "w", false); // the claim passes on: the thread makes the folder itself
    }
    threader->WaitForEnd();
    ProcessMessages();
    EXPECT_EQ(run.Final(), stop ? psTerminated : psSuccess) << (stop ? "stopped" : "settled");
  }
  EXPECT_TRUE(server.IsDir("/w"));
  EXPECT_EQ(server.ReadFile("/w/x.txt"), "x");
}

// ---- Connections handed to threads ----------------------------------------------------------

TEST(ThreadConnection, KeptSessionAndConnectionServeTheNextThread) {
  TvxFtpServer server;
  TvxInternetConnection connection;
  TvxInternetAction* session = nullptr;
  TvxInternetAction* connect = nullptr;
  for (const std::string name : {"/k1.txt", "/k2.txt"}) {
    TStringStream data(name);
    TRun run;
    auto threader = MakeUpload(Url(server, name), &data, run);
    threader->SetKeepConnection(true);
    threader->SetConnection(&connection);
    RunToEnd(std::move(threader));
    EXPECT_EQ(run.Final(), psSuccess) << name;
    EXPECT_EQ(server.ReadFile(name), name);
    // Only the session and the connection stay; the second thread found and reused them.
    EXPECT_EQ(connection.ActionCount(), 2);
    if (!session) {
      session = connection.FindAction<TvxInternetOpenAction>();
      connect = connection.FindAction<TvxConnectAction>();
    }
    EXPECT_EQ(connection.FindAction<TvxInternetOpenAction>(), session);
    EXPECT_EQ(connection.FindAction<TvxConnectAction>(), connect);
  }
}

TEST(ThreadConnection, AFailedAttemptKeepsNothing) {
  // Its session or connection may be what failed: the retry starts afresh.
  TvxFtpServerOptions refuse;
  refuse.RefuseStor = true;
  TvxFtpServer server(refuse);
  TvxInternetConnection connection;
  TStringStream data("x");
  TRun run;
  auto threader = MakeUpload(Url(server, "/f.txt"), &data, run);
  threader->SetKeepConnection(true);
  threader->SetConnection(&connection);
  threader->SetTryCount(2);
  RunToEnd(std::move(threader));
  EXPECT_EQ(run.Final(), psFailed);
  EXPECT_EQ(connection.ActionCount(), 0);
}

// Runs count uploads at once on one connection, optionally stopping all of them after stopAfter.
std::vector<TRun> RunShared(const TvxFtpServer& server, TvxInternetConnection& shared, int count,
                            std::chrono::milliseconds stopAfter = -1ms) {
  std::vector<std::unique_ptr<TStringStream>> streams;
  std::vector<TRun> runs(count);
  std::vector<TvxUploadThreader*> threads;
  for (int i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<TStringStream>(Bytes(20000 + i)));
    auto threader =
        MakeUpload(Url(server, "/shared/" + std::to_string(i) + ".bin"), streams.back().get(), runs[i]);
    threader->SetBatchSize(4096);
    threader->SetConnection(&shared);
    threads.push_back(threader.release());
  }
  for (TvxUploadThreader* t : threads)
    t->Start();
  auto allEnded = [&] {
    for (const TRun& r : runs)
      if (!r.Terminated) return false;
    return true;
  };
  if (stopAfter >= 0ms) {
    RunMessageLoop(allEnded, static_cast<uint32_t>(stopAfter.count()));
    for (int i = 0; i < count; ++i)
      if (!runs[i].Terminated) threads[i]->Stop(); // alive until its terminate handler ran here
  }
  for (int i = 0; i < 3000 && !allEnded(); ++i)
    RunMessageLoop(allEnded, 10);
  EXPECT_TRUE(allEnded());
  ProcessMessages();
  return runs;
}

TEST(ThreadConnection, ThreadsSharingOneConnectionStayApart) {
  TvxFtpServer server;
  TvxInternetConnection shared;
  const std::vector<TRun> runs = RunShared(server, shared, 4);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].Final(), psSuccess)
        << i << ": " << (runs[i].Errors.empty() ? "" : runs[i].Errors[0].first);
    EXPECT_EQ(server.ReadFile("/shared/" + std::to_string(i) + ".bin"), Bytes(20000 + i)) << i;
  }
  EXPECT_EQ(shared.ActionCount(), 0);
}

TEST(ThreadConnection, StoppingThreadsThatShareAConnectionAtAnyMoment) {
  TvxFtpServer server;
  TvxInternetConnection shared;
  for (const int ms : {0, 2, 5, 10, 20, 40}) {
    for (const TRun& run : RunShared(server, shared, 4, std::chrono::milliseconds(ms))) {
      EXPECT_TRUE(run.Final() == psTerminated || run.Final() == psSuccess) << ms << " ms: " << run.Final();
      EXPECT_TRUE(run.Errors.empty()) << ms << " ms: " << run.Errors.front().first;
    }
  }
  EXPECT_EQ(shared.ActionCount(), 0);
}

} // namespace
