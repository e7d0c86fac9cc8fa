#include "transfer/vxDC.h"
#include "transfer/vxRemoteSide.h"

#include "base/vxLastError.h"
#include "base/vxMessages.h"
#include "base/vxStream.h"
#include "base/vxSysUtils.h"
#include "inet/vxInetTls.h"
#include "transfer/vxSchemes.h"
#include "util/vxFtpUtils.h"
#include "util/vxHttpUtils.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include <algorithm>
#include <iterator>

// ---- TvxRemoteDirCache --------------------------------------------------------------------

namespace {

std::string DirKey(const std::string& server, const std::string& dir) {
  return server + '\n' + dir;
}

} // namespace

bool TvxRemoteDirCache::Contains(const std::string& server, const std::string& dir) {
  std::lock_guard<std::mutex> guard(FLock);
  return FDirs.contains(DirKey(server, dir));
}

TvxRemoteDirCache::TClaim TvxRemoteDirCache::Claim(const std::string& server, const std::string& dir,
                                                   const std::function<bool()>& stopped) {
  const std::string key = DirKey(server, dir);
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    if (FDirs.contains(key)) return dcKnown;
    if (!FInFlight.contains(key)) {
      FInFlight.insert(key);
      return dcMine;
    }
    if (stopped()) return dcStopped;
    FSettled.wait(lock); // woken by a Settle, or by WakeWaiters after a stop
  }
}

void TvxRemoteDirCache::WakeWaiters() {
  // A waiter checks its stop under the lock before it sleeps: once the lock was ours, it either saw
  // the stop or sleeps and gets the notification.
  { std::lock_guard<std::mutex> guard(FLock); }
  FSettled.notify_all();
}

void TvxRemoteDirCache::Settle(const std::string& server, const std::string& dir, bool exists) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FInFlight.erase(DirKey(server, dir));
    if (exists) AddLocked(server, dir);
  }
  FSettled.notify_all();
}

void TvxRemoteDirCache::Add(const std::string& server, const std::string& dir) {
  std::lock_guard<std::mutex> guard(FLock);
  AddLocked(server, dir);
}

void TvxRemoteDirCache::AddLocked(const std::string& server, const std::string& dir) {
  std::string path = dir;
  while (!path.empty() && path != "/") {
    FDirs.insert(DirKey(server, path));
    path = TvxUploadThreader::StripTrailingSlash(TvxUploadThreader::ExtractRemoteDir(path));
  }
}

void TvxRemoteDirCache::Remove(const std::string& server, const std::string& dir) {
  std::lock_guard<std::mutex> guard(FLock);
  for (std::string above = TvxUploadThreader::StripTrailingSlash(TvxUploadThreader::ExtractRemoteDir(dir));
       !above.empty() && above != "/";
       above = TvxUploadThreader::StripTrailingSlash(TvxUploadThreader::ExtractRemoteDir(above)))
    FDirs.erase(DirKey(server, above));
  const std::string key = DirKey(server, dir);
  for (auto it = FDirs.lower_bound(key); it != FDirs.end() && it->starts_with(key);) {
    const bool below = it->size() == key.size() || (*it)[key.size()] == '/';
    it = below ? FDirs.erase(it) : std::next(it);
  }
}

void TvxRemoteDirCache::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FDirs.clear();
}

int TvxRemoteDirCache::Count() {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FDirs.size());
}

// ---- TvxCustomThreader: life and control --------------------------------------------------

TvxCustomThreader::TvxCustomThreader(const std::string& url, TStream* dataStream)
    : FURL(url), FDataStream(dataStream), FHttpProxySettings(std::make_unique<TvxHttpProxySettings>()),
      FFtpProxySettings(std::make_unique<TvxFtpProxySettings>()),
      FRequestHeaderLines(std::make_unique<TStringList>()),
      FResponseHeaderLines(std::make_unique<TStringList>()), FUrlParser(std::make_unique<TvxUrlParser>()),
      FWakeEvent(false, false), FSynchronizer(std::make_unique<TvxThreadSynchronizer>()) {}

TvxCustomThreader::~TvxCustomThreader() {
  // Destroyed by another thread while it runs: Execute uses this object, so end it first.
  if (Started() && !Finished() && CurrentThreadId() != ThreadId()) {
    Stop();
    WaitForEnd(); // its last events still need this thread
  }
  SetConnection(nullptr);
}

void TvxCustomThreader::Start() {
  TThread::Start();
}

void TvxCustomThreader::Stop() {
  Terminate();
  FWakeEvent.SetEvent();
  if (FRemoteDirCache) FRemoteDirCache->WakeWaiters(); // a wait for another thread's folder ends too
  Abort();
}

void TvxCustomThreader::Abort() {
  // Only this thread's call is cancelled, also on a connection that other threads share. With no
  // connection yet there is nothing to cancel: the thread sees Terminated before its first step.
  TCriticalSectionGuard guard(FConnectionLock);
  if (TvxInternetConnection* connection = FConnection ? FConnection : FOwnConnection.get())
    connection->AbortCaller(ThreadId());
}

void TvxCustomThreader::WaitForEnd() {
  if (!Started()) return;
  // The object may be gone when the wait returns (it frees itself): only the copy is used.
  const std::shared_ptr<THandleObject> handle = Handle();
  if (CurrentThreadId() == FSynchronizer->OwnerThreadId())
    WaitWhileDelivering(*handle, INFINITE);
  else
    handle->WaitFor(INFINITE);
}

void TvxCustomThreader::SetConnection(TvxInternetConnection* connection) {
  {
    TCriticalSectionGuard guard(FConnectionLock);
    FConnection = connection;
  }
  ReleaseOwnConnection();
}

void TvxCustomThreader::ReleaseOwnConnection() {
  std::unique_ptr<TvxInternetConnection> own;
  {
    TCriticalSectionGuard guard(FConnectionLock);
    own = std::move(FOwnConnection);
  }
  // Freed outside the lock: closing ends its action thread and closes handles.
}

TvxInternetConnection* TvxCustomThreader::GetConnection() {
  TCriticalSectionGuard guard(FConnectionLock);
  if (FConnection) return FConnection;
  if (!FOwnConnection) FOwnConnection = std::make_unique<TvxInternetConnection>(nullptr);
  return FOwnConnection.get();
}

void TvxCustomThreader::SetExternalResourceInfo(TvxResourceInfo* info) {
  if (info == ResourceInfo()) return;
  FOwnResourceInfo.reset();
  FExternalResourceInfo = info;
}

void TvxCustomThreader::AssignUrlParser(const TvxUrlParser& parser) {
  FUrlParser->Assign(parser);
}

void TvxCustomThreader::SetRequestHeaderLines(const TStringList& lines) {
  FRequestHeaderLines->Assign(lines);
}

void TvxCustomThreader::SetHttpProxySettings(const TvxHttpProxySettings& value) {
  FHttpProxySettings->Assign(&value);
}

void TvxCustomThreader::SetFtpProxySettings(const TvxFtpProxySettings& value) {
  FFtpProxySettings->Assign(&value);
}

TvxResourceInfo* TvxCustomThreader::ResourceInfo() const {
  return FExternalResourceInfo ? FExternalResourceInfo : FOwnResourceInfo.get();
}

uint32_t TvxCustomThreader::AdjustTimeOut(uint32_t value) {
  return value;
}

// ---- Events -------------------------------------------------------------------------------

void TvxCustomThreader::RaiseEvent(const std::function<void()>& call) {
  FSynchronizer->Synchronize(call);
}

void TvxCustomThreader::SetStatus(TvxProcessStatus value) {
  if (value == FStatus) return;
  FStatus = value;
  if (OnStatusChanged) RaiseEvent([&] { OnStatusChanged(this, value); });
}

void TvxCustomThreader::SetError(const std::string& message, const std::string& extra, int32_t code) {
  if (Terminated()) return;
  FErrorText = message;
  FErrorCode = code;
  if (FErrorText.empty()) {
    FErrorCode = static_cast<int32_t>(GetLastError());
    FErrorText = EvxInternetError::GetErrorText(FErrorCode);
  }
  if (!extra.empty()) FErrorText += ": " + extra;
  if (OnError) RaiseEvent([&] { OnError(this, FErrorText, FErrorCode); });
}

void TvxCustomThreader::RaiseDataItemProceed(int64_t bytesProceed, const uint8_t* data, int32_t dataSize) {
  if (OnDataItemProceed)
    RaiseEvent([&] { OnDataItemProceed(this, ResourceInfo(), bytesProceed, data, dataSize); });
}

void TvxCustomThreader::DoTerminate() {
  // A cancel that came after the last call must not stay behind on a shared connection. Done
  // first: once the terminate handler has run, the owner may destroy that connection.
  {
    TCriticalSectionGuard guard(FConnectionLock);
    if (TvxInternetConnection* connection = FConnection ? FConnection : FOwnConnection.get())
      connection->ForgetCaller(ThreadId());
  }
  // An own connection ends with the run, its action thread joined before the terminate event: whoever
  // has seen that event knows no thread of this transfer still uses the engine (a program may end then).
  SetConnection(FConnection);
  // Raised through the synchronizer, so the handler runs on the thread that made this one.
  try {
    if (OnTerminate) RaiseEvent([&] { OnTerminate(this); });
  } catch (...) {
  }
}

// ---- The run ------------------------------------------------------------------------------

void TvxCustomThreader::Execute() {
  Run();
  // The own connection's action thread ends before the end is reported: the owner may end the
  // process as soon as it learns this thread is done, and a thread still running then loses its
  // per-thread library state.
  ReleaseOwnConnection();
}

void TvxCustomThreader::Run() {
  FResponseHeaderLines->Clear();
  try {
    SetStatus(psProcess);
    ParseUrl();
    RunAttempts();
  } catch (const EvxInternetError& e) {
    EndWithFailure(e.Message(), e.ErrorCode());
    return;
  } catch (const std::exception& e) {
    EndWithFailure(e.what(), 0);
    return;
  } catch (...) {
    EndWithFailure("Unknown exception", 0);
    return;
  }
  if (Terminated())
    SetStatus(psTerminated);
  else if (!FErrorText.empty())
    SetStatus(psErrors);
  else
    SetStatus(psSuccess);
}

void TvxCustomThreader::EndWithFailure(const std::string& message, int32_t code) {
  // A stopped run ends as stopped, also when the cancelled call used up the last try.
  if (Terminated()) {
    SetStatus(psTerminated);
    return;
  }
  SetError(message, "", code);
  SetStatus(psFailed);
}

void TvxCustomThreader::RunAttempts() {
  int32_t triesLeft = FTryCount;
  int32_t forcedLeft = 3;
  for (;;) {
    try {
      FPermanentRefusal = 0;
      Process();
      return;
    } catch (const EvxInternetError& e) {
      // The engine changed what it offers the server (an older TLS version) and asks to send again:
      // that is no failed try, and there is nothing to wait for. Bounded, should it ask again and again.
      if (e.ErrorCode() == static_cast<int32_t>(ERROR_INTERNET_FORCE_RETRY) && FtpTlsMode() != FTP_TLS_NONE &&
          --forcedLeft >= 0 && !Terminated())
        continue;
      const bool endsRun = NoteFailedAttempt(e);
      // A stopped run makes no further attempt: its next call would be cancelled anyway, and
      // the pause's wake-up has been used.
      if (--triesLeft < 1 || Terminated() || FFailureFinal || endsRun || !RetryAfter(e)) throw;
    }
    WaitBeforeRetry();
  }
}

bool TvxCustomThreader::NoteFailedAttempt(const EvxInternetError& error) {
  switch (const int32_t code = error.ErrorCode(); static_cast<uint32_t>(code)) {
  case ERROR_INTERNET_TIMEOUT:
  case ERROR_INTERNET_NAME_NOT_RESOLVED:
  case ERROR_INTERNET_CANNOT_CONNECT:
  case ERROR_INTERNET_OPERATION_CANCELLED:
    break; // nothing was heard from the server
  default:
    if (code != vxErrorTimeout) FServerAnswered = true;
    break;
  }
  FPermanentRefusal = PermanentRefusalOf(SchemeInfo(), error);
  return FEndOnPermanentRefusal && FPermanentRefusal != 0;
}

int32_t TvxCustomThreader::PermanentRefusalOf(const TvxSchemeInfo& scheme, const EvxInternetError& error) {
  if (scheme.Service == INTERNET_SERVICE_HTTP) {
    // The error code of an answer other than 2xx is its status. A time-out (408) and too many
    // requests (429) pass with time; so may the other 5xx, a server in trouble.
    const int32_t status = error.ErrorCode();
    const bool refused =
        (status >= 400 && status < 500 && status != 408 && status != 429) || status == 501 || status == 505;
    return refused ? status : 0;
  }
  if (scheme.Service == INTERNET_SERVICE_S3) {
    // A store's refusal carries its HTTP status as the reply: the same rule as HTTP, except that every
    // 5xx (SlowDown, InternalError) asks to be tried again later.
    const int32_t status =
        error.ErrorCode() == static_cast<int32_t>(ERROR_INTERNET_EXTENDED_ERROR) ? error.ReplyCode() : 0;
    return status >= 400 && status < 500 && status != 408 && status != 429 ? status : 0;
  }
  if (scheme.Service != INTERNET_SERVICE_FTP) return 0; // SFTP's statuses name no such kinds
  // A 5xx reply is permanent by its definition; 4xx ones (421 closing, 425 no data connection, 426
  // transfer aborted, 452 no room) are of the moment.
  const int32_t reply =
      error.ErrorCode() == static_cast<int32_t>(ERROR_INTERNET_EXTENDED_ERROR) ? error.ReplyCode() : 0;
  return reply >= 500 && reply < 600 ? reply : 0;
}

bool TvxCustomThreader::RetryAfter(const EvxInternetError& error) {
  bool retry = true;
  if (OnAttemptFailed) RaiseEvent([&] { OnAttemptFailed(this, error.Message(), error.ErrorCode(), retry); });
  return retry;
}

void TvxCustomThreader::WaitBeforeRetry() {
  WaitForSingleObject(FWakeEvent, AdjustTimeOut(static_cast<uint32_t>(FReconnectAfter)));
}

void TvxCustomThreader::ParseUrl() {
  if (FUrlParser->BuildsUrl()) return; // filled by AssignUrlParser
  FUrlParser->Parse(FURL);
  if (OnUrlParsing) RaiseEvent([&] { OnUrlParsing(this, *FUrlParser); });
  const std::string url = FUrlParser->BuildUrl();
  if (url.empty()) throw EvxInternetError::CreateFromLastError();
  FURL = url;
  // A scheme without a protocol step would end "successfully" having done nothing.
  if (!vxFindScheme(FUrlParser->Scheme()))
    throw EvxInternetError(EvxInternetError::GetErrorText(ERROR_INTERNET_UNRECOGNIZED_SCHEME),
                           static_cast<int32_t>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
}

const TvxSchemeInfo& TvxCustomThreader::SchemeInfo() const {
  // ParseUrl refused every scheme without a row.
  const TvxSchemeInfo* info = vxFindScheme(FUrlParser->Scheme());
  if (!info)
    throw EvxInternetError(EvxInternetError::GetErrorText(ERROR_INTERNET_UNRECOGNIZED_SCHEME),
                           static_cast<int32_t>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
  return *info;
}

uint32_t TvxCustomThreader::FtpTlsMode() const {
  const TvxSchemeInfo& info = SchemeInfo();
  if (info.Service != INTERNET_SERVICE_FTP) return FTP_TLS_NONE;
  if (info.FtpTls != FTP_TLS_NONE) return info.FtpTls;
  // ftp:// may ask for explicit TLS; implicit TLS is what ftps:// names.
  const uint32_t chosen = FTransportSecurity.FtpTls;
  return chosen == FTP_TLS_TRY || chosen == FTP_TLS_REQUIRED ? chosen : FTP_TLS_NONE;
}

std::string TvxCustomThreader::GetProxyString() {
  const TvxSchemeInfo& info = SchemeInfo();
  std::string scheme, server;
  int32_t port = 0;
  switch (info.Proxy) {
  case TvxProxyKind::Ftp:
    scheme = "ftp"; // the engine's FTP connect asks for the "ftp" proxy, with or without TLS
    server = FFtpProxySettings->Server();
    port = FFtpProxySettings->Port();
    break;
  case TvxProxyKind::Http:
    scheme = info.Name;
    server = FHttpProxySettings->Server();
    port = FHttpProxySettings->Port();
    break;
  case TvxProxyKind::None:
    return "";
  }
  if (server.empty()) return "";
  // A proxy named without a scheme speaks plain HTTP (HTTPS goes through it as a tunnel); naming
  // it "https://" would mean TLS to the proxy itself, which ordinary proxies do not offer. An FTP
  // proxy is an HTTP one when its type says it tunnels with CONNECT.
  const bool httpProxy = info.Proxy != TvxProxyKind::Ftp || FFtpProxySettings->ProxyType() == ptHttpConnect;
  const std::string proxyScheme = httpProxy ? "http" : "ftp";
  if (!StartsText("http", server) && !StartsText("ftp", server)) server = proxyScheme + "://" + server;
  return Format("%s=%s:%d", scheme.c_str(), server.c_str(), port);
}

void TvxCustomThreader::SetSessionNumber(uint32_t option, uint32_t value) {
  if (!vxInternetSetOption(FSessionHandle, option, &value, sizeof value))
    throw EvxInternetError::CreateFromLastError();
}

void TvxCustomThreader::SetSessionText(uint32_t option, const std::string& value) {
  // An empty text leaves the engine's default (a known hosts file set empty would know no host).
  if (value.empty()) return;
  if (!vxInternetSetOption(FSessionHandle, option, const_cast<char*>(value.c_str()),
                           static_cast<uint32_t>(value.size())))
    throw EvxInternetError::CreateFromLastError();
}

void TvxCustomThreader::ApplyTransportOptions() {
  const TvxTransportSecurity& security = FTransportSecurity;
  SetSessionNumber(INTERNET_OPTION_FTP_TLS, FtpTlsMode());
  SetSessionText(INTERNET_OPTION_CA_FILE, security.CaFile);
  if (SchemeInfo().Service == INTERNET_SERVICE_S3) {
    SetSessionText(INTERNET_OPTION_S3_ENDPOINT, security.S3Endpoint);
    SetSessionText(INTERNET_OPTION_S3_REGION, security.S3Region);
    SetSessionText(INTERNET_OPTION_S3_SESSION_TOKEN, security.S3SessionToken);
    SetSessionText(INTERNET_OPTION_S3_HEADERS, security.S3Headers);
    if (security.S3PartSize) SetSessionNumber(INTERNET_OPTION_S3_PART_SIZE, security.S3PartSize);
    return;
  }
  if (FtpTlsMode() != FTP_TLS_NONE) {
    SetSessionText(INTERNET_OPTION_CLIENT_CERT_FILE, security.CertFile);
    SetSessionText(INTERNET_OPTION_CLIENT_KEY_FILE, security.KeyFile);
    // Faults the run lets pass are let pass from the first connection: a strict attempt first would cost
    // a failed handshake per file, and its connection could not be found again under the relaxed flags.
    if (const uint32_t relaxed = CertificateFlagsToSecurityFlags(FCertificateFlags))
      SetSessionNumber(INTERNET_OPTION_SECURITY_FLAGS, relaxed);
  }
  if (SchemeInfo().Service != INTERNET_SERVICE_SFTP) return;
  SetSessionText(INTERNET_OPTION_SSH_KNOWN_HOSTS, security.KnownHosts);
  SetSessionText(INTERNET_OPTION_SSH_PRIVATE_KEY, security.IdentityFile);
  SetSessionText(INTERNET_OPTION_SSH_KEY_PASSPHRASE, security.KeyPassphrase);
  SetSessionNumber(INTERNET_OPTION_SSH_HOST_KEY_POLICY,
                   security.AcceptNewHostKey ? SSH_HOST_KEY_ACCEPT_NEW : SSH_HOST_KEY_STRICT);
}

void TvxCustomThreader::ConnectWithRecovery(TvxConnectAction& connect) {
  // An HTTP connect only names the server: its requests meet the certificate, and recover there.
  if (SchemeInfo().Service == INTERNET_SERVICE_HTTP) {
    FireStep(connect);
    return;
  }
  ApplyTransportOptions();
  // The host key question may have let the session add one key: the next connect is strict again.
  const TAtScopeExit restore([this] {
    try {
      ApplyTransportOptions();
    } catch (...) {
      // the connect's own outcome is what the caller learns
    }
  });
  // FTP and SFTP log in at the connect, and so meet the server's certificate or host key here.
  SendWithRecovery(FSessionHandle, [&] { FireStep(connect); });
}

bool TvxCustomThreader::AskHostKey(const std::string& errorText) {
  const size_t at = errorText.find("SHA256:");
  if (at == std::string::npos || !OnHostKeyUnknown) return false;
  const std::string fingerprint = errorText.substr(at, errorText.find_first_of(" \r\n", at) - at);
  bool accept = false;
  RaiseEvent([&] { OnHostKeyUnknown(this, FUrlParser->Host(), fingerprint, accept); });
  if (!accept || Terminated()) return false;
  SetSessionNumber(INTERNET_OPTION_SSH_HOST_KEY_POLICY, SSH_HOST_KEY_ACCEPT_NEW);
  return true;
}

bool TvxCustomThreader::FireStep(TvxInternetAction& action, bool noRaise) {
  bool fired = false;
  try {
    fired = action.Fire(AdjustTimeOut(static_cast<uint32_t>(FTimeOut)), noRaise);
  } catch (...) {
    ReportSecurityNotices();
    throw;
  }
  ReportSecurityNotices();
  return fired;
}

void TvxCustomThreader::ReportSecurityNotices() {
  // The engine ran the step on this thread and kept what it let pass or gave up there.
  for (const std::string& text : vxInetTakeSecurityNotices())
    if (OnSecurityNotice) RaiseEvent([&] { OnSecurityNotice(this, text); });
}

void TvxCustomThreader::ReleaseAction(TvxInternetAction* action) {
  if (!action) return;
  // Only the session and the connection are worth keeping: a file or request handle left open
  // would never finish its transfer and would be found again by the next file.
  const bool keepable =
      dynamic_cast<TvxInternetOpenAction*>(action) || dynamic_cast<TvxConnectAction*>(action);
  if (FKeepConnection && keepable && action->Connection())
    action->Connection()->ReturnAction(action);
  else
    delete action;
}

const std::string& TvxCustomThreader::ServerKey() {
  // Built once: asked for every folder of every attempt, and server and account do not change
  // once the URL is parsed (a redirect moves only the path).
  if (FServerKey.empty())
    FServerKey = FUrlParser->Scheme() + "://" + FUrlParser->User() + "@" + FUrlParser->Host() + ":" +
                 IntToStr(FUrlParser->Port());
  return FServerKey;
}

namespace {

// The actions an attempt made or took over: released when the attempt ends (the connection
// first, then the session). After a failed or stopped attempt nothing is kept, since its session
// or connection may be what failed, or may have been closed by the cancel.
class TAttemptActions {
public:
  TAttemptActions(std::function<void(TvxInternetAction*)> release, std::function<bool()> stopped)
      : FRelease(std::move(release)), FStopped(std::move(stopped)) {}
  ~TAttemptActions() {
    const bool discard = std::uncaught_exceptions() > FExceptions || FStopped();
    for (auto it = FActions.rbegin(); it != FActions.rend(); ++it) {
      if (discard)
        delete *it;
      else
        FRelease(*it);
    }
  }
  template <class T> T* Hold(T* action) {
    FActions.push_back(action);
    return action;
  }

private:
  std::function<void(TvxInternetAction*)> FRelease;
  std::function<bool()> FStopped;
  std::vector<TvxInternetAction*> FActions;
  const int FExceptions = std::uncaught_exceptions();
};

} // namespace

void TvxCustomThreader::Process() {
  TvxInternetConnection* const connection = GetConnection();
  TAttemptActions held([this](TvxInternetAction* action) { ReleaseAction(action); },
                       [this] { return Terminated(); });
  FSessionHandle = 0;

  // Session: a kept one with the same settings, or a new one (no time-out: it only sets up).
  const std::string proxy = GetProxyString();
  const uint32_t accessType = proxy.empty() ? INTERNET_OPEN_TYPE_PRECONFIG : INTERNET_OPEN_TYPE_PROXY;
  auto* session = connection->AcquireAction<TvxInternetOpenAction>([&](TvxInternetOpenAction& a) {
    return a.ResourceHandle() != 0 && a.Agent() == FInternetAgent && a.AccessType() == accessType &&
           a.Proxy() == Trim(proxy) && a.ProxyBypass() == Trim(FProxyBypass) && a.Flags() == 0;
  });
  if (session) {
    held.Hold(session);
  } else {
    session =
        held.Hold(new TvxInternetOpenAction(connection, FInternetAgent, accessType, proxy, FProxyBypass, 0));
    session->Fire(INFINITE);
  }
  FSessionHandle = session->ResourceHandle();
  if (Terminated()) return;
  if (FUrlParser->GetUrlType() == utFtp) SetFtpProxyCredentials();

  // Connection to the server.
  const TvxSchemeInfo& scheme = SchemeInfo();
  const bool login = scheme.Service != INTERNET_SERVICE_HTTP; // HTTP sends its account per request
  const std::string user = login ? FUrlParser->User() : "";
  const std::string password = login ? FUrlParser->Password() : "";
  // Also a port set by OnUrlParsing: refused when out of range, never cut to 16 bits.
  CheckPortRange(FUrlParser->Port());
  const auto port = static_cast<INTERNET_PORT>(FUrlParser->Port());
  const uint32_t service = scheme.Service;
  const uint32_t ftpTls = FtpTlsMode();
  // Over TLS only passive data connections work: on an active one the engine's libcurl reads before
  // its TLS handshake, and the server's data is refused ("wrong version number").
  const bool passive = FPassiveFTPMode || ftpTls != FTP_TLS_NONE;
  if (passive != FPassiveFTPMode && OnSecurityNotice)
    RaiseEvent([&] {
      OnSecurityNotice(this, "active mode does not work over TLS here: " + FUrlParser->Host() +
                                 " gets passive data connections");
    });
  const uint32_t flags = service == INTERNET_SERVICE_FTP && passive ? INTERNET_FLAG_PASSIVE : 0;
  auto* connect = connection->AcquireAction<TvxConnectAction>([&](TvxConnectAction& a) {
    return a.ResourceHandle() != 0 && a.InternetHandle() == FSessionHandle &&
           a.ServerName() == FUrlParser->Host() && a.Port() == port && a.UserName() == user &&
           a.Password() == password && a.Service() == service && a.Flags() == flags && a.FtpTls() == ftpTls;
  });
  if (connect) {
    held.Hold(connect);
  } else {
    connect = held.Hold(new TvxConnectAction(connection, FSessionHandle, FUrlParser->Host(), port, user,
                                             password, service, flags));
    connect->SetFtpTls(ftpTls);
    ConnectWithRecovery(*connect);
  }
  if (Terminated()) return;
  if (login) FServerAnswered = true; // logged in at the connect

  switch (FUrlParser->GetUrlType()) {
  case utFtp:
    ProcessFtp(connect);
    break;
  case utHttp:
  case utHttps:
    ProcessHttp(connect);
    break;
  default:
    break;
  }
}

// ---- Resource information -----------------------------------------------------------------

void TvxCustomThreader::ProcessFtp(TvxConnectAction* connect) {
  GetResourceInfoAndReport(connect);
}

void TvxCustomThreader::ProcessHttp(TvxConnectAction* connect) {
  GetResourceInfoAndReport(connect);
}

void TvxCustomThreader::FreeOwnResourceInfo() {
  FOwnResourceInfo.reset();
}

void TvxCustomThreader::EnsureResourceInfo() {
  if (!ResourceInfo()) FOwnResourceInfo = std::make_unique<TvxResourceInfo>();
  ResourceInfo()->SetName(FUrlParser->UrlPath());
}

void TvxCustomThreader::GetResourceInfoAndReport(TvxConnectAction* connect) {
  if (Terminated()) return;
  FreeOwnResourceInfo();
  if (FDoNotGetResourceInfo) {
    EnsureResourceInfo();
    return;
  }
  if (FExternalResourceInfo) return;
  switch (FUrlParser->GetUrlType()) {
  case utFtp:
    GetFtpResourceInfo(connect);
    break;
  case utHttp:
  case utHttps:
    GetHttpResourceInfo(connect);
    break;
  default:
    break;
  }
  if (!Terminated() && OnGetResourceInfo) RaiseEvent([&] { OnGetResourceInfo(this, ResourceInfo()); });
}

void TvxCustomThreader::GetFtpResourceInfo(TvxConnectAction* connect) {
  if (FExternalResourceInfo) return;
  // One listing of the file answers both size and date in a single exchange; only when the
  // server gives no listing is the file opened for its size (which moves no data).
  if (ReadFtpListing(connect)) return;
  if (Terminated()) return;
  TvxFtpOpenFileAction file(GetConnection(), FSessionHandle, connect->ResourceHandle(),
                            vxRemotePathOf(*FUrlParser), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY);
  FireStep(file);
  if (Terminated()) return;
  TvxFtpGetFileSizeAction size(GetConnection(), FSessionHandle, file.ResourceHandle());
  FireStep(size);
  EnsureResourceInfo();
  ResourceInfo()->SetSize(size.FileSize());
}

bool TvxCustomThreader::ReadFtpListing(TvxConnectAction* connect) {
  try {
    TvxFtpFindFirstFileAction find(GetConnection(), FSessionHandle, connect->ResourceHandle(),
                                   vxRemotePathOf(*FUrlParser), INTERNET_FLAG_RELOAD);
    FireStep(find);
    const WIN32_FIND_DATAA& data = find.FindData();
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    EnsureResourceInfo();
    ResourceInfo()->SetSize(
        static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow));
    const FILETIME& written = data.ftLastWriteTime;
    const int64_t fileTime =
        static_cast<int64_t>((static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    const TvxDateTime date = FileTimeToLocalDateTime(fileTime);
    if (date > 0) ResourceInfo()->SetDate(date);
    return true;
  } catch (const EvxInternetError&) {
    return false; // no listing: the size comes from the file itself
  }
}

// ---- The HTTP exchange ----
// GetHttpResourceInfo, the upload's ProcessHttp and the request steps live in vxDCHttp.cpp.

// ---- TvxUploadThreader --------------------------------------------------------------------

TvxUploadThreader::TvxUploadThreader(const std::string& url, TStream* dataStream)
    : TvxCustomThreader(url, dataStream) {}

std::string TvxUploadThreader::ExtractRemoteDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TvxUploadThreader::StripTrailingSlash(const std::string& path) {
  // In the code sets this system meets (UTF-8 and the single- and double-byte ANSI sets), a
  // byte 0x2F is never the second byte of a character, so a last "/" is always one.
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

void TvxUploadThreader::PrepareUpload() {
  FreeOwnResourceInfo();
  if (!DataStream() && FSourceRemoved) {
    FFailureFinal = true; // no later attempt finds it again
    throw EvxInternetError(SvxFileRemovedAfterWalk, ENOENT);
  }
  if (!DataStream()) throw EvxInternetError(SvxDataSourceNotAssigned, vxErrorInProgress);
  // Asked once per attempt: every later step of the attempt uses this figure (a file's size is a
  // system call each time).
  FStreamSize = DataStream()->Size();
  if (ExternalResourceInfo()) return;
  EnsureResourceInfo();
  ResourceInfo()->SetSize(FStreamSize);
  ResourceInfo()->SetName("");
}

void TvxUploadThreader::ProcessFtp(TvxConnectAction* connect) {
  if (FMakeFolderOnly) {
    MakeRemoteFolder(connect);
    return;
  }
  PrepareUpload();
  // An object store has no folders to make: a key carries its own.
  if (ForceRemoteDir() && SchemeInfo().Service != INTERNET_SERVICE_S3) CreateRemoteDirs(connect);
  if (Terminated()) return;

  TvxInternetConnection* const connection = GetConnection();
  const std::string path = vxRemotePathOf(UrlParser());
  const std::string stored = FTemporaryName.empty() ? path : ExtractRemoteDir(path) + FTemporaryName;
  TvxFtpOpenFileAction file(connection, SessionHandle(), connect->ResourceHandle(), stored, GENERIC_WRITE,
                            FTP_TRANSFER_TYPE_BINARY);
  try {
    FireStep(file);
    if (!Terminated()) WriteData(&file);
  } catch (...) {
    // The directory may have gone since it was checked; the next attempt checks again.
    if (RemoteDirCache()) RemoteDirCache()->Remove(ServerKey(), StripTrailingSlash(ExtractRemoteDir(path)));
    file.Abort(); // cancels the transfer instead of finishing a partial file
    throw;
  }
  if (Terminated()) {
    file.Abort();
    return;
  }
  // Closing the file finishes the upload on the wire: a fired step, whose failure (the server
  // refusing the file at its end) fails the attempt like any other.
  TvxCloseHandleAction close(connection, SessionHandle(), &file);
  FireStep(close);
  TvxFtpRemoteSide side(
      connection, SessionHandle(), connect->ResourceHandle(),
      [this](TvxInternetAction& action) { return FireStep(action, true); }, 0);
  FinishPublishedFile(side, stored, path);
  ReportStoredFtpFile(connect);
}

void TvxUploadThreader::FinishPublishedFile(TvxRemoteSide& side, const std::string& stored,
                                            const std::string& path) {
  if (stored == path && FRemoteTime < 0) return;
  if (stored != path && !side.Rename(stored, path)) {
    // Never both names: the temporary goes, and the file fails with the server's reply. No retry:
    // a server that refuses the rename refuses it again.
    if (Terminated()) return;
    const std::string reason = side.ErrorText();
    const int32_t code = side.ErrorCode();
    side.DeleteFile(stored);
    FFailureFinal = true;
    throw EvxInternetError(reason, code);
  }
  if (FRemoteTime < 0 || Terminated()) return;
  if (FPublishRunState && FPublishRunState->TimesUnsettable.load()) return;
  if (!side.SetTime(path, FRemoteTime) && side.ErrorCode() == static_cast<int32_t>(ERROR_NOT_SUPPORTED) &&
      FPublishRunState)
    FPublishRunState->TimesUnsettable.store(true);
}

void TvxUploadThreader::ReportStoredFtpFile(TvxConnectAction* connect) {
  try {
    TvxCustomThreader::ProcessFtp(connect);
  } catch (const EvxInternetError&) {
    // The file is stored (the server said so at its close): sending it again would only repeat
    // that. A slow or refused listing leaves its size and date unknown (size 0), nothing more.
    if (Terminated()) return;
    FreeOwnResourceInfo();
    EnsureResourceInfo();
    if (OnGetResourceInfo) RaiseEvent([&] { OnGetResourceInfo(this, ResourceInfo()); });
    return;
  }
  CheckStoredSize();
}

void TvxUploadThreader::CheckStoredSize() {
  // A copy of another length is not the file, unless the server sends it compressed. An unknown
  // size proves nothing either way.
  if (Terminated() || ExternalResourceInfo()) return;
  const TvxResourceInfo* const info = ResourceInfo();
  const int64_t sent = FStreamSize;
  if (info && info->SizeKnown() && !info->Compressed() && info->Size() != sent)
    throw EvxInternetError(
        Format(SvxStoredSizeDiffers, static_cast<long long>(info->Size()), static_cast<long long>(sent)), 0);
}

void TvxUploadThreader::CreateRemoteDirs(TvxConnectAction* connect) {
  EnsureRemoteDir(connect, ExtractRemoteDir(vxRemotePathOf(UrlParser())));
}

void TvxUploadThreader::MakeRemoteFolder(TvxConnectAction* connect) {
  const std::string path = UrlParser().GetDecodedUrlPath();
  if (!EnsureRemoteDir(connect, path) && !Terminated())
    throw EvxInternetError(Format(SvxRemoteFolderNotMade, StripTrailingSlash(path).c_str()), 0);
}

bool TvxUploadThreader::EnsureRemoteDir(TvxConnectAction* connect, const std::string& dir) {
  if (dir.empty()) return true;
  const std::string path = StripTrailingSlash(dir);
  if (path.empty()) return true;
  if (Terminated()) return false;
  TvxRemoteDirCache* const cache = RemoteDirCache();
  if (!cache) return CheckOrMakeRemoteDir(connect, path);
  switch (cache->Claim(ServerKey(), path, [this] { return Terminated(); })) {
  case TvxRemoteDirCache::dcKnown:
    return true;
  case TvxRemoteDirCache::dcStopped:
    return false;
  case TvxRemoteDirCache::dcMine:
    break;
  }
  // Settled on every way out, so a failure or a throw passes the claim to the next waiter.
  struct TSettle {
    TvxRemoteDirCache* Cache;
    const std::string& Server;
    const std::string& Path;
    bool Exists = false;
    ~TSettle() { Cache->Settle(Server, Path, Exists); }
  } settle{cache, ServerKey(), path};
  settle.Exists = CheckOrMakeRemoteDir(connect, path);
  return settle.Exists;
}

bool TvxUploadThreader::CheckOrMakeRemoteDir(TvxConnectAction* connect, const std::string& path) {
  if (RemoteDirExists(connect, path)) return true;
  const std::string parent = ExtractRemoteDir(path);
  if (parent == path) return true;
  if (!EnsureRemoteDir(connect, parent)) return false;
  // Another client may have made it since the check.
  return CreateRemoteDir(connect, path) || RemoteDirExists(connect, path);
}

bool TvxUploadThreader::RemoteDirExists(TvxConnectAction* connect, const std::string& dir) {
  try {
    // WebDAV has no cheaper look than the MKCOL itself, which answers both.
    if (SchemeInfo().Service == INTERNET_SERVICE_HTTP) return MakeCollection(connect, dir);
    TvxFtpFindFirstFileAction find(GetConnection(), SessionHandle(), connect->ResourceHandle(), dir,
                                   INTERNET_FLAG_RELOAD);
    return FireStep(find, true);
  } catch (...) {
    return false;
  }
}

bool TvxUploadThreader::CreateRemoteDir(TvxConnectAction* connect, const std::string& dir) {
  try {
    if (SchemeInfo().Service == INTERNET_SERVICE_HTTP) return MakeCollection(connect, dir);
    TvxFtpCreateDirectoryAction create(GetConnection(), SessionHandle(), connect->ResourceHandle(), dir);
    return FireStep(create, true);
  } catch (...) {
    return false;
  }
}

void TvxUploadThreader::WriteData(TvxInternetResourceAction* action) {
  TStream* const stream = DataStream();
  if (!stream) return;
  FBytesProceed = 0;
  // No larger than the stream: a small file costs a small buffer. Every byte read is written first.
  const int32_t batch = static_cast<int32_t>(std::clamp<int64_t>(FStreamSize, 1, std::max(BatchSize(), 1)));
  FCurrentData = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(batch) + 1);
  struct TFreeBuffer {
    std::unique_ptr<uint8_t[]>& Data;
    ~TFreeBuffer() { Data.reset(); }
  } freeBuffer{FCurrentData};

  TvxInternetWriteFileAction writer(GetConnection(), SessionHandle(), action->ResourceHandle());
  int64_t position = 0;
  while (!Terminated() && position < FStreamSize) {
    stream->Seek(position, soBeginning);
    FCurrentDataSize = stream->Read(FCurrentData.get(), batch);
    // Ended before the size the attempt started with: what went out matches neither version. The
    // next attempt starts over from the file as it is then.
    if (FCurrentDataSize <= 0) throw EvxInternetError(SvxFileChangedWhileSent, 0);
    writer.SetBuffer(FCurrentData.get());
    writer.SetBytesToWrite(static_cast<uint32_t>(FCurrentDataSize));
    FireStep(writer);
    FBytesProceed += FCurrentDataSize;
    RaiseDataItemProceed(FBytesProceed, FCurrentData.get(), FCurrentDataSize);
    position += FCurrentDataSize;
    // A stream that grew while it was sent goes on to its new end; the size is asked again only
    // where the known one runs out, not before every block.
    if (position >= FStreamSize) FStreamSize = std::max(FStreamSize, stream->Size());
  }
}
