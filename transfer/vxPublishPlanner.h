#pragma once
// Decides what a publish run does with each file from the two sides alone: the selected local files
// and the listings of the remote folders. No network code: the caller lists, uploads and deletes.
//
//   TvxPublishPlanner planner;
//   planner.SetCompare(pcSizeAndTime);
//   planner.SetDelete(true);
//   planner.SetMaxDelete(100);
//   TvxPublishPlan plan = planner.Plan(localFiles, remoteTree);
//   remove plan.StaleTemporaries (unless ExceedsMaxDelete); ask size and time for plan.Probe and decide with
//   IsUnchanged; upload plan.Uploads; then plan.Deletions(anyUploadFailed) says what to delete, or why not.
//
// Uploads that must not show a half-written file go to TemporaryPath(path) and are renamed onto
// the final name: a dot name with the fixed suffix ".vxpart" in the same folder. A later run removes
// such names that a crashed run left behind, where the run's selection reaches and once they are older
// than the run.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inet/vxRemoteEntry.h"

struct TvxLocalFile {
  std::string Path; // relative to the published folder, "/"-separated, bytes as the file system gave them
  int64_t Size = 0;
  int64_t MTime = 0; // UTC seconds since 1970
};

struct TvxRemoteFolder {
  std::vector<TvxRemoteEntry> Entries;
  bool Complete = true; // false when some lines of the listing could not be read
};

// The folder of a relative path ("" at the top) and its last name: "a/b/c.txt" is "a/b" and "c.txt".
std::string_view RelativeFolderOf(std::string_view path);
std::string_view RelativeNameOf(std::string_view path);

// Listed remote folders, keyed by their path relative to the destination: "" is the destination
// itself, then "sub", "sub/deeper". A folder missing here was not listed (it does not exist, or it
// cannot be listed): its files are uploaded and nothing in it is deleted.
using TvxRemoteTree = std::map<std::string, TvxRemoteFolder>;

enum TvxPublishCompare {
  pcSizeAndTime,  // same size, and the local time falls within the remote time's precision
  pcSizeOnly,     // same size: the server can set no time, so its times say nothing about the content
  pcSizeNotOlder, // same size and the remote copy not older than the local file (WebDAV sets no time)
  pcChecksum      // same size and the content check says equal; without a check every file is uploaded
};

enum TvxDeleteVerdict {
  dvOff,           // deleting is not asked for
  dvProceed,       // delete what is listed
  dvUploadsFailed, // an upload of the run failed: nothing is deleted
  dvTooMany        // more deletions than the limit: nothing is deleted
};

struct TvxDeletions {
  TvxDeleteVerdict Verdict = dvOff;
  std::vector<std::string> Files;   // relative paths
  std::vector<std::string> Folders; // relative paths, deepest first, after the files
};

struct TvxPublishPlan {
  std::vector<TvxLocalFile> Uploads;
  std::vector<TvxLocalFile> Unchanged;
  // Files missing from an incomplete listing: ask the server for their size and time, then decide
  // with IsUnchanged (not there at all means upload).
  std::vector<TvxLocalFile> Probe;
  // Temporaries a crashed run left behind where the run's selection reaches, older than the planner's
  // cutoff: remove them before the uploads (within the deletion limit).
  std::vector<std::string> StaleTemporaries;
  // With deleting asked for: remote files with no selected local counterpart, then the folders
  // these deletions (and the temporaries') leave empty, deepest first.
  std::vector<std::string> ExtraneousFiles;
  std::vector<std::string> ExtraneousFolders;
  // Remote paths kept only because they equal a local one when letter case is folded or Unicode is
  // normalized ("Index.html" beside a local "index.html"): on a server that tells them apart they stay
  // as extra files.
  std::vector<std::string> FoldedTwins;
  bool DeleteAsked = false;
  int64_t MaxDelete = -1;

  // Known before the uploads, so a caller can say so early. The temporaries count in the limit too.
  bool ExceedsMaxDelete() const;
  // The deletions to make once the uploads are done: none when deleting is off, when any upload
  // failed, or when they exceed the limit; the verdict tells which. `written` names what this run
  // stored (relative paths, also under names the server chose): none of it is deleted, nor a folder
  // that holds it.
  TvxDeletions Deletions(bool anyUploadFailed, const std::vector<std::string>& written = {}) const;
};

class TvxPublishPlanner {
public:
  // The hook of pcChecksum: true when the remote content equals the local file's (for instance by a
  // hash the server computes). Called only for files of the same size.
  using TContentCheck = std::function<bool(const TvxLocalFile& local, const TvxRemoteEntry& remote)>;
  // Whether the run's selection (the walk's filter) covers an entry, a folder's or a file's, by its
  // path relative to the destination ("/"-separated), every folder on the way included. Only what it
  // covers may be deleted: a file the mask or an exclude leaves out is none of the run's business.
  // Without one, every path counts. Whatever it says, a remote name that starts with "." (or lies below
  // such a folder), a link, a name that breaks IsPlainRemoteName and a name equal to a local one under
  // case folding or Unicode normalization are never deleted.
  using TSelection = std::function<bool(std::string_view path, bool isFolder)>;

  TvxPublishCompare Compare() const { return Compare_; }
  void SetCompare(TvxPublishCompare value) { Compare_ = value; }
  bool Delete() const { return Delete_; }
  void SetDelete(bool value) { Delete_ = value; }
  // The most deletions (files and folders) a run may make; -1 for no limit. Other negatives are ignored.
  int64_t MaxDelete() const { return MaxDelete_; }
  void SetMaxDelete(int64_t value);
  void SetContentCheck(TContentCheck check) { ContentCheck_ = std::move(check); }
  void SetSelection(TSelection selects) { Selection_ = std::move(selects); }
  // A leftover temporary is removed only when the listing shows it older than this (UTC seconds of
  // the server's clock): a run under way elsewhere may still be writing a newer one. One without a
  // time is left alone. Without a cutoff, any age will do.
  void SetTemporaryCutoff(int64_t utcSeconds) { TemporaryCutoff_ = utcSeconds; }

  // The "needs no transfer" rule of the comparison mode, for one local file and its remote entry.
  bool IsUnchanged(const TvxLocalFile& local, const TvxRemoteEntry& remote) const;
  // `localFolders` are the folders the walk entered (relative paths), empty ones too: a remote folder
  // of such a name is never removed.
  TvxPublishPlan Plan(const std::vector<TvxLocalFile>& local, const TvxRemoteTree& remote,
                      const std::set<std::string>& localFolders = {}) const;

  static std::string TemporaryName(std::string_view name);
  static std::string TemporaryPath(std::string_view relativePath);
  static bool IsTemporaryName(std::string_view name);

private:
  TvxPublishCompare Compare_ = pcSizeAndTime;
  bool Delete_ = false;
  int64_t MaxDelete_ = -1;
  TContentCheck ContentCheck_;
  TSelection Selection_;
  int64_t TemporaryCutoff_ = std::numeric_limits<int64_t>::max();
};
