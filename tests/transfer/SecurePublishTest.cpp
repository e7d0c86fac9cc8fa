// Publishing over FTP with TLS and over SFTP, end to end against real servers on 127.0.0.1 (vsftpd, sshd):
// the tree arrives byte-identical, certificates and host keys are checked unless a setting or the user's
// answer lets a fault pass, and Stop and the time-out end a run on a stalled server.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxSchemes.h"
#include "util/vxUriUtils.h"

#include "servers/SshServer.h"
#include "servers/TlsFtpServer.h"
#include "servers/certs.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadText(const std::string& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A small tree with nested folders (made on the server as needed) and a file of several blocks.
void FillTree(TLocalTree& tree) {
  tree.File("index.html", "<h1>home</h1>");
  tree.File("empty.txt", "");
  tree.File("img/big.bin", Pattern(3 * 8192 + 77, 5));
  tree.File("docs/a/b/deep name.txt", "deep");
}

class TSecurePublishTest : public ::testing::Test {
protected:
  void Prepare(TvxMultiUploader& uploader, const std::string& user, const std::string& password) {
    uploader.SetTryCount(1);
    uploader.SetReconnectAfter(50);
    uploader.SetTimeOut(10000);
    uploader.SetPassiveFTPMode(true);
    uploader.SetPublishAccount(user, password); // for the listing connection of a comparing run
    uploader.OnPrepareItemToPublish = [user, password](TvxMultiUploader*, TvxUploadItem* item, bool&,
                                                       bool& handled) {
      item->SetUserName(user);
      item->SetPassword(password);
      handled = true;
    };
    uploader.OnError = [this](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text,
                              int32_t code) {
      Errors.push_back(text);
      Codes.push_back(code);
    };
    uploader.OnProcessCompleted = [this](TvxMultiInternetControl*, TvxInternetItem* item) {
      Statuses[item->LocalFile()] = item->Status();
    };
  }
  void PublishAndWait(TvxMultiUploader& uploader, const std::string& folder, const std::string& url) {
    Errors.clear();
    Codes.clear();
    Statuses.clear();
    uploader.Publish(folder, url, true);
    ASSERT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, 60000)) << "the run did not end";
  }
  int CountOf(TvxProcessStatus status) const {
    int n = 0;
    for (const auto& [file, s] : Statuses)
      n += s == status;
    return n;
  }
  bool AnyErrorHas(const std::string& part) const {
    for (const std::string& e : Errors)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }
  std::string AllErrors() const {
    std::string all;
    for (const std::string& e : Errors)
      all += e + "\n";
    return all;
  }

  std::vector<std::string> Errors;
  std::vector<std::string> Reports;
  std::vector<int32_t> Codes;
  std::map<std::string, TvxProcessStatus> Statuses;
};

class TFtpsPublishTest : public TSecurePublishTest {
protected:
  void SetUp() override {
    if (const std::string why = TvxTlsFtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  static std::string Url(const std::string& scheme, const TvxTlsFtpServer& server, const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(server.Port()) + path;
  }
  static TvxTransportSecurity TrustingTestCa() {
    TvxTransportSecurity security;
    security.CaFile = TvxTestCertificates::Instance().CaFile();
    return security;
  }
};

class TSftpPublishTest : public TSecurePublishTest {
protected:
  void SetUp() override {
    if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Server = std::make_unique<TvxSshServer>();
    KnownHosts = Tree.Root + ".known_hosts"; // beside the tree, not published with it
  }
  void TearDown() override { std::filesystem::remove(KnownHosts); }
  std::string Url(const std::string& dir) const {
    return "sftp://127.0.0.1:" + std::to_string(Server->Port()) + Server->RemotePath(dir);
  }
  void KnowHostKey() const { std::ofstream(KnownHosts) << Server->KnownHostsLine() << "\n"; }
  TvxTransportSecurity Security() const {
    TvxTransportSecurity security;
    security.KnownHosts = KnownHosts;
    return security;
  }

  TLocalTree Tree;
  std::unique_ptr<TvxSshServer> Server;
  std::string KnownHosts;
};

} // namespace

TEST(SchemeTable, EveryRowAgreesWithTheUrlParser) {
  // The parser keeps its own list of default ports (util cannot see transfer): the two must agree.
  for (const TvxSchemeInfo& row : vxSchemes()) {
    SCOPED_TRACE(row.Name);
    TvxUrlParser parser;
    parser.Parse(std::string(row.Name) + "://host/dir/");
    EXPECT_EQ(parser.GetUrlType(), row.UrlType);
    EXPECT_EQ(parser.Port(), row.DefaultPort);
    EXPECT_EQ(vxFindScheme(UpperCase(row.Name)), &row) << "schemes are matched in any case";
  }
  EXPECT_EQ(vxFindScheme("gopher"), nullptr);
}

TEST_F(TFtpsPublishTest, TheTreeArrivesIdenticalOverExplicitAndImplicitTls) {
  TLocalTree tree;
  FillTree(tree);
  struct TCase {
    const char* Scheme;
    bool Implicit;
    uint32_t FtpTls; // the setting for ftp://
  };
  const TCase cases[] = {
      {"ftpes", false, FTP_TLS_NONE}, {"ftp", false, FTP_TLS_REQUIRED}, {"ftps", true, FTP_TLS_NONE}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Scheme);
    TvxTlsFtpServerOptions options;
    options.Implicit = c.Implicit;
    TvxTlsFtpServer server(options);
    TvxMultiUploader uploader;
    Prepare(uploader, server.User(), server.Password());
    TvxTransportSecurity security = TrustingTestCa();
    security.FtpTls = c.FtpTls;
    uploader.SetTransportSecurity(security);
    PublishAndWait(uploader, tree.Path(), Url(c.Scheme, server, "/site"));
    EXPECT_EQ(CountOf(psSuccess), static_cast<int>(tree.Files.size())) << AllErrors();
    for (const auto& [relative, content] : tree.Files)
      EXPECT_TRUE(server.ReadFile("/site/" + relative) == content) << relative;
  }
}

TEST_F(TFtpsPublishTest, AWrongPasswordFailsTheRun) {
  TLocalTree tree;
  tree.File("a.txt", "a");
  TvxTlsFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server.User(), "wrong");
  uploader.SetTransportSecurity(TrustingTestCa());
  PublishAndWait(uploader, tree.Path(), Url("ftpes", server, "/w"));
  EXPECT_EQ(CountOf(psFailed), 1);
  EXPECT_FALSE(server.Exists("/w/a.txt"));
}

TEST_F(TFtpsPublishTest, ABadCertificateIsRefusedUntilItsFaultIsAllowedOrTheDialogAccepts) {
  TLocalTree tree;
  tree.File("a.txt", "a");
  struct TCase {
    TvxTestCertKind Kind;
    uint32_t Error;
  };
  const TCase cases[] = {{ckExpired, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
                         {ckSelfSigned, ERROR_INTERNET_INVALID_CA}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Error);
    TvxTlsFtpServerOptions options;
    options.Certificate = c.Kind;
    TvxTlsFtpServer server(options);
    // A fresh uploader each time: a kept session would carry a fault allowed before.
    auto publish = [&](const TvxCertificateVerifyFlags& allowed, const std::string& dir,
                       const TvxMultiInternetControl::TInternetErrorDialogEvent& dialog = {}) {
      TvxMultiUploader uploader;
      Prepare(uploader, server.User(), server.Password());
      uploader.SetTransportSecurity(TrustingTestCa());
      uploader.SetCertificateFlags(allowed);
      uploader.SetUseInternetErrorDialog(bool(dialog));
      uploader.OnInternetErrorDialog = dialog;
      PublishAndWait(uploader, tree.Path(), Url("ftpes", server, dir));
    };

    publish({}, "/refused");
    EXPECT_EQ(CountOf(psFailed), 1);
    EXPECT_EQ(Codes, std::vector<int32_t>{static_cast<int32_t>(c.Error)}) << AllErrors();
    EXPECT_TRUE(AnyErrorHas("certificate")) << AllErrors();
    EXPECT_FALSE(server.Exists("/refused/a.txt"));

    // Another fault allowed does not let this one pass.
    publish({cfIgnoreRevocation, cfIgnoreCommonNameInvalid}, "/refused");
    EXPECT_EQ(CountOf(psFailed), 1);
    EXPECT_FALSE(server.Exists("/refused/a.txt"));

    publish({cfIgnoreDateInvalid, cfIgnoreUnknownAuthority}, "/allowed");
    EXPECT_EQ(CountOf(psSuccess), 1) << AllErrors();
    EXPECT_EQ(server.ReadFile("/allowed/a.txt"), "a");

    // The window's recovery: the dialog is asked about the fault and lets it pass on the session.
    std::vector<uint32_t> asked;
    publish({}, "/dialog", [&](TvxMultiInternetControl*, TvxInternetItem*, HINTERNET handle, uint32_t error) {
      asked.push_back(error);
      uint32_t flags = SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      InternetSetOptionA(handle, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      return ERROR_SUCCESS;
    });
    // Asked about this fault only; once more should a new attempt start with a new session (as after a
    // server that made the connection go over from TLS 1.3 to 1.2).
    ASSERT_FALSE(asked.empty());
    for (const uint32_t error : asked)
      EXPECT_EQ(error, c.Error);
    EXPECT_LE(asked.size(), 2u);
    EXPECT_EQ(CountOf(psSuccess), 1) << AllErrors();
  }
}

TEST_F(TFtpsPublishTest, AnAllowedFaultIsLetPassFromTheFirstConnectionAndTold) {
  // Two uploads at once, twelve files, a self-signed server. Connecting strictly first would fail a
  // handshake for every file, and its relaxed connection would never be found again by the next one.
  TLocalTree tree;
  for (int i = 0; i < 12; ++i)
    tree.File("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  TvxTlsFtpServerOptions options;
  options.Certificate = ckSelfSigned;
  TvxTlsFtpServer server(options);
  TvxMultiUploader uploader;
  Prepare(uploader, server.User(), server.Password());
  uploader.SetMaxStartedItems(2);
  uploader.SetCertificateFlags({cfIgnoreUnknownAuthority});
  std::vector<std::string> notices;
  uploader.OnSecurityNotice = [&](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text) {
    if (text.find("certificate") != std::string::npos) notices.push_back(text);
  };
  PublishAndWait(uploader, tree.Path(), Url("ftpes", server, "/r"));
  EXPECT_EQ(CountOf(psSuccess), 12) << AllErrors();
  const std::string log = server.Log();
  size_t connects = 0;
  for (size_t at = log.find("CONNECT: Client"); at != std::string::npos;
       at = log.find("CONNECT: Client", at + 1))
    ++connects;
  // One control connection per upload, and a few more should the server need TLS 1.2 after 1.3.
  EXPECT_LE(connects, 6u) << log;
  ASSERT_FALSE(notices.empty());
  EXPECT_LE(notices.size(), connects);
  for (const std::string& text : notices) {
    EXPECT_NE(text.find("self-signed"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  }
}

TEST_F(TFtpsPublishTest, AServerFailingDataAfterTlsOneThreeGetsTlsOneTwoAndItIsSaidOnce) {
  // Every data connection this server takes over TLS 1.3 fails; over TLS 1.2 they work. One try per file:
  // going over to TLS 1.2 must not cost a file.
  TLocalTree tree;
  tree.File("index.html", "<h1>home</h1>");
  tree.File("empty.txt", "");
  tree.File("docs/a/b/deep name.txt", "deep");
  tree.File("img/logo.bin", Pattern(4000, 3));
  TvxTlsFtpServerOptions options;
  options.Tls13Tickets = false;
  TvxTlsFtpServer server(options);
  std::vector<std::string> notices;
  for (const char* dir : {"/first", "/second"}) {
    SCOPED_TRACE(dir);
    TvxMultiUploader uploader;
    Prepare(uploader, server.User(), server.Password());
    uploader.SetTransportSecurity(TrustingTestCa());
    uploader.OnSecurityNotice = [&](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text) {
      notices.push_back(text);
    };
    PublishAndWait(uploader, tree.Path(), Url("ftpes", server, dir));
    EXPECT_EQ(CountOf(psSuccess), static_cast<int>(tree.Files.size())) << AllErrors();
    for (const auto& [relative, content] : tree.Files)
      EXPECT_TRUE(server.ReadFile(dir + ("/" + relative)) == content) << relative;
  }
  EXPECT_NE(server.Log().find("522"), std::string::npos) << "the fixture did not show the fault";
  // Said once for the rest of the process, the second run included.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices.front().find("TLS 1.3"), std::string::npos) << notices.front();
  EXPECT_NE(notices.front().find("TLS 1.2 is used"), std::string::npos) << notices.front();
}

TEST_F(TFtpsPublishTest, ActiveModeOverTlsGoesPassiveAndSaysSo) {
  TLocalTree tree;
  tree.File("a.txt", "a");
  TvxTlsFtpServer server;
  TvxMultiUploader uploader;
  Prepare(uploader, server.User(), server.Password());
  uploader.SetPassiveFTPMode(false);
  uploader.SetTransportSecurity(TrustingTestCa());
  std::vector<std::string> notices;
  uploader.OnSecurityNotice = [&](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text) {
    notices.push_back(text);
  };
  PublishAndWait(uploader, tree.Path(), Url("ftpes", server, "/p"));
  EXPECT_EQ(CountOf(psSuccess), 1) << AllErrors();
  EXPECT_EQ(server.ReadFile("/p/a.txt"), "a");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices.front().find("active mode"), std::string::npos) << notices.front();
}

TEST_F(TFtpsPublishTest, StopAndTheTimeOutEndARunOnAFrozenServer) {
  TLocalTree tree;
  tree.File("a.bin", Pattern(1 << 20, 1));
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "time-out");
    TvxTlsFtpServer server;
    TvxMultiUploader uploader;
    Prepare(uploader, server.User(), server.Password());
    uploader.SetTransportSecurity(TrustingTestCa());
    uploader.SetTimeOut(stop ? 60000 : 1500);
    server.Freeze();
    const auto started = std::chrono::steady_clock::now();
    uploader.Publish(tree.Path(), Url("ftpes", server, "/f"), true);
    if (stop) {
      RunMessageLoop([] { return false; }, 500);
      uploader.Stop();
    }
    EXPECT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, 30000));
    server.Thaw();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(CountOf(stop ? psTerminated : psFailed), 1) << AllErrors();
  }
}

TEST_F(TSftpPublishTest, TheTreeArrivesIdenticalWithAPasswordOrAKey) {
  FillTree(Tree);
  KnowHostKey();
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key ? "key" : "password");
    TvxMultiUploader uploader;
    Prepare(uploader, Server->User(), key ? "" : Server->Password());
    TvxTransportSecurity security = Security();
    if (key) security.IdentityFile = Server->ClientKeyFile();
    uploader.SetTransportSecurity(security);
    const std::string dir = key ? "bykey" : "bypassword";
    PublishAndWait(uploader, Tree.Path(), Url(dir));
    EXPECT_EQ(CountOf(psSuccess), static_cast<int>(Tree.Files.size())) << AllErrors();
    for (const auto& [relative, content] : Tree.Files)
      EXPECT_TRUE(Server->ReadFile(dir + "/" + relative) == content) << relative;
  }
}

// An SSH login costs a key exchange and several round trips: files of a run reuse parked sessions
// instead of logging in once each.
TEST_F(TSftpPublishTest, FilesOfARunReuseParkedSessions) {
  constexpr int Files = 24;
  for (int i = 0; i < Files; ++i)
    Tree.File("f" + std::to_string(i) + ".txt", std::string(100 + i, 'x'));
  KnowHostKey();
  TvxMultiUploader uploader;
  Prepare(uploader, Server->User(), Server->Password());
  uploader.SetMaxStartedItems(3);
  uploader.SetTransportSecurity(Security());
  PublishAndWait(uploader, Tree.Path(), Url("reuse"));
  EXPECT_EQ(CountOf(psSuccess), Files) << AllErrors();
  const std::string log = Server->Log();
  int logins = 0;
  for (size_t at = log.find("Accepted password"); at != std::string::npos;
       at = log.find("Accepted password", at + 1))
    ++logins;
  EXPECT_GE(logins, 1) << log;
  EXPECT_LE(logins, Files / 3) << log;
}

TEST_F(TSftpPublishTest, AWrongPasswordOrKeyFailsTheRun) {
  Tree.File("a.txt", "a");
  KnowHostKey();
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key ? "key" : "password");
    TvxMultiUploader uploader;
    Prepare(uploader, Server->User(), key ? "" : "wrong");
    TvxTransportSecurity security = Security();
    if (key) security.IdentityFile = Server->StrangerKeyFile();
    uploader.SetTransportSecurity(security);
    PublishAndWait(uploader, Tree.Path(), Url("w"));
    EXPECT_EQ(CountOf(psFailed), 1);
    EXPECT_FALSE(std::filesystem::exists(Server->RemotePath("w/a.txt")));
  }
}

TEST_F(TSftpPublishTest, AnUnknownHostIsRefusedWithItsFingerprintUntilAcceptedThenKnown) {
  Tree.File("a.txt", "a");
  std::vector<std::string> asked;
  // A fresh uploader each run, so that every run connects anew. The file does not exist yet: no host
  // is known. answer: none (no question handler), or the user's answer.
  auto publish = [&](const std::string& dir, std::optional<bool> answer) {
    TvxMultiUploader uploader;
    Prepare(uploader, Server->User(), Server->Password());
    uploader.SetTransportSecurity(Security());
    if (answer)
      uploader.OnHostKeyUnknown = [&, answer](TvxMultiInternetControl*, TvxInternetItem*,
                                              const std::string& host, const std::string& fingerprint,
                                              bool& accept) {
        EXPECT_EQ(host, "127.0.0.1");
        asked.push_back(fingerprint);
        accept = *answer;
      };
    PublishAndWait(uploader, Tree.Path(), Url(dir));
  };

  publish("refused", std::nullopt);
  EXPECT_EQ(CountOf(psFailed), 1);
  EXPECT_EQ(Codes, std::vector<int32_t>{static_cast<int32_t>(ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN)});
  EXPECT_TRUE(AnyErrorHas(Server->HostKeyFingerprint())) << AllErrors();

  // Refused: nothing changes. Accepted: the key is added and the upload goes on.
  publish("refused", false);
  EXPECT_EQ(asked, std::vector<std::string>{Server->HostKeyFingerprint()});
  EXPECT_EQ(CountOf(psFailed), 1);
  EXPECT_FALSE(std::filesystem::exists(Server->RemotePath("refused/a.txt")));
  publish("asked", true);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(CountOf(psSuccess), 1) << AllErrors();
  const std::string line = Server->KnownHostsLine();
  EXPECT_NE(ReadText(KnownHosts).find(line.substr(line.find(' '))), std::string::npos);

  // Known now: no question.
  asked.clear();
  publish("known", true);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(CountOf(psSuccess), 1) << AllErrors();
}

TEST_F(TSftpPublishTest, StopAndTheTimeOutEndARunOnAFrozenServer) {
  Tree.File("a.bin", Pattern(1 << 20, 1));
  KnowHostKey();
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "time-out");
    TvxMultiUploader uploader;
    Prepare(uploader, Server->User(), Server->Password());
    uploader.SetTransportSecurity(Security());
    uploader.SetTimeOut(stop ? 60000 : 1500);
    Server->Freeze();
    const auto started = std::chrono::steady_clock::now();
    uploader.Publish(Tree.Path(), Url(stop ? "s" : "t"), true);
    if (stop) {
      RunMessageLoop([] { return false; }, 500);
      uploader.Stop();
    }
    EXPECT_TRUE(RunMessageLoop([&] { return !uploader.IsPublishing(); }, 30000));
    Server->Thaw();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(CountOf(stop ? psTerminated : psFailed), 1) << AllErrors();
  }
}

TEST_F(TSftpPublishTest, AtomicUploadsReplaceFilesWholeAndLeaveNoTemporary) {
  FillTree(Tree);
  KnowHostKey();
  for (const char* version : {"first", "second, longer"}) {
    SCOPED_TRACE(version);
    Tree.File("index.html", version); // the second run renames onto the first one's file
    TvxMultiUploader uploader;
    Prepare(uploader, Server->User(), Server->Password());
    uploader.SetTransportSecurity(Security());
    uploader.SetPublishAtomic(true);
    PublishAndWait(uploader, Tree.Path(), Url("site"));
    EXPECT_EQ(CountOf(psSuccess), static_cast<int>(Tree.Files.size())) << AllErrors();
    for (const auto& [relative, content] : Tree.Files)
      EXPECT_TRUE(Server->ReadFile("site/" + relative) == content) << relative;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Server->RemotePath("site")))
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

TEST_F(TSftpPublishTest, UnchangedFilesAreNotSentAndLocallyDeletedOnesAreRemoved) {
  FillTree(Tree);
  KnowHostKey();
  const auto publish = [&](bool remove) {
    TvxMultiUploader uploader;
    Prepare(uploader, Server->User(), Server->Password());
    uploader.SetTransportSecurity(Security());
    uploader.SetPublishSkipUnchanged(true);
    uploader.SetPublishDelete(remove);
    uploader.OnPublishReport = [this](TvxMultiUploader*, TvxPublishReport, const std::string&,
                                      const std::string& text) { Reports.push_back(text); };
    PublishAndWait(uploader, Tree.Path(), Url("site"));
    EXPECT_TRUE(Errors.empty()) << AllErrors();
    for (const std::string& report : Reports)
      EXPECT_EQ(report.find("cannot"), std::string::npos) << report;
    return std::pair{uploader.PublishUnchangedCount(), uploader.PublishDeletedCount()};
  };
  publish(false);
  // A copy changed on the server behind the run's back, same size and time: a second upload would undo it.
  const std::string marked = Server->RemotePath("site/index.html");
  const auto time = std::filesystem::last_write_time(marked);
  std::ofstream(marked) << std::string(Tree.Files["index.html"].size(), 'x');
  std::filesystem::last_write_time(marked, time);
  EXPECT_EQ(publish(false).first, static_cast<int64_t>(Tree.Files.size()));
  EXPECT_EQ(ReadText(marked), std::string(Tree.Files["index.html"].size(), 'x'));

  std::filesystem::remove_all(Tree.Path() + "/docs");
  EXPECT_EQ(publish(true).second, 4); // the file and the three folders gone with it
  EXPECT_FALSE(std::filesystem::exists(Server->RemotePath("site/docs")));
  EXPECT_TRUE(std::filesystem::exists(Server->RemotePath("site/img/big.bin")));
}
