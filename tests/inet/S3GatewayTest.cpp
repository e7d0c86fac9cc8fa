// The signer and the listing reader against a real S3 implementation, spoken to with plain libcurl
// calls: what the store accepts and answers is the test, not our reading of its documentation.
#include "inet/vxS3Listing.h"
#include "inet/vxS3Signer.h"

#include "servers/S3Server.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <set>

namespace {

struct TReply {
  long Status = 0;
  std::string Body;
  std::map<std::string, std::string> Headers; // lower-case names
};

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* target) {
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' '))
      value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
      value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
  }
  return size * count;
}

std::string Md5Base64(const std::string& data) {
  std::array<unsigned char, MD5_DIGEST_LENGTH> digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_md5(), nullptr);
  std::array<unsigned char, 32> text{};
  EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return reinterpret_cast<const char*>(text.data());
}

std::string Md5Hex(const std::string& data) {
  std::array<unsigned char, MD5_DIGEST_LENGTH> digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_md5(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class S3Gateway : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!TvxS3Server::Unavailable().empty()) return;
    Store_ = std::make_unique<TvxS3Server>();
  }
  static void TearDownTestSuite() { Store_.reset(); }

  void SetUp() override {
    if (!Store_) GTEST_SKIP() << TvxS3Server::Unavailable();
  }

  // One signed request, path style: "/bucket/key".
  static TReply Call(const std::string& method, const std::string& path, const TvxS3Pairs& query = {},
                     const std::string& body = "", TvxS3Pairs headers = {}, const std::string& secret = "",
                     const std::string& access = "") {
    const std::string host = "127.0.0.1:" + std::to_string(Store_->Port());
    const TvxS3Signer signer(
        {access.empty() ? Store_->AccessKey() : access, secret.empty() ? Store_->SecretKey() : secret, ""},
        Store_->Region());
    const TvxS3Request request{method, host, path, query, headers};
    for (auto& added : signer.Sign(request, Sha256Hex(body), std::time(nullptr)))
      headers.push_back(added);
    std::string url = "http://" + host + S3CanonicalUri(path);
    if (!query.empty()) url += "?" + S3CanonicalQuery(query);

    TReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
      list = curl_slist_append(list, (name + ": " + value).c_str());
    list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    if (method == "PUT" || method == "POST") {
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.Headers);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode result = curl_easy_perform(curl.get());
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.Status);
    return reply;
  }

  static void MakeBucket(const std::string& bucket) {
    const TReply made = Call("PUT", "/" + bucket);
    ASSERT_EQ(made.Status, 200) << made.Body;
  }

  static std::string ErrorCode(const TReply& reply) {
    TvxS3Error error;
    return ParseS3Error(reply.Body, error) ? error.Code : "(no error document: " + reply.Body + ")";
  }

  static std::unique_ptr<TvxS3Server> Store_;
};

std::unique_ptr<TvxS3Server> S3Gateway::Store_;

TEST_F(S3Gateway, StoresAndListsKeysWithSpacesPlusAndUtf8) {
  MakeBucket("names");
  const std::vector<std::string> keys = {"index.html", "dir one/\xC3\xA9t\xC3\xA9 + more&.txt", "a%2Fb",
                                         "~x/y=z"};
  for (const std::string& key : keys) {
    const std::string body = "content of " + key;
    const TReply put = Call("PUT", "/names/" + key, {}, body, {{"Content-MD5", Md5Base64(body)}});
    ASSERT_EQ(put.Status, 200) << key << ": " << put.Body;
    const TReply got = Call("GET", "/names/" + key);
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Body, body) << key;
  }
  const TReply listed = Call("GET", "/names", {{"list-type", "2"}, {"encoding-type", "url"}});
  ASSERT_EQ(listed.Status, 200) << listed.Body;
  const TvxS3ListPage page = ParseS3ListObjectsV2(listed.Body);
  ASSERT_TRUE(page.Complete);
  std::set<std::string> seen;
  for (const TvxS3Object& object : page.Objects) {
    seen.insert(object.Key);
    EXPECT_EQ(object.ETag, Md5Hex("content of " + object.Key)) << object.Key; // a single-part body's MD5
    EXPECT_EQ(object.Size, static_cast<int64_t>(("content of " + object.Key).size()));
    EXPECT_TRUE(object.HasTime);
  }
  EXPECT_EQ(seen, std::set<std::string>(keys.begin(), keys.end()));
}

TEST_F(S3Gateway, ListsOverPagesByContinuationToken) {
  MakeBucket("pages");
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(Call("PUT", "/pages/k" + std::to_string(i), {}, "x").Status, 200);
  std::vector<std::string> keys;
  std::string token;
  int pages = 0;
  do {
    TvxS3Pairs query{{"list-type", "2"}, {"max-keys", "3"}, {"encoding-type", "url"}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    const TReply listed = Call("GET", "/pages", query);
    ASSERT_EQ(listed.Status, 200) << listed.Body;
    const TvxS3ListPage page = ParseS3ListObjectsV2(listed.Body);
    ASSERT_TRUE(page.Complete);
    for (const TvxS3Object& object : page.Objects)
      keys.push_back(object.Key);
    token = page.IsTruncated ? page.NextContinuationToken : "";
    ASSERT_TRUE(!page.IsTruncated || !token.empty());
  } while (!token.empty() && ++pages < 10);
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4", "k5", "k6"}));
  EXPECT_EQ(pages, 2); // three pages: two continuations
}

TEST_F(S3Gateway, AWrongContentMd5IsRefusedAndNothingIsStored) {
  MakeBucket("digest");
  const TReply refused =
      Call("PUT", "/digest/f.txt", {}, "the body", {{"Content-MD5", Md5Base64("another body")}});
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(ErrorCode(refused), "BadDigest");
  EXPECT_EQ(Call("HEAD", "/digest/f.txt").Status, 404);
}

TEST_F(S3Gateway, RefusalsNameTheirReason) {
  MakeBucket("refusals");
  const TReply badSecret = Call("GET", "/refusals", {{"list-type", "2"}}, "", {}, "not-the-secret");
  EXPECT_EQ(badSecret.Status, 403);
  EXPECT_EQ(ErrorCode(badSecret), "SignatureDoesNotMatch");
  const TReply badKey = Call("GET", "/refusals", {{"list-type", "2"}}, "", {}, "", "NOSUCHACCESSKEY00000");
  EXPECT_EQ(badKey.Status, 403);
  EXPECT_EQ(ErrorCode(badKey), "InvalidAccessKeyId");
  const TReply missing = Call("GET", "/no-such-bucket", {{"list-type", "2"}});
  EXPECT_EQ(missing.Status, 404);
  TvxS3Error error;
  ASSERT_TRUE(ParseS3Error(missing.Body, error));
  EXPECT_EQ(error.Code, "NoSuchBucket");
  EXPECT_EQ(error.BucketName, "no-such-bucket");
}

// "?uploads" must go out as "uploads=" in the signature and on the wire alike.
TEST_F(S3Gateway, QueriesWithEmptyValuesAreSignedAsSent) {
  MakeBucket("parts");
  const TReply started = Call("POST", "/parts/big.bin", {{"uploads", ""}});
  ASSERT_EQ(started.Status, 200) << started.Body;
  const size_t open = started.Body.find("<UploadId>");
  const size_t close = started.Body.find("</UploadId>");
  ASSERT_NE(open, std::string::npos);
  const std::string uploadId = started.Body.substr(open + 10, close - open - 10);
  EXPECT_NE(Call("GET", "/parts", {{"uploads", ""}}).Body.find(uploadId), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/parts/big.bin", {{"uploadId", uploadId}}).Status, 204);
  EXPECT_EQ(Call("GET", "/parts", {{"uploads", ""}}).Body.find("<Upload>"), std::string::npos);
}

} // namespace
