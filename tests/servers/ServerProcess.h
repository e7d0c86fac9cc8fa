#pragma once
// Building blocks of the fixtures that run a system server binary (vsftpd, sshd) for a test: a free port
// on 127.0.0.1, a child process that a test can freeze and thaw whole (listener and session processes
// alike), a wait until the port answers, and a local test
// account with a password made at test time.

#include <sys/types.h>

#include <cstdint>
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

// Reads a whole file ("" when missing).
std::string vxReadTextFile(const std::string& path);
