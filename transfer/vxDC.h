#pragma once
// The worker thread of one transfer and its upload specialisation. The thread parses the item's
// URL, opens a session and a connection through a TvxInternetConnection, runs the protocol step,
// retries the whole attempt after a pause when a transfer error occurs, and raises its events on
// the thread that created it (the user-interface thread) through its synchronizer.

#include "base/vxStrings.h"
#include "base/vxThreads.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxInternetConnection.h"
#include "transfer/vxResourceState.h"
#include "transfer/vxSchemes.h"
#include "transfer/vxSyncUtils.h"

#include "http/vxSspiTls.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class TStream;
class TvxUrlParser;
class TvxHttpProxySettings;
class TvxFtpProxySettings;
class TvxCertificate;
class TvxCertificateList;
class TvxRemoteSide;

// Remote FTP directories known to exist, shared by the threads of one publishing run so that a
// folder already checked or made costs nothing on the wire. The control (or whoever starts the
// threads) owns one per run and hands it to each thread; a thread without one checks every time.
// Keys carry the server and account, so one cache serves several servers. Thread-safe.
//
// A directory being checked or made by one thread is in flight: other threads that need it wait
// for that outcome instead of checking it again. The lock guards only this state; no engine call
// is made under it.
class TvxRemoteDirCache {
public:
  enum TClaim {
    dcKnown,  // the directory is known to exist
    dcMine,   // the caller checks or makes it now, and must Settle it
    dcStopped // stopped() turned true while waiting
  };
  bool Contains(const std::string& server, const std::string& dir);
  // Known, or claimed by the caller, after waiting for a claim of another thread to settle. A
  // claim that settles without the directory passes to the next waiter. The wait looks at stopped()
  // again at each Settle and WakeWaiters.
  TClaim Claim(const std::string& server, const std::string& dir, const std::function<bool()>& stopped);
  // Makes the waiting claims look at their stopped() again (a thread was stopped).
  void WakeWaiters();
  // Ends the caller's claim; exists adds the directory as Add does.
  void Settle(const std::string& server, const std::string& dir, bool exists);
  // Adds dir and every directory above it (they exist when dir does).
  void Add(const std::string& server, const std::string& dir);
  // Forgets dir with the directories above and below it (a failed open shows the cache was
  // wrong somewhere on the path).
  void Remove(const std::string& server, const std::string& dir);
  void Clear();
  int Count();

private:
  void AddLocked(const std::string& server, const std::string& dir);
  std::mutex FLock;
  std::condition_variable FSettled;
  std::set<std::string> FDirs;
  std::set<std::string> FInFlight;
};

// What the upload threads of one publishing run learn for all of them. Thread-safe.
struct TvxPublishRunState {
  // The server set no time for a file: the run stops asking and says so once.
  std::atomic<bool> TimesUnsettable{false};

  // The server has no rename at all (a WebDAV MOVE refused as a method): the run's later uploads to a
  // temporary name fail at once with this reason instead of sending their bodies first.
  void SetRenameRefused(const std::string& reason, int32_t code) {
    const std::lock_guard<std::mutex> guard(Lock);
    RenameRefusal = reason;
    RenameRefusalCode = code;
  }
  // False while no rename was refused that way.
  bool RenameRefused(std::string& reason, int32_t& code) const {
    const std::lock_guard<std::mutex> guard(Lock);
    reason = RenameRefusal;
    code = RenameRefusalCode;
    return !reason.empty();
  }

private:
  mutable std::mutex Lock;
  std::string RenameRefusal;
  int32_t RenameRefusalCode = 0;
};

class TvxCustomThreader : public TThread {
public:
  using TStatusChangedEvent = std::function<void(TvxCustomThreader* sender, TvxProcessStatus status)>;
  using TErrorEvent =
      std::function<void(TvxCustomThreader* sender, const std::string& errorText, int32_t errorCode)>;
  using TGetResourceInfoEvent = std::function<void(TvxCustomThreader* sender, TvxResourceInfo* resourceInfo)>;
  using TUrlParsingEvent = std::function<void(TvxCustomThreader* sender, TvxUrlParser& urlParser)>;
  using TDataItemProceedEvent =
      std::function<void(TvxCustomThreader* sender, TvxResourceInfo* resourceInfo, int64_t bytesProceed,
                         const uint8_t* currentData, int32_t currentDataSize)>;
  using TGetCertificateEvent = std::function<void(TvxCustomThreader* sender, TvxCertificate*& certificate,
                                                  TvxCertificateList* extraCertificates, bool& handled)>;
  // The error dialog: asked, when UseInternetErrorDialog is set, about a request that failed with
  // a certificate or client-certificate error (error = that code) or was answered 401/407 (error
  // 0). Runs on the synchronizer's thread while the worker waits. It may change the request's
  // options before the worker sends again. ERROR_CANCELLED (1223) means "cancelled"; anything
  // else sends again. Unassigned: treated as cancelled.
  using TInternetErrorDialogEvent =
      std::function<uint32_t(TvxCustomThreader* sender, HINTERNET request, uint32_t error)>;
  // The server's SSH host key is not in the known hosts file (fingerprint "SHA256:…"): accept adds it
  // there and connects again. Unassigned or left false: the connect fails.
  using THostKeyUnknownEvent = std::function<void(TvxCustomThreader* sender, const std::string& host,
                                                  const std::string& fingerprint, bool& accept)>;
  // Something the engine let pass or gave up on the way, that the user should hear of (an accepted
  // certificate fault, a login in the clear, an older TLS version, passive instead of active mode).
  using TSecurityNoticeEvent = std::function<void(TvxCustomThreader* sender, const std::string& text)>;
  // An attempt failed and another try is left; clearing retry makes the failure final at once.
  using TAttemptFailedEvent = std::function<void(TvxCustomThreader* sender, const std::string& errorText,
                                                 int32_t errorCode, bool& retry)>;

  // Created suspended, on the thread whose events it will raise (the synchronizer binds there).
  TvxCustomThreader(const std::string& url, TStream* dataStream);
  ~TvxCustomThreader() override;

  // Resumes the suspended thread.
  virtual void Start();
  // Marks the thread terminated, wakes its pause and cancels its WinInet call; does not wait.
  void Stop();
  // Cancels the call being fired on the connection, or the next one.
  virtual void Abort();
  // Blocks until the thread has ended. On the thread that owns the synchronizer it keeps
  // delivering the calls sent to it meanwhile.
  void WaitForEnd();

  // The connection to fire on (not owned); none makes the thread use its own.
  void SetConnection(TvxInternetConnection* connection);
  TvxInternetConnection* GetConnection();
  void SetExternalResourceInfo(TvxResourceInfo* info);
  void AssignUrlParser(const TvxUrlParser& parser);
  void SetRequestHeaderLines(const TStringList& lines);
  void SetHttpProxySettings(const TvxHttpProxySettings& value);
  void SetFtpProxySettings(const TvxFtpProxySettings& value);
  // Directories known to exist, shared with other threads of the run; may be none.
  void SetRemoteDirCache(std::shared_ptr<TvxRemoteDirCache> cache) { FRemoteDirCache = std::move(cache); }

  // Settings, set before Start.
  const std::string& URL() const { return FURL; }
  TStream* DataStream() const { return FDataStream; }
  int32_t TimeOut() const { return FTimeOut; }
  void SetTimeOut(int32_t value) { FTimeOut = value; }
  int32_t TryCount() const { return FTryCount; }
  void SetTryCount(int32_t value) { FTryCount = value; }
  int32_t BatchSize() const { return FBatchSize; }
  void SetBatchSize(int32_t value) { FBatchSize = value; }
  int32_t ReconnectAfter() const { return FReconnectAfter; }
  void SetReconnectAfter(int32_t value) { FReconnectAfter = value; }
  const std::string& InternetAgent() const { return FInternetAgent; }
  void SetInternetAgent(const std::string& value) { FInternetAgent = value; }
  const std::string& ProxyBypass() const { return FProxyBypass; }
  void SetProxyBypass(const std::string& value) { FProxyBypass = value; }
  bool PassiveFTPMode() const { return FPassiveFTPMode; }
  void SetPassiveFTPMode(bool value) { FPassiveFTPMode = value; }
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool value) { FKeepConnection = value; }
  // A refusal that retrying cannot change (PermanentRefusal) ends the thread's run at once, its
  // tries left unused. Off by default: every failure has its TryCount tries.
  bool EndOnPermanentRefusal() const { return FEndOnPermanentRefusal; }
  void SetEndOnPermanentRefusal(bool value) { FEndOnPermanentRefusal = value; }
  bool DoNotGetResourceInfo() const { return FDoNotGetResourceInfo; }
  void SetDoNotGetResourceInfo(bool value) { FDoNotGetResourceInfo = value; }
  bool UseInternetErrorDialog() const { return FUseInternetErrorDialog; }
  void SetUseInternetErrorDialog(bool value) { FUseInternetErrorDialog = value; }
  const TvxCertificateVerifyFlags& CertificateFlags() const { return FCertificateFlags; }
  void SetCertificateFlags(const TvxCertificateVerifyFlags& value) { FCertificateFlags = value; }
  const TvxTransportSecurity& TransportSecurity() const { return FTransportSecurity; }
  void SetTransportSecurity(const TvxTransportSecurity& value) { FTransportSecurity = value; }
  const TvxHttpProxySettings& HttpProxySettings() const { return *FHttpProxySettings; }
  const TvxFtpProxySettings& FtpProxySettings() const { return *FFtpProxySettings; }
  const TStringList& RequestHeaderLines() const { return *FRequestHeaderLines; }
  // Read by the item when the thread has ended.
  const TStringList& ResponseHeaderLines() const { return *FResponseHeaderLines; }
  int64_t StartPosition() const { return FStartPosition; }
  void SetStartPosition(int64_t value) { FStartPosition = value; }
  int64_t RangeLength() const { return FRangeLength; }
  void SetRangeLength(int64_t value) { FRangeLength = value; }

  // Run state.
  TvxProcessStatus Status() const { return FStatus; }
  const std::string& ErrorText() const { return FErrorText; }
  int32_t ErrorCode() const { return FErrorCode; }
  // The reply of the last failed attempt when retrying cannot change it (an FTP reply 5xx, where the
  // passing kinds such as 421, 425, 426 and 452 are 4xx; an HTTP status 4xx other than 408 and 429,
  // or 501 or 505); 0 otherwise. SFTP has none.
  int32_t PermanentRefusal() const { return FPermanentRefusal; }
  // Whether the server said anything to this thread: a login at a connect, or a failure other than
  // silence (a time-out).
  bool ServerAnswered() const { return FServerAnswered; }
  // The reply of error when retrying cannot change it, as PermanentRefusal tells; 0 otherwise.
  static int32_t PermanentRefusalOf(const TvxSchemeInfo& scheme, const EvxInternetError& error);
  TvxUrlParser& UrlParser() { return *FUrlParser; }
  // ExternalResourceInfo when set, else the own one (none until it is needed).
  TvxResourceInfo* ResourceInfo() const;
  TvxResourceInfo* ExternalResourceInfo() const { return FExternalResourceInfo; }
  TvxCertificate* Certificate() const { return FCertificate; }
  bool CertificateHandled() const { return FCertificateHandled; }
  TvxThreadSynchronizer& Synchronizer() { return *FSynchronizer; }

  // Events, raised on the synchronizer's thread while this thread waits. OnTerminate (of the
  // base thread) is raised the same way, after Execute.
  TStatusChangedEvent OnStatusChanged;
  TErrorEvent OnError;
  TGetResourceInfoEvent OnGetResourceInfo;
  TUrlParsingEvent OnUrlParsing;
  TDataItemProceedEvent OnDataItemProceed;
  TGetCertificateEvent OnGetCertificate;
  TInternetErrorDialogEvent OnInternetErrorDialog;
  TAttemptFailedEvent OnAttemptFailed;
  THostKeyUnknownEvent OnHostKeyUnknown;
  TSecurityNoticeEvent OnSecurityNotice;

protected:
  void DoTerminate() override;
  void Execute() override;
  virtual void GetHttpResourceInfo(TvxConnectAction* connect);
  virtual void GetFtpResourceInfo(TvxConnectAction* connect);
  // Size and date of the uploaded file from one listing; false when the server gives none.
  bool ReadFtpListing(TvxConnectAction* connect);
  virtual void ProcessHttp(TvxConnectAction* connect);
  virtual void ProcessFtp(TvxConnectAction* connect);
  // One attempt: session, connection, protocol step.
  virtual void Process();
  // The wait of every action but the session's, and the pause between attempts.
  virtual uint32_t AdjustTimeOut(uint32_t value);

  void ParseUrl();
  // The row of the URL's scheme (after ParseUrl).
  const TvxSchemeInfo& SchemeInfo() const;
  // FTP_TLS_* of the connection: the scheme's own, else TransportSecurity's for ftp://.
  uint32_t FtpTlsMode() const;
  std::string GetProxyString();
  void GetResourceInfoAndReport(TvxConnectAction* connect);
  void EnsureResourceInfo();
  void FreeOwnResourceInfo();
  void SetStatus(TvxProcessStatus value);
  void SetError(const std::string& message, const std::string& extra, int32_t code);
  // Frees action, or with KeepConnection leaves a session or connection listed for reuse.
  void ReleaseAction(TvxInternetAction* action);
  // Fires action with AdjustTimeOut(TimeOut).
  bool FireStep(TvxInternetAction& action, bool noRaise = false);
  void ReportSecurityNotices();
  HINTERNET SessionHandle() const { return FSessionHandle; }
  // The key of this thread's server and account in the directory cache.
  const std::string& ServerKey();
  TvxRemoteDirCache* RemoteDirCache() const { return FRemoteDirCache.get(); }

  // The failure about to be raised would only repeat: no further attempt.
  bool FFailureFinal = false;

  // Runs call on the synchronizer's thread; an exception from it comes back here.
  void RaiseEvent(const std::function<void()>& call);
  void RaiseDataItemProceed(int64_t bytesProceed, const uint8_t* data, int32_t dataSize);

  // ---- The HTTP exchange (transfer/vxDCHttp.cpp) ----
  using TSendStep = std::function<void()>;
  uint32_t RequestFlags();
  // "HttpOpenRequestA" for verb and the URL's request target, fired.
  std::unique_ptr<TvxHttpOpenRequestAction> OpenHttpRequest(TvxConnectAction* connect,
                                                            const std::string& verb);
  void AddRequestHeaders(TvxHttpOpenRequestAction* request);
  void SendRequest(TvxHttpOpenRequestAction* request, const TSendStep& send);
  // Runs send; a certificate or host key error is offered to the recovery (the error dialog, the
  // certificate flags, the host key question) for `handle` (a request, or the session of a connect) and
  // send runs again when it was repaired.
  void SendWithRecovery(HINTERNET handle, const TSendStep& send);
  bool HandleRequestError(HINTERNET handle, uint32_t code, const std::string& text = "");
  void ApplyCertificateFlags(HINTERNET handle);
  void SetClientCertificate(HINTERNET handle);
  void SetServerCredentials(TvxHttpOpenRequestAction* request);
  void SetProxyCredentials(TvxHttpOpenRequestAction* request);
  // The FTP proxy account, on the session: the FTP login through a CONNECT proxy happens while the
  // connection is made, so the account must be there before it.
  void SetFtpProxyCredentials();
  void CheckResponseStatus(TvxHttpOpenRequestAction* request);
  void ReadResponseHeaders(TvxHttpOpenRequestAction* request);
  std::string QueryStatusText(TvxHttpOpenRequestAction* request);
  void ReadResponseInfo(TvxHttpOpenRequestAction* request);

private:
  void Run();
  void ReleaseOwnConnection();
  // The session's options for TLS and SSH, set before each connect (the engine reads them there).
  void ApplyTransportOptions();
  void SetSessionNumber(uint32_t option, uint32_t value);
  void SetSessionText(uint32_t option, const std::string& value);
  // "InternetConnectA", through the recovery of certificate and host key errors.
  void ConnectWithRecovery(TvxConnectAction& connect);
  bool AskHostKey(const std::string& errorText);
  void RunAttempts();
  void EndWithFailure(const std::string& message, int32_t code);
  void WaitBeforeRetry();
  bool RetryAfter(const EvxInternetError& error);
  // What the failed attempt tells of the server; true when no further attempt is to be made.
  bool NoteFailedAttempt(const EvxInternetError& error);

  std::string FURL;
  TStream* FDataStream;
  int32_t FTimeOut = 5000;
  int32_t FTryCount = 5;
  int32_t FBatchSize = 8192;
  int32_t FReconnectAfter = 5000;
  std::string FInternetAgent = SvxDefaultInternetAgent;
  std::string FProxyBypass;
  bool FPassiveFTPMode = false;
  bool FKeepConnection = false;
  bool FEndOnPermanentRefusal = false;
  bool FServerAnswered = false;
  int32_t FPermanentRefusal = 0;
  bool FDoNotGetResourceInfo = false;
  bool FUseInternetErrorDialog = false;
  TvxCertificateVerifyFlags FCertificateFlags;
  TvxTransportSecurity FTransportSecurity;
  std::unique_ptr<TvxHttpProxySettings> FHttpProxySettings;
  std::unique_ptr<TvxFtpProxySettings> FFtpProxySettings;
  std::unique_ptr<TStringList> FRequestHeaderLines;
  std::unique_ptr<TStringList> FResponseHeaderLines;
  int64_t FStartPosition = 0;
  int64_t FRangeLength = -1;

  TvxProcessStatus FStatus = psUnknown;
  std::string FErrorText;
  int32_t FErrorCode = 0;
  std::unique_ptr<TvxUrlParser> FUrlParser;
  std::unique_ptr<TvxResourceInfo> FOwnResourceInfo;
  TvxResourceInfo* FExternalResourceInfo = nullptr;
  TvxCertificate* FCertificate = nullptr;
  bool FCertificateHandled = false;
  std::shared_ptr<TvxRemoteDirCache> FRemoteDirCache;
  HINTERNET FSessionHandle = 0; // of the attempt under way
  std::string FServerKey;       // ServerKey, once built

  TCriticalSection FConnectionLock; // guards the two connection fields
  TvxInternetConnection* FConnection = nullptr;
  std::unique_ptr<TvxInternetConnection> FOwnConnection;
  TEvent FWakeEvent; // auto-reset: ends the pause between attempts early
  std::unique_ptr<TvxThreadSynchronizer> FSynchronizer;
};

// Holds the three actions of one streamed HTTP send; owns none of them.
class TvxRequestParameters {
public:
  TvxHttpSendRequestExAction* SendEx = nullptr;
  TvxHttpEndRequestAction* End = nullptr;
  TvxHttpOpenRequestAction* Request = nullptr;
};

// The worker thread of an upload: FTP creates missing directories when asked, opens the remote
// file for writing and writes the data stream into it block by block; HTTP sends the data stream
// as the body of a PUT or POST request.
class TvxUploadThreader : public TvxCustomThreader {
public:
  TvxUploadThreader(const std::string& url, TStream* dataStream);

  bool ForceRemoteDir() const { return FForceRemoteDir; }
  void SetForceRemoteDir(bool value) { FForceRemoteDir = value; }
  bool UseSimpleRequest() const { return FUseSimpleRequest; }
  void SetUseSimpleRequest(bool value) { FUseSimpleRequest = value; }
  // A PUT first makes the missing collections above its target (MKCOL), as ForceRemoteDir does for FTP.
  bool MakeRemoteCollections() const { return FMakeRemoteCollections; }
  void SetMakeRemoteCollections(bool value) { FMakeRemoteCollections = value; }
  const std::string& RequestMethod() const { return FRequestMethod; }
  void SetRequestMethod(const std::string& value) { FRequestMethod = value; }
  // The stream that collects the response body (not owned); may be none.
  TStream* ResponseStream() const { return FResponseStream; }
  void SetResponseStream(TStream* value) { FResponseStream = value; }
  // Publishing runs: upload to this name in the same folder, then rename it onto the final name ("" to
  // upload under the final name); after the upload set the remote time to this (UTC seconds; -1: leave it).
  const std::string& TemporaryName() const { return FTemporaryName; }
  void SetTemporaryName(const std::string& value) { FTemporaryName = value; }
  int64_t RemoteTime() const { return FRemoteTime; }
  void SetRemoteTime(int64_t value) { FRemoteTime = value; }
  void SetPublishRunState(std::shared_ptr<TvxPublishRunState> state) { FPublishRunState = std::move(state); }
  // A walked file that was gone when its item started: the upload fails with that, untried again.
  void SetSourceRemoved(bool value) { FSourceRemoved = value; }
  // Only make the remote folder the URL names (its path ends in "/"), with its parents; send nothing.
  void SetMakeFolderOnly(bool value) { FMakeFolderOnly = value; }
  const uint8_t* CurrentData() const { return FCurrentData.get(); }
  int32_t CurrentDataSize() const { return FCurrentDataSize; }
  int64_t BytesProceed() const { return FBytesProceed; }

  // Path up to and including its last "/" ("" when it has none).
  static std::string ExtractRemoteDir(const std::string& path);
  // Path without one trailing "/" (a "/" that is not the second byte of a double-byte character).
  static std::string StripTrailingSlash(const std::string& path);

protected:
  void ProcessHttp(TvxConnectAction* connect) override;
  void ProcessFtp(TvxConnectAction* connect) override;

  void PrepareUpload();
  // The temporary onto the final name, then the remote time; a refused rename fails the upload.
  void FinishPublishedFile(TvxRemoteSide& side, const std::string& stored, const std::string& path);
  // After the server confirmed the stored file: its size and date, reported; a failure to learn them
  // reports the name alone and leaves the upload a success; a size learnt that differs fails.
  void ReportStoredFtpFile(TvxConnectAction* connect);
  // Raises when the server reported a stored size other than the one sent.
  void CheckStoredSize();
  void CreateRemoteDirs(TvxConnectAction* connect);
  void MakeRemoteFolder(TvxConnectAction* connect);
  bool EnsureRemoteDir(TvxConnectAction* connect, const std::string& dir);
  // One directory on the wire: the check, then its parents and the MKD when it is missing.
  bool CheckOrMakeRemoteDir(TvxConnectAction* connect, const std::string& path);
  bool RemoteDirExists(TvxConnectAction* connect, const std::string& dir);
  bool CreateRemoteDir(TvxConnectAction* connect, const std::string& dir);
  // A MKCOL of a decoded folder path: true when it was made or is there already (405).
  bool MakeCollection(TvxConnectAction* connect, const std::string& dir);
  // Writes DataStream into the handle of action, one BatchSize block per write.
  void WriteData(TvxInternetResourceAction* action);
  // The HTTP send and the response (transfer/vxDCHttp.cpp).
  void SendStreamed(TvxHttpOpenRequestAction* request, const std::string& headers, int64_t total);
  void SendSimple(TvxHttpOpenRequestAction* request, const std::string& headers, TStream* stream);
  void ReadResponseBody(TvxHttpOpenRequestAction* request);
  void SendUpload(TvxConnectAction* connect);
  bool FollowRedirect(int32_t status, const std::string& location, int hop);
  // The "GET" after a PUT: a size other than the one sent fails; a refused read does not.
  void ReadBackUpload(TvxConnectAction* connect);
  // Fails the upload, for good, once the run learnt that the server renames nothing.
  void FailIfRenameRefused();
  // The URL, with its account, of the folder of an encoded path on the item's server.
  std::string FolderUrl(const std::string& encodedPath);

private:
  bool FForceRemoteDir = false;
  bool FMakeRemoteCollections = false;
  bool FUseSimpleRequest = false;
  bool FSourceRemoved = false;
  bool FMakeFolderOnly = false;
  std::string FRequestMethod = "PUT";
  TStream* FResponseStream = nullptr;
  std::unique_ptr<uint8_t[]> FCurrentData;
  int32_t FCurrentDataSize = 0;
  int64_t FBytesProceed = 0;
  int64_t FStreamSize = 0;     // of DataStream, asked by PrepareUpload; grows when WriteData finds more
  int64_t FResponseStart = -1; // where the response stream stood before the first answer
  std::string FTemporaryName;
  int64_t FRemoteTime = -1;
  std::shared_ptr<TvxPublishRunState> FPublishRunState;
};
