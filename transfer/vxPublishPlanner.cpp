#include "transfer/vxPublishPlanner.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr std::string_view kTemporarySuffix = ".vxpart";

// A name a listing may hand us that must never become part of a path we act on.
bool IsSafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool IsSafeFolder(std::string_view folder) {
  if (folder.empty()) return true;
  while (true) {
    const size_t slash = folder.find('/');
    if (!IsSafeName(folder.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    folder.remove_prefix(slash + 1);
  }
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '/';
  path += name;
  return path;
}

std::string_view FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view NameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

size_t Depth(std::string_view path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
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
        if (IsSafeName(entry.Name)) names.emplace(entry.Name, &entry);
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
  TDeletionFinder(const std::vector<TvxLocalFile>& local, const TvxRemoteTree& remote,
                  const TvxPublishPlanner::TSelection& selection)
      : Local_(local), Remote_(remote), Selection_(selection) {}

  bool IsStaleTemporary(const std::string& path, const TvxRemoteEntry& entry) {
    return entry.Kind != ekDir && TvxPublishPlanner::IsTemporaryName(entry.Name) &&
           !LocalFiles().contains(path);
  }

  // Only a temporary's name makes a path worth building: most runs find none.
  void CollectTemporaries(std::vector<std::string>& out) {
    for (const auto& [folder, listing] : Remote_) {
      if (!IsSafeFolder(folder)) continue;
      for (const TvxRemoteEntry& entry : listing.Entries) {
        if (entry.Kind == ekDir || !TvxPublishPlanner::IsTemporaryName(entry.Name) || !IsSafeName(entry.Name))
          continue;
        std::string path = Join(folder, entry.Name);
        if (!LocalFiles().contains(path)) out.push_back(std::move(path));
      }
    }
  }

  void CollectExtraneous(std::vector<std::string>& files, std::vector<std::string>& folders) {
    ForEachFileEntry([&](const std::string& path, const TvxRemoteEntry& entry) {
      if (!IsStaleTemporary(path, entry) && IsExtraneousFile(path)) files.push_back(path);
    });
    for (const auto& [folder, listing] : Remote_)
      if (IsSafeFolder(folder) && IsLeftEmpty(folder)) folders.push_back(folder);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  }

private:
  // The local side by path, made when first asked for.
  const std::unordered_set<std::string>& LocalFiles() {
    if (!Indexed_) IndexLocal();
    return LocalFiles_;
  }

  const std::unordered_set<std::string>& LocalFolders() {
    if (!Indexed_) IndexLocal();
    return LocalFolders_;
  }

  void IndexLocal() {
    Indexed_ = true;
    LocalFiles_.reserve(Local_.size());
    for (const TvxLocalFile& file : Local_) {
      LocalFiles_.insert(file.Path);
      for (std::string_view folder = FolderOf(file.Path); !folder.empty(); folder = FolderOf(folder))
        LocalFolders_.insert(std::string(folder));
    }
  }

  template <typename TVisit> void ForEachFileEntry(TVisit visit) const {
    for (const auto& [folder, listing] : Remote_) {
      if (!IsSafeFolder(folder)) continue;
      for (const TvxRemoteEntry& entry : listing.Entries)
        if (entry.Kind != ekDir && IsSafeName(entry.Name)) visit(Join(folder, entry.Name), entry);
    }
  }

  // A folder goes when it is below the destination, has no selected local file below it, was fully
  // listed, held something, and everything in it goes too. One that was empty already is left alone.
  bool IsLeftEmpty(const std::string& folder) {
    if (folder.empty() || LocalFolders().contains(folder) || !Selects(folder, true)) return false;
    if (const auto known = Verdicts_.find(folder); known != Verdicts_.end()) return known->second;
    const auto listing = Remote_.find(folder);
    bool empties = listing != Remote_.end() && listing->second.Complete && !listing->second.Entries.empty();
    if (empties)
      for (const TvxRemoteEntry& entry : listing->second.Entries)
        if (!IsSafeName(entry.Name) || !Goes(Join(folder, entry.Name), entry)) {
          empties = false;
          break;
        }
    Verdicts_[folder] = empties;
    return empties;
  }

  bool Goes(const std::string& path, const TvxRemoteEntry& entry) {
    return entry.Kind == ekDir ? IsLeftEmpty(path) : IsStaleTemporary(path, entry) || IsExtraneousFile(path);
  }

  bool IsExtraneousFile(const std::string& path) {
    return !LocalFiles().contains(path) && Selects(path, false);
  }

  bool Selects(std::string_view path, bool isFolder) const {
    return !Selection_ || Selection_(path, isFolder);
  }

  const std::vector<TvxLocalFile>& Local_;
  const TvxRemoteTree& Remote_;
  const TvxPublishPlanner::TSelection& Selection_;
  bool Indexed_ = false;
  std::unordered_set<std::string> LocalFiles_;
  std::unordered_set<std::string> LocalFolders_;
  std::unordered_map<std::string, bool> Verdicts_;
};

} // namespace

bool TvxPublishPlan::ExceedsMaxDelete() const {
  return DeleteAsked && MaxDelete >= 0 &&
         static_cast<int64_t>(ExtraneousFiles.size() + ExtraneousFolders.size()) > MaxDelete;
}

TvxDeletions TvxPublishPlan::Deletions(bool anyUploadFailed) const {
  TvxDeletions deletions;
  if (!DeleteAsked)
    deletions.Verdict = dvOff;
  else if (anyUploadFailed)
    deletions.Verdict = dvUploadsFailed;
  else if (ExceedsMaxDelete())
    deletions.Verdict = dvTooMany;
  else {
    deletions.Verdict = dvProceed;
    deletions.Files = ExtraneousFiles;
    deletions.Folders = ExtraneousFolders;
  }
  return deletions;
}

void TvxPublishPlanner::SetMaxDelete(int64_t value) {
  if (value >= -1) MaxDelete_ = value;
}

bool TvxPublishPlanner::IsUnchanged(const TvxLocalFile& local, const TvxRemoteEntry& remote) const {
  if (remote.Kind != ekFile || remote.Size < 0 || remote.Size != local.Size) return false;
  switch (Compare_) {
  case pcSizeOnly:
    return true;
  case pcSizeAndTime:
    // A listing truncates to its precision: 10:15:37 shows as 10:15 in a minute column.
    return remote.HasTime() && local.MTime >= remote.MTime && local.MTime - remote.MTime < remote.Precision;
  case pcSizeNotOlder:
    return remote.HasTime() && remote.MTime + remote.Precision > local.MTime;
  case pcChecksum:
    return ContentCheck_ && ContentCheck_(local, remote);
  }
  return false;
}

TvxPublishPlan TvxPublishPlanner::Plan(const std::vector<TvxLocalFile>& local,
                                       const TvxRemoteTree& remote) const {
  TvxPublishPlan plan;
  plan.DeleteAsked = Delete_;
  plan.MaxDelete = MaxDelete_;
  const TEntryIndex index(remote);
  for (const TvxLocalFile& file : local) {
    const auto folder = remote.find(std::string(FolderOf(file.Path)));
    const TvxRemoteEntry* entry =
        folder == remote.end() ? nullptr : index.Find(folder->second, NameOf(file.Path));
    if (entry == nullptr && folder != remote.end() && !folder->second.Complete)
      plan.Probe.push_back(file);
    else if (entry != nullptr && IsUnchanged(file, *entry))
      plan.Unchanged.push_back(file);
    else
      plan.Uploads.push_back(file);
  }
  TDeletionFinder finder(local, remote, Selection_);
  finder.CollectTemporaries(plan.StaleTemporaries);
  if (Delete_) finder.CollectExtraneous(plan.ExtraneousFiles, plan.ExtraneousFolders);
  return plan;
}

std::string TvxPublishPlanner::TemporaryName(std::string_view name) {
  return "." + std::string(name) + std::string(kTemporarySuffix);
}

std::string TvxPublishPlanner::TemporaryPath(std::string_view relativePath) {
  return Join(FolderOf(relativePath), TemporaryName(NameOf(relativePath)));
}

bool TvxPublishPlanner::IsTemporaryName(std::string_view name) {
  return name.size() > kTemporarySuffix.size() + 1 && name.front() == '.' && name.ends_with(kTemporarySuffix);
}
