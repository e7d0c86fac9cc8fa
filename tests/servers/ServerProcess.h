#pragma once
// Building blocks of the fixtures that run a system server binary (vsftpd, sshd) for a test: a free port
// on 127.0.0.1, a child process that a test can freeze and thaw whole (listener and session processes
// alike), a wait until the port answers, and a local test
// account with a password made at test time.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A port of 127.0.0.1 that was free a moment ago (the caller retries when another process takes it).
uint16_t vxFreeLoopbackPort();

// The empty string when every file exists and is executable, else a message naming what is missing.
std::string vxMissingPrograms(const std::vector<std::string>& paths);
// Whether the test process may run servers that switch users (it is root).
bool vxCanRunSystemServers();

// Runs a program with arguments (no shell) and waits; its exit status, -1 when it could not run.
// `input` is written to its standard input; its output goes to `logFile` ("" for /dev/null).
int vxRunProgram(const std::vector<std::string>& args, const std::string& input = "",
                 const std::string& logFile = "");

class TvxServerProcess {
public:
  TvxServerProcess() = default;
  ~TvxServerProcess() { Stop(); }
  TvxServerProcess(const TvxServerProcess&) = delete;
  TvxServerProcess& operator=(const TvxServerProcess&) = delete;

  // Starts the program with standard output and error into `logFile`; false when it cannot be started.
  bool Start(const std::vector<std::string>& args, const std::string& logFile);
  // Waits until 127.0.0.1:port accepts a connection and sends a first line beginning with `greeting`
  // ("" accepts any); false when the process ended or the time ran out.
  bool WaitUntilReady(uint16_t port, const std::string& greeting, int timeoutMs) const;
  bool Running() const;
  // Stops (SIGSTOP) and resumes (SIGCONT) the server and every process below it.
  void Freeze() const;
  void Thaw() const;
  // Ends the server's session processes, then the server (SIGTERM, SIGKILL after a grace period).
  void Stop();

private:
  pid_t Pid_ = -1;
};

// A local account for one fixture: a unique name, a random password and the given home folder. Made with
// useradd/chpasswd (retried while another process holds the account files' lock), removed on destruction.
class TvxTestAccount {
public:
  explicit TvxTestAccount(const std::string& home);
  ~TvxTestAccount();
  TvxTestAccount(const TvxTestAccount&) = delete;
  TvxTestAccount& operator=(const TvxTestAccount&) = delete;

  const std::string& Name() const { return Name_; }
  const std::string& Password() const { return Password_; }
  uid_t Uid() const { return Uid_; }
  gid_t Gid() const { return Gid_; }

private:
  std::string Name_;
  std::string Password_;
  uid_t Uid_ = 0;
  gid_t Gid_ = 0;
};

// A temporary folder that every account may traverse (servers fail when a folder above their root is
// closed to the account), removed with everything in it on destruction.
class TvxTraversableFolder {
public:
  explicit TvxTraversableFolder(const std::string& prefix);
  ~TvxTraversableFolder();
  TvxTraversableFolder(const TvxTraversableFolder&) = delete;
  TvxTraversableFolder& operator=(const TvxTraversableFolder&) = delete;
  const std::string& Path() const { return Path_; }

private:
  std::string Path_;
};

// What a system server fixture stands on: its folder, the served root "<folder>/root" owned by a test
// account made for it, and the server process. Members go in reverse: the server stops, then the account
// and the folder are removed, also when the fixture's constructor fails half-way.
class TvxServerSite {
public:
  explicit TvxServerSite(const std::string& prefix);

  const std::string& Folder() const { return Folder_.Path(); }
  const std::string& Root() const { return Root_; }
  const TvxTestAccount& Account() const { return *Account_; }
  const TvxServerProcess& Process() const { return Process_; }
  // Starts `command(port)` on a free port, trying a few ports (another process may take one first), and
  // waits until it greets with `greeting`; the port. Throws with the log files' text when it never came up.
  uint16_t StartOnFreePort(const std::function<std::vector<std::string>(uint16_t)>& command,
                           const std::string& logFile, const std::string& greeting,
                           const std::vector<std::string>& logs);

private:
  TvxTraversableFolder Folder_;
  std::string Root_;
  std::unique_ptr<TvxTestAccount> Account_;
  TvxServerProcess Process_;
};

// Reads a whole file ("" when missing).
std::string vxReadTextFile(const std::string& path);
