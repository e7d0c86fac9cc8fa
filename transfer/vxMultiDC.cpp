#include "transfer/vxMultiDC.h"

#include "base/vxMessages.h"
#include "base/vxStream.h"
#include "base/vxThreads.h"
#include "transfer/vxDC.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxInternetConnection.h"
#include "transfer/vxMultiDCStore.h"
#include "transfer/vxSchemes.h"
#include "transfer/vxWinInet.h"
#include "util/vxFtpUtils.h"
#include "util/vxHttpUtils.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include "http/vxHttpRequest.h"

#include "base/vxPropStream.h"
#include "base/vxRegistry.h"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* SvxUnsupportedUrlScheme = "The URL scheme \"%s\" is not supported; use %s";
constexpr const char* SvxUrlHasNoHost = "The URL names no server";
constexpr const char* SvxItemHasNoControl = "The item belongs to no control";

constexpr const char* PriorityNames[] = {"ppLower", "ppNormal", "ppHigher"};
// In the order of the FTP_TLS_* values; implicit TLS is the ftps:// scheme's, no setting.
constexpr const char* FtpTlsModeNames[] = {"tlsNone", "tlsTry", "tlsRequired"};
constexpr const char* CertificateFlagNames[] = {"cfIgnoreCommonNameInvalid", "cfIgnoreDateInvalid",
                                                "cfIgnoreUnknownAuthority",  "cfIgnoreRevocation",
                                                "cfIgnoreWrongUsage",        "cfIgnoreChainPolicyErrors"};

uint32_t FlagsToMask(const TvxCertificateVerifyFlags& flags) {
  uint32_t mask = 0;
  for (const TvxCertificateVerifyFlag flag : flags)
    mask |= 1u << static_cast<unsigned>(flag);
  return mask;
}

TvxCertificateVerifyFlags MaskToFlags(uint32_t mask) {
  TvxCertificateVerifyFlags flags;
  for (unsigned i = 0; i < std::size(CertificateFlagNames); ++i)
    if (mask & (1u << i)) flags.insert(static_cast<TvxCertificateVerifyFlag>(i));
  return flags;
}

TComponent* AsComponent(TvxInternetConnection* connection) {
  return connection;
}

TComponent* AsComponent(TvxHttpRequest* request) {
  return request;
}
void CopyRequestHeaders(TvxHttpRequest& request, TvxCustomThreader& threader) {
  threader.SetRequestHeaderLines(request.HeaderSource());
}

// What the const accessors read before an item's list exists.
const TStringList& NoLines() {
  static const TStringList none;
  return none;
}

TThreadPriority ThreadPriorityOf(TvxProcessPriority priority) {
  switch (priority) {
  case ppLower:
    return tpLower;
  case ppHigher:
    return tpHigher;
  case ppNormal:
    break;
  }
  return tpNormal;
}

// The engine keeps at least ten connections per server, so that parallel items are not held
// back by its own limit.
void EnsureConnectionsPerServer() {
  for (const uint32_t option :
       {INTERNET_OPTION_MAX_CONNS_PER_SERVER, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER}) {
    uint32_t value = 0;
    uint32_t length = sizeof(value);
    if (vxInternetQueryOption(0, option, &value, &length) && value < 10) {
      value = 10;
      vxInternetSetOption(0, option, &value, sizeof(value));
    }
  }
}

// The bypass lines as the single line the session takes: trimmed, CR LF pairs as blanks.
std::string ProxyBypassText(const TStringList& lines) {
  return StringReplaceAll(Trim(lines.Text()), "\r\n", " ");
}

} // namespace

// ---- TvxInternetItem ----------------------------------------------------------------------

TvxInternetItem::TvxInternetItem(TCollection* collection) : TCollectionItem(collection) {
  InitItem();
}

TvxInternetItem::~TvxInternetItem() {
  DestroyingItem();
  FreeItem();
  for (TvxItemLifeGuard* guard = FLifeGuards; guard; guard = guard->FNext)
    guard->FItem = nullptr;
}

// The header list, the errors and the ranges are made when they first get content.
void TvxInternetItem::InitItem() {
  FResourceInfo.reset();
  FPriority = ppNormal;
  FStatus = psUnknown;
  FThreadCount = 1;
}

const TStringList& TvxInternetItem::HttpResponseHeader() const {
  return FExtras && FExtras->HttpResponseHeader ? *FExtras->HttpResponseHeader : NoLines();
}

TvxInternetItem::TExtras& TvxInternetItem::Extras() {
  if (!FExtras) FExtras = std::make_unique<TExtras>();
  return *FExtras;
}

TvxErrorList& TvxInternetItem::Errors() {
  if (!FErrors) FErrors = std::make_unique<TvxErrorList>();
  return *FErrors;
}

const TvxErrorList& TvxInternetItem::Errors() const {
  static const TvxErrorList none;
  return FErrors ? *FErrors : none;
}

TvxResourceStateList& TvxInternetItem::ResourceState() {
  if (!FResourceState) {
    FResourceState = std::make_unique<TvxResourceStateList>();
    if (FResourceSnapshot) FResourceState->Restore(*FResourceSnapshot);
    FResourceSnapshot.reset();
    FResourceState->OnStateChanged = [this](TvxResourceStateList*) { ResourceStateChanged(); };
  }
  return *FResourceState;
}

const TvxResourceStateList& TvxInternetItem::ResourceState() const {
  static const TvxResourceStateList none;
  if (FResourceState) return *FResourceState;
  if (!FResourceSnapshot) return none;
  // Making the list again from its snapshot changes no state anyone can see; items are never
  // made const, so the cast is sound.
  return const_cast<TvxInternetItem*>(this)->ResourceState();
}

// A finished item keeps its ranges as a snapshot: a large run holds every item to its end.
void TvxInternetItem::CompactResourceState() {
  if (!FResourceState) return;
  if (auto snapshot = FResourceState->Snapshot()) {
    FResourceSnapshot = std::move(snapshot);
    FResourceState.reset();
  }
}

TvxTextPool* TvxInternetItem::TextPool() const {
  TvxMultiInternetControl* control = GetControl();
  return control ? &control->TextPool() : nullptr;
}

TvxCertificateVerifyFlags TvxInternetItem::CertificateFlags() const {
  return MaskToFlags(FCertificateFlags);
}

void TvxInternetItem::SetCertificateFlags(const TvxCertificateVerifyFlags& value) {
  FCertificateFlags = static_cast<uint8_t>(FlagsToMask(value));
}

void TvxInternetItem::FreeItem() {
  if (FExtras) FExtras->OwnConnection.reset();
  FOwnDataStream.reset();
  FResourceInfo.reset();
  if (FResourceState) FResourceState->OnStateChanged = nullptr;
  FResourceState.reset();
  FResourceSnapshot.reset();
  FHolders.clear();
  FErrors.reset();
  FExtras.reset();
}

void TvxInternetItem::DestroyingItem() {
  if (FDestroying) return;
  FDestroying = true;
  if (IsRunning()) {
    Stop();
    WaitForCompletion();
  }
  if (TvxMultiInternetControl* control = GetControl()) control->ItemDeleted(this);
}

TvxMultiInternetControl* TvxInternetItem::GetControl() const {
  return Collection() ? dynamic_cast<TvxMultiInternetControl*>(Collection()->GetOwner()) : nullptr;
}

bool TvxInternetItem::ControlLoading() const {
  const TvxMultiInternetControl* control = GetControl();
  return control && control->HasState(csLoading);
}

void TvxInternetItem::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxInternetItem*>(source);
  if (!other) {
    TCollectionItem::Assign(source);
    return;
  }
  // Fields are copied directly: going through the setters would let a file name rewrite the
  // copied URL, and would fire one change per field.
  // Only a caller's stream is shared: the source's own stream goes with the source.
  SetDataStream(other->DataStream());
  FThreadCount = other->FThreadCount;
  FKeepConnection = other->FKeepConnection;
  // Through this item's pool: the source may belong to another control.
  TvxTextPool* pool = TextPool();
  FURL.Assign(other->URL(), '/', pool);
  FUserName = pool ? pool->Share(other->UserName()) : other->FUserName;
  FLocalFile.Assign(other->LocalFile(), PathDelim, pool);
  FPassword = pool ? pool->Share(other->Password()) : other->FPassword;
  FPort = other->FPort;
  FPriority = other->FPriority;
  FCertificateFlags = other->FCertificateFlags;
  FUseHttpRequest = other->FUseHttpRequest;
  SetHttpRequest(other->HttpRequest());
  Changed();
}

// ---- settings ------------------------------------------------------------------------------

void TvxInternetItem::DefineProperties(TFiler& filer) {
  filer.Integer(
      "ThreadCount", [this] { return FThreadCount; }, [this](int32_t v) { SetThreadCount(v); });
  filer.Boolean(
      "KeepConnection", [this] { return FKeepConnection; }, [this](bool v) { SetKeepConnection(v); });
  // A password written into the URL is not stored with the settings either.
  filer.String(
      "URL", [this] { return UrlWithoutPassword(URL()); }, [this](const std::string& v) { SetURL(v); });
  filer.String(
      "LocalFile", [this] { return LocalFile(); }, [this](const std::string& v) { SetLocalFile(v); });
  filer.String(
      "UserName", [this] { return UserName(); }, [this](const std::string& v) { SetUserName(v); });
  filer.Integer(
      "Port", [this] { return FPort; }, [this](int32_t v) { SetPort(v); });
  filer.Enum(
      "Priority", PriorityNames, [this] { return static_cast<int>(FPriority); },
      [this](int v) { SetPriority(static_cast<TvxProcessPriority>(v)); });
  filer.Set(
      "CertificateFlags", CertificateFlagNames, [this] { return uint32_t{FCertificateFlags}; },
      [this](uint32_t v) { SetCertificateFlags(MaskToFlags(v)); });
  filer.Boolean(
      "UseHttpRequest", [this] { return FUseHttpRequest; }, [this](bool v) { SetUseHttpRequest(v); });
}

void TvxInternetItem::SetThreadCount(int32_t value) {
  if (value >= 1 && value <= 10) FThreadCount = static_cast<int8_t>(value); // 1..10 fits
}

void TvxInternetItem::SetLocalFile(const std::string& value) {
  if (FLocalFile.Equals(value)) return;
  FLocalFile.Assign(value, PathDelim, TextPool());
  Changed();
}

// An account is the same for most items of a run: it is shared, not copied into each.
void TvxInternetItem::SetPassword(const std::string& value) {
  if (value == Password()) return;
  TvxTextPool* pool = TextPool();
  FPassword = pool ? pool->Share(value) : std::make_shared<const std::string>(value);
  Changed();
}

void TvxInternetItem::SetUserName(const std::string& value) {
  if (value == UserName()) return;
  TvxTextPool* pool = TextPool();
  FUserName = pool ? pool->Share(value) : std::make_shared<const std::string>(value);
  Changed();
}

void TvxInternetItem::SetPort(int32_t value) {
  if (value == FPort) return;
  FPort = value;
  Changed();
}

void TvxInternetItem::SetURL(const std::string& value) {
  if (FURL.Equals(value)) return;
  FURL.Assign(value, '/', TextPool());
  if (ControlLoading()) return;
  TvxUrlParser parser;
  parser.Parse(value);
  if (parser.BuildsUrl()) {
    // The account written in the URL becomes the item's, an absent one clears it.
    SetUserName(parser.User());
    SetPassword(parser.Password());
  }
  Changed();
}

void TvxInternetItem::SetHttpRequest(TvxHttpRequest* value) {
  if (value == HttpRequest()) return;
  TvxMultiInternetControl* control = GetControl();
  TvxHttpRequest* old = HttpRequest();
  Extras().HttpRequest = value;
  if (control) {
    // Another item may still use the old component: keep the control notified then.
    bool oldStillUsed = false;
    for (int i = 0; old && i < control->GetCount() && !oldStillUsed; ++i)
      oldStillUsed = control->GetItem(i)->HttpRequest() == old;
    if (old && !oldStillUsed && AsComponent(old)) control->RemoveFreeNotification(AsComponent(old));
    if (value && AsComponent(value)) control->FreeNotification(AsComponent(value));
  }
  Changed();
}

void TvxInternetItem::SetUseHttpRequest(bool value) {
  FUseHttpRequest = value;
}

// ---- streams -------------------------------------------------------------------------------

TStream* TvxInternetItem::StreamInUse() const {
  TStream* given = DataStream();
  return given ? given : FOwnDataStream.get();
}

void TvxInternetItem::SetDataStream(TStream* value) {
  if (value == StreamInUse()) return;
  // A running thread may still read the own stream: it goes at completion then.
  if (!IsRunning()) FOwnDataStream.reset();
  if (value || FExtras) Extras().DataStream = value;
}

void TvxInternetItem::SetOwnDataStream(std::unique_ptr<TStream> stream) {
  if (StreamInUse()) return;
  FOwnDataStream = std::move(stream);
}

void TvxInternetItem::ReleaseStreams() {
  FOwnDataStream.reset();
}

// ---- run state -----------------------------------------------------------------------------

void TvxInternetItem::SetStatus(TvxProcessStatus value) {
  if (value == FStatus) return;
  FStatus = value;
  if (TvxMultiInternetControl* control = GetControl()) control->DoStatusChanged(this, FStatus);
}

void TvxInternetItem::SetResourceInfo(const TvxResourceInfo* info) {
  FResourceInfo.reset();
  if (info) {
    FResourceInfo = std::make_unique<TvxResourceInfo>();
    FResourceInfo->Assign(info);
  }
  if (TvxMultiInternetControl* control = GetControl()) control->DoGetResourceInfo(this, FResourceInfo.get());
}

void TvxInternetItem::ResourceStateChanged() {
  if (TvxMultiInternetControl* control = GetControl()) control->DoResourceStateChanged(this);
}

void TvxInternetItem::Changed() {
  FServerKey.reset();
  if (ControlLoading()) return;
  if (!IsRunning()) {
    FResourceInfo.reset();
    if (FResourceState || FResourceSnapshot) ResourceState().Clear();
    for (TvxThreaderHolder& holder : FHolders)
      holder.StateItem = nullptr;
    CloseConnection();
  }
  if (TvxMultiInternetControl* control = GetControl()) control->DoChanged(this);
}

bool TvxInternetItem::IsSizeAcceptable(int64_t size) const {
  const TvxMultiInternetControl* control = GetControl();
  if (!control) return true;
  const int64_t minSize = control->MinResourceSize();
  const int64_t maxSize = control->MaxResourceSize();
  return (minSize == 0 || size >= minSize) && (maxSize == 0 || size <= maxSize);
}

bool TvxInternetItem::CanStart() {
  TvxMultiInternetControl* control = GetControl();
  return !control || control->CanProcessItem(this);
}

// ---- connections ---------------------------------------------------------------------------

bool TvxInternetItem::UsesConnection() const {
  const TvxMultiInternetControl* control = GetControl();
  return (control && control->Connection()) || FKeepConnection;
}

TvxInternetConnection* TvxInternetItem::GetConnection() {
  TvxMultiInternetControl* control = GetControl();
  if (control && control->Connection()) {
    if (FExtras) FExtras->OwnConnection.reset();
    return control->Connection();
  }
  std::unique_ptr<TvxInternetConnection>& own = Extras().OwnConnection;
  if (!own) own = std::make_unique<TvxInternetConnection>(nullptr);
  return own.get();
}

void TvxInternetItem::CloseConnection() {
  TvxMultiInternetControl* control = GetControl();
  if (control && control->Connection()) {
    // The control's connection carries the other items' transfers while the control is busy;
    // closing it then would free their actions under them.
    if (!control->IsBusy()) control->Connection()->Close();
    return;
  }
  // A connection never made has nothing to close.
  if (FKeepConnection && FExtras && FExtras->OwnConnection) FExtras->OwnConnection->Close();
}

// ---- starting ------------------------------------------------------------------------------

void TvxInternetItem::StartItem(bool isAsync) {
  if (IsRunning()) throw EvxInternetError(SvxOperationInProgress, vxErrorInProgress);
  TvxMultiInternetControl* control = GetControl();
  if (!control) throw EvxInternetError(SvxItemHasNoControl, 0);
  // A waiting item already has its place in the queue: queueing it again would run it twice.
  const TvxItemLifeGuard guard(*this);
  if (!control->IsWaiting(this) && control->CanStartItem(this, isAsync)) StartInGrantedSlot();
  // A completion handler may have destroyed the item during the start.
  if (!isAsync && guard.Alive()) WaitForCompletion();
}

void TvxInternetItem::StartInGrantedSlot() {
  const uint64_t threadsBefore = FThreadsStarted;
  std::string failure;
  int32_t failureCode = 0;
  bool failed = false;
  // Whatever the start raises (a failed thread creation too) must not keep the slot.
  try {
    Start();
  } catch (const EvxInternetError& e) {
    failed = true;
    failure = e.Message();
    failureCode = e.ErrorCode();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = Format(SvxUnknownError, 0);
  }
  if (FThreadsStarted != threadsBefore) return;
  // Nothing runs in the slot: the file opened for the size check is closed, and the slot goes
  // back before anything is reported, so that the queue goes on and the busy count stays true.
  ReleaseStreams();
  if (TvxMultiInternetControl* control = GetControl()) control->GiveSlotBack();
  if (failed) ReportStartFailure(failure, failureCode);
}

// The item may be destroyed by the completion handler: nothing of it is touched afterwards.
void TvxInternetItem::ReportStartFailure(const std::string& message, int32_t code) {
  Errors().AddError(message, code);
  TvxMultiInternetControl* control = GetControl();
  if (control) control->DoError(this, message, code);
  SetStatus(psFailed);
  if (control) control->DoProcessCompleted(this);
}

void TvxInternetItem::Start() {
  TvxMultiInternetControl* control = GetControl();
  if (!control) throw EvxInternetError(SvxItemHasNoControl, 0);
  EnsureConnectionsPerServer();
  FStatus = psUnknown;
  FResourceInfo.reset();
  if (FExtras && FExtras->HttpResponseHeader) FExtras->HttpResponseHeader->Clear();
  if (FErrors) FErrors->Clear();
  TvxResourceStateList& ranges = ResourceState();
  ranges.Reset();
  if (!CanStart()) return;

  control->EnterBusy();
  std::unique_ptr<TvxCustomThreader> threader;
  try {
    StartRangeThreader(ranges.Count() > 0 ? ranges.Items(0) : nullptr, threader);
    threader->Start();
  } catch (...) {
    // The thread never ran: no event will end this run, so undo what it began.
    if (threader) FHolders.Remove(threader.get());
    threader.reset();
    control->LeaveBusy();
    throw;
  }
  // NOLINTNEXTLINE(bugprone-unused-return-value): the thread frees itself when it ends
  threader.release();
  ++FThreadsStarted;
}

TvxCustomThreader* TvxInternetItem::StartRangeThreader(TvxResourceStateItem* range,
                                                       std::unique_ptr<TvxCustomThreader>& owned) {
  owned = CreateThreader(GetDataStream());
  TvxCustomThreader* threader = owned.get();
  FHolders.push_back({threader, range});
  AssignThreaderEvents(threader);
  AssignThreaderParams(threader);
  if (range) {
    threader->SetStartPosition(range->ResourcePos() + range->BytesProceed());
    if (range->RangeSize() > 0) threader->SetRangeLength(range->RangeSize() - range->BytesProceed());
  }
  return threader;
}

void TvxInternetItem::AssignThreaderEvents(TvxCustomThreader* threader) {
  threader->OnStatusChanged = [this](TvxCustomThreader* sender, TvxProcessStatus status) {
    ThreaderStatusChanged(sender, status);
  };
  threader->OnDataItemProceed = [this](TvxCustomThreader* sender, TvxResourceInfo* info, int64_t bytesProceed,
                                       const uint8_t* data, int32_t dataSize) {
    ThreaderDataItemProceed(sender, info, bytesProceed, data, dataSize);
  };
  threader->OnError = [this](TvxCustomThreader* sender, const std::string& text, int32_t code) {
    ThreaderError(sender, text, code);
  };
  threader->OnGetResourceInfo = [this](TvxCustomThreader* sender, TvxResourceInfo* info) {
    ThreaderGetResourceInfo(sender, info);
  };
  // Otherwise decided when the thread starts running (ThreaderStatusChanged), just before it parses.
  if (GetControl()->ListensToUrlParsing()) InstallUrlParsing(threader);
  threader->OnGetCertificate = [this](TvxCustomThreader* sender, TvxCertificate*& certificate,
                                      TvxCertificateList* extra, bool& handled) {
    ThreaderGetCertificate(sender, certificate, extra, handled);
  };
  threader->OnTerminate = [this](TThread* sender) { ThreaderEnded(static_cast<TvxCustomThreader*>(sender)); };
  // Only under the run rule: without it a failed attempt makes no extra call to this thread.
  if (GetControl()->StopOnFatalErrors()) {
    threader->OnAttemptFailed = [this](TvxCustomThreader*, const std::string& text, int32_t code,
                                       bool& retry) {
      if (TvxMultiInternetControl* control = GetControl())
        control->ItemAttemptFailed(this, text, code, retry);
    };
  }
  if (auto* multi = dynamic_cast<TvxMultiInternetControl*>(GetControl()); multi && multi->OnHostKeyUnknown) {
    threader->OnHostKeyUnknown = [this](TvxCustomThreader*, const std::string& host,
                                        const std::string& fingerprint, bool& accept) {
      if (auto* control = dynamic_cast<TvxMultiInternetControl*>(GetControl());
          control && control->OnHostKeyUnknown)
        control->OnHostKeyUnknown(control, this, host, fingerprint, accept);
    };
  }
  if (auto* multi = dynamic_cast<TvxMultiInternetControl*>(GetControl()); multi && multi->OnSecurityNotice) {
    threader->OnSecurityNotice = [this](TvxCustomThreader*, const std::string& text) {
      if (auto* control = dynamic_cast<TvxMultiInternetControl*>(GetControl());
          control && control->OnSecurityNotice)
        control->OnSecurityNotice(control, this, text);
    };
  }
  // Left unassigned without a handler, so the engine's own answer stands.
  if (GetControl()->OnInternetErrorDialog) {
    threader->OnInternetErrorDialog = [this](TvxCustomThreader*, HINTERNET request, uint32_t error) {
      return GetControl()->DoInternetErrorDialog(this, request, error);
    };
  }
}

void TvxInternetItem::AssignThreaderParams(TvxCustomThreader* threader) {
  TvxMultiInternetControl* control = GetControl();
  if (TvxHttpRequest* request = HttpRequest()) CopyRequestHeaders(*request, *threader);
  threader->SetPriority(ThreadPriorityOf(FPriority));
  control->AssignControlSettings(threader);
  threader->SetFreeOnTerminate(true);
  // The item's own certificate faults to ignore come on top of the control's.
  TvxCertificateVerifyFlags certificateFlags = CertificateFlags();
  certificateFlags.insert(control->CertificateFlags().begin(), control->CertificateFlags().end());
  threader->SetCertificateFlags(certificateFlags);
  threader->SetKeepConnection(FKeepConnection);
  if (UsesConnection()) threader->SetConnection(GetConnection());
}

void TvxMultiInternetControl::AssignControlSettings(TvxCustomThreader* threader) const {
  threader->SetEndOnPermanentRefusal(FEndOnPermanentRefusal);
  threader->SetBatchSize(BatchSize());
  threader->SetTryCount(TryCount());
  threader->SetTimeOut(TimeOut());
  threader->SetReconnectAfter(ReconnectAfter());
  threader->SetUseInternetErrorDialog(UseInternetErrorDialog());
  threader->SetHttpProxySettings(HttpProxySettings());
  threader->SetFtpProxySettings(FtpProxySettings());
  threader->SetProxyBypass(ProxyBypassText(ProxyBypass()));
  threader->SetInternetAgent(InternetAgent());
  threader->SetPassiveFTPMode(PassiveFTPMode());
  threader->SetDoNotGetResourceInfo(DoNotGetResourceInfo());
  threader->SetCertificateFlags(CertificateFlags());
  threader->SetTransportSecurity(TransportSecurity());
}

// ---- the threads' events -------------------------------------------------------------------

TvxThreaderHolder* TvxInternetItem::FindHolder(const TvxCustomThreader* threader) {
  for (TvxThreaderHolder& holder : FHolders)
    if (holder.Threader == threader) return &holder;
  return nullptr;
}

TvxResourceStateItem* TvxInternetItem::RangeOf(const TvxCustomThreader* threader) {
  const TvxThreaderHolder* holder = FindHolder(threader);
  return holder ? holder->StateItem : nullptr;
}

void TvxInternetItem::ThreaderStatusChanged(TvxCustomThreader* threader, TvxProcessStatus status) {
  TvxResourceStateList& ranges = ResourceState();
  ranges.SetStatus(RangeOf(threader), status);
  SetStatus(ranges.GetStatus());
  if (status != psProcess) return;
  // Its first status; the thread parses its URL next, once this returns.
  PrepareUrlParsing(threader);
  // The thread's next status is its last, raised just before its end: both are taken in the end's
  // call (ThreaderEnded), in that order, instead of a call each. Clearing the handler that is running
  // now is safe: its closure holds only this item's pointer, already used, and is not touched again.
  threader->OnStatusChanged = nullptr;
}

void TvxInternetItem::ThreaderEnded(TvxCustomThreader* threader) {
  const TvxProcessStatus last = threader->Status();
  if (!threader->OnStatusChanged && last != psUnknown && last != psProcess) {
    try {
      ThreaderStatusChanged(threader, last);
    } catch (...) {
      // A status handler that raises must not keep the run from completing.
      ThreaderTerminated(threader);
      throw;
    }
  }
  ThreaderTerminated(threader);
}

void TvxInternetItem::InstallUrlParsing(TvxCustomThreader* threader) {
  threader->OnUrlParsing = [this](TvxCustomThreader* sender, TvxUrlParser& parser) {
    ThreaderUrlParsing(sender, parser);
  };
}

void TvxInternetItem::PrepareUrlParsing(TvxCustomThreader* threader) {
  // Installed already, or handed a parser (a thread taking over a range parses nothing).
  if (threader->OnUrlParsing || threader->UrlParser().BuildsUrl()) return;
  TvxMultiInternetControl* control = GetControl();
  // Seen now rather than at the thread's creation: a listener assigned meanwhile, by the handler
  // of this very status change for instance, still hears the parsing.
  if (control && control->ListensToUrlParsing()) {
    InstallUrlParsing(threader);
    return;
  }
  // Nobody else would see the parser: fill it here, as the thread and its handler would, while the
  // thread waits for this call. A URL that would fail is left to the thread, to fail as it always has.
  TvxUrlParser parser;
  parser.Parse(threader->URL());
  ApplyAccount(parser);
  if (!parser.BuildsUrl() || !UrlUnusableReason(parser).empty()) {
    InstallUrlParsing(threader);
    return;
  }
  threader->AssignUrlParser(parser);
}

void TvxInternetItem::ApplyAccount(TvxUrlParser& parser) const {
  if (!UserName().empty()) parser.SetUser(UserName());
  if (!Password().empty()) parser.SetPassword(Password());
  if (FPort != 0) parser.SetPort(FPort);
}

void TvxInternetItem::ThreaderDataItemProceed(TvxCustomThreader* threader, TvxResourceInfo* info,
                                              int64_t bytesProceed, const uint8_t* data, int32_t dataSize) {
  TvxResourceStateItem* range = RangeOf(threader);
  ResourceState().SetBytesProceed(range, bytesProceed - (range ? range->ResourcePos() : 0));
  if (TvxMultiInternetControl* control = GetControl()) {
    if (dataSize > 0) control->ItemMovedData(this);
    control->DoDataItemProceed(this, info, range, data, dataSize);
  }
}

void TvxInternetItem::ThreaderError(TvxCustomThreader*, const std::string& text, int32_t code) {
  Errors().AddError(text, code);
  if (TvxMultiInternetControl* control = GetControl()) control->DoError(this, text, code);
}

void TvxInternetItem::ThreaderGetResourceInfo(TvxCustomThreader*, TvxResourceInfo* info) {
  SetResourceInfo(info);
}

void TvxInternetItem::ThreaderUrlParsing(TvxCustomThreader*, TvxUrlParser& parser) {
  ApplyAccount(parser);
  if (TvxMultiInternetControl* control = GetControl()) control->DoUrlParsing(this, parser);
  CheckUrlUsable(parser);
}

std::string TvxInternetItem::UrlUnusableReason(const TvxUrlParser& parser) {
  if (parser.Host().empty()) return SvxUrlHasNoHost;
  if (!vxFindScheme(parser.Scheme()))
    return Format(SvxUnsupportedUrlScheme, parser.Scheme().c_str(), vxSchemeListText().c_str());
  return {};
}

const std::string& TvxInternetItem::ServerKey() {
  if (!FServerKey) {
    TvxUrlParser parser;
    parser.Parse(URL());
    const int32_t port = FPort != 0 ? FPort : parser.Port();
    const std::string key =
        LowerCase(parser.Scheme()) + "://" + LowerCase(parser.Host()) + ":" + IntToStr(port);
    TvxTextPool* pool = TextPool();
    FServerKey = pool ? pool->Share(key) : std::make_shared<const std::string>(key);
  }
  return *FServerKey;
}

std::string TvxInternetItem::UrlUnusableReason(const std::string& url) {
  // Without "scheme://" the parser would read the first segment as an http server's name.
  if (url.find("://") == std::string::npos) return SvxUrlHasNoHost;
  TvxUrlParser parser;
  parser.Parse(url);
  return UrlUnusableReason(parser);
}

// A URL the threads cannot carry out would otherwise end "successfully" with nothing sent.
// Raised here, the error goes back to the thread, which fails the run at once.
void TvxInternetItem::CheckUrlUsable(const TvxUrlParser& parser) const {
  const std::string reason = UrlUnusableReason(parser);
  if (!reason.empty()) throw EvxInternetError(reason, 0);
}

void TvxInternetItem::ThreaderGetCertificate(TvxCustomThreader*, TvxCertificate*& certificate,
                                             TvxCertificateList* extraCertificates, bool& handled) {
  if (TvxMultiInternetControl* control = GetControl())
    control->DoGetCertificate(this, certificate, extraCertificates, handled);
}

void TvxInternetItem::ThreaderTerminated(TvxCustomThreader* threader) {
  TvxResourceStateItem* ownRange = RangeOf(threader);
  if (ownRange && threader->Status() != psFailed && ResourceState().GetStatus() != psTerminated) {
    // A thread that ended well takes over one failed range of the resource.
    TvxResourceStateItem* failed = nullptr;
    for (int i = 0; i < FResourceState->Count() && !failed; ++i) {
      TvxResourceStateItem* range = FResourceState->Items(i);
      if (range != ownRange && range->Status() == psFailed) failed = range;
    }
    if (failed) {
      std::unique_ptr<TvxCustomThreader> next;
      try {
        StartRangeThreader(failed, next);
        next->SetExternalResourceInfo(FResourceInfo.get());
        next->AssignUrlParser(threader->UrlParser());
        next->Start();
        // NOLINTNEXTLINE(bugprone-unused-return-value): the thread frees itself when it ends
        next.release();
        ++FThreadsStarted;
      } catch (...) {
        if (next) FHolders.Remove(next.get());
      }
    }
  }
  FHolders.Remove(threader);
  if (FHolders.empty()) ProcessCompleted(threader);
}

void TvxInternetItem::ProcessCompleted(TvxCustomThreader* threader) {
  // Most transfers bring no header lines (FTP never does): no list is kept for them.
  if (threader && (HttpResponseHeader().Count() > 0 || threader->ResponseHeaderLines().Count() > 0)) {
    std::unique_ptr<TStringList>& lines = Extras().HttpResponseHeader;
    if (!lines) lines = std::make_unique<TStringList>();
    *lines = threader->ResponseHeaderLines();
  }
  CompactResourceState();
  ReleaseStreams();
  TvxMultiInternetControl* control = GetControl();
  if (!control) return;
  control->ItemEnded(this, threader); // before the next item starts: it may be one not to start
  control->StartNextItem();
  control->LeaveBusy();
  // Last: a handler may destroy the item.
  control->DoProcessCompleted(this);
}

// ---- stopping and waiting ------------------------------------------------------------------

void TvxInternetItem::Stop() {
  if (TvxMultiInternetControl* control = GetControl()) control->ItemStopped(this);
  const std::vector<TvxThreaderHolder> holders = FHolders.Copy();
  for (const TvxThreaderHolder& holder : holders)
    holder.Threader->Stop();
}

void TvxInternetItem::WaitForCompletion() {
  // The events delivered during the wait may destroy the item (OnProcessCompleted may).
  const TvxItemLifeGuard guard(*this);
  while (guard.Alive() && !FHolders.empty()) {
    TvxCustomThreader* threader = FHolders.front().Threader;
    // The thread frees itself during the wait: hold on to its handle, not to the object.
    const std::shared_ptr<THandleObject> ended = threader->Handle();
    WaitWhileDelivering(*ended, INFINITE);
    if (!guard.Alive()) return;
    // A thread whose end could not be delivered here must not keep the item running.
    if (!FHolders.empty() && FHolders.front().Threader == threader) {
      FHolders.Remove(threader);
      if (FHolders.empty()) ProcessCompleted(nullptr);
    }
  }
}

// ---- TvxCustomInternetControl --------------------------------------------------------------

TvxCustomInternetControl::TvxCustomInternetControl(TComponent* owner)
    : TComponent(owner), FHttpProxySettings(std::make_unique<TvxHttpProxySettings>()),
      FFtpProxySettings(std::make_unique<TvxFtpProxySettings>()),
      FProxyBypass(std::make_unique<TStringList>()), FInternetAgent(SvxDefaultInternetAgent) {}

TvxCustomInternetControl::~TvxCustomInternetControl() = default;

void TvxCustomInternetControl::SetTryCount(int32_t value) {
  if (value > 0) FTryCount = value;
}

void TvxCustomInternetControl::SetBatchSize(int32_t value) {
  if (value > 0) FBatchSize = value;
}

void TvxCustomInternetControl::SetTimeOut(int32_t value) {
  if (value > 0) FTimeOut = value;
}

void TvxCustomInternetControl::SetReconnectAfter(int32_t value) {
  if (value > 0) FReconnectAfter = value;
}

void TvxCustomInternetControl::SetMinResourceSize(int64_t value) {
  if (value >= 0) FMinResourceSize = value;
}

void TvxCustomInternetControl::SetMaxResourceSize(int64_t value) {
  if (value >= 0) FMaxResourceSize = value;
}

void TvxCustomInternetControl::SetHttpProxySettings(const TvxHttpProxySettings& value) {
  FHttpProxySettings->Assign(&value);
}

void TvxCustomInternetControl::SetFtpProxySettings(const TvxFtpProxySettings& value) {
  FFtpProxySettings->Assign(&value);
}

void TvxCustomInternetControl::SetProxyBypass(const TStringList& value) {
  FProxyBypass->Assign(value);
}

void TvxCustomInternetControl::SetDefaultChar(char value) {
  if (static_cast<unsigned char>(value) >= 32) FDefaultChar = value;
}

void TvxCustomInternetControl::SetConnection(TvxInternetConnection* value) {
  if (value == FConnection) return;
  if (FConnection) RemoveFreeNotification(AsComponent(FConnection));
  FConnection = value;
  if (FConnection) FreeNotification(AsComponent(FConnection));
}

void TvxCustomInternetControl::EnterBusy() {
  if (++FBusyCount == 1) DoIsBusyChanged();
}

void TvxCustomInternetControl::LeaveBusy() {
  const bool wasLast = FBusyCount == 1;
  if (--FBusyCount < 0) FBusyCount = 0;
  if (wasLast) DoIsBusyChanged();
}

// The passwords go to the desktop's secret store, never into the stored properties.
void TvxCustomInternetControl::LoadFromRegistry(const std::string& key) {
  TRegistry registry;
  LoadControlSettings(*this, registry, key, DesktopSecretStore());
}

void TvxCustomInternetControl::SaveToRegistry(const std::string& key) {
  TRegistry registry;
  SaveControlSettings(*this, registry, key, DesktopSecretStore());
}

// The component's own references (Connection) are not settings: they are never stored.
void TvxCustomInternetControl::DefineProperties(TFiler& filer) {
  TComponent::DefineProperties(filer);
  filer.Integer(
      "TryCount", [this] { return FTryCount; }, [this](int32_t v) { SetTryCount(v); });
  filer.Integer(
      "BatchSize", [this] { return FBatchSize; }, [this](int32_t v) { SetBatchSize(v); });
  filer.Integer(
      "TimeOut", [this] { return FTimeOut; }, [this](int32_t v) { SetTimeOut(v); });
  filer.Integer(
      "ReconnectAfter", [this] { return FReconnectAfter; }, [this](int32_t v) { SetReconnectAfter(v); });
  filer.Int64(
      "MinResourceSize", [this] { return FMinResourceSize; }, [this](int64_t v) { SetMinResourceSize(v); });
  filer.Int64(
      "MaxResourceSize", [this] { return FMaxResourceSize; }, [this](int64_t v) { SetMaxResourceSize(v); });
  filer.Object("HttpProxySettings", *FHttpProxySettings);
  filer.Object("FtpProxySettings", *FFtpProxySettings);
  filer.StringList("ProxyBypass", *FProxyBypass);
  filer.String(
      "InternetAgent", [this] { return FInternetAgent; },
      [this](const std::string& v) { SetInternetAgent(v); });
  filer.Integer(
      "DefaultChar", [this] { return static_cast<int32_t>(static_cast<unsigned char>(FDefaultChar)); },
      [this](int32_t v) {
        if (v >= 0 && v <= 255) SetDefaultChar(static_cast<char>(v));
      });
  filer.Boolean(
      "PassiveFTPMode", [this] { return FPassiveFTPMode; }, [this](bool v) { SetPassiveFTPMode(v); });
  filer.Boolean(
      "DoNotGetResourceInfo", [this] { return FDoNotGetResourceInfo; },
      [this](bool v) { SetDoNotGetResourceInfo(v); });
  filer.Boolean(
      "UseInternetErrorDialog", [this] { return FUseInternetErrorDialog; },
      [this](bool v) { SetUseInternetErrorDialog(v); });
  DefineSecurityProperties(filer);
}

// The passphrase is no property: it is stored with the passwords (vxMultiDCStore.cpp).
void TvxCustomInternetControl::DefineSecurityProperties(TFiler& filer) {
  TvxTransportSecurity& security = FTransportSecurity;
  filer.Enum(
      "FtpTlsMode", FtpTlsModeNames, [&security] { return static_cast<int>(security.FtpTls); },
      [&security](int v) {
        if (v >= 0 && v <= static_cast<int>(FTP_TLS_REQUIRED)) security.FtpTls = static_cast<uint32_t>(v);
      });
  filer.Field("CaFile", security.CaFile);
  filer.Field("SshKnownHostsFile", security.KnownHosts);
  filer.Field("SshIdentityFile", security.IdentityFile);
  filer.Field("AcceptNewHostKey", security.AcceptNewHostKey);
  filer.Field("S3Endpoint", security.S3Endpoint);
  filer.Field("S3Region", security.S3Region);
  filer.Field("S3Headers", security.S3Headers);
  filer.Set(
      "CertificateFlags", CertificateFlagNames, [this] { return FlagsToMask(FCertificateFlags); },
      [this](uint32_t v) { SetCertificateFlags(MaskToFlags(v)); });
}

void TvxCustomInternetControl::ItemStopped(TvxInternetItem*) {}
void TvxCustomInternetControl::ItemCreated(TvxInternetItem*) {}
void TvxCustomInternetControl::ItemDeleted(TvxInternetItem*) {}
bool TvxCustomInternetControl::CanProcessItem(TvxInternetItem*) {
  return true;
}
void TvxCustomInternetControl::StartNextItem() {}
bool TvxCustomInternetControl::CanStartItem(TvxInternetItem*, bool) {
  return true;
}
void TvxCustomInternetControl::GiveSlotBack() {}

void TvxCustomInternetControl::DoIsBusyChanged() {
  if (OnIsBusyChanged) OnIsBusyChanged(this);
}

void TvxCustomInternetControl::DoChanged(TvxInternetItem*) {}
void TvxCustomInternetControl::DoResourceStateChanged(TvxInternetItem*) {}
void TvxCustomInternetControl::DoGetCertificate(TvxInternetItem*, TvxCertificate*&, TvxCertificateList*,
                                                bool&) {}
void TvxCustomInternetControl::DoUrlParsing(TvxInternetItem*, TvxUrlParser&) {}
bool TvxCustomInternetControl::ListensToUrlParsing() const {
  return false;
}
void TvxCustomInternetControl::DoGetResourceInfo(TvxInternetItem*, TvxResourceInfo*) {}
void TvxCustomInternetControl::DoStatusChanged(TvxInternetItem*, TvxProcessStatus) {}
void TvxCustomInternetControl::DoDataItemProceed(TvxInternetItem*, TvxResourceInfo*, TvxResourceStateItem*,
                                                 const uint8_t*, int32_t) {}
void TvxCustomInternetControl::DoError(TvxInternetItem*, const std::string&, int32_t) {}
void TvxCustomInternetControl::DoProcessCompleted(TvxInternetItem*) {}

void TvxCustomInternetControl::Loaded() {
  TComponent::Loaded();
  DoChanged(nullptr);
}

void TvxCustomInternetControl::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (FConnection && component == AsComponent(FConnection)) FConnection = nullptr;
  if (!HasState(csDestroying)) ComponentRemoved(component);
}

// ---- TvxMultiInternetControl ---------------------------------------------------------------

TvxMultiInternetControl::TvxMultiInternetControl(TComponent* owner) : TvxCustomInternetControl(owner) {}

TvxMultiInternetControl::~TvxMultiInternetControl() = default;

void TvxMultiInternetControl::DefineProperties(TFiler& filer) {
  TvxCustomInternetControl::DefineProperties(filer);
  filer.Integer(
      "MaxStartedItems", [this] { return FMaxStartedItems; }, [this](int32_t v) { SetMaxStartedItems(v); });
  filer.Boolean(
      "StopOnFatalErrors", [this] { return FStopOnFatalErrors; },
      [this](bool v) { SetStopOnFatalErrors(v); });
  filer.Boolean(
      "EndOnPermanentRefusal", [this] { return FEndOnPermanentRefusal; },
      [this](bool v) { SetEndOnPermanentRefusal(v); });
}

void TvxMultiInternetControl::SetMaxStartedItems(int32_t value) {
  if (value >= 0) FMaxStartedItems = value;
}

void TvxMultiInternetControl::Start(TvxInternetItem* item, bool isAsync) {
  if (!IsBusy() && FWaitingItems.empty()) ResetRunRules();
  if (item) {
    item->StartItem(isAsync);
    return;
  }
  const int count = GetCount();
  for (int i = 0; i < count && i < GetCount(); ++i)
    GetItem(i)->StartItem(isAsync);
}

void TvxMultiInternetControl::Stop(TvxInternetItem* item) {
  DoStop(item);
}

void TvxMultiInternetControl::DoStop(TvxInternetItem* item) {
  if (item) {
    item->Stop();
    return;
  }
  // Empty the queue first: nothing may start while the running items wind down.
  for (const TvxInternetItemInfo& entry : FWaitingItems)
    entry.Item->FWaitingEntries = 0;
  FWaitingItems.clear();
  for (int i = 0; i < GetCount(); ++i)
    GetItem(i)->Stop();
}

void TvxMultiInternetControl::StopAndWaitAll() {
  FShuttingDown = true;
  DoStop(nullptr);
  for (int i = 0; i < GetCount(); ++i)
    GetItem(i)->WaitForCompletion();
}

bool TvxMultiInternetControl::SlotFree() const {
  return FMaxStartedItems == 0 || FStartedCount < FMaxStartedItems;
}

bool TvxMultiInternetControl::CanStartItem(TvxInternetItem* item, bool isAsync) {
  if (FShuttingDown) return false;
  if (IsGivenUp(item)) {
    ++FUntriedCount;
    return false;
  }
  if (isAsync && !SlotFree()) {
    FWaitingItems.push_back(TvxInternetItemInfo{item});
    ++item->FWaitingEntries;
    return false;
  }
  ++FStartedCount;
  return true;
}

void TvxMultiInternetControl::StartNextItem() {
  if (FStartedCount > 0) --FStartedCount;
  StartWaitingItems();
}

void TvxMultiInternetControl::GiveSlotBack() {
  if (FStartedCount > 0) --FStartedCount;
  StartWaitingItems();
}

void TvxMultiInternetControl::StartWaitingItems() {
  // A start that does nothing gives its slot back, which calls here again: the loop already
  // running takes care of that slot, so the nesting stays one level deep.
  if (FFillingSlots) return;
  FFillingSlots = true;
  struct TResetFlag {
    bool& Flag;
    ~TResetFlag() { Flag = false; }
  } resetFlag{FFillingSlots};
  while (!FShuttingDown && !FWaitingItems.empty() && SlotFree()) {
    TvxInternetItem* item = FWaitingItems.front().Item;
    FWaitingItems.pop_front();
    --item->FWaitingEntries;
    ++FStartedCount;
    // This runs inside another item's completion, which must still finish: nothing may
    // escape from here.
    try {
      item->StartInGrantedSlot();
    } catch (...) {
    }
  }
}

void TvxMultiInternetControl::RemoveWaitingEntry(TvxInternetItem* item) {
  if (!IsWaiting(item)) return;
  const auto entry = std::find_if(FWaitingItems.begin(), FWaitingItems.end(),
                                  [item](const TvxInternetItemInfo& info) { return info.Item == item; });
  if (entry != FWaitingItems.end()) FWaitingItems.erase(entry);
  --item->FWaitingEntries;
}

// ---- the run rule ---------------------------------------------------------------------------

void TvxMultiInternetControl::ResetRunRules() {
  // A new run: what the last one learned about its servers no longer holds.
  FRunEnded = false;
  FQueueGivenUp = false;
  FLoggedInServers.clear();
  FAnsweredServers.clear();
  FUnreachableServers.clear();
  FFatalError.clear();
  FFatalErrorCode = 0;
  FFatalErrorKind = rcNone;
  FUntriedCount = 0;
  FPublishedInRun = false;
  FRefusal = 0;
  FRefusals = 0;
}

bool TvxMultiInternetControl::RefuseRunBeforeStart(const std::string& text, int32_t code, TvxRunCut kind) {
  if (!FStopOnFatalErrors || IsBusy()) return false;
  ResetRunRules();
  NoteFatalError(text, code, kind);
  FRunEnded = true;
  FUntriedCount = GetCount();
  return true;
}

bool TvxMultiInternetControl::IsLoginRefusal(TvxInternetItem* item, int32_t code) const {
  if (code == static_cast<int32_t>(ERROR_INTERNET_INCORRECT_PASSWORD)) return true;
  // A server not trusted (its certificate or host key refused, or no TLS where it is required) is
  // refused for every file alike: the recovery already had its chance on the first.
  switch (static_cast<uint32_t>(code)) {
  case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
  case ERROR_INTERNET_SEC_CERT_CN_INVALID:
  case ERROR_INTERNET_INVALID_CA:
  case ERROR_INTERNET_SEC_CERT_REVOKED:
  case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
  case ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN:
  case ERROR_INTERNET_SSH_HOST_KEY_CHANGED:
  case ERROR_INTERNET_S3_KEY_REFUSED:
  case ERROR_INTERNET_S3_NO_BUCKET:
    return true;
  default:
    break;
  }
  // The threads let a 401 or 407 stand only after answering it with the account they have.
  if (code == 401) return !item->UserName().empty() || !item->Password().empty();
  if (code == 407) return !HttpProxySettings().UserName().empty() || !HttpProxySettings().Password().empty();
  return false;
}

bool TvxMultiInternetControl::IsGivenUp(TvxInternetItem* item) {
  return FRunEnded || FQueueGivenUp ||
         (!FUnreachableServers.empty() && FUnreachableServers.contains(item->ServerKey()));
}

void TvxMultiInternetControl::NoteFatalError(const std::string& text, int32_t code, TvxRunCut kind) {
  if (!FFatalError.empty()) return; // the first reason is the one that counts
  FFatalError = text;
  FFatalErrorCode = code;
  FFatalErrorKind = kind;
}

void TvxMultiInternetControl::DropGivenUpWaitingItems() {
  std::erase_if(FWaitingItems, [this](const TvxInternetItemInfo& entry) {
    if (!IsGivenUp(entry.Item)) return false;
    --entry.Item->FWaitingEntries;
    ++FUntriedCount;
    return true;
  });
}

void TvxMultiInternetControl::EndRun(TvxInternetItem* refused, const std::string& text, int32_t code) {
  NoteFatalError(text, code, rcLoginRefused);
  FRunEnded = true;
  DropGivenUpWaitingItems();
  // The refused item ends failed with the reason; the others would only be refused as well.
  for (int i = 0; i < GetCount(); ++i)
    if (TvxInternetItem* other = GetItem(i); other != refused && other->IsRunning()) other->Stop();
}

void TvxMultiInternetControl::GiveUpServer(TvxInternetItem* item, const std::string& text, int32_t code) {
  NoteFatalError(text, code, rcUnreachable);
  FUnreachableServers.insert(item->ServerKey());
  DropGivenUpWaitingItems();
}

void TvxMultiInternetControl::ItemAttemptFailed(TvxInternetItem* item, const std::string& text, int32_t code,
                                                bool& retry) {
  if (!FStopOnFatalErrors) return;
  if (FRunEnded) {
    retry = false;
  } else if (IsLoginRefusal(item, code) && !FLoggedInServers.contains(item->ServerKey())) {
    retry = false;
    EndRun(item, text, code);
  }
}

void TvxMultiInternetControl::ItemMovedData(TvxInternetItem* item) {
  // FTP and SFTP send data only after the login; an HTTP body may go out before a 401 comes back.
  if (!FStopOnFatalErrors) return;
  const std::string& key = item->ServerKey();
  if (FLoggedInServers.contains(key)) return; // asked for every block: the usual answer first
  const TvxSchemeInfo* scheme = vxFindScheme(key.substr(0, key.find("://")));
  if (scheme && scheme->Service != INTERNET_SERVICE_HTTP) FLoggedInServers.insert(key);
}

void TvxMultiInternetControl::ItemEnded(TvxInternetItem* item, const TvxCustomThreader* threader) {
  if (FEndOnPermanentRefusal) NoteRefusals(item, threader);
  if (FStopOnFatalErrors) ApplyServerRules(item, threader);
}

void TvxMultiInternetControl::NoteRefusals(TvxInternetItem* item, const TvxCustomThreader* threader) {
  const TvxProcessStatus status = item->Status();
  if (status == psSuccess || status == psErrors) FPublishedInRun = true;
  if (FPublishedInRun || FQueueGivenUp || status == psTerminated) return;
  const int32_t refusal = status == psFailed && threader ? threader->PermanentRefusal() : 0;
  FRefusals = refusal == 0 ? 0 : refusal == FRefusal ? FRefusals + 1 : 1;
  FRefusal = refusal;
  if (FRefusals < vxRefusalsThatEndRun) return;
  // The same answer to every file so far: the rest would only hear it too. Those running end as
  // they will.
  const TvxErrorList& errors = std::as_const(*item).Errors();
  NoteFatalError(errors.Count() > 0 ? errors.Text(errors.Count() - 1) : threader->ErrorText(),
                 threader->ErrorCode(), rcRefused);
  FQueueGivenUp = true;
  DropGivenUpWaitingItems();
}

void TvxMultiInternetControl::ApplyServerRules(TvxInternetItem* item, const TvxCustomThreader* threader) {
  const std::string& server = item->ServerKey();
  const TvxProcessStatus status = item->Status();
  if (status == psSuccess || status == psErrors) {
    FLoggedInServers.insert(server);
    return;
  }
  if (threader && threader->ServerAnswered()) FAnsweredServers.insert(server);
  const TvxErrorList& errors = std::as_const(*item).Errors(); // reading makes no list
  if (status != psFailed || errors.Count() == 0) return;
  const std::string& text = errors.Text(errors.Count() - 1);
  const int32_t code = errors.Code(errors.Count() - 1);
  const bool silent = (code == vxErrorTimeout || code == static_cast<int32_t>(ERROR_INTERNET_TIMEOUT)) &&
                      threader && !threader->ServerAnswered() && !FLoggedInServers.contains(server) &&
                      !FAnsweredServers.contains(server);
  if (IsLoginRefusal(item, code)) {
    if (!FLoggedInServers.contains(server)) EndRun(item, text, code);
  } else if (code == static_cast<int32_t>(ERROR_INTERNET_NAME_NOT_RESOLVED) ||
             code == static_cast<int32_t>(ERROR_INTERNET_CANNOT_CONNECT) || silent) {
    GiveUpServer(item, text, code);
  }
}

void TvxMultiInternetControl::ItemStopped(TvxInternetItem* item) {
  RemoveWaitingEntry(item);
}

void TvxMultiInternetControl::ItemCreated(TvxInternetItem* item) {
  if (OnItemCreated) OnItemCreated(this, item);
}

void TvxMultiInternetControl::ItemDeleted(TvxInternetItem* item) {
  RemoveWaitingEntry(item);
  if (OnItemDeleted) OnItemDeleted(this, item);
}

void TvxMultiInternetControl::ComponentRemoved(TComponent* component) {
  for (int i = 0; i < GetCount(); ++i) {
    TvxInternetItem* item = GetItem(i);
    if (item->HttpRequest() && AsComponent(item->HttpRequest()) == component)
      item->FExtras->HttpRequest = nullptr;
  }
}

void TvxMultiInternetControl::DoChanged(TvxInternetItem* item) {
  if (OnChanged) OnChanged(this, item);
}

void TvxMultiInternetControl::DoGetCertificate(TvxInternetItem* item, TvxCertificate*& certificate,
                                               TvxCertificateList* extraCertificates, bool& handled) {
  if (OnGetCertificate) OnGetCertificate(this, item, certificate, extraCertificates, handled);
}

uint32_t TvxMultiInternetControl::DoInternetErrorDialog(TvxInternetItem* item, HINTERNET request,
                                                        uint32_t error) {
  return OnInternetErrorDialog ? OnInternetErrorDialog(this, item, request, error) : ERROR_CANCELLED;
}

void TvxMultiInternetControl::DoUrlParsing(TvxInternetItem* item, TvxUrlParser& parser) {
  if (OnUrlParsing) OnUrlParsing(this, item, parser);
}

bool TvxMultiInternetControl::ListensToUrlParsing() const {
  return static_cast<bool>(OnUrlParsing);
}

void TvxMultiInternetControl::DoGetResourceInfo(TvxInternetItem* item, TvxResourceInfo* info) {
  if (OnGetResourceInfo) OnGetResourceInfo(this, item, info);
}

void TvxMultiInternetControl::DoStatusChanged(TvxInternetItem* item, TvxProcessStatus status) {
  if (OnStatusChanged) OnStatusChanged(this, item, status);
}

void TvxMultiInternetControl::DoDataItemProceed(TvxInternetItem* item, TvxResourceInfo* info,
                                                TvxResourceStateItem* stateItem, const uint8_t* data,
                                                int32_t dataSize) {
  if (OnDataItemProceed) OnDataItemProceed(this, item, info, stateItem, data, dataSize);
}

void TvxMultiInternetControl::DoError(TvxInternetItem* item, const std::string& text, int32_t code) {
  if (OnError) OnError(this, item, text, code);
}

void TvxMultiInternetControl::DoProcessCompleted(TvxInternetItem* item) {
  if (OnProcessCompleted) OnProcessCompleted(this, item);
}
