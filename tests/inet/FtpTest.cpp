// The FTP operations of the engine against a real server.

#include "base/TestSupport.h"
#include "inet/FtpTestSupport.h"
#include "inet/vxInetErrors.h"
#include "servers/HttpServer.h"
#include "servers/TestHosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace {

std::string RandomBytes(size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s)
    c = static_cast<char>(gen());
  return s;
}

struct FtpEngine : ::testing::Test {
  TvxFtpServer Server;
  TFtpHandle Session{OpenTestSession()};
};

TEST_F(FtpEngine, LoginAtConnectAndRefusedPasswordFailsThere) {
  TFtpHandle connect(ConnectTo(Session, Server));
  ASSERT_NE(connect.Get(), 0u) << GetLastError();
  EXPECT_EQ(Server.WaitForCount("LOGIN tester", 1), 1);

  const std::string wrong = "wrong";
  const int before = Server.Count("LOGINFAIL");
  EXPECT_EQ(ConnectTo(Session, Server, true, &wrong), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);
  EXPECT_EQ(Server.WaitForCount("LOGINFAIL", before + 1), before + 1);
  EXPECT_NE(LastResponseText().find("530"), std::string::npos) << LastResponseText();
}

void RunAsThread(std::function<void()> body) {
  TBodyThread thread(std::move(body));
  thread.Start();
  thread.WaitFor();
}

TEST_F(FtpEngine, AFailedLoginsReplyDoesNotReachTheNextThreadOnItsSystemThread) {
  const std::string wrong = "wrong";
  pid_t failedOn = 0;
  std::string reply;
  RunAsThread([&] {
    failedOn = gettid();
    EXPECT_EQ(ConnectTo(Session, Server, true, &wrong), 0u);
    reply = LastResponseText();
  });
  EXPECT_NE(reply.find("530"), std::string::npos) << reply;
  pid_t nextOn = 0;
  uint32_t lastError = 0;
  RunAsThread([&] {
    nextOn = gettid();
    lastError = GetLastError();
    reply = LastResponseText();
  });
  ASSERT_EQ(nextOn, failedOn) << "the ended thread's system thread is reused";
  EXPECT_EQ(lastError, 0u);
  EXPECT_EQ(reply, "");
}

TEST(FtpEngineErrors, ConnectFailuresCarryTheirCodes) {
  TFtpHandle session(OpenTestSession());
  TvxFtpServerOptions refuse;
  refuse.RefuseLogin = true;
  TvxFtpServer server(refuse);
  TFtpHandle denied(ConnectTo(session, server));
  EXPECT_EQ(denied.Get(), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);

  // A reply to USER that says nothing of the account is named, not taken for a wrong password.
  TvxFtpServerOptions odd;
  odd.UserReply = "999 Something else went wrong";
  TvxFtpServer oddServer(odd);
  EXPECT_EQ(ConnectTo(session, oddServer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponseText().substr(0, 3), "999") << LastResponseText();

  // A port held bound but not listening: a freed one could be taken by a test running in parallel.
  const TvxRefusingPort refusing;
  EXPECT_EQ(InternetConnectA(session, "127.0.0.1", refusing.Port(), "u", "p", INTERNET_SERVICE_FTP,
                             INTERNET_FLAG_PASSIVE, 1),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);

  EXPECT_EQ(InternetConnectA(session, UnresolvableHost().c_str(), 21, "u", "p", INTERNET_SERVICE_FTP, 0, 1),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_NAME_NOT_RESOLVED);

  EXPECT_EQ(InternetConnectA(0x7fffffff, "127.0.0.1", 21, "u", "p", INTERNET_SERVICE_FTP, 0, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FtpEngine, CreateDirectoryAndFindEntries) {
  TFtpHandle connect(ConnectTo(Session, Server));
  ASSERT_NE(connect.Get(), 0u);
  EXPECT_TRUE(FtpCreateDirectoryA(connect, "/made"));
  EXPECT_TRUE(Server.IsDir("/made"));
  EXPECT_FALSE(FtpCreateDirectoryA(connect, "/missing/child"));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponseText().substr(0, 3), "550");
  // The failed command left the control connection usable.
  EXPECT_TRUE(FtpCreateDirectoryA(connect, "/made/child"));
  EXPECT_EQ(Server.Count("LOGIN "), 1);
}

// Find-first with MLST (FEAT offers it) and without (MDTM + SIZE, CWD).
class FtpFind : public ::testing::TestWithParam<bool> {};

TEST_P(FtpFind, ReportsFileSizeAndTimeDirectoryAndMissing) {
  TvxFtpServerOptions options;
  options.NoMlst = GetParam();
  TvxFtpServer server(options);
  server.WriteFile("/d/file.bin", std::string(70000, 'x'));
  TFtpHandle session(OpenTestSession());
  TFtpHandle connect(ConnectTo(session, server));
  ASSERT_NE(connect.Get(), 0u);

  WIN32_FIND_DATAA data;
  TFtpHandle find(FtpFindFirstFileA(connect, "/d/file.bin", &data, INTERNET_FLAG_RELOAD, 1));
  ASSERT_NE(find.Get(), 0u) << GetLastError();
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(data.nFileSizeLow, 70000u);
  EXPECT_STREQ(data.cFileName, "file.bin");
  const uint64_t ft =
      (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  const int64_t unixSeconds = int64_t(ft / 10000000ULL) - 11644473600LL;
  EXPECT_NEAR(double(unixSeconds), double(time(nullptr)), 120.0);
  EXPECT_FALSE(InternetFindNextFileA(find, &data));
  find.Reset();

  TFtpHandle dir(FtpFindFirstFileA(connect, "/d", &data, INTERNET_FLAG_RELOAD, 1));
  ASSERT_NE(dir.Get(), 0u) << GetLastError();
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);

  EXPECT_EQ(FtpFindFirstFileA(connect, "/nothing", &data, INTERNET_FLAG_RELOAD, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(server.Count("CMD MLST"), GetParam() ? 0 : 3);
  EXPECT_EQ(server.Count("LOGIN "), 1);
}

INSTANTIATE_TEST_SUITE_P(Mlst, FtpFind, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutMlst" : "WithMlst"; });

TEST_F(FtpEngine, CommandLinesCannotBeInjectedThroughPaths) {
  TFtpHandle connect(ConnectTo(Session, Server));
  WIN32_FIND_DATAA data;
  EXPECT_FALSE(FtpCreateDirectoryA(connect, "/a\r\nDELE /x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FtpOpenFileA(connect, "/a\nb", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1), 0u);
  EXPECT_EQ(FtpFindFirstFileA(connect, "/a\rb", &data, 0, 1), 0u);
  EXPECT_EQ(Server.Count("CMD DELE"), 0);
}

// Streamed uploads, byte-identical, in passive and active mode.
class FtpUpload : public ::testing::TestWithParam<bool> {};

TEST_P(FtpUpload, IsByteIdenticalAndReadsBack) {
  TvxFtpServer server;
  server.MakeDir("/up");
  TFtpHandle session(OpenTestSession());
  TFtpHandle connect(ConnectTo(session, server, GetParam()));
  ASSERT_NE(connect.Get(), 0u);
  const std::string content = RandomBytes(3 * 65536 + 100);
  ASSERT_TRUE(UploadFile(connect, "/up/name with space.bin", content, 65536)) << GetLastError();
  EXPECT_TRUE(server.ReadFile("/up/name with space.bin") == content);
  EXPECT_EQ(LastResponseText().substr(0, 3), "226");
  ASSERT_TRUE(UploadFile(connect, "/up/empty", "")) << GetLastError();
  EXPECT_TRUE(server.Exists("/up/empty"));

  TFtpHandle file(
      FtpOpenFileA(connect, "/up/name with space.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1));
  ASSERT_NE(file.Get(), 0u) << GetLastError();
  uint32_t high = 1;
  EXPECT_EQ(FtpGetFileSize(file, &high), content.size());
  EXPECT_EQ(high, 0u);
  std::string back;
  char buffer[5000];
  uint32_t n = 0;
  while (InternetReadFile(file, buffer, sizeof buffer, &n) && n > 0)
    back.append(buffer, n);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(back.size(), content.size());
  EXPECT_TRUE(back == content);
  file.Reset();
  EXPECT_EQ(server.Count("LOGIN "), 1);
  EXPECT_EQ(server.Count(GetParam() ? "CMD EPSV" : "CMD EPRT"), 3);
}

INSTANTIATE_TEST_SUITE_P(Mode, FtpUpload, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

TEST_F(FtpEngine, SizeOnlyOpenTransfersNothing) {
  Server.WriteFile("/big.bin", std::string(1 << 20, 'b'));
  TFtpHandle connect(ConnectTo(Session, Server));
  TFtpHandle file(FtpOpenFileA(connect, "/big.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1));
  ASSERT_NE(file.Get(), 0u);
  uint32_t high = 0;
  EXPECT_EQ(FtpGetFileSize(file, &high), 1u << 20);
  // Another file may not be opened while this one is.
  EXPECT_EQ(FtpOpenFileA(connect, "/big.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(Server.Count("CMD RETR"), 0);
  EXPECT_EQ(Server.Count("CMD EPSV") + Server.Count("CMD PASV"), 0);

  EXPECT_EQ(FtpOpenFileA(connect, "/absent.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponseText().substr(0, 3), "550");
}

// Refusals of an upload: at open time, before any data, or in the server's final answer at close.
TEST(FtpUploadRefusal, RefusedStorFailsAtOpenBeforeAnyData) {
  struct TCase {
    const char* Name;
    TvxFtpServerOptions Options;
    const char* Path;
  };
  TvxFtpServerOptions refuse;
  refuse.RefuseStor = true;
  TvxFtpServerOptions readOnly;
  readOnly.ReadOnlyFolders = {"ro"};
  const TCase cases[] = {{"refused STOR", refuse, "/f.bin"},
                         {"missing directory", {}, "/no/such/dir/f.bin"},
                         {"read-only folder", readOnly, "/ro/f.bin"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxFtpServer server(c.Options);
    TFtpHandle session(OpenTestSession());
    TFtpHandle connect(ConnectTo(session, server));
    ASSERT_NE(connect.Get(), 0u);
    EXPECT_EQ(FtpOpenFileA(connect, c.Path, GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1), 0u);
    const uint32_t error = GetLastError();
    EXPECT_EQ(error, ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_NE(vxInetErrorMessage(error), "");
    const std::string text = LastResponseText();
    EXPECT_TRUE(text[0] == '5' || text[0] == '4') << text;
    // The connection stays usable for the next file.
    EXPECT_TRUE(FtpCreateDirectoryA(connect, "/after")) << GetLastError();
    EXPECT_EQ(server.Count("LOGIN "), 1);
  }
}

TEST(FtpUploadRefusal, ServerFinalErrorFailsTheClose) {
  TvxFtpServerOptions full;
  full.DiskFull = true;
  TvxFtpServer server(full);
  TFtpHandle session(OpenTestSession());
  TFtpHandle connect(ConnectTo(session, server));
  TFtpHandle file(FtpOpenFileA(connect, "/f.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1));
  ASSERT_NE(file.Get(), 0u);
  uint32_t written = 0;
  EXPECT_TRUE(InternetWriteFile(file, "hello", 5, &written));
  EXPECT_EQ(written, 5u);
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponseText().substr(0, 3), "452");
}

TEST(FtpUploadRefusal, DroppedDataConnectionFailsTheTransfer) {
  TvxFtpServerOptions drop;
  drop.DropDataAfter = 100000;
  TvxFtpServer server(drop);
  TFtpHandle session(OpenTestSession());
  TFtpHandle connect(ConnectTo(session, server));
  EXPECT_FALSE(UploadFile(connect, "/f.bin", RandomBytes(4 << 20), 65536));
  const uint32_t error = GetLastError();
  EXPECT_TRUE(error == ERROR_INTERNET_CONNECTION_ABORTED || error == ERROR_INTERNET_EXTENDED_ERROR) << error;
}

TEST(FtpUploadRefusal, ADataConnectionTheServerAbortsEndsWithItsReplyNotATimeOut) {
  TvxFtpServerOptions options;
  options.AbortDataAfter = 64 * 1024; // the rest of the file waits in the send queue, then the reset
  TvxFtpServer server(options);
  TFtpHandle session(OpenTestSession());
  uint32_t timeOut = 20000; // far longer than the test takes unless it waits for it
  ASSERT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeOut, sizeof timeOut));
  TFtpHandle connect(ConnectTo(session, server));
  ASSERT_NE(connect.Get(), 0u);
  EXPECT_FALSE(UploadFile(connect, "/f.bin", RandomBytes(1 << 20), 65536));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponseText().substr(0, 3), "426") << LastResponseText();
}

// The receive time-out of a handle bounds silence: an upload that keeps moving takes as long as it
// needs, one whose bytes stop moving fails about one time-out later, wherever it stands.
TEST(FtpUploadSilence, TheReceiveTimeOutEndsOnlyAStalledUpload) {
  struct TCase {
    const char* Name;
    int64_t Throttle;
    int64_t StallAfter;
    bool StallFinal;
    uint32_t Error; // 0: the upload succeeds
  };
  const TCase cases[] = {
      {"throttled to 256 KiB/s", 256 * 1024, -1, false, 0},
      {"no longer read after 256 KiB", 0, 256 * 1024, false, ERROR_INTERNET_TIMEOUT},
      {"final reply held back", 0, -1, true, ERROR_INTERNET_TIMEOUT},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxFtpServerOptions options;
    options.ThrottleBytesPerSecond = c.Throttle;
    options.StallDataAfter = c.StallAfter;
    options.StallFinalReply = c.StallFinal;
    TvxFtpServer server(options);
    TFtpHandle session(OpenTestSession());
    uint32_t timeOut = 1000;
    ASSERT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeOut, sizeof timeOut));
    TFtpHandle connect(ConnectTo(session, server));
    ASSERT_NE(connect.Get(), 0u) << GetLastError();
    // A stall that the engine missed would hang here: the watchdog turns it into a cancel.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) InternetCloseHandle(session.Get());
    });
    const auto began = std::chrono::steady_clock::now();
    const bool ok = UploadFile(connect, "/f.bin", RandomBytes(1 << 20), 65536);
    const uint32_t error = ok ? 0 : GetLastError();
    const auto took = std::chrono::steady_clock::now() - began;
    done = true;
    watchdog.join();
    EXPECT_EQ(error, c.Error);
    if (c.Error) {
      EXPECT_LT(took, std::chrono::milliseconds(timeOut + 3000));
    } else {
      EXPECT_GT(took, std::chrono::milliseconds(3 * timeOut)) << "the throttle did not hold";
      EXPECT_EQ(server.ReadFile("/f.bin").size(), 1u << 20);
    }
  }
}

TEST_F(FtpEngine, OptionsAndResponseInfo) {
  TFtpHandle connect(ConnectTo(Session, Server));
  uint32_t value = 0, length = sizeof value;
  ASSERT_TRUE(InternetQueryOptionA(connect, INTERNET_OPTION_HANDLE_TYPE, &value, &length));
  EXPECT_EQ(value, INTERNET_HANDLE_TYPE_CONNECT_FTP);

  // Time-outs are inherited from the session.
  value = 1234;
  ASSERT_TRUE(InternetSetOptionA(Session, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof value));
  value = 0;
  length = sizeof value;
  ASSERT_TRUE(InternetQueryOptionA(connect, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, &length));
  EXPECT_EQ(value, 1234u);

  // Process-wide connection limits live on handle 0.
  uint32_t saved = 0;
  length = sizeof saved;
  ASSERT_TRUE(InternetQueryOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &saved, &length));
  value = 10;
  ASSERT_TRUE(InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &value, sizeof value));
  value = 0;
  ASSERT_TRUE(InternetQueryOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &value, &length));
  EXPECT_EQ(value, 10u);
  InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &saved, sizeof saved);

  // Texts: the needed length first, then the text.
  ASSERT_TRUE(
      InternetSetOptionA(connect, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>("proxy-user"), 10));
  length = 0;
  EXPECT_FALSE(InternetQueryOptionA(connect, INTERNET_OPTION_PROXY_USERNAME, nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 11u);
  char text[11];
  ASSERT_TRUE(InternetQueryOptionA(connect, INTERNET_OPTION_PROXY_USERNAME, text, &length));
  EXPECT_STREQ(text, "proxy-user");

  // Errors of the option calls themselves.
  EXPECT_FALSE(InternetSetOptionA(connect, 9999, &value, sizeof value));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
  EXPECT_FALSE(InternetSetOptionA(connect, INTERNET_OPTION_CONNECT_TIMEOUT, &value, 2));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_BAD_OPTION_LENGTH);

  // The response info belongs to the thread that made the call.
  EXPECT_FALSE(FtpCreateDirectoryA(connect, "/x/y"));
  const std::string mine = LastResponseText();
  EXPECT_EQ(mine.substr(0, 3), "550");
  std::string other = "unset";
  std::thread([&] { other = LastResponseText(); }).join();
  EXPECT_EQ(other, "");
}

TEST_F(FtpEngine, ClosingTheSessionClosesEverythingUnderIt) {
  HINTERNET session = OpenTestSession();
  HINTERNET connect = ConnectTo(session, Server);
  ASSERT_NE(connect, 0u);
  HINTERNET file = FtpOpenFileA(connect, "/open.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_NE(file, 0u);
  EXPECT_TRUE(InternetCloseHandle(session));
  uint32_t n = 0;
  EXPECT_FALSE(InternetWriteFile(file, "x", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(InternetCloseHandle(connect));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

std::vector<std::pair<uint32_t, uint32_t>> StatusLog;

void RecordStatus(HINTERNET, uintptr_t context, uint32_t status, void*, uint32_t) {
  StatusLog.emplace_back(static_cast<uint32_t>(context), status);
}

TEST_F(FtpEngine, StatusCallbackIsInheritedAndReportsOnTheCallingThread) {
  StatusLog.clear();
  EXPECT_EQ(InternetSetStatusCallback(Session, RecordStatus), nullptr);
  TFtpHandle connect(InternetConnectA(Session, "127.0.0.1", Server.Port(), "tester", "secret",
                                      INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 42));
  ASSERT_NE(connect.Get(), 0u);
  connect.Reset();
  const std::vector<std::pair<uint32_t, uint32_t>> expected{{42, INTERNET_STATUS_HANDLE_CREATED},
                                                            {42, INTERNET_STATUS_CONNECTED_TO_SERVER},
                                                            {42, INTERNET_STATUS_HANDLE_CLOSING}};
  EXPECT_EQ(StatusLog, expected);
  EXPECT_EQ(InternetSetStatusCallback(Session, nullptr), RecordStatus);
}

TEST(FtpEngineMessages, EveryEngineCodeHasAText) {
  for (uint32_t code :
       {ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_EXTENDED_ERROR, ERROR_INTERNET_NAME_NOT_RESOLVED,
        ERROR_INTERNET_INCORRECT_PASSWORD, ERROR_INTERNET_OPERATION_CANCELLED, ERROR_INTERNET_CANNOT_CONNECT,
        ERROR_INTERNET_CONNECTION_ABORTED, ERROR_INTERNET_SEC_CERT_DATE_INVALID,
        ERROR_INTERNET_SEC_CERT_CN_INVALID, ERROR_INTERNET_INVALID_CA, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED,
        ERROR_FTP_TRANSFER_IN_PROGRESS, ERROR_HTTP_INVALID_SERVER_RESPONSE})
    EXPECT_NE(vxInetErrorMessage(code), "") << code;
  EXPECT_EQ(vxInetErrorMessage(2), "");
  EXPECT_EQ(vxInetErrorMessage(12999), "");
}

} // namespace
