/*
 * Keeps a tree of keys and typed values on disk, with a folder for each key and a file for each
 * value. Key paths go through ResolveKey and value names through ValueFile; both encode the names,
 * so letter case does not distinguish them. The open key, held as a folder path and a readable
 * path, is shared state: value calls and listings work in it, and it stays at the root until
 * OpenKey succeeds. Typed writers go through WriteValue, which replaces the whole file by a
 * rename, and typed readers go through ReadValue and then check the stored type.
 */
#include "base/vxRegistry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const storeFolderName = "vxpublisher";

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/tmp";
}

// An unset, empty or relative XDG_CONFIG_HOME falls back to .config in the home folder. With "/x"
// the root is "/x/vxpublisher".
std::string DefaultRoot() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are to be ignored.
  const std::string base = xdg && xdg[0] == '/' ? std::string(xdg) : HomeFolder() + "/.config";
  return base + "/" + storeFolderName;
}

[[noreturn]] void SystemFailure(const std::string& what, int error) {
  throw ERegistryException(what + ": " + SysErrorMessage(error));
}

// Lower case, and every byte outside [a-z0-9_-] as %XX: no ".", "/" or empty name on disk.
std::string EncodeName(const std::string& name) {
  // "A.b" becomes "a%2Eb": the byte 0x2E gives hex[2] and hex[14]. "%" itself is written as "%25",
  // so the lone "%" returned for an empty name cannot clash with another name.
  static const char hex[] = "0123456789ABCDEF";
  std::string result;
  for (const char raw : LowerCase(name)) {
    const auto c = static_cast<unsigned char>(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      result += raw;
    } else {
      result += '%';
      result += hex[c >> 4];
      result += hex[c & 15];
    }
  }
  return result.empty() ? "%" : result; // the default (unnamed) value
}

// Reverses EncodeName except for letter case, which is lost: "a%2Eb" gives "a.b".
std::string DecodeName(const std::string& name) {
  if (name == "%") return "";
  std::string result;
  for (size_t i = 0; i < name.size(); ++i) {
    // The length test comes first so that both digits lie inside the string. If either digit value
    // is negative, the character is copied as it stands.
    const int high = i + 2 < name.size() && name[i] == '%' ? HexDigitValue(name[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(name[i + 2]) : -1;
    if (low >= 0) {
      result += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      result += name[i];
    }
  }
  return result;
}

// Splits "a\b\\c" into its non-empty parts.
std::vector<std::string> KeyParts(const std::string& key) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : key) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Creates path and its missing parents, each private to the user.
bool MakeFolders(const std::string& path) {
  if (IsFolder(path)) return true;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // EEXIST is accepted because another process may have made the folder since the check above; the
  // final IsFolder then rejects a plain file of that name.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsFolder(path);
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

void WriteToFd(int fd, const std::string& bytes, const std::string& what) {
  size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from done. An interrupted call is
  // repeated, and a result of zero is reported as EIO instead of looping forever.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) SystemFailure(what, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
}

// Closes the temporary file and removes it unless it was renamed into place.
struct TTempFile {
  int Fd = -1;
  std::string Path;
  // Set only after a successful rename, so every earlier exit, including an exception, removes the
  // temporary file.
  bool Kept = false;
  ~TTempFile() {
    if (Fd >= 0) close(Fd);
    if (!Kept && !Path.empty()) unlink(Path.c_str());
  }
};

// Returns decoded names, hence in lower case and in the order readdir gives them. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> ListFolder(const std::string& folder, bool folders) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue; // ".", ".." and temporary files
    std::string path = folder + '/';
    path += name;
    if (folders ? IsFolder(path) : IsFile(path)) names.push_back(DecodeName(name));
  }
  closedir(dir);
  return names;
}

} // namespace

TRegistry::TRegistry() : TRegistry(DefaultRoot()) {}

// FCurrentFolder copies the member, not the parameter, which has been moved from; this needs FRoot
// to be declared before FCurrentFolder in the class.
TRegistry::TRegistry(std::string rootFolder) : FRoot(std::move(rootFolder)), FCurrentFolder(FRoot) {}

// A leading backslash starts at the root, otherwise the open key is the base; an empty key gives
// the open key itself. With "soft" open, "A\b" gives the folder soft/a/b under the root, while
// path receives "soft\A\b" in the caller's letter case. A part ".." becomes the plain folder name
// "%2E%2E".
std::string TRegistry::ResolveKey(const std::string& key, std::string* path) const {
  const bool fromRoot = !key.empty() && key[0] == '\\';
  std::string folder = fromRoot ? FRoot : FCurrentFolder;
  std::string resolved = fromRoot ? std::string() : FCurrentPath;
  for (const std::string& part : KeyParts(key)) {
    folder += "/" + EncodeName(part);
    resolved += (resolved.empty() ? "" : "\\") + part;
  }
  if (path) *path = resolved;
  return folder;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  std::string path;
  const std::string folder = ResolveKey(key, &path);
  // The open key changes only after this test passes, so a failed call leaves the previous key
  // open.
  if (canCreate ? !MakeFolders(folder) : !IsFolder(folder)) return false;
  FCurrentFolder = folder;
  FCurrentPath = path;
  return true;
}

// Makes the folders without changing which key is open.
bool TRegistry::CreateKey(const std::string& key) {
  return MakeFolders(ResolveKey(key, nullptr));
}

bool TRegistry::KeyExists(const std::string& key) const {
  return IsFolder(ResolveKey(key, nullptr));
}

bool TRegistry::DeleteKey(const std::string& key) {
  if (KeyParts(key).empty()) return false; // never the root or the open key itself this way
  const std::string folder = ResolveKey(key, nullptr);
  if (!IsFolder(folder)) return false;
  std::error_code error;
  // The error_code overload reports failure without throwing; some of the contents may already be
  // gone when false is returned.
  std::filesystem::remove_all(folder, error);
  if (FCurrentFolder.rfind(folder, 0) == 0) CloseKey(); // the open key went with it
  return !error;
}

void TRegistry::CloseKey() {
  FCurrentFolder = FRoot;
  FCurrentPath.clear();
}

std::string TRegistry::ValueFile(const std::string& name) const {
  return FCurrentFolder + "/" + EncodeName(name);
}

bool TRegistry::ValueExists(const std::string& name) const {
  return IsFile(ValueFile(name));
}

bool TRegistry::DeleteValue(const std::string& name) {
  if (unlink(ValueFile(name).c_str()) != 0) return false;
  SyncFolder(FCurrentFolder);
  return true;
}

// A value file holds one type byte, then the data.
bool TRegistry::ReadValue(const std::string& name, TRegDataType& type, std::string& data) const {
  const int fd = open(ValueFile(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int error = errno;
      close(fd);
      SystemFailure("Cannot read value '" + name + "'", error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (bytes.empty()) throw ERegistryException("Invalid data for '" + name + "'");
  type = static_cast<TRegDataType>(static_cast<unsigned char>(bytes[0]));
  data = bytes.substr(1);
  return true;
}

void TRegistry::WriteValue(const std::string& name, TRegDataType type, const std::string& data) {
  // The constructor creates nothing, and the folder may have been removed since the key was
  // opened.
  if (!MakeFolders(FCurrentFolder)) SystemFailure("Cannot create key '" + FCurrentPath + "'", errno);
  const std::string target = ValueFile(name);
  TTempFile temp;
  // The temporary file lies in the key's own folder because rename cannot cross file systems.
  // mkostemp replaces the X characters in place, so pattern holds the real name afterwards.
  std::string pattern = FCurrentFolder + "/.tmp-XXXXXX"; // a leading "." never names a value
  temp.Fd = mkostemp(pattern.data(), O_CLOEXEC);         // mode 0600
  if (temp.Fd < 0) SystemFailure("Cannot write value '" + name + "'", errno);
  temp.Path = pattern;
  const std::string what = "Cannot write value '" + name + "'";
  WriteToFd(temp.Fd, std::string(1, static_cast<char>(type)) + data, what);
  // The bytes must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete data.
  if (fsync(temp.Fd) != 0) SystemFailure(what, errno);
  if (close(temp.Fd) != 0) {
    // The descriptor must not be closed again by the destructor, even when close reported an
    // error.
    temp.Fd = -1;
    SystemFailure(what, errno);
  }
  temp.Fd = -1;
  // The rename replaces an old value in one step, so a reader sees either the old file or the new
  // one.
  if (rename(temp.Path.c_str(), target.c_str()) != 0) SystemFailure(what, errno);
  temp.Kept = true;
  SyncFolder(FCurrentFolder);
}

TRegDataType TRegistry::GetDataType(const std::string& name) const {
  TRegDataType type = rdUnknown;
  std::string data;
  return ReadValue(name, type, data) ? type : rdUnknown;
}

// Counts the data without the type byte; -1 means there is no such value, 0 an empty one.
int64_t TRegistry::GetDataSize(const std::string& name) const {
  TRegDataType type = rdUnknown;
  std::string data;
  return ReadValue(name, type, data) ? static_cast<int64_t>(data.size()) : -1;
}

void TRegistry::WriteBinary(const std::string& name, const std::string& data) {
  WriteValue(name, rdBinary, data);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  WriteValue(name, rdString, value);
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
  std::string bytes(4, '\0');
  // Lowest byte first, whatever the machine's byte order: 258 is stored as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
  WriteValue(name, rdInteger, bytes);
}

namespace {
[[noreturn]] void WrongType(const std::string& name) {
  throw ERegistryException("Invalid data type for '" + name + "'");
}
} // namespace

std::string TRegistry::ReadBinary(const std::string& name) const {
  TRegDataType type = rdUnknown;
  std::string data;
  if (!ReadValue(name, type, data)) throw ERegistryException("Value '" + name + "' does not exist");
  if (type != rdBinary) WrongType(name);
  return data;
}

std::string TRegistry::ReadString(const std::string& name) const {
  TRegDataType type = rdUnknown;
  std::string data;
  // A missing string reads as empty, while ReadBinary and ReadInteger raise an exception for a
  // missing value.
  if (!ReadValue(name, type, data)) return "";
  if (type != rdString) WrongType(name);
  return data;
}

int32_t TRegistry::ReadInteger(const std::string& name) const {
  TRegDataType type = rdUnknown;
  std::string data;
  if (!ReadValue(name, type, data)) throw ERegistryException("Value '" + name + "' does not exist");
  if (type != rdInteger || data.size() != 4) WrongType(name);
  uint32_t v = 0;
  // Starts at the highest byte: 2, 1, 0, 0 gives 0, 0, 1, then 1 * 256 + 2 = 258. The unsigned
  // char cast keeps bytes from 128 up from being sign-extended over the others.
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

std::vector<std::string> TRegistry::GetValueNames() const {
  return ListFolder(FCurrentFolder, false);
}

std::vector<std::string> TRegistry::GetKeyNames() const {
  return ListFolder(FCurrentFolder, true);
}
