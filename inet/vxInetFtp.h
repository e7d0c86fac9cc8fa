#pragma once
// FTP over the core: one logged-in control connection per connect handle (its channel), reused by every
// FTP operation on it; passive (EPSV, then PASV) or active (EPRT, then PORT) data connections; binary type
// unless ASCII is asked for. An FTP proxy named at InternetOpenA must be an HTTP proxy: control and
// passive data connections then go through it as CONNECT tunnels.

#include "inet/vxInetCore.h"
#include "inet/vxInetFtps.h"
#include "inet/vxInetPool.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

class TvxFtpFile;

// The most a folder's listing (MLSD or LIST data) may hold: a server that sends more fails the listing.
constexpr size_t vxFtpListingLimit = size_t{64} << 20;

class TvxFtpConnect : public TvxInetConnect {
public:
  TvxFtpConnect(std::shared_ptr<TvxInetObject> session, std::string server, INTERNET_PORT port,
                std::string userName, std::string password, uint32_t flags, uintptr_t context);
  // Parks a healthy idle connection for the next connect with the same key.
  ~TvxFtpConnect() override;

  bool Passive() const { return (Flags() & INTERNET_FLAG_PASSIVE) != 0; }
  // The channel of the control connection; a file open on the connect owns it until the file is closed.
  TvxCurlChannel Channel;
  std::atomic<bool> FileOpen{false};
  // TLS for the control and data connections; null for plain FTP.
  std::unique_ptr<TvxFtpTls> Tls;

  // Resets the channel for a request on `path` ("" for the login directory): account, data connection
  // mode, binary type, absolute paths without CWD.
  void Prepare(TvxInetObject& owner, const std::string& path, bool nobody);
  // Whether an explicit FTP proxy of the session applies to this server.
  bool UsesProxy();
  // The proxy account as Basic credentials of the CONNECT requests.
  void ApplyProxyAccount(CURL* e);
  // A tunnel the proxy refused with 407: fails with a reply that says so, and returns true.
  bool FailProxyRefusal();
  // Fails with ERROR_INTERNET_NOT_PROXY_REQUEST for a proxy the connection could not really go through:
  // one that is no HTTP proxy, or active mode, whose data connections would bypass it.
  bool CheckProxy();
  // Logs in, or takes a logged-in connection of the same key from the pool (one found dead is replaced by
  // a fresh login).
  bool Login();
  // Everything the control connection is made under: what another connect must match to reuse it.
  TvxPoolKey PoolKey();
  // Sends one command after the login and reports its reply; `okFirstDigit` is the class of a success.
  bool Command(const std::string& command, char okFirstDigit, TvxServerReply* reply = nullptr);
  // Several commands in one exchange, each with the class of its success; the first failure decides, and
  // `reply` is the reply of the last command looked at.
  bool Commands(const std::vector<std::pair<std::string, char>>& commands, TvxServerReply* reply = nullptr);
  // Whether the server's FEAT lists `feature` ("MLST", "MFMT"); FEAT is asked once per server and port
  // in the process.
  bool HasFeature(const std::string& feature);
  bool HasMlst() { return HasFeature("MLST"); }
  // Sets the last error (and response) for a transfer of the channel that did not succeed.
  bool FailTransfer(TvxPumpResult result);
  // Keeps the last reply as the thread's last response.
  void KeepLastReply();

  // The URL of a path: absolute paths are written "%2F" + path, so the server sees them unchanged.
  std::string UrlOf(const std::string& path) const;
  // A path as the commands send it: a relative one is taken from the login folder (what PWD answered
  // after the login), "" is that folder itself. Sent absolute, so that where a command acts never depends
  // on a working folder that an earlier CWD moved; relative as given where the server named no such folder.
  std::string Resolved(const std::string& path) const;

private:
  bool LoginOnce();
  // Learns the login folder from the login's PWD (or asks again on a connection taken from the pool).
  void LearnEntryPath();
  std::string EntryPath_; // absolute, without a trailing "/" but for the root; "" when unknown
  TvxLoginKey LoginKey_;  // set once logged in
};

// Makes the connect handle and logs in.
HINTERNET vxFtpConnect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                       INTERNET_PORT port, const std::string& userName, const std::string& password,
                       uint32_t flags, uintptr_t context);
