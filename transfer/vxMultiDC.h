#pragma once
// Transfer items and the controls that run them: an item is one remote resource with its
// settings, run state and worker threads; the control holds the transfer settings, counts busy
// items, starts at most MaxStartedItems at a time and queues the rest first in, first out.
// Everything here lives on the user-interface thread; worker threads reach it only through
// their synchronized events.

#include "base/vxClasses.h"
#include "base/vxStrings.h"
#include "inet/vxInet.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxResourceState.h"
#include "transfer/vxSchemes.h"

#include "http/vxSspiTls.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class TStream;
class TvxErrorList;
class TvxResourceInfo;
class TvxUrlParser;
class TvxCustomThreader;
class TvxInternetConnection;
class TvxHttpRequest;
class TvxCertificate;
class TvxCertificateList;
class TvxFtpProxySettings;
class TvxHttpProxySettings;
class TvxCustomInternetControl;
class TvxMultiInternetControl;
class TvxInternetItem;
class TvxItemLifeGuard;

// An item's priority, mapped to its worker thread's priority.
enum TvxProcessPriority : uint8_t { ppLower, ppNormal, ppHigher };

// One item waiting in a control's queue for a start slot.
struct TvxInternetItemInfo {
  TvxInternetItem* Item = nullptr;
};

// A running worker thread and the byte range it works on. The thread frees itself when it
// ends; the holder goes in the thread's terminate handler, before that.
struct TvxThreaderHolder {
  TvxCustomThreader* Threader = nullptr;
  TvxResourceStateItem* StateItem = nullptr;
};

// An item's running threads: nothing at all while none runs, which is most of an item's life.
class TvxThreaderHolders {
public:
  bool empty() const { return !FList || FList->empty(); }
  TvxThreaderHolder* begin() { return FList ? FList->data() : nullptr; }
  TvxThreaderHolder* end() { return FList ? FList->data() + FList->size() : nullptr; }
  TvxThreaderHolder& front() { return FList->front(); }
  void push_back(const TvxThreaderHolder& holder) {
    if (!FList) FList = std::make_unique<std::vector<TvxThreaderHolder>>();
    FList->push_back(holder);
  }
  // Drops the first holder of that thread, or the first of all with none; the last one takes the list.
  void Remove(const TvxCustomThreader* threader) {
    if (empty()) return;
    const auto found = std::find_if(FList->begin(), FList->end(),
                                    [&](const TvxThreaderHolder& h) { return h.Threader == threader; });
    if (found != FList->end()) FList->erase(found);
    if (FList->empty()) FList.reset();
  }
  std::vector<TvxThreaderHolder> Copy() const { return FList ? *FList : std::vector<TvxThreaderHolder>(); }
  void clear() { FList.reset(); }

private:
  std::unique_ptr<std::vector<TvxThreaderHolder>> FList;
};

// ---- Transfer item ------------------------------------------------------------------------

class TvxInternetItem : public TCollectionItem {
public:
  explicit TvxInternetItem(TCollection* collection = nullptr);
  // A running item is stopped and waited for (events keep arriving meanwhile), then the
  // control's ItemDeleted runs. The threads' events reach virtual overrides, so a subclass
  // calls DestroyingItem first thing in its own destructor.
  ~TvxInternetItem() override;

  // Copies the settings of another transfer item; others go to the base.
  void Assign(const TPersistent* source) override;
  // The stored settings (the password is never stored).
  void DefineProperties(TFiler& filer) override;

  // Called by the control's Start: asks for a slot, starts (or leaves the item queued) and,
  // when not asynchronous, waits for the run to end. An item already waiting or running is
  // left as it is (a synchronous call still waits for its run).
  //
  // Ownership: the collection owns the item, and a handler of the item's own
  // OnProcessCompleted may destroy it, also inside StartItem or WaitForCompletion; these touch
  // nothing of the item after such an event. No other handler may destroy the item.
  void StartItem(bool isAsync);
  // Drops the item from the control's queue and asks every thread to stop; does not wait.
  void Stop();
  // Waits until every thread of the item has ended, delivering the calls sent to this thread.
  void WaitForCompletion();

  bool IsRunning() const { return !FHolders.empty(); }
  bool IsSizeAcceptable(int64_t size) const;
  bool UsesConnection() const;
  TvxInternetConnection* GetConnection();
  void CloseConnection();

  // Published settings.
  int32_t ThreadCount() const { return FThreadCount; }
  void SetThreadCount(int32_t value); // 1..10, otherwise ignored
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool value) { FKeepConnection = value; }
  std::string URL() const { return FURL.Text(); }
  std::string LocalFile() const { return FLocalFile.Text(); }
  const std::string& UserName() const { return SharedText(FUserName); }
  const std::string& Password() const { return SharedText(FPassword); }
  int32_t Port() const { return FPort; }
  TvxProcessPriority Priority() const { return FPriority; }
  void SetPriority(TvxProcessPriority value) { FPriority = value; }
  TvxCertificateVerifyFlags CertificateFlags() const;
  void SetCertificateFlags(const TvxCertificateVerifyFlags& value);
  TvxHttpRequest* HttpRequest() const { return FExtras ? FExtras->HttpRequest : nullptr; }
  void SetHttpRequest(TvxHttpRequest* value);
  bool UseHttpRequest() const { return FUseHttpRequest; }
  virtual void SetUseHttpRequest(bool value);
  // The response header lines of the last thread, filled at completion.
  const TStringList& HttpResponseHeader() const;

  // Run state. An item keeps these for as long as it exists, so a large run holds many: each
  // list is made when it first gets content (the const forms read an empty one till then).
  TvxProcessStatus Status() const { return FStatus; }
  TvxResourceInfo* ResourceInfo() const { return FResourceInfo.get(); }
  TvxErrorList& Errors();
  const TvxErrorList& Errors() const;
  TvxResourceStateList& ResourceState();
  const TvxResourceStateList& ResourceState() const;
  // A caller-supplied data stream (not owned); it replaces the item's own stream.
  TStream* DataStream() const { return FExtras ? FExtras->DataStream : nullptr; }
  void SetDataStream(TStream* value);
  // The stream in use: DataStream when set, else the item's own.
  TStream* StreamInUse() const;

  // Overridable steps.
  virtual bool CanStart();
  virtual void AssignThreaderEvents(TvxCustomThreader* threader);
  virtual void AssignThreaderParams(TvxCustomThreader* threader);
  // The control that runs the item: the owner of its collection.
  virtual TvxMultiInternetControl* GetControl() const;
  virtual TStream* GetDataStream() = 0;
  // A new worker thread, still suspended.
  virtual std::unique_ptr<TvxCustomThreader> CreateThreader(TStream* dataStream) = 0;
  // Begins a transfer in a slot the control granted. Raises what opening the data raises.
  virtual void Start();
  virtual void SetLocalFile(const std::string& value);
  virtual void SetPassword(const std::string& value);
  virtual void SetURL(const std::string& value);
  virtual void SetUserName(const std::string& value);
  virtual void SetPort(int32_t value);

  // Runs Start in a slot the control has already granted. When nothing starts (the size check
  // refused it, or opening the data failed), the slot goes back at once; a failure is reported
  // as the item's own: OnError, psFailed and OnProcessCompleted. Used by the control.
  void StartInGrantedSlot();

  // The server the item's URL names ("scheme://host:port"), for rules that hold per server.
  const std::string& ServerKey();

  // Why the threads could not carry out a transfer to the URL parser's components (a scheme
  // other than ftp, http or https, or no server); "" when they can.
  static std::string UrlUnusableReason(const TvxUrlParser& parser);
  // The same for a URL text, which must name its scheme.
  static std::string UrlUnusableReason(const std::string& url);

protected:
  virtual void ThreaderTerminated(TvxCustomThreader* threader);
  virtual void ProcessCompleted(TvxCustomThreader* threader);
  virtual void SetStatus(TvxProcessStatus value);
  virtual void SetResourceInfo(const TvxResourceInfo* info);
  // An item setting changed.
  virtual void Changed();
  virtual void ReleaseStreams();

  // Stop and wait when running, then the control's ItemDeleted; runs once.
  void DestroyingItem();
  // The control's pool for the texts many items share; none without a control.
  TvxTextPool* TextPool() const;
  // Gives the item a stream it opened itself; ignored while a stream is in use.
  void SetOwnDataStream(std::unique_ptr<TStream> stream);
  bool HasOwnDataStream() const { return FOwnDataStream != nullptr; }
  // True while the control is read from a stored form.
  bool ControlLoading() const;
  TvxCustomThreader* StartRangeThreader(TvxResourceStateItem* range,
                                        std::unique_ptr<TvxCustomThreader>& owned);

private:
  void InitItem();
  void FreeItem();
  TvxThreaderHolder* FindHolder(const TvxCustomThreader* threader);
  TvxResourceStateItem* RangeOf(const TvxCustomThreader* threader);
  void ReportStartFailure(const std::string& message, int32_t code);
  void CheckUrlUsable(const TvxUrlParser& parser) const;
  void ResourceStateChanged();
  void CompactResourceState();

  // Threads' events, delivered on this thread.
  void ThreaderStatusChanged(TvxCustomThreader* threader, TvxProcessStatus status);
  void ThreaderEnded(TvxCustomThreader* threader);
  void ThreaderDataItemProceed(TvxCustomThreader* threader, TvxResourceInfo* info, int64_t bytesProceed,
                               const uint8_t* data, int32_t dataSize);
  void ThreaderError(TvxCustomThreader* threader, const std::string& text, int32_t code);
  void ThreaderGetResourceInfo(TvxCustomThreader* threader, TvxResourceInfo* info);
  void ThreaderUrlParsing(TvxCustomThreader* threader, TvxUrlParser& parser);
  void InstallUrlParsing(TvxCustomThreader* threader);
  void PrepareUrlParsing(TvxCustomThreader* threader);
  void ApplyAccount(TvxUrlParser& parser) const;
  void ThreaderGetCertificate(TvxCustomThreader* threader, TvxCertificate*& certificate,
                              TvxCertificateList* extraCertificates, bool& handled);

  // Kept small: a run of a large tree holds one item per file from the walk to its end.
  TvxPathText FURL;
  TvxPathText FLocalFile;
  std::shared_ptr<const std::string> FUserName;
  std::shared_ptr<const std::string> FPassword;
  std::shared_ptr<const std::string> FServerKey; // cached; cleared by every change of a setting
  // What few items have: made on first need.
  struct TExtras {
    TvxHttpRequest* HttpRequest = nullptr;
    TStream* DataStream = nullptr;
    std::unique_ptr<TStringList> HttpResponseHeader;
    std::unique_ptr<TvxInternetConnection> OwnConnection;
  };
  TExtras& Extras();
  std::unique_ptr<TExtras> FExtras;
  std::unique_ptr<TvxErrorList> FErrors;
  std::unique_ptr<TvxResourceStateList> FResourceState;
  // A finished item's one range, kept compact; ResourceState makes the list from it again.
  std::unique_ptr<TvxResourceStateSnapshot> FResourceSnapshot;
  std::unique_ptr<TvxResourceInfo> FResourceInfo;
  std::unique_ptr<TStream> FOwnDataStream;
  TvxThreaderHolders FHolders;
  TvxItemLifeGuard* FLifeGuards = nullptr; // the calls under way that must learn of the item's end
  int32_t FPort = 0;
  uint16_t FThreadsStarted = 0; // tells a start that did nothing from one that started a thread
  uint8_t FWaitingEntries = 0;  // the control's queue entries naming the item
  int8_t FThreadCount = 1;
  bool FKeepConnection = false;
  TvxProcessPriority FPriority = ppNormal;
  uint8_t FCertificateFlags = 0; // bit per TvxCertificateVerifyFlag
  bool FUseHttpRequest = false;
  TvxProcessStatus FStatus = psUnknown;
  bool FDestroying = false;

  friend class TvxMultiInternetControl; // clears HttpRequest references without Changed
  friend class TvxItemLifeGuard;
};

// Lets a call that delivers an item's events learn whether a handler destroyed the item: the
// item's destructor clears every guard still open on it. Guards nest like the calls.
class TvxItemLifeGuard {
public:
  // The item holds the guard's address only while the guard exists: the destructor unlinks it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  explicit TvxItemLifeGuard(TvxInternetItem& item) : FItem(&item), FNext(item.FLifeGuards) {
    item.FLifeGuards = this;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  ~TvxItemLifeGuard() {
    if (FItem) FItem->FLifeGuards = FNext;
  }
  TvxItemLifeGuard(const TvxItemLifeGuard&) = delete;
  TvxItemLifeGuard& operator=(const TvxItemLifeGuard&) = delete;
  bool Alive() const {
    return FItem != nullptr;
  }

private:
  friend class TvxInternetItem;
  TvxInternetItem* FItem;
  TvxItemLifeGuard* FNext;
};

// ---- Controls -----------------------------------------------------------------------------

class TvxCustomInternetControl : public TComponent {
public:
  using TBusyChangedEvent = std::function<void(TvxCustomInternetControl* sender)>;

  explicit TvxCustomInternetControl(TComponent* owner);
  ~TvxCustomInternetControl() override;

  int32_t TryCount() const { return FTryCount; }
  void SetTryCount(int32_t value); // above 0
  int32_t BatchSize() const { return FBatchSize; }
  void SetBatchSize(int32_t value); // above 0
  int32_t TimeOut() const { return FTimeOut; }
  void SetTimeOut(int32_t value); // milliseconds, above 0
  int32_t ReconnectAfter() const { return FReconnectAfter; }
  void SetReconnectAfter(int32_t value); // milliseconds, above 0
  int64_t MinResourceSize() const { return FMinResourceSize; }
  void SetMinResourceSize(int64_t value); // 0 = no limit; not negative
  int64_t MaxResourceSize() const { return FMaxResourceSize; }
  void SetMaxResourceSize(int64_t value); // 0 = no limit; not negative
  TvxHttpProxySettings& HttpProxySettings() { return *FHttpProxySettings; }
  const TvxHttpProxySettings& HttpProxySettings() const { return *FHttpProxySettings; }
  void SetHttpProxySettings(const TvxHttpProxySettings& value); // copies
  TvxFtpProxySettings& FtpProxySettings() { return *FFtpProxySettings; }
  const TvxFtpProxySettings& FtpProxySettings() const { return *FFtpProxySettings; }
  void SetFtpProxySettings(const TvxFtpProxySettings& value); // copies
  TStringList& ProxyBypass() { return *FProxyBypass; }
  const TStringList& ProxyBypass() const { return *FProxyBypass; }
  void SetProxyBypass(const TStringList& value); // copies the lines
  const std::string& InternetAgent() const { return FInternetAgent; }
  void SetInternetAgent(const std::string& value) { FInternetAgent = value; }
  char DefaultChar() const { return FDefaultChar; }
  void SetDefaultChar(char value); // code 32 or above
  bool PassiveFTPMode() const { return FPassiveFTPMode; }
  void SetPassiveFTPMode(bool value) { FPassiveFTPMode = value; }
  // A connection shared by every item (not owned); cleared when that component is destroyed.
  TvxInternetConnection* Connection() const { return FConnection; }
  void SetConnection(TvxInternetConnection* value);
  bool DoNotGetResourceInfo() const { return FDoNotGetResourceInfo; }
  void SetDoNotGetResourceInfo(bool value) { FDoNotGetResourceInfo = value; }
  bool UseInternetErrorDialog() const { return FUseInternetErrorDialog; }
  void SetUseInternetErrorDialog(bool value) { FUseInternetErrorDialog = value; }
  // FTP over TLS and SFTP: the TLS mode for ftp://, the CA file, the SSH known hosts and identity files
  // and whether an unknown host's key is accepted. The key's passphrase is stored like the passwords.
  const TvxTransportSecurity& TransportSecurity() const { return FTransportSecurity; }
  void SetTransportSecurity(const TvxTransportSecurity& value) { FTransportSecurity = value; }
  // The certificate faults every item's transfers may get past, besides the item's own flags.
  const TvxCertificateVerifyFlags& CertificateFlags() const { return FCertificateFlags; }
  void SetCertificateFlags(const TvxCertificateVerifyFlags& value) { FCertificateFlags = value; }

  bool IsBusy() const { return FBusyCount > 0; }
  // An item's start counts itself busy just before its first thread; its completion leaves.
  // OnIsBusyChanged fires exactly on the idle-to-busy and busy-to-idle transitions.
  void EnterBusy();
  void LeaveBusy();

  // Settings persistence: the published properties as the binary value "Data" of a key of
  // the current user's store. Loading ignores a missing key, a missing value and bad data.
  virtual void LoadFromRegistry(const std::string& key);
  virtual void SaveToRegistry(const std::string& key);
  void DefineProperties(TFiler& filer) override;
  void DefineSecurityProperties(TFiler& filer);

  // Called by the items.
  virtual void ItemStopped(TvxInternetItem* item);
  virtual void ItemCreated(TvxInternetItem* item);
  virtual void ItemDeleted(TvxInternetItem* item);
  virtual bool CanProcessItem(TvxInternetItem* item);
  virtual void StartNextItem();
  virtual bool CanStartItem(TvxInternetItem* item, bool isAsync);
  // A start slot granted by CanStartItem that no run took after all.
  virtual void GiveSlotBack();

  // Event dispatchers; only DoIsBusyChanged does something here.
  virtual void DoIsBusyChanged();
  virtual void DoChanged(TvxInternetItem* item);
  virtual void DoResourceStateChanged(TvxInternetItem* item);
  virtual void DoGetCertificate(TvxInternetItem* item, TvxCertificate*& certificate,
                                TvxCertificateList* extraCertificates, bool& handled);
  virtual void DoUrlParsing(TvxInternetItem* item, TvxUrlParser& parser);
  // Whether DoUrlParsing would do anything now. While it would not, items give their threads the
  // parsed URL themselves and spare each thread that call. A subclass whose DoUrlParsing does more
  // answers true.
  virtual bool ListensToUrlParsing() const;
  virtual void DoGetResourceInfo(TvxInternetItem* item, TvxResourceInfo* info);
  virtual void DoStatusChanged(TvxInternetItem* item, TvxProcessStatus status);
  virtual void DoDataItemProceed(TvxInternetItem* item, TvxResourceInfo* info,
                                 TvxResourceStateItem* stateItem, const uint8_t* data, int32_t dataSize);
  virtual void DoError(TvxInternetItem* item, const std::string& text, int32_t code);
  virtual void DoProcessCompleted(TvxInternetItem* item);

  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;

  TBusyChangedEvent OnIsBusyChanged;

protected:
  virtual void ComponentRemoved(TComponent* component) = 0;

private:
  int32_t FTryCount = 5;
  int32_t FBatchSize = 8192;
  int32_t FTimeOut = 5000;
  int32_t FReconnectAfter = 5000;
  int64_t FMinResourceSize = 0;
  int64_t FMaxResourceSize = 0;
  std::unique_ptr<TvxHttpProxySettings> FHttpProxySettings;
  std::unique_ptr<TvxFtpProxySettings> FFtpProxySettings;
  std::unique_ptr<TStringList> FProxyBypass;
  std::string FInternetAgent;
  char FDefaultChar = static_cast<char>(128);
  bool FPassiveFTPMode = false;
  TvxInternetConnection* FConnection = nullptr;
  bool FDoNotGetResourceInfo = false;
  bool FUseInternetErrorDialog = false;
  TvxTransportSecurity FTransportSecurity;
  TvxCertificateVerifyFlags FCertificateFlags;
  int32_t FBusyCount = 0;
};

class TvxMultiInternetControl : public TvxCustomInternetControl {
public:
  using TItemEvent = std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item)>;
  using TStatusChangedEvent =
      std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item, TvxProcessStatus status)>;
  using TGetResourceInfoEvent =
      std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item, TvxResourceInfo* info)>;
  using TDataItemProceedEvent =
      std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item, TvxResourceInfo* info,
                         TvxResourceStateItem* stateItem, const uint8_t* data, int32_t dataSize)>;
  using TErrorEvent = std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item,
                                         const std::string& text, int32_t code)>;
  using TUrlParsingEvent =
      std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item, TvxUrlParser& parser)>;
  using TGetCertificateEvent =
      std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item, TvxCertificate*& certificate,
                         TvxCertificateList* extraCertificates, bool& handled)>;
  // There is no system error dialog: when UseInternetErrorDialog is set, a certificate error or
  // a 401/407 answer asks this handler, which may set options on the request (security flags,
  // certificate, account) and returns ERROR_CANCELLED (1223) to give up or anything else to
  // send again. Without a handler the dialog counts as cancelled.
  using TInternetErrorDialogEvent = std::function<uint32_t(
      TvxMultiInternetControl* sender, TvxInternetItem* item, HINTERNET request, uint32_t error)>;

  // An SFTP server's host key is not in the known hosts file: accept adds it there (and the transfer
  // connects again); left false the item fails. Asked on this thread while the transfer waits.
  using THostKeyUnknownEvent =
      std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item, const std::string& host,
                         const std::string& fingerprint, bool& accept)>;
  // What an item's transfer let pass or gave up on its way (an accepted certificate fault, a login in
  // the clear, an older TLS version, passive instead of active mode), raised on this thread each time.
  using TSecurityNoticeEvent =
      std::function<void(TvxMultiInternetControl* sender, TvxInternetItem* item, const std::string& text)>;

  explicit TvxMultiInternetControl(TComponent* owner);
  ~TvxMultiInternetControl() override;

  // 0 means no limit; negative values are ignored.
  int32_t MaxStartedItems() const { return FMaxStartedItems; }
  void SetMaxStartedItems(int32_t value);

  // A run that cannot succeed ends soon. A login refused (engine code 12014, or HTTP 401/407
  // after the account was sent) before any login to that server worked in the run ends the run
  // at once: nothing more starts and the running items are stopped. A server that cannot be
  // resolved or reached (12007, 12029), or that never said a word in the run (every try of an
  // item timed out), once an item has used all its tries on it, leaves the items still to start
  // for it unstarted. Other failures keep their retries. Off by default.
  bool StopOnFatalErrors() const { return FStopOnFatalErrors; }
  void SetStopOnFatalErrors(bool value) { FStopOnFatalErrors = value; }
  // A refusal that retrying cannot change (TvxCustomThreader::PermanentRefusal) ends its item at
  // once; when it ends the first vxRefusalsThatEndRun items of a run with the same reply and none
  // published, the items still to start are left unstarted. Off by default.
  bool EndOnPermanentRefusal() const { return FEndOnPermanentRefusal; }
  void SetEndOnPermanentRefusal(bool value) { FEndOnPermanentRefusal = value; }
  static constexpr int vxRefusalsThatEndRun = 5;
  // Why a rule cut the run short ("" when none did), the error code, which rule it was, and how
  // many items it left unstarted. Kept after the run; cleared when a start finds the control idle.
  enum TvxRunCut : uint8_t {
    rcNone,
    rcLoginRefused, // a login (or the server's trust) refused
    rcUnreachable,  // a server not resolved, not reached, or silent
    rcRefused       // the first files refused alike
  };
  const std::string& FatalError() const { return FFatalError; }
  int32_t FatalErrorCode() const { return FFatalErrorCode; }
  TvxRunCut FatalErrorKind() const { return FFatalErrorKind; }
  int UntriedCount() const { return FUntriedCount; }

  // Starts one item, or every item in list order (the count taken once). Asynchronous starts
  // take a slot or wait in the queue; a synchronous start always runs and waits.
  void Start(TvxInternetItem* item = nullptr, bool isAsync = true);
  // Stops one item, or every item: the queue is emptied first, so nothing new starts.
  void Stop(TvxInternetItem* item = nullptr);
  // The control's transfer settings (tries, time-out, proxies, agent, passive mode, ...) into a thread.
  void AssignControlSettings(TvxCustomThreader* threader) const;

  virtual TvxInternetItem* GetItem(int index) const = 0;
  virtual int GetCount() const = 0;

  void DefineProperties(TFiler& filer) override;

  // Diagnostics: slots in use and items waiting.
  int32_t StartedCount() const { return FStartedCount; }
  int WaitingCount() const { return static_cast<int>(FWaitingItems.size()); }
  bool IsWaiting(const TvxInternetItem* item) const { return item->FWaitingEntries > 0; }
  TvxTextPool& TextPool() { return FTextPool; }

  void ItemStopped(TvxInternetItem* item) override;
  void ItemCreated(TvxInternetItem* item) override;
  void ItemDeleted(TvxInternetItem* item) override;
  void StartNextItem() override;
  bool CanStartItem(TvxInternetItem* item, bool isAsync) override;
  void GiveSlotBack() override;
  // What the run rule above learns from the items.
  void ItemAttemptFailed(TvxInternetItem* item, const std::string& text, int32_t code, bool& retry);
  void ItemMovedData(TvxInternetItem* item);
  // threader: the item's last thread, still alive; none when its end was not delivered.
  void ItemEnded(TvxInternetItem* item, const TvxCustomThreader* threader);

  void DoChanged(TvxInternetItem* item) override;
  void DoGetCertificate(TvxInternetItem* item, TvxCertificate*& certificate,
                        TvxCertificateList* extraCertificates, bool& handled) override;
  void DoUrlParsing(TvxInternetItem* item, TvxUrlParser& parser) override;
  bool ListensToUrlParsing() const override;
  virtual uint32_t DoInternetErrorDialog(TvxInternetItem* item, HINTERNET request, uint32_t error);
  void DoGetResourceInfo(TvxInternetItem* item, TvxResourceInfo* info) override;
  void DoStatusChanged(TvxInternetItem* item, TvxProcessStatus status) override;
  void DoDataItemProceed(TvxInternetItem* item, TvxResourceInfo* info, TvxResourceStateItem* stateItem,
                         const uint8_t* data, int32_t dataSize) override;
  void DoError(TvxInternetItem* item, const std::string& text, int32_t code) override;
  void DoProcessCompleted(TvxInternetItem* item) override;

  TStatusChangedEvent OnStatusChanged;
  TGetResourceInfoEvent OnGetResourceInfo;
  TDataItemProceedEvent OnDataItemProceed;
  TErrorEvent OnError;
  TUrlParsingEvent OnUrlParsing;
  TItemEvent OnChanged;
  TGetCertificateEvent OnGetCertificate;
  TInternetErrorDialogEvent OnInternetErrorDialog;
  THostKeyUnknownEvent OnHostKeyUnknown;
  TSecurityNoticeEvent OnSecurityNotice;
  TItemEvent OnProcessCompleted;
  TItemEvent OnItemCreated;
  TItemEvent OnItemDeleted;

protected:
  virtual void DoStop(TvxInternetItem* item);
  void ComponentRemoved(TComponent* component) override;
  // A run refused before any item started (its listing's server not reached, or its login refused): under
  // StopOnFatalErrors the items are left unstarted with the reason, and true is returned.
  bool RefuseRunBeforeStart(const std::string& text, int32_t code, TvxRunCut kind);
  // Stops every item and waits for the running ones; for destructors, before the items go.
  void StopAndWaitAll();

private:
  // By value: a large run queues nearly all its items at once.
  using TWaitingList = std::deque<TvxInternetItemInfo>;
  bool SlotFree() const;
  void StartWaitingItems();
  void RemoveWaitingEntry(TvxInternetItem* item);
  bool IsLoginRefusal(TvxInternetItem* item, int32_t code) const;
  void ResetRunRules();
  void NoteFatalError(const std::string& text, int32_t code, TvxRunCut kind);
  void EndRun(TvxInternetItem* refused, const std::string& text, int32_t code);
  void GiveUpServer(TvxInternetItem* item, const std::string& text, int32_t code);
  // Counts the items that end with the same permanent refusal while none was published.
  void NoteRefusals(TvxInternetItem* item, const TvxCustomThreader* threader);
  void ApplyServerRules(TvxInternetItem* item, const TvxCustomThreader* threader);
  bool IsGivenUp(TvxInternetItem* item);
  void DropGivenUpWaitingItems();

  int32_t FMaxStartedItems = 5;
  int32_t FStartedCount = 0;
  TWaitingList FWaitingItems;
  TvxTextPool FTextPool;
  bool FShuttingDown = false;
  bool FFillingSlots = false;

  bool FStopOnFatalErrors = false;
  bool FEndOnPermanentRefusal = false;
  bool FRunEnded = false;     // nothing more starts, and nothing retries
  bool FQueueGivenUp = false; // nothing more starts
  std::set<std::string> FLoggedInServers;
  std::set<std::string> FAnsweredServers; // said anything, a refusal too
  std::set<std::string> FUnreachableServers;
  std::string FFatalError;
  int32_t FFatalErrorCode = 0;
  TvxRunCut FFatalErrorKind = rcNone;
  int FUntriedCount = 0;
  bool FPublishedInRun = false;
  int32_t FRefusal = 0; // the permanent refusal the run's first items ended with, and how many
  int FRefusals = 0;
};
