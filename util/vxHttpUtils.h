#pragma once
// The proxy through which HTTP and HTTPS transfers go.

#include "base/vxClasses.h"

#include <cstdint>
#include <string>

// atBasic: Basic proxy credentials go with every request from the start; atAutoDetect: they
// are handed over only after the proxy asked for authentication.
enum TvxAuthorizationType { atBasic, atAutoDetect };

class TvxHttpProxySettings : public TPersistent {
public:
  static constexpr int32_t DefaultPort = 8080;

  TvxHttpProxySettings();
  // Copies all five properties from another HTTP proxy settings object; other classes go to
  // the base, which refuses them with EAssignError.
  void Assign(const TPersistent* source) override;
  std::string ClassName() const override { return "TvxHttpProxySettings"; }
  // Streams every property but Password: a stored form or the settings store would otherwise
  // keep the proxy password in the clear. Code sets the password at run time.
  void DefineProperties(TFiler& filer) override;

  TvxAuthorizationType AuthorizationType() const { return FAuthorizationType; }
  void SetAuthorizationType(TvxAuthorizationType value) { FAuthorizationType = value; }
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
  TvxAuthorizationType FAuthorizationType = atAutoDetect;
  std::string FUserName;
  std::string FPassword;
  std::string FServer;
  int32_t FPort = DefaultPort;
};
