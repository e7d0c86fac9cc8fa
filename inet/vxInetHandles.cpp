#include "inet/vxInetHandles.h"

#include "base/vxLastError.h"
#include "base/vxSysUtils.h"
#include "inet/vxInetChannel.h"
#include "util/vxProxySettings.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace {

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

} // namespace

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
  vxInetWakePumpsUnder(*object);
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

int64_t TvxActivityClock::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TvxActivityClock::TouchAt(int64_t nowNs) {
  Last_.store(nowNs);
}

uint32_t TvxActivityClock::IdleMsAt(int64_t nowNs) const {
  int64_t idle = (nowNs - Last_.load()) / 1'000'000;
  if (const int64_t since = ExchangeSince_.load(); since != 0)
    idle = std::max(idle, (nowNs - since) / 1'000'000 / vxInetExchangeBoundFactor);
  return static_cast<uint32_t>(std::clamp<int64_t>(idle, 0, 0xFFFFFFFE));
}

uint32_t TvxInetSession::IdleMs() const {
  if (const uint32_t idle = Activity_->IdleMs(); idle < vxInetSampleQuietMs) return idle;
  vxInetSampleSockets(Activity_.get());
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
