// SFTP against OpenSSH's sshd: login by password or key, the host key checked against a known hosts file
// (unknown and changed keys refused, accept-new appending), streamed uploads that arrive identical, folder
// creation and entry sizes, listing, renaming over a file, deleting, removing folders and setting times,
// refusals reported before any data, and a blocked call ended by a close.
#include <gtest/gtest.h>

#include "inet/vxFtpListing.h"
#include "inet/vxInetSftp.h"
#include "servers/SshServer.h"
#include "tests/inet/SecureTestSupport.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace {

// Each test gets its own sshd and folder, with a known hosts file that already lists the server's
// key. A test opens a Session, which carries the key file and host key policy, and passes it to
// Connect, which logs in. Members are destroyed in reverse order, so the server object goes before
// the folder.
class Sftp : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so Server() is never called while
    // Server_ is still null.
    if (const std::string why = TvxSshServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Server_ = std::make_unique<TvxSshServer>();
    KnownHosts_ = Folder_.Path() + "/known_hosts";
    // The temporary stream is closed at the end of the statement, so the line is on disk before
    // any connect reads the file.
    std::ofstream(KnownHosts_) << Server_->KnownHostsLine() << "\n";
  }

  const TvxSshServer& Server() const { return *Server_; }

  // A session that checks host keys against `knownHosts` (the test's file unless told otherwise).
  HINTERNET Session(const std::string& keyFile = "", uint32_t policy = SSH_HOST_KEY_STRICT,
                    const std::string* knownHosts = nullptr) const {
    // The options go on the session before any connect is made from it, because the host key and
    // the login are checked during the connect.
    HINTERNET session = OpenTestSession();
    SetTextOption(session, INTERNET_OPTION_SSH_KNOWN_HOSTS, knownHosts ? *knownHosts : KnownHosts_);
    // With no key file the option stays unset rather than being set to an empty text.
    if (!keyFile.empty()) SetTextOption(session, INTERNET_OPTION_SSH_PRIVATE_KEY, keyFile);
    SetNumberOption(session, INTERNET_OPTION_SSH_HOST_KEY_POLICY, policy);
    return session;
  }

  // Unlike an HTTP connect, this one talks to the server: a refused login or host key shows here
  // as a 0 handle, with the reason in the last error.
  HINTERNET Connect(HINTERNET session, const std::string& password) const {
    return InternetConnectA(session, "127.0.0.1", Server().Port(), Server().User().c_str(), password.c_str(),
                            INTERNET_SERVICE_SFTP, 0, 1);
  }

  TTestFolder Folder_;
  std::string KnownHosts_;

private:
  std::unique_ptr<TvxSshServer> Server_;
};

} // namespace

TEST_F(Sftp, UploadArrivesIdenticalWithPasswordOrKeyLogin) {
  struct Row {
    const char* Name;
    bool ByKey;
  } rows[] = {{"password", false}, {"key", true}};
  // 300 * 1024 + 17 is 307217 bytes, an odd size, so an upload in even-sized blocks has to end
  // with a shorter one.
  const std::string content = TestPattern(300 * 1024 + 17);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TFtpHandle session(Session(row.ByKey ? Server().ClientKeyFile() : ""));
    // Key rows pass an empty password, so a login that succeeds can only have come from the key.
    TFtpHandle connect(Connect(session, row.ByKey ? "" : Server().Password()));
    ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText() << Server().Log();
    // Both rows use the same server, so each makes a folder named after itself; a shared name
    // would make the second creation fail.
    const std::string dir = Server().RemotePath(row.Name);
    ASSERT_TRUE(SftpCreateDirectoryA(connect, dir.c_str())) << GetLastError() << " " << LastResponseText();
    // Two files on one connect, the second in a name that needs escaping in a URL.
    for (const std::string name : {"/a.bin", "/b c%41.bin"}) {
      HINTERNET file =
          SftpOpenFileA(connect, (dir + name).c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
      ASSERT_NE(file, 0u) << GetLastError() << " " << LastResponseText();
      ASSERT_TRUE(WriteAndClose(file, content)) << GetLastError() << " " << LastResponseText();
      // ReadFile takes a path relative to the server's folder, while the Sftp calls take the full
      // RemotePath. If "%41" were decoded on the way, the file would be stored as "b cA.bin" and
      // this read would not find the content.
      EXPECT_EQ(Server().ReadFile(std::string(row.Name) + name), content);
    }
    WIN32_FIND_DATAA data;
    TFtpHandle find(SftpFindFirstFileA(connect, (dir + "/b c%41.bin").c_str(), &data, 0, 1));
    ASSERT_NE(find.Get(), 0u) << GetLastError() << " " << LastResponseText();
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // The low half is enough, as 307217 fits in 32 bits.
    EXPECT_EQ(data.nFileSizeLow, content.size());
    // The search handle reported its one entry: there are no more, as for FTP.
    WIN32_FIND_DATAA next;
    EXPECT_FALSE(InternetFindNextFileA(find, &next));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    TFtpHandle folder(SftpFindFirstFileA(connect, dir.c_str(), &data, 0, 1));
    ASSERT_NE(folder.Get(), 0u) << GetLastError();
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    // A missing entry has its own error code, so callers can tell "not there" from a refusal by
    // the server, which gives ERROR_INTERNET_EXTENDED_ERROR.
    EXPECT_EQ(SftpFindFirstFileA(connect, (dir + "/missing").c_str(), &data, 0, 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(Sftp, WrongPasswordOrUnknownKeyIsRefusedAtTheConnect) {
  {
    TFtpHandle session(Session());
    EXPECT_EQ(Connect(session, "not-the-password"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);
  }
  // The stranger key is offered with an empty password, so nothing else can let the login through.
  // A refused key is reported with the same code as a wrong password.
  TFtpHandle session(Session(Server().StrangerKeyFile()));
  EXPECT_EQ(Connect(session, ""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);
}

// Three connects share one known hosts file: a strict one is refused, accept-new passes and adds
// the key, and a second strict one passes because of that addition.
TEST_F(Sftp, UnknownHostKeyIsRefusedWithItsFingerprintUnlessAcceptNewAddsIt) {
  const std::string fresh = Folder_.Path() + "/fresh_known_hosts";
  // Creates the file empty, so the case tested is a host without an entry rather than a missing
  // file.
  std::ofstream(fresh) << "";
  {
    TFtpHandle session(Session("", SSH_HOST_KEY_STRICT, &fresh));
    EXPECT_EQ(Connect(session, Server().Password()), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN);
    // The response text must carry the fingerprint, so that a user can compare it before deciding
    // to accept the key.
    EXPECT_NE(LastResponseText().find(Server().HostKeyFingerprint()), std::string::npos)
        << LastResponseText() << " / " << Server().HostKeyFingerprint();
  }
  {
    TFtpHandle session(Session("", SSH_HOST_KEY_ACCEPT_NEW, &fresh));
    TFtpHandle connect(Connect(session, Server().Password()));
    EXPECT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText();
  }
  // The key is now listed, under the server's port: a strict check passes.
  TFtpHandle session(Session("", SSH_HOST_KEY_STRICT, &fresh));
  TFtpHandle connect(Connect(session, Server().Password()));
  EXPECT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText() << "\n"
                               << vxReadTextFile(fresh);
}

TEST_F(Sftp, ChangedHostKeyIsRefusedEvenWithAcceptNew) {
  const std::string changed = Folder_.Path() + "/changed_known_hosts";
  std::ofstream(changed) << Server().ChangedKnownHostsLine() << "\n";
  // Accept-new covers only a host that has no entry yet. An entry with a different key must stop
  // the connect under both policies.
  for (uint32_t policy : {SSH_HOST_KEY_STRICT, SSH_HOST_KEY_ACCEPT_NEW}) {
    TFtpHandle session(Session("", policy, &changed));
    EXPECT_EQ(Connect(session, Server().Password()), 0u) << "policy " << policy;
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_SSH_HOST_KEY_CHANGED);
    EXPECT_NE(LastResponseText().find(Server().HostKeyFingerprint()), std::string::npos)
        << LastResponseText();
  }
  // Neither attempt may append or replace anything: the file still holds exactly the line written
  // above.
  EXPECT_EQ(vxReadTextFile(changed), Server().ChangedKnownHostsLine() + "\n");
}

TEST_F(Sftp, RefusalsAreReportedBeforeAnyData) {
  TFtpHandle session(Session());
  TFtpHandle connect(Connect(session, Server().Password()));
  ASSERT_NE(connect.Get(), 0u) << GetLastError();
  // A missing folder: the open fails, not a later write.
  EXPECT_EQ(SftpOpenFileA(connect, Server().RemotePath("no/such.txt").c_str(), GENERIC_WRITE, 0, 1), 0u);
  // The server's own refusal gives the extended error, with its wording in the last response text.
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_FALSE(LastResponseText().empty());
  // An existing folder cannot be made again; the connection goes on.
  EXPECT_FALSE(SftpCreateDirectoryA(connect, Server().Root().c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  // Uses the same connect after two refusals, which shows that neither of them ended the
  // connection.
  HINTERNET file = SftpOpenFileA(connect, Server().RemotePath("after.txt").c_str(), GENERIC_WRITE, 0, 1);
  ASSERT_NE(file, 0u) << GetLastError() << " " << LastResponseText();
  // Writing no bytes must still leave a file behind, which the next check looks for.
  EXPECT_TRUE(WriteAndClose(file, ""));
  EXPECT_TRUE(std::filesystem::exists(Server().RemotePath("after.txt")));
}

TEST_F(Sftp, ClosingTheHandleEndsAWriteBlockedOnAStalledServer) {
  TFtpHandle session(Session());
  TFtpHandle connect(Connect(session, Server().Password()));
  ASSERT_NE(connect.Get(), 0u) << GetLastError();
  // Kept as a raw handle because the helper below closes it; a TFtpHandle would close it a second
  // time.
  const HINTERNET file = SftpOpenFileA(connect, Server().RemotePath("big.bin").c_str(), GENERIC_WRITE, 0, 1);
  ASSERT_NE(file, 0u) << GetLastError();
  // Frozen only after the open, which needs an answer from the server. From here on nothing reads
  // the data, so the writes fill the buffers and then block.
  Server().Freeze();
  // The helper's own results, 0, 1 or a value above 100000, mean that no write was ended by the
  // close, and all of them fail the comparison below.
  const uint32_t error = ErrorOfAWriteBlockedUnderClose(file);
  // Thawed before the connect and session handles go out of scope, so that they are closed against
  // a running server.
  Server().Thaw();
  EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
}

TEST_F(Sftp, AStalledServerEndsTheLoginWithTheReceiveTimeOut) {
  Server().Freeze(); // the connection is accepted, but the server says nothing
  TFtpHandle session(Session());
  // In milliseconds. The 10 s bound below is loose on purpose: it only has to show that the login
  // does not hang.
  SetNumberOption(session, INTERNET_OPTION_RECEIVE_TIMEOUT, 1000);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect(session, Server().Password()), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The checks above are EXPECT rather than ASSERT, so a failing one still reaches this line and
  // the server does not stay frozen.
  Server().Thaw();
}

// The steps build on each other: two files are made and listed, one is renamed over the other, and
// the one left is dated and deleted before the folder can go.
TEST_F(Sftp, FolderOperationsHandleNamesWithSpaces) {
  TFtpHandle session(Session());
  TFtpHandle connect(Connect(session, Server().Password()));
  ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText() << Server().Log();
  const std::string dir = Server().RemotePath("d e");
  ASSERT_TRUE(SftpCreateDirectoryA(connect, dir.c_str())) << LastResponseText();
  for (const auto& [name, content] : {std::pair{"/a b.txt", "new content"}, std::pair{"/c.txt", "old"}}) {
    HINTERNET file = SftpOpenFileA(connect, (dir + name).c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
    ASSERT_NE(file, 0u) << LastResponseText();
    ASSERT_TRUE(WriteAndClose(file, content)) << LastResponseText();
  }

  std::string text;
  // Starts as true so that the false expected below must have been written by the call.
  bool machineReadable = true;
  ASSERT_TRUE(SftpListFolderA(connect, dir.c_str(), &text, &machineReadable)) << LastResponseText();
  EXPECT_FALSE(machineReadable);
  const TvxFtpListing listing = ParseFtpListing(text, lfList, time(nullptr));
  EXPECT_TRUE(listing.Complete()) << text;
  std::map<std::string, int64_t> sizes;
  for (const TvxRemoteEntry& entry : listing.Entries)
    sizes[entry.Name] = entry.Size;
  // Compares the whole map, so an extra entry such as "." fails as well as a missing one. The
  // sizes are the lengths of the contents: 11 for "new content", 3 for "old".
  EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"a b.txt", 11}, {"c.txt", 3}})) << text;

  // A rename onto an existing file replaces it; one from a missing name fails and keeps the target.
  ASSERT_TRUE(SftpRenameFileA(connect, (dir + "/a b.txt").c_str(), (dir + "/c.txt").c_str()))
      << LastResponseText();
  EXPECT_EQ(Server().ReadFile("d e/c.txt"), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir + "/a b.txt"));
  // The same rename again, now without a source. The target must survive, which rules out deleting
  // it before the rename is known to work.
  EXPECT_FALSE(SftpRenameFileA(connect, (dir + "/a b.txt").c_str(), (dir + "/c.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(Server().ReadFile("d e/c.txt"), "new content");

  // Whole seconds since 1970, as in st_mtime, so the two can be compared exactly. The time is read
  // straight from the file system, not through SFTP.
  const int64_t when = 1700000000;
  ASSERT_TRUE(SftpSetFileTimeA(connect, (dir + "/c.txt").c_str(), when)) << LastResponseText();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, when);

  // c.txt is still inside. Once it is deleted the folder is empty, since "a b.txt" was renamed
  // away earlier.
  EXPECT_FALSE(SftpRemoveDirectoryA(connect, dir.c_str())); // not empty yet
  ASSERT_TRUE(SftpDeleteFileA(connect, (dir + "/c.txt").c_str())) << LastResponseText();
  ASSERT_TRUE(SftpRemoveDirectoryA(connect, dir.c_str())) << LastResponseText();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(SftpListFolderA(connect, dir.c_str(), &text, &machineReadable));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Sftp, PathsWithLineBreaksAreRefusedBeforeAnyCommand) {
  TFtpHandle session(Session());
  TFtpHandle connect(Connect(session, Server().Password()));
  ASSERT_NE(connect.Get(), 0u) << GetLastError() << " " << LastResponseText();
  const std::string victim = Server().RemotePath("victim.txt");
  std::ofstream(victim) << "keep";
  // Sent as it stands, the part after the line break would begin a line of its own, "rm
  // victim.txt", in a command stream read line by line.
  const std::string bad = Server().RemotePath("x\r\nrm ") + "victim.txt";
  const std::string good = Server().RemotePath("y");
  std::string text;
  // A rename has two paths, so it appears twice, with the bad path as target and then as source.
  // The trace prints the index: 2 is the bad target, 3 the bad source.
  const std::function<bool()> calls[] = {
      [&] { return SftpDeleteFileA(connect, bad.c_str()); },
      [&] { return SftpRemoveDirectoryA(connect, bad.c_str()); },
      [&] { return SftpRenameFileA(connect, good.c_str(), bad.c_str()); },
      [&] { return SftpRenameFileA(connect, bad.c_str(), good.c_str()); },
      [&] { return SftpListFolderA(connect, bad.c_str(), &text, nullptr); },
      [&] { return SftpSetFileTimeA(connect, bad.c_str(), 0); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(calls[i]());
    // This code tells a local refusal from one by the server, which would give the extended error
    // instead.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(std::filesystem::exists(victim));
}
