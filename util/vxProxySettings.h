#pragma once
// What the FTP and the HTTP proxy settings have in common: the proxy's address and the account
// to log in with.

#include "base/vxClasses.h"

#include <cstdint>
#include <string>
#include <vector>

// The entries of a proxy bypass list (split by blanks, ";" or ","), lower case: "*" for every host,
// else a name that stands for itself and its sub-domains (".name" and "*.name" say the same);
// "<local>" gives this machine's names.
std::vector<std::string> ProxyBypassEntries(const std::string& bypass);
// Whether host is left out of the proxy by a bypass list.
bool BypassesProxy(const std::string& host, const std::string& bypass);

class TvxCustomProxySettings : public TPersistent {
public:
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
  explicit TvxCustomProxySettings(int32_t defaultPort) : FDefaultPort(defaultPort), FPort(defaultPort) {}

  // Empty strings and the default port.
  virtual void Clear();
  // Copies the four shared properties.
  void AssignProxy(const TvxCustomProxySettings& source);
  // Streams UserName, Server and Port but never Password: a stored form or the settings store
  // would otherwise keep the proxy password in the clear. Code sets the password at run time.
  void DefineProxyProperties(TFiler& filer);

private:
  const int32_t FDefaultPort;
  std::string FUserName;
  std::string FPassword;
  std::string FServer;
  int32_t FPort;
};
