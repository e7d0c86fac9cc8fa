#include "transfer/vxSchemes.h"

#include "base/vxSysUtils.h"
#include "util/vxFtpUtils.h"

#include <array>

namespace {

constexpr std::array<TvxSchemeInfo, 7> SchemeTable{{
    {"ftp", utFtp, INTERNET_SERVICE_FTP, INTERNET_DEFAULT_FTP_PORT, false, TvxProxyKind::Ftp, FTP_TLS_NONE},
    {"ftpes", utFtp, INTERNET_SERVICE_FTP, INTERNET_DEFAULT_FTP_PORT, true, TvxProxyKind::Ftp,
     FTP_TLS_REQUIRED},
    {"ftps", utFtp, INTERNET_SERVICE_FTP, INTERNET_DEFAULT_FTPS_PORT, true, TvxProxyKind::Ftp,
     FTP_TLS_IMPLICIT},
    // The engine carries SSH through no proxy.
    {"sftp", utFtp, INTERNET_SERVICE_SFTP, INTERNET_DEFAULT_SSH_PORT, true, TvxProxyKind::None, FTP_TLS_NONE},
    {"http", utHttp, INTERNET_SERVICE_HTTP, INTERNET_DEFAULT_HTTP_PORT, false, TvxProxyKind::Http,
     FTP_TLS_NONE},
    {"https", utHttps, INTERNET_SERVICE_HTTP, INTERNET_DEFAULT_HTTPS_PORT, true, TvxProxyKind::Http,
     FTP_TLS_NONE},
    // An object store: the bucket in the host's place, reached over HTTP(S) as the session's options say;
    // the FTP steps publish to it (its engine unit mirrors them). The secret key never crosses: requests
    // are signed.
    {"s3", utFtp, INTERNET_SERVICE_S3, INTERNET_DEFAULT_HTTPS_PORT, true, TvxProxyKind::Http, FTP_TLS_NONE},
}};

} // namespace

std::span<const TvxSchemeInfo> vxSchemes() {
  return SchemeTable;
}

const TvxSchemeInfo* vxFindScheme(const std::string& scheme) {
  const std::string name = LowerCase(scheme);
  for (const TvxSchemeInfo& info : SchemeTable)
    if (name == info.Name) return &info;
  return nullptr;
}

std::string vxRemotePathOf(const TvxUrlParser& url) {
  const std::string path = url.GetDecodedUrlPath();
  const TvxSchemeInfo* info = vxFindScheme(url.Scheme());
  if (info && info->Service == INTERNET_SERVICE_FTP) return vxFtpPathOfUrlPath(path);
  return path.empty() ? "/" : path;
}

std::string vxSchemeListText() {
  std::string text;
  for (size_t i = 0; i < SchemeTable.size(); ++i) {
    if (i) text += i + 1 == SchemeTable.size() ? " or " : ", ";
    text += std::string(SchemeTable[i].Name) + "://";
  }
  return text;
}
