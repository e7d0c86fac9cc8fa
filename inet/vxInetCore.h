#pragma once
// The engine's core: the handle table, the session and connect objects, options, the thread's last error and
// response info, status callbacks, the libcurl pump with cancellation; connections reused across handles live
// in vxInetPool.h.
//
// How an operation is built on the core (the FTP operations in vxInetFtp.cpp are the worked example; an
// HTTP operation in vxInetHttp.cpp follows the same steps):
//
//   bool HttpSendRequestA(HINTERNET hRequest, ...) {
//     auto req = vxInetGet<TvxHttpRequestObject>(hRequest); // null: last error already set
//     if (!req) return false;
//     TvxInetCall call(*req);                                 // one call at a time per channel owner
//     if (!call) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
//     TvxCurlChannel& ch = req->Channel;                      // an HTTP request owns its channel
//     ch.Reset(*req, false);       // engine defaults: cache, time-outs of the handle, cancel hooks
//     req->Session().ApplyProxy(ch.Easy(), "http");            // then the operation's own curl options
//     curl_easy_setopt(ch.Easy(), CURLOPT_URL, ...);
//     switch (ch.Pump(*req, [&] { return headerDone; })) {     // runs the multi on this thread
//     case TvxPumpResult::Ready: ...;                          // your condition holds, transfer goes on
//     case TvxPumpResult::Done: if (ch.Result() != CURLE_OK) return vxInetFailCurl(ch.Result()); ...
//     case TvxPumpResult::Cancelled: return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
//     }
//     return vxInetSucceed();
//   }
//
// - InternetReadFile/InternetWriteFile/InternetSetFilePointer (in the core) take the TvxInetCall and call
//   the object's virtual Read/Write/SetFilePointer; an HTTP request object overrides them.
// - InternetConnectA (in the core) calls the connect factory its service lists in vxInetProtocols(): each
//   protocol unit offers one (vxFtpConnect, vxHttpConnect, vxSftpConnect); the core includes none of them.
// - An object is a TvxInetObject subclass made with std::make_shared<T>(parent, ...) and published with
//   vxInetAddHandle; InternetCloseHandle cancels pumps under the handle (from any thread) and, when no call
//   is busy on it, first calls its Finish() on the closing thread (to complete a streamed send).
// - Streaming: return CURL_READFUNC_PAUSE from the read callback when no block is pending; to hand on
//   a block, set it, curl_easy_pause(easy, CURLPAUSE_CONT) on the pumping thread and Pump until it is
//   taken.
// - Never call curl_easy_perform: each channel's easy handle lives in its own multi handle, whose cache keeps
//   the channel's connection between its transfers. Between handles, connections are reused only whole:
//   a closed handle parks its easy and multi handle in the pool (vxInetPool.h) under a key of everything
//   the connection was made under, and a new one with the same key adopts them.
// - Errors: vxInetFail(code) sets the last error and returns false; vxInetFailCurl maps a CURLcode;
//   vxInetFailExtended(code, text) keeps the server's text for InternetGetLastResponseInfoA (12003).
// - Status: object.Notify(INTERNET_STATUS_..., info, length) calls the handle's callback on this thread.

#include "inet/vxInet.h"
#include "inet/vxInetPool.h"

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

class TvxInetSession;
class TvxCurlChannel;
class TvxCurlHandles;

// When bytes last moved under a session: every channel of the session touches it when its transfer
// shows progress or its sockets send, have acknowledged or receive bytes. Waits bound silence with it,
// not the length of a call.
class TvxActivityClock {
public:
  TvxActivityClock() { Touch(); }
  void Touch();
  // Milliseconds since the last touch.
  uint32_t IdleMs() const;

private:
  std::atomic<int64_t> Last_{0}; // steady clock, ns
};

// ---- Objects and the handle table ---------------------------------------------------------------------

class TvxInetObject {
public:
  TvxInetObject(uint32_t handleType, std::shared_ptr<TvxInetObject> parent, uintptr_t context);
  virtual ~TvxInetObject();
  TvxInetObject(const TvxInetObject&) = delete;
  TvxInetObject& operator=(const TvxInetObject&) = delete;

  HINTERNET Handle() const { return Handle_; }
  uint32_t HandleType() const { return HandleType_; }
  const std::shared_ptr<TvxInetObject>& Parent() const { return Parent_; }
  TvxInetSession& Session();
  uintptr_t Context() const { return Context_.load(); }
  void SetContext(uintptr_t context) { Context_.store(context); }

  // True once this handle or one above it was closed; then every call under it fails with 12017.
  bool IsClosed() const;
  void MarkClosed() { Closed_.store(true); }
  bool IsAncestorOrSelf(const TvxInetObject* other) const; // other is this or above this

  // The mutex that one call on this object holds (TvxInetCall); an FTP file shares its connect's.
  virtual std::mutex& CallLock() { return CallLock_; }
  // InternetCloseHandle of this very handle while no call is busy on it: complete what is pending (a
  // streamed upload). False with the last error set when that failed; the handle is closed regardless.
  virtual bool Finish() { return true; }
  // InternetReadFile, InternetWriteFile and InternetSetFilePointer land here, under TvxInetCall, for the
  // handle's kind (FTP file, HTTP request); the base refuses with ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
  virtual bool Read(void* buffer, uint32_t size, uint32_t* done);
  virtual bool Write(const void* buffer, uint32_t size, uint32_t* done);
  virtual uint32_t SetFilePointer(int32_t distance, int32_t* distanceHigh, uint32_t moveMethod);

  // Options: the generic store keeps numbers (4 bytes) and texts per handle; reads fall back to the parent.
  virtual bool QueryOption(uint32_t option, void* buffer, uint32_t* length);
  virtual bool SetOption(uint32_t option, const void* buffer, uint32_t length);
  uint32_t NumberOption(uint32_t option, uint32_t fallback) const;
  std::string TextOption(uint32_t option) const;
  bool HasOption(uint32_t option) const;

  INTERNET_STATUS_CALLBACK StatusCallback() const { return Callback_.load(); }
  INTERNET_STATUS_CALLBACK SetStatusCallback(INTERNET_STATUS_CALLBACK callback) {
    return Callback_.exchange(callback);
  }
  // Reports to the handle's status callback on the calling thread (nothing when none or the context is 0).
  void Notify(uint32_t status, void* info, uint32_t length);

private:
  friend HINTERNET vxInetAddHandle(const std::shared_ptr<TvxInetObject>& object);
  friend bool InternetCloseHandle(HINTERNET hInternet);
  HINTERNET Handle_ = 0;
  const uint32_t HandleType_;
  const std::shared_ptr<TvxInetObject> Parent_;
  std::atomic<uintptr_t> Context_;
  std::atomic<bool> Closed_{false};
  std::atomic<INTERNET_STATUS_CALLBACK> Callback_{nullptr};
  std::mutex CallLock_;
  mutable std::mutex OptionsLock_;
  std::map<uint32_t, std::string> Options_;
  std::vector<HINTERNET> Children_; // guarded by the table lock
};

// Publishes the object under a new handle (listed under its parent) and reports HANDLE_CREATED.
HINTERNET vxInetAddHandle(const std::shared_ptr<TvxInetObject>& object);
// The live object of a handle; null with ERROR_INVALID_HANDLE set when there is none.
std::shared_ptr<TvxInetObject> vxInetFindHandle(HINTERNET handle);
// The live object of a handle as T; null with ERROR_INVALID_HANDLE or ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
template <class T> std::shared_ptr<T> vxInetGet(HINTERNET handle);

// One call on an object: holds its CallLock without waiting; false when another call is busy on it.
class TvxInetCall {
public:
  explicit TvxInetCall(TvxInetObject& object) : Lock_(object.CallLock(), std::try_to_lock) {}
  explicit operator bool() const { return Lock_.owns_lock(); }

private:
  std::unique_lock<std::mutex> Lock_;
};

// ---- Session and connect ------------------------------------------------------------------------------

class TvxInetSession : public TvxInetObject {
public:
  TvxInetSession(std::string agent, uint32_t accessType, const std::string& proxy,
                 const std::string& proxyBypass);
  const std::string& Agent() const { return Agent_; }
  uint32_t AccessType() const { return AccessType_; }
  // The proxy URL for a scheme ("http", "https", "ftp") from a list like "http=http://p:8080 ftp=..." or a
  // bare "host:port" for every scheme; "" when none is set for it.
  std::string ProxyFor(const std::string& scheme) const;
  // Sets the easy handle's proxy and no-proxy list for a request of that scheme: the explicit proxy, none
  // for DIRECT, or the environment's (*_proxy variables) for PRECONFIG.
  void ApplyProxy(CURL* easy, const std::string& scheme) const;
  // The same for a proxy named at InternetOpenA only (PROXY access), never the environment's.
  void ApplyExplicitProxy(CURL* easy, const std::string& scheme) const;
  // Whether the bypass list names this host (or a domain above it), so that no proxy applies.
  bool Bypasses(const std::string& host) const;
  // Shared with the sockets of its channels, which may outlive a closed session by a little.
  const std::shared_ptr<TvxActivityClock>& Activity() const { return Activity_; }
  // Looks at the sockets of the session's channels first, so that a drain the pump cannot see counts.
  uint32_t IdleMs() const;

private:
  std::string NoProxyList() const; // the bypass list in libcurl's form
  const std::shared_ptr<TvxActivityClock> Activity_ = std::make_shared<TvxActivityClock>();
  const std::string Agent_;
  const uint32_t AccessType_;
  const std::string Proxy_;
  const std::string ProxyBypass_;
};

// A connect handle: server, port and account. FTP makes a TvxFtpConnect (vxInetFtp.h); HTTP keeps this
// plain object (nothing on the wire) and its requests own their channels.
class TvxInetConnect : public TvxInetObject {
public:
  TvxInetConnect(uint32_t handleType, std::shared_ptr<TvxInetObject> session, std::string server,
                 INTERNET_PORT port, std::string userName, std::string password, uint32_t service,
                 uint32_t flags, uintptr_t context);
  const std::string& Server() const { return Server_; }
  INTERNET_PORT Port() const { return Port_; }
  uint32_t Service() const { return Service_; }
  uint32_t Flags() const { return Flags_; }
  // The account: the InternetConnectA arguments, replaced by INTERNET_OPTION_USERNAME/PASSWORD when set.
  std::string UserName() const;
  std::string Password() const;

private:
  const std::string Server_;
  const INTERNET_PORT Port_;
  const std::string UserName_;
  const std::string Password_;
  const uint32_t Service_;
  const uint32_t Flags_;
};

// ---- Errors and the thread's last response ------------------------------------------------------------

// Sets the calling thread's last error; returns false (resp. 0) for `return vxInetFail(code);`.
bool vxInetFail(uint32_t code);
HINTERNET vxInetFailHandle(uint32_t code);
// Success: clears the last error, returns true.
bool vxInetSucceed();
// An engine code for a libcurl result (12002, 12007, 12014, 12017, 12029, 12030, ...).
uint32_t vxInetCurlErrorCode(CURLcode code);
bool vxInetFailCurl(CURLcode code);
// ERROR_INTERNET_EXTENDED_ERROR with the server's reply kept as the thread's last response.
bool vxInetFailExtended(int replyCode, const std::string& replyText);
// The thread's last response (InternetGetLastResponseInfoA).
void vxInetSetLastResponse(int replyCode, const std::string& replyText);
const std::string& vxInetLastResponseText();

// ---- The pump -----------------------------------------------------------------------------------------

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
  // Fails a transfer (Done with CURLE_OPERATION_TIMEDOUT) once nothing moved under the session for `ms`,
  // also inside libcurl's own waits; 0, the default after Reset, sets no limit.
  void SetIdleLimit(uint32_t ms) { IdleLimitMs_ = ms; }
  // Runs the transfer (adding it first) until `until` holds, it ends, or `owner` is closed. Once the
  // transfer has ended, Pump returns Done until the next Reset.
  TvxPumpResult Pump(TvxInetObject& owner, const std::function<bool()>& until = nullptr);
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
  // when there is none or it is gone. Touches the session's clock when its bytes moved.
  int DataSocketQueue() const;
  // Ends a wait of Pump at once; callable from any thread.
  void Wake();
  // Closes the control socket under a blocking wait inside libcurl; any thread, used on cancellation.
  void ShutdownSocket();

private:
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnPrereq(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static int OnSocketOption(void* self, curl_socket_t socket, curlsocktype purpose);
  void NoteDataSocket(curl_socket_t socket);
  void ForgetSocket();
  // Notes progress: touches the session's clock when the counters moved, samples the sockets now and
  // then; true once the idle limit is exceeded.
  bool NoteProgress(curl_off_t downloaded, curl_off_t uploaded);
  bool IdleTooLong() const;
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
  bool Prepared_ = false; // the transfer's control connection is known: what opens now carries data
  curl_socket_t DataSocket_ = CURL_SOCKET_BAD;
  ino_t DataInode_ = 0;
  mutable uint64_t DataMoved_ = 0;
  std::vector<TvxServerReply> Replies_;
  std::string PartialLine_;
  char ErrorBuffer_[CURL_ERROR_SIZE] = {};
  friend int vxCloseSocketCallback(void*, curl_socket_t);
  friend curl_socket_t vxOpenSocketCallback(void*, curlsocktype, struct curl_sockaddr*);
  // The control connection's socket of the transfer under way; guarded by the socket registry's lock.
  curl_socket_t Socket_ = CURL_SOCKET_BAD;
};

// ---- Process-wide ---------------------------------------------------------------------------------------

// INTERNET_OPTION_MAX_CONNS_PER_SERVER: how many idle connections to one server the pool keeps.
uint32_t vxInetMaxConnsPerServer();
// A connect's login through the pool: on a parked connection of `key` when there is one, else on a fresh
// one; a parked connection that fails is replaced by a fresh login, so a dead idle connection costs a
// login, not a failure. Sets `loginKey` once logged in.
bool vxLoginThroughPool(TvxCurlChannel& channel, const TvxInetObject& owner, const TvxPoolKey& key,
                        std::optional<TvxPoolKey>& loginKey, const std::function<bool()>& loginOnce);
// Parks the channel's connection under the key it logged in with, while that key still holds (after a
// change of account or option it is no longer sure what the connection was made under).
void vxParkLoggedIn(TvxCurlChannel& channel, const std::optional<TvxPoolKey>& loginKey,
                    const TvxPoolKey& now);
// Initialises libcurl once for the process (InternetOpenA calls it) and has every thread free its TLS
// state when it ends.
void vxInetGlobalInit();

// ---- Protocols ----------------------------------------------------------------------------------------

// Makes a connect handle of one service (port 0: the protocol's default) and, where the protocol logs in
// at the connect, logs in.
using TvxConnectFactory = HINTERNET (*)(const std::shared_ptr<TvxInetSession>& session,
                                        const std::string& server, INTERNET_PORT port,
                                        const std::string& userName, const std::string& password,
                                        uint32_t flags, uintptr_t context);
struct TvxInetProtocol {
  uint32_t Service; // INTERNET_SERVICE_*
  TvxConnectFactory Connect;
};
// The services InternetConnectA knows, listed by inet/vxInetProtocols.cpp, where a new protocol adds its row.
std::span<const TvxInetProtocol> vxInetProtocols();

// ---- Templates ----------------------------------------------------------------------------------------

template <class T> std::shared_ptr<T> vxInetGet(HINTERNET handle) {
  std::shared_ptr<TvxInetObject> object = vxInetFindHandle(handle);
  if (!object) return nullptr;
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  return typed;
}
