#pragma once
// The engine's objects and their handle table: the object every handle stands for (options, status
// callback, closing), the session and connect objects, and one call at a time per object.

#include "inet/vxInet.h"
#include "inet/vxInetErrors.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TvxInetSession;

// How many silence limits an exchange with a bound of its own may take (TvxActivityClock).
constexpr int64_t vxInetExchangeBoundFactor = 4;

// When bytes last moved under a session: every channel of the session touches it when its transfer
// shows progress or its sockets send, have acknowledged or receive bytes. Waits bound silence with it,
// not the length of a call.
class TvxActivityClock {
public:
  TvxActivityClock() { Touch(); }
  void Touch() { TouchAt(NowNs()); }
  void TouchAt(int64_t nowNs);
  // Milliseconds since the last touch (as of `nowNs`, for a caller that read the clock already); while
  // an exchange is under way, at least a quarter of the time it has taken.
  uint32_t IdleMs() const { return IdleMsAt(NowNs()); }
  uint32_t IdleMsAt(int64_t nowNs) const;
  // An exchange that must complete within a bound of its own (a reply, headers, a listing; not a body
  // that moves): a peer that trickles its bytes keeps the clock touched, and would never meet a limit
  // on silence. Counting a quarter of the exchange's length as idle ends it after some four limits.
  void BeginExchange(int64_t nowNs) { ExchangeSince_.store(nowNs); }
  void EndExchange() { ExchangeSince_.store(0); }
  // The steady clock in nanoseconds, the unit of the touches.
  static int64_t NowNs();

private:
  std::atomic<int64_t> Last_{0};          // steady clock, ns
  std::atomic<int64_t> ExchangeSince_{0}; // 0: no exchange under way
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
  // Grows with every option set on this handle or one above it: an unchanged value means that nothing
  // read from the options since can have changed.
  uint64_t OptionsVersion() const;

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
  std::atomic<uint64_t> OptionChanges_{0};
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

// ---- Templates ----------------------------------------------------------------------------------------

template <class T> std::shared_ptr<T> vxInetGet(HINTERNET handle) {
  std::shared_ptr<TvxInetObject> object = vxInetFindHandle(handle);
  if (!object) return nullptr;
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  return typed;
}
