#include "transfer/vxDavRemote.h"

#include "base/vxSysUtils.h"
#include "inet/vxDavListing.h"
#include "inet/vxInet.h"
#include "transfer/vxDC.h"
#include "transfer/vxWinInet.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include <optional>

namespace {

constexpr const char* vxOutsideDestination = "the path lies outside the destination";
constexpr const char* vxFolderNotEmpty = "the remote folder is not empty";
constexpr const char* vxHidesDotNames =
    "the server lists no dot names, so the remote folder may hold hidden files: it is left in place";
// A member of our own with a dot name, made to learn whether listings show such names.
constexpr std::string_view vxDotProbe = ".vxpublish-probe";

constexpr std::string_view vxPropfindBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                            "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                            "<D:getcontentlength/><D:getlastmodified/><D:resourcetype/>"
                                            "</D:prop></D:propfind>\n";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte but the unreserved ones and "/" escaped: the server reads back exactly these bytes.
std::string EncodePath(std::string_view path) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || c == '/') {
      result += ch;
    } else {
      result += '%';
      result += Hex[c >> 4];
      result += Hex[c & 15];
    }
  }
  return result;
}

// Each escape decoded once; a "%" that starts no escape stands for itself, as when the upload
// path writes a URL. An escaped zero byte makes the path unusable for the check.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string result;
  result.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const int high =
        path[i] == '%' && i + 2 < path.size() ? HexDigitValue(static_cast<unsigned char>(path[i + 1])) : -1;
    const int low = high < 0 ? -1 : HexDigitValue(static_cast<unsigned char>(path[i + 2]));
    if (low < 0) {
      result += path[i];
      continue;
    }
    if (high == 0 && low == 0) return std::nullopt;
    result += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return result;
}

// No empty, "." or ".." segment, no zero byte: the path names one place below where it starts.
bool IsPlainRelative(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// Scheme, host and port, the port always written: what two URLs must share.
std::string OriginOf(const TvxUrlParser& url) {
  return LowerCase(url.Scheme()) + "://" + LowerCase(url.Host()) + ":" + std::to_string(url.Port());
}

// The same, the default port left out as a request's Host line leaves it out: a server compares a
// Destination header against that.
std::string ServerPartOf(const TvxUrlParser& url) {
  const std::string scheme = LowerCase(url.Scheme());
  const bool defaultPort = url.Port() == TvxUrlParser::GetDefaultPort(scheme);
  return scheme + "://" + LowerCase(url.Host()) + (defaultPort ? "" : ":" + std::to_string(url.Port()));
}

TvxDavResult Outcome(TvxDavOutcome outcome, std::string errorText = "") {
  TvxDavResult result;
  result.Outcome = outcome;
  result.ErrorText = std::move(errorText);
  return result;
}

bool IsHttpStatus(int32_t status) {
  return status >= 100 && status < 600;
}

std::string StatusError(int32_t status, const std::string& text) {
  return Trim(std::to_string(status) + " " + text);
}

// One WebDAV request over the HTTP exchange of the worker thread. Answers with a status are the
// outcome, whatever the status: a refusal is not retried like a broken connection.
class TvxDavThreader : public TvxCustomThreader {
public:
  TvxDavThreader(const std::string& url, std::string verb, std::vector<std::string> headers,
                 std::string_view body, bool readBody, size_t maxBody)
      : TvxCustomThreader(url, nullptr), FVerb(std::move(verb)), FHeaders(std::move(headers)), FBody(body),
        FReadBody(readBody), FMaxBody(maxBody) {}

  bool Answered() const { return FAnswered; }
  int32_t AnswerStatus() const { return FStatus; }
  const std::string& AnswerText() const { return FStatusText; }
  const std::string& AnswerBody() const { return FAnswerBody; }
  bool BodyTooLarge() const { return FBodyTooLarge; }

protected:
  void ProcessHttp(TvxConnectAction* connect) override {
    FAnswered = false;
    FBodyTooLarge = false;
    FAnswerBody.clear();
    const std::unique_ptr<TvxHttpOpenRequestAction> request = OpenHttpRequest(connect, FVerb);
    if (Terminated()) return;
    AddRequestHeaders(request.get());
    AddOwnHeaders(request->ResourceHandle());
    try {
      SendRequest(request.get(), [&] {
        TvxHttpSendRequestAction send(GetConnection(), SessionHandle(), request->ResourceHandle(), "",
                                      FBody.empty() ? nullptr : FBody.data(),
                                      static_cast<uint32_t>(FBody.size()));
        FireStep(send);
      });
    } catch (const EvxInternetError& e) {
      const TvxResourceInfo* const info = ResourceInfo();
      if (!info || !IsHttpStatus(info->StatusCode()) || e.ErrorCode() != info->StatusCode()) throw;
    }
    if (Terminated() || !ResourceInfo()) return;
    FStatus = ResourceInfo()->StatusCode();
    FStatusText = ResourceInfo()->StatusText();
    if (FReadBody && FStatus >= 200 && FStatus < 300) ReadBody(request->ResourceHandle());
    if (!Terminated()) FAnswered = true;
  }

  void ProcessFtp(TvxConnectAction*) override {
    throw EvxInternetError(EvxInternetError::GetErrorText(ERROR_INTERNET_UNRECOGNIZED_SCHEME),
                           static_cast<int32_t>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
  }

private:
  void AddOwnHeaders(HINTERNET request) {
    for (const std::string& line : FHeaders)
      if (!vxHttpAddRequestHeaders(request, line.c_str(), static_cast<uint32_t>(line.size()),
                                   HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
        throw EvxInternetError::CreateFromLastError();
  }

  void ReadBody(HINTERNET request) {
    std::vector<char> buffer(static_cast<size_t>(BatchSize() > 0 ? BatchSize() : 8192));
    TvxInternetReadFileAction reader(GetConnection(), SessionHandle(), request, buffer.data());
    while (!Terminated()) {
      reader.SetBytesToRead(static_cast<uint32_t>(buffer.size()));
      FireStep(reader);
      if (reader.BytesRead() == 0) break;
      // A listing that never ends must not take the memory with it: stop reading, and say why.
      if (FAnswerBody.size() + reader.BytesRead() > FMaxBody) {
        FBodyTooLarge = true;
        break;
      }
      FAnswerBody.append(buffer.data(), reader.BytesRead());
    }
  }

  const std::string FVerb;
  const std::vector<std::string> FHeaders;
  const std::string FBody;
  const bool FReadBody;
  const size_t FMaxBody;
  bool FAnswered = false;
  bool FBodyTooLarge = false;
  int32_t FStatus = 0;
  std::string FStatusText;
  std::string FAnswerBody;
};

} // namespace

struct TvxDavRemote::TRequest {
  TRequest(std::string verb, std::string url) : Verb(std::move(verb)), Url(std::move(url)) {}
  std::string Verb;
  std::string Url; // percent-encoded, without the account
  std::vector<std::string> Headers;
  std::string_view Body;
  bool ReadBody = false;
};

TvxDavRemote::TvxDavRemote(const std::string& destinationUrl) : Destination_(destinationUrl) {
  TvxUrlParser url;
  try {
    url.Parse(destinationUrl);
  } catch (const std::exception&) {
    return;
  }
  const TvxUrlType type = url.GetUrlType();
  const std::optional<std::string> path = DecodePath(url.UrlPath().empty() ? "/" : url.UrlPath());
  if ((type != utHttp && type != utHttps) || url.Host().empty() || !path || path->front() != '/') return;
  Origin_ = OriginOf(url);
  ServerPart_ = ServerPartOf(url);
  BasePath_ = *path;
  if (BasePath_.back() != '/') BasePath_ += '/';
  Valid_ = BasePath_ == "/" || IsPlainRelative(std::string_view(BasePath_).substr(1, BasePath_.size() - 2));
}

TvxDavRemote::~TvxDavRemote() = default;

std::string TvxDavRemote::UrlFor(std::string_view relativePath, bool collection) const {
  if (!Valid_) return "";
  if (relativePath.empty()) return collection ? ServerPart_ + EncodePath(BasePath_) : "";
  if (!IsPlainRelative(relativePath)) return "";
  const std::string url =
      ServerPart_ + EncodePath(BasePath_ + std::string(relativePath)) + (collection ? "/" : "");
  return IsBelowDestination(url) ? url : "";
}

bool TvxDavRemote::IsBelowDestination(const std::string& url) const {
  if (!Valid_) return false;
  TvxUrlParser parsed;
  try {
    parsed.Parse(url);
  } catch (const std::exception&) {
    return false;
  }
  if (OriginOf(parsed) != Origin_ || !parsed.Query().empty() || !parsed.Anchor().empty()) return false;
  const std::optional<std::string> path = DecodePath(parsed.UrlPath());
  if (!path || path->size() <= BasePath_.size() || !path->starts_with(BasePath_)) return false;
  std::string_view rest = std::string_view(*path).substr(BasePath_.size());
  if (rest.back() == '/') rest.remove_suffix(1);
  return IsPlainRelative(rest);
}

void TvxDavRemote::Stop() {
  const std::lock_guard<std::mutex> guard(Lock_);
  Stopped_ = true;
  if (Current_) Current_->Stop();
}

TvxDavResult TvxDavRemote::Run(const TRequest& request) {
  // The worker's URL carries the account (answered on 401) the destination was given with.
  TvxUrlParser target;
  target.Parse(Destination_);
  TvxUrlParser path;
  path.Parse(request.Url);
  target.SetUrlPath(path.UrlPath());
  target.SetQuery("");
  target.SetAnchor("");
  TvxDavThreader threader(target.BuildUrl(), request.Verb, request.Headers, request.Body, request.ReadBody,
                          MaxListingBytes_);
  if (Configure_) Configure_(threader);
  // The upload threads' settings free a thread when it ends; this one lives on this stack.
  threader.SetFreeOnTerminate(false);
  if (!RunToEnd(threader))
    return Outcome(doFailed, EvxInternetError::GetErrorText(ERROR_INTERNET_OPERATION_CANCELLED));
  if (!threader.Answered())
    return Outcome(doFailed, !threader.ErrorText().empty()
                                 ? threader.ErrorText()
                                 : EvxInternetError::GetErrorText(ERROR_INTERNET_OPERATION_CANCELLED));
  if (threader.BodyTooLarge()) {
    TvxDavResult result = Outcome(doFailed, "the listing is larger than " + std::to_string(MaxListingBytes_) +
                                                " bytes: it is not read");
    result.Status = threader.AnswerStatus();
    return result;
  }
  return JudgeAnswer(request, threader.AnswerStatus(), threader.AnswerText(), threader.AnswerBody());
}

bool TvxDavRemote::RunToEnd(TvxCustomThreader& threader) {
  {
    const std::lock_guard<std::mutex> guard(Lock_);
    if (Stopped_) return false;
    Current_ = &threader;
  }
  threader.Start();
  threader.WaitForEnd();
  const std::lock_guard<std::mutex> guard(Lock_);
  Current_ = nullptr;
  return true;
}

TvxDavResult TvxDavRemote::JudgeAnswer(const TRequest& request, int32_t status, const std::string& statusText,
                                       const std::string& body) {
  TvxDavResult result = Outcome(doFailed, StatusError(status, statusText));
  result.Status = status;
  // A multistatus to a DELETE or MOVE names members it could not handle: not done.
  const bool partly = status == 207 && !request.ReadBody;
  if (status >= 200 && status < 300 && !partly) {
    result.ErrorText.clear();
    result.Outcome = doDone;
    if (!request.ReadBody) return result;
    TvxDavListing listing = ParseDavMultistatus(body, request.Url);
    if (listing.IsMultistatus)
      result.Entries = std::move(listing.Entries);
    else
      result.Outcome = doCannotList;
  } else if (status == 404) {
    result.Outcome = doMissing;
  } else if (request.ReadBody && (status == 405 || status == 501)) {
    result.Outcome = doCannotList;
  }
  return result;
}

TvxDavResult TvxDavRemote::RunPropfind(std::string_view relativeFolder, std::string& folderUrl) {
  folderUrl = UrlFor(relativeFolder, true);
  if (folderUrl.empty()) return Outcome(doRefused, vxOutsideDestination);
  TRequest request{"PROPFIND", folderUrl};
  request.Headers = {"Depth: 1", "Content-Type: application/xml; charset=utf-8"};
  request.Body = vxPropfindBody;
  request.ReadBody = true;
  return Run(request);
}

TvxDavResult TvxDavRemote::List(std::string_view relativeFolder) {
  std::string url;
  return RunPropfind(relativeFolder, url);
}

TvxDavTree TvxDavRemote::ListTree() {
  TvxDavTree tree;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    TvxDavResult listed = List(folder);
    if (listed.Outcome == doCannotList && folder.empty()) {
      tree.CannotList = true;
      return tree;
    }
    if (listed.Outcome != doDone) {
      if (listed.Outcome != doMissing)
        tree.Errors.push_back((folder.empty() ? "/" : folder) + ": " + listed.ErrorText);
      continue;
    }
    for (const TvxRemoteEntry& entry : listed.Entries)
      if (entry.Kind == ekDir && IsPlainRemoteName(entry.Name))
        pending.push_back(folder.empty() ? entry.Name : folder + "/" + entry.Name);
    tree.Folders[folder].Entries = std::move(listed.Entries);
  }
  return tree;
}

TvxDavResult TvxDavRemote::DeleteFile(std::string_view relativePath) {
  const std::string url = UrlFor(relativePath, false);
  if (url.empty()) return Outcome(doRefused, vxOutsideDestination);
  return Run(TRequest{"DELETE", url});
}

TvxDavResult TvxDavRemote::DeleteFolder(std::string_view relativeFolder) {
  if (relativeFolder.empty()) return Outcome(doRefused, vxOutsideDestination);
  std::string url;
  TvxDavResult listed = RunPropfind(relativeFolder, url);
  if (listed.Outcome != doDone) {
    // Only a folder seen empty is deleted: without a listing there is no knowing what it holds.
    if (listed.Outcome == doCannotList) listed.Outcome = doFailed;
    return listed;
  }
  if (!listed.Entries.empty()) return Outcome(doFailed, vxFolderNotEmpty);
  // Some servers leave dot names out of a listing, and a DELETE takes the collection with all it
  // holds: only a listing that shows our own dot-named member proves there is nothing else.
  const std::string probe = UrlFor(std::string(relativeFolder) + "/" + std::string(vxDotProbe), true);
  const TvxDavResult made = Run(TRequest{"MKCOL", probe});
  if (!made.Ok()) return Outcome(doFailed, vxHidesDotNames);
  listed = RunPropfind(relativeFolder, url);
  const bool onlyProbe = listed.Ok() && listed.Entries.size() == 1 && listed.Entries[0].Name == vxDotProbe;
  if (onlyProbe) return Run(TRequest{"DELETE", url});
  Run(TRequest{"DELETE", probe});
  return Outcome(doFailed, listed.Ok() && !listed.Entries.empty() ? vxFolderNotEmpty : vxHidesDotNames);
}

TvxDavResult TvxDavRemote::MakeFolder(std::string_view relativeFolder) {
  const std::string url = relativeFolder.empty() ? "" : UrlFor(relativeFolder, true);
  if (url.empty()) return Outcome(doRefused, vxOutsideDestination);
  return Run(TRequest{"MKCOL", url});
}

TvxDavResult TvxDavRemote::Put(std::string_view relativePath, std::string_view content) {
  const std::string url = UrlFor(relativePath, false);
  if (url.empty()) return Outcome(doRefused, vxOutsideDestination);
  TRequest request{"PUT", url};
  request.Headers = {"Content-Type: application/octet-stream"};
  request.Body = content;
  return Run(request);
}

TvxDavResult TvxDavRemote::Move(std::string_view fromRelative, std::string_view toRelative) {
  const std::string from = UrlFor(fromRelative, false);
  const std::string to = UrlFor(toRelative, false);
  if (from.empty() || to.empty()) return Outcome(doRefused, vxOutsideDestination);
  TRequest request{"MOVE", from};
  request.Headers = {"Destination: " + to, "Overwrite: T"};
  TvxDavResult moved = Run(request);
  // A source gone missing is a failed rename, not a missing file.
  if (moved.Outcome == doMissing) moved.Outcome = doFailed;
  return moved;
}
