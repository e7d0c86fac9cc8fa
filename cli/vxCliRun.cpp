#include "cli/vxCliRun.h"
#include "cli/vxCliAccount.h"
#include "cli/vxCliProgressLine.h"
#include "cli/vxCliPrompt.h"
#include "cli/vxJsonLog.h"
#include "util/vxProgress.h"

#include "base/vxMessages.h"
#include "base/vxSysUtils.h"
#include "inet/vxAwsConfig.h"
#include "inet/vxInetRateShare.h"
#include "inet/vxInetTrace.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxMultiUploader.h"
#include "transfer/vxSchemes.h"
#include "transfer/vxWinInet.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

const std::string kPublished = "published";
const std::string kStopped = "stopped";
const std::string kFailed = "failed";

// The word the summary and the JSON log use for an item's final status.
std::string StatusWord(TvxProcessStatus status) {
  switch (status) {
  case psSuccess:
  case psErrors:
    return kPublished;
  case psTerminated:
    return kStopped;
  case psFailed:
    return kFailed;
  default:
    return "not started";
  }
}

// What the user can do about a server that is not trusted; "" for other failures.
std::string TrustHint(int32_t code) {
  switch (static_cast<uint32_t>(code)) {
  case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
  case ERROR_INTERNET_SEC_CERT_CN_INVALID:
  case ERROR_INTERNET_INVALID_CA:
    return " (trust a private CA with --ca-file FILE, or accept this certificate with "
           "--insecure-accept-certificate)";
  case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
    return " (give one with --cert FILE and --key FILE)";
  case ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN:
    return " (compare the fingerprint with the one the server's administrator gives, then add it with "
           "--accept-new-host-key)";
  case ERROR_INTERNET_SSH_HOST_KEY_CHANGED:
    return " (if the key was changed on purpose, remove the host's old line from the known hosts file)";
  default:
    return "";
  }
}

// Overwrites a secret when the run ends, so that it does not linger in freed memory.
class TWipeAtEnd {
public:
  explicit TWipeAtEnd(std::string& secret) : FSecret(secret) {}
  ~TWipeAtEnd() {
    volatile char* p = FSecret.data();
    for (size_t i = 0; i < FSecret.size(); ++i)
      p[i] = 0;
    FSecret.clear();
  }
  TWipeAtEnd(const TWipeAtEnd&) = delete;
  TWipeAtEnd& operator=(const TWipeAtEnd&) = delete;

private:
  std::string& FSecret;
};

// What the run knows of one item while it runs: made when the item starts, gone at its end.
struct TFileState {
  int64_t Bytes = 0; // sent, over all attempts
  Clock::time_point Started = Clock::now();
};

// The bytes a URL's path escapes stand for: remote names are built from local names segment by segment.
std::string PercentDecoded(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto hex = [&](size_t at) { return std::isxdigit(static_cast<unsigned char>(text[at])) != 0; };
    if (text[i] == '%' && i + 2 < text.size() && hex(i + 1) && hex(i + 2)) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// Which options only one kind of destination takes; given for another they are a mistake of usage.
struct TSchemeBoundOption {
  const char* Name;
  bool (*Given)(const TvxCliOptions&);
  bool ForSsh; // true: sftp:// only; false: anything but sftp://
};
const TSchemeBoundOption kSchemeBoundOptions[] = {
    {"--identity", [](const TvxCliOptions& o) { return !o.Identity.empty(); }, true},
    {"--known-hosts", [](const TvxCliOptions& o) { return !o.KnownHosts.empty(); }, true},
    {"--accept-new-host-key", [](const TvxCliOptions& o) { return o.AcceptNewHostKey; }, true},
    {"--ca-file", [](const TvxCliOptions& o) { return !o.CaFile.empty(); }, false},
    {"--insecure-accept-certificate", [](const TvxCliOptions& o) { return o.AcceptCertificate; }, false},
};

// The protocol log of one run: each connection numbered in the order it first spoke, each line
// prefixed with it. The engine masks passwords and Authorization values; the account's password is
// masked again wherever else it might show.
class TDebugLog {
public:
  TDebugLog(std::ostream& out, std::string password) : FOut(out), FPassword(std::move(password)) {
    vxSetInetTraceSink([this](char direction, const void* connection, const std::string& text) {
      Write(direction, connection, text);
    });
  }
  ~TDebugLog() { vxSetInetTraceSink(nullptr); } // waits for a call under way
  TDebugLog(const TDebugLog&) = delete;
  TDebugLog& operator=(const TDebugLog&) = delete;

private:
  void Write(char direction, const void* connection, std::string text) {
    if (FPassword.size() >= 3)
      for (size_t at = text.find(FPassword); at != std::string::npos; at = text.find(FPassword, at))
        text.replace(at, FPassword.size(), "****");
    const int number = FNumbers.try_emplace(connection, static_cast<int>(FNumbers.size()) + 1).first->second;
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(from, end - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FOut << "[" << number << "] " << direction << " " << line << "\n";
      from = end + 1;
    }
    FOut.flush();
  }

  std::ostream& FOut;
  const std::string FPassword;
  std::map<const void*, int> FNumbers; // called one at a time, under the engine's trace lock
};

class TPublishRun {
public:
  TPublishRun(const TvxCliOptions& options, std::ostream& out, std::ostream& err, TvxStopSwitch& stopSwitch)
      : O(options), Out(out), Err(err), StopSwitch(stopSwitch) {}

  int Run();

private:
  bool CheckDestination(TvxUrlParser& parser);
  bool ResolveStoreAccount();
  // The --include, --exclude and --exclude-from patterns in order; false when a file cannot be read.
  bool ReadPatterns();
  // On a terminal, asks for the password no source gave; false when interrupted meanwhile.
  bool AskForPassword(const TvxUrlParser& parser);
  void Configure();
  void KeepAConnectionPerUpload();
  void ConfigureSecurity();
  // size: what the walk found, -1 when unknown.
  void PrepareItem(TvxUploadItem* item, int64_t size, bool& canProceed);
  TvxFileRecord RecordOf(TvxInternetItem* item) const;
  // The local path a destination URL below the run's URL stands for ("" when it is not below it).
  std::string LocalOf(const std::string& url) const;
  void DryRunLine(const std::string& path, const std::string& line);
  void PrintDryRun();
  void LogNotTried();
  void LogSummary(int status);
  void Completed(TvxInternetItem* item);
  void Reported(TvxPublishReport kind, const std::string& url, const std::string& text);
  void SecurityNotice(TvxInternetItem* item, const std::string& text);
  void WaitForRun();
  void DrawProgress(bool final);
  void PrintSummary();
  // The run was cut short before any file could be published: a login refused, a server not reached.
  bool NothingCouldStart() const;
  int ExitStatus() const;

  const TvxCliOptions& O;
  std::ostream& Out;
  std::ostream& Err;
  TvxStopSwitch& StopSwitch;
  TvxCliAccount Account;
  std::string StoreToken;  // an object store's session token (a secret)
  std::string StoreRegion; // an object store's region, as given or as the AWS configuration says
  std::vector<TvxFilterPattern> Patterns;
  std::string KeyPassphrase; // of an encrypted SSH key
  TvxMultiUploader Uploader{nullptr};
  std::unique_ptr<TvxJsonLog> Log;
  std::unique_ptr<std::ofstream> DebugFile;
  std::unique_ptr<TDebugLog> Debug;
  TvxProgress Progress;
  std::map<TvxInternetItem*, TFileState> Files;
  std::map<TvxInternetItem*, int64_t> Waiting; // planned and not finished, with the file's size
  std::vector<std::pair<std::string, std::string>> DryRunLines; // by local path, printed sorted
  bool DestinationUnlisted = false; // comparing was asked for and the destination could not be listed
  std::vector<std::string> Failures;
  std::set<std::string> Notices; // each security warning is said once
  bool NoSecureChannel = false;  // an item failed because TLS could not start
  int64_t Published = 0, Failed = 0, Stopped = 0, Planned = 0, Unchanged = 0, Deleted = 0;
  bool StopRequested = false;
  bool ShowProgress = false;
  Clock::time_point Start = Clock::now();
};

bool TPublishRun::CheckDestination(TvxUrlParser& parser) {
  // Without "scheme://" the parser would take the text for an http:// URL and each file would fail alone.
  const size_t schemeEnd = O.Url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0 || O.Url.find('/') < schemeEnd) {
    Err << "vxpublish: the destination \"" << UrlWithoutPassword(O.Url)
        << "\" is no URL: write SCHEME://SERVER/PATH with " << vxSchemeListText() << "\n";
    return false;
  }
  try {
    parser.Parse(O.Url);
  } catch (const std::exception& e) {
    Err << "vxpublish: the destination \"" << UrlWithoutPassword(O.Url) << "\" is not a URL: " << e.what()
        << "\n";
    return false;
  }
  if (!vxFindScheme(parser.Scheme())) {
    Err << "vxpublish: the destination must be an " << vxSchemeListText() << " URL, not \""
        << UrlWithoutPassword(O.Url) << "\"\n";
    return false;
  }
  if (!O.Tls.empty() && LowerCase(parser.Scheme()) != "ftp") {
    Err << "vxpublish: --tls is for ftp:// destinations (ftpes:// and ftps:// always use TLS)\n";
    return false;
  }
  if (parser.Host().empty()) {
    Err << "vxpublish: the destination \"" << UrlWithoutPassword(O.Url) << "\" names no server\n";
    return false;
  }
  const bool store = vxFindScheme(parser.Scheme())->Service == INTERNET_SERVICE_S3;
  if (!store && (!O.Endpoint.empty() || !O.Region.empty() || !O.Headers.empty())) {
    Err << "vxpublish: --endpoint, --region and --header are for s3:// destinations\n";
    return false;
  }
  const bool ssh = LowerCase(parser.Scheme()) == "sftp";
  for (const TSchemeBoundOption& option : kSchemeBoundOptions) {
    if (!option.Given(O) || option.ForSsh == ssh) continue;
    Err << "vxpublish: " << option.Name
        << (option.ForSsh ? " is for sftp:// destinations\n"
                          : " is for TLS destinations (ftpes://, ftps://, ftp:// with --tls, https://); an "
                            "SSH server is known by its host key (--known-hosts)\n");
    return false;
  }
  return true;
}

// An object store's key pair comes from where the AWS tools find it, never from the command line.
bool TPublishRun::ResolveStoreAccount() {
  const TvxAwsConfig config = vxFindAwsConfig();
  if (!config.Found()) {
    Err << "vxpublish: " << config.Error << "\n";
    return false;
  }
  Account.User = config.Credentials.AccessKey;
  Account.Password = config.Credentials.SecretKey;
  Account.PasswordSource = config.CredentialsFrom;
  StoreToken = config.Credentials.SessionToken;
  StoreRegion = O.Region.empty() ? config.Region : O.Region;
  return true;
}

bool TPublishRun::ReadPatterns() {
  for (const TvxCliOptions::Filter& filter : O.Filters) {
    if (filter.What != TvxCliOptions::Filter::ExcludeFrom) {
      Patterns.push_back({filter.What == TvxCliOptions::Filter::Include, filter.Value});
      continue;
    }
    std::ifstream in(filter.Value, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      Err << "vxpublish: cannot read the patterns of --exclude-from \"" << filter.Value << "\"\n";
      return false;
    }
    for (TvxFilterPattern& pattern : TvxPublishFilter::ParsePatternLines(text.str()))
      Patterns.push_back(std::move(pattern));
  }
  return true;
}

// An SSH login that needs no password: a key named, an agent, or one of the keys the SSH library looks for.
bool KeyLoginLikely(const TvxCliOptions& options) {
  if (!options.Identity.empty() || std::getenv("SSH_AUTH_SOCK")) return true;
  const char* home = std::getenv("HOME");
  if (!home) return false;
  for (const char* key : {"id_ed25519", "id_ecdsa", "id_rsa"})
    if (access((std::string(home) + "/.ssh/" + key).c_str(), R_OK) == 0) return true;
  return false;
}

bool TPublishRun::AskForPassword(const TvxUrlParser& parser) {
  if (!Account.PasswordSource.empty() || Account.User.empty() || O.DryRun) return true;
  if (LowerCase(parser.Scheme()) == "sftp" && KeyLoginLikely(O)) return true;
  const std::optional<std::string> typed = ReadSecretFromTerminal(
      "Password for " + Account.User + "@" + parser.Host() + ": ", [this] { return StopSwitch.Requested(); });
  if (typed) {
    Account.Password = *typed;
    Account.PasswordSource = "terminal";
  }
  if (StopSwitch.Requested()) {
    Err << "vxpublish: stopped before the run started\n";
    return false;
  }
  return true;
}

// Each of the uploads that run at once leaves its logged-in connection for the next file; the engine keeps
// only two idle connections per server unless told otherwise, and every one it drops costs a new login.
void TPublishRun::KeepAConnectionPerUpload() {
  uint32_t kept = 0;
  uint32_t length = sizeof kept;
  if (!vxInternetQueryOption(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &kept, &length)) return;
  auto wanted = static_cast<uint32_t>(O.Parallel);
  if (wanted > kept) vxInternetSetOption(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &wanted, sizeof wanted);
}

void TPublishRun::Configure() {
  Uploader.SetPublishFileMask(O.Mask);
  // A site needs its .well-known folder; links out of the tree are taken only when asked for.
  Uploader.SetPublishHiddenFolders(true);
  Uploader.SetPublishFollowLinks(O.FollowLinks);
  Uploader.SetPublishEmptyFolders(true);
  Uploader.SetPublishFilterPatterns(Patterns);
  Uploader.SetPassiveFTPMode(O.Passive);
  Uploader.SetMaxStartedItems(O.Parallel);
  KeepAConnectionPerUpload();
  Uploader.SetTryCount(O.Tries);
  Uploader.SetTimeOut(O.TimeOutMs);
  Uploader.SetReconnectAfter(O.PauseMs);
  Uploader.SetBatchSize(O.BlockSize);
  // The server's answer to the upload itself already tells a refused or cut transfer; asking for
  // size and date costs another exchange per file, so it is what --verify adds.
  Uploader.SetDoNotGetResourceInfo(!O.Verify);
  ConfigureSecurity();
  // A wrong password, an unreachable server or a refusal that retrying cannot change ends the run
  // soon instead of trying every file.
  Uploader.SetStopOnFatalErrors(true);
  Uploader.SetEndOnPermanentRefusal(true);
  // Folders are made on an FTP server; so are missing WebDAV collections for PUT.
  Uploader.SetMakeRemoteCollections(true);
  Uploader.OnPrepareItemToPublish = [this](TvxMultiUploader* sender, TvxUploadItem* item, bool& canProceed,
                                           bool&) {
    PrepareItem(item, sender->PreparedFileSize(), canProceed);
  };
  Uploader.OnStatusChanged = [this](TvxMultiInternetControl*, TvxInternetItem* item,
                                    TvxProcessStatus status) {
    if (status == psProcess) Files.try_emplace(item); // a new attempt keeps what the earlier ones sent
  };
  Uploader.OnDataItemProceed = [this](TvxMultiInternetControl*, TvxInternetItem* item, TvxResourceInfo*,
                                      TvxResourceStateItem*, const uint8_t*, int32_t size) {
    Progress.AddBytes(size);
    Files[item].Bytes += size;
  };
  Uploader.OnProcessCompleted = [this](TvxMultiInternetControl*, TvxInternetItem* item) { Completed(item); };
  // Comparing with the destination.
  Uploader.SetPublishSkipUnchanged(O.SkipUnchanged);
  Uploader.SetPublishChecksum(O.Checksum);
  Uploader.SetPublishDelete(O.Delete);
  Uploader.SetPublishMaxDelete(O.MaxDelete);
  Uploader.SetPublishAtomic(O.Atomic);
  Uploader.SetPublishRequestMethod(O.Method);
  Uploader.SetPublishDryRun(O.DryRun);
  Uploader.SetPublishAccount(Account.User, Account.Password);
  Uploader.OnSecurityNotice = [this](TvxMultiInternetControl*, TvxInternetItem* item,
                                     const std::string& text) { SecurityNotice(item, text); };
  Uploader.OnPublishReport = [this](TvxMultiUploader*, TvxPublishReport kind, const std::string& url,
                                    const std::string& text) { Reported(kind, url, text); };
}

void TPublishRun::Reported(TvxPublishReport kind, const std::string& url, const std::string& text) {
  const std::string shown = UrlWithoutPassword(url);
  const auto line = [&](std::ostream& stream, const std::string& words) {
    if (ShowProgress) Out << "\r\033[K";
    stream << words << "\n";
  };
  const std::string local = LocalOf(url);
  switch (kind) {
  case prUnchanged:
    ++Unchanged;
    if (Log) Log->Write({local, shown, "unchanged", 0, 0, "", 0, -1});
    if (O.DryRun)
      DryRunLine(local, "would skip (unchanged) " + shown);
    else if (O.Verbosity >= 2)
      line(Out, "unchanged " + shown);
    break;
  case prDeleted:
    ++Deleted;
    if (Log) Log->Write({local, shown, "deleted", 0, 0, "", 0, -1});
    if (O.Verbosity >= 1) line(Out, "deleted " + shown);
    break;
  case prDeleteFailed:
    if (Log) Log->Write({local, shown, "delete failed", 0, 0, text, 0, -1});
    line(Err, "not deleted " + shown + ": " + text);
    break;
  case prWouldDelete:
    if (Log) Log->Write({local, shown, "would delete", 0, 0, "", 0, -1});
    DryRunLine(local, "would delete " + shown);
    break;
  case prNotice:
    // The one notice that makes a dry run's list untrue: nothing was compared.
    if (text.rfind("cannot list the destination", 0) == 0) DestinationUnlisted = true;
    line(Err, "vxpublish: " + text);
    break;
  case prStoredElsewhere:
    // Counted published when its upload ended; the listing after the run shows it is not.
    line(Err, "failed " + shown + ": " + text);
    --Published;
    ++Failed;
    Failures.push_back(shown + ": " + text);
    break;
  }
}

void TPublishRun::SecurityNotice(TvxInternetItem* item, const std::string& text) {
  if (!Notices.insert(text).second) return;
  if (ShowProgress) Out << "\r\033[K";
  Err << "vxpublish: warning: " << text << "\n";
  if (Log) Log->Write({"", UrlWithoutPassword(item ? item->URL() : O.Url), "warning", 0, 0, text, 0, -1});
}

void TPublishRun::ConfigureSecurity() {
  TvxTransportSecurity security;
  security.FtpTls = O.Tls == "required" ? FTP_TLS_REQUIRED : O.Tls == "try" ? FTP_TLS_TRY : FTP_TLS_NONE;
  security.CaFile = O.CaFile;
  security.IdentityFile = O.Identity;
  security.KeyPassphrase = KeyPassphrase;
  security.KnownHosts = O.KnownHosts;
  security.AcceptNewHostKey = O.AcceptNewHostKey;
  security.CertFile = O.CertFile;
  security.KeyFile = O.KeyFile;
  security.S3Endpoint = O.Endpoint;
  security.S3Region = StoreRegion;
  security.S3SessionToken = StoreToken;
  security.S3PartSize = static_cast<uint32_t>(O.PartSize);
  for (const std::string& header : O.Headers)
    security.S3Headers += header + "\n";
  Uploader.SetTransportSecurity(security);
  // The faults a certificate can have that its holder could fix; revocation is still checked.
  if (O.AcceptCertificate)
    Uploader.SetCertificateFlags({cfIgnoreCommonNameInvalid, cfIgnoreDateInvalid, cfIgnoreUnknownAuthority});
}

void TPublishRun::PrepareItem(TvxUploadItem* item, int64_t size, bool& canProceed) {
  const int64_t bytes = size >= 0 ? size : FileSize(item->LocalFile());
  ++Planned;
  Progress.AddPlanned(bytes);
  if (O.DryRun) {
    const std::string shown = UrlWithoutPassword(item->URL());
    DryRunLine(item->LocalFile(),
               item->LocalFile() + " -> " + shown + " (" + FormatBytes(static_cast<double>(bytes)) + ")");
    if (Log) {
      TvxFileRecord record{item->LocalFile(), shown, "would publish", 0, 0, "", 0, -1};
      record.Size = bytes;
      Log->Write(record);
    }
    canProceed = false;
    return;
  }
  Waiting[item] = bytes;
  if (!Account.User.empty()) item->SetUserName(Account.User);
  if (!Account.Password.empty()) item->SetPassword(Account.Password);
  item->SetRequestMethod(O.Method);
  item->SetUseSimpleRequest(O.SimpleRequest);
}

TvxFileRecord TPublishRun::RecordOf(TvxInternetItem* item) const {
  const auto found = Files.find(item);
  // An item that never started sent nothing; one that did counts what went, over all its attempts.
  const TFileState file = found != Files.end() ? found->second : TFileState{};
  TvxFileRecord record{item->LocalFile(),
                       UrlWithoutPassword(item->URL()),
                       StatusWord(item->Status()),
                       file.Bytes,
                       SecondsSince(file.Started),
                       "",
                       0,
                       -1};
  const TvxErrorList& errors = std::as_const(*item).Errors(); // reading makes no list
  if (errors.Count() > 0) {
    record.Error = errors.Text(errors.Count() - 1);
    record.ErrorCode = errors.Code(errors.Count() - 1);
  }
  const TvxResourceInfo* info = item->ResourceInfo();
  if (!O.Verify) return record;
  // A compressed copy's length says nothing of the file's.
  if (info && info->SizeKnown() && !info->Compressed()) record.RemoteSize = info->Size();
  // The library fails a stored size other than the one sent; a size it could not learn verifies
  // nothing.
  if (record.Status == kPublished && record.RemoteSize < 0) {
    record.Status = kFailed;
    record.Error = "could not verify: the server gave no size of the stored file to compare";
    record.ErrorCode = 0;
  }
  return record;
}

void TPublishRun::Completed(TvxInternetItem* item) {
  TvxFileRecord record = RecordOf(item);
  Files.erase(item);
  if (const auto waiting = Waiting.find(item); waiting != Waiting.end()) {
    record.Size = waiting->second;
    Waiting.erase(waiting);
  }
  const bool failed = record.Status != kPublished && record.Status != kStopped;
  if (record.Status == kPublished) {
    ++Published;
  } else if (record.Status == kStopped) {
    ++Stopped;
  } else {
    ++Failed;
    NoSecureChannel =
        NoSecureChannel || record.ErrorCode == static_cast<int32_t>(ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
    if (record.Error.empty()) record.Error = "not uploaded";
    Failures.push_back(record.Local + ": " + record.Error);
  }
  Progress.FileFinished(failed);
  if (Log) Log->Write(record);
  if (failed) record.Error += TrustHint(record.ErrorCode);
  if (failed || O.Verbosity >= 2 || (!ShowProgress && O.Verbosity >= 1)) {
    if (ShowProgress) Out << "\r\033[K";
    std::ostream& stream = failed ? Err : Out;
    stream << record.Status << " " << record.Url;
    if (!record.Error.empty() && record.Status != kPublished) stream << ": " << record.Error;
    stream << "\n";
  }
}

void TPublishRun::DrawProgress(bool final) {
  if (!ShowProgress) return;
  // A line wider than the terminal wraps, and every refresh would then add a row.
  Out << "\r\033[K" << FitProgressLine(Progress, SecondsSince(Start), ProgressLineWidth());
  if (final) Out << "\n";
  Out.flush();
}

void TPublishRun::WaitForRun() {
  const auto done = [this] { return !Uploader.IsBusy(); };
  while (!done()) {
    RunMessageLoop(done, 250);
    DrawProgress(false);
  }
  DrawProgress(true);
}

std::string TPublishRun::LocalOf(const std::string& url) const {
  const std::string base = O.Url.empty() || O.Url.back() == '/' ? O.Url : O.Url + '/';
  if (url.size() < base.size() || url.compare(0, base.size(), base) != 0) return {};
  const std::string folder =
      O.LocalFolder.empty() || O.LocalFolder.back() == '/' ? O.LocalFolder : O.LocalFolder + '/';
  return folder + PercentDecoded(url.substr(base.size()));
}

void TPublishRun::DryRunLine(const std::string& path, const std::string& line) {
  DryRunLines.emplace_back(path, line);
}

void TPublishRun::PrintDryRun() {
  // The walk and the listing report in their own order; a reader looks a path up.
  std::stable_sort(DryRunLines.begin(), DryRunLines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [path, line] : DryRunLines)
    Out << line << "\n";
  DryRunLines.clear();
}

// Files planned and never started: each gets its line, with the reason, so the log accounts for every file.
void TPublishRun::LogNotTried() {
  const std::string reason = !StopRequested && !Uploader.FatalError().empty() ? Uploader.FatalError()
                             : StopRequested                                  ? "stopped before it started"
                                                                              : "not started";
  for (const auto& [item, size] : Waiting) {
    if (!Log) break;
    TvxFileRecord record{
        item->LocalFile(), UrlWithoutPassword(item->URL()), "not started", 0, 0, reason, 0, -1};
    record.Size = size;
    Log->Write(record);
  }
}

void TPublishRun::LogSummary(int status) {
  if (!Log) return;
  TvxRunSummary summary;
  summary.DryRun = O.DryRun;
  summary.Counts = {{"published", Published},
                    {"unchanged", Unchanged},
                    {"failed", Failed},
                    {"stopped", Stopped},
                    {"not started", O.DryRun ? 0 : static_cast<int64_t>(Waiting.size())},
                    {"deleted", Deleted}};
  if (O.DryRun) summary.Counts.emplace_back("would publish", Planned);
  summary.Bytes = Progress.BytesDone();
  summary.Seconds = SecondsSince(Start);
  summary.ExitStatus = status;
  Log->WriteSummary(summary);
}

void TPublishRun::PrintSummary() {
  const double seconds = SecondsSince(Start);
  if (O.DryRun && NothingCouldStart()) {
    Err << "Not compared: " << Uploader.FatalError() << "\n";
    return;
  }
  if (O.DryRun) {
    PrintDryRun();
    Out << Planned << " file(s), " << FormatBytes(static_cast<double>(Progress.BytesPlanned()))
        << " would be published\n";
    if (DestinationUnlisted)
      Err << "vxpublish: the dry run could not compare with the destination, so it lists every file\n";
    return;
  }
  Out << "Published " << Published << " of " << Planned << " file(s), "
      << FormatBytes(static_cast<double>(Progress.BytesDone())) << " in " << FormatDuration(seconds);
  if (seconds > 0.5) Out << " (" << FormatBytes(static_cast<double>(Progress.BytesDone()) / seconds) << "/s)";
  Out << "\n";
  if (O.SkipUnchanged || O.Delete)
    Out << "Uploaded " << Published << ", unchanged " << Uploader.PublishUnchangedCount() << ", failed "
        << Failed << ", deleted " << Uploader.PublishDeletedCount() << "\n";
  if (Failed > 0) {
    Err << "Failed: " << Failed << "\n";
    for (const std::string& line : Failures)
      Err << "  " << line << "\n";
  }
  const int64_t notStarted = Planned - Published - Failed - Stopped;
  if (!StopRequested && !Uploader.FatalError().empty()) {
    // The run could not succeed: the files it stopped or never started were not really tried.
    Err << "Not tried: " << notStarted + Stopped << " file(s): " << Uploader.FatalError() << "\n";
    if (Account.PasswordSource.empty() && !Account.User.empty() &&
        static_cast<uint32_t>(Uploader.FatalErrorCode()) == ERROR_INTERNET_INCORRECT_PASSWORD)
      Err << "vxpublish: no password was given for " << Account.User << "; tried " << Account.SourcesTried
          << " (on a terminal vxpublish asks for it)\n";
  } else if (Stopped > 0 || notStarted > 0) {
    Out << "Stopped: " << Stopped << " while uploading, " << notStarted << " before they started\n";
  }
}

bool TPublishRun::NothingCouldStart() const {
  const TvxMultiUploader::TvxRunCut cut = Uploader.FatalErrorKind();
  return !StopRequested && Published == 0 &&
         (cut == TvxMultiUploader::rcLoginRefused || cut == TvxMultiUploader::rcUnreachable);
}

int TPublishRun::ExitStatus() const {
  if (NothingCouldStart()) return ceNothingStarted;
  // Part of the local tree was not seen: the run published less than it was asked to.
  if (Uploader.PublishLocalErrorCount() > 0) return ceSomeFailed;
  if (O.Delete && Uploader.PublishDeleteRefused()) return ceSomeFailed;
  if (Uploader.PublishLockRefused()) return ceSomeFailed;
  if (O.DryRun) return DestinationUnlisted ? ceSomeFailed : ceAllPublished;
  // No secure connection could be made to the server (TLS refused or failed): nothing could start.
  if (Published == 0 && Planned > 0 && NoSecureChannel && !StopRequested) return ceNothingStarted;
  return Published == Planned ? ceAllPublished : ceSomeFailed;
}

int TPublishRun::Run() {
  if (!IsDirectory(O.LocalFolder)) {
    Err << "vxpublish: \"" << O.LocalFolder << "\" is not a folder\n";
    return ceUsage;
  }
  TvxUrlParser parser;
  if (!CheckDestination(parser) || !ReadPatterns()) return ceUsage;
  const bool store = vxFindScheme(parser.Scheme())->Service == INTERNET_SERVICE_S3;
  if (store && !ResolveStoreAccount()) return ceUsage;
  try {
    if (!store) Account = ResolveAccount(O, parser.User(), parser.Password(), parser.Host());
    KeyPassphrase = ResolveKeyPassphrase(O, LowerCase(parser.Scheme()), parser.Host());
    if (!O.LogJson.empty()) Log = std::make_unique<TvxJsonLog>(O.LogJson);
    if (!O.DebugFile.empty()) {
      DebugFile = std::make_unique<std::ofstream>(O.DebugFile, std::ios::trunc);
      if (!*DebugFile) throw std::runtime_error("cannot write the debug file \"" + O.DebugFile + "\"");
    }
  } catch (const std::exception& e) {
    Err << "vxpublish: " << e.what() << "\n";
    return ceUsage;
  }
  for (const std::string& warning : Account.Warnings)
    Err << "vxpublish: warning: " << warning << "\n";
  if (!AskForPassword(parser)) return ceSomeFailed;
  // No core dump, and no other process of the user reading its memory, while it holds a password.
  if (!Account.Password.empty()) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const TWipeAtEnd wipe(Account.Password);
  ShowProgress = !O.DryRun && O.Verbosity > 0 &&
                 (O.ProgressMode == TvxCliOptions::Progress::Always ||
                  (O.ProgressMode == TvxCliOptions::Progress::Auto && isatty(STDOUT_FILENO)));
  if (O.Debug) Debug = std::make_unique<TDebugLog>(DebugFile ? *DebugFile : Err, Account.Password);
  Configure();
  // The engine's limit is the process's: this run's, for as long as it lasts.
  vxSetUploadRateLimit(O.LimitRate);
  const TAtScopeExit unlimit([] { vxSetUploadRateLimit(0); });
  StopSwitch.Arm(CurrentMailbox(), [this] {
    StopRequested = true;
    Uploader.Stop();
  });
  int status = ceAllPublished;
  try {
    Start = Clock::now();
    Uploader.Publish(O.LocalFolder, O.Url, true);
    WaitForRun();
    PrintSummary();
    status = ExitStatus();
  } catch (const std::exception& e) {
    Err << "vxpublish: " << e.what() << "\n";
    Uploader.Stop();
    WaitForRun();
    status = ceUsage;
  }
  LogNotTried();
  LogSummary(status);
  StopSwitch.Disarm();
  return status;
}

} // namespace

void TvxStopSwitch::Arm(TMailboxHandle mailbox, std::function<void()> stop) {
  std::lock_guard guard(FLock);
  FMailbox = std::move(mailbox);
  FStop = std::move(stop);
}

void TvxStopSwitch::Disarm() {
  std::lock_guard guard(FLock);
  FMailbox.reset();
  FStop = nullptr;
}

void TvxStopSwitch::Request() {
  FRequested = true;
  std::lock_guard guard(FLock);
  // The stop runs on the publishing thread, and only while the switch is still armed there,
  // so a call left queued after the run never reaches it.
  if (!FMailbox) return;
  Post(FMailbox, [this] {
    std::function<void()> stop;
    {
      std::lock_guard inner(FLock);
      stop = FStop;
    }
    if (stop) stop();
  });
}

int RunPublish(const TvxCliOptions& options, std::ostream& out, std::ostream& err,
               TvxStopSwitch& stopSwitch) {
  TPublishRun run(options, out, err, stopSwitch);
  return run.Run();
}
