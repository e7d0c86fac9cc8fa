#include "inet/vxSshKnownHosts.h"

#include "base/vxSysUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
    out.pop_back();
  return out;
}

std::string HmacSha1(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// "|1|salt|hash": whether it names `name`.
bool HashedMatches(const std::string& field, const std::string& name) {
  const size_t bar = field.find('|', 3);
  if (field.rfind("|1|", 0) != 0 || bar == std::string::npos) return false;
  const std::string salt = Unbase64(field.substr(3, bar - 3));
  const std::string hash = Unbase64(field.substr(bar + 1));
  return !salt.empty() && !hash.empty() && HmacSha1(salt, name) == hash;
}

// A comma-separated pattern list: a negated match rules the name out.
bool PatternsMatch(const std::string& field, const std::string& name) {
  if (field.rfind("|1|", 0) == 0) return HashedMatches(field, name);
  bool matched = false;
  std::istringstream in(field);
  for (std::string pattern; std::getline(in, pattern, ',');) {
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    if (!WildMatch(LowerCase(name), LowerCase(pattern))) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

struct TEntry {
  std::string Marker, Hosts, Type, Key;
};

bool ParseLine(const std::string& line, TEntry& entry) {
  std::istringstream in(line);
  std::string first;
  if (!(in >> first) || first[0] == '#') return false;
  if (first[0] == '@') {
    entry.Marker = first;
    if (!(in >> first)) return false;
  }
  entry.Hosts = first;
  return static_cast<bool>(in >> entry.Type >> entry.Key);
}

void MarkChanged(TvxKnownHostMatch& result, const std::string& file, int line) {
  result.Status = TvxKnownHostStatus::Changed;
  result.File = file;
  result.Line = line;
}

void CheckFile(const std::string& file, const std::string& name, const std::string& keyType,
               const std::string& keyBase64, TvxKnownHostMatch& result) {
  std::ifstream in(file);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    TEntry entry;
    if (!ParseLine(line, entry) || !PatternsMatch(entry.Hosts, name)) continue;
    if (entry.Type != keyType) {
      if (entry.Marker.empty() && std::find(result.OtherTypes.begin(), result.OtherTypes.end(), entry.Type) ==
                                      result.OtherTypes.end())
        result.OtherTypes.push_back(entry.Type);
      continue;
    }
    const bool sameKey = entry.Key == keyBase64;
    if (entry.Marker == "@revoked") {
      if (sameKey) MarkChanged(result, file, number);
      continue;
    }
    if (!entry.Marker.empty()) continue; // certificate authorities: no certificates are checked here
    if (sameKey && result.Status == TvxKnownHostStatus::Unknown) result.Status = TvxKnownHostStatus::Known;
    if (!sameKey && result.Status != TvxKnownHostStatus::Changed) MarkChanged(result, file, number);
  }
}

std::string HashedName(const std::string& name) {
  unsigned char salt[20];
  RAND_bytes(salt, sizeof salt);
  const std::string key(reinterpret_cast<char*>(salt), sizeof salt);
  const std::string hash = HmacSha1(key, name);
  return "|1|" + Base64(salt, sizeof salt) + "|" +
         Base64(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
}

// Holds the process's own mutex (other threads) and an exclusive lock on the file itself (other processes),
// taken again when the file was replaced while it waited, so that the lock is on the file now there.
class TFileLock {
public:
  explicit TFileLock(const std::string& file) : Guard_(Mutex()) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      Fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      if (Fd_ < 0 || ::flock(Fd_, LOCK_EX) != 0) break;
      struct stat held {
      }, now{};
      if (::fstat(Fd_, &held) == 0 && ::stat(file.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
          held.st_dev == now.st_dev)
        return;
      ::close(Fd_);
      Fd_ = -1;
    }
  }
  ~TFileLock() {
    if (Fd_ >= 0) ::close(Fd_);
  }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> Guard_;
  int Fd_ = -1;
};

std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `content` to a temporary beside `file` and renames it over the file, keeping the file's mode.
bool ReplaceFile(const std::string& file, const std::string& content, std::string& error) {
  struct stat st {};
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const std::string temporary = file + ".vxnew" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
  }
  return ok;
}

} // namespace

std::string vxKnownHostName(const std::string& host, uint16_t port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

TvxKnownHostMatch vxCheckKnownHost(const std::vector<std::string>& files, const std::string& host,
                                   uint16_t port, const std::string& keyType, const std::string& keyBase64) {
  TvxKnownHostMatch result;
  const std::string name = vxKnownHostName(host, port);
  for (const std::string& file : files)
    CheckFile(file, name, keyType, keyBase64, result);
  return result;
}

TvxKnownHostMatch vxAddKnownHost(const std::string& file, const std::vector<std::string>& files,
                                 const std::string& host, uint16_t port, const std::string& keyType,
                                 const std::string& keyBase64, bool hashed, std::string& error) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  // A link (a known_hosts kept elsewhere) stays a link: its target is what gets replaced.
  std::string target = file;
  if (std::filesystem::exists(file, ec))
    if (const std::filesystem::path real = std::filesystem::canonical(file, ec); !ec) target = real.string();
  const TFileLock lock(target);
  TvxKnownHostMatch now = vxCheckKnownHost(files, host, port, keyType, keyBase64);
  if (now.Status != TvxKnownHostStatus::Unknown) return now;
  std::string content = ReadWhole(target);
  if (!content.empty() && content.back() != '\n') content += '\n';
  const std::string name = vxKnownHostName(host, port);
  content += (hashed ? HashedName(name) : name) + " " + keyType + " " + keyBase64 + "\n";
  if (!ReplaceFile(target, content, error)) return now;
  now.Status = TvxKnownHostStatus::Known;
  return now;
}
