#pragma once
// The proxy through which FTP transfers go.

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
