#include "base/vxThreads.h"

#include "base/vxLastError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <optional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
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

// A blocked thread. Objects whose state changes mark it notified (under their own lock), and the
// waiter looks at all its objects again. Taking what a wait consumes happens only while the waiter
// holds every object's lock, so a signal is never lost: it is either consumed by a wait or still
// there for the next one. The waiter sleeps on a futex of its state word: one system call to sleep
// and one to wake it, none when the notification comes before it sleeps, and no lock for the woken
// thread to take back from its waker.
namespace {

void FutexWake(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The futex words of waiters marked notified under an object's lock, woken once it is released. Only
// the address is used then, never the waiter: it may have returned meanwhile, and a wake-up of a
// futex word nobody sleeps on (or a spurious one of the word's next user) does no harm.
struct TPendingWakes {
  std::array<uint32_t*, 16> Words{};
  size_t Count = 0;
  int Batches = 0; // open TWakeBatch scopes

  // False when full: the caller wakes at once (still under the lock, which is only slower).
  bool Add(uint32_t* word) {
    if (Count == Words.size()) return false;
    Words[Count++] = word;
    return true;
  }
  void Flush() {
    for (size_t i = 0; i < Count; ++i)
      FutexWake(Words[i]);
    Count = 0;
  }
};
thread_local TPendingWakes pendingWakes;

} // namespace

struct TWaiter {
  enum : uint32_t { Awake, Notified, Sleeping };
  std::atomic<uint32_t> State{Awake};

  // Under the lock of an object the waiter is registered with; the futex wake-up may come later.
  void Notify() {
    if (State.exchange(Notified) != Sleeping) return;
    if (!pendingWakes.Add(Word())) FutexWake(Word());
  }

  // False when the deadline passed without a notification.
  bool SleepUntilNotified(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    uint32_t expected = Awake;
    if (!State.compare_exchange_strong(expected, Sleeping)) return true; // notified meanwhile
    for (;;) {
      const bool timedOut = !FutexWait(deadline);
      if (State.load() == Notified) return true;
      if (!timedOut) continue; // woken for nothing, or interrupted
      expected = Sleeping;
      return !State.compare_exchange_strong(expected, Awake); // a notification may have just come
    }
  }

private:
  uint32_t* Word() { return reinterpret_cast<uint32_t*>(&State); }

  // False on the time-out. A steady_clock deadline is CLOCK_MONOTONIC, what FUTEX_WAIT_BITSET takes.
  bool FutexWait(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    timespec at{};
    if (deadline) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
      at.tv_sec = static_cast<time_t>(ns / 1000000000);
      at.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    const long result = syscall(SYS_futex, Word(), FUTEX_WAIT_BITSET_PRIVATE, uint32_t{Sleeping},
                                deadline ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    return result == 0 || errno != ETIMEDOUT;
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
};

// A waiter's entry in one object's list: kept by the wait, so registering allocates nothing.
struct TWaitLink {
  TWaiter* Waiter = nullptr;
  TWaitLink* Prev = nullptr;
  TWaitLink* Next = nullptr;
};

namespace {

// A few items in place, more on the heap: nearly every wait is on one to three objects, and a wait
// should cost no allocation.
template <class T, size_t N = 4> class TFewItems {
public:
  explicit TFewItems(size_t count) {
    if (count > N) FHeap.resize(count);
    FItems = count > N ? std::span<T>(FHeap) : std::span<T>(FInline.data(), count);
  }
  TFewItems(const TFewItems&) = delete;
  TFewItems& operator=(const TFewItems&) = delete;
  std::span<T> Items() const { return FItems; }

private:
  std::array<T, N> FInline{};
  std::vector<T> FHeap;
  std::span<T> FItems;
};

} // namespace

THandleObject::~THandleObject() = default;

void THandleObject::FlushWakes() {
  if (pendingWakes.Batches == 0) pendingWakes.Flush();
}

TWakeBatch::TWakeBatch() {
  ++pendingWakes.Batches;
}

TWakeBatch::~TWakeBatch() {
  if (--pendingWakes.Batches == 0) pendingWakes.Flush();
}

void THandleObject::WakeWaitersLocked() {
  for (TWaitLink* link = FWaiters; link; link = link->Next)
    link->Waiter->Notify();
}

TWaitResult THandleObject::WaitFor(uint32_t timeoutMs) {
  const uint32_t result = WaitForSingleObject(*this, timeoutMs);
  if (result == WAIT_OBJECT_0) return wrSignaled;
  return result == WAIT_TIMEOUT ? wrTimeout : wrError;
}

struct TWaitEngine {
  using Clock = std::chrono::steady_clock;

  TWaitEngine(std::span<THandleObject* const> objects, bool waitAll)
      : FObjects(objects), FWaitAll(waitAll), FLockOrderStore(objects.size()),
        FLockOrder(SortedDistinct(objects, FLockOrderStore.Items())), FLinkStore(FLockOrder.size()),
        FLinks(FLinkStore.Items()) {
    for (TWaitLink& link : FLinks)
      link.Waiter = &FWaiter;
  }

  uint32_t Run(uint32_t timeoutMs) {
    std::optional<Clock::time_point> deadline;
    if (timeoutMs != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      FWaiter.State.store(TWaiter::Awake);
      if (const auto result = TryAcquireAndRegister()) return *result;
      if (!FWaiter.SleepUntilNotified(deadline)) {
        Unregister();
        return WAIT_TIMEOUT;
      }
    }
  }

private:
  static std::span<THandleObject*> SortedDistinct(std::span<THandleObject* const> objects,
                                                  std::span<THandleObject*> store) {
    std::copy(objects.begin(), objects.end(), store.begin());
    std::sort(store.begin(), store.end());
    return store.first(static_cast<size_t>(std::unique(store.begin(), store.end()) - store.begin()));
  }

  // With every object locked: takes what satisfies the wait, or registers to be woken.
  std::optional<uint32_t> TryAcquireAndRegister() {
    LockAll();
    std::optional<uint32_t> result = FWaitAll ? TryAll() : TryAny();
    if (result) {
      if (FRegistered) UnregisterLocked();
    } else if (!FRegistered) {
      RegisterLocked();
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

  void Unregister() {
    if (!FRegistered) return;
    LockAll();
    UnregisterLocked();
    UnlockAll();
  }

  void RegisterLocked() {
    for (size_t i = 0; i < FLockOrder.size(); ++i) {
      TWaitLink& link = FLinks[i];
      TWaitLink*& first = FLockOrder[i]->FWaiters;
      link.Prev = nullptr;
      link.Next = first;
      if (first) first->Prev = &link;
      first = &link;
    }
    FRegistered = true;
  }

  void UnregisterLocked() {
    for (size_t i = 0; i < FLockOrder.size(); ++i) {
      TWaitLink& link = FLinks[i];
      if (link.Prev)
        link.Prev->Next = link.Next;
      else
        FLockOrder[i]->FWaiters = link.Next;
      if (link.Next) link.Next->Prev = link.Prev;
    }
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
  // Distinct objects by address (one lock order for all waits), and this wait's link in each.
  TFewItems<THandleObject*> FLockOrderStore;
  std::span<THandleObject*> FLockOrder;
  TFewItems<TWaitLink> FLinkStore;
  std::span<TWaitLink> FLinks;
  TWaiter FWaiter;
  bool FRegistered = false;
};

namespace {
uint32_t WaitForNothing(uint32_t timeoutMs) {
  if (timeoutMs == INFINITE) return WAIT_FAILED;
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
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

int NiceOf(int kernelTid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(kernelTid));
  return errno == 0 ? nice : 0;
}

// What the run on this thread registered with AtThreadRunEnd; only a TThread run registers.
thread_local bool inThreadRun = false;
thread_local std::vector<void (*)()> runEndCalls;

void RunRunEndCalls() {
  while (!runEndCalls.empty()) {
    void (*const cleanUp)() = runEndCalls.back();
    runEndCalls.pop_back();
    cleanUp();
  }
}

// One operating-system thread of the pool.
struct TPooledThread {
  TEvent Wake{false, false}; // set once Next is handed over, or the pool closes
  TThread* Next = nullptr;   // the run handed to it while parked
  std::thread Thread;        // joined by the pool at exit while parked; else detached when it ends
  bool JoinedByPool = false;
  int KernelTid = 0;
  int BaseNice = 0; // what it was made with, and what each run leaves it with
};

// The operating-system threads that run TThreads, and those parked between runs. Process-wide:
// TThreads are started by independent parts (transfer threads, their connections) with no common
// owner that could hold a pool, and the point is that a thread which ended serves whichever starts
// next. Never destroyed: threads start and end while the process exits too; at exit the parked ones
// are released and joined, so none is left blocked in it.
class TThreadPool {
public:
  static TThreadPool& Instance();

  // Hands the run to a parked thread, else to a new one.
  void Start(TThread& thread) {
    std::shared_ptr<TPooledThread> parked;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (!FParked.empty()) {
        parked = std::move(FParked.back()); // the last parked: its stack and caches are warm
        FParked.pop_back();
        parked->Next = &thread;
      }
    }
    if (parked) {
      parked->Wake.SetEvent();
      return;
    }
    auto fresh = std::make_shared<TPooledThread>();
    std::lock_guard<std::mutex> guard(FLock); // Thread is read under it, once the thread ends
    fresh->Thread = std::thread([this, fresh, &thread] { Serve(fresh, &thread); });
  }

  // After a run, before its end is signalled: parks the thread unless the pool is closing or full.
  bool Park(const std::shared_ptr<TPooledThread>& self) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosing || FParked.size() >= maxParked) return false;
    FParked.push_back(self);
    return true;
  }

  int ParkedCount() {
    std::lock_guard<std::mutex> guard(FLock);
    return static_cast<int>(FParked.size());
  }

  // At exit: parked threads end now.
  void Close() {
    std::vector<std::shared_ptr<TPooledThread>> parked;
    {
      std::lock_guard<std::mutex> guard(FLock);
      FClosing = true;
      parked.swap(FParked);
      for (const auto& thread : parked)
        thread->JoinedByPool = true;
    }
    for (const auto& thread : parked)
      thread->Wake.SetEvent();
    for (const auto& thread : parked)
      thread->Thread.join();
  }

private:
  static constexpr uint32_t idleMs = 2000;
  static constexpr size_t maxParked = 64;

  void Serve(const std::shared_ptr<TPooledThread>& self, TThread* run) {
    self->KernelTid = static_cast<int>(gettid());
    self->BaseNice = NiceOf(self->KernelTid);
    while (run) {
      const bool parked = RunOne(*run, self);
      run = parked ? WaitForNext(*self) : nullptr;
    }
    std::lock_guard<std::mutex> guard(FLock);
    if (!self->JoinedByPool) self->Thread.detach();
  }

  bool RunOne(TThread& run, const std::shared_ptr<TPooledThread>& self);

  // The next run, or null once the thread has been idle for idleMs or the pool closes.
  TThread* WaitForNext(TPooledThread& self) {
    for (;;) {
      const bool woken = self.Wake.WaitFor(idleMs) == wrSignaled;
      std::lock_guard<std::mutex> guard(FLock);
      if (TThread* const next = std::exchange(self.Next, nullptr)) return next;
      if (!woken || FClosing) {
        std::erase_if(FParked, [&](const auto& thread) { return thread.get() == &self; });
        return nullptr;
      }
      // a signal left from a hand-over that the time-out had already seen
    }
  }

  std::mutex FLock;
  std::vector<std::shared_ptr<TPooledThread>> FParked;
  bool FClosing = false;
};

// Holds the pool without ever destroying it, and closes it at exit.
class TThreadPoolHolder {
public:
  TThreadPoolHolder() : FPool() {}
  ~TThreadPoolHolder() { FPool.Close(); }
  TThreadPool& Pool() { return FPool; }

private:
  union {
    TThreadPool FPool;
  };
};

TThreadPool& TThreadPool::Instance() {
  static TThreadPoolHolder holder;
  return holder.Pool();
}

} // namespace

void SetThreadEndHook(void (*hook)()) {
  threadEndHook.store(hook);
}

void AtThreadRunEnd(void (*cleanUp)()) {
  if (!inThreadRun || std::find(runEndCalls.begin(), runEndCalls.end(), cleanUp) != runEndCalls.end()) return;
  runEndCalls.push_back(cleanUp);
}

int ParkedThreadCount() {
  return TThreadPool::Instance().ParkedCount();
}

// A run on a pooled thread, from the start of Execute to the signalled handle.
struct TThreadRunner {
  static void Begin(TThread& thread, const TPooledThread& os) {
    currentThreadId = thread.FThreadId;
    inThreadRun = true;
    {
      std::lock_guard<std::mutex> guard(thread.FPriorityLock);
      thread.FKernelTid = os.KernelTid;
      thread.FNice = os.BaseNice;
      thread.ApplyPriorityLocked();
    }
    // What a new thread starts with.
    SetLastError(0);
    errno = 0;
  }

  static void ExecuteAndReport(TThread& thread) {
    try {
      thread.Execute();
    } catch (...) {
      std::lock_guard<std::mutex> guard(thread.FFatalLock);
      thread.FFatalException = std::current_exception();
    }
    if (const auto hook = threadEndHook.load()) hook();
    try {
      thread.DoTerminate();
    } catch (...) {
      // nobody to hand it to on this thread
    }
    thread.FFinished.store(true);
  }

  // Leaves the thread at its base priority; false when it cannot be put back there.
  static bool Detach(TThread& thread, const TPooledThread& os) {
    std::lock_guard<std::mutex> guard(thread.FPriorityLock);
    const bool reniced = thread.FNice != os.BaseNice;
    thread.FKernelTid = 0;
    return !reniced || setpriority(PRIO_PROCESS, static_cast<id_t>(os.KernelTid), os.BaseNice) == 0;
  }

  static void End() {
    RunRunEndCalls();
    inThreadRun = false;
    currentThreadId = 0;
  }

  // The whole run; park puts the thread back into the pool before the end is signalled, so that a
  // thread started once WaitFor returned finds it. True when it was parked.
  template <class TPark> static bool Run(TThread& thread, const TPooledThread& os, TPark&& park) {
    Begin(thread, os);
    ExecuteAndReport(thread);
    const bool reusable = Detach(thread, os);
    const std::shared_ptr<TEvent> handle = thread.FHandle;
    if (thread.FFreeOnTerminate.load()) delete &thread;
    End();
    const bool parked = reusable && park();
    handle->SetEvent();
    return parked;
  }
};

bool TThreadPool::RunOne(TThread& run, const std::shared_ptr<TPooledThread>& self) {
  return TThreadRunner::Run(run, *self, [&] { return Park(self); });
}

TThread::TThread() : FThreadId(AllocateThreadId()), FHandle(std::make_shared<TEvent>(true, false)) {}

TThread::~TThread() {
  // A free-on-terminate thread is deleted by its own run, which then only signals the handle.
  if (!FStarted.load() || CurrentThreadId() == FThreadId) return;
  Terminate();
  FHandle->WaitFor(INFINITE);
}

void TThread::Start() {
  if (FStarted.exchange(true)) throw EThread("Cannot call Start on a running or terminated thread");
  try {
    TThreadPool::Instance().Start(*this);
  } catch (...) {
    FStarted.store(false);
    throw;
  }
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
  std::lock_guard<std::mutex> guard(FPriorityLock);
  ApplyPriorityLocked();
}

void TThread::ApplyPriorityLocked() {
  if (FKernelTid == 0) return; // not running: Start applies it
  const int nice = NiceValueOf(FPriority.load());
  if (nice == FNice) return;
  // Best effort: raising priority usually needs privileges.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(FKernelTid), nice) == 0) FNice = nice;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard<std::mutex> guard(FFatalLock);
  return FFatalException;
}
