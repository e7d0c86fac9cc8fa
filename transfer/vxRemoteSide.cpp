#include "transfer/vxRemoteSide.h"

#include "inet/vxS3Protocol.h"

#include "http/vxCryptHash.h"
#include "inet/vxFtpListing.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxInternetConnection.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <vector>

namespace {

constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ULL; // 1970-01-01 in 100-ns units since 1601

int64_t FileTimeToUnix(const FILETIME& time) {
  const uint64_t t = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // Below the epoch the unsigned subtraction would wrap to a huge time, so -1 marks it as
  // unusable. One second after the epoch, 116444736010000000, gives 1.
  if (t < UnixEpochAsFileTime) return -1;
  return static_cast<int64_t>((t - UnixEpochAsFileTime) / 10000000ULL);
}

// "/site/" becomes "/site", while the root "/" keeps its only slash.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string ChildPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

} // namespace

void TvxRemoteSide::DeleteFiles(const std::vector<std::string>& files, std::vector<std::string>& errors) {
  errors.clear();
  errors.reserve(files.size());
  for (const std::string& file : files)
    errors.push_back(DeleteFile(file) ? std::string() : ErrorText());
}

// Stores an error although nothing was tried, so that ErrorText does not show the failure of some
// earlier call.
bool TvxRemoteSide::HashFile(const std::string&, std::string&) {
  SetError(static_cast<int32_t>(ERROR_NOT_SUPPORTED), EvxInternetError::GetErrorText(ERROR_NOT_SUPPORTED));
  return false;
}

bool TvxRemoteSide::MakeFolder(const std::string&) {
  SetError(static_cast<int32_t>(ERROR_NOT_SUPPORTED), EvxInternetError::GetErrorText(ERROR_NOT_SUPPORTED));
  return false;
}

bool TvxRemoteSide::WriteSmallFile(const std::string&, const std::string&) {
  SetError(static_cast<int32_t>(ERROR_NOT_SUPPORTED), EvxInternetError::GetErrorText(ERROR_NOT_SUPPORTED));
  return false;
}

// ---- FTP -----------------------------------------------------------------------------------

TvxFtpRemoteSide::TvxFtpRemoteSide(TvxInternetConnection* connection, HINTERNET session, HINTERNET connect,
                                   TFire fire, int64_t nowUtc)
    : FConnection(connection), FSession(session), FConnect(connect), FFire(std::move(fire)), FNow(nowUtc) {}

// The action ends with this method, so its error is copied out first. The callables capture their
// caller's locals by reference: FFire must be done with them when it returns.
bool TvxFtpRemoteSide::Call(const std::function<bool()>& call) {
  TvxFtpCallAction action(FConnection, FSession, call);
  try {
    if (FFire(action)) return true;
    SetError(action.LastError(), action.ErrorText());
  } catch (const EvxInternetError& e) { // a time-out
    SetError(e.ErrorCode(), e.what());
  }
  return false;
}

TvxListResult TvxFtpRemoteSide::ListFolder(const std::string& folder, TvxRemoteFolder& listing) {
  std::string text;
  bool mlsd = false;
  const std::string path = WithoutTrailingSlash(folder);
  // Only ERROR_FILE_NOT_FOUND counts as a missing folder. The difference matters for the
  // destination, where List gives up on lrCannotList but goes on with lrMissing.
  if (!Call([&] { return vxFtpListFolder(FConnect, path.c_str(), &text, &mlsd); }))
    return ErrorCode() == static_cast<int32_t>(ERROR_FILE_NOT_FOUND) ? lrMissing : lrCannotList;
  TvxFtpListing parsed = ParseFtpListing(text, mlsd ? lfMlsd : lfList, FNow);
  listing.Entries = std::move(parsed.Entries);
  // One unreadable line is enough to make the listing incomplete; the planner then probes files it
  // misses there and keeps the folder.
  listing.Complete = parsed.Unreadable.empty();
  return lrListed;
}

bool TvxFtpRemoteSide::ProbeFile(const std::string& file, TvxRemoteEntry& entry) {
  // Fired directly and not through Call, because the result is read from the action itself
  // afterwards.
  TvxFtpFindFirstFileAction find(FConnection, FSession, FConnect, file, INTERNET_FLAG_RELOAD);
  try {
    if (!FFire(find)) {
      SetError(find.LastError(), find.ErrorText());
      return false;
    }
  } catch (const EvxInternetError& e) {
    SetError(e.ErrorCode(), e.what());
    return false;
  }
  const WIN32_FIND_DATAA& data = find.FindData();
  // Clears what the caller's entry held before, so a file without a usable time does not keep an
  // old one.
  entry = TvxRemoteEntry{};
  const size_t slash = file.rfind('/');
  entry.Name = slash == std::string::npos ? file : file.substr(slash + 1);
  entry.Kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ekDir : ekFile;
  entry.Size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  const int64_t time = FileTimeToUnix(data.ftLastWriteTime);
  if (time >= 0 && (data.ftLastWriteTime.dwHighDateTime | data.ftLastWriteTime.dwLowDateTime) != 0) {
    entry.MTime = time;
    // A precision of one second makes the planner's size-and-time rule ask for exactly equal
    // times.
    entry.Precision = 1;
  }
  return true;
}

// Tries the call on the root with -1 in place of a time. Unlike in CanHashFiles, only success
// counts as a yes.
bool TvxFtpRemoteSide::CanSetTimes() {
  return Call([&] { return vxFtpSetFileTime(FConnect, "/", -1); });
}

bool TvxFtpRemoteSide::SetTime(const std::string& file, int64_t utcSeconds) {
  return Call([&] { return vxFtpSetFileTime(FConnect, file.c_str(), utcSeconds); });
}

bool TvxFtpRemoteSide::CanHashFiles() {
  // The root is no file: a server with hashes refuses it in its own words, one without says it has none.
  std::string hash;
  return Call([&] { return vxFtpGetFileHash(FConnect, "/", &hash); }) ||
         ErrorCode() != static_cast<int32_t>(ERROR_NOT_SUPPORTED);
}

bool TvxFtpRemoteSide::HashFile(const std::string& file, std::string& hash) {
  return Call([&] { return vxFtpGetFileHash(FConnect, file.c_str(), &hash); });
}

TvxPublishCompare TvxFtpRemoteSide::CompareWithoutTimes() const {
  uint32_t type = 0;
  uint32_t length = sizeof type;
  const bool store = vxInternetQueryOption(FConnect, INTERNET_OPTION_HANDLE_TYPE, &type, &length) &&
                     type == INTERNET_HANDLE_TYPE_CONNECT_S3;
  return store ? pcChecksum : pcSizeNotOlder;
}

bool TvxFtpRemoteSide::DeleteFile(const std::string& file) {
  return Call([&] { return vxFtpDeleteFile(FConnect, file.c_str()); });
}

void TvxFtpRemoteSide::DeleteFiles(const std::vector<std::string>& files, std::vector<std::string>& errors) {
  if (Call([&] { return vxDeleteFiles(FConnect, &files, &errors); })) return;
  if (ErrorCode() == static_cast<int32_t>(ERROR_NOT_SUPPORTED))
    return TvxRemoteSide::DeleteFiles(files, errors);
  errors.assign(files.size(), ErrorText()); // the request itself failed: none is known deleted
}

bool TvxFtpRemoteSide::RemoveFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlash(folder);
  return Call([&] { return vxFtpRemoveDirectory(FConnect, path.c_str()); });
}

bool TvxFtpRemoteSide::Rename(const std::string& from, const std::string& to) {
  return Call([&] { return vxFtpRenameFile(FConnect, from.c_str(), to.c_str()); });
}

bool TvxFtpRemoteSide::MakeFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlash(folder);
  return Call([&] { return vxFtpCreateDirectory(FConnect, path.c_str()); });
}

bool TvxFtpRemoteSide::WriteSmallFile(const std::string& file, const std::string& content) {
  return Call([&] {
    const HINTERNET handle =
        vxFtpOpenFile(FConnect, file.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0);
    if (!handle) return false;
    uint32_t written = 0;
    const bool sent = content.empty() || vxInternetWriteFile(handle, content.data(),
                                                             static_cast<uint32_t>(content.size()), &written);
    // The close carries the server's final answer; a failed write still closes.
    const bool closed = vxInternetCloseHandle(handle);
    return sent && closed;
  });
}

// ---- Local hashes --------------------------------------------------------------------------

namespace {

class TAlgorithmHash : public TvxCryptApiHash {
public:
  explicit TAlgorithmHash(uint32_t algorithm) : FAlgorithm(algorithm) {}
  uint32_t GetAlgorithmId() override { return FAlgorithm; }
  std::string GetProviderName() override { return "default"; }
  uint32_t GetProviderType() override { return PROV_RSA_FULL; }

private:
  uint32_t FAlgorithm;
};

} // namespace

namespace {

// "S3-PARTS-SIZE hex-N" for the file cut in parts of SIZE bytes, as an object store's ETag of it reads.
std::string LocalPartsHash(const std::string& path, const std::string& name) {
  int64_t partSize = 0;
  if (!ParseDecimal(std::string_view(name).substr(9), 12, partSize) || partSize <= 0) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::vector<std::string> parts;
  std::vector<char> block(static_cast<size_t>(partSize));
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() <= 0) break;
    parts.push_back(S3Md5Hex(std::string_view(block.data(), static_cast<size_t>(in.gcount()))));
  }
  if (in.bad() || parts.empty()) return "";
  return name + " " + S3MultipartETag(parts);
}

} // namespace

std::string LocalFileHash(const std::string& path, const std::string& remoteHash) {
  const std::string name = remoteHash.substr(0, remoteHash.find(' '));
  if (name.starts_with("S3-PARTS-")) return LocalPartsHash(path, name);
  const uint32_t algorithm = name == "SHA-256" ? CALG_SHA_256
                             : name == "SHA-1" ? CALG_SHA1
                             : name == "MD5"   ? CALG_MD5
                                               : 0;
  if (!algorithm) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  try {
    TAlgorithmHash hash(algorithm);
    hash.Init();
    std::vector<char> block(size_t{64} * 1024);
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      if (in.gcount() > 0) hash.Update(block.data(), static_cast<uint32_t>(in.gcount()));
    }
    if (in.bad()) return "";
    TvxByteArray digest;
    hash.Done(digest);
    static const char* hex = "0123456789abcdef";
    std::string text = name + " ";
    for (const uint8_t byte : digest) {
      text += hex[byte >> 4];
      text += hex[byte & 15];
    }
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

// ---- The lister ----------------------------------------------------------------------------

TvxRemoteTreeLister::TvxRemoteTreeLister(TvxRemoteSide& side, std::string destination)
    : FSide(side), FDestination(std::move(destination)) {
  if (!FDestination.empty() && FDestination.back() != '/') FDestination += '/'; // "": FTP login folder
}

std::string TvxRemoteTreeLister::RemotePath(const std::string& relative) const {
  return FDestination + relative;
}

namespace {

// How far the listing goes below the deepest local folder: enough for a subtree removed locally, and
// a bound on a server that lists a loop without any fact that gives it away.
constexpr size_t kLevelsBelowLocal = 8;

size_t FolderDepth(std::string_view folder) {
  return folder.empty() ? 0 : 1 + static_cast<size_t>(std::count(folder.begin(), folder.end(), '/'));
}

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  return folder.empty() || path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// A name as it can be shown: control characters as \xNN.
std::string Printable(std::string_view name) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      shown += "\\x";
      shown += Hex[c >> 4];
      shown += Hex[c & 15];
    } else {
      shown += ch;
    }
  }
  return shown;
}

} // namespace

struct TvxRemoteTreeLister::TWalk {
  std::map<std::string, std::string> FolderOfUnique; // a followed folder's unique fact: its path
  std::map<std::string, std::string> OwnerOfUnique;  // a listed entry's unique fact: its folder
  std::set<std::string> Aliased;
  std::set<std::string> Copies; // aliases known to be the copy, not the folder they show
  // A hash of each listed folder's signature, by path: two that differ may share one, which only takes
  // a folder for an alias (nothing below it deleted), never the other way round.
  std::map<std::string, size_t> Signatures;
};

void TvxRemoteTreeLister::MarkAlias(TWalk& walk, const std::string& folder, const std::string& seenIn) {
  const auto belowCopy = [&](const std::string& path) {
    return std::any_of(walk.Copies.begin(), walk.Copies.end(),
                       [&](const std::string& copy) { return IsAtOrBelow(path, copy); });
  };
  const auto mark = [&](const std::string& alias, bool copy) {
    if (copy) walk.Copies.insert(alias);
    if (walk.Aliased.insert(alias).second) FAliases.push_back(Printable(alias));
  };
  // A folder that shows a folder above it closes a loop: it is the copy, and a link lies on the way
  // down to it, maybe the folder above itself (unless that is the destination). What lies below a copy
  // shows what lies below the folder it copies, which was compared already. Otherwise either may be the
  // link, so neither is trusted.
  if (IsAtOrBelow(folder, seenIn)) {
    mark(folder, true);
    if (!seenIn.empty()) mark(seenIn, false);
  } else if (belowCopy(folder)) {
    mark(folder, true);
  } else if (!belowCopy(seenIn)) {
    mark(folder, false);
    mark(seenIn, false);
  }
}

// A folder whose every identified file was listed before in another folder shows that folder's
// content: it is a link to it (or to a folder above). Folders inside are not counted: two names for
// one folder are what the check of each folder's own unique fact finds.
void TvxRemoteTreeLister::CheckMirrored(TWalk& walk, const std::string& folder,
                                        const TvxRemoteFolder& listing) {
  const std::string* seenIn = nullptr;
  for (const TvxRemoteEntry& entry : listing.Entries) {
    if (entry.Unique.empty() || entry.Kind != ekFile) continue;
    const auto owner = walk.OwnerOfUnique.find(entry.Unique);
    if (owner == walk.OwnerOfUnique.end() || owner->second == folder) return;
    seenIn = &owner->second;
  }
  if (seenIn) MarkAlias(walk, folder, *seenIn);
}

// What a listing shows, hashed: the same for a folder and a link to it, whatever the server tells of
// identities. 0 for an empty folder, which says nothing.
size_t TvxRemoteTreeLister::Signature(const TvxRemoteFolder& listing) {
  if (listing.Entries.empty()) return 0;
  std::vector<std::string> lines;
  lines.reserve(listing.Entries.size());
  for (const TvxRemoteEntry& entry : listing.Entries)
    lines.push_back(entry.Name + '\0' + std::to_string(entry.Kind) + ' ' + std::to_string(entry.Size) + ' ' +
                    std::to_string(entry.MTime));
  std::sort(lines.begin(), lines.end());
  std::string signature;
  for (const std::string& line : lines)
    signature.append(line).append(1, '\n');
  return std::hash<std::string>{}(signature) | 1;
}

// A folder that lists exactly as a folder above it does is that folder again, seen through a link.
void TvxRemoteTreeLister::CheckRepeated(TWalk& walk, const std::string& folder,
                                        const TvxRemoteFolder& listing) {
  const size_t signature = Signature(listing);
  if (signature == 0) return;
  for (std::string_view above = folder;;) {
    const size_t slash = above.rfind('/');
    above = slash == std::string_view::npos ? std::string_view{} : above.substr(0, slash);
    const auto seen = walk.Signatures.find(std::string(above));
    if (seen != walk.Signatures.end() && seen->second == signature) {
      MarkAlias(walk, folder, seen->first);
      return;
    }
    if (above.empty()) break;
  }
  walk.Signatures.emplace(folder, signature);
}

bool TvxRemoteTreeLister::List(const std::set<std::string>& localFolders, bool everyFolder,
                               const std::function<bool()>& stopped, TvxRemoteTree& tree) {
  tree.clear();
  FRejected.clear();
  FAliases.clear();
  FDepthLimited = false;
  size_t deepest = 0;
  for (const std::string& folder : localFolders)
    deepest = std::max(deepest, FolderDepth(folder));
  TWalk walk;
  // Breadth first: a folder is listed only when its parent's listing showed it.
  std::deque<std::pair<std::string, std::string>> pending{{"", ""}}; // path, unique fact
  while (!pending.empty() && !(stopped && stopped())) {
    const auto [folder, unique] = pending.front();
    pending.pop_front();
    if (!unique.empty()) {
      const auto [seen, added] = walk.FolderOfUnique.emplace(unique, folder);
      if (!added) {
        MarkAlias(walk, folder, seen->second);
        continue;
      }
    }
    TvxRemoteFolder listing;
    const TvxListResult result = FSide.ListFolder(RemotePath(folder), listing);
    if (result == lrCannotList && folder.empty()) return false;
    if (result != lrListed) continue;
    if (folder.empty()) {
      walk.Signatures.emplace("", Signature(listing));
    } else {
      CheckMirrored(walk, folder, listing);
      CheckRepeated(walk, folder, listing);
    }
    // Below an alias the listing goes on, though nothing there stays in the tree: the folder it shows
    // may be reached there first, and a link elsewhere to a folder below it then shows as one.
    for (const TvxRemoteEntry& entry : listing.Entries)
      if (!entry.Unique.empty()) walk.OwnerOfUnique.emplace(entry.Unique, folder);
    for (const TvxRemoteEntry& entry : listing.Entries) {
      if (!IsPlainRemoteName(entry.Name)) {
        if (entry.Kind != ekLink) FRejected.push_back(Printable(ChildPath(folder, entry.Name)));
        continue;
      }
      if (entry.Kind != ekDir) continue;
      std::string child = ChildPath(folder, entry.Name);
      // Nothing below a hidden folder is deleted: one is listed only to compare what the walk entered.
      const bool compared = localFolders.contains(child);
      if (!compared && (!everyFolder || entry.Name.front() == '.')) continue;
      if (FolderDepth(child) > deepest + kLevelsBelowLocal) {
        FDepthLimited = true;
        continue;
      }
      pending.emplace_back(std::move(child), entry.Unique);
    }
    tree.emplace(folder, std::move(listing));
  }
  // An alias found late may have had folders listed below it already.
  std::erase_if(tree, [&](const auto& listed) {
    return std::any_of(walk.Aliased.begin(), walk.Aliased.end(),
                       [&](const std::string& alias) { return IsAtOrBelow(listed.first, alias); });
  });
  MarkSharedEntriesAsLinks(tree);
  return true;
}

// Two names for one object (a link the server lists as what it points to, or a hard link): neither is
// taken for a file of its own.
void TvxRemoteTreeLister::MarkSharedEntriesAsLinks(TvxRemoteTree& tree) {
  std::map<std::string_view, int> uses;
  for (const auto& [folder, listing] : tree)
    for (const TvxRemoteEntry& entry : listing.Entries)
      if (!entry.Unique.empty()) ++uses[entry.Unique];
  for (auto& [folder, listing] : tree)
    for (TvxRemoteEntry& entry : listing.Entries)
      if (entry.Kind == ekFile && !entry.Unique.empty() && uses[entry.Unique] > 1) entry.Kind = ekLink;
}
