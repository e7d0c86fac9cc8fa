// The HTTP exchange of the worker thread: one request over the engine with its flags and header
// lines, recovery from certificate errors and forced retries, credentials after 401 and 407
// answers, the status check and what the response headers tell about the resource. The base
// thread uses it to learn a resource's information, the upload thread around its PUT or POST.

#include "transfer/vxDC.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/vxLastError.h"
#include "base/vxStream.h"
#include "base/vxSysUtils.h"
#include "http/vxCertificate.h"
#include "http/vxHttpAuth.h"
#include "http/vxHttpHeader.h"
#include "http/vxSspiTls.h"
#include "inet/vxInet.h"
#include "transfer/vxDavRemoteSide.h"
#include "transfer/vxWinInet.h"
#include "util/vxFtpUtils.h"
#include "util/vxHttpUtils.h"
#include "util/vxProxySettings.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

namespace {

constexpr int vxMaxSends = 4;         // sends of one request in the authentication loop
constexpr int vxMaxForcedRetries = 9; // the tenth forced retry in a row is raised
constexpr uint32_t vxStatusCodeQuery = HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_STATUS_CODE;
constexpr uint32_t vxErrorDialogFlags = FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                        FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                        FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
constexpr uint32_t vxCertContextLength = 20; // the size of the system's certificate-context record
constexpr int vxMaxRedirects = 5;            // same-origin 307/308 hops of one upload
// Why a run's atomic uploads fail once the server refused MOVE as a method.
constexpr const char* SvxHttpNoRename =
    "the server renames no file (MOVE refused: %s), so an upload to a temporary name cannot be finished";
// A one-call request holds its whole body in memory; above this the body is streamed instead.
constexpr int64_t vxSimpleRequestLimit = int64_t{16} << 20;

// An answer other than 2xx, with the Location it named (if any).
class EvxHttpStatusError : public EvxInternetError {
public:
  EvxHttpStatusError(const std::string& message, int32_t status, std::string location)
      : EvxInternetError(message, status), FLocation(std::move(location)) {}
  int32_t Status() const { return ErrorCode(); }
  const std::string& Location() const { return FLocation; }

private:
  std::string FLocation;
};

bool IsRedirect(int32_t status) {
  return status >= 300 && status < 400;
}

// A read refusal of an upload-only folder: the PUT went in, the target shows nothing.
bool IsReadRefusal(int32_t status) {
  return status == 403 || status == 405;
}

// The values of every line of that name, in order.
std::vector<std::string> HeaderLineValues(const TStringList& lines, const std::string& name) {
  std::vector<std::string> values;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines.Strings(i);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && SameText(Trim(line.substr(0, colon)), name))
      values.push_back(Trim(line.substr(colon + 1)));
  }
  return values;
}

std::string HeaderLineValue(const TStringList& lines, const std::string& name) {
  std::vector<std::string> values = HeaderLineValues(lines, name);
  return values.empty() ? "" : std::move(values.front());
}

// The target of a redirect when it stays on the scheme, host and port of current; "" otherwise.
std::string SameOriginTarget(const TvxUrlParser& current, const std::string& location) {
  if (location.empty()) return "";
  const std::string origin =
      LowerCase(current.Scheme()) + "://" + current.Host() + ":" + std::to_string(current.Port());
  std::string absolute = location;
  if (StartsText("//", location)) {
    absolute = LowerCase(current.Scheme()) + ":" + location;
  } else if (location.find("://") == std::string::npos) {
    std::string base = current.GetRequestUri();
    base = base.substr(0, base.find('?'));
    absolute = origin + (location.front() == '/' ? location : base.substr(0, base.rfind('/') + 1) + location);
  }
  TvxUrlParser target;
  try {
    target.Parse(absolute);
  } catch (const std::exception&) {
    return "";
  }
  if (!SameText(target.Scheme(), current.Scheme()) || !SameText(target.Host(), current.Host()) ||
      target.Port() != current.Port())
    return "";
  return absolute;
}

// The two-call query of a text level: the length first, then the text up to its first zero.
bool QueryInfoText(HINTERNET request, uint32_t level, std::string& text) {
  uint32_t length = 0;
  vxHttpQueryInfo(request, level, nullptr, &length, nullptr);
  if (length == 0) return false;
  std::string buffer(length, '\0');
  if (!vxHttpQueryInfo(request, level, buffer.data(), &length, nullptr)) return false;
  text = buffer.substr(0, buffer.find('\0'));
  return true;
}

// Lines at CR LF, CR or LF; a break at the end adds no empty line.
void SplitLines(const std::string& text, TStringList& lines) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.Add(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.Add(text.substr(start));
}

bool AnsweredBeforeBody(HINTERNET request) {
  uint32_t code = 0;
  uint32_t length = sizeof code;
  return vxHttpQueryInfo(request, vxStatusCodeQuery, &code, &length, nullptr);
}

bool BodySent(HINTERNET request) {
  uint32_t sent = 1;
  uint32_t length = sizeof sent;
  // An engine that cannot tell sent the body as it was asked to.
  return !vxInternetQueryOption(request, INTERNET_OPTION_HTTP_BODY_SENT, &sent, &length) || sent != 0;
}

void AddHeaderText(HINTERNET request, const std::string& text) {
  // A header the engine refuses is left out; the request goes on without it.
  vxHttpAddRequestHeaders(request, text.c_str(), static_cast<uint32_t>(text.size()),
                          HTTP_ADDREQ_FLAG_ADD_IF_NEW);
}

void SetTextOption(HINTERNET request, uint32_t option, const std::string& value) {
  if (value.empty()) return;
  vxInternetSetOption(request, option, const_cast<char*>(value.data()), static_cast<uint32_t>(value.size()));
}

// ---- The account of a request ------------------------------------------------------------------

// Scheme, host and port: what the servers' challenges are remembered under.
std::string ServerOf(const TvxUrlParser& url) {
  return LowerCase(url.Scheme()) + "://" + LowerCase(url.Host()) + ":" + std::to_string(url.Port());
}

// The URL's account on one request. A server that asked for it before in this run gets it with the
// first send, answered from its last challenge; until a server has taken the account, a request with
// a body asks for "100-continue", so a refusal costs no body.
class TRequestAccount {
public:
  TRequestAccount(const TvxUrlParser& url, const std::string& verb, const TStringList& ownHeaders)
      : FUrl(url), FVerb(verb), FServer(ServerOf(url)) {
    const bool ownAuthorization = HeaderLineValue(ownHeaders, "Authorization") != "";
    FUsable = !ownAuthorization && (!url.User().empty() || !url.Password().empty());
    FWithBody = SameText(verb, "PUT") || SameText(verb, "POST");
  }

  // Sets the request's Authorization and Expect lines for the next send; false when there is no
  // answer to give from what is known (the engine's own answer to a 401 is then the way).
  bool Prepare(HINTERNET request, bool refusedBefore) {
    if (!FUsable) return false;
    TStringList challenges;
    const bool known = TvxHttpAuthorization::KnownChallenges(FServer, challenges);
    std::string value;
    bool startsExchange = false;
    if (known && !challenges.Empty())
      TvxHttpAuthorization::Authorize(FUrl, FVerb, FUrl.User(), FUrl.Password(), challenges, this,
                                      startsExchange, value);
    Replace(request, "Authorization", value);
    // A Basic answer is settled once taken; a Digest one may meet a stale nonce at any time.
    const bool settled = known && (challenges.Empty() || startsExchange) && !refusedBefore;
    FContinue = FWithBody && !settled && !FWithoutContinue;
    Replace(request, "Expect", FContinue ? "100-continue" : "");
    return !value.empty();
  }

  // Whether the last send asked for "100-continue".
  bool AskedToContinue() const { return FContinue; }

  // The server refused the "Expect" line itself (417): the request and, unless it asks for the
  // account, the later ones to that server go without it.
  void GoWithoutContinue() {
    FWithoutContinue = true;
    TStringList challenges;
    if (!TvxHttpAuthorization::KnownChallenges(FServer, challenges))
      TvxHttpAuthorization::RememberChallenges(FServer, challenges);
  }

  // The server took the request: one it took without asking needs no account later either.
  void Accepted() {
    TStringList challenges;
    if (FUsable && !TvxHttpAuthorization::KnownChallenges(FServer, challenges))
      TvxHttpAuthorization::RememberChallenges(FServer, challenges);
  }

  // A 401: its Basic and Digest challenges are what the next sends to this server answer. The
  // connection-bound schemes (NTLM, Negotiate) cannot be answered ahead; the engine answers them.
  void Refused(const TStringList& responseLines) {
    if (!FUsable) return;
    TStringList challenges;
    for (const std::string& value : HeaderLineValues(responseLines, "WWW-Authenticate")) {
      const std::string scheme = value.substr(0, value.find_first_of(" ,"));
      if (SameText(scheme, "Basic") || SameText(scheme, "Digest")) challenges.Add(value);
    }
    if (!challenges.Empty()) TvxHttpAuthorization::RememberChallenges(FServer, challenges);
  }

private:
  // Replacing with an empty value removes the line.
  static void Replace(HINTERNET request, const std::string& name, const std::string& value) {
    const std::string line = name + ": " + value;
    vxHttpAddRequestHeaders(request, line.c_str(), static_cast<uint32_t>(line.size()),
                            HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
  }

  const TvxUrlParser& FUrl;
  const std::string FVerb;
  const std::string FServer;
  bool FUsable = false;
  bool FWithBody = false;
  bool FContinue = false;        // the last send asked for "100-continue"
  bool FWithoutContinue = false; // the server refused that
};

// ---- Dates the servers send -------------------------------------------------------------------

int MonthNumber(const char* name) {
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (SameText(name, Months[i])) return i + 1;
  return 0;
}

int FullYear(int year) {
  if (year >= 100) return year;
  return year > 10 ? 1900 + year : 2000 + year;
}

bool EncodeGmt(int year, int month, int day, int hour, int minute, int second, TvxDateTime& result) {
  TvxDateTime date = 0, time = 0;
  if (month == 0 || !TryEncodeDate(FullYear(year), month, day, date) ||
      !TryEncodeTime(hour, minute, second, 0, time))
    return false;
  // Local time by the offset in force at that date, as for the other header dates.
  result = UtcToLocal(date + time);
  return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ParseRfc850Date(const std::string& text, TvxDateTime& result) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {};
  char zone[8] = {};
  if (std::sscanf(text.c_str() + comma + 1, " %2d-%3[A-Za-z]-%4d %2d:%2d:%2d %7s", &day, month, &year, &hour,
                  &minute, &second, zone) != 7 ||
      !SameText(zone, "GMT"))
    return false;
  return EncodeGmt(year, MonthNumber(month), day, hour, minute, second, result);
}

// "Sun Nov  6 08:49:37 1994"
bool ParseAsctimeDate(const std::string& text, TvxDateTime& result) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char weekday[4] = {};
  char month[4] = {};
  if (std::sscanf(text.c_str(), " %3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d", weekday, month, &day, &hour,
                  &minute, &second, &year) != 7)
    return false;
  return EncodeGmt(year, MonthNumber(month), day, hour, minute, second, result);
}

// A header date in any of the three forms HTTP allows. A date that cannot be read must not fail
// the transfer it describes: false then, and the caller keeps the date it has.
bool ParseHeaderDate(const std::string& text, TvxDateTime& result) {
  try {
    const TvxDateTime date = ParseHttpDate(text);
    if (date != 0) {
      result = date;
      return true;
    }
  } catch (const std::exception&) {
    // Not the RFC 1123 form, or not a date at all.
  }
  return ParseRfc850Date(text, result) || ParseAsctimeDate(text, result);
}

} // namespace

// ---- Request set-up -----------------------------------------------------------------------

uint32_t TvxCustomThreader::RequestFlags() {
  uint32_t flags = INTERNET_FLAG_RELOAD;
  if (FKeepConnection) flags |= INTERNET_FLAG_KEEP_CONNECTION;
  if (SchemeInfo().Secure) flags |= INTERNET_FLAG_SECURE;
  return flags;
}

std::unique_ptr<TvxHttpOpenRequestAction> TvxCustomThreader::OpenHttpRequest(TvxConnectAction* connect,
                                                                             const std::string& verb) {
  auto request = std::make_unique<TvxHttpOpenRequestAction>(
      GetConnection(), FSessionHandle, connect->ResourceHandle(), verb, FUrlParser->GetRequestUri(), "", "",
      nullptr, RequestFlags());
  FireStep(*request);
  return request;
}

void TvxCustomThreader::AddRequestHeaders(TvxHttpOpenRequestAction* request) {
  const HINTERNET handle = request->ResourceHandle();
  if (!FRequestHeaderLines->Empty()) {
    std::string text;
    for (int i = 0; i < FRequestHeaderLines->Count(); ++i)
      text += (i ? "\r\n" : "") + FRequestHeaderLines->Strings(i);
    text = Trim(text);
    if (!text.empty()) AddHeaderText(handle, text);
  }

  const TvxHttpProxySettings& proxy = *FHttpProxySettings;
  if (proxy.AuthorizationType() != atBasic || (proxy.UserName().empty() && proxy.Password().empty())) return;
  // The proxy account is for the proxy: a request that goes straight to the server carries none.
  if (GetProxyString().empty() || BypassesProxy(FUrlParser->Host(), FProxyBypass)) return;
  if (FUrlParser->GetUrlType() == utHttps) {
    // A header added to an HTTPS request travels inside the tunnel to the server, not to the
    // proxy: the proxy account goes by the request's proxy options instead (SendRequest answers
    // the proxy's 407 with them).
    SetProxyCredentials(request);
    return;
  }
  TStringList challenges;
  challenges.Add("Basic");
  bool startsExchange = false;
  std::string value;
  if (TvxHttpAuthorization::Authorize(*FUrlParser, "", proxy.UserName(), proxy.Password(), challenges, this,
                                      startsExchange, value))
    AddHeaderText(handle, "Proxy-Authorization: " + value);
}

// ---- Sending --------------------------------------------------------------------------------

void TvxCustomThreader::SendRequest(TvxHttpOpenRequestAction* request, const TSendStep& send) {
  const bool httpsBasicProxy =
      FHttpProxySettings->AuthorizationType() == atBasic && FUrlParser->GetUrlType() == utHttps &&
      !(FHttpProxySettings->UserName().empty() && FHttpProxySettings->Password().empty());
  TRequestAccount account(*FUrlParser, request->Verb(), *FRequestHeaderLines);
  bool refused = false; // a 401 came: the account is not settled
  for (int attempt = 1;; ++attempt) {
    // Answered here, the engine is given no account: it would answer a second time.
    const bool answered = !FUseInternetErrorDialog && account.Prepare(request->ResourceHandle(), refused);
    if (refused && !answered && !FUseInternetErrorDialog) SetServerCredentials(request);
    SendWithRecovery(request->ResourceHandle(), send);
    try {
      CheckResponseStatus(request);
      account.Accepted();
      return;
    } catch (...) {
      const int32_t status = ResourceInfo() ? ResourceInfo()->StatusCode() : 0;
      // A refused answer on the last send, or one nobody may answer, stands: the request did not
      // get through, so it is raised rather than passed on as a response.
      bool again = false;
      if (attempt < vxMaxSends && status == 417 && account.AskedToContinue()) {
        // A server that takes no "Expect" gets the request again without it.
        account.GoWithoutContinue();
        again = true;
      } else if (attempt < vxMaxSends && (status == 401 || status == 407)) {
        if (FUseInternetErrorDialog) {
          again = HandleRequestError(request->ResourceHandle(), 0);
        } else if (status == 401) {
          account.Refused(*FResponseHeaderLines);
          refused = true;
          again = true;
        } else if (FHttpProxySettings->AuthorizationType() == atAutoDetect || httpsBasicProxy) {
          SetProxyCredentials(request);
          again = true;
        }
      }
      if (!again) throw;
    }
    if (Terminated()) return;
  }
}

void TvxCustomThreader::SendWithRecovery(HINTERNET handle, const TSendStep& send) {
  int32_t last = 0;
  int forced = 0;
  for (;;) {
    try {
      send();
      return;
    } catch (const EvxTimeoutInternetError&) {
      throw;
    } catch (const EvxInternetError& e) {
      const int32_t code = e.ErrorCode();
      if (code == static_cast<int32_t>(ERROR_INTERNET_FORCE_RETRY)) {
        if (++forced > vxMaxForcedRetries) throw;
        continue;
      }
      forced = 0;
      if (code == last) throw; // the same error right after its repair
      last = code;
      if (!HandleRequestError(handle, static_cast<uint32_t>(code), e.Message())) throw;
    }
  }
}

bool TvxCustomThreader::HandleRequestError(HINTERNET handle, uint32_t code, const std::string& text) {
  // The question names the key, which only the failure's text carries: it is no error dialog's.
  if (code == ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN) return AskHostKey(text);
  if (FUseInternetErrorDialog) {
    // There is no system dialog: the application's hook asks the user; without one the engine's
    // own answer stands (a cancelled dialog unless the application installed one there).
    uint32_t result = ERROR_CANCELLED;
    if (OnInternetErrorDialog)
      RaiseEvent([&] { result = OnInternetErrorDialog(this, handle, code); });
    else
      result = vxInternetErrorDlg(nullptr, handle, code, vxErrorDialogFlags, nullptr);
    return result != ERROR_CANCELLED;
  }
  switch (code) {
  case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
  case ERROR_INTERNET_SEC_CERT_CN_INVALID:
  case ERROR_INTERNET_INVALID_CA:
  // The engine checks revocation and key usage as well; without these the flags that ignore
  // them could never take effect. Without its flag the same error comes back and is raised.
  case ERROR_INTERNET_SEC_CERT_REVOKED:
  case ERROR_INTERNET_SEC_CERT_REV_FAILED:
  case ERROR_INTERNET_SEC_CERT_ERRORS:
    ApplyCertificateFlags(handle);
    return true;
  case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
    SetClientCertificate(handle);
    return true;
  default:
    return false;
  }
}

void TvxCustomThreader::ApplyCertificateFlags(HINTERNET handle) {
  if (!SchemeInfo().Secure && FtpTlsMode() == FTP_TLS_NONE) return;
  uint32_t flags = 0;
  uint32_t length = sizeof flags;
  if (!vxInternetQueryOption(handle, INTERNET_OPTION_SECURITY_FLAGS, &flags, &length))
    throw EvxInternetError::CreateFromLastError();
  flags |= CertificateFlagsToSecurityFlags(FCertificateFlags);
  if (!vxInternetSetOption(handle, INTERNET_OPTION_SECURITY_FLAGS, &flags, length))
    throw EvxInternetError::CreateFromLastError();
}

void TvxCustomThreader::SetClientCertificate(HINTERNET handle) {
  FCertificate = nullptr;
  FCertificateHandled = false;
  {
    TvxCertificateList extra(false);
    if (OnGetCertificate)
      RaiseEvent([&] { OnGetCertificate(this, FCertificate, &extra, FCertificateHandled); });
  }
  // Handled without a certificate: nothing is set, and the same error comes back and is raised.
  if (!FCertificateHandled || !FCertificate || !FCertificate->CertContext()) return;
  if (!vxInternetSetOption(handle, INTERNET_OPTION_CLIENT_CERT_CONTEXT, FCertificate->CertContext(),
                           vxCertContextLength))
    throw EvxInternetError::CreateFromLastError();
}

void TvxCustomThreader::SetServerCredentials(TvxHttpOpenRequestAction* request) {
  SetTextOption(request->ResourceHandle(), INTERNET_OPTION_USERNAME, FUrlParser->User());
  SetTextOption(request->ResourceHandle(), INTERNET_OPTION_PASSWORD, FUrlParser->Password());
}

void TvxCustomThreader::SetProxyCredentials(TvxHttpOpenRequestAction* request) {
  SetTextOption(request->ResourceHandle(), INTERNET_OPTION_PROXY_USERNAME, FHttpProxySettings->UserName());
  SetTextOption(request->ResourceHandle(), INTERNET_OPTION_PROXY_PASSWORD, FHttpProxySettings->Password());
}

void TvxCustomThreader::SetFtpProxyCredentials() {
  SetTextOption(FSessionHandle, INTERNET_OPTION_PROXY_USERNAME, FFtpProxySettings->UserName());
  SetTextOption(FSessionHandle, INTERNET_OPTION_PROXY_PASSWORD, FFtpProxySettings->Password());
}

// ---- The response ---------------------------------------------------------------------------

void TvxCustomThreader::CheckResponseStatus(TvxHttpOpenRequestAction* request) {
  ReadResponseHeaders(request);
  uint32_t code = 0;
  uint32_t length = sizeof code;
  uint32_t index = 0;
  if (!vxHttpQueryInfo(request->ResourceHandle(), vxStatusCodeQuery, &code, &length, &index)) {
    SetError("", "Status Code", 0);
    return;
  }
  EnsureResourceInfo();
  const auto status = static_cast<int32_t>(code);
  ResourceInfo()->SetStatus(status, QueryStatusText(request));
  // Only a 2xx answer did what was asked; a redirect or "not modified" stored nothing.
  if (status >= 200 && status < 300) return;
  const std::string location = HeaderLineValue(*FResponseHeaderLines, "Location");
  const std::string message =
      IsRedirect(status) && !location.empty()
          ? Format(SvxHttpRedirectNotFollowed, status, UrlWithoutPassword(location).c_str())
          : Format(SvxHttpResourceAccessError, status);
  throw EvxHttpStatusError(message, status, location);
}

void TvxCustomThreader::ReadResponseHeaders(TvxHttpOpenRequestAction* request) {
  FResponseHeaderLines->Clear();
  std::string text;
  if (QueryInfoText(request->ResourceHandle(), HTTP_QUERY_RAW_HEADERS_CRLF, text)) {
    FResponseHeaderLines->BeginUpdate();
    SplitLines(text, *FResponseHeaderLines);
    FResponseHeaderLines->EndUpdate();
  }
}

std::string TvxCustomThreader::QueryStatusText(TvxHttpOpenRequestAction* request) {
  std::string text;
  return QueryInfoText(request->ResourceHandle(), HTTP_QUERY_STATUS_TEXT, text) ? text : std::string();
}

void TvxCustomThreader::ReadResponseInfo(TvxHttpOpenRequestAction* request) {
  TvxHttpResponseHeader header;
  header.ParseHeader(*FResponseHeaderLines);

  // "Content-Length: 0" is a known empty body; no length at all leaves the size unknown.
  const int64_t length = StrToInt64Def(Trim(header.ContentLength()), -1);
  if (length >= 0) {
    EnsureResourceInfo();
    ResourceInfo()->SetSize(length);
  }

  const std::string& dateText = !header.LastModified().empty() ? header.LastModified() : header.Date();
  if (!dateText.empty()) {
    EnsureResourceInfo();
    TvxDateTime date = 0;
    if (ParseHeaderDate(dateText, date)) ResourceInfo()->SetDate(date);
  } else if (ResourceInfo() && !SameText(header.AcceptRanges(), "bytes")) {
    ResourceInfo()->ClearSize();
  }

  if (!header.ContentType().empty()) {
    EnsureResourceInfo();
    ResourceInfo()->SetContentType(header.ContentType());
  } else if (ResourceInfo()) {
    ResourceInfo()->ClearSize();
  }

  if (!header.ContentDisposition().empty()) {
    EnsureResourceInfo();
    ResourceInfo()->SetContentDisposition(header.ContentDisposition());
  }
  if (LowerCase(header.ContentEncoding()).find("gzip") != std::string::npos) {
    EnsureResourceInfo();
    ResourceInfo()->SetCompressed(true);
  }

  if (ResourceInfo() && ResourceInfo()->Size() > 0) {
    int32_t high = 0;
    if (vxInternetSetFilePointer(request->ResourceHandle(), 0, &high, FILE_END, 0) !=
        INVALID_SET_FILE_POINTER)
      ResourceInfo()->SetAllowsRandomAccess(true);
  }
}

void TvxCustomThreader::GetHttpResourceInfo(TvxConnectAction* connect) {
  // The request is freed here whatever KeepConnection says; its body is never read.
  const std::unique_ptr<TvxHttpOpenRequestAction> request = OpenHttpRequest(connect, "GET");
  AddRequestHeaders(request.get());
  SendRequest(request.get(), [&] {
    TvxHttpSendRequestAction send(GetConnection(), FSessionHandle, request->ResourceHandle(), "", nullptr, 0);
    FireStep(send);
  });
  if (!Terminated()) ReadResponseInfo(request.get());
}

// ---- The HTTP upload --------------------------------------------------------------------------

void TvxUploadThreader::ProcessHttp(TvxConnectAction* connect) {
  if (FMakeFolderOnly) throw EvxInternetError(Format(SvxRemoteFolderNotMade, URL().c_str()), 0);
  PrepareUpload();
  // A followed redirect retargets this attempt only; the next one starts from the item's URL.
  TvxUrlParser& url = UrlParser();
  const std::string itemPath = url.UrlPath();
  const TAtScopeExit restore([&url, &itemPath, query = url.Query()] {
    url.SetUrlPath(itemPath);
    url.SetQuery(query);
  });
  const std::string path = url.GetDecodedUrlPath();
  // A POST stores no resource under the URL, so nothing is there to move.
  const bool viaTemporary = !FTemporaryName.empty() && SameText(FRequestMethod, "PUT");
  if (viaTemporary) {
    FailIfRenameRefused();
    url.SetUrlPath(ExtractRemoteDir(url.UrlPath()) + TvxUrlSegmentEncoder::EncodeSegment(FTemporaryName));
  }
  // A POST names a handler, not a place in a tree of collections.
  if (FMakeRemoteCollections && SameText(FRequestMethod, "PUT")) CreateRemoteDirs(connect);
  if (Terminated()) return;
  for (int hop = 0;; ++hop) {
    try {
      SendUpload(connect);
      break;
    } catch (const EvxHttpStatusError& e) {
      if (!FollowRedirect(e.Status(), e.Location(), hop)) throw;
    }
    if (Terminated()) return;
  }
  if (Terminated()) return;
  // What was stored is learnt by a "GET" of the same target; other methods do not store a
  // resource at the URL.
  if (SameText(FRequestMethod, "PUT")) ReadBackUpload(connect);
  if (!viaTemporary || Terminated()) return;
  TvxDavRemoteSide side(FolderUrl(itemPath), *this, [this] { return Terminated(); });
  try {
    FinishPublishedFile(side, url.GetDecodedUrlPath(), path);
  } catch (const EvxInternetError& e) {
    // A MOVE refused as a method is refused for every file: the run learns it here, once.
    const int32_t code = e.ErrorCode();
    if (!FPublishRunState || (code != 405 && code != 501)) throw;
    FPublishRunState->SetRenameRefused(Format(SvxHttpNoRename, e.Message().c_str()), code);
    FailIfRenameRefused();
  }
}

void TvxUploadThreader::FailIfRenameRefused() {
  std::string reason;
  int32_t code = 0;
  if (!FPublishRunState || !FPublishRunState->RenameRefused(reason, code)) return;
  FFailureFinal = true; // no attempt can change what the server offers
  throw EvxInternetError(reason, code);
}

bool TvxUploadThreader::MakeCollection(TvxConnectAction* connect, const std::string& dir) {
  // The request goes to the collection, and so does its Digest answer: the URL is moved there
  // for this request only.
  TvxUrlParser& url = UrlParser();
  const TAtScopeExit restore([&url, path = url.UrlPath(), query = url.Query()] {
    url.SetUrlPath(path);
    url.SetQuery(query);
  });
  std::string encoded;
  for (size_t from = 1; from <= dir.size();) {
    const size_t slash = std::min(dir.find('/', from), dir.size());
    encoded += "/" + TvxUrlSegmentEncoder::EncodeSegment(dir.substr(from, slash - from));
    from = slash + 1;
  }
  url.SetUrlPath(encoded + "/");
  url.SetQuery("");
  const std::unique_ptr<TvxHttpOpenRequestAction> request = OpenHttpRequest(connect, "MKCOL");
  AddRequestHeaders(request.get());
  try {
    SendRequest(request.get(), [&] {
      TvxHttpSendRequestAction send(GetConnection(), SessionHandle(), request->ResourceHandle(), "", nullptr,
                                    0);
      FireStep(send);
    });
  } catch (const EvxHttpStatusError& e) {
    // 405: there already (or the server makes none, and the upload's answer will say so); 409: a
    // collection above is missing.
    return e.Status() == 405;
  }
  return !Terminated();
}

std::string TvxUploadThreader::FolderUrl(const std::string& encodedPath) {
  TvxUrlParser folder;
  folder.Assign(UrlParser());
  folder.SetUrlPath(ExtractRemoteDir(encodedPath));
  folder.SetQuery("");
  folder.SetAnchor("");
  return folder.BuildUrl();
}

void TvxUploadThreader::SendUpload(TvxConnectAction* connect) {
  const std::unique_ptr<TvxHttpOpenRequestAction> request = OpenHttpRequest(connect, FRequestMethod);
  if (Terminated()) return;
  AddRequestHeaders(request.get());
  SendRequest(request.get(), [&] {
    // Large bodies stream whatever was asked: one call would hold the whole file in memory.
    if (FUseSimpleRequest && FStreamSize <= vxSimpleRequestLimit)
      SendSimple(request.get(), "", DataStream());
    else
      // The bytes WriteData sends, also when the item's own resource information is used.
      SendStreamed(request.get(), "", FStreamSize);
  });
  if (Terminated()) return;
  ReadResponseBody(request.get());
}

// A 307 or 308 keeps method and body; it is followed when it stays on the same scheme, host and
// port (the account and the body go nowhere else). Any other redirect fails the upload.
bool TvxUploadThreader::FollowRedirect(int32_t status, const std::string& location, int hop) {
  if ((status != 307 && status != 308) || hop >= vxMaxRedirects) return false;
  const std::string target = SameOriginTarget(UrlParser(), location);
  if (target.empty()) return false;
  TvxUrlParser parsed;
  parsed.Parse(target);
  UrlParser().SetUrlPath(parsed.UrlPath());
  UrlParser().SetQuery(parsed.Query());
  PrepareUpload();
  return true;
}

void TvxUploadThreader::ReadBackUpload(TvxConnectAction* connect) {
  try {
    TvxCustomThreader::ProcessHttp(connect);
  } catch (const EvxHttpStatusError& e) {
    if (!IsReadRefusal(e.Status())) throw;
    // The folder takes uploads but shows nothing: the PUT's 2xx is all there is to know, and the
    // information is the local file's.
    PrepareUpload();
    if (!Terminated() && OnGetResourceInfo) RaiseEvent([&] { OnGetResourceInfo(this, ResourceInfo()); });
    return;
  }
  CheckStoredSize();
}

void TvxUploadThreader::SendStreamed(TvxHttpOpenRequestAction* request, const std::string& headers,
                                     int64_t total) {
  INTERNET_BUFFERSA buffers;
  buffers.dwStructSize = 40;
  // The record holds 32 bits of length; a longer body announces its length as a header line, which
  // the engine takes over the record.
  const std::string sendHeaders = total > int64_t{0xFFFFFFFF} ? (headers.empty() ? "" : headers + "\r\n") +
                                                                    "Content-Length: " + std::to_string(total)
                                                              : headers;
  buffers.lpcszHeader = sendHeaders.empty() ? nullptr : sendHeaders.c_str();
  buffers.dwHeadersLength = static_cast<uint32_t>(sendHeaders.size());
  buffers.dwBufferTotal = static_cast<uint32_t>(total);

  TvxInternetConnection* const connection = GetConnection();
  TvxHttpSendRequestExAction sendEx(connection, SessionHandle(), request->ResourceHandle(), &buffers, nullptr,
                                    HSR_INITIATE);
  TvxHttpEndRequestAction end(connection, SessionHandle(), request->ResourceHandle(), nullptr, HSR_INITIATE);
  TvxRequestParameters parameters;
  parameters.SendEx = &sendEx;
  parameters.End = &end;
  parameters.Request = request;
  SendWithRecovery(request->ResourceHandle(), [&] {
    FireStep(*parameters.SendEx);
    // A server that refused the request before its body (after "Expect: 100-continue") gets none:
    // no byte of it is sent or counted.
    if (!Terminated() && !AnsweredBeforeBody(request->ResourceHandle())) WriteData(parameters.Request);
    if (!Terminated()) FireStep(*parameters.End);
  });
}

void TvxUploadThreader::SendSimple(TvxHttpOpenRequestAction* request, const std::string& headers,
                                   TStream* stream) {
  FCurrentDataSize = static_cast<int32_t>(stream->Size());
  FBytesProceed = FCurrentDataSize;
  FCurrentData = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(FCurrentDataSize) + 1);
  FCurrentData[static_cast<size_t>(FCurrentDataSize)] = 0; // all else is read into
  struct TFreeBuffer {
    std::unique_ptr<uint8_t[]>& Data;
    ~TFreeBuffer() { Data.reset(); }
  } freeBuffer{FCurrentData};
  stream->Seek(0, soBeginning);
  stream->ReadBuffer(FCurrentData.get(), FCurrentDataSize);

  TvxHttpSendRequestAction send(GetConnection(), SessionHandle(), request->ResourceHandle(), headers,
                                FCurrentData.get(), static_cast<uint32_t>(FCurrentDataSize));
  SendWithRecovery(request->ResourceHandle(), [&] {
    FireStep(send);
    // Counted only when it went: a refusal before the body (after "100-continue") took none of it.
    if (BodySent(request->ResourceHandle()))
      RaiseDataItemProceed(FBytesProceed, FCurrentData.get(), FCurrentDataSize);
  });
}

void TvxUploadThreader::ReadResponseBody(TvxHttpOpenRequestAction* request) {
  if (!FResponseStream || Terminated()) return;
  // Each attempt's answer replaces the one before, after what the stream held at the start.
  if (FResponseStart < 0) FResponseStart = FResponseStream->Position();
  FResponseStream->SetSize(FResponseStart);
  FResponseStream->Seek(FResponseStart, soBeginning);
  const int32_t batch = BatchSize() > 0 ? BatchSize() : 1;
  // Not zeroed: only the bytes each read reports are used, and the answer is mostly far smaller
  // than a block.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(batch));
  TvxInternetReadFileAction reader(GetConnection(), SessionHandle(), request->ResourceHandle(), buffer.get());
  do {
    reader.SetBytesToRead(static_cast<uint32_t>(batch));
    FireStep(reader);
    if (reader.BytesRead() == 0) break;
    FResponseStream->WriteBuffer(buffer.get(), static_cast<int32_t>(reader.BytesRead()));
  } while (!Terminated());
}
