#pragma once
// HTTP and HTTPS requests of the engine: HttpOpenRequestA and the other Http* entry points of vxInet.h, on a
// request object that owns its libcurl channel.
//
// What goes on the wire: HttpOpenRequestA sends nothing; each send (HttpSendRequestA, or HttpSendRequestExA
// then InternetWriteFile blocks then HttpEndRequestA) makes one exchange, repeated from the start when the
// caller sends again (after a 401/407 answer or a certificate repair). A "Content-Length" line in the headers
// of HttpSendRequestExA announces a body of 4 GiB or more, whose length the buffers record cannot hold. A
// send returns once the response header is in (the body follows through InternetReadFile), or fails.
//
// An "Expect: 100-continue" line among the added headers holds the body back until the server takes the
// request: a refusal then comes before any body byte (HttpQueryInfoA reads it right after HttpSendRequestExA,
// and the blocks the caller would write are not wanted).
//
// Authentication: after a 401 (407) answer, the next send answers the server's (proxy's) Basic or Digest
// challenge with INTERNET_OPTION_USERNAME/PASSWORD (PROXY_USERNAME/PASSWORD) of the request, falling back to
// its connect. Credentials go only into those answers, never into URLs, error texts or logs.
//
// Time-outs: INTERNET_OPTION_CONNECT_TIMEOUT for the connection; INTERNET_OPTION_RECEIVE_TIMEOUT (resp.
// SEND_TIMEOUT) is the longest the server may stay silent (resp. stop taking data); then 12002.

#include "inet/vxInetCore.h"
#include "inet/vxInetPool.h"
#include "inet/vxInetTls.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Request flags of HttpOpenRequestA beyond those of vxInet.h.
constexpr uint32_t INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100; // sends "Pragma: no-cache"
constexpr uint32_t INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000; // nothing is cached here anyway
// As request flags, these two ignore the certificate faults of the security flags with the same bits.
constexpr uint32_t INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr uint32_t INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

// An application's answer to InternetErrorDlg (there is no dialog here): the result to return, as the dialog
// would. Without a hook InternetErrorDlg returns ERROR_CANCELLED. The hook may change the request's options
// (security flags, client certificate, credentials) before the caller sends again.
using TvxInternetErrorDlgHook =
    std::function<uint32_t(void* hWnd, HINTERNET hRequest, uint32_t error, uint32_t flags)>;
// Installs the hook for the process (an empty function removes it); returns the one it replaces.
TvxInternetErrorDlgHook vxSetInternetErrorDlgHook(TvxInternetErrorDlgHook hook);

class TvxHttpRequestObject : public TvxInetObject {
public:
  TvxHttpRequestObject(std::shared_ptr<TvxInetConnect> connect, std::string verb, std::string objectName,
                       std::string version, std::string referrer, std::vector<std::string> acceptTypes,
                       uint32_t flags, uintptr_t context);
  ~TvxHttpRequestObject() override;

  TvxInetConnect& Connect() const { return *Connect_; }
  bool Secure() const { return (Flags_ & INTERNET_FLAG_SECURE) != 0; }

  bool AddHeaders(const std::string& text, uint32_t modifiers);
  bool Send(const std::string& headers, const void* body, uint32_t length);
  bool SendEx(const std::string& headers, uint32_t total);
  bool End();
  bool Query(uint32_t level, void* buffer, uint32_t* length, uint32_t* index);

  bool Read(void* buffer, uint32_t size, uint32_t* done) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* done) override;
  uint32_t SetFilePointer(int32_t distance, int32_t* distanceHigh, uint32_t moveMethod) override;
  bool QueryOption(uint32_t option, void* buffer, uint32_t* length) override;

  TvxCurlChannel Channel;

private:
  enum class TBody { None, Whole, Streamed };
  enum class TState { Idle, Streaming, Responded };

  std::string Url() const;
  uint32_t SecurityFlags() const;
  // Everything a connection of this request is made under: what another request must match to reuse it.
  TvxPoolKey PoolKey();
  void StartExchange(const std::string& headers, TBody body, uint64_t total);
  void SetMethod(TBody body, uint64_t total);
  void SetHeaders(const std::string& sendHeaders);
  void SetAuthentication();
  bool Answered() const;
  bool AwaitResponse();
  bool PumpUntil(const std::function<bool()>& until, uint32_t idleTimeoutMs);
  bool TunnelRefused() const;
  bool Failed() const;
  bool FailTransfer();
  void ResetResponse();
  std::string HeaderValue(const std::string& name, uint32_t index, bool& found) const;

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnReadBody(char* data, size_t size, size_t count, void* self);
  static int OnSeekBody(void* self, curl_off_t offset, int origin);

  const std::shared_ptr<TvxInetConnect> Connect_;
  const std::string Verb_;
  const std::string ObjectName_;
  const std::string Version_;
  const std::string Referrer_;
  const std::vector<std::string> AcceptTypes_;
  const uint32_t Flags_;

  std::vector<std::string> AddedHeaders_; // "Name: value", kept for every send
  curl_slist* HeaderList_ = nullptr;      // what the current exchange sends
  TvxInetTlsCheck Tls_;
  TvxLoginKey FirstKey_; // the key of the first exchange, which took from the pool

  // The request body of the current exchange.
  TState State_ = TState::Idle;
  bool Begun_ = false; // the current exchange was handed to libcurl
  TBody BodyKind_ = TBody::None;
  std::string WholeBody_;
  size_t WholeOffset_ = 0;
  uint64_t Total_ = 0;          // the announced length of a streamed body
  uint64_t Sent_ = 0;           // bytes of a streamed body handed to libcurl
  uint64_t Written_ = 0;        // bytes of a streamed body the caller wrote
  const char* Block_ = nullptr; // the block InternetWriteFile hands on
  size_t BlockLeft_ = 0;
  bool BodyRequested_ = false; // libcurl asked for body bytes: the request went out
  bool BodyStarted_ = false;   // response body bytes arrived: the response header is final
  bool ExpectAsked_ = false;   // the caller's headers ask for "100-continue"
  bool ExpectRefused_ = false; // the server answered that with 417: the exchange ends there

  // The response.
  std::vector<std::string> Lines_; // the last header block: status line first, no line breaks
  int StatusCode_ = 0;
  std::string StatusText_;
  std::string ServerChallenges_;        // the WWW-Authenticate lines of the last 401, lower-cased
  std::string ProxyChallenges_;         // the Proxy-Authenticate lines of the last 407, lower-cased
  std::string PendingServerChallenges_; // of the header block being read
  std::string PendingProxyChallenges_;
  std::string Received_; // body bytes not read yet
  uint64_t ReadPos_ = 0;
  bool AtEnd_ = false;
  std::chrono::steady_clock::time_point LastActivity_;
};

// For InternetConnectA: an HTTP connect handle only holds server, port and account; requests connect.
HINTERNET vxHttpConnect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                        INTERNET_PORT port, const std::string& userName, const std::string& password,
                        uint32_t flags, uintptr_t context);
