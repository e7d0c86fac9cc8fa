#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "servers/certs.h"

// Real HTTP servers for tests, each a child process on 127.0.0.1 at a free port, stopped (and waited for) by
// the destructor. Both throw std::runtime_error when the server cannot be started.
//
// TvxNginxServer: nginx with WebDAV (PUT with missing folders created, DELETE, MKCOL, COPY, MOVE) and GET
// with Last-Modified, Content-Length, Content-Type and Accept-Ranges, serving Root() (a fresh temporary
// folder, removed afterwards). Runs as one foreground process with its own prefix and config.
//
//   TvxNginxServer nginx;                         // started
//   nginx.Url("/dir/file.txt")                    // "http://127.0.0.1:<port>/dir/file.txt"
//   nginx.Root() + "/dir/file.txt"                // where a PUT lands
//
// With TvxNginxOptions::DavListing the server also answers PROPFIND (Depth 0 and 1) everywhere but below
// "/putonly/" (PUT alone: a drop folder that lists nothing), and "/private/" asks for the Basic account
// "dav:secret". Below "/nomove/" MOVE is refused (405). Below "/noparents/" (always there) a PUT into a
// missing folder is refused (409), as most WebDAV servers do; MKCOL makes folders.
//
// TvxPyHttpServer: tests/servers/http_server.py (see its header for every route), for what nginx cannot show:
// Basic and Digest challenges, a Basic-protected proxy, stalls, cut connections, chosen status codes and
// headers, an echo of the request as received, and TLS with the test certificates of certs.h.
//
//   TvxPyHttpServer echo;                                            // plain HTTP
//   TvxPyHttpServer tls(TvxPyHttpOptions::WithTls(ckExpired));       // HTTPS with the expired certificate
//   TvxPyHttpServer mtls(TvxPyHttpOptions::WithTls(ckGood, true));   // ... requiring a client certificate
//   TvxPyHttpServer proxy(TvxPyHttpOptions::WithProxyAuth("puser:ppass")); // proxy requests need this
//   account echo.Url("/echo/a")  echo.Host()  echo.Port()  echo.RequestLog()  echo.ClearRequestLog()
//
// Url() uses "localhost" for TLS servers (the name their certificates carry) and 127.0.0.1 otherwise.

struct TvxPyHttpOptions {
  bool Tls = false;
  TvxTestCertKind Cert = ckGood;  // the server's certificate when Tls
  bool RequireClientCert = false; // TLS: a client certificate signed by the test CA is required
  std::string ProxyAuth;          // "user:password": proxy requests get 407 without this Basic account

  static TvxPyHttpOptions WithTls(TvxTestCertKind cert = ckGood, bool requireClientCert = false) {
    TvxPyHttpOptions o;
    o.Tls = true;
    o.Cert = cert;
    o.RequireClientCert = requireClientCert;
    return o;
  }
  static TvxPyHttpOptions WithProxyAuth(std::string account) {
    TvxPyHttpOptions o;
    o.ProxyAuth = std::move(account);
    return o;
  }
};

class TvxHttpChildProcess {
public:
  TvxHttpChildProcess() = default;
  ~TvxHttpChildProcess() { Stop(); }
  TvxHttpChildProcess(const TvxHttpChildProcess&) = delete;
  TvxHttpChildProcess& operator=(const TvxHttpChildProcess&) = delete;

  // Starts argv[0] with stdin a pipe held by us (closed by Stop) and stdout a pipe read by ReadLine;
  // stderr goes to StderrFile when given.
  void Spawn(const char* const* argv, const std::string& stderrFile = "");
  // One line of the child's stdout, without its line break; "" on time-out or end of output.
  std::string ReadLine(int timeoutMs);
  bool Exited();
  void Stop();
  pid_t Pid() const { return Pid_; }

private:
  pid_t Pid_ = -1;
  int StdinFd_ = -1;
  int StdoutFd_ = -1;
  std::string Pending_;
};

class TvxPyHttpServer {
public:
  explicit TvxPyHttpServer(const TvxPyHttpOptions& options = {});
  uint16_t Port() const { return Port_; }
  const std::string& Host() const { return Host_; }
  // scheme://host:port + path
  std::string Url(const std::string& path) const;
  // The log lines of /_log: "<method> <target> <body length> <Authorization or ->" per request so far.
  std::string RequestLog() const;
  void ClearRequestLog() const;
  // The lines of /_counts: "<path> <declared Content-Length> <bytes counted>" per PUT to /count/.
  std::string Counted() const;

private:
  TvxHttpChildProcess Process_;
  uint16_t Port_ = 0;
  bool Tls_ = false;
  std::string Host_;
};

struct TvxNginxOptions {
  bool DavListing = false;
};

class TvxNginxServer {
public:
  explicit TvxNginxServer(const TvxNginxOptions& options = {});
  ~TvxNginxServer();
  uint16_t Port() const { return Port_; }
  const std::string& Root() const { return Root_; }
  std::string Url(const std::string& path) const;
  // Requests answered so far whose log line ("METHOD /encoded/uri STATUS") starts with prefix.
  int Count(const std::string& prefix);
  // Those log lines themselves.
  std::vector<std::string> Requests(const std::string& prefix);

private:
  bool TryStart(uint16_t port);
  TvxNginxOptions Options_;
  TvxHttpChildProcess Process_;
  std::string Prefix_;
  std::string Root_;
  uint16_t Port_ = 0;
  int Marks_ = 0;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
uint16_t HttpFreeLoopbackPort();

// A port on 127.0.0.1 that refuses connections for as long as this object lives (bound, never listening,
// so no other process can take it meanwhile).
class TvxRefusingPort {
public:
  TvxRefusingPort();
  ~TvxRefusingPort();
  TvxRefusingPort(const TvxRefusingPort&) = delete;
  TvxRefusingPort& operator=(const TvxRefusingPort&) = delete;
  uint16_t Port() const { return Port_; }

private:
  int Fd_ = -1;
  uint16_t Port_ = 0;
};

// A port on 127.0.0.1 that accepts connections (the kernel completes them) and never says a word, for as
// long as this object lives: a server that hangs.
class TvxSilentPort {
public:
  TvxSilentPort();
  ~TvxSilentPort();
  TvxSilentPort(const TvxSilentPort&) = delete;
  TvxSilentPort& operator=(const TvxSilentPort&) = delete;
  uint16_t Port() const { return Port_; }

private:
  int Fd_ = -1;
  uint16_t Port_ = 0;
};

// Reads a whole file ("" when missing).
std::string HttpReadFile(const std::string& path);

// A minimal blocking HTTP GET over plain TCP to 127.0.0.1, independent of the engine: returns the body of
// the answer (Content-Length framed) or "" on failure. For fixtures and checks only.
std::string HttpPlainGet(uint16_t port, const std::string& target);
