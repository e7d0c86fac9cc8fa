/*
 * Exercises events, waits, the critical section, thread ids, thread objects and pooled threads
 * with real threads. TWakeCounter turns wake-ups into something a test can wait for, and
 * TLambdaThread runs a lambda as a thread body, so a test can capture its locals by reference and
 * read them after WaitFor. The pool tests go through RunOnce, which runs one body to its end and
 * reports the state found at its start; equal kernel thread ids in two runs show that a thread was
 * reused. Those tests finish one run before starting the next, since a busy thread cannot serve a
 * new start.
 */
#include "base/vxLastError.h"
#include "base/vxMessages.h"
#include "base/vxThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Counts wake-ups and lets the test wait until a given number happened.
class TWakeCounter {
public:
  void Hit() {
    std::lock_guard<std::mutex> guard(FLock);
    ++FCount;
    FChanged.notify_all();
  }
  // The count never goes down and is tested with >=, so a Hit that comes before this call, or
  // several in a row, cannot be missed.
  void WaitUntil(int count) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return FCount >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> guard(FLock);
    return FCount;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCount = 0;
};

TEST(ThreadsEvent, AutoResetReleasesExactlyOneWaiterPerSignal) {
  TEvent event;
  TWakeCounter woken;
  constexpr int waiters = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&] {
      EXPECT_EQ(event.WaitFor(INFINITE), wrSignaled);
      woken.Hit();
    });
  // Each round waits for its wake-up before the next SetEvent. An auto-reset event holds one
  // signal at most, so two quick calls could merge into one and leave a waiter blocked for good at
  // the join.
  for (int signal = 1; signal <= waiters; ++signal) {
    event.SetEvent();
    woken.WaitUntil(signal);
    // The signal was consumed by that one waiter: nothing is left to wake another.
    EXPECT_EQ(event.WaitFor(0), wrTimeout);
    // Catches a signal that released two waiters: after signal 3, for example, the count must be 3
    // and not 4.
    EXPECT_EQ(woken.Count(), signal);
  }
  for (auto& thread : threads)
    thread.join();
}

TEST(ThreadsEvent, AutoResetSignalWaitsForTheNextWaiter) {
  TEvent event;
  event.SetEvent();
  EXPECT_TRUE(event.IsSet());
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(ThreadsEvent, ManualResetReleasesAllAndStaysSetUntilReset) {
  TEvent event(true, false);
  TWakeCounter woken;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      EXPECT_EQ(event.WaitFor(INFINITE), wrSignaled);
      woken.Hit();
    });
  // Some threads may not have reached their wait yet. They still get through, because the event
  // stays set until ResetEvent.
  event.SetEvent();
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(woken.Count(), 4);
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(20), wrTimeout);
}

TEST(ThreadsWait, MultipleObjectsReportsWhichFiredOrTimeout) {
  TEvent a, b, c(true, false);
  THandleObject* const all[] = {&a, &b, &c};
  EXPECT_EQ(WaitForMultipleObjects(all, false, 0), WAIT_TIMEOUT);
  // The call above polls with a zero timeout; this one really blocks, so both ways to a timeout
  // are covered.
  EXPECT_EQ(WaitForMultipleObjects(all, false, 30), WAIT_TIMEOUT);

  b.SetEvent();
  EXPECT_EQ(WaitForMultipleObjects(all, false, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(all, false, 0), WAIT_TIMEOUT) << "auto-reset b was consumed";

  // Several signalled: the lowest index wins and only that one is consumed.
  c.SetEvent();
  // Now a (index 0) and c (index 2) are both set. The first wait takes a and resets it, the next
  // two find c, which is manual-reset and so is reported twice.
  a.SetEvent();
  EXPECT_EQ(WaitForMultipleObjects(all, false, 0), WAIT_OBJECT_0 + 0);
  EXPECT_EQ(WaitForMultipleObjects(all, false, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(all, false, 0), WAIT_OBJECT_0 + 2) << "manual reset stays set";
}

TEST(ThreadsWait, MultipleObjectsWakesOnASignalFromAnotherThread) {
  TEvent a, b;
  // The setter may fire before or after the wait begins. Both orders must give index 1, because
  // the signal is kept until a wait takes it.
  std::thread setter([&] { b.SetEvent(); });
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, false, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
}

TEST(ThreadsWait, WaitAllNeedsEveryObjectAndConsumesNothingUntilThen) {
  TEvent a, b;
  a.SetEvent();
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, true, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(a.IsSet()) << "a partial wait-all must not take a's signal";
  std::thread setter([&] { b.SetEvent(); });
  // A wait for all has no single winner, so success is plain WAIT_OBJECT_0, and both auto-reset
  // events are consumed together.
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, true, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_FALSE(a.IsSet());
  EXPECT_FALSE(b.IsSet());
}

TEST(ThreadsWait, EmptyListWaitsForTheTimeout) {
  EXPECT_EQ(WaitForMultipleObjects({}, false, 5), WAIT_TIMEOUT);
  // With nothing to wait for, an infinite wait could never end, so it is refused instead of
  // hanging.
  EXPECT_EQ(WaitForMultipleObjects({}, false, INFINITE), WAIT_FAILED);
}

TEST(ThreadsCriticalSection, IsRecursiveAndExcludesOtherThreads) {
  TCriticalSection section;
  section.Enter();
  {
    TCriticalSectionGuard again(section);
    bool otherGotIt = true;
    // The attempt has to come from another thread, since the owner would simply enter once more.
    // Joining at once makes the result ready to read on the next line.
    std::thread([&] { otherGotIt = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
  }
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = section.TryEnter(); }).join();
  EXPECT_FALSE(otherGotIt) << "still held once";
  section.Leave();
  std::thread([&] {
    otherGotIt = section.TryEnter();
    // The helper thread has to leave again before it ends, or the section would stay owned by a
    // thread that no longer exists.
    if (otherGotIt) section.Leave();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(ThreadsId, IsStableAndDistinctPerThread) {
  const uint32_t mine = CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(CurrentThreadId(), mine);
  uint32_t first = 0, second = 0;
  // The two threads run one after the other, so the first has ended before the second starts. That
  // is the case in which an operating system may hand out the same id again.
  std::thread([&] { first = CurrentThreadId(); }).join();
  std::thread([&] { second = CurrentThreadId(); }).join();
  EXPECT_NE(first, mine);
  EXPECT_NE(first, second) << "ids are not reused when a thread ends";
}

// A thread whose body the test supplies.
class TLambdaThread : public TThread {
public:
  explicit TLambdaThread(std::function<void(TLambdaThread&)> body, bool* destroyed = nullptr)
      : FBody(std::move(body)), FDestroyed(destroyed) {}
  // Execute calls FBody, a member of this class, so the run has to be over before the members go;
  // waiting in the base destructor would be too late. With free-on-terminate the object is deleted
  // as part of its own run, and waiting here would be the thread waiting for itself.
  ~TLambdaThread() override {
    if (!FreeOnTerminate()) {
      Terminate();
      WaitFor();
    }
    if (FDestroyed) *FDestroyed = true;
  }
  using TThread::SetReturnValue;

protected:
  void Execute() override { FBody(*this); }

private:
  std::function<void(TLambdaThread&)> FBody;
  bool* FDestroyed;
};

TEST(ThreadsThread, IsCreatedSuspendedAndRunsOnceStarted) {
  std::atomic<bool> ran{false};
  uint32_t idInside = 0;
  TLambdaThread thread([&](TLambdaThread& self) {
    ran = true;
    idInside = CurrentThreadId();
    self.SetReturnValue(42);
  });
  EXPECT_FALSE(thread.Started());
  EXPECT_EQ(thread.Handle()->WaitFor(20), wrTimeout);
  EXPECT_FALSE(ran);
  // The id exists before Start, and the run later sees the same one through CurrentThreadId.
  EXPECT_NE(thread.ThreadId(), CurrentThreadId());

  thread.Start();
  EXPECT_EQ(thread.WaitFor(), 42);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(idInside, thread.ThreadId());
  EXPECT_EQ(WaitForSingleObject(*thread.Handle(), 0), WAIT_OBJECT_0);
  // A thread object runs once: a second Start throws even though the first run has finished.
  EXPECT_THROW(thread.Start(), EThread);
}

TEST(ThreadsThread, KeepsTheEscapedExceptionAndStillRunsOnTerminate) {
  uint32_t terminateThread = 0;
  TLambdaThread thread([](TLambdaThread&) { throw Exception("worker failed"); });
  thread.OnTerminate = [&](TThread* sender) {
    EXPECT_EQ(sender, &thread);
    EXPECT_TRUE(sender->FatalException()) << "OnTerminate comes after Execute";
    terminateThread = CurrentThreadId();
  };
  thread.Start();
  // WaitFor returns normally although the body threw; the exception is kept in the object for the
  // caller to fetch.
  thread.WaitFor();
  EXPECT_EQ(terminateThread, thread.ThreadId());
  ASSERT_TRUE(thread.FatalException());
  try {
    std::rethrow_exception(thread.FatalException());
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "worker failed");
  }
}

TEST(ThreadsThread, TheEndHookRunsOnTheThreadBetweenExecuteAndOnTerminate) {
  // The hook captures nothing, so it reaches the test's state through these statics.
  static std::vector<std::string>* steps = nullptr;
  static uint32_t hookThread = 0;
  std::vector<std::string> seen;
  steps = &seen;
  SetThreadEndHook([] {
    steps->push_back("hook");
    hookThread = CurrentThreadId();
  });
  {
    TLambdaThread thread([&](TLambdaThread&) { seen.push_back("execute"); });
    thread.OnTerminate = [&](TThread*) { seen.push_back("terminate"); };
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(hookThread, thread.ThreadId());
  }
  // Removed before seen goes out of scope, since steps points at that local and a later thread's
  // end would write through a dangling pointer.
  SetThreadEndHook(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"execute", "hook", "terminate"}));
}

TEST(ThreadsThread, TerminateIsSeenByExecuteAndDestructionWaits) {
  TEvent running;
  std::atomic<bool> sawTerminated{false};
  {
    TLambdaThread thread([&](TLambdaThread& self) {
      running.SetEvent();
      while (!self.Terminated())
        std::this_thread::yield();
      sawTerminated = true;
    });
    thread.Start();
    // Makes sure Execute is inside its loop before the block ends, so the destructor is what stops
    // it.
    running.WaitFor(INFINITE);
    EXPECT_FALSE(thread.Terminated());
  } // the destructor terminates and waits
  EXPECT_TRUE(sawTerminated);
}

TEST(ThreadsThread, FreeOnTerminateDeletesItselfBeforeTheHandleFires) {
  bool destroyed = false;
  TEvent go;
  auto* thread = new TLambdaThread([&](TLambdaThread&) { go.WaitFor(INFINITE); }, &destroyed);
  thread->SetFreeOnTerminate(true);
  // Taken before Start, because the object may delete itself at any moment after that. The shared
  // handle outlives it and is the one thing left to wait on.
  const std::shared_ptr<THandleObject> handle = thread->Handle();
  thread->Start();
  go.SetEvent();
  EXPECT_EQ(handle->WaitFor(INFINITE), wrSignaled);
  EXPECT_TRUE(destroyed);
}

TEST(ThreadsThread, PriorityBecomesTheThreadsNiceValue) {
  // Lowering a nice value normally needs privileges, so a process already above 5 could not reach
  // the value expected below.
  if (getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) > 5)
    GTEST_SKIP() << "already nicer than tpLower";
  // Outside the range of nice values (-20 to 19), so a body that never ran cannot pass for a real
  // reading.
  int niceInside = -100;
  TLambdaThread thread([&](TLambdaThread&) {
    errno = 0;
    niceInside = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  });
  thread.SetPriority(tpLower);
  EXPECT_EQ(thread.Priority(), tpLower);
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(niceInside, 5);
  thread.SetPriority(tpHigher); // no privileges needed to ask, failures are ignored
  EXPECT_EQ(thread.Priority(), tpHigher);
}

TEST(ThreadsThread, WaitForOnAThreadNeverStartedReturnsAtOnce) {
  TLambdaThread thread([](TLambdaThread&) {});
  // The destructor relies on this too: it calls WaitFor even when Start was never called.
  EXPECT_EQ(thread.WaitFor(), 0);
}

// ---- Pooled threads -------------------------------------------------------------------------

int NiceOfThisThread() {
  // -1 is a valid nice value as well as the error return of getpriority, so errno is cleared first
  // to keep the two apart.
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// What one run saw of its thread at its start.
struct TRunStart {
  int KernelTid = 0;
  uint32_t Id = 0;
  uint32_t LastError = 0;
  int Errno = 0;
  int Nice = 0;
  bool HadMailbox = false;
};

// Runs body as a TThread and waits for it; returns what the run saw at its start.
TRunStart RunOnce(const std::function<void(TLambdaThread&)>& body, TThreadPriority priority = tpNormal) {
  TRunStart start;
  TLambdaThread thread([&](TLambdaThread& self) {
    // Read first, because the calls that follow may change errno.
    start.Errno = errno;
    start.KernelTid = static_cast<int>(gettid());
    start.Id = CurrentThreadId();
    start.LastError = GetLastError();
    start.Nice = NiceOfThisThread();
    start.HadMailbox = FindCurrentMailbox() != nullptr;
    body(self);
  });
  thread.SetPriority(priority);
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(start.Id, thread.ThreadId());
  return start;
}

TEST(ThreadsPool, AReusedThreadStartsAsANewOneWould) {
  // What one run leaves on its operating-system thread.
  TMailboxHandle leftMailbox;
  const TRunStart first = RunOnce(
      [&](TLambdaThread&) {
        SetLastError(12002);
        errno = EINTR;
        leftMailbox = CurrentMailbox();
      },
      tpLower);
  // Read on the test's own thread, as the value a normal-priority run should start with.
  const int baseNice = NiceOfThisThread();
  const TRunStart second = RunOnce([](TLambdaThread&) {});
  // An assertion, because the checks below mean nothing if the second run landed on a different
  // kernel thread.
  ASSERT_EQ(second.KernelTid, first.KernelTid) << "the parked thread serves the next start";
  EXPECT_NE(second.Id, first.Id);
  EXPECT_EQ(second.LastError, 0u);
  EXPECT_EQ(second.Errno, 0);
  EXPECT_FALSE(second.HadMailbox);
  EXPECT_EQ(second.Nice, baseNice) << "put back after the lower-priority run";
  EXPECT_TRUE(MailboxIsClosed(leftMailbox));
  EXPECT_THROW(Send(leftMailbox, [] {}), EMailboxClosed) << "the ended run's mailbox must not reach the next";
}

TEST(ThreadsPool, AReusedThreadKeepsTheRulesOfWaitForFreeOnTerminateAndExceptions) {
  // Later runs are compared with this kernel thread id. Every run is waited for before the next
  // starts, so the same parked thread should be free each time.
  const int firstTid = RunOnce([](TLambdaThread&) {}).KernelTid;

  // Return value and OnTerminate on the thread.
  TLambdaThread returning([](TLambdaThread& self) { self.SetReturnValue(7); });
  int terminateTid = 0;
  returning.OnTerminate = [&](TThread*) { terminateTid = static_cast<int>(gettid()); };
  returning.Start();
  EXPECT_EQ(returning.WaitFor(), 7);
  EXPECT_EQ(terminateTid, firstTid);

  // An escaping exception stays with its own thread object.
  TLambdaThread failing([](TLambdaThread&) { throw Exception("second run failed"); });
  failing.Start();
  failing.WaitFor();
  EXPECT_TRUE(failing.FatalException());
  EXPECT_FALSE(returning.FatalException());

  // Free-on-terminate: gone before its handle fires, and the thread serves again after it.
  bool destroyed = false;
  int freeTid = 0;
  auto* freeing =
      new TLambdaThread([&](TLambdaThread&) { freeTid = static_cast<int>(gettid()); }, &destroyed);
  freeing->SetFreeOnTerminate(true);
  const std::shared_ptr<THandleObject> handle = freeing->Handle();
  freeing->Start();
  EXPECT_EQ(handle->WaitFor(INFINITE), wrSignaled);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(freeTid, firstTid);
  EXPECT_EQ(RunOnce([](TLambdaThread&) {}).KernelTid, firstTid);
}

TEST(ThreadsPool, ThreadsStartedTogetherEachGetTheirOwn) {
  constexpr int count = 4;
  // Manual-reset, so one SetEvent lets every run go. Until then each started thread stays busy and
  // cannot be given to the next start.
  TEvent release(true, false);
  std::vector<std::unique_ptr<TLambdaThread>> threads;
  std::vector<int> tids(count, 0);
  for (int i = 0; i < count; ++i) {
    // The index is captured by value because the loop moves on while the thread runs; each run
    // writes its own element of tids, which is already at full size.
    threads.push_back(std::make_unique<TLambdaThread>([&, i](TLambdaThread&) {
      tids[i] = static_cast<int>(gettid());
      release.WaitFor(INFINITE);
    }));
    threads.back()->Start();
  }
  release.SetEvent();
  for (auto& thread : threads)
    thread->WaitFor();
  std::sort(tids.begin(), tids.end());
  // After sorting, equal ids are neighbours, so unique returns the end only when all four differ.
  EXPECT_EQ(std::unique(tids.begin(), tids.end()), tids.end()) << "no run waits for another's thread";
}

TEST(ThreadsPool, AnIdleThreadEndsAfterAWhile) {
  const int tid = RunOnce([](TLambdaThread&) {}).KernelTid;
  // Linux lists each live thread of a process in this directory, so the entry vanishes when the
  // kernel thread really ends.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
  EXPECT_GE(ParkedThreadCount(), 1);
  // An upper bound for a failing run; the loop stops as soon as the entry is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(task)) << "parked threads end on their own";
}

TEST(ThreadsPoolDeathTest, AProcessWithParkedThreadsExitsAtOnce) {
  // This style runs the test binary anew for the child instead of continuing in a fork, which
  // would copy just the calling thread of a process that already has several.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunOnce([](TLambdaThread&) {});
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

} // namespace
