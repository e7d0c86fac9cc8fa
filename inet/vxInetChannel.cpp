#include "inet/vxInetChannel.h"
#include "inet/vxInetRateShare.h"
#include "inet/vxInetTrace.h"

#include "base/vxSysUtils.h"
#include "inet/vxInetOptions.h"
#include "inet/vxInetPool.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

// A socket the engine opened or accepted. Owner: the channel whose control connection it is (claimed at
// prereq). Handles: the multi handle whose connection it belongs to (it outlives channels, parked in the
// pool). Clock: the session it moves bytes for, so that its counters can tell activity. DataOf: the
// channel field that watches it as the data connection, cleared when it is closed, so that a reused
// descriptor is never taken for it. A data socket that libcurl closed with bytes still queued is kept,
// shut for writing, until they are acknowledged: while it drains, bytes still move. Its opener closes it
// at the latest at its next reset.
struct TvxSocketEntry {
  TvxCurlChannel* Owner = nullptr;
  TvxCurlChannel* Opener = nullptr;
  const TvxCurlHandles* Handles = nullptr;
  curl_socket_t* DataOf = nullptr;
  std::shared_ptr<TvxActivityClock> Clock;
  uint64_t Moved = 0;
  bool Draining = false;
};

namespace {

constexpr uint32_t DefaultConnectTimeout = vxInetDefaultConnectTimeoutMs;
constexpr uint32_t DefaultReceiveTimeout = vxInetDefaultReceiveTimeoutMs;
// The longest wait between performs for a socket event: the idle limit and the sockets' counters are
// looked at this often while nothing happens. Shorter would only wake the thread over a slow link:
// every wait for a reply would sit out a poll or two.
constexpr int EventPollMs = vxInetSampleQuietMs;
// A polled condition is looked at after 1 ms, then at twice the last wait, up to this: a drain on
// loopback is seen at once, one over a slow link costs a few wake-ups a second.
constexpr int PolledPollMaxMs = 10;
// A channel's own connection is kept as long as the channel wants it; the pool bounds idle time.
constexpr long CachedConnectionMaxAge = 24L * 3600;
// libcurl's upload buffer: a written block up to this size goes in one read callback and one send,
// where libcurl's default of 64 KiB costs a callback, a send and two polls per 64 KiB. It is allocated
// per easy handle, so small files pay nothing for it.
constexpr long UploadBufferBytes = 1L << 20;
// How often a pump looks at the counters of its session's sockets, at most.
constexpr int64_t SampleEveryNs = int64_t{vxInetSampleQuietMs} * 1'000'000;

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

} // namespace

void vxInetWakePumpsUnder(const TvxInetObject& closed) {
  std::lock_guard guard(PumpLock());
  for (const TPumpEntry& e : Pumps())
    if (e.Owner->IsAncestorOrSelf(&closed)) {
      e.Channel->Wake();
      e.Channel->ShutdownSocket();
    }
}

namespace {

// ---- Sockets of channels under way: a cancel may shut one down, and never a reused descriptor ----

std::mutex& SocketLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::unordered_map<curl_socket_t, TvxSocketEntry>& Sockets() {
  static auto* sockets = new std::unordered_map<curl_socket_t, TvxSocketEntry>;
  return *sockets;
}

// Bytes still queued for sending on this socket (0 when that cannot be learnt).
int QueuedBytes(curl_socket_t socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) queued = 0;
  return queued;
}

// Before a listed socket is closed: whoever watches it as a data connection lets go of it.
void ReleaseData(curl_socket_t socket, TvxSocketEntry& entry) {
  if (entry.DataOf && *entry.DataOf == socket) *entry.DataOf = CURL_SOCKET_BAD;
  entry.DataOf = nullptr;
}

// Bytes this socket has had acknowledged and received, and bytes still queued for sending; with `open`,
// whether the peer may still take them (a connection the peer reset or closed never drains: its queue
// keeps its count).
bool SocketCounters(curl_socket_t socket, uint64_t& moved, int& queued, bool* open = nullptr) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // The kernel's TCP states (net/tcp_states.h, not in <linux/tcp.h>): ESTABLISHED, and FIN_WAIT1 once
  // this side has closed and its tail still drains.
  constexpr uint8_t established = 1, finWait1 = 4;
  if (open) *open = info.tcpi_state == established || info.tcpi_state == finWait1;
  moved = length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received
              ? info.tcpi_bytes_acked + info.tcpi_bytes_received
              : 0;
  queued = QueuedBytes(socket);
  return true;
}

// Under SocketLock: touches the clock of every socket whose counters moved (only those of `clock`,
// unless it is null), and closes the drained sockets.
void SampleSocketsLocked(const TvxActivityClock* clock) {
  auto& sockets = Sockets();
  for (auto it = sockets.begin(); it != sockets.end();) {
    TvxSocketEntry& entry = it->second;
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
      ReleaseData(it->first, entry);
      ::close(it->first);
      it = sockets.erase(it);
      continue;
    }
    ++it;
  }
}

} // namespace

void vxInetSampleSockets(const TvxActivityClock* clock) {
  std::lock_guard guard(SocketLock());
  SampleSocketsLocked(clock);
}

namespace {

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}
} // namespace

// ---- Closing sockets: registered channels forget theirs first ----

int vxCloseSocketCallback(void*, curl_socket_t socket) {
  std::lock_guard guard(SocketLock());
  auto& sockets = Sockets();
  auto it = sockets.find(socket);
  if (it != sockets.end()) {
    TvxSocketEntry& entry = it->second;
    TvxCurlChannel* const owner = entry.Owner;
    if (owner && owner->Socket_ == socket) owner->Socket_ = CURL_SOCKET_BAD;
    // A data connection of a transfer under way whose last bytes are still queued: the peer gets them
    // and then the end of the stream, as after a close, and their draining counts as activity.
    if (!owner && entry.Opener && entry.Clock && QueuedBytes(socket) > 0 &&
        ::shutdown(socket, SHUT_WR) == 0) {
      entry.Draining = true;
      return 0;
    }
    ReleaseData(socket, entry);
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
  TvxSocketEntry& entry = Sockets()[socket];
  entry = TvxSocketEntry{};
  if (channel) {
    entry.Clock = channel->Clock_;
    entry.Opener = channel;
    entry.Handles = channel->Handles_.get();
    if (channel->Prepared_) channel->NoteDataSocketLocked(socket, entry);
  }
  return socket;
}
// ---- Connections through the pool ----

TvxLoginKey vxReadPoolKey(const TvxInetObject& owner, const TvxPoolKeyMaker& makeKey) {
  TvxLoginKey read;
  read.Version = owner.OptionsVersion();
  read.Key = makeKey();
  return read;
}

bool vxLoginThroughPool(TvxCurlChannel& channel, TvxInetObject& owner, const TvxPoolKeyMaker& makeKey,
                        TvxLoginKey& loginKey, const std::function<bool()>& loginOnce) {
  TvxLoginKey key = vxReadPoolKey(owner, makeKey);
  // A parked connection is logged in and was found quiet just now: it serves as it is. Should it die before
  // its next use, libcurl sees that when it reuses it and logs in afresh within that transfer.
  if (std::unique_ptr<TvxCurlHandles> parked = vxInetConnectionPool().Take(*key.Key)) {
    channel.Adopt(std::move(parked));
    loginKey = std::move(key);
    owner.Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0);
    return vxInetSucceed();
  }
  if (!loginOnce()) return false;
  loginKey = std::move(key);
  return true;
}

void vxParkLoggedIn(TvxCurlChannel& channel, const TvxInetObject& owner, const TvxLoginKey& loginKey,
                    const TvxPoolKeyMaker& makeKey) {
  if (!loginKey.Key || !channel.Reusable()) return;
  if (owner.OptionsVersion() != loginKey.Version && !(makeKey() == *loginKey.Key)) return;
  vxInetConnectionPool().Park(*loginKey.Key, channel.Detach(), vxInetMaxConnsPerServer());
}
// ---- Channel ----

// Its handles come with the first Reset, unless the pool gives it some before.
TvxCurlChannel::TvxCurlChannel() {
  vxInetGlobalInit();
}

TvxCurlChannel::~TvxCurlChannel() {
  DisownSockets();
}

void TvxCurlChannel::DisownSockets() {
  // Only a channel with handles opens or claims sockets, and Detach let go of them with its handles.
  if (!Handles_) return;
  Stop();
  // Sockets it opened live on in its multi's cache; they must not name a gone channel.
  ForgetSockets(true);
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
  if (Easy_) {
    curl_easy_reset(Easy_);
    Handles_->MarkPristine();
  }
  Handles_->SetIdleSocket(control);
  Easy_ = nullptr;
  Multi_ = nullptr;
  return std::move(Handles_);
}

void TvxCurlChannel::Reset(TvxInetObject& owner, bool captureReplies) {
  if (!Handles_) Adopt(std::make_unique<TvxCurlHandles>());
  Stop();
  ForgetSocket();
  // Handles fresh from the pool were reset when they were parked.
  if (!Handles_->TakePristine()) curl_easy_reset(Easy_);
  Replies_.clear();
  PartialLine_.clear();
  ErrorBuffer_[0] = 0;
  Result_ = CURLE_OK;
  Done_ = false;
  Clock_ = owner.Session().Activity();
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
  CaptureReplies_ = captureReplies;
  if (captureReplies || vxInetTracing()) {
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  }
}

void TvxCurlChannel::SetUpload(curl_read_callback read, void* data) {
  curl_easy_setopt(Easy_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(Easy_, CURLOPT_UPLOAD_BUFFERSIZE, UploadBufferBytes);
  curl_easy_setopt(Easy_, CURLOPT_READFUNCTION, read);
  curl_easy_setopt(Easy_, CURLOPT_READDATA, data);
  RateShare_ = std::make_unique<TvxUploadRateShare>();
  AppliedRate_ = -1;
}

void TvxCurlChannel::ApplyRateShare() {
  if (!RateShare_) return;
  const curl_off_t rate = RateShare_->BytesPerSecond(); // rebalanced as other uploads start and end
  if (rate == AppliedRate_) return;
  curl_easy_setopt(Easy_, CURLOPT_MAX_SEND_SPEED_LARGE, rate);
  AppliedRate_ = rate;
}

TvxCurlChannel::TExchange::TExchange(const TvxCurlChannel& channel) : Clock_(channel.Clock_) {
  if (Clock_) Clock_->BeginExchange(TvxActivityClock::NowNs());
}

TvxCurlChannel::TExchange::~TExchange() {
  if (Clock_) Clock_->EndExchange();
}

TvxPumpResult TvxCurlChannel::PumpExchange(TvxInetObject& owner, const std::function<bool()>& until) {
  const TExchange exchange(*this);
  return Pump(owner, until);
}

TvxPumpResult TvxCurlChannel::Pump(TvxInetObject& owner, const std::function<bool()>& until,
                                   TvxPumpPace pace) {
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
  PumpStartNs_ = TvxActivityClock::NowNs();
  struct TClearOwner {
    TvxInetObject*& Owner;
    ~TClearOwner() { Owner = nullptr; }
  } clearOwner{PumpOwner_};

  int pollMs = pace == TvxPumpPace::Polled ? 1 : EventPollMs;
  for (;;) {
    if (owner.IsClosed()) {
      Stop();
      return TvxPumpResult::Cancelled;
    }
    if (until && until()) return TvxPumpResult::Ready;
    int running = 0;
    ApplyRateShare();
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
    WaitForWork(pollMs);
    if (pace == TvxPumpPace::Polled) pollMs = std::min(2 * pollMs, PolledPollMaxMs);
  }
}

void TvxCurlChannel::WaitForWork(int ms) {
  // No socket to wait on right after a perform means libcurl has a step ready that it did not take
  // (7.88 returns so after reading an EPSV reply, before opening the data connection): perform again at
  // once, once, instead of sitting out a whole poll.
  int sockets = -1;
  fd_set read, write, error;
  FD_ZERO(&read);
  FD_ZERO(&write);
  FD_ZERO(&error);
  curl_multi_fdset(Multi_, &read, &write, &error, &sockets);
  if (sockets < 0 && !RetriedIdlePerform_) {
    RetriedIdlePerform_ = true;
    return;
  }
  RetriedIdlePerform_ = false;
  curl_multi_poll(Multi_, nullptr, 0, ms, nullptr);
}

void TvxCurlChannel::Stop() {
  RateShare_.reset(); // an upload that ended leaves its share of the rate to the others
  if (!Added_) return;
  curl_multi_remove_handle(Multi_, Easy_);
  Added_ = false;
}

void TvxCurlChannel::Wake() {
  if (Multi_) curl_multi_wakeup(Multi_);
}

// The connection of the transfer is known now (new or reused): claim its socket. Only the sockets of its
// own multi handle can carry it; when there are several, the one with the transfer's ports.
int TvxCurlChannel::OnPrereq(void* user, char*, char*, int primaryPort, int localPort) {
  auto* self = static_cast<TvxCurlChannel*>(user);
  self->ForgetSocket();
  std::lock_guard guard(SocketLock());
  const auto candidate = [self](const TvxSocketEntry& entry) {
    return !entry.Draining && entry.Handles == self->Handles_.get();
  };
  const auto claim = [self](curl_socket_t socket, TvxSocketEntry& entry) {
    entry.Owner = self;
    entry.Clock = self->Clock_; // a cached connection now moves bytes for this session
    self->Socket_ = socket;
  };
  auto& sockets = Sockets();
  const auto count =
      std::count_if(sockets.begin(), sockets.end(), [&](const auto& s) { return candidate(s.second); });
  for (auto& [socket, entry] : sockets) {
    if (!candidate(entry)) continue;
    if (count == 1) {
      claim(socket, entry);
      break;
    }
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
      continue;
    if (PortOf(local) == localPort && PortOf(peer) == primaryPort) {
      claim(socket, entry);
      break;
    }
  }
  self->Prepared_ = true;
  return CURL_PREREQFUNC_OK;
}

// The data connection of a transfer: a socket opened after the control connection was claimed, or
// one accepted (active mode), listed so that its close lets go of it.
void TvxCurlChannel::NoteDataSocketLocked(curl_socket_t socket, TvxSocketEntry& entry) {
  DataSocket_ = socket;
  DataMoved_ = 0;
  entry.DataOf = &DataSocket_;
}

int TvxCurlChannel::OnSocketOption(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_ACCEPT) return CURL_SOCKOPT_OK;
  std::lock_guard guard(SocketLock());
  TvxSocketEntry& entry = Sockets()[socket];
  entry = TvxSocketEntry{}; // no opener: it is closed at once, never left to drain
  static_cast<TvxCurlChannel*>(user)->NoteDataSocketLocked(socket, entry);
  return CURL_SOCKOPT_OK;
}

int TvxCurlChannel::DataSocketQueue() const {
  std::lock_guard guard(SocketLock());
  if (DataSocket_ == CURL_SOCKET_BAD) return 0; // none, or closed meanwhile
  // Whether its bytes moved matters only while some are queued.
  if (QueuedBytes(DataSocket_) == 0) return 0;
  uint64_t moved = 0;
  int queued = 0;
  bool open = false;
  if (!SocketCounters(DataSocket_, moved, queued, &open) || !open) return 0;
  if (moved > DataMoved_ && Clock_) Clock_->Touch();
  DataMoved_ = std::max(DataMoved_, moved);
  return queued;
}

bool TvxCurlChannel::ReplyWaiting() const {
  std::lock_guard guard(SocketLock());
  if (Socket_ == CURL_SOCKET_BAD) return false;
  int pending = 0;
  return ::ioctl(Socket_, FIONREAD, &pending) == 0 && pending > 0;
}

void TvxCurlChannel::ForgetSocket() {
  ForgetSockets(false);
}

void TvxCurlChannel::ForgetSockets(bool disown) {
  std::lock_guard guard(SocketLock());
  auto& sockets = Sockets();
  for (auto it = sockets.begin(); it != sockets.end();) {
    TvxSocketEntry& entry = it->second;
    if (entry.Opener == this && entry.Draining) {
      ReleaseData(it->first, entry);
      ::close(it->first); // what is still queued goes out as after any close
      it = sockets.erase(it);
      continue;
    }
    if (disown && entry.Opener == this) entry.Opener = nullptr;
    if (entry.Owner == this) entry.Owner = nullptr;
    if (entry.DataOf == &DataSocket_) entry.DataOf = nullptr;
    ++it;
  }
  Socket_ = CURL_SOCKET_BAD;
  DataSocket_ = CURL_SOCKET_BAD;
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
  // Called several times per perform: the clock is read once.
  const int64_t now = TvxActivityClock::NowNs();
  if (downloaded != Downloaded_ || uploaded != Uploaded_) {
    Downloaded_ = downloaded;
    Uploaded_ = uploaded;
    Clock_->TouchAt(now);
  }
  // The sockets' counters cost two system calls each: looked at a few times a second, and only once the
  // clock has gone quiet, as while anything else shows activity they would tell nothing new.
  if (now - LastSampleNs_ >= SampleEveryNs && Clock_->IdleMsAt(now) >= vxInetSampleQuietMs) {
    LastSampleNs_ = now;
    vxInetSampleSockets(Clock_.get());
  }
  return IdleTooLong(now);
}

bool TvxCurlChannel::IdleTooLong(int64_t nowNs) const {
  if (IdleLimitMs_ == 0 || !Clock_) return false;
  const int64_t pumped = (nowNs - PumpStartNs_) / 1'000'000;
  return std::min<int64_t>(pumped, Clock_->IdleMsAt(nowNs)) >= IdleLimitMs_;
}

namespace {

// Sent text with the secrets in it masked: an FTP password, and the credentials of HTTP requests
// (the CONNECT of a tunnel included).
std::string MaskedSecrets(std::string text) {
  if (text.rfind("PASS ", 0) == 0) return "PASS ****\n";
  if (text.find(':') == std::string::npos) return text; // no header line, nothing to mask (FTP commands)
  const std::string lower = "\n" + LowerCase(text);
  for (const char* name : {"\nauthorization:", "\nproxy-authorization:"}) {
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
  if ((type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT || type == CURLINFO_TEXT) &&
      vxInetTracing()) {
    std::string text(data, size);
    if (type == CURLINFO_HEADER_OUT) text = MaskedSecrets(std::move(text));
    vxInetTrace(type == CURLINFO_HEADER_IN ? '<' : type == CURLINFO_HEADER_OUT ? '>' : '*', self, text);
  }
  if (!self->CaptureReplies_) return 0; // traced only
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
  const std::string_view pending = self->PartialLine_;
  size_t from = 0;
  for (size_t eol; (eol = pending.find('\n', from)) != std::string_view::npos; from = eol + 1) {
    std::string_view line = pending.substr(from, eol - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (self->Replies_.empty() || self->Replies_.back().Code != 0) self->Replies_.push_back(TvxServerReply{});
    TvxServerReply& reply = self->Replies_.back();
    if (!reply.Text.empty()) reply.Text += "\r\n";
    reply.Text += line;
    const auto digit = [&line](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
    const bool final =
        line.size() >= 3 && digit(0) && digit(1) && digit(2) && (line.size() == 3 || line[3] == ' ');
    if (final) reply.Code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  }
  self->PartialLine_.erase(0, from);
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
