// The signer and the listing reader against a real S3 implementation, spoken to with plain libcurl
// calls: what the store accepts and answers is the test, not our reading of its documentation.

#include "tests/inet/S3TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

class S3Gateway : public S3StoreTest {};

TEST_F(S3Gateway, StoresAndListsKeysWithSpacesPlusAndUtf8) {
  MakeBucket("names");
  const std::vector<std::string> keys = {"index.html", "dir one/\xC3\xA9t\xC3\xA9 + more&.txt", "a%2Fb",
                                         "~x/y=z"};
  for (const std::string& key : keys) {
    const std::string body = "content of " + key;
    const TReply put = Call("PUT", "/names/" + key, {}, body, {{"Content-MD5", S3ContentMd5(body)}});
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
      Call("PUT", "/digest/f.txt", {}, "the body", {{"Content-MD5", S3ContentMd5("another body")}});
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

// A 12 MiB body in three parts (the store wants 5 MiB but for the last): the ETag the store gives is
// the one computed here from the parts, and the object reads back whole.
TEST_F(S3Gateway, MultipartUploadsGiveTheComputedETag) {
  MakeBucket("multi");
  const TvxS3Location where = Bucket("multi");
  const std::string origin = Store_->Endpoint();
  const std::string key = "dir/big file.bin";
  std::string whole;
  for (int i = 0; whole.size() < 12u << 20; ++i)
    whole += "block " + std::to_string(i) + " of the large file\n";
  const TReply started = Send(where.StartMultipartRequest(key), origin);
  ASSERT_EQ(started.Status, 200) << started.Body;
  const std::string uploadId = S3UploadIdOf(started.Body);
  ASSERT_FALSE(uploadId.empty());
  std::vector<std::string> etags, md5s;
  const size_t partSize = 5u << 20;
  for (size_t offset = 0, part = 1; offset < whole.size(); offset += partSize, ++part) {
    const std::string body = whole.substr(offset, partSize);
    TvxS3Request request = where.PartRequest(key, uploadId, static_cast<int>(part));
    request.Headers.emplace_back("Content-MD5", S3ContentMd5(body));
    const TReply sent = Send(request, origin, body);
    ASSERT_EQ(sent.Status, 200) << sent.Body;
    etags.push_back(sent.Headers.at("etag").substr(1, 32));
    md5s.push_back(Md5Hex(body));
    EXPECT_EQ(etags.back(), md5s.back());
  }
  std::string completion;
  const TvxS3Request complete = where.CompleteMultipartRequest(key, uploadId, etags, completion);
  const TReply completed = Send(complete, origin, completion);
  ASSERT_EQ(completed.Status, 200) << completed.Body;
  const TReply head = Send(where.ObjectRequest("HEAD", key), origin);
  ASSERT_EQ(head.Status, 200);
  EXPECT_EQ(head.Headers.at("etag"), "\"" + S3MultipartETag(md5s) + "\"");
  EXPECT_EQ(Send(where.ObjectRequest("GET", key), origin).Body, whole);
}

TEST_F(S3Gateway, DeletesManyKeysInOneRequest) {
  MakeBucket("deletions");
  const TvxS3Location where = Bucket("deletions");
  std::vector<std::string> keys = {"a.txt", "dir one/b & c.txt", "<odd>'\"name"};
  for (const std::string& key : keys)
    ASSERT_EQ(Send(where.ObjectRequest("PUT", key), Store_->Endpoint(), "x").Status, 200) << key;
  ASSERT_EQ(Send(where.ObjectRequest("PUT", "kept.txt"), Store_->Endpoint(), "x").Status, 200);
  std::string body;
  const TReply deleted = Send(where.DeleteRequest(keys, body), Store_->Endpoint(), body);
  ASSERT_EQ(deleted.Status, 200) << deleted.Body;
  EXPECT_TRUE(S3DeleteErrorsOf(deleted.Body).empty()) << deleted.Body;
  const TvxS3ListPage left = ParseS3ListObjectsV2(Send(where.ListRequest("", ""), Store_->Endpoint()).Body);
  ASSERT_EQ(left.Objects.size(), 1u);
  EXPECT_EQ(left.Objects[0].Key, "kept.txt");
}

TEST_F(S3Gateway, RefusalsReadAsWordsAndKinds) {
  MakeBucket("words");
  struct TCase {
    std::string Bucket, Secret, Access;
    TvxS3Refusal Kind;
    std::string Words;
  } const cases[] = {
      {"words", "wrong", "", srCredentials, "the secret key is wrong"},
      {"words", "", "NOSUCHACCESSKEY00000", srCredentials,
       "the access key NOSUCHACCESSKEY00000 is not known"},
      {"absent-bucket", "", "", srNoBucket, "the bucket absent-bucket does not exist"},
  };
  for (const TCase& c : cases) {
    const TvxS3Location where = Bucket(c.Bucket);
    const TReply reply = Send(where.ListRequest("", ""), Store_->Endpoint(), "", c.Secret, c.Access);
    TvxS3Error error;
    ASSERT_TRUE(ParseS3Error(reply.Body, error)) << reply.Body;
    EXPECT_EQ(ClassifyS3Refusal(static_cast<int>(reply.Status), error), c.Kind) << error.Code;
    const std::string words = S3RefusalText(static_cast<int>(reply.Status), error, c.Bucket,
                                            c.Access.empty() ? Store_->AccessKey() : c.Access, "list");
    EXPECT_NE(words.find(c.Words), std::string::npos) << words;
  }
}

} // namespace
