// The local side of a publishing run against the FTP fixture: files that change or go between the
// walk and their upload, and a walk that could not read everything, which must never delete.

#include "transfer/vxMultiUploader.h"

#include "base/vxSysUtils.h"
#include "transfer/vxDCUtils.h"
#include "transfer/vxResourceState.h"

#include "servers/FtpServer.h"
#include "servers/HttpServer.h"
#include "transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TLocalSidePublish : public ::testing::Test {
protected:
  TLocalSidePublish() {
    Uploader.SetTryCount(3);
    Uploader.SetReconnectAfter(10);
    Uploader.SetTimeOut(10000);
    Uploader.SetPassiveFTPMode(true);
    Uploader.SetPublishAccount(Server.User(), Server.Password());
    RecordPublishRuns(Uploader, Last, Base());
    Uploader.OnPrepareItemToPublish = [this](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
      item->SetUserName(Server.User());
      item->SetPassword(Server.Password());
      if (Prepared) Prepared(item);
    };
  }
  std::string Base() const { return "ftp://127.0.0.1:" + std::to_string(Server.Port()) + "/site/"; }
  void Publish(const std::string& url = "") {
    Last = TPublishRun{};
    Uploader.Publish(Tree.Path(), url.empty() ? Base() : url, true);
    ASSERT_TRUE(RunMessageLoop([&] { return !Uploader.IsPublishing(); }, 60000));
  }

  TvxFtpServer Server;
  TLocalTree Tree;
  TvxMultiUploader Uploader{nullptr};
  TPublishRun Last;
  std::function<void(TvxUploadItem*)> Prepared;
};

// Rewritten shorter after its first block went out: what the server got so far is neither version,
// so that attempt fails, and the next one sends the file as it is now.
TEST_F(TLocalSidePublish, AFileThatShrinksWhileSentFailsThatAttemptAndIsSentAgainWhole) {
  const std::string shorter(200000, 'b');
  Uploader.SetBatchSize(65536);
  TvxNginxServer nginx;
  const struct {
    std::string Url;
    std::function<std::string()> Stored;
  } destinations[] = {
      {Base(), [this] { return Server.ReadFile("/site/big.bin"); }},
      {nginx.Url("/site/"), [&nginx] { return HttpReadFile(nginx.Root() + "/site/big.bin"); }},
  };
  for (const auto& [url, stored] : destinations)
    for (const int32_t tries : {1, 2}) {
      SCOPED_TRACE(url + ", " + std::to_string(tries) + " tries");
      Tree.File("big.bin", std::string(1 << 20, 'a'));
      Uploader.SetTryCount(tries);
      bool rewritten = false;
      // The event is sent from the worker before it reads the next block.
      Uploader.OnDataItemProceed = [&](TvxMultiInternetControl*, TvxInternetItem*, TvxResourceInfo*,
                                       TvxResourceStateItem*, const uint8_t*, int32_t) {
        if (!std::exchange(rewritten, true))
          std::ofstream(Tree.Path("big.bin"), std::ios::binary | std::ios::trunc) << shorter;
      };
      Publish(url);
      ASSERT_TRUE(rewritten);
      ASSERT_EQ(Uploader.UploadList().Count(), 1);
      const int64_t sent = std::as_const(*Uploader.UploadList().Items(0)).ResourceState().GetBytesProceed();
      if (tries == 1) {
        EXPECT_EQ(Last.Failed, 1);
        EXPECT_EQ(Last.Errors, std::vector<std::string>{SvxFileChangedWhileSent});
      } else {
        EXPECT_EQ(Last.Uploaded, 1);
        EXPECT_TRUE(stored() == shorter) << stored().size() << " bytes stored";
        EXPECT_EQ(sent, static_cast<int64_t>(shorter.size())) << "what the attempt that succeeded sent";
      }
    }
}

// Gone between the walk and its start: one failure that says so, no retry, and its remote copy,
// published before, is not deleted as extraneous.
TEST_F(TLocalSidePublish, AFileRemovedAfterTheWalkFailsOnceAndItsRemoteCopyStays) {
  Tree.File("keep.txt", "keep");
  Tree.File("gone.txt", "gone");
  Server.WriteFile("/site/gone.txt", "published before");
  Uploader.SetPublishDelete(true);
  Uploader.SetReconnectAfter(120000); // a retry would outlast the wait for the run's end
  Prepared = [this](TvxUploadItem* item) {
    if (item->LocalFile().ends_with("gone.txt")) fs::remove(item->LocalFile());
  };
  Publish();
  EXPECT_EQ(Last.Uploaded, 1);
  EXPECT_EQ(Last.Failed, 1);
  EXPECT_EQ(Last.Errors, std::vector<std::string>{SvxFileRemovedAfterWalk});
  EXPECT_TRUE(Last.Deleted.empty());
  EXPECT_EQ(Server.ReadFile("/site/gone.txt"), "published before");
  EXPECT_TRUE(Uploader.PublishDeleteRefused());
}

// A walk that met an entry it could not read knows the local tree only in part: it deletes nothing,
// says why, and the uploads it could make still go.
TEST_F(TLocalSidePublish, AWalkErrorDeletesNothing) {
  Tree.File("index.html", "home");
  fs::create_symlink("loop2", Tree.Path("loop1"));
  fs::create_symlink("loop1", Tree.Path("loop2"));
  Server.WriteFile("/site/old.html", "extraneous");
  Server.WriteFile("/site/loop1", "published when it was a file");
  Uploader.SetPublishSkipUnchanged(true);
  Uploader.SetPublishDelete(true);
  Publish();
  EXPECT_EQ(Last.Uploaded, 1);
  EXPECT_TRUE(Last.Deleted.empty());
  EXPECT_TRUE(Server.Exists("/site/old.html"));
  EXPECT_TRUE(Server.Exists("/site/loop1"));
  EXPECT_EQ(Uploader.PublishLocalErrorCount(), 2);
  EXPECT_TRUE(Uploader.PublishDeleteRefused());
  const std::string why = "not deleting extraneous files: the local folder could not be read in full";
  EXPECT_NE(std::find(Last.Notices.begin(), Last.Notices.end(), why), Last.Notices.end());
  EXPECT_NE(std::find(Last.Notices.begin(), Last.Notices.end(),
                      "cannot read \"" + Tree.Path("loop1") + "\": " + SysErrorMessage(ELOOP)),
            Last.Notices.end());
}

// Empty local folders are made remotely when asked for, in plain and in comparing runs alike; a
// folder with anything in it is made by its files as ever, and the library's default makes none.
TEST_F(TLocalSidePublish, EmptyFoldersAreMadeRemotelyWhenAsked) {
  Tree.Dir("empty");
  Tree.Dir("a/b/deeper");
  Tree.File("a/c.txt", "c");
  const struct {
    const char* What;
    bool Make;
    bool Compare;
  } cases[] = {{"off", false, false}, {"plain run", true, false}, {"comparing run", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(Server.LocalPath("/site"));
    Uploader.SetPublishEmptyFolders(c.Make);
    Uploader.SetPublishSkipUnchanged(c.Compare);
    Publish();
    EXPECT_EQ(Last.Failed, 0) << (Last.Errors.empty() ? "" : Last.Errors.front());
    EXPECT_EQ(Server.ReadFile("/site/a/c.txt"), "c");
    EXPECT_EQ(Server.IsDir("/site/empty"), c.Make);
    EXPECT_EQ(Server.IsDir("/site/a/b/deeper"), c.Make);
    EXPECT_EQ(Last.Uploaded, c.Make ? 3 : 1) << "a folder's item counts as one more upload";
  }
  // With deleting: what the remote copy of an empty folder holds goes, the folder stays.
  Server.WriteFile("/site/a/b/deeper/old.txt", "extraneous");
  Uploader.SetPublishDelete(true);
  Publish();
  EXPECT_EQ(Last.Deleted, std::vector<std::string>{"a/b/deeper/old.txt"});
  EXPECT_TRUE(Server.IsDir("/site/a/b/deeper"));
}

} // namespace
