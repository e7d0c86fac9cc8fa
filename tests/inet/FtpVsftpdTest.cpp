// The engine against vsftpd without TLS and without chroot: where paths land on a server that does not
// confine the account to its folder (a relative path starts at the login folder, in every command, also
// after a probe that entered another folder; an absolute path is taken as it is), how it sets a file's
// time, and that its listings show hidden names.

#include "inet/FtpTestSupport.h"
#include "inet/vxFtpListing.h"
#include "servers/TlsFtpServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

class FtpOnVsftpd : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = TvxTlsFtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TvxTlsFtpServerOptions options;
    options.Tls = false;
    options.Chroot = false;
    Server = std::make_unique<TvxTlsFtpServer>(options);
    Session = OpenTestSession();
    Connect = InternetConnectA(Session, "127.0.0.1", Server->Port(), Server->User().c_str(),
                               Server->Password().c_str(), INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1);
    ASSERT_TRUE(Connect.Get()) << GetLastError() << " " << LastResponseText();
  }
  std::string Local(const std::string& relative) const { return Server->Root() + "/" + relative; }
  bool Lists(const std::string& folder, const std::string& name) {
    std::string text;
    bool mlsd = false;
    if (!FtpListFolderA(Connect, folder.c_str(), &text, &mlsd)) return false;
    for (const TvxRemoteEntry& entry :
         ParseFtpListing(text, mlsd ? lfMlsd : lfList, std::time(nullptr)).Entries)
      if (entry.Name == name) return true;
    return false;
  }

  std::unique_ptr<TvxTlsFtpServer> Server;
  TFtpHandle Session;
  TFtpHandle Connect;
};

TEST_F(FtpOnVsftpd, RelativePathsStartAtTheLoginFolderInEveryCommand) {
  namespace fs = std::filesystem;
  fs::create_directories(Local("www"));
  fs::permissions(Local("www"), fs::perms::all);
  // vsftpd has no MLST: a folder is probed by entering it, which moves the server's working folder.
  WIN32_FIND_DATAA data{};
  TFtpHandle find(FtpFindFirstFileA(Connect, "www", &data, 0, 1));
  ASSERT_TRUE(find.Get()) << GetLastError();
  EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);

  ASSERT_TRUE(FtpCreateDirectoryA(Connect, "www/sub")) << LastResponseText();
  EXPECT_TRUE(fs::is_directory(Local("www/sub")));
  ASSERT_TRUE(UploadFile(Connect, "www/sub/a.txt", "abc")) << LastResponseText();
  EXPECT_EQ(vxReadTextFile(Local("www/sub/a.txt")), "abc");
  EXPECT_TRUE(Lists("www/sub", "a.txt"));
  EXPECT_TRUE(Lists("", "www")); // "" is the login folder itself
  ASSERT_TRUE(FtpRenameFileA(Connect, "www/sub/a.txt", "www/sub/b.txt")) << LastResponseText();
  EXPECT_TRUE(fs::exists(Local("www/sub/b.txt")));
  // vsftpd sets no times: what matters is that it looked for the file where it is.
  ASSERT_TRUE(FtpFindFirstFileA(Connect, "www/sub/b.txt", &data, 0, 1)) << LastResponseText();
  EXPECT_EQ(data.nFileSizeLow, 3u);
  ASSERT_TRUE(FtpDeleteFileA(Connect, "www/sub/b.txt")) << LastResponseText();
  ASSERT_TRUE(FtpRemoveDirectoryA(Connect, "www/sub")) << LastResponseText();
  EXPECT_FALSE(fs::exists(Local("www/sub")));
  // Nothing was made from the file system's root, where the account may not write anyway.
  EXPECT_FALSE(fs::exists("/www"));

  // The connection parked in the pool after a probe entered "www" still starts at the login folder.
  ASSERT_TRUE(FtpFindFirstFileA(Connect, "www", &data, 0, 1));
  Connect.Reset();
  Connect = InternetConnectA(Session, "127.0.0.1", Server->Port(), Server->User().c_str(),
                             Server->Password().c_str(), INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1);
  ASSERT_TRUE(Connect.Get());
  ASSERT_TRUE(UploadFile(Connect, "www/c.txt", "c")) << LastResponseText();
  EXPECT_EQ(vxReadTextFile(Local("www/c.txt")), "c");
  const std::string log = Server->Log();
  const size_t login = log.find("OK LOGIN");
  ASSERT_NE(login, std::string::npos) << log;
  EXPECT_EQ(log.find("OK LOGIN", login + 1), std::string::npos) << "the pool was not used: " << log;
}

TEST_F(FtpOnVsftpd, AnAbsolutePathIsTakenAsItIs) {
  const std::string absolute = Server->Root() + "/abs";
  ASSERT_TRUE(FtpCreateDirectoryA(Connect, absolute.c_str())) << LastResponseText();
  ASSERT_TRUE(UploadFile(Connect, absolute + "/f.txt", "x")) << LastResponseText();
  EXPECT_EQ(vxReadTextFile(Local("abs/f.txt")), "x");
  EXPECT_TRUE(Lists(absolute, "f.txt"));
  // The root of the file system, where the account cannot write.
  EXPECT_FALSE(UploadFile(Connect, "/vx-not-here.txt", "x"));
  EXPECT_FALSE(std::filesystem::exists("/vx-not-here.txt"));
}

TEST_F(FtpOnVsftpd, SetsAFilesTimeWithTheTwoArgumentMdtm) {
  ASSERT_TRUE(UploadFile(Connect, "t.txt", "t"));
  constexpr int64_t when = 1700000000; // 2023-11-14 22:13:20 UTC
  EXPECT_TRUE(FtpSetFileTimeA(Connect, "/", -1)) << GetLastError() << " " << LastResponseText();
  ASSERT_TRUE(FtpSetFileTimeA(Connect, "t.txt", when)) << GetLastError() << " " << LastResponseText();
  struct stat st {};
  ASSERT_EQ(stat(Local("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, when);
}

TEST_F(FtpOnVsftpd, ListingsShowHiddenNamesAlsoInFoldersNamedLikePatterns) {
  // vsftpd shows dot names only when asked; a folder named like a pattern is listed by LIST, not STAT.
  for (const std::string folder : {"plain", "we*ird?[1]{x}"}) {
    SCOPED_TRACE(folder);
    std::filesystem::create_directories(Local(folder));
    std::ofstream(Local(folder + "/.htaccess")) << "deny";
    std::ofstream(Local(folder + "/a.txt")) << "a";
    EXPECT_TRUE(Lists(folder, ".htaccess"));
    EXPECT_TRUE(Lists(folder, "a.txt"));
  }
}

} // namespace
