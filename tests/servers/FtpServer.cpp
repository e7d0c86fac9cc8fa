#include "tests/servers/FtpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Reads the server's first line ("LISTENING <port>") within the time limit.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Stops a server started by SpawnListening: SIGTERM, then SIGKILL after two seconds.
void KillSpawned(int& pid, int& stdinFd) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  if (stdinFd >= 0) ::close(stdinFd);
  stdinFd = -1;
}

// Starts a server script whose first line is "LISTENING <port>"; its standard error goes to logFile.
bool SpawnListening(std::vector<std::string> args, const std::string& logFile, int& pid, int& stdinFd,
                    uint16_t& port, std::string& error) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = "cannot make pipes";
    return false;
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    error = "cannot make pipes";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd = in[1]; // the server ends when this closes, even if the test process dies
  if (rc != 0) {
    ::close(out[0]);
    KillSpawned(pid, stdinFd);
    error = "cannot start " + args[1];
    return false;
  }
  pid = child;
  const std::string line = ReadLine(out[0], 15000);
  ::close(out[0]);
  if (line.rfind("LISTENING ", 0) != 0) {
    KillSpawned(pid, stdinFd);
    std::ifstream log(logFile);
    std::ostringstream text;
    text << log.rdbuf();
    error = args[1] + " did not start: " + line + "\n" + text.str();
    return false;
  }
  port = static_cast<uint16_t>(std::stoi(line.substr(10)));
  return true;
}

std::vector<std::string> ReadEvents(const std::string& file) {
  std::vector<std::string> events;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) events.push_back(line);
  return events;
}

int CountEvents(const std::vector<std::string>& events, const std::string& prefix) {
  int n = 0;
  for (const std::string& e : events)
    if (e.rfind(prefix, 0) == 0) ++n;
  return n;
}

} // namespace

TvxFtpServer::TvxFtpServer(TvxFtpServerOptions options) : Options_(std::move(options)) {
  char pattern[] = "/tmp/vxftp.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  Folder_ = pattern;
  Root_ = Folder_ + "/root";
  EventsFile_ = Folder_ + "/events.log";
  fs::create_directories(Root_);
  for (const std::string& folder : Options_.ReadOnlyFolders)
    fs::create_directories(Root_ + "/" + folder);
  std::ofstream(EventsFile_).close();

  std::vector<std::string> args{"/usr/bin/python3", std::string(VX_TEST_SERVERS_DIR) + "/ftp_server.py",
                                "--root",           Root_,
                                "--events",         EventsFile_,
                                "--user",           Options_.User,
                                "--password",       Options_.Password};
  if (Options_.RefuseLogin) args.push_back("--refuse-login");
  if (Options_.RefuseStor) args.push_back("--refuse-stor");
  if (Options_.NoMlst) args.push_back("--no-mlst");
  if (Options_.DiskFull) args.push_back("--disk-full");
  if (!Options_.StallCommand.empty()) args.insert(args.end(), {"--stall", Options_.StallCommand});
  if (Options_.StallFinalReply) args.push_back("--stall-final");
  args.insert(args.end(), {"--stall-seconds", std::to_string(Options_.StallSeconds)});
  if (Options_.DropDataAfter >= 0)
    args.insert(args.end(), {"--drop-after", std::to_string(Options_.DropDataAfter)});
  if (Options_.ReplyDelayMs > 0)
    args.insert(args.end(), {"--reply-delay", std::to_string(Options_.ReplyDelayMs)});
  if (Options_.ThrottleBytesPerSecond > 0)
    args.insert(args.end(), {"--throttle", std::to_string(Options_.ThrottleBytesPerSecond)});
  for (const std::string& folder : Options_.ReadOnlyFolders)
    args.insert(args.end(), {"--readonly", folder});
  if (Options_.ExtraUsers > 0)
    args.insert(args.end(), {"--extra-users", std::to_string(Options_.ExtraUsers)});
  if (Options_.DiscardUploads) args.push_back("--discard");
  if (Options_.KeepBytes >= 0) {
    args.push_back("--keep-bytes");
    args.push_back(std::to_string(Options_.KeepBytes));
  }
  if (Options_.NoMfmt) args.push_back("--no-mfmt");
  if (Options_.SiteUtime) args.push_back("--site-utime");
  if (Options_.Hash) args.push_back("--hash");
  if (Options_.RefuseRename) args.push_back("--refuse-rename");
  if (Options_.ListStyle == lsDos) args.insert(args.end(), {"--list-format", "dos"});
  if (Options_.NoStatListing) args.push_back("--no-stat-listing");
  if (Options_.StallDataAfter >= 0)
    args.insert(args.end(), {"--stall-data-after", std::to_string(Options_.StallDataAfter)});
  if (Options_.StallListingAfterUpload) args.push_back("--stall-listing-after-upload");
  args.insert(args.end(), {"--idle-timeout", std::to_string(Options_.IdleTimeoutSeconds)});
  if (Options_.HashTwoLines) args.push_back("--hash-two-lines");
  if (Options_.AbortDataAfter >= 0)
    args.insert(args.end(), {"--abort-data-after", std::to_string(Options_.AbortDataAfter)});
  if (!Options_.UserReply.empty()) args.insert(args.end(), {"--user-reply", Options_.UserReply});
  if (Options_.EndlessListing) args.push_back("--endless-listing");
  if (Options_.TrickleGreeting) args.push_back("--trickle-greeting");
  if (Options_.FoldNames) args.push_back("--fold-names");
  if (Options_.RenameTrailingSpace) args.push_back("--rename-trailing-space");
  if (Options_.MlsdLinks) args.push_back("--mlsd-links");

  // A loaded machine now and then loses a server at start-up; try again before giving up.
  std::string error;
  for (int attempt = 0; attempt < 3; ++attempt)
    if (Launch(args, error)) return;
  Stop();
  throw std::runtime_error(error);
}

bool TvxFtpServer::Launch(std::vector<std::string> args, std::string& error) {
  const std::string logFile = Folder_ + "/server.log";
  return SpawnListening(std::move(args), logFile, Pid_, StdinFd_, Port_, error);
}

TvxFtpServer::~TvxFtpServer() {
  Stop();
}

void TvxFtpServer::KillServer() {
  KillSpawned(Pid_, StdinFd_);
}

void TvxFtpServer::Stop() {
  KillServer();
  if (!Folder_.empty()) {
    std::error_code ec;
    fs::permissions(Folder_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Folder_, ec);
    Folder_.clear();
  }
}

std::string TvxFtpServer::LocalPath(const std::string& remotePath) const {
  return Root_ + (remotePath.empty() || remotePath[0] != '/' ? "/" : "") + remotePath;
}

void TvxFtpServer::MakeDir(const std::string& remotePath) const {
  fs::create_directories(LocalPath(remotePath));
}

void TvxFtpServer::WriteFile(const std::string& remotePath, const std::string& content) const {
  const fs::path path = LocalPath(remotePath);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string TvxFtpServer::ReadFile(const std::string& remotePath) const {
  std::ifstream file(LocalPath(remotePath), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool TvxFtpServer::Exists(const std::string& remotePath) const {
  return fs::exists(LocalPath(remotePath));
}

bool TvxFtpServer::IsDir(const std::string& remotePath) const {
  return fs::is_directory(LocalPath(remotePath));
}

std::vector<std::string> TvxFtpServer::Events() const {
  return ReadEvents(EventsFile_);
}

int TvxFtpServer::Count(const std::string& prefix) const {
  return CountEvents(Events(), prefix);
}

int TvxFtpServer::WaitForCount(const std::string& prefix, int count, int timeoutMs) const {
  int n = Count(prefix);
  for (int waited = 0; n < count && waited < timeoutMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = Count(prefix);
  }
  return n;
}

int TvxFtpServer::OpenConnections(int settleMs) const {
  int last = Count("CONNECT") - Count("DISCONNECT");
  for (int waited = 0; waited < settleMs; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = Count("CONNECT") - Count("DISCONNECT");
    if (now == last && waited >= 100) break;
    last = now;
  }
  return last;
}

// ---- TvxConnectProxy ----

TvxConnectProxy::TvxConnectProxy(const std::string& requiredUser, const std::string& requiredPassword) {
  char pattern[] = "/tmp/vxproxy.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  Folder_ = pattern;
  EventsFile_ = Folder_ + "/events.log";
  std::ofstream(EventsFile_).close();
  std::vector<std::string> args{"/usr/bin/python3", std::string(VX_TEST_SERVERS_DIR) + "/connect_proxy.py",
                                "--events", EventsFile_};
  if (!requiredUser.empty()) {
    args.push_back("--require-basic");
    args.push_back(requiredUser + ":" + requiredPassword);
  }
  std::string error;
  if (!SpawnListening(args, Folder_ + "/proxy.log", Pid_, StdinFd_, Port_, error)) {
    std::error_code ec;
    fs::remove_all(Folder_, ec);
    throw std::runtime_error(error);
  }
}

TvxConnectProxy::~TvxConnectProxy() {
  KillSpawned(Pid_, StdinFd_);
  std::error_code ec;
  fs::remove_all(Folder_, ec);
}

std::vector<std::string> TvxConnectProxy::Events() const {
  return ReadEvents(EventsFile_);
}

int TvxConnectProxy::Count(const std::string& prefix) const {
  return CountEvents(Events(), prefix);
}
