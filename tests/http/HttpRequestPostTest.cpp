// End to end: bodies composed by TvxHttpRequest are POSTed through the engine to a server that
// parses multipart/form-data and URL-encoded bodies on its own and reports every name, file name
// and byte it found.

#include "http/vxHttpRequest.h"

#include "inet/vxInet.h"
#include "servers/HttpServer.h"
#include "transfer/vxMultiUploader.h"

#include "http/HttpRequestTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Owns one internet handle and closes it on every way out of a function. Copying is deleted
// because two owners would close the same handle twice; a null handle, left by a failed open, is
// skipped.
struct THandle {
  explicit THandle(HINTERNET h) : Value(h) {}
  ~THandle() {
    if (Value) InternetCloseHandle(Value);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HINTERNET Value;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, 0xE9 would be negative and c >> 4 would index
  // before the table. Here it gives 14 and 9, so "e9".
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  // The report separates its columns with blanks, so an empty value needs a visible mark to keep
  // the columns in place.
  return out.empty() ? "-" : out;
}

// Runs the Python server as a child process for as long as the object lives. The first line the
// script prints is taken as its port, so once the constructor returns the port is known and a test
// can post. If that line is not a number, stoi throws and the test ends there.
class MultipartServer {
public:
  MultipartServer() {
    const std::string script = std::string(VX_TEST_SERVERS_DIR) + "/multipart_server.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
    Process_.Spawn(argv);
    Port_ = static_cast<uint16_t>(std::stoi(Process_.ReadLine(10000)));
  }
  uint16_t Port() const { return Port_; }

private:
  TvxHttpChildProcess Process_;
  uint16_t Port_ = 0;
};

// POSTs the request's header lines and body stream the way an upload does: the announced length,
// then the stream in blocks.
std::string PostThroughEngine(TvxHttpRequest& request, uint16_t port) {
  // Each handle is opened from the one before it. Locals are destroyed in reverse order, so the
  // request closes first, then the connection, then the session.
  THandle session(InternetOpenA("vx request test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  THandle connect(
      InternetConnectA(session.Value, "127.0.0.1", port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1));
  THandle post(HttpOpenRequestA(connect.Value, "POST", "/upload?lines", nullptr, nullptr, nullptr,
                                INTERNET_FLAG_RELOAD, 1));
  // A failed step returns its name in place of the server's report, so the comparison in the test
  // fails and shows where it stopped.
  if (!post.Value) return "open failed";
  const TStringList& lines = request.HeaderSource();
  // Lines are added one at a time so that a refused one can be named. With both flags, a field
  // that already exists is replaced and a missing one is added.
  for (int i = 0; i < lines.Count(); ++i)
    if (!HttpAddRequestHeadersA(post.Value, lines[i].c_str(), static_cast<uint32_t>(lines[i].size()),
                                HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
      return "header refused: " + lines[i];

  const std::unique_ptr<TvxMultiStream> body = request.GetRequestStream();
  INTERNET_BUFFERSA buffers;
  buffers.dwStructSize = 40;
  // The length is announced before any of the body is sent, so GetRequestSize must match exactly
  // what the stream yields. The tests expect this number twice in the report, after "length" and
  // "declared".
  buffers.dwBufferTotal = static_cast<uint32_t>(request.GetRequestSize());
  if (!HttpSendRequestExA(post.Value, &buffers, nullptr, 0, 1)) return "send failed";
  std::vector<char> block(65536);
  for (int32_t got; (got = body->Read(block.data(), static_cast<int32_t>(block.size()))) > 0;) {
    uint32_t written = 0;
    if (!InternetWriteFile(post.Value, block.data(), static_cast<uint32_t>(got), &written))
      return "write failed";
  }
  // The answer can be read only after the request has been ended.
  if (!HttpEndRequestA(post.Value, nullptr, 0, 1)) return "end failed";

  std::string answer;
  char buffer[4096];
  // The end of the answer is a successful read of 0 bytes, so both the result and the count are
  // tested. Appending with the count keeps zero bytes.
  for (uint32_t got = 0; InternetReadFile(post.Value, buffer, sizeof buffer, &got) && got > 0;)
    answer.append(buffer, got);
  return answer;
}

} // namespace

TEST(HttpRequestPost, MultipartFieldsAndFilesArriveByteForByte) {
  // 300 rounds of 256 values make 76800 bytes, more than the 65536-byte block, so the body needs
  // several reads. Every byte value occurs, including zero, CR and LF.
  std::string binary;
  for (int round = 0; round < 300; ++round)
    for (int b = 0; b < 256; ++b)
      binary += static_cast<char>(b);
  binary += "\r\n--" + std::string(27, '-') + "\r\n"; // looks like a delimiter, is not the boundary
  const std::string cyrillicName = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.bin";
  const std::string binaryPath = WriteTempFile(cyrillicName, binary);
  const std::string emptyPath = WriteTempFile("empty.txt", "");

  TvxHttpRequest request;
  request.AddFormField("plain", "value with spaces & symbols = +");
  request.AddFormField("na\xC3\xAFve", "caf\xC3\xA9\r\nsecond line");
  // A raw quote would end the name early and a raw line break would start a new header line in the
  // part. They arrive as %22 and %0D%0A, so "X-Injected: 1" remains part of the name.
  request.AddFormField("say \"hi\"\r\nX-Injected: 1", "quoted name");
  TvxSubmitFileRequestItem* file = request.AddSubmitFile("upload", binaryPath);
  file->SetContentType("application/x-test");
  // No content type is set here, so the part is expected with application/octet-stream; the empty
  // file must still arrive as a part.
  request.AddSubmitFile("empty", emptyPath);

  MultipartServer server;
  const std::string report = PostThroughEngine(request, server.Port());

  const std::string length = std::to_string(request.GetRequestSize());
  std::ostringstream expected;
  expected << "length " << length << "\ndeclared " << length << "\ncontent_type "
           << Hex("multipart/form-data") << "\n"
           << "part " << Hex("plain") << " - - " << Hex("value with spaces & symbols = +") << "\n"
           << "part " << Hex("na\xC3\xAFve") << " - - " << Hex("caf\xC3\xA9\r\nsecond line") << "\n"
           << "part " << Hex("say %22hi%22%0D%0AX-Injected: 1") << " - - " << Hex("quoted name") << "\n"
           << "part " << Hex("upload") << " " << Hex(cyrillicName) << " " << Hex("application/x-test") << " "
           << Hex(binary) << "\n"
           << "part " << Hex("empty") << " " << Hex("empty.txt") << " " << Hex("application/octet-stream")
           << " -\n";
  EXPECT_EQ(report, expected.str());
  std::remove(binaryPath.c_str());
  std::remove(emptyPath.c_str());
}

TEST(HttpRequestPost, UrlEncodedFieldsArriveDecodedToTheSameBytes) {
  TvxHttpRequest request;
  // Without a file the body is URL-encoded, and these characters have a meaning there: left as
  // they are, & and = would split the name, + would turn into a blank and %41 into A. The next
  // field uses bytes that are not valid UTF-8 and has an empty value.
  request.AddFormField("a&b=c", "1+2 %41");
  request.AddFormField("\xE9t\xE9", "");
  request.AddFormField("last", "x\ny");

  MultipartServer server;
  const std::string report = PostThroughEngine(request, server.Port());
  const std::string length = std::to_string(request.GetRequestSize());
  EXPECT_EQ(report, "length " + length + "\ndeclared " + length + "\ncontent_type " +
                        Hex("application/x-www-form-urlencoded") + "\nfield " + Hex("a&b=c") + " " +
                        Hex("1+2 %41") + "\nfield " + Hex("\xE9t\xE9") + " -\nfield " + Hex("last") + " " +
                        Hex("x\ny") + "\n");
}

TEST(HttpRequestPost, UploadItemSendsTheRequestBody) {
  // The length 7 is needed because the data starts with a zero byte; as a plain C string it would
  // be empty.
  const std::string path = WriteTempFile("item-upload.bin", std::string("\0\x01\r\n--\xFF", 7));
  TvxHttpRequest request;
  request.AddFormField("kind", "report");
  request.AddSubmitFile("file", path);

  MultipartServer server;
  TvxMultiUploader uploader(nullptr);
  // One attempt only, so a failure shows at once. The error texts are collected and printed with
  // the status check below.
  uploader.SetTryCount(1);
  std::string errors;
  uploader.OnError = [&](TvxMultiInternetControl*, TvxInternetItem*, const std::string& text, int32_t code) {
    errors += text + " (" + std::to_string(code) + ")\n";
  };
  TvxUploadItem* item = uploader.UploadList().Add();
  item->SetURL("http://127.0.0.1:" + std::to_string(server.Port()) + "/upload?lines");
  // The request is passed by address. It is declared before the uploader and so is destroyed after
  // it.
  item->SetHttpRequest(&request);
  item->SetUseHttpRequest(true);
  EXPECT_EQ(item->RequestMethod(), "POST");
  // The status is read right after this call, so the test relies on Start with false returning
  // only when the upload is over.
  uploader.Start(item, false);

  EXPECT_EQ(item->Status(), psSuccess) << errors;
  const std::string length = std::to_string(request.GetRequestSize());
  // The answer is held as a list of lines, and Text joins them with CRLF. The same report
  // therefore has \r\n here where the tests above see \n.
  EXPECT_EQ(item->ResponseText().Text(), "length " + length + "\r\ndeclared " + length + "\r\ncontent_type " +
                                             Hex("multipart/form-data") + "\r\npart " + Hex("kind") +
                                             " - - " + Hex("report") + "\r\npart " + Hex("file") + " " +
                                             Hex("item-upload.bin") + " " + Hex("application/octet-stream") +
                                             " " + Hex(std::string("\0\x01\r\n--\xFF", 7)) + "\r\n");
  std::remove(path.c_str());
}
