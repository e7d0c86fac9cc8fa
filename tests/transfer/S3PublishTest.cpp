// Publishing to an object store end to end: a tree with awkward names and a file in parts stored
// byte-identical, a re-run that sends nothing, a same-size edit found by content, deletions, --atomic
// without temporaries, and a wrong key pair that ends the run at once.

#include "transfer/vxMultiUploader.h"

#include "transfer/vxDC.h"
#include "transfer/vxSchemes.h"

#include "base/vxMessages.h"
#include "tests/inet/S3TestSupport.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class S3Publish : public S3StoreTest {
protected:
  void SetUp() override {
    S3StoreTest::SetUp();
    if (IsSkipped()) return;
    Uploader.SetTryCount(3);
    Uploader.SetReconnectAfter(200);
    Uploader.SetTimeOut(20000);
    Uploader.SetStopOnFatalErrors(true);
    TvxTransportSecurity security;
    security.S3Endpoint = Store_->Endpoint();
    security.S3Region = Store_->Region();
    security.S3PartSize = 5u << 20;
    Uploader.SetTransportSecurity(security);
    UseSecret(Store_->SecretKey());
    RecordPublishRuns(Uploader, Last, Base());
  }
  void UseSecret(const std::string& secret) {
    Uploader.SetPublishAccount(Store_->AccessKey(), secret);
    Uploader.OnPrepareItemToPublish = [this, secret](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
      item->SetUserName(Store_->AccessKey());
      item->SetPassword(secret);
    };
  }
  std::string Base() const { return "s3://" + Site + "/www/"; }
  TPublishRun Publish(const TLocalTree& tree) {
    Last = TPublishRun{};
    Uploader.Publish(tree.Path(), Base(), true);
    EXPECT_TRUE(RunMessageLoop([&] { return !Uploader.IsPublishing(); }, 120000));
    return Last;
  }
  static std::vector<std::string> Keys(const std::string& bucket) {
    const TvxS3ListPage page =
        ParseS3ListObjectsV2(Send(Bucket(bucket).ListRequest("", ""), Store_->Endpoint()).Body);
    std::vector<std::string> keys;
    for (const TvxS3Object& object : page.Objects)
      keys.push_back(object.Key);
    return keys;
  }
  std::string Get(const std::string& key) const {
    const TReply got = Send(Bucket(Site).ObjectRequest("GET", key), Store_->Endpoint());
    return got.Status == 200 ? got.Body : "(" + std::to_string(got.Status) + ")";
  }

  // A bucket of each test's own: the suite shares one store.
  const std::string Site = [] {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = "site-" + name.substr(0, 20);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
  }();
  TvxMultiUploader Uploader{nullptr};
  TPublishRun Last;
};

TEST_F(S3Publish, ATreeIsStoredWholeAndAReRunSendsOnlyWhatChanged) {
  MakeBucket(Site);
  TLocalTree tree;
  FillComparedTree(tree, time(nullptr) - 86400);
  tree.File("big/large.bin", Pattern((11u << 20) + 7, 3)); // three parts
  Uploader.SetPublishSkipUnchanged(true);

  TPublishRun run = Publish(tree);
  ASSERT_EQ(run.Uploaded, static_cast<int>(tree.Files.size()))
      << ::testing::PrintToString(run.Errors) << ::testing::PrintToString(run.Notices);
  EXPECT_EQ(run.Failed, 0);
  for (const auto& [name, content] : tree.Files)
    EXPECT_TRUE(Get("www/" + name) == content) << name;

  run = Publish(tree);
  EXPECT_EQ(run.Uploaded, 0) << ::testing::PrintToString(run.Errors);
  EXPECT_EQ(run.Unchanged, static_cast<int>(tree.Files.size()));
  EXPECT_TRUE(run.Notices.empty()) << ::testing::PrintToString(run.Notices);

  // The same size and time: only the content tells, and the store's digest does.
  std::string edited = tree.Files["sub/c #1%.txt"];
  edited[0] = 'C';
  tree.File("sub/c #1%.txt", edited);
  SetMTime(tree.Path("sub/c #1%.txt"), time(nullptr) - 86400);
  std::string large = tree.Files["big/large.bin"];
  large[6u << 20] ^= 1;
  tree.File("big/large.bin", large);
  run = Publish(tree);
  EXPECT_EQ(run.Uploaded, 2) << ::testing::PrintToString(run.Errors);
  EXPECT_EQ(Get("www/sub/c #1%.txt"), edited);
  EXPECT_TRUE(Get("www/big/large.bin") == large);
}

TEST_F(S3Publish, DeletesWhatIsGoneAndAtomicNeedsNoTemporaries) {
  MakeBucket(Site);
  for (const char* key : {"www/gone.txt", "www/old/gone too.txt", "elsewhere.txt"})
    ASSERT_EQ(Send(Bucket(Site).ObjectRequest("PUT", key), Store_->Endpoint(), "x").Status, 200);
  TLocalTree tree;
  tree.File("index.html", "<html>home</html>");
  tree.File("css/site.css", "body {}");
  Uploader.SetPublishDelete(true);
  Uploader.SetPublishAtomic(true);
  const TPublishRun run = Publish(tree);
  EXPECT_EQ(run.Uploaded, 2) << ::testing::PrintToString(run.Errors);
  std::vector<std::string> deleted = run.Deleted;
  std::sort(deleted.begin(), deleted.end());
  // A store has no folders of its own: "old/" goes with its last key.
  EXPECT_EQ(deleted, (std::vector<std::string>{"gone.txt", "old/", "old/gone%20too.txt"}));
  EXPECT_EQ(Keys(Site), (std::vector<std::string>{"elsewhere.txt", "www/css/site.css", "www/index.html"}));
}

TEST_F(S3Publish, AWrongSecretEndsTheRunAtOnceInWords) {
  MakeBucket(Site);
  TLocalTree tree;
  for (int i = 0; i < 20; ++i)
    tree.File("f" + std::to_string(i) + ".txt", "file");
  UseSecret("not-the-secret");
  const TPublishRun run = Publish(tree);
  EXPECT_EQ(run.Uploaded, 0);
  ASSERT_FALSE(run.Errors.empty());
  EXPECT_NE(run.Errors.front().find("the secret key is wrong"), std::string::npos) << run.Errors.front();
  EXPECT_LE(run.Errors.size(), 6u) << "the run went on after the key pair was refused";
  EXPECT_TRUE(Keys(Site).empty());
}

// Comparing first: the listing's refusal ends the run before any upload starts.
TEST_F(S3Publish, AMissingBucketEndsAComparingRunBeforeAnyUpload) {
  TLocalTree tree;
  for (int i = 0; i < 5; ++i)
    tree.File("f" + std::to_string(i) + ".txt", "file");
  Uploader.SetPublishSkipUnchanged(true);
  const TPublishRun run = Publish(tree); // the bucket was never made
  EXPECT_EQ(run.Uploaded + run.Failed, 0);
  EXPECT_NE(Uploader.FatalError().find("does not exist"), std::string::npos) << Uploader.FatalError();
}

// A store's refusal ends its file at once unless the store asks to be tried again (5xx, 408, 429).
TEST(S3Refusals, OnlyThoseTimeCannotChangeEndAFileAtOnce) {
  const TvxSchemeInfo& s3 = *vxFindScheme("s3");
  struct TCase {
    int32_t Code;
    int32_t Reply;
    int32_t Permanent;
  } const cases[] = {
      {ERROR_INTERNET_EXTENDED_ERROR, 403, 403},
      {ERROR_INTERNET_EXTENDED_ERROR, 400, 400},
      {ERROR_INTERNET_EXTENDED_ERROR, 503, 0},
      {ERROR_INTERNET_EXTENDED_ERROR, 500, 0},
      {ERROR_INTERNET_EXTENDED_ERROR, 429, 0},
      {ERROR_INTERNET_EXTENDED_ERROR, 408, 0},
      {ERROR_INTERNET_TIMEOUT, 0, 0},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TvxUploadThreader::PermanentRefusalOf(s3, EvxInternetError("refused", c.Code, c.Reply)),
              c.Permanent)
        << c.Reply;
}

} // namespace
