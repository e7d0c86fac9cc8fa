#pragma once
// The libcurl pump: an easy handle in a multi handle of its own, driven on the calling thread and
// cancelled from any thread by closing a handle above it; the registry of the sockets it opens (for the
// idle time-outs and for cancelling a blocking wait); and the glue that lets a connect log in on a
// connection parked in the pool (vxInetPool.h).

#include "inet/vxInetHandles.h"
#include "inet/vxInetPool.h"
#include "inet/vxInetRateShare.h"

#include <curl/curl.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TvxCurlHandles;
struct TvxSocketEntry;

// A libcurl string list (CURLOPT_QUOTE, ...) that frees itself.
struct TvxCurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TvxCurlList = std::unique_ptr<curl_slist, TvxCurlListDeleter>;

// ---- The pump -----------------------------------------------------------------------------------------

// How a wait of Pump looks at `until`: after each socket event (and a few times a second), for a
// condition that the transfer's callbacks change; or also at a short and growing period, for one that
// changes without an event libcurl waits for (the kernel's send queue draining).
enum class TvxPumpPace { OnEvents, Polled };

enum class TvxPumpResult {
  Ready,    // the caller's condition holds; the transfer goes on
  Done,     // the transfer ended (Result()); the easy handle is out of the multi
  Cancelled // the handle or one above it was closed; the transfer was stopped
};

// One server reply, with the command it answered (FTP; captured when Reset asks for it).
struct TvxServerReply {
  std::string Command; // as sent, without the line break; a password is masked
  int Code = 0;        // the reply's three digits; 0 while incomplete
  std::string Text;    // every line of the reply, joined by CR LF
};

// An easy handle in a multi handle of its own, pumped on the calling thread.
class TvxCurlChannel {
public:
  TvxCurlChannel();
  ~TvxCurlChannel();
  TvxCurlChannel(const TvxCurlChannel&) = delete;
  TvxCurlChannel& operator=(const TvxCurlChannel&) = delete;

  CURL* Easy() const { return Easy_; }
  // Takes over handles from the pool (null: keeps its own), dropping its own.
  void Adopt(std::unique_ptr<TvxCurlHandles> handles);
  // Whether its connection may be parked: the last transfer ended well and nothing is under way.
  bool Reusable() const { return Handles_ && !Added_ && Done_ && Result_ == CURLE_OK; }
  // Gives up its handles for the pool, with nothing in them pointing at this channel any more; the
  // channel is unusable afterwards.
  std::unique_ptr<TvxCurlHandles> Detach();
  // Stops a transfer under way, resets the easy handle (its live connection stays cached) and sets the
  // engine's options: no signals, the handle's time-outs (CONNECT_TIMEOUT,
  // RECEIVE_TIMEOUT as the server-response time-out), cancel checks, and, with captureReplies, the
  // transcript of commands and replies (FTP).
  void Reset(TvxInetObject& owner, bool captureReplies);
  // Makes the transfer an upload whose data `read` hands on (CURLOPT_READFUNCTION, READDATA = data),
  // through an upload buffer that takes a large written block in one piece.
  void SetUpload(curl_read_callback read, void* data);
  // Fails a transfer (Done with CURLE_OPERATION_TIMEDOUT) once nothing moved under the session for `ms`,
  // also inside libcurl's own waits; 0, the default after Reset, sets no limit.
  void SetIdleLimit(uint32_t ms) { IdleLimitMs_ = ms; }
  // Runs the transfer (adding it first) until `until` holds, it ends, or `owner` is closed. Once the
  // transfer has ended, Pump returns Done until the next Reset.
  TvxPumpResult Pump(TvxInetObject& owner, const std::function<bool()>& until = nullptr,
                     TvxPumpPace pace = TvxPumpPace::OnEvents);
  // Pump for an exchange that must complete within a bound of its own, however its bytes trickle: a
  // reply, a listing, the start of an upload (TvxActivityClock::BeginExchange).
  TvxPumpResult PumpExchange(TvxInetObject& owner, const std::function<bool()>& until = nullptr);
  // Marks the session's clock for such an exchange while it lives (pumps of its own in between, as an
  // HTTP status line and its headers are waited for); nothing before the channel was reset.
  class TExchange {
  public:
    explicit TExchange(const TvxCurlChannel& channel);
    ~TExchange();
    TExchange(const TExchange&) = delete;
    TExchange& operator=(const TExchange&) = delete;

  private:
    std::shared_ptr<TvxActivityClock> Clock_;
  };
  // Removes the easy handle from the multi (a transfer under way is abandoned).
  void Stop();
  bool Active() const { return Added_; }
  CURLcode Result() const { return Result_; }
  const char* ErrorText() const { return ErrorBuffer_; }
  const std::vector<TvxServerReply>& Replies() const { return Replies_; }
  // The last reply whose code is 400 or above (null when none): what to report for a failed command.
  const TvxServerReply* LastErrorReply() const;
  const TvxServerReply* LastReply() const;
  // Bytes still queued for sending (not yet acknowledged) on the data connection of this transfer; 0
  // when there is none, it is gone, or its peer reset or closed it. Touches the session's clock when its
  // bytes moved.
  int DataSocketQueue() const;
  // Whether the server has sent on the control connection what libcurl has not read yet: during an
  // upload, a reply that ends it (a 426 when the server gave up on the data connection).
  bool ReplyWaiting() const;
  // Ends a wait of Pump at once; callable from any thread.
  void Wake();
  // Closes the control socket under a blocking wait inside libcurl; any thread, used on cancellation.
  void ShutdownSocket();

private:
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnPrereq(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static int OnSocketOption(void* self, curl_socket_t socket, curlsocktype purpose);
  // Under the socket registry's lock, with the socket's entry there.
  void NoteDataSocketLocked(curl_socket_t socket, TvxSocketEntry& entry);
  void ForgetSocket();
  // Lets go of the sockets it watches and closes those it left draining; with `disown`, also of those it
  // opened.
  void ForgetSockets(bool disown);
  // Notes progress: touches the session's clock when the counters moved, samples the sockets now and
  // then; true once the idle limit is exceeded.
  bool NoteProgress(curl_off_t downloaded, curl_off_t uploaded);
  bool IdleTooLong(int64_t nowNs) const;
  // Between performs: polls the transfer's sockets for up to `ms`, or returns at once once when libcurl
  // has none.
  void WaitForWork(int ms);
  // Lets go of the sockets it opened or claimed, as before its handles leave it.
  void DisownSockets();
  std::unique_ptr<TvxCurlHandles> Handles_;
  CURL* Easy_ = nullptr;
  CURLM* Multi_ = nullptr;
  bool Added_ = false;
  bool Done_ = false; // the transfer since Reset ended
  CURLcode Result_ = CURLE_OK;
  TvxInetObject* PumpOwner_ = nullptr;      // set on the pumping thread while Pump runs
  std::shared_ptr<TvxActivityClock> Clock_; // the session's, from Reset
  uint32_t IdleLimitMs_ = 0;
  int64_t PumpStartNs_ = 0;
  int64_t LastSampleNs_ = 0;
  curl_off_t Downloaded_ = 0, Uploaded_ = 0;
  bool IdledOut_ = false;
  bool RetriedIdlePerform_ = false;
  bool Prepared_ = false; // the transfer's control connection is known: what opens now carries data
  curl_socket_t DataSocket_ = CURL_SOCKET_BAD; // guarded by the socket registry's lock
  mutable uint64_t DataMoved_ = 0;
  bool CaptureReplies_ = false;
  std::unique_ptr<TvxUploadRateShare> RateShare_; // while an upload runs
  curl_off_t AppliedRate_ = -1;
  void ApplyRateShare();
  std::vector<TvxServerReply> Replies_;
  std::string PartialLine_;
  char ErrorBuffer_[CURL_ERROR_SIZE] = {};
  friend int vxCloseSocketCallback(void*, curl_socket_t);
  friend curl_socket_t vxOpenSocketCallback(void*, curlsocktype, struct curl_sockaddr*);
  // The control connection's socket of the transfer under way; guarded by the socket registry's lock.
  curl_socket_t Socket_ = CURL_SOCKET_BAD;
};

// Wakes the pumps under a closed object and shuts down the sockets they wait on; any thread.
void vxInetWakePumpsUnder(const TvxInetObject& closed);
// How long a session's clock must have been quiet before its sockets' counters are looked at (two system
// calls per socket): while anything else shows activity they would tell nothing new.
constexpr uint32_t vxInetSampleQuietMs = 50;
// Touches the clock of every socket whose counters moved (only those of `clock`, unless it is null).
void vxInetSampleSockets(const TvxActivityClock* clock);

// ---- Connections through the pool -----------------------------------------------------------------------

// The pool key a connection was taken or made under, with the options' version it was read at: while that
// version holds, nothing the key is read from has changed, and the key need not be built again.
struct TvxLoginKey {
  std::optional<TvxPoolKey> Key;
  uint64_t Version = 0;
};
using TvxPoolKeyMaker = std::function<TvxPoolKey()>;
// The owner's key now (its version read first, so that a change meanwhile shows).
TvxLoginKey vxReadPoolKey(const TvxInetObject& owner, const TvxPoolKeyMaker& makeKey);
// A connect's login through the pool: a parked connection of its key, found quiet, is taken as it is
// (logged in; a dead one that looked quiet costs libcurl a fresh login at its next use, not a failure);
// without one, `loginOnce` logs in on a fresh connection. Sets `loginKey` once logged in.
bool vxLoginThroughPool(TvxCurlChannel& channel, TvxInetObject& owner, const TvxPoolKeyMaker& makeKey,
                        TvxLoginKey& loginKey, const std::function<bool()>& loginOnce);
// Parks the channel's connection under the key it logged in with, while that key still holds (after a
// change of account or option it is no longer sure what the connection was made under).
void vxParkLoggedIn(TvxCurlChannel& channel, const TvxInetObject& owner, const TvxLoginKey& loginKey,
                    const TvxPoolKeyMaker& makeKey);
// Initialises libcurl once for the process (InternetOpenA calls it) and has every thread free its TLS
// state when it ends.
void vxInetGlobalInit();
