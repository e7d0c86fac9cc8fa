#include "inet/vxInetSftp.h"

#include "base/vxLastError.h"
#include "inet/vxInetFile.h"
#include "inet/vxInetPool.h"
#include "inet/vxSshConfig.h"
#include "inet/vxSshLink.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

// The path as the server takes it: "/~" is the login's home folder and "/~/x" a name below it, sent
// relative (the server resolves a relative path from the home folder); everything else as it is.
std::string ServerPath(const std::string& path) {
  if (path == "/~" || path == "/~/") return ".";
  if (path.rfind("/~/", 0) == 0) return path.substr(3);
  return path;
}

std::string NameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return p.substr(p.rfind('/') + 1);
}

// The known hosts files in the order they are read, the first where a new key goes: the one the
// caller names, else the config's or ~/.ssh/known_hosts and known_hosts2; then the system's. `userFiles`
// tells how many are the user's.
std::vector<std::string> KnownHostsFiles(const std::string& named, const TvxSshHostConfig& config,
                                         size_t& userFiles) {
  std::vector<std::string> files;
  if (!named.empty())
    files.push_back(named);
  else if (!config.UserKnownHostsFiles.empty())
    files = config.UserKnownHostsFiles;
  else if (const std::string home = vxSshHome(); !home.empty())
    files = {home + "/.ssh/known_hosts", home + "/.ssh/known_hosts2"};
  const std::vector<std::string> global =
      config.GlobalKnownHostsFiles.empty()
          ? std::vector<std::string>{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}
          : config.GlobalKnownHostsFiles;
  userFiles = files.size();
  files.insert(files.end(), global.begin(), global.end());
  return files;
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
                       std::move(userName), std::move(password), INTERNET_SERVICE_SFTP, flags, context) {}

  ~TvxSftpConnect() override {
    if (Link) vxParkSshLink(PoolKey(), std::move(Link));
  }

  std::unique_ptr<TvxSshLink> Link;
  std::atomic<bool> FileOpen{false};

  // Takes a parked link of the same settings when there is one: an SSH login costs several round trips
  // and a key exchange per file otherwise.
  bool Login();

private:
  TvxSshSettings Resolve() const;
  TvxPoolKey PoolKey() const;
  TvxSshSettings Settings_;
};

TvxSshSettings TvxSftpConnect::Resolve() const {
  // The host may be an alias of the user's SSH config, as for OpenSSH's own clients.
  const TvxSshHostConfig config = vxReadSshConfig(Server());
  TvxSshSettings s;
  s.Host = config.HostName;
  // A URL without a port comes with the default one: the config's port stands for it then.
  s.Port = Port() == INTERNET_DEFAULT_SSH_PORT && config.Port ? config.Port : Port();
  s.User = UserName().empty() ? config.User : UserName();
  s.Password = Password();
  const std::string key = TextOption(INTERNET_OPTION_SSH_PRIVATE_KEY);
  s.Identities =
      key.empty() ? vxSshDefaultIdentities(config) : std::vector<std::string>{vxSshExpandHome(key)};
  s.Passphrase = TextOption(INTERNET_OPTION_SSH_KEY_PASSPHRASE);
  s.KnownHosts = KnownHostsFiles(
      HasOption(INTERNET_OPTION_SSH_KNOWN_HOSTS) ? TextOption(INTERNET_OPTION_SSH_KNOWN_HOSTS) : "", config,
      s.UserKnownHosts);
  s.AcceptNewHostKey =
      NumberOption(INTERNET_OPTION_SSH_HOST_KEY_POLICY, SSH_HOST_KEY_STRICT) == SSH_HOST_KEY_ACCEPT_NEW;
  s.HashNewHostKey = config.HashKnownHosts;
  // libssh counts the handshake and login as part of the connect: bound them by the shorter time-out, so
  // that a server that accepts the connection and then says nothing fails in the time a reply may take.
  const uint32_t connectMs = NumberOption(INTERNET_OPTION_CONNECT_TIMEOUT, 60000);
  s.RequestIdleMs = NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 60000);
  s.ConnectIdleMs = std::min(connectMs, s.RequestIdleMs);
  return s;
}

// Everything the link was made and verified under: the host key was checked against these files with this
// policy, so a parked link serves only the same account, keys and known hosts.
TvxPoolKey TvxSftpConnect::PoolKey() const {
  const TvxSshSettings& s = Settings_;
  TvxPoolKey key(s.Host + ":" + std::to_string(s.Port));
  key.Add(Service()).Add(s.User).Add(s.Password).Add(s.Passphrase).Add(s.AcceptNewHostKey ? 1 : 0);
  for (const std::string& file : s.Identities)
    key.Add(file);
  key.Add("|");
  for (const std::string& file : s.KnownHosts)
    key.Add(file);
  return key;
}

bool TvxSftpConnect::Login() {
  Settings_ = Resolve();
  Link = vxTakeParkedSshLink(PoolKey());
  if (Link) {
    Link->SetIdleMs(Settings_.RequestIdleMs);
  } else {
    Link = TvxSshLink::Open(*this, Settings_);
    if (!Link) return false;
  }
  Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0);
  return vxInetSucceed();
}

HINTERNET vxSftpConnect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                        INTERNET_PORT port, const std::string& userName, const std::string& password,
                        uint32_t flags, uintptr_t context) {
  auto connect = std::make_shared<TvxSftpConnect>(session, server, port ? port : INTERNET_DEFAULT_SSH_PORT,
                                                  userName, password, flags, context);
  return vxAddLoggedInConnect(connect);
}

// ---- A file handle: an upload on its connect's link ----

namespace {

class TvxSftpFile : public TvxInetObject {
public:
  TvxSftpFile(const std::shared_ptr<TvxSftpConnect>& connect, std::string path, uintptr_t context)
      : TvxInetObject(INTERNET_HANDLE_TYPE_FTP_FILE, connect, context), Connect_(connect.get()),
        Path_(std::move(path)) {}
  ~TvxSftpFile() override {
    if (!Opened_) return;
    // An upload left unfinished leaves its answers unread: that link serves no other file.
    if (!Ended_ && Connect_->Link) Connect_->Link->Abandon();
    Connect_->FileOpen.store(false);
  }

  std::mutex& CallLock() override { return Parent()->CallLock(); }

  // The server has opened (created or truncated) the file when this returns true.
  bool Open() {
    if (!Connect_->Link) return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
    if (!Connect_->Link->OpenForWriting(*this, ServerPath(Path_), Handle_)) return false;
    Opened_ = true;
    Connect_->FileOpen.store(true);
    return true;
  }
  bool Write(const void* buffer, uint32_t size, uint32_t* done) override {
    if (Ended_ || !Connect_->Link) return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
    if (!Connect_->Link->Write(*this, Handle_, Offset_, buffer, size)) {
      Ended_ = true;
      Connect_->Link->Abandon();
      return false;
    }
    Offset_ += size;
    if (done) *done = size;
    uint32_t sent = size;
    Notify(INTERNET_STATUS_REQUEST_SENT, &sent, sizeof sent);
    return vxInetSucceed();
  }
  // Every write answered and the file closed: the server's verdict on the upload.
  bool Finish() override {
    if (Ended_ || !Connect_->Link) return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
    Ended_ = true;
    if (Connect_->Link->CloseFile(*this, Handle_)) return vxInetSucceed();
    return false;
  }

private:
  TvxSftpConnect* const Connect_; // the parent, kept alive by this object
  const std::string Path_;
  std::string Handle_;
  uint64_t Offset_ = 0;
  bool Opened_ = false;
  bool Ended_ = false;
};

bool FindEntry(TvxSftpConnect& connect, const std::string& path, WIN32_FIND_DATAA& data) {
  data = WIN32_FIND_DATAA{};
  const std::string name = NameOf(path);
  std::strncpy(data.cFileName, name.c_str(), MAX_PATH - 1);
  if (path.find_first_not_of('/') == std::string::npos) {
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    return vxInetSucceed();
  }
  TvxSftpAttributes attributes;
  if (!connect.Link->Stat(connect, ServerPath(path), attributes)) return false;
  data.dwFileAttributes = attributes.Directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  data.nFileSizeLow = static_cast<uint32_t>(attributes.Size);
  data.nFileSizeHigh = static_cast<uint32_t>(attributes.Size >> 32);
  return vxInetSucceed();
}

// Runs `operation` on the connect once its paths are checked and the connect is free.
template <class TOperation>
bool RunOnConnect(HINTERNET hConnect, std::initializer_list<const char*> paths, TOperation operation) {
  return vxRunOnConnect<TvxSftpConnect>(
      hConnect, std::all_of(paths.begin(), paths.end(), vxIsSafeAbsolutePath), [&](TvxSftpConnect& connect) {
        if (!connect.Link) return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
        return operation(connect, *connect.Link);
      });
}

// Where the server offers no replacing rename, its plain rename refuses an existing target: only then is
// the target removed and the rename tried again. Any other refusal is reported as it came.
bool RenameReplacing(TvxSftpConnect& connect, TvxSshLink& link, const std::string& from,
                     const std::string& to) {
  bool refused = false;
  if (link.Rename(connect, ServerPath(from), ServerPath(to), refused)) return true;
  if (!refused) return false;
  const uint32_t error = GetLastError();
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a copy, the next request replaces it
  const std::string refusal = vxInetLastResponseText();
  // Both must be files that are there: a missing source must never cost the target.
  WIN32_FIND_DATAA source, target;
  const auto isFile = [&](const std::string& path, WIN32_FIND_DATAA& data) {
    return FindEntry(connect, path, data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (!isFile(from, source) || !isFile(to, target)) {
    vxInetSetLastResponse(0, refusal);
    return vxInetFail(error);
  }
  return link.Remove(connect, ServerPath(to)) &&
         link.Rename(connect, ServerPath(from), ServerPath(to), refused);
}

} // namespace

HINTERNET SftpOpenFileA(HINTERNET hConnect, const char* lpszFileName, uint32_t dwAccess, uint32_t /*dwFlags*/,
                        uintptr_t dwContext) {
  std::shared_ptr<TvxSftpFile> file;
  {
    const auto claim = vxClaimConnect<TvxSftpConnect>(hConnect, vxIsSafeAbsolutePath(lpszFileName) &&
                                                                    dwAccess == GENERIC_WRITE);
    if (!claim) return 0;
    file = std::make_shared<TvxSftpFile>(claim.Connect, lpszFileName, dwContext);
    if (!file->Open()) return 0;
  }
  const HINTERNET handle = vxInetAddHandle(file);
  if (handle) vxInetSucceed();
  return handle;
}

bool SftpCreateDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return RunOnConnect(hConnect, {lpszDirectory}, [&](TvxSftpConnect& connect, TvxSshLink& link) {
    return link.MakeDirectory(connect, ServerPath(lpszDirectory));
  });
}

bool SftpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return RunOnConnect(hConnect, {lpszDirectory}, [&](TvxSftpConnect& connect, TvxSshLink& link) {
    return link.RemoveDirectory(connect, ServerPath(lpszDirectory));
  });
}

bool SftpDeleteFileA(HINTERNET hConnect, const char* lpszFileName) {
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxSftpConnect& connect, TvxSshLink& link) {
    return link.Remove(connect, ServerPath(lpszFileName));
  });
}

bool SftpRenameFileA(HINTERNET hConnect, const char* lpszExisting, const char* lpszNew) {
  return RunOnConnect(hConnect, {lpszExisting, lpszNew}, [&](TvxSftpConnect& connect, TvxSshLink& link) {
    return RenameReplacing(connect, link, lpszExisting, lpszNew);
  });
}

bool SftpListFolderA(HINTERNET hConnect, const char* lpszFolder, std::string* listing,
                     bool* machineReadable) {
  if (!listing) return vxInetFail(ERROR_INVALID_PARAMETER);
  return RunOnConnect(hConnect, {lpszFolder}, [&](TvxSftpConnect& connect, TvxSshLink& link) {
    if (machineReadable) *machineReadable = false;
    listing->clear();
    return link.List(connect, ServerPath(lpszFolder), *listing);
  });
}

bool SftpSetFileTimeA(HINTERNET hConnect, const char* lpszFileName, int64_t utcSeconds) {
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxSftpConnect& connect, TvxSshLink& link) {
    if (utcSeconds < 0) return vxInetSucceed();
    return link.SetModificationTime(connect, ServerPath(lpszFileName), utcSeconds);
  });
}

HINTERNET SftpFindFirstFileA(HINTERNET hConnect, const char* lpszSearchFile, WIN32_FIND_DATAA* lpFindFileData,
                             uint32_t /*dwFlags*/, uintptr_t dwContext) {
  return vxFindFirstOnConnect<TvxSftpConnect>(hConnect, vxIsSafeAbsolutePath(lpszSearchFile), lpFindFileData,
                                              dwContext,
                                              [&](TvxSftpConnect& connect, WIN32_FIND_DATAA& data) {
                                                if (!connect.Link)
                                                  return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
                                                return FindEntry(connect, lpszSearchFile, data);
                                              });
}
