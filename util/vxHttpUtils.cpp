/*
 * Sets up, copies and streams when the proxy credentials are sent, and hands the account, server
 * and port to the shared base class at each of those steps.
 */
#include "util/vxHttpUtils.h"

#include "base/vxPropStream.h"

namespace {

// Same order as TvxAuthorizationType, because streaming passes the enum as an int: atAutoDetect is
// 1 in both.
constexpr const char* AuthorizationTypeNames[] = {"atBasic", "atAutoDetect"};

} // namespace

TvxHttpProxySettings::TvxHttpProxySettings() : TvxCustomProxySettings(DefaultPort) {
  // During construction this call runs this class's own Clear, not an override further down.
  Clear();
}

void TvxHttpProxySettings::Clear() {
  FAuthorizationType = atAutoDetect;
  TvxCustomProxySettings::Clear();
}

void TvxHttpProxySettings::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxHttpProxySettings*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  FAuthorizationType = other->FAuthorizationType;
  AssignProxy(*other);
}

void TvxHttpProxySettings::DefineProperties(TFiler& filer) {
  filer.Enum(
      "AuthorizationType", AuthorizationTypeNames, [this] { return static_cast<int>(FAuthorizationType); },
      [this](int value) { SetAuthorizationType(static_cast<TvxAuthorizationType>(value)); });
  DefineProxyProperties(filer);
}
