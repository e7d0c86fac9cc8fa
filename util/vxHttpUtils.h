#pragma once
// The proxy through which HTTP and HTTPS transfers go.

#include "util/vxProxySettings.h"

#include <cstdint>
#include <string>

// atBasic: Basic proxy credentials go with every request from the start; atAutoDetect: they
// are handed over only after the proxy asked for authentication.
enum TvxAuthorizationType { atBasic, atAutoDetect };

class TvxHttpProxySettings : public TvxCustomProxySettings {
public:
  static constexpr int32_t DefaultPort = 8080;

  TvxHttpProxySettings();
  // Copies all five properties from another HTTP proxy settings object; other classes go to
  // the base, which refuses them with EAssignError.
  void Assign(const TPersistent* source) override;
  std::string ClassName() const override { return "TvxHttpProxySettings"; }
  // Every property but Password.
  void DefineProperties(TFiler& filer) override;

  TvxAuthorizationType AuthorizationType() const { return FAuthorizationType; }
  void SetAuthorizationType(TvxAuthorizationType value) { FAuthorizationType = value; }

protected:
  void Clear() override;

private:
  TvxAuthorizationType FAuthorizationType = atAutoDetect;
};
