#include "transfer/vxSyncUtils.h"

#include "base/TestSupport.h"
#include "base/vxMessages.h"
#include "base/vxThreads.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

class EHandlerFailed : public Exception {
public:
  using Exception::Exception;
};

TvxSynchronizerManager& Manager() {
  return TvxSynchronizerManager::Instance();
}

TEST(SyncSynchronize, OnTheOwnerRunsAtOnceAndRaisesDirectly) {
  TvxThreadSynchronizer sync;
  int runs = 0;
  sync.Synchronize([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(sync.Synchronize([] { throw EHandlerFailed("no"); }), EHandlerFailed);
}

TEST(SyncSynchronize, FromAWorkerRunsOnTheOwnerAndBringsTheExceptionBack) {
  TvxThreadSynchronizer sync;
  const uint32_t owner = CurrentThreadId();
  std::atomic<bool> finished{false};
  uint32_t ranOn = 0;
  std::string caught;

  std::thread worker([&] {
    sync.Synchronize([&] { ranOn = CurrentThreadId(); });
    try {
      sync.Synchronize([] { throw EHandlerFailed("handler failed"); });
    } catch (const EHandlerFailed& e) {
      caught = e.Message();
    }
    finished = true;
  });
  PumpUntil([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(ranOn, owner);
  EXPECT_EQ(caught, "handler failed");
}

TEST(SyncSynchronize, SeveralCallersAtOnceEachGetTheirOwnCall) {
  // A connection shared by several threads is called from all of them at the same time.
  TvxThreadSynchronizer sync;
  constexpr int threads = 6, calls = 50;
  std::atomic<int> done{0};
  std::atomic<int> mismatches{0};
  int total = 0; // touched only on the owner thread
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        int seen = -1;
        sync.Synchronize([&] {
          ++total;
          seen = t * 1000 + i;
        });
        if (seen != t * 1000 + i) ++mismatches;
      }
      ++done;
    });
  PumpUntil([&] { return done.load() == threads; });
  for (std::thread& w : workers)
    w.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(total, threads * calls);
}

TEST(SyncSynchronize, AnEndedOwnerFailsTheCallInsteadOfHanging) {
  std::unique_ptr<TvxThreadSynchronizer> sync;
  std::thread([&] { sync = std::make_unique<TvxThreadSynchronizer>(); }).join();
  bool ran = false;
  EXPECT_THROW(sync->Synchronize([&] { ran = true; }), EMailboxClosed);
  EXPECT_FALSE(ran);
  sync.reset(); // the release finds no record and does nothing
}

TEST(SyncManager, SynchronizersOfOneThreadShareOneRecordUntilTheLastReleaseRan) {
  const uint32_t me = CurrentThreadId();
  ProcessMessages(); // releases left by earlier tests
  const int before = Manager().SynchronizerCount(me);
  auto first = std::make_unique<TvxThreadSynchronizer>();
  auto second = std::make_unique<TvxThreadSynchronizer>();
  EXPECT_EQ(Manager().SynchronizerCount(me), before + 2);

  // Released on another thread: carried out only when this thread pumps.
  std::thread([&] { first.reset(); }).join();
  EXPECT_EQ(Manager().SynchronizerCount(me), before + 2);
  ProcessMessages();
  EXPECT_EQ(Manager().SynchronizerCount(me), before + 1);

  // Released on the owner itself: at once.
  second.reset();
  EXPECT_EQ(Manager().SynchronizerCount(me), before);
  if (before == 0) {
    EXPECT_FALSE(Manager().HasSyncInfo(me));
  }
}

TEST(SyncManager, NoRecordOutlivesItsThread) {
  ProcessMessages();
  const int records = Manager().SyncInfoCount();

  // A thread that makes and frees its own synchronizer (a thread's private connection).
  uint32_t privateOwner = 0;
  std::thread([&] {
    privateOwner = CurrentThreadId();
    TvxThreadSynchronizer sync;
  }).join();
  EXPECT_FALSE(Manager().HasSyncInfo(privateOwner));

  // A release posted to a thread that ends without ever pumping again.
  std::unique_ptr<TvxThreadSynchronizer> orphan;
  TEvent made, released;
  uint32_t owner = 0;
  std::thread ownerThread([&] {
    owner = CurrentThreadId();
    orphan = std::make_unique<TvxThreadSynchronizer>();
    made.SetEvent();
    released.WaitFor(10000);
  });
  made.WaitFor(10000);
  orphan.reset(); // posted, never run
  released.SetEvent();
  ownerThread.join();
  EXPECT_FALSE(Manager().HasSyncInfo(owner));
  EXPECT_EQ(Manager().SyncInfoCount(), records);
}

TEST(SyncManager, NoRecordOutlivesATThreadRunWhoseSystemThreadGoesOn) {
  ProcessMessages();
  const int records = Manager().SyncInfoCount();
  std::unique_ptr<TvxThreadSynchronizer> orphan;
  TEvent made, released;
  TBodyThread owner([&] {
    orphan = std::make_unique<TvxThreadSynchronizer>();
    made.SetEvent();
    released.WaitFor(10000);
  });
  owner.Start();
  made.WaitFor(10000);
  orphan.reset(); // posted to the run, never run there
  released.SetEvent();
  owner.WaitFor();
  EXPECT_FALSE(Manager().HasSyncInfo(owner.ThreadId()));
  EXPECT_EQ(Manager().SyncInfoCount(), records);
}

} // namespace
