// The engine's object store unit against the RADOS Gateway: the connect checks the key pair and the bucket,
// files go in one PUT or in parts with their digests, stopped uploads leave no parts, and listings, sizes,
// hashes, renames and deletions answer as the FTP steps expect.
#include "inet/vxFtpListing.h"
#include "inet/vxInetS3.h"

#include "tests/inet/S3TestSupport.h"
#include "tests/inet/SecureTestSupport.h"
#include "tests/servers/HttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class S3Engine : public S3StoreTest {
protected:
  static HINTERNET Session(uint32_t partSize = 0) {
    HINTERNET session = OpenTestSession();
    SetTextOption(session, INTERNET_OPTION_S3_ENDPOINT, Store_->Endpoint());
    SetTextOption(session, INTERNET_OPTION_S3_REGION, Store_->Region());
    if (partSize) SetNumberOption(session, INTERNET_OPTION_S3_PART_SIZE, partSize);
    SetTextOption(session, INTERNET_OPTION_S3_HEADERS, "Cache-Control: max-age=60\n");
    return session;
  }
  static HINTERNET Connect(HINTERNET session, const std::string& bucket, const std::string& secret = "") {
    return InternetConnectA(session, bucket.c_str(), 0, Store_->AccessKey().c_str(),
                            (secret.empty() ? Store_->SecretKey() : secret).c_str(), INTERNET_SERVICE_S3, 0,
                            1);
  }
  static std::string Get(const std::string& bucket, const std::string& key, TReply* reply = nullptr) {
    const TReply got = Send(Bucket(bucket).ObjectRequest("GET", key), Store_->Endpoint());
    if (reply) *reply = got;
    return got.Status == 200 ? got.Body : "(" + std::to_string(got.Status) + ")";
  }
  static bool Upload(HINTERNET connect, const std::string& path, const std::string& content) {
    HINTERNET file = S3OpenFileA(connect, path.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
    return file && WriteAndClose(file, content);
  }
  static size_t OpenUploads(const std::string& bucket) {
    const TReply listed = Call("GET", "/" + bucket, {{"uploads", ""}});
    size_t count = 0;
    for (size_t at = listed.Body.find("<Upload>"); at != std::string::npos;
         at = listed.Body.find("<Upload>", at + 1))
      ++count;
    return count;
  }
};

TEST_F(S3Engine, TheConnectChecksTheKeyPairAndTheBucket) {
  MakeBucket("checked");
  TFtpHandle session(Session());
  TFtpHandle good(Connect(session, "checked"));
  EXPECT_NE(good.Get(), 0u) << GetLastError() << " " << LastResponseText();
  struct TCase {
    const char* Bucket;
    const char* Secret;
    uint32_t Error;
    const char* Words;
  } const cases[] = {
      {"checked", "wrong-secret", ERROR_INTERNET_S3_KEY_REFUSED, "the secret key is wrong"},
      {"absent", "", ERROR_INTERNET_S3_NO_BUCKET, "the bucket absent does not exist"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Connect(session, c.Bucket, c.Secret), 0u) << c.Bucket;
    EXPECT_EQ(GetLastError(), c.Error);
    EXPECT_NE(LastResponseText().find(c.Words), std::string::npos) << LastResponseText();
  }
}

TEST_F(S3Engine, StoresSmallAndLargeFilesWithTheirTypesAndDigests) {
  MakeBucket("stored");
  TFtpHandle session(Session(5u << 20));
  TFtpHandle connect(Connect(session, "stored"));
  ASSERT_NE(connect.Get(), 0u) << LastResponseText();
  const std::string page = "<html>a page</html>";
  const std::string large = TestPattern((12u << 20) + 12345);
  ASSERT_TRUE(Upload(connect, "/site/dir one/index.html", page))
      << GetLastError() << " " << LastResponseText();
  ASSERT_TRUE(Upload(connect, "/site/big.bin", large)) << GetLastError() << " " << LastResponseText();
  TReply got;
  EXPECT_EQ(Get("stored", "site/dir one/index.html", &got), page);
  EXPECT_EQ(got.Headers["content-type"], "text/html");
  EXPECT_EQ(got.Headers["cache-control"], "max-age=60");
  EXPECT_EQ(got.Headers["etag"], "\"" + Md5Hex(page) + "\"");
  EXPECT_EQ(Get("stored", "site/big.bin", &got), large);
  std::vector<std::string> parts;
  for (size_t at = 0; at < large.size(); at += 5u << 20)
    parts.push_back(Md5Hex(large.substr(at, 5u << 20)));
  EXPECT_EQ(got.Headers["etag"], "\"" + S3MultipartETag(parts) + "\"");
  EXPECT_EQ(parts.size(), 3u);
  EXPECT_EQ(OpenUploads("stored"), 0u);
  // The hash of an object in parts says the part size that makes a local file's digest comparable.
  std::string hash;
  ASSERT_TRUE(S3GetFileHashA(connect, "/site/big.bin", &hash)) << GetLastError() << " " << LastResponseText();
  EXPECT_EQ(hash, "S3-PARTS-5242880 " + S3MultipartETag(parts));
}

// A part goes only once more than a part is held: a file of exactly one part size goes whole, one of two
// part sizes in two full parts, never with an empty one after them.
TEST_F(S3Engine, AFileOfWholePartsEndsWithAFullPart) {
  MakeBucket("boundary");
  TFtpHandle session(Session(5u << 20));
  TFtpHandle connect(Connect(session, "boundary"));
  ASSERT_NE(connect.Get(), 0u) << LastResponseText();
  const std::string one = TestPattern(5u << 20), two = TestPattern(10u << 20);
  ASSERT_TRUE(Upload(connect, "/one.bin", one)) << LastResponseText();
  ASSERT_TRUE(Upload(connect, "/two.bin", two)) << LastResponseText();
  TReply got;
  EXPECT_TRUE(Get("boundary", "one.bin", &got) == one);
  EXPECT_EQ(got.Headers["etag"], "\"" + Md5Hex(one) + "\"");
  EXPECT_TRUE(Get("boundary", "two.bin", &got) == two);
  EXPECT_EQ(got.Headers["etag"],
            "\"" + S3MultipartETag({Md5Hex(two.substr(0, 5u << 20)), Md5Hex(two.substr(5u << 20))}) + "\"");
}

TEST_F(S3Engine, AStoppedUploadInPartsLeavesNoParts) {
  MakeBucket("stopped");
  HINTERNET session = Session(5u << 20);
  HINTERNET connect = Connect(session, "stopped");
  ASSERT_NE(connect, 0u) << LastResponseText();
  HINTERNET file = S3OpenFileA(connect, "/big.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_NE(file, 0u);
  const std::string block = TestPattern(1u << 20);
  for (int i = 0; i < 6; ++i) { // one part sent, the next one begun
    uint32_t done = 0;
    ASSERT_TRUE(InternetWriteFile(file, block.data(), static_cast<uint32_t>(block.size()), &done))
        << LastResponseText();
  }
  EXPECT_EQ(OpenUploads("stopped"), 1u);
  InternetCloseHandle(session); // as a stop does: the file is abandoned, never finished
  EXPECT_EQ(OpenUploads("stopped"), 0u);
  EXPECT_EQ(Send(Bucket("stopped").ObjectRequest("HEAD", "big.bin"), Store_->Endpoint()).Status, 404);
}

TEST_F(S3Engine, ListsFindsHashesRenamesAndDeletesAsTheFtpStepsExpect) {
  MakeBucket("steps");
  TFtpHandle session(Session());
  TFtpHandle connect(Connect(session, "steps"));
  ASSERT_NE(connect.Get(), 0u) << LastResponseText();
  for (const char* path : {"/www/a.txt", "/www/sub/b.txt", "/www/sub/deeper/c.txt", "/other.txt"})
    ASSERT_TRUE(Upload(connect, path, std::string("content of ") + path)) << LastResponseText();
  // A key no listing line can carry is left out.
  ASSERT_EQ(Send(Bucket("steps").ObjectRequest("PUT", "www/bad\nname"), Store_->Endpoint(), "x").Status, 200);

  std::string listing;
  bool machineReadable = false;
  ASSERT_TRUE(S3ListFolderA(connect, "/www/", &listing, &machineReadable)) << LastResponseText();
  EXPECT_TRUE(machineReadable);
  const TvxFtpListing parsed = ParseFtpListing(listing, lfMlsd, 0);
  std::map<std::string, TvxRemoteEntry> entries;
  for (const TvxRemoteEntry& entry : parsed.Entries)
    entries[entry.Name] = entry;
  ASSERT_EQ(entries.size(), 2u) << listing;
  EXPECT_EQ(entries["a.txt"].Kind, ekFile);
  EXPECT_EQ(entries["a.txt"].Size, static_cast<int64_t>(std::string("content of /www/a.txt").size()));
  EXPECT_TRUE(entries["a.txt"].HasTime());
  EXPECT_EQ(entries["sub"].Kind, ekDir);

  std::string hash;
  ASSERT_TRUE(S3GetFileHashA(connect, "/www/a.txt", &hash)) << LastResponseText();
  EXPECT_EQ(hash, "MD5 " + Md5Hex("content of /www/a.txt"));
  ASSERT_TRUE(S3GetFileHashA(connect, "/other.txt", &hash)) << LastResponseText(); // not listed: by HEAD
  EXPECT_EQ(hash, "MD5 " + Md5Hex("content of /other.txt"));

  WIN32_FIND_DATAA data;
  TFtpHandle file(S3FindFirstFileA(connect, "/www/sub/b.txt", &data, 0, 1));
  ASSERT_NE(file.Get(), 0u) << LastResponseText();
  EXPECT_EQ(data.nFileSizeLow, std::string("content of /www/sub/b.txt").size());
  TFtpHandle folder(S3FindFirstFileA(connect, "/www/sub", &data, 0, 1));
  ASSERT_NE(folder.Get(), 0u) << LastResponseText();
  EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(S3FindFirstFileA(connect, "/www/missing", &data, 0, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(S3CreateDirectoryA(connect, "/www/new"));
  ASSERT_TRUE(S3RenameFileA(connect, "/www/a.txt", "/www/renamed a.txt")) << LastResponseText();
  EXPECT_EQ(Get("steps", "www/renamed a.txt"), "content of /www/a.txt");
  EXPECT_EQ(Get("steps", "www/a.txt"), "(404)");
  ASSERT_TRUE(S3DeleteFileA(connect, "/www/renamed a.txt")) << LastResponseText();
  EXPECT_EQ(Get("steps", "www/renamed a.txt"), "(404)");
  EXPECT_TRUE(S3RemoveDirectoryA(connect, "/www/sub"));
  EXPECT_FALSE(S3SetFileTimeA(connect, "/www/sub/b.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// A folder of 2,500 keys: listed over three pages, deleted in three requests.
TEST_F(S3Engine, ListsManyKeysOverPagesAndDeletesThemAThousandARequest) {
  MakeBucket("many");
  const TvxS3Location where = Bucket("many");
  std::vector<std::string> paths;
  for (int i = 0; i < 2500; ++i) {
    const std::string key = "www/f" + std::to_string(10000 + i) + ".txt";
    ASSERT_EQ(Send(where.ObjectRequest("PUT", key), Store_->Endpoint(), "x").Status, 200) << key;
    paths.push_back("/" + key);
  }
  ASSERT_EQ(Send(where.ObjectRequest("PUT", "www/kept.txt"), Store_->Endpoint(), "x").Status, 200);
  TFtpHandle session(Session());
  TFtpHandle connect(Connect(session, "many"));
  ASSERT_NE(connect.Get(), 0u) << LastResponseText();

  std::string listing;
  ASSERT_TRUE(S3ListFolderA(connect, "/www/", &listing, nullptr)) << LastResponseText();
  EXPECT_EQ(ParseFtpListing(listing, lfMlsd, 0).Entries.size(), 2501u);

  std::vector<std::string> errors;
  ASSERT_TRUE(S3DeleteFilesA(connect, &paths, &errors)) << LastResponseText();
  ASSERT_EQ(errors.size(), paths.size());
  EXPECT_EQ(std::count(errors.begin(), errors.end(), ""), 2500);
  ASSERT_TRUE(S3ListFolderA(connect, "/www/", &listing, nullptr)) << LastResponseText();
  const TvxFtpListing left = ParseFtpListing(listing, lfMlsd, 0);
  ASSERT_EQ(left.Entries.size(), 1u);
  EXPECT_EQ(left.Entries[0].Name, "kept.txt");
}

// tests/servers/busy_store_server.py: a store that answers the first uploads of each key with 503 SlowDown.
class TBusyStore {
public:
  explicit TBusyStore(int busy) {
    const std::string script = std::string(VX_TEST_SERVERS_DIR) + "/busy_store_server.py";
    const std::string count = std::to_string(busy);
    const char* const argv[] = {"/usr/bin/python3", script.c_str(), "--busy", count.c_str(), nullptr};
    Process_.Spawn(argv);
    const std::string line = Process_.ReadLine(10000);
    if (!line.starts_with("PORT ")) throw std::runtime_error("the busy store did not start");
    Port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port_); }
  int Puts() const {
    const std::string log = HttpPlainGet(Port_, "/_log");
    int puts = 0;
    for (size_t at = log.find("PUT "); at != std::string::npos; at = log.find("PUT ", at + 1))
      ++puts;
    return puts;
  }

private:
  TvxHttpChildProcess Process_;
  uint16_t Port_ = 0;
};

TEST(S3BusyStore, AStoreThatAsksToSlowDownIsAskedAgainAFewTimes) {
  struct TCase {
    int Busy;
    bool Stored;
    int Puts;
  } const cases[] = {{2, true, 3}, {5, false, 4}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Busy);
    const TBusyStore store(c.Busy);
    TFtpHandle session(OpenTestSession());
    SetTextOption(session, INTERNET_OPTION_S3_ENDPOINT, store.Endpoint());
    TFtpHandle connect(InternetConnectA(session, "b", 0, "AK", "SK", INTERNET_SERVICE_S3, 0, 1));
    ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText();
    HINTERNET file = S3OpenFileA(connect, "/a.txt", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(WriteAndClose(file, "content"), c.Stored) << LastResponseText();
    if (!c.Stored) {
      EXPECT_NE(LastResponseText().find("the store asks to slow down"), std::string::npos);
    }
    EXPECT_EQ(store.Puts(), c.Puts);
  }
}

} // namespace
