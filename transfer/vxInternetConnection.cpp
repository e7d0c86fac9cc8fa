#include "transfer/vxInternetConnection.h"

#include "base/vxLastError.h"
#include "transfer/vxWinInet.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

namespace {

const char* OrNull(const std::string& s) {
  return s.empty() ? nullptr : s.c_str();
}

} // namespace

// ---- The watchdog -------------------------------------------------------------------------

// One thread for the whole process watches the time-outs of every connection's running call: it
// sleeps until the earliest moment one of them could reach its time-out, and a fire tells it only
// when its own deadline comes earlier than the connection's next look. A thread per connection
// cost two thread hand-offs per file, since every upload has a connection of its own. Cancels are
// carried out elsewhere (TvxCancelThread): a close reports its status to the connection's thread
// and waits for it, which must not hold up the time-outs of the other connections.
class TvxSharedWatchdog {
public:
  using TClock = std::chrono::steady_clock;

  static TvxSharedWatchdog& Instance();

  // Watches connection (from now on, if it was not watched) and looks at it no later than when.
  void LookNoLaterThan(TvxInternetConnection& connection, TClock::time_point when);
  // Returns once connection is no longer watched and no look at it runs.
  void Forget(TvxInternetConnection& connection);
  // At exit: the thread ends; a connection left is no longer watched.
  void Close();

private:
  struct TWatched {
    TvxInternetConnection* Connection;
    TClock::time_point LookAt;
  };

  TvxSharedWatchdog() : FThread([this] { Run(); }) {}
  void Run();
  std::vector<TWatched>::iterator FindLocked(const TvxInternetConnection& connection);
  void LookAt(TvxInternetConnection& connection, std::unique_lock<std::mutex>& lock);

  std::mutex FLock;                  // taken inside a connection's state lock, never the other way round
  std::condition_variable FWake;     // an earlier look, or the end
  std::condition_variable FLookDone; // for Forget
  std::vector<TWatched> FWatched;
  const TvxInternetConnection* FLooking = nullptr;
  TClock::time_point FSleepUntil = TClock::time_point::min(); // min: awake
  bool FClosing = false;
  std::thread FThread;
};

TvxSharedWatchdog& TvxSharedWatchdog::Instance() {
  // Never destroyed, only closed at exit, so that a connection ending after it still finds it.
  struct THolder {
    union {
      TvxSharedWatchdog Watchdog;
    };
    THolder() : Watchdog() {}
    ~THolder() { Watchdog.Close(); }
  };
  static THolder holder;
  return holder.Watchdog;
}

std::vector<TvxSharedWatchdog::TWatched>::iterator
TvxSharedWatchdog::FindLocked(const TvxInternetConnection& connection) {
  return std::find_if(FWatched.begin(), FWatched.end(),
                      [&](const TWatched& w) { return w.Connection == &connection; });
}

void TvxSharedWatchdog::LookNoLaterThan(TvxInternetConnection& connection, TClock::time_point when) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FClosing) return;
  if (const auto watched = FindLocked(connection); watched != FWatched.end())
    watched->LookAt = std::min(watched->LookAt, when);
  else
    FWatched.push_back({&connection, when});
  if (when < FSleepUntil) FWake.notify_one();
}

void TvxSharedWatchdog::Forget(TvxInternetConnection& connection) {
  std::unique_lock<std::mutex> lock(FLock);
  if (const auto watched = FindLocked(connection); watched != FWatched.end()) FWatched.erase(watched);
  FLookDone.wait(lock, [&] { return FLooking != &connection; });
}

void TvxSharedWatchdog::Close() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FClosing = true;
    FWatched.clear();
    FWake.notify_one();
  }
  FThread.join();
}

void TvxSharedWatchdog::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FClosing) {
    const auto next =
        std::min_element(FWatched.begin(), FWatched.end(),
                         [](const TWatched& a, const TWatched& b) { return a.LookAt < b.LookAt; });
    const TClock::time_point at = next == FWatched.end() ? TClock::time_point::max() : next->LookAt;
    if (at <= TClock::now()) {
      LookAt(*next->Connection, lock);
      continue;
    }
    FSleepUntil = at;
    if (at == TClock::time_point::max())
      FWake.wait(lock);
    else
      FWake.wait_until(lock, at);
    FSleepUntil = TClock::time_point::min();
  }
}

void TvxSharedWatchdog::LookAt(TvxInternetConnection& connection, std::unique_lock<std::mutex>& lock) {
  FindLocked(connection)->LookAt = TClock::time_point::max(); // a fire during the look may ask again
  FLooking = &connection;
  lock.unlock();
  const TClock::time_point again = connection.LookForTimeOut();
  lock.lock();
  FLooking = nullptr;
  FLookDone.notify_all();
  if (const auto watched = FindLocked(connection); watched != FWatched.end())
    watched->LookAt = std::min(watched->LookAt, again);
}

// Carries out the cancels of the connection's running call: closes its handle, on behalf of the
// caller, which waits for the close before it reports.
class TvxCancelThread : public TThread {
public:
  explicit TvxCancelThread(TvxInternetConnection& connection) : FConnection(connection) {}
  ~TvxCancelThread() override {
    Terminate();
    FConnection.FCancelEvent.SetEvent();
    WaitFor();
  }

protected:
  void Execute() override { FConnection.CarryOutCancels(*this); }

private:
  TvxInternetConnection& FConnection;
};

// A caller waiting for its turn to fire.
struct TvxInternetConnection::TTurnWaiter {
  uint32_t ThreadId = 0;
  bool Cancelled = false;
  TEvent Wake{false, false};
};

// ---- TvxInternetAction --------------------------------------------------------------------

TvxInternetAction::TvxInternetAction(TvxInternetConnection* connection, HINTERNET internetHandle)
    : FConnection(connection), FInternetHandle(internetHandle) {
  if (FConnection) FConnection->AddAction(this);
}

TvxInternetAction::~TvxInternetAction() {
  try {
    if (FConnection) FConnection->RemoveAction(this);
  } catch (...) {
    // A failing OnActionRemoved handler cannot stop the action from going.
  }
}

void TvxInternetAction::HandleClosed(HINTERNET) {}

void TvxInternetAction::Execute() {
  RecordError(static_cast<int32_t>(GetLastError()));
}

void TvxInternetAction::RecordError(int32_t code) {
  RecordFailure(code, "");
}

void TvxInternetAction::RecordFailure(int32_t code, const std::string& text) {
  FLastError = code;
  FErrorText = text.empty() ? EvxInternetError::GetErrorText(code) : text;
  // Read now, on the thread that made the call: the next call replaces the last response.
  FReplyCode =
      code == static_cast<int32_t>(ERROR_INTERNET_EXTENDED_ERROR) ? EvxInternetError::LastReplyCode() : 0;
}

void TvxInternetAction::ClearError() {
  FLastError = 0;
  FReplyCode = 0;
  FErrorText.clear();
}

bool TvxInternetAction::Fire(uint32_t timeOut, bool noRaise) {
  ClearError();
  if (FConnection) FConnection->FireAction(this, timeOut);
  if (FErrorText.empty()) return true;
  if (noRaise) return false;
  throw EvxInternetError(FErrorText, FLastError, FReplyCode);
}

void TvxInternetAction::Abort() {
  // The handle is taken under the lock, so two aborts close it once; the close itself, a WinInet
  // call, runs outside it.
  HINTERNET handle = 0;
  {
    TCriticalSectionGuard guard(FLock);
    handle = FInternetHandle.exchange(0);
  }
  if (handle == 0) return;
  if (FConnection) FConnection->NotifyHandleClosed(handle);
  vxInternetCloseHandle(handle);
}

uint32_t TvxInternetAction::IdleMsOf(HINTERNET handle) {
  if (handle == 0) return INFINITE;
  // The asking thread's last error must stay what its own calls left.
  const uint32_t lastError = GetLastError();
  uint32_t idle = 0;
  uint32_t length = sizeof idle;
  const bool known = vxInternetQueryOption(handle, INTERNET_OPTION_IDLE_TIME, &idle, &length);
  SetLastError(lastError);
  return known && length == sizeof idle ? idle : INFINITE;
}

// ---- TvxInternetResourceAction ------------------------------------------------------------

TvxInternetResourceAction::~TvxInternetResourceAction() {
  if (const HINTERNET handle = FResourceHandle.exchange(0)) vxInternetCloseHandle(handle);
}

void TvxInternetResourceAction::HandleClosed(HINTERNET handle) {
  HINTERNET expected = handle;
  FResourceHandle.compare_exchange_strong(expected, 0);
}

HINTERNET TvxInternetResourceAction::DetachResourceHandle() {
  return FResourceHandle.exchange(0);
}

void TvxInternetResourceAction::StoreHandle(HINTERNET handle) {
  // A handle from an earlier run of this action would otherwise be lost open.
  if (const HINTERNET previous = FResourceHandle.exchange(0)) vxInternetCloseHandle(previous);
  FResourceHandle.store(handle);
  if (handle == 0) TvxInternetAction::Execute();
}

// ---- The action kinds ---------------------------------------------------------------------

TvxInternetOpenAction::TvxInternetOpenAction(TvxInternetConnection* connection, const std::string& agent,
                                             uint32_t accessType, const std::string& proxy,
                                             const std::string& proxyBypass, uint32_t flags)
    : TvxInternetResourceAction(connection, 0), FAgent(agent), FAccessType(accessType), FProxy(Trim(proxy)),
      FProxyBypass(Trim(proxyBypass)), FFlags(flags) {}

void TvxInternetOpenAction::Execute() {
  StoreHandle(vxInternetOpen(FAgent.c_str(), FAccessType, OrNull(FProxy), OrNull(FProxyBypass), FFlags));
}

TvxConnectAction::TvxConnectAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                                   const std::string& serverName, INTERNET_PORT port,
                                   const std::string& userName, const std::string& password, uint32_t service,
                                   uint32_t flags)
    : TvxInternetResourceAction(connection, internetHandle), FServerName(serverName), FPort(port),
      FUserName(userName), FPassword(password), FService(service), FFlags(flags) {}

void TvxConnectAction::Execute() {
  StoreHandle(vxInternetConnect(InternetHandle(), FServerName.c_str(), FPort, OrNull(FUserName),
                                OrNull(FPassword), FService, FFlags,
                                reinterpret_cast<uintptr_t>(Connection())));
}

TvxFtpFindFirstFileAction::TvxFtpFindFirstFileAction(TvxInternetConnection* connection,
                                                     HINTERNET internetHandle, HINTERNET connectHandle,
                                                     const std::string& searchFile, uint32_t flags)
    : TvxInternetResourceAction(connection, internetHandle), FConnectHandle(connectHandle),
      FSearchFile(searchFile), FFlags(flags) {}

void TvxFtpFindFirstFileAction::Execute() {
  FFindData = WIN32_FIND_DATAA{};
  StoreHandle(vxFtpFindFirstFile(FConnectHandle, FSearchFile.c_str(), &FFindData, FFlags,
                                 reinterpret_cast<uintptr_t>(Connection())));
}

TvxFtpOpenFileAction::TvxFtpOpenFileAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                                           HINTERNET connectHandle, const std::string& fileName,
                                           uint32_t access, uint32_t flags)
    : TvxInternetResourceAction(connection, internetHandle), FConnectHandle(connectHandle),
      FFileName(fileName), FAccess(access), FFlags(flags) {}

void TvxFtpOpenFileAction::Execute() {
  StoreHandle(vxFtpOpenFile(FConnectHandle, FFileName.c_str(), FAccess, FFlags,
                            reinterpret_cast<uintptr_t>(Connection())));
}

TvxHttpOpenRequestAction::TvxHttpOpenRequestAction(TvxInternetConnection* connection,
                                                   HINTERNET internetHandle, HINTERNET connectHandle,
                                                   const std::string& verb, const std::string& objectName,
                                                   const std::string& version, const std::string& referrer,
                                                   const char** acceptTypes, uint32_t flags)
    : TvxInternetResourceAction(connection, internetHandle), FConnectHandle(connectHandle), FVerb(verb),
      FObjectName(objectName), FVersion(version), FReferrer(referrer), FAcceptTypes(acceptTypes),
      FFlags(flags) {}

void TvxHttpOpenRequestAction::Execute() {
  StoreHandle(vxHttpOpenRequest(FConnectHandle, OrNull(FVerb), FObjectName.c_str(), OrNull(FVersion),
                                OrNull(FReferrer), FAcceptTypes, FFlags,
                                reinterpret_cast<uintptr_t>(Connection())));
}

TvxFtpGetFileSizeAction::TvxFtpGetFileSizeAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                                                 HINTERNET fileHandle)
    : TvxInternetAction(connection, internetHandle), FFileHandle(fileHandle) {}

void TvxFtpGetFileSizeAction::Execute() {
  uint32_t high = 0;
  SetLastError(0);
  const uint32_t low = vxFtpGetFileSize(FFileHandle, &high);
  // Never a failure; but the failure value is no size, so it gives 0 (unknown) instead.
  if (low == 0xFFFFFFFF && GetLastError() != 0)
    FFileSize = 0;
  else
    FFileSize = static_cast<int64_t>(low) + (static_cast<int64_t>(high) << 32);
}

TvxFtpCreateDirectoryAction::TvxFtpCreateDirectoryAction(TvxInternetConnection* connection,
                                                         HINTERNET internetHandle, HINTERNET connectHandle,
                                                         const std::string& directory)
    : TvxInternetAction(connection, internetHandle), FConnectHandle(connectHandle), FDirectory(directory) {}

void TvxFtpCreateDirectoryAction::Execute() {
  if (!vxFtpCreateDirectory(FConnectHandle, FDirectory.c_str())) TvxInternetAction::Execute();
}

TvxFtpCallAction::TvxFtpCallAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                                   std::function<bool()> call)
    : TvxInternetAction(connection, internetHandle), FCall(std::move(call)) {}

void TvxFtpCallAction::Execute() {
  if (!FCall()) TvxInternetAction::Execute();
}

TvxHttpSendRequestAction::TvxHttpSendRequestAction(TvxInternetConnection* connection,
                                                   HINTERNET internetHandle, HINTERNET requestHandle,
                                                   const std::string& headers, const void* optional,
                                                   uint32_t optionalLength)
    : TvxInternetAction(connection, internetHandle), FRequestHandle(requestHandle), FHeaders(headers),
      FOptional(optional), FOptionalLength(optionalLength) {}

void TvxHttpSendRequestAction::Execute() {
  if (!vxHttpSendRequest(FRequestHandle, OrNull(FHeaders), static_cast<uint32_t>(FHeaders.size()), FOptional,
                         FOptionalLength))
    TvxInternetAction::Execute();
}

TvxHttpSendRequestExAction::TvxHttpSendRequestExAction(TvxInternetConnection* connection,
                                                       HINTERNET internetHandle, HINTERNET requestHandle,
                                                       INTERNET_BUFFERSA* buffersIn,
                                                       INTERNET_BUFFERSA* buffersOut, uint32_t flags)
    : TvxInternetAction(connection, internetHandle), FRequestHandle(requestHandle), FBuffersIn(buffersIn),
      FBuffersOut(buffersOut), FFlags(flags) {}

void TvxHttpSendRequestExAction::Execute() {
  if (!vxHttpSendRequestEx(FRequestHandle, FBuffersIn, FBuffersOut, FFlags,
                           reinterpret_cast<uintptr_t>(Connection())))
    TvxInternetAction::Execute();
}

TvxHttpEndRequestAction::TvxHttpEndRequestAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                                                 HINTERNET requestHandle, INTERNET_BUFFERSA* buffersOut,
                                                 uint32_t flags)
    : TvxInternetAction(connection, internetHandle), FRequestHandle(requestHandle), FBuffersOut(buffersOut),
      FFlags(flags) {}

void TvxHttpEndRequestAction::Execute() {
  if (!vxHttpEndRequest(FRequestHandle, FBuffersOut, FFlags, reinterpret_cast<uintptr_t>(Connection())))
    TvxInternetAction::Execute();
}

TvxInternetReadFileAction::TvxInternetReadFileAction(TvxInternetConnection* connection,
                                                     HINTERNET internetHandle, HINTERNET fileHandle,
                                                     void* buffer)
    : TvxInternetAction(connection, internetHandle), FFileHandle(fileHandle), FBuffer(buffer) {}

void TvxInternetReadFileAction::Execute() {
  FBytesRead = 0;
  if (!vxInternetReadFile(FFileHandle, FBuffer, FBytesToRead, &FBytesRead)) TvxInternetAction::Execute();
}

TvxInternetWriteFileAction::TvxInternetWriteFileAction(TvxInternetConnection* connection,
                                                       HINTERNET internetHandle, HINTERNET fileHandle)
    : TvxInternetAction(connection, internetHandle), FFileHandle(fileHandle) {}

void TvxInternetWriteFileAction::Execute() {
  FBytesWritten = 0;
  const bool ok = vxInternetWriteFile(FFileHandle, FBuffer, FBytesToWrite, &FBytesWritten);
  if (!ok || FBytesWritten != FBytesToWrite) TvxInternetAction::Execute();
}

TvxCloseHandleAction::TvxCloseHandleAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                                           TvxInternetResourceAction* target)
    : TvxInternetAction(connection, internetHandle), FTarget(target) {}

void TvxCloseHandleAction::Execute() {
  // The handle is gone whatever the close reports.
  const HINTERNET handle = FTarget ? FTarget->DetachResourceHandle() : 0;
  if (handle != 0 && !vxInternetCloseHandle(handle)) TvxInternetAction::Execute();
}

// ---- TvxInternetConnection ----------------------------------------------------------------

TvxInternetConnection::TvxInternetConnection(TComponent* owner)
    : TComponent(owner), FSynchronizer(std::make_unique<TvxThreadSynchronizer>()) {}

TvxInternetConnection::~TvxInternetConnection() {
  Destroying();
  FDestroying.store(true);
  Close();
}

void TvxInternetConnection::RaiseEvent(const std::function<void()>& call) {
  FSynchronizer->Synchronize(call);
}

void TvxInternetConnection::DoActionAdded(TvxInternetAction* action) {
  if (OnActionAdded) RaiseEvent([&] { OnActionAdded(this, action); });
}

void TvxInternetConnection::DoActionRemoved(TvxInternetAction* action) {
  if (OnActionRemoved) RaiseEvent([&] { OnActionRemoved(this, action); });
}

void TvxInternetConnection::DoBeforeFireAction(TvxInternetAction* action) {
  if (OnBeforeFireAction) RaiseEvent([&] { OnBeforeFireAction(this, action); });
}

void TvxInternetConnection::DoAfterFireAction(TvxInternetAction* action) {
  if (OnAfterFireAction) RaiseEvent([&] { OnAfterFireAction(this, action); });
}

void TvxInternetConnection::DoStatusCallback(TvxInternetAction* action, uint32_t internetStatus,
                                             void* statusInformation, uint32_t statusInformationLength) {
  if (OnStatusCallback)
    RaiseEvent(
        [&] { OnStatusCallback(this, action, internetStatus, statusInformation, statusInformationLength); });
}

void TvxInternetConnection::StatusCallback(HINTERNET handle, uintptr_t context, uint32_t status,
                                           void* information, uint32_t length) {
  auto* connection = reinterpret_cast<TvxInternetConnection*>(context);
  if (!connection || connection->IsDestroying()) return;
  connection->DoStatusCallback(connection->FindActionByHandle(handle), status, information, length);
}

// -- The action list

void TvxInternetConnection::AddAction(TvxInternetAction* action) {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    FActions.push_back(action);
    action->FClaimedBy = CurrentThreadId();
  }
  try {
    DoActionAdded(action);
  } catch (...) {
    // The action is not made after all: it must not stay listed.
    std::lock_guard<std::mutex> guard(FStateLock);
    std::erase(FActions, action);
    throw;
  }
}

void TvxInternetConnection::RemoveAction(TvxInternetAction* action) {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    std::erase(FActions, action);
  }
  DoActionRemoved(action);
}

TvxInternetAction* TvxInternetConnection::FindActionIf(const std::function<bool(TvxInternetAction&)>& match) {
  std::lock_guard<std::mutex> guard(FStateLock);
  if (IsDestroying()) return nullptr;
  for (TvxInternetAction* action : FActions)
    if (match(*action)) return action;
  return nullptr;
}

TvxInternetAction*
TvxInternetConnection::AcquireActionIf(const std::function<bool(TvxInternetAction&)>& match) {
  const uint32_t caller = CurrentThreadId();
  std::lock_guard<std::mutex> guard(FStateLock);
  if (IsDestroying()) return nullptr;
  for (TvxInternetAction* action : FActions) {
    if (action->FClaimedBy != 0 && action->FClaimedBy != caller) continue;
    if (!match(*action)) continue;
    action->FClaimedBy = caller;
    return action;
  }
  return nullptr;
}

void TvxInternetConnection::ReturnAction(TvxInternetAction* action) {
  std::lock_guard<std::mutex> guard(FStateLock);
  action->FClaimedBy = 0;
}

bool TvxInternetConnection::VisibleToLocked(const TvxInternetAction* action, uint32_t caller) const {
  // Another caller's actions may be under construction or destruction on its thread right now, so
  // only free actions and the caller's own are looked into.
  return action->FClaimedBy == 0 || action->FClaimedBy == caller;
}

uint32_t TvxInternetConnection::ServedCallerLocked() const {
  // The cancel thread closes a handle on behalf of the caller whose call it cancels.
  const uint32_t self = CurrentThreadId();
  if (FCurrentAction && FCancelThread && FCancelThread->ThreadId() == self) return FCurrentCaller;
  return self;
}

TvxInternetResourceAction* TvxInternetConnection::FindActionByHandle(HINTERNET handle) {
  std::lock_guard<std::mutex> guard(FStateLock);
  if (IsDestroying()) return nullptr;
  const uint32_t caller = ServedCallerLocked();
  for (TvxInternetAction* action : FActions) {
    if (!VisibleToLocked(action, caller)) continue;
    auto* resource = dynamic_cast<TvxInternetResourceAction*>(action);
    if (resource && resource->ResourceHandle() == handle) return resource;
  }
  return nullptr;
}

void TvxInternetConnection::NotifyHandleClosed(HINTERNET handle) {
  // HandleClosed only forgets a handle; it runs under the lock so that no action leaves meanwhile.
  std::lock_guard<std::mutex> guard(FStateLock);
  if (IsDestroying()) return;
  const uint32_t caller = ServedCallerLocked();
  for (TvxInternetAction* action : FActions)
    if (action != FCurrentAction && VisibleToLocked(action, caller)) action->HandleClosed(handle);
}

int TvxInternetConnection::ActionCount() {
  std::lock_guard<std::mutex> guard(FStateLock);
  return static_cast<int>(FActions.size());
}

bool TvxInternetConnection::HasWatchdog() {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FWatched;
}

bool TvxInternetConnection::HasCancelThread() {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FCancelThread != nullptr;
}

// -- Firing

uint32_t TvxInternetConnection::WaitForAction(std::initializer_list<THandleObject*> handles,
                                              uint32_t timeOut) {
  // The thread that owns the connection's events must keep serving them while it waits, or a
  // status report made on another thread (a close by the watchdog, another caller's call) would
  // wait for it forever.
  const std::span<THandleObject* const> list(handles.begin(), handles.size());
  if (CurrentThreadId() == FSynchronizer->OwnerThreadId()) return WaitWhileDelivering(list, timeOut);
  return WaitForMultipleObjects(list, false, timeOut);
}

bool TvxInternetConnection::TakeTurn(TvxInternetAction* action, uint32_t timeOut, bool& abortAtOnce) {
  const uint32_t caller = CurrentThreadId();
  TTurnWaiter waiter;
  waiter.ThreadId = caller;
  bool queued = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FStateLock);
      // A cancel that waited for this caller's next fire ends it before it runs.
      if (!queued && FAbortedCallers.erase(caller) > 0) return false;
      if (queued && waiter.Cancelled) {
        std::erase(FTurnWaiters, &waiter);
        PassTurnLocked();
        return false;
      }
      const bool free = FCurrentAction == nullptr && !FClosing;
      const bool first = FTurnWaiters.empty() || FTurnWaiters.front() == &waiter;
      if (free && first) {
        if (queued) std::erase(FTurnWaiters, &waiter);
        abortAtOnce = std::exchange(FAbortPending, false);
        StartFireLocked(action, caller, timeOut, abortAtOnce);
        return true;
      }
      if (!queued) {
        FTurnWaiters.push_back(&waiter);
        queued = true;
      }
    }
    WaitForAction({&waiter.Wake}, INFINITE);
  }
}

void TvxInternetConnection::StartFireLocked(TvxInternetAction* action, uint32_t caller, uint32_t timeOut,
                                            bool aborted) {
  FCurrentAction = action;
  FCurrentCaller = caller;
  FRunning = true;
  ++FFireCount;
  FFireTimeOut = timeOut;
  // A pending abort is carried out by the caller itself, before the call.
  FCancel = aborted ? ccAbort : ccNone;
  FCancelClaimed = aborted;
  FCancelDone = aborted;
  if (timeOut == INFINITE) return;
  FFireStart = TClock::now();
  FLastTimeOut = timeOut;
  WatchFireLocked();
}

TvxInternetConnection::TCancel TvxInternetConnection::EndFire() {
  std::unique_lock<std::mutex> lock(FStateLock);
  FRunning = false;
  if (FCancel != ccNone && !FCancelClaimed) {
    // Nobody closed anything yet and the call is over: the cancel is for what comes next, like an
    // abort that met no call.
    if (FCancel == ccAbort) FAbortPending = true;
    if (FCancel == ccCaller) FAbortedCallers.insert(FCurrentCaller);
    FCancel = ccNone;
  }
  while (FCancel != ccNone && !FCancelDone) {
    lock.unlock();
    WaitForAction({&FCancelDoneEvent}, INFINITE);
    lock.lock();
  }
  const TCancel cancel = FCancel;
  FCurrentAction = nullptr;
  FCurrentCaller = 0;
  FCancel = ccNone;
  FCancelClaimed = false;
  FCancelDone = false;
  PassTurnLocked();
  return cancel;
}

void TvxInternetConnection::PassTurnLocked() {
  if (!FTurnWaiters.empty()) FTurnWaiters.front()->Wake.SetEvent();
  FTurnLeftEvent.SetEvent();
}

void TvxInternetConnection::ExecuteGuarded(TvxInternetAction& action) {
  try {
    action.Execute();
  } catch (const std::exception& e) {
    // Not raised to the caller; but a call that could not be made must not pass for a success.
    if (action.ErrorText().empty())
      action.RecordFailure(static_cast<int32_t>(ERROR_INTERNET_INTERNAL_ERROR), e.what());
  } catch (...) {
    if (action.ErrorText().empty()) action.RecordError(static_cast<int32_t>(ERROR_INTERNET_INTERNAL_ERROR));
  }
}

void TvxInternetConnection::FireAction(TvxInternetAction* action, uint32_t timeOut) {
  if (IsDestroying()) return;
  DoBeforeFireAction(action);
  bool abortAtOnce = false;
  if (!TakeTurn(action, timeOut, abortAtOnce)) {
    action->RecordError(static_cast<int32_t>(ERROR_INTERNET_OPERATION_CANCELLED));
    return;
  }
  try {
    if (abortAtOnce) action->Abort();
    ExecuteGuarded(*action);
  } catch (...) {
    EndFire();
    throw;
  }
  const TCancel cancel = EndFire();
  if (cancel == ccTimeOut) throw EvxTimeoutInternetError();
  if (cancel != ccNone) return; // the cancelled call's own failure reaches the caller through Fire
  DoAfterFireAction(action);
  if (OnStatusCallback)
    if (auto* session = dynamic_cast<TvxInternetOpenAction*>(action);
        session && session->ResourceHandle() != 0)
      vxInternetSetStatusCallback(session->ResourceHandle(), &TvxInternetConnection::StatusCallback);
}

// -- The watchdog

void TvxInternetConnection::WatchFireLocked() {
  if (!FWatched) {
    FWatched = true;
    FWatchWakeAt = TClock::time_point::max();
    FIdleSeen = ~uint64_t{0};
  }
  const TClock::time_point deadline = FFireStart + std::chrono::milliseconds(FFireTimeOut);
  if (deadline >= FWatchWakeAt) return; // the look already due comes in time
  FWatchWakeAt = deadline;
  TvxSharedWatchdog::Instance().LookNoLaterThan(*this, deadline);
}

void TvxInternetConnection::StopWatching() {
  bool watched = false;
  std::unique_ptr<TvxCancelThread> cancelThread;
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    watched = std::exchange(FWatched, false);
    cancelThread = std::move(FCancelThread);
  }
  if (watched) TvxSharedWatchdog::Instance().Forget(*this);
  cancelThread.reset(); // tells it to end and waits for it
}

TvxInternetConnection::TClock::time_point TvxInternetConnection::LookForTimeOut() {
  std::unique_lock<std::mutex> lock(FStateLock);
  std::optional<TClock::time_point> next;
  while (!(next = CheckTimeOut(lock))) {
  }
  FWatchWakeAt = *next;
  return *next;
}

// -- Cancels

void TvxInternetConnection::RequestCancelLocked(TCancel cancel) {
  FCancel = cancel;
  EnsureCancelThreadLocked();
  FCancelEvent.SetEvent();
}

void TvxInternetConnection::EnsureCancelThreadLocked() {
  if (FCancelThread) return;
  FCancelThread = std::make_unique<TvxCancelThread>(*this);
  FCancelThread->Start();
}

void TvxInternetConnection::CarryOutCancels(const TvxCancelThread& thread) {
  std::unique_lock<std::mutex> lock(FStateLock);
  while (!thread.Terminated()) {
    if (FRunning && FCancel != ccNone && !FCancelClaimed) {
      CarryOutCancel(lock);
      continue;
    }
    lock.unlock();
    FCancelEvent.WaitFor(INFINITE);
    lock.lock();
  }
}

std::optional<TvxInternetConnection::TClock::time_point>
TvxInternetConnection::CheckTimeOut(std::unique_lock<std::mutex>& lock) {
  constexpr TClock::time_point never = TClock::time_point::max();
  if (!FRunning) {
    // A fire starting now ends no earlier than now + its time-out, and a shorter one than the last
    // wakes the watchdog itself; so one look a time-out from now covers the next fire, and after an
    // idle look the watchdog sleeps until a fire wakes it.
    if (FFireCount == FIdleSeen || FLastTimeOut == INFINITE) return never;
    FIdleSeen = FFireCount;
    return TClock::now() + std::chrono::milliseconds(FLastTimeOut);
  }
  if (FCancel != ccNone || FFireTimeOut == INFINITE) return never;
  const uint64_t fire = FFireCount;
  const HINTERNET handle = FCurrentAction->InternetHandle();
  // Asked outside the lock: it is an engine call, and a handle closed meanwhile just gives INFINITE.
  lock.unlock();
  const uint32_t idle = TvxInternetAction::IdleMsOf(handle);
  lock.lock();
  if (fire != FFireCount || !FRunning || FCancel != ccNone) return std::nullopt;
  // The time-out bounds silence, not the call: a transfer whose bytes keep moving, a long upload
  // whose last blocks drain from the send buffer, goes on.
  const TClock::time_point now = TClock::now();
  const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - FFireStart).count();
  const int64_t silent = std::min<int64_t>(idle, waited);
  if (silent >= FFireTimeOut) {
    RequestCancelLocked(ccTimeOut);
    return std::nullopt;
  }
  return now + std::chrono::milliseconds(FFireTimeOut - silent);
}

void TvxInternetConnection::CarryOutCancel(std::unique_lock<std::mutex>& lock) {
  FCancelClaimed = true;
  TvxInternetAction* action = FCurrentAction;
  lock.unlock();
  try {
    action->Abort();
  } catch (...) {
    // A status handler failing on the close: the handle is gone anyway, and the caller learns of
    // the cancel from its call.
  }
  lock.lock();
  FCancelDone = true;
  FCancelDoneEvent.SetEvent();
}

// -- Cancelling and closing

void TvxInternetConnection::Abort() {
  std::lock_guard<std::mutex> guard(FStateLock);
  if (!FRunning)
    FAbortPending = true;
  else if (FCancel == ccNone)
    RequestCancelLocked(ccAbort);
}

void TvxInternetConnection::AbortCaller(uint32_t callerThreadId) {
  std::lock_guard<std::mutex> guard(FStateLock);
  if (FCurrentAction && FCurrentCaller == callerThreadId) {
    if (FRunning && FCancel == ccNone)
      RequestCancelLocked(ccCaller);
    else
      FAbortedCallers.insert(callerThreadId); // its call is over or cancelled anyway: the next one
    return;
  }
  for (TTurnWaiter* waiter : FTurnWaiters)
    if (waiter->ThreadId == callerThreadId) {
      waiter->Cancelled = true;
      waiter->Wake.SetEvent();
      return;
    }
  FAbortedCallers.insert(callerThreadId);
}

void TvxInternetConnection::ForgetCaller(uint32_t callerThreadId) {
  std::lock_guard<std::mutex> guard(FStateLock);
  FAbortedCallers.erase(callerThreadId);
}

void TvxInternetConnection::Close() {
  // Cancel what runs and keep new fires out until the list is empty and the watchdog gone.
  Abort();
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    FClosing = true;
    for (TTurnWaiter* waiter : FTurnWaiters) {
      waiter->Cancelled = true;
      waiter->Wake.SetEvent();
    }
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FStateLock);
      if (FCurrentAction == nullptr) break;
    }
    WaitForAction({&FTurnLeftEvent}, INFINITE);
  }
  FreeListedActions();
  StopWatching();
  std::lock_guard<std::mutex> guard(FStateLock);
  FClosing = false;
  FAbortPending = false;
  FAbortedCallers.clear();
  for (TEvent* event : {&FTurnLeftEvent, &FCancelDoneEvent, &FCancelEvent})
    event->ResetEvent();
  PassTurnLocked(); // callers that came meanwhile
}

void TvxInternetConnection::FreeListedActions() {
  for (;;) {
    TvxInternetAction* first = nullptr;
    {
      std::lock_guard<std::mutex> guard(FStateLock);
      if (FActions.empty()) return;
      first = FActions.front();
    }
    delete first; // unlists itself
  }
}
