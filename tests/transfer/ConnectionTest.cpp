#include "transfer/vxInternetConnection.h"

#include "base/vxLastError.h"
#include "base/vxMessages.h"
#include "inet/vxInet.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxWinInet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A call that blocks like one on a stalled server: it returns only when the handle it works
// under is closed (failing with "cancelled") or the test releases it, and it takes a little
// while to come back, so that a caller returning before it would be seen. After 20 s it gives up
// by itself, so that a cancel that never comes fails the test instead of hanging it.
class TBlockingAction : public TvxInternetAction {
public:
  using TvxInternetAction::TvxInternetAction;

  void Execute() override {
    RanOn = CurrentThreadId();
    Entered = true;
    for (int waited = 0; InternetHandle() != 0 && waited < 20000 && Release.WaitFor(1) == wrTimeout;
         ++waited) {
    }
    std::this_thread::sleep_for(30ms);
    if (InternetHandle() == 0) {
      SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
      TvxInternetAction::Execute();
    }
    Returned = true;
  }

  std::atomic<uint32_t> RanOn{0};
  std::atomic<bool> Entered{false};
  std::atomic<bool> Returned{false};
  TEvent Release;
};

// A call that succeeds at once and notes where and how often it ran.
class TQuickAction : public TvxInternetAction {
public:
  TQuickAction(TvxInternetConnection* connection, std::atomic<int>* running = nullptr)
      : TvxInternetAction(connection, 0), FRunning(running) {}

  void Execute() override {
    if (FRunning && FRunning->fetch_add(1) != 0) Overlapped = true;
    ++Runs;
    RanOn = CurrentThreadId();
    std::this_thread::sleep_for(100us);
    if (FRunning) FRunning->fetch_sub(1);
  }

  std::atomic<int> Runs{0};
  std::atomic<uint32_t> RanOn{0};
  std::atomic<bool> Overlapped{false};

private:
  std::atomic<int>* FRunning;
};

void WaitUntil(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flag.load());
}

class ConnectionTest : public ::testing::Test {
protected:
  // A real session of the engine: what the actions under test work under and what a cancel closes.
  TvxInternetOpenAction& OpenSession() {
    Session =
        std::make_unique<TvxInternetOpenAction>(&Connection, "test", INTERNET_OPEN_TYPE_PRECONFIG, "", "", 0);
    Session->Fire(INFINITE);
    return *Session;
  }

  TvxInternetConnection Connection;
  std::unique_ptr<TvxInternetOpenAction> Session;
};

TEST_F(ConnectionTest, TimeOutRaisesOnlyAfterTheCancelledCallReturned) {
  for (const bool noRaise : {false, true}) {
    const HINTERNET session = OpenSession().ResourceHandle();
    ASSERT_NE(session, 0u);
    TBlockingAction stalled(&Connection, session);
    try {
      stalled.Fire(100, noRaise);
      ADD_FAILURE() << "no time-out";
    } catch (const EvxTimeoutInternetError& e) {
      EXPECT_EQ(e.Message(), "Request timeout");
      EXPECT_EQ(e.ErrorCode(), 258);
      EXPECT_TRUE(stalled.Returned) << "raised while the call was still running";
    }
    // The handle under the call was closed, and the session action no longer holds it.
    EXPECT_EQ(stalled.InternetHandle(), 0u);
    EXPECT_EQ(Session->ResourceHandle(), 0u);
  }
}

TEST_F(ConnectionTest, TimeOutIsKeptWhateverTheWatchdogWasSleepingTowards) {
  // What ran before the stalled call: the watchdog then sleeps towards a later deadline, or until
  // a fire wakes it; either way the stalled call's own, shorter time-out must be kept.
  struct Case {
    const char* Name;
    uint32_t EarlierTimeOut; // 0: no earlier fire
    std::chrono::milliseconds IdleAfter;
  };
  const Case cases[] = {
      {"first fire", 0, 0ms},
      {"after a longer time-out", 60000, 0ms},
      {"after the watchdog went idle", 20, 200ms},
  };
  for (const Case& c : cases) {
    TvxInternetConnection connection;
    TvxInternetOpenAction session(&connection, "test", INTERNET_OPEN_TYPE_PRECONFIG, "", "", 0);
    session.Fire(INFINITE);
    if (c.EarlierTimeOut != 0) {
      TQuickAction quick(&connection);
      EXPECT_TRUE(quick.Fire(c.EarlierTimeOut)) << c.Name;
    }
    std::this_thread::sleep_for(c.IdleAfter);
    TBlockingAction stalled(&connection, session.ResourceHandle());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(stalled.Fire(150), EvxTimeoutInternetError) << c.Name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.Name;
    EXPECT_EQ(stalled.RanOn, CurrentThreadId()) << c.Name;
  }
}

TEST(ConnectionWatchdog, EachOfManyConnectionsStalledAtOnceKeepsItsOwnTimeOut) {
  // One watchdog serves every connection: a look due for one must neither cancel another early nor
  // make it miss its own time-out, and a call with a long time-out is left alone.
  const uint32_t timeOuts[] = {300, 150, 600, 60000};
  struct TResult {
    std::atomic<bool> TimedOut{false};
    std::atomic<bool> Returned{false};
    std::chrono::steady_clock::duration Took{};
  };
  TResult results[std::size(timeOuts)];
  TEvent releaseLongOne;
  std::vector<std::thread> callers;
  for (size_t i = 0; i < std::size(timeOuts); ++i)
    callers.emplace_back([&, i] {
      TvxInternetConnection connection;
      TvxInternetOpenAction session(&connection, "test", INTERNET_OPEN_TYPE_PRECONFIG, "", "", 0);
      session.Fire(INFINITE);
      TBlockingAction stalled(&connection, session.ResourceHandle());
      std::thread releaser;
      if (timeOuts[i] == 60000)
        releaser = std::thread([&] {
          releaseLongOne.WaitFor(INFINITE);
          stalled.Release.SetEvent();
        });
      const auto began = std::chrono::steady_clock::now();
      try {
        stalled.Fire(timeOuts[i]);
      } catch (const EvxTimeoutInternetError&) {
        results[i].TimedOut = true;
      }
      results[i].Took = std::chrono::steady_clock::now() - began;
      results[i].Returned = true;
      if (releaser.joinable()) releaser.join();
    });
  for (size_t i = 0; i + 1 < std::size(timeOuts); ++i)
    WaitUntil(results[i].Returned);
  releaseLongOne.SetEvent();
  for (std::thread& caller : callers)
    caller.join();
  for (size_t i = 0; i < std::size(timeOuts); ++i) {
    const bool shortOne = timeOuts[i] != 60000;
    EXPECT_EQ(results[i].TimedOut.load(), shortOne) << timeOuts[i];
    if (shortOne) {
      EXPECT_GE(results[i].Took, std::chrono::milliseconds(timeOuts[i])) << "cancelled early";
    }
  }
}

TEST_F(ConnectionTest, AbortFromAnotherThreadReportsTheCancelledCallsOwnFailure) {
  // Without a time-out nothing watches the call yet: the abort must bring up the thread that closes
  // its handle.
  for (const uint32_t timeOut : {INFINITE, 60000u}) {
    TvxInternetConnection connection;
    TvxInternetOpenAction session(&connection, "test", INTERNET_OPEN_TYPE_PRECONFIG, "", "", 0);
    session.Fire(INFINITE);
    TBlockingAction stalled(&connection, session.ResourceHandle());
    std::thread stopper([&] {
      WaitUntil(stalled.Entered);
      connection.Abort();
    });
    EXPECT_FALSE(stalled.Fire(timeOut, true));
    stopper.join();
    EXPECT_TRUE(connection.HasCancelThread());
    EXPECT_EQ(stalled.RanOn, CurrentThreadId());
    EXPECT_TRUE(stalled.Returned);
    EXPECT_EQ(stalled.LastError(), static_cast<int32_t>(ERROR_INTERNET_OPERATION_CANCELLED));
    EXPECT_EQ(stalled.ErrorText(), EvxInternetError::GetErrorText(ERROR_INTERNET_OPERATION_CANCELLED));
    EXPECT_EQ(session.ResourceHandle(), 0u) << "the session action still holds the closed handle";
    try {
      stalled.Fire(timeOut); // raising: the same failure as an exception (the handle is gone now)
      ADD_FAILURE();
    } catch (const EvxInternetError& e) {
      EXPECT_EQ(e.ErrorCode(), static_cast<int32_t>(ERROR_INTERNET_OPERATION_CANCELLED));
    }
  }
}

TEST_F(ConnectionTest, AbortsRacingWithTheEndOfCallsLeaveNothingBehind) {
  // Cancels that come while calls end: each lands on the call or on the caller's next fire, and
  // once they stop, a cancel left pending costs at most one more fire.
  std::atomic<bool> done{false};
  std::atomic<uint32_t> callerId{0};
  std::thread caller([&] {
    callerId = CurrentThreadId();
    TQuickAction quick(&Connection);
    for (int i = 0; i < 300; ++i)
      quick.Fire(i % 2 == 0 ? 1000 : INFINITE, true);
    done = true;
  });
  while (!done) {
    Connection.Abort();
    if (const uint32_t id = callerId.load()) Connection.AbortCaller(id);
    std::this_thread::sleep_for(50us);
  }
  caller.join();
  // The watchdog still keeps time: a stalled call times out.
  TBlockingAction stalled(&Connection, OpenSession().ResourceHandle());
  EXPECT_THROW(stalled.Fire(100), EvxTimeoutInternetError);
}

TEST_F(ConnectionTest, AbortWhileIdleCancelsTheNextFireOnly) {
  OpenSession();
  Connection.Abort();
  TBlockingAction next(&Connection, Session->ResourceHandle());
  EXPECT_FALSE(next.Fire(INFINITE, true)); // would block forever if the abort were lost
  TQuickAction after(&Connection);
  EXPECT_TRUE(after.Fire(INFINITE));
  EXPECT_EQ(after.Runs, 1);
}

TEST_F(ConnectionTest, ActionsRunOnTheCallerAndTheWatchdogLivesFromTheFirstTimedFireToClose) {
  Connection.Close(); // never fired: returns at once
  EXPECT_FALSE(Connection.HasWatchdog());

  int removed = 0;
  Connection.OnActionRemoved = [&](TvxInternetConnection*, TvxInternetAction*) { ++removed; };
  auto* first = new TQuickAction(&Connection); // left to the connection
  first->Fire(INFINITE);
  EXPECT_EQ(first->RanOn, CurrentThreadId());
  EXPECT_FALSE(Connection.HasWatchdog()) << "nothing to watch without a time-out";
  first->Fire(1000);
  first->Fire(1000);
  EXPECT_TRUE(Connection.HasWatchdog());
  EXPECT_FALSE(Connection.HasCancelThread()) << "a thread of its own before anything is cancelled";
  EXPECT_EQ(first->Runs, 3);

  Connection.Close();
  EXPECT_FALSE(Connection.HasWatchdog());
  EXPECT_EQ(Connection.ActionCount(), 0);
  EXPECT_EQ(removed, 1);

  TQuickAction second(&Connection);
  second.Fire(1000);
  EXPECT_TRUE(Connection.HasWatchdog());
  EXPECT_EQ(second.Runs, 1);
}

TEST_F(ConnectionTest, TwoCallersNeverRunAtOnce) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto caller = [&] {
    TQuickAction action(&Connection, &running);
    for (int i = 0; i < 200; ++i)
      action.Fire(INFINITE);
    if (action.Overlapped) overlapped = true;
  };
  std::thread a(caller), b(caller), c(caller);
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(overlapped);
}

TEST_F(ConnectionTest, AbortCallerCancelsOnlyThatCallersFire) {
  const HINTERNET session = OpenSession().ResourceHandle();
  std::atomic<TBlockingAction*> stalledA{nullptr};
  std::atomic<uint32_t> idA{0}, idB{0};
  std::atomic<bool> resultA{true}, doneA{false}, resultB{true}, doneB{false}, ranB{false};

  std::thread a([&] {
    idA = CurrentThreadId();
    TBlockingAction stalled(&Connection, session);
    stalledA = &stalled;
    resultA = stalled.Fire(INFINITE, true);
    doneA = true;
  });
  while (!stalledA.load() || !stalledA.load()->Entered)
    std::this_thread::sleep_for(1ms);

  // B waits for its turn behind A (or has not reached it yet): its cancel ends it without a run.
  std::thread b([&] {
    idB = CurrentThreadId();
    TQuickAction quick(&Connection);
    resultB = quick.Fire(INFINITE, true);
    ranB = quick.Runs > 0;
    doneB = true;
  });
  while (idB == 0)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  Connection.AbortCaller(idB);
  WaitUntil(doneB);
  EXPECT_FALSE(resultB);
  EXPECT_FALSE(ranB);
  EXPECT_FALSE(doneA) << "A's call was cancelled by B's stop";

  Connection.AbortCaller(idA);
  WaitUntil(doneA);
  EXPECT_FALSE(resultA);
  a.join();
  b.join();

  // A cancel for a caller that is not firing waits for its next fire, and only its own.
  const uint32_t me = CurrentThreadId();
  Connection.AbortCaller(me);
  std::atomic<bool> otherOk{false};
  std::thread([&] {
    TQuickAction other(&Connection);
    otherOk = other.Fire(INFINITE, true);
  }).join();
  EXPECT_TRUE(otherOk);
  TQuickAction mine(&Connection);
  EXPECT_FALSE(mine.Fire(INFINITE, true));
  EXPECT_TRUE(mine.Fire(INFINITE, true));
  // A cancel forgotten for a caller that fires no more does not reach it later.
  Connection.AbortCaller(me);
  Connection.ForgetCaller(me);
  EXPECT_TRUE(mine.Fire(INFINITE, true));
}

TEST_F(ConnectionTest, EventsRunOnTheConnectionsThreadWhileTheCallerWaits) {
  const uint32_t owner = CurrentThreadId();
  std::atomic<uint32_t> beforeOn{0}, afterOn{0};
  Connection.OnBeforeFireAction = [&](TvxInternetConnection* sender, TvxInternetAction*) {
    EXPECT_EQ(sender, &Connection);
    beforeOn = CurrentThreadId();
  };
  Connection.OnAfterFireAction = [&](TvxInternetConnection*, TvxInternetAction*) {
    afterOn = CurrentThreadId();
  };
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  std::thread worker([&] {
    TQuickAction action(&Connection);
    action.Fire(INFINITE);
    runs = action.Runs.load();
    done = true;
  });
  PumpUntil([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(beforeOn, owner);
  EXPECT_EQ(afterOn, owner);

  // A handler's exception comes back to the firing thread; the action does not run.
  Connection.OnBeforeFireAction = [](TvxInternetConnection*, TvxInternetAction*) {
    throw Exception("vetoed");
  };
  TQuickAction vetoed(&Connection);
  EXPECT_THROW(vetoed.Fire(INFINITE), Exception);
  EXPECT_EQ(vetoed.Runs, 0);
}

TEST_F(ConnectionTest, AnActionHeldByOneThreadIsNotHandedToAnother) {
  TQuickAction* made = nullptr;
  std::thread([&] { made = new TQuickAction(&Connection); }).join();
  // Created (so held) by the other thread.
  EXPECT_EQ(Connection.AcquireAction<TQuickAction>(), nullptr);
  EXPECT_EQ(Connection.FindAction<TQuickAction>(), made);
  Connection.ReturnAction(made);
  EXPECT_EQ(Connection.AcquireAction<TQuickAction>(), made);
  // Held by this thread now: another thread cannot take it.
  TvxInternetAction* seen = made;
  std::thread([&] { seen = Connection.AcquireAction<TQuickAction>(); }).join();
  EXPECT_EQ(seen, nullptr);
  delete made;
  EXPECT_EQ(Connection.ActionCount(), 0);
}

// A scripted table: the session is handle 100; a connect reports two statuses (one for the
// session, one for a handle nobody holds) and then stalls until the session is closed.
struct TStallingInet {
  static constexpr HINTERNET Session = 100;
  static inline INTERNET_STATUS_CALLBACK Callback = nullptr;
  static inline std::atomic<bool> ConnectReturned{false};
  static inline TEvent* SessionClosed = nullptr;

  static HINTERNET Open(const char*, uint32_t, const char*, const char*, uint32_t) { return Session; }
  static HINTERNET Connect(HINTERNET session, const char*, INTERNET_PORT, const char*, const char*, uint32_t,
                           uint32_t, uintptr_t context) {
    if (Callback) {
      Callback(session, context, INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0);
      Callback(4242, context, INTERNET_STATUS_HANDLE_CREATED, nullptr, 0);
    }
    SessionClosed->WaitFor(INFINITE);
    std::this_thread::sleep_for(30ms);
    ConnectReturned = true;
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return 0;
  }
  static bool Close(HINTERNET handle) {
    if (handle == Session) SessionClosed->SetEvent();
    return true;
  }
  static INTERNET_STATUS_CALLBACK SetCallback(HINTERNET, INTERNET_STATUS_CALLBACK callback) {
    Callback = callback;
    return nullptr;
  }

  static TvxWinInetTable Table() {
    TvxWinInetTable table = vxEngineWinInetTable();
    table.InternetOpenA = &Open;
    table.InternetConnectA = &Connect;
    table.InternetCloseHandle = &Close;
    table.InternetSetStatusCallback = &SetCallback;
    return table;
  }
};

TEST(ConnectionKinds, StalledConnectTimesOutAndStatusReportsFindTheirAction) {
  struct Case {
    bool AssignFirst; // the handler is there before the session is made
    bool FromWorker;  // fired by another thread than the connection's own
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    TEvent closed(true, false);
    TStallingInet::SessionClosed = &closed;
    TStallingInet::Callback = nullptr;
    TStallingInet::ConnectReturned = false;
    const TvxWinInetTable table = TStallingInet::Table();
    TvxWinInetTableScope scope(table);

    TvxInternetConnection connection;
    struct TReport {
      TvxInternetAction* Action;
      uint32_t Status;
      uint32_t On;
      bool operator==(const TReport&) const = default;
    };
    std::vector<TReport> reports;
    auto record = [&](TvxInternetConnection*, TvxInternetAction* action, uint32_t status, void*, uint32_t) {
      reports.push_back({action, status, CurrentThreadId()});
    };
    if (c.AssignFirst) connection.OnStatusCallback = record;
    std::atomic<TvxInternetAction*> sessionAction{nullptr};
    std::atomic<bool> done{false};
    auto run = [&] {
      // Made by the firing thread, which holds them: only its own actions are found for its reports.
      TvxInternetOpenAction session(&connection, "agent", INTERNET_OPEN_TYPE_PRECONFIG, " ", "", 0);
      sessionAction = &session;
      session.Fire(INFINITE);
      if (!c.AssignFirst) connection.OnStatusCallback = record; // too late for this session
      EXPECT_EQ(session.ResourceHandle(), TStallingInet::Session);
      TvxConnectAction connect(&connection, session.ResourceHandle(), "host", 21, "", "",
                               INTERNET_SERVICE_FTP, 0);
      try {
        connect.Fire(200, true);
        ADD_FAILURE() << "no time-out";
      } catch (const EvxTimeoutInternetError& e) {
        EXPECT_EQ(e.ErrorCode(), 258);
        EXPECT_TRUE(TStallingInet::ConnectReturned);
      }
      EXPECT_EQ(session.ResourceHandle(), 0u); // closed under the connect, and forgotten
      done = true;
    };
    if (c.FromWorker) {
      std::thread worker(run);
      PumpUntil([&] { return done.load(); });
      worker.join();
    } else {
      run();
    }
    if (c.AssignFirst) {
      // Made on the firing thread and delivered on the connection's own (at once when that fires).
      const uint32_t owner = CurrentThreadId();
      EXPECT_EQ(reports, (std::vector<TReport>{{sessionAction, INTERNET_STATUS_CONNECTED_TO_SERVER, owner},
                                               {nullptr, INTERNET_STATUS_HANDLE_CREATED, owner}}));
    } else {
      EXPECT_TRUE(reports.empty());
    }
    connection.OnStatusCallback = nullptr;
  }
}

TEST_F(ConnectionTest, DestroyingTheConnectionFreesWhatIsListed) {
  auto connection = std::make_unique<TvxInternetConnection>();
  new TQuickAction(connection.get());
  auto* session =
      new TvxInternetOpenAction(connection.get(), "test", INTERNET_OPEN_TYPE_PRECONFIG, "", "", 0);
  session->Fire(INFINITE);
  EXPECT_EQ(connection->ActionCount(), 2);
  connection.reset(); // ASan reports what would leak or be freed twice
}

} // namespace
