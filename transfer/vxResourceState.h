#pragma once
// How far the transfer of one resource has come: its byte ranges, each with a start, a length,
// the bytes done and a status, the item-wide status derived from them and a throughput figure.

#include "base/vxClasses.h"

#include <cstdint>
#include <functional>
#include <memory>

// Status of a byte range, an item and a worker thread. Stored in one byte; the order matters.
enum TvxProcessStatus : uint8_t {
  psUnknown,   // not run yet, or cleared for a new run
  psSuccess,   // finished without any reported error
  psFailed,    // ended by an error
  psErrors,    // finished, but errors were reported on the way
  psProcess,   // running
  psTerminated // stopped on request
};

class TvxResourceStateList;
struct TvxResourceStateSnapshot;

// One byte range of a resource.
class TvxResourceStateItem : public TCollectionItem {
public:
  explicit TvxResourceStateItem(TCollection* collection = nullptr);

  void Assign(const TPersistent* source) override;
  std::string ClassName() const override { return "TvxResourceStateItem"; }

  // First byte of the range within the resource; a negative value is ignored.
  int64_t ResourcePos() const { return FResourcePos; }
  void SetResourcePos(int64_t value);
  // Length of the range; 0 when the resource size is unknown (the range runs to the end).
  // A negative value is ignored.
  int64_t RangeSize() const { return FRangeSize; }
  void SetRangeSize(int64_t value);
  // Status of the thread working on the range.
  TvxProcessStatus Status() const { return FStatus; }
  void SetStatus(TvxProcessStatus value) { FStatus = value; }
  // Bytes of the range already transferred, counted from ResourcePos.
  int64_t BytesProceed() const { return FBytesProceed; }
  void SetBytesProceed(int64_t value) { FBytesProceed = value; }

private:
  int64_t FResourcePos = 0;
  int64_t FRangeSize = 0;
  TvxProcessStatus FStatus = psUnknown;
  int64_t FBytesProceed = 0;
};

// The ranges of one resource. Lives in memory only; never stored with a form.
class TvxResourceStateList : public TCollection {
public:
  using TStateChangedEvent = std::function<void(TvxResourceStateList* sender)>;

  TvxResourceStateList();

  TvxResourceStateItem* Add();
  TvxResourceStateItem* Items(int index) const;

  // Resets, then, on an empty list only, splits resourceSize into rangeCount ranges (the last
  // one takes the remainder; all of them (0, 0) when the size is not known).
  void Init(int64_t resourceSize, int rangeCount);
  // Begins a new run: statuses back to psUnknown, statistics cleared; bytes done stay.
  void Reset();

  int64_t GetBytesProceed() const;
  // The item-wide status: psProcess over psTerminated over psFailed over psErrors over
  // psSuccess; the list-level status wins over an unknown or successful result.
  TvxProcessStatus GetStatus() const;
  // A null range stands for a thread that has no range.
  void SetBytesProceed(TvxResourceStateItem* range, int64_t bytes);
  void SetStatus(TvxResourceStateItem* range, TvxProcessStatus value);

  void Assign(const TPersistent* source) override;
  std::string ClassName() const override { return "TvxResourceStateList"; }

  int64_t ResourceSize() const { return FResourceSize; }
  TvxProcessStatus Status() const { return FStatus; }
  double Speed() const { return FSpeed; }             // bytes per second since Reset
  double ElapsedTime() const { return FElapsedTime; } // seconds from Reset to the last report

  TStateChangedEvent OnStateChanged;

  // A list of at most one range, starting at 0, in a few bytes, for the many finished items a run
  // keeps; none for another list. Restore gives back an equal list (without firing OnStateChanged).
  std::unique_ptr<TvxResourceStateSnapshot> Snapshot() const;
  void Restore(const TvxResourceStateSnapshot& snapshot);

protected:
  std::unique_ptr<TCollectionItem> CreateItem() override;
  void Update(TCollectionItem* item) override;

private:
  void StateChanged();
  void UpdateStatistics();

  int64_t FResourceSize = 0;
  TvxProcessStatus FStatus = psUnknown;
  double FSpeed = 0;
  double FElapsedTime = 0;
  int64_t FStartCounter = 0;
  int64_t FLastCounter = 0;
  int64_t FStartBytes = 0;
};

// What TvxResourceStateList::Snapshot keeps: the list's fields and those of its one range.
struct TvxResourceStateSnapshot {
  int64_t ResourceSize = 0;
  double Speed = 0;
  double ElapsedTime = 0;
  int64_t StartCounter = 0;
  int64_t LastCounter = 0;
  int64_t StartBytes = 0;
  int64_t RangeSize = 0;
  int64_t BytesProceed = 0;
  TvxProcessStatus Status = psUnknown;
  TvxProcessStatus RangeStatus = psUnknown;
  bool HasRange = false;
};
