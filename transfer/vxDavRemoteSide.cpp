#include "transfer/vxDavRemoteSide.h"

#include "transfer/vxDC.h"
#include "util/vxUriUtils.h"

namespace {

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string DecodedFolderPath(const std::string& url) {
  TvxUrlParser parser;
  try {
    parser.Parse(url);
  } catch (const std::exception&) {
    return "";
  }
  return WithSlash(parser.GetDecodedUrlPath());
}

} // namespace

void CopyRequestSettings(TvxCustomThreader& from, TvxCustomThreader& to) {
  to.SetBatchSize(from.BatchSize());
  to.SetTryCount(from.TryCount());
  to.SetTimeOut(from.TimeOut());
  to.SetReconnectAfter(from.ReconnectAfter());
  to.SetHttpProxySettings(from.HttpProxySettings());
  to.SetProxyBypass(from.ProxyBypass());
  to.SetInternetAgent(from.InternetAgent());
  to.SetCertificateFlags(from.CertificateFlags());
  to.SetRequestHeaderLines(from.RequestHeaderLines());
}

TvxDavRemoteSide::TvxDavRemoteSide(const std::string& folderUrl, TvxCustomThreader& settings,
                                   std::function<bool()> stopped)
    : FRemote(folderUrl), FBase(DecodedFolderPath(folderUrl)), FStopped(std::move(stopped)) {
  FRemote.SetConfigure([&settings](TvxCustomThreader& threader) { CopyRequestSettings(settings, threader); });
}

bool TvxDavRemoteSide::Stopped() {
  if (!FStopped || !FStopped()) return false;
  SetError(static_cast<int32_t>(ERROR_INTERNET_OPERATION_CANCELLED),
           EvxInternetError::GetErrorText(ERROR_INTERNET_OPERATION_CANCELLED));
  return true;
}

bool TvxDavRemoteSide::Relative(const std::string& path, std::string& relative) {
  const std::string folder = WithSlash(path);
  if (FBase.empty() || !folder.starts_with(FBase)) {
    SetError(static_cast<int32_t>(ERROR_INTERNET_INVALID_URL), "the path lies outside the destination");
    return false;
  }
  relative = path.size() > FBase.size() ? path.substr(FBase.size()) : "";
  while (!relative.empty() && relative.back() == '/')
    relative.pop_back();
  return !Stopped();
}

bool TvxDavRemoteSide::Judge(const TvxDavResult& result) {
  if (result.Ok()) return true;
  SetError(result.Status, result.ErrorText);
  return false;
}

TvxListResult TvxDavRemoteSide::ListFolder(const std::string& folder, TvxRemoteFolder& listing) {
  std::string relative;
  if (!Relative(folder, relative)) return lrCannotList;
  TvxDavResult listed = FRemote.List(relative);
  Judge(listed);
  if (listed.Outcome == doMissing) return lrMissing;
  if (listed.Outcome != doDone) return lrCannotList;
  listing.Entries = std::move(listed.Entries);
  listing.Complete = true; // every member carries its properties
  return lrListed;
}

bool TvxDavRemoteSide::ProbeFile(const std::string& file, TvxRemoteEntry& entry) {
  const size_t slash = file.rfind('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  TvxRemoteFolder listing;
  if (ListFolder(file.substr(0, slash + 1), listing) != lrListed) return false;
  for (const TvxRemoteEntry& member : listing.Entries)
    if (member.Name == name) {
      entry = member;
      return true;
    }
  SetError(404, "Not Found");
  return false;
}

bool TvxDavRemoteSide::SetTime(const std::string&, int64_t) {
  SetError(static_cast<int32_t>(ERROR_NOT_SUPPORTED), EvxInternetError::GetErrorText(ERROR_NOT_SUPPORTED));
  return false;
}

bool TvxDavRemoteSide::DeleteFile(const std::string& file) {
  std::string relative;
  return Relative(file, relative) && Judge(FRemote.DeleteFile(relative));
}

bool TvxDavRemoteSide::RemoveFolder(const std::string& folder) {
  std::string relative;
  return Relative(folder, relative) && Judge(FRemote.DeleteFolder(relative));
}

bool TvxDavRemoteSide::MakeFolder(const std::string& folder) {
  std::string relative;
  return Relative(folder, relative) && Judge(FRemote.MakeFolder(relative));
}

bool TvxDavRemoteSide::WriteSmallFile(const std::string& file, const std::string& content) {
  std::string relative;
  return Relative(file, relative) && Judge(FRemote.Put(relative, content));
}

bool TvxDavRemoteSide::Rename(const std::string& from, const std::string& to) {
  std::string fromRelative;
  std::string toRelative;
  return Relative(from, fromRelative) && Relative(to, toRelative) &&
         Judge(FRemote.Move(fromRelative, toRelative));
}
