#include "inet/vxInetHttp.h"

#include "base/vxSysUtils.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// Used when the handle has no time-out option. It bounds the silence since the last header, body
// or upload byte, not the length of a call.
constexpr uint32_t DefaultIdleTimeoutMs = 60000;
// Query splits its level with this: the upper 16 bits are modifiers, the lower 16 name the header
// or item asked for.
constexpr uint32_t QueryModifierMask = 0xFFFF0000;

// "Name: value" -> "Name", without the blanks around it; "" when the line has no name.
std::string_view HeaderNameView(std::string_view line) {
  // The result is a view into the caller's line and is valid only as long as that text. A line
  // such as " Accept : x" gives "Accept"; ": x" gives an empty name, just as a line without a
  // colon does.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = line.substr(0, colon);
  // The cast matters where char is signed: a byte from 128 up would be negative, compare below the
  // blank and be cut off as if it were one.
  while (!name.empty() && static_cast<unsigned char>(name.front()) <= ' ')
    name.remove_prefix(1);
  while (!name.empty() && static_cast<unsigned char>(name.back()) <= ' ')
    name.remove_suffix(1);
  return name;
}

// "Name: value" -> "name" (lower case); "" when the line has no name.
std::string HeaderName(const std::string& line) {
  return LowerCase(HeaderNameView(line));
}

// Whether the line's name is `name` (given in lower case), in any case.
bool HasHeaderName(std::string_view line, std::string_view name) {
  return SameText(HeaderNameView(line), name);
}

// Splits at CR or LF, trims each line and drops empty ones, so callers may use any line ending and
// a trailing break is harmless.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    // The last line may have no break; find_first_of then gives npos and min turns it into the end
    // of the text.
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    std::string line = Trim(text.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(std::move(line));
    // Steps over one break character only. In "a\r\nb" the CR ends "a", the LF then ends an empty
    // line that is dropped, and "b" follows.
    pos = end + 1;
  }
  return lines;
}

// Bytes that a URL cannot carry as they are (control bytes and those from 127 up are escaped as well);
// '%' stays, so an object name that is already encoded passes.
std::string EscapeObjectName(const std::string& name) {
  // For example "/a b%20c" becomes "/a%20b%20c": the blank is escaped, the existing escape is left
  // alone.
  return vxInetPercentEncode(name, " \"<>\\^`{|}");
}

// Copies a text (and a zero) out, or reports the length needed (text plus zero).
bool CopyText(const std::string& text, void* buffer, uint32_t* length) {
  // The two lengths reported differ by the zero: for "text/html" a buffer that is too small gets
  // 10 back, a successful copy gets 9. A null buffer is thus a plain question for the size.
  const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
  if (!buffer || *length < needed) {
    *length = needed;
    return vxInetFail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.data(), text.size());
  static_cast<char*>(buffer)[text.size()] = 0;
  *length = static_cast<uint32_t>(text.size());
  return vxInetSucceed();
}

// Writes the number as four raw bytes in native order, not as text; a missing or small buffer gets
// the size 4 back.
bool CopyNumber(uint32_t value, void* buffer, uint32_t* length) {
  if (!buffer || *length < sizeof value) {
    *length = sizeof value;
    return vxInetFail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, &value, sizeof value);
  *length = sizeof value;
  return vxInetSucceed();
}

bool CopyNumber(const std::string& text, void* buffer, uint32_t* length) {
  const std::string t = Trim(text);
  // The whole value must be digits, so "12 bytes", "-1" and an empty value are refused instead of
  // being read in part.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return vxInetFail(ERROR_HTTP_INVALID_HEADER);
  return CopyNumber(static_cast<uint32_t>(std::strtoull(t.c_str(), nullptr, 10)), buffer, length);
}

// The names are in lower case because HasHeaderName expects them so. Null means that the level has
// no name here, and Query then rejects it.
const char* NamedLevel(uint32_t level) {
  switch (level) {
  case HTTP_QUERY_CONTENT_TYPE:
    return "content-type";
  case HTTP_QUERY_CONTENT_LENGTH:
    return "content-length";
  case HTTP_QUERY_DATE:
    return "date";
  case HTTP_QUERY_LAST_MODIFIED:
    return "last-modified";
  case HTTP_QUERY_CONTENT_DISPOSITION:
    return "content-disposition";
  default:
    return nullptr;
  }
}

// The scheme libcurl answers a challenge list with (one "www-authenticate: <scheme> ..." line each):
// Digest before Basic; 0 when neither is offered.
long SchemeFor(const std::string& challenges) {
  // Expects lines already in lower case, which is how OnHeader stores them; "Digest" with a
  // capital would not match.
  long schemes = 0;
  for (const std::string& line : SplitLines(challenges)) {
    // For "www-authenticate: basic realm=..." the value starts at "basic" and the scheme ends at
    // the first blank or comma.
    const std::string value = Trim(line.substr(line.find(':') + 1));
    const std::string scheme = value.substr(0, value.find_first_of(" ,"));
    if (scheme == "digest")
      schemes |= CURLAUTH_DIGEST;
    else if (scheme == "basic")
      schemes |= CURLAUTH_BASIC;
  }
  // One scheme is returned, not a set: given several, libcurl would first send a request without
  // credentials to find out which of them the server takes. With digest and basic both offered the
  // result is CURLAUTH_DIGEST alone.
  return static_cast<long>((schemes & CURLAUTH_DIGEST) ? CURLAUTH_DIGEST : schemes);
}

// The lock and the hook are function statics, built at first use, so a hook can be installed even
// while other static objects are still being constructed.
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}

TvxInternetErrorDlgHook& Hook() {
  static TvxInternetErrorDlgHook hook;
  return hook;
}

// The request of a handle, locked for one call; null with the last error set.
struct TRequestCall {
  // The order of the two members matters: Call is destroyed first, so the mutex is released while
  // Request still keeps the object that owns it alive.
  std::shared_ptr<TvxHttpRequestObject> Request;
  std::optional<TvxInetCall> Call;
  explicit operator bool() const { return Request != nullptr; }
};

// Each entry point on a request begins here and keeps the result for its whole duration, which
// holds the object and its lock. Request is filled in last, so the result tests true only when
// every check has passed.
TRequestCall BeginCall(HINTERNET handle) {
  TRequestCall rc;
  auto request = vxInetGet<TvxHttpRequestObject>(handle);
  if (!request) return rc;
  std::optional<TvxInetCall>& call = rc.Call;
  call.emplace(*request);
  // The lock is tried, not waited for: a second thread calling on a busy request gets this error
  // at once.
  if (!*call) {
    vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return rc;
  }
  // A close of the connect or the session counts too, since IsClosed looks at the handles above as
  // well.
  if (request->IsClosed()) {
    vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
    return rc;
  }
  rc.Request = std::move(request);
  return rc;
}

// Takes a "Content-Length" line out of send headers: a streamed body of 4 GiB or more announces its
// length that way, as the 32-bit total of the buffers record cannot hold it.
std::string TakeContentLength(const std::string& headers, uint64_t& length) {
  std::string rest;
  for (const std::string& line : SplitLines(headers)) {
    if (HasHeaderName(line, "content-length")) {
      const std::string value = Trim(line.substr(line.find(':') + 1));
      // A value that is not a plain number leaves `length` as it was, and the line stays among the
      // headers.
      if (!value.empty() &&
          std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
        length = std::strtoull(value.c_str(), nullptr, 10);
        continue;
      }
    }
    rest.append(line).append("\r\n");
  }
  return rest;
}

std::string HeaderText(const char* headers, uint32_t length) {
  if (!headers) return "";
  // The length 0xFFFFFFFF stands for a text that ends at its zero. Any other length is taken as
  // given, so the text needs no zero then.
  return length == 0xFFFFFFFF ? std::string(headers) : std::string(headers, length);
}

} // namespace

// ---- The request object ---------------------------------------------------------------------------------

TvxHttpRequestObject::TvxHttpRequestObject(std::shared_ptr<TvxInetConnect> connect, std::string verb,
                                           std::string objectName, std::string version, std::string referrer,
                                           std::vector<std::string> acceptTypes, uint32_t flags,
                                           uintptr_t context)
    : TvxInetObject(INTERNET_HANDLE_TYPE_HTTP_REQUEST, connect, context), Connect_(std::move(connect)),
      Verb_(std::move(verb)), ObjectName_(std::move(objectName)), Version_(std::move(version)),
      Referrer_(std::move(referrer)), AcceptTypes_(std::move(acceptTypes)), Flags_(flags) {}

TvxHttpRequestObject::~TvxHttpRequestObject() {
  // The easy handle still points at the header list until the transfer is off it (or it is parked).
  Channel.Stop();
  vxParkLoggedIn(Channel, *this, FirstKey_, [this] { return PoolKey(); });
  curl_slist_free_all(HeaderList_);
}

// The security flags set as an option, and the two that HttpOpenRequestA takes as request flags (same bits).
uint32_t TvxHttpRequestObject::SecurityFlags() const {
  // The two sources are joined by OR, so setting the option to 0 does not take back a flag given
  // when the request was opened.
  return NumberOption(INTERNET_OPTION_SECURITY_FLAGS, 0) |
         (Flags_ & (INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID));
}

// Gathers what a connection depends on: target, scheme, proxy, both accounts, certificate checks
// and client certificate. Requests that differ in one of these must not share a connection, so a
// new setting that shapes the connection or its login belongs in here too.
TvxPoolKey TvxHttpRequestObject::PoolKey() {
  const std::string scheme = Secure() ? "https" : "http";
  TvxPoolKey key(Connect().Server() + ":" + std::to_string(Connect().Port()));
  key.Add(scheme).Add(Connect().Session().AccessType()).Add(Connect().Session().ProxyFor(scheme));
  key.Add(HasOption(INTERNET_OPTION_USERNAME) ? TextOption(INTERNET_OPTION_USERNAME) : Connect().UserName());
  key.Add(HasOption(INTERNET_OPTION_PASSWORD) ? TextOption(INTERNET_OPTION_PASSWORD) : Connect().Password());
  key.Add(TextOption(INTERNET_OPTION_PROXY_USERNAME)).Add(TextOption(INTERNET_OPTION_PROXY_PASSWORD));
  key.Add(SecurityFlags()).Add(TextOption(INTERNET_OPTION_CA_FILE));
  uintptr_t cert = 0;
  uint32_t size = sizeof cert;
  // Whether the option is set goes into the key beside its value, so a certificate set to null
  // differs from one that was never set.
  const bool certSet = HasOption(INTERNET_OPTION_CLIENT_CERT_CONTEXT);
  if (certSet) TvxInetObject::QueryOption(INTERNET_OPTION_CLIENT_CERT_CONTEXT, &cert, &size);
  key.Add(certSet ? 1 : 0).Add(uint64_t{cert});
  return key;
}

std::string TvxHttpRequestObject::Url() const {
  std::string host = Connect().Server();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  INTERNET_PORT port = Connect().Port();
  if (port == INTERNET_INVALID_PORT_NUMBER)
    port = Secure() ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  std::string path = EscapeObjectName(ObjectName_);
  if (path.empty() || path.front() != '/') path = "/" + path;
  return std::string(Secure() ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
}

void TvxHttpRequestObject::ResetResponse() {
  Begun_ = false;
  Lines_.clear();
  StatusCode_ = 0;
  StatusText_.clear();
  Received_.clear();
  ReadPos_ = 0;
  AtEnd_ = false;
  BodyStarted_ = false;
  ExpectRefused_ = false;
  BodyRequested_ = false;
  PendingServerChallenges_.clear();
  PendingProxyChallenges_.clear();
}

void TvxHttpRequestObject::StartExchange(const std::string& headers, TBody body, uint64_t total) {
  ResetResponse();
  // Only the first exchange of a request looks for a pooled connection; later ones go on with the
  // channel they have. The key is kept because the destructor needs it to park the connection.
  if (!FirstKey_.Key) {
    FirstKey_ = vxReadPoolKey(*this, [this] { return PoolKey(); });
    Channel.Adopt(vxInetConnectionPool().Take(*FirstKey_.Key));
  }
  // Comes before all the options below, which are set afresh for each exchange on the same easy
  // handle.
  Channel.Reset(*this, false);
  CURL* e = Channel.Easy();
  const std::string url = Url();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  Session().ApplyProxy(e, Secure() ? "https" : "http");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   Version_ == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  if (!Referrer_.empty()) curl_easy_setopt(e, CURLOPT_REFERER, Referrer_.c_str());
  // Only GET and HEAD follow redirects by themselves. For the other verbs a 3xx answer is handed
  // to the caller as the response.
  const bool safeMethod = Verb_ == "GET" || Verb_ == "HEAD";
  if (safeMethod && !(Flags_ & INTERNET_FLAG_NO_AUTO_REDIRECT)) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Never from HTTPS down to plain HTTP, nor to another protocol.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, Secure() ? "https" : "http,https");
  }
  SetMethod(body, total);
  SetHeaders(headers);
  SetAuthentication();
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  // The callbacks are static functions and find the request through this pointer, so the object
  // must outlive the transfer; the destructor stops the channel first for that reason.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (Secure()) {
    const bool certSet = HasOption(INTERNET_OPTION_CLIENT_CERT_CONTEXT);
    uintptr_t address = 0;
    uint32_t size = sizeof address;
    // The option's value is the address of the certificate record, not the record itself.
    // `certSet` is passed along so that a null address that was set can be told from no setting.
    if (certSet) TvxInetObject::QueryOption(INTERNET_OPTION_CLIENT_CERT_CONTEXT, &address, &size);
    Tls_.Configure(Connect().Server(), SecurityFlags(),
                   reinterpret_cast<const TvxInetClientCertificate*>(address), certSet);
    Tls_.Apply(e);
  }
  // The silence is counted from here, so time that passed since an earlier exchange does not count
  // against this one.
  LastActivity_ = Clock::now();
}

// Chooses how libcurl sends the verb. Without a body GET and HEAD use its own modes and other
// verbs replace only the method name; with a body the channel uploads, fed by OnReadBody.
void TvxHttpRequestObject::SetMethod(TBody body, uint64_t total) {
  CURL* e = Channel.Easy();
  BodyKind_ = TBody::None;
  if (body == TBody::None) {
    if (Verb_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (Verb_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      return;
    }
    if (Verb_ != "PUT" && Verb_ != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, Verb_.c_str());
      return;
    }
    // PUT and POST always carry a body, if an empty one.
    WholeBody_.clear();
    body = TBody::Whole;
  }
  BodyKind_ = body;
  Channel.SetUpload(OnReadBody, this);
  // The size is announced ahead: the kept body's own size for a whole one, `total` for a streamed
  // one. OnReadBody must then deliver exactly that many bytes.
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                   static_cast<curl_off_t>(body == TBody::Whole ? WholeBody_.size() : total));
  // Lets libcurl rewind the body when it has to send the request a second time.
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeekBody);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  // An upload goes out as PUT by default; for POST and others only the name is replaced and the
  // body handling stays the same.
  if (Verb_ != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, Verb_.c_str());
}

void TvxHttpRequestObject::SetHeaders(const std::string& sendHeaders) {
  curl_slist_free_all(HeaderList_);
  HeaderList_ = nullptr;
  auto add = [this](std::string line) {
    // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
    if (!line.empty() && line.back() == ':') line.back() = ';';
    HeaderList_ = curl_slist_append(HeaderList_, line.c_str());
  };
  // "Name:" removes a header libcurl would send: no 100-continue round trip, the body follows at once,
  // unless the caller asked for one (a request that may be refused before its body is wanted).
  const auto isExpect = [](const std::string& line) { return HasHeaderName(line, "expect"); };
  const auto expect = std::find_if(AddedHeaders_.begin(), AddedHeaders_.end(), isExpect);
  ExpectAsked_ =
      expect != AddedHeaders_.end() && LowerCase(*expect).find("100-continue") != std::string::npos;
  if (expect == AddedHeaders_.end()) HeaderList_ = curl_slist_append(HeaderList_, "Expect:");
  if (!AcceptTypes_.empty()) {
    std::string accept = "Accept: ";
    for (size_t i = 0; i < AcceptTypes_.size(); ++i)
      accept += (i ? ", " : "") + AcceptTypes_[i];
    add(accept);
  }
  if (Flags_ & INTERNET_FLAG_PRAGMA_NOCACHE) add("Pragma: no-cache");
  if ((Flags_ & INTERNET_FLAG_KEEP_CONNECTION) && Version_ == "HTTP/1.0") add("Connection: Keep-Alive");
  for (const std::string& line : AddedHeaders_)
    add(line);
  for (const std::string& line : SplitLines(sendHeaders))
    add(line);
  curl_easy_setopt(Channel.Easy(), CURLOPT_HTTPHEADER, HeaderList_);
}

// Credentials answer the challenge of the last 401 (407); before one came, nothing is sent.
void TvxHttpRequestObject::SetAuthentication() {
  CURL* e = Channel.Easy();
  // Read anew for each exchange, with the handle's options before the account of the connect. A
  // caller can therefore answer a 401 by setting the options and sending again.
  const std::string user =
      HasOption(INTERNET_OPTION_USERNAME) ? TextOption(INTERNET_OPTION_USERNAME) : Connect().UserName();
  const std::string password =
      HasOption(INTERNET_OPTION_PASSWORD) ? TextOption(INTERNET_OPTION_PASSWORD) : Connect().Password();
  // SchemeFor gives 0 while no challenge is stored. A user name or a password alone is enough to
  // send credentials.
  if (const long scheme = SchemeFor(ServerChallenges_); scheme && (!user.empty() || !password.empty())) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, scheme);
    curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
  }
  const std::string proxyUser = TextOption(INTERNET_OPTION_PROXY_USERNAME);
  const std::string proxyPassword = TextOption(INTERNET_OPTION_PROXY_PASSWORD);
  if (const long scheme = SchemeFor(ProxyChallenges_);
      scheme && (!proxyUser.empty() || !proxyPassword.empty())) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, scheme);
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
  }
}

// A proxy that refused to open a tunnel with 407 gave the answer of this exchange: the caller sets the
// proxy account and sends again, as for a 407 to a plain request.
bool TvxHttpRequestObject::TunnelRefused() const {
  long connectCode = 0;
  curl_easy_getinfo(Channel.Easy(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // libcurl reports a refused tunnel as a failed transfer, so the result alone looks like a
  // network error. The two 407 codes tell it apart: one from the CONNECT, one showing that
  // OnHeader has parsed the answer the caller will query.
  return !Channel.Active() && Channel.Result() != CURLE_OK && connectCode == 407 && StatusCode_ == 407;
}

bool TvxHttpRequestObject::Failed() const {
  return !Channel.Active() && Channel.Result() != CURLE_OK && !TunnelRefused() && !ExpectRefused_;
}

bool TvxHttpRequestObject::FailTransfer() {
  State_ = TState::Idle;
  const CURLcode result = Channel.Result();
  const uint32_t tlsCode = Secure() ? Tls_.ErrorFor(result) : 0;
  if (!tlsCode && result == CURLE_UNSUPPORTED_PROTOCOL && std::strstr(Channel.ErrorText(), "HTTP/0.9")) {
    // The URL's scheme was fine: what answered is no HTTP server (an FTP server greets first, and that
    // greeting is no HTTP status line, which libcurl takes for HTTP/0.9). A redirect to another scheme
    // keeps its own message.
    vxInetSetLastResponse(0, "the server at " + Connect().Server() + ":" + std::to_string(Connect().Port()) +
                                 " did not answer in HTTP; an FTP server takes an ftp:// URL");
    return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
  }
  return vxInetFail(tlsCode ? tlsCode : vxInetCurlErrorCode(result));
}

// Pumps until `until` holds or the transfer ends; fails on a failed transfer, a close of the handle, or
// when nothing moved for idleTimeoutMs.
bool TvxHttpRequestObject::PumpUntil(const std::function<bool()>& until, uint32_t idleTimeoutMs) {
  if (IsClosed()) {
    Channel.Stop();
    State_ = TState::Idle;
    return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  }
  // An exchange that has ended stays ended: pumping again would send the request once more.
  if (Begun_ && !Channel.Active()) return Failed() ? FailTransfer() : true;
  Begun_ = true;
  // Reached through one reference, so that the condition fits in std::function without a heap block.
  struct TWait {
    const std::function<bool()>& Until;
    const Clock::duration Idle;
    const Clock::time_point& LastActivity;
    bool TimedOut = false;
  } wait{until, std::chrono::milliseconds(idleTimeoutMs), LastActivity_};
  const TvxPumpResult result = Channel.Pump(*this, [&wait] {
    // The condition is tested before the clock, so data that has arrived wins over a time-out that
    // expires in the same round.
    if (wait.Until()) return true;
    // LastActivity_ is held by reference and moves with each callback that handles bytes. With
    // 60000 ms and the last byte at second 10, the wait ends after second 70, however long it has
    // run in all.
    wait.TimedOut = Clock::now() - wait.LastActivity > wait.Idle;
    return wait.TimedOut;
  });
  const bool timedOut = wait.TimedOut;
  if (result == TvxPumpResult::Cancelled) {
    State_ = TState::Idle;
    return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  }
  if (timedOut) {
    // A late answer must not run into the next exchange, so the transfer is dropped before the
    // error is reported.
    Channel.Stop();
    State_ = TState::Idle;
    return vxInetFail(ERROR_INTERNET_TIMEOUT);
  }
  if (Failed()) return FailTransfer();
  return true;
}

// The answer of this exchange is in: its body began, or the transfer ended (a body-less answer).
bool TvxHttpRequestObject::Answered() const {
  return BodyStarted_ || !Channel.Active();
}

// The response is in once its body begins or the transfer has ended (a body-less answer).
bool TvxHttpRequestObject::AwaitResponse() {
  // The status line and its headers complete within a bound of their own, however they trickle.
  const TvxCurlChannel::TExchange exchange(Channel);
  if (!PumpUntil([this] { return BodyStarted_; },
                 NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, DefaultIdleTimeoutMs)))
    return false;
  if (Lines_.empty()) {
    State_ = TState::Idle;
    return vxInetFail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  }
  State_ = TState::Responded;
  return vxInetSucceed();
}

// Changes only the list kept on the handle, which SetHeaders puts into every later send. Without a
// modifier a line is appended even if its name is already there.
bool TvxHttpRequestObject::AddHeaders(const std::string& text, uint32_t modifiers) {
  bool allAdded = true;
  for (const std::string& line : SplitLines(text)) {
    const std::string name = HeaderName(line);
    // Stops at the first line without a name; the lines before it have been applied by then.
    if (name.empty()) return vxInetFail(ERROR_HTTP_INVALID_HEADER);
    auto sameName = [&](const std::string& l) { return HeaderName(l) == name; };
    const bool exists = std::any_of(AddedHeaders_.begin(), AddedHeaders_.end(), sameName);
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      // All lines of that name go, not just the first, and the new one takes a place at the end of
      // the list.
      std::erase_if(AddedHeaders_, sameName);
      if (Trim(line.substr(line.find(':') + 1)).empty())
        continue; // replacing with nothing removes the header
    } else if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) && exists) {
      // The remaining lines are still processed. With "A" present, adding "A: 1" and "B: 2" keeps
      // the old A, adds B and reports the error at the end.
      allAdded = false;
      continue;
    }
    AddedHeaders_.push_back(line);
  }
  return allAdded ? vxInetSucceed() : vxInetFail(ERROR_HTTP_HEADER_ALREADY_EXISTS);
}

bool TvxHttpRequestObject::Send(const std::string& headers, const void* body, uint32_t length) {
  // The body is copied because libcurl may need it again after a challenge or a redirect. A null
  // body gives an empty one.
  WholeBody_.assign(static_cast<const char*>(body), body ? length : 0);
  WholeOffset_ = 0;
  // An empty body is passed as None; for PUT and POST SetMethod turns that back into a whole body
  // of zero bytes.
  StartExchange(headers, WholeBody_.empty() ? TBody::None : TBody::Whole, 0);
  return AwaitResponse();
}

bool TvxHttpRequestObject::SendEx(const std::string& headers, uint32_t total) {
  uint64_t announced = total;
  // `announced` keeps `total` unless a length header is found. With total 0 and "Content-Length:
  // 5000000000" it becomes 5000000000, and the line is taken out because libcurl writes its own
  // from the announced size.
  const std::string rest = TakeContentLength(headers, announced);
  // These counters must be ready before pumping starts, since OnReadBody decides from them whether
  // to pause or to end the body.
  Total_ = announced;
  Sent_ = 0;
  Written_ = 0;
  Block_ = nullptr;
  BlockLeft_ = 0;
  StartExchange(rest, TBody::Streamed, announced);
  // Set before pumping, so that a failure inside PumpUntil has the last word and leaves the
  // request Idle.
  State_ = TState::Streaming;
  // The first call for body bytes means the request header went out and the server took it.
  if (!PumpUntil([this] { return BodyRequested_ || BodyStarted_; },
                 NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, DefaultIdleTimeoutMs)))
    return false;
  return vxInetSucceed();
}

bool TvxHttpRequestObject::Write(const void* buffer, uint32_t size, uint32_t* done) {
  if (State_ != TState::Streaming) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (Written_ + size > Total_) return vxInetFail(ERROR_INVALID_PARAMETER); // more than was announced
  if (size == 0) return vxInetSucceed();
  // The server answered before taking the whole body: the rest is not wanted, and HttpEndRequestA reports
  // the answer.
  if (!Answered()) {
    Block_ = static_cast<const char*>(buffer);
    BlockLeft_ = size;
    curl_easy_pause(Channel.Easy(), CURLPAUSE_CONT);
    const bool ok = PumpUntil([this] { return BlockLeft_ == 0 || BodyStarted_; },
                              NumberOption(INTERNET_OPTION_SEND_TIMEOUT, DefaultIdleTimeoutMs));
    Block_ = nullptr;
    BlockLeft_ = 0;
    if (!ok) return false;
  } else if (Failed()) {
    return FailTransfer();
  }
  Written_ += size;
  *done = size;
  return vxInetSucceed();
}

bool TvxHttpRequestObject::End() {
  if (State_ != TState::Streaming) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (!Answered() && Written_ < Total_) {
    // Fewer bytes than announced: the server would wait for the rest until its time-out. Abandon the
    // exchange (its connection is closed) and say so now.
    Channel.Stop();
    State_ = TState::Idle;
    return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  }
  curl_easy_pause(Channel.Easy(), CURLPAUSE_CONT);
  return AwaitResponse();
}

// Hands out what is buffered and pumps only when the buffer is empty. The end of the body is shown
// by success with a count of 0, and further reads then repeat that.
bool TvxHttpRequestObject::Read(void* buffer, uint32_t size, uint32_t* done) {
  if (State_ != TState::Responded) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  *done = 0;
  if (AtEnd_ || size == 0) return vxInetSucceed();
  if (Received_.empty() && Channel.Active()) {
    if (!PumpUntil([this] { return !Received_.empty(); },
                   NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, DefaultIdleTimeoutMs)))
      return false;
  }
  // Still empty after pumping means that the transfer is over: either it failed, or the body is
  // complete.
  if (Received_.empty()) {
    if (Failed()) return FailTransfer();
    AtEnd_ = true;
    return vxInetSucceed();
  }
  // A read may return less than asked for: with 1000 bytes buffered and a size of 4096 it gives
  // 1000 and does not wait for more.
  const size_t n = std::min<size_t>(size, Received_.size());
  std::memcpy(buffer, Received_.data(), n);
  Received_.erase(0, n);
  ReadPos_ += n;
  *done = static_cast<uint32_t>(n);
  return vxInetSucceed();
}

uint32_t TvxHttpRequestObject::SetFilePointer(int32_t distance, int32_t* distanceHigh, uint32_t moveMethod) {
  if (State_ != TState::Responded) {
    vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return INVALID_SET_FILE_POINTER;
  }
  const int64_t move =
      (static_cast<int64_t>(distanceHigh ? *distanceHigh : 0) << 32) | static_cast<uint32_t>(distance);
  bool known = false;
  const std::string lengthText = HeaderValue("content-length", 0, known);
  // The length of a HEAD answer describes a body that is not sent, so it gives no end to move to.
  const bool sized =
      known && !lengthText.empty() && Verb_ != "HEAD" &&
      std::all_of(lengthText.begin(), lengthText.end(), [](unsigned char c) { return std::isdigit(c); });
  const uint64_t length = sized ? std::strtoull(lengthText.c_str(), nullptr, 10) : 0;
  // Only the read position itself can be named, and the end of a body of known length: the body is not
  // kept, so nothing can be read twice.
  int64_t target = -1;
  // With a length of 5000 and 1200 bytes read, FILE_END with 0 gives 5000, FILE_CURRENT with 0 or
  // FILE_BEGIN with 1200 gives 1200, and FILE_BEGIN with 0 is refused.
  if (moveMethod == FILE_END && move == 0 && sized)
    target = static_cast<int64_t>(length);
  else if ((moveMethod == FILE_CURRENT && move == 0) ||
           (moveMethod == FILE_BEGIN && move == static_cast<int64_t>(ReadPos_)))
    target = static_cast<int64_t>(ReadPos_);
  if (target < 0) {
    vxInetFail(ERROR_INTERNET_INVALID_OPERATION);
    return INVALID_SET_FILE_POINTER;
  }
  // Only the move to the end gets here. It gives up the unread rest for good: reads return 0 bytes
  // from now on, and the old position is no longer accepted.
  if (static_cast<uint64_t>(target) != ReadPos_) {
    ReadPos_ = static_cast<uint64_t>(target);
    Received_.clear();
    AtEnd_ = true;
  }
  if (distanceHigh) *distanceHigh = static_cast<int32_t>(static_cast<uint64_t>(target) >> 32);
  vxInetSucceed();
  return static_cast<uint32_t>(target);
}

bool TvxHttpRequestObject::QueryOption(uint32_t option, void* buffer, uint32_t* length) {
  if (option == INTERNET_OPTION_HTTP_BODY_SENT) return CopyNumber(BodyRequested_ ? 1u : 0u, buffer, length);
  if (option == INTERNET_OPTION_SECURITY_FLAGS) {
    // What the caller set, and whether the request goes over TLS.
    const uint32_t flags = SecurityFlags() | (Secure() ? SECURITY_FLAG_SECURE : 0);
    if (!buffer || *length < sizeof flags) {
      *length = sizeof flags;
      return vxInetFail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &flags, sizeof flags);
    *length = sizeof flags;
    return vxInetSucceed();
  }
  return TvxInetObject::QueryOption(option, buffer, length);
}

std::string TvxHttpRequestObject::HeaderValue(const std::string& name, uint32_t index, bool& found) const {
  found = false;
  uint32_t seen = 0;
  for (size_t i = 1; i < Lines_.size(); ++i) {
    if (!HasHeaderName(Lines_[i], name)) continue;
    if (seen++ == index) {
      found = true;
      return Trim(Lines_[i].substr(Lines_[i].find(':') + 1));
    }
  }
  return "";
}

bool TvxHttpRequestObject::Query(uint32_t level, void* buffer, uint32_t* length, uint32_t* index) {
  // A server may answer a streamed request before its body (a refusal of a request sent with
  // "Expect: 100-continue"): that answer can be read at once, so no body is sent in vain.
  const bool answered = State_ == TState::Responded || (State_ == TState::Streaming && Answered());
  if (!answered || Lines_.empty()) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  const uint32_t modifiers = level & QueryModifierMask;
  const uint32_t base = level & ~QueryModifierMask;
  if (modifiers & ~HTTP_QUERY_FLAG_NUMBER) return vxInetFail(ERROR_HTTP_INVALID_QUERY_REQUEST);
  const bool number = (modifiers & HTTP_QUERY_FLAG_NUMBER) != 0;
  std::string text;
  switch (base) {
  case HTTP_QUERY_RAW_HEADERS_CRLF:
    for (const std::string& line : Lines_)
      text.append(line).append("\r\n");
    text += "\r\n";
    break;
  case HTTP_QUERY_RAW_HEADERS:
    for (const std::string& line : Lines_)
      text.append(line).append(1, '\0');
    break;
  case HTTP_QUERY_STATUS_CODE:
    if (number && StatusCode_ >= 0) return CopyNumber(static_cast<uint32_t>(StatusCode_), buffer, length);
    text = std::to_string(StatusCode_);
    break;
  case HTTP_QUERY_STATUS_TEXT:
    text = StatusText_;
    break;
  default: {
    std::string name;
    if (base == HTTP_QUERY_CUSTOM) {
      if (!buffer) return vxInetFail(ERROR_INVALID_PARAMETER);
      name = LowerCase(
          std::string(static_cast<const char*>(buffer), strnlen(static_cast<const char*>(buffer), *length)));
    } else if (const char* named = NamedLevel(base)) {
      name = named;
    } else {
      return vxInetFail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    }
    bool found = false;
    text = HeaderValue(name, index ? *index : 0, found);
    if (!found) return vxInetFail(ERROR_HTTP_HEADER_NOT_FOUND);
    const bool ok = number ? CopyNumber(text, buffer, length) : CopyText(text, buffer, length);
    if (ok && index) ++*index;
    return ok;
  }
  }
  return number ? CopyNumber(text, buffer, length) : CopyText(text, buffer, length);
}

// ---- libcurl callbacks ----------------------------------------------------------------------------------

size_t TvxHttpRequestObject::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<TvxHttpRequestObject*>(user);
  const size_t n = size * count;
  self->LastActivity_ = Clock::now();
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 100, a redirect or an authentication round): it replaces the one before.
    self->Lines_.assign(1, line);
    self->PendingServerChallenges_.clear();
    self->PendingProxyChallenges_.clear();
    const auto sp = line.find(' ');
    self->StatusCode_ = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    const auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
    self->StatusText_ = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);

  } else if (line.empty()) {
    // A server that takes no "Expect" says 417. libcurl would send the request again at once, with the
    // caller's Expect line and the body (nothing holds it back then): the exchange ends with this
    // answer instead, and the caller decides.
    if (self->ExpectAsked_ && self->StatusCode_ == 417) {
      self->ExpectRefused_ = true;
      return 0;
    }
    if (self->StatusCode_ == 401) self->ServerChallenges_ = self->PendingServerChallenges_;
    if (self->StatusCode_ == 407) self->ProxyChallenges_ = self->PendingProxyChallenges_;
  } else if (!self->Lines_.empty()) {
    if (HasHeaderName(line, "www-authenticate"))
      self->PendingServerChallenges_ += LowerCase(line) + "\n";
    else if (HasHeaderName(line, "proxy-authenticate"))
      self->PendingProxyChallenges_ += LowerCase(line) + "\n";
    self->Lines_.push_back(std::move(line));
  }
  return n;
}

size_t TvxHttpRequestObject::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<TvxHttpRequestObject*>(user);
  const size_t n = size * count;
  self->LastActivity_ = Clock::now();
  // This flag ends the wait in AwaitResponse. Bytes that arrive with it stay in Received_ until
  // Read takes them.
  self->BodyStarted_ = true;
  self->Received_.append(data, n);
  return n;
}

size_t TvxHttpRequestObject::OnReadBody(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<TvxHttpRequestObject*>(user);
  const size_t room = size * count;
  self->BodyRequested_ = true;
  if (self->BodyKind_ == TBody::Whole) {
    // Once all is sent, n is 0, which tells libcurl that the body is complete. That does not count
    // as activity.
    const size_t n = std::min(room, self->WholeBody_.size() - self->WholeOffset_);
    // A body block, counted by its length: no terminator belongs in it.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(data, self->WholeBody_.data() + self->WholeOffset_, n);
    self->WholeOffset_ += n;
    if (n) self->LastActivity_ = Clock::now();
    return n;
  }
  if (self->BlockLeft_ > 0) {
    // A block of 100000 bytes with room for 65536 goes out as 65536 and then 34464; BlockLeft_
    // reaches 0 and Write returns.
    const size_t n = std::min(room, self->BlockLeft_);
    std::memcpy(data, self->Block_, n);
    self->Block_ += n;
    self->BlockLeft_ -= n;
    self->Sent_ += n;
    self->LastActivity_ = Clock::now();
    return n;
  }
  // With no block at hand, 0 would end the body too soon while bytes are still owed, so the
  // transfer pauses until Write brings more.
  return self->Sent_ >= self->Total_ ? 0 : CURL_READFUNC_PAUSE;
}

// A whole body can be sent again (an authentication round, a redirect); a streamed one cannot.
int TvxHttpRequestObject::OnSeekBody(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<TvxHttpRequestObject*>(user);
  // An offset equal to the size is allowed and leaves nothing to send.
  if (self->BodyKind_ != TBody::Whole || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > self->WholeBody_.size())
    return CURL_SEEKFUNC_CANTSEEK;
  self->WholeOffset_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// ---- Entry points ---------------------------------------------------------------------------------------

TvxInternetErrorDlgHook vxSetInternetErrorDlgHook(TvxInternetErrorDlgHook hook) {
  std::lock_guard guard(HookLock());
  // The swap leaves the former hook in `hook`, so a caller can put it back later. An empty hook
  // restores the default answer.
  std::swap(Hook(), hook);
  return hook;
}

HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                           const char* lpszVersion, const char* lpszReferrer, const char** lplpszAcceptTypes,
                           uint32_t dwFlags, uintptr_t dwContext) {
  auto connect = vxInetGet<TvxInetConnect>(hConnect);
  if (!connect) return 0;
  // The type has to be checked besides the cast, because an FTP connect is a TvxInetConnect too.
  if (connect->HandleType() != INTERNET_HANDLE_TYPE_CONNECT_HTTP)
    return vxInetFailHandle(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  if (connect->IsClosed()) return vxInetFailHandle(ERROR_INTERNET_OPERATION_CANCELLED);
  std::vector<std::string> accept;
  // The list ends at a null pointer, and a null list counts as empty. Empty entries are skipped,
  // as they would leave a bare comma in the Accept line.
  for (const char** type = lplpszAcceptTypes; type && *type; ++type)
    if (**type) accept.emplace_back(*type);
  auto request = std::make_shared<TvxHttpRequestObject>(
      connect, lpszVerb && *lpszVerb ? lpszVerb : "GET",
      lpszObjectName && *lpszObjectName ? lpszObjectName : "/", lpszVersion ? lpszVersion : "",
      lpszReferrer ? lpszReferrer : "", std::move(accept), dwFlags, dwContext);
  const HINTERNET handle = vxInetAddHandle(request);
  if (handle) vxInetSucceed();
  return handle;
}

bool HttpAddRequestHeadersA(HINTERNET hRequest, const char* lpszHeaders, uint32_t dwHeadersLength,
                            uint32_t dwModifiers) {
  TRequestCall rc = BeginCall(hRequest);
  if (!rc) return false;
  if (!lpszHeaders) return vxInetFail(ERROR_INVALID_PARAMETER);
  return rc.Request->AddHeaders(HeaderText(lpszHeaders, dwHeadersLength), dwModifiers);
}

bool HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, uint32_t dwHeadersLength,
                      const void* lpOptional, uint32_t dwOptionalLength) {
  TRequestCall rc = BeginCall(hRequest);
  if (!rc) return false;
  // A length without a buffer is refused here, since Send would take the null pointer for an empty
  // body and drop the length unseen.
  if (!lpOptional && dwOptionalLength) return vxInetFail(ERROR_INVALID_PARAMETER);
  return rc.Request->Send(HeaderText(lpszHeaders, dwHeadersLength), lpOptional, dwOptionalLength);
}

bool HttpSendRequestExA(HINTERNET hRequest, INTERNET_BUFFERSA* lpBuffersIn,
                        INTERNET_BUFFERSA* /*lpBuffersOut*/, uint32_t /*dwFlags*/, uintptr_t /*dwContext*/) {
  TRequestCall rc = BeginCall(hRequest);
  if (!rc) return false;
  const std::string headers =
      lpBuffersIn ? HeaderText(lpBuffersIn->lpcszHeader, lpBuffersIn->dwHeadersLength) : std::string();
  // Without a buffers record the total is 0, and OnReadBody then ends the body at its first call.
  return rc.Request->SendEx(headers, lpBuffersIn ? lpBuffersIn->dwBufferTotal : 0);
}

bool HttpEndRequestA(HINTERNET hRequest, INTERNET_BUFFERSA* /*lpBuffersOut*/, uint32_t /*dwFlags*/,
                     uintptr_t /*dwContext*/) {
  TRequestCall rc = BeginCall(hRequest);
  return rc && rc.Request->End();
}

bool HttpQueryInfoA(HINTERNET hRequest, uint32_t dwInfoLevel, void* lpBuffer, uint32_t* lpdwBufferLength,
                    uint32_t* lpdwIndex) {
  // Query reads and writes the length without testing it, so it has to be there; the index may be
  // null and then counts as 0.
  if (!lpdwBufferLength) return vxInetFail(ERROR_INVALID_PARAMETER);
  TRequestCall rc = BeginCall(hRequest);
  return rc && rc.Request->Query(dwInfoLevel, lpBuffer, lpdwBufferLength, lpdwIndex);
}

uint32_t InternetErrorDlg(void* hWnd, HINTERNET hRequest, uint32_t dwError, uint32_t dwFlags,
                          void** /*lppvData*/) {
  TvxInternetErrorDlgHook hook;
  {
    std::lock_guard guard(HookLock());
    // The hook is copied and called after the lock is released, so it may run for long or install
    // another hook without a deadlock.
    hook = Hook();
  }
  return hook ? hook(hWnd, hRequest, dwError, dwFlags) : ERROR_CANCELLED;
}

HINTERNET vxHttpConnect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                        INTERNET_PORT port, const std::string& userName, const std::string& password,
                        uint32_t flags, uintptr_t context) {
  // Nothing is sent yet. Port and account are only stored, and the requests opened under this
  // handle read them when they build their URL and credentials.
  auto connect = std::make_shared<TvxInetConnect>(INTERNET_HANDLE_TYPE_CONNECT_HTTP, session, server, port,
                                                  userName, password, INTERNET_SERVICE_HTTP, flags, context);
  const HINTERNET handle = vxInetAddHandle(connect);
  if (handle) vxInetSucceed();
  return handle;
}
