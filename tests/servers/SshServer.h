#pragma once
// A real SSH server for SFTP tests: the system's sshd with a config of its own on a free port of 127.0.0.1
// (its own host key, authorized keys file and pid file; no PAM; the built-in SFTP server), serving a
// fresh folder to a test account that logs in with its random password or with a client key made by the
// fixture. Keys are made with ssh-keygen when the server starts. Skip a test when Unavailable() says why
// it cannot run.
//
//   TvxSshServer server;
//   InternetConnectA(session, "127.0.0.1", server.Port(), server.User().c_str(), ...,
//   INTERNET_SERVICE_SFTP...); server.RemotePath("a.txt");       // the absolute path of a file in the served
//   folder
//
// The server's log is <folder>/sshd.log.

#include "servers/ServerProcess.h"

#include <cstdint>
#include <memory>
#include <string>

class TvxSshServer {
public:
  TvxSshServer();
  TvxSshServer(const TvxSshServer&) = delete;
  TvxSshServer& operator=(const TvxSshServer&) = delete;

  static std::string Unavailable();

  uint16_t Port() const { return Port_; }
  const std::string& User() const { return Site_.Account().Name(); }
  const std::string& Password() const { return Site_.Account().Password(); }
  // The served folder (owned by the account) and the absolute remote path of a name in it.
  const std::string& Root() const { return Site_.Root(); }
  std::string RemotePath(const std::string& relative) const { return Root() + "/" + relative; }
  std::string ReadFile(const std::string& relative) const;

  // The private key file the server accepts for the account, and one it does not know.
  std::string ClientKeyFile() const { return Site_.Folder() + "/client_key"; }
  std::string StrangerKeyFile() const { return Site_.Folder() + "/stranger_key"; }
  // The server's host key as a known_hosts line ("[127.0.0.1]:port ssh-ed25519 AAAA..."), the same
  // line with another key in it (a host key that has changed), and its SHA256 fingerprint ("SHA256:...").
  std::string KnownHostsLine() const;
  std::string ChangedKnownHostsLine() const;
  std::string HostKeyFingerprint() const;

  std::string Log() const;
  void Freeze() const { Site_.Process().Freeze(); }
  void Thaw() const { Site_.Process().Thaw(); }

private:
  void MakeKey(const std::string& file) const;
  std::string WriteConfig(uint16_t port) const;
  std::string HostPattern() const;
  TvxServerSite Site_;
  uint16_t Port_ = 0;
};
