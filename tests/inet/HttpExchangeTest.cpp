// HTTP requests of the engine against real servers: nginx for WebDAV PUT and GET, the Python server for
// chosen answers and an echo of what went over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "inet/vxInetHttp.h"
#include "servers/HttpServer.h"
#include "tests/inet/HttpTestSupport.h"

namespace {

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class HttpExchange : public ::testing::Test {
protected:
  static void SetUpTestSuite() { Echo_ = new TvxPyHttpServer(); }
  static void TearDownTestSuite() {
    delete Echo_;
    Echo_ = nullptr;
  }
  void SetUp() override {
    Session_ = HttpTestSession();
    Connect_ = HttpTestConnect(Session_, "127.0.0.1", Echo_->Port());
    ASSERT_NE(Connect_.get(), 0u);
  }
  static TvxPyHttpServer* Echo_;
  THttpHandle Session_, Connect_;
};

TvxPyHttpServer* HttpExchange::Echo_ = nullptr;

} // namespace

TEST(HttpWebDav, PutStreamedAndWholeThenGetDescribesTheResource) {
  TvxNginxServer nginx;
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, "127.0.0.1", nginx.Port());

  // Streamed, with a last block shorter than the others, into a folder that does not exist yet.
  const std::string big = Pattern(3 * 8192 + 100);
  THttpHandle put = HttpTestRequest(connect, "PUT", "/dir/sub/big.bin");
  ASSERT_TRUE(HttpTestStreamSend(put, big, 8192)) << GetLastError();
  EXPECT_EQ(HttpTestStatus(put), 201u);
  EXPECT_EQ(HttpReadFile(nginx.Root() + "/dir/sub/big.bin"), big);

  THttpHandle simple = HttpTestRequest(connect, "PUT", "/hello.txt");
  ASSERT_TRUE(HttpSendRequestA(simple, nullptr, 0, "hello", 5)) << GetLastError();
  EXPECT_EQ(HttpTestStatus(simple), 201u);
  EXPECT_EQ(HttpReadFile(nginx.Root() + "/hello.txt"), "hello");

  THttpHandle get = HttpTestRequest(connect, "GET", "/hello.txt");
  ASSERT_TRUE(HttpSendRequestA(get, nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(HttpTestStatus(get), 200u);
  EXPECT_EQ(HttpTestQueryText(get, HTTP_QUERY_CONTENT_LENGTH), "5");
  EXPECT_EQ(HttpTestQueryText(get, HTTP_QUERY_CONTENT_TYPE), "text/plain");
  EXPECT_NE(HttpTestQueryText(get, HTTP_QUERY_LAST_MODIFIED).find("GMT"), std::string::npos);
  EXPECT_EQ(HttpTestQueryText(get, HTTP_QUERY_CUSTOM, "Accept-Ranges"), "bytes");
  EXPECT_EQ(HttpTestReadAll(get), "hello");

  // Positioning at the end of a body of known length; nothing is left to read there.
  THttpHandle again = HttpTestRequest(connect, "GET", "/dir/sub/big.bin");
  ASSERT_TRUE(HttpSendRequestA(again, nullptr, 0, nullptr, 0));
  int32_t high = 0;
  EXPECT_EQ(InternetSetFilePointer(again, 0, &high, FILE_END, 0), big.size());
  EXPECT_EQ(high, 0);
  EXPECT_EQ(HttpTestReadAll(again), "");

  // An answer that comes before the body is all sent (nginx refuses a PUT to a folder at once): the rest of
  // the blocks are not wanted, and the end of the request reports that answer.
  THttpHandle early = HttpTestRequest(connect, "PUT", "/dir/");
  ASSERT_TRUE(HttpTestStreamSend(early, Pattern(1 << 20), 8192)) << GetLastError();
  EXPECT_EQ(HttpTestStatus(early), 409u);
  EXPECT_FALSE(std::filesystem::is_regular_file(nginx.Root() + "/dir"));

  // A missing resource is an answer, not a failure of the send.
  THttpHandle missing = HttpTestRequest(connect, "GET", "/nothing/here");
  ASSERT_TRUE(HttpSendRequestA(missing, nullptr, 0, nullptr, 0));
  EXPECT_EQ(HttpTestStatus(missing), 404u);
}

TEST_F(HttpExchange, QueryInfoForms) {
  THttpHandle r = HttpTestRequest(
      Connect_, "GET",
      "/respond?status=203&h=X-Twice:%20one&h=X-Twice:%20two&h=Content-Type:%20text/x-test&body=abc");
  ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();

  const std::string raw = HttpTestQueryText(r, HTTP_QUERY_RAW_HEADERS_CRLF);
  EXPECT_EQ(raw.rfind("HTTP/1.1 203 Non-Authoritative Information\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nX-Twice: one\r\nX-Twice: two\r\n"), std::string::npos);
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");

  // Without a buffer, and with one too small: the length needed, text plus its zero.
  uint32_t length = 0;
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &length, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, raw.size() + 1);
  char small[8] = "untouch";
  length = sizeof small;
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, small, &length, nullptr));
  EXPECT_EQ(length, raw.size() + 1);
  EXPECT_STREQ(small, "untouch");

  EXPECT_EQ(HttpTestQueryText(r, HTTP_QUERY_STATUS_TEXT), "Non-Authoritative Information");
  EXPECT_EQ(HttpTestQueryText(r, HTTP_QUERY_STATUS_CODE), "203");
  EXPECT_EQ(HttpTestStatus(r), 203u);
  EXPECT_EQ(HttpTestQueryText(r, HTTP_QUERY_CONTENT_TYPE), "text/x-test");
  uint32_t size = 0;
  length = sizeof size;
  EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &size, &length, nullptr));
  EXPECT_EQ(size, 3u);

  // A repeated header, one occurrence per index, then "not found".
  uint32_t index = 0;
  char value[32] = "x-twice";
  length = sizeof value;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, value, &length, &index));
  EXPECT_STREQ(value, "one");
  EXPECT_EQ(index, 1u);
  std::strcpy(value, "X-TWICE");
  length = sizeof value;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, value, &length, &index));
  EXPECT_STREQ(value, "two");
  std::strcpy(value, "x-twice");
  length = sizeof value;
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, value, &length, &index));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  length = sizeof value;
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_CONTENT_DISPOSITION, value, &length, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  EXPECT_EQ(HttpTestReadAll(r), "abc");

  // A body whose end only the closed connection marks cannot be positioned.
  THttpHandle unsized = HttpTestRequest(Connect_, "GET", "/respond?body=abcdef&close=1");
  ASSERT_TRUE(HttpSendRequestA(unsized, nullptr, 0, nullptr, 0));
  EXPECT_EQ(InternetSetFilePointer(unsized, 0, nullptr, FILE_END, 0), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(HttpTestReadAll(unsized), "abcdef");

  // Nothing to query before a send.
  THttpHandle unsent = HttpTestRequest(Connect_, "GET", "/echo");
  length = sizeof value;
  EXPECT_FALSE(HttpQueryInfoA(unsent, HTTP_QUERY_STATUS_TEXT, value, &length, nullptr));
}

TEST_F(HttpExchange, RequestCarriesVerbHeadersAndBody) {
  const char* accept[] = {"text/plain", "application/json", nullptr};
  THttpHandle r(HttpOpenRequestA(Connect_, "POST", "/echo/a b?q=1", nullptr, "http://ref.example/", accept,
                                 INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE, 1));
  ASSERT_NE(r.get(), 0u);
  const std::string first = "X-One: 1\r\nX-Two: 2";
  EXPECT_TRUE(HttpAddRequestHeadersA(r, first.c_str(), static_cast<uint32_t>(first.size()),
                                     HTTP_ADDREQ_FLAG_ADD_IF_NEW));
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "X-One: other", 0xFFFFFFFF, HTTP_ADDREQ_FLAG_ADD_IF_NEW));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_ALREADY_EXISTS);
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-Two: 3\r\n", 0xFFFFFFFF, HTTP_ADDREQ_FLAG_REPLACE));
  ASSERT_TRUE(HttpSendRequestA(r, "X-Send: yes", 0xFFFFFFFF, "payload", 7)) << GetLastError();
  const std::string echo = HttpTestReadAll(r);

  EXPECT_EQ(echo.rfind("POST /echo/a%20b?q=1 HTTP/1.1\r\n", 0), 0u) << echo;
  for (const char* line :
       {"User-Agent: vx http test", "Referer: http://ref.example/", "Accept: text/plain, application/json",
        "Pragma: no-cache", "X-One: 1", "X-Two: 3", "X-Send: yes", "Content-Length: 7"})
    EXPECT_NE(echo.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line << "\n" << echo;
  EXPECT_EQ(echo.find("X-One: other"), std::string::npos);
  EXPECT_EQ(echo.find("X-Two: 2"), std::string::npos);
  EXPECT_EQ(echo.find("Expect:"), std::string::npos) << echo;
  EXPECT_EQ(echo.substr(echo.size() - 11), "\r\n\r\npayload");

  // A request handle can be sent again; the added headers stay, the per-send ones do not.
  ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, "second", 6));
  const std::string again = HttpTestReadAll(r);
  EXPECT_NE(again.find("X-One: 1"), std::string::npos);
  EXPECT_EQ(again.find("X-Send"), std::string::npos);
  EXPECT_EQ(again.substr(again.size() - 6), "second");
}

TEST_F(HttpExchange, DeclaredLengthIsEnforced) {
  using Clock = std::chrono::steady_clock;
  const std::string data = Pattern(100);
  INTERNET_BUFFERSA buffers;
  buffers.dwStructSize = 40;
  buffers.dwBufferTotal = 100;
  uint32_t written = 0;

  // Too few bytes: HttpEndRequestA fails at once instead of waiting for the server to give up.
  THttpHandle shortBody = HttpTestRequest(Connect_, "PUT", "/echo/short");
  ASSERT_TRUE(HttpSendRequestExA(shortBody, &buffers, nullptr, HSR_INITIATE, 1));
  ASSERT_TRUE(InternetWriteFile(shortBody, data.data(), 60, &written));
  const auto start = Clock::now();
  EXPECT_FALSE(HttpEndRequestA(shortBody, nullptr, HSR_INITIATE, 1));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // Too many: the block is refused whole, and what follows still fits the announced length.
  THttpHandle longBody = HttpTestRequest(Connect_, "PUT", "/echo/long");
  ASSERT_TRUE(HttpSendRequestExA(longBody, &buffers, nullptr, HSR_INITIATE, 1));
  ASSERT_TRUE(InternetWriteFile(longBody, data.data(), 70, &written));
  const std::string extra = Pattern(40);
  EXPECT_FALSE(InternetWriteFile(longBody, extra.data(), 40, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(InternetWriteFile(longBody, data.data() + 70, 30, &written));
  ASSERT_TRUE(HttpEndRequestA(longBody, nullptr, HSR_INITIATE, 1)) << GetLastError();
  const std::string echo = HttpTestReadAll(longBody);
  EXPECT_NE(echo.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(echo.substr(echo.size() - 100), data);

  // The first request handle recovers: a new send starts a new exchange.
  ASSERT_TRUE(HttpTestStreamSend(shortBody, data, 33)) << GetLastError();
  const std::string echoed = HttpTestReadAll(shortBody);
  ASSERT_GE(echoed.size(), 100u);
  EXPECT_EQ(echoed.substr(echoed.size() - 100), data);
}

TEST_F(HttpExchange, ServerAndNetworkFailures) {
  THttpHandle error = HttpTestRequest(Connect_, "GET", "/status/500");
  ASSERT_TRUE(HttpSendRequestA(error, nullptr, 0, nullptr, 0));
  EXPECT_EQ(HttpTestStatus(error), 500u);
  EXPECT_EQ(HttpTestQueryText(error, HTTP_QUERY_STATUS_TEXT), "Internal Server Error");
  EXPECT_EQ(HttpTestReadAll(error), "status 500");

  // The connection is cut in the middle of the body.
  THttpHandle drop = HttpTestRequest(Connect_, "GET", "/drop");
  ASSERT_TRUE(HttpSendRequestA(drop, nullptr, 0, nullptr, 0));
  bool ok = true;
  const std::string part = HttpTestReadAll(drop, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
  EXPECT_LE(part.size(), 1000u);

  // Connecting sends nothing: the missing server shows at the send.
  TvxRefusingPort refusing;
  THttpHandle nowhere = HttpTestConnect(Session_, "127.0.0.1", refusing.Port());
  ASSERT_NE(nowhere.get(), 0u);
  THttpHandle lost = HttpTestRequest(nowhere, "GET", "/");
  ASSERT_NE(lost.get(), 0u);
  EXPECT_FALSE(HttpSendRequestA(lost, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
}

TEST_F(HttpExchange, GetFollowsRedirectsOtherVerbsSeeThem) {
  THttpHandle get = HttpTestRequest(Connect_, "GET", "/redirect?to=/echo/landed");
  ASSERT_TRUE(HttpSendRequestA(get, nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(HttpTestStatus(get), 200u);
  EXPECT_EQ(HttpTestReadAll(get).rfind("GET /echo/landed HTTP/1.1\r\n", 0), 0u);

  THttpHandle put = HttpTestRequest(Connect_, "PUT", "/redirect?to=/echo/landed");
  ASSERT_TRUE(HttpSendRequestA(put, nullptr, 0, "x", 1));
  EXPECT_EQ(HttpTestStatus(put), 302u);
  EXPECT_EQ(HttpTestQueryText(put, HTTP_QUERY_CUSTOM, "Location"), "/echo/landed");

  THttpHandle noFollow = HttpTestRequest(Connect_, "GET", "/redirect?to=/echo/landed",
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT);
  ASSERT_TRUE(HttpSendRequestA(noFollow, nullptr, 0, nullptr, 0));
  EXPECT_EQ(HttpTestStatus(noFollow), 302u);
}

TEST_F(HttpExchange, KeepAliveReusesTheConnection) {
  auto connectionOf = [](HINTERNET connect) {
    THttpHandle r = HttpTestRequest(connect, "GET", "/echo/keep");
    if (!HttpSendRequestA(r, nullptr, 0, nullptr, 0)) return std::string("failed");
    HttpTestReadAll(r);
    return HttpTestQueryText(r, HTTP_QUERY_CUSTOM, "X-Connection-Id");
  };
  const std::string first = connectionOf(Connect_);
  EXPECT_EQ(connectionOf(Connect_), first);
  // Another session and connect to the same server take the idle connection from the process-wide cache.
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, "127.0.0.1", Echo_->Port());
  EXPECT_EQ(connectionOf(connect), first);
}

TEST(HttpErrorDialog, AnswersCancelledUnlessAHookAnswers) {
  EXPECT_EQ(InternetErrorDlg(nullptr, 0, ERROR_INTERNET_INVALID_CA, 7, nullptr), ERROR_CANCELLED);
  uint32_t seenError = 0, seenFlags = 0;
  vxSetInternetErrorDlgHook([&](void*, HINTERNET, uint32_t error, uint32_t flags) {
    seenError = error;
    seenFlags = flags;
    return ERROR_SUCCESS;
  });
  EXPECT_EQ(InternetErrorDlg(nullptr, 0, ERROR_INTERNET_INVALID_CA, 7, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(seenError, ERROR_INTERNET_INVALID_CA);
  EXPECT_EQ(seenFlags, 7u);
  vxSetInternetErrorDlgHook(nullptr);
  EXPECT_EQ(InternetErrorDlg(nullptr, 0, 0, 7, nullptr), ERROR_CANCELLED);
}
