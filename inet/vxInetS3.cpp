#include "inet/vxInetS3.h"

#include "base/vxLastError.h"
#include "base/vxSysUtils.h"
#include "inet/vxDavListing.h"
#include "inet/vxInetFile.h"
#include "inet/vxInetTls.h"
#include "inet/vxS3Protocol.h"
#include "util/vxMimeTypes.h"
#include "util/vxUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

// An answer larger than this is no listing page or error document of a store (a page holds at most a
// thousand keys).
constexpr size_t kMaxAnswerBytes = 16u << 20;

std::string KeyOf(std::string_view path) {
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  return std::string(path);
}

// Keys that would break a listing line, or a name that the transfer layer could be led astray by, are left
// out of listings: such an object is never compared, replaced or deleted.
bool IsListableName(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

struct TReply {
  long Status = 0;
  std::string Body;
  std::map<std::string, std::string> Headers; // lower-case names, the last of each
  bool TooLarge = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  auto* reply = static_cast<TReply*>(target);
  if (reply->Body.size() + size * count > kMaxAnswerBytes) {
    reply->TooLarge = true;
    return 0; // ends the transfer
  }
  reply->Body.append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* target) {
  auto* reply = static_cast<TReply*>(target);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) reply->Headers.clear(); // a new answer (after "100 Continue")
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string value(line.substr(colon + 1));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    value.erase(0, value.find_first_not_of(' '));
    reply->Headers[LowerCase(line.substr(0, colon))] = value;
  }
  return size * count;
}

const std::string* HeaderOf(const TReply& reply, const char* name) {
  const auto found = reply.Headers.find(name);
  return found == reply.Headers.end() ? nullptr : &found->second;
}

std::string UnquotedETag(const TReply& reply) {
  const std::string* etag = HeaderOf(reply, "etag");
  if (!etag) return "";
  std::string text = *etag;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

// "Cache-Control: max-age=60" lines, one a line.
TvxS3Pairs ParseHeaderLines(const std::string& text) {
  TvxS3Pairs headers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    headers.emplace_back(line.substr(0, colon), value);
  }
  return headers;
}

bool HasHeader(const TvxS3Pairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return SameText(header.first, name); });
}

// Shared by every connect: the system's media types are read once, and only read afterwards.
const TvxMimeTypes& MediaTypes() {
  static const TvxMimeTypes types = TvxMimeTypes::FromSystem();
  return types;
}

} // namespace

// ---- The connect handle: the store's place, the key pair, and one channel for its requests ----

class TvxS3Connect : public TvxInetConnect {
public:
  TvxS3Connect(std::shared_ptr<TvxInetObject> session, std::string server, INTERNET_PORT port,
               std::string userName, std::string password, uint32_t flags, uintptr_t context)
      : TvxInetConnect(INTERNET_HANDLE_TYPE_CONNECT_S3, std::move(session), std::move(server), port,
                       std::move(userName), std::move(password), INTERNET_SERVICE_S3, flags, context),
        Endpoint_(TextOption(INTERNET_OPTION_S3_ENDPOINT)), Region_(TextOption(INTERNET_OPTION_S3_REGION)),
        PartSize_(std::max(NumberOption(INTERNET_OPTION_S3_PART_SIZE, vxS3DefaultPartSize), vxS3MinPartSize)),
        UploadHeaders_(ParseHeaderLines(TextOption(INTERNET_OPTION_S3_HEADERS))),
        Signer_({UserName(), Password(), TextOption(INTERNET_OPTION_S3_SESSION_TOKEN)},
                Region_.empty() ? "us-east-1" : Region_) {
    LocationValid_ =
        TvxS3Location::Parse("s3://" + Server() + "/", Endpoint_, Region_, Location_, LocationError_);
  }
  ~TvxS3Connect() override {
    vxParkLoggedIn(Channel, *this, LoginKey_, [this] { return PoolKey(); });
  }

  TvxCurlChannel Channel;
  std::atomic<bool> FileOpen{false};
  // ETags of the keys the last listing showed: a hash asked for right after costs no request.
  std::map<std::string, std::string> ListedETags;
  // The last listing of everything below a folder, each folder's listing lines by its key prefix; gone
  // once this connect writes, deletes or renames.
  struct TListedTree {
    std::string Root;
    std::map<std::string, std::string> Listings;
  };
  std::optional<TListedTree> Tree;

  const TvxS3Location& Location() const { return Location_; }
  uint32_t PartSize() const { return PartSize_; }
  const TvxS3Pairs& UploadHeaders() const { return UploadHeaders_; }

  bool Login() {
    return vxLoginThroughPool(
        Channel, *this, [this] { return PoolKey(); }, LoginKey_, [this] { return CheckAccess(); });
  }

  // One request, signed and sent on the channel under `owner`; false only when no answer came (the last
  // error says why).
  bool Exchange(TvxInetObject& owner, const TvxS3Request& request, std::string_view body, TReply& reply) {
    return Exchange(Channel, owner, request, body, reply);
  }
  bool Exchange(TvxCurlChannel& channel, TvxInetObject& owner, const TvxS3Request& request,
                std::string_view body, TReply& reply);
  // A request whose answer must be 2xx; anything else fails with the store's refusal in words.
  // `subject` is the key (or prefix) the request is about, for the refusal's words. A store that asks to
  // be asked again later (SlowDown, 503) is, a few times, after the pause it names or a growing one.
  bool Ask(TvxInetObject& owner, const TvxS3Request& request, std::string_view body, std::string_view action,
           std::string_view subject, TReply& reply) {
    for (int attempt = 0;; ++attempt) {
      if (!Exchange(owner, request, body, reply)) return false;
      if (reply.Status >= 200 && reply.Status < 300) return vxInetSucceed();
      TvxS3Error error;
      ParseS3Error(reply.Body, error);
      if (ClassifyS3Refusal(static_cast<int>(reply.Status), error) != srRetryLater ||
          attempt >= kBusyRetries || !PauseForBusyStore(owner, attempt, reply))
        return Refuse(reply, action, subject);
    }
  }
  bool Refuse(const TReply& reply, std::string_view action, std::string_view key);

private:
  static constexpr int kBusyRetries = 3;
  // The store's Retry-After (at most 5 s), else 200 ms doubled with each attempt; false when the handle
  // was closed meanwhile.
  static bool PauseForBusyStore(const TvxInetObject& owner, int attempt, const TReply& reply);
  bool CheckAccess();
  TvxPoolKey PoolKey() const;

  const std::string Endpoint_;
  const std::string Region_;
  const uint32_t PartSize_;
  const TvxS3Pairs UploadHeaders_;
  const TvxS3Signer Signer_;
  TvxS3Location Location_;
  bool LocationValid_ = false;
  std::string LocationError_;
  TvxInetTlsCheck Tls_;
  TvxLoginKey LoginKey_;
};

TvxPoolKey TvxS3Connect::PoolKey() const {
  TvxPoolKey key(Location_.Host());
  // The key is a digest of its fields: the secret is not kept in it.
  key.Add(Service()).Add(Server()).Add(UserName()).Add(Password()).Add(Endpoint_).Add(Region_);
  return key;
}

bool TvxS3Connect::Exchange(TvxCurlChannel& channel, TvxInetObject& owner, const TvxS3Request& request,
                            std::string_view body, TReply& reply) {
  reply = TReply{};
  // With VX_INET_TRACE set, the requests and answers go to stderr (see the core).
  channel.Reset(owner, std::getenv("VX_INET_TRACE") != nullptr);
  channel.SetIdleLimit(owner.NumberOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 60000));
  CURL* e = channel.Easy();
  const std::string url = Location_.UrlOf(request);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  Session().ApplyProxy(e, Location_.Secure() ? "https" : "http");
  if (Location_.Secure()) {
    const std::string& host = Location_.Host();
    Tls_.Configure(host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')), 0,
                   nullptr, false);
    Tls_.Apply(e);
  }
  // Over TLS the body's Content-MD5 guards it; in the clear the signature covers the body too.
  const std::string payloadHash = Location_.Secure() ? std::string(kS3UnsignedPayload) : Sha256Hex(body);
  TvxS3Pairs headers = request.Headers;
  for (auto& added : Signer_.Sign(request, payloadHash, std::time(nullptr)))
    headers.push_back(std::move(added));
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    std::string line = name;
    line += ": ";
    line += value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!HasHeader(headers, "content-type")) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  const TvxCurlList owned(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (request.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (request.Method == "PUT" || request.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &reply);
  const TvxPumpResult result = channel.Pump(owner);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  if (result == TvxPumpResult::Cancelled || owner.IsClosed())
    return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (reply.TooLarge) {
    vxInetSetLastResponse(0, "the store's answer exceeds " + std::to_string(kMaxAnswerBytes >> 20) + " MiB");
    return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
  }
  if (channel.Result() != CURLE_OK) {
    const uint32_t tlsCode = Location_.Secure() ? Tls_.ErrorFor(channel.Result()) : 0;
    vxInetSetLastResponse(0, channel.ErrorText());
    return vxInetFail(tlsCode ? tlsCode : vxInetCurlErrorCode(channel.Result()));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.Status);
  Notify(INTERNET_STATUS_RESPONSE_RECEIVED, nullptr, 0);
  return true;
}

bool TvxS3Connect::PauseForBusyStore(const TvxInetObject& owner, int attempt, const TReply& reply) {
  auto pause = std::chrono::milliseconds(200 << attempt);
  int64_t seconds = 0;
  if (const std::string* after = HeaderOf(reply, "retry-after"); after && ParseDecimal(*after, 4, seconds))
    pause = std::chrono::milliseconds(std::min<int64_t>(seconds, 5) * 1000);
  const auto until = std::chrono::steady_clock::now() + pause;
  // In slices, so that a stop or a time-out ends the pause at once.
  while (std::chrono::steady_clock::now() < until) {
    if (owner.IsClosed()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return !owner.IsClosed();
}

bool TvxS3Connect::Refuse(const TReply& reply, std::string_view action, std::string_view key) {
  TvxS3Error error;
  ParseS3Error(reply.Body, error);
  if (error.Key.empty()) error.Key = key;
  const int status = static_cast<int>(reply.Status);
  vxInetSetLastResponse(status, S3RefusalText(status, error, Server(), UserName(), action));
  switch (ClassifyS3Refusal(status, error)) {
  case srCredentials:
    return vxInetFail(ERROR_INTERNET_S3_KEY_REFUSED);
  case srNoBucket:
    return vxInetFail(ERROR_INTERNET_S3_NO_BUCKET);
  default:
    return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
  }
}

bool TvxS3Connect::CheckAccess() {
  if (!LocationValid_) {
    vxInetSetLastResponse(0, LocationError_);
    return vxInetFail(ERROR_INTERNET_INVALID_URL);
  }
  // The cheapest request that needs both a valid key pair and the bucket.
  TvxS3Request list = Location_.ListRequest("", "");
  list.Query.emplace_back("max-keys", "1");
  TReply reply;
  if (!Ask(*this, list, "", "list the bucket", "", reply)) return false;
  Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0);
  return vxInetSucceed();
}

HINTERNET vxS3Connect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                      INTERNET_PORT port, const std::string& userName, const std::string& password,
                      uint32_t flags, uintptr_t context) {
  auto connect = std::make_shared<TvxS3Connect>(session, server, port, userName, password, flags, context);
  return vxAddLoggedInConnect(connect);
}

// ---- A file handle: the blocks of one object, sent whole or in parts ----

namespace {

class TvxS3File : public TvxInetObject {
public:
  TvxS3File(const std::shared_ptr<TvxS3Connect>& connect, std::string key, uintptr_t context)
      : TvxInetObject(INTERNET_HANDLE_TYPE_FTP_FILE, connect, context), Connect_(connect.get()),
        Key_(std::move(key)) {
    Connect_->FileOpen.store(true);
  }
  ~TvxS3File() override {
    if (!UploadId_.empty() && !Completed_) AbortAfterStop();
    Connect_->FileOpen.store(false);
  }

  std::mutex& CallLock() override { return Parent()->CallLock(); }

  bool Write(const void* buffer, uint32_t size, uint32_t* done) override {
    if (Failed_) return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
    Pending_.append(static_cast<const char*>(buffer), size);
    // A part goes once more than a part is held: a file of exactly the part size (or a multiple of it)
    // ends with a full part, never with an empty one, and one no larger than a part goes whole.
    while (Pending_.size() > Connect_->PartSize())
      if (!SendPart(Connect_->PartSize())) return Fail();
    *done = size;
    Notify(INTERNET_STATUS_REQUEST_SENT, &size, sizeof size);
    return vxInetSucceed();
  }

  bool Finish() override {
    if (Failed_) return vxInetFail(ERROR_INTERNET_CONNECTION_ABORTED);
    const bool stored = UploadId_.empty() ? PutWhole() : SendPart(Pending_.size()) && Complete();
    return stored ? vxInetSucceed() : Fail();
  }

private:
  TvxS3Pairs ObjectHeaders() const {
    TvxS3Pairs headers = Connect_->UploadHeaders();
    if (!HasHeader(headers, "content-type")) headers.emplace_back("Content-Type", MediaTypes().TypeOf(Key_));
    return headers;
  }

  bool PutWhole() {
    TvxS3Request put = Connect_->Location().ObjectRequest("PUT", Key_);
    put.Headers = ObjectHeaders();
    put.Headers.emplace_back("Content-MD5", S3ContentMd5(Pending_));
    TReply reply;
    return Connect_->Ask(*this, put, Pending_, "upload", Key_, reply);
  }

  bool StartParts() {
    TvxS3Request start = Connect_->Location().StartMultipartRequest(Key_);
    start.Headers = ObjectHeaders();
    TReply reply;
    if (!Connect_->Ask(*this, start, "", "start an upload in parts of", Key_, reply)) return false;
    UploadId_ = S3UploadIdOf(reply.Body);
    if (!UploadId_.empty()) return true;
    vxInetSetLastResponse(static_cast<int>(reply.Status), "the store gave no upload id for " + Key_);
    return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
  }

  bool SendPart(size_t size) {
    if (UploadId_.empty() && !StartParts()) return false;
    const std::string_view body(Pending_.data(), size);
    const std::string md5 = S3ContentMd5(body);
    TvxS3Request part =
        Connect_->Location().PartRequest(Key_, UploadId_, static_cast<int>(PartETags_.size() + 1));
    part.Headers.emplace_back("Content-MD5", md5);
    TReply reply;
    if (!Connect_->Ask(*this, part, body, "upload a part of", Key_, reply)) return false;
    PartETags_.push_back(UnquotedETag(reply));
    Pending_.erase(0, size);
    return true;
  }

  bool Complete() {
    std::string body;
    const TvxS3Request complete =
        Connect_->Location().CompleteMultipartRequest(Key_, UploadId_, PartETags_, body);
    TReply reply;
    if (!Connect_->Ask(*this, complete, body, "complete the upload of", Key_, reply)) return false;
    // A 200 may still carry an error document; and some stores answer with no ETag: HEAD confirms.
    TvxS3Error error;
    if (ParseS3Error(reply.Body, error)) return Connect_->Refuse(reply, "complete the upload of", Key_);
    Completed_ = true;
    TReply head;
    return Connect_->Ask(*this, Connect_->Location().ObjectRequest("HEAD", Key_), "", "read", Key_, head);
  }

  // A failed upload in parts is aborted at once, so that no stored part is left behind.
  bool Fail() {
    Failed_ = true;
    if (UploadId_.empty() || Completed_) return false;
    const uint32_t error = GetLastError();
    std::string response; // a copy: the abort's answer replaces the thread's last response
    response = vxInetLastResponseText();
    TReply reply;
    if (Connect_->Exchange(*this, Connect_->Location().AbortMultipartRequest(Key_, UploadId_), "", reply))
      UploadId_.clear();
    vxInetSetLastResponse(0, response);
    return vxInetFail(error);
  }

  // After a stop every call under the closed handles is cancelled: the abort goes in a session of its own,
  // on a channel of its own, bounded by a short time-out. The thread's last error stays the stop's.
  void AbortAfterStop() {
    const uint32_t error = GetLastError();
    std::string response; // a copy: the abort's answer replaces the thread's last response
    response = vxInetLastResponseText();
    if (const HINTERNET session =
            InternetOpenA("vxpublisher", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)) {
      if (auto parent = vxInetFindHandle(session)) {
        auto owner = std::make_shared<TvxInetObject>(INTERNET_HANDLE_TYPE_FTP_FILE, parent, 0);
        owner->SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, &kAbortTimeoutMs, sizeof kAbortTimeoutMs);
        owner->SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, &kAbortTimeoutMs, sizeof kAbortTimeoutMs);
        TvxCurlChannel channel;
        TReply reply;
        Connect_->Exchange(channel, *owner, Connect_->Location().AbortMultipartRequest(Key_, UploadId_), "",
                           reply);
      }
      InternetCloseHandle(session);
    }
    vxInetSetLastResponse(0, response);
    SetLastError(error);
  }
  static constexpr uint32_t kAbortTimeoutMs = 5000;

  TvxS3Connect* const Connect_; // the parent, kept alive by this object
  const std::string Key_;
  std::string Pending_;
  std::string UploadId_;
  std::vector<std::string> PartETags_;
  bool Completed_ = false;
  bool Failed_ = false;
};

template <class TOperation>
bool RunOnConnect(HINTERNET hConnect, std::initializer_list<const char*> paths, TOperation operation) {
  return vxRunOnConnect<TvxS3Connect>(hConnect, std::all_of(paths.begin(), paths.end(), vxIsSafeAbsolutePath),
                                      operation);
}

void SetFindData(std::string_view path, bool folder, int64_t size, int64_t mtime, WIN32_FIND_DATAA& data) {
  data = WIN32_FIND_DATAA{};
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/')
    name.remove_suffix(1);
  name.remove_prefix(name.rfind('/') + 1);
  std::strncpy(data.cFileName, std::string(name).c_str(), MAX_PATH - 1);
  data.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  data.nFileSizeLow = static_cast<uint32_t>(size);
  data.nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
  if (mtime > 0) {
    // FILETIME: 100 ns units since 1601.
    const uint64_t ticks = (static_cast<uint64_t>(mtime) + 11644473600ULL) * 10000000ULL;
    data.ftLastWriteTime.dwLowDateTime = static_cast<uint32_t>(ticks);
    data.ftLastWriteTime.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  }
}

bool HasKeysBelow(TvxS3Connect& connect, const std::string& prefix, bool& found) {
  TvxS3Request list = connect.Location().ListRequest(prefix, "");
  list.Query.emplace_back("max-keys", "1");
  TReply reply;
  if (!connect.Ask(connect, list, "", "list", prefix, reply)) return false;
  found = !ParseS3ListObjectsV2(reply.Body).Objects.empty();
  return true;
}

bool FindEntry(TvxS3Connect& connect, const std::string& path, WIN32_FIND_DATAA& data) {
  const std::string key = KeyOf(path);
  if (key.empty() || key.back() == '/') {
    SetFindData(path, true, 0, 0, data);
    return vxInetSucceed();
  }
  TReply head;
  if (!connect.Exchange(connect, connect.Location().ObjectRequest("HEAD", key), "", head)) return false;
  if (head.Status == 200) {
    int64_t size = 0, mtime = 0;
    if (const std::string* length = HeaderOf(head, "content-length")) ParseDecimal(*length, 18, size);
    if (const std::string* modified = HeaderOf(head, "last-modified")) ParseHttpDateUtc(*modified, mtime);
    SetFindData(path, false, size, mtime, data);
    connect.ListedETags[key] = UnquotedETag(head);
    return vxInetSucceed();
  }
  if (head.Status != 404) return connect.Refuse(head, "read", key);
  bool below = false;
  if (!HasKeysBelow(connect, key + "/", below)) return false;
  if (!below) return vxInetFail(ERROR_FILE_NOT_FOUND);
  SetFindData(path, true, 0, 0, data);
  return vxInetSucceed();
}

void AppendListingLine(std::string& listing, std::string_view name, const TvxS3Object* object) {
  if (!object) {
    listing += "type=dir; ";
  } else {
    listing += "type=file;size=" + std::to_string(object->Size) + ";";
    if (object->HasTime) listing += "modify=" + FormatUtcTime(object->MTime, "%Y%m%d%H%M%S") + ";";
    listing += " ";
  }
  listing += name;
  listing += "\r\n";
}

// One listing of everything below a folder answers for the folders below it too: a publish run lists its
// destination folder by folder, while a store lists a thousand keys a request whatever their folders.
bool ListTree(TvxS3Connect& connect, const std::string& prefix) {
  TvxS3Connect::TListedTree tree;
  tree.Root = prefix;
  std::set<std::string> folders; // the folder lines written, as "PARENT/NAME"
  std::string token;
  do {
    TReply reply;
    if (!connect.Ask(connect, connect.Location().ListRequest(prefix, token), "", "list", prefix, reply))
      return false;
    const TvxS3ListPage page = ParseS3ListObjectsV2(reply.Body);
    if (!page.Complete || (page.IsTruncated && page.NextContinuationToken.empty())) {
      vxInetSetLastResponse(static_cast<int>(reply.Status),
                            "the store's listing of " + prefix + " was cut off");
      return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
    }
    for (const TvxS3Object& object : page.Objects) {
      if (!object.Key.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(object.Key).substr(prefix.size());
      std::string parent = prefix;
      bool usable = true;
      // Each folder on the way is a line of its parent; a name no listing line can carry hides what is below.
      for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string name(rest.substr(0, slash));
        if (!IsListableName(name)) {
          usable = false;
          break;
        }
        if (folders.insert(parent + name).second) AppendListingLine(tree.Listings[parent], name, nullptr);
        parent += name + "/";
        rest.remove_prefix(slash + 1);
      }
      // A folder's own marker object ("dir/"), and names no listing line can carry, are left out.
      if (!usable || !IsListableName(rest)) continue;
      AppendListingLine(tree.Listings[parent], rest, &object);
      connect.ListedETags[object.Key] = object.ETag;
    }
    token = page.IsTruncated ? page.NextContinuationToken : "";
  } while (!token.empty());
  connect.Tree = std::move(tree);
  return true;
}

bool ListFolder(TvxS3Connect& connect, const std::string& folder, std::string& listing) {
  std::string prefix = KeyOf(folder);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (!(connect.Tree && prefix.starts_with(connect.Tree->Root)) && !ListTree(connect, prefix)) return false;
  const auto found = connect.Tree->Listings.find(prefix);
  if (found != connect.Tree->Listings.end()) listing = found->second;
  return vxInetSucceed();
}

} // namespace

HINTERNET S3OpenFileA(HINTERNET hConnect, const char* lpszFileName, uint32_t dwAccess, uint32_t /*dwFlags*/,
                      uintptr_t dwContext) {
  std::shared_ptr<TvxS3File> file;
  {
    const auto claim =
        vxClaimConnect<TvxS3Connect>(hConnect, vxIsSafeAbsolutePath(lpszFileName) &&
                                                   dwAccess == GENERIC_WRITE && !KeyOf(lpszFileName).empty());
    if (!claim) return 0;
    claim.Connect->Tree.reset();
    file = std::make_shared<TvxS3File>(claim.Connect, KeyOf(lpszFileName), dwContext);
  }
  const HINTERNET handle = vxInetAddHandle(file);
  if (handle) vxInetSucceed();
  return handle;
}

HINTERNET S3FindFirstFileA(HINTERNET hConnect, const char* lpszSearchFile, WIN32_FIND_DATAA* lpFindFileData,
                           uint32_t /*dwFlags*/, uintptr_t dwContext) {
  return vxFindFirstOnConnect<TvxS3Connect>(hConnect, vxIsSafeAbsolutePath(lpszSearchFile), lpFindFileData,
                                            dwContext, [&](TvxS3Connect& connect, WIN32_FIND_DATAA& data) {
                                              return FindEntry(connect, lpszSearchFile, data);
                                            });
}

bool S3CreateDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return RunOnConnect(hConnect, {lpszDirectory}, [](TvxS3Connect&) { return vxInetSucceed(); });
}

bool S3RemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
  return RunOnConnect(hConnect, {lpszDirectory}, [](TvxS3Connect&) { return vxInetSucceed(); });
}

bool S3DeleteFileA(HINTERNET hConnect, const char* lpszFileName) {
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxS3Connect& connect) {
    TReply reply;
    const std::string key = KeyOf(lpszFileName);
    connect.Tree.reset();
    return connect.Ask(connect, connect.Location().ObjectRequest("DELETE", key), "", "delete", key, reply);
  });
}

bool S3RenameFileA(HINTERNET hConnect, const char* lpszExisting, const char* lpszNew) {
  return RunOnConnect(hConnect, {lpszExisting, lpszNew}, [&](TvxS3Connect& connect) {
    const std::string from = KeyOf(lpszExisting);
    connect.Tree.reset();
    TvxS3Request copy = connect.Location().ObjectRequest("PUT", KeyOf(lpszNew));
    const std::string source = connect.Location().PathStyle()
                                   ? connect.Location().ObjectRequest("GET", from).Path
                                   : "/" + connect.Location().Bucket() + "/" + from;
    copy.Headers.emplace_back("x-amz-copy-source", S3UriEncode(source, true));
    TReply reply;
    if (!connect.Ask(connect, copy, "", "copy", from, reply)) return false;
    TvxS3Error error; // a copy can fail after its 200
    if (ParseS3Error(reply.Body, error)) return connect.Refuse(reply, "copy", from);
    return connect.Ask(connect, connect.Location().ObjectRequest("DELETE", from), "", "delete", from, reply);
  });
}

bool S3ListFolderA(HINTERNET hConnect, const char* lpszFolder, std::string* listing, bool* machineReadable) {
  if (!listing) return vxInetFail(ERROR_INVALID_PARAMETER);
  return RunOnConnect(hConnect, {lpszFolder}, [&](TvxS3Connect& connect) {
    if (machineReadable) *machineReadable = true;
    listing->clear();
    return ListFolder(connect, lpszFolder, *listing);
  });
}

bool S3GetFileHashA(HINTERNET hConnect, const char* lpszFileName, std::string* hash) {
  if (!hash) return vxInetFail(ERROR_INVALID_PARAMETER);
  return RunOnConnect(hConnect, {lpszFileName}, [&](TvxS3Connect& connect) {
    const std::string key = KeyOf(lpszFileName);
    auto known = connect.ListedETags.find(key);
    if (known == connect.ListedETags.end()) {
      WIN32_FIND_DATAA data;
      if (!FindEntry(connect, lpszFileName, data)) return false;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return vxInetFail(ERROR_FILE_NOT_FOUND);
      known = connect.ListedETags.find(key);
    }
    const std::string& etag = known->second;
    // An object stored in parts has the digest of its parts' digests: a local file gives the same only
    // when cut in the parts this connect sends, which is what a publish by this connect stored.
    if (etag.size() == 32) {
      *hash = "MD5 " + etag;
    } else if (etag.size() >= 34 && etag[32] == '-') {
      *hash = "S3-PARTS-" + std::to_string(connect.PartSize()) + " " + etag;
    } else {
      return vxInetFail(ERROR_NOT_SUPPORTED);
    }
    return vxInetSucceed();
  });
}

bool S3SetFileTimeA(HINTERNET hConnect, const char* lpszFileName, int64_t /*utcSeconds*/) {
  return RunOnConnect(hConnect, {lpszFileName},
                      [](TvxS3Connect&) { return vxInetFail(ERROR_NOT_SUPPORTED); });
}

bool S3DeleteFilesA(HINTERNET hConnect, const std::vector<std::string>* paths,
                    std::vector<std::string>* errors) {
  if (!paths || !errors) return vxInetFail(ERROR_INVALID_PARAMETER);
  const bool safe = std::all_of(paths->begin(), paths->end(),
                                [](const std::string& p) { return vxIsSafeAbsolutePath(p.c_str()); });
  return vxRunOnConnect<TvxS3Connect>(hConnect, safe, [&](TvxS3Connect& connect) {
    errors->assign(paths->size(), "");
    connect.Tree.reset();
    for (size_t first = 0; first < paths->size(); first += TvxS3Location::kMaxDeleteKeys) {
      const size_t count = std::min(TvxS3Location::kMaxDeleteKeys, paths->size() - first);
      std::vector<std::string> keys;
      std::map<std::string, size_t> at; // the key's place in `paths`
      for (size_t i = first; i < first + count; ++i) {
        keys.push_back(KeyOf((*paths)[i]));
        at.emplace(keys.back(), i);
      }
      std::string body;
      const TvxS3Request request = connect.Location().DeleteRequest(keys, body);
      TReply reply;
      if (!connect.Ask(connect, request, body, "delete", "", reply)) return false;
      for (const auto& [key, code] : S3DeleteErrorsOf(reply.Body)) {
        TvxS3Error error;
        error.Code = code;
        error.Key = key;
        if (const auto found = at.find(key); found != at.end())
          (*errors)[found->second] = code == "AccessDenied" ? S3RefusalText(403, error, connect.Server(),
                                                                            connect.UserName(), "delete")
                                                            : "the store did not delete it: " + code;
      }
    }
    return vxInetSucceed();
  });
}
