// Cancellation from another thread, the process-wide connection cache and many threads at once.

#include "inet/FtpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct TCancelCase {
  const char* Name;
  std::function<void(TvxFtpServerOptions&)> Stall;
  // Runs the blocked call on the worker thread; returns whether it succeeded.
  std::function<bool(HINTERNET session, HINTERNET connect, const TvxFtpServer&)> Call;
  bool CloseConnectRatherThanSession;
};

HINTERNET OpenedForWriting(HINTERNET connect) {
  return FtpOpenFileA(connect, "/stalled.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
}

// Each case stalls the server at one step; a close from another thread must end the blocked call with the
// cancelled code, and leave the handles unusable.
TEST(FtpCancel, CloseFromAnotherThreadEndsTheBlockedCall) {
  const TCancelCase cases[] = {
      {"login", [](TvxFtpServerOptions& o) { o.StallCommand = "PASS"; },
       [](HINTERNET session, HINTERNET, const TvxFtpServer& server) {
         return ConnectTo(session, server) != 0;
       },
       false},
      {"MKD", [](TvxFtpServerOptions& o) { o.StallCommand = "MKD"; },
       [](HINTERNET, HINTERNET connect, const TvxFtpServer&) { return FtpCreateDirectoryA(connect, "/d"); },
       false},
      {"MLST", [](TvxFtpServerOptions& o) { o.StallCommand = "MLST"; },
       [](HINTERNET, HINTERNET connect, const TvxFtpServer&) {
         WIN32_FIND_DATAA data;
         return FtpFindFirstFileA(connect, "/x", &data, 0, 1) != 0;
       },
       true},
      {"STOR accepted", [](TvxFtpServerOptions& o) { o.StallCommand = "STOR"; },
       [](HINTERNET, HINTERNET connect, const TvxFtpServer&) { return OpenedForWriting(connect) != 0; },
       true},
      {"final 226", [](TvxFtpServerOptions& o) { o.StallFinalReply = true; },
       [](HINTERNET, HINTERNET connect, const TvxFtpServer&) {
         HINTERNET file = OpenedForWriting(connect);
         uint32_t n = 0;
         if (!file || !InternetWriteFile(file, "abc", 3, &n)) return true; // not the step under test
         return InternetCloseHandle(file);
       },
       false},
      {"write to a slow server", [](TvxFtpServerOptions& o) { o.ThrottleBytesPerSecond = 16384; },
       [](HINTERNET, HINTERNET connect, const TvxFtpServer&) {
         HINTERNET file = OpenedForWriting(connect);
         if (!file) return true;
         const std::string block(1 << 20, 'w');
         uint32_t n = 0;
         for (int i = 0; i < 64; ++i)
           if (!InternetWriteFile(file, block.data(), uint32_t(block.size()), &n)) return false;
         return true;
       },
       true},
  };
  for (const TCancelCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxFtpServerOptions options;
    c.Stall(options);
    TvxFtpServer server(options);
    HINTERNET session = OpenTestSession();
    HINTERNET connect = std::string(c.Name) == "login" ? 0 : ConnectTo(session, server);
    ASSERT_TRUE(std::string(c.Name) == "login" || connect != 0) << GetLastError();

    std::promise<std::pair<bool, uint32_t>> outcome;
    std::thread worker([&] {
      const bool ok = c.Call(session, connect, server);
      outcome.set_value({ok, GetLastError()});
    });
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(300ms), std::future_status::timeout) << "the call did not block";
    EXPECT_TRUE(InternetCloseHandle(c.CloseConnectRatherThanSession && connect ? connect : session));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the call was not cancelled";
    worker.join();
    const auto [ok, error] = future.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
    if (connect) {
      EXPECT_FALSE(FtpCreateDirectoryA(connect, "/after"));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    InternetCloseHandle(session);
  }
}

TEST(FtpCancel, ClosingAnIdleUploadAbandonsItWhenTheSessionGoes) {
  TvxFtpServer server;
  HINTERNET session = OpenTestSession();
  HINTERNET connect = ConnectTo(session, server);
  HINTERNET file = OpenedForWriting(connect);
  ASSERT_NE(file, 0u);
  uint32_t n = 0;
  ASSERT_TRUE(InternetWriteFile(file, "partial", 7, &n));
  // Closing the session (not the file) abandons the upload instead of finishing it.
  EXPECT_TRUE(InternetCloseHandle(session));
  EXPECT_FALSE(InternetCloseHandle(file));
  EXPECT_EQ(server.WaitForCount("DISCONNECT", 1), 1);
}

// The connection cache: a new connect reuses an idle logged-in control connection of the same account.
TEST(FtpConnectionCache, NewConnectsReuseTheLoggedInConnection) {
  TvxFtpServer server;
  TFtpHandle session(OpenTestSession());
  for (int i = 0; i < 5; ++i) {
    TFtpHandle connect(ConnectTo(session, server));
    ASSERT_NE(connect.Get(), 0u) << GetLastError();
    ASSERT_TRUE(UploadFile(connect, "/f" + std::to_string(i), "content " + std::to_string(i)))
        << GetLastError();
  }
  EXPECT_EQ(server.WaitForCount("LOGIN ", 1), 1);
  EXPECT_EQ(server.ReadFile("/f4"), "content 4");

  // Another session reuses it as well; a wrong password never gets it.
  TFtpHandle other(OpenTestSession());
  TFtpHandle again(ConnectTo(other, server));
  ASSERT_NE(again.Get(), 0u);
  again.Reset();
  const std::string wrong = "not-the-password";
  EXPECT_EQ(ConnectTo(other, server, true, &wrong), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);
  EXPECT_EQ(server.WaitForCount("LOGINFAIL", 1), 1);
  EXPECT_EQ(server.Count("LOGIN "), 1);
}

// An option set after the login, on the connect or on the session above it, changes what the connection
// was made under: it is not parked, and the next connect of the first account logs in afresh.
TEST(FtpConnectionCache, AnOptionSetAfterTheLoginKeepsTheConnectionFromThePool) {
  for (const bool onSession : {false, true}) {
    SCOPED_TRACE(onSession ? "on the session" : "on the connect");
    TvxFtpServer server;
    {
      TFtpHandle session(OpenTestSession());
      TFtpHandle connect(ConnectTo(session, server));
      ASSERT_NE(connect.Get(), 0u) << GetLastError();
      ASSERT_TRUE(UploadFile(connect, "/f", "content")) << GetLastError();
      char account[] = "proxy-account";
      ASSERT_TRUE(InternetSetOptionA(onSession ? session.Get() : connect.Get(),
                                     INTERNET_OPTION_PROXY_USERNAME, account, sizeof account - 1));
    }
    TFtpHandle session(OpenTestSession());
    TFtpHandle connect(ConnectTo(session, server));
    ASSERT_NE(connect.Get(), 0u) << GetLastError();
    EXPECT_EQ(server.WaitForCount("LOGIN ", 2), 2);
  }
}

TEST(FtpConnectionCache, KeepsAtMostThePerServerLimitOpen) {
  uint32_t saved = 0, length = sizeof saved;
  ASSERT_TRUE(InternetQueryOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &saved, &length));
  uint32_t limit = 2;
  ASSERT_TRUE(InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof limit));
  {
    TvxFtpServer server;
    TFtpHandle session(OpenTestSession());
    std::vector<std::unique_ptr<TFtpHandle>> connects;
    for (int i = 0; i < 5; ++i) {
      connects.push_back(std::make_unique<TFtpHandle>(ConnectTo(session, server)));
      ASSERT_NE(connects.back()->Get(), 0u);
    }
    // Every connect still works, logging in again where its connection was let go.
    for (auto& c : connects)
      EXPECT_TRUE(FtpCreateDirectoryA(*c, ("/d" + std::to_string(c->Get())).c_str()));
    connects.clear();
    EXPECT_LE(server.OpenConnections(), 2);
    EXPECT_GE(server.OpenConnections(), 1);
  }
  InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &saved, sizeof saved);
}

// Where a stored copy departs from what was sent, and what the server saw, to tell a lost block
// from a mixed-up transfer.
std::string DescribeDifference(const std::string& name, const std::string& stored, const std::string& sent,
                               const TvxFtpServer& server) {
  const auto [at, unused] = std::mismatch(stored.begin(), stored.end(), sent.begin(), sent.end());
  return name + ": " + std::to_string(stored.size()) + " bytes stored of " + std::to_string(sent.size()) +
         ", first difference at " + std::to_string(at - stored.begin()) +
         "; server events: " + ::testing::PrintToString(server.Events());
}

// Sets the process's per-server connection limit for one test.
class TConnsPerServer {
public:
  explicit TConnsPerServer(uint32_t limit) {
    uint32_t length = sizeof Saved_;
    InternetQueryOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &Saved_, &length);
    InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof limit);
  }
  ~TConnsPerServer() { InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &Saved_, sizeof Saved_); }

private:
  uint32_t Saved_ = 0;
};

// Threads that connect, upload one file and close, over and over: a closed connect parks its logged-in
// connection and the next connect on any thread takes it, so logins stay far fewer than files, and no
// connection ever carries two threads' transfers (every file arrives as sent).
TEST(FtpConnectionCache, ParallelConnectsTakeParkedConnections) {
  const TConnsPerServer limit(5);
  TvxFtpServer server;
  constexpr int Threads = 5, FilesPerThread = 40;
  auto contentOf = [](int t, int i) {
    return std::string(500 + 97 * i, char('a' + t)) + "/" + std::to_string(t) + "_" + std::to_string(i);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      TFtpHandle session(OpenTestSession());
      for (int i = 0; i < FilesPerThread; ++i) {
        TFtpHandle connect(ConnectTo(session, server, i % 3 != 0));
        ASSERT_NE(connect.Get(), 0u) << GetLastError();
        const std::string name = "/m" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_TRUE(UploadFile(connect, name, contentOf(t, i), 300)) << name << ": " << GetLastError();
      }
    });
  for (auto& t : threads)
    t.join();
  for (int t = 0; t < Threads; ++t)
    for (int i = 0; i < FilesPerThread; ++i) {
      const std::string name = "/m" + std::to_string(t) + "_" + std::to_string(i);
      const std::string stored = server.ReadFile(name), sent = contentOf(t, i);
      EXPECT_TRUE(stored == sent) << DescribeDifference(name, stored, sent, server);
    }
  // Passive and active connections are parked apart; each thread needs about one of each.
  EXPECT_LE(server.Count("LOGIN "), Threads * FilesPerThread / 4);
}

// A parked connection that the server has since closed is no failure: the next connect logs in afresh.
TEST(FtpConnectionCache, AParkedConnectionTheServerClosedIsReplaced) {
  TvxFtpServerOptions options;
  options.IdleTimeoutSeconds = 0.5;
  TvxFtpServer server(options);
  TFtpHandle session(OpenTestSession());
  {
    TFtpHandle connect(ConnectTo(session, server));
    ASSERT_NE(connect.Get(), 0u) << GetLastError();
    ASSERT_TRUE(UploadFile(connect, "/before", "one")) << GetLastError();
  }
  ASSERT_EQ(server.WaitForCount("DISCONNECT", 1, 10000), 1) << "the server never closed the idle connection";
  TFtpHandle connect(ConnectTo(session, server));
  ASSERT_NE(connect.Get(), 0u) << GetLastError();
  ASSERT_TRUE(UploadFile(connect, "/after", "two")) << GetLastError();
  EXPECT_EQ(server.ReadFile("/after"), "two");
  EXPECT_EQ(server.Count("LOGIN "), 2);
}

// A parked connection goes only to a connect made under the same settings: another account, another
// data connection mode or other security flags log in on their own, and the parked one stays for its kind.
TEST(FtpConnectionCache, ParkedConnectionsGoOnlyToTheSameKey) {
  struct TCase {
    const char* Name;
    bool Passive;
    std::string User;
    uint32_t SecurityFlags;
  };
  const TCase cases[] = {
      {"another account", true, "user0", 0},
      {"active mode", false, "tester", 0},
      {"relaxed security flags", true, "tester", SECURITY_FLAG_IGNORE_UNKNOWN_CA},
  };
  const TCase plain{"plain", true, "tester", 0};
  auto sessionFor = [](const TCase& how) {
    HINTERNET session = OpenTestSession();
    uint32_t flags = how.SecurityFlags;
    if (flags) InternetSetOptionA(session, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    return session;
  };
  for (const TCase& c : cases)
    for (const auto& [parker, taker] : {std::pair{&plain, &c}, std::pair{&c, &plain}}) {
      SCOPED_TRACE(std::string(parker->Name) + " parked, " + taker->Name + " connects");
      TvxFtpServerOptions options;
      options.ExtraUsers = 1;
      TvxFtpServer server(options);
      auto connectAs = [&](HINTERNET session, const TCase& how) {
        return InternetConnectA(session, "127.0.0.1", server.Port(), how.User.c_str(),
                                server.Password().c_str(), INTERNET_SERVICE_FTP,
                                how.Passive ? INTERNET_FLAG_PASSIVE : 0, 1);
      };
      TFtpHandle parkerSession(sessionFor(*parker)), takerSession(sessionFor(*taker));
      {
        TFtpHandle parked(connectAs(parkerSession, *parker));
        ASSERT_NE(parked.Get(), 0u) << GetLastError();
      }
      TFtpHandle taking(connectAs(takerSession, *taker));
      ASSERT_NE(taking.Get(), 0u) << GetLastError();
      EXPECT_EQ(server.WaitForCount("LOGIN ", 2), 2);
      EXPECT_EQ(server.Count("LOGIN " + taker->User), parker->User == taker->User ? 2 : 1);
      // The parked connection stayed for its own kind.
      TFtpHandle again(connectAs(parkerSession, *parker));
      ASSERT_NE(again.Get(), 0u) << GetLastError();
      EXPECT_EQ(server.WaitForCount("LOGIN ", 3, 500), 2);
    }
}

// Twenty threads, each with its own session, connect, upload and close loop. The work is a fixed
// number of uploads, not what fits in a time window, so a loaded machine only makes it slower; the
// start gate makes all threads begin together, so the sessions overlap whatever the load.
TEST(FtpStress, TwentyThreadsUploadInParallel) {
  constexpr int Threads = 20, UploadsPerThread = 3;
  TvxFtpServer server;
  uint32_t limit = 10;
  InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof limit);
  const auto nameOf = [](int t, int i) { return "/t" + std::to_string(t) + "_" + std::to_string(i); };
  // Files of two blocks of 700 bytes, each a different length and letter.
  const auto contentOf = [](int t, int i) { return std::string(1000 + 37 * i, char('a' + t)); };
  std::atomic<int> uploads{0};
  std::latch start(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < UploadsPerThread; ++i) {
        TFtpHandle session(OpenTestSession());
        TFtpHandle connect(ConnectTo(session, server, t % 2 == 0));
        if (!connect || !UploadFile(connect, nameOf(t, i), contentOf(t, i), 700)) {
          ADD_FAILURE() << "thread " << t << " iteration " << i << ": " << GetLastError();
          return;
        }
        ++uploads;
      }
    });
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(uploads.load(), Threads * UploadsPerThread);
  for (int t = 0; t < Threads; ++t)
    for (int i = 0; i < UploadsPerThread; ++i)
      EXPECT_EQ(server.ReadFile(nameOf(t, i)), contentOf(t, i)) << nameOf(t, i);
  // One login per connect at most: a connect keeps its control connection for all its operations.
  EXPECT_LE(server.Count("LOGIN "), uploads.load());
}

// The uploader's pattern against slow and quick servers, passive and active: a few threads, each with
// its own session, uploading files of several blocks; halfway through each file a second connect
// uploads another file, so the cache must hand out an idle connection and never the busy one. Every
// reply of the slow server comes 20 ms late; a one-second server-response time-out fails any wait for
// a reply that stalls (a delayed banner once waited a second) instead of letting it slow the run.
TEST(FtpStress, ParallelBlockUploadsWithASecondConnectMidTransfer) {
  struct TCase {
    bool Passive;
    int ReplyDelayMs;
  };
  for (const TCase c : {TCase{false, 0}, TCase{true, 0}, TCase{false, 20}, TCase{true, 20}}) {
    SCOPED_TRACE(std::string(c.Passive ? "passive" : "active") + ", reply delay " +
                 std::to_string(c.ReplyDelayMs));
    TvxFtpServerOptions options;
    options.ReplyDelayMs = c.ReplyDelayMs;
    TvxFtpServer server(options);
    const std::string content = std::string(20000, 'c') + "end";
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        TFtpHandle session(OpenTestSession());
        uint32_t timeout = 1000;
        ASSERT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
        for (int i = 0; i < 2; ++i) {
          const std::string name = "/p" + std::to_string(t) + "_" + std::to_string(i);
          TFtpHandle first(ConnectTo(session, server, c.Passive));
          ASSERT_NE(first.Get(), 0u) << GetLastError();
          TFtpHandle file(FtpOpenFileA(first, name.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1));
          ASSERT_NE(file.Get(), 0u) << GetLastError();
          uint32_t written = 0;
          ASSERT_TRUE(InternetWriteFile(file, content.data(), 8192, &written)) << GetLastError();
          {
            TFtpHandle second(ConnectTo(session, server, c.Passive));
            ASSERT_NE(second.Get(), 0u) << GetLastError();
            ASSERT_TRUE(UploadFile(second, name + "b", content)) << GetLastError();
          }
          for (size_t pos = 8192; pos < content.size(); pos += 8192) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(8192, content.size() - pos));
            ASSERT_TRUE(InternetWriteFile(file, content.data() + pos, n, &written)) << GetLastError();
          }
          ASSERT_TRUE(file.Close()) << GetLastError();
        }
      });
    for (auto& t : threads)
      t.join();
    for (int t = 0; t < 3; ++t)
      for (int i = 0; i < 2; ++i)
        for (const char* suffix : {"", "b"}) {
          const std::string name = "/p" + std::to_string(t) + "_" + std::to_string(i) + suffix;
          const std::string stored = server.ReadFile(name);
          EXPECT_TRUE(stored == content) << DescribeDifference(name, stored, content, server);
        }
  }
}

} // namespace
