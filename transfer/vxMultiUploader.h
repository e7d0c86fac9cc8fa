#pragma once
// The multi-item control that uploads: its items send a local file (or a caller's stream, or
// an HTTP request body) to their URL, and Publish walks a local folder tree and uploads every
// matching file to the same relative place under a remote directory.

#include "transfer/vxMultiDC.h"
#include "transfer/vxPublishFilter.h"
#include "transfer/vxPublishPlanner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMemoryStream;
class TvxRemoteDirCache;
class TvxRemoteSide;
class TvxRemoteSideThreader;
struct dirent;
struct TvxPublishRunState;
class TvxUploadItem;
class TvxUploadList;

// What a folder walk made an upload item for: a file (missing at the item's start, it went since the
// walk), or an empty folder that the item only makes remotely.
enum class TvxWalkedAs : uint8_t { Nothing, File, EmptyFolder };

// What a publishing run that compares the two sides reports beside its uploads.
enum TvxPublishReport {
  prUnchanged,    // url: a file the remote side already has; nothing is sent
  prDeleted,      // url: an extraneous remote file or folder, deleted
  prDeleteFailed, // url, text: a deletion the server refused
  prWouldDelete,  // url: what a real run would delete (PublishDryRun)
  prNotice,       // text: once per run, why it does less than asked (cannot list, cannot set times, ...)
  // url, text: an upload the server answered well but stored under another name, as the listing after
  // the uploads shows (text says which): the file failed, though its item ended well.
  prStoredElsewhere
};

class TvxMultiUploader : public TvxMultiInternetControl {
public:
  using TPrepareItemToPublishEvent =
      std::function<void(TvxMultiUploader* sender, TvxUploadItem* item, bool& canProceed, bool& handled)>;
  using TPublishReportEvent = std::function<void(TvxMultiUploader* sender, TvxPublishReport kind,
                                                 const std::string& url, const std::string& text)>;

  explicit TvxMultiUploader(TComponent* owner = nullptr);
  // Stops every item, waits for the running ones, then frees the items.
  ~TvxMultiUploader() override;

  TvxUploadList& UploadList() { return *FUploadList; }
  const TvxUploadList& UploadList() const { return *FUploadList; }
  void SetUploadList(const TvxUploadList& value); // copies the items

  bool ForceRemoteDir() const { return FForceRemoteDir; }
  void SetForceRemoteDir(bool value) { FForceRemoteDir = value; }
  // HTTP PUT destinations: make the missing collections (folders) with MKCOL, once per folder and run.
  // Off by default; POST destinations are never touched.
  bool MakeRemoteCollections() const { return FMakeRemoteCollections; }
  void SetMakeRemoteCollections(bool value) { FMakeRemoteCollections = value; }
  const std::string& PublishFileMask() const { return FPublishFileMask; }
  void SetPublishFileMask(const std::string& value) { FPublishFileMask = value; }
  int32_t PublishFileAttr() const { return FPublishFileAttr; }
  void SetPublishFileAttr(int32_t value) { FPublishFileAttr = value; }
  // The walk also enters hidden folders (".well-known"), and then leaves out version-control
  // folders (.git, .svn, .hg, .bzr, CVS) unless a pattern includes them. Off: hidden folders are
  // never entered.
  bool PublishHiddenFolders() const { return FPublishHiddenFolders; }
  void SetPublishHiddenFolders(bool value) { FPublishHiddenFolders = value; }
  // Links in the local tree are followed wherever they lead. Off: a link whose target lies outside
  // the local folder is left out, with a notice.
  bool PublishFollowLinks() const { return FPublishFollowLinks; }
  void SetPublishFollowLinks(bool value) { FPublishFollowLinks = value; }
  // Empty local folders are made remotely (FTP and SFTP destinations), each by an item of its own
  // whose URL ends in "/". Off: a folder is made only for the files in it.
  bool PublishEmptyFolders() const { return FPublishEmptyFolders; }
  void SetPublishEmptyFolders(bool value) { FPublishEmptyFolders = value; }
  // Not stored: include and exclude patterns, in order, the first match deciding (TvxPublishFilter);
  // what they leave out is neither uploaded nor deleted. A pattern that matches nothing draws a notice.
  const std::vector<TvxFilterPattern>& PublishFilterPatterns() const { return FPublishFilterPatterns; }
  void SetPublishFilterPatterns(const std::vector<TvxFilterPattern>& value) {
    FPublishFilterPatterns = value;
  }
  // Publishing by comparing the two sides; all off by default, which uploads every file. Any of them
  // lists the remote folders before their files are queued.
  // Files the remote side has with the same size and time are not sent; each upload sets the remote
  // time to the local one (where the server can set no time: same size alone).
  bool PublishSkipUnchanged() const { return FPublishSkipUnchanged; }
  void SetPublishSkipUnchanged(bool value) { FPublishSkipUnchanged = value; }
  // With PublishSkipUnchanged: files of the same size are compared by the server's content hash where it
  // offers one (HASH, XSHA256, XMD5), whatever their times.
  bool PublishChecksum() const { return FPublishChecksum; }
  void SetPublishChecksum(bool value) { FPublishChecksum = value; }
  // After every upload succeeded: delete remote files below the destination with no selected local
  // counterpart, then the folders that leaves empty.
  bool PublishDelete() const { return FPublishDelete; }
  void SetPublishDelete(bool value) { FPublishDelete = value; }
  // The most deletions a run makes; more deletes nothing (-1: no limit).
  int64_t PublishMaxDelete() const { return FPublishMaxDelete; }
  void SetPublishMaxDelete(int64_t value) {
    if (value >= -1) FPublishMaxDelete = value;
  }
  // Upload to a temporary dot name in the same folder, then rename it onto the final name.
  bool PublishAtomic() const { return FPublishAtomic; }
  void SetPublishAtomic(bool value) { FPublishAtomic = value; }
  // The HTTP method the published files go by (an item's prepare event may still change its own): a
  // POST destination is never listed, so nothing is skipped or deleted there.
  const std::string& PublishRequestMethod() const { return FPublishRequestMethod; }
  void SetPublishRequestMethod(const std::string& value) { FPublishRequestMethod = value; }
  // Not stored: list and plan, report what would be deleted, change nothing remote. The caller vetoes the
  // uploads (OnPrepareItemToPublish).
  bool PublishDryRun() const { return FPublishDryRun; }
  void SetPublishDryRun(bool value) { FPublishDryRun = value; }
  // Not stored: the account of the listing and deleting connection when the URL names none.
  void SetPublishAccount(const std::string& userName, const std::string& password) {
    FPublishUserName = userName;
    FPublishPassword = password;
  }
  // The last run's counts; DeleteRefused: deleting was asked for and did not happen, or not all of it.
  int64_t PublishUnchangedCount() const { return FUnchangedCount; }
  int64_t PublishDeletedCount() const { return FDeletedCount; }
  bool PublishDeleteRefused() const { return FDeleteRefused; }
  // Local folders or entries the last run's walk could not read (each reported as a notice); any
  // makes the run delete nothing.
  int64_t PublishLocalErrorCount() const { return FLocalErrorCount; }
  // Uploads of the last run that the server stored under another name (each reported prStoredElsewhere).
  int64_t PublishStoredElsewhereCount() const { return FStoredElsewhereCount; }
  // The last run deleted or renamed and was refused: another run held the destination's lock.
  bool PublishLockRefused() const { return FLockRefused; }

  // While OnPrepareItemToPublish runs for a published file: its size as the walk found it (-1 otherwise).
  int64_t PreparedFileSize() const { return FPreparedFileSize; }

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
  TPublishReportEvent OnPublishReport;

protected:
  void DoStop(TvxInternetItem* item) override;

private:
  struct TWalk;
  struct TEntry;
  struct TPlannedRun;
  bool ComparesSides() const { return FPublishSkipUnchanged || FPublishDelete || FPublishAtomic; }
  // Walks the local folder into the run's items (or its planned files), then reports the patterns
  // that matched nothing when there is nothing more to ask them.
  void WalkLocalFolder(TPlannedRun* run, const std::string& localFolder, const std::string& remoteUrl);
  void CollectFiles(TWalk& walk, const std::string& folder, const std::string& url,
                    const std::string& relative);
  bool StatEntry(TWalk& walk, int folderFd, const dirent& found, const std::string& path, TEntry& entry);
  // A notice that the walk leaves out path, and why; once per entry however often the walk meets it.
  void LeaveOutOnce(TWalk& walk, const TEntry& entry, const std::string& path, const std::string& why);
  void LocalError(const std::string& what, const std::string& path, int error);
  void ReportUnmatchedPatterns();
  TvxUploadItem* AddPublishItem(const std::string& localFile, const std::string& remoteUrl, int64_t size,
                                TvxWalkedAs walkedAs = TvxWalkedAs::File);
  void PlanRun(const std::string& localFolder, const std::string& remoteUrl);
  // Lists and plans; `walkLocal` collects the local files while the remote side logs in.
  void ListAndPlan(const std::function<void()>& walkLocal);
  // Says once what the listing left alone (names, links, depth) and what it kept for case or form.
  void ReportListingLimits();
  void QueuePlannedFiles();
  void FinishRun();
  // The end of a run that did its work: temporaries, the stored names, the deletions.
  void FinishWork();
  void RemoveAfterRun(const std::vector<std::string>& temporaries, const TvxDeletions& deletions);
  // Takes out of the folders to delete the empty local folders the run made, with those above them.
  void KeepEmptyFolders(std::vector<std::string>& folders) const;
  // Lists the folders the run wrote to and fails each upload the server shows under another name; the
  // names it stored go into the run's written names. False when a folder could not be listed.
  bool CheckStoredNames(const std::vector<size_t>& uploaded);
  // Runs work on a remote-side thread for the run's destination and waits for it; false when it could
  // not log in (the reason in `error`).
  // `meanwhile` runs on the calling thread while the remote side connects and works.
  bool RunOnRemoteSide(const std::function<void(TvxRemoteSide*)>& work, std::string& error,
                       const std::function<void()>& meanwhile = nullptr, int32_t* errorCode = nullptr);
  // Whether the remote side's failure refuses every login of the run: a wrong account.
  bool IsRunLoginRefusal(int32_t code) const;
  void Report(TvxPublishReport kind, const std::string& url, const std::string& text = "");

  std::unique_ptr<TvxUploadList> FUploadList;
  std::shared_ptr<TvxRemoteDirCache> FRemoteDirCache;
  bool FForceRemoteDir = false;
  bool FMakeRemoteCollections = false;
  std::string FPublishFileMask = "*.*";
  int32_t FPublishFileAttr = 63;
  bool FPublishHiddenFolders = false;
  bool FPublishFollowLinks = true;
  bool FPublishEmptyFolders = false;
  std::vector<TvxFilterPattern> FPublishFilterPatterns;
  std::unique_ptr<TvxPublishFilter> FFilter; // the running publish's, made from the properties above
  int64_t FLocalErrorCount = 0;
  bool FIsPublishing = false;
  bool FPublishSkipUnchanged = false;
  bool FPublishChecksum = false;
  bool FPublishDelete = false;
  int64_t FPublishMaxDelete = -1;
  bool FPublishAtomic = false;
  std::string FPublishRequestMethod = "PUT";
  bool FPublishDryRun = false;
  std::string FPublishUserName;
  std::string FPublishPassword;
  int64_t FUnchangedCount = 0;
  int64_t FDeletedCount = 0;
  bool FDeleteRefused = false;
  int64_t FStoredElsewhereCount = 0;
  bool FLockRefused = false;
  int64_t FPreparedFileSize = -1;
  std::unique_ptr<TPlannedRun> FRun;
  TvxRemoteSideThreader* FRemoteThreader = nullptr; // while one runs, for Stop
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
  const std::string& RequestMethod() const;
  void SetRequestMethod(const std::string& value);
  void SetUseHttpRequest(bool value) override;

  // When set (not owned), the server's response is written here instead of ResponseText.
  TStream* ResponseStream() const { return FResponse ? FResponse->Stream : nullptr; }
  void SetResponseStream(TStream* value);
  // After completion: the response as text lines, when no ResponseStream was given.
  const TStringList& ResponseText() const;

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
  // Set by a publishing run that compares the two sides (see TvxUploadThreader).
  void SetPublishTarget(const std::string& temporaryName, int64_t remoteTime,
                        std::shared_ptr<TvxPublishRunState> state);
  void SetWalkedAs(TvxWalkedAs value) { FWalkedAs = value; }

protected:
  void ReleaseStreams() override;

private:
  struct TPublishTarget;
  bool FUseSimpleRequest = false; // first: these fit in what the base class leaves unused
  TvxWalkedAs FWalkedAs = TvxWalkedAs::Nothing;
  // Where the server's response goes; made when there is one to keep or a stream to write.
  struct TResponse {
    TStream* Stream = nullptr;
    std::unique_ptr<TStringList> Text;
    std::unique_ptr<TMemoryStream> Buffer;
  };
  TResponse& Response();
  std::shared_ptr<const std::string> FRequestMethod; // none for "PUT"; shared by the items of a run
  std::unique_ptr<TResponse> FResponse;
  std::unique_ptr<TPublishTarget> FPublishTarget; // only in runs that compare the two sides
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
