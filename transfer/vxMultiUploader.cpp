#include "transfer/vxMultiUploader.h"

#include "base/vxPropStream.h"
#include "base/vxStream.h"
#include "base/vxSysUtils.h"
#include "transfer/vxDC.h"
#include "transfer/vxDCUtils.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include "http/vxHttpRequest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The methods an HTTP upload uses, indexed by UseHttpRequest.
constexpr const char* RequestMethods[2] = {"PUT", "POST"};

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using TDirPtr = std::unique_ptr<DIR, TDirCloser>;

std::unique_ptr<TStream> RequestBodyStream(TvxHttpRequest& request) {
  return std::unique_ptr<TStream>(request.GetRequestStream());
}

} // namespace

// ---- TvxUploadItem ------------------------------------------------------------------------

TvxUploadItem::TvxUploadItem(TCollection* collection)
    : TvxInternetItem(collection), FResponseText(std::make_unique<TStringList>()) {
  // Made straight into a collection, the item was not complete when it joined it.
  if (Collection())
    if (TvxMultiUploader* control = GetControl()) control->ItemCreated(this);
}

TvxUploadItem::~TvxUploadItem() {
  // The threads' events reach this class's overrides: stop and wait while they still exist.
  DestroyingItem();
  FResponseBuffer.reset();
  FResponseText.reset();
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
      "RequestMethod", [this] { return FRequestMethod; },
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
  if (!ControlLoading()) FRequestMethod = RequestMethods[value ? 1 : 0];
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
  if (UseHttpRequest() && HttpRequest())
    SetOwnDataStream(RequestBodyStream(*HttpRequest()));
  else if (FileExists(LocalFile()))
    SetOwnDataStream(std::make_unique<TFileStream>(LocalFile(), fmOpenRead | fmShareDenyWrite));
  return StreamInUse();
}

bool TvxUploadItem::CanStart() {
  TStream* stream = GetDataStream();
  return !stream || IsSizeAcceptable(stream->Size());
}

std::unique_ptr<TvxCustomThreader> TvxUploadItem::CreateThreader(TStream* dataStream) {
  return std::make_unique<TvxUploadThreader>(URL(), dataStream);
}

void TvxUploadItem::Start() {
  // The item's own URL counts: a handler may have pointed it elsewhere than the run's.
  if (const std::string reason = UrlUnusableReason(URL()); !reason.empty()) throw EvxInternetError(reason, 0);
  FResponseText->Clear();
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
  if (FResponseStream) {
    upload->SetResponseStream(FResponseStream);
  } else {
    if (!FResponseBuffer) FResponseBuffer = std::make_unique<TMemoryStream>();
    upload->SetResponseStream(FResponseBuffer.get());
  }
  upload->SetForceRemoteDir(GetForceRemoteDir());
  upload->SetRequestMethod(FRequestMethod);
  if (const TvxMultiUploader* control = GetControl()) upload->SetRemoteDirCache(control->RemoteDirCache());
}

void TvxUploadItem::ReleaseStreams() {
  if (!FResponseStream) {
    const TvxMultiUploader* control = GetControl();
    const char replacement = control ? control->DefaultChar() : static_cast<char>(128);
    FResponseText->SetText(FResponseBuffer ? StreamToText(*FResponseBuffer, 0, replacement) : std::string());
  }
  TvxInternetItem::ReleaseStreams();
  FResponseBuffer.reset();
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

// The folders on the path from the walk's top to the current one, by device and inode, so
// that a link back into one of them is not entered again.
struct TvxMultiUploader::TWalk {
  std::vector<std::pair<dev_t, ino_t>> Path;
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
  if (!IsBusy()) FIsPublishing = false;
  TvxMultiInternetControl::DoIsBusyChanged();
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
    FRemoteDirCache->Clear(); // the remote tree may have changed since the last run
    TWalk walk;
    CollectFiles(walk, localFolder, remoteUrl);
    if (FUploadList->Count() > 0) Start(nullptr, isAsync);
  } catch (...) {
    if (!IsBusy()) FIsPublishing = false;
    throw;
  }
  // Nothing started (no file, or every start refused or failed): no idle transition will come.
  if (!IsBusy()) FIsPublishing = false;
}

void TvxMultiUploader::CollectFiles(TWalk& walk, const std::string& folder, const std::string& url) {
  const std::string local = folder.empty() || folder.back() == PathDelim ? folder : folder + PathDelim;
  const std::string remote = url.empty() || url.back() == '/' ? url : url + '/';

  TDirPtr dir(opendir(local.empty() ? "." : local.c_str()));
  if (!dir) return; // a folder that does not exist contributes nothing
  struct stat self {};
  if (fstat(dirfd(dir.get()), &self) != 0) return;
  const std::pair<dev_t, ino_t> identity{self.st_dev, self.st_ino};
  if (std::find(walk.Path.begin(), walk.Path.end(), identity) != walk.Path.end()) return;
  walk.Path.push_back(identity);

  // One pass over the folder: its matching files now, its sub-folders in the order found.
  const int fileAttr = FPublishFileAttr & ~faDirectory;
  const bool enterFolders = (FPublishFileAttr & faDirectory) != 0;
  std::vector<std::string> subFolders;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue; // dangling link, or gone
    const bool hidden = name.front() == '.';
    if (S_ISDIR(st.st_mode)) {
      // The folder pass asks for directories alone: hidden folders are never entered.
      if (enterFolders && !hidden) subFolders.push_back(name);
      continue;
    }
    // Sockets, fifos and devices have no content to send (a fifo would block the open).
    if (!S_ISREG(st.st_mode)) continue;
    if (hidden && (fileAttr & faHidden) == 0) continue;
    if (!MatchesMask(name, FPublishFileMask)) continue;
    AddPublishItem(local + name, remote + TvxUrlSegmentEncoder::EncodeSegment(name));
  }
  dir.reset(); // deep trees must not keep a descriptor open per level

  for (const std::string& name : subFolders)
    CollectFiles(walk, local + name, remote + TvxUrlSegmentEncoder::EncodeSegment(name));
  walk.Path.pop_back();
}

void TvxMultiUploader::AddPublishItem(const std::string& localFile, const std::string& remoteUrl) {
  TvxUploadItem* item = FUploadList->Add();
  item->SetLocalFile(localFile);
  item->SetURL(remoteUrl);
  bool canProceed = true;
  bool handled = false;
  DoPrepareItemToPublish(item, canProceed, handled);
  if (!canProceed) FUploadList->Delete(item->Index());
}
