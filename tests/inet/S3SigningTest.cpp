#include "inet/vxS3Listing.h"
#include "inet/vxS3Signer.h"

#include <gtest/gtest.h>

namespace {

// The worked example of the signature's published documentation: a ranged GET of /test.txt.
TEST(S3Signer, SignsThePublishedExample) {
  const TvxS3Signer signer({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""},
                           "us-east-1");
  const TvxS3Request request{
      "GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}};
  const TvxS3Pairs added = signer.Sign(request, kS3EmptyPayloadHash, 1369353600); // 2013-05-24T00:00:00Z
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0],
            (std::pair<std::string, std::string>{"x-amz-content-sha256", std::string(kS3EmptyPayloadHash)}));
  EXPECT_EQ(added[1].second, "20130524T000000Z");
  EXPECT_EQ(added[2].first, "Authorization");
  EXPECT_EQ(added[2].second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signer, SignsASessionTokenAndFoldsHeaderValues) {
  const TvxS3Signer signer({"AK", "SK", "TOKEN"}, "eu-west-1");
  const TvxS3Request request{"PUT", "h:9000", "/b/k", {}, {{"X-Amz-Meta-Note", "  two   words "}}};
  const TvxS3Pairs added = signer.Sign(request, kS3UnsignedPayload, 0);
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[2], (std::pair<std::string, std::string>{"x-amz-security-token", "TOKEN"}));
  EXPECT_NE(added[3].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-note;"
                                 "x-amz-security-token,"),
            std::string::npos);
  const std::string canonical =
      signer.CanonicalRequest(request, {added.begin(), added.begin() + 3}, "UNSIGNED-PAYLOAD");
  EXPECT_NE(canonical.find("\nx-amz-meta-note:two words\n"), std::string::npos);
}

TEST(S3Signer, WritesPathsAndQueriesInCanonicalForm) {
  struct TCase {
    TvxS3Pairs Query;
    std::string Expected;
  } const cases[] = {
      {{{"uploads", ""}}, "uploads="},
      {{{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x+y=="}},
       "continuation-token=x%2By%3D%3D&list-type=2&prefix=a%20b%2Fc"},
      {{{"partNumber", "10"}, {"uploadId", "2~x"}}, "partNumber=10&uploadId=2~x"},
      {{}, ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(S3CanonicalQuery(c.Query), c.Expected);
  EXPECT_EQ(S3CanonicalUri("/b/dir one/\xC3\xA9+&x.txt"), "/b/dir%20one/%C3%A9%2B%26x.txt");
  EXPECT_EQ(S3CanonicalUri(""), "/");
  EXPECT_EQ(Sha256Hex(""), kS3EmptyPayloadHash);
}

TEST(S3Listing, ReadsAPageWithEncodedKeys) {
  const TvxS3ListPage page = ParseS3ListObjectsV2(
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
      R"(<EncodingType>url</EncodingType><Name>b</Name><IsTruncated>true</IsTruncated>)"
      R"(<Contents><Key>a%20b%2Bc%26d%01e</Key><LastModified>2027-01-04T02:21:42.774Z</LastModified>)"
      R"(<ETag>&quot;764efa883dda1e11db47671c4a3bbd9e&quot;</ETag><Size>3</Size></Contents>)"
      R"(<Contents><Key>dir/big+file</Key><ETag>"0f343b0931126a20f133d67c2b018a3b-3"</ETag><Size>41943040</Size></Contents>)"
      R"(<Contents><Key>%00</Key><Size>1</Size></Contents>)"
      R"(<CommonPrefixes><Prefix>sub%2F</Prefix></CommonPrefixes>)"
      R"(<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>)"
      R"(</ListBucketResult>)");
  EXPECT_TRUE(page.IsListing);
  EXPECT_TRUE(page.Complete);
  EXPECT_TRUE(page.IsTruncated);
  EXPECT_EQ(page.NextContinuationToken, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");
  ASSERT_EQ(page.Objects.size(), 2u);
  EXPECT_EQ(page.Objects[0].Key, std::string("a b+c&d\x01"
                                             "e"));
  EXPECT_EQ(page.Objects[0].ETag, "764efa883dda1e11db47671c4a3bbd9e");
  EXPECT_EQ(page.Objects[0].Size, 3);
  EXPECT_TRUE(page.Objects[0].HasTime);
  EXPECT_EQ(page.Objects[0].MTime, 1799029302);
  EXPECT_EQ(page.Objects[1].Key, "dir/big file"); // a "+" of the encoded form is a space
  EXPECT_EQ(page.Objects[1].ETag, "0f343b0931126a20f133d67c2b018a3b-3");
  EXPECT_FALSE(page.Objects[1].HasTime);
  EXPECT_EQ(page.CommonPrefixes, std::vector<std::string>{"sub/"});
}

TEST(S3Listing, KeepsKeysAsSentWithoutEncodingAndSaysWhenCutOff) {
  const std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a b+c&amp;d</Key>"
                          "<Size>1</Size></Contents><Contents><Key>second</Key>";
  const TvxS3ListPage page = ParseS3ListObjectsV2(xml);
  EXPECT_TRUE(page.IsListing);
  EXPECT_FALSE(page.Complete);
  ASSERT_EQ(page.Objects.size(), 1u);
  EXPECT_EQ(page.Objects[0].Key, "a b+c&d");
  EXPECT_FALSE(ParseS3ListObjectsV2("<Error><Code>NoSuchBucket</Code></Error>").IsListing);
}

TEST(S3Listing, ReadsErrorDocuments) {
  TvxS3Error error;
  ASSERT_TRUE(
      ParseS3Error(R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchBucket</Code>)"
                   R"(<Message></Message><BucketName>missing</BucketName><RequestId>tx1</RequestId></Error>)",
                   error));
  EXPECT_EQ(error.Code, "NoSuchBucket");
  EXPECT_EQ(error.BucketName, "missing");
  EXPECT_EQ(error.RequestId, "tx1");
  TvxS3Error none;
  EXPECT_FALSE(ParseS3Error("<html>502 Bad Gateway</html>", none));
  EXPECT_FALSE(ParseS3Error("", none));
}

TEST(S3Listing, ReadsIsoTimes) {
  struct TCase {
    const char* Text;
    bool Valid;
    int64_t Seconds;
  } const cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2027-01-04T02:21:42.774Z", true, 1799029302},
      {"2024-02-29T23:59:59.000000Z", true, 1709251199},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2027-01-04T02:21:42", false, 0},
      {"2027-01-04 02:21:42Z", false, 0},
      {"2027-01-04T02:21:42+01:00", false, 0},
  };
  for (const TCase& c : cases) {
    int64_t seconds = -1;
    EXPECT_EQ(ParseIso8601Utc(c.Text, seconds), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_EQ(seconds, c.Seconds) << c.Text;
    }
  }
}

} // namespace
