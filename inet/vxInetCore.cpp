#include "inet/vxInetCore.h"

#include "base/vxLastError.h"
#include "base/vxSysUtils.h"
#include "base/vxThreads.h"
#include "inet/vxInetPool.h"
#include "inet/vxInetTls.h"
#include "util/vxProxySettings.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

constexpr uint32_t DefaultConnectTimeout = 60000;
constexpr uint32_t DefaultReceiveTimeout = 60000;
// libcurl 7.88 sometimes returns from a poll with nothing to do after an EPSV reply; a short poll keeps
// that from stalling a transfer.
constexpr int PollMs = 10;
// A channel's own connection is kept as long as the channel wants it; the pool bounds idle time.
constexpr long CachedConnectionMaxAge = 24L * 3600;

// ---- Handle table ----

struct THandleTable {
  std::mutex Lock;
  std::unordered_map<HINTERNET, std::shared_ptr<TvxInetObject>> Objects;
  HINTERNET Next = 1;
};

THandleTable& Table() {
  static THandleTable* table = new THandleTable; // lives to the end of the process
  return *table;
}

// ---- Pumps under way, so that a close on another thread can wake them ----

struct TPumpEntry {
  TvxInetObject* Owner;
  TvxCurlChannel* Channel;
};

std::mutex& PumpLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::vector<TPumpEntry>& Pumps() {
  static auto* pumps = new std::vector<TPumpEntry>;
  return *pumps;
}

class TPumpRegistration {
public:
  TPumpRegistration(TvxInetObject& owner, TvxCurlChannel& channel) : Entry_{&owner, &channel} {
    std::lock_guard guard(PumpLock());
    Pumps().push_back(Entry_);
  }
  ~TPumpRegistration() {
    std::lock_guard guard(PumpLock());
    auto& pumps = Pumps();
    auto it = std::find_if(pumps.begin(), pumps.end(), [&](const TPumpEntry& e) {
      return e.Owner == Entry_.Owner && e.Channel == Entry_.Channel;
    });
    if (it != pumps.end()) pumps.erase(it);
  }

private:
  TPumpEntry Entry_;
};

void WakePumpsUnder(const TvxInetObject& closed) {
  std::lock_guard guard(PumpLock());
  for (const TPumpEntry& e : Pumps())
    if (e.Owner->IsAncestorOrSelf(&closed)) {
      e.Channel->Wake();
      e.Channel->ShutdownSocket();
    }
}

// ---- Sockets of channels under way: a cancel may shut one down, and never a reused descriptor ----

// A socket the engine opened. Owner: the channel whose control connection it is (claimed at prereq).
// Clock: the session it moves bytes for, so that its counters can tell activity. A data socket that
// libcurl closed with bytes still queued is kept, shut for writing, until they are acknowledged: while
// it drains, bytes still move. Its opener closes it at the latest at its next reset.
struct TSocketEntry {
  TvxCurlChannel* Owner = nullptr;
  TvxCurlChannel* Opener = nullptr;
  std::shared_ptr<TvxActivityClock> Clock;
  uint64_t Moved = 0;
  bool Draining = false;
};

std::mutex& SocketLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::unordered_map<curl_socket_t, TSocketEntry>& Sockets() {
  static auto* sockets = new std::unordered_map<curl_socket_t, TSocketEntry>;
  return *sockets;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes this socket has had acknowledged and received, and bytes still queued for sending.
bool SocketCounters(curl_socket_t socket, uint64_t& moved, int& queued) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  moved = length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received
              ? info.tcpi_bytes_acked + info.tcpi_bytes_received
              : 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) queued = 0;
  return true;
}

// Under SocketLock: touches the clock of every socket whose counters moved (only those of `clock`,
// unless it is null), and closes the drained sockets.
void SampleSocketsLocked(const TvxActivityClock* clock) {
  auto& sockets = Sockets();
  for (auto it = sockets.begin(); it != sockets.end();) {
    TSocketEntry& entry = it->second;
    if (!entry.Clock || (clock && entry.Clock.get() != clock && !entry.Draining)) {
      ++it;
      continue;
    }
    uint64_t moved = 0;
    int queued = 0;
    const bool known = SocketCounters(it->first, moved, queued);
    if (known && moved > entry.Moved) {
      entry.Moved = moved;
      entry.Clock->Touch();
    }
    if (entry.Draining && (!known || queued == 0)) {
      ::close(it->first);
      it = sockets.erase(it);
      continue;
    }
    ++it;
  }
}

void SampleSockets(const TvxActivityClock* clock) {
  std::lock_guard guard(SocketLock());
  SampleSocketsLocked(clock);
}

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// ---- Process-wide options ----

std::atomic<uint32_t> MaxConnsPerServer{2};
std::atomic<uint32_t> MaxConnsPer10Server{4};

// ---- The thread's last response ----

struct TLastResponse {
  int Code = 0;
  std::string Text;
};
thread_local TLastResponse LastResponse;

// ---- Options ----

enum class TOptionKind { Number, Text, Pointer, Unknown };

TOptionKind KindOf(uint32_t option) {
  switch (option) {
  case INTERNET_OPTION_CONNECT_TIMEOUT:
  case INTERNET_OPTION_SEND_TIMEOUT:
  case INTERNET_OPTION_RECEIVE_TIMEOUT:
  case INTERNET_OPTION_DATA_SEND_TIMEOUT:
  case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
  case INTERNET_OPTION_HANDLE_TYPE:
  case INTERNET_OPTION_SECURITY_FLAGS:
  case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
  case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
  case INTERNET_OPTION_IDLE_TIME:
  case INTERNET_OPTION_FTP_TLS:
  case INTERNET_OPTION_SSH_HOST_KEY_POLICY:
    return TOptionKind::Number;
  case INTERNET_OPTION_USERNAME:
  case INTERNET_OPTION_PASSWORD:
  case INTERNET_OPTION_PROXY_USERNAME:
  case INTERNET_OPTION_PROXY_PASSWORD:
  case INTERNET_OPTION_CA_FILE:
  case INTERNET_OPTION_SSH_KNOWN_HOSTS:
  case INTERNET_OPTION_SSH_PRIVATE_KEY:
  case INTERNET_OPTION_SSH_KEY_PASSPHRASE:
    return TOptionKind::Text;
  case INTERNET_OPTION_CONTEXT_VALUE:
  case INTERNET_OPTION_CLIENT_CERT_CONTEXT:
    return TOptionKind::Pointer;
  default:
    return TOptionKind::Unknown;
  }
}

bool CopyOut(const void* data, uint32_t size, bool addZero, void* buffer, uint32_t* length) {
  if (!length) return vxInetFail(ERROR_INVALID_PARAMETER);
  const uint32_t needed = size + (addZero ? 1 : 0);
  if (!buffer || *length < needed) {
    *length = needed;
    return vxInetFail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (size) std::memcpy(buffer, data, size);
  if (addZero) static_cast<char*>(buffer)[size] = 0;
  *length = size;
  return vxInetSucceed();
}

bool QueryNumber(uint32_t value, void* buffer, uint32_t* length) {
  if (!CopyOut(&value, sizeof value, false, buffer, length)) return false;
  *length = sizeof value;
  return true;
}

bool ReadNumber(const void* buffer, uint32_t length, uint32_t& value) {
  if (!buffer) return vxInetFail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(uint32_t)) return vxInetFail(ERROR_INTERNET_BAD_OPTION_LENGTH);
  std::memcpy(&value, buffer, sizeof value);
  return true;
}

bool QueryProcessOption(uint32_t option, void* buffer, uint32_t* length) {
  switch (option) {
  case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
    return QueryNumber(MaxConnsPerServer.load(), buffer, length);
  case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
    return QueryNumber(MaxConnsPer10Server.load(), buffer, length);
  default:
    return vxInetFail(KindOf(option) == TOptionKind::Unknown ? ERROR_INTERNET_INVALID_OPTION
                                                             : ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  }
}

bool SetProcessOption(uint32_t option, const void* buffer, uint32_t length) {
  uint32_t value = 0;
  switch (option) {
  case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
    if (!ReadNumber(buffer, length, value)) return false;
    if (value == 0) return vxInetFail(ERROR_INVALID_PARAMETER);
    MaxConnsPerServer.store(value);
    return vxInetSucceed();
  case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
    if (!ReadNumber(buffer, length, value)) return false;
    if (value == 0) return vxInetFail(ERROR_INVALID_PARAMETER);
    MaxConnsPer10Server.store(value);
    return vxInetSucceed();
  default:
    return vxInetFail(KindOf(option) == TOptionKind::Unknown ? ERROR_INTERNET_INVALID_OPTION
                                                             : ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  }
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

// ---- Closing sockets: registered channels forget theirs first ----

int vxCloseSocketCallback(void*, curl_socket_t socket) {
  std::lock_guard guard(SocketLock());
  auto& sockets = Sockets();
  auto it = sockets.find(socket);
  if (it != sockets.end()) {
    TSocketEntry& entry = it->second;
    TvxCurlChannel* const owner = entry.Owner;
    if (owner && owner->Socket_ == socket) owner->Socket_ = CURL_SOCKET_BAD;
    // A data connection of a transfer under way whose last bytes are still queued: the peer gets them
    // and then the end of the stream, as after a close, and their draining counts as activity.
    uint64_t moved = 0;
    int queued = 0;
    if (!owner && entry.Opener && entry.Clock && SocketCounters(socket, moved, queued) && queued > 0 &&
        ::shutdown(socket, SHUT_WR) == 0) {
      entry.Draining = true;
      return 0;
    }
    sockets.erase(it);
  }
  return ::close(socket);
}

// Every socket the engine opens is listed (unclaimed), so that a transfer can find its control socket
// and its bytes count for the session of the channel that opened it.
curl_socket_t vxOpenSocketCallback(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  auto* channel = static_cast<TvxCurlChannel*>(user);
  std::lock_guard guard(SocketLock());
  TSocketEntry& entry = Sockets()[socket];
  entry = TSocketEntry{};
  if (channel) {
    entry.Clock = channel->Clock_;
    entry.Opener = channel;
    if (channel->Prepared_) channel->NoteDataSocket(socket);
  }
  return socket;
}

// ---- Global ----

void vxInetGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    vxInetReleaseTlsStateAtThreadEnd();
  });
}

bool vxLoginThroughPool(TvxCurlChannel& channel, const TvxInetObject& owner, const TvxPoolKey& key,
                        std::optional<TvxPoolKey>& loginKey, const std::function<bool()>& loginOnce) {
  std::unique_ptr<TvxCurlHandles> parked = vxInetConnectionPool().Take(key);
  const bool reused = parked != nullptr;
  channel.Adopt(std::move(parked));
  bool ok = loginOnce();
  if (!ok && reused && !owner.IsClosed()) {
    channel.Adopt(std::make_unique<TvxCurlHandles>());
    ok = loginOnce();
  }
  if (ok) loginKey = key;
  return ok;
}

void vxParkLoggedIn(TvxCurlChannel& channel, const std::optional<TvxPoolKey>& loginKey,
                    const TvxPoolKey& now) {
  if (loginKey && channel.Reusable() && *loginKey == now)
    vxInetConnectionPool().Park(*loginKey, channel.Detach(), vxInetMaxConnsPerServer());
}

uint32_t vxInetMaxConnsPerServer() {
  return MaxConnsPerServer.load();
}

// ---- Errors ----

bool vxInetFail(uint32_t code) {
  SetLastError(code);
  return false;
}

HINTERNET vxInetFailHandle(uint32_t code) {
  SetLastError(code);
  return 0;
}

bool vxInetSucceed() {
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t vxInetCurlErrorCode(CURLcode code) {
  switch (code) {
  case CURLE_OK:
    return ERROR_SUCCESS;
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_FTP_ACCEPT_TIMEOUT:
    return ERROR_INTERNET_TIMEOUT;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return ERROR_INTERNET_NAME_NOT_RESOLVED;
  case CURLE_COULDNT_CONNECT:
  case CURLE_FTP_CANT_GET_HOST:
  case CURLE_FTP_ACCEPT_FAILED:
  case CURLE_FTP_PORT_FAILED:
    return ERROR_INTERNET_CANNOT_CONNECT;
  case CURLE_LOGIN_DENIED:
    return ERROR_INTERNET_INCORRECT_PASSWORD;
  case CURLE_ABORTED_BY_CALLBACK:
    return ERROR_INTERNET_OPERATION_CANCELLED;
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
    return ERROR_INTERNET_CONNECTION_ABORTED;
  case CURLE_URL_MALFORMAT:
    return ERROR_INTERNET_INVALID_URL;
  case CURLE_UNSUPPORTED_PROTOCOL:
    return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
  case CURLE_OUT_OF_MEMORY:
    return ERROR_NOT_ENOUGH_MEMORY;
  case CURLE_PEER_FAILED_VERIFICATION:
    return ERROR_INTERNET_INVALID_CA;
  case CURLE_SSL_CONNECT_ERROR:
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  case CURLE_SSL_CERTPROBLEM:
    return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
  case CURLE_WEIRD_SERVER_REPLY:
  case CURLE_FTP_WEIRD_PASV_REPLY:
  case CURLE_FTP_WEIRD_227_FORMAT:
    return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  case CURLE_TOO_MANY_REDIRECTS:
    return ERROR_HTTP_REDIRECT_FAILED;
  case CURLE_REMOTE_FILE_NOT_FOUND:
  case CURLE_REMOTE_ACCESS_DENIED:
  case CURLE_UPLOAD_FAILED:
  case CURLE_QUOTE_ERROR:
  case CURLE_FTP_COULDNT_RETR_FILE:
  case CURLE_FTP_COULDNT_SET_TYPE:
  case CURLE_REMOTE_DISK_FULL:
  case CURLE_REMOTE_FILE_EXISTS:
    return ERROR_INTERNET_EXTENDED_ERROR;
  default:
    return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

bool vxInetFailCurl(CURLcode code) {
  return vxInetFail(vxInetCurlErrorCode(code));
}

void vxInetSetLastResponse(int replyCode, const std::string& replyText) {
  // A pooled thread's next run starts without it, as a new thread would.
  AtThreadRunEnd([] { LastResponse = {}; });
  LastResponse.Code = replyCode;
  LastResponse.Text = replyText;
}

const std::string& vxInetLastResponseText() {
  return LastResponse.Text;
}

bool vxInetFailExtended(int replyCode, const std::string& replyText) {
  vxInetSetLastResponse(replyCode, replyText);
  return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
}

// ---- Objects ----

TvxInetObject::TvxInetObject(uint32_t handleType, std::shared_ptr<TvxInetObject> parent, uintptr_t context)
    : HandleType_(handleType), Parent_(std::move(parent)), Context_(context) {
  if (Parent_) Callback_.store(Parent_->StatusCallback());
}

TvxInetObject::~TvxInetObject() = default;

TvxInetSession& TvxInetObject::Session() {
  TvxInetObject* o = this;
  while (o->Parent_)
    o = o->Parent_.get();
  return static_cast<TvxInetSession&>(*o);
}

bool TvxInetObject::IsClosed() const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get())
    if (o->Closed_.load()) return true;
  return false;
}

bool TvxInetObject::IsAncestorOrSelf(const TvxInetObject* other) const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get())
    if (o == other) return true;
  return false;
}

bool TvxInetObject::HasOption(uint32_t option) const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get()) {
    std::lock_guard guard(o->OptionsLock_);
    if (o->Options_.count(option)) return true;
  }
  return false;
}

uint32_t TvxInetObject::NumberOption(uint32_t option, uint32_t fallback) const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get()) {
    std::lock_guard guard(o->OptionsLock_);
    auto it = o->Options_.find(option);
    if (it != o->Options_.end() && it->second.size() >= sizeof(uint32_t)) {
      uint32_t value;
      std::memcpy(&value, it->second.data(), sizeof value);
      return value;
    }
  }
  return fallback;
}

std::string TvxInetObject::TextOption(uint32_t option) const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get()) {
    std::lock_guard guard(o->OptionsLock_);
    auto it = o->Options_.find(option);
    if (it != o->Options_.end()) return it->second;
  }
  return "";
}

bool TvxInetObject::QueryOption(uint32_t option, void* buffer, uint32_t* length) {
  switch (KindOf(option)) {
  case TOptionKind::Unknown:
    return vxInetFail(ERROR_INTERNET_INVALID_OPTION);
  case TOptionKind::Number:
    if (option == INTERNET_OPTION_HANDLE_TYPE) return QueryNumber(HandleType_, buffer, length);
    if (option == INTERNET_OPTION_IDLE_TIME) return QueryNumber(Session().IdleMs(), buffer, length);
    if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER || option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER)
      return QueryProcessOption(option, buffer, length);
    if (option == INTERNET_OPTION_CONNECT_TIMEOUT)
      return QueryNumber(NumberOption(option, DefaultConnectTimeout), buffer, length);
    if (option == INTERNET_OPTION_SECURITY_FLAGS) return QueryNumber(NumberOption(option, 0), buffer, length);
    return QueryNumber(NumberOption(option, DefaultReceiveTimeout), buffer, length);
  case TOptionKind::Text: {
    const std::string text = TextOption(option);
    return CopyOut(text.data(), static_cast<uint32_t>(text.size()), true, buffer, length);
  }
  case TOptionKind::Pointer: {
    uintptr_t value = option == INTERNET_OPTION_CONTEXT_VALUE ? Context() : 0;
    if (option != INTERNET_OPTION_CONTEXT_VALUE) {
      const std::string raw = TextOption(option);
      if (raw.size() == sizeof value) std::memcpy(&value, raw.data(), sizeof value);
    }
    if (!CopyOut(&value, sizeof value, false, buffer, length)) return false;
    *length = sizeof value;
    return true;
  }
  }
  return vxInetFail(ERROR_INTERNET_INVALID_OPTION);
}

bool TvxInetObject::SetOption(uint32_t option, const void* buffer, uint32_t length) {
  std::string raw;
  switch (KindOf(option)) {
  case TOptionKind::Unknown:
    return vxInetFail(ERROR_INTERNET_INVALID_OPTION);
  case TOptionKind::Number: {
    if (option == INTERNET_OPTION_HANDLE_TYPE || option == INTERNET_OPTION_IDLE_TIME)
      return vxInetFail(ERROR_INTERNET_OPTION_NOT_SETTABLE);
    if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER || option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER)
      return SetProcessOption(option, buffer, length);
    uint32_t value = 0;
    if (!ReadNumber(buffer, length, value)) return false;
    raw.assign(reinterpret_cast<const char*>(&value), sizeof value);
    break;
  }
  case TOptionKind::Text:
    if (!buffer && length) return vxInetFail(ERROR_INVALID_PARAMETER);
    if (buffer) {
      const char* text = static_cast<const char*>(buffer);
      raw.assign(text, length == 0xFFFFFFFF ? std::strlen(text) : length);
      raw = raw.substr(0, raw.find('\0'));
    }
    break;
  case TOptionKind::Pointer: {
    if (option == INTERNET_OPTION_CONTEXT_VALUE) {
      if (!buffer || length < sizeof(uintptr_t)) return vxInetFail(ERROR_INTERNET_BAD_OPTION_LENGTH);
      uintptr_t context;
      std::memcpy(&context, buffer, sizeof context);
      SetContext(context);
      return vxInetSucceed();
    }
    // The record itself stays the caller's: keep its address.
    const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    raw.assign(reinterpret_cast<const char*>(&address), sizeof address);
    break;
  }
  }
  std::lock_guard guard(OptionsLock_);
  Options_[option] = std::move(raw);
  return vxInetSucceed();
}

bool TvxInetObject::Read(void*, uint32_t, uint32_t*) {
  return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

bool TvxInetObject::Write(const void*, uint32_t, uint32_t*) {
  return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

uint32_t TvxInetObject::SetFilePointer(int32_t, int32_t*, uint32_t) {
  vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  return INVALID_SET_FILE_POINTER;
}

void TvxInetObject::Notify(uint32_t status, void* info, uint32_t length) {
  const INTERNET_STATUS_CALLBACK callback = StatusCallback();
  const uintptr_t context = Context();
  if (callback && callback != INTERNET_INVALID_STATUS_CALLBACK && context)
    callback(Handle_, context, status, info, length);
}

// ---- Handle table ----

HINTERNET vxInetAddHandle(const std::shared_ptr<TvxInetObject>& object) {
  THandleTable& table = Table();
  {
    std::lock_guard guard(table.Lock);
    if (object->Parent_ && !table.Objects.count(object->Parent_->Handle_))
      return vxInetFailHandle(ERROR_INTERNET_OPERATION_CANCELLED); // the parent was closed meanwhile
    object->Handle_ = table.Next++;
    table.Objects.emplace(object->Handle_, object);
    if (object->Parent_) object->Parent_->Children_.push_back(object->Handle_);
  }
  HINTERNET handle = object->Handle_;
  object->Notify(INTERNET_STATUS_HANDLE_CREATED, &handle, sizeof handle);
  return handle;
}

std::shared_ptr<TvxInetObject> vxInetFindHandle(HINTERNET handle) {
  THandleTable& table = Table();
  std::lock_guard guard(table.Lock);
  auto it = table.Objects.find(handle);
  if (it == table.Objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

bool InternetCloseHandle(HINTERNET hInternet) {
  std::shared_ptr<TvxInetObject> object = vxInetFindHandle(hInternet);
  if (!object) return false;

  // Closing the handle itself while no call is busy on it completes its pending work first.
  uint32_t finishError = ERROR_SUCCESS;
  {
    TvxInetCall call(*object);
    if (call && !object->IsClosed() && !object->Finish()) finishError = GetLastError();
  }

  std::vector<std::shared_ptr<TvxInetObject>> closed;
  {
    THandleTable& table = Table();
    std::lock_guard guard(table.Lock);
    std::vector<HINTERNET> pending{hInternet};
    while (!pending.empty()) {
      const HINTERNET h = pending.back();
      pending.pop_back();
      auto it = table.Objects.find(h);
      if (it == table.Objects.end()) continue;
      std::shared_ptr<TvxInetObject> o = it->second;
      table.Objects.erase(it);
      pending.insert(pending.end(), o->Children_.begin(), o->Children_.end());
      o->Children_.clear();
      closed.push_back(std::move(o));
    }
    if (object->Parent_) {
      auto& siblings = object->Parent_->Children_;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), hInternet), siblings.end());
    }
  }
  object->MarkClosed();
  for (auto& o : closed)
    o->MarkClosed();
  WakePumpsUnder(*object);
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    HINTERNET h = (*it)->Handle();
    (*it)->Notify(INTERNET_STATUS_HANDLE_CLOSING, &h, sizeof h);
  }
  closed.clear(); // the last reference may free the objects here, on the closing thread
  object.reset();
  if (finishError != ERROR_SUCCESS) return vxInetFail(finishError);
  return vxInetSucceed();
}

// ---- Activity ----

void TvxActivityClock::Touch() {
  Last_.store(NowNs());
}

uint32_t TvxActivityClock::IdleMs() const {
  const int64_t idle = (NowNs() - Last_.load()) / 1'000'000;
  return static_cast<uint32_t>(std::clamp<int64_t>(idle, 0, 0xFFFFFFFE));
}

uint32_t TvxInetSession::IdleMs() const {
  SampleSockets(Activity_.get());
  return Activity_->IdleMs();
}

// ---- Session and connect ----

TvxInetSession::TvxInetSession(std::string agent, uint32_t accessType, const std::string& proxy,
                               const std::string& proxyBypass)
    : TvxInetObject(INTERNET_HANDLE_TYPE_INTERNET, nullptr, 0), Agent_(std::move(agent)),
      AccessType_(accessType), Proxy_(Trim(proxy)), ProxyBypass_(Trim(proxyBypass)) {}

std::string TvxInetSession::ProxyFor(const std::string& scheme) const {
  if (AccessType_ != INTERNET_OPEN_TYPE_PROXY) return "";
  std::string found, bare;
  size_t pos = 0;
  while (pos < Proxy_.size()) {
    const size_t end = std::min(Proxy_.find_first_of(" \t;", pos), Proxy_.size());
    const std::string entry = Proxy_.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (bare.empty()) bare = entry;
    } else if (entry.compare(0, eq, scheme) == 0 && found.empty()) {
      found = entry.substr(eq + 1);
    }
  }
  std::string proxy = found.empty() ? bare : found;
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

void TvxInetSession::ApplyProxy(CURL* easy, const std::string& scheme) const {
  if (AccessType_ == INTERNET_OPEN_TYPE_PRECONFIG) return; // libcurl reads the *_proxy variables itself
  ApplyExplicitProxy(easy, scheme);
}

void TvxInetSession::ApplyExplicitProxy(CURL* easy, const std::string& scheme) const {
  const std::string proxy = ProxyFor(scheme);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (proxy.empty() || ProxyBypass_.empty()) return;
  curl_easy_setopt(easy, CURLOPT_NOPROXY, NoProxyList().c_str());
}

std::string TvxInetSession::NoProxyList() const {
  std::string list;
  for (const std::string& entry : ProxyBypassEntries(ProxyBypass_))
    list += (list.empty() ? "" : ",") + entry;
  return list;
}

bool TvxInetSession::Bypasses(const std::string& host) const {
  return BypassesProxy(host, ProxyBypass_);
}

TvxInetConnect::TvxInetConnect(uint32_t handleType, std::shared_ptr<TvxInetObject> session,
                               std::string server, INTERNET_PORT port, std::string userName,
                               std::string password, uint32_t service, uint32_t flags, uintptr_t context)
    : TvxInetObject(handleType, std::move(session), context), Server_(std::move(server)), Port_(port),
      UserName_(std::move(userName)), Password_(std::move(password)), Service_(service), Flags_(flags) {}

std::string TvxInetConnect::UserName() const {
  return HasOption(INTERNET_OPTION_USERNAME) ? TextOption(INTERNET_OPTION_USERNAME) : UserName_;
}

std::string TvxInetConnect::Password() const {
  return HasOption(INTERNET_OPTION_PASSWORD) ? TextOption(INTERNET_OPTION_PASSWORD) : Password_;
}

// ---- Channel ----

TvxCurlChannel::TvxCurlChannel() {
  vxInetGlobalInit();
  Adopt(std::make_unique<TvxCurlHandles>());
}

TvxCurlChannel::~TvxCurlChannel() {
  DisownSockets();
}

void TvxCurlChannel::DisownSockets() {
  Stop();
  ForgetSocket();
  // Sockets it opened live on in its multi's cache; they must not name a gone channel.
  std::lock_guard guard(SocketLock());
  for (auto& [socket, entry] : Sockets())
    if (entry.Opener == this) entry.Opener = nullptr;
}

void TvxCurlChannel::Adopt(std::unique_ptr<TvxCurlHandles> handles) {
  if (!handles) return;
  DisownSockets();
  Handles_ = std::move(handles);
  Easy_ = Handles_->Easy();
  Multi_ = Handles_->Multi();
  Done_ = false;
  Result_ = CURLE_OK;
}

std::unique_ptr<TvxCurlHandles> TvxCurlChannel::Detach() {
  curl_socket_t control = CURL_SOCKET_BAD;
  {
    std::lock_guard guard(SocketLock());
    control = Socket_;
  }
  DisownSockets();
  if (!Handles_ || control == CURL_SOCKET_BAD) return nullptr; // its connection is gone or unknown
  // Its callbacks' data point at this channel; the next channel's Reset sets its own.
  if (Easy_) curl_easy_reset(Easy_);
  Handles_->SetIdleSocket(control);
  Easy_ = nullptr;
  Multi_ = nullptr;
  return std::move(Handles_);
}

void TvxCurlChannel::Reset(TvxInetObject& owner, bool captureReplies) {
  Stop();
  ForgetSocket();
  curl_easy_reset(Easy_);
  Replies_.clear();
  PartialLine_.clear();
  ErrorBuffer_[0] = 0;
  Result_ = CURLE_OK;
  Done_ = false;
  Clock_ = owner.Session().Activity();
  DataSocket_ = CURL_SOCKET_BAD;
  Prepared_ = false;
  IdleLimitMs_ = 0;
  IdledOut_ = false;
  Downloaded_ = Uploaded_ = 0;
  CURL* e = Easy_;
  // A cancelled name lookup is left to end on its own: waiting for it would hold a Stop or a time-out
  // for as long as the name server stays silent.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, CachedConnectionMaxAge);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ErrorBuffer_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, Discard);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, vxCloseSocketCallback);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, vxOpenSocketCallback);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocketOption);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(owner.NumberOption(INTERNET_OPTION_CONNECT_TIMEOUT, DefaultConnectTimeout)));
  curl_easy_setopt(
      e, CURLOPT_SERVER_RESPONSE_TIMEOUT,
      static_cast<long>((owner.NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, DefaultReceiveTimeout) + 999) /
                        1000));
  const std::string& agent = owner.Session().Agent();
  if (!agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  if (captureReplies) {
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  }
}

TvxPumpResult TvxCurlChannel::Pump(TvxInetObject& owner, const std::function<bool()>& until) {
  if (owner.IsClosed()) {
    Stop();
    return TvxPumpResult::Cancelled;
  }
  if (Done_) return TvxPumpResult::Done; // a finished transfer is not started again
  if (!Added_) {
    Result_ = CURLE_OK;
    if (curl_multi_add_handle(Multi_, Easy_) != CURLM_OK) {
      Result_ = CURLE_FAILED_INIT;
      return TvxPumpResult::Done;
    }
    Added_ = true;
  }
  TPumpRegistration registration(owner, *this);
  PumpOwner_ = &owner;
  PumpStartNs_ = NowNs();
  struct TClearOwner {
    TvxInetObject*& Owner;
    ~TClearOwner() { Owner = nullptr; }
  } clearOwner{PumpOwner_};

  for (;;) {
    if (owner.IsClosed()) {
      Stop();
      return TvxPumpResult::Cancelled;
    }
    if (until && until()) return TvxPumpResult::Ready;
    int running = 0;
    curl_multi_perform(Multi_, &running);
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(Multi_, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == Easy_) {
        Result_ = IdledOut_ ? CURLE_OPERATION_TIMEDOUT : msg->data.result;
        done = true;
        Done_ = true;
      }
    if (!done && NoteProgress(Downloaded_, Uploaded_)) {
      Stop();
      Result_ = CURLE_OPERATION_TIMEDOUT;
      done = true;
      Done_ = true;
    }
    if (until && until()) {
      if (done) Stop();
      return TvxPumpResult::Ready;
    }
    if (done) {
      Stop();
      if (owner.IsClosed()) return TvxPumpResult::Cancelled;
      return TvxPumpResult::Done;
    }
    curl_multi_poll(Multi_, nullptr, 0, PollMs, nullptr);
  }
}

void TvxCurlChannel::Stop() {
  if (!Added_) return;
  curl_multi_remove_handle(Multi_, Easy_);
  Added_ = false;
}

void TvxCurlChannel::Wake() {
  curl_multi_wakeup(Multi_);
}

// The connection of the transfer is known now (new or reused): claim its socket, found by its ports.
int TvxCurlChannel::OnPrereq(void* user, char*, char*, int primaryPort, int localPort) {
  auto* self = static_cast<TvxCurlChannel*>(user);
  self->ForgetSocket();
  std::lock_guard guard(SocketLock());
  for (auto& [socket, entry] : Sockets()) {
    if (entry.Draining) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
      continue;
    if (PortOf(local) == localPort && PortOf(peer) == primaryPort) {
      entry.Owner = self;
      entry.Clock = self->Clock_; // a cached connection now moves bytes for this session
      self->Socket_ = socket;
      break;
    }
  }
  self->Prepared_ = true;
  return CURL_PREREQFUNC_OK;
}

// The data connection of a transfer: a socket opened after the control connection was claimed, or
// one accepted (active mode). Remembered with its identity, so that its queue can be watched.
void TvxCurlChannel::NoteDataSocket(curl_socket_t socket) {
  struct stat identity {};
  if (::fstat(socket, &identity) != 0) return;
  DataSocket_ = socket;
  DataInode_ = identity.st_ino;
  DataMoved_ = 0;
}

int TvxCurlChannel::OnSocketOption(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_ACCEPT) static_cast<TvxCurlChannel*>(user)->NoteDataSocket(socket);
  return CURL_SOCKOPT_OK;
}

int TvxCurlChannel::DataSocketQueue() const {
  struct stat identity {};
  if (DataSocket_ == CURL_SOCKET_BAD || ::fstat(DataSocket_, &identity) != 0 || identity.st_ino != DataInode_)
    return 0; // none, or closed meanwhile
  uint64_t moved = 0;
  int queued = 0;
  if (!SocketCounters(DataSocket_, moved, queued)) return 0;
  if (moved > DataMoved_ && Clock_) Clock_->Touch();
  DataMoved_ = std::max(DataMoved_, moved);
  return queued;
}

void TvxCurlChannel::ForgetSocket() {
  std::lock_guard guard(SocketLock());
  auto& sockets = Sockets();
  for (auto it = sockets.begin(); it != sockets.end();) {
    TSocketEntry& entry = it->second;
    if (entry.Opener == this && entry.Draining) {
      ::close(it->first); // what is still queued goes out as after any close
      it = sockets.erase(it);
      continue;
    }
    if (entry.Owner == this) entry.Owner = nullptr;
    ++it;
  }
  Socket_ = CURL_SOCKET_BAD;
}

void TvxCurlChannel::ShutdownSocket() {
  std::lock_guard guard(SocketLock());
  if (Socket_ != CURL_SOCKET_BAD) ::shutdown(Socket_, SHUT_RDWR);
}

// Also called about once a second while libcurl waits inside one perform (the reply after an upload).
int TvxCurlChannel::OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t,
                               curl_off_t uploaded) {
  auto* self = static_cast<TvxCurlChannel*>(user);
  const TvxInetObject* owner = self->PumpOwner_;
  if (owner && owner->IsClosed()) return 1;
  if (self->NoteProgress(downloaded, uploaded)) {
    self->IdledOut_ = true;
    return 1;
  }
  return 0;
}

bool TvxCurlChannel::NoteProgress(curl_off_t downloaded, curl_off_t uploaded) {
  if (!Clock_) return false;
  if (downloaded != Downloaded_ || uploaded != Uploaded_) {
    Downloaded_ = downloaded;
    Uploaded_ = uploaded;
    Clock_->Touch();
  }
  // The sockets' counters cost a system call each: looked at a few times a second.
  const int64_t now = NowNs();
  if (now - LastSampleNs_ >= 50'000'000) {
    LastSampleNs_ = now;
    SampleSockets(Clock_.get());
  }
  return IdleTooLong();
}

bool TvxCurlChannel::IdleTooLong() const {
  if (IdleLimitMs_ == 0 || !Clock_) return false;
  const int64_t pumped = (NowNs() - PumpStartNs_) / 1'000'000;
  return std::min<int64_t>(pumped, Clock_->IdleMs()) >= IdleLimitMs_;
}

namespace {

// Sent text with the secrets in it masked: an FTP password, and the credentials of HTTP requests
// (the CONNECT of a tunnel included).
std::string MaskedSecrets(std::string text) {
  if (text.rfind("PASS ", 0) == 0) return "PASS ****\n";
  for (const char* name : {"\nauthorization:", "\nproxy-authorization:"}) {
    const std::string lower = "\n" + LowerCase(text);
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      const size_t value = at + std::strlen(name) - 1;
      const size_t end = std::min(text.find_first_of("\r\n", value), text.size());
      text.replace(value, end - value, std::string(end - value, '*'));
    }
  }
  return text;
}

} // namespace

int TvxCurlChannel::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* self = static_cast<TvxCurlChannel*>(user);
  if (self->Clock_ && type != CURLINFO_TEXT) self->Clock_->Touch();
  static const bool trace = std::getenv("VX_INET_TRACE") != nullptr; // the dialogue on stderr, for diagnosis
  if (trace && (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT || type == CURLINFO_TEXT)) {
    std::string text(data, size);
    if (type == CURLINFO_HEADER_OUT) text = MaskedSecrets(std::move(text));
    std::fprintf(stderr, "[%p] %s %s", static_cast<void*>(self),
                 type == CURLINFO_HEADER_IN    ? "<"
                 : type == CURLINFO_HEADER_OUT ? ">"
                                               : "*",
                 text.c_str());
  }
  if (type == CURLINFO_HEADER_OUT) {
    std::string command = MaskedSecrets(std::string(data, size));
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
      command.pop_back();
    self->Replies_.push_back(TvxServerReply{std::move(command), 0, ""});
    return 0;
  }
  if (type != CURLINFO_HEADER_IN) return 0;
  // Replies arrive line by line (sometimes split); a reply ends with a line "NNN text".
  self->PartialLine_.append(data, size);
  size_t eol;
  while ((eol = self->PartialLine_.find('\n')) != std::string::npos) {
    std::string line = self->PartialLine_.substr(0, eol);
    self->PartialLine_.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (self->Replies_.empty() || self->Replies_.back().Code != 0) self->Replies_.push_back(TvxServerReply{});
    TvxServerReply& reply = self->Replies_.back();
    if (!reply.Text.empty()) reply.Text += "\r\n";
    reply.Text += line;
    const bool final = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                       std::isdigit(static_cast<unsigned char>(line[1])) &&
                       std::isdigit(static_cast<unsigned char>(line[2])) &&
                       (line.size() == 3 || line[3] == ' ');
    if (final) reply.Code = std::stoi(line.substr(0, 3));
  }
  return 0;
}

const TvxServerReply* TvxCurlChannel::LastErrorReply() const {
  for (auto it = Replies_.rbegin(); it != Replies_.rend(); ++it)
    if (it->Code >= 400) return &*it;
  return nullptr;
}

const TvxServerReply* TvxCurlChannel::LastReply() const {
  for (auto it = Replies_.rbegin(); it != Replies_.rend(); ++it)
    if (it->Code != 0) return &*it;
  return nullptr;
}

// ---- Entry points of the core ----

HINTERNET InternetOpenA(const char* lpszAgent, uint32_t dwAccessType, const char* lpszProxy,
                        const char* lpszProxyBypass, uint32_t /*dwFlags*/) {
  vxInetGlobalInit();
  if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
      dwAccessType != INTERNET_OPEN_TYPE_PROXY)
    return vxInetFailHandle(ERROR_INVALID_PARAMETER);
  auto session =
      std::make_shared<TvxInetSession>(lpszAgent ? lpszAgent : "", dwAccessType, lpszProxy ? lpszProxy : "",
                                       lpszProxyBypass ? lpszProxyBypass : "");
  const HINTERNET handle = vxInetAddHandle(session);
  if (handle) vxInetSucceed();
  return handle;
}

bool InternetQueryOptionA(HINTERNET hInternet, uint32_t dwOption, void* lpBuffer,
                          uint32_t* lpdwBufferLength) {
  if (!lpdwBufferLength) return vxInetFail(ERROR_INVALID_PARAMETER);
  if (hInternet == 0) return QueryProcessOption(dwOption, lpBuffer, lpdwBufferLength);
  auto object = vxInetFindHandle(hInternet);
  return object && object->QueryOption(dwOption, lpBuffer, lpdwBufferLength);
}

bool InternetSetOptionA(HINTERNET hInternet, uint32_t dwOption, void* lpBuffer, uint32_t dwBufferLength) {
  if (hInternet == 0) return SetProcessOption(dwOption, lpBuffer, dwBufferLength);
  auto object = vxInetFindHandle(hInternet);
  return object && object->SetOption(dwOption, lpBuffer, dwBufferLength);
}

bool InternetGetLastResponseInfoA(uint32_t* lpdwError, char* lpszBuffer, uint32_t* lpdwBufferLength) {
  if (!lpdwBufferLength) return vxInetFail(ERROR_INVALID_PARAMETER);
  if (lpdwError) *lpdwError = static_cast<uint32_t>(LastResponse.Code);
  return CopyOut(LastResponse.Text.data(), static_cast<uint32_t>(LastResponse.Text.size()), true, lpszBuffer,
                 lpdwBufferLength);
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
  auto object = vxInetFindHandle(hInternet);
  if (!object) return INTERNET_INVALID_STATUS_CALLBACK;
  vxInetSucceed();
  return object->SetStatusCallback(lpfnInternetCallback);
}

HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName, INTERNET_PORT nServerPort,
                           const char* lpszUserName, const char* lpszPassword, uint32_t dwService,
                           uint32_t dwFlags, uintptr_t dwContext) {
  auto session = vxInetGet<TvxInetSession>(hInternet);
  if (!session) return 0;
  if (!lpszServerName || !*lpszServerName) return vxInetFailHandle(ERROR_INVALID_PARAMETER);
  const std::string user = lpszUserName ? lpszUserName : "";
  const std::string password = lpszPassword ? lpszPassword : "";
  for (const TvxInetProtocol& protocol : vxInetProtocols())
    if (protocol.Service == dwService)
      return protocol.Connect(session, lpszServerName, nServerPort, user, password, dwFlags, dwContext);
  return vxInetFailHandle(ERROR_INTERNET_PROTOCOL_NOT_FOUND);
}

namespace {

// What a read and a write check first: the arguments, a live handle, no other call under way on it.
template <typename Transfer>
bool TransferOnHandle(HINTERNET hFile, const void* buffer, uint32_t count, uint32_t* done,
                      Transfer transfer) {
  if (!done || (!buffer && count)) return vxInetFail(ERROR_INVALID_PARAMETER);
  *done = 0;
  auto object = vxInetFindHandle(hFile);
  if (!object) return false;
  TvxInetCall call(*object);
  if (!call) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (object->IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  return transfer(*object);
}

} // namespace

bool InternetReadFile(HINTERNET hFile, void* lpBuffer, uint32_t dwNumberOfBytesToRead,
                      uint32_t* lpdwNumberOfBytesRead) {
  return TransferOnHandle(hFile, lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead, [&](auto& object) {
    return object.Read(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
  });
}

bool InternetWriteFile(HINTERNET hFile, const void* lpBuffer, uint32_t dwNumberOfBytesToWrite,
                       uint32_t* lpdwNumberOfBytesWritten) {
  return TransferOnHandle(
      hFile, lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten,
      [&](auto& object) { return object.Write(lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten); });
}

uint32_t InternetSetFilePointer(HINTERNET hFile, int32_t lDistanceToMove, int32_t* lpDistanceToMoveHigh,
                                uint32_t dwMoveMethod, uintptr_t /*dwContext*/) {
  auto object = vxInetFindHandle(hFile);
  if (!object) return INVALID_SET_FILE_POINTER;
  TvxInetCall call(*object);
  if (!call) {
    vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return INVALID_SET_FILE_POINTER;
  }
  return object->SetFilePointer(lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
}
