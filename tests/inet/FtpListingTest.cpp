#include "inet/vxFtpListing.h"

#include "tests/inet/ListingTestSupport.h"

#include <gtest/gtest.h>

namespace {

struct TLineCase {
  const char* Line;
  TvxListingLineKind Kind;
  const char* Name = "";
  TvxRemoteEntryKind EntryKind = ekFile;
  int64_t Size = -1;
  int64_t MTime = 0;
  int32_t Precision = 0;
};

void ExpectEntry(const TLineCase& c, TvxListingLineKind kind, const TvxRemoteEntry& entry) {
  ASSERT_EQ(kind, c.Kind) << c.Line;
  if (kind != lkEntry) return;
  EXPECT_EQ(entry.Name, c.Name) << c.Line;
  EXPECT_EQ(entry.Kind, c.EntryKind) << c.Line;
  EXPECT_EQ(entry.Size, c.Size) << c.Line;
  EXPECT_EQ(entry.Precision, c.Precision) << c.Line;
  if (c.Precision > 0) {
    EXPECT_EQ(entry.MTime, c.MTime) << c.Line;
  }
}

template <size_t N, typename TParse> void ExpectLines(const TLineCase (&cases)[N], TParse parse) {
  for (const TLineCase& c : cases) {
    TvxRemoteEntry entry;
    ExpectEntry(c, parse(c.Line, entry), entry);
  }
}

const int64_t Now = Utc(2026, 12, 22, 11, 0);

TvxListingLineKind ReadListLine(std::string_view line, TvxRemoteEntry& entry) {
  return ParseListLine(line, Now, entry);
}

} // namespace

TEST(FtpListingMlsx, ReadsFactLines) {
  const int64_t t = Utc(2026, 12, 22, 10, 15);
  const TLineCase cases[] = {
      {"type=file;size=1234;modify=20261222101500; index.html", lkEntry, "index.html", ekFile, 1234, t, 1},
      {"Type=File;Size=5;Modify=20261222101500.123;UNIX.mode=0644; name with  spaces \r", lkEntry,
       "name with  spaces ", ekFile, 5, t, 1},
      {"type=file;size=7;modify=20261222101500;perm=adfrw; \xC3\xBC #1 100%.txt", lkEntry,
       "\xC3\xBC #1 100%.txt", ekFile, 7, t, 1},
      {"type=file;size=7;  two leading", lkEntry, " two leading", ekFile, 7}, // only one blank separates
      {"type=dir;sizd=4096;modify=20250101000000;unique=801U1; sub", lkEntry, "sub", ekDir, -1,
       Utc(2025, 1, 1), 1},
      {"type=OS.unix=slink:/srv/x;modify=20261222101500; latest", lkEntry, "latest", ekLink, -1, t, 1},
      {" type=file;size=3; /abs/path", lkEntry, "/abs/path", ekFile, 3}, // MLST's leading blank
      {"type=file;modify=20261222101500; no size", lkEntry, "no size", ekFile, -1, t, 1},
      {"type=cdir;modify=20261222101500; .", lkSkipped},
      {"type=pdir; ..", lkSkipped},
      {"type=OS.unix=chr-1/3; null", lkSkipped},
      {"", lkSkipped},
      {"type=file;size=3;modify=20261322101500; month 13", lkUnreadable},
      {"type=file;size=3;modify=20260231101500; 31 February", lkUnreadable},
      {"type=file;size=3;modify=2026122210; short time", lkUnreadable},
      {"type=file;size=abc; bad size", lkUnreadable},
      {"type=file;size=99999999999999999999; overflowing size", lkUnreadable},
      {"type=strange; unknown type", lkUnreadable},
      {"size=3; no type", lkUnreadable},
      {"type=file;size=3 no closing semicolon", lkUnreadable},
      {"type=file;size=3;", lkUnreadable},
      {"just a name", lkUnreadable},
  };
  ExpectLines(cases, [](std::string_view line, TvxRemoteEntry& entry) { return ParseMlsxLine(line, entry); });
}

TEST(FtpListingMlsx, KeepsTheUniqueFactAndTellsLinks) {
  TvxRemoteEntry entry;
  ASSERT_EQ(ParseMlsxLine("type=dir;UNIQUE=801g3F;modify=20261222101500; loop", entry), lkEntry);
  EXPECT_EQ(entry.Unique, "801g3F");
  ASSERT_EQ(ParseMlsxLine("type=OS.unix=symlink;unique=9; images", entry), lkEntry);
  EXPECT_EQ(entry.Kind, ekLink);
  ASSERT_EQ(ParseMlsxLine("type=file;size=1; plain", entry), lkEntry);
  EXPECT_EQ(entry.Unique, "");
}

TEST(FtpListingList, ReadsUnixLines) {
  const TLineCase cases[] = {
      {"-rw-r--r--   1 owner    group        1234 Dec 22 10:15 index.html", lkEntry, "index.html", ekFile,
       1234, Utc(2026, 12, 22, 10, 15), 60},
      // A server zone ahead of UTC may show a time up to a day after now: still this year.
      {"-rw-r--r--   1 owner    group           1 Dec 23 05:00 ahead", lkEntry, "ahead", ekFile, 1,
       Utc(2026, 12, 23, 5, 0), 60},
      {"-rw-r--r--   1 owner    group           1 Dec 30 10:15 last year", lkEntry, "last year", ekFile, 1,
       Utc(2025, 12, 30, 10, 15), 60},
      {"-rw-r--r--   1 owner    group           1 Jul  1 09:05 summer", lkEntry, "summer", ekFile, 1,
       Utc(2026, 7, 1, 9, 5), 60},
      {"drwxr-xr-x   2 owner    group        4096 Jan  3  2024 old dir", lkEntry, "old dir", ekDir, 4096,
       Utc(2024, 1, 3), 86400},
      {"lrwxrwxrwx   1 owner    group          11 Dec 22 10:15 latest -> release 1.2", lkEntry, "latest",
       ekLink, 11, Utc(2026, 12, 22, 10, 15), 60},
      {"-rw-r--r--   1 owner    group           5 Dec 22 10:15   two leading", lkEntry, "  two leading",
       ekFile, 5, Utc(2026, 12, 22, 10, 15), 60},
      {"-rw-r--r-- 1 1000 1000 5 Dec 22 10:15 numeric ids", lkEntry, "numeric ids", ekFile, 5,
       Utc(2026, 12, 22, 10, 15), 60},
      {"-rw-r--r-- 1 owner 5 Dec 22 10:15 no group", lkEntry, "no group", ekFile, 5,
       Utc(2026, 12, 22, 10, 15), 60},
      {"-rw-r--r--+ 1 owner group 5 Dec 22 10:15 acl", lkEntry, "acl", ekFile, 5, Utc(2026, 12, 22, 10, 15),
       60},
      {"-rw-r--r-- 1 Dec 12 5 Dec 22 10:15 owner Dec, group 12", lkEntry, "owner Dec, group 12", ekFile, 5,
       Utc(2026, 12, 22, 10, 15), 60},
      {"-rw-r--r-- 1 o g 5 Dec 22 10:15 Jan 22 10:15 dated name", lkEntry, "Jan 22 10:15 dated name", ekFile,
       5, Utc(2026, 12, 22, 10, 15), 60},
      {"-rw-r--r-- 1 o g 5 Dec 22 10:15 \xE6\x97\xA5\xE6\x9C\xAC #x %41.txt\r", lkEntry,
       "\xE6\x97\xA5\xE6\x9C\xAC #x %41.txt", ekFile, 5, Utc(2026, 12, 22, 10, 15), 60},
      {"total 12", lkSkipped},
      {"crw-rw-rw- 1 root root 1, 3 Dec 22 10:15 null", lkSkipped},
      {"brw-rw---- 1 root disk 8, 0 Dec 22 10:15 sda", lkSkipped},
      {"prw-r--r-- 1 o g 0 Dec 22 10:15 fifo", lkSkipped},
      {"drwxr-xr-x 2 o g 4096 Dec 22 10:15 .", lkSkipped},
      {"drwxr-xr-x 2 o g 4096 Dec 22 10:15 ..", lkSkipped},
      {"   ", lkSkipped},
      {"-rw-r--r-- 1 o g 5 Feb 30 10:15 30 February", lkUnreadable},
      {"-rw-r--r-- 1 o g 5 Dec 22 25:15 hour 25", lkUnreadable},
      {"-rw-r--r-- 1 o g 5 Dec 22 10:15", lkUnreadable},
      {"-rw-r--r-- 1 o g five Dec 22 10:15 no size", lkUnreadable},
      {"-rw-r--r-- 1 o g 5 22 Dec 10:15 day first", lkUnreadable},
      {"?rw-r--r-- 1 o g 5 Dec 22 10:15 unknown type", lkUnreadable},
      {"-rw 1 o g 5 Dec 22 10:15 short permissions", lkUnreadable},
      {"garbage", lkUnreadable},
  };
  ExpectLines(cases, ReadListLine);
}

TEST(FtpListingList, PlacesATimeColumnInTheRightYear) {
  const struct {
    int64_t Now;
    const char* Line;
    int64_t Expected;
  } cases[] = {
      {Utc(2027, 1, 1, 0, 30), "-rw-r--r-- 1 o g 1 Dec 31 23:00 x", Utc(2026, 12, 31, 23, 0)},
      {Utc(2027, 1, 1, 0, 30), "-rw-r--r-- 1 o g 1 Jan  1 10:00 x", Utc(2027, 1, 1, 10, 0)},
      // On the last day of a year a zone ahead already shows the next year's first hours.
      {Utc(2026, 12, 31, 20, 0), "-rw-r--r-- 1 o g 1 Jan  1 08:00 x", Utc(2027, 1, 1, 8, 0)},
      {Utc(2028, 3, 1), "-rw-r--r-- 1 o g 1 Feb 29 12:00 x", Utc(2028, 2, 29, 12, 0)},
  };
  for (const auto& c : cases) {
    TvxRemoteEntry entry;
    ASSERT_EQ(ParseListLine(c.Line, c.Now, entry), lkEntry) << c.Line;
    EXPECT_EQ(entry.MTime, c.Expected) << c.Line;
  }
}

TEST(FtpListingList, ReadsDosLines) {
  const TLineCase cases[] = {
      {"12-22-26  10:15AM       <DIR>          site", lkEntry, "site", ekDir, -1, Utc(2026, 12, 22, 10, 15),
       60},
      {"12-22-2026  10:15PM              1234 name with spaces.txt", lkEntry, "name with spaces.txt", ekFile,
       1234, Utc(2026, 12, 22, 22, 15), 60},
      {"01-02-99  12:00AM                 7 y2k.txt", lkEntry, "y2k.txt", ekFile, 7, Utc(1999, 1, 2, 0, 0),
       60},
      {"01-02-69  12:30PM                 7 pivot.txt", lkEntry, "pivot.txt", ekFile, 7,
       Utc(2069, 1, 2, 12, 30), 60},
      {"12-22-26  22:15                   7 24h.txt", lkEntry, "24h.txt", ekFile, 7,
       Utc(2026, 12, 22, 22, 15), 60},
      {"12/22/26  10:15 AM                7 split suffix ", lkEntry, "split suffix ", ekFile, 7,
       Utc(2026, 12, 22, 10, 15), 60},
      {"12-22-26  10:15AM       <DIR>          .", lkSkipped},
      {"12-22-26  13:15PM                 7 hour 13 PM", lkUnreadable},
      {"13-22-26  10:15AM                 7 month 13", lkUnreadable},
      {"12-22-26  10:15AM       <DIR>", lkUnreadable},
      {"12-22-26  10:15AM       <FILE>    x", lkUnreadable},
      {"12-22-26  10.15AM                 7 dotted time", lkUnreadable},
  };
  ExpectLines(cases, ReadListLine);
}

TEST(FtpListing, SplitsTextAndKeepsTheLinesItCouldNotRead) {
  const std::string text = "total 3\r\n"
                           "-rw-r--r-- 1 o g 5 Dec 22 10:15 a.txt\r\n"
                           "this is no listing line\r\n"
                           "12-22-26  10:15AM       <DIR>          sub\n"
                           "-rw-r--r-- 1 o g 5 Dec 22 10:15 last without end";
  const TvxFtpListing listing = ParseFtpListing(text, lfList, Now);
  ASSERT_EQ(listing.Entries.size(), 3u);
  EXPECT_EQ(listing.Entries[0].Name, "a.txt");
  EXPECT_EQ(listing.Entries[1].Name, "sub");
  EXPECT_EQ(listing.Entries[2].Name, "last without end");
  EXPECT_EQ(listing.Unreadable, std::vector<std::string>{"this is no listing line"});
  EXPECT_FALSE(listing.Complete());

  const TvxFtpListing mlsd =
      ParseFtpListing("type=cdir; .\r\ntype=file;size=1; a\r\ntype=dir; b\r\n", lfMlsd, Now);
  ASSERT_EQ(mlsd.Entries.size(), 2u);
  EXPECT_EQ(mlsd.Entries[1].Kind, ekDir);
  EXPECT_TRUE(mlsd.Complete());
}

TEST(FtpListing, TakesTheListingOutOfAStatReply) {
  const struct {
    const char* Reply;
    int Code;
    const char* Listing;
  } cases[] = {
      {"213-Status follows:\r\n-rw-r--r-- 1 o g 5 Dec 22 10:15 a.txt\r\n"
       "drwxr-xr-x 2 o g 4096 Dec 22 10:15 213 sub\r\n213 End of status",
       213, "-rw-r--r-- 1 o g 5 Dec 22 10:15 a.txt\r\ndrwxr-xr-x 2 o g 4096 Dec 22 10:15 213 sub\r\n"},
      // Every line carries the code; a line's own leading blank stays.
      {"211-Status of /d:\r\n211- -rw-r--r-- 1 o g 5 Dec 22 10:15 a.txt\r\n211-12-22-26  10:15AM  <DIR>  "
       "sub\r\n"
       "211 End",
       211, " -rw-r--r-- 1 o g 5 Dec 22 10:15 a.txt\r\n12-22-26  10:15AM  <DIR>  sub\r\n"},
      {"213-Status follows:\r\n213 End of status", 213, ""}, // an empty or a missing folder
      {"213 nothing here", 213, ""},
      {"", 213, ""},
  };
  for (const auto& c : cases) {
    const std::string listing = FtpStatListing(c.Reply, c.Code);
    EXPECT_EQ(listing, c.Listing) << c.Reply;
    EXPECT_TRUE(ParseFtpListing(listing, lfList, Now).Complete()) << listing;
  }
}
