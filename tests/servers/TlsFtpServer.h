#pragma once
// A real FTP server with TLS for tests: the system's vsftpd on a free port of 127.0.0.1, with a config of
// its own, serving a fresh folder to a test account (made for it, with a random password). TLS is required
// for the login and for every data connection, and data connections must resume the control connection's
// TLS session. Skip a test when Unavailable() says why it cannot run.
//
//   TvxTlsFtpServerOptions o; o.Implicit = true; o.Certificate = ckExpired;
//   TvxTlsFtpServer server(o);
//   InternetConnectA(session, "127.0.0.1", server.Port(), server.User().c_str(), ...);
//   server.ReadFile("/dir/a.txt");     // remote paths: "/" is the served folder (the account is chrooted)
//   o.Tls = false; o.Chroot = false;   // plain FTP, the login folder Root() in the whole file system
//
// The server's log is <folder>/vsftpd.log.

#include "servers/ServerProcess.h"
#include "servers/certs.h"

#include <cstdint>
#include <memory>
#include <string>

struct TvxTlsFtpServerOptions {
  bool Implicit = false; // TLS from the first byte (no AUTH TLS)
  TvxTestCertKind Certificate = ckGood;
  bool RequireSessionReuse = true; // data connections must resume the control connection's session
  bool Tls = true;                 // false: plain FTP, no TLS at all
  bool Chroot = true;              // false: the account sees the whole file system and logs in to Root()
  // The TLS versions the server's OpenSSL allows ("TLSv1.3", "TLSv1.1", ...; "" for its defaults), set
  // through an OpenSSL configuration of the server's own.
  std::string MinProtocol;
  std::string MaxProtocol;
  bool RequireClientCertificate = false; // signed by the test CA (ckClient is)
  // Off: no TLS 1.3 session tickets, so that over TLS 1.3 no data connection can resume the session and
  // each fails "522 SSL connection failed: session reuse required" (TLS 1.2 resumes by session id).
  bool Tls13Tickets = true;
};

class TvxTlsFtpServer {
public:
  explicit TvxTlsFtpServer(TvxTlsFtpServerOptions options = {});
  TvxTlsFtpServer(const TvxTlsFtpServer&) = delete;
  TvxTlsFtpServer& operator=(const TvxTlsFtpServer&) = delete;

  // "" when the server can run here, else why not (for GTEST_SKIP).
  static std::string Unavailable();

  uint16_t Port() const { return Port_; }
  const std::string& User() const { return Site_.Account().Name(); }
  const std::string& Password() const { return Site_.Account().Password(); }
  const std::string& Root() const { return Site_.Root(); }

  std::string ReadFile(const std::string& remotePath) const;
  bool Exists(const std::string& remotePath) const;
  std::string Log() const;
  // Stops and resumes the whole server, so that a client's call blocks in the middle.
  void Freeze() const { Site_.Process().Freeze(); }
  void Thaw() const { Site_.Process().Thaw(); }

private:
  std::string WriteConfig(uint16_t port) const;
  // The server's own OpenSSL configuration when the options name TLS versions, else "".
  std::string WriteOpenSslConfig() const;
  TvxTlsFtpServerOptions Options_;
  TvxServerSite Site_;
  uint16_t Port_ = 0;
};
