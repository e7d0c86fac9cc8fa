#pragma once
// Runs a method on the thread that created a synchronizer and waits until it has run: how the
// transfer threads and connections raise their events on the user-interface thread. Delivery
// goes through the owner thread's mailbox (base/vxMessages.h): a call is sent and runs when the
// owner pumps; a release is posted and carried out on the owner thread.

#include "base/vxMessages.h"
#include "base/vxThreads.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TvxThreadSynchronizer {
public:
  // Bound to the calling thread, which from now on must pump its mailbox while others call.
  TvxThreadSynchronizer();
  // May run on any thread.
  ~TvxThreadSynchronizer();
  TvxThreadSynchronizer(const TvxThreadSynchronizer&) = delete;
  TvxThreadSynchronizer& operator=(const TvxThreadSynchronizer&) = delete;

  // Runs method on the owner thread and returns when it has run; an exception out of method is
  // raised again here. On the owner thread it runs at once. Each call carries its own method and
  // exception, so several threads may call at the same time; the owner serves them one by one.
  // Raises EMailboxClosed when the owner thread has ended.
  void Synchronize(const std::function<void()>& method);

  uint32_t OwnerThreadId() const { return FOwnerThreadId; }

private:
  const uint32_t FOwnerThreadId;
  TMailboxHandle FMailbox;
};

// One per owner thread that has live synchronizers.
class TvxSyncInfo {
public:
  uint32_t ThreadId = 0;
  TMailboxHandle Mailbox; // the owner thread's mailbox (in place of a hidden window)
  int SynchronizerCount = 0;
};

// The process-wide registry of owner threads. Created on first use; it stays for the life of
// the process, so that threads ending at exit still find it.
class TvxSynchronizerManager {
public:
  static TvxSynchronizerManager& Instance();

  void AddSynchronizer(TvxThreadSynchronizer* synchronizer);
  // On the owner thread the release is carried out at once; from another thread it is posted
  // to the owner. A release that can no longer reach its thread (ended) is carried out at once,
  // and an owner thread that ends drops its record, so a record never outlives its thread.
  void RemoveSynchronizer(TvxThreadSynchronizer* synchronizer);

  // Snapshots for diagnostics and tests: whether threadId has a record, and its count.
  bool HasSyncInfo(uint32_t threadId);
  int SynchronizerCount(uint32_t threadId);
  int SyncInfoCount();

private:
  TvxSynchronizerManager() = default;
  friend struct TvxSyncThreadGuard;

  // Both expect FLock to be held.
  TvxSyncInfo* FindSyncInfo(uint32_t threadId);
  void ReleaseSyncInfo(TvxSyncInfo* info);
  void ReleaseOne(uint32_t threadId);
  void DropThread(uint32_t threadId);

  TCriticalSection FLock;
  std::vector<std::unique_ptr<TvxSyncInfo>> FList; // registration order
};
