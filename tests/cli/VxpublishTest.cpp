// vxpublish as scripts run it: a real process against a real FTP server, judged by its exit
// status, its output and the remote tree.
#include "base/TestSupport.h"
#include "servers/FtpServer.h"
#include "servers/HttpServer.h"
#include "servers/S3Server.h"
#include "servers/SshServer.h"
#include "servers/TestHosts.h"
#include "servers/TlsFtpServer.h"
#include "servers/certs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliFixture : public ::testing::Test {
protected:
  CliFixture() {
    char pattern[] = "/tmp/vxcli-XXXXXX";
    Dir = mkdtemp(pattern);
    Site = Dir / "site";
    fs::create_directories(Site);
    PasswordFile = Dir / "password";
  }
  ~CliFixture() override { fs::remove_all(Dir); }

  void Write(const std::string& relative, const std::string& content) const {
    fs::create_directories((Site / relative).parent_path());
    std::ofstream(Site / relative, std::ios::binary) << content;
  }
  void SetPassword(const std::string& password) const { std::ofstream(PasswordFile) << password << "\n"; }
  std::string Url(const TvxFtpServer& server, const std::string& path) const {
    return "ftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + path;
  }

  // Starts vxpublish with args and extra environment entries; output goes to files.
  pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
      // No terminal to ask a password on, whatever terminal runs the tests.
      std::freopen("/dev/null", "r", stdin);
      std::freopen((Dir / "out").c_str(), "w", stdout);
      std::freopen((Dir / "err").c_str(), "w", stderr);
      std::vector<std::string> all = Launcher;
      all.push_back(VXPUBLISH_PATH);
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> envStore = {"HOME=" + Dir.string(), "PATH=/usr/bin:/bin"};
      envStore.insert(envStore.end(), env.begin(), env.end());
      std::vector<char*> envp;
      for (auto& e : envStore)
        envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    Out = ReadAll(Dir / "out");
    Err = ReadAll(Dir / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return Wait(Start(args, env));
  }

  // Runs vxpublish as an ordinary user from here on (the tests run as root in CI, where no folder is
  // unreadable): the scratch folder becomes readable to that user.
  void RunAsOrdinaryUser() {
    if (geteuid() != 0) return;
    fs::permissions(Dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    Launcher = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  }

  fs::path Dir, Site, PasswordFile;
  std::string Out, Err;
  std::vector<std::string> Launcher; // what vxpublish is started through, if anything
};

} // namespace

TEST_F(CliFixture, PublishesTheTreeAndLogsJson) {
  TvxFtpServer server;
  Write("index.html", "<p>home</p>");
  Write("a b/c #1%41.txt", "odd name");
  Write("deep/er/empty.txt", "");
  SetPassword(server.Password());
  const fs::path log = Dir / "log.jsonl";
  ASSERT_EQ(Run({"--password-file", PasswordFile, "--log-json", log, Site, Url(server, "/www")}), 0) << Err;
  EXPECT_EQ(server.ReadFile("/www/index.html"), "<p>home</p>");
  EXPECT_EQ(server.ReadFile("/www/a b/c #1%41.txt"), "odd name");
  EXPECT_TRUE(server.Exists("/www/deep/er/empty.txt"));
  EXPECT_NE(Out.find("Published 3 of 3"), std::string::npos) << Out;
  const std::string json = ReadAll(log);
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 4); // and the summary
  EXPECT_EQ(json.find("\"status\":\"failed\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"status\":\"published\",\"bytes\":11,"), std::string::npos) << json;
  EXPECT_EQ(json.find(server.Password()), std::string::npos);
}

TEST_F(CliFixture, PublishesToAWebDavServerByPut) {
  TvxNginxServer nginx{TvxNginxOptions{.DavListing = true}};
  // Below /noparents/ the server makes no folder for a PUT; below /private/ it asks for an account.
  fs::create_directories(fs::path(nginx.Root()) / "noparents");
  Write("index.html", "<p>web</p>");
  Write("img/logo 1.bin", std::string(70000, '\x7f'));
  SetPassword("secret");
  for (const std::string folder : {"/noparents/site/", "/private/site/"}) {
    SCOPED_TRACE(folder);
    std::string url = nginx.Url(folder);
    if (folder == "/private/site/") url.insert(url.find("//") + 2, "dav@");
    ASSERT_EQ(Run({"--no-netrc", "--password-file", PasswordFile, Site, url}), 0) << Out << Err;
    EXPECT_EQ(ReadAll(fs::path(nginx.Root()) / folder.substr(1) / "index.html"), "<p>web</p>");
    EXPECT_EQ(ReadAll(fs::path(nginx.Root()) / folder.substr(1) / "img/logo 1.bin"),
              std::string(70000, '\x7f'));
    // 70,010 bytes, each counted once.
    EXPECT_NE(Out.find("Published 2 of 2 file(s), 68.4 KiB"), std::string::npos) << Out;
  }
}

TEST_F(CliFixture, TakesThePasswordFromEnvironmentOrNetrc) {
  TvxFtpServer server;
  Write("x.txt", "x");
  EXPECT_EQ(Run({Site, Url(server, "/env")}, {"VXPUBLISH_PASSWORD=" + server.Password()}), 0) << Err;
  EXPECT_EQ(server.ReadFile("/env/x.txt"), "x");
  std::ofstream(Dir / ".netrc") << "machine 127.0.0.1 login " << server.User() << " password "
                                << server.Password() << "\n";
  EXPECT_EQ(Run({Site, "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/netrc"}), 0) << Err;
  EXPECT_EQ(server.ReadFile("/netrc/x.txt"), "x");
}

// 1: a file failed; 2: nothing could start (a login refused, a server not reached) or bad usage.
TEST_F(CliFixture, ExitStatusTellsFailureNothingStartedAndBadUsage) {
  TvxFtpServer server;
  TvxFtpServerOptions refusing;
  refusing.RefuseStor = true;
  TvxFtpServer storRefused(refusing);
  const TvxRefusingPort closed;
  Write("x.txt", "x");
  struct TCase {
    std::string Name;
    std::string Password;
    std::vector<std::string> Args;
    int Exit;
  };
  const std::vector<TCase> runs = {
      {"the file refused", server.Password(), {Site, Url(storRefused, "/w")}, 1},
      {"wrong password", "wrong", {Site, Url(server, "/w")}, 2},
      {"wrong password, listing the destination", "wrong", {"--skip-unchanged", Site, Url(server, "/w")}, 2},
      {"refused port",
       server.Password(),
       {Site, "ftp://tester@127.0.0.1:" + std::to_string(closed.Port()) + "/"},
       2},
      {"refused port, listing the destination",
       server.Password(),
       {"--delete", Site, "ftp://tester@127.0.0.1:" + std::to_string(closed.Port()) + "/"},
       2},
  };
  for (const TCase& c : runs) {
    SCOPED_TRACE(c.Name);
    SetPassword(c.Password);
    std::vector<std::string> args = {"--tries", "1", "--password-file", PasswordFile};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(Run(args), c.Exit) << Out << Err;
    EXPECT_NE(Out.find("Published 0 of 1"), std::string::npos) << Out;
    EXPECT_EQ(Err.find("wrong"), std::string::npos) << "the password must not be printed: " << Err;
  }

  const std::vector<std::vector<std::string>> usage = {
      {},
      {Site},
      {"--password", "secret", Site, Url(server, "/")},
      {(Dir / "missing").string(), Url(server, "/")},
      {Site, "gopher://127.0.0.1/x"},
      {Site, "ftp:///no-host"},
      {"--password-file", (Dir / "none").string(), Site, Url(server, "/")},
      {"--tls", "sometimes", Site, Url(server, "/")},
      {"--tls", "required", Site, "sftp://127.0.0.1/x"},
  };
  for (const auto& args : usage)
    EXPECT_EQ(Run(args), 2) << Err;
  EXPECT_EQ(server.Count("CMD STOR"), 0);
}

// With the default five tries and five-second pauses, trying every file would take minutes.
TEST_F(CliFixture, AWrongPasswordOrAnUnknownHostEndsTheRunSoon) {
  TvxFtpServer server;
  const TvxSilentPort silent;
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i)
    Write("f" + std::to_string(i) + ".txt", "x");
  struct TCase {
    std::string Name;
    std::string Password;
    std::vector<std::string> Args;
    std::string Reason;
    int MinNotTried;   // at most --parallel start; none when the listing was refused
    int MaxLoginFails; // no refused login is tried again
  };
  const std::vector<TCase> cases = {
      {"wrong password", "wrong", {Site, Url(server, "/w")}, "refused the login", kFiles - 5, 5},
      {"wrong password, listing the destination first",
       "wrong",
       {"--skip-unchanged", Site, Url(server, "/w")},
       "refused the login",
       kFiles,
       1},
      {"unknown host",
       server.Password(),
       {"--tries", "2", "--pause", "300", Site, "ftp://tester@" + UnresolvableHost() + "/"},
       "could not be resolved",
       kFiles - 5,
       0},
      {"server that accepts and never answers",
       server.Password(),
       {"--tries", "2", "--pause", "100", "--timeout", "300", Site,
        "ftp://tester@127.0.0.1:" + std::to_string(silent.Port()) + "/"},
       "Request timeout",
       kFiles - 5,
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetPassword(c.Password);
    const int loginFailsBefore = server.Count("LOGINFAIL");
    std::vector<std::string> args = {"--password-file", PasswordFile};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(Run(args), 2) << Err; // nothing could start
    EXPECT_NE(Out.find("Published 0 of 30"), std::string::npos) << Out;
    const size_t notTried = Err.find("Not tried: ");
    ASSERT_NE(notTried, std::string::npos) << Err;
    EXPECT_GE(std::stoi(Err.substr(notTried + 11)), c.MinNotTried) << Err;
    EXPECT_NE(Err.find(c.Reason, notTried), std::string::npos) << Err;
    EXPECT_LE(server.WaitForCount("LOGINFAIL", loginFailsBefore + c.MaxLoginFails + 1, 300) -
                  loginFailsBefore,
              c.MaxLoginFails)
        << "a refused login was tried again";
  }
  EXPECT_EQ(server.Count("CMD STOR"), 0);
}

// A reply that retrying cannot change is not retried, and once the first files all got it the rest
// are not started; the summary says how many and why.
TEST_F(CliFixture, APermanentRefusalEndsTheRunSoon) {
  TvxFtpServerOptions refusing;
  refusing.RefuseStor = true;
  TvxFtpServer server(refusing);
  TvxPyHttpServer http;
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i)
    Write("f" + std::to_string(i) + ".txt", "x");
  SetPassword(server.Password());
  struct TCase {
    std::string Name;
    std::string Url;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"FTP 553", Url(server, "/w"), "553 Could not create file"},
      {"HTTP 403", http.Url("/status/403/"), "403"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    http.ClearRequestLog();
    EXPECT_EQ(Run({"--no-netrc", "--password-file", PasswordFile, "--pause", "200", Site, c.Url}), 1) << Err;
    const size_t notTried = Err.find("Not tried: ");
    ASSERT_NE(notTried, std::string::npos) << Err;
    // Five uploads at once: the fifth refusal comes after four more have started.
    const int tried = kFiles - std::stoi(Err.substr(notTried + 11));
    EXPECT_GE(tried, 5) << Err;
    EXPECT_LT(tried, 10) << Err;
    EXPECT_NE(Err.find(c.Reason, notTried), std::string::npos) << Err;
    EXPECT_NE(Err.find("Failed: " + std::to_string(tried)), std::string::npos) << Err;
    // The uploads alone: the folder checks and MKCOLs before them are refused as well.
    std::istringstream log(http.RequestLog());
    int puts = 0;
    for (std::string line; std::getline(log, line);)
      puts += line.starts_with("PUT ") ? 1 : 0;
    const int sent = c.Url.starts_with("ftp") ? server.WaitForCount("CMD STOR", tried) : puts;
    EXPECT_EQ(sent, tried) << "one try per file";
  }
}

TEST_F(CliFixture, VerifyFailsAFileTheServerKeptOnlyInPart) {
  TvxFtpServerOptions lossy;
  lossy.KeepBytes = 1000;
  TvxFtpServer server(lossy);
  Write("small.txt", "fits");
  Write("big.bin", std::string(5000, 'b'));
  SetPassword(server.Password());
  const fs::path log = Dir / "log.jsonl";
  // Without --verify the server's 226 is all there is to go by.
  EXPECT_EQ(Run({"--password-file", PasswordFile, Site, Url(server, "/plain")}), 0) << Err;
  EXPECT_EQ(Run({"--verify", "--pause", "100", "--password-file", PasswordFile, "--log-json", log, Site,
                 Url(server, "/checked")}),
            1);
  EXPECT_NE(Err.find("big.bin: The server holds 1000 bytes after an upload of 5000 bytes"), std::string::npos)
      << Err;
  const std::string json = ReadAll(log);
  EXPECT_NE(json.find("\"remote_size\":4"), std::string::npos) << json;
  EXPECT_NE(json.find("\"status\":\"failed\""), std::string::npos) << json;
}

TEST_F(CliFixture, VerifyFailsAFileWhoseStoredSizeWasNotLearnt) {
  // An empty file the server lists as empty is verified; a size never read back verifies nothing.
  Write("empty.txt", "");
  struct {
    bool StallListing;
    int Exit;
    const char* Error;
  } const cases[] = {
      {false, 0, ""},
      {true, 1, "empty.txt: could not verify: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.StallListing ? "listing stalls after the upload" : "listing answers");
    TvxFtpServerOptions options;
    options.StallListingAfterUpload = c.StallListing;
    TvxFtpServer server(options);
    SetPassword(server.Password());
    EXPECT_EQ(Run({"--verify", "--tries", "1", "--timeout", "700", "--password-file", PasswordFile, Site,
                   Url(server, "/v")}),
              c.Exit)
        << Out << Err;
    EXPECT_NE(Err.find(c.Error), std::string::npos) << Err;
    EXPECT_TRUE(server.Exists("/v/empty.txt"));
  }
}

TEST_F(CliFixture, AnHttpFolderThatRefusesReadsStillPublishesAShortCopyFails) {
  TvxPyHttpServer server;
  Write("a.txt", "drop me");
  Write("sub/b.bin", std::string(3000, 'b'));
  struct {
    std::vector<std::string> Args;
    int Exit;
    const char* Error;
  } const cases[] = {
      {{"/store/refuse403e/"}, 0, ""},             // nothing read back without --verify
      {{"--verify", "/store/refuse403e/"}, 0, ""}, // upload-only: 403, empty body
      {{"--verify", "/store/refuse405/"}, 0, ""},  // 405 with a body
      {{"--verify", "/store/half/"}, 1, "1500 bytes"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--no-netrc", "--tries", "1"};
    args.insert(args.end(), c.Args.begin(), c.Args.end() - 1);
    args.push_back(Site);
    args.push_back(server.Url(c.Args.back()));
    SCOPED_TRACE(args[args.size() - 1]);
    EXPECT_EQ(Run(args), c.Exit) << Out << Err;
    EXPECT_NE(Err.find(c.Error), std::string::npos) << Err;
  }
}

TEST_F(CliFixture, DryRunListsAndUploadsNothing) {
  TvxFtpServer server;
  Write("a.txt", "a");
  Write("sub/b.txt", "b");
  ASSERT_EQ(Run({"--dry-run", Site, Url(server, "/d")}), 0) << Err;
  EXPECT_NE(Out.find("a.txt -> "), std::string::npos) << Out;
  EXPECT_NE(Out.find("/d/sub/b.txt"), std::string::npos) << Out;
  EXPECT_EQ(server.Count("LOGIN"), 0);
}

TEST_F(CliFixture, InterruptStopsTheRunAndReportsIt) {
  TvxFtpServerOptions slow;
  slow.ThrottleBytesPerSecond = 256 * 1024;
  TvxFtpServer server(slow);
  for (int i = 0; i < 12; ++i)
    Write("f" + std::to_string(i) + ".bin", std::string(1024 * 1024, 'z'));
  SetPassword(server.Password());
  const pid_t pid = Start({"--parallel", "2", "--password-file", PasswordFile, Site, Url(server, "/s")});
  for (int i = 0; i < 100 && server.Count("CMD STOR") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 1);
  EXPECT_NE(Out.find("Stopped:"), std::string::npos) << Out << Err;
  EXPECT_LT(server.Count("CMD STOR"), 12);
}

TEST_F(CliFixture, OnlyChangedFilesAndDeletionsWithTheirLimitAndDryRun) {
  TvxFtpServer server;
  SetPassword(server.Password());
  Write("a.txt", "a");
  Write("old/b.txt", "b");
  const std::vector<std::string> common = {"--password-file",  PasswordFile, "--no-progress", "-v",
                                           "--skip-unchanged", "--atomic"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Site);
    args.push_back(Url(server, "/d/"));
    return args;
  };
  ASSERT_EQ(Run(with({})), 0) << Err;
  ASSERT_EQ(Run(with({})), 0) << Err;
  EXPECT_NE(Out.find("unchanged " + Url(server, "/d/a.txt")), std::string::npos) << Out;
  EXPECT_NE(Out.find("Uploaded 0, unchanged 2, failed 0"), std::string::npos) << Out;

  fs::remove_all(Site / "old");
  EXPECT_EQ(Run(with({"--delete", "--max-delete", "1"})), 1);
  EXPECT_NE(Err.find("exceed the limit of 1"), std::string::npos) << Err;
  EXPECT_EQ(Run(with({"--delete", "--dry-run"})), 0) << Err;
  EXPECT_NE(Out.find("would delete " + Url(server, "/d/old/b.txt")), std::string::npos) << Out;
  EXPECT_TRUE(server.Exists("/d/old/b.txt"));

  ASSERT_EQ(Run(with({"--delete"})), 0) << Err;
  EXPECT_NE(Out.find("deleted " + Url(server, "/d/old/")), std::string::npos) << Out;
  EXPECT_FALSE(server.Exists("/d/old"));
  EXPECT_EQ(server.ReadFile("/d/a.txt"), "a");
}

// ---- Usage, dry runs, the JSON log, the password prompt ----

namespace {

// A port on 127.0.0.1 that refuses connections: bound, never listening, so no other server takes it
// meanwhile.
class TRefusingPort {
public:
  TRefusingPort() : Fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
  }
  ~TRefusingPort() { close(Fd); }
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;
  int Fd;
  int Port = 0;
};

} // namespace

TEST_F(CliFixture, UsageErrorsSayWhatIsWrongInOneLineAndExit2) {
  TvxFtpServer server;
  Write("a.txt", "a");
  SetPassword(server.Password());
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  } const cases[] = {
      {{Site, "example.org/www/"},
       "the destination \"example.org/www/\" is no URL: write SCHEME://SERVER/PATH"},
      {{Site, "ftp:/x"}, "the destination \"ftp:/x\" is no URL"},
      {{"--identity", PasswordFile, Site, Url(server, "/")}, "--identity is for sftp:// destinations"},
      {{"--known-hosts", PasswordFile, Site, "https://127.0.0.1/x"},
       "--known-hosts is for sftp:// destinations"},
      {{"--ca-file", PasswordFile, Site, "sftp://127.0.0.1/x"}, "--ca-file is for TLS destinations"},
      {{"--skip-unchange", Site, Url(server, "/")}, "did you mean --skip-unchanged?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[c.Args.size() - 1]);
    std::vector<std::string> args = {"--password-file", PasswordFile};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(Run(args), 2) << Err;
    const std::vector<std::string> lines = TextLines(Err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(c.Says), std::string::npos) << Err;
    EXPECT_LE(lines.size(), 2u) << Err; // a parse error adds "Try 'vxpublish --help'."
  }
  EXPECT_EQ(server.Count("CONNECT"), 0);
}

TEST_F(CliFixture, DryRunListsByPathLogsEachFileAndFailsWhenItCannotCompare) {
  TvxFtpServer server;
  SetPassword(server.Password());
  for (const char* name : {"b.txt", "a.txt", "a/z.txt", "c/d.txt"})
    Write(name, name);
  // Published comparing, so the remote copies get the local times.
  ASSERT_EQ(Run({"--password-file", PasswordFile, "--skip-unchanged", Site, Url(server, "/d")}), 0) << Err;
  Write("b.txt", "changed");
  Write("a/new.txt", "new");
  fs::remove_all(Site / "c");
  const fs::path log = Dir / "dry.jsonl";
  ASSERT_EQ(Run({"--password-file", PasswordFile, "--dry-run", "--skip-unchanged", "--delete", "--log-json",
                 log, Site, Url(server, "/d")}),
            0)
      << Err;
  const std::string site = Site.string() + "/";
  const std::vector<std::string> expected = {
      "would skip (unchanged) " + Url(server, "/d/a.txt"),
      site + "a/new.txt -> " + Url(server, "/d/a/new.txt") + " (3 B)",
      "would skip (unchanged) " + Url(server, "/d/a/z.txt"),
      site + "b.txt -> " + Url(server, "/d/b.txt") + " (7 B)",
      "would delete " + Url(server, "/d/c/"), // the folder, with what it holds
  };
  std::vector<std::string> listed = TextLines(Out);
  ASSERT_GE(listed.size(), expected.size()) << Out;
  listed.resize(expected.size());
  EXPECT_EQ(listed, expected) << Out;
  const std::string json = ReadAll(log);
  for (const std::string& line :
       {"{\"local\":\"" + site + "a/new.txt\",\"url\":\"" + Url(server, "/d/a/new.txt") +
            "\",\"status\":\"would publish\",\"bytes\":0,",
        "{\"local\":\"" + site + "a/z.txt\",\"url\":\"" + Url(server, "/d/a/z.txt") +
            "\",\"status\":\"unchanged\"",
        "{\"local\":\"" + site + "c/\",\"url\":\"" + Url(server, "/d/c/") + "\",\"status\":\"would delete\""})
    EXPECT_NE(json.find(line), std::string::npos) << line << "\n" << json;
  EXPECT_NE(TextLines(json).back().find("\"dry_run\":true"), std::string::npos) << json;
  EXPECT_EQ(server.ReadFile("/d/b.txt"), "b.txt");

  // A destination that cannot be listed makes the comparison a guess: the dry run says so and fails,
  // with the status of a run that could not start.
  const TRefusingPort refusing;
  const std::string unreachable = "ftp://tester@127.0.0.1:" + std::to_string(refusing.Port) + "/d";
  EXPECT_EQ(Run({"--password-file", PasswordFile, "--tries", "1", "--dry-run", "--skip-unchanged", Site,
                 unreachable}),
            2)
      << Out << Err;
  EXPECT_NE(Err.find("Not compared: "), std::string::npos) << Err;
  EXPECT_EQ(Run({"--password-file", PasswordFile, "--dry-run", Site, unreachable}), 0) << Err;
}

TEST_F(CliFixture, TheJsonLogAccountsForEveryFileAndEndsWithTheRun) {
  TvxFtpServer server;
  SetPassword(server.Password());
  Write("a.txt", "aaaa");
  Write("old/b.txt", "b");
  const fs::path log = Dir / "log.jsonl";
  const std::string site = Site.string() + "/";
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--password-file", PasswordFile, "--log-json", log, "--skip-unchanged"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Site);
    args.push_back(Url(server, "/j"));
    return Run(args);
  };
  ASSERT_EQ(run({}), 0) << Err;
  std::vector<std::string> lines = TextLines(ReadAll(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(ReadAll(log).find("\"status\":\"published\",\"bytes\":4,"), std::string::npos) << ReadAll(log);
  EXPECT_EQ(
      lines.back().rfind("{\"summary\":{\"dry_run\":false,\"files\":{\"published\":2,\"unchanged\":0,", 0),
      0u)
      << lines.back();
  EXPECT_NE(lines.back().find("\"bytes\":5,"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("\"exit_status\":0}"), std::string::npos) << lines.back();

  // Unchanged and deleted files name their local path and sent nothing.
  fs::remove_all(Site / "old");
  ASSERT_EQ(run({"--delete"}), 0) << Err;
  const std::string json = ReadAll(log);
  EXPECT_NE(json.find("{\"local\":\"" + site + "a.txt\",\"url\":\"" + Url(server, "/j/a.txt") +
                      "\",\"status\":\"unchanged\",\"bytes\":0,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"local\":\"" + site + "old/b.txt\",\"url\":\"" + Url(server, "/j/old/b.txt") +
                      "\",\"status\":\"deleted\""),
            std::string::npos)
      << json;

  // A refused login: every file has its line, those never tried with the reason.
  for (int i = 0; i < 12; ++i)
    Write("many/f" + std::to_string(i) + ".txt", "x");
  SetPassword("wrong");
  EXPECT_EQ(
      Run({"--password-file", PasswordFile, "--log-json", log, "--parallel", "2", Site, Url(server, "/w")}),
      2); // nothing could start
  lines = TextLines(ReadAll(log));
  ASSERT_EQ(lines.size(), 13u + 1) << ReadAll(log);
  int notStarted = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("\"status\":\"published\""), std::string::npos) << lines[i];
    if (lines[i].find("\"status\":\"not started\"") == std::string::npos) continue;
    ++notStarted;
    EXPECT_NE(lines[i].find("refused the login"), std::string::npos) << lines[i];
  }
  EXPECT_GE(notStarted, 13 - 2);
  EXPECT_NE(lines.back().find("\"exit_status\":2}"), std::string::npos) << lines.back();
}

TEST_F(CliFixture, AsksForAMissingPasswordOnATerminalWithoutEchoAndNamesTheSourcesWithout) {
  TvxFtpServerOptions slow;
  slow.ThrottleBytesPerSecond = 512 * 1024;
  TvxFtpServer server(slow);
  Write("a.txt", "a");
  Write("big.bin", std::string(1024 * 1024, 'b'));

  // No terminal: the refused login says where a password was looked for.
  EXPECT_EQ(Run({Site, Url(server, "/none")}), 2);
  EXPECT_NE(
      Err.find("no password was given for tester; tried --password-file (not given), $VXPUBLISH_PASSWORD "
               "(not set), "),
      std::string::npos)
      << Err;
  EXPECT_NE(Err.find(".netrc (no password for 127.0.0.1)"), std::string::npos) << Err;

  // A terminal 50 columns wide: the prompt, the typed password not echoed, a progress line that fits.
  int master = -1;
  winsize size{24, 50, 0, 0};
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::string> all = {VXPUBLISH_PATH, "--progress", Site, Url(server, "/tty")};
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + Dir.string(), path = "PATH=/usr/bin:/bin";
    char* envp[] = {home.data(), path.data(), nullptr};
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  std::string screen;
  bool answered = false;
  for (;;) {
    pollfd wait{master, POLLIN, 0};
    if (poll(&wait, 1, 30000) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break; // EIO once the program ended
    screen.append(buffer, static_cast<size_t>(n));
    if (!answered && screen.find("Password for tester@127.0.0.1: ") != std::string::npos) {
      const std::string typed = server.Password() + "\n";
      ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      answered = true;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(answered) << screen;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << screen;
  EXPECT_EQ(screen.find(server.Password()), std::string::npos) << "echoed: " << screen;
  EXPECT_EQ(server.ReadFile("/tty/big.bin").size(), 1024u * 1024);
  // Each refresh of the progress line starts with "\r\033[K" and must stay within 49 columns.
  int refreshes = 0;
  for (size_t at = screen.find("\r\033[K"); at != std::string::npos; at = screen.find("\r\033[K", at + 1)) {
    const size_t from = at + 4;
    const std::string line = screen.substr(from, screen.find_first_of("\r\n", from) - from);
    if (line.empty()) continue;
    ++refreshes;
    EXPECT_LE(line.size(), 49u) << line;
  }
  EXPECT_GE(refreshes, 1) << screen;
}

TEST_F(CliFixture, PublishesToANamedSiteOfTheSitesFile) {
  TvxFtpServer server;
  SetPassword(server.Password());
  Write("a.txt", "a");
  Write("b.html", "b");
  fs::create_directories(Dir / ".config/vxpublish");
  std::ofstream(Dir / ".config/vxpublish/sites.conf")
      << "[defaults]\nno-progress = yes\n\n[www]\nurl = " << Url(server, "/site")
      << "\npassword-file = " << PasswordFile.string()
      << "\nmask = *.txt\n\n[other]\nurl = ftp://127.0.0.1:1/x\n";
  ASSERT_EQ(Run({"--site", "www", Site}), 0) << Out << Err;
  EXPECT_EQ(server.ReadFile("/site/a.txt"), "a");
  EXPECT_FALSE(server.Exists("/site/b.html"));
  // The command line wins over the site.
  ASSERT_EQ(Run({"--site", "www", "--mask", "*.html", Site}), 0) << Out << Err;
  EXPECT_EQ(server.ReadFile("/site/b.html"), "b");
  // --site alone lists them.
  ASSERT_EQ(Run({"--site"}), 0) << Err;
  EXPECT_EQ(Out, "www  " + Url(server, "/site") + "\nother  ftp://127.0.0.1:1/x\n");
  EXPECT_EQ(Run({"--site", "nope", Site}), 2);
  EXPECT_NE(Err.find("no site \"nope\""), std::string::npos) << Err;
}

TEST_F(CliFixture, DebugPrintsTheDialogueWithSecretsMasked) {
  TvxFtpServer server;
  Write("a.txt", "a");
  SetPassword(server.Password());
  ASSERT_EQ(Run({"--debug", "--password-file", PasswordFile, Site, Url(server, "/dbg")}), 0) << Err;
  for (const char* line : {"] > USER tester\n", "] > PASS ****\n", "] < 230 ", "] > STOR "})
    EXPECT_NE(Err.find(line), std::string::npos) << line << "\n" << Err;
  EXPECT_EQ(Err.find(server.Password()), std::string::npos) << Err;
  EXPECT_EQ(Out.find("] > "), std::string::npos) << "the dialogue goes to stderr: " << Out;

  // Into a file instead; nothing of it on stderr.
  const fs::path file = Dir / "debug.log";
  ASSERT_EQ(Run({"--debug-file", file, "--password-file", PasswordFile, Site, Url(server, "/dbg2")}), 0)
      << Err;
  EXPECT_NE(ReadAll(file).find("] > PASS ****\n"), std::string::npos) << ReadAll(file);
  EXPECT_EQ(Err.find("] > "), std::string::npos) << Err;

  // HTTP: request and status lines and headers, the Authorization value masked, the password nowhere.
  TvxPyHttpServer http;
  const std::string password = "hunter22";
  ASSERT_EQ(Run({"--debug", "--no-netrc", "--tries", "1", "-u", "hu", "--password-env", "HP", Site,
                 http.Url("/auth/basic/hu/" + password + "/")},
                {"HP=" + password}),
            0)
      << Err;
  for (const char* line : {"] > PUT ", "] < HTTP/1.", "] > Authorization:***"})
    EXPECT_NE(Err.find(line), std::string::npos) << line << "\n" << Err;
  EXPECT_EQ(Err.find(password), std::string::npos) << Err;
  EXPECT_EQ(Err.find("aHU6aHVudGVyMjI"), std::string::npos) << "the Basic credentials: " << Err;
}

// The limit holds the whole run, whatever the number of uploads at once: a run can only take longer than
// its bytes at that rate (a loaded machine makes it slower still, never faster).
TEST_F(CliFixture, LimitRateHoldsTheWholeRunToTheRate) {
  TvxFtpServer server;
  SetPassword(server.Password());
  for (int i = 0; i < 3; ++i)
    Write("f" + std::to_string(i) + ".bin", std::string(150 * 1024, 'r'));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"--password-file", PasswordFile, "--parallel", "3", "--limit-rate", "200K", Site,
                 Url(server, "/slow")}),
            0)
      << Err;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.5) << "450 KiB at 200 KiB/s";
  EXPECT_EQ(server.ReadFile("/slow/f2.bin").size(), 150u * 1024);
}

// ---- Secure transports -------------------------------------------------------------------------

namespace {

std::string TlsUrl(const std::string& scheme, const TvxTlsFtpServer& server, const std::string& path) {
  return scheme + "://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + path;
}

// A known hosts file in `dir` that lists the server's key.
std::string KnownHostsOf(const TvxSshServer& server, const fs::path& dir) {
  const std::string file = (dir / "known_hosts").string();
  std::ofstream(file) << server.KnownHostsLine() << "\n";
  return file;
}

std::string SftpUrl(const TvxSshServer& server, const std::string& dir) {
  return "sftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + server.RemotePath(dir);
}

} // namespace

TEST_F(CliFixture, PublishesTheTreeOverFtpesFtpsAndSftp) {
  Write("index.html", "<p>home</p>");
  Write("a/b/c.bin", std::string(200000, 'c'));
  fs::create_directories(Site / "empty/inner"); // made remotely by SFTP mkdir and MKD too
  const std::string ca = TvxTestCertificates::Instance().CaFile();
  if (TvxTlsFtpServer::Unavailable().empty()) {
    for (const bool implicit : {false, true}) {
      SCOPED_TRACE(implicit ? "ftps" : "ftpes");
      TvxTlsFtpServerOptions options;
      options.Implicit = implicit;
      TvxTlsFtpServer server(options);
      SetPassword(server.Password());
      ASSERT_EQ(Run({"--ca-file", ca, "--password-file", PasswordFile, Site,
                     TlsUrl(implicit ? "ftps" : "ftpes", server, "/www")}),
                0)
          << Out << Err;
      EXPECT_EQ(server.ReadFile("/www/index.html"), "<p>home</p>");
      EXPECT_EQ(server.ReadFile("/www/a/b/c.bin"), std::string(200000, 'c'));
      EXPECT_TRUE(server.Exists("/www/empty/inner"));
    }
  }
  if (TvxSshServer::Unavailable().empty()) {
    TvxSshServer server;
    const std::string knownHosts = (Dir / "known_hosts").string();
    std::ofstream(knownHosts) << server.KnownHostsLine() << "\n";
    SetPassword(server.Password());
    ASSERT_EQ(
        Run({"--known-hosts", knownHosts, "--password-file", PasswordFile, Site, SftpUrl(server, "www")}), 0)
        << Out << Err;
    EXPECT_EQ(server.ReadFile("www/index.html"), "<p>home</p>");
    EXPECT_EQ(server.ReadFile("www/a/b/c.bin"), std::string(200000, 'c'));
    EXPECT_TRUE(fs::is_directory(server.RemotePath("www/empty/inner")));
    // The key login, with no password anywhere.
    ASSERT_EQ(Run({"--no-netrc", "--known-hosts", knownHosts, "--identity", server.ClientKeyFile(), Site,
                   SftpUrl(server, "bykey")}),
              0)
        << Out << Err;
    EXPECT_EQ(server.ReadFile("bykey/index.html"), "<p>home</p>");
  }
}

TEST_F(CliFixture, ABadCertificateIsRefusedByNameUntilExplicitlyAccepted) {
  if (const std::string why = TvxTlsFtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Write("a.txt", "a");
  struct TCase {
    TvxTestCertKind Kind;
    bool TrustTestCa;
    const char* Problem;
  };
  const TCase cases[] = {{ckExpired, true, "expired"},
                         {ckSelfSigned, false, "unknown or untrusted authority"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Problem);
    TvxTlsFtpServerOptions options;
    options.Certificate = c.Kind;
    TvxTlsFtpServer server(options);
    SetPassword(server.Password());
    std::vector<std::string> args = {"--password-file", PasswordFile};
    if (c.TrustTestCa) args.insert(args.end(), {"--ca-file", TvxTestCertificates::Instance().CaFile()});
    std::vector<std::string> refused = args;
    refused.insert(refused.end(), {Site, TlsUrl("ftpes", server, "/r")});
    EXPECT_EQ(Run(refused), 2) << Out << Err; // nothing could start
    EXPECT_NE(Err.find(c.Problem), std::string::npos) << Err;
    EXPECT_NE(Err.find("--insecure-accept-certificate"), std::string::npos) << Err;
    EXPECT_FALSE(server.Exists("/r/a.txt"));
    std::vector<std::string> accepted = args;
    accepted.insert(accepted.end(), {"--insecure-accept-certificate", Site, TlsUrl("ftpes", server, "/ok")});
    EXPECT_EQ(Run(accepted), 0) << Out << Err;
    EXPECT_EQ(server.ReadFile("/ok/a.txt"), "a");
    const size_t warning = Err.find("warning: the certificate of 127.0.0.1 is accepted although");
    EXPECT_NE(warning, std::string::npos) << Err;
    EXPECT_EQ(Err.find("warning: the certificate", warning + 1), std::string::npos) << "said once: " << Err;
  }
}

TEST_F(CliFixture, ARefusedAuthTlsIsWarnedWhenTriedAndEndsTheRunWhenRequired) {
  TvxFtpServer server; // no TLS
  Write("x.txt", "x");
  SetPassword(server.Password());
  const fs::path log = Dir / "log.jsonl";
  EXPECT_EQ(
      Run({"--tls", "try", "--password-file", PasswordFile, "--log-json", log, Site, Url(server, "/t")}), 0)
      << Err;
  EXPECT_NE(Err.find("warning: 127.0.0.1:" + std::to_string(server.Port()) + " refused AUTH TLS"),
            std::string::npos)
      << Err;
  EXPECT_NE(ReadAll(log).find("\"status\":\"warning\""), std::string::npos) << ReadAll(log);
  EXPECT_EQ(
      Run({"--tls", "required", "--tries", "1", "--password-file", PasswordFile, Site, Url(server, "/r")}), 2)
      << Out << Err;
  EXPECT_NE(Err.find("refused AUTH TLS"), std::string::npos) << Err;
  EXPECT_FALSE(server.Exists("/r/x.txt"));
}

TEST_F(CliFixture, HoldingAPasswordTheProcessCannotBeDumpedOrTraced) {
  // Run as another user: the kernel hands the files of /proc/PID (its memory among them) of an undumpable
  // process to root, of any other to its owner, which shows from outside what the process made itself.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run vxpublish as another user";
  TvxFtpServerOptions options;
  options.StallCommand = "USER"; // the run stays in its login while it is looked at
  options.StallSeconds = 30;
  TvxFtpServer server(options);
  Write("x.txt", "x");
  fs::permissions(Dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    std::string program = VXPUBLISH_PATH, site = Site.string(), url = Url(server, "/d");
    std::string home = "HOME=" + Dir.string(), password = "VXPUBLISH_PASSWORD=" + server.Password();
    char* argv[] = {program.data(), site.data(), url.data(), nullptr};
    char* envp[] = {home.data(), password.data(), nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // Running as the other user (exec'd), then stalled in its login, long after it read the password.
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    ran = ReadAll(proc + "/status").find("Uid:\t65534") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  struct stat st {};
  const uid_t owner = ::stat((proc + "/mem").c_str(), &st) == 0 ? st.st_uid : 65534;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(ran);
  EXPECT_EQ(owner, 0u) << "still dumpable while it holds the password";
}

TEST_F(CliFixture, APasswordInTheUrlIsGoneFromTheProcessList) {
  TvxFtpServerOptions options;
  options.StallCommand = "USER"; // the run stays in its login while the process list is read
  options.StallSeconds = 30;
  TvxFtpServer server(options);
  Write("x.txt", "x");
  const std::string secret = "s3cret-in-url";
  const pid_t pid =
      Start({"--tries", "1", Site,
             "ftp://" + server.User() + ":" + secret + "@127.0.0.1:" + std::to_string(server.Port()) + "/p"});
  std::string cmdline;
  for (int i = 0; i < 100; ++i) {
    cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("@127.0.0.1") != std::string::npos && cmdline.find("***") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  Wait(pid);
  EXPECT_NE(cmdline.find("@127.0.0.1"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
}

TEST_F(CliFixture, AnUnknownHostKeyIsRefusedWithItsFingerprintAChangedOneAlways) {
  if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Write("a.txt", "a");
  TvxSshServer server;
  SetPassword(server.Password());
  const std::string knownHosts = (Dir / "known_hosts").string();
  const std::vector<std::string> common = {"--known-hosts", knownHosts, "--password-file", PasswordFile,
                                           Site};
  auto run = [&](const std::string& dir, bool acceptNew) {
    std::vector<std::string> args = common;
    if (acceptNew) args.insert(args.begin(), "--accept-new-host-key");
    args.push_back(SftpUrl(server, dir));
    return Run(args);
  };

  EXPECT_EQ(run("unknown", false), 2) << Out << Err; // nothing could start
  EXPECT_NE(Err.find(server.HostKeyFingerprint()), std::string::npos) << Err;
  EXPECT_NE(Err.find("--accept-new-host-key"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(server.RemotePath("unknown/a.txt")));

  EXPECT_EQ(run("accepted", true), 0) << Out << Err;
  EXPECT_EQ(server.ReadFile("accepted/a.txt"), "a");
  EXPECT_EQ(run("known", false), 0) << Out << Err; // remembered in the file

  std::ofstream(knownHosts) << server.ChangedKnownHostsLine() << "\n";
  EXPECT_EQ(run("changed", true), 2) << Out << Err;
  EXPECT_NE(Err.find("has changed"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(server.RemotePath("changed/a.txt")));
}

// An object store end to end: the keys from the environment or ~/.aws/credentials, never the command line;
// a re-run sends nothing; a wrong secret ends the run in words.
TEST_F(CliFixture, PublishesToAnObjectStoreWithTheKeysAsTheAwsToolsFindThem) {
  if (const std::string why = TvxS3Server::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const TvxS3Server store;
  Write("index.html", "<html>home</html>");
  Write("dir one/\xC3\xA9t\xC3\xA9.css", "body {}");
  const std::vector<std::string> keys = {"AWS_ACCESS_KEY_ID=" + store.AccessKey(),
                                         "AWS_SECRET_ACCESS_KEY=" + store.SecretKey()};
  const std::vector<std::string> options = {
      "--endpoint", store.Endpoint(), "--skip-unchanged", "--tries", "2", "--pause", "100", "-v"};
  const auto run = [&](const std::string& url, const std::vector<std::string>& env) {
    std::vector<std::string> args = options;
    args.push_back(Site.string());
    args.push_back(url);
    return Run(args, env);
  };
  // No bucket yet: the run ends at once and names it.
  EXPECT_EQ(run("s3://published/www/", keys), 2) << Out << Err;
  EXPECT_NE(Err.find("the bucket published does not exist"), std::string::npos) << Err;
  // The bucket made with the store's own tool as a user would: through a profile in ~/.aws/credentials.
  fs::create_directories(Dir / ".aws");
  std::ofstream(Dir / ".aws/credentials") << "[deploy]\naws_access_key_id = " << store.AccessKey()
                                          << "\naws_secret_access_key = " << store.SecretKey() << "\n";
  ASSERT_EQ(std::system(("curl -s -o /dev/null -X PUT --aws-sigv4 aws:amz:us-east-1:s3 --user " +
                         store.AccessKey() + ":" + store.SecretKey() +
                         " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + store.Endpoint() + "/published")
                            .c_str()),
            0);
  EXPECT_EQ(run("s3://published/www/", {"AWS_PROFILE=deploy"}), 0) << Out << Err;
  EXPECT_EQ(run("s3://published/www/", {"AWS_PROFILE=deploy"}), 0) << Out << Err;
  EXPECT_NE(Out.find("unchanged s3://published/www/index.html"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("uploaded"), std::string::npos) << Out;
  EXPECT_EQ(
      run("s3://published/www/", {"AWS_ACCESS_KEY_ID=" + store.AccessKey(), "AWS_SECRET_ACCESS_KEY=wrong"}),
      2)
      << Out << Err;
  EXPECT_NE(Err.find("the secret key is wrong"), std::string::npos) << Err;
  EXPECT_EQ(run("s3://published/www/", {"HOME=/nonexistent"}), 2) << Err;
  EXPECT_NE(Err.find("no key pair for the object store"), std::string::npos) << Err;
}

// ---- The local walk ----------------------------------------------------------------------------

// A local folder or entry that cannot be read is an error with its path and reason, exit 1, and the
// run deletes nothing: a folder that looks empty would otherwise have its remote copy deleted.
TEST_F(CliFixture, WhatTheWalkCannotReadFailsTheRunAndDeletesNothing) {
  TvxFtpServer server;
  RunAsOrdinaryUser();
  const struct {
    const char* What;
    std::function<void(const fs::path&)> Break;
    std::string Reason; // after the site folder's path
  } cases[] = {
      {"a folder without any permission",
       [](const fs::path& site) { fs::permissions(site / "docs", fs::perms::none); },
       "cannot read the local folder \"" + (Site / "docs/").string() + "\": Permission denied"},
      {"a folder whose names are readable and files not",
       [](const fs::path& site) {
         fs::permissions(site / "docs",
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
       },
       "cannot read \"" + (Site / "docs/manual.html").string() + "\": Permission denied"},
      {"a loop of links",
       [](const fs::path& site) {
         fs::create_symlink("loop2", site / "loop1");
         fs::create_symlink("loop1", site / "loop2");
       },
       "cannot read \"" + (Site / "loop1").string() + "\": Too many levels of symbolic links"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(Site);
    Write("index.html", "home");
    Write("docs/manual.html", "manual");
    const std::string remote = "/w" + std::to_string(++n);
    ASSERT_EQ(Run({"--no-netrc", Site, Url(server, remote)}, {"VXPUBLISH_PASSWORD=" + server.Password()}), 0)
        << Err;
    server.WriteFile(remote + "/old.html", "extraneous");
    c.Break(Site);
    EXPECT_EQ(Run({"--no-netrc", "--skip-unchanged", "--delete", Site, Url(server, remote)},
                  {"VXPUBLISH_PASSWORD=" + server.Password()}),
              1)
        << Out << Err;
    EXPECT_NE(Err.find(c.Reason), std::string::npos) << Err;
    EXPECT_NE(Err.find("not deleting extraneous files"), std::string::npos) << Err;
    EXPECT_EQ(server.ReadFile(remote + "/docs/manual.html"), "manual");
    EXPECT_TRUE(server.Exists(remote + "/old.html"));
    fs::permissions(Site / "docs", fs::perms::owner_all);
  }
}

// Masks add up, patterns come in order from the options and the file, hidden folders go along and
// version-control folders only when included, and what is left out is never deleted.
TEST_F(CliFixture, ExcludesIncludesAndMasksSelectWhatIsPublishedAndDeleted) {
  TvxFtpServer server;
  SetPassword(server.Password());
  for (const char* name : {"index.html", "style.css", "app.js", "notes.log", "keep.log", "drafts/a.html",
                           ".well-known/security.txt", ".git/HEAD", "sub/.svn/entries.txt"})
    Write(name, name);
  const fs::path patterns = Dir / "patterns";
  std::ofstream(patterns) << "# work in progress\ndrafts/\n!keep.log\nnever-*\n";
  server.WriteFile("/x/gone.html", "extraneous");
  server.WriteFile("/x/drafts/old.html", "left out, so kept");
  server.WriteFile("/x/notes.txt.log", "the mask leaves it out");

  ASSERT_EQ(Run({"--password-file", PasswordFile, "--mask", "*.html;*.css", "--mask", "*.txt",
                 "--exclude-from", patterns, "--skip-unchanged", "--delete", Site, Url(server, "/x")}),
            0)
      << Out << Err;
  for (const char* name : {"index.html", "style.css", "keep.log", ".well-known/security.txt"})
    EXPECT_EQ(server.ReadFile(std::string("/x/") + name), name);
  for (const char* name :
       {"app.js", "notes.log", "drafts/a.html", ".git/HEAD", "sub/.svn/entries.txt", "gone.html"})
    EXPECT_FALSE(server.Exists(std::string("/x/") + name)) << name;
  EXPECT_TRUE(server.Exists("/x/drafts/old.html"));
  EXPECT_TRUE(server.Exists("/x/notes.txt.log"));
  EXPECT_NE(Err.find("the pattern \"never-*\" matches nothing"), std::string::npos) << Err;

  ASSERT_EQ(Run({"--password-file", PasswordFile, "--include", ".git/", "--exclude", "*.log", Site,
                 Url(server, "/y")}),
            0)
      << Err;
  EXPECT_EQ(server.ReadFile("/y/.git/HEAD"), ".git/HEAD");
  EXPECT_FALSE(server.Exists("/y/sub/.svn/entries.txt"));
  EXPECT_FALSE(server.Exists("/y/keep.log"));

  EXPECT_EQ(Run({"--exclude-from", (Dir / "none").string(), Site, Url(server, "/z")}), 2);
  EXPECT_NE(Err.find("cannot read the patterns"), std::string::npos) << Err;
}

TEST_F(CliFixture, LinksOutOfTheFolderAreLeftOutWithANoticeUnlessFollowed) {
  TvxFtpServer server;
  SetPassword(server.Password());
  Write("index.html", "home");
  fs::create_directories(Dir / "elsewhere");
  std::ofstream(Dir / "elsewhere/secret.txt") << "outside";
  fs::create_directory_symlink(Dir / "elsewhere", Site / "out");
  fs::create_symlink("missing.html", Site / "dangling.html");

  ASSERT_EQ(Run({"--password-file", PasswordFile, Site, Url(server, "/a")}), 0) << Err;
  EXPECT_TRUE(server.Exists("/a/index.html"));
  EXPECT_FALSE(server.Exists("/a/out"));
  EXPECT_NE(Err.find("leaves out \"" + (Site / "out").string() + "\": a link to \""), std::string::npos)
      << Err;
  EXPECT_NE(Err.find("leaves out \"" + (Site / "dangling.html").string() + "\": a link to nothing"),
            std::string::npos)
      << Err;

  ASSERT_EQ(Run({"--password-file", PasswordFile, "--follow-links", Site, Url(server, "/b")}), 0) << Err;
  EXPECT_EQ(server.ReadFile("/b/out/secret.txt"), "outside");
}

TEST_F(CliFixture, AnEncryptedKeyTakesItsPassphraseFromAFileOrTheEnvironment) {
  if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Write("a.txt", "a");
  TvxSshServer server;
  const std::string knownHosts = KnownHostsOf(server, Dir);
  const std::string passphraseFile = (Dir / "passphrase").string();
  std::ofstream(passphraseFile) << TvxSshServer::KeyPassphrase() << "\n";
  struct Row {
    const char* Name;
    std::vector<std::string> Options;
    std::vector<std::string> Environment;
    int Status;
  } rows[] = {
      {"file", {"--identity-passphrase-file", passphraseFile}, {}, 0},
      {"environment", {}, {"VXPUBLISH_KEY_PASSPHRASE=" + TvxSshServer::KeyPassphrase()}, 0},
      {"none", {}, {}, 2}, // the login refused: nothing could start
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<std::string> args = {"--no-netrc", "--known-hosts", knownHosts, "--identity",
                                     server.EncryptedKeyFile()};
    args.insert(args.end(), row.Options.begin(), row.Options.end());
    args.insert(args.end(), {Site.string(), SftpUrl(server, row.Name)});
    EXPECT_EQ(Wait(Start(args, row.Environment)), row.Status) << Out << Err;
    if (row.Status == 0) {
      EXPECT_EQ(server.ReadFile(std::string(row.Name) + "/a.txt"), "a");
    } else {
      EXPECT_NE(Err.find("the key " + server.EncryptedKeyFile() + " needs a passphrase"), std::string::npos)
          << Err;
    }
  }
}

TEST_F(CliFixture, AHomeRelativeDestinationTakesEveryStepIntoTheHomeFolder) {
  if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Write("a.txt", "a");
  Write("sub/b.txt", "b");
  TvxSshServer server; // the account's home is the served folder
  const std::string knownHosts = KnownHostsOf(server, Dir);
  SetPassword(server.Password());
  const std::string url =
      "sftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + "/~/www/";
  ASSERT_EQ(Run({"--known-hosts", knownHosts, "--password-file", PasswordFile, "--atomic", "--skip-unchanged",
                 Site, url}),
            0)
      << Out << Err;
  EXPECT_EQ(server.ReadFile("www/a.txt"), "a");
  EXPECT_EQ(server.ReadFile("www/sub/b.txt"), "b");
  EXPECT_FALSE(fs::exists(server.Root() + "/~")) << "a literal \"~\" folder";
  for (const auto& entry : fs::recursive_directory_iterator(server.RemotePath("www")))
    EXPECT_EQ(entry.path().string().find(".vxpart"), std::string::npos) << entry.path();
}

TEST_F(CliFixture, AKeyExchangeThatCannotSucceedIsNamedAndNotRetried) {
  if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Write("a.txt", "a");
  TvxSshServer server("KexAlgorithms diffie-hellman-group14-sha1");
  const std::string knownHosts = KnownHostsOf(server, Dir);
  SetPassword(server.Password());
  EXPECT_EQ(Run({"--known-hosts", knownHosts, "--password-file", PasswordFile, "--tries", "3", "--pause",
                 "100", Site, SftpUrl(server, "www")}),
            2) // the server not trusted: nothing could start
      << Out << Err;
  EXPECT_NE(Err.find("key exchange"), std::string::npos) << Err;
  EXPECT_NE(Err.find("diffie-hellman-group14-sha1"), std::string::npos) << Err;
  // One attempt: the server refused one key exchange (the fixture's own probe exchanges none).
  const std::string log = server.Log();
  size_t refused = 0;
  for (size_t at = log.find("Unable to negotiate"); at != std::string::npos;
       at = log.find("Unable to negotiate", at + 1))
    ++refused;
  EXPECT_EQ(refused, 1u) << log;
}

TEST_F(CliFixture, AnFtpServerBehindAnHttpUrlIsNamedAsSuch) {
  Write("a.txt", "a");
  TvxFtpServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/a/";
  EXPECT_EQ(Run({"--tries", "1", Site, url}), 1) << Out << Err;
  EXPECT_NE(Err.find("did not answer in HTTP"), std::string::npos) << Err;
  EXPECT_NE(Err.find("ftp:// URL"), std::string::npos) << Err;
  EXPECT_EQ(Err.find("recognized protocol"), std::string::npos) << Err;
}

TEST_F(CliFixture, AnEncryptedKeyAsksForItsPassphraseOnTheTerminal) {
  if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Write("a.txt", "a");
  TvxSshServer server;
  const std::string knownHosts = KnownHostsOf(server, Dir);
  std::vector<std::string> all = {VXPUBLISH_PATH,  "--no-netrc",
                                  "--known-hosts", knownHosts,
                                  "--identity",    server.EncryptedKeyFile(),
                                  Site.string(),   SftpUrl(server, "asked")};
  std::vector<std::string> envStore = {"HOME=" + Dir.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Everything the program writes to its terminal, until it ends (EIO) or 30 s pass.
  std::string seen;
  bool answered = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;) {
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
    if (!answered && seen.find("Passphrase for the key " + server.EncryptedKeyFile()) != std::string::npos) {
      const std::string answer = TvxSshServer::KeyPassphrase() + "\n";
      ASSERT_EQ(write(terminal, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      answered = true;
    }
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(answered) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(server.ReadFile("asked/a.txt"), "a") << seen;
  EXPECT_EQ(seen.find(TvxSshServer::KeyPassphrase()), std::string::npos) << "echoed: " << seen;
}
