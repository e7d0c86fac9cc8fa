#pragma once
// The proxy through which FTP transfers go.

#include "base/vxClasses.h"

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

class TvxFtpProxySettings : public TPersistent {
public:
  static constexpr int32_t DefaultPort = 21;

  TvxFtpProxySettings();
  // Copies all five properties from another FTP proxy settings object; other classes go to the
  // base, which refuses them with EAssignError.
  void Assign(const TPersistent* source) override;
  std::string ClassName() const override { return "TvxFtpProxySettings"; }
  // Streams every property but Password: a stored form or the settings store would otherwise
  // keep the proxy password in the clear. Code sets the password at run time.
  void DefineProperties(TFiler& filer) override;

  TvxFtpProxyType ProxyType() const { return FProxyType; }
  void SetProxyType(TvxFtpProxyType value) { FProxyType = value; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& value) { FUserName = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  // "" means no proxy.
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& value) { FServer = value; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t value) { FPort = value; }

protected:
  void Clear();

private:
  TvxFtpProxyType FProxyType = ptNone;
  std::string FUserName;
  std::string FPassword;
  std::string FServer;
  int32_t FPort = DefaultPort;
};
