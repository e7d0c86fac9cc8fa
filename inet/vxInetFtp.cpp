#include "inet/vxInetFtp.h"

#include "inet/vxInetFile.h"

#include "base/vxLastError.h"
#include "base/vxSysUtils.h"
#include "inet/vxFtpListing.h"
#include "util/vxUtils.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

namespace {

constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ULL; // 1970-01-01 in 100-ns units since 1601
// A download keeps at most this much received data ahead of the reader before it pauses.
constexpr size_t ReadAheadLimit = size_t{256} * 1024;
// Bytes of an upload's end that may drain unseen after the end of the data was signalled.
constexpr int LongTail = 16 * 1024;

// Paths travel inside FTP commands: a line break would start a command of its own.
bool IsSafePath(const char* path) {
  return path && *path && !std::strpbrk(path, "\r\n");
}

// The folder of a 257 reply: '257 "/home/a ""b"" c" is the current directory' -> '/home/a "b" c'; ""
// when the reply names none.
std::string FtpQuotedPath(const std::string& reply) {
  const size_t open = reply.find('"');
  if (open == std::string::npos) return "";
  std::string path;
  for (size_t at = open + 1; at < reply.size(); ++at) {
    if (reply[at] != '"') {
      path += reply[at];
    } else if (at + 1 < reply.size() && reply[at + 1] == '"') {
      path += '"';
      ++at;
    } else {
      return path;
    }
  }
  return ""; // no closing quote
}

// Every byte but letters, digits and "-._~/" escaped (control bytes and those from 127 up as well).
std::string PercentEncodePath(const std::string& path) {
  return vxInetPercentEncode(path, " !\"#$%&'()*+,:;<=>?@[\\]^`{|}");
}

FILETIME UnixToFileTime(int64_t seconds) {
  const uint64_t t = static_cast<uint64_t>(seconds) * 10000000ULL + UnixEpochAsFileTime;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(t);
  ft.dwHighDateTime = static_cast<uint32_t>(t >> 32);
  return ft;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void SetName(WIN32_FIND_DATAA& data, const std::string& path) {
  const std::string name = BaseName(path);
  std::strncpy(data.cFileName, name.c_str(), MAX_PATH - 1);
}

void SetSize(WIN32_FIND_DATAA& data, uint64_t size) {
  data.nFileSizeLow = static_cast<uint32_t>(size);
  data.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
}

// "YYYYMMDDHHMMSS[.fff]" in UTC; -1 when malformed.
int64_t ParseMlstTime(const std::string& text) {
  if (text.size() < 14) return -1;
  std::tm tm{};
  auto num = [&](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
  try {
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
    tm.tm_sec = num(12, 2);
  } catch (...) {
    return -1;
  }
  return static_cast<int64_t>(timegm(&tm));
}

// Reads the facts of an MLST reply ("250-...\r\n type=file;size=5;modify=...; /path\r\n250 End").
bool ParseMlst(const std::string& reply, WIN32_FIND_DATAA& data) {
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t end = reply.find("\r\n", pos);
    if (end == std::string::npos) end = reply.size();
    const std::string line = reply.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty() || line[0] != ' ') continue;
    const size_t space = line.find(' ', 1);
    const std::string facts = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    bool known = false;
    size_t f = 0;
    while (f < facts.size()) {
      size_t semi = facts.find(';', f);
      if (semi == std::string::npos) semi = facts.size();
      const std::string fact = facts.substr(f, semi - f);
      f = semi + 1;
      const size_t eq = fact.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = LowerCase(fact.substr(0, eq));
      const std::string value = fact.substr(eq + 1);
      if (name == "type") {
        const std::string type = LowerCase(value);
        data.dwFileAttributes = (type == "dir" || type == "cdir" || type == "pdir") ? FILE_ATTRIBUTE_DIRECTORY
                                                                                    : FILE_ATTRIBUTE_NORMAL;
        known = true;
      } else if (name == "size") {
        try {
          SetSize(data, std::stoull(value));
        } catch (...) {
        }
      } else if (name == "modify") {
        const int64_t t = ParseMlstTime(value);
        if (t >= 0) data.ftLastWriteTime = UnixToFileTime(t);
      }
    }
    if (known) return true;
  }
  return false;
}

std::mutex& FeatureLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The upper-cased FEAT reply per server and port ("" when the server has no FEAT).
std::map<std::string, std::string>& FeaturesByServer() {
  static auto* known = new std::map<std::string, std::string>;
  return *known;
}

} // namespace

// ---- A file handle: a streamed upload or a deferred download on its connect's channel ----

class TvxFtpFile : public TvxChannelFile {
public:
  TvxFtpFile(const std::shared_ptr<TvxFtpConnect>& connect, std::string path, bool writing, uintptr_t context)
      : TvxChannelFile(connect, connect->Channel, connect->FileOpen, context), Connect_(connect.get()),
        Path_(std::move(path)), Writing_(writing) {}

  bool OpenForWriting(bool ascii);
  bool OpenForReading(bool ascii);
  bool Read(void* buffer, uint32_t size, uint32_t* done) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* done) override;
  bool Finish() override;
  bool Size(uint64_t& size) const;

private:
  bool FailTransfer(TvxPumpResult result) override { return Connect_->FailTransfer(result); }
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  bool StartDownload();

  TvxFtpConnect* const Connect_; // the parent, kept alive by this object
  const std::string Path_;
  const bool Writing_;
  bool Ascii_ = false;
  // Download
  int64_t KnownSize_ = -1;
  bool Started_ = false;
  bool Paused_ = false;
  std::string Received_;
  size_t ReadPos_ = 0;
};

size_t TvxFtpFile::OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<TvxFtpFile*>(user);
  if (self->Received_.size() - self->ReadPos_ >= ReadAheadLimit) {
    self->Paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->Received_.append(data, size * count);
  return size * count;
}

bool TvxFtpFile::OpenForWriting(bool ascii) {
  Ascii_ = ascii;
  Connect_->Prepare(*this, Path_, false);
  curl_easy_setopt(Channel_.Easy(), CURLOPT_TRANSFERTEXT, ascii ? 1L : 0L);
  const TvxPumpResult result = StartUpload();
  if (result != TvxPumpResult::Ready) return FailTransfer(result);
  Connect_->KeepLastReply();
  return vxInetSucceed();
}

bool TvxFtpFile::Write(const void* buffer, uint32_t size, uint32_t* done) {
  if (!Writing_) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  return TvxChannelFile::Write(buffer, size, done);
}

bool TvxFtpFile::Finish() {
  if (!Writing_) return vxInetSucceed();
  if (Ended_) return FailTransfer(TvxPumpResult::Done);
  // The end of the data starts libcurl's wait for the final reply, which counts from then on, and an
  // accepted data connection is closed without a chance to watch it drain: a long tail drains first,
  // while its bytes can be seen moving, unless the server ended the transfer meanwhile (its reply, or
  // a data connection it reset).
  // No more can be queued than was sent, TLS records and all: a small file spares the look (a system call).
  TvxCurlChannel& ch = Channel_;
  if (Transferred_ > LongTail / 2 && ch.DataSocketQueue() > LongTail) {
    const TvxPumpResult result = ch.Pump(
        *this, [&ch] { return ch.DataSocketQueue() == 0 || ch.ReplyWaiting(); }, TvxPumpPace::Polled);
    if (result != TvxPumpResult::Ready) {
      Ended_ = true;
      return FailTransfer(result);
    }
  }
  if (!EndUpload()) return false;
  Connect_->KeepLastReply();
  return vxInetSucceed();
}

bool TvxFtpFile::OpenForReading(bool ascii) {
  Ascii_ = ascii;
  // Existence and size now (SIZE); the data connection waits for the first read.
  TvxCurlChannel& ch = Connect_->Channel;
  Connect_->Prepare(*this, Path_, true);
  const TvxPumpResult result = ch.PumpExchange(*this);
  if (result != TvxPumpResult::Done || ch.Result() != CURLE_OK) return Connect_->FailTransfer(result);
  curl_off_t length = -1;
  if (curl_easy_getinfo(ch.Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
    KnownSize_ = length;
  Connect_->KeepLastReply();
  TakeChannel();
  return vxInetSucceed();
}

bool TvxFtpFile::StartDownload() {
  TvxCurlChannel& ch = Connect_->Channel;
  Connect_->Prepare(*this, Path_, false);
  curl_easy_setopt(ch.Easy(), CURLOPT_TRANSFERTEXT, Ascii_ ? 1L : 0L);
  curl_easy_setopt(ch.Easy(), CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(ch.Easy(), CURLOPT_WRITEDATA, this);
  Started_ = true;
  return true;
}

bool TvxFtpFile::Read(void* buffer, uint32_t size, uint32_t* done) {
  if (Writing_) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  TvxCurlChannel& ch = Connect_->Channel;
  if (!Started_) StartDownload();
  if (Received_.size() == ReadPos_ && !Ended_) {
    const TvxPumpResult result = ch.Pump(*this, [this] { return Received_.size() > ReadPos_; });
    if (result == TvxPumpResult::Cancelled) return Connect_->FailTransfer(result);
    if (result == TvxPumpResult::Done) Ended_ = true;
  }
  if (Received_.size() == ReadPos_) {
    if (Ended_ && ch.Result() != CURLE_OK) return Connect_->FailTransfer(TvxPumpResult::Done);
    if (Ended_) Connect_->KeepLastReply();
    return vxInetSucceed(); // the end: 0 bytes
  }
  const size_t n = std::min<size_t>(size, Received_.size() - ReadPos_);
  std::memcpy(buffer, Received_.data() + ReadPos_, n);
  ReadPos_ += n;
  if (ReadPos_ == Received_.size()) {
    Received_.clear();
    ReadPos_ = 0;
  }
  *done = static_cast<uint32_t>(n);
  if (Paused_ && !Ended_) {
    Paused_ = false;
    curl_easy_pause(ch.Easy(), CURLPAUSE_CONT);
  }
  return vxInetSucceed();
}

bool TvxFtpFile::Size(uint64_t& size) const {
  if (Writing_) {
    size = Transferred_;
    return true;
  }
  if (KnownSize_ < 0) return false;
  size = static_cast<uint64_t>(KnownSize_);
  return true;
}

// ---- The connect handle ----

TvxFtpConnect::TvxFtpConnect(std::shared_ptr<TvxInetObject> session, std::string server, INTERNET_PORT port,
                             std::string userName, std::string password, uint32_t flags, uintptr_t context)
    : TvxInetConnect(INTERNET_HANDLE_TYPE_CONNECT_FTP, std::move(session), std::move(server), port,
                     std::move(userName), std::move(password), INTERNET_SERVICE_FTP, flags, context),
      Tls(TvxFtpTls::FromOptions(*this)) {}

TvxFtpConnect::~TvxFtpConnect() {
  vxParkLoggedIn(Channel, *this, LoginKey_, [this] { return PoolKey(); });
}

TvxPoolKey TvxFtpConnect::PoolKey() {
  TvxPoolKey key(Server() + ":" + std::to_string(Port()));
  key.Add(Service()).Add(UserName()).Add(Password()).Add(Passive() ? 1 : 0);
  key.Add(UsesProxy() ? Session().ProxyFor("ftp") : "");
  key.Add(TextOption(INTERNET_OPTION_PROXY_USERNAME)).Add(TextOption(INTERNET_OPTION_PROXY_PASSWORD));
  key.Add(NumberOption(INTERNET_OPTION_FTP_TLS, FTP_TLS_NONE)).Add(TextOption(INTERNET_OPTION_CA_FILE));
  key.Add(NumberOption(INTERNET_OPTION_SECURITY_FLAGS, 0)).Add(Tls ? Tls->MaxVersion() : 0);
  key.Add(TextOption(INTERNET_OPTION_CLIENT_CERT_FILE)).Add(TextOption(INTERNET_OPTION_CLIENT_KEY_FILE));
  return key;
}

std::string TvxFtpConnect::UrlOf(const std::string& path) const {
  std::string host = Server();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = "ftp://" + host + ":" + std::to_string(Port()) + "/";
  if (!path.empty() && path.front() == '/')
    url += "%2F" + PercentEncodePath(path.substr(1));
  else
    url += PercentEncodePath(path);
  return url;
}

void TvxFtpConnect::Prepare(TvxInetObject& owner, const std::string& path, bool nobody) {
  Channel.Reset(owner, true);
  CURL* e = Channel.Easy();
  const std::string url = Tls ? Tls->Url(UrlOf(path)) : UrlOf(path);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  const std::string user = UserName();
  if (!user.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, Password().c_str());
  }
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_easy_setopt(e, CURLOPT_FTPPORT, Passive() ? nullptr : "-");
  curl_easy_setopt(e, CURLOPT_FTP_USE_EPSV, 1L);
  // Each passive data connection puts "address:port" into the resolver cache, which keeps it for a
  // minute in a few buckets: a run of many small files then spends its time walking that list.
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_FTP_USE_EPRT, 1L);
  const uint32_t receiveTimeout = owner.NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 60000);
  curl_easy_setopt(e, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(receiveTimeout));
  // The receive time-out bounds silence: a transfer that keeps moving may take as long as it needs.
  Channel.SetIdleLimit(receiveTimeout);
  // Through a proxy, control and data connections are tunnels of it (CheckProxy let only that pass).
  if (UsesProxy()) {
    Session().ApplyExplicitProxy(e, "ftp");
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    ApplyProxyAccount(e);
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (nobody) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (Tls) Tls->Apply(e);
}

void TvxFtpConnect::ApplyProxyAccount(CURL* e) {
  // Set apart from the proxy URL, which may be shown or logged.
  const std::string user = TextOption(INTERNET_OPTION_PROXY_USERNAME);
  const std::string password = TextOption(INTERNET_OPTION_PROXY_PASSWORD);
  if (user.empty() && password.empty()) return;
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, user.c_str());
  curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str());
}

bool TvxFtpConnect::FailProxyRefusal() {
  long code = 0;
  curl_easy_getinfo(Channel.Easy(), CURLINFO_HTTP_CONNECTCODE, &code);
  if (code != 407) return false;
  const bool sent = HasOption(INTERNET_OPTION_PROXY_USERNAME) || HasOption(INTERNET_OPTION_PROXY_PASSWORD);
  vxInetSetLastResponse(407, sent ? "The proxy refused its account (407 Proxy Authentication Required)"
                                  : "The proxy asks for an account, and none is set (407 Proxy "
                                    "Authentication Required)");
  vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
  return true;
}

bool TvxFtpConnect::UsesProxy() {
  return !Session().ProxyFor("ftp").empty() && !Session().Bypasses(Server());
}

bool TvxFtpConnect::CheckProxy() {
  if (!UsesProxy()) return true;
  // libcurl carries FTP only through an HTTP proxy, as CONNECT tunnels, and only the passive data
  // connections can follow the control connection there. Anything else would go around the proxy.
  std::string scheme = Session().ProxyFor("ftp");
  scheme = LowerCase(scheme.substr(0, scheme.find("://")));
  if ((scheme != "http" && scheme != "https") || !Passive())
    return vxInetFail(ERROR_INTERNET_NOT_PROXY_REQUEST);
  return true;
}

void TvxFtpConnect::KeepLastReply() {
  if (const TvxServerReply* reply = Channel.LastReply()) vxInetSetLastResponse(reply->Code, reply->Text);
}

bool TvxFtpConnect::FailTransfer(TvxPumpResult result) {
  if (result == TvxPumpResult::Cancelled || IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (UsesProxy() && FailProxyRefusal()) return false;
  const CURLcode code = Channel.Result();
  const TvxServerReply* reply = Channel.LastErrorReply();
  if (reply) vxInetSetLastResponse(reply->Code, reply->Text);
  if (const uint32_t tlsError = Tls ? Tls->ErrorFor(code) : 0) return vxInetFail(tlsError);
  uint32_t error = vxInetCurlErrorCode(code);
  if (error == ERROR_SUCCESS) error = ERROR_INTERNET_CONNECTION_ABORTED; // ended early without a failure
  // libcurl takes any refusal of USER or PASS for a denied login; only 530 (and the 430 some servers
  // send) say that the account is wrong. Any other reply is the server's to tell.
  if (code == CURLE_LOGIN_DENIED && reply && reply->Code != 530 && reply->Code != 430)
    error = ERROR_INTERNET_EXTENDED_ERROR;
  // A server's error reply explains the failure better than the way the transfer ended.
  const bool local = error == ERROR_INTERNET_TIMEOUT || error == ERROR_INTERNET_OPERATION_CANCELLED ||
                     error == ERROR_INTERNET_NAME_NOT_RESOLVED || error == ERROR_INTERNET_CANNOT_CONNECT ||
                     error == ERROR_INTERNET_INCORRECT_PASSWORD || error == ERROR_NOT_ENOUGH_MEMORY;
  if (reply && !local) error = ERROR_INTERNET_EXTENDED_ERROR;
  if (error == ERROR_INTERNET_EXTENDED_ERROR && !reply) vxInetSetLastResponse(0, Channel.ErrorText());
  return vxInetFail(error);
}

bool TvxFtpConnect::Login() {
  if (!vxLoginThroughPool(
          Channel, *this, [this] { return PoolKey(); }, LoginKey_, [this] { return LoginOnce(); }))
    return false;
  LearnEntryPath();
  return vxInetSucceed();
}

void TvxFtpConnect::LearnEntryPath() {
  // libcurl keeps the folder of the login's PWD with the connection; a connection that lost it (or a
  // server that did not answer PWD at the login) is asked once more.
  const char* entry = nullptr;
  if (curl_easy_getinfo(Channel.Easy(), CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && *entry) {
    EntryPath_ = entry;
  } else {
    TvxServerReply reply;
    if (Command("PWD", '2', &reply)) EntryPath_ = FtpQuotedPath(reply.Text);
  }
  if (!EntryPath_.starts_with('/') || !IsSafePath(EntryPath_.c_str())) EntryPath_.clear();
  while (EntryPath_.size() > 1 && EntryPath_.back() == '/')
    EntryPath_.pop_back();
}

std::string TvxFtpConnect::Resolved(const std::string& path) const {
  if (path.starts_with('/')) return path;
  if (EntryPath_.empty()) return path.empty() ? "." : path;
  if (path.empty()) return EntryPath_;
  return EntryPath_ == "/" ? "/" + path : EntryPath_ + "/" + path;
}

bool TvxFtpConnect::LoginOnce() {
  Prepare(*this, "", true);
  const TvxPumpResult result = Channel.PumpExchange(*this);
  if (result != TvxPumpResult::Done || Channel.Result() != CURLE_OK) return FailTransfer(result);
  KeepLastReply();
  Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0);
  return vxInetSucceed();
}

bool TvxFtpConnect::Command(const std::string& command, char okFirstDigit, TvxServerReply* replyOut) {
  return Commands({{command, okFirstDigit}}, replyOut);
}

bool TvxFtpConnect::Commands(const std::vector<std::pair<std::string, char>>& commands,
                             TvxServerReply* replyOut) {
  Prepare(*this, "", true);
  // The "*" prefix lets the transfer go on after a failed command, keeping the control connection.
  TvxCurlList quote;
  for (const auto& command : commands) {
    // The list keeps its head once it has one: ownership only changes hands for the first entry.
    curl_slist* list = curl_slist_append(quote.get(), ("*" + command.first).c_str());
    if (!list) return vxInetFail(ERROR_NOT_ENOUGH_MEMORY);
    if (!quote) quote.reset(list);
  }
  curl_easy_setopt(Channel.Easy(), CURLOPT_QUOTE, quote.get());
  const TvxPumpResult result = Channel.PumpExchange(*this);
  curl_easy_setopt(Channel.Easy(), CURLOPT_QUOTE, nullptr);
  if (result != TvxPumpResult::Done || Channel.Result() != CURLE_OK) return FailTransfer(result);
  // Each command in turn; the first that did not succeed decides.
  const auto& replies = Channel.Replies();
  auto from = replies.begin();
  const TvxServerReply* last = nullptr;
  for (const auto& [text, okFirstDigit] : commands) {
    const std::string& command = text;
    auto it =
        std::find_if(from, replies.end(), [&](const TvxServerReply& r) { return r.Command == command; });
    if (it == replies.end() || it->Code == 0) {
      vxInetSetLastResponse(0, "");
      return vxInetFail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
    last = &*it;
    if (replyOut) *replyOut = *it;
    if (it->Text.empty() || it->Text[0] != okFirstDigit) return vxInetFailExtended(it->Code, it->Text);
    from = it + 1;
  }
  vxInetSetLastResponse(last->Code, last->Text);
  return vxInetSucceed();
}

bool TvxFtpConnect::HasFeature(const std::string& feature) {
  const std::string key = Server() + ":" + std::to_string(Port());
  std::string features;
  bool known = false;
  {
    std::lock_guard guard(FeatureLock());
    auto it = FeaturesByServer().find(key);
    if (it != FeaturesByServer().end()) {
      features = it->second;
      known = true;
    }
  }
  if (!known) {
    TvxServerReply reply;
    if (Command("FEAT", '2', &reply)) {
      features = UpperCase(reply.Text);
    } else if (GetLastError() != ERROR_INTERNET_EXTENDED_ERROR) {
      return false; // the connection failed; ask again next time
    }
    std::lock_guard guard(FeatureLock());
    FeaturesByServer()[key] = features;
  }
  // A feature line is " NAME" or " NAME facts...".
  const std::string line = "\r\n " + feature;
  for (size_t at = features.find(line); at != std::string::npos; at = features.find(line, at + 1)) {
    const size_t end = at + line.size();
    if (end >= features.size() || features[end] == ' ' || features[end] == '\r') return true;
  }
  return false;
}

HINTERNET vxFtpConnect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                       INTERNET_PORT port, const std::string& userName, const std::string& password,
                       uint32_t flags, uintptr_t context) {
  if (port == 0)
    port = session->NumberOption(INTERNET_OPTION_FTP_TLS, FTP_TLS_NONE) == FTP_TLS_IMPLICIT
               ? INTERNET_DEFAULT_FTPS_PORT
               : INTERNET_DEFAULT_FTP_PORT;
  auto connect = std::make_shared<TvxFtpConnect>(session, server, port, userName, password, flags, context);
  const HINTERNET handle = vxInetAddHandle(connect);
  if (!handle) return 0;
  bool ok;
  {
    TvxInetCall call(*connect);
    ok = connect->CheckProxy() && connect->Login();
  }
  if (ok) return handle;
  const uint32_t error = GetLastError();
  InternetCloseHandle(handle);
  return vxInetFailHandle(error);
}

// ---- Operations ----

namespace {

bool FindEntry(TvxFtpConnect& connect, const std::string& path, WIN32_FIND_DATAA& data) {
  data = WIN32_FIND_DATAA{};
  SetName(data, path);
  if (connect.HasMlst()) {
    TvxServerReply reply;
    if (!connect.Command("MLST " + path, '2', &reply)) {
      if (GetLastError() == ERROR_INTERNET_EXTENDED_ERROR && reply.Code >= 500)
        return vxInetFail(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (!ParseMlst(reply.Text, data)) return vxInetFail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    return vxInetSucceed();
  }
  if (connect.IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  // A file answers MDTM and SIZE.
  TvxCurlChannel& ch = connect.Channel;
  connect.Prepare(connect, path, true);
  curl_easy_setopt(ch.Easy(), CURLOPT_FILETIME, 1L);
  TvxPumpResult result = ch.PumpExchange(connect);
  if (result == TvxPumpResult::Done && ch.Result() == CURLE_OK) {
    data.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    curl_off_t size = -1, time = -1;
    if (curl_easy_getinfo(ch.Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK && size >= 0)
      SetSize(data, static_cast<uint64_t>(size));
    if (curl_easy_getinfo(ch.Easy(), CURLINFO_FILETIME_T, &time) == CURLE_OK && time >= 0)
      data.ftLastWriteTime = UnixToFileTime(time);
    connect.KeepLastReply();
    return vxInetSucceed();
  }
  if (result == TvxPumpResult::Cancelled) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (ch.Result() != CURLE_REMOTE_FILE_NOT_FOUND && ch.Result() != CURLE_FTP_COULDNT_RETR_FILE)
    return connect.FailTransfer(result);
  // A directory can be entered.
  std::string dir = path;
  if (dir.back() != '/') dir += '/';
  connect.Prepare(connect, dir, true);
  curl_easy_setopt(ch.Easy(), CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  result = ch.PumpExchange(connect);
  if (result == TvxPumpResult::Done && ch.Result() == CURLE_OK) {
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    connect.KeepLastReply();
    return vxInetSucceed();
  }
  if (result == TvxPumpResult::Cancelled) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (ch.Result() == CURLE_REMOTE_ACCESS_DENIED || ch.Result() == CURLE_REMOTE_FILE_NOT_FOUND) {
    connect.FailTransfer(result); // keeps the server's text
    return vxInetFail(ERROR_FILE_NOT_FOUND);
  }
  return connect.FailTransfer(result);
}

// Runs `step` on the connect of an FTP operation, once the call is its own and the paths are safe.
template <class TStep>
bool RunOnConnect(HINTERNET hConnect, std::initializer_list<const char*> paths, TStep step) {
  return vxRunOnConnect<TvxFtpConnect>(hConnect, std::all_of(paths.begin(), paths.end(), IsSafePath), step);
}

bool SimpleCommand(HINTERNET hConnect, const char* verb, const char* path) {
  return RunOnConnect(hConnect, {path}, [&](TvxFtpConnect& connect) {
    return connect.Command(std::string(verb) + " " + connect.Resolved(path), '2');
  });
}

// A listing by a data transfer; one past the cap ends its transfer (a write error of libcurl's).
struct TListingSink {
  std::string& Text;
  bool TooLong = false;
};

size_t AppendListing(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TListingSink*>(user);
  if (sink->Text.size() + size * count > vxFtpListingLimit) {
    sink->TooLong = true;
    return 0;
  }
  sink->Text.append(data, size * count);
  return size * count;
}

// What a server was found to offer beyond FEAT, learnt once per server: "1" offered, "" not.
std::string OfferKey(TvxFtpConnect& connect, const char* what) {
  return connect.Server() + ":" + std::to_string(connect.Port()) + " " + what;
}

std::optional<bool> KnownOffer(const std::string& key) {
  std::lock_guard guard(FeatureLock());
  auto it = FeaturesByServer().find(key);
  if (it == FeaturesByServer().end()) return std::nullopt;
  return !it->second.empty();
}

void RememberOffer(const std::string& key, bool offered) {
  std::lock_guard guard(FeatureLock());
  FeaturesByServer()[key] = offered ? "1" : "";
}

// Whether "SITE UTIME" is offered: the server's "SITE HELP" names it (asked once per server).
bool HasSiteUtime(TvxFtpConnect& connect) {
  const std::string key = OfferKey(connect, "SITE UTIME");
  if (const std::optional<bool> known = KnownOffer(key)) return *known;
  TvxServerReply reply;
  const bool answered = connect.Command("SITE HELP", '2', &reply);
  if (!answered && GetLastError() != ERROR_INTERNET_EXTENDED_ERROR) return false; // ask again next time
  std::string upper = reply.Text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const bool offered = answered && upper.find("UTIME") != std::string::npos;
  RememberOffer(key, offered);
  return offered;
}

// Whether the server takes "-a" before the path of LIST and STAT: some show hidden names only when asked
// (vsftpd), others take "-a" for part of the name and refuse it (pyftpdlib, which shows them anyway).
// Learnt from the first answer that tells; unknown until then.
std::string HiddenNamesKey(TvxFtpConnect& connect) {
  return OfferKey(connect, "LIST -a");
}

// STAT of a folder, with "-a" unless the server is known not to take it. A refusal of "-a" by a server
// not yet known is asked again without it; what that shows is remembered.
bool StatCommand(TvxFtpConnect& connect, const std::string& dir, TvxServerReply& reply) {
  const std::string key = HiddenNamesKey(connect);
  const std::optional<bool> dashA = KnownOffer(key);
  if (dashA == false) return connect.Command("STAT " + dir, '2', &reply);
  if (connect.Command("STAT -a " + dir, '2', &reply)) {
    // An answer with lines: "-a" was an option (a name "-a dir" would hardly have been found).
    if (!dashA && !FtpStatListing(reply.Text, reply.Code).empty()) RememberOffer(key, true);
    return true;
  }
  if (dashA || connect.IsClosed() || GetLastError() != ERROR_INTERNET_EXTENDED_ERROR) return false;
  if (!connect.Command("STAT " + dir, '2', &reply)) return false;
  RememberOffer(key, false);
  return true;
}

// A LIST-layout listing over the control connection: STAT with a path answers with the lines LIST would
// send, without a data connection. False (nothing learnt) when the server has no such STAT, the folder
// name would be read as a pattern, or the answer holds no line: the caller lists by a data transfer then,
// which also tells an empty folder from a missing one.
bool StatListing(TvxFtpConnect& connect, const std::string& dir, std::string& listing) {
  const std::string key = OfferKey(connect, "STAT folder");
  if (dir.find_first_of("*?[{") != std::string::npos) return false;
  if (KnownOffer(key) == false) return false;
  TvxServerReply reply;
  if (!StatCommand(connect, dir, reply)) {
    // A refusal of this folder (a 550 for one missing) says nothing of the next. Not known, or a reply
    // the client would not take (over its limit of some 300 KB it closes the connection): no more.
    if (connect.IsClosed()) return false;
    const bool answered = GetLastError() == ERROR_INTERNET_EXTENDED_ERROR && reply.Code != 0;
    const bool unknown = reply.Code == 500 || reply.Code == 501 || reply.Code == 502 || reply.Code == 504;
    if (!answered || unknown) RememberOffer(key, false);
    return false;
  }
  listing = FtpStatListing(reply.Text, reply.Code);
  return !listing.empty();
}

// One listing by a data transfer: `verb` ("MLSD", "LIST -a", "LIST") with the folder's path.
TvxPumpResult TransferListing(TvxFtpConnect& connect, const std::string& dir, const char* verb,
                              TListingSink& listing) {
  TvxCurlChannel& ch = connect.Channel;
  listing.Text.clear();
  connect.Prepare(connect, dir, false);
  curl_easy_setopt(ch.Easy(), CURLOPT_CUSTOMREQUEST, verb);
  curl_easy_setopt(ch.Easy(), CURLOPT_WRITEFUNCTION, AppendListing);
  curl_easy_setopt(ch.Easy(), CURLOPT_WRITEDATA, &listing);
  const TvxPumpResult result = ch.PumpExchange(connect);
  curl_easy_setopt(ch.Easy(), CURLOPT_CUSTOMREQUEST, nullptr);
  return result;
}

bool ListedWell(TvxCurlChannel& ch, TvxPumpResult result) {
  return result == TvxPumpResult::Done && ch.Result() == CURLE_OK;
}

// The server refused the listing itself (a missing folder, or a name it could not take).
bool ListingRefused(TvxCurlChannel& ch, TvxPumpResult result) {
  const CURLcode code = ch.Result();
  return result == TvxPumpResult::Done &&
         (code == CURLE_REMOTE_FILE_NOT_FOUND || code == CURLE_FTP_COULDNT_RETR_FILE ||
          code == CURLE_REMOTE_ACCESS_DENIED);
}

// LIST by a data transfer, with "-a" as StatCommand sends it.
TvxPumpResult ListWithHiddenNames(TvxFtpConnect& connect, const std::string& dir, TListingSink& listing) {
  TvxCurlChannel& ch = connect.Channel;
  const std::string key = HiddenNamesKey(connect);
  const std::optional<bool> dashA = KnownOffer(key);
  if (dashA == false) return TransferListing(connect, dir, "LIST", listing);
  const TvxPumpResult result = TransferListing(connect, dir, "LIST -a", listing);
  if (ListedWell(ch, result)) {
    if (!dashA) RememberOffer(key, true);
    return result;
  }
  if (dashA || !ListingRefused(ch, result) || connect.IsClosed()) return result;
  const TvxPumpResult plain = TransferListing(connect, dir, "LIST", listing);
  if (ListedWell(ch, plain)) RememberOffer(key, false);
  return plain;
}

// MLSD or LIST of `folder` through a data transfer on the logged-in connection; without MLSD first by STAT.
// Hidden names are asked for in every form (MLSD shows them unasked).
bool ListFolder(TvxFtpConnect& connect, const std::string& folder, std::string& listing, bool& mlsd) {
  mlsd = connect.HasMlst(); // RFC 3659 brings MLSD and MLST together
  if (connect.IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  listing.clear();
  TvxCurlChannel& ch = connect.Channel;
  const std::string dir = folder.back() == '/' ? folder : folder + "/";
  if (!mlsd && StatListing(connect, dir, listing)) return vxInetSucceed();
  if (connect.IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  TListingSink sink{listing};
  const TvxPumpResult result =
      mlsd ? TransferListing(connect, dir, "MLSD", sink) : ListWithHiddenNames(connect, dir, sink);
  if (ListedWell(ch, result)) {
    connect.KeepLastReply();
    return vxInetSucceed();
  }
  listing.clear();
  listing.shrink_to_fit();
  if (result == TvxPumpResult::Cancelled) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (sink.TooLong)
    return vxInetFailExtended(0, "The listing of " + folder + " is longer than " +
                                     std::to_string(vxFtpListingLimit >> 20) + " MiB: it was not read");
  const bool missing = ListingRefused(ch, result);
  connect.FailTransfer(result); // keeps the server's text
  return missing ? vxInetFail(ERROR_FILE_NOT_FOUND) : false;
}

// "YYYYMMDDHHMMSS" of UTC seconds.
std::string FtpTimeStamp(int64_t utcSeconds) {
  return FormatUtcTime(utcSeconds, "%Y%m%d%H%M%S");
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    const size_t end = text.find_first_of(" \t\r\n", start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? text.size() : end;
  }
  return words;
}

// The last line of a reply: where a server sends several ("213-Computing SHA-1 digest", then "213 SHA-1
// ..."), that is the one with the answer.
std::string LastReplyLine(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t breakAt = text.find_last_of("\r\n", end);
  const size_t start = breakAt == std::string::npos ? 0 : breakAt + 1;
  return text.substr(start, end + 1 - start);
}

// Whether "MDTM YYYYMMDDhhmmss path" sets a file's time (as vsftpd does), asked once per server with a
// name that does not exist, so that nothing changes: a server that sets times tries, and says it could
// not set the time; one that does not takes the whole argument as a name it cannot find.
bool MdtmSetsTimes(TvxFtpConnect& connect) {
  const std::string key = OfferKey(connect, "MDTM set");
  if (const std::optional<bool> known = KnownOffer(key)) return *known;
  if (!connect.HasFeature("MDTM")) return false;
  TvxServerReply reply;
  const std::string probe = connect.Resolved(".vxpublish-time-probe-" + std::to_string(std::time(nullptr)));
  const bool answered = connect.Command("MDTM 20000101000000 " + probe, '2', &reply);
  if (!answered && (GetLastError() != ERROR_INTERNET_EXTENDED_ERROR || reply.Code == 0))
    return false; // the connection failed; ask again next time
  const std::vector<std::string> words = Words(LowerCase(LastReplyLine(reply.Text)));
  const bool offered = answered || std::find(words.begin(), words.end(), "set") != words.end();
  RememberOffer(key, offered);
  return offered;
}

// How a server sets a file's time, in the order tried: MFMT (RFC 3659's draft), the two-argument MDTM,
// SITE UTIME; "" when none.
std::string TimeCommandOf(TvxFtpConnect& connect) {
  if (connect.HasFeature("MFMT")) return "MFMT";
  if (connect.IsClosed()) return "";
  if (MdtmSetsTimes(connect)) return "MDTM";
  if (connect.IsClosed()) return "";
  return HasSiteUtime(connect) ? "SITE UTIME" : "";
}

// A negative time only asks whether times can be set.
bool SetFileTime(TvxFtpConnect& connect, const std::string& path, int64_t utcSeconds) {
  const std::string command = TimeCommandOf(connect);
  if (connect.IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (command.empty()) return vxInetFail(ERROR_NOT_SUPPORTED);
  if (utcSeconds < 0) return vxInetSucceed();
  return connect.Command(command + " " + FtpTimeStamp(utcSeconds) + " " + path, '2');
}

bool IsHexDigest(const std::string& word) {
  return word.size() >= 32 &&
         std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// "213 SHA-256 0-5 <hex> name" for HASH; "250 <hex>" (some servers add the name) for XSHA256 and XMD5.
bool FileHash(TvxFtpConnect& connect, const std::string& path, std::string& hash) {
  struct TCommand {
    const char* Feature;
    const char* Algorithm; // nullptr: the reply names it
  };
  static const TCommand commands[] = {{"HASH", nullptr}, {"XSHA256", "SHA-256"}, {"XMD5", "MD5"}};
  for (const TCommand& command : commands) {
    if (!connect.HasFeature(command.Feature)) continue;
    if (connect.IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
    TvxServerReply reply;
    if (!connect.Command(std::string(command.Feature) + " " + path, '2', &reply)) return false;
    const std::vector<std::string> words = Words(LastReplyLine(reply.Text));
    if (command.Algorithm) {
      for (size_t i = 1; i < words.size(); ++i)
        if (IsHexDigest(words[i])) {
          hash = std::string(command.Algorithm) + " " + LowerCase(words[i]);
          return vxInetSucceed();
        }
    } else if (words.size() >= 4 && IsHexDigest(words[3])) {
      hash = UpperCase(words[1]) + " " + LowerCase(words[3]);
      return vxInetSucceed();
    }
    return vxInetFail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  }
  if (connect.IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  return vxInetFail(ERROR_NOT_SUPPORTED);
}

} // namespace

HINTERNET FtpFindFirstFileA(HINTERNET hConnect, const char* lpszSearchFile, WIN32_FIND_DATAA* lpFindFileData,
                            uint32_t /*dwFlags*/, uintptr_t dwContext) {
  return vxFindFirstOnConnect<TvxFtpConnect>(hConnect, IsSafePath(lpszSearchFile), lpFindFileData, dwContext,
                                             [&](TvxFtpConnect& connect, WIN32_FIND_DATAA& data) {
                                               return FindEntry(connect, connect.Resolved(lpszSearchFile),
                                                                data);
                                             });
}

bool InternetFindNextFileA(HINTERNET hFind, void* /*lpvFindData*/) {
  if (!vxInetGet<TvxInetFind>(hFind)) return false;
  return vxInetFail(ERROR_NO_MORE_FILES);
}

HINTERNET FtpOpenFileA(HINTERNET hConnect, const char* lpszFileName, uint32_t dwAccess, uint32_t dwFlags,
                       uintptr_t dwContext) {
  const bool writing = dwAccess == GENERIC_WRITE;
  std::shared_ptr<TvxFtpFile> file;
  {
    const auto claim = vxClaimConnect<TvxFtpConnect>(hConnect, IsSafePath(lpszFileName) &&
                                                                   (writing || dwAccess == GENERIC_READ));
    if (!claim) return 0;
    file = std::make_shared<TvxFtpFile>(claim.Connect, claim.Connect->Resolved(lpszFileName), writing,
                                        dwContext);
    const bool ascii = (dwFlags & 3) == FTP_TRANSFER_TYPE_ASCII;
    if (!(writing ? file->OpenForWriting(ascii) : file->OpenForReading(ascii))) return 0;
  }
  const HINTERNET handle = vxInetAddHandle(file);
  if (handle) vxInetSucceed();
  return handle;
}

bool FtpCreateDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return SimpleCommand(hConnect, "MKD", lpszDirectory);
}

bool FtpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return SimpleCommand(hConnect, "RMD", lpszDirectory);
}

bool FtpDeleteFileA(HINTERNET hConnect, const char* lpszFileName) {
  return SimpleCommand(hConnect, "DELE", lpszFileName);
}

bool FtpRenameFileA(HINTERNET hConnect, const char* lpszExisting, const char* lpszNew) {
  return RunOnConnect(hConnect, {lpszExisting, lpszNew}, [&](TvxFtpConnect& connect) {
    // One exchange: a server may forget the RNFR when another command comes between.
    return connect.Commands(
        {{"RNFR " + connect.Resolved(lpszExisting), '3'}, {"RNTO " + connect.Resolved(lpszNew), '2'}});
  });
}

bool FtpListFolderA(HINTERNET hConnect, const char* lpszFolder, std::string* listing, bool* machineReadable) {
  if (!listing || !machineReadable) return vxInetFail(ERROR_INVALID_PARAMETER);
  // "" lists the login folder.
  const char* folder = lpszFolder && !*lpszFolder ? "." : lpszFolder;
  return RunOnConnect(hConnect, {folder}, [&](TvxFtpConnect& connect) {
    return ListFolder(connect, connect.Resolved(lpszFolder), *listing, *machineReadable);
  });
}

bool FtpSetFileTimeA(HINTERNET hConnect, const char* lpszFileName, int64_t utcSeconds) {
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxFtpConnect& connect) {
    return SetFileTime(connect, connect.Resolved(lpszFileName), utcSeconds);
  });
}

bool FtpGetFileHashA(HINTERNET hConnect, const char* lpszFileName, std::string* hash) {
  if (!hash) return vxInetFail(ERROR_INVALID_PARAMETER);
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxFtpConnect& connect) {
    return FileHash(connect, connect.Resolved(lpszFileName), *hash);
  });
}

uint32_t FtpGetFileSize(HINTERNET hFile, uint32_t* lpdwFileSizeHigh) {
  // A size that cannot be learnt reads as 0 ("not known" to the callers), with the last error set.
  if (lpdwFileSizeHigh) *lpdwFileSizeHigh = 0;
  auto file = vxInetGet<TvxFtpFile>(hFile);
  uint64_t size = 0;
  if (!file) return 0;
  if (!file->Size(size)) {
    vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
    return 0;
  }
  if (lpdwFileSizeHigh) *lpdwFileSizeHigh = static_cast<uint32_t>(size >> 32);
  vxInetSucceed();
  return static_cast<uint32_t>(size);
}
