// The multi-item control with scripted worker threads: they move no bytes, report as a transfer
// does and end when the test lets them, so the scheduling can be watched step by step.

#include "transfer/vxMultiDC.h"

#include "base/vxMessages.h"
#include "base/vxStream.h"
#include "transfer/vxDC.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxInternetConnection.h"
#include "util/vxUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Which scripted threads may finish. Shared by the test and its threads.
class TScript {
public:
  // A released URL stays released, even if its thread starts later. Tests with several passes
  // therefore give each pass its own URL prefix; otherwise the second pass of the queue test would
  // find its threads already free to end.
  void Release(const std::string& url) {
    std::lock_guard<std::mutex> guard(FLock);
    FReleased.insert(url);
  }
  // Cannot be undone: each thread started later in the same test runs straight to its end.
  void ReleaseAll() { FAll = true; }
  bool Released(const std::string& url) {
    if (FAll) return true;
    std::lock_guard<std::mutex> guard(FLock);
    return FReleased.contains(url);
  }

private:
  std::mutex FLock;
  std::set<std::string> FReleased;
  std::atomic<bool> FAll{false};
};

// Global because a scripted thread is given only a URL and a stream. Set before the first start
// and cleared after the control has waited for its threads, as they read it without a lock.
TScript* GScript = nullptr;

// Reports psProcess and one block of three bytes, then idles until its URL is released or it is
// told to terminate, and ends with the matching status.
class TScriptedThreader : public TvxCustomThreader {
public:
  using TvxCustomThreader::TvxCustomThreader;

protected:
  void Execute() override {
    SetStatus(psProcess);
    static const uint8_t block[3] = {1, 2, 3};
    RaiseDataItemProceed(3, block, 3);
    // Terminated is tested on each turn; without it a stop or the item's destruction would hang on
    // a thread that is not released.
    while (!Terminated() && !GScript->Released(URL()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SetStatus(Terminated() ? psTerminated : psSuccess);
  }
};

class TTestItem : public TvxInternetItem {
public:
  using TvxInternetItem::TvxInternetItem;
  // Called from this destructor because the overrides below still answer here; once the base
  // destructor runs, virtual calls no longer reach them.
  ~TTestItem() override { DestroyingItem(); }

  // Length of the generated data; takes effect when the stream is first made, so set it before the
  // first start.
  int Size = 10;
  bool FailOpen = false;
  bool FailThread = false; // the worker thread cannot be made, as when the system has none left

  TStream* GetDataStream() override {
    // Tested before the stream in use, so an item that already has one can be made to fail as
    // well.
    if (FailOpen) throw EvxInternetError("cannot open " + URL(), 2);
    if (!StreamInUse()) SetOwnDataStream(std::make_unique<TStringStream>(std::string(Size, 'x')));
    return StreamInUse();
  }
  // Like an upload item: the data is opened (and may fail) by the size check.
  bool CanStart() override { return IsSizeAcceptable(GetDataStream()->Size()); }
  std::unique_ptr<TvxCustomThreader> CreateThreader(TStream* dataStream) override {
    // Not an EvxInternetError: this exercises a start that fails with an exception from outside
    // the library, after the data was opened.
    if (FailThread)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    return std::make_unique<TScriptedThreader>(URL(), dataStream);
  }
};

class TTestList : public TCollection {
public:
  explicit TTestList(TvxMultiInternetControl* owner) : TCollection(owner), FOwner(owner) {}

protected:
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TTestItem>(); }
  void Notify(TCollectionItem* item, TCollectionNotification action) override {
    if (action == cnAdded)
      if (auto* internetItem = dynamic_cast<TvxInternetItem*>(item)) FOwner->ItemCreated(internetItem);
  }

private:
  // Not owned; the control owns this list and drops it in its own destructor.
  TvxMultiInternetControl* FOwner;
};

class TTestControl : public TvxMultiInternetControl {
public:
  TTestControl() : TvxMultiInternetControl(nullptr), Items(std::make_unique<TTestList>(this)) {}
  // The threads are ended before the items they work for are freed. This must happen here, because
  // the base destructor can no longer reach GetItem and GetCount or the list behind them.
  ~TTestControl() override {
    Destroying();
    StopAndWaitAll();
    Items.reset();
  }
  TvxInternetItem* GetItem(int index) const override {
    return static_cast<TvxInternetItem*>(Items->Items(index));
  }
  // Items is already null while reset() destroys the items, since unique_ptr clears itself before
  // deleting; a call made then gets 0.
  int GetCount() const override { return Items ? Items->Count() : 0; }
  // The item belongs to the list, and the pointer dies with it. Setting the URL counts as a
  // change, so OnChanged may fire before this returns.
  TTestItem* Add(const std::string& url) {
    auto* item = static_cast<TTestItem*>(Items->Add());
    item->SetURL(url);
    return item;
  }

  std::unique_ptr<TTestList> Items;
};

// Records what the control reports, in order.
class TMultiDCTest : public ::testing::Test {
protected:
  void SetUp() override {
    GScript = &Script;
    Control = std::make_unique<TTestControl>();
    Control->SetTryCount(1);
    Control->OnIsBusyChanged = [this](TvxCustomInternetControl* sender) {
      Busy.push_back(static_cast<TvxCustomInternetControl*>(sender)->IsBusy());
    };
    Control->OnStatusChanged = [this](TvxMultiInternetControl*, TvxInternetItem* item,
                                      TvxProcessStatus status) {
      // Only the change to psProcess is recorded, so Started gains an item when its thread reports
      // and not when its slot is taken.
      if (status == psProcess) Started.push_back(item->URL());
    };
    Control->OnProcessCompleted = [this](TvxMultiInternetControl*, TvxInternetItem* item) {
      Completed.push_back(item->URL());
    };
    Control->OnItemDeleted = [this](TvxMultiInternetControl*, TvxInternetItem* item) {
      Deleted.push_back(item->URL());
    };
    Control->OnError = [this](TvxMultiInternetControl*, TvxInternetItem* item, const std::string& text,
                              int32_t) { Errors.push_back(item->URL() + ": " + text); };
  }
  void TearDown() override {
    // The order is binding: let the threads end, wait for them by destroying the control, and only
    // then take away the script they poll.
    Script.ReleaseAll();
    Control.reset();
    GScript = nullptr;
  }

  std::vector<TTestItem*> AddItems(int count, const std::string& prefix = "i") {
    std::vector<TTestItem*> items;
    for (int i = 0; i < count; ++i)
      items.push_back(Control->Add("ftp://host/" + prefix + std::to_string(i)));
    return items;
  }
  // Pumps this thread's mailbox until done() holds; false after ten seconds.
  bool PumpUntil(const std::function<bool()>& done) { return RunMessageLoop(done, 10000); }
  // Waits for one more completion, whichever item it comes from, so no other thread may be free to
  // end meanwhile. A failed ASSERT leaves this helper, not the calling test.
  void FinishAndWait(const std::string& url) {
    const size_t before = Completed.size();
    Script.Release(url);
    ASSERT_TRUE(PumpUntil([&] { return Completed.size() > before; })) << url;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<std::string> Urls(const std::vector<TTestItem*>& items, size_t from, size_t to) {
    std::vector<std::string> urls;
    for (size_t i = from; i < to; ++i)
      urls.push_back(items[i]->URL());
    return urls;
  }

  TScript Script;
  // Its handlers write into the lists declared below, which are destroyed before it; TearDown
  // therefore resets it while they still exist.
  std::unique_ptr<TTestControl> Control;
  std::vector<bool> Busy;
  std::vector<std::string> Started, Completed, Deleted, Errors;
};

TEST_F(TMultiDCTest, QueueRunsFirstInFirstOutAndBusyChangesOnlyAtTheEnds) {
  for (const int maxStarted : {5, 0}) {
    SCOPED_TRACE("MaxStartedItems " + std::to_string(maxStarted));
    Control->Items->Clear();
    Busy.clear();
    Started.clear();
    Completed.clear();
    Control->SetMaxStartedItems(maxStarted);
    const std::vector<TTestItem*> items = AddItems(12, "max" + std::to_string(maxStarted) + "-");
    // 0 lifts the limit, so all 12 items start at once; with 5 the other 7 wait.
    const size_t first = maxStarted == 0 ? 12 : 5;

    Control->Start();
    // The counts are settled inside Start, before a message is pumped; Started has to wait for the
    // threads' reports.
    EXPECT_EQ(Control->StartedCount(), static_cast<int>(first));
    EXPECT_EQ(Control->WaitingCount(), static_cast<int>(12 - first));
    ASSERT_TRUE(PumpUntil([&] { return Started.size() == first; }));
    // Threads of one batch report in whatever order they run; the batch is the list's head.
    EXPECT_EQ(Sorted(Started), Sorted(Urls(items, 0, first)));

    for (size_t i = 0; i < items.size(); ++i) {
      FinishAndWait(items[i]->URL());
      // Each completion hands its slot to the next waiting item in list order.
      if (first + i < items.size()) {
        // With a limit of 5, finishing item 0 starts item 5, and finishing item 6 starts item 11,
        // the last one. With no limit this branch is not entered, as first + i is at least 12.
        ASSERT_TRUE(PumpUntil([&] { return Started.size() == first + i + 1; }));
        EXPECT_EQ(Started.back(), items[first + i]->URL());
        EXPECT_TRUE(Control->IsBusy());
      }
    }
    EXPECT_EQ(Started.size(), items.size());
    EXPECT_EQ(Completed, Urls(items, 0, 12));
    // Passing a slot on must not look idle: one change to busy and one back for the whole run.
    EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(Control->StartedCount(), 0);
    for (TTestItem* item : items)
      EXPECT_EQ(item->Status(), psSuccess);
  }
}

TEST_F(TMultiDCTest, SynchronousStartRunsItemsOneAfterAnotherWhileDeliveringEvents) {
  const std::vector<TTestItem*> items = AddItems(3);
  // Must come first: the synchronous start blocks this thread, which then could not release
  // anything.
  Script.ReleaseAll();
  Control->Start(nullptr, false);
  // Everything arrived inside the call: nothing is pumped afterwards.
  EXPECT_EQ(Started, Urls(items, 0, 3));
  EXPECT_EQ(Completed, Urls(items, 0, 3));
  // A synchronous run goes idle between items, so busy changes twice for each of the three.
  EXPECT_EQ(Busy, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(Control->StartedCount(), 0);
}

// A thread's last status travels with its end: each item still reports it once, after its progress,
// before its completion and with the item already in that status; a handler that raises on it still
// lets the item complete.
TEST_F(TMultiDCTest, TheLastStatusArrivesOnceBeforeTheCompletionEvenWhenItsHandlerRaises) {
  for (const bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "the handler raises on the last status" : "plain");
    Control->Items->Clear();
    Busy.clear();
    Completed.clear();
    // Filled by handlers that hold a reference to it, so the items must have completed before the
    // pass ends.
    std::map<std::string, std::vector<std::string>> seen;
    Control->OnStatusChanged = [&](TvxMultiInternetControl*, TvxInternetItem* item, TvxProcessStatus status) {
      seen[item->URL()].push_back("status " + std::to_string(status) + " item " +
                                  std::to_string(item->Status()));
      if (raise && status != psProcess) throw std::runtime_error("handler");
    };
    Control->OnDataItemProceed = [&](TvxMultiInternetControl*, TvxInternetItem* item, TvxResourceInfo*,
                                     TvxResourceStateItem*, const uint8_t*,
                                     int32_t) { seen[item->URL()].push_back("data"); };
    Control->OnProcessCompleted = [&](TvxMultiInternetControl*, TvxInternetItem* item) {
      seen[item->URL()].push_back("completed " + std::to_string(item->Status()));
      Completed.push_back(item->URL());
    };
    const std::vector<TTestItem*> items = AddItems(7, raise ? "r" : "p");
    Script.ReleaseAll();
    Control->Start();
    ASSERT_TRUE(PumpUntil([&] { return Completed.size() == items.size(); }));

    const std::string process = std::to_string(psProcess), success = std::to_string(psSuccess);
    // Whole lists are compared, so a status that comes twice, goes missing or arrives out of order
    // fails the test.
    for (TTestItem* item : items)
      EXPECT_EQ(seen[item->URL()],
                (std::vector<std::string>{"status " + process + " item " + process, "data",
                                          "status " + success + " item " + success, "completed " + success}))
          << item->URL();
    EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(Control->StartedCount(), 0);
  }
}

TEST_F(TMultiDCTest, StopEmptiesTheQueueAndEndsRunningItemsTerminated) {
  const std::vector<TTestItem*> items = AddItems(12);
  Control->Start();
  ASSERT_TRUE(PumpUntil([&] { return Started.size() == 5; }));

  // Empties the queue at once but does not wait: the five running threads end later and report
  // through the message loop.
  Control->Stop();
  EXPECT_EQ(Control->WaitingCount(), 0);
  ASSERT_TRUE(PumpUntil([&] { return !Control->IsBusy(); }));

  // The seven waiting items leave without a completion event and keep psUnknown.
  EXPECT_EQ(Completed.size(), 5u);
  EXPECT_EQ(Sorted(Started), Sorted(Urls(items, 0, 5))) << "a waiting item started during the stop";
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(items[i]->Status(), i < 5 ? psTerminated : psUnknown) << i;
  EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
  EXPECT_EQ(Control->StartedCount(), 0);
  // Nothing is left behind: the control starts afresh.
  Script.ReleaseAll();
  Control->Start(items[7], false);
  EXPECT_EQ(items[7]->Status(), psSuccess);
}

TEST_F(TMultiDCTest, StartsThatDoNothingOrFailGiveTheirSlotBackAndTheRunGoesOn) {
  Control->SetMaxStartedItems(2);
  Control->SetMinResourceSize(5);
  std::vector<TTestItem*> items = AddItems(6);
  items[1]->Size = 1;        // refused by the size check: silent
  items[2]->FailOpen = true; // fails while the initial starts run
  items[4]->FailOpen = true; // fails inside another item's completion

  // With two slots, item 0 takes one, item 1 is refused, item 2 fails and gives the slot back,
  // item 3 takes it, and items 4 and 5 wait.
  Control->Start();
  EXPECT_EQ(Control->StartedCount(), 2); // items 0 and 3
  EXPECT_EQ(Control->WaitingCount(), 2); // items 4 and 5
  EXPECT_EQ(Completed, std::vector<std::string>{items[2]->URL()});
  EXPECT_EQ(items[2]->Status(), psFailed);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0], items[2]->URL() + ": cannot open " + items[2]->URL());
  EXPECT_EQ(items[2]->Errors().Count(), 1);

  ASSERT_TRUE(PumpUntil([&] { return Started.size() == 2; }));
  FinishAndWait(items[0]->URL());
  // Item 0's completion tried item 4 (failed, reported), went on to item 5, and was itself
  // reported afterwards.
  EXPECT_EQ(Completed, (std::vector<std::string>{items[2]->URL(), items[4]->URL(), items[0]->URL()}));
  ASSERT_TRUE(PumpUntil([&] { return Started.size() == 3; }));
  EXPECT_EQ(Started.back(), items[5]->URL());
  EXPECT_EQ(Control->WaitingCount(), 0);

  FinishAndWait(items[3]->URL());
  FinishAndWait(items[5]->URL());
  EXPECT_FALSE(Control->IsBusy());
  EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
  EXPECT_EQ(Control->StartedCount(), 0);
  // A refused start leaves no trace: no status, error or completion.
  EXPECT_EQ(items[1]->Status(), psUnknown);
  EXPECT_EQ(std::count(Completed.begin(), Completed.end(), items[1]->URL()), 0);
}

TEST_F(TMultiDCTest, ARunWhereNothingStartsLeavesTheControlIdle) {
  Control->SetMaxStartedItems(1);
  std::vector<TTestItem*> items = AddItems(3);
  for (TTestItem* item : items)
    item->FailOpen = true;
  // With a single slot, the second and third items are tried only if the failure before them gave
  // it back. Three completions show that it did.
  Control->Start();
  EXPECT_EQ(Completed.size(), 3u);
  // No thread ran, so not even one busy change is reported.
  EXPECT_TRUE(Busy.empty());
  EXPECT_EQ(Control->StartedCount(), 0);
  EXPECT_EQ(Control->WaitingCount(), 0);

  // A synchronous start of a failing item returns with the failure recorded.
  Control->Start(items[0], false);
  EXPECT_EQ(items[0]->Status(), psFailed);
  EXPECT_EQ(Control->StartedCount(), 0);
}

TEST_F(TMultiDCTest, AWaitingItemStartedAgainKeepsItsOnePlaceARunningOneIsRefused) {
  Control->SetMaxStartedItems(1);
  const std::vector<TTestItem*> items = AddItems(2);
  Control->Start();
  ASSERT_TRUE(PumpUntil([&] { return Started.size() == 1; }));
  Control->Start(items[1]); // waiting: no second place in the queue
  // A null item means the whole list, which begins with the running item 0; both calls must throw
  // and leave slots and queue as they were. The cast gives the braces one element type.
  for (TTestItem* again : {items[0], static_cast<TTestItem*>(nullptr)}) {
    try {
      Control->Start(again); // the running item, alone or first of all
      FAIL() << "no exception";
    } catch (const EvxInternetError& e) {
      EXPECT_EQ(e.Message(), "Operation is in progress");
      EXPECT_EQ(e.ErrorCode(), -1);
    }
  }
  EXPECT_EQ(Control->StartedCount(), 1);
  EXPECT_EQ(Control->WaitingCount(), 1);

  Script.ReleaseAll();
  ASSERT_TRUE(PumpUntil([&] { return !Control->IsBusy(); }));
  EXPECT_EQ(Started, Urls(items, 0, 2));
  EXPECT_EQ(Completed, Urls(items, 0, 2));
  EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
  EXPECT_EQ(Control->StartedCount(), 0);
  EXPECT_EQ(Control->WaitingCount(), 0);
}

TEST_F(TMultiDCTest, AStartThatFailsOutsideTheLibraryGivesItsSlotBack) {
  Control->SetMaxStartedItems(1);
  std::vector<TTestItem*> items = AddItems(3);
  items[0]->FailThread = true; // while the initial starts run
  items[2]->FailThread = true; // inside item 1's completion
  // One slot: item 0 fails and frees it, item 1 takes it, item 2 waits.
  Control->Start();
  EXPECT_EQ(Completed, std::vector<std::string>{items[0]->URL()});
  EXPECT_EQ(items[0]->Status(), psFailed);
  ASSERT_EQ(Errors.size(), 1u);
  // Only a part is compared, since the rest of a system_error text depends on the platform.
  EXPECT_NE(Errors[0].find("thread"), std::string::npos) << Errors[0];
  ASSERT_TRUE(PumpUntil([&] { return Started.size() == 1; }));
  EXPECT_EQ(Started[0], items[1]->URL());

  FinishAndWait(items[1]->URL());
  // Item 2 is tried and fails while item 1 completes, so its completion is recorded before item
  // 1's.
  EXPECT_EQ(Completed, (std::vector<std::string>{items[0]->URL(), items[2]->URL(), items[1]->URL()}));
  EXPECT_FALSE(Control->IsBusy());
  ASSERT_FALSE(Busy.empty());
  EXPECT_FALSE(Busy.back());
  EXPECT_EQ(Control->StartedCount(), 0);
}

// A completion handler may free its item, also while a synchronous start still waits for it.
TEST_F(TMultiDCTest, ACompletionHandlerMayDestroyItsItemDuringASynchronousStart) {
  Script.ReleaseAll();
  for (const bool failOpen : {false, true}) {
    SCOPED_TRACE(failOpen ? "the start fails" : "the run ends");
    Completed.clear();
    Deleted.clear();
    TTestItem* item = AddItems(1, failOpen ? "fail" : "run")[0];
    item->FailOpen = failOpen;
    // Copied, because the item is gone once Start returns.
    const std::string url = item->URL();
    Control->OnProcessCompleted = [&](TvxMultiInternetControl*, TvxInternetItem* done) {
      Completed.push_back(done->URL());
      // Frees the item inside its own event; done is dangling from here on, so its URL is recorded
      // first.
      Control->Items->Delete(done->Index());
    };
    Control->Start(item, false);
    EXPECT_EQ(Completed, std::vector<std::string>{url});
    EXPECT_EQ(Deleted, std::vector<std::string>{url});
    EXPECT_EQ(Control->GetCount(), 0);
    EXPECT_FALSE(Control->IsBusy());
    EXPECT_EQ(Control->StartedCount(), 0);
  }
}

TEST_F(TMultiDCTest, DestroyingARunningItemWaitsForItsThreadAndCompletesFirst) {
  std::vector<TTestItem*> items = AddItems(2);
  Control->Start();
  ASSERT_TRUE(PumpUntil([&] { return Started.size() == 2; }));
  const std::string url = items[0]->URL();
  // The script has not released this item: its destruction terminates the thread and waits, and
  // both events arrive inside the call.
  Control->Items->Delete(0);
  EXPECT_EQ(Control->GetCount(), 1);
  EXPECT_EQ(Completed, std::vector<std::string>{url});
  EXPECT_EQ(Deleted, std::vector<std::string>{url});
  EXPECT_TRUE(Control->IsBusy());
  FinishAndWait(items[1]->URL());
  EXPECT_FALSE(Control->IsBusy());
}

TEST_F(TMultiDCTest, DestroyingTheControlStopsEverythingAndStartsNothingQueued) {
  Control->SetMaxStartedItems(3);
  AddItems(8);
  Control->Start();
  ASSERT_TRUE(PumpUntil([&] { return Started.size() == 3; }));
  Control.reset();
  EXPECT_EQ(Started.size(), 3u);
  // Three running items complete; the five waiting ones are only deleted, which makes eight
  // deletions.
  EXPECT_EQ(Completed.size(), 3u);
  EXPECT_EQ(Deleted.size(), 8u);
  EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
}

TEST_F(TMultiDCTest, UrlCarriesTheAccountAndAnUnchangedUrlFiresNothing) {
  int changes = 0;
  Control->OnChanged = [&](TvxMultiInternetControl*, TvxInternetItem*) { ++changes; };
  TTestItem* item = Control->Add("ftp://joe:pw@host/dir/file");
  EXPECT_EQ(item->UserName(), "joe");
  EXPECT_EQ(item->Password(), "pw");
  EXPECT_EQ(item->Port(), 0) << "the URL's port stays in the URL";

  // Add already caused changes by setting the URL; the count starts from here.
  changes = 0;
  item->SetURL(item->URL());
  EXPECT_EQ(changes, 0);
  // The account follows the URL in full, so a URL without one clears the old name and password.
  item->SetURL("ftp://host/dir/file");
  EXPECT_EQ(item->UserName(), "");
  EXPECT_EQ(item->Password(), "");
  EXPECT_GT(changes, 0);
}

TEST_F(TMultiDCTest, AChangeOnAnIdleItemRestartsFromTheBeginning) {
  TTestItem* item = AddItems(1)[0];
  Script.ReleaseAll();
  Control->Start(item, false);
  ASSERT_EQ(item->ResourceState().Count(), 0) << "a test item has no ranges of its own";
  // One range over ten bytes, four of them marked as done, stands for a transfer broken off
  // midway.
  item->ResourceState().Init(10, 1);
  item->ResourceState().SetBytesProceed(item->ResourceState().Items(0), 4);
  Control->Start(item, false);
  EXPECT_EQ(item->ResourceState().Count(), 1) << "a restart without a change keeps the ranges";
  // A new password on an idle item discards its partial progress.
  item->SetPassword("new");
  EXPECT_EQ(item->ResourceState().Count(), 0);
}

TEST_F(TMultiDCTest, AFinishedItemKeepsItsRunStateAndResumesFromIt) {
  std::vector<TTestItem*> items = AddItems(2, "dir/f");
  // Item 0 gets a range to work on, item 1 none; the run must neither add nor drop one.
  items[0]->ResourceState().Init(10, 1);
  Script.ReleaseAll();
  Control->Start(nullptr, false);
  for (TTestItem* item : items) {
    const TvxInternetItem& done = *item;
    EXPECT_EQ(done.Status(), psSuccess);
    EXPECT_EQ(done.Errors().Count(), 0);
    EXPECT_EQ(done.HttpResponseHeader().Count(), 0);
    EXPECT_TRUE(done.URL().starts_with("ftp://host/dir/f")) << done.URL();
  }
  const TvxResourceStateList& ranges = std::as_const(*items[0]).ResourceState();
  ASSERT_EQ(ranges.Count(), 1);
  EXPECT_EQ(ranges.ResourceSize(), 10);
  EXPECT_EQ(ranges.Items(0)->RangeSize(), 10);
  // The three bytes the scripted thread reports. The range still ends as psSuccess, since the
  // status comes from the thread and not from the count.
  EXPECT_EQ(ranges.Items(0)->BytesProceed(), 3);
  EXPECT_EQ(ranges.Items(0)->Status(), psSuccess);
  EXPECT_EQ(ranges.GetStatus(), psSuccess);
  EXPECT_EQ(std::as_const(*items[1]).ResourceState().Count(), 0);

  // A second run resumes the range where the first left it, and still reports its progress.
  int progress = 0;
  Control->OnDataItemProceed = [&](TvxMultiInternetControl*, TvxInternetItem*, TvxResourceInfo*,
                                   TvxResourceStateItem* range, const uint8_t*, int32_t) {
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->RangeSize(), 10);
    ++progress;
  };
  Control->Start(items[0], false);
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(items[0]->ResourceState().Items(0)->Status(), psSuccess);
}

TEST(MultiDCSettings, RejectedValuesKeepTheOldOne) {
  TTestControl control;
  // A value out of range is ignored without an exception, and the defaults checked below stay.
  control.SetTimeOut(0);
  control.SetTimeOut(-5);
  control.SetTryCount(0);
  control.SetBatchSize(-1);
  control.SetReconnectAfter(0);
  control.SetMinResourceSize(-1);
  control.SetMaxResourceSize(-1);
  control.SetMaxStartedItems(-1);
  control.SetDefaultChar('\t');
  EXPECT_EQ(control.TimeOut(), 5000);
  EXPECT_EQ(control.TryCount(), 5);
  EXPECT_EQ(control.BatchSize(), 8192);
  EXPECT_EQ(control.ReconnectAfter(), 5000);
  EXPECT_EQ(control.MinResourceSize(), 0);
  EXPECT_EQ(control.MaxResourceSize(), 0);
  EXPECT_EQ(control.MaxStartedItems(), 5);
  // Through unsigned char, since plain char may be signed and would give -128.
  EXPECT_EQ(static_cast<unsigned char>(control.DefaultChar()), 128);
  EXPECT_EQ(control.InternetAgent(), "Mozilla/4.0 (compatible; Vexanet)");

  // 0 is valid here, unlike -1: it lifts the limit.
  control.SetMaxStartedItems(0);
  control.SetDefaultChar('?');
  EXPECT_EQ(control.MaxStartedItems(), 0);
  EXPECT_EQ(control.DefaultChar(), '?');

  TTestItem* item = static_cast<TTestItem*>(control.Items->Add());
  item->SetThreadCount(0);
  // The limits are 1 and 10: 0 and 11 are ignored, 10 is taken.
  item->SetThreadCount(11);
  EXPECT_EQ(item->ThreadCount(), 1);
  item->SetThreadCount(10);
  EXPECT_EQ(item->ThreadCount(), 10);
}

TEST(MultiDCSettings, ADestroyedConnectionIsForgotten) {
  TTestControl control;
  auto connection = std::make_unique<TvxInternetConnection>(nullptr);
  control.SetConnection(connection.get());
  TTestItem* item = static_cast<TTestItem*>(control.Items->Add());
  EXPECT_TRUE(item->UsesConnection());
  EXPECT_EQ(item->GetConnection(), connection.get());
  // The control does not own the connection and must drop its pointer when the connection is
  // destroyed; the item then reports none either.
  connection.reset();
  EXPECT_EQ(control.Connection(), nullptr);
  EXPECT_FALSE(item->UsesConnection());
}

} // namespace
