// FTP over TLS against vsftpd: explicit and implicit TLS with protected data connections that must resume
// the control connection's session, certificate faults told apart and let through only by the flag that
// names them, and a call blocked on a stalled server ended by closing its handle.
#include <gtest/gtest.h>

#include "inet/vxInetTls.h"
#include "servers/TlsFtpServer.h"
#include "tests/inet/SecureTestSupport.h"

namespace {

class Ftps : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = TvxTlsFtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // A session for FTP over TLS that trusts the test CA (unless told not to) and ignores `flags`.
  static HINTERNET Session(uint32_t mode, uint32_t flags = 0) {
    HINTERNET session = OpenTestSession();
    SetNumberOption(session, INTERNET_OPTION_FTP_TLS, mode);
    SetTextOption(session, INTERNET_OPTION_CA_FILE, TvxTestCertificates::Instance().CaFile());
    if (flags) SetNumberOption(session, INTERNET_OPTION_SECURITY_FLAGS, flags);
    return session;
  }

  static HINTERNET Connect(HINTERNET session, const TvxTlsFtpServer& server) {
    return InternetConnectA(session, "127.0.0.1", server.Port(), server.User().c_str(),
                            server.Password().c_str(), INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1);
  }
};

} // namespace

TEST_F(Ftps, UploadArrivesIdenticalOverEachKindOfTls) {
  struct Row {
    const char* Name;
    bool Implicit;
    uint32_t Mode;
  } rows[] = {{"explicit, required", false, FTP_TLS_REQUIRED},
              {"explicit, tried", false, FTP_TLS_TRY},
              {"implicit", true, FTP_TLS_IMPLICIT}};
  const std::string content = TestPattern(300 * 1024 + 17);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // The server refuses logins and data in the clear, and data connections that do not resume the
    // control connection's TLS session.
    TvxTlsFtpServerOptions options;
    options.Implicit = row.Implicit;
    TvxTlsFtpServer server(options);
    TFtpHandle session(Session(row.Mode));
    TFtpHandle connect(Connect(session, server));
    ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText() << server.Log();
    ASSERT_TRUE(FtpCreateDirectoryA(connect, "/sub")) << LastResponseText();
    // Two files on one connect: the second data connection resumes the session as well.
    for (const char* path : {"/sub/a.bin", "/sub/b.bin"}) {
      HINTERNET file = FtpOpenFileA(connect, path, GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
      ASSERT_NE(file, 0u) << GetLastError() << " " << LastResponseText() << server.Log();
      ASSERT_TRUE(WriteAndClose(file, content)) << GetLastError() << " " << LastResponseText();
      EXPECT_EQ(server.ReadFile(path), content);
    }
    WIN32_FIND_DATAA data;
    TFtpHandle find(FtpFindFirstFileA(connect, "/sub/a.bin", &data, 0, 1));
    ASSERT_NE(find.Get(), 0u) << GetLastError();
    EXPECT_EQ(data.nFileSizeLow, content.size());
  }
}

TEST_F(Ftps, WrongPasswordIsRefusedAtTheConnect) {
  TvxTlsFtpServer server;
  TFtpHandle session(Session(FTP_TLS_REQUIRED));
  EXPECT_EQ(InternetConnectA(session, "127.0.0.1", server.Port(), server.User().c_str(), "not-the-password",
                             INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);
}

TEST_F(Ftps, CertificateFaultsAreToldApartAndIgnoredOnlyByTheirOwnFlag) {
  struct Row {
    const char* Name;
    TvxTestCertKind Cert;
    bool Implicit;
    uint32_t Fault;
    uint32_t OwnFlag;
    uint32_t OtherFlag;
    const char* Check; // how the accepted fault is named
  } rows[] = {
      {"expired", ckExpired, false, ERROR_INTERNET_SEC_CERT_DATE_INVALID,
       SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_UNKNOWN_CA, "expired"},
      {"self-signed", ckSelfSigned, false, ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA,
       SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, "self-signed"},
      {"wrong name", ckWrongName, false, ERROR_INTERNET_SEC_CERT_CN_INVALID,
       SECURITY_FLAG_IGNORE_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_UNKNOWN_CA, "mismatch"},
      {"self-signed, implicit", ckSelfSigned, true, ERROR_INTERNET_INVALID_CA,
       SECURITY_FLAG_IGNORE_UNKNOWN_CA, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, "self-signed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TvxTlsFtpServerOptions options;
    options.Certificate = row.Cert;
    options.Implicit = row.Implicit;
    TvxTlsFtpServer server(options);
    const uint32_t mode = row.Implicit ? FTP_TLS_IMPLICIT : FTP_TLS_REQUIRED;
    for (uint32_t flags : {0u, row.OtherFlag}) {
      TFtpHandle session(Session(mode, flags));
      EXPECT_EQ(Connect(session, server), 0u);
      EXPECT_EQ(GetLastError(), row.Fault) << "flags " << flags;
    }
    {
      vxInetTakeSecurityNotices();
      TFtpHandle session(Session(mode, row.OwnFlag));
      TFtpHandle connect(Connect(session, server));
      ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText();
      // What was let pass is told: the server, the failed check, the certificate's subject and issuer.
      const std::vector<std::string> notices = vxInetTakeSecurityNotices();
      ASSERT_FALSE(notices.empty());
      EXPECT_NE(notices.front().find("127.0.0.1"), std::string::npos) << notices.front();
      EXPECT_NE(notices.front().find(row.Check), std::string::npos) << notices.front();
      EXPECT_NE(notices.front().find("subject "), std::string::npos) << notices.front();
      EXPECT_NE(notices.front().find("issuer "), std::string::npos) << notices.front();
      HINTERNET file = FtpOpenFileA(connect, "/a.txt", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
      ASSERT_NE(file, 0u) << GetLastError() << " " << LastResponseText();
      EXPECT_TRUE(WriteAndClose(file, "accepted"));
      EXPECT_EQ(server.ReadFile("/a.txt"), "accepted");
      // Checked anew by a strict connect while the relaxed one still holds its connection.
      TFtpHandle strict(Session(mode));
      EXPECT_EQ(Connect(strict, server), 0u);
      EXPECT_EQ(GetLastError(), row.Fault);
    }
  }
}

TEST_F(Ftps, EachConnectTrustsItsCaFileAsItIsOnDiskThen) {
  // Trust stores are parsed once and shared, so a file replaced on disk, or gone, must be seen anew.
  // Each row has a server of its own: a connection verified earlier would be found again in the pool.
  TTestFolder folder;
  const std::string caFile = folder.Path() + "/ca.pem";
  const auto place = [&](const std::string& source) {
    std::filesystem::remove(caFile);
    if (source.empty()) return;
    std::filesystem::copy_file(source, caFile + ".new");
    std::filesystem::rename(caFile + ".new", caFile);
  };
  const std::string testCa = TvxTestCertificates::Instance().CaFile();
  const std::string otherCa = TvxTestCertificates::Instance().Files(ckSelfSigned).CertFile;
  struct Row {
    const char* Name;
    std::string Source; // copied to caFile; "" removes it
    bool Trusted;
  } rows[] = {{"the test CA", testCa, true},
              {"replaced by a CA that did not sign the certificate", otherCa, false},
              {"the test CA again", testCa, true},
              {"removed", "", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    place(row.Source);
    TvxTlsFtpServer server;
    TFtpHandle session(OpenTestSession());
    SetNumberOption(session, INTERNET_OPTION_FTP_TLS, FTP_TLS_REQUIRED);
    SetTextOption(session, INTERNET_OPTION_CA_FILE, caFile);
    TFtpHandle connect(Connect(session, server));
    EXPECT_EQ(connect.Get() != 0, row.Trusted) << GetLastError() << " " << LastResponseText();
    if (!row.Trusted && row.Source.empty()) {
      EXPECT_EQ(GetLastError(), ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
      EXPECT_NE(LastResponseText().find("cannot read the trusted certificates in " + caFile),
                std::string::npos)
          << LastResponseText();
    } else if (!row.Trusted) {
      EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);
    }
  }
}

TEST_F(Ftps, RequiredTlsRefusesAServerWithoutItWhileTriedTlsGoesOnInTheClear) {
  TvxFtpServer plain; // no TLS at all
  {
    TFtpHandle session(Session(FTP_TLS_REQUIRED));
    EXPECT_EQ(ConnectTo(session, plain), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
    EXPECT_NE(LastResponseText().find("refused AUTH TLS"), std::string::npos) << LastResponseText();
    EXPECT_EQ(plain.Count("LOGIN "), 0) << "the password must not cross in the clear";
  }
  vxInetTakeSecurityNotices();
  TFtpHandle session(Session(FTP_TLS_TRY));
  TFtpHandle connect(ConnectTo(session, plain));
  ASSERT_NE(connect.Get(), 0u) << GetLastError();
  EXPECT_TRUE(UploadFile(connect, "/clear.txt", "in the clear"));
  EXPECT_EQ(plain.ReadFile("/clear.txt"), "in the clear");
  // Said once for the connect, however many requests follow the login.
  EXPECT_TRUE(UploadFile(connect, "/clear2.txt", "in the clear"));
  const std::vector<std::string> notices = vxInetTakeSecurityNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices.front().find("refused AUTH TLS"), std::string::npos) << notices.front();
  // A server that speaks TLS says nothing of the kind.
  TvxTlsFtpServer secure;
  TFtpHandle tried(Session(FTP_TLS_TRY));
  TFtpHandle secureConnect(Connect(tried, secure));
  ASSERT_NE(secureConnect.Get(), 0u) << GetLastError() << " " << LastResponseText();
  EXPECT_TRUE(UploadFile(secureConnect, "/tls.txt", "protected"));
  EXPECT_TRUE(vxInetTakeSecurityNotices().empty());
}

TEST_F(Ftps, TlsOneThreeIsOfferedAndAVersionNobodySharesIsNamed) {
  struct Row {
    const char* Name;
    const char* Min;
    const char* Max;
    bool Works;
  } rows[] = {{"TLS 1.3 only", "TLSv1.3", "", true}, {"TLS 1.1 at most", "TLSv1", "TLSv1.1", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TvxTlsFtpServerOptions options;
    options.MinProtocol = row.Min;
    options.MaxProtocol = row.Max;
    TvxTlsFtpServer server(options);
    TFtpHandle session(Session(FTP_TLS_REQUIRED));
    TFtpHandle connect(Connect(session, server));
    if (!row.Works) {
      EXPECT_EQ(connect.Get(), 0u);
      EXPECT_EQ(GetLastError(), ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
      EXPECT_NE(LastResponseText().find("protocol version"), std::string::npos) << LastResponseText();
      continue;
    }
    ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText() << server.Log();
    EXPECT_TRUE(UploadFile(connect, "/a.txt", "over 1.3")) << GetLastError() << " " << LastResponseText();
    EXPECT_EQ(server.ReadFile("/a.txt"), "over 1.3");
  }
}

TEST_F(Ftps, AClientCertificateGoesToAServerThatDemandsOne) {
  TvxTlsFtpServerOptions options;
  options.RequireClientCertificate = true;
  TvxTlsFtpServer server(options);
  {
    TFtpHandle session(Session(FTP_TLS_REQUIRED));
    EXPECT_EQ(Connect(session, server), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
    EXPECT_NE(LastResponseText().find("asks for a client certificate"), std::string::npos)
        << LastResponseText();
  }
  const TvxTestCertFiles client = TvxTestCertificates::Instance().Files(ckClient);
  TFtpHandle session(Session(FTP_TLS_REQUIRED));
  SetTextOption(session, INTERNET_OPTION_CLIENT_CERT_FILE, client.CertFile);
  SetTextOption(session, INTERNET_OPTION_CLIENT_KEY_FILE, client.KeyFile);
  TFtpHandle connect(Connect(session, server));
  ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText() << server.Log();
  EXPECT_TRUE(UploadFile(connect, "/c.txt", "with a certificate"));
  EXPECT_EQ(server.ReadFile("/c.txt"), "with a certificate");
}

TEST_F(Ftps, ClosingTheHandleEndsAWriteBlockedOnAStalledServer) {
  TvxTlsFtpServer server;
  TFtpHandle session(Session(FTP_TLS_REQUIRED));
  TFtpHandle connect(Connect(session, server));
  ASSERT_NE(connect.Get(), 0u) << GetLastError();
  const HINTERNET file = FtpOpenFileA(connect, "/big.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_NE(file, 0u) << GetLastError();
  server.Freeze();
  const uint32_t error = ErrorOfAWriteBlockedUnderClose(file);
  server.Thaw();
  EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
}

TEST_F(Ftps, AStalledServerEndsTheLoginWithTheReceiveTimeOut) {
  TvxTlsFtpServer server;
  server.Freeze(); // the connection is accepted, but no greeting and no handshake follow
  TFtpHandle session(Session(FTP_TLS_REQUIRED));
  SetNumberOption(session, INTERNET_OPTION_RECEIVE_TIMEOUT, 1000);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect(session, server), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  server.Thaw();
}
