#include "util/vxFtpUtils.h"

#include "base/vxPropStream.h"

namespace {

constexpr const char* ProxyTypeNames[] = {"ptNone",        "ptUserSite", "ptSite",
                                          "ptOpen",        "ptUserPass", "ptTransparent",
                                          "ptCustomProxy", "ptAccount",  "ptHttpConnect"};

} // namespace

TvxFtpProxySettings::TvxFtpProxySettings() : TvxCustomProxySettings(DefaultPort) {
  Clear();
}

void TvxFtpProxySettings::Clear() {
  FProxyType = ptNone;
  TvxCustomProxySettings::Clear();
}

void TvxFtpProxySettings::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxFtpProxySettings*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  FProxyType = other->FProxyType;
  AssignProxy(*other);
}

void TvxFtpProxySettings::DefineProperties(TFiler& filer) {
  filer.Enum(
      "ProxyType", ProxyTypeNames, [this] { return static_cast<int>(FProxyType); },
      [this](int value) { SetProxyType(static_cast<TvxFtpProxyType>(value)); });
  DefineProxyProperties(filer);
}

std::string vxFtpPathOfUrlPath(const std::string& decodedUrlPath) {
  // The first "/" only separates the path from the server; what follows it is the FTP path.
  return decodedUrlPath.starts_with('/') ? decodedUrlPath.substr(1) : decodedUrlPath;
}
