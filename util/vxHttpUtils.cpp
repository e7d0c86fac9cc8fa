#include "util/vxHttpUtils.h"

#include "base/vxPropStream.h"

namespace {

constexpr const char* AuthorizationTypeNames[] = {"atBasic", "atAutoDetect"};

} // namespace

TvxHttpProxySettings::TvxHttpProxySettings() {
  Clear();
}

void TvxHttpProxySettings::Clear() {
  FAuthorizationType = atAutoDetect;
  FUserName.clear();
  FPassword.clear();
  FServer.clear();
  FPort = DefaultPort;
}

void TvxHttpProxySettings::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxHttpProxySettings*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  FAuthorizationType = other->FAuthorizationType;
  FUserName = other->FUserName;
  FPassword = other->FPassword;
  FServer = other->FServer;
  FPort = other->FPort;
}

void TvxHttpProxySettings::DefineProperties(TFiler& filer) {
  filer.Enum(
      "AuthorizationType", AuthorizationTypeNames, [this] { return static_cast<int>(FAuthorizationType); },
      [this](int value) { SetAuthorizationType(static_cast<TvxAuthorizationType>(value)); });
  filer.String(
      "UserName", [this] { return FUserName; }, [this](const std::string& v) { SetUserName(v); });
  filer.String(
      "Server", [this] { return FServer; }, [this](const std::string& v) { SetServer(v); });
  filer.Integer(
      "Port", [this] { return FPort; }, [this](int32_t v) { SetPort(v); });
}
