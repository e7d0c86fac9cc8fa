#pragma once
// What a publishing run does on the remote side beside the uploads: list a folder, learn one file's
// size and time, set a file's time, delete a file, remove a folder, rename. One implementation per
// protocol; the run's driver and the upload threads call them through this interface. Paths are the
// decoded remote paths ("/site/sub/a b.txt"), bytes as the server takes them.
//
// LocalFileHash hashes a local file the way a server names its hash, for comparing the two.
// TvxRemoteTreeLister walks the destination with it, folder by folder, into the planner's remote tree.

#include "transfer/vxPublishPlanner.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class TvxInternetAction;
class TvxInternetConnection;
using HINTERNET = uintptr_t;

enum TvxListResult {
  lrListed,
  lrMissing,   // the folder does not exist
  lrCannotList // the destination has no listing (a plain PUT or POST endpoint), or the listing failed
};

class TvxRemoteSide {
public:
  virtual ~TvxRemoteSide() = default;

  virtual TvxListResult ListFolder(const std::string& folder, TvxRemoteFolder& listing) = 0;
  // Size and time of one file (for the lines a listing could not read); false when it is not there.
  virtual bool ProbeFile(const std::string& file, TvxRemoteEntry& entry) = 0;
  // Whether SetTime can work at all, asked before the comparison chooses its rule.
  virtual bool CanSetTimes() = 0;
  virtual bool SetTime(const std::string& file, int64_t utcSeconds) = 0;
  // The comparison where no time can be set: size alone; FTP and WebDAV, whose times are then those of
  // the uploads, answer pcSizeNotOlder.
  virtual TvxPublishCompare CompareWithoutTimes() const { return pcSizeOnly; }
  // The server's hash of a file's content, "ALGORITHM hex" (see FtpGetFileHashA); CanHashFiles tells
  // beforehand whether the server offers one. Sides without hashes keep the defaults.
  virtual bool CanHashFiles() { return false; }
  virtual bool HashFile(const std::string& file, std::string& hash);
  virtual bool DeleteFile(const std::string& file) = 0;
  // Several files: `errors` gets one entry per file, "" where it was deleted. One by one here; a side
  // whose server deletes many in one request overrides it.
  virtual void DeleteFiles(const std::vector<std::string>& files, std::vector<std::string>& errors);
  virtual bool RemoveFolder(const std::string& folder) = 0;
  // Onto an existing name too: the upload's temporary replaces the published file.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // A folder, and a small file written whole (the run's lock). Sides without them keep the defaults.
  virtual bool MakeFolder(const std::string& folder);
  virtual bool WriteSmallFile(const std::string& file, const std::string& content);

  // The failure of the last call that returned false: the server's reply where it gave one.
  const std::string& ErrorText() const { return FErrorText; }
  int32_t ErrorCode() const { return FErrorCode; }

protected:
  void SetError(int32_t code, const std::string& text) {
    FErrorCode = code;
    FErrorText = text;
  }

private:
  std::string FErrorText;
  int32_t FErrorCode = 0;
};

// FTP on a logged-in connect handle, each call a fired action (so a stop or a time-out cancels it).
class TvxFtpRemoteSide : public TvxRemoteSide {
public:
  // `fire` fires an action with the caller's time-out and reports its success without raising.
  using TFire = std::function<bool(TvxInternetAction& action)>;
  TvxFtpRemoteSide(TvxInternetConnection* connection, HINTERNET session, HINTERNET connect, TFire fire,
                   int64_t nowUtc);

  TvxListResult ListFolder(const std::string& folder, TvxRemoteFolder& listing) override;
  bool ProbeFile(const std::string& file, TvxRemoteEntry& entry) override;
  bool CanSetTimes() override;
  bool SetTime(const std::string& file, int64_t utcSeconds) override;
  bool CanHashFiles() override;
  bool HashFile(const std::string& file, std::string& hash) override;
  bool DeleteFile(const std::string& file) override;
  // An object store takes a thousand keys a request.
  void DeleteFiles(const std::vector<std::string>& files, std::vector<std::string>& errors) override;
  bool RemoveFolder(const std::string& folder) override;
  bool Rename(const std::string& from, const std::string& to) override;
  // A server that sets no times: its copies are those of the uploads (pcSizeNotOlder). An object store
  // keeps each object's digest instead: it is compared by content.
  TvxPublishCompare CompareWithoutTimes() const override;
  bool MakeFolder(const std::string& folder) override;
  bool WriteSmallFile(const std::string& file, const std::string& content) override;

private:
  bool Call(const std::function<bool()>& call);

  TvxInternetConnection* FConnection;
  HINTERNET FSession;
  HINTERNET FConnect;
  TFire FFire;
  int64_t FNow;
};

// "ALGORITHM hex" of a local file for the algorithm of `remoteHash` (SHA-256, SHA-1 or MD5); "" when the
// algorithm is another or the file cannot be read.
std::string LocalFileHash(const std::string& path, const std::string& remoteHash);

// Lists the destination into the planner's tree: the destination itself, then each remote sub-folder
// that also exists locally (or every remote sub-folder when deleting is asked for, since those are
// what a deletion empties, hidden ones apart). A folder the remote side has not is left out: its files are
// uploaded. What would lead a listing astray is left out too, and nothing below it is deleted: a link, an
// entry whose name breaks IsPlainRemoteName, a folder that shows what another listed folder showed (the same
// "unique" fact for it, or for each of its entries: a link the server does not call one), a folder that
// lists exactly as a folder above it (a loop, where the server gives no such facts), a file listed
// under two names (the same "unique" fact twice), and a folder more than eight levels deeper than the
// deepest local one.
class TvxRemoteTreeLister {
public:
  TvxRemoteTreeLister(TvxRemoteSide& side, std::string destination);

  // False when the destination cannot be listed at all (the tree is then empty).
  bool List(const std::set<std::string>& localFolders, bool everyFolder, const std::function<bool()>& stopped,
            TvxRemoteTree& tree);
  // The remote path of a path relative to the destination.
  std::string RemotePath(const std::string& relative) const;

  // What the last List left alone, for the run to say once: the entries whose names break the rule
  // (relative, control characters shown as \xNN), the folders taken for aliases, and whether a folder
  // was too deep to list.
  const std::vector<std::string>& RejectedNames() const { return FRejected; }
  const std::vector<std::string>& Aliases() const { return FAliases; }
  bool DepthLimited() const { return FDepthLimited; }

private:
  struct TWalk;
  void MarkAlias(TWalk& walk, const std::string& folder, const std::string& seenIn);
  void CheckMirrored(TWalk& walk, const std::string& folder, const TvxRemoteFolder& listing);
  void CheckRepeated(TWalk& walk, const std::string& folder, const TvxRemoteFolder& listing);
  static size_t Signature(const TvxRemoteFolder& listing);
  static void MarkSharedEntriesAsLinks(TvxRemoteTree& tree);

  TvxRemoteSide& FSide;
  std::string FDestination; // ends in "/"
  std::vector<std::string> FRejected;
  std::vector<std::string> FAliases;
  bool FDepthLimited = false;
};
