#pragma once
// A real FTP server for tests: tests/servers/ftp_server.py (pyftpdlib, run by /usr/bin/python3) on a free
// port of 127.0.0.1, serving a fresh temporary folder to one account. The constructor returns once the
// server listens (or throws std::runtime_error); the destructor stops it and removes the folder.
//
//   TvxFtpServer server;                          // defaults: user "tester", password "secret"
//   TvxFtpServerOptions o; o.RefuseStor = true;   // or scripted misbehaviour
//   TvxFtpServer bad(o);
//   InternetConnectA(session, "127.0.0.1", server.Port(), server.User().c_str(), server.Password().c_str(),
//   ...); server.WriteFile("/dir/a.txt", "data");       // files under the served root server.Count("LOGIN")
//   // events seen by the server (see Events())
//
// The server's own log goes to <temporary folder>/server.log.

#include <cstdint>
#include <string>
#include <vector>

enum TvxFtpListStyle {
  lsUnix, // "-rw-r--r--   1 owner group  1234 Dec 22 10:15 name" (a year column past six months)
  lsDos   // "12-22-26  10:15AM       <DIR>          name"
};

struct TvxFtpServerOptions {
  std::string User = "tester";
  std::string Password = "secret";
  bool RefuseLogin = false;           // every login fails with 530
  bool RefuseStor = false;            // every STOR is answered 553, before any data
  bool NoMlst = false;                // FEAT lists no MLST and the command is unknown
  bool DiskFull = false;              // an upload ends with "452 Insufficient storage ..." in place of 226
  std::string StallCommand;           // the reply to this command (e.g. "STOR", "MKD") is held back
  bool StallFinalReply = false;       // the 226 after a transfer is held back
  double StallSeconds = 3600;         // how long a stall lasts
  int64_t DropDataAfter = -1;         // the data connection is closed after this many bytes
  int ReplyDelayMs = 0;               // every reply waits this long (a slow server)
  int64_t ThrottleBytesPerSecond = 0; // data connections run at this rate
  std::vector<std::string> ReadOnlyFolders; // folders (relative to the root) without write permission
  int ExtraUsers = 0;          // accounts "user0".."user<N-1>" with Password, for runs that must log in anew
  bool DiscardUploads = false; // uploaded data goes to /dev/null (large benchmarks)
  int64_t KeepBytes = -1;      // the server stores only the first N bytes of each upload, yet answers 226
  // Setting remote times and the LIST layout (NoMlst above also takes MLSD away).
  bool NoMfmt = false;                  // FEAT lists no MFMT and the command is unknown
  bool SiteUtime = false;               // "SITE UTIME YYYYMMDDhhmmss path" (and "path atime mtime ctime UTC")
  TvxFtpListStyle ListStyle = lsUnix;   // layout of LIST lines
  bool NoStatListing = false;           // STAT with a path is answered 502: folders list only by LIST
  bool Hash = false;                    // FEAT lists "HASH SHA-256*" and HASH answers it
  bool RefuseRename = false;            // every RNTO is answered 553
  int64_t StallDataAfter = -1;          // the server stops reading a data connection after this many bytes
  bool StallListingAfterUpload = false; // MLST, SIZE, MDTM and listings get no reply once a file was sent
  // The server closes a control connection idle this long.
  double IdleTimeoutSeconds = 120;
  bool HashTwoLines = false;    // with Hash: "213-Computing SHA-256 digest", then the line with the digest
  int64_t AbortDataAfter = -1;  // the server stops reading after this many bytes, then resets with 426
  std::string UserReply;        // the reply to every USER, when set ("999 Something odd")
  bool EndlessListing = false;  // LIST and MLSD data never end
  bool TrickleGreeting = false; // the greeting is "220-" lines, one each 100 ms, never the last
  // Names as some servers take them.
  bool FoldNames = false;           // a path names the entry equal to it under case folding and NFC
  bool RenameTrailingSpace = false; // a stored file's trailing blanks become "_" ("a.txt " is "a.txt_")
  bool MlsdLinks = false;           // MLSD lists a link as "type=OS.unix=symlink", not as its target
};

class TvxFtpServer {
public:
  explicit TvxFtpServer(TvxFtpServerOptions options = {});
  ~TvxFtpServer();
  TvxFtpServer(const TvxFtpServer&) = delete;
  TvxFtpServer& operator=(const TvxFtpServer&) = delete;

  uint16_t Port() const { return Port_; }
  const std::string& User() const { return Options_.User; }
  const std::string& Password() const { return Options_.Password; }
  // The served root on the local disk, and the local path of a remote absolute path ("/a/b.txt").
  const std::string& Root() const { return Root_; }
  std::string LocalPath(const std::string& remotePath) const;

  void MakeDir(const std::string& remotePath) const; // with its parents
  void WriteFile(const std::string& remotePath, const std::string& content) const;
  std::string ReadFile(const std::string& remotePath) const; // "" when missing
  bool Exists(const std::string& remotePath) const;
  bool IsDir(const std::string& remotePath) const;

  // Server events in order: "CONNECT", "DISCONNECT", "LOGIN <user>", "LOGINFAIL <user>", "CMD <VERB> <arg>",
  // "REFUSED <STOR|APPE> <5xx reply code>" (an upload refused, by a knob or for want of permission).
  std::vector<std::string> Events() const;
  // How many events begin with `prefix` (e.g. "LOGIN ", "CMD RETR").
  int Count(const std::string& prefix) const;
  // Waits up to `timeoutMs` until Count(prefix) reaches `count` (the server logs an event after its reply);
  // returns the count then.
  int WaitForCount(const std::string& prefix, int count, int timeoutMs = 2000) const;
  // Control connections open at the server (connects minus disconnects), after waiting up to `settleMs`
  // for the count to stop changing.
  int OpenConnections(int settleMs = 300) const;

private:
  bool Launch(std::vector<std::string> args, std::string& error);
  void KillServer();
  void Stop();
  TvxFtpServerOptions Options_;
  std::string Folder_;
  std::string Root_;
  std::string EventsFile_;
  uint16_t Port_ = 0;
  int Pid_ = -1;
  int StdinFd_ = -1;
};

// An HTTP proxy that only tunnels (CONNECT) and only to 127.0.0.0/8: tests/servers/connect_proxy.py on a
// free port of 127.0.0.1. Events: "CONNECT <host>:<port>" per tunnel, "REFUSED <target>" otherwise.
class TvxConnectProxy {
public:
  // With an account, a tunnel opens only for a CONNECT that sends it as Basic proxy credentials;
  // any other gets 407 (event "DENIED <target>").
  explicit TvxConnectProxy(const std::string& requiredUser = "", const std::string& requiredPassword = "");
  ~TvxConnectProxy();
  TvxConnectProxy(const TvxConnectProxy&) = delete;
  TvxConnectProxy& operator=(const TvxConnectProxy&) = delete;

  uint16_t Port() const { return Port_; }
  std::vector<std::string> Events() const;
  int Count(const std::string& prefix) const;

private:
  std::string Folder_;
  std::string EventsFile_;
  uint16_t Port_ = 0;
  int Pid_ = -1;
  int StdinFd_ = -1;
};
