#pragma once
// The multi-item control that uploads: its items send a local file (or a caller's stream, or
// an HTTP request body) to their URL, and Publish walks a local folder tree and uploads every
// matching file to the same relative place under a remote directory.

#include "transfer/vxMultiDC.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TMemoryStream;
class TvxRemoteDirCache;
class TvxUploadItem;
class TvxUploadList;

class TvxMultiUploader : public TvxMultiInternetControl {
public:
  using TPrepareItemToPublishEvent =
      std::function<void(TvxMultiUploader* sender, TvxUploadItem* item, bool& canProceed, bool& handled)>;

  explicit TvxMultiUploader(TComponent* owner = nullptr);
  // Stops every item, waits for the running ones, then frees the items.
  ~TvxMultiUploader() override;

  TvxUploadList& UploadList() { return *FUploadList; }
  const TvxUploadList& UploadList() const { return *FUploadList; }
  void SetUploadList(const TvxUploadList& value); // copies the items

  bool ForceRemoteDir() const { return FForceRemoteDir; }
  void SetForceRemoteDir(bool value) { FForceRemoteDir = value; }
  const std::string& PublishFileMask() const { return FPublishFileMask; }
  void SetPublishFileMask(const std::string& value) { FPublishFileMask = value; }
  int32_t PublishFileAttr() const { return FPublishFileAttr; }
  void SetPublishFileAttr(int32_t value) { FPublishFileAttr = value; }
  // A Publish call has created items that have not all finished.
  bool IsPublishing() const { return FIsPublishing; }
  // FTP directories known to exist, shared by the upload threads; emptied by every Publish.
  const std::shared_ptr<TvxRemoteDirCache>& RemoteDirCache() const { return FRemoteDirCache; }

  // Uploads every matching file below localFolder to the same relative place under remoteUrl
  // (a URL: escapes in its path stand for the characters they encode). Raises "Operation is in
  // progress" (-1) while a run is under way. Asynchronously it returns once the first items
  // started; otherwise after the last item ended.
  void Publish(const std::string& localFolder, const std::string& remoteUrl, bool isAsync);

  TvxInternetItem* GetItem(int index) const override;
  int GetCount() const override;
  void DefineProperties(TFiler& filer) override;
  std::string ClassName() const override { return "TvxMultiUploader"; }

  void DoIsBusyChanged() override;
  virtual void DoPrepareItemToPublish(TvxUploadItem* item, bool& canProceed, bool& handled);

  TPrepareItemToPublishEvent OnPrepareItemToPublish;

private:
  struct TWalk;
  void CollectFiles(TWalk& walk, const std::string& folder, const std::string& url);
  void AddPublishItem(const std::string& localFile, const std::string& remoteUrl);

  std::unique_ptr<TvxUploadList> FUploadList;
  std::shared_ptr<TvxRemoteDirCache> FRemoteDirCache;
  bool FForceRemoteDir = false;
  std::string FPublishFileMask = "*.*";
  int32_t FPublishFileAttr = 63;
  bool FIsPublishing = false;
};

class TvxUploadItem : public TvxInternetItem {
public:
  explicit TvxUploadItem(TCollection* collection = nullptr);
  ~TvxUploadItem() override;

  void Assign(const TPersistent* source) override;
  void DefineProperties(TFiler& filer) override;
  std::string ClassName() const override { return "TvxUploadItem"; }

  bool UseSimpleRequest() const { return FUseSimpleRequest; }
  void SetUseSimpleRequest(bool value) { FUseSimpleRequest = value; }
  // "PUT" or "POST"; set from UseHttpRequest whenever that is set.
  const std::string& RequestMethod() const { return FRequestMethod; }
  void SetRequestMethod(const std::string& value) { FRequestMethod = value; }
  void SetUseHttpRequest(bool value) override;

  // When set (not owned), the server's response is written here instead of ResponseText.
  TStream* ResponseStream() const { return FResponseStream; }
  void SetResponseStream(TStream* value) { FResponseStream = value; }
  // After completion: the response as text lines, when no ResponseStream was given.
  const TStringList& ResponseText() const { return *FResponseText; }

  bool CanStart() override;
  void AssignThreaderParams(TvxCustomThreader* threader) override;
  TvxMultiUploader* GetControl() const override;
  // The stream in use; otherwise the HTTP request's body, otherwise the local file opened for
  // reading (other writers denied), otherwise none.
  TStream* GetDataStream() override;
  std::unique_ptr<TvxCustomThreader> CreateThreader(TStream* dataStream) override;
  void Start() override;
  // Also points the URL's last segment at the file's name.
  void SetLocalFile(const std::string& value) override;

  bool GetForceRemoteDir() const;

protected:
  void ReleaseStreams() override;

private:
  bool FUseSimpleRequest = false;
  std::string FRequestMethod = "PUT";
  TStream* FResponseStream = nullptr;
  std::unique_ptr<TStringList> FResponseText;
  std::unique_ptr<TMemoryStream> FResponseBuffer;
};

// The uploader's items; its owner is the uploader.
class TvxUploadList : public TCollection {
public:
  explicit TvxUploadList(TvxMultiUploader* owner);

  TvxUploadItem* Add();
  TvxUploadItem* Items(int index) const;
  std::string ClassName() const override { return "TvxUploadList"; }
  TvxMultiUploader* Uploader() const { return FUploader; }

protected:
  std::unique_ptr<TCollectionItem> CreateItem() override;
  // Items made by Add are complete here: the uploader's OnItemCreated fires.
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

private:
  TvxMultiUploader* FUploader;
};
