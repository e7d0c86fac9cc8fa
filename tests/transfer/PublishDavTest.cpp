// Publishing runs that compare the two sides over WebDAV, end to end against nginx: what a re-run
// sends (counted in the server's request log), what it deletes, that no half-written file shows, and
// what a destination that cannot list does.

#include "transfer/vxMultiUploader.h"

#include "servers/HttpServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxRunLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Puts a file straight into the server's folder on disk, so it leaves no entry in the request log
// that the tests count. The stream is a temporary and closes at the end of its statement, so the
// content is written out when the call returns.
void WriteRemote(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Owns its server as well as the uploader. Nginx is declared first, so it is built before the
// uploader and destroyed after it.
class TDavPublish {
public:
  explicit TDavPublish(std::string folder) : Folder(std::move(folder)) {
    Uploader.SetTryCount(1);
    Uploader.SetTimeOut(10000);
    RecordPublishRuns(Uploader, Last, Nginx.Url(Folder));
  }
  TPublishRun Publish(const TLocalTree& tree) {
    Last = TPublishRun{};
    Uploader.Publish(tree.Path(), Nginx.Url(Folder), true);
    EXPECT_TRUE(RunMessageLoop([&] { return !Uploader.IsPublishing(); }, 60000));
    return Last;
  }
  fs::path Remote(const std::string& relative) const {
    // The leading slash has to go: joined to a path that starts with one, fs::path drops the root.
    // With it gone, /site/ and big.bin give site/big.bin under the root.
    return fs::path(Nginx.Root()) / Folder.substr(1) / relative;
  }
  std::string ReadRemote(const std::string& relative) const {
    return HttpReadFile(Remote(relative).string());
  }

  TvxNginxServer Nginx{TvxNginxOptions{.DavListing = true}};
  const std::string Folder; // "/site/"
  TvxMultiUploader Uploader{nullptr};
  TPublishRun Last;
};

TEST(PublishDavSkipUnchanged, ReRunsSendOnlyWhatIsNewerOrOfAnotherSize) {
  TLocalTree tree;
  const time_t past = time(nullptr) - 3 * 86400;
  FillComparedTree(tree, past);
  const int total = static_cast<int>(tree.Files.size());
  TDavPublish publish("/site/");
  // A remote file counts as unchanged here when its size matches and its time is not older than
  // the local one.
  publish.Uploader.SetPublishSkipUnchanged(true);

  TPublishRun run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, total);
  for (const auto& [name, content] : tree.Files)
    EXPECT_EQ(publish.ReadRemote(name), content) << name;
  // No time can be set: said once, with the rule used instead.
  ASSERT_EQ(run.Notices.size(), 1u);
  EXPECT_NE(run.Notices[0].find("not older"), std::string::npos) << run.Notices[0];

  const int putsBefore = publish.Nginx.Count("PUT ");
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, 0);
  EXPECT_EQ(run.Unchanged, total);
  EXPECT_EQ(publish.Nginx.Count("PUT "), putsBefore);

  // The remote times are those of the uploads, later than the local ones. Put back to the local
  // times: a file touched since is sent again, one set back (an older copy restored) is not.
  for (const auto& [name, content] : tree.Files)
    SetMTime(publish.Remote(name).string(), past);
  // With the remote copies at past, f0 to f9 are now an hour newer and go, while f10, two hours
  // older, stays.
  for (int i = 0; i < 10; ++i)
    SetMTime(tree.Path("many/f" + std::to_string(i) + ".txt"), past + 3600);
  SetMTime(tree.Path("many/f10.txt"), past - 7200);
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, 10);
  EXPECT_EQ(run.Unchanged, total - 10);
  EXPECT_EQ(publish.Nginx.Count("PUT "), putsBefore + 10);

  // A new size is always sent, whatever its time; the name's escapes reach the same file.
  tree.File("sub/c #1%.txt", "a longer content than before");
  // The remote copy was set to this same time above, so the size is the one thing that differs.
  SetMTime(tree.Path("sub/c #1%.txt"), past);
  run = publish.Publish(tree);
  // The ten files sent before stay put: their new remote times are later than the local ones.
  EXPECT_EQ(run.Uploaded, 1);
  EXPECT_EQ(publish.ReadRemote("sub/c #1%.txt"), tree.Files["sub/c #1%.txt"]);
}

TEST(PublishDavDelete, RemovesLocallyDeletedFilesNeverHiddenUnselectedOrPossiblyHiddenHolding) {
  TDavPublish publish("/site/");
  WriteRemote(publish.Remote(".htaccess"), "hidden: never deleted");
  WriteRemote(publish.Remote("keep/.hidden.txt"), "hidden: keeps its folder");
  WriteRemote(publish.Remote("notes.log"), "left out by the mask");
  WriteRemote(fs::path(publish.Nginx.Root()) / "outside.txt", "never touched");
  TLocalTree tree;
  for (const char* name :
       {"index.txt", "a b/\xC3\xBC.txt", "sub/c #1%.txt", "sub/deeper/100%.txt", "keep/gone.txt"})
    tree.File(name, name);
  publish.Uploader.SetPublishFileMask("*.txt");
  publish.Uploader.SetPublishSkipUnchanged(true);
  publish.Uploader.SetPublishDelete(true);
  ASSERT_EQ(publish.Publish(tree).Failed, 0);

  fs::remove_all(tree.Path("sub"));
  fs::remove(tree.Path("keep/gone.txt"));
  TPublishRun run = publish.Publish(tree);
  EXPECT_EQ(run.Failed, 0);
  std::sort(run.Deleted.begin(), run.Deleted.end());
  EXPECT_EQ(run.Deleted,
            (std::vector<std::string>{"keep/gone.txt", "sub/c%20%231%25.txt", "sub/deeper/100%25.txt"}));
  EXPECT_FALSE(fs::exists(publish.Remote("keep/gone.txt")));
  EXPECT_FALSE(fs::exists(publish.Remote("sub/deeper/100%.txt")));
  // This server lists no dot names, so a folder that looks emptied may still hold hidden files: each
  // is kept, and said. The local tree still has keep/ (empty now): it is not for removal at all.
  std::sort(run.DeleteFailed.begin(), run.DeleteFailed.end());
  EXPECT_EQ(run.DeleteFailed, (std::vector<std::string>{"sub/", "sub/deeper/"}));
  EXPECT_TRUE(fs::exists(publish.Remote("sub/deeper")));
  EXPECT_TRUE(publish.Uploader.PublishDeleteRefused());
  EXPECT_TRUE(fs::exists(publish.Remote("keep/.hidden.txt")));
  EXPECT_TRUE(fs::exists(publish.Remote(".htaccess")));
  EXPECT_TRUE(fs::exists(publish.Remote("notes.log")));
  EXPECT_TRUE(fs::exists(publish.Remote("a b/\xC3\xBC.txt")));
  EXPECT_TRUE(fs::exists(fs::path(publish.Nginx.Root()) / "outside.txt"));
}

TEST(PublishDavAtomic, TheFileAppearsWholeUnderItsNameAndNoTemporaryStays) {
  TDavPublish publish("/site/");
  WriteRemote(publish.Remote("big.bin"), "published before");
  TLocalTree tree;
  tree.File("big.bin", Pattern(8 * 1024 * 1024, 3));
  tree.File("sub/a b#.txt", "small");
  publish.Uploader.SetPublishAtomic(true);

  // Stopped mid-body: the published file stays as it was, and the run removes its temporary.
  bool stopped = false;
  publish.Uploader.OnDataItemProceed = [&](TvxMultiInternetControl* control, TvxInternetItem*,
                                           TvxResourceInfo*, TvxResourceStateItem*, const uint8_t*,
                                           int32_t size) {
    // Waits for the first call that carries data, so the stop comes once the body is under way.
    if (!stopped && size > 0) {
      stopped = true;
      control->Stop();
    }
  };
  publish.Publish(tree);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(publish.ReadRemote("big.bin"), "published before");
  EXPECT_FALSE(fs::exists(publish.Remote(".big.bin.vxpart")));
  // The log shows that the clean-up asked for the temporary by name, so its absence does not just
  // mean that it never arrived.
  EXPECT_GE(publish.Nginx.Count("DELETE /site/.big.bin.vxpart "), 1);

  publish.Uploader.OnDataItemProceed = nullptr;
  const TPublishRun run = publish.Publish(tree);
  // Neither skipping nor checksums are on, so both files go in full, whatever the stopped run got
  // across.
  EXPECT_EQ(run.Uploaded, 2);
  EXPECT_EQ(publish.ReadRemote("big.bin"), tree.Files["big.bin"]);
  EXPECT_EQ(publish.ReadRemote("sub/a b#.txt"), "small");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(publish.Remote("")))
    EXPECT_EQ(entry.path().filename().string().find(".vxpart"), std::string::npos) << entry.path();
  // The bodies went to the temporaries, never to the final names.
  EXPECT_EQ(publish.Nginx.Count("PUT /site/big.bin "), 0);
  EXPECT_EQ(publish.Nginx.Count("MOVE /site/.big.bin.vxpart "), 1);
}

TEST(PublishDavAtomic, ARefusedMoveFailsTheFileWithTheStatusAndLeavesNeitherTemporaryNorChange) {
  TDavPublish publish("/nomove/");
  WriteRemote(publish.Remote("a.txt"), "published before");
  TLocalTree tree;
  tree.File("a.txt", "the new content");
  // Allows repeats, so that the single MOVE counted below shows the refusal itself ends the
  // attempts.
  publish.Uploader.SetTryCount(3);
  publish.Uploader.SetPublishAtomic(true);
  const TPublishRun run = publish.Publish(tree);
  EXPECT_EQ(run.Failed, 1);
  ASSERT_FALSE(run.Errors.empty());
  EXPECT_NE(run.Errors.back().find("405"), std::string::npos) << run.Errors.back();
  EXPECT_EQ(publish.Nginx.Count("MOVE "), 1) << "a refused move is not tried again";
  EXPECT_EQ(publish.ReadRemote("a.txt"), "published before");
  EXPECT_FALSE(fs::exists(publish.Remote(".a.txt.vxpart")));
}

TEST(PublishDavAtomic, AServerWithoutMoveFailsTheRestOfTheRunAtOnceWithTheReason) {
  TDavPublish publish("/nomove/");
  TLocalTree tree;
  constexpr int Files = 12;
  for (int i = 0; i < Files; ++i)
    tree.File("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  publish.Uploader.SetTryCount(3);
  publish.Uploader.SetMaxStartedItems(2);
  publish.Uploader.SetPublishAtomic(true);
  const TPublishRun run = publish.Publish(tree);
  EXPECT_EQ(run.Failed, Files);
  // Only the uploads under way when the first MOVE was refused sent a body.
  EXPECT_LE(publish.Nginx.Count("PUT "), 2);
  EXPECT_LE(publish.Nginx.Count("MOVE "), 2);
  ASSERT_EQ(run.Errors.size(), static_cast<size_t>(Files));
  for (const std::string& error : run.Errors) {
    EXPECT_NE(error.find("MOVE refused"), std::string::npos) << error;
    EXPECT_NE(error.find("405"), std::string::npos) << error;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(publish.Remote("")))
    ADD_FAILURE() << "left behind: " << entry.path();
}

TEST(PublishDavAtomic, ListsAndMovesBehindTheRunsAccount) {
  TDavPublish publish("/private/");
  // The account is given twice, once for the run and once per item.
  publish.Uploader.SetPublishAccount("dav", "secret");
  publish.Uploader.OnPrepareItemToPublish = [](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
    item->SetUserName("dav");
    item->SetPassword("secret");
  };
  TLocalTree tree;
  tree.File("d/a b.txt", "behind the account");
  publish.Uploader.SetPublishAtomic(true);
  publish.Uploader.SetPublishSkipUnchanged(true);
  EXPECT_EQ(publish.Publish(tree).Uploaded, 1);
  EXPECT_EQ(publish.ReadRemote("d/a b.txt"), "behind the account");
  EXPECT_FALSE(fs::exists(publish.Remote("d/.a b.txt.vxpart")));
  // Finding the file unchanged takes a listing, so this run also shows that the listing got past
  // the login; without one the file would be sent again.
  const TPublishRun again = publish.Publish(tree);
  EXPECT_EQ(again.Uploaded, 0);
  EXPECT_EQ(again.Unchanged, 1);
}

TEST(PublishDavCannotList, APutOnlyFolderSaysSoOnceAndUploadsEverythingEachRun) {
  TDavPublish publish("/putonly/");
  TLocalTree tree;
  tree.File("a.txt", "a");
  tree.File("sub/b.txt", "b");
  publish.Uploader.SetPublishSkipUnchanged(true);
  publish.Uploader.SetPublishDelete(true);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const TPublishRun run = publish.Publish(tree);
    EXPECT_EQ(run.Uploaded, 2);
    EXPECT_TRUE(run.Deleted.empty());
    ASSERT_EQ(run.Notices.size(), 1u);
    EXPECT_NE(run.Notices[0].find("cannot list"), std::string::npos) << run.Notices[0];
    EXPECT_NE(run.Notices[0].find("nothing is deleted"), std::string::npos) << run.Notices[0];
    EXPECT_EQ(publish.ReadRemote("sub/b.txt"), "b");
  }
  EXPECT_EQ(publish.Nginx.Count("PUT "), 4);
}

TEST(PublishDavCannotList, APostDestinationIsNeverListed) {
  TDavPublish publish("/site/");
  TLocalTree tree;
  tree.File("a.txt", "a");
  publish.Uploader.SetPublishSkipUnchanged(true);
  // The folder itself can be listed, as the tests above do; it is the POST method that rules
  // comparing out.
  publish.Uploader.SetPublishRequestMethod("POST");
  std::vector<std::string> methods;
  publish.Uploader.OnPrepareItemToPublish = [&](TvxMultiUploader*, TvxUploadItem* item, bool& canProceed,
                                                bool&) {
    // Records the method and turns the item away, so the run needs no answer to a POST.
    methods.push_back(item->RequestMethod());
    canProceed = false;
  };
  const TPublishRun run = publish.Publish(tree);
  EXPECT_EQ(methods, std::vector<std::string>{"POST"});
  ASSERT_EQ(run.Notices.size(), 1u);
  EXPECT_NE(run.Notices[0].find("cannot list"), std::string::npos) << run.Notices[0];
  EXPECT_EQ(publish.Nginx.Count("PROPFIND "), 0);
}

TEST(PublishDavCollections, MissingFoldersAreMadeOncePerRunOnlyWhenAskedAndOnlyForPut) {
  TDavPublish publish("/noparents/site/");
  fs::create_directories(fs::path(publish.Nginx.Root()) / "noparents");
  TLocalTree tree;
  for (const char* name : {"a.txt", "sub/b.txt", "sub/c.txt", "sub/deeper/d.txt", "x y/e#.txt"})
    tree.File(name, name);
  const int files = static_cast<int>(tree.Files.size());

  // Off (the library's default): this server refuses a PUT into a missing folder.
  TPublishRun run = publish.Publish(tree);
  EXPECT_EQ(run.Failed, files);
  EXPECT_EQ(publish.Nginx.Count("MKCOL "), 0);

  publish.Uploader.SetMakeRemoteCollections(true);
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, files);
  for (const auto& [name, content] : tree.Files)
    EXPECT_EQ(publish.ReadRemote(name), content) << name;
  // Each folder made once, whatever number of uploads wanted it at the same time.
  for (const char* folder : {"/", "/sub/", "/sub/deeper/", "/x%20y/"})
    EXPECT_EQ(publish.Nginx.Count(std::string("MKCOL /noparents/site") + folder + " 201"), 1) << folder;

  // A new run asks again, at most once per folder; a folder there already answers 405, and one found
  // there vouches for the folders above it, so how many are asked depends on which upload goes first.
  // The two deepest are asked whatever the order.
  const int before = publish.Nginx.Count("MKCOL ");
  run = publish.Publish(tree);
  EXPECT_EQ(run.Uploaded, files);
  const int asked = publish.Nginx.Count("MKCOL ") - before;
  EXPECT_GE(asked, 2);
  EXPECT_LE(asked, 4);
  for (const char* folder : {"/", "/sub/", "/sub/deeper/", "/x%20y/"})
    EXPECT_LE(publish.Nginx.Count(std::string("MKCOL /noparents/site") + folder + " 405"), 1) << folder;

  // A POST names a handler, not a folder: nothing is made for it.
  publish.Uploader.SetPublishRequestMethod("POST");
  publish.Publish(tree);
  EXPECT_EQ(publish.Nginx.Count("MKCOL "), before + asked);
}

TEST(PublishDavAccount, ARunBehindBasicSendsEachBodyOnceAndMeetsTheRefusalOnlyAtItsStart) {
  TDavPublish publish("/private/");
  publish.Uploader.OnPrepareItemToPublish = [](TvxMultiUploader*, TvxUploadItem* item, bool&, bool&) {
    item->SetUserName("dav");
    item->SetPassword("secret");
  };
  int64_t counted = 0;
  publish.Uploader.OnDataItemProceed = [&counted](TvxMultiInternetControl*, TvxInternetItem*,
                                                  TvxResourceInfo*, TvxResourceStateItem*, const uint8_t*,
                                                  int32_t size) { counted += size; };
  TLocalTree tree;
  constexpr int Files = 20;
  int64_t total = 0;
  for (int i = 0; i < Files; ++i) {
    tree.File("f" + std::to_string(i) + ".bin", Pattern(20000 + i, i));
    total += 20000 + i;
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    counted = 0;
    const size_t before = publish.Nginx.Requests("PUT ").size();
    const TPublishRun run = publish.Publish(tree);
    EXPECT_EQ(run.Uploaded, Files);
    for (const auto& [name, content] : tree.Files)
      EXPECT_EQ(publish.ReadRemote(name), content) << name;
    const std::vector<std::string> all = publish.Nginx.Requests("PUT ");
    const std::vector<std::string> puts(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Only uploads that started before the server's first answer met its refusal, each without its
    // body: every byte is sent and counted once.
    const auto refused = std::count_if(puts.begin(), puts.end(),
                                       [](const std::string& line) { return line.ends_with(" 401"); });
    EXPECT_LE(refused, publish.Uploader.MaxStartedItems());
    EXPECT_EQ(static_cast<int>(puts.size()), Files + refused);
    EXPECT_EQ(counted, total);
  }
}

// The destination's lock over WebDAV: made by MKCOL and PUT, refusing a second run while it is fresh.
TEST(PublishDavLock, ARunThatDeletesIsRefusedWhileAnotherRunHoldsTheDestination) {
  TDavPublish publish("/site/");
  const fs::path other = publish.Remote(".vxpublish/lock.otherhost.4711");
  WriteRemote(other, "host otherhost\nprocess 4711\n");
  WriteRemote(publish.Remote("old.txt"), "extraneous");
  TLocalTree tree;
  tree.File("a.txt", "a");
  publish.Uploader.SetPublishDelete(true);
  TPublishRun run = publish.Publish(tree);
  EXPECT_TRUE(publish.Uploader.PublishLockRefused());
  EXPECT_EQ(publish.Nginx.Count("PUT /site/a.txt"), 0);
  EXPECT_TRUE(fs::exists(publish.Remote("old.txt")));

  SetMTime(other.string(), time(nullptr) - 2 * 3600);
  run = publish.Publish(tree);
  EXPECT_FALSE(publish.Uploader.PublishLockRefused());
  EXPECT_EQ(run.Uploaded, 1);
  EXPECT_EQ(run.Deleted, std::vector<std::string>{"old.txt"});
  EXPECT_EQ(publish.Nginx.Count("PUT /site/.vxpublish/"), 1); // this run's lock
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(publish.Remote(RunLockPath())));
}

} // namespace
