#include "transfer/vxSyncUtils.h"

#include <algorithm>

// Drops the thread's record when the thread (or its TThread run) ends, so that a release posted to
// it and never run leaves nothing behind. Created on the owner thread by its first synchronizer.
struct TvxSyncThreadGuard {
  bool Armed = false;
  ~TvxSyncThreadGuard() {
    if (Armed) DropCurrentThread();
  }
  static void DropCurrentThread() { TvxSynchronizerManager::Instance().DropThread(CurrentThreadId()); }
};

namespace {
thread_local TvxSyncThreadGuard syncThreadGuard;
} // namespace

// ---- TvxThreadSynchronizer ----------------------------------------------------------------

TvxThreadSynchronizer::TvxThreadSynchronizer()
    : FOwnerThreadId(CurrentThreadId()), FMailbox(CurrentMailbox()) {
  syncThreadGuard.Armed = true;
  AtThreadRunEnd(TvxSyncThreadGuard::DropCurrentThread);
  TvxSynchronizerManager::Instance().AddSynchronizer(this);
}

TvxThreadSynchronizer::~TvxThreadSynchronizer() {
  TvxSynchronizerManager::Instance().RemoveSynchronizer(this);
}

void TvxThreadSynchronizer::Synchronize(const std::function<void()>& method) {
  // The call carries its own method; Send brings back whatever it raised. Sent by reference, as
  // Send returns only once it has run (or will never run): an event's method, with its captures, is
  // then not copied to the heap for every call.
  Send(FMailbox, [&method] { method(); });
}

// ---- TvxSynchronizerManager ---------------------------------------------------------------

TvxSynchronizerManager& TvxSynchronizerManager::Instance() {
  // Never destroyed: threads that end during exit still reach it.
  static TvxSynchronizerManager* const manager = new TvxSynchronizerManager();
  return *manager;
}

TvxSyncInfo* TvxSynchronizerManager::FindSyncInfo(uint32_t threadId) {
  auto it =
      std::find_if(FList.begin(), FList.end(), [&](const auto& info) { return info->ThreadId == threadId; });
  return it == FList.end() ? nullptr : it->get();
}

void TvxSynchronizerManager::AddSynchronizer(TvxThreadSynchronizer* synchronizer) {
  TCriticalSectionGuard guard(FLock);
  TvxSyncInfo* info = FindSyncInfo(synchronizer->OwnerThreadId());
  if (!info) {
    FList.push_back(std::make_unique<TvxSyncInfo>());
    info = FList.back().get();
    info->ThreadId = synchronizer->OwnerThreadId();
  }
  if (info->SynchronizerCount == 0) info->Mailbox = CurrentMailbox();
  ++info->SynchronizerCount;
}

void TvxSynchronizerManager::RemoveSynchronizer(TvxThreadSynchronizer* synchronizer) {
  const uint32_t owner = synchronizer->OwnerThreadId();
  TMailboxHandle mailbox;
  {
    TCriticalSectionGuard guard(FLock);
    TvxSyncInfo* info = FindSyncInfo(owner);
    if (!info) return; // the owner thread has ended and dropped its record
    if (owner == CurrentThreadId()) {
      ReleaseSyncInfo(info);
      return;
    }
    mailbox = info->Mailbox;
  }
  // Posted outside the lock, and quietly: nothing waits for the count, so the owner is not woken for
  // it and carries it out when it next pumps.
  if (!PostQuietly(mailbox, [this, owner] { ReleaseOne(owner); })) ReleaseOne(owner);
}

void TvxSynchronizerManager::ReleaseOne(uint32_t threadId) {
  TCriticalSectionGuard guard(FLock);
  if (TvxSyncInfo* info = FindSyncInfo(threadId)) ReleaseSyncInfo(info);
}

void TvxSynchronizerManager::ReleaseSyncInfo(TvxSyncInfo* info) {
  if (--info->SynchronizerCount > 0) return;
  FList.erase(std::find_if(FList.begin(), FList.end(), [&](const auto& p) { return p.get() == info; }));
}

void TvxSynchronizerManager::DropThread(uint32_t threadId) {
  TCriticalSectionGuard guard(FLock);
  std::erase_if(FList, [&](const auto& info) { return info->ThreadId == threadId; });
}

bool TvxSynchronizerManager::HasSyncInfo(uint32_t threadId) {
  TCriticalSectionGuard guard(FLock);
  return FindSyncInfo(threadId) != nullptr;
}

int TvxSynchronizerManager::SynchronizerCount(uint32_t threadId) {
  TCriticalSectionGuard guard(FLock);
  TvxSyncInfo* info = FindSyncInfo(threadId);
  return info ? info->SynchronizerCount : 0;
}

int TvxSynchronizerManager::SyncInfoCount() {
  TCriticalSectionGuard guard(FLock);
  return static_cast<int>(FList.size());
}
