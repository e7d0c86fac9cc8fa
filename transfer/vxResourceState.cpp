/*
 * Tracks a transfer split into byte ranges: each item holds one range's position, size, status and
 * bytes done, and the list derives the total, the overall status and the speed from them.
 * SetBytesProceed and SetStatus on the list pass a change to a range and then fire OnStateChanged.
 * Reset sets the starting point from which UpdateStatistics measures. Snapshot and Restore save
 * and bring back a list with at most one range, which must start at position 0.
 */
#include "transfer/vxResourceState.h"

#include <chrono>

namespace {

// The high-resolution clock: monotonic, with its frequency known at compile time.
using TStateClock = std::chrono::steady_clock;

int64_t ReadCounter() {
  return static_cast<int64_t>(TStateClock::now().time_since_epoch().count());
}

int64_t CounterFrequency() {
  // Ticks per second: a clock period of 1/1000000000 gives 1000000000.
  static const int64_t frequency = static_cast<int64_t>(TStateClock::period::den / TStateClock::period::num);
  return frequency;
}

} // namespace

// ---- TvxResourceStateItem -----------------------------------------------------------------

TvxResourceStateItem::TvxResourceStateItem(TCollection* collection) : TCollectionItem(collection) {}

void TvxResourceStateItem::Assign(const TPersistent* source) {
  if (const auto* range = dynamic_cast<const TvxResourceStateItem*>(source)) {
    FResourcePos = range->FResourcePos;
    FRangeSize = range->FRangeSize;
    FStatus = range->FStatus;
    FBytesProceed = range->FBytesProceed;
    return;
  }
  TCollectionItem::Assign(source);
}

void TvxResourceStateItem::SetResourcePos(int64_t value) {
  if (value >= 0) FResourcePos = value;
}

void TvxResourceStateItem::SetRangeSize(int64_t value) {
  if (value >= 0) FRangeSize = value;
}

// ---- TvxResourceStateList -----------------------------------------------------------------

TvxResourceStateList::TvxResourceStateList() : TCollection(nullptr) {}

std::unique_ptr<TCollectionItem> TvxResourceStateList::CreateItem() {
  return std::make_unique<TvxResourceStateItem>();
}

TvxResourceStateItem* TvxResourceStateList::Add() {
  return static_cast<TvxResourceStateItem*>(TCollection::Add());
}

TvxResourceStateItem* TvxResourceStateList::Items(int index) const {
  return static_cast<TvxResourceStateItem*>(TCollection::Items(index));
}

void TvxResourceStateList::Init(int64_t resourceSize, int rangeCount) {
  // Existing ranges keep their positions and byte counts, so a resumed transfer goes on from them;
  // Reset clears only statuses and statistics.
  Reset();
  if (Count() > 0) return; // existing ranges are never re-split
  FResourceSize = resourceSize;
  const int64_t quotient = (resourceSize > 0 && rangeCount > 0) ? resourceSize / rangeCount : 0;
  for (int i = 0; i < rangeCount; ++i) {
    TvxResourceStateItem* range = Add();
    // With an unknown size the ranges are still created, but keep their default position and size.
    if (resourceSize <= 0) continue;
    range->SetResourcePos(i * quotient);
    // The last range takes the remainder: 10 bytes in 3 ranges give 0+3, 3+3 and 6+4.
    range->SetRangeSize(i == rangeCount - 1 ? resourceSize - i * quotient : quotient);
  }
}

void TvxResourceStateList::Reset() {
  for (int i = 0; i < Count(); ++i)
    Items(i)->SetStatus(psUnknown);
  FStatus = psUnknown;
  FSpeed = 0;
  FElapsedTime = 0;
  FStartCounter = 0;
  FLastCounter = 0;
  // Bytes from before the reset must not count as speed: with 1000 at the reset and 1500 two
  // seconds later, the speed is 250 bytes per second.
  FStartBytes = GetBytesProceed();
  FStartCounter = ReadCounter();
}

int64_t TvxResourceStateList::GetBytesProceed() const {
  int64_t total = 0;
  for (int i = 0; i < Count(); ++i)
    total += Items(i)->BytesProceed();
  return total;
}

TvxProcessStatus TvxResourceStateList::GetStatus() const {
  // The first status in this order that some range has wins: one running range makes the list
  // psProcess even if another has failed.
  static constexpr TvxProcessStatus precedence[] = {psProcess, psTerminated, psFailed, psErrors, psSuccess};
  TvxProcessStatus result = psUnknown;
  for (TvxProcessStatus candidate : precedence) {
    bool found = false;
    for (int i = 0; i < Count() && !found; ++i)
      found = Items(i)->Status() == candidate;
    if (found) {
      result = candidate;
      break;
    }
  }
  // The list's own status replaces only psUnknown or psSuccess, so it can turn finished ranges
  // into a failure but cannot hide a range's error.
  if ((result == psUnknown || result == psSuccess) && FStatus != psUnknown) result = FStatus;
  return result;
}

void TvxResourceStateList::SetBytesProceed(TvxResourceStateItem* range, int64_t bytes) {
  if (range) range->SetBytesProceed(bytes);
  UpdateStatistics();
  StateChanged();
}

// A null range addresses the list's own status.
void TvxResourceStateList::SetStatus(TvxResourceStateItem* range, TvxProcessStatus value) {
  if (range)
    range->SetStatus(value);
  else
    FStatus = value;
  StateChanged();
}

void TvxResourceStateList::Assign(const TPersistent* source) {
  Reset();
  FResourceSize = 0;
  if (const auto* list = dynamic_cast<const TvxResourceStateList*>(source))
    FResourceSize = list->FResourceSize;
  TCollection::Assign(source);
}

void TvxResourceStateList::Update(TCollectionItem* item) {
  TCollection::Update(item);
  // Without ranges, the old status and statistics would describe nothing, so they are cleared.
  if (Count() == 0) Reset();
  StateChanged();
}

void TvxResourceStateList::StateChanged() {
  if (OnStateChanged) OnStateChanged(this);
}

void TvxResourceStateList::UpdateStatistics() {
  FSpeed = 0;
  FElapsedTime = 0;
  const int64_t now = ReadCounter();
  const int64_t frequency = CounterFrequency();
  if (frequency == 0) return;
  const double elapsed = static_cast<double>(now - FStartCounter) / static_cast<double>(frequency);
  // Two readings within one tick leave the speed at 0 instead of dividing by zero.
  if (elapsed > 0) FSpeed = static_cast<double>(GetBytesProceed() - FStartBytes) / elapsed;
  FLastCounter = now;
  FElapsedTime = static_cast<double>(FLastCounter - FStartCounter) / static_cast<double>(frequency);
}

std::unique_ptr<TvxResourceStateSnapshot> TvxResourceStateList::Snapshot() const {
  // The snapshot has no place for a position or a second range, so such a list yields null, which
  // the caller must expect.
  if (Count() > 1 || (Count() == 1 && Items(0)->ResourcePos() != 0)) return nullptr;
  // The values are matched by position, so their order must follow the fields of
  // TvxResourceStateSnapshot.
  auto snapshot = std::make_unique<TvxResourceStateSnapshot>(TvxResourceStateSnapshot{
      FResourceSize, FSpeed, FElapsedTime, FStartCounter, FLastCounter, FStartBytes});
  // Stores the list's own status, not the combined one of GetStatus, because Restore writes it
  // straight back to FStatus.
  snapshot->Status = FStatus;
  if (Count() == 1) {
    const TvxResourceStateItem* range = Items(0);
    snapshot->HasRange = true;
    snapshot->RangeSize = range->RangeSize();
    snapshot->BytesProceed = range->BytesProceed();
    snapshot->RangeStatus = range->Status();
  }
  return snapshot;
}

void TvxResourceStateList::Restore(const TvxResourceStateSnapshot& snapshot) {
  // The handler is set aside so that it does not see a half-restored list through Update.
  const TStateChangedEvent notify = std::move(OnStateChanged);
  OnStateChanged = nullptr;
  Clear();
  if (snapshot.HasRange) {
    TvxResourceStateItem* range = Add();
    range->SetRangeSize(snapshot.RangeSize);
    range->SetBytesProceed(snapshot.BytesProceed);
    range->SetStatus(snapshot.RangeStatus);
  }
  // These come after Clear and Add, since Update resets status and statistics when the list is
  // empty.
  FResourceSize = snapshot.ResourceSize;
  FStatus = snapshot.Status;
  FSpeed = snapshot.Speed;
  FElapsedTime = snapshot.ElapsedTime;
  FStartCounter = snapshot.StartCounter;
  FLastCounter = snapshot.LastCounter;
  FStartBytes = snapshot.StartBytes;
  // The handler returns without being fired; a caller that wants the restored state shown must see
  // to it.
  OnStateChanged = notify;
}
