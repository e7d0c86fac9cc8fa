/*
 * Fixes the behaviour of the basic helper functions: text, number conversion, dates and times,
 * system error texts, paths, wildcard masks and folder searches. Most tests are tables of inputs
 * with expected results, including the values just inside and just outside each limit. Date-times
 * are doubles that count days, with the time of day as the fraction, so some comparisons allow a
 * tiny difference. The search tests use a fixture that fills a scratch folder with one entry for
 * each attribute of interest.
 */
#include "base/vxSysUtils.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <vector>

TEST(SysUtilsStrings, TrimCaseAndSearch) {
  // Trimming removes control characters as well as blanks, here the byte 1 at the end, and leaves
  // the inner space.
  EXPECT_EQ(Trim(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a \r\n"), "  a");
  EXPECT_EQ(Trim("   "), "");
  // Only ASCII letters change case: bytes above 127 are left alone.
  EXPECT_EQ(UpperCase("abz\xE9"), "ABZ\xE9");
  EXPECT_EQ(LowerCase("ABZ\xC9"), "abz\xC9");
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
  // Positions count from 1, so 0 is free to mean "not found". An empty search text also gives 0.
  EXPECT_EQ(Pos("b", "abcb"), 2);
  // The search starts at the third character, so the "b" at 2 is passed over, and the result still
  // counts from the start of the text.
  EXPECT_EQ(Pos("b", "abcb", 3), 4);
  EXPECT_EQ(Pos("x", "abc"), 0);
  EXPECT_EQ(Pos("", "abc"), 0);
  EXPECT_EQ(PosText("PM", "01:15pm"), 6);
  EXPECT_EQ(StringReplaceAll("a--b--", "--", "+"), "a+b+");
  // 2.25 is exact in binary and so a true tie, which rounds to the even digit, 2.2. Zeros then pad
  // it to five characters.
  EXPECT_EQ(Format("%s=%d;%05.1f", "x", -3, 2.25), "x=-3;002.2");
  // A long result must come back whole, not cut to the size of some fixed buffer.
  EXPECT_EQ(Format("%s", std::string(1000, 'z').c_str()).size(), 1000u);
  EXPECT_EQ(IntToHex(0xAB, 4), "00AB");
  // The smallest value is written as a subtraction because its digits without the sign do not fit
  // in a long long literal.
  EXPECT_EQ(IntToStr(-9223372036854775807LL - 1), "-9223372036854775808");
}

TEST(SysUtilsNumbers, StrToIntAcceptsAndRejects) {
  // A leading blank, either sign and hexadecimal after "$" or "0x" are accepted.
  const struct {
    const char* Text;
    int32_t Value;
  } good[] = {{"0", 0},
              {"12", 12},
              {"+7", 7},
              {"-5", -5},
              {" 42", 42},
              {"$1F", 31},
              {"0x10", 16},
              {"0xaF", 175},
              {"2147483647", INT32_MAX},
              {"-2147483648", INT32_MIN}};
  for (const auto& c : good)
    EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;

  // The whole text has to be a number: a trailing blank, a prefix without digits, or a value one
  // past either 32-bit limit is refused.
  const char* bad[] = {"",           " ",           "-", "1a", "12 ", "06-Nov-94",
                       "2147483648", "-2147483649", "$", "0x", "1.5", "$1G"};
  for (const char* text : bad) {
    EXPECT_THROW(StrToInt(text), EConvertError) << text;
    EXPECT_EQ(StrToIntDef(text, -99), -99) << text;
  }
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  try {
    StrToInt("abc");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("abc"), std::string::npos);
    EXPECT_STREQ(e.what(), e.Message().c_str());
  }
}

TEST(SysUtilsDates, EncodeKnownDays) {
  // Day 0 is 30 December 1899. 1 March 1900 is day 61: 2 days to 1 January, then 31 and 28, since
  // 1900 has no leap day.
  const struct {
    int Y, M, D;
    double Serial;
  } cases[] = {{1899, 12, 30, 0},   {1899, 12, 31, 1},    {1900, 3, 1, 61},
               {1970, 1, 1, 25569}, {1994, 11, 6, 34644}, {2000, 2, 29, 36585},
               {2000, 3, 1, 36586}, {1, 1, 1, -693593},   {9999, 12, 31, 2958465}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDate(c.Y, c.M, c.D), c.Serial) << c.Y << "-" << c.M << "-" << c.D;
    int y, m, d;
    DecodeDate(c.Serial, y, m, d);
    // Packing the three parts into one number, such as 19941106, compares them in a single check.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.Y * 10000 + c.M * 100 + c.D);
  }
}

TEST(SysUtilsDates, DecodeIsTheInverseOfEncodeOverTheWholeRange) {
  // A step of 97 days gives about 37,650 samples that drift through months and leap years. Whole
  // days are exact in a double, so plain equality works.
  for (double day = -693593; day <= 2958465; day += 97) {
    int y, m, d;
    DecodeDate(day, y, m, d);
    ASSERT_EQ(EncodeDate(y, m, d), day);
  }
}

TEST(SysUtilsDates, ImpossibleDatesAndTimesRaise) {
  // 1900 is divisible by 100 but not by 400, so it is no leap year, unlike 2000 in the table
  // above. Years run from 1 to 9999.
  const int dates[][3] = {{1900, 2, 29}, {2001, 2, 29}, {2024, 4, 31}, {2024, 13, 1},
                          {2024, 0, 1},  {2024, 1, 0},  {0, 1, 1},     {10000, 1, 1}};
  for (const auto& d : dates)
    EXPECT_THROW(EncodeDate(d[0], d[1], d[2]), EConvertError) << d[0] << d[1] << d[2];
  EXPECT_NO_THROW(EncodeDate(2024, 2, 29));
  // The first four rows each put one field just past its highest value; 24:00 and a leap second
  // are refused too.
  const int times[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (const auto& t : times)
    EXPECT_THROW(EncodeTime(t[0], t[1], t[2], t[3]), EConvertError);
}

TEST(SysUtilsDates, TimeOfDayRoundsToTheMillisecond) {
  int h, mi, s, ms;
  // The fraction of a day is seldom exact in binary. Cutting it off instead of rounding could turn
  // 999 into 998.
  DecodeTime(At(2020, 1, 1, 23, 59, 59, 999), h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{h, mi, s, ms}), (std::vector<int>{23, 59, 59, 999}));
  // Negative date-times keep the time as a positive fraction: -1.25 is 29 Dec 1899, 06:00.
  int y, mo, d;
  DecodeDate(-1.25, y, mo, d);
  DecodeTime(-1.25, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi}), (std::vector<int>{1899, 12, 29, 6, 0}));
  EXPECT_EQ(DateTimeToText(At(1994, 11, 6, 8, 49, 37, 5)), "1994-11-06 08:49:37.005");
}

TEST(SysUtilsDates, FileTimesAndUnixTimes) {
  EXPECT_EQ(FileTimeToDateTime(FileTimeUnixEpoch), UnixDateDelta);
  // File times count units of 100 nanoseconds from the start of 1601, so zero is that date.
  EXPECT_EQ(FileTimeToDateTime(0), EncodeDate(1601, 1, 1));
  // 1994-11-06 08:49:37 UTC is Unix 784111777.
  const int64_t ft = UnixToFileTime(784111777, 250000000);
  // The second argument above is in nanoseconds, so 250000000 is 250 ms. The tolerance of 1e-9 day
  // is about 0.09 ms.
  EXPECT_NEAR(FileTimeToDateTime(ft), At(1994, 11, 6, 8, 49, 37, 250), 1e-9);
  // Near this date a double moves in steps of about 0.6 microseconds, coarser than one file time
  // unit, so an exact return depends on rounding.
  EXPECT_EQ(DateTimeToFileTime(FileTimeToDateTime(ft)), ft);
  EXPECT_EQ(UnixToDateTime(784111777), At(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(DateTimeToUnix(At(1994, 11, 6, 8, 49, 37)), 784111777);
  // One second before the epoch must give -1; dropping the fraction of a day would give a whole
  // day instead.
  EXPECT_EQ(DateTimeToUnix(At(1969, 12, 31, 23, 59, 59)), -1);
}

TEST(SysUtilsDates, LocalTimeFollowsTheRulesOfEachMoment) {
  // The zone is fixed for the test, so the results do not depend on the machine. The offset must
  // follow the date passed in, not today's: 60 minutes in January and 120 in July.
  const TTzGuard tz(CentralEurope);
  EXPECT_NEAR(UtcToLocal(At(2021, 1, 15, 12)), At(2021, 1, 15, 13), 1e-9);
  EXPECT_NEAR(UtcToLocal(At(2021, 7, 15, 12)), At(2021, 7, 15, 14), 1e-9);
  EXPECT_NEAR(LocalToUtc(At(2021, 7, 15, 14, 0, 0, 500)), At(2021, 7, 15, 12, 0, 0, 500), 1e-9);
  EXPECT_EQ(UtcOffsetMinutes(At(2021, 1, 15)), 60);
  EXPECT_EQ(UtcOffsetMinutes(At(2021, 7, 15)), 120);
  // The difference is in days, so the minutes are divided by 1440. Two seconds are allowed for the
  // time between the clock readings.
  EXPECT_NEAR(Now() - NowUtc(), UtcOffsetMinutes(NowUtc()) / 1440.0, 2.0 / 86400);
}

TEST(SysUtilsErrors, SystemTextsOrNothing) {
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
  // A number the system has no text for gives an empty string, not a generic "Unknown error" line,
  // so a caller can look for a text elsewhere.
  EXPECT_EQ(SysErrorMessage(12002), "");
  EXPECT_EQ(SysErrorMessage(-1), "");
}

TEST(SysUtilsFiles, PathPieces) {
  EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(ExtractFileName("c.txt"), "c.txt");
  // The dot belongs to a folder name, so the file itself has no extension. In the next line just
  // the part from the last dot counts.
  EXPECT_EQ(ExtractFileExt("/a.b/c"), "");
  EXPECT_EQ(ExtractFileExt("/a/c.tar.gz"), ".gz");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
  // Repeated trailing slashes go together, but the root stays "/", since an empty path would mean
  // something else.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/a//"), "/a");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
}

TEST(SysUtilsFiles, WildcardMasks) {
  // "*.*" also matches names without a dot, and so does "rep*.*" with "report". Otherwise matching
  // covers the whole name and respects letter case: "A.TXT" does not fit "*.txt".
  const struct {
    const char* Name;
    const char* Mask;
    bool Match;
  } cases[] = {{"a.txt", "*.*", true},     {"README", "*.*", true},       {".hidden", "*.*", true},
               {"a.txt", "*.txt", true},   {"a.txt.bak", "*.txt", false}, {"b.dat", "*.txt", false},
               {"abc", "a?c", true},       {"ac", "a?c", false},          {"abc", "*", true},
               {"abc", "a*b*c", true},     {"aXbYc", "a*b*c", true},      {"acb", "a*b*c", false},
               {"report", "rep*.*", true}, {"A.TXT", "*.txt", false},     {"*x", "*", true}};
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Match) << c.Name << " ~ " << c.Mask;
}

// Names are bytes; "?" takes one character: a well-formed UTF-8 sequence, else one byte.
TEST(SysUtilsFiles, WildcardQuestionMarkTakesOneCharacter) {
  const struct {
    const char* Name;
    const char* Mask;
    bool Match;
  } cases[] = {
      {"\xC3\xA9.txt", "?.txt", true},                  // é, two bytes
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "??.txt", true}, // two CJK characters of three bytes
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "?.txt", false},
      {"\xF0\x9F\x98\x80", "?", true}, // four bytes
      {"\xE2\x82\xAC", "*??", false},  // a "*" that backtracks does not split the euro sign
      {"\xE2\x82\xACx", "*?x", true},
      {"\xFF.txt", "?.txt", true},             // a byte that starts no sequence
      {"\xC3.txt", "?.txt", true},             // a sequence cut short: its lead byte alone
      {"\xC0\xAF", "??", true},                // an overlong form is two bytes, not one character
      {"\xED\xA0\x80", "???", true},           // an encoded surrogate likewise
      {"\xC3\xA9\xC3\xA9", "\xC3\xA9?", true}, // literal bytes still match themselves
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Match) << c.Name << " ~ " << c.Mask;
}

class SysUtilsSearch : public TTempFolderTest {
protected:
  void SetUp() override {
    std::filesystem::create_directories(FDir / "sub");
    std::filesystem::create_directories(FDir / ".git");
    for (const char* name : {"a.txt", "b.dat", ".hidden", "ro.txt"})
      std::ofstream(FDir / name) << "12345";
    // With no write permission for anyone, the file is reported as read-only.
    chmod((FDir / "ro.txt").c_str(), 0444);
    // A named pipe is neither a regular file nor a folder, so it stands for the entries reported
    // as system files.
    mkfifo((FDir / "pipe").c_str(), 0600);
  }

  // Collects the matches by name, since folder order is not fixed. FindFirst already fills rec
  // with the first match, hence the do loop, and FindClose follows just a successful FindFirst. No
  // match gives an empty map.
  std::map<std::string, int> Search(const std::string& mask, int attr) {
    std::map<std::string, int> found;
    TSearchRec rec;
    if (FindFirst((FDir / mask).string(), attr, rec) == 0) {
      do
        found[rec.Name] = rec.Attr;
      while (FindNext(rec) == 0);
      FindClose(rec);
    }
    return found;
  }
};

TEST_F(SysUtilsSearch, AttributeFilterExcludesOnlySpecialAttributesOutsideTheSet) {
  using Names = std::set<std::string>;
  const auto names = [](const std::map<std::string, int>& m) {
    Names n;
    for (const auto& [k, v] : m)
      n.insert(k);
    return n;
  };
  // The file pass of a walk: every attribute but directory.
  const auto files = Search("*.*", faAnyFile & ~faDirectory);
  // Hidden and system entries pass because their bits are in the set; "sub", ".git", "." and ".."
  // drop out as directories.
  EXPECT_EQ(names(files), (Names{"a.txt", "b.dat", ".hidden", "ro.txt", "pipe"}));
  EXPECT_EQ(files.at("a.txt"), faArchive);
  EXPECT_EQ(files.at("ro.txt"), faArchive | faReadOnly);
  EXPECT_EQ(files.at(".hidden"), faArchive | faHidden);
  EXPECT_EQ(files.at("pipe"), faSysFile);
  // Read-only and archive never exclude; hidden and system do.
  EXPECT_EQ(names(Search("*.*", 0)), (Names{"a.txt", "b.dat", "ro.txt"}));
  // The mask and the attributes both have to fit: "b.dat" fails the mask, while "ro.txt" passes
  // although read-only is not in the set.
  EXPECT_EQ(names(Search("*.txt", 0)), (Names{"a.txt", "ro.txt"}));
  // The folder pass: directories that are not hidden, "." and ".." included.
  EXPECT_EQ(names(Search("*.*", faDirectory)), (Names{".", "..", "a.txt", "b.dat", "ro.txt", "sub"}));
  // Plain files came back too, because the set widens the search rather than selecting a kind. A
  // caller that wants folders has to test this bit itself.
  EXPECT_TRUE(Search("*.*", faDirectory).at("sub") & faDirectory);

  TSearchRec rec;
  // A missing folder and a mask without matches give the same code, so the result alone does not
  // tell them apart.
  EXPECT_EQ(FindFirst((FDir / "missing" / "*.*").string(), faAnyFile, rec), ENOENT);
  EXPECT_EQ(FindFirst((FDir / "*.none").string(), faAnyFile, rec), ENOENT);
  EXPECT_EQ(FileGetAttr((FDir / "sub").string()), faDirectory);
  // Zero could be read as "no attributes", so a missing path answers -1.
  EXPECT_EQ(FileGetAttr((FDir / "nothing").string()), -1);
  EXPECT_TRUE(FileExists((FDir / "a.txt").string()));
  EXPECT_FALSE(FileExists((FDir / "sub").string()));
  EXPECT_TRUE(DirectoryExists((FDir / "sub").string()));
  EXPECT_EQ(FileSizeOf((FDir / "a.txt").string()), 5);
}
