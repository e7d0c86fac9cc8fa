#include "inet/vxInetSftp.h"

#include "inet/vxInetPool.h"

#include "base/vxLastError.h"
#include "inet/vxInetFile.h"
#include "inet/vxInetFtps.h"
#include "util/vxUtils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>

namespace {

// Paths travel inside URLs and SFTP commands: a line break or a zero would end them early.
bool IsSafePath(const char* path) {
  return path && *path == '/' && !std::strpbrk(path, "\r\n");
}

std::string DefaultKnownHosts() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/.ssh/known_hosts" : "";
}

// Each segment percent-encoded, the slashes kept.
std::string EncodePath(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t slash = std::min(path.find('/', pos), path.size());
    const std::string segment = path.substr(pos, slash - pos);
    if (char* escaped = curl_easy_escape(nullptr, segment.c_str(), static_cast<int>(segment.size()))) {
      out += escaped;
      curl_free(escaped);
    }
    if (slash < path.size()) out += '/';
    pos = slash + 1;
  }
  return out;
}

// An argument of an SFTP quote command: in double quotes, with quotes and backslashes escaped.
std::string QuoteArgument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return p.substr(p.rfind('/') + 1);
}

// One line of a long listing ("drwxr-xr-x 2 user group 4096 Dec 22 11:00 name"): its type and size when it
// names `name`.
bool ParseListingLine(const std::string& line, const std::string& name, WIN32_FIND_DATAA& data) {
  std::istringstream in(line);
  std::string mode, links, owner, group, size, month, day, time;
  if (!(in >> mode >> links >> owner >> group >> size >> month >> day >> time)) return false;
  std::string rest;
  std::getline(in, rest);
  if (rest.size() < 2 || rest[0] != ' ') return false;
  rest.erase(0, 1);
  if (mode[0] == 'l') rest = rest.substr(0, rest.find(" -> "));
  if (rest != name) return false;
  data.dwFileAttributes = mode[0] == 'd' ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  try {
    const uint64_t bytes = std::stoull(size);
    data.nFileSizeLow = static_cast<uint32_t>(bytes);
    data.nFileSizeHigh = static_cast<uint32_t>(bytes >> 32);
  } catch (...) {
  }
  return true;
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

} // namespace

std::string vxSshKeyFingerprint(const std::string& keyBlob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(keyBlob.data(), keyBlob.size(), digest, &length, EVP_sha256(), nullptr);
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  encoded.resize(static_cast<size_t>(n));
  while (!encoded.empty() && encoded.back() == '=')
    encoded.pop_back();
  return "SHA256:" + encoded;
}

// ---- The connect handle: one SSH connection, its login and its host key check ----

class TvxSftpConnect : public TvxInetConnect {
public:
  TvxSftpConnect(std::shared_ptr<TvxInetObject> session, std::string server, INTERNET_PORT port,
                 std::string userName, std::string password, uint32_t flags, uintptr_t context)
      : TvxInetConnect(INTERNET_HANDLE_TYPE_CONNECT_SFTP, std::move(session), std::move(server), port,
                       std::move(userName), std::move(password), INTERNET_SERVICE_SFTP, flags, context),
        KnownHosts_(HasOption(INTERNET_OPTION_SSH_KNOWN_HOSTS) ? TextOption(INTERNET_OPTION_SSH_KNOWN_HOSTS)
                                                               : DefaultKnownHosts()),
        KeyFile_(TextOption(INTERNET_OPTION_SSH_PRIVATE_KEY)),
        Passphrase_(TextOption(INTERNET_OPTION_SSH_KEY_PASSPHRASE)),
        AcceptNew_(NumberOption(INTERNET_OPTION_SSH_HOST_KEY_POLICY, SSH_HOST_KEY_STRICT) ==
                   SSH_HOST_KEY_ACCEPT_NEW) {}

  ~TvxSftpConnect() override;

  TvxCurlChannel Channel;
  std::atomic<bool> FileOpen{false};

  void Prepare(TvxInetObject& owner, const std::string& path, bool nobody);
  // Takes a parked SSH session of the same key when there is one: an SSH login costs several round
  // trips and a key exchange per file otherwise.
  bool Login();
  bool Command(const std::string& command);
  bool List(const std::string& dir, std::string& listing);
  bool FailTransfer(TvxPumpResult result);

private:
  static int OnHostKey(CURL*, const curl_khkey* known, const curl_khkey* found, curl_khmatch match,
                       void* self);
  std::string UrlOf(const std::string& path) const;
  bool LoginOnce();
  // Everything the session was made and verified under: the host key was checked against this file
  // with this policy, so a parked session serves only the same account, key and known hosts.
  TvxPoolKey PoolKey() const;
  TvxLoginKey LoginKey_;
  const std::string KnownHosts_;
  const std::string KeyFile_;
  const std::string Passphrase_;
  const bool AcceptNew_;
  uint32_t HostKeyError_ = 0; // set by the host key check of the transfer under way
  std::string HostKeyText_;
};

std::string TvxSftpConnect::UrlOf(const std::string& path) const {
  std::string host = Server();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "sftp://" + host + ":" + std::to_string(Port()) + EncodePath(path);
}

void TvxSftpConnect::Prepare(TvxInetObject& owner, const std::string& path, bool nobody) {
  // With VX_INET_TRACE set, libcurl's account of the SSH session goes to stderr (see the core).
  Channel.Reset(owner, std::getenv("VX_INET_TRACE") != nullptr);
  HostKeyError_ = 0;
  HostKeyText_.clear();
  CURL* e = Channel.Easy();
  curl_easy_setopt(e, CURLOPT_URL, UrlOf(path).c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, ""); // SSH goes to the server itself
  // libcurl counts the SSH handshake and login as part of the connect and applies no reply time-out to
  // them: bound the whole connect by the shorter of the two time-outs, so that a server that accepts the
  // connection and then says nothing fails in the time a reply may take.
  const uint32_t connectMs = owner.NumberOption(INTERNET_OPTION_CONNECT_TIMEOUT, 60000);
  const uint32_t replyMs = owner.NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 60000);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(connectMs, replyMs)));
  const std::string user = UserName(), password = Password();
  curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
  long methods = 0;
  if (!password.empty()) {
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
    methods |= CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD;
  }
  if (!KeyFile_.empty()) {
    curl_easy_setopt(e, CURLOPT_SSH_PRIVATE_KEYFILE, KeyFile_.c_str());
    // Without its public half beside it, libssh2 derives the public key from the private one.
    const std::string publicFile = KeyFile_ + ".pub";
    std::error_code ec;
    curl_easy_setopt(e, CURLOPT_SSH_PUBLIC_KEYFILE,
                     std::filesystem::exists(publicFile, ec) ? publicFile.c_str() : "");
    if (!Passphrase_.empty()) curl_easy_setopt(e, CURLOPT_KEYPASSWD, Passphrase_.c_str());
    methods |= CURLSSH_AUTH_PUBLICKEY;
  }
  if (methods == 0) methods = CURLSSH_AUTH_PUBLICKEY | CURLSSH_AUTH_AGENT; // the user's own keys
  curl_easy_setopt(e, CURLOPT_SSH_AUTH_TYPES, methods);
  // The host key is always checked: with no file every key counts as unknown.
  curl_easy_setopt(e, CURLOPT_SSH_KNOWNHOSTS, KnownHosts_.empty() ? "/dev/null" : KnownHosts_.c_str());
  curl_easy_setopt(e, CURLOPT_SSH_KEYFUNCTION, OnHostKey);
  curl_easy_setopt(e, CURLOPT_SSH_KEYDATA, this);
  if (nobody) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
}

int TvxSftpConnect::OnHostKey(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch match,
                              void* user) {
  auto* self = static_cast<TvxSftpConnect*>(user);
  if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
  if (match == CURLKHMATCH_MISSING && self->AcceptNew_ && !self->KnownHosts_.empty())
    return CURLKHSTAT_FINE_ADD_TO_FILE;
  const std::string blob = found && found->len ? std::string(found->key, found->len) : std::string();
  const std::string where = self->Server() + ":" + std::to_string(self->Port());
  if (match == CURLKHMATCH_MISSING) {
    self->HostKeyError_ = ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN;
    self->HostKeyText_ = "The host key of " + where + " is not known: " + vxSshKeyFingerprint(blob);
  } else {
    self->HostKeyError_ = ERROR_INTERNET_SSH_HOST_KEY_CHANGED;
    self->HostKeyText_ = "The host key of " + where + " has changed: " + vxSshKeyFingerprint(blob);
  }
  return CURLKHSTAT_REJECT;
}

bool TvxSftpConnect::FailTransfer(TvxPumpResult result) {
  if (result == TvxPumpResult::Cancelled || IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (HostKeyError_) {
    vxInetSetLastResponse(0, HostKeyText_);
    return vxInetFail(HostKeyError_);
  }
  const CURLcode code = Channel.Result();
  uint32_t error = vxInetCurlErrorCode(code);
  if (error == ERROR_SUCCESS) error = ERROR_INTERNET_CONNECTION_ABORTED; // ended early without a failure
  // What the server refused (no such folder, no permission, a failed command) is told by its text.
  if (error == ERROR_INTERNET_INTERNAL_ERROR) error = ERROR_INTERNET_EXTENDED_ERROR;
  vxInetSetLastResponse(0, Channel.ErrorText());
  return vxInetFail(error);
}

TvxSftpConnect::~TvxSftpConnect() {
  vxParkLoggedIn(Channel, *this, LoginKey_, [this] { return PoolKey(); });
}

TvxPoolKey TvxSftpConnect::PoolKey() const {
  TvxPoolKey key(Server() + ":" + std::to_string(Port()));
  key.Add(Service()).Add(UserName()).Add(Password()).Add(KeyFile_).Add(Passphrase_);
  key.Add(KnownHosts_).Add(AcceptNew_ ? 1 : 0);
  return key;
}

bool TvxSftpConnect::Login() {
  return vxLoginThroughPool(
      Channel, *this, [this] { return PoolKey(); }, LoginKey_, [this] { return LoginOnce(); });
}

bool TvxSftpConnect::LoginOnce() {
  Prepare(*this, "/", true);
  const TvxPumpResult result = Channel.Pump(*this);
  if (result != TvxPumpResult::Done || Channel.Result() != CURLE_OK) return FailTransfer(result);
  Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0);
  return vxInetSucceed();
}

bool TvxSftpConnect::Command(const std::string& command) {
  Prepare(*this, "/", true);
  TvxCurlList quote(curl_slist_append(nullptr, command.c_str()));
  curl_easy_setopt(Channel.Easy(), CURLOPT_QUOTE, quote.get());
  const TvxPumpResult result = Channel.Pump(*this);
  curl_easy_setopt(Channel.Easy(), CURLOPT_QUOTE, nullptr);
  if (result != TvxPumpResult::Done || Channel.Result() != CURLE_OK) return FailTransfer(result);
  return vxInetSucceed();
}

bool TvxSftpConnect::List(const std::string& dir, std::string& listing) {
  Prepare(*this, dir == "/" ? dir : dir + "/", false);
  curl_easy_setopt(Channel.Easy(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(Channel.Easy(), CURLOPT_WRITEDATA, &listing);
  const TvxPumpResult result = Channel.Pump(*this);
  curl_easy_setopt(Channel.Easy(), CURLOPT_WRITEDATA, nullptr);
  if (result != TvxPumpResult::Done || Channel.Result() != CURLE_OK) return FailTransfer(result);
  return vxInetSucceed();
}

HINTERNET vxSftpConnect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                        INTERNET_PORT port, const std::string& userName, const std::string& password,
                        uint32_t flags, uintptr_t context) {
  if (!vxInetSpeaks("sftp")) return vxInetFailHandle(ERROR_INTERNET_PROTOCOL_NOT_FOUND);
  auto connect = std::make_shared<TvxSftpConnect>(session, server, port ? port : INTERNET_DEFAULT_SSH_PORT,
                                                  userName, password, flags, context);
  const HINTERNET handle = vxInetAddHandle(connect);
  if (!handle) return 0;
  bool ok;
  {
    TvxInetCall call(*connect);
    ok = connect->Login();
  }
  if (ok) return handle;
  const uint32_t error = GetLastError();
  InternetCloseHandle(handle);
  return vxInetFailHandle(error);
}

// ---- A file handle: a streamed upload on its connect's channel ----

namespace {

class TvxSftpFile : public TvxChannelFile {
public:
  TvxSftpFile(const std::shared_ptr<TvxSftpConnect>& connect, std::string path, uintptr_t context)
      : TvxChannelFile(connect, connect->Channel, connect->FileOpen, context), Connect_(connect.get()),
        Path_(std::move(path)) {}

  // libcurl asks for data only once the server has opened the file.
  bool Open() {
    Connect_->Prepare(*this, Path_, false);
    const TvxPumpResult result = StartUpload();
    return result == TvxPumpResult::Ready ? vxInetSucceed() : FailTransfer(result);
  }
  bool Finish() override {
    if (Ended_) return FailTransfer(TvxPumpResult::Done);
    return EndUpload() && vxInetSucceed();
  }

private:
  bool FailTransfer(TvxPumpResult result) override { return Connect_->FailTransfer(result); }
  TvxSftpConnect* const Connect_; // the parent, kept alive by this object
  const std::string Path_;
};

bool FindEntry(TvxSftpConnect& connect, const std::string& path, WIN32_FIND_DATAA& data) {
  data = WIN32_FIND_DATAA{};
  const std::string name = NameOf(path);
  std::strncpy(data.cFileName, name.c_str(), MAX_PATH - 1);
  if (path.find_first_not_of('/') == std::string::npos) {
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    return vxInetSucceed();
  }
  std::string listing;
  if (!connect.List(ParentOf(path), listing)) {
    // A parent that cannot be listed holds no entry we can see.
    return GetLastError() == ERROR_INTERNET_EXTENDED_ERROR ? vxInetFail(ERROR_FILE_NOT_FOUND) : false;
  }
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ParseListingLine(line, name, data)) return vxInetSucceed();
  }
  return vxInetFail(ERROR_FILE_NOT_FOUND);
}

} // namespace

HINTERNET SftpOpenFileA(HINTERNET hConnect, const char* lpszFileName, uint32_t dwAccess, uint32_t /*dwFlags*/,
                        uintptr_t dwContext) {
  std::shared_ptr<TvxSftpFile> file;
  {
    const auto claim =
        vxClaimConnect<TvxSftpConnect>(hConnect, IsSafePath(lpszFileName) && dwAccess == GENERIC_WRITE);
    if (!claim) return 0;
    file = std::make_shared<TvxSftpFile>(claim.Connect, lpszFileName, dwContext);
    if (!file->Open()) return 0;
  }
  const HINTERNET handle = vxInetAddHandle(file);
  if (handle) vxInetSucceed();
  return handle;
}

namespace {

// Runs `operation` on the connect once its paths are checked and the connect is free.
template <class TOperation>
bool RunOnConnect(HINTERNET hConnect, std::initializer_list<const char*> paths, TOperation operation) {
  return vxRunOnConnect<TvxSftpConnect>(hConnect, std::all_of(paths.begin(), paths.end(), IsSafePath),
                                        operation);
}

// libcurl's SFTP quote commands take "mtime" from 7.73 on.
bool CanSetTimes() {
  return curl_version_info(CURLVERSION_NOW)->version_num >= 0x074900;
}

// "Tue, 22 Dec 2026 10:15:00 GMT": a form libcurl's date reader takes for the "mtime" command.
std::string QuoteDate(int64_t utcSeconds) {
  return FormatUtcTime(utcSeconds, "%a, %d %b %Y %H:%M:%S GMT");
}

// The SFTP rename of most servers refuses an existing target: only then is the target removed and the
// rename tried again. Any other refusal is reported as it came.
bool RenameReplacing(TvxSftpConnect& connect, const std::string& from, const std::string& to) {
  const std::string command = "rename " + QuoteArgument(from) + " " + QuoteArgument(to);
  if (connect.Command(command)) return true;
  const uint32_t error = GetLastError();
  const std::string refusal = connect.Channel.ErrorText();
  if (error != ERROR_INTERNET_EXTENDED_ERROR) return false;
  // Both must be files that are there: a missing source must never cost the target.
  WIN32_FIND_DATAA source, target;
  const auto isFile = [&](const std::string& path, WIN32_FIND_DATAA& data) {
    return FindEntry(connect, path, data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (!isFile(from, source) || !isFile(to, target)) {
    vxInetSetLastResponse(0, refusal);
    return vxInetFail(error);
  }
  return connect.Command("rm " + QuoteArgument(to)) && connect.Command(command);
}

} // namespace

bool SftpCreateDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return RunOnConnect(hConnect, {lpszDirectory}, [&](TvxSftpConnect& connect) {
    return connect.Command("mkdir " + QuoteArgument(lpszDirectory));
  });
}

bool SftpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return RunOnConnect(hConnect, {lpszDirectory}, [&](TvxSftpConnect& connect) {
    return connect.Command("rmdir " + QuoteArgument(lpszDirectory));
  });
}

bool SftpDeleteFileA(HINTERNET hConnect, const char* lpszFileName) {
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxSftpConnect& connect) {
    return connect.Command("rm " + QuoteArgument(lpszFileName));
  });
}

bool SftpRenameFileA(HINTERNET hConnect, const char* lpszExisting, const char* lpszNew) {
  return RunOnConnect(hConnect, {lpszExisting, lpszNew}, [&](TvxSftpConnect& connect) {
    return RenameReplacing(connect, lpszExisting, lpszNew);
  });
}

bool SftpListFolderA(HINTERNET hConnect, const char* lpszFolder, std::string* listing,
                     bool* machineReadable) {
  if (!listing) return vxInetFail(ERROR_INVALID_PARAMETER);
  return RunOnConnect(hConnect, {lpszFolder}, [&](TvxSftpConnect& connect) {
    if (machineReadable) *machineReadable = false;
    listing->clear();
    if (connect.List(lpszFolder, *listing)) return true;
    if (connect.Channel.Result() == CURLE_REMOTE_FILE_NOT_FOUND) return vxInetFail(ERROR_FILE_NOT_FOUND);
    return false;
  });
}

bool SftpSetFileTimeA(HINTERNET hConnect, const char* lpszFileName, int64_t utcSeconds) {
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxSftpConnect& connect) {
    if (!CanSetTimes()) return vxInetFail(ERROR_NOT_SUPPORTED);
    if (utcSeconds < 0) return vxInetSucceed();
    return connect.Command("mtime " + QuoteArgument(QuoteDate(utcSeconds)) + " " +
                           QuoteArgument(lpszFileName));
  });
}

HINTERNET SftpFindFirstFileA(HINTERNET hConnect, const char* lpszSearchFile, WIN32_FIND_DATAA* lpFindFileData,
                             uint32_t /*dwFlags*/, uintptr_t dwContext) {
  return vxFindFirstOnConnect<TvxSftpConnect>(hConnect, IsSafePath(lpszSearchFile), lpFindFileData, dwContext,
                                              [&](TvxSftpConnect& connect, WIN32_FIND_DATAA& data) {
                                                return FindEntry(connect, lpszSearchFile, data);
                                              });
}
