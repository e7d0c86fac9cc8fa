#include "inet/vxSshLink.h"

#include "base/vxLastError.h"
#include "inet/vxInetOptions.h"
#include "inet/vxSftpPackets.h"
#include "inet/vxSshKnownHosts.h"

#include <libssh/libssh.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

using namespace vxSftp;

namespace {

// A write's size and how many may be unanswered at once: 2 MiB in flight, the server's usual window.
constexpr size_t kWriteChunk = size_t{32} * 1024;
constexpr size_t kWritesInFlight = 64;
// The longest a wait sleeps before it looks at its handle again: a close from another thread shows here.
constexpr int kPollStepMs = 20;

std::string PathBody(const std::string& path) {
  std::string body;
  PutString(body, path);
  return body;
}

bool HasText(const char* text, const char* part) {
  return text && std::strstr(text, part) != nullptr;
}

// What the passphrase callback of a key import is given and tells back.
struct TPassphraseAsk {
  const std::string* Passphrase = nullptr;
  bool Asked = false;
};

int GivePassphrase(const char*, char* buffer, size_t length, int, int, void* data) {
  auto* ask = static_cast<TPassphraseAsk*>(data);
  ask->Asked = true;
  if (ask->Passphrase->empty() || ask->Passphrase->size() >= length) return SSH_ERROR;
  std::memcpy(buffer, ask->Passphrase->c_str(), ask->Passphrase->size() + 1);
  return SSH_OK;
}

struct TKeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using TKey = std::unique_ptr<ssh_key_struct, TKeyDeleter>;

struct TCharDeleter {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
using TSshText = std::unique_ptr<char, TCharDeleter>;

} // namespace

TvxSshLink::TvxSshLink() : Session_(ssh_new()) {}

TvxSshLink::~TvxSshLink() {
  if (Channel_) ssh_channel_free(Channel_);
  if (Session_) {
    // A healthy link says goodbye; a broken one just goes (its answer would only be waited for).
    if (Healthy_) ssh_disconnect(Session_);
    ssh_free(Session_);
  }
}

std::unique_ptr<TvxSshLink> TvxSshLink::Open(TvxInetObject& owner, const TvxSshSettings& settings) {
  std::unique_ptr<TvxSshLink> link(new TvxSshLink());
  if (!link->Session_) {
    vxInetFail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  link->Where_ = settings.Host + ":" + std::to_string(settings.Port);
  link->IdleMs_ = settings.RequestIdleMs;
  if (!link->Connect(owner, settings) || !link->CheckHostKey(settings) || !link->LogIn(owner, settings) ||
      !link->StartSftp(owner))
    return nullptr;
  link->Healthy_ = true;
  return link;
}

// ---- Waiting ----

TvxSshLink::TWait TvxSshLink::WaitForSocket(TvxInetObject& owner, uint32_t idleMs) {
  if (owner.IsClosed()) return TWait::Cancelled;
  const int fd = ssh_get_fd(Session_);
  TvxActivityClock& clock = *owner.Session().Activity();
  if (fd >= 0) {
    short events = POLLIN;
    if (ssh_get_poll_flags(Session_) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, kPollStepMs);
    if (n > 0) {
      clock.Touch();
      if (p.revents & (POLLERR | POLLNVAL)) return TWait::Failed;
    }
  } else {
    ::poll(nullptr, 0, 1); // no socket yet: the connect is just starting
  }
  if (owner.IsClosed()) return TWait::Cancelled;
  if (idleMs && clock.IdleMs() >= idleMs) return TWait::TimedOut;
  return TWait::Ready;
}

template <class TStep> int TvxSshLink::Repeat(TvxInetObject& owner, uint32_t idleMs, int again, TStep step) {
  owner.Session().Activity()->Touch();
  for (;;) {
    const int rc = step();
    if (rc != again) return rc;
    const TWait wait = WaitForSocket(owner, idleMs);
    if (wait != TWait::Ready) {
      FailWait(wait, "");
      return again == SSH_AUTH_AGAIN ? SSH_AUTH_ERROR - 100 : SSH_ERROR - 100; // distinct from libssh's
    }
  }
}

bool TvxSshLink::FailWait(TWait wait, const std::string& what) {
  Healthy_ = false;
  switch (wait) {
  case TWait::Cancelled:
    return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  case TWait::TimedOut:
    vxInetSetLastResponse(0, "The server at " + Where_ + " said nothing for too long" + what);
    return vxInetFail(ERROR_INTERNET_TIMEOUT);
  default:
    vxInetSetLastResponse(0, "The connection to " + Where_ + " broke" + what);
    return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
  }
}

bool TvxSshLink::FailSsh(const std::string& what) {
  Healthy_ = false;
  const std::string text = ssh_get_error(Session_);
  vxInetSetLastResponse(0, what + ": " + text);
  return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
}

// ---- Connect, host key and login ----

bool TvxSshLink::Connect(TvxInetObject& owner, const TvxSshSettings& settings) {
  const unsigned int port = settings.Port;
  const int no = 0;
  ssh_options_set(Session_, SSH_OPTIONS_HOST, settings.Host.c_str());
  ssh_options_set(Session_, SSH_OPTIONS_PORT, &port);
  if (!settings.User.empty()) ssh_options_set(Session_, SSH_OPTIONS_USER, settings.User.c_str());
  // The settings come resolved from the caller; libssh must not read config files of its own.
  ssh_options_set(Session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // libssh prefers the host key types that a user's and a system's file list for the host, so that a
  // known key is the one the server shows.
  const auto firstPresent = [&](size_t from, size_t to) {
    std::error_code ec;
    for (size_t i = from; i < std::min(to, settings.KnownHosts.size()); ++i)
      if (std::filesystem::exists(settings.KnownHosts[i], ec)) return settings.KnownHosts[i];
    return std::string("/dev/null");
  };
  const std::string user = firstPresent(0, settings.UserKnownHosts);
  const std::string global = firstPresent(settings.UserKnownHosts, settings.KnownHosts.size());
  ssh_options_set(Session_, SSH_OPTIONS_KNOWNHOSTS, user.c_str());
  ssh_options_set(Session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, global.c_str());
  if (std::getenv("VX_INET_TRACE")) {
    const int verbosity = SSH_LOG_PROTOCOL;
    ssh_options_set(Session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  }
  ssh_set_blocking(Session_, 0);
  const int rc = Repeat(owner, settings.ConnectIdleMs, SSH_AGAIN, [&] { return ssh_connect(Session_); });
  if (rc == SSH_OK) return true;
  if (rc != SSH_ERROR) return false; // the wait failed, and said so
  const char* error = ssh_get_error(Session_);
  Healthy_ = false;
  if (HasText(error, "resolve")) return vxInetFail(ERROR_INTERNET_NAME_NOT_RESOLVED);
  if (HasText(error, "refused") || HasText(error, "Failed to connect"))
    return vxInetFail(ERROR_INTERNET_CANNOT_CONNECT);
  if (HasText(error, "kex error") || HasText(error, "no match for method") ||
      HasText(error, "key exchange")) {
    // Nothing a retry could change: the two sides share no method.
    vxInetSetLastResponse(0, "The SSH key exchange with " + Where_ + " failed: " + error);
    return vxInetFail(ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
  }
  return FailSsh("The SSH connection to " + Where_ + " failed");
}

bool TvxSshLink::CheckHostKey(const TvxSshSettings& settings) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(Session_, &raw) != SSH_OK) return FailSsh("No host key from " + Where_);
  const TKey key(raw);
  char* base64Raw = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &base64Raw) != SSH_OK) return FailSsh("Unreadable host key");
  const std::string base64 = base64Raw;
  std::free(base64Raw);
  const std::string type = ssh_key_type_to_char(ssh_key_type(key.get()));
  unsigned char* hash = nullptr;
  size_t hashLength = 0;
  std::string fingerprint;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) == SSH_OK) {
    if (char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength)) {
      fingerprint = text;
      ssh_string_free_char(text);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  TvxKnownHostMatch match = vxCheckKnownHost(settings.KnownHosts, settings.Host, settings.Port, type, base64);
  std::string writeError;
  // A new key goes to the user's file, never to the system's.
  if (match.Status == TvxKnownHostStatus::Unknown && settings.AcceptNewHostKey &&
      settings.UserKnownHosts > 0 && !settings.KnownHosts.empty())
    match = vxAddKnownHost(settings.KnownHosts.front(), settings.KnownHosts, settings.Host, settings.Port,
                           type, base64, settings.HashNewHostKey, writeError);
  Healthy_ = false;
  switch (match.Status) {
  case TvxKnownHostStatus::Known:
    return true;
  case TvxKnownHostStatus::Changed:
    vxInetSetLastResponse(0, "The host key of " + Where_ + " has changed: " + type + " " + fingerprint +
                                 " differs from the key in " + match.File + " line " +
                                 std::to_string(match.Line));
    return vxInetFail(ERROR_INTERNET_SSH_HOST_KEY_CHANGED);
  default:
    break;
  }
  std::string text = "The host key of " + Where_ + " is not known: " + type + " " + fingerprint;
  if (!match.OtherTypes.empty()) {
    // The known key's type is one the server no longer offers (or this client does not speak).
    text += "; the known hosts list only ";
    for (size_t i = 0; i < match.OtherTypes.size(); ++i)
      text += (i ? ", " : "") + match.OtherTypes[i];
    text += " for it, a key type the server did not offer";
  }
  if (!writeError.empty()) text += " (not added: " + writeError + ")";
  vxInetSetLastResponse(0, text);
  return vxInetFail(ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN);
}

bool TvxSshLink::LogIn(TvxInetObject& owner, const TvxSshSettings& settings) {
  const uint32_t idle = settings.ConnectIdleMs;
  int rc = Repeat(owner, idle, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(Session_, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return true;
  if (rc != SSH_AUTH_DENIED && rc != SSH_AUTH_PARTIAL) return rc == SSH_AUTH_ERROR ? FailSsh("Login") : false;
  const uint32_t methods = static_cast<uint32_t>(ssh_userauth_list(Session_, nullptr));
  std::string keyProblem;
  // With a password and no key named, the password alone: nothing else was asked for.
  const bool keys = settings.Password.empty() || !settings.Identities.empty();
  if (keys && (methods & SSH_AUTH_METHOD_PUBLICKEY)) {
    if (LogInByKeys(owner, settings, keyProblem)) return true;
    if (GetLastError() != ERROR_INTERNET_INCORRECT_PASSWORD) return false;
  }
  if (!settings.Password.empty() && LogInByPassword(owner, settings, methods)) return true;
  if (GetLastError() != ERROR_INTERNET_INCORRECT_PASSWORD && GetLastError() != ERROR_SUCCESS) return false;
  Healthy_ = false;
  // A refused login, for every file alike; a key that could not be used is what the user can fix.
  vxInetSetLastResponse(0, !keyProblem.empty()
                               ? keyProblem
                               : "the server at " + Where_ + " accepted no key or password for " +
                                     (settings.User.empty() ? "the local user" : settings.User));
  return vxInetFail(ERROR_INTERNET_INCORRECT_PASSWORD);
}

bool TvxSshLink::LogInByKeys(TvxInetObject& owner, const TvxSshSettings& settings, std::string& keyProblem) {
  const uint32_t idle = settings.ConnectIdleMs;
  const char* agent = std::getenv("SSH_AUTH_SOCK");
  if (agent && *agent) { // the agent of SSH_AUTH_SOCK, when one runs
    const int rc = Repeat(owner, idle, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(Session_, nullptr); });
    if (rc == SSH_AUTH_SUCCESS) return vxInetSucceed();
    if (rc < SSH_AUTH_ERROR) return false; // the wait failed
  }
  for (const std::string& file : settings.Identities) {
    TPassphraseAsk ask{&settings.Passphrase};
    ssh_key raw = nullptr;
    const int imported = ssh_pki_import_privkey_file(file.c_str(), nullptr, GivePassphrase, &ask, &raw);
    const TKey key(raw);
    if (imported != SSH_OK) {
      // The first key that could not be read is what the user can fix, should no other key serve.
      if (keyProblem.empty())
        keyProblem = !ask.Asked                    ? "the key " + file + " cannot be read"
                     : settings.Passphrase.empty() ? "the key " + file + " needs a passphrase"
                                                   : "the passphrase of the key " + file + " is wrong";
      continue;
    }
    const int rc = Repeat(owner, idle, SSH_AUTH_AGAIN,
                          [&] { return ssh_userauth_publickey(Session_, nullptr, key.get()); });
    if (rc == SSH_AUTH_SUCCESS) return vxInetSucceed();
    if (rc < SSH_AUTH_ERROR) return false;
    if (rc == SSH_AUTH_ERROR) return FailSsh("Login by the key " + file);
  }
  return vxInetFail(ERROR_INTERNET_INCORRECT_PASSWORD);
}

bool TvxSshLink::LogInByPassword(TvxInetObject& owner, const TvxSshSettings& settings, uint32_t methods) {
  const uint32_t idle = settings.ConnectIdleMs;
  if (methods & SSH_AUTH_METHOD_PASSWORD) {
    const int rc = Repeat(owner, idle, SSH_AUTH_AGAIN, [&] {
      return ssh_userauth_password(Session_, nullptr, settings.Password.c_str());
    });
    if (rc == SSH_AUTH_SUCCESS) return vxInetSucceed();
    if (rc < SSH_AUTH_ERROR) return false;
    if (rc == SSH_AUTH_ERROR) return FailSsh("Login");
  }
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
    // Keyboard-interactive: the password answers every prompt that hides what is typed.
    for (int round = 0; round < 8; ++round) {
      const int rc = Repeat(owner, idle, SSH_AUTH_AGAIN,
                            [&] { return ssh_userauth_kbdint(Session_, nullptr, nullptr); });
      if (rc == SSH_AUTH_SUCCESS) return vxInetSucceed();
      if (rc != SSH_AUTH_INFO) {
        if (rc < SSH_AUTH_ERROR) return false;
        break;
      }
      const int prompts = ssh_userauth_kbdint_getnprompts(Session_);
      for (int i = 0; i < prompts; ++i) {
        char echo = 0;
        ssh_userauth_kbdint_getprompt(Session_, static_cast<unsigned>(i), &echo);
        ssh_userauth_kbdint_setanswer(Session_, static_cast<unsigned>(i),
                                      echo ? "" : settings.Password.c_str());
      }
    }
  }
  return vxInetFail(ERROR_INTERNET_INCORRECT_PASSWORD);
}

bool TvxSshLink::StartSftp(TvxInetObject& owner) {
  Channel_ = ssh_channel_new(Session_);
  if (!Channel_) return FailSsh("No SSH channel");
  int rc = Repeat(owner, IdleMs_, SSH_AGAIN, [&] { return ssh_channel_open_session(Channel_); });
  if (rc == SSH_OK)
    rc = Repeat(owner, IdleMs_, SSH_AGAIN, [&] { return ssh_channel_request_subsystem(Channel_, "sftp"); });
  if (rc != SSH_OK)
    return rc == SSH_ERROR ? FailSsh("The SFTP service of " + Where_ + " cannot be started") : false;
  std::string init;
  PutU32(init, 5);
  init += static_cast<char>(kInit);
  PutU32(init, 3);
  if (!SendRaw(owner, init)) return false;
  // The VERSION answer has no id: it is filed under 0.
  TvxSftpReply version;
  if (!Await(owner, 0, version)) return false;
  TvxSftpReader in(version.Body);
  in.U32(); // the version
  while (in.Ok()) {
    const std::string name = in.String();
    const std::string data = in.String();
    if (in.Ok() && name == "posix-rename@openssh.com") PosixRename_ = true;
  }
  return vxInetSucceed();
}

bool TvxSshLink::Quiet() const {
  const int fd = ssh_get_fd(Session_);
  if (fd < 0 || !Healthy_) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// ---- SFTP packets ----

bool TvxSshLink::SendRaw(TvxInetObject& owner, const std::string& packet) {
  size_t done = 0;
  owner.Session().Activity()->Touch();
  while (done < packet.size()) {
    const int n =
        ssh_channel_write(Channel_, packet.data() + done, static_cast<uint32_t>(packet.size() - done));
    if (n == SSH_ERROR) return FailSsh("Sending to " + Where_);
    if (n > 0) {
      done += static_cast<size_t>(n);
      owner.Session().Activity()->Touch();
      continue;
    }
    // The channel's window is full: the server's window adjust comes with what it sends.
    if (!ReadAvailable()) return false;
    if (const TWait wait = WaitForSocket(owner, IdleMs_); wait != TWait::Ready) return FailWait(wait, "");
  }
  return true;
}

uint32_t TvxSshLink::Send(TvxInetObject& owner, uint8_t type, const std::string& body, bool& ok) {
  const uint32_t id = NextId_++;
  std::string packet;
  packet.reserve(body.size() + 9);
  PutU32(packet, static_cast<uint32_t>(body.size() + 5));
  packet += static_cast<char>(type);
  PutU32(packet, id);
  packet += body;
  ok = SendRaw(owner, packet);
  return id;
}

bool TvxSshLink::ReadAvailable() {
  char buffer[64 * 1024];
  for (;;) {
    const int n = ssh_channel_read_nonblocking(Channel_, buffer, sizeof buffer, 0);
    if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(Channel_))) {
      Healthy_ = false;
      vxInetSetLastResponse(0, "The server at " + Where_ + " ended the SFTP session");
      return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
    }
    if (n < 0) return FailSsh("Receiving from " + Where_);
    if (n == 0) break;
    In_.append(buffer, static_cast<size_t>(n));
  }
  if (vxSftpCutReplies(In_, Replies_)) return true;
  Healthy_ = false;
  vxInetSetLastResponse(0, "The server at " + Where_ + " sent a malformed SFTP packet");
  return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
}

bool TvxSshLink::Await(TvxInetObject& owner, uint32_t id, TvxSftpReply& reply) {
  for (;;) {
    if (!ReadAvailable()) return false;
    if (auto it = Replies_.find(id); it != Replies_.end()) {
      reply = std::move(it->second);
      Replies_.erase(it);
      return true;
    }
    if (const TWait wait = WaitForSocket(owner, IdleMs_); wait != TWait::Ready) return FailWait(wait, "");
  }
}

bool TvxSshLink::AwaitAny(TvxInetObject& owner, uint32_t& id, TvxSftpReply& reply) {
  for (;;) {
    if (!ReadAvailable()) return false;
    for (auto it = Outstanding_.begin(); it != Outstanding_.end(); ++it)
      if (auto found = Replies_.find(*it); found != Replies_.end()) {
        id = *it;
        reply = std::move(found->second);
        Replies_.erase(found);
        Outstanding_.erase(it);
        return true;
      }
    if (const TWait wait = WaitForSocket(owner, IdleMs_); wait != TWait::Ready) return FailWait(wait, "");
  }
}

bool TvxSshLink::Request(TvxInetObject& owner, uint8_t type, const std::string& body, TvxSftpReply& reply) {
  bool ok = false;
  const uint32_t id = Send(owner, type, body, ok);
  return ok && Await(owner, id, reply);
}

bool TvxSshLink::FailStatus(const TvxSftpReply& reply) {
  if (reply.Type != kStatus) {
    vxInetSetLastResponse(0, "The server at " + Where_ + " gave an unexpected SFTP answer");
    return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
  }
  vxInetSetLastResponse(static_cast<int>(reply.Code),
                        reply.Message.empty() ? "SFTP status " + std::to_string(reply.Code) : reply.Message);
  return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
}

bool TvxSshLink::StatusRequest(TvxInetObject& owner, uint8_t type, const std::string& body) {
  TvxSftpReply reply;
  if (!Request(owner, type, body, reply)) return false;
  if (reply.Type == kStatus && reply.Code == kStatusOk) return vxInetSucceed();
  return FailStatus(reply);
}

// ---- Requests ----

bool TvxSshLink::MakeDirectory(TvxInetObject& owner, const std::string& path) {
  std::string body = PathBody(path);
  PutU32(body, 0); // no attributes: the server's default mode
  return StatusRequest(owner, kMakeDir, body);
}

bool TvxSshLink::RemoveDirectory(TvxInetObject& owner, const std::string& path) {
  return StatusRequest(owner, kRemoveDir, PathBody(path));
}

bool TvxSshLink::Remove(TvxInetObject& owner, const std::string& path) {
  return StatusRequest(owner, kRemove, PathBody(path));
}

bool TvxSshLink::Rename(TvxInetObject& owner, const std::string& from, const std::string& to, bool& refused) {
  std::string body;
  if (PosixRename_) PutString(body, std::string("posix-rename@openssh.com"));
  PutString(body, from);
  PutString(body, to);
  TvxSftpReply reply;
  refused = false;
  if (!Request(owner, PosixRename_ ? kExtended : kRename, body, reply)) return false;
  if (reply.Type == kStatus && reply.Code == kStatusOk) return vxInetSucceed();
  refused = true;
  return FailStatus(reply);
}

bool TvxSshLink::SetModificationTime(TvxInetObject& owner, const std::string& path, int64_t utcSeconds) {
  std::string body = PathBody(path);
  PutU32(body, kAttrTimes);
  // Access time too, as the protocol sets both at once: now, the file was just written.
  PutU32(body, static_cast<uint32_t>(std::time(nullptr)));
  PutU32(body, static_cast<uint32_t>(utcSeconds));
  return StatusRequest(owner, kSetStat, body);
}

bool TvxSshLink::Stat(TvxInetObject& owner, const std::string& path, TvxSftpAttributes& attributes) {
  TvxSftpReply reply;
  if (!Request(owner, kStat, PathBody(path), reply)) return false;
  if (reply.Type == kAttrs) {
    TvxSftpReader in(reply.Body);
    attributes = in.Attributes();
    return vxInetSucceed();
  }
  if (reply.Type == kStatus && (reply.Code == kStatusNoSuchFile || reply.Code == kStatusPermissionDenied))
    return vxInetFail(ERROR_FILE_NOT_FOUND);
  return FailStatus(reply);
}

bool TvxSshLink::ReadDirectory(TvxInetObject& owner, const std::string& handle, std::string& listing,
                               bool& more) {
  TvxSftpReply reply;
  if (!Request(owner, kReadDir, PathBody(handle), reply)) return false;
  more = false;
  if (reply.Type == kStatus && reply.Code == kStatusEof) return true;
  if (reply.Type != kName) return FailStatus(reply);
  more = vxSftpReadLongNames(reply.Body, listing);
  if (more) return true;
  Healthy_ = false; // what else it sent cannot be trusted either
  vxInetSetLastResponse(0, "The server at " + Where_ + " sent a malformed folder listing");
  return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
}

bool TvxSshLink::List(TvxInetObject& owner, const std::string& path, std::string& listing) {
  TvxSftpReply reply;
  if (!Request(owner, kOpenDir, PathBody(path), reply)) return false;
  if (reply.Type != kHandle) {
    if (reply.Type == kStatus && reply.Code == kStatusNoSuchFile) return vxInetFail(ERROR_FILE_NOT_FOUND);
    return FailStatus(reply);
  }
  const std::string handle = TvxSftpReader(reply.Body).String();
  bool more = true;
  bool ok = true;
  while (ok && more)
    ok = ReadDirectory(owner, handle, listing, more);
  if (!ok) return false; // the handle goes with the failure: a broken link is not reused
  return StatusRequest(owner, kClose, PathBody(handle));
}

bool TvxSshLink::OpenForWriting(TvxInetObject& owner, const std::string& path, std::string& handle) {
  std::string body = PathBody(path);
  PutU32(body, kOpenWrite | kOpenCreate | kOpenTruncate);
  PutU32(body, 0);
  TvxSftpReply reply;
  if (!Request(owner, kOpen, body, reply)) return false;
  if (reply.Type != kHandle) return FailStatus(reply);
  handle = TvxSftpReader(reply.Body).String();
  FirstWriteFailure_ = TvxSftpReply{};
  Outstanding_.clear();
  return vxInetSucceed();
}

bool TvxSshLink::Write(TvxInetObject& owner, const std::string& handle, uint64_t offset, const void* data,
                       size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    // Answers that came are collected as they come; a full window waits for one.
    while (Outstanding_.size() >= kWritesInFlight) {
      uint32_t id = 0;
      TvxSftpReply reply;
      if (!AwaitAny(owner, id, reply)) return false;
      if ((reply.Type != kStatus || reply.Code != kStatusOk) && FirstWriteFailure_.Type == 0)
        FirstWriteFailure_ = reply;
    }
    if (FirstWriteFailure_.Type != 0) return FailStatus(FirstWriteFailure_);
    const size_t chunk = std::min(kWriteChunk, size - done);
    std::string body;
    body.reserve(handle.size() + chunk + 20);
    PutString(body, handle);
    PutU64(body, offset + done);
    PutString(body, bytes + done, chunk);
    bool ok = false;
    Outstanding_.push_back(Send(owner, kWrite, body, ok));
    if (!ok) return false;
    done += chunk;
  }
  return vxInetSucceed();
}

bool TvxSshLink::CloseFile(TvxInetObject& owner, const std::string& handle) {
  while (!Outstanding_.empty()) {
    uint32_t id = 0;
    TvxSftpReply reply;
    if (!AwaitAny(owner, id, reply)) return false;
    if ((reply.Type != kStatus || reply.Code != kStatusOk) && FirstWriteFailure_.Type == 0)
      FirstWriteFailure_ = reply;
  }
  const bool closed = StatusRequest(owner, kClose, PathBody(handle));
  if (FirstWriteFailure_.Type != 0) return FailStatus(FirstWriteFailure_);
  return closed;
}

bool vxSshKeyIsEncrypted(const std::string& file) {
  const std::string none;
  TPassphraseAsk ask{&none};
  ssh_key raw = nullptr;
  ssh_pki_import_privkey_file(file.c_str(), nullptr, GivePassphrase, &ask, &raw);
  const TKey key(raw);
  return ask.Asked;
}

// ---- The pool ----

namespace {

struct TParked {
  TvxPoolKey Key;
  std::chrono::steady_clock::time_point At;
  std::unique_ptr<TvxSshLink> Link;
};

struct TSshPool {
  std::mutex Lock;
  std::vector<TParked> Entries; // oldest first
};

TSshPool& Pool() {
  static auto* pool = new TSshPool; // lives to the end of the process, as the engine's other pool
  return *pool;
}

constexpr auto kMaxIdle = std::chrono::minutes(4);
constexpr size_t kMaxParked = 64;

} // namespace

std::unique_ptr<TvxSshLink> vxTakeParkedSshLink(const TvxPoolKey& key) {
  std::vector<std::unique_ptr<TvxSshLink>> closing; // freed outside the lock
  std::unique_ptr<TvxSshLink> taken;
  {
    TSshPool& pool = Pool();
    std::lock_guard guard(pool.Lock);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pool.Entries.rbegin(); it != pool.Entries.rend(); ++it)
      if (!taken && it->Key == key && now - it->At < kMaxIdle) {
        taken = std::move(it->Link);
        if (!taken->Quiet()) closing.push_back(std::move(taken));
      }
    for (auto it = pool.Entries.begin(); it != pool.Entries.end();) {
      if (it->Link && now - it->At >= kMaxIdle) closing.push_back(std::move(it->Link));
      it = it->Link ? it + 1 : pool.Entries.erase(it);
    }
  }
  return taken;
}

void vxParkSshLink(const TvxPoolKey& key, std::unique_ptr<TvxSshLink> link) {
  if (!link || !link->Reusable()) return;
  std::vector<std::unique_ptr<TvxSshLink>> closing;
  TSshPool& pool = Pool();
  std::lock_guard guard(pool.Lock);
  pool.Entries.push_back({key, std::chrono::steady_clock::now(), std::move(link)});
  const size_t perServer = std::max<uint32_t>(1, vxInetMaxConnsPerServer());
  size_t sameServer = 0;
  for (auto it = pool.Entries.rbegin(); it != pool.Entries.rend(); ++it)
    if (it->Key.Server() == key.Server() && ++sameServer > perServer) closing.push_back(std::move(it->Link));
  if (pool.Entries.size() > kMaxParked) closing.push_back(std::move(pool.Entries.front().Link));
  pool.Entries.erase(
      std::remove_if(pool.Entries.begin(), pool.Entries.end(), [](const TParked& e) { return !e.Link; }),
      pool.Entries.end());
}
