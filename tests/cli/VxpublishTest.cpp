// vxpublish as scripts run it: a real process against a real FTP server, judged by its exit
// status, its output and the remote tree.
#include "servers/FtpServer.h"
#include "servers/HttpServer.h"
#include "servers/SshServer.h"
#include "servers/TestHosts.h"
#include "servers/TlsFtpServer.h"
#include "servers/certs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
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
      std::freopen((Dir / "out").c_str(), "w", stdout);
      std::freopen((Dir / "err").c_str(), "w", stderr);
      std::vector<std::string> all = {VXPUBLISH_PATH};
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

  fs::path Dir, Site, PasswordFile;
  std::string Out, Err;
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
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);
  EXPECT_EQ(json.find("\"status\":\"failed\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"status\":\"published\",\"bytes\":11,"), std::string::npos) << json;
  EXPECT_EQ(json.find(server.Password()), std::string::npos);
}

TEST_F(CliFixture, PublishesToAWebDavServerByPut) {
  TvxNginxServer nginx;
  Write("index.html", "<p>web</p>");
  Write("img/logo 1.bin", std::string(70000, '\x7f'));
  ASSERT_EQ(Run({"--no-netrc", Site, nginx.Url("/site/")}), 0) << Out << Err;
  EXPECT_EQ(ReadAll(fs::path(nginx.Root()) / "site/index.html"), "<p>web</p>");
  EXPECT_EQ(ReadAll(fs::path(nginx.Root()) / "site/img/logo 1.bin"), std::string(70000, '\x7f'));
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

TEST_F(CliFixture, ExitStatusTellsFailureAndBadUsage) {
  TvxFtpServer server;
  Write("x.txt", "x");
  SetPassword("wrong");
  EXPECT_EQ(Run({"--tries", "1", "--password-file", PasswordFile, Site, Url(server, "/w")}), 1);
  EXPECT_NE(Err.find("Failed: 1"), std::string::npos) << Err;
  EXPECT_EQ(Err.find("wrong"), std::string::npos) << "the password must not be printed: " << Err;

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
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i)
    Write("f" + std::to_string(i) + ".txt", "x");
  struct TCase {
    std::string Name;
    std::string Password;
    std::vector<std::string> Args;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"wrong password", "wrong", {Site, Url(server, "/w")}, "refused the login"},
      {"unknown host",
       server.Password(),
       {"--tries", "2", "--pause", "300", Site, "ftp://tester@" + UnresolvableHost() + "/"},
       "could not be resolved"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetPassword(c.Password);
    std::vector<std::string> args = {"--password-file", PasswordFile};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(Run(args), 1) << Err;
    EXPECT_NE(Out.find("Published 0 of 30"), std::string::npos) << Out;
    const size_t notTried = Err.find("Not tried: ");
    ASSERT_NE(notTried, std::string::npos) << Err;
    EXPECT_GE(std::stoi(Err.substr(notTried + 11)), kFiles - 5) << Err; // at most --parallel started
    EXPECT_NE(Err.find(c.Reason, notTried), std::string::npos) << Err;
  }
  EXPECT_LE(server.Count("LOGINFAIL"), 5) << "a refused login was tried again";
  EXPECT_EQ(server.Count("CMD STOR"), 0);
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

// ---- Secure transports -------------------------------------------------------------------------

namespace {

std::string TlsUrl(const std::string& scheme, const TvxTlsFtpServer& server, const std::string& path) {
  return scheme + "://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + path;
}

std::string SftpUrl(const TvxSshServer& server, const std::string& dir) {
  return "sftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + server.RemotePath(dir);
}

} // namespace

TEST_F(CliFixture, PublishesTheTreeOverFtpesFtpsAndSftp) {
  Write("index.html", "<p>home</p>");
  Write("a/b/c.bin", std::string(200000, 'c'));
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
    EXPECT_EQ(Run(refused), 1) << Out << Err;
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

  EXPECT_EQ(run("unknown", false), 1) << Out << Err;
  EXPECT_NE(Err.find(server.HostKeyFingerprint()), std::string::npos) << Err;
  EXPECT_NE(Err.find("--accept-new-host-key"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(server.RemotePath("unknown/a.txt")));

  EXPECT_EQ(run("accepted", true), 0) << Out << Err;
  EXPECT_EQ(server.ReadFile("accepted/a.txt"), "a");
  EXPECT_EQ(run("known", false), 0) << Out << Err; // remembered in the file

  std::ofstream(knownHosts) << server.ChangedKnownHostsLine() << "\n";
  EXPECT_EQ(run("changed", true), 1) << Out << Err;
  EXPECT_NE(Err.find("has changed"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(server.RemotePath("changed/a.txt")));
}
