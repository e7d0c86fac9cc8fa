#include "transfer/vxMultiUploader.h"

#include "base/vxPropStream.h"
#include "base/vxStream.h"
#include "base/vxSysUtils.h"
#include "transfer/vxDC.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxRemoteSide.h"
#include "transfer/vxRemoteSideThreader.h"
#include "transfer/vxRunLock.h"
#include "transfer/vxSchemes.h"
#include "util/vxNameFold.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include "http/vxHttpAuth.h"
#include "http/vxHttpRequest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// How much older than the run's start a leftover temporary must be before the run removes it.
constexpr int64_t kTemporaryGraceSeconds = int64_t{5} * 60;
// How many examples a notice about many remote names shows.
constexpr size_t kNamesShown = 5;

// "a, b, c and 4 more".
std::string SomeNames(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i)
    text += (i ? ", " : "") + names[i];
  if (names.size() > kNamesShown) text += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return text;
}

// The methods an HTTP upload uses, indexed by UseHttpRequest.
constexpr const char* RequestMethods[2] = {"PUT", "POST"};

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using TDirPtr = std::unique_ptr<DIR, TDirCloser>;

std::unique_ptr<TStream> RequestBodyStream(TvxHttpRequest& request) {
  return std::unique_ptr<TStream>(request.GetRequestStream());
}

// The item's own file. Until the thread takes it over, the size the open found answers the item's
// checks, which all come within the moment of the open; the thread asks the system as always.
// The descriptor is this stream's alone, so it knows its position: the thread's seek before each
// block costs a system call only where the position really moves.
class TLocalFileStream : public TFileStream {
public:
  using TFileStream::TFileStream;
  int64_t Size() override {
    return FOpenSizeStands && SizeAtOpen() >= 0 ? SizeAtOpen() : TFileStream::Size();
  }
  void HandOver() { FOpenSizeStands = false; }

  int32_t Read(void* buffer, int32_t count) override {
    const int64_t before = std::exchange(FPosition, -1); // unknown should the read raise
    const int32_t n = TFileStream::Read(buffer, count);
    if (before >= 0) FPosition = before + n;
    return n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const bool stays = (origin == soBeginning && offset == FPosition) || (origin == soCurrent && offset == 0);
    if (stays && FPosition >= 0) return FPosition;
    FPosition = TFileStream::Seek(offset, origin);
    return FPosition;
  }

private:
  bool FOpenSizeStands = true;
  int64_t FPosition = 0; // -1 when not known
};

// The file opened for reading with other writers denied; none when there is no such file (or it
// is a folder). The open itself tells: only a refused one asks whether the file exists.
std::unique_ptr<TStream> OpenLocalFile(const std::string& fileName) {
  try {
    return std::make_unique<TLocalFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
  } catch (const EFOpenError&) {
    if (FileExists(fileName)) throw;
    return nullptr;
  }
}

} // namespace

// ---- TvxUploadItem ------------------------------------------------------------------------

// Where a run that compares the two sides wants the upload to go and what it should look like.
struct TvxUploadItem::TPublishTarget {
  std::string TemporaryName;
  int64_t RemoteTime = -1;
  std::shared_ptr<TvxPublishRunState> State;
};

TvxUploadItem::TvxUploadItem(TCollection* collection) : TvxInternetItem(collection) {
  // Made straight into a collection, the item was not complete when it joined it.
  if (Collection())
    if (TvxMultiUploader* control = GetControl()) control->ItemCreated(this);
}

TvxUploadItem::~TvxUploadItem() {
  // The threads' events reach this class's overrides: stop and wait while they still exist.
  DestroyingItem();
  FResponse.reset();
}

void TvxUploadItem::Assign(const TPersistent* source) {
  TvxInternetItem::Assign(source);
  if (const auto* other = dynamic_cast<const TvxUploadItem*>(source))
    FUseSimpleRequest = other->FUseSimpleRequest;
}

void TvxUploadItem::DefineProperties(TFiler& filer) {
  TvxInternetItem::DefineProperties(filer);
  filer.Boolean(
      "UseSimpleRequest", [this] { return FUseSimpleRequest; }, [this](bool v) { SetUseSimpleRequest(v); });
  // After UseHttpRequest, whose setter would otherwise pick the method.
  filer.String(
      "RequestMethod", [this] { return RequestMethod(); },
      [this](const std::string& v) { SetRequestMethod(v); });
}

TvxMultiUploader* TvxUploadItem::GetControl() const {
  if (const auto* list = dynamic_cast<const TvxUploadList*>(Collection())) return list->Uploader();
  return Collection() ? dynamic_cast<TvxMultiUploader*>(Collection()->GetOwner()) : nullptr;
}

bool TvxUploadItem::GetForceRemoteDir() const {
  const TvxMultiUploader* control = GetControl();
  return control && control->ForceRemoteDir();
}

void TvxUploadItem::SetUseHttpRequest(bool value) {
  TvxInternetItem::SetUseHttpRequest(value);
  if (!ControlLoading()) SetRequestMethod(RequestMethods[value ? 1 : 0]);
}

void TvxUploadItem::SetLocalFile(const std::string& value) {
  if (value == LocalFile()) return;
  TvxInternetItem::SetLocalFile(value);
  if (ControlLoading() || UseHttpRequest()) return;
  TvxUrlParser parser;
  SetURL(parser.ComposeFileUrl(URL(), LocalFile()));
}

TStream* TvxUploadItem::GetDataStream() {
  if (TStream* inUse = StreamInUse()) return inUse;
  if (FWalkedAs == TvxWalkedAs::EmptyFolder) return nullptr; // nothing to send
  if (UseHttpRequest() && HttpRequest())
    SetOwnDataStream(RequestBodyStream(*HttpRequest()));
  else if (std::unique_ptr<TStream> file = OpenLocalFile(LocalFile()))
    SetOwnDataStream(std::move(file));
  return StreamInUse();
}

bool TvxUploadItem::CanStart() {
  TStream* stream = GetDataStream();
  return !stream || IsSizeAcceptable(stream->Size());
}

std::unique_ptr<TvxCustomThreader> TvxUploadItem::CreateThreader(TStream* dataStream) {
  if (auto* file = dynamic_cast<TLocalFileStream*>(dataStream)) file->HandOver();
  auto threader = std::make_unique<TvxUploadThreader>(URL(), dataStream);
  if (FWalkedAs == TvxWalkedAs::EmptyFolder)
    threader->SetMakeFolderOnly(true);
  else if (!dataStream && FWalkedAs == TvxWalkedAs::File && !UseHttpRequest())
    threader->SetSourceRemoved(true);
  return threader;
}

void TvxUploadItem::Start() {
  // The item's own URL counts: a handler may have pointed it elsewhere than the run's.
  if (const std::string reason = UrlUnusableReason(URL()); !reason.empty()) throw EvxInternetError(reason, 0);
  if (FResponse && FResponse->Text) FResponse->Text->Clear();
  if (ResourceState().Count() == 0) {
    TStream* stream = GetDataStream();
    ResourceState().Init(stream ? stream->Size() : 0, 1);
  }
  TvxInternetItem::Start();
}

void TvxUploadItem::AssignThreaderParams(TvxCustomThreader* threader) {
  TvxInternetItem::AssignThreaderParams(threader);
  auto* upload = dynamic_cast<TvxUploadThreader*>(threader);
  if (!upload) return;
  upload->SetUseSimpleRequest(FUseSimpleRequest);
  if (TStream* stream = ResponseStream()) {
    upload->SetResponseStream(stream);
  } else {
    std::unique_ptr<TMemoryStream>& buffer = Response().Buffer;
    if (!buffer) buffer = std::make_unique<TMemoryStream>();
    upload->SetResponseStream(buffer.get());
  }
  upload->SetForceRemoteDir(GetForceRemoteDir());
  upload->SetRequestMethod(RequestMethod());
  if (const TvxMultiUploader* control = GetControl()) {
    upload->SetRemoteDirCache(control->RemoteDirCache());
    upload->SetMakeRemoteCollections(control->MakeRemoteCollections());
  }
  if (FPublishTarget) {
    upload->SetTemporaryName(FPublishTarget->TemporaryName);
    upload->SetRemoteTime(FPublishTarget->RemoteTime);
    upload->SetPublishRunState(FPublishTarget->State);
  }
}

void TvxUploadItem::SetPublishTarget(const std::string& temporaryName, int64_t remoteTime,
                                     std::shared_ptr<TvxPublishRunState> state) {
  FPublishTarget =
      std::make_unique<TPublishTarget>(TPublishTarget{temporaryName, remoteTime, std::move(state)});
}

const TStringList& TvxUploadItem::ResponseText() const {
  static const TStringList none;
  return FResponse && FResponse->Text ? *FResponse->Text : none;
}

TvxUploadItem::TResponse& TvxUploadItem::Response() {
  if (!FResponse) FResponse = std::make_unique<TResponse>();
  return *FResponse;
}

void TvxUploadItem::SetResponseStream(TStream* value) {
  if (value || FResponse) Response().Stream = value;
}

const std::string& TvxUploadItem::RequestMethod() const {
  static const std::string put = RequestMethods[0];
  return FRequestMethod ? *FRequestMethod : put;
}

void TvxUploadItem::SetRequestMethod(const std::string& value) {
  if (value == RequestMethods[0]) {
    FRequestMethod.reset();
    return;
  }
  TvxTextPool* pool = TextPool();
  FRequestMethod = pool && !value.empty() ? pool->Share(value) : std::make_shared<const std::string>(value);
}

void TvxUploadItem::ReleaseStreams() {
  if (!ResponseStream()) {
    const TvxMultiUploader* control = GetControl();
    const char replacement = control ? control->DefaultChar() : static_cast<char>(128);
    TMemoryStream* buffer = FResponse ? FResponse->Buffer.get() : nullptr;
    const std::string text = buffer ? StreamToText(*buffer, 0, replacement) : std::string();
    // An FTP upload brings no response text: most items then keep no list at all.
    if (!text.empty() || ResponseText().Count() > 0) {
      std::unique_ptr<TStringList>& lines = Response().Text;
      if (!lines) lines = std::make_unique<TStringList>();
      lines->SetText(text);
    }
  }
  TvxInternetItem::ReleaseStreams();
  if (FResponse) {
    FResponse->Buffer.reset();
    if (!FResponse->Stream && !FResponse->Text) FResponse.reset();
  }
}

// ---- TvxUploadList ------------------------------------------------------------------------

TvxUploadList::TvxUploadList(TvxMultiUploader* owner) : TCollection(owner), FUploader(owner) {}

TvxUploadItem* TvxUploadList::Add() {
  return static_cast<TvxUploadItem*>(TCollection::Add());
}

TvxUploadItem* TvxUploadList::Items(int index) const {
  return static_cast<TvxUploadItem*>(TCollection::Items(index));
}

std::unique_ptr<TCollectionItem> TvxUploadList::CreateItem() {
  return std::make_unique<TvxUploadItem>();
}

void TvxUploadList::Notify(TCollectionItem* item, TCollectionNotification action) {
  TCollection::Notify(item, action);
  // An item still under construction is no TvxInternetItem yet; its constructor reports it.
  if (action == cnAdded && FUploader)
    if (auto* internetItem = dynamic_cast<TvxInternetItem*>(item)) FUploader->ItemCreated(internetItem);
}

// ---- TvxMultiUploader ---------------------------------------------------------------------

using TFileIdentity = std::pair<dev_t, ino_t>;

// The folders on the path from the walk's top to the current one, by device and inode, so
// that a link back into one of them is not entered again.
struct TvxMultiUploader::TWalk {
  std::vector<TFileIdentity> Path;
  TPlannedRun* Run = nullptr;    // a run that compares the sides collects the files first
  std::string RealRoot;          // ending in "/"; empty while every link is followed
  std::set<TFileIdentity> Noted; // links and other entries reported already, by their own inode
  bool MakeEmptyFolders = false;
};

// One name of a folder as the walk found it.
struct TvxMultiUploader::TEntry {
  enum TKind { Gone, Unreadable, Dangling, Outside, Present } Kind = Gone;
  struct stat Target {}; // of what a link leads to
  TFileIdentity Own{};   // of the name itself, a link's own inode for a link
  std::string RealPath;  // of a link's target, with Outside
};

// A run that compares the two sides: the walk's files, the plan, and what the end of the run needs.
struct TvxMultiUploader::TPlannedRun {
  std::string RemoteUrl;
  std::string Destination; // decoded remote path, ending in "/"
  std::string LocalRoot;   // the local folder, ending in the path delimiter
  // The files the walk selected, relative to LocalRoot; their local names and URLs are made when
  // they are queued, and the list goes then: the items hold them from there on.
  std::vector<TvxLocalFile> Files;
  std::set<std::string> Folders;         // relative paths of the local folders walked
  std::vector<std::string> EmptyFolders; // relative paths, to be made remotely
  TvxPublishPlanner Planner;
  TvxPublishPlan Plan;
  bool Listed = false;
  bool TimesSettable = false;
  TvxPublishCompare Compare = pcSizeAndTime;
  bool Hashed = false;      // same-size files compared by the server's content hash
  bool ObjectStore = false; // an s3:// destination
  std::string ListError;
  // The listing's server unreachable or its login refused, with the run rule on: nothing starts.
  std::string Refusal;
  int32_t RefusalCode = 0;
  TvxRunCut RefusalKind = rcNone;
  std::vector<std::string> StaleRemoved;
  // What the listing left alone, said once the listing is done.
  std::vector<std::string> RejectedNames;
  std::vector<std::string> Aliases;
  bool DepthLimited = false;
  std::vector<TvxUploadItem*> Queued;
  std::vector<std::string> QueuedPaths; // their relative paths
  std::vector<int64_t> QueuedSizes;
  // The files the listing before the uploads showed: size and time by relative path.
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> ListedFiles;
  // Names the run wrote, also those the server chose: never deleted.
  std::vector<std::string> Written;
  bool LockTaken = false;
  std::string LockHolder; // another run's, when it holds the destination
  std::shared_ptr<TvxPublishRunState> State = std::make_shared<TvxPublishRunState>();
  bool Finished = false;
  std::atomic<bool> Stopped{false}; // set by Stop while the remote side's thread reads it

  std::string UrlOf(const std::string& relative) const {
    std::string url = RemoteUrl.empty() || RemoteUrl.back() == '/' ? RemoteUrl : RemoteUrl + '/';
    size_t from = 0;
    while (from <= relative.size()) {
      const size_t slash = std::min(relative.find('/', from), relative.size());
      url += TvxUrlSegmentEncoder::EncodeSegment(relative.substr(from, slash - from));
      if (slash < relative.size()) url += '/';
      from = slash + 1;
    }
    return url;
  }
};

TvxMultiUploader::TvxMultiUploader(TComponent* owner)
    : TvxMultiInternetControl(owner), FUploadList(std::make_unique<TvxUploadList>(this)),
      FRemoteDirCache(std::make_shared<TvxRemoteDirCache>()) {}

TvxMultiUploader::~TvxMultiUploader() {
  Destroying();
  // Stopping everything first keeps queued items from starting while the list is freed.
  StopAndWaitAll();
  FUploadList->Clear();
  FUploadList.reset();
}

void TvxMultiUploader::DefineProperties(TFiler& filer) {
  TvxMultiInternetControl::DefineProperties(filer);
  filer.Collection("UploadList", *FUploadList);
  filer.Boolean(
      "ForceRemoteDir", [this] { return FForceRemoteDir; }, [this](bool v) { SetForceRemoteDir(v); });
  filer.String(
      "PublishFileMask", [this] { return FPublishFileMask; },
      [this](const std::string& v) { SetPublishFileMask(v); });
  filer.Integer(
      "PublishFileAttr", [this] { return FPublishFileAttr; }, [this](int32_t v) { SetPublishFileAttr(v); });
  filer.Boolean(
      "PublishHiddenFolders", [this] { return FPublishHiddenFolders; },
      [this](bool v) { SetPublishHiddenFolders(v); });
  filer.Boolean(
      "PublishFollowLinks", [this] { return FPublishFollowLinks; },
      [this](bool v) { SetPublishFollowLinks(v); });
  filer.Boolean(
      "PublishEmptyFolders", [this] { return FPublishEmptyFolders; },
      [this](bool v) { SetPublishEmptyFolders(v); });
  filer.Boolean(
      "PublishSkipUnchanged", [this] { return FPublishSkipUnchanged; },
      [this](bool v) { SetPublishSkipUnchanged(v); });
  filer.Boolean(
      "PublishChecksum", [this] { return FPublishChecksum; }, [this](bool v) { SetPublishChecksum(v); });
  filer.Boolean(
      "PublishDelete", [this] { return FPublishDelete; }, [this](bool v) { SetPublishDelete(v); });
  filer.Integer(
      "PublishMaxDelete", [this] { return static_cast<int32_t>(FPublishMaxDelete); },
      [this](int32_t v) { SetPublishMaxDelete(v); });
  filer.Boolean(
      "PublishAtomic", [this] { return FPublishAtomic; }, [this](bool v) { SetPublishAtomic(v); });
  filer.Boolean(
      "MakeRemoteCollections", [this] { return FMakeRemoteCollections; },
      [this](bool v) { SetMakeRemoteCollections(v); });
}

void TvxMultiUploader::SetUploadList(const TvxUploadList& value) {
  FUploadList->Assign(&value);
}

TvxInternetItem* TvxMultiUploader::GetItem(int index) const {
  return FUploadList->Items(index);
}

int TvxMultiUploader::GetCount() const {
  return FUploadList ? FUploadList->Count() : 0;
}

void TvxMultiUploader::DoIsBusyChanged() {
  if (!IsBusy()) {
    FinishRun();
    FIsPublishing = false;
  }
  TvxMultiInternetControl::DoIsBusyChanged();
}

void TvxMultiUploader::DoStop(TvxInternetItem* item) {
  if (!item && FRun) FRun->Stopped = true;
  if (!item && FRemoteThreader) FRemoteThreader->Stop();
  TvxMultiInternetControl::DoStop(item);
}

void TvxMultiUploader::DoPrepareItemToPublish(TvxUploadItem* item, bool& canProceed, bool& handled) {
  if (OnPrepareItemToPublish) OnPrepareItemToPublish(this, item, canProceed, handled);
}

void TvxMultiUploader::Publish(const std::string& localFolder, const std::string& remoteUrl, bool isAsync) {
  if (FIsPublishing || IsBusy()) throw EvxInternetError(SvxOperationInProgress, vxErrorInProgress);
  FForceRemoteDir = true;
  FIsPublishing = true;
  try {
    FUploadList->Clear();
    FRemoteDirCache->Clear();              // the remote tree may have changed since the last run
    TvxHttpAuthorization::ForgetServers(); // and what its servers ask for
    FRun.reset();
    FUnchangedCount = FDeletedCount = FLocalErrorCount = FStoredElsewhereCount = 0;
    FDeleteRefused = FLockRefused = false;
    FFilter = std::make_unique<TvxPublishFilter>(FPublishFileMask, FPublishFileAttr, FPublishHiddenFolders,
                                                 FPublishFilterPatterns);
    if (ComparesSides()) {
      PlanRun(localFolder, remoteUrl);
    } else {
      WalkLocalFolder(nullptr, localFolder, remoteUrl);
      ReportUnmatchedPatterns();
    }
    const bool refused = FRun && !FRun->Refusal.empty() &&
                         RefuseRunBeforeStart(FRun->Refusal, FRun->RefusalCode, FRun->RefusalKind);
    if (FUploadList->Count() > 0 && !refused) Start(nullptr, isAsync);
  } catch (...) {
    if (!IsBusy()) FIsPublishing = false;
    throw;
  }
  // Nothing started (no file, or every start refused or failed): no idle transition will come.
  if (!IsBusy()) {
    FinishRun();
    FIsPublishing = false;
  }
}

void TvxMultiUploader::WalkLocalFolder(TPlannedRun* run, const std::string& localFolder,
                                       const std::string& remoteUrl) {
  TWalk walk;
  walk.Run = run;
  if (FPublishEmptyFolders) {
    // The worker makes folders through its FTP and SFTP folder steps; HTTP has none.
    TvxUrlParser parser;
    parser.Parse(remoteUrl);
    const TvxSchemeInfo* scheme = vxFindScheme(parser.Scheme());
    walk.MakeEmptyFolders = scheme && scheme->Service != INTERNET_SERVICE_HTTP;
  }
  if (!FPublishFollowLinks) {
    // Links are judged by where they really lead, so the top is taken by its real path too.
    const std::unique_ptr<char, decltype(&free)> real(
        realpath(localFolder.empty() ? "." : localFolder.c_str(), nullptr), &free);
    if (real) walk.RealRoot = IncludeTrailingPathDelimiter(real.get());
  }
  CollectFiles(walk, localFolder, remoteUrl, "");
}

void TvxMultiUploader::CollectFiles(TWalk& walk, const std::string& folder, const std::string& url,
                                    const std::string& relative) {
  const std::string local = folder.empty() || folder.back() == PathDelim ? folder : folder + PathDelim;
  const std::string remote = url.empty() || url.back() == '/' ? url : url + '/';

  TDirPtr dir(opendir(local.empty() ? "." : local.c_str()));
  if (!dir) {
    // A sub-folder that went since its folder was read holds nothing to publish; any other failure
    // would make a folder full of files look empty.
    if (relative.empty() || (errno != ENOENT && errno != ENOTDIR))
      LocalError("cannot read the local folder", local, errno);
    return;
  }
  struct stat self {};
  if (fstat(dirfd(dir.get()), &self) != 0) {
    LocalError("cannot read the local folder", local, errno);
    return;
  }
  const TFileIdentity identity{self.st_dev, self.st_ino};
  if (std::find(walk.Path.begin(), walk.Path.end(), identity) != walk.Path.end()) return;
  walk.Path.push_back(identity);

  // One pass over the folder: its matching files now, its sub-folders in the order found.
  std::vector<std::string> subFolders;
  bool empty = true;
  for (;;) {
    errno = 0;
    const dirent* found = readdir(dir.get());
    if (!found) {
      if (errno != 0) {
        LocalError("cannot read the local folder in full", local, errno);
        empty = false;
      }
      break;
    }
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    TEntry entry;
    const std::string full = local + name;
    const bool folderLike = StatEntry(walk, dirfd(dir.get()), *found, full, entry);
    const std::string path = relative + name;
    switch (entry.Kind) {
    case TEntry::Gone:
    case TEntry::Unreadable:
      continue;
    case TEntry::Dangling:
      if (FFilter->SelectsEntry(path, false)) LeaveOutOnce(walk, entry, full, "a link to nothing");
      continue;
    case TEntry::Outside:
      if (FFilter->SelectsEntry(path, folderLike))
        LeaveOutOnce(walk, entry, full, "a link to \"" + entry.RealPath + "\", outside the local folder");
      continue;
    case TEntry::Present:
      break;
    }
    const struct stat& st = entry.Target;
    if (S_ISDIR(st.st_mode)) {
      if (!FFilter->SelectsEntry(path, true)) continue;
      if (std::find(walk.Path.begin(), walk.Path.end(), TFileIdentity{st.st_dev, st.st_ino}) !=
          walk.Path.end()) {
        LeaveOutOnce(walk, entry, full, "it leads back into a folder it is in");
        continue;
      }
      subFolders.push_back(name);
      continue;
    }
    if (!FFilter->SelectsEntry(path, false)) continue;
    // Sockets, fifos and devices have no content to send (a fifo would block the open).
    if (!S_ISREG(st.st_mode)) {
      LeaveOutOnce(walk, entry, full, "neither a file nor a folder");
      continue;
    }
    if (walk.Run)
      walk.Run->Files.push_back(
          TvxLocalFile{path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
    else
      AddPublishItem(local + name, remote + TvxUrlSegmentEncoder::EncodeSegment(name),
                     static_cast<int64_t>(st.st_size));
  }
  dir.reset(); // deep trees must not keep a descriptor open per level
  if (empty && walk.MakeEmptyFolders && !relative.empty()) {
    if (walk.Run)
      walk.Run->EmptyFolders.push_back(relative.substr(0, relative.size() - 1));
    else
      AddPublishItem(local, remote, 0, TvxWalkedAs::EmptyFolder);
  }

  for (const std::string& name : subFolders) {
    if (walk.Run) walk.Run->Folders.insert(relative + name);
    CollectFiles(walk, local + name, remote + TvxUrlSegmentEncoder::EncodeSegment(name),
                 relative + name + "/");
  }
  walk.Path.pop_back();
}

// Fills entry for one name of a folder; true when it is (or leads to) a folder.
bool TvxMultiUploader::StatEntry(TWalk& walk, int folderFd, const dirent& found, const std::string& path,
                                 TEntry& entry) {
  bool link = found.d_type == DT_LNK;
  if (link || found.d_type == DT_UNKNOWN) {
    struct stat own {};
    if (fstatat(folderFd, found.d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error != ENOENT) LocalError("cannot read", path, error);
      entry.Kind = error == ENOENT ? TEntry::Gone : TEntry::Unreadable;
      return false;
    }
    entry.Own = {own.st_dev, own.st_ino};
    link = S_ISLNK(own.st_mode);
    if (!link) entry.Target = own; // what the folder did not tell, asked once
  }
  if ((link || found.d_type != DT_UNKNOWN) && fstatat(folderFd, found.d_name, &entry.Target, 0) != 0) {
    const int error = errno;
    // A link to nothing is the tree's own; a name gone since the folder was read is no error; a
    // loop of links or a refusal is.
    if (error == ENOENT) {
      entry.Kind = link ? TEntry::Dangling : TEntry::Gone;
      return false;
    }
    LocalError("cannot read", path, error);
    entry.Kind = TEntry::Unreadable;
    return false;
  }
  if (!link) entry.Own = {entry.Target.st_dev, entry.Target.st_ino};
  entry.Kind = TEntry::Present;
  const bool folderLike = S_ISDIR(entry.Target.st_mode);
  if (!link || walk.RealRoot.empty()) return folderLike;
  const std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) {
    const int error = errno;
    if (error != ENOENT) LocalError("cannot read", path, error);
    entry.Kind = error == ENOENT ? TEntry::Gone : TEntry::Unreadable;
    return false;
  }
  entry.RealPath = real.get();
  if (IncludeTrailingPathDelimiter(entry.RealPath).starts_with(walk.RealRoot)) return folderLike;
  entry.Kind = TEntry::Outside;
  return folderLike;
}

void TvxMultiUploader::LeaveOutOnce(TWalk& walk, const TEntry& entry, const std::string& path,
                                    const std::string& why) {
  if (!walk.Noted.insert(entry.Own).second) return;
  std::string text = "leaves out \"";
  text.append(path).append("\": ").append(why);
  Report(prNotice, "", text);
}

void TvxMultiUploader::LocalError(const std::string& what, const std::string& path, int error) {
  ++FLocalErrorCount;
  std::string text = what;
  text.append(" \"").append(path).append("\": ").append(SysErrorMessage(error));
  Report(prNotice, "", text);
}

void TvxMultiUploader::ReportUnmatchedPatterns() {
  for (const std::string& pattern : FFilter->UnmatchedPatterns())
    Report(prNotice, "", "the pattern \"" + pattern + "\" matches nothing");
}

TvxUploadItem* TvxMultiUploader::AddPublishItem(const std::string& localFile, const std::string& remoteUrl,
                                                int64_t size, TvxWalkedAs walkedAs) {
  TvxUploadItem* item = FUploadList->Add();
  item->SetWalkedAs(walkedAs);
  item->SetLocalFile(localFile);
  item->SetURL(remoteUrl);
  item->SetRequestMethod(FPublishRequestMethod);
  bool canProceed = true;
  bool handled = false;
  {
    // Known to the handler only while it runs, also when it raises.
    const TAtScopeExit forget([this] { FPreparedFileSize = -1; });
    FPreparedFileSize = size;
    DoPrepareItemToPublish(item, canProceed, handled);
  }
  if (canProceed) return item;
  FUploadList->Delete(item->Index());
  return nullptr;
}

bool TvxMultiUploader::IsRunLoginRefusal(int32_t code) const {
  // A certificate or host key the remote side could not ask about is left to the uploads, which can.
  // An object store's refused key pair or missing bucket is refused for every request alike.
  if (code == static_cast<int32_t>(ERROR_INTERNET_INCORRECT_PASSWORD) ||
      code == static_cast<int32_t>(ERROR_INTERNET_S3_KEY_REFUSED) ||
      code == static_cast<int32_t>(ERROR_INTERNET_S3_NO_BUCKET))
    return true;
  if (code != 401) return false; // answered with the run's account, if it has one
  if (!FPublishUserName.empty() || !FPublishPassword.empty()) return true;
  TvxUrlParser parser;
  parser.Parse(FRun->RemoteUrl);
  return !parser.User().empty() || !parser.Password().empty();
}

void TvxMultiUploader::Report(TvxPublishReport kind, const std::string& url, const std::string& text) {
  if (OnPublishReport) OnPublishReport(this, kind, url, text);
}

// ---- Publishing by comparing the two sides ----

void TvxMultiUploader::PlanRun(const std::string& localFolder, const std::string& remoteUrl) {
  FRun = std::make_unique<TPlannedRun>();
  TPlannedRun& run = *FRun;
  run.RemoteUrl = remoteUrl;
  run.LocalRoot =
      localFolder.empty() || localFolder.back() == PathDelim ? localFolder : localFolder + PathDelim;
  TvxUrlParser parser;
  parser.Parse(remoteUrl);
  run.Destination = vxRemotePathOf(parser);
  if (!run.Destination.empty() && run.Destination.back() != '/')
    run.Destination += '/'; // "": FTP login folder
  const TvxSchemeInfo* scheme = vxFindScheme(parser.Scheme());
  // A stored object is never seen half-written: an object store needs no temporaries.
  run.ObjectStore = scheme && scheme->Service == INTERNET_SERVICE_S3;
  run.Planner.SetDelete(FPublishDelete);
  const TvxPublishFilter* const filter = FFilter.get();
  run.Planner.SetSelection(
      [filter](std::string_view path, bool isFolder) { return filter->SelectsForDeletion(path, isFolder); });
  run.Planner.SetMaxDelete(FPublishMaxDelete);
  // A temporary newer than this may belong to a run under way elsewhere. The listing's times are the
  // server's, whose clock may differ from ours by a little.
  run.Planner.SetTemporaryCutoff(static_cast<int64_t>(std::time(nullptr)) - kTemporaryGraceSeconds);
  ListAndPlan([&] {
    WalkLocalFolder(&run, localFolder, remoteUrl);
    // A folder that could not be read would look empty, and everything below it extraneous.
    if (FLocalErrorCount > 0 && FPublishDelete) {
      run.Planner.SetDelete(false);
      FDeleteRefused = true;
      Report(prNotice, run.RemoteUrl,
             "not deleting extraneous files: the local folder could not be read in full");
    }
  });
  ReportUnmatchedPatterns();
  // A stop while listing queues nothing, and a run refused by another's lock neither.
  if (!run.Stopped.load() && run.LockHolder.empty()) QueuePlannedFiles();
}

bool TvxMultiUploader::RunOnRemoteSide(const std::function<void(TvxRemoteSide*)>& work, std::string& error,
                                       const std::function<void()>& meanwhile, int32_t* errorCode) {
  // The URL is parsed and given the run's account here, not in a URL-parsing event: the thread then
  // logs in without waiting for this one, which may still be walking the local tree.
  TvxUrlParser parser;
  parser.Parse(FRun->RemoteUrl);
  if (parser.User().empty()) parser.SetUser(FPublishUserName);
  if (parser.Password().empty() && parser.User() == FPublishUserName) parser.SetPassword(FPublishPassword);
  const std::string url = parser.BuildUrl();
  auto threader = std::make_unique<TvxRemoteSideThreader>(url.empty() ? FRun->RemoteUrl : url, work);
  if (!url.empty()) threader->AssignUrlParser(parser); // the account as set, never re-read from a URL
  AssignControlSettings(threader.get());
  threader->SetDoNotGetResourceInfo(true);
  threader->SetFreeOnTerminate(false);
  threader->SetRequestMethod(FPublishRequestMethod);
  if (StopOnFatalErrors()) {
    // A refused login is refused again: its tries would only delay the run's end.
    threader->OnAttemptFailed = [this](TvxCustomThreader*, const std::string&, int32_t code, bool& retry) {
      if (IsRunLoginRefusal(code)) retry = false;
    };
  }
  FRemoteThreader = threader.get();
  struct TForget {
    TvxRemoteSideThreader*& Pointer;
    ~TForget() { Pointer = nullptr; }
  } forget{FRemoteThreader};
  threader->Start();
  try {
    if (meanwhile) meanwhile();
  } catch (...) {
    threader->Stop();
    threader->WaitForEnd();
    throw;
  }
  threader->WaitForEnd();
  error = threader->ErrorText();
  if (errorCode) *errorCode = threader->ErrorCode();
  return threader->Worked() && threader->Status() != psFailed && threader->Status() != psTerminated;
}

void TvxMultiUploader::ListAndPlan(const std::function<void()>& walkLocal) {
  TPlannedRun& run = *FRun;
  const std::vector<TvxLocalFile>& local = run.Files;
  // The remote side's work reads the walk's results: it waits for them once logged in.
  std::latch walked(1);
  const auto walk = [&] {
    struct TCountDown {
      std::latch& Latch;
      ~TCountDown() { Latch.count_down(); }
    } done{walked};
    walkLocal();
  };
  const bool dryRun = FPublishDryRun;
  const bool everyFolder = FPublishDelete;
  const bool checksum = FPublishSkipUnchanged && FPublishChecksum;
  const bool locks = !dryRun && (FPublishDelete || FPublishAtomic); // what a second run must not meet
  // On the remote side's thread: list, choose the rule, plan, probe what the listing left open,
  // remove what a crashed run left behind.
  auto work = [&run, &local, &walked, dryRun, everyFolder, checksum, locks](TvxRemoteSide* side) {
    walked.wait();
    if (!side) return;
    TvxRemoteTreeLister lister(*side, run.Destination);
    TvxRemoteTree tree;
    const auto stopped = [&run] { return run.Stopped.load(); };
    const bool listed = lister.List(run.Folders, everyFolder, stopped, tree);
    run.RejectedNames = lister.RejectedNames();
    run.Aliases = lister.Aliases();
    run.DepthLimited = lister.DepthLimited();
    if (!listed) {
      run.ListError = side->ErrorText();
      return;
    }
    run.Listed = true;
    run.TimesSettable = side->CanSetTimes();
    run.Compare = run.TimesSettable ? pcSizeAndTime : side->CompareWithoutTimes();
    run.Planner.SetCompare(run.Compare);
    // A store that keeps content digests (and no times) is compared by content whatever was asked.
    run.Hashed = (checksum || run.Compare == pcChecksum) && side->CanHashFiles();
    if (run.Hashed) {
      run.Planner.SetCompare(pcChecksum);
      run.Planner.SetContentCheck(
          [&run, side, dryRun](const TvxLocalFile& file, const TvxRemoteEntry& entry) {
            std::string remote;
            const std::string path = run.Destination + file.Path;
            if (!side->HashFile(path, remote)) return false;
            const std::string ours = LocalFileHash(run.LocalRoot + file.Path, remote);
            if (ours.empty() || ours != remote) return false;
            // The same content under another time gets the local time, or a run that compares times would
            // send it again.
            const bool sameTime =
                entry.HasTime() && file.MTime >= entry.MTime && file.MTime - entry.MTime < entry.Precision;
            if (run.TimesSettable && !sameTime && !dryRun) side->SetTime(path, file.MTime);
            return true;
          });
    }
    run.Plan = run.Planner.Plan(local, tree, run.Folders);
    for (const auto& [folder, listing] : tree)
      for (const TvxRemoteEntry& entry : listing.Entries)
        if (entry.Kind == ekFile)
          run.ListedFiles.emplace(folder.empty() ? entry.Name : folder + "/" + entry.Name,
                                  std::pair{entry.Size, entry.MTime});
    for (const TvxLocalFile& file : run.Plan.Probe) {
      TvxRemoteEntry entry;
      const bool same = side->ProbeFile(lister.RemotePath(file.Path), entry) && entry.Kind == ekFile &&
                        run.Planner.IsUnchanged(file, entry);
      (same ? run.Plan.Unchanged : run.Plan.Uploads).push_back(file);
    }
    run.Plan.Probe.clear();
    if (locks) {
      const TvxRunLockResult lock =
          TakeRunLock(*side, run.Destination, static_cast<int64_t>(std::time(nullptr)), run.LockHolder);
      run.LockTaken = lock == rlTaken;
      if (lock == rlHeld) return;
    }
    if (dryRun || run.Plan.ExceedsMaxDelete()) return;
    for (const std::string& temporary : run.Plan.StaleTemporaries)
      if (side->DeleteFile(lister.RemotePath(temporary))) run.StaleRemoved.push_back(temporary);
  };
  std::string error;
  int32_t errorCode = 0;
  const bool worked = RunOnRemoteSide(work, error, walk, &errorCode);
  const bool unreachable = errorCode == static_cast<int32_t>(ERROR_INTERNET_NAME_NOT_RESOLVED) ||
                           errorCode == static_cast<int32_t>(ERROR_INTERNET_CANNOT_CONNECT);
  if (!worked && StopOnFatalErrors() && (unreachable || IsRunLoginRefusal(errorCode))) {
    // Every upload would connect and log in the same way, and fail the same way.
    run.Refusal = error;
    run.RefusalCode = errorCode;
    run.RefusalKind = unreachable ? rcUnreachable : rcLoginRefused;
    run.Plan = run.Planner.Plan(local, {});
    return;
  }
  if (!run.Listed) {
    const std::string reason = !worked ? error : !run.ListError.empty() ? run.ListError : "no listing";
    // With deleting asked for, the one line says why nothing goes: what is extraneous needs a listing.
    Report(prNotice, run.RemoteUrl,
           "cannot list the destination (" + reason + "): every file is uploaded" +
               (FPublishDelete
                    ? ", and nothing is deleted, since without a listing nothing is known to be extraneous"
                    : ""));
    run.Plan = run.Planner.Plan(local, {});
    return;
  }
  if (!run.LockHolder.empty()) {
    FLockRefused = true;
    FDeleteRefused = FPublishDelete;
    Report(prNotice, run.RemoteUrl,
           "refused: another run is publishing to this destination (" + run.LockHolder + ", its lock in " +
               ".vxpublish/); a run that deletes or renames starts once that one ended, or once its lock is "
               "an hour old");
    return;
  }
  ReportListingLimits();
  for (const std::string& temporary : run.StaleRemoved) {
    ++FDeletedCount;
    Report(prDeleted, run.UrlOf(temporary));
  }
  if (FPublishSkipUnchanged && FPublishChecksum && !run.Hashed)
    Report(prNotice, run.RemoteUrl, "the server offers no content hash: files are compared by size and time");
  if (!run.TimesSettable && FPublishSkipUnchanged && !run.Hashed)
    Report(prNotice, run.RemoteUrl,
           run.Compare == pcSizeNotOlder
               ? "the server cannot set file times: files are compared by size and a remote time not older "
                 "than the local one"
               : "the server cannot set file times: files are compared by size only");
  if (run.Plan.ExceedsMaxDelete()) {
    const size_t due =
        run.Plan.StaleTemporaries.size() +
        (FPublishDelete ? run.Plan.ExtraneousFiles.size() + run.Plan.ExtraneousFolders.size() : 0);
    Report(prNotice, run.RemoteUrl,
           "not deleting extraneous files: " + std::to_string(due) + " deletions (leftover temporaries " +
               "included) exceed the limit of " + std::to_string(FPublishMaxDelete));
  }
}

void TvxMultiUploader::ReportListingLimits() {
  const TPlannedRun& run = *FRun;
  if (!run.RejectedNames.empty())
    Report(prNotice, run.RemoteUrl,
           "left alone: " + std::to_string(run.RejectedNames.size()) +
               " remote name(s) that no path of the run may hold (\"/\", \"\\\", \".\", \"..\" or a control "
               "character): " +
               SomeNames(run.RejectedNames));
  if (!run.Aliases.empty())
    Report(prNotice, run.RemoteUrl,
           "not listed into, nothing below them deleted: remote folder(s) showing what another listed folder "
           "shows (a link): " +
               SomeNames(run.Aliases));
  if (run.DepthLimited)
    Report(prNotice, run.RemoteUrl,
           "remote folders deeper than the local tree were not listed: nothing below them is deleted");
  if (!run.Plan.FoldedTwins.empty())
    Report(prNotice, run.RemoteUrl,
           "kept: " + std::to_string(run.Plan.FoldedTwins.size()) +
               " remote name(s) equal to local ones but for letter case or Unicode form (extra files on a "
               "server that tells them apart): " +
               SomeNames(run.Plan.FoldedTwins));
}

void TvxMultiUploader::QueuePlannedFiles() {
  TPlannedRun& run = *FRun;
  std::unordered_set<std::string_view> unchanged; // views into the plan, which outlives the loop
  if (FPublishSkipUnchanged)
    for (const TvxLocalFile& file : run.Plan.Unchanged)
      unchanged.insert(file.Path);
  // In the walk's order, whatever order the plan lists them in.
  for (const TvxLocalFile& file : run.Files) {
    if (unchanged.count(file.Path)) {
      ++FUnchangedCount;
      Report(prUnchanged, run.UrlOf(file.Path));
      continue;
    }
    TvxUploadItem* item = AddPublishItem(run.LocalRoot + file.Path, run.UrlOf(file.Path), file.Size);
    if (!item) continue;
    const size_t slash = file.Path.rfind('/');
    const std::string name = slash == std::string::npos ? file.Path : file.Path.substr(slash + 1);
    item->SetPublishTarget(FPublishAtomic && !run.ObjectStore ? TvxPublishPlanner::TemporaryName(name) : "",
                           run.Listed && run.TimesSettable ? file.MTime : -1, run.State);
    run.Queued.push_back(item);
    run.QueuedPaths.push_back(file.Path);
    run.QueuedSizes.push_back(file.Size);
  }
  for (const std::string& folder : run.EmptyFolders)
    AddPublishItem(run.LocalRoot + folder + PathDelim, run.UrlOf(folder) + '/', 0, TvxWalkedAs::EmptyFolder);
  // From here on the items hold the files; the end of the run needs only the deletions.
  std::vector<TvxLocalFile>().swap(run.Files);
  std::vector<TvxLocalFile>().swap(run.Plan.Uploads);
  std::vector<TvxLocalFile>().swap(run.Plan.Unchanged);
}

void TvxMultiUploader::FinishRun() {
  if (!FRun || FRun->Finished) return;
  TPlannedRun& run = *FRun;
  run.Finished = true;
  if (!run.Refusal.empty()) return;    // nothing was started, and the server would refuse again
  if (!run.LockHolder.empty()) return; // nothing was done
  FinishWork();
  if (run.LockTaken) {
    std::string error;
    const bool released = RunOnRemoteSide(
        [&](TvxRemoteSide* side) {
          if (side && !ReleaseRunLock(*side, run.Destination)) error = side->ErrorText();
        },
        error);
    if (!released || !error.empty())
      Report(prNotice, run.RemoteUrl, "could not remove this run's lock " + RunLockPath() + ": " + error);
  }
}

void TvxMultiUploader::FinishWork() {
  TPlannedRun& run = *FRun;
  if (run.TimesSettable && run.State->TimesUnsettable.load())
    Report(prNotice, run.RemoteUrl, "the server set no file time: the next run compares by size only");
  // The temporaries of the uploads that did not end well (failed, stopped, never started).
  std::vector<std::string> temporaries;
  std::vector<size_t> uploaded;
  int failed = run.Stopped.load() ? 1 : 0;
  for (size_t i = 0; i < run.Queued.size(); ++i) {
    const TvxProcessStatus status = run.Queued[i]->Status();
    if (status == psSuccess || status == psErrors) {
      uploaded.push_back(i);
      continue;
    }
    ++failed;
    if (FPublishAtomic && !run.ObjectStore)
      temporaries.push_back(TvxPublishPlanner::TemporaryPath(run.QueuedPaths[i]));
  }
  // What the server stored is known only from a listing after the uploads.
  bool storedKnown = true;
  if (!FPublishDryRun && run.Listed && !uploaded.empty()) storedKnown = CheckStoredNames(uploaded);
  failed += static_cast<int>(FStoredElsewhereCount);
  TvxDeletions deletions;
  if (FPublishDelete && run.Listed && !storedKnown) {
    FDeleteRefused = true;
    Report(prNotice, run.RemoteUrl,
           "not deleting extraneous files: the folders written to could not be listed after the uploads, so "
           "what the server stored there is not known");
  } else if (FPublishDelete && run.Listed) {
    deletions = run.Plan.Deletions(failed > 0, run.Written);
    KeepEmptyFolders(deletions.Folders);
    if (deletions.Verdict == dvUploadsFailed) {
      FDeleteRefused = true;
      Report(prNotice, run.RemoteUrl, "not deleting extraneous files: not every upload succeeded");
    } else if (deletions.Verdict == dvTooMany) {
      FDeleteRefused = true; // said before the uploads
    }
  } else if (FPublishDelete) {
    FDeleteRefused = true;
  }
  if (FPublishDryRun) {
    if (!run.Plan.ExceedsMaxDelete())
      for (const std::string& path : run.Plan.StaleTemporaries)
        Report(prWouldDelete, run.UrlOf(path));
    for (const std::string& path : deletions.Files)
      Report(prWouldDelete, run.UrlOf(path));
    for (const std::string& path : deletions.Folders)
      Report(prWouldDelete, run.UrlOf(path) + "/");
    return;
  }
  if (!temporaries.empty() || !deletions.Files.empty() || !deletions.Folders.empty())
    RemoveAfterRun(temporaries, deletions);
}

void TvxMultiUploader::KeepEmptyFolders(std::vector<std::string>& folders) const {
  // The planner knows the local folders by their files: an empty one this run made remotely, and the
  // folders above it, look gone to it.
  if (FRun->EmptyFolders.empty()) return;
  std::set<std::string_view> kept;
  for (const std::string& empty : FRun->EmptyFolders)
    for (std::string_view folder = empty;;) {
      kept.insert(folder);
      const size_t slash = folder.rfind('/');
      if (slash == std::string_view::npos) break;
      folder = folder.substr(0, slash);
    }
  std::erase_if(folders, [&kept](const std::string& folder) { return kept.contains(folder); });
}

void TvxMultiUploader::RemoveAfterRun(const std::vector<std::string>& temporaries,
                                      const TvxDeletions& deletions) {
  TPlannedRun& run = *FRun;
  run.Stopped = false; // a stopped run still cleans up its temporaries; it deletes nothing else
  struct TOutcome {
    std::string Url;
    std::string Error; // "" when deleted
  };
  std::vector<TOutcome> outcomes;
  auto work = [&](TvxRemoteSide* side) {
    if (!side) return;
    TvxRemoteTreeLister paths(*side, run.Destination);
    const auto remotePaths = [&paths](const std::vector<std::string>& relative) {
      std::vector<std::string> remote;
      remote.reserve(relative.size());
      for (const std::string& path : relative)
        remote.push_back(paths.RemotePath(path));
      return remote;
    };
    std::vector<std::string> errors;
    side->DeleteFiles(remotePaths(temporaries), errors); // they may never have been made
    side->DeleteFiles(remotePaths(deletions.Files), errors);
    for (size_t i = 0; i < deletions.Files.size(); ++i)
      outcomes.push_back({run.UrlOf(deletions.Files[i]), i < errors.size() ? errors[i] : "not deleted"});
    for (const std::string& folder : deletions.Folders) {
      const bool removed = side->RemoveFolder(paths.RemotePath(folder));
      outcomes.push_back({run.UrlOf(folder) + "/", removed ? "" : side->ErrorText()});
    }
  };
  std::string error;
  const bool worked = RunOnRemoteSide(work, error);
  if (!worked && !deletions.Files.empty()) {
    FDeleteRefused = true;
    Report(prNotice, run.RemoteUrl, "cannot delete extraneous files: " + error);
  }
  for (const TOutcome& outcome : outcomes) {
    if (outcome.Error.empty()) {
      ++FDeletedCount;
      Report(prDeleted, outcome.Url);
    } else {
      FDeleteRefused = true;
      Report(prDeleteFailed, outcome.Url, outcome.Error);
    }
  }
}

namespace {

std::string StoredNameText(const std::vector<std::string>& stored) {
  if (stored.empty()) return "the server does not show the file after its upload";
  if (stored.size() == 1) return "the server stored the file as \"" + stored[0] + "\"";
  std::string text = "the server stored the file under another name (one of";
  for (const std::string& name : stored)
    text += " \"" + name + "\"";
  return text + ")";
}

} // namespace

bool TvxMultiUploader::CheckStoredNames(const std::vector<size_t>& uploaded) {
  TPlannedRun& run = *FRun;
  std::map<std::string, std::vector<size_t>> byFolder;
  for (const size_t i : uploaded)
    byFolder[std::string(RelativeFolderOf(run.QueuedPaths[i]))].push_back(i);
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> queuedNames; // by folder
  for (const std::string& path : run.QueuedPaths)
    queuedNames[RelativeFolderOf(path)].insert(RelativeNameOf(path));
  struct TStoredElsewhere {
    size_t Index;
    std::vector<std::string> Names;
  };
  std::vector<TStoredElsewhere> elsewhere;
  bool allListed = true;
  auto work = [&](TvxRemoteSide* side) {
    if (!side) {
      allListed = false;
      return;
    }
    TvxRemoteTreeLister paths(*side, run.Destination);
    // A store lists everything below a folder at once and answers for the folders below from that.
    if (run.ObjectStore && byFolder.size() > 1) {
      TvxRemoteFolder whole;
      side->ListFolder(paths.RemotePath(""), whole);
    }
    for (const auto& [folder, indexes] : byFolder) {
      TvxRemoteFolder listing;
      if (side->ListFolder(paths.RemotePath(folder), listing) != lrListed) {
        allListed = false;
        continue;
      }
      std::unordered_set<std::string> present; // a server that folds case shows the name it had
      for (const TvxRemoteEntry& entry : listing.Entries)
        present.insert(NameFoldKey(entry.Name));
      const std::unordered_set<std::string_view>& ours = queuedNames[folder];
      for (const size_t i : indexes) {
        if (present.contains(NameFoldKey(RelativeNameOf(run.QueuedPaths[i])))) continue;
        // The stored copy: a file new or changed since the listing before, of the size sent, that is
        // none of the run's own names.
        TStoredElsewhere stored{i, {}};
        for (const TvxRemoteEntry& entry : listing.Entries) {
          if (entry.Kind != ekFile || ours.contains(entry.Name)) continue;
          if (entry.Size >= 0 && entry.Size != run.QueuedSizes[i]) continue;
          const std::string path = folder.empty() ? entry.Name : folder + "/" + entry.Name;
          const auto before = run.ListedFiles.find(path);
          if (before != run.ListedFiles.end() && before->second == std::pair{entry.Size, entry.MTime})
            continue;
          stored.Names.push_back(entry.Name);
          run.Written.push_back(path);
        }
        elsewhere.push_back(std::move(stored));
      }
    }
  };
  std::string error;
  if (!RunOnRemoteSide(work, error)) allListed = false;
  for (const TStoredElsewhere& stored : elsewhere) {
    ++FStoredElsewhereCount;
    Report(prStoredElsewhere, run.UrlOf(run.QueuedPaths[stored.Index]), StoredNameText(stored.Names));
  }
  return allListed;
}
