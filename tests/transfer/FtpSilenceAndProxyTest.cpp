// FTP publishing against servers that are slow, stall or stay silent, and through proxies: the
// time-out bounds silence, not the length of a step; a stored file stays stored; Stop ends every
// phase at once; a proxy is either really used or refused.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "transfer/vxDCUtils.h"
#include "util/vxFtpUtils.h"

#include "servers/FtpServer.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// RunCommand hands this environment to posix_spawn, so a variable put there with setenv, such as
// SandboxVariable, reaches the child.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What one Publish brought about. Errors and Codes are filled in pairs, so the same index in both
// belongs to one error; Status stays psUnknown if no item reports its completion.
struct TRun {
  TvxProcessStatus Status = psUnknown;
  std::vector<std::string> Errors;
  std::vector<int32_t> Codes;
  Clock::duration Took{};
  // Returns a reference, hence the static empty string: without an error there is no element to
  // refer to. The reference is good as long as the TRun it came from.
  const std::string& LastError() const {
    static const std::string none;
    return Errors.empty() ? none : Errors.back();
  }
};

// One file published with one try and the given time-out; stopAfterMs > 0 calls Stop then.
class TFtpSilenceTest : public ::testing::Test {
protected:
  void SetUp() override {
    Uploader.SetTryCount(1);
    Uploader.SetReconnectAfter(50);
    Uploader.SetPassiveFTPMode(true);
    // Reads User and Password at the moment the item is prepared, so setting them before Publish
    // is enough. Setting handled tells the uploader that the account was supplied here.
    Uploader.OnPrepareItemToPublish = [this](TvxMultiUploader*, TvxUploadItem* item, bool&, bool& handled) {
      item->SetUserName(User);
      item->SetPassword(Password);
      handled = true;
    };
    Uploader.OnError = [this](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text,
                              int32_t code) {
      Result.Errors.push_back(text);
      Result.Codes.push_back(code);
    };
    // Each completed item overwrites the status, so with two files, as in the CONNECT test, the
    // last one to complete decides what the test sees.
    Uploader.OnProcessCompleted = [this](TvxMultiInternetControl*, TvxInternetItem* item) {
      Result.Status = item->Status();
    };
  }
  // Runs one publication to its end. Result is emptied first because the handlers write into it
  // while the message loop runs; the caller gets a copy. Took includes the wait before Stop.
  TRun Publish(const std::string& url, uint32_t timeOutMs, int stopAfterMs = 0) {
    Uploader.SetTimeOut(static_cast<int32_t>(timeOutMs));
    Result = TRun{};
    const auto began = Clock::now();
    Uploader.Publish(Tree.Path(), url, true);
    if (stopAfterMs > 0) {
      // The predicate never holds, so this just keeps messages moving for stopAfterMs before Stop
      // is called.
      RunMessageLoop([] { return false; }, stopAfterMs);
      Uploader.Stop();
    }
    // The 60 s limit turns a run that hangs into a test failure instead of blocking the suite; it
    // lies far above the time-outs used here.
    EXPECT_TRUE(RunMessageLoop([&] { return !Uploader.IsPublishing(); }, 60000)) << "the run did not end";
    Result.Took = Clock::now() - began;
    return Result;
  }
  // Call before Publish. Without it the default account below is sent, which is enough where no
  // server is ever reached, as in the name resolution cases.
  void UseServer(const TvxFtpServer& server) {
    User = server.User();
    Password = server.Password();
  }
  static std::string Url(const TvxFtpServer& server, const std::string& path = "/") {
    return "ftp://127.0.0.1:" + std::to_string(server.Port()) + path;
  }

  // Members are destroyed in reverse order of declaration, so the local files outlive the uploader
  // that reads them.
  TLocalTree Tree;
  TvxMultiUploader Uploader;
  std::string User = "tester", Password = "secret";
  TRun Result;
};

// Cuts off fractions of a millisecond: 2999.9 ms counts as 2999 and fails a lower bound of 3000.
std::chrono::milliseconds Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

TEST_F(TFtpSilenceTest, AnUploadThatKeepsMovingOutlastsTheTimeOut) {
  // 1 MiB at 256 KiB/s takes four seconds, four times the time-out; the end of it drains from the
  // send buffers while the client waits for the server's final reply.
  Tree.File("big.bin", Pattern(1 << 20, 7));
  TvxFtpServerOptions options;
  options.ThrottleBytesPerSecond = 256 * 1024;
  TvxFtpServer server(options);
  UseServer(server);
  // The two modes open the data connection from opposite ends: the client connects in passive
  // mode, the server in active mode. The time-out has to treat both alike.
  for (const bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    Uploader.SetPassiveFTPMode(passive);
    // A folder per mode, so the file of the first run cannot pass for the result of the second.
    const TRun run = Publish(Url(server, passive ? "/p/" : "/a/"), 1000);
    EXPECT_EQ(run.Status, psSuccess) << run.LastError();
    // One second below the computed four, as a margin for buffering. A faster run would mean that
    // the transfer never outlasted the time-out, and the test would prove nothing.
    EXPECT_GE(Ms(run.Took).count(), 3000) << "the throttle did not hold";
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(server.ReadFile(passive ? "/p/big.bin" : "/a/big.bin") == Tree.Files.at("big.bin"));
  }
  EXPECT_EQ(server.Count("CMD STOR"), 2);
}

TEST_F(TFtpSilenceTest, AStallFailsAboutOneTimeOutAfterTheLastByteMoved) {
  Tree.File("big.bin", Pattern(1 << 20, 8));
  struct TCase {
    const char* Name;
    TvxFtpServerOptions Options;
  };
  // The silence begins at a different point in each case: in the middle of the data, after the
  // data, and after a stretch of slow but steady progress.
  std::vector<TCase> cases(3);
  cases[0].Name = "data no longer read after 256 KiB";
  cases[0].Options.StallDataAfter = 256 * 1024;
  cases[1].Name = "final reply held back";
  cases[1].Options.StallFinalReply = true;
  cases[2].Name = "throttled, then no longer read";
  cases[2].Options.ThrottleBytesPerSecond = 512 * 1024;
  // At 512 KiB/s the first 512 KiB keep moving for about one second, then nothing does. With a
  // time-out of 1000 ms the failure is due after about two seconds, well under the limit of five.
  cases[2].Options.StallDataAfter = 512 * 1024;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxFtpServer server(c.Options);
    UseServer(server);
    const TRun run = Publish(Url(server), 1000);
    EXPECT_EQ(run.Status, psFailed);
    // ASSERT rather than EXPECT, because back() on an empty vector is undefined.
    ASSERT_FALSE(run.Codes.empty());
    // The code that the HTTP tests see together with the text "Request timeout".
    EXPECT_EQ(run.Codes.back(), 258) << run.LastError();
    EXPECT_LT(Ms(run.Took).count(), 1000 + 4000);
  }
}

TEST_F(TFtpSilenceTest, ASlowListingAfterTheUploadLeavesTheFileStoredOnce) {
  // The size and date asked for after the 226 never come: the file is stored all the same, and it is
  // neither sent again nor reported failed.
  Tree.File("d/a.txt", "stored once");
  TvxFtpServerOptions options;
  options.StallListingAfterUpload = true;
  TvxFtpServer server(options);
  UseServer(server);
  // With three tries allowed, a read-back wrongly taken for a failure would send the file again
  // and show up as a second STOR.
  Uploader.SetTryCount(3);
  TvxResourceInfo reported;
  Uploader.OnGetResourceInfo = [&](TvxMultiInternetControl*, TvxInternetItem*, TvxResourceInfo* info) {
    if (info) reported.Assign(info);
  };
  const TRun run = Publish(Url(server, "/www/"), 700);
  EXPECT_EQ(run.Status, psSuccess) << run.LastError();
  EXPECT_TRUE(run.Errors.empty()) << run.LastError();
  EXPECT_EQ(server.Count("CMD STOR"), 1);
  EXPECT_EQ(server.ReadFile("/www/d/a.txt"), "stored once");
  EXPECT_EQ(reported.Size(), 0) << "a size that was not learnt is unknown, not made up";
}

// ---- Proxies ----

TEST_F(TFtpSilenceTest, AnHttpConnectProxyCarriesControlAndData) {
  Tree.File("a.txt", "through the proxy");
  Tree.File("b/c.txt", Pattern(100000, 3));
  TvxFtpServer server;
  UseServer(server);
  TvxConnectProxy proxy;
  Uploader.FtpProxySettings().SetProxyType(ptHttpConnect);
  Uploader.FtpProxySettings().SetServer("127.0.0.1");
  Uploader.FtpProxySettings().SetPort(proxy.Port());
  // SetUp left passive mode on, which a tunnel needs: active mode through this kind of proxy is
  // refused, as a later test checks.
  const TRun run = Publish(Url(server), 5000);
  EXPECT_EQ(run.Status, psSuccess) << run.LastError();
  EXPECT_EQ(server.ReadFile("/a.txt"), "through the proxy");
  EXPECT_TRUE(server.ReadFile("/b/c.txt") == Tree.Files.at("b/c.txt"));
  // Counts tunnels to the server's control port. The remaining tunnels lead to data ports, and two
  // files need at least two of them, so at least three CONNECT lines are expected in total.
  const int control = proxy.Count("CONNECT 127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_GE(control, 1) << "the control connection went around the proxy";
  EXPECT_GE(proxy.Count("CONNECT ") - control, 2) << "the data connections went around the proxy";
}

TEST_F(TFtpSilenceTest, AProxyThatAsksForAnAccountGetsTheConfiguredOne) {
  Tree.File("a.txt", "through the proxy");
  TvxFtpServer server;
  UseServer(server);
  // The password holds a colon on purpose: Basic credentials are split at the first colon, so a
  // user name cannot contain one but a password can.
  TvxConnectProxy proxy("px user", "px:pass");
  struct TCase {
    const char* User;
    const char* Password;
    TvxProcessStatus Status;
    const char* Error;
  };
  // Error is only the beginning of the expected text, up to the status code. The empty one of the
  // success case is found in any string, so that row checks the status alone.
  const TCase cases[] = {
      {"px user", "px:pass", psSuccess, ""},
      {"", "", psFailed, "The proxy asks for an account, and none is set (407"},
      {"px user", "wrong", psFailed, "The proxy refused its account (407"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("account \"") + c.User + "\"");
    Uploader.FtpProxySettings().SetProxyType(ptHttpConnect);
    Uploader.FtpProxySettings().SetServer("127.0.0.1");
    Uploader.FtpProxySettings().SetPort(proxy.Port());
    Uploader.FtpProxySettings().SetUserName(c.User);
    Uploader.FtpProxySettings().SetPassword(c.Password);
    const TRun run = Publish(Url(server, "/through/"), 5000);
    EXPECT_EQ(run.Status, c.Status) << run.LastError();
    EXPECT_NE(run.LastError().find(c.Error), std::string::npos) << run.LastError();
  }
  // Server and proxy live through the three cases, so these checks are totals. One STOR means that
  // the first case stored the file and the two refused ones never reached the server.
  EXPECT_EQ(server.ReadFile("/through/a.txt"), "through the proxy");
  EXPECT_GE(proxy.Count("CONNECT "), 2) << "control and data went through the proxy";
  EXPECT_EQ(server.Count("CMD STOR"), 1) << "nothing went around the refusing proxy";
}

TEST_F(TFtpSilenceTest, TheDiagnosticTraceMasksTheProxyAccount) {
  // The trace is switched on once per process, at the first exchange: ctest runs each test alone.
  setenv("VX_INET_TRACE", "1", 1);
  Tree.File("a.txt", "x");
  TvxFtpServer server;
  UseServer(server);
  TvxConnectProxy proxy("px user", "px:pass");
  Uploader.FtpProxySettings().SetProxyType(ptHttpConnect);
  Uploader.FtpProxySettings().SetServer("127.0.0.1");
  Uploader.FtpProxySettings().SetPort(proxy.Port());
  Uploader.FtpProxySettings().SetUserName("px user");
  Uploader.FtpProxySettings().SetPassword("px:pass");
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char traceFile[] = "/tmp/vxtrace-XXXXXX";
  const int trace = mkstemp(traceFile);
  ASSERT_GE(trace, 0);
  // Keeps a duplicate of the real standard error while descriptor 2 points to the file. No ASSERT
  // may stand before the restoring dup2, since its early return would leave the output redirected.
  const int saved = dup(2);
  dup2(trace, 2);
  close(trace);
  const TRun run = Publish(Url(server), 5000);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(run.Status, psSuccess) << run.LastError();
  std::ifstream in(traceFile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Deleted before the checks, so that a skip or a failed ASSERT leaves no file behind; the text
  // is already in memory.
  std::remove(traceFile);
  if (text.empty()) GTEST_SKIP() << "an earlier test of this process ran without the trace";
  const size_t header = text.find("Proxy-Authorization:");
  ASSERT_NE(header, std::string::npos) << text;
  // "Proxy-Authorization:" has 20 characters, so value is the rest of that line, a leading blank
  // included. The next check therefore wants stars right after the colon.
  const std::string value = text.substr(header + 20, text.find_first_of("\r\n", header) - header - 20);
  EXPECT_EQ(value, std::string(value.size(), '*'));
  EXPECT_EQ(text.find("cHggdXNlcjpweDpwYXNz"), std::string::npos) << "the Basic credentials were traced";
  EXPECT_EQ(text.find(server.Password()), std::string::npos) << "the FTP password was traced";
}

TEST_F(TFtpSilenceTest, AProxyTheConnectionCannotGoThroughIsRefused) {
  Tree.File("a.txt", "x");
  TvxFtpServer server;
  UseServer(server);
  TvxConnectProxy proxy;
  struct TCase {
    const char* Name;
    TvxFtpProxyType Type;
    bool Passive;
  };
  // Each case has a single cause of refusal: the first keeps passive mode and varies the proxy
  // type, the second uses the type that works elsewhere and varies the mode.
  const TCase cases[] = {
      {"an FTP proxy's own login convention", ptUserSite, true},
      {"active mode, whose data connections bypass a tunnel", ptHttpConnect, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Uploader.FtpProxySettings().SetProxyType(c.Type);
    Uploader.FtpProxySettings().SetServer("127.0.0.1");
    Uploader.FtpProxySettings().SetPort(proxy.Port());
    Uploader.SetPassiveFTPMode(c.Passive);
    const TRun run = Publish(Url(server), 5000);
    EXPECT_EQ(run.Status, psFailed);
    ASSERT_FALSE(run.Codes.empty());
    EXPECT_EQ(run.Codes.back(), 12020) << run.LastError();
  }
  EXPECT_EQ(server.Count("CONNECT"), 0) << "nothing may go around the proxy";
  // Refusal comes before a tunnel is requested. The count covers both cases, as the proxy is
  // shared.
  EXPECT_EQ(proxy.Count("CONNECT "), 0);
}

// ---- Name resolution ----

// A name that never resolves needs a name server that never answers. The cases run in a child in a
// mount namespace of its own, whose /etc/resolv.conf names a silent UDP listener on 127.83.0.1: no
// query leaves the loopback network.
constexpr const char* SandboxVariable = "VX_SILENT_DNS_SANDBOX";
constexpr const char* NeverResolves = "never-resolves.vx-test";

// The DISABLED_ prefix keeps this out of a normal run; the test at the end of the file starts it
// in a child with the flag that includes disabled tests. The variable guards against someone using
// that flag without the sandbox.
TEST_F(TFtpSilenceTest, DISABLED_NameResolutionInSandbox) {
  if (!std::getenv(SandboxVariable)) GTEST_SKIP() << "runs only inside the name server sandbox";
  Tree.File("a.txt", "x");
  const std::string url = std::string("ftp://") + NeverResolves + "/";
  {
    SCOPED_TRACE("Stop while the name is looked up");
    // The 30 s time-out cannot be what ends this run: Stop comes after 300 ms, and the run must be
    // over within 1300 ms.
    const TRun run = Publish(url, 30000, 300);
    EXPECT_EQ(run.Status, psTerminated) << run.LastError();
    EXPECT_LT(Ms(run.Took).count(), 300 + 1000);
  }
  {
    SCOPED_TRACE("a name that never resolves fails after the time-out");
    // No Stop this time. The sandbox's resolver waits 30 s for an answer, so an end within 3 s
    // must come from the uploader's own time-out.
    const TRun run = Publish(url, 1000);
    EXPECT_EQ(run.Status, psFailed);
    ASSERT_FALSE(run.Codes.empty());
    EXPECT_EQ(run.Codes.back(), 258) << run.LastError();
    EXPECT_LT(Ms(run.Took).count(), 1000 + 2000);
  }
}

// Runs argv; returns its exit status (-1 when it could not start) and collects its output.
int RunCommand(std::vector<std::string> args, std::string& output) {
  // The process id keeps the logs of test processes running at the same time apart.
  const std::string logFile = "/tmp/vx-dns-sandbox-" + std::to_string(getpid()) + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it, so both
  // streams share one file and one write position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument has to be a full path. The pointers in
  // argv lead into args, which lives until the function returns.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Waiting before the log is read makes the output complete. After a failed start there is no
  // child to wait for.
  if (rc == 0) waitpid(pid, &status, 0);
  std::ifstream log(logFile);
  output.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  unlink(logFile.c_str());
  if (rc != 0) return -1;
  // A child ended by a signal has no exit status; 128 keeps that apart from success and from the
  // -1 of a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(FtpNameResolution, StopAndTimeOutEndALookupThatNeverAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace for a private resolv.conf needs root";
  std::string output;
  // A trial run with the same unshare options: a system that forbids namespaces leads to a skip
  // here instead of a failure further down.
  if (RunCommand({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}, output) != 0)
    GTEST_SKIP() << "cannot make a mount namespace here: " << output;
  // The silent name server: datagrams are queued and never answered.
  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  inet_pton(AF_INET, "127.83.0.1", &address.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(listener);
    GTEST_SKIP() << "cannot listen on 127.83.0.1:53 for the silent name server";
  }
  TLocalTree folder;
  folder.File("resolv.conf", "nameserver 127.83.0.1\noptions timeout:30 attempts:1\n");
  char self[4096] = {};
  // readlink adds no terminating null. The zeroed buffer and the size reduced by one supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Set in this process because the child inherits it, and removed right after the child has
  // ended.
  setenv(SandboxVariable, "1", 1);
  // After the script, "sh" becomes $0, the private resolv.conf $1 and this test program $2. The
  // bind mount exists only in the child's namespace, and exec makes the exit status of the test
  // program the one returned here.
  const int status = RunCommand({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                 "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" "
                                 "--gtest_also_run_disabled_tests "
                                 "--gtest_filter=TFtpSilenceTest.DISABLED_NameResolutionInSandbox",
                                 "sh", folder.Path("resolv.conf"), self},
                                output);
  unsetenv(SandboxVariable);
  close(listener);
  EXPECT_EQ(status, 0) << output;
  // Status 0 is not enough: a skipped test or a filter that matches nothing also exits with 0.
  // Only a test that really ran is counted as passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
