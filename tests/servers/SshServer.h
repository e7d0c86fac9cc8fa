#pragma once
// A real SSH server for SFTP tests: the system's sshd with a config of its own on a free port of 127.0.0.1
// (its own host key, authorized keys file and pid file; no PAM; the built-in SFTP server), serving a
// fresh folder to a test account that logs in with its random password or with a client key made by the
// fixture (ed25519, ECDSA and RSA, and an ed25519 key encrypted with KeyPassphrase()). Keys are made with
// ssh-keygen when the server starts; `extraConfig` lines are added to the server's config (e.g. to offer
// only one key exchange method). Skip a test when Unavailable() says why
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
  explicit TvxSshServer(const std::string& extraConfig = "");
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
  // An accepted key of the type ssh-keygen names ("ed25519", "ecdsa", "rsa").
  std::string ClientKeyFileOfType(const std::string& type) const {
    return Site_.Folder() + "/client_" + type;
  }
  // An accepted ed25519 key encrypted with KeyPassphrase().
  std::string EncryptedKeyFile() const { return Site_.Folder() + "/client_encrypted"; }
  static std::string KeyPassphrase() { return "correct horse 7"; }
  // The server's host key as a known_hosts line ("[127.0.0.1]:port ssh-ed25519 AAAA..."), the same
  // line with another key in it (a host key that has changed), and its SHA256 fingerprint ("SHA256:...").
  std::string KnownHostsLine() const;
  std::string ChangedKnownHostsLine() const;
  // The server's name ("[127.0.0.1]:port") with the key of a public key file: a host key it never offers.
  std::string KnownHostsLineFor(const std::string& publicKeyFile) const;
  std::string HostKeyFingerprint() const;

  std::string Log() const;
  void Freeze() const { Site_.Process().Freeze(); }
  void Thaw() const { Site_.Process().Thaw(); }

private:
  void MakeKey(const std::string& file, const std::string& type = "ed25519",
               const std::string& passphrase = "") const;
  std::string WriteConfig(uint16_t port, const std::string& extraConfig) const;
  std::string HostPattern() const;
  TvxServerSite Site_;
  uint16_t Port_ = 0;
};

// An ssh-agent of the test's own on a socket in `folder`, named by SSH_AUTH_SOCK while it lives (the
// variable's former value comes back afterwards).
class TvxSshAgent {
public:
  explicit TvxSshAgent(const std::string& folder);
  ~TvxSshAgent();
  TvxSshAgent(const TvxSshAgent&) = delete;
  TvxSshAgent& operator=(const TvxSshAgent&) = delete;
  // Adds an unencrypted private key; throws when ssh-add fails.
  void Add(const std::string& keyFile) const;

private:
  std::string Socket_;
  std::string Folder_;
  bool HadSocket_ = false;
  std::string FormerSocket_;
  TvxServerProcess Process_;
};
