#include "inet/vxAwsConfig.h"
#include "inet/vxS3Protocol.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(S3Location, ParsesDestinationsAndEndpoints) {
  struct TCase {
    const char* Url;
    const char* Endpoint;
    bool Valid;
    const char* Bucket;
    const char* Prefix;
    const char* Host;
    bool PathStyle;
    bool Secure;
  } const cases[] = {
      {"s3://site/www/", "", true, "site", "www/", "site.s3.eu-west-1.amazonaws.com", false, true},
      {"s3://site", "", true, "site", "", "site.s3.eu-west-1.amazonaws.com", false, true},
      {"s3://my.site/a%20b", "", true, "my.site", "a b/", "s3.eu-west-1.amazonaws.com", true, true},
      {"s3://site/builds/42/", "http://127.0.0.1:7480/", true, "site", "builds/42/", "127.0.0.1:7480", true,
       false},
      {"s3://site/", "https://store.example:443", true, "site", "", "store.example", true, true},
      {"s3:///www/", "", false, "", "", "", false, false},
      {"ftp://site/www/", "", false, "", "", "", false, false},
      {"s3://site/", "store.example", false, "", "", "", false, false},
      {"s3://site/", "http://store.example/path", false, "", "", "", false, false},
  };
  for (const TCase& c : cases) {
    TvxS3Location location;
    std::string error;
    ASSERT_EQ(TvxS3Location::Parse(c.Url, c.Endpoint, "eu-west-1", location, error), c.Valid) << c.Url;
    if (!c.Valid) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(location.Bucket(), c.Bucket);
    EXPECT_EQ(location.Prefix(), c.Prefix);
    EXPECT_EQ(location.Host(), c.Host);
    EXPECT_EQ(location.PathStyle(), c.PathStyle);
    EXPECT_EQ(location.Secure(), c.Secure);
  }
}

TEST(S3Location, ShapesRequestsForBothAddressingStyles) {
  TvxS3Location path, hosted;
  std::string error;
  ASSERT_TRUE(TvxS3Location::Parse("s3://site/www/", "http://127.0.0.1:7480", "", path, error));
  ASSERT_TRUE(TvxS3Location::Parse("s3://site/www/", "", "", hosted, error));
  const TvxS3Request put = path.ObjectRequest("PUT", path.KeyOf("a b/c+d.html"));
  EXPECT_EQ(put.Path, "/site/www/a b/c+d.html");
  EXPECT_EQ(path.UrlOf(put), "http://127.0.0.1:7480/site/www/a%20b/c%2Bd.html");
  EXPECT_EQ(hosted.UrlOf(hosted.ObjectRequest("GET", "www/x")),
            "https://site.s3.us-east-1.amazonaws.com/www/x");
  EXPECT_EQ(
      path.UrlOf(path.ListRequest("www/", "t+1")),
      "http://127.0.0.1:7480/site?continuation-token=t%2B1&encoding-type=url&list-type=2&prefix=www%2F");
  EXPECT_EQ(hosted.UrlOf(hosted.ListRequest("", "")),
            "https://site.s3.us-east-1.amazonaws.com/?encoding-type=url&list-type=2");
  EXPECT_EQ(path.UrlOf(path.StartMultipartRequest("k")), "http://127.0.0.1:7480/site/k?uploads=");
  EXPECT_EQ(path.UrlOf(path.PartRequest("k", "2~id", 3)),
            "http://127.0.0.1:7480/site/k?partNumber=3&uploadId=2~id");

  std::string body;
  const TvxS3Request deletion = path.DeleteRequest({"a&b", "c"}, body);
  EXPECT_EQ(path.UrlOf(deletion), "http://127.0.0.1:7480/site?delete=");
  EXPECT_NE(body.find("<Object><Key>a&amp;b</Key></Object><Object><Key>c</Key></Object>"), std::string::npos);
  EXPECT_EQ(deletion.Headers.front(),
            (std::pair<std::string, std::string>{"Content-MD5", S3ContentMd5(body)}));
}

TEST(S3Protocol, ComputesDigestsAndReadsAnswers) {
  EXPECT_EQ(S3ContentMd5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // Two parts with the MD5s of "a" and "b" (the value computed independently).
  EXPECT_EQ(S3MultipartETag({"0cc175b9c0f1b6a831c399e269772661", "92eb5ffee6ae2fec3ad71c777531578f"}),
            "96e024ba2074fe77e8e965ba43a704be-2");
  EXPECT_EQ(
      S3UploadIdOf("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>2~abc</UploadId>"
                   "</InitiateMultipartUploadResult>"),
      "2~abc");
  EXPECT_EQ(S3UploadIdOf("<Error><Code>NoSuchBucket</Code></Error>"), "");
  const auto errors =
      S3DeleteErrorsOf("<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b &amp; c</Key>"
                       "<Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (std::pair<std::string, std::string>{"b & c", "AccessDenied"}));
}

TEST(S3Protocol, NamesRefusalsAndTellsWhichEndTheRun) {
  struct TCase {
    int Status;
    const char* Code;
    TvxS3Refusal Kind;
    const char* Words;
  } const cases[] = {
      {403, "SignatureDoesNotMatch", srCredentials, "the secret key is wrong"},
      {403, "InvalidAccessKeyId", srCredentials, "the access key AK is not known to the store"},
      {404, "NoSuchBucket", srNoBucket, "the bucket site does not exist"},
      {403, "AccessDenied", srOther, "access denied: the key AK may not upload www/a.txt"},
      {503, "SlowDown", srRetryLater, "the store asks to slow down"},
      {500, "", srRetryLater, "the store answered 500 without an error document"},
      {400, "BadDigest", srOther, "differs from the file"},
      {400, "EntityTooSmall", srOther, "EntityTooSmall: too small (400)"},
  };
  for (const TCase& c : cases) {
    TvxS3Error error;
    error.Code = c.Code;
    if (error.Code == "AccessDenied") error.Key = "www/a.txt";
    if (error.Code == "EntityTooSmall") error.Message = "too small";
    EXPECT_EQ(ClassifyS3Refusal(c.Status, error), c.Kind) << c.Code;
    const std::string words = S3RefusalText(c.Status, error, "site", "AK", "upload");
    EXPECT_NE(words.find(c.Words), std::string::npos) << words;
  }
}

class AwsConfig : public ::testing::Test {
protected:
  void SetUp() override {
    Home_ = std::filesystem::temp_directory_path() / ("vxaws." + std::to_string(::getpid()));
    std::filesystem::create_directories(Home_ / ".aws");
    Env_["HOME"] = Home_.string();
  }
  void TearDown() override { std::filesystem::remove_all(Home_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(Home_ / ".aws" / name) << text;
  }
  TvxAwsConfig Find() const {
    return vxFindAwsConfig([this](const char* name) -> std::optional<std::string> {
      const auto found = Env_.find(name);
      return found == Env_.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
  }

  std::filesystem::path Home_;
  std::map<std::string, std::string> Env_;
};

TEST_F(AwsConfig, TheEnvironmentComesFirst) {
  Write("credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n");
  Env_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  Env_["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  Env_["AWS_SESSION_TOKEN"] = "token";
  Env_["AWS_DEFAULT_REGION"] = "eu-central-1";
  const TvxAwsConfig config = Find();
  ASSERT_TRUE(config.Found()) << config.Error;
  EXPECT_EQ(config.Credentials.AccessKey, "ENVKEY");
  EXPECT_EQ(config.Credentials.SecretKey, "envsecret");
  EXPECT_EQ(config.Credentials.SessionToken, "token");
  EXPECT_EQ(config.CredentialsFrom, "the environment");
  EXPECT_EQ(config.Region, "eu-central-1");
  Env_.erase("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(Find().Error, "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
}

TEST_F(AwsConfig, ReadsTheProfileOfTheSharedFiles) {
  Write("credentials", "# keys\n[default]\naws_access_key_id=DEFKEY\naws_secret_access_key=defsecret\n\n"
                       "[deploy]\n  AWS_Access_Key_ID = DEPLOYKEY \naws_secret_access_key = dep=secret\n");
  Write("config", "[default]\nregion = us-west-2\n[profile deploy]\nregion = ap-south-1\n");
  TvxAwsConfig config = Find();
  EXPECT_EQ(config.Credentials.AccessKey, "DEFKEY");
  EXPECT_EQ(config.Region, "us-west-2");
  Env_["AWS_PROFILE"] = "deploy";
  config = Find();
  ASSERT_TRUE(config.Found()) << config.Error;
  EXPECT_EQ(config.Credentials.AccessKey, "DEPLOYKEY");
  EXPECT_EQ(config.Credentials.SecretKey, "dep=secret");
  EXPECT_EQ(config.Region, "ap-south-1");
  EXPECT_EQ(config.CredentialsFrom, (Home_ / ".aws/credentials").string() + " [deploy]");
  Env_["AWS_PROFILE"] = "absent";
  config = Find();
  EXPECT_FALSE(config.Found());
  EXPECT_NE(config.Error.find("[absent]"), std::string::npos) << config.Error;
  EXPECT_EQ(config.Region, "us-east-1");
}

} // namespace
