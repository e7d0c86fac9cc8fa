#pragma once
// Threads and waits: a thread class created suspended, waitable objects (events, thread ends)
// and waits on one or several of them with a time-out, recursive critical sections.

#include "base/vxSysUtils.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// A stable id of the calling thread, unique for the life of the process (ids are never reused).
uint32_t CurrentThreadId();

struct TWaiter;   // a thread blocked in a wait (vxThreads.cpp)
struct TWaitLink; // one waiter's place in one object's list of waiters
struct TWaitEngine;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Something a thread can wait for. A subclass keeps its state under the object's lock,
// reports whether it is signalled and what a successful wait consumes, and wakes waiters
// through Modify whenever the state may have become signalled.
class THandleObject {
public:
  THandleObject() = default;
  THandleObject(const THandleObject&) = delete;
  THandleObject& operator=(const THandleObject&) = delete;
  // No thread may be waiting on the object when it is destroyed.
  virtual ~THandleObject();

  // Waits up to timeoutMs (INFINITE: no limit).
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);

protected:
  // Both run with the object's lock held.
  virtual bool IsSignalledLocked() const = 0;
  virtual void AcquireLocked() {} // what a satisfied wait consumes (auto-reset: the signal)

  // Runs change under the object's lock, then wakes every waiter to look again: once the lock is
  // released (or the thread's TWakeBatch ends), so that the woken thread does not run into it.
  template <class F> void Modify(F&& change) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      change();
      WakeWaitersLocked();
    }
    FlushWakes();
  }
  // Runs change under the object's lock without waking anyone (for changes that can only
  // make the object unsignalled).
  template <class F> void ModifyQuietly(F&& change) {
    std::lock_guard<std::mutex> guard(FLock);
    change();
  }
  // Reads state under the object's lock.
  template <class F> auto Inspect(F&& read) const {
    std::lock_guard<std::mutex> guard(FLock);
    return read();
  }

private:
  friend struct TWaitEngine;
  void WakeWaitersLocked();
  static void FlushWakes();

  mutable std::mutex FLock;
  TWaitLink* FWaiters = nullptr; // under FLock; the links belong to the waits
};

// Holds back, for its scope, the wake-ups of the waits that objects set on this thread release:
// code that signals while it holds a lock of its own uses one, so the woken threads do not run
// into that lock. Nothing in the scope may wait.
class TWakeBatch {
public:
  TWakeBatch();
  ~TWakeBatch();
  TWakeBatch(const TWakeBatch&) = delete;
  TWakeBatch& operator=(const TWakeBatch&) = delete;
};

// Index of the object that satisfied the wait (WAIT_OBJECT_0 + i; with waitAll, WAIT_OBJECT_0
// once all of them are signalled, consumed together), or WAIT_TIMEOUT (258). When several are
// signalled, the lowest index wins. An empty list waits for the time-out (INFINITE then
// returns WAIT_FAILED at once).
uint32_t WaitForMultipleObjects(std::span<THandleObject* const> objects, bool waitAll, uint32_t timeoutMs);
uint32_t WaitForMultipleObjects(std::initializer_list<THandleObject*> objects, bool waitAll,
                                uint32_t timeoutMs);
uint32_t WaitForSingleObject(THandleObject& object, uint32_t timeoutMs);

// ---- Events -------------------------------------------------------------------------------

// Auto-reset: a signal releases exactly one wait and is then gone; with no waiter it stays
// until the next wait takes it. Manual reset: stays signalled until ResetEvent.
class TEvent : public THandleObject {
public:
  explicit TEvent(bool manualReset = false, bool initialState = false);
  void SetEvent();
  void ResetEvent();
  bool ManualReset() const { return FManualReset; }
  bool IsSet() const; // a snapshot, for diagnostics and tests

protected:
  bool IsSignalledLocked() const override { return FSignalled; }
  void AcquireLocked() override;

private:
  const bool FManualReset;
  bool FSignalled;
};

// ---- Critical sections --------------------------------------------------------------------

// Recursive: the owning thread may enter again; it must leave as often as it entered.
// Satisfies Lockable, so std::lock_guard and std::unique_lock work too.
class TCriticalSection {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

private:
  std::recursive_mutex FMutex;
};

// Holds a critical section for a scope.
class TCriticalSectionGuard {
public:
  explicit TCriticalSectionGuard(TCriticalSection& section) : FSection(section) { FSection.Enter(); }
  ~TCriticalSectionGuard() { FSection.Leave(); }
  TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
  TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

private:
  TCriticalSection& FSection;
};

// ---- Threads ------------------------------------------------------------------------------

// Mapped to the thread's nice value: 19, 10, 5, 0, -5, -10, -20. Raising priority needs
// privileges this process usually lacks; such failures are ignored.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Runs on the thread of every TThread once Execute has returned, before DoTerminate reports the end:
// a library keeps per-thread state that must go while the process surely still runs, because the
// owner may end the process as soon as it learns the thread is done. Set once, before threads start;
// null removes it.
void SetThreadEndHook(void (*hook)());

// A TThread runs on an operating-system thread that may go on to run later TThreads, so per-thread
// state that a new thread would not have (a mailbox, a last reply) must end with the run. Called on
// a TThread's thread, cleanUp runs there when the run ends: after DoTerminate and before the handle
// is signalled, last registered first; registering the same function again in one run does nothing.
// Elsewhere the call does nothing: such state ends with its thread.
void AtThreadRunEnd(void (*cleanUp)());

// Operating-system threads parked between TThread runs just now: a snapshot for diagnostics and
// tests (a parked thread runs no code).
int ParkedThreadCount();

class EThread : public Exception {
public:
  using Exception::Exception;
};

// Always created suspended (C++ cannot start a thread that calls a virtual Execute before the
// subclass is constructed); Start runs it once. After Execute, the thread-end hook and then
// DoTerminate run on the thread (the base calls OnTerminate there), then the handle becomes
// signalled. With FreeOnTerminate the object deletes itself on its thread after DoTerminate, and
// the handle is signalled once it is gone.
//
// The operating-system threads are pooled: one whose run ended waits a little for the next Start
// before it ends, so a program that runs many short threads creates about as many as run at once.
// A run starts as on a new thread: its own ThreadId, last error 0, the asked priority; what it left
// (see AtThreadRunEnd) is gone before the handle fires.
//
// A subclass whose Execute uses the subclass's members must end the thread (Terminate and
// WaitFor) in its own destructor: by the time ~TThread waits, the subclass part is gone.
class TThread {
public:
  TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // A started thread that is not free-on-terminate is terminated and waited for.
  virtual ~TThread();

  // Starts a suspended thread; raises EThread when it was started before.
  void Start();
  void Resume() { Start(); }
  bool Started() const { return FStarted.load(); }
  bool Finished() const { return FFinished.load(); }

  // Asks Execute to stop: sets Terminated. Execute polls it.
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }

  // Blocks until the thread ended and returns ReturnValue (0 for a free-on-terminate thread,
  // whose object may be gone by then). Returns at once for a thread never started.
  int WaitFor();

  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool value) { FFreeOnTerminate.store(value); }

  TThreadPriority Priority() const { return FPriority.load(); }
  void SetPriority(TThreadPriority value);

  // Known from construction; equals CurrentThreadId() on the thread while it runs (a pooled
  // operating-system thread takes the id of each run).
  uint32_t ThreadId() const { return FThreadId; }
  // Signalled when the thread has ended; share it to wait beyond the object's life.
  std::shared_ptr<THandleObject> Handle() const { return FHandle; }

  int ReturnValue() const { return FReturnValue.load(); }
  // An exception that escaped Execute (null when none).
  std::exception_ptr FatalException() const;

  // Runs on the thread after Execute (also after a failed one), sender first.
  std::function<void(TThread* sender)> OnTerminate;

protected:
  virtual void Execute() = 0;
  // Runs on the thread after Execute: calls OnTerminate when assigned. An exception out of it
  // is dropped.
  virtual void DoTerminate();
  void SetReturnValue(int value) { FReturnValue.store(value); }

private:
  friend struct TThreadRunner; // runs it on a pooled thread (vxThreads.cpp)
  void ApplyPriorityLocked();

  const uint32_t FThreadId;
  std::shared_ptr<TEvent> FHandle; // manual reset, set when the thread ended
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<TThreadPriority> FPriority{tpNormal};
  std::atomic<int> FReturnValue{0};
  std::mutex FPriorityLock; // guards the two below against a SetPriority while the run ends
  int FKernelTid = 0;       // of the thread the run is on; 0 before and after it
  int FNice = 0;            // that thread's nice value as far as this run set it
  mutable std::mutex FFatalLock;
  std::exception_ptr FFatalException;
};
