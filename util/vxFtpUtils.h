#pragma once
// The proxy through which FTP transfers go, and how an ftp:// URL's path names a remote path.

#include "util/vxProxySettings.h"

#include <cstdint>
#include <string>

// The login convention of an FTP proxy. Carried and copied; the FTP path reads only the
// server and port.
enum TvxFtpProxyType {
  ptNone,
  ptUserSite,
  ptSite,
  ptOpen,
  ptUserPass,
  ptTransparent,
  ptCustomProxy,
  ptAccount,
  ptHttpConnect
};

class TvxFtpProxySettings : public TvxCustomProxySettings {
public:
  static constexpr int32_t DefaultPort = 21;

  TvxFtpProxySettings();
  // Copies all five properties from another FTP proxy settings object; other classes go to the
  // base, which refuses them with EAssignError.
  void Assign(const TPersistent* source) override;
  std::string ClassName() const override { return "TvxFtpProxySettings"; }
  // Every property but Password.
  void DefineProperties(TFiler& filer) override;

  TvxFtpProxyType ProxyType() const { return FProxyType; }
  void SetProxyType(TvxFtpProxyType value) { FProxyType = value; }

protected:
  void Clear() override;

private:
  TvxFtpProxyType FProxyType = ptNone;
};

// The remote path an ftp:// URL names, as FTP commands take it (RFC 1738): relative to the login folder,
// absolute when the URL's path starts with "%2F". `decodedUrlPath` is the URL's path with its escapes
// decoded: "/www/a.txt" -> "www/a.txt", "//srv/www/" (from "/%2Fsrv/www/") -> "/srv/www/", "/" -> ""
// (the login folder itself).
std::string vxFtpPathOfUrlPath(const std::string& decodedUrlPath);
