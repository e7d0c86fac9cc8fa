#include "base/vxThreads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

// ---- Thread ids ---------------------------------------------------------------------------

namespace {
std::atomic<uint32_t> nextThreadId{1};
thread_local uint32_t currentThreadId = 0;

uint32_t AllocateThreadId() {
  return nextThreadId.fetch_add(1);
}
} // namespace

uint32_t CurrentThreadId() {
  if (currentThreadId == 0) currentThreadId = AllocateThreadId();
  return currentThreadId;
}

// ---- Waits --------------------------------------------------------------------------------

// A blocked thread. Objects whose state changes set Notified (under their own lock, then the
// waiter's), and the waiter looks at all its objects again. Taking what a wait consumes
// happens only while the waiter holds every object's lock, so a signal is never lost: it is
// either consumed by a wait or still there for the next one.
struct TWaiter {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Notified = false;
};

THandleObject::~THandleObject() = default;

void THandleObject::WakeWaitersLocked() {
  for (TWaiter* waiter : FWaiters) {
    std::lock_guard<std::mutex> guard(waiter->Lock);
    waiter->Notified = true;
    waiter->Wake.notify_one();
  }
}

TWaitResult THandleObject::WaitFor(uint32_t timeoutMs) {
  const uint32_t result = WaitForSingleObject(*this, timeoutMs);
  if (result == WAIT_OBJECT_0) return wrSignaled;
  return result == WAIT_TIMEOUT ? wrTimeout : wrError;
}

struct TWaitEngine {
  using Clock = std::chrono::steady_clock;

  TWaitEngine(std::span<THandleObject* const> objects, bool waitAll) : FObjects(objects), FWaitAll(waitAll) {
    FLockOrder.assign(objects.begin(), objects.end());
    std::sort(FLockOrder.begin(), FLockOrder.end());
    FLockOrder.erase(std::unique(FLockOrder.begin(), FLockOrder.end()), FLockOrder.end());
  }

  uint32_t Run(uint32_t timeoutMs) {
    std::optional<Clock::time_point> deadline;
    if (timeoutMs != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      ClearNotified();
      if (const auto result = TryAcquireAndRegister()) return *result;
      if (!SleepUntilNotified(deadline)) {
        Unregister();
        return WAIT_TIMEOUT;
      }
    }
  }

private:
  void ClearNotified() {
    std::lock_guard<std::mutex> guard(FWaiter.Lock);
    FWaiter.Notified = false;
  }

  // With every object locked: takes what satisfies the wait, or registers to be woken.
  std::optional<uint32_t> TryAcquireAndRegister() {
    LockAll();
    std::optional<uint32_t> result = FWaitAll ? TryAll() : TryAny();
    if (result) {
      if (FRegistered) UnregisterLocked();
    } else if (!FRegistered) {
      for (THandleObject* object : FLockOrder)
        object->FWaiters.push_back(&FWaiter);
      FRegistered = true;
    }
    UnlockAll();
    return result;
  }

  std::optional<uint32_t> TryAny() {
    for (size_t i = 0; i < FObjects.size(); ++i) {
      if (FObjects[i]->IsSignalledLocked()) {
        FObjects[i]->AcquireLocked();
        return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
      }
    }
    return std::nullopt;
  }

  std::optional<uint32_t> TryAll() {
    for (THandleObject* object : FLockOrder)
      if (!object->IsSignalledLocked()) return std::nullopt;
    for (THandleObject* object : FLockOrder)
      object->AcquireLocked();
    return WAIT_OBJECT_0;
  }

  // False when the deadline passed without a notification.
  bool SleepUntilNotified(const std::optional<Clock::time_point>& deadline) {
    std::unique_lock<std::mutex> lock(FWaiter.Lock);
    if (!deadline) {
      FWaiter.Wake.wait(lock, [this] { return FWaiter.Notified; });
      return true;
    }
    return FWaiter.Wake.wait_until(lock, *deadline, [this] { return FWaiter.Notified; });
  }

  void Unregister() {
    if (!FRegistered) return;
    LockAll();
    UnregisterLocked();
    UnlockAll();
  }

  void UnregisterLocked() {
    for (THandleObject* object : FLockOrder)
      std::erase(object->FWaiters, &FWaiter);
    FRegistered = false;
  }

  void LockAll() {
    for (THandleObject* object : FLockOrder)
      object->FLock.lock();
  }
  void UnlockAll() {
    for (auto it = FLockOrder.rbegin(); it != FLockOrder.rend(); ++it)
      (*it)->FLock.unlock();
  }

  std::span<THandleObject* const> FObjects;
  const bool FWaitAll;
  std::vector<THandleObject*> FLockOrder; // distinct objects by address: one lock order for all
  TWaiter FWaiter;
  bool FRegistered = false;
};

namespace {
uint32_t WaitForNothing(uint32_t timeoutMs) {
  if (timeoutMs == INFINITE) return WAIT_FAILED;
  std::mutex lock;
  std::condition_variable never;
  std::unique_lock<std::mutex> guard(lock);
  never.wait_for(guard, std::chrono::milliseconds(timeoutMs), [] { return false; });
  return WAIT_TIMEOUT;
}
} // namespace

uint32_t WaitForMultipleObjects(std::span<THandleObject* const> objects, bool waitAll, uint32_t timeoutMs) {
  if (objects.empty()) return WaitForNothing(timeoutMs);
  if (std::find(objects.begin(), objects.end(), nullptr) != objects.end()) return WAIT_FAILED;
  TWaitEngine engine(objects, waitAll);
  return engine.Run(timeoutMs);
}

uint32_t WaitForMultipleObjects(std::initializer_list<THandleObject*> objects, bool waitAll,
                                uint32_t timeoutMs) {
  return WaitForMultipleObjects(std::span<THandleObject* const>(objects.begin(), objects.size()), waitAll,
                                timeoutMs);
}

uint32_t WaitForSingleObject(THandleObject& object, uint32_t timeoutMs) {
  THandleObject* const objects[] = {&object};
  return WaitForMultipleObjects(std::span<THandleObject* const>(objects), false, timeoutMs);
}

// ---- Events -------------------------------------------------------------------------------

TEvent::TEvent(bool manualReset, bool initialState) : FManualReset(manualReset), FSignalled(initialState) {}

void TEvent::SetEvent() {
  Modify([this] { FSignalled = true; });
}

void TEvent::ResetEvent() {
  ModifyQuietly([this] { FSignalled = false; });
}

bool TEvent::IsSet() const {
  return Inspect([this] { return FSignalled; });
}

void TEvent::AcquireLocked() {
  if (!FManualReset) FSignalled = false;
}

// ---- Threads ------------------------------------------------------------------------------

namespace {
std::atomic<void (*)()> threadEndHook{nullptr};

int NiceValueOf(TThreadPriority priority) {
  static constexpr int niceValues[] = {19, 10, 5, 0, -5, -10, -20};
  return niceValues[priority];
}
} // namespace

void SetThreadEndHook(void (*hook)()) {
  threadEndHook.store(hook);
}

TThread::TThread() : FThreadId(AllocateThreadId()), FHandle(std::make_shared<TEvent>(true, false)) {}

TThread::~TThread() {
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    FThread.detach(); // free-on-terminate: the object goes, the thread returns right after
  } else {
    Terminate();
    FThread.join();
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> guard(FStartLock);
  if (FStarted.exchange(true)) throw EThread("Cannot call Start on a running or terminated thread");
  try {
    FThread = std::thread([this] { ThreadProc(); });
  } catch (...) {
    FStarted.store(false);
    throw;
  }
}

void TThread::ThreadProc() {
  // Start (and its assignment of FThread) has finished once this lock is ours.
  { std::lock_guard<std::mutex> guard(FStartLock); }
  currentThreadId = FThreadId;
  FKernelTid.store(static_cast<int>(gettid()));
  ApplyPriority();
  try {
    Execute();
  } catch (...) {
    std::lock_guard<std::mutex> guard(FFatalLock);
    FFatalException = std::current_exception();
  }
  if (const auto hook = threadEndHook.load()) hook();
  try {
    DoTerminate();
  } catch (...) {
    // nobody to hand it to on this thread
  }
  FFinished.store(true);
  const std::shared_ptr<TEvent> handle = FHandle;
  if (FFreeOnTerminate.load()) delete this;
  handle->SetEvent();
}

void TThread::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

int TThread::WaitFor() {
  if (!FStarted.load()) return FReturnValue.load();
  if (CurrentThreadId() == FThreadId) throw EThread("A thread cannot wait for itself");
  const std::shared_ptr<TEvent> handle = FHandle;
  const bool freesItself = FFreeOnTerminate.load();
  handle->WaitFor(INFINITE);
  return freesItself ? 0 : FReturnValue.load();
}

void TThread::SetPriority(TThreadPriority value) {
  if (value < tpIdle || value > tpTimeCritical) return;
  FPriority.store(value);
  if (FKernelTid.load() != 0 && !FFinished.load()) ApplyPriority();
}

void TThread::ApplyPriority() {
  const int tid = FKernelTid.load();
  if (tid == 0) return;
  // Best effort: raising priority usually needs privileges.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceValueOf(FPriority.load()));
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard<std::mutex> guard(FFatalLock);
  return FFatalException;
}
