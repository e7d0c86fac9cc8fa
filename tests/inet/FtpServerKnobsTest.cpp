// The FTP fixture's listing and time-setting knobs, seen through a bare control connection (the engine
// lists nothing yet), with what the server lists read back by the listing parser.

#include "inet/vxFtpListing.h"
#include "tests/servers/FtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace {

// A file descriptor that closes itself.
class TSocket {
public:
  // Connects to the loopback address, with port and address in network byte order. Close-on-exec
  // keeps the descriptor out of programs the test process may start.
  explicit TSocket(uint16_t port) : Fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (Fd_ < 0) throw std::runtime_error("socket");
    const timeval limit{10, 0}; // a stuck server fails the test instead of hanging it
    ::setsockopt(Fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect");
  }
  ~TSocket() { ::close(Fd_); }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  void Send(const std::string& text) const {
    // MSG_NOSIGNAL turns a closed connection into an error here; without it SIGPIPE would end the
    // test process. A send that takes only part of the text counts as a failure too.
    if (::send(Fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("send");
  }
  // One byte at a time is plenty for a few replies and never reads past one.
  bool ReadByte(char& c) const { return ::recv(Fd_, &c, 1, 0) == 1; }
  // Ends when the peer closes, but also on an error or after ten silent seconds, so it suits a
  // data connection, where closing marks the end of the data.
  std::string ReadAll() const {
    std::string text;
    for (char c; ReadByte(c);)
      text += c;
    return text;
  }

private:
  int Fd_;
};

// A logged-in control connection that sends one command at a time and returns the whole reply.
class TFtpControl {
public:
  explicit TFtpControl(const TvxFtpServer& server) : Control_(server.Port()) {
    // Takes the greeting. Left unread, it would be returned as the reply to USER, and each later
    // command would get the reply of the one before.
    Reply();
    Command("USER " + server.User());
    if (Command("PASS " + server.Password()).rfind("230", 0) != 0) throw std::runtime_error("login");
  }

  std::string Command(const std::string& line) {
    Control_.Send(line + "\r\n");
    return Reply();
  }

  // A LIST or MLSD over an extended passive data connection; the data as sent.
  std::string Listing(const std::string& line) {
    const std::string epsv = Command("EPSV");
    // The reply ends in something like (|||50123|). The number starts three characters after the
    // first bar, and stoi stops at the closing bar: 50123.
    const size_t bars = epsv.find("|||");
    if (bars == std::string::npos) throw std::runtime_error("EPSV: " + epsv);
    const TSocket data(static_cast<uint16_t>(std::stoi(epsv.substr(bars + 3))));
    const std::string opening = Command(line);
    // A refusal is the only reply there is: reading another one would wait until the time-out.
    if (opening.rfind("150", 0) != 0 && opening.rfind("125", 0) != 0) return "";
    const std::string text = data.ReadAll();
    // Must be read, or the next command would take it for its own reply.
    Reply(); // 226
    return text;
  }

private:
  // Lines up to the one that starts with the code and a blank.
  std::string Reply() {
    std::string reply, line;
    for (char c; Control_.ReadByte(c);) {
      line += c;
      if (c != '\n') continue;
      // Added before the test below, so the first line is compared with its own code and a
      // one-line reply ends at once. In "211-Features", " MLST", "211 End" only the last has both
      // the code and the blank.
      reply += line;
      if (line.size() >= 4 && line[3] == ' ' && reply.compare(0, 3, line, 0, 3) == 0) return reply;
      line.clear();
    }
    throw std::runtime_error("no reply");
  }

  TSocket Control_;
};

int64_t NowUtc() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t LocalMTime(const TvxFtpServer& server, const std::string& path) {
  // Zeroed, so a path that does not exist gives time 0.
  struct stat st {};
  ::stat(server.LocalPath(path).c_str(), &st);
  return st.st_mtime;
}

// Names a listing must carry through unchanged.
const std::string Names[] = {"plain.txt", "with spaces.txt", "\xC3\xBC \xE6\x97\xA5.txt", "#1 100%.txt"};

// Expects what WriteTree wrote. Further entries are allowed; a missing name, an unread line or a
// wrong kind or size is not.
void ExpectListedTree(const TvxFtpListing& listing, const std::string& what) {
  EXPECT_TRUE(listing.Complete()) << what << ": "
                                  << (listing.Unreadable.empty() ? "" : listing.Unreadable[0]);
  for (const std::string& name : Names) {
    bool found = false;
    for (const TvxRemoteEntry& entry : listing.Entries)
      if (entry.Name == name) {
        found = true;
        EXPECT_EQ(entry.Kind, ekFile) << what << " " << name;
        // Each file holds its own name, so its size is the name's length in bytes: 9 for
        // plain.txt.
        EXPECT_EQ(entry.Size, static_cast<int64_t>(name.size())) << what << " " << name;
      }
    EXPECT_TRUE(found) << what << " " << name;
  }
  bool dir = false;
  for (const TvxRemoteEntry& entry : listing.Entries)
    dir = dir || (entry.Name == "sub dir" && entry.Kind == ekDir);
  EXPECT_TRUE(dir) << what;
}

void WriteTree(const TvxFtpServer& server) {
  for (const std::string& name : Names)
    server.WriteFile("/site/" + name, name);
  server.MakeDir("/site/sub dir");
}

} // namespace

TEST(FtpServerKnobs, FeaturesFollowTheKnobs) {
  const struct {
    const char* What;
    TvxFtpServerOptions Options;
    bool Mlst, Mfmt;
  } cases[] = {
      {"stock", {}, true, true},
      {"no MLST/MLSD",
       [] {
         TvxFtpServerOptions o;
         o.NoMlst = true;
         return o;
       }(),
       false, true},
      {"no MFMT",
       [] {
         TvxFtpServerOptions o;
         o.NoMfmt = true;
         return o;
       }(),
       true, false},
  };
  for (const auto& c : cases) {
    const TvxFtpServer server(c.Options);
    server.WriteFile("/a.txt", "a");
    TFtpControl ftp(server);
    const std::string feat = ftp.Command("FEAT");
    // A feature line starts with a blank. MLST is followed by its facts, hence the second blank;
    // MFMT stands alone.
    EXPECT_EQ(feat.find(" MLST ") != std::string::npos, c.Mlst) << c.What << feat;
    EXPECT_EQ(feat.find(" MFMT") != std::string::npos, c.Mfmt) << c.What << feat;
    // No data connection is prepared, so no listing can come either way; what counts is only
    // whether the answer is 500, command unknown.
    EXPECT_EQ(ftp.Command("MLSD /").rfind("500", 0) == 0, !c.Mlst) << c.What;
    EXPECT_EQ(ftp.Command("MFMT 20200102030405 /a.txt").rfind("213", 0) == 0, c.Mfmt) << c.What;
    // SITE UTIME exists only when asked for.
    EXPECT_EQ(ftp.Command("SITE UTIME 20200102030405 /a.txt").substr(0, 3), "500") << c.What;
  }
}

TEST(FtpServerKnobs, SiteUtimeSetsTheModificationTimeInBothForms) {
  TvxFtpServerOptions options;
  options.SiteUtime = true;
  options.NoMfmt = true;
  const TvxFtpServer server(options);
  server.WriteFile("/dir/a b.txt", "x");
  TFtpControl ftp(server);
  EXPECT_EQ(ftp.Command("SITE UTIME 20200102030405 /dir/a b.txt").substr(0, 3), "200");
  EXPECT_EQ(LocalMTime(server, "/dir/a b.txt"), 1577934245); // 2020-01-02 03:04:05 UTC
  // Here the path comes first and holds a blank itself, so the three times and the UTC have to be
  // told from it at the end of the line.
  EXPECT_EQ(
      ftp.Command("SITE UTIME /dir/a b.txt 20210102030405 20210102030406 20210102030405 UTC").substr(0, 3),
      "200");
  EXPECT_EQ(LocalMTime(server, "/dir/a b.txt"), 1609556646); // the middle one: 2021-01-02 03:04:06 UTC
  // Three failures: a time too short is a 501, a missing file and a path above the root are both
  // 550.
  EXPECT_EQ(ftp.Command("SITE UTIME 2020 /dir/a b.txt").substr(0, 3), "501");
  EXPECT_EQ(ftp.Command("SITE UTIME 20200102030405 /dir/missing.txt").substr(0, 3), "550");
  EXPECT_EQ(ftp.Command("SITE UTIME 20200102030405 /../outside").substr(0, 3), "550");
}

TEST(FtpServerKnobs, ListingsInEachLayoutReadBack) {
  for (const TvxFtpListStyle style : {lsUnix, lsDos}) {
    TvxFtpServerOptions options;
    options.ListStyle = style;
    const TvxFtpServer server(options);
    WriteTree(server);
    TFtpControl ftp(server);
    const std::string what = style == lsDos ? "dos" : "unix";
    const std::string list = ftp.Listing("LIST /site");
    // The parser tells the layouts apart by itself and would accept either, so this line is what
    // proves that the option took effect.
    EXPECT_EQ(list.find("<DIR>") != std::string::npos, style == lsDos) << list;
    ExpectListedTree(ParseFtpListing(list, lfList, NowUtc()), what + " LIST");
    ExpectListedTree(ParseFtpListing(ftp.Listing("MLSD /site"), lfMlsd, NowUtc()), what + " MLSD");
  }
}

TEST(FtpServerKnobs, ListedTimesMatchTheFileTimes) {
  const TvxFtpServer server;
  server.WriteFile("/old.txt", "o");
  server.WriteFile("/new.txt", "n");
  const auto set = [&](const char* name, int64_t seconds) {
    // The file clock may count from another epoch than the system clock, hence the conversion.
    const auto time = std::filesystem::file_time_type::clock::from_sys(
        std::chrono::sys_seconds{std::chrono::seconds{seconds}});
    std::filesystem::last_write_time(server.LocalPath(name), time);
  };
  const int64_t now = NowUtc();
  const int64_t recent = now - 3 * 86400 - 37; // a time column: to the minute
  set("/new.txt", recent);
  set("/old.txt", 1577934245); // a year column: to the day
  TFtpControl ftp(server);
  const TvxFtpListing listing = ParseFtpListing(ftp.Listing("LIST /"), lfList, now);
  ASSERT_EQ(listing.Entries.size(), 2u);
  for (const TvxRemoteEntry& entry : listing.Entries) {
    const int64_t actual = entry.Name == "new.txt" ? recent : 1577934245;
    // A listed time is rounded down, never up, and by less than its precision: 03:04:05 listed as
    // a bare date is 11045 seconds off, under 86400.
    EXPECT_LE(entry.MTime, actual) << entry.Name;
    EXPECT_LT(actual - entry.MTime, entry.Precision) << entry.Name;
    EXPECT_EQ(entry.Precision, entry.Name == "new.txt" ? 60 : 86400) << entry.Name;
  }
}
