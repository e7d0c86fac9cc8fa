/*
 * Runs system server programs for tests, together with the temporary folder and login account they
 * need. TvxServerSite ties the parts together: it makes a folder that other users can enter, a
 * served root inside it and an account that owns that root, then StartOnFreePort tries ports until
 * TvxServerProcess reports the server ready. Readiness means the expected greeting plus proof from
 * /proc that our own process holds the listening socket. Freezing, thawing and stopping also read
 * /proc, to reach the processes below the server. Making accounts and changing owners needs root,
 * which vxCanRunSystemServers tells in advance.
 */
#include "servers/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Owns one descriptor and closes it on leaving the scope, early returns and throws included.
// Copying is forbidden because two owners would close the same number twice.
class TFd {
public:
  explicit TFd(int fd = -1) : Fd_(fd) {}
  ~TFd() {
    if (Fd_ >= 0) ::close(Fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return Fd_; }

private:
  int Fd_;
};

// Port 0 is allowed and makes bind choose a free port.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects and reads what the server says first; "" when it does not answer in time.
std::string FirstLine(uint16_t port, int timeoutMs) {
  TFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(port);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "";
  std::string line;
  pollfd p{socket.Get(), POLLIN, 0};
  // Reads until a line break has come, the server closes the connection or nothing arrives for
  // timeoutMs. The time applies to each wait, not to the sum. The result may hold more than one
  // line.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, timeoutMs) > 0) {
    char buffer[256];
    const ssize_t n = ::read(socket.Get(), buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.empty() ? std::string("\n") : line; // connected: even silence counts as an answer
}

// The inode of the socket listening on 127.0.0.1:port, 0 when none is.
unsigned long ListeningInode(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the header
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The fields are separated by spaces and the inode is the tenth, so the nine before it have to
    // be read even where they are not used.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN. Connections accepted on the same port share the local address but have
    // another state and an inode of their own.
    if (local == wanted && state == "0A") return inode;
  }
  return 0;
}

// Whether `pid` holds that socket: a quiet listener (an implicit TLS server says nothing first) could
// otherwise be another test's server that took the port while ours failed to bind it.
bool HoldsSocket(pid_t pid, unsigned long inode) {
  namespace fs = std::filesystem;
  // This is how /proc shows a socket among a process's descriptors: for inode 12345 the link reads
  // "socket:[12345]".
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    // A descriptor may be closed between listing and reading; the link then reads as empty and
    // does not match.
    if (fs::read_symlink(fd.path(), linkError).string() == target) return true;
  }
  return false;
}

// Gives two digits per byte, high half first: the byte 0xA7 becomes "a7", and 12 bytes become 24
// characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// useradd and userdel fail while another process holds the lock on the account files: try again.
bool RunWithRetries(const std::vector<std::string>& args) {
  // A hundred tries with 50 ms between them wait about five seconds, plus the time of the runs.
  // Any exit code but 0 is tried again, so a lasting error takes that long to be reported.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (vxRunProgram(args) == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Accounts of test processes that died before removing them ("vxt<pid>x<n>" whose process is gone).
void RemoveStaleAccounts() {
  // Names are collected first and removed after endpwent, so that userdel does not change the
  // account list while it is being walked.
  std::vector<std::string> stale;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    const std::string name = entry->pw_name;
    // The search starts behind "vxt", which has an x of its own. In "vxt1234x0" it finds index 7,
    // so the pid is "1234"; index 3 would mean that there is no pid.
    const size_t x = name.find('x', 3);
    if (name.rfind("vxt", 0) != 0 || x == std::string::npos || x == 3) continue;
    const std::string pid = name.substr(3, x - 3);
    // Digits only, and no such process any more. Accounts of tests running at the same time are
    // kept, because their pid still exists.
    if (pid.find_first_not_of("0123456789") == std::string::npos &&
        ::access(("/proc/" + pid).c_str(), F_OK) != 0)
      stale.push_back(name);
  }
  ::endpwent();
  // The result is ignored: a failed removal does not stop the new account from being made, and the
  // next one made tries again.
  for (const std::string& name : stale)
    vxRunProgram({"/usr/sbin/userdel", "-f", name});
}

// The process and every process below it (servers' session processes start sessions of their own, so
// the process group does not hold them).
std::vector<pid_t> ProcessTree(pid_t root) {
  // A snapshot of parent links, taken once and then searched from the root down.
  std::vector<std::pair<pid_t, pid_t>> parents; // (pid, parent)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    const std::string stat = vxReadTextFile(entry.path().string() + "/stat");
    // The last parenthesis ends the command, whatever the command contains: "42 (a) b) S 7" gives
    // state S and parent 7. A process that ended since the listing has an empty stat text and is
    // skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) parents.emplace_back(static_cast<pid_t>(std::stoi(name)), parent);
  }
  // The list grows while it is walked: each process found is later searched for children of its
  // own. Indexes are used because push_back may move the elements. The root comes first, and
  // parents come before their children.
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

void SignalTree(pid_t root, int signal) {
  for (pid_t pid : ProcessTree(root))
    ::kill(pid, signal);
}

} // namespace

uint16_t vxFreeLoopbackPort() {
  // TFd closes the socket on return, so the port is free again but not reserved. StartOnFreePort
  // therefore expects that it may be lost and tries several.
  TFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

// Returns "" when each path can be executed, otherwise one message such as "not installed: /a,
// /b". A file that exists but is not executable is listed too.
std::string vxMissingPrograms(const std::vector<std::string>& paths) {
  std::string missing;
  for (const std::string& path : paths)
    if (::access(path.c_str(), X_OK) != 0) missing += (missing.empty() ? "" : ", ") + path;
  return missing.empty() ? "" : "not installed: " + missing;
}

bool vxCanRunSystemServers() {
  return ::geteuid() == 0;
}

// Runs a program to its end and returns its exit code, or -1 when it cannot be started or was
// ended by a signal. The input goes to its stdin; stdout and stderr are appended to logFile, or
// dropped when no file is named.
int vxRunProgram(const std::vector<std::string>& args, const std::string& input, const std::string& logFile) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  const std::string out = logFile.empty() ? "/dev/null" : logFile;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of descriptor 1: the actions run in order, and stderr copies whatever
  // stdout is at that moment.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn wants pointers to writable characters, so argv points into a copy of the arguments
  // that lives until the call is done.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // The write end is closed right after this, with or without input, so a program that reads its
  // stdin to the end does not wait for more.
  if (rc == 0 && !input.empty()) {
    const ssize_t written = ::write(in[1], input.data(), input.size());
    (void)written;
  }
  ::close(in[1]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives "" for a file that cannot be opened. ProcessTree counts on this for processes that have
// just ended.
std::string vxReadTextFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// ---- Server process ----

bool TvxServerProcess::Start(const std::vector<std::string>& args, const std::string& logFile) {
  // One object holds one server at a time, so an earlier one is ended before its pid is
  // overwritten.
  Stop();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With group 0 the child leads a new process group named after its own pid, so a Ctrl+C in the
  // terminal reaches the tests but not the server directly.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&Pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the pid is not to be relied on; -1 makes the other methods treat the
  // object as having no server.
  if (rc != 0) Pid_ = -1;
  return rc == 0;
}

bool TvxServerProcess::Running() const {
  if (Pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(Pid_, &status, WNOHANG) == 0;
}

// Waits until the port answers and then decides once: the wrong greeting, or a socket held by
// another process, gives false at once, since waiting would not change who owns the port. An empty
// greeting matches any answer, which suits servers that wait for the client to speak first.
bool TvxServerProcess::WaitUntilReady(uint16_t port, const std::string& greeting, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    // A silent server costs up to two seconds here, so the call may end somewhat after its
    // deadline.
    const std::string line = FirstLine(port, 2000);
    if (!line.empty()) return line.rfind(greeting, 0) == 0 && HoldsSocket(Pid_, ListeningInode(port));
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void TvxServerProcess::Freeze() const {
  // Stopped processes keep their sockets open, so to a client the server seems to hang, not to be
  // gone. The session processes have to be stopped too, as they may be the ones serving the
  // connections.
  if (Pid_ > 0) SignalTree(Pid_, SIGSTOP);
}

void TvxServerProcess::Thaw() const {
  if (Pid_ > 0) SignalTree(Pid_, SIGCONT);
}

// Ends the session processes by force, then asks the listener to end and kills it if it does not.
// The listener gets SIGCONT before SIGTERM, because a server left frozen would not act on SIGTERM
// until it continues.
void TvxServerProcess::Stop() {
  if (Pid_ <= 0) return;
  // Session processes first, while they are still found below the listener.
  const std::vector<pid_t> tree = ProcessTree(Pid_);
  for (pid_t pid : tree)
    if (pid != Pid_) ::kill(pid, SIGKILL);
  ::kill(Pid_, SIGCONT);
  ::kill(Pid_, SIGTERM);
  int status = 0;
  // Up to 100 waits of 20 ms give the listener about two seconds to end by itself.
  for (int i = 0; i < 100 && ::waitpid(Pid_, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(20ms);
  // If the loop has already reaped the listener, waitpid returns -1 here, not 0, and no SIGKILL is
  // sent.
  if (::waitpid(Pid_, &status, WNOHANG) == 0) {
    ::kill(Pid_, SIGKILL);
    ::waitpid(Pid_, &status, 0);
  }
  Pid_ = -1;
}

// ---- Account ----

TvxTestAccount::TvxTestAccount(const std::string& home) {
  static std::atomic<int> counter{0};
  RemoveStaleAccounts();
  // The pid keeps names of parallel test processes apart and the counter those within one process,
  // for example "vxt1234x0". RemoveStaleAccounts reads the pid back out of this form, so the two
  // must change together.
  Name_ = "vxt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  // Hexadecimal digits cannot contain the colon or line break that separate the fields and entries
  // chpasswd reads.
  Password_ = RandomHex(12);
  // With -M useradd makes no home folder; TvxServerSite has already created the one it passes.
  if (!RunWithRetries({"/usr/sbin/useradd", "-M", "-d", home, "-s", "/bin/sh", Name_}))
    throw std::runtime_error("cannot make the test account " + Name_);
  bool passwordSet = false;
  // Has a loop of its own because RunWithRetries does not pass any input, and chpasswd reads the
  // name and password from stdin.
  for (int attempt = 0; attempt < 100 && !passwordSet; ++attempt) {
    passwordSet = vxRunProgram({"/usr/sbin/chpasswd"}, Name_ + ":" + Password_ + "\n") == 0;
    if (!passwordSet) std::this_thread::sleep_for(50ms);
  }
  const passwd* entry = ::getpwnam(Name_.c_str());
  if (!passwordSet || !entry) {
    // The destructor does not run when the constructor throws, so the account is removed here.
    RunWithRetries({"/usr/sbin/userdel", Name_});
    throw std::runtime_error("cannot set up the test account " + Name_);
  }
  Uid_ = entry->pw_uid;
  Gid_ = entry->pw_gid;
}

TvxTestAccount::~TvxTestAccount() {
  // Forced: a server's session process of the account may linger for a moment.
  RunWithRetries({"/usr/sbin/userdel", "-f", Name_});
}

// ---- Folder and site ----

TvxTraversableFolder::TvxTraversableFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  Path_ = pattern;
  // mkdtemp gives access to the owner alone. The test account has to pass through this folder to
  // reach the served root, so the mode becomes 0755: others may enter and list, but not write.
  fs::permissions(Path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TvxTraversableFolder::~TvxTraversableFolder() {
  std::error_code ec;
  std::filesystem::remove_all(Path_, ec);
}

// The order matters: the root folder must exist before it becomes the account's home, and the
// account must exist before its ids can be given to chown. The folder around the root keeps its
// owner.
TvxServerSite::TvxServerSite(const std::string& prefix) : Folder_(prefix), Root_(Folder_.Path() + "/root") {
  std::filesystem::create_directories(Root_);
  Account_ = std::make_unique<TvxTestAccount>(Root_);
  if (::chown(Root_.c_str(), Account_->Uid(), Account_->Gid()) != 0)
    throw std::runtime_error("cannot give the served folder to the test account");
}

// Asks command for the arguments that fit each port it tries, and returns the port on which the
// server answered. After five failed attempts it throws, with the text of the given logs in the
// message.
uint16_t TvxServerSite::StartOnFreePort(const std::function<std::vector<std::string>(uint16_t)>& command,
                                        const std::string& logFile, const std::string& greeting,
                                        const std::vector<std::string>& logs) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = vxFreeLoopbackPort();
    // A program that cannot be started at all will not start on another port either, so this ends
    // the attempts.
    if (!Process_.Start(command(port), logFile)) break;
    if (Process_.WaitUntilReady(port, greeting, 10000)) return port;
    Process_.Stop();
  }
  // Stop before reading the logs, so that what the server writes while ending is included. A log
  // that was not created adds nothing to the text.
  Process_.Stop();
  std::string text;
  for (const std::string& log : logs)
    text += vxReadTextFile(log);
  throw std::runtime_error("the server did not start: " + text);
}
