#pragma once
// Helpers of the object store tests: the gateway started once per test suite, and requests to it made
// with plain libcurl calls and our signer, to set up and read back what the engine under test stored.

#include "inet/vxS3Listing.h"
#include "inet/vxS3Protocol.h"
#include "inet/vxS3Signer.h"
#include "servers/S3Server.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <string>

struct TReply {
  long Status = 0;
  std::string Body;
  std::map<std::string, std::string> Headers; // lower-case names
};

inline size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

inline size_t CollectHeader(char* data, size_t size, size_t count, void* target) {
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

inline std::string Md5Hex(const std::string& data) {
  return S3Md5Hex(data);
}

class S3StoreTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!TvxS3Server::Unavailable().empty()) return;
    Store_ = std::make_unique<TvxS3Server>();
  }
  static void TearDownTestSuite() { Store_.reset(); }

  void SetUp() override {
    if (!Store_) GTEST_SKIP() << TvxS3Server::Unavailable();
  }

  static TvxS3Location Bucket(const std::string& bucket) {
    TvxS3Location location;
    std::string error;
    EXPECT_TRUE(
        TvxS3Location::Parse("s3://" + bucket + "/", Store_->Endpoint(), Store_->Region(), location, error))
        << error;
    return location;
  }

  // One signed request, path style: "/bucket/key".
  static TReply Call(const std::string& method, const std::string& path, const TvxS3Pairs& query = {},
                     const std::string& body = "", TvxS3Pairs headers = {}, const std::string& secret = "",
                     const std::string& access = "") {
    const std::string host = "127.0.0.1:" + std::to_string(Store_->Port());
    return Send(TvxS3Request{method, host, path, query, std::move(headers)}, "http://" + host, body, secret,
                access);
  }

  static TReply Send(const TvxS3Request& request, const std::string& origin, const std::string& body = "",
                     const std::string& secret = "", const std::string& access = "") {
    const TvxS3Signer signer(
        {access.empty() ? Store_->AccessKey() : access, secret.empty() ? Store_->SecretKey() : secret, ""},
        Store_->Region());
    TvxS3Pairs headers = request.Headers;
    for (auto& added : signer.Sign(request, Sha256Hex(body), std::time(nullptr)))
      headers.push_back(added);
    std::string url = origin + S3CanonicalUri(request.Path);
    if (!request.Query.empty()) url += "?" + S3CanonicalQuery(request.Query);
    const std::string& method = request.Method;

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
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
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

inline std::unique_ptr<TvxS3Server> S3StoreTest::Store_;
