#include "cli/vxCliRun.h"
#include "cli/vxCliAccount.h"
#include "cli/vxJsonLog.h"
#include "util/vxProgress.h"

#include "base/vxMessages.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxMultiUploader.h"
#include "transfer/vxSchemes.h"
#include "transfer/vxWinInet.h"
#include "util/vxUriUtils.h"
#include "util/vxUtils.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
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
  int64_t Bytes = 0;
  Clock::time_point Started = Clock::now();
};

class TPublishRun {
public:
  TPublishRun(const TvxCliOptions& options, std::ostream& out, std::ostream& err, TvxStopSwitch& stopSwitch)
      : O(options), Out(out), Err(err), StopSwitch(stopSwitch) {}

  int Run();

private:
  bool CheckDestination(TvxUrlParser& parser);
  void Configure();
  void KeepAConnectionPerUpload();
  void ConfigureSecurity();
  // size: what the walk found, -1 when unknown.
  void PrepareItem(TvxUploadItem* item, int64_t size, bool& canProceed);
  TvxFileRecord RecordOf(TvxInternetItem* item) const;
  void Completed(TvxInternetItem* item);
  void Reported(TvxPublishReport kind, const std::string& url, const std::string& text);
  void SecurityNotice(TvxInternetItem* item, const std::string& text);
  void WaitForRun();
  void DrawProgress(bool final);
  void PrintSummary();
  int ExitStatus() const;

  const TvxCliOptions& O;
  std::ostream& Out;
  std::ostream& Err;
  TvxStopSwitch& StopSwitch;
  TvxCliAccount Account;
  TvxMultiUploader Uploader{nullptr};
  std::unique_ptr<TvxJsonLog> Log;
  TvxProgress Progress;
  std::map<TvxInternetItem*, TFileState> Files;
  std::vector<std::string> Failures;
  std::set<std::string> Notices; // each security warning is said once
  bool NoSecureChannel = false;  // an item failed because TLS could not start
  int64_t Published = 0, Failed = 0, Stopped = 0, Planned = 0;
  bool StopRequested = false;
  bool ShowProgress = false;
  Clock::time_point Start = Clock::now();
};

bool TPublishRun::CheckDestination(TvxUrlParser& parser) {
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
  // A wrong password or an unreachable server ends the run soon instead of trying every file.
  Uploader.SetStopOnFatalErrors(true);
  Uploader.OnPrepareItemToPublish = [this](TvxMultiUploader* sender, TvxUploadItem* item, bool& canProceed,
                                           bool&) {
    PrepareItem(item, sender->PreparedFileSize(), canProceed);
  };
  Uploader.OnStatusChanged = [this](TvxMultiInternetControl*, TvxInternetItem* item,
                                    TvxProcessStatus status) {
    if (status == psProcess)
      Files[item] = {std::as_const(*item).ResourceState().ResourceSize(), Clock::now()};
  };
  Uploader.OnDataItemProceed = [this](TvxMultiInternetControl*, TvxInternetItem*, TvxResourceInfo*,
                                      TvxResourceStateItem*, const uint8_t*,
                                      int32_t size) { Progress.AddBytes(size); };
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
  switch (kind) {
  case prUnchanged:
    if (Log) Log->Write({"", shown, "unchanged", 0, 0, "", 0, -1});
    if (O.DryRun || O.Verbosity >= 2)
      line(Out, (O.DryRun ? "would skip (unchanged) " : "unchanged ") + shown);
    break;
  case prDeleted:
    if (Log) Log->Write({"", shown, "deleted", 0, 0, "", 0, -1});
    if (O.Verbosity >= 1) line(Out, "deleted " + shown);
    break;
  case prDeleteFailed:
    if (Log) Log->Write({"", shown, "delete failed", 0, 0, text, 0, -1});
    line(Err, "not deleted " + shown + ": " + text);
    break;
  case prWouldDelete:
    line(Out, "would delete " + shown);
    break;
  case prNotice:
    line(Err, "vxpublish: " + text);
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
  security.KnownHosts = O.KnownHosts;
  security.AcceptNewHostKey = O.AcceptNewHostKey;
  security.CertFile = O.CertFile;
  security.KeyFile = O.KeyFile;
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
    Out << item->LocalFile() << " -> " << UrlWithoutPassword(item->URL()) << " ("
        << FormatBytes(static_cast<double>(bytes)) << ")\n";
    canProceed = false;
    return;
  }
  if (!Account.User.empty()) item->SetUserName(Account.User);
  if (!Account.Password.empty()) item->SetPassword(Account.Password);
  item->SetRequestMethod(O.Method);
  item->SetUseSimpleRequest(O.SimpleRequest);
}

TvxFileRecord TPublishRun::RecordOf(TvxInternetItem* item) const {
  const auto found = Files.find(item);
  // An item that never started has no record: its size is the file's.
  const TFileState file = found != Files.end() ? found->second : TFileState{FileSize(item->LocalFile())};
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
  Out << "\r\033[K" << Progress.Line(SecondsSince(Start));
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

void TPublishRun::PrintSummary() {
  const double seconds = SecondsSince(Start);
  if (O.DryRun) {
    Out << Planned << " file(s), " << FormatBytes(static_cast<double>(Progress.BytesPlanned()))
        << " would be published\n";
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
  } else if (Stopped > 0 || notStarted > 0) {
    Out << "Stopped: " << Stopped << " while uploading, " << notStarted << " before they started\n";
  }
}

int TPublishRun::ExitStatus() const {
  if (O.Delete && Uploader.PublishDeleteRefused()) return ceSomeFailed;
  if (O.DryRun) return ceAllPublished;
  // No secure connection could be made to the server (TLS refused or failed): nothing could start.
  if (Published == 0 && Planned > 0 && NoSecureChannel && !StopRequested) return ceUsage;
  return Published == Planned ? ceAllPublished : ceSomeFailed;
}

int TPublishRun::Run() {
  if (!IsDirectory(O.LocalFolder)) {
    Err << "vxpublish: \"" << O.LocalFolder << "\" is not a folder\n";
    return ceUsage;
  }
  TvxUrlParser parser;
  if (!CheckDestination(parser)) return ceUsage;
  try {
    Account = ResolveAccount(O, parser.User(), parser.Password(), parser.Host());
    if (!O.LogJson.empty()) Log = std::make_unique<TvxJsonLog>(O.LogJson);
  } catch (const std::exception& e) {
    Err << "vxpublish: " << e.what() << "\n";
    return ceUsage;
  }
  for (const std::string& warning : Account.Warnings)
    Err << "vxpublish: warning: " << warning << "\n";
  // No core dump, and no other process of the user reading its memory, while it holds a password.
  if (!Account.Password.empty()) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const TWipeAtEnd wipe(Account.Password);
  ShowProgress = !O.DryRun && O.Verbosity > 0 &&
                 (O.ProgressMode == TvxCliOptions::Progress::Always ||
                  (O.ProgressMode == TvxCliOptions::Progress::Auto && isatty(STDOUT_FILENO)));
  Configure();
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
