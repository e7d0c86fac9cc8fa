// The engine's operations for publishing runs that compare the two sides: folder listings in each
// layout the server can send, setting a file's time, renaming, deleting; refusals carry the server's reply.

#include "inet/FtpTestSupport.h"
#include "inet/vxFtpListing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace {

struct TLayout {
  const char* Name;
  bool NoMlst;
  TvxFtpListStyle Style;
  bool NoStatListing;
  bool MachineReadable;
  // Over the three listings below: STAT and LIST commands the server saw (the first of each form asks with
  // "-a", which pyftpdlib takes for part of the name and refuses, and is asked again without it).
  int Stats;
  int Lists;
};

class FtpListFolder : public ::testing::TestWithParam<TLayout> {};

TEST_P(FtpListFolder, ReadsAwkwardNamesSizesAndKindsAndTellsAMissingFolder) {
  TvxFtpServerOptions options;
  options.NoMlst = GetParam().NoMlst;
  options.ListStyle = GetParam().Style;
  options.NoStatListing = GetParam().NoStatListing;
  TvxFtpServer server(options);
  server.WriteFile("/d/a b.txt", "12345");
  server.WriteFile("/d/\xC3\xBC #1%.txt", "xy");
  server.MakeDir("/d/sub dir");
  TFtpHandle session(OpenTestSession());
  TFtpHandle connect(ConnectTo(session, server));
  ASSERT_TRUE(connect.Get());

  std::string text;
  bool mlsd = !GetParam().MachineReadable;
  ASSERT_TRUE(FtpListFolderA(connect, "/d", &text, &mlsd)) << GetLastError();
  EXPECT_EQ(mlsd, GetParam().MachineReadable);
  const TvxFtpListing listing =
      ParseFtpListing(text, mlsd ? lfMlsd : lfList, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_TRUE(listing.Complete()) << text;
  std::map<std::string, TvxRemoteEntry> byName;
  for (const TvxRemoteEntry& entry : listing.Entries)
    byName[entry.Name] = entry;
  ASSERT_EQ(byName.size(), 3u) << text;
  EXPECT_EQ(byName["a b.txt"].Size, 5);
  EXPECT_EQ(byName["\xC3\xBC #1%.txt"].Size, 2);
  EXPECT_EQ(byName["sub dir"].Kind, ekDir);
  EXPECT_TRUE(byName["a b.txt"].HasTime());

  EXPECT_FALSE(FtpListFolderA(connect, "/missing", &text, &mlsd));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.empty());
  // The connection is still good for the next call.
  EXPECT_TRUE(FtpListFolderA(connect, "/d/sub dir", &text, &mlsd));
  EXPECT_TRUE(text.empty()) << text;

  // Without MLSD a folder comes by STAT over the control connection; the missing and the empty folder
  // are told apart by LIST, and a server without STAT listings is asked once.
  EXPECT_EQ(server.WaitForCount("CMD STAT", GetParam().Stats), GetParam().Stats);
  EXPECT_EQ(server.WaitForCount("CMD LIST", GetParam().Lists), GetParam().Lists);
  EXPECT_EQ(server.Count("CMD MLSD"), GetParam().MachineReadable ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FtpListFolder,
                         ::testing::Values(TLayout{"Mlsd", false, lsUnix, false, true, 0, 0},
                                           TLayout{"ListUnix", true, lsUnix, false, false, 4, 2},
                                           TLayout{"ListDos", true, lsDos, false, false, 4, 2},
                                           TLayout{"ListWithoutStat", true, lsUnix, true, false, 2, 4}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(FtpListFolderByStat, AFolderTooLongForTheControlConnectionComesByLISTAndSoDoTheNextOnes) {
  TvxFtpServerOptions options;
  options.NoMlst = true;
  TvxFtpServer server(options);
  // Some 400 KB of listing: more than the client takes as one reply.
  const std::string stem(100, 'n');
  constexpr int count = 2500;
  for (int i = 0; i < count; ++i)
    server.WriteFile("/big/" + stem + std::to_string(i), "");
  server.WriteFile("/small/a.txt", "a");
  TFtpHandle session(OpenTestSession());
  TFtpHandle connect(ConnectTo(session, server));
  ASSERT_TRUE(connect.Get());

  std::string text;
  bool mlsd = true;
  ASSERT_TRUE(FtpListFolderA(connect, "/big", &text, &mlsd)) << GetLastError();
  EXPECT_EQ(ParseFtpListing(text, lfList, static_cast<int64_t>(std::time(nullptr))).Entries.size(),
            size_t{count});
  ASSERT_TRUE(FtpListFolderA(connect, "/small", &text, &mlsd)) << GetLastError();
  EXPECT_NE(text.find("a.txt"), std::string::npos) << text;
  // One STAT too long for the control connection and one LIST for each folder, besides one of each
  // with "-a", which pyftpdlib refuses.
  EXPECT_EQ(server.WaitForCount("CMD LIST", 3), 3);
  EXPECT_EQ(server.Count("CMD STAT"), 2);
}

TEST(FtpListFolderBounds, AListingThatNeverEndsFailsAtTheCapWithAClearError) {
  for (const bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    TvxFtpServerOptions options;
    options.EndlessListing = true;
    options.NoMlst = !mlsd;
    options.NoStatListing = true;
    TvxFtpServer server(options);
    TFtpHandle session(OpenTestSession());
    TFtpHandle connect(ConnectTo(session, server));
    ASSERT_TRUE(connect.Get());
    std::string text;
    bool machineReadable = false;
    EXPECT_FALSE(FtpListFolderA(connect, "/", &text, &machineReadable));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_NE(LastResponseText().find("longer than 64 MiB"), std::string::npos) << LastResponseText();
    EXPECT_TRUE(text.empty());
  }
}

struct TTimeCase {
  const char* Name;
  bool NoMfmt;
  bool SiteUtime;
  bool Settable;
};

class FtpSetFileTime : public ::testing::TestWithParam<TTimeCase> {};

TEST_P(FtpSetFileTime, SetsTheTimeWhereOfferedAndSaysSoWhereNot) {
  TvxFtpServerOptions options;
  options.NoMfmt = GetParam().NoMfmt;
  options.SiteUtime = GetParam().SiteUtime;
  TvxFtpServer server(options);
  server.WriteFile("/f.txt", "data");
  TFtpHandle session(OpenTestSession());
  TFtpHandle connect(ConnectTo(session, server));
  ASSERT_TRUE(connect.Get());

  constexpr int64_t when = 1700000000; // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(FtpSetFileTimeA(connect, "/", -1), GetParam().Settable);
  EXPECT_EQ(FtpSetFileTimeA(connect, "/f.txt", when), GetParam().Settable);
  struct stat st {};
  ASSERT_EQ(stat(server.LocalPath("/f.txt").c_str(), &st), 0);
  if (GetParam().Settable) {
    EXPECT_EQ(st.st_mtime, when);
  } else {
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_NE(st.st_mtime, when);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpSetFileTime,
                         ::testing::Values(TTimeCase{"Mfmt", false, false, true},
                                           TTimeCase{"SiteUtime", true, true, true},
                                           TTimeCase{"Neither", true, false, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct FtpPublishOps : ::testing::Test {
  TvxFtpServer Server;
  TFtpHandle Session{OpenTestSession()};
};

TEST_F(FtpPublishOps, RenameReplacesTheTargetAndRefusalsCarryTheReply) {
  Server.WriteFile("/d/.a.txt.vxpart", "new");
  Server.WriteFile("/d/a.txt", "old");
  TFtpHandle connect(ConnectTo(Session, Server));
  ASSERT_TRUE(connect.Get());

  ASSERT_TRUE(FtpRenameFileA(connect, "/d/.a.txt.vxpart", "/d/a.txt")) << LastResponseText();
  EXPECT_EQ(Server.ReadFile("/d/a.txt"), "new");
  EXPECT_FALSE(Server.Exists("/d/.a.txt.vxpart"));

  EXPECT_FALSE(FtpRenameFileA(connect, "/d/gone.txt", "/d/b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponseText().substr(0, 3), "550");

  // A folder that is not empty stays, with the server's reason; once empty it goes.
  EXPECT_FALSE(FtpRemoveDirectoryA(connect, "/d"));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_FALSE(LastResponseText().empty());
  EXPECT_TRUE(FtpDeleteFileA(connect, "/d/a.txt"));
  EXPECT_TRUE(FtpRemoveDirectoryA(connect, "/d"));
  EXPECT_FALSE(Server.Exists("/d"));
}

TEST_F(FtpPublishOps, APathWithALineBreakIsRefusedBeforeAnythingIsSent) {
  Server.WriteFile("/keep.txt", "k");
  TFtpHandle connect(ConnectTo(Session, Server));
  ASSERT_TRUE(connect.Get());
  const char* sneaky = "/x\r\nDELE /keep.txt";
  std::string text;
  bool mlsd = false;
  EXPECT_FALSE(FtpRenameFileA(connect, sneaky, "/y"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(FtpRenameFileA(connect, "/y", sneaky));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(FtpListFolderA(connect, sneaky, &text, &mlsd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(FtpSetFileTimeA(connect, sneaky, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Server.Exists("/keep.txt"));
  EXPECT_EQ(Server.Count("CMD DELE"), 0);
}

} // namespace

namespace {

TEST(FtpFileHash, GivesTheServersHashWhereOfferedAndSaysSoWhereNot) {
  const struct {
    bool Offered;
    bool TwoLines; // the digest on the reply's last line
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const auto [offered, twoLines] : cases) {
    SCOPED_TRACE(twoLines ? "two lines" : offered ? "one line" : "not offered");
    TvxFtpServerOptions options;
    options.Hash = offered;
    options.HashTwoLines = twoLines;
    TvxFtpServer server(options);
    server.WriteFile("/f.txt", "hello");
    TFtpHandle session(OpenTestSession());
    TFtpHandle connect(ConnectTo(session, server));
    ASSERT_TRUE(connect.Get());
    std::string hash;
    EXPECT_EQ(FtpGetFileHashA(connect, "/f.txt", &hash), offered);
    if (offered) {
      EXPECT_EQ(hash, "SHA-256 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
      EXPECT_FALSE(FtpGetFileHashA(connect, "/missing.txt", &hash));
      EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
  }
}

} // namespace
