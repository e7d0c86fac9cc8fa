#include "transfer/vxPublishPlanner.h"

#include "util/vxNameFold.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

// TemporaryName and IsTemporaryName must agree on this. After a change, leftovers under the old
// suffix are no longer recognised as temporaries and count as ordinary files.
constexpr std::string_view kTemporarySuffix = ".vxpart";

bool IsSafeFolder(std::string_view folder) {
  if (folder.empty()) return true;
  while (true) {
    const size_t slash = folder.find('/');
    if (!IsPlainRemoteName(folder.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    folder.remove_prefix(slash + 1);
  }
}

bool IsHiddenName(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

// A name of the path, or a folder on its way, starts with ".".
bool HasHiddenPart(std::string_view path) {
  return IsHiddenName(path) || path.find("/.") != std::string_view::npos;
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '/';
  path += name;
  return path;
}

size_t Depth(std::string_view path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// "sub/.a.txt.vxpart" stands for "sub/a.txt".
std::string TemporaryTarget(std::string_view path) {
  const std::string_view name = RelativeNameOf(path);
  return Join(RelativeFolderOf(path), name.substr(1, name.size() - 1 - kTemporarySuffix.size()));
}

// Each listed folder's entries by name, so each local file is looked up once, not searched for. The keys
// are views of the names in the tree: nothing is copied.
class TEntryIndex {
public:
  explicit TEntryIndex(const TvxRemoteTree& remote) {
    for (const auto& [folder, listing] : remote) {
      if (!IsSafeFolder(folder)) continue;
      auto& names = ByFolder_[&listing];
      names.reserve(listing.Entries.size());
      for (const TvxRemoteEntry& entry : listing.Entries)
        if (IsPlainRemoteName(entry.Name)) names.emplace(entry.Name, &entry);
    }
  }

  const TvxRemoteEntry* Find(const TvxRemoteFolder& folder, std::string_view name) const {
    const auto names = ByFolder_.find(&folder);
    if (names == ByFolder_.end()) return nullptr;
    const auto found = names->second.find(name);
    return found == names->second.end() ? nullptr : found->second;
  }

private:
  std::unordered_map<const TvxRemoteFolder*, std::unordered_map<std::string_view, const TvxRemoteEntry*>>
      ByFolder_;
};

// What the two sides have, indexed once for the walk over the remote folders.
class TDeletionFinder {
public:
  TDeletionFinder(const std::vector<TvxLocalFile>& local, const std::set<std::string>& localFolders,
                  const TvxRemoteTree& remote, const TvxPublishPlanner::TSelection& selection,
                  int64_t temporaryCutoff)
      : Local_(local), WalkedFolders_(localFolders), Remote_(remote), Selection_(selection),
        TemporaryCutoff_(temporaryCutoff) {}

  // Only a temporary's name makes a path worth building: most runs find none.
  void CollectTemporaries(std::vector<std::string>& out) {
    ForEachFileEntry([&](const std::string& path, const TvxRemoteEntry& entry) {
      if (IsStaleTemporary(path, entry)) out.push_back(path);
    });
  }

  void CollectExtraneous(std::vector<std::string>& files, std::vector<std::string>& folders,
                         std::vector<std::string>& twins) {
    ForEachFileEntry([&](const std::string& path, const TvxRemoteEntry& entry) {
      if (entry.Kind == ekFile && !IsStaleTemporary(path, entry) && IsExtraneousFile(path))
        files.push_back(path);
    });
    for (const auto& [folder, listing] : Remote_)
      if (IsSafeFolder(folder) && IsLeftEmpty(folder)) folders.push_back(folder);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
    twins = std::move(Twins_);
  }

private:
  // The local side by path, made when first asked for.
  void IndexLocal() {
    if (Indexed_) return;
    Indexed_ = true;
    LocalFiles_.reserve(Local_.size());
    for (const TvxLocalFile& file : Local_) {
      LocalFiles_.insert(file.Path);
      LocalKeys_.insert(NameFoldKey(file.Path));
      for (std::string_view folder = RelativeFolderOf(file.Path); !folder.empty();
           folder = RelativeFolderOf(folder))
        if (LocalFolders_.insert(std::string(folder)).second) LocalKeys_.insert(NameFoldKey(folder));
    }
    for (const std::string& folder : WalkedFolders_)
      if (LocalFolders_.insert(folder).second) LocalKeys_.insert(NameFoldKey(folder));
  }

  // The local side has this path, or one a server that ignores case or Unicode form takes for it.
  bool IsKeptForLocal(const std::string& path, bool isFolder) {
    IndexLocal();
    if ((isFolder ? LocalFolders_ : LocalFiles_).contains(path)) return true;
    if (!LocalKeys_.contains(NameFoldKey(path))) return false;
    if (TwinsSeen_.insert(path).second) Twins_.push_back(path);
    return true;
  }

  // Files, links and unknown members alike: every entry but a folder, with a name the run may act on.
  template <typename TVisit> void ForEachFileEntry(TVisit visit) const {
    for (const auto& [folder, listing] : Remote_) {
      if (!IsSafeFolder(folder)) continue;
      for (const TvxRemoteEntry& entry : listing.Entries)
        if (entry.Kind != ekDir && IsPlainRemoteName(entry.Name)) visit(Join(folder, entry.Name), entry);
    }
  }

  // A leftover of an atomic upload, where the run could have written it (the selection reaches its
  // folder and the name it stands for, no hidden folder on the way) and older than the cutoff.
  bool IsStaleTemporary(const std::string& path, const TvxRemoteEntry& entry) {
    if (entry.Kind != ekFile || !TvxPublishPlanner::IsTemporaryName(entry.Name)) return false;
    if (HasHiddenPart(RelativeFolderOf(path)) || !IsOlderThanCutoff(entry)) return false;
    return Selects(TemporaryTarget(path), false) && !IsKeptForLocal(path, false);
  }

  // The whole span the listing's precision allows lies before the cutoff.
  bool IsOlderThanCutoff(const TvxRemoteEntry& entry) const {
    if (TemporaryCutoff_ == std::numeric_limits<int64_t>::max()) return true;
    return entry.HasTime() && entry.MTime + entry.Precision <= TemporaryCutoff_;
  }

  // A folder goes when it is below the destination, has no selected local file below it, was fully
  // listed, held something, and everything in it goes too. One that was empty already is left alone.
  bool IsLeftEmpty(const std::string& folder) {
    if (folder.empty() || HasHiddenPart(folder) || !Selects(folder, true)) return false;
    if (const auto known = Verdicts_.find(folder); known != Verdicts_.end()) return known->second;
    Verdicts_[folder] = false; // a folder met again on the way down is not emptied by its own removal
    if (IsKeptForLocal(folder, true)) return false;
    const auto listing = Remote_.find(folder);
    bool empties = listing != Remote_.end() && listing->second.Complete && !listing->second.Entries.empty();
    if (empties)
      for (const TvxRemoteEntry& entry : listing->second.Entries)
        if (!IsPlainRemoteName(entry.Name) || !Goes(Join(folder, entry.Name), entry)) {
          empties = false;
          break;
        }
    Verdicts_[folder] = empties;
    return empties;
  }

  bool Goes(const std::string& path, const TvxRemoteEntry& entry) {
    switch (entry.Kind) {
    case ekDir:
      return IsLeftEmpty(path);
    case ekFile:
      return IsStaleTemporary(path, entry) || IsExtraneousFile(path);
    default:
      return false; // a link, or a member the server would not describe
    }
  }

  bool IsExtraneousFile(const std::string& path) {
    return !HasHiddenPart(path) && Selects(path, false) && !IsKeptForLocal(path, false);
  }

  bool Selects(std::string_view path, bool isFolder) const {
    return !Selection_ || Selection_(path, isFolder);
  }

  const std::vector<TvxLocalFile>& Local_;
  const std::set<std::string>& WalkedFolders_;
  const TvxRemoteTree& Remote_;
  const TvxPublishPlanner::TSelection& Selection_;
  const int64_t TemporaryCutoff_;
  bool Indexed_ = false;
  std::unordered_set<std::string> LocalFiles_;
  std::unordered_set<std::string> LocalFolders_;
  std::unordered_set<std::string> LocalKeys_; // fold keys of both
  std::unordered_map<std::string, bool> Verdicts_;
  std::vector<std::string> Twins_;
  std::unordered_set<std::string> TwinsSeen_;
};

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

} // namespace

std::string_view RelativeFolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view RelativeNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool TvxPublishPlan::ExceedsMaxDelete() const {
  const size_t deletions = DeleteAsked ? ExtraneousFiles.size() + ExtraneousFolders.size() : 0;
  return MaxDelete >= 0 && static_cast<int64_t>(StaleTemporaries.size() + deletions) > MaxDelete;
}

TvxDeletions TvxPublishPlan::Deletions(bool anyUploadFailed, const std::vector<std::string>& written) const {
  TvxDeletions deletions;
  if (!DeleteAsked)
    deletions.Verdict = dvOff;
  else if (anyUploadFailed)
    deletions.Verdict = dvUploadsFailed;
  else if (ExceedsMaxDelete())
    deletions.Verdict = dvTooMany;
  else {
    deletions.Verdict = dvProceed;
    std::unordered_set<std::string> writtenKeys;
    for (const std::string& path : written)
      writtenKeys.insert(NameFoldKey(path));
    for (const std::string& file : ExtraneousFiles)
      if (!writtenKeys.contains(NameFoldKey(file))) deletions.Files.push_back(file);
    for (const std::string& folder : ExtraneousFolders)
      if (std::none_of(written.begin(), written.end(),
                       [&](const std::string& path) { return IsAtOrBelow(path, folder); }))
        deletions.Folders.push_back(folder);
  }
  return deletions;
}

void TvxPublishPlanner::SetMaxDelete(int64_t value) {
  if (value >= -1) MaxDelete_ = value;
}

bool TvxPublishPlanner::IsUnchanged(const TvxLocalFile& local, const TvxRemoteEntry& remote) const {
  // A negative remote size never matches, not even a local size of the same value, so Plan uploads
  // such a file in every mode.
  if (remote.Kind != ekFile || remote.Size < 0 || remote.Size != local.Size) return false;
  switch (Compare_) {
  case pcSizeOnly:
    return true;
  case pcSizeAndTime:
    // A listing truncates to its precision: 10:15:37 shows as 10:15 in a minute column.
    return remote.HasTime() && local.MTime >= remote.MTime && local.MTime - remote.MTime < remote.Precision;
  case pcSizeNotOlder:
    // The remote time stands for any second within its precision, and the latest of them decides.
    // With remote time 100 and precision 1, local time 100 passes and 101 does not.
    return remote.HasTime() && remote.MTime + remote.Precision > local.MTime;
  case pcChecksum:
    return ContentCheck_ && ContentCheck_(local, remote);
  }
  // Reached only with a value outside the enum; the file then counts as changed and is uploaded.
  return false;
}

TvxPublishPlan TvxPublishPlanner::Plan(const std::vector<TvxLocalFile>& local, const TvxRemoteTree& remote,
                                       const std::set<std::string>& localFolders) const {
  TvxPublishPlan plan;
  plan.DeleteAsked = Delete_;
  plan.MaxDelete = MaxDelete_;
  const TEntryIndex index(remote);
  for (const TvxLocalFile& file : local) {
    const auto folder = remote.find(std::string(RelativeFolderOf(file.Path)));
    const TvxRemoteEntry* entry =
        folder == remote.end() ? nullptr : index.Find(folder->second, RelativeNameOf(file.Path));
    if (entry == nullptr && folder != remote.end() && !folder->second.Complete)
      plan.Probe.push_back(file);
    else if (entry != nullptr && IsUnchanged(file, *entry))
      plan.Unchanged.push_back(file);
    else
      plan.Uploads.push_back(file);
  }
  TDeletionFinder finder(local, localFolders, remote, Selection_, TemporaryCutoff_);
  finder.CollectTemporaries(plan.StaleTemporaries);
  if (Delete_) finder.CollectExtraneous(plan.ExtraneousFiles, plan.ExtraneousFolders, plan.FoldedTwins);
  return plan;
}

std::string TvxPublishPlanner::TemporaryName(std::string_view name) {
  return "." + std::string(name) + std::string(kTemporarySuffix);
}

std::string TvxPublishPlanner::TemporaryPath(std::string_view relativePath) {
  return Join(RelativeFolderOf(relativePath), TemporaryName(RelativeNameOf(relativePath)));
}

bool TvxPublishPlanner::IsTemporaryName(std::string_view name) {
  // At least one character must stand between the dot and the suffix: ".a.vxpart" has 9 characters
  // and passes, "..vxpart" has 8 and does not.
  return name.size() > kTemporarySuffix.size() + 1 && name.front() == '.' && name.ends_with(kTemporarySuffix);
}
