#include "util/vxProxySettings.h"

#include "base/vxPropStream.h"

void TvxCustomProxySettings::Clear() {
  FUserName.clear();
  FPassword.clear();
  FServer.clear();
  FPort = FDefaultPort;
}

void TvxCustomProxySettings::AssignProxy(const TvxCustomProxySettings& source) {
  FUserName = source.FUserName;
  FPassword = source.FPassword;
  FServer = source.FServer;
  FPort = source.FPort;
}

void TvxCustomProxySettings::DefineProxyProperties(TFiler& filer) {
  filer.String(
      "UserName", [this] { return FUserName; }, [this](const std::string& v) { SetUserName(v); });
  filer.String(
      "Server", [this] { return FServer; }, [this](const std::string& v) { SetServer(v); });
  filer.Integer(
      "Port", [this] { return FPort; }, [this](int32_t v) { SetPort(v); });
}
