#pragma once
// Runs each WinInet call that can block as an action on the calling thread, watched so that it
// can be cancelled: a call that stays silent longer than its time-out, or one that is aborted, is
// cancelled by closing the handle it works under, which makes the blocked call fail. The watcher
// is one timer thread per connection (started with the first timed fire or the first abort that
// meets a running call); a fire only notes its action and start, and wakes the watcher only when
// its deadline comes before the one the watcher sleeps towards.
//
// Several callers on one connection (a control-wide connection shared by the threads of all
// running items) are kept apart in two ways:
// - Fires are serialised: one action runs at a time; a second caller waits for its turn (that
//   wait ends early when the caller is aborted). Events are raised outside that turn, except the
//   status reports, which WinInet makes from inside the call.
// - Actions are claimed: an action belongs to the thread that created or acquired it until it is
//   handed back (ReturnAction) or freed, and AcquireAction never yields an action claimed by
//   another thread, so two callers never share a session, a connection or a file.
// Abort of the connection cancels whatever runs (or the next fire); AbortCaller cancels only the
// fire of one caller thread (or its next one).

#include "base/vxClasses.h"
#include "base/vxThreads.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxSyncUtils.h"
#include "transfer/vxWinInet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class TvxInternetConnection;
class TvxInternetAction;
class TvxCancelThread;
class TvxSharedWatchdog;

using TvxActionEvent = std::function<void(TvxInternetConnection* sender, TvxInternetAction* action)>;
using TvxStatusCallbackEvent =
    std::function<void(TvxInternetConnection* sender, TvxInternetAction* action, uint32_t AInternetStatus,
                       void* AStatusInformation, uint32_t AStatusInformationLength)>;

// ---- Actions ------------------------------------------------------------------------------

class TvxInternetAction {
public:
  // Lists itself in connection (when given); OnActionAdded runs before a kind's own parameters
  // are stored. The creating thread holds the action until it hands it back or frees it.
  TvxInternetAction(TvxInternetConnection* connection, HINTERNET internetHandle);
  // Unlists itself (OnActionRemoved).
  virtual ~TvxInternetAction();
  TvxInternetAction(const TvxInternetAction&) = delete;
  TvxInternetAction& operator=(const TvxInternetAction&) = delete;

  TvxInternetConnection* Connection() const { return FConnection; }
  // The handle Abort closes; 0 means nothing to close.
  HINTERNET InternetHandle() const { return FInternetHandle.load(); }
  void SetInternetHandle(HINTERNET value) { FInternetHandle.store(value); }

  // The failure recorded by the last Execute: 0 and "" after a success.
  int32_t LastError() const { return FLastError; }
  const std::string& ErrorText() const { return FErrorText; }
  // The server's reply code behind a failure with the server's text (12003); 0 otherwise.
  int32_t ReplyCode() const { return FReplyCode; }

  // Called when handle was closed under this action by another action's abort.
  virtual void HandleClosed(HINTERNET handle);
  // Makes the WinInet call (on the firing thread). The base records the calling thread's last
  // error and its text as the failure.
  virtual void Execute();
  // Runs the action, cancelled once it stays silent for timeOut ms (INFINITE: no limit). True on
  // success; a failure gives false with noRaise, else EvxInternetError. A
  // time-out raises EvxTimeoutInternetError whatever noRaise says.
  virtual bool Fire(uint32_t timeOut, bool noRaise = false);
  // Closes InternetHandle once (two aborts close it once), telling the other listed actions.
  void Abort();
  // Milliseconds since bytes last moved under handle's session (INFINITE when not known, or when
  // the handle is closed: engine handles are never reused, so a stale one is safe to ask about).
  static uint32_t IdleMsOf(HINTERNET handle);

  // The thread that holds the action (0: free for AcquireAction). Guarded by the connection.
  uint32_t ClaimedBy() const { return FClaimedBy; }

protected:
  // Records a failure with the given code and its text (or the given text).
  void RecordError(int32_t code);
  void RecordFailure(int32_t code, const std::string& text);
  // Clears the recorded failure before a run.
  void ClearError();

private:
  friend class TvxInternetConnection;
  TvxInternetConnection* FConnection;
  std::atomic<HINTERNET> FInternetHandle;
  TCriticalSection FLock; // closing InternetHandle
  int32_t FLastError = 0;
  int32_t FReplyCode = 0;
  std::string FErrorText;
  uint32_t FClaimedBy = 0;
};

// An action that produces a handle, which it owns and closes when destroyed.
class TvxInternetResourceAction : public TvxInternetAction {
public:
  using TvxInternetAction::TvxInternetAction;
  ~TvxInternetResourceAction() override;

  HINTERNET ResourceHandle() const { return FResourceHandle.load(); }
  // Forgets handle without closing it when it is this action's.
  void HandleClosed(HINTERNET handle) override;
  // Gives up the handle without closing it (its closer takes it over).
  HINTERNET DetachResourceHandle();

protected:
  void SetResourceHandle(HINTERNET value) { FResourceHandle.store(value); }
  // Resets ResourceHandle, stores what call returned and records a failure for 0.
  void StoreHandle(HINTERNET handle);

private:
  std::atomic<HINTERNET> FResourceHandle{0};
};

// "InternetOpenA": the session. Its InternetHandle is 0, so cancelling it closes nothing.
class TvxInternetOpenAction : public TvxInternetResourceAction {
public:
  TvxInternetOpenAction(TvxInternetConnection* connection, const std::string& agent, uint32_t accessType,
                        const std::string& proxy, const std::string& proxyBypass, uint32_t flags);
  void Execute() override;

  const std::string& Agent() const { return FAgent; }
  uint32_t AccessType() const { return FAccessType; }
  const std::string& Proxy() const { return FProxy; }             // trimmed
  const std::string& ProxyBypass() const { return FProxyBypass; } // trimmed
  uint32_t Flags() const { return FFlags; }

private:
  std::string FAgent;
  uint32_t FAccessType;
  std::string FProxy;
  std::string FProxyBypass;
  uint32_t FFlags;
};

// "InternetConnectA" under the session InternetHandle.
class TvxConnectAction : public TvxInternetResourceAction {
public:
  TvxConnectAction(TvxInternetConnection* connection, HINTERNET internetHandle, const std::string& serverName,
                   INTERNET_PORT port, const std::string& userName, const std::string& password,
                   uint32_t service, uint32_t flags);
  void Execute() override;

  const std::string& ServerName() const { return FServerName; }
  INTERNET_PORT Port() const { return FPort; }
  const std::string& UserName() const { return FUserName; }
  const std::string& Password() const { return FPassword; }
  uint32_t Service() const { return FService; }
  uint32_t Flags() const { return FFlags; }
  // The session's FTP_TLS_* when the connect was made: a kept connect serves only the same mode.
  uint32_t FtpTls() const { return FFtpTls; }
  void SetFtpTls(uint32_t value) { FFtpTls = value; }

private:
  uint32_t FFtpTls = 0;
  std::string FServerName;
  INTERNET_PORT FPort;
  std::string FUserName;
  std::string FPassword;
  uint32_t FService;
  uint32_t FFlags;
};

// "FtpFindFirstFileA": the search handle, with FindData filled.
class TvxFtpFindFirstFileAction : public TvxInternetResourceAction {
public:
  TvxFtpFindFirstFileAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                            HINTERNET connectHandle, const std::string& searchFile, uint32_t flags);
  void Execute() override;

  HINTERNET ConnectHandle() const { return FConnectHandle; }
  const std::string& SearchFile() const { return FSearchFile; }
  uint32_t Flags() const { return FFlags; }
  const WIN32_FIND_DATAA& FindData() const { return FFindData; }

private:
  HINTERNET FConnectHandle;
  std::string FSearchFile;
  uint32_t FFlags;
  WIN32_FIND_DATAA FFindData;
};

// "FtpOpenFileA": the file handle.
class TvxFtpOpenFileAction : public TvxInternetResourceAction {
public:
  TvxFtpOpenFileAction(TvxInternetConnection* connection, HINTERNET internetHandle, HINTERNET connectHandle,
                       const std::string& fileName, uint32_t access, uint32_t flags);
  void Execute() override;

  HINTERNET ConnectHandle() const { return FConnectHandle; }
  const std::string& FileName() const { return FFileName; }
  uint32_t Access() const { return FAccess; }
  uint32_t Flags() const { return FFlags; }

private:
  HINTERNET FConnectHandle;
  std::string FFileName;
  uint32_t FAccess;
  uint32_t FFlags;
};

// "HttpOpenRequestA": the request handle.
class TvxHttpOpenRequestAction : public TvxInternetResourceAction {
public:
  TvxHttpOpenRequestAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                           HINTERNET connectHandle, const std::string& verb, const std::string& objectName,
                           const std::string& version, const std::string& referrer, const char** acceptTypes,
                           uint32_t flags);
  void Execute() override;

  HINTERNET ConnectHandle() const { return FConnectHandle; }
  const std::string& Verb() const { return FVerb; }
  const std::string& ObjectName() const { return FObjectName; }
  const std::string& Version() const { return FVersion; }
  const std::string& Referrer() const { return FReferrer; }
  const char** AcceptTypes() const { return FAcceptTypes; }
  uint32_t Flags() const { return FFlags; }

private:
  HINTERNET FConnectHandle;
  std::string FVerb;
  std::string FObjectName;
  std::string FVersion;
  std::string FReferrer;
  const char** FAcceptTypes;
  uint32_t FFlags;
};

// "FtpGetFileSize": never records a failure.
class TvxFtpGetFileSizeAction : public TvxInternetAction {
public:
  TvxFtpGetFileSizeAction(TvxInternetConnection* connection, HINTERNET internetHandle, HINTERNET fileHandle);
  void Execute() override;

  HINTERNET FileHandle() const { return FFileHandle; }
  int64_t FileSize() const { return FFileSize; }

private:
  HINTERNET FFileHandle;
  int64_t FFileSize = 0;
};

// "FtpCreateDirectoryA".
class TvxFtpCreateDirectoryAction : public TvxInternetAction {
public:
  TvxFtpCreateDirectoryAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                              HINTERNET connectHandle, const std::string& directory);
  void Execute() override;

  HINTERNET ConnectHandle() const { return FConnectHandle; }
  const std::string& Directory() const { return FDirectory; }

private:
  HINTERNET FConnectHandle;
  std::string FDirectory;
};

// An FTP call on a connect handle that tells only success or failure (delete, remove, rename, set a
// time, list a folder): `call` makes it.
class TvxFtpCallAction : public TvxInternetAction {
public:
  TvxFtpCallAction(TvxInternetConnection* connection, HINTERNET internetHandle, std::function<bool()> call);
  void Execute() override;

private:
  std::function<bool()> FCall;
};

// "HttpSendRequestA" with the whole body.
class TvxHttpSendRequestAction : public TvxInternetAction {
public:
  TvxHttpSendRequestAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                           HINTERNET requestHandle, const std::string& headers, const void* optional,
                           uint32_t optionalLength);
  void Execute() override;

  HINTERNET RequestHandle() const { return FRequestHandle; }
  const std::string& Headers() const { return FHeaders; }
  const void* Optional() const { return FOptional; }
  uint32_t OptionalLength() const { return FOptionalLength; }

private:
  HINTERNET FRequestHandle;
  std::string FHeaders;
  const void* FOptional;
  uint32_t FOptionalLength;
};

// "HttpSendRequestExA": starts a streamed send.
class TvxHttpSendRequestExAction : public TvxInternetAction {
public:
  TvxHttpSendRequestExAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                             HINTERNET requestHandle, INTERNET_BUFFERSA* buffersIn,
                             INTERNET_BUFFERSA* buffersOut, uint32_t flags);
  void Execute() override;

  HINTERNET RequestHandle() const { return FRequestHandle; }
  INTERNET_BUFFERSA* BuffersIn() const { return FBuffersIn; }
  INTERNET_BUFFERSA* BuffersOut() const { return FBuffersOut; }
  uint32_t Flags() const { return FFlags; }

private:
  HINTERNET FRequestHandle;
  INTERNET_BUFFERSA* FBuffersIn;
  INTERNET_BUFFERSA* FBuffersOut;
  uint32_t FFlags;
};

// "HttpEndRequestA": finishes a streamed send.
class TvxHttpEndRequestAction : public TvxInternetAction {
public:
  TvxHttpEndRequestAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                          HINTERNET requestHandle, INTERNET_BUFFERSA* buffersOut, uint32_t flags);
  void Execute() override;

  HINTERNET RequestHandle() const { return FRequestHandle; }
  INTERNET_BUFFERSA* BuffersOut() const { return FBuffersOut; }
  uint32_t Flags() const { return FFlags; }

private:
  HINTERNET FRequestHandle;
  INTERNET_BUFFERSA* FBuffersOut;
  uint32_t FFlags;
};

// "InternetReadFile" into Buffer; BytesToRead is set before each fire.
class TvxInternetReadFileAction : public TvxInternetAction {
public:
  TvxInternetReadFileAction(TvxInternetConnection* connection, HINTERNET internetHandle, HINTERNET fileHandle,
                            void* buffer);
  void Execute() override;

  HINTERNET FileHandle() const { return FFileHandle; }
  void* Buffer() const { return FBuffer; }
  void SetBuffer(void* value) { FBuffer = value; }
  uint32_t BytesToRead() const { return FBytesToRead; }
  void SetBytesToRead(uint32_t value) { FBytesToRead = value; }
  uint32_t BytesRead() const { return FBytesRead; }

private:
  HINTERNET FFileHandle;
  void* FBuffer;
  uint32_t FBytesToRead = 0;
  uint32_t FBytesRead = 0;
};

// "InternetWriteFile" of Buffer; Buffer and BytesToWrite are set before each fire. A short
// write is a failure.
class TvxInternetWriteFileAction : public TvxInternetAction {
public:
  TvxInternetWriteFileAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                             HINTERNET fileHandle);
  void Execute() override;

  HINTERNET FileHandle() const { return FFileHandle; }
  const void* Buffer() const { return FBuffer; }
  void SetBuffer(const void* value) { FBuffer = value; }
  uint32_t BytesToWrite() const { return FBytesToWrite; }
  void SetBytesToWrite(uint32_t value) { FBytesToWrite = value; }
  uint32_t BytesWritten() const { return FBytesWritten; }

private:
  HINTERNET FFileHandle;
  const void* FBuffer = nullptr;
  uint32_t FBytesToWrite = 0;
  uint32_t FBytesWritten = 0;
};

// "InternetCloseHandle" of another action's handle, as a fired step: closing an FTP file opened
// for writing finishes the upload on the wire, so it gets the time-out, the cancel and the
// failure report of any other call. The target forgets its handle whatever the close reports.
class TvxCloseHandleAction : public TvxInternetAction {
public:
  TvxCloseHandleAction(TvxInternetConnection* connection, HINTERNET internetHandle,
                       TvxInternetResourceAction* target);
  void Execute() override;

private:
  TvxInternetResourceAction* FTarget;
};

// ---- Connection ---------------------------------------------------------------------------

class TvxInternetConnection : public TComponent {
public:
  // Not watched until the first timed fire. The synchronizer binds the connection's events to the
  // creating thread.
  explicit TvxInternetConnection(TComponent* owner = nullptr);
  // Close, then the list and the synchronizer go.
  ~TvxInternetConnection() override;

  // Runs action on the calling thread; only through Fire. Once the call stays silent for timeOut
  // ms it is cancelled and, after it has returned, EvxTimeoutInternetError is raised. Waits made
  // on the thread that owns the connection's events keep delivering the calls sent to it.
  void FireAction(TvxInternetAction* action, uint32_t timeOut);
  // Cancels the action being fired, or the next one fired; callable from any thread.
  void Abort();
  // Cancels the fire of one caller thread: the one running, its wait for a turn, or its next.
  void AbortCaller(uint32_t callerThreadId);
  // A caller thread that will fire no more: forget a cancel still pending for it.
  void ForgetCaller(uint32_t callerThreadId);
  // Cancels a running fire and waits for it, frees the listed actions and ends the watch. The
  // connection stays usable: a later timed fire is watched again. Since it frees every listed
  // action, call it only while no thread is in the middle of a transfer on it.
  void Close();

  // Called by the actions' constructor and destructor.
  void AddAction(TvxInternetAction* action);
  void RemoveAction(TvxInternetAction* action);

  // The first listed action of class T (or derived); none while being destroyed. It looks at
  // every listed action: use it only while no other thread makes or frees actions here.
  template <class T> T* FindAction() {
    return dynamic_cast<T*>(
        FindActionIf([](TvxInternetAction& a) { return dynamic_cast<T*>(&a) != nullptr; }));
  }
  TvxInternetAction* FindActionIf(const std::function<bool(TvxInternetAction&)>& match);
  // The first listed action of class T that match accepts and no other thread holds, now held
  // by the calling thread; none when there is none.
  template <class T> T* AcquireAction(const std::function<bool(T&)>& match = {}) {
    return dynamic_cast<T*>(AcquireActionIf([&](TvxInternetAction& a) {
      T* typed = dynamic_cast<T*>(&a);
      return typed != nullptr && (!match || match(*typed));
    }));
  }
  TvxInternetAction* AcquireActionIf(const std::function<bool(TvxInternetAction&)>& match);
  // Leaves action listed and free for a later AcquireAction (by any thread).
  void ReturnAction(TvxInternetAction* action);
  // The first listed resource action whose ResourceHandle is handle; none while being destroyed.
  // Only free actions and those of the calling thread count (the cancel thread counts as the
  // caller whose call it cancels).
  TvxInternetResourceAction* FindActionByHandle(HINTERNET handle);
  // HandleClosed(handle) on every listed action but the current one that is free or the calling
  // thread's own (a handle under one caller's session is never another caller's).
  void NotifyHandleClosed(HINTERNET handle);

  int ActionCount();
  // Whether the shared watchdog watches this connection's time-outs (from the first timed fire to
  // Close).
  bool HasWatchdog();
  // Whether the connection's cancel thread runs (from the first cancel that meets a running call
  // to Close).
  bool HasCancelThread();
  TvxThreadSynchronizer& Synchronizer() { return *FSynchronizer; }

  TvxActionEvent OnActionAdded;
  TvxActionEvent OnActionRemoved;
  TvxActionEvent OnBeforeFireAction;
  TvxActionEvent OnAfterFireAction;
  TvxStatusCallbackEvent OnStatusCallback;

protected:
  // Each does nothing while its event is unassigned; otherwise it raises the event on the
  // thread that created the connection while the calling thread waits (at once when the caller
  // is that thread).
  virtual void DoActionAdded(TvxInternetAction* action);
  virtual void DoActionRemoved(TvxInternetAction* action);
  virtual void DoBeforeFireAction(TvxInternetAction* action);
  virtual void DoAfterFireAction(TvxInternetAction* action);
  virtual void DoStatusCallback(TvxInternetAction* action, uint32_t internetStatus, void* statusInformation,
                                uint32_t statusInformationLength);

private:
  friend class TvxCancelThread;
  friend class TvxSharedWatchdog;
  struct TTurnWaiter;
  using TClock = std::chrono::steady_clock;
  // What cancelled the running fire.
  enum TCancel { ccNone, ccAbort, ccCaller, ccTimeOut };

  bool IsDestroying() const { return FDestroying.load(); }
  void RaiseEvent(const std::function<void()>& call);
  void FreeListedActions();
  // Waits for this caller's turn to fire; false when the caller was cancelled meanwhile. A
  // connection abort that waited for the next fire is set as the new fire's cancel.
  bool TakeTurn(TvxInternetAction* action, uint32_t timeOut, bool& abortAtOnce);
  void StartFireLocked(TvxInternetAction* action, uint32_t caller, uint32_t timeOut, bool aborted);
  // Ends the fire: a cancel asked for too late to reach the call goes on to the next fire; one
  // being carried out is waited for. Returns the cancel that reached the call.
  TCancel EndFire();
  void PassTurnLocked();
  bool VisibleToLocked(const TvxInternetAction* action, uint32_t caller) const;
  uint32_t ServedCallerLocked() const;
  uint32_t WaitForAction(std::initializer_list<THandleObject*> handles, uint32_t timeOut);
  static void ExecuteGuarded(TvxInternetAction& action);
  static void StatusCallback(HINTERNET handle, uintptr_t context, uint32_t status, void* information,
                             uint32_t length);

  // Time-outs are watched by the shared watchdog (see TvxSharedWatchdog); cancels are carried out
  // by the connection's own cancel thread (see TvxCancelThread).
  void WatchFireLocked();
  void StopWatching();
  void RequestCancelLocked(TCancel cancel);
  void EnsureCancelThreadLocked();
  void CarryOutCancels(const TvxCancelThread& thread);
  // Closes the running call's handle outside the lock; the fire cannot end meanwhile.
  void CarryOutCancel(std::unique_lock<std::mutex>& lock);
  // The watchdog's look: asks for the cancel of a call that stayed silent for its time-out;
  // returns when to look next (max: only when a fire asks for it).
  TClock::time_point LookForTimeOut();
  // When to look next; none to look again at once (the fire changed, or its time-out was reached
  // and its cancel is asked for).
  std::optional<TClock::time_point> CheckTimeOut(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<TvxThreadSynchronizer> FSynchronizer;
  std::atomic<bool> FDestroying{false};

  // Guards the list, the turn, the running fire, the pending cancels, the watch and the cancel
  // thread's presence.
  // Never held across a WinInet call or an event call.
  std::mutex FStateLock;
  std::vector<TvxInternetAction*> FActions; // creation order; not owned while they live
  TvxInternetAction* FCurrentAction = nullptr;
  uint32_t FCurrentCaller = 0;
  bool FClosing = false;
  bool FAbortPending = false;         // an Abort that met no running call: for the next fire
  std::set<uint32_t> FAbortedCallers; // cancels waiting for a caller's next fire
  std::vector<TTurnWaiter*> FTurnWaiters;

  // The running fire, as the watchdog and the cancel thread see it.
  bool FRunning = false; // the current action's Execute has not returned yet
  uint64_t FFireCount = 0;
  TClock::time_point FFireStart;
  uint32_t FFireTimeOut = INFINITE;
  uint32_t FLastTimeOut = INFINITE; // of the last timed fire: the shortest a next one may take
  TCancel FCancel = ccNone;
  bool FCancelClaimed = false; // a thread is closing (or has closed) the handle for FCancel
  bool FCancelDone = false;
  bool FWatched = false;           // registered with the shared watchdog
  TClock::time_point FWatchWakeAt; // when the watchdog looks next (max: only when a fire asks)
  uint64_t FIdleSeen = 0;          // the fire count at the watchdog's last look while idle

  // Auto-reset. They live as long as the connection, so that Abort from any thread never meets an
  // event being made; Close clears what they hold.
  TEvent FTurnLeftEvent;   // a fire has left its turn (what Close waits for)
  TEvent FCancelDoneEvent; // the handle of a cancelled call is closed
  TEvent FCancelEvent;     // for the cancel thread: a cancel to carry out, or the end
  std::unique_ptr<TvxCancelThread> FCancelThread;
};
