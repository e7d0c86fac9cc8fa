#include "transfer/vxRemoteSide.h"

#include "inet/vxS3Protocol.h"

#include <openssl/evp.h>

#include "http/vxCryptHash.h"
#include "inet/vxFtpListing.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxInternetConnection.h"

#include <deque>
#include <fstream>
#include <vector>

namespace {

constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ULL; // 1970-01-01 in 100-ns units since 1601

int64_t FileTimeToUnix(const FILETIME& time) {
  const uint64_t t = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (t < UnixEpochAsFileTime) return -1;
  return static_cast<int64_t>((t - UnixEpochAsFileTime) / 10000000ULL);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string ChildPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

} // namespace

bool TvxRemoteSide::HashFile(const std::string&, std::string&) {
  SetError(static_cast<int32_t>(ERROR_NOT_SUPPORTED), EvxInternetError::GetErrorText(ERROR_NOT_SUPPORTED));
  return false;
}

// ---- FTP -----------------------------------------------------------------------------------

TvxFtpRemoteSide::TvxFtpRemoteSide(TvxInternetConnection* connection, HINTERNET session, HINTERNET connect,
                                   TFire fire, int64_t nowUtc)
    : FConnection(connection), FSession(session), FConnect(connect), FFire(std::move(fire)), FNow(nowUtc) {}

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
  if (!Call([&] { return vxFtpListFolder(FConnect, path.c_str(), &text, &mlsd); }))
    return ErrorCode() == static_cast<int32_t>(ERROR_FILE_NOT_FOUND) ? lrMissing : lrCannotList;
  TvxFtpListing parsed = ParseFtpListing(text, mlsd ? lfMlsd : lfList, FNow);
  listing.Entries = std::move(parsed.Entries);
  listing.Complete = parsed.Unreadable.empty();
  return lrListed;
}

bool TvxFtpRemoteSide::ProbeFile(const std::string& file, TvxRemoteEntry& entry) {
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
  entry = TvxRemoteEntry{};
  const size_t slash = file.rfind('/');
  entry.Name = slash == std::string::npos ? file : file.substr(slash + 1);
  entry.Kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ekDir : ekFile;
  entry.Size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  const int64_t time = FileTimeToUnix(data.ftLastWriteTime);
  if (time >= 0 && (data.ftLastWriteTime.dwHighDateTime | data.ftLastWriteTime.dwLowDateTime) != 0) {
    entry.MTime = time;
    entry.Precision = 1;
  }
  return true;
}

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

bool TvxFtpRemoteSide::RemoveFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlash(folder);
  return Call([&] { return vxFtpRemoveDirectory(FConnect, path.c_str()); });
}

bool TvxFtpRemoteSide::Rename(const std::string& from, const std::string& to) {
  return Call([&] { return vxFtpRenameFile(FConnect, from.c_str(), to.c_str()); });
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
    unsigned char digest[16];
    EVP_Digest(block.data(), static_cast<size_t>(in.gcount()), digest, nullptr, EVP_md5(), nullptr);
    parts.push_back(LowerHex(digest, sizeof digest));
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

bool TvxRemoteTreeLister::List(const std::set<std::string>& localFolders, bool everyFolder,
                               const std::function<bool()>& stopped, TvxRemoteTree& tree) {
  tree.clear();
  // Breadth first: a folder is listed only when its parent's listing showed it.
  std::deque<std::string> pending{""};
  while (!pending.empty() && !(stopped && stopped())) {
    const std::string folder = pending.front();
    pending.pop_front();
    TvxRemoteFolder listing;
    const TvxListResult result = FSide.ListFolder(RemotePath(folder), listing);
    if (result == lrCannotList && folder.empty()) return false;
    if (result != lrListed) continue;
    for (const TvxRemoteEntry& entry : listing.Entries) {
      if (entry.Kind != ekDir) continue;
      const std::string child = ChildPath(folder, entry.Name);
      if (everyFolder || localFolders.count(child)) pending.push_back(child);
    }
    tree.emplace(folder, std::move(listing));
  }
  return true;
}
