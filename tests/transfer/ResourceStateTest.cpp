/*
 * Tests a list of byte ranges that tracks the transfer of one resource: how a size is split, how
 * range statuses fold into one, how speed is worked out, when the change handler fires, and what
 * survives a copy or a snapshot. The usual path is Init to make the ranges, then SetStatus and
 * SetBytesProceed on an item, then the getters of the list. A null item passed to SetStatus
 * addresses the list's own status, which is kept apart from those of the ranges. The tests share
 * no state, since each builds its own lists.
 */
#include "transfer/vxResourceState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TRanges = std::vector<std::pair<int64_t, int64_t>>; // (ResourcePos, RangeSize)

// Reduces a list to plain pairs so that a whole split compares in one step. Status and bytes done
// are left out and need checks of their own.
TRanges RangesOf(const TvxResourceStateList& list) {
  TRanges ranges;
  for (int i = 0; i < list.Count(); ++i)
    ranges.emplace_back(list.Items(i)->ResourcePos(), list.Items(i)->RangeSize());
  return ranges;
}

TEST(ResourceStateInit, SplitsTheSizeWithTheRemainderInTheLastRange) {
  struct TCase {
    int64_t Size;
    int Count;
    TRanges Expected;
  };
  // A range gets Size / Count bytes and the last one takes what is left: 10 over 3 gives 3, 3 and
  // 10 - 6 = 4. A negative size makes ranges of 0, yet ResourceSize still returns the -5 passed
  // in.
  const TCase cases[] = {
      {0, 1, {{0, 0}}},                  // empty file or unknown size
      {10, 3, {{0, 3}, {3, 3}, {6, 4}}}, // remainder goes last
      {2, 3, {{0, 0}, {0, 0}, {0, 2}}},  // fewer bytes than ranges
      {-5, 2, {{0, 0}, {0, 0}}},         // unknown size
      {1LL << 40, 1, {{0, 1LL << 40}}},  // beyond 32 bits
  };
  for (const TCase& c : cases) {
    TvxResourceStateList list;
    list.Init(c.Size, c.Count);
    EXPECT_EQ(RangesOf(list), c.Expected) << "size " << c.Size << ", " << c.Count << " ranges";
    EXPECT_EQ(list.ResourceSize(), c.Size);
  }
}

TEST(ResourceStateInit, ExistingRangesAreOnlyResetNeverResplit) {
  TvxResourceStateList list;
  list.Init(10, 2);
  list.SetBytesProceed(list.Items(1), 3);
  list.SetStatus(list.Items(1), psFailed);
  list.SetStatus(nullptr, psErrors);

  // The list already has ranges, so the new size and count are ignored. A fresh split would give
  // four ranges of 25.
  list.Init(100, 4);

  EXPECT_EQ(RangesOf(list), (TRanges{{0, 5}, {5, 5}}));
  EXPECT_EQ(list.ResourceSize(), 10);
  EXPECT_EQ(list.Items(1)->Status(), psUnknown);
  EXPECT_EQ(list.Status(), psUnknown);
  EXPECT_EQ(list.Items(1)->BytesProceed(), 3) << "a restarted run resumes after the bytes done";
}

TEST(ResourceStateStatus, AggregateFollowsPrecedenceAndListLevelStatus) {
  struct TCase {
    std::vector<TvxProcessStatus> Ranges;
    TvxProcessStatus ListLevel;
    TvxProcessStatus Expected;
  };
  // The rows fix the order: a running range beats a terminated one, which beats a failed one, and
  // success counts last. The list-level status ranks above success and unknown but below errors.
  const TCase cases[] = {
      {{}, psUnknown, psUnknown},
      {{}, psFailed, psFailed}, // a thread without a range reports at list level
      {{psSuccess, psFailed}, psUnknown, psFailed},
      {{psErrors, psSuccess}, psUnknown, psErrors},
      {{psTerminated, psFailed}, psUnknown, psTerminated},
      {{psFailed, psProcess, psTerminated}, psUnknown, psProcess},
      {{psSuccess, psSuccess}, psFailed, psFailed}, // list level wins over success
      {{psErrors, psErrors}, psFailed, psErrors},   // but not over errors
      {{psUnknown, psUnknown}, psTerminated, psTerminated},
  };
  for (const TCase& c : cases) {
    TvxResourceStateList list;
    list.Init(100, static_cast<int>(c.Ranges.size()));
    for (size_t i = 0; i < c.Ranges.size(); ++i)
      list.SetStatus(list.Items(static_cast<int>(i)), c.Ranges[i]);
    list.SetStatus(nullptr, c.ListLevel);
    EXPECT_EQ(list.GetStatus(), c.Expected) << "case with " << c.Ranges.size() << " ranges";
  }
}

TEST(ResourceStateStatistics, SpeedCountsOnlyTheBytesOfThisRun) {
  TvxResourceStateList list;
  list.Init(10000, 2);
  list.SetBytesProceed(list.Items(0), 4000);
  // The 4000 bytes set before Reset become the starting point: they stay in the total but leave
  // the speed at 0.
  list.Reset();
  EXPECT_EQ(list.GetBytesProceed(), 4000);
  EXPECT_EQ(list.Speed(), 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  list.SetBytesProceed(list.Items(1), 500);

  ASSERT_GT(list.ElapsedTime(), 0.0);
  EXPECT_EQ(list.GetBytesProceed(), 4500);
  // Speed is 500 / t, not 4500 / t, so multiplying by t gives 500 however long the sleep really
  // took.
  EXPECT_NEAR(list.Speed() * list.ElapsedTime(), 500.0, 1.0);
}

TEST(ResourceStateNotification, EveryChangeIsReportedAndClearingResets) {
  TvxResourceStateList list;
  int changes = 0;
  list.OnStateChanged = [&](TvxResourceStateList* sender) {
    EXPECT_EQ(sender, &list);
    ++changes;
  };
  list.Init(10, 1);
  // Init may report more than once, so later counts are taken relative to this value.
  const int afterInit = changes;
  EXPECT_GE(afterInit, 1);
  list.SetStatus(list.Items(0), psProcess);
  list.SetBytesProceed(list.Items(0), 10);
  EXPECT_EQ(changes, afterInit + 2);
  // The speed must be above 0 here, or the zero expected after Clear would prove nothing.
  ASSERT_GT(list.Speed(), 0.0);

  list.SetStatus(nullptr, psFailed);
  list.Clear();
  EXPECT_EQ(changes, afterInit + 4);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Speed(), 0);
  EXPECT_EQ(list.ElapsedTime(), 0);
  EXPECT_EQ(list.Status(), psUnknown) << "an emptied list starts over";
}

TEST(ResourceStateItems, NegativeBoundsAreIgnoredAndAssignCopiesEverything) {
  TvxResourceStateList source;
  source.Init(10, 2);
  TvxResourceStateItem* range = source.Items(1);
  range->SetResourcePos(-1);
  range->SetRangeSize(-1);
  EXPECT_EQ(range->ResourcePos(), 5);
  EXPECT_EQ(range->RangeSize(), 5);
  range->SetBytesProceed(2);
  range->SetStatus(psErrors);

  TvxResourceStateList copy;
  // The target starts with a range of its own: a count of 2 after Assign shows that it replaces,
  // where appending would give 3.
  copy.Add();
  copy.Assign(&source);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.ResourceSize(), 10);
  EXPECT_EQ(RangesOf(copy), RangesOf(source));
  EXPECT_EQ(copy.Items(1)->BytesProceed(), 2);
  EXPECT_EQ(copy.Items(1)->Status(), psErrors);
}

TEST(ResourceStateSnapshot, GivesBackAnEqualListOfOneRangeAndNoneForMore) {
  TvxResourceStateList source;
  source.Init(10, 1);
  source.SetStatus(source.Items(0), psErrors);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  source.SetBytesProceed(source.Items(0), 7);
  source.SetStatus(nullptr, psFailed);

  const std::unique_ptr<TvxResourceStateSnapshot> snapshot = source.Snapshot();
  ASSERT_NE(snapshot, nullptr);
  TvxResourceStateList copy;
  int changes = 0;
  copy.OnStateChanged = [&](TvxResourceStateList*) { ++changes; };
  // Three ranges of another size are there to be replaced. Init reports changes itself, hence the
  // counter is zeroed before Restore.
  copy.Init(99, 3);
  changes = 0;
  copy.Restore(*snapshot);
  EXPECT_EQ(changes, 0) << "restoring is no change of state";
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(RangesOf(copy), RangesOf(source));
  EXPECT_EQ(copy.Items(0)->BytesProceed(), 7);
  EXPECT_EQ(copy.Items(0)->Status(), psErrors);
  EXPECT_EQ(copy.ResourceSize(), 10);
  // Status returns the list's own value, while GetStatus folds in the range, whose errors outrank
  // a failed list.
  EXPECT_EQ(copy.Status(), psFailed);
  EXPECT_EQ(copy.GetStatus(), psErrors);
  // Exact equality needs stored figures; values taken from a running clock at each call would
  // differ.
  EXPECT_EQ(copy.Speed(), source.Speed());
  EXPECT_EQ(copy.ElapsedTime(), source.ElapsedTime());
  copy.Reset();
  EXPECT_EQ(copy.GetBytesProceed(), 7) << "a restored list resumes after its bytes done";
  copy.SetStatus(nullptr, psSuccess);
  EXPECT_EQ(changes, 1) << "the handler is kept";

  TvxResourceStateList empty;
  ASSERT_NE(empty.Snapshot(), nullptr);
  copy.Restore(*empty.Snapshot());
  EXPECT_EQ(copy.Count(), 0);
  EXPECT_EQ(copy.ResourceSize(), 0);

  source.Clear();
  // Init keeps existing ranges, so without the Clear before it the list would still hold one
  // range.
  source.Init(10, 2);
  EXPECT_EQ(source.Snapshot(), nullptr) << "two ranges stay a list";
  source.Clear();
  source.Add()->SetResourcePos(5);
  EXPECT_EQ(source.Snapshot(), nullptr) << "so does a range that starts further in";
}

} // namespace
