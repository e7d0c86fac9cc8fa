#include "servers/HttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string MakeTempDir(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace

// ---- child process -------------------------------------------------------------------------------------

void TvxHttpChildProcess::Spawn(const char* const* argv, const std::string& stderrFile) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!stderrFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = posix_spawn(&Pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  StdinFd_ = in[1];
  StdoutFd_ = out[0];
  if (rc != 0) {
    Pid_ = -1;
    Stop();
    throw std::runtime_error(std::string("cannot start ") + argv[0]);
  }
}

std::string TvxHttpChildProcess::ReadLine(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto eol = Pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = Pending_.substr(0, eol);
      Pending_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || StdoutFd_ < 0) return "";
    pollfd p{StdoutFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    const ssize_t n = read(StdoutFd_, buf, sizeof buf);
    if (n <= 0) return "";
    Pending_.append(buf, static_cast<size_t>(n));
  }
}

bool TvxHttpChildProcess::Exited() {
  if (Pid_ < 0) return true;
  int status = 0;
  if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
    Pid_ = -1;
    return true;
  }
  return false;
}

void TvxHttpChildProcess::Stop() {
  if (StdinFd_ >= 0) {
    close(StdinFd_);
    StdinFd_ = -1;
  }
  if (Pid_ > 0) {
    kill(Pid_, SIGTERM);
    // Give it a moment to end on its own; a child that ignores SIGTERM is killed.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(Pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(Pid_, SIGKILL);
        waitpid(Pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Pid_ = -1;
  }
  if (StdoutFd_ >= 0) {
    close(StdoutFd_);
    StdoutFd_ = -1;
  }
}

// ---- Python server -------------------------------------------------------------------------------------

TvxPyHttpServer::TvxPyHttpServer(const TvxPyHttpOptions& options) : Tls_(options.Tls) {
  const std::string script = std::string(VX_TEST_SERVERS_DIR) + "/http_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script};
  if (options.Tls) {
    const TvxTestCertificates& certs = TvxTestCertificates::Instance();
    const TvxTestCertFiles files = certs.Files(options.Cert);
    args.insert(args.end(), {"--cert", files.CertFile, "--key", files.KeyFile});
    if (options.RequireClientCert) args.insert(args.end(), {"--client-ca", certs.CaFile()});
  }
  if (!options.ProxyAuth.empty()) args.insert(args.end(), {"--proxy-auth", options.ProxyAuth});
  std::vector<const char*> argv;
  for (const std::string& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  Process_.Spawn(argv.data());
  const std::string line = Process_.ReadLine(10000);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the Python HTTP server did not start");
  Port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  Host_ = Tls_ ? "localhost" : "127.0.0.1";
}

std::string TvxPyHttpServer::Url(const std::string& path) const {
  return std::string(Tls_ ? "https://" : "http://") + Host_ + ":" + std::to_string(Port_) + path;
}

std::string TvxPyHttpServer::RequestLog() const {
  // The log is read over plain HTTP; a TLS server's log is not reachable this way.
  return Tls_ ? std::string() : HttpPlainGet(Port_, "/_log");
}

void TvxPyHttpServer::ClearRequestLog() const {
  if (!Tls_) HttpPlainGet(Port_, "/_log?clear=1");
}

std::string TvxPyHttpServer::Counted() const {
  return Tls_ ? std::string() : HttpPlainGet(Port_, "/_counts");
}

// ---- nginx ---------------------------------------------------------------------------------------------

namespace {

// The listing module's PROPFIND, a PUT-only folder and a folder behind a Basic account.
std::string NginxDavListingModule() {
  return "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n";
}

std::string NginxDavListingLocations(const std::string& prefix) {
  return "      dav_ext_methods PROPFIND OPTIONS;\n"
         "    }\n"
         "    location /putonly/ {\n"
         "      dav_methods PUT;\n"
         "      create_full_put_path on;\n"
         "    }\n"
         "    location /nomove/ {\n"
         "      dav_methods PUT DELETE;\n"
         "      create_full_put_path on;\n"
         "      dav_ext_methods PROPFIND OPTIONS;\n"
         "    }\n"
         "    location /private/ {\n"
         "      auth_basic \"dav\";\n"
         "      auth_basic_user_file " +
         prefix +
         "/users;\n"
         "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
         "      create_full_put_path on;\n"
         "      dav_ext_methods PROPFIND OPTIONS;\n";
}

std::string NginxConfig(const std::string& prefix, const std::string& root, uint16_t port,
                        const TvxNginxOptions& options) {
  std::ostringstream c;
  if (options.DavListing) c << NginxDavListingModule();
  c << "daemon off;\n"
       "master_process off;\n"
       "worker_processes 1;\n"
       "pid "
    << prefix << "/nginx.pid;\n"
    << "error_log " << prefix << "/error.log warn;\n"
    << "events { worker_connections 256; }\n"
       "http {\n"
       "  log_format requests '$request_method $request_uri $status';\n"
       "  access_log "
    << prefix << "/requests.log requests;\n"
    << "  types { text/plain txt; text/html html; application/octet-stream bin; }\n"
       "  default_type application/octet-stream;\n"
       "  client_body_temp_path "
    << prefix << "/body;\n"
    << "  proxy_temp_path " << prefix << "/proxy;\n"
    << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
    << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
    << "  scgi_temp_path " << prefix << "/scgi;\n"
    << "  client_max_body_size 0;\n"
       "  keepalive_requests 10000;\n"
       "  server {\n"
       "    listen 127.0.0.1:"
    << port << ";\n"
    << "    root " << root << ";\n"
    << "    location / {\n"
       "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
       "      create_full_put_path on;\n"
       "      dav_access user:rw group:rw all:r;\n"
       "      autoindex on;\n"
    << (options.DavListing ? NginxDavListingLocations(prefix) : "")
    << "    }\n"
       "    location /noparents/ {\n"
       "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
       "      dav_access user:rw group:rw all:r;\n"
       "    }\n"
       "  }\n"
       "}\n";
  return c.str();
}

} // namespace

TvxNginxServer::TvxNginxServer(const TvxNginxOptions& options) : Options_(options) {
  Prefix_ = MakeTempDir("vxnginx");
  Root_ = Prefix_ + "/root";
  std::filesystem::create_directories(Root_);
  if (Options_.DavListing) std::ofstream(Prefix_ + "/users") << "dav:{PLAIN}secret\n";
  // The port is free when chosen but may be taken before nginx binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (TryStart(HttpFreeLoopbackPort())) return;
  std::error_code ec;
  std::filesystem::remove_all(Prefix_, ec);
  throw std::runtime_error("nginx did not start: " + HttpReadFile(Prefix_ + "/error.log"));
}

bool TvxNginxServer::TryStart(uint16_t port) {
  const std::string conf = Prefix_ + "/nginx.conf";
  std::ofstream(conf) << NginxConfig(Prefix_, Root_, port, Options_);
  const std::string prefixArg = Prefix_ + "/";
  const std::string errorLog = Prefix_ + "/error.log"; // also for what nginx logs before reading the config
  const char* argv[] = {"/usr/sbin/nginx", "-p", prefixArg.c_str(), "-e",
                        errorLog.c_str(),  "-c", conf.c_str(),      nullptr};
  // nginx writes its pid file only once it holds its port: until then a connection may reach
  // another server that took the port first.
  const std::string pidFile = Prefix_ + "/nginx.pid";
  std::error_code ignored;
  std::filesystem::remove(pidFile, ignored);
  Process_.Spawn(argv, Prefix_ + "/stderr.log");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (Process_.Exited()) return false;
    const int fd = std::filesystem::exists(pidFile) ? ConnectLoopback(port) : -1;
    if (fd >= 0) {
      close(fd);
      Port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Process_.Stop();
  return false;
}

TvxNginxServer::~TvxNginxServer() {
  Process_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(Prefix_, ec);
}

int TvxNginxServer::Count(const std::string& prefix) {
  return static_cast<int>(Requests(prefix).size());
}

std::vector<std::string> TvxNginxServer::Requests(const std::string& prefix) {
  // nginx logs a request after answering it. A request of its own, answered after every earlier one
  // was: once its line is in the log, theirs are too.
  const std::string mark = "/_logmark/" + std::to_string(++Marks_);
  HttpPlainGet(Port_, mark);
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    text = HttpReadFile(Prefix_ + "/requests.log");
    if (text.find("GET " + mark + " ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < deadline);
  std::istringstream log(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);)
    if (line.starts_with(prefix)) lines.push_back(line);
  return lines;
}

std::string TvxNginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port_) + path;
}

// ---- helpers -------------------------------------------------------------------------------------------

uint16_t HttpFreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// A socket bound to a free port of 127.0.0.1, listening or not.
int BindLoopbackPort(bool listening, uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && listen(fd, 64) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

} // namespace

TvxRefusingPort::TvxRefusingPort() {
  Fd_ = BindLoopbackPort(false, Port_);
}

TvxRefusingPort::~TvxRefusingPort() {
  close(Fd_);
}

TvxSilentPort::TvxSilentPort() {
  Fd_ = BindLoopbackPort(true, Port_);
}

TvxSilentPort::~TvxSilentPort() {
  close(Fd_);
}

std::string HttpReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string HttpPlainGet(uint16_t port, const std::string& target) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "";
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const auto headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}
