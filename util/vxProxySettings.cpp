/*
 * Decides which hosts skip the proxy, and holds the reset, copy and streaming steps that the FTP
 * and HTTP settings share.
 */
#include "util/vxProxySettings.h"

#include "base/vxPropStream.h"
#include "base/vxSysUtils.h"

#include <algorithm>

std::vector<std::string> ProxyBypassEntries(const std::string& bypass) {
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < bypass.size()) {
    // The last entry has no separator after it, so the search result is capped at the length.
    const size_t end = std::min(bypass.find_first_of(" \t;,", pos), bypass.size());
    std::string entry = LowerCase(bypass.substr(pos, end - pos));
    pos = end + 1;
    if (entry == "<local>") {
      entries.insert(entries.end(), {"localhost", "127.0.0.1", "::1"});
      continue;
    }
    // "*.lan" becomes ".lan" here and "lan" on the next line; a lone "*" is kept. Empty pieces
    // between adjacent separators are dropped.
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

bool BypassesProxy(const std::string& host, const std::string& bypass) {
  std::string name = LowerCase(host);
  // An IPv6 host may come in brackets, while entries such as "::1" have none.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  for (const std::string& entry : ProxyBypassEntries(bypass))
    if (entry == "*" || name == entry || (name.size() > entry.size() && EndsText("." + entry, name)))
      return true;
  return false;
}

void TvxCustomProxySettings::Clear() {
  FUserName.clear();
  FPassword.clear();
  FServer.clear();
  // The default differs by subclass, 21 for FTP and 8080 for HTTP.
  FPort = FDefaultPort;
}

// FDefaultPort is not copied, so a later Clear still returns to this object's own default.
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
