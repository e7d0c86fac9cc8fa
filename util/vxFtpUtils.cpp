#include "util/vxFtpUtils.h"

#include "base/vxPropStream.h"

namespace {

constexpr const char* ProxyTypeNames[] = {"ptNone",        "ptUserSite", "ptSite",
                                          "ptOpen",        "ptUserPass", "ptTransparent",
                                          "ptCustomProxy", "ptAccount",  "ptHttpConnect"};

} // namespace

TvxFtpProxySettings::TvxFtpProxySettings() {
  Clear();
}

void TvxFtpProxySettings::Clear() {
  FProxyType = ptNone;
  FUserName.clear();
  FPassword.clear();
  FServer.clear();
  FPort = DefaultPort;
}

void TvxFtpProxySettings::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxFtpProxySettings*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  FProxyType = other->FProxyType;
  FUserName = other->FUserName;
  FPassword = other->FPassword;
  FServer = other->FServer;
  FPort = other->FPort;
}

void TvxFtpProxySettings::DefineProperties(TFiler& filer) {
  filer.Enum(
      "ProxyType", ProxyTypeNames, [this] { return static_cast<int>(FProxyType); },
      [this](int value) { SetProxyType(static_cast<TvxFtpProxyType>(value)); });
  filer.String(
      "UserName", [this] { return FUserName; }, [this](const std::string& v) { SetUserName(v); });
  filer.String(
      "Server", [this] { return FServer; }, [this](const std::string& v) { SetServer(v); });
  filer.Integer(
      "Port", [this] { return FPort; }, [this](int32_t v) { SetPort(v); });
}
