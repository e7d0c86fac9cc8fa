/*
 * Checks the parts of the command-line tool that need no server: netrc lookup, option parsing,
 * JSON log lines and progress text. Each test passes in literal input and compares the result,
 * mostly from tables of cases, so a new rule usually means a new row.
 */
#include "cli/vxCliOptions.h"
#include "cli/vxJsonLog.h"
#include "cli/vxNetrc.h"
#include "util/vxProgress.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(CliNetrc, FindsMachineThenDefault) {
  const std::string text = "# comment\n"
                           "machine a.example login alice password pa\n"
                           "macdef init\ncd /x\nmachine evil login mallory password bad\n\n"
                           "machine b.example\n  login bob\n  password pb\n"
                           "machine b.example login carol password pc\n"
                           "default login anon password pd\n";
  struct Case {
    std::string Host, Login, WantLogin, WantPassword;
  } cases[] = {
      {"a.example", "", "alice", "pa"},
      {"b.example", "", "bob", "pb"},
      {"b.example", "carol", "carol", "pc"},
      {"other.example", "", "anon", "pd"},
      {"evil", "", "anon", "pd"}, // a macro body is no entry
  };
  for (const Case& c : cases) {
    // Entries are tried in file order and default is the fallback. b.example has two entries, so
    // asking for carol has to pass over bob's. The macdef body runs to the blank line, which hides
    // the machine line inside it.
    auto found = FindNetrcEntry(text, c.Host, c.Login);
    ASSERT_TRUE(found) << c.Host;
    EXPECT_EQ(found->Login, c.WantLogin) << c.Host;
    EXPECT_EQ(found->Password, c.WantPassword) << c.Host;
  }
  EXPECT_FALSE(FindNetrcEntry("machine a login x password y\n", "b", ""));
  // A requested login must match: neither alice's entry nor the default one for anon may stand in
  // for nobody.
  EXPECT_FALSE(FindNetrcEntry(text, "a.example", "nobody"));
}

TEST(CliOptions, ParsesSettingsAndPositionals) {
  // Mixes separate values, the --name=value form, a short option and bare flags, with the two
  // positionals last.
  TvxCliOptions o =
      ParseCliOptions({"--mask", "*.html", "-j", "8", "--active", "--tries=3", "--timeout", "1000",
                       "--block-size", "4096", "--method", "POST", "--dry-run", "site", "ftp://h/dir"});
  EXPECT_EQ(o.Mask, "*.html");
  EXPECT_EQ(o.Parallel, 8);
  EXPECT_FALSE(o.Passive);
  EXPECT_EQ(o.Tries, 3);
  EXPECT_EQ(o.TimeOutMs, 1000);
  EXPECT_EQ(o.BlockSize, 4096);
  EXPECT_EQ(o.Method, "POST");
  EXPECT_TRUE(o.DryRun);
  EXPECT_EQ(o.LocalFolder, "site");
  EXPECT_EQ(o.Url, "ftp://h/dir");
  // After -- a leading dash no longer marks an option.
  EXPECT_EQ(ParseCliOptions({"--", "-odd-folder", "ftp://h/"}).LocalFolder, "-odd-folder");
  // 0 is a limit of its own (delete nothing), not "no limit".
  EXPECT_EQ(ParseCliOptions({"--max-delete", "0", "a", "b"}).MaxDelete, 0);
  EXPECT_EQ(ParseCliOptions({"a", "b"}).MaxDelete, -1);
}

TEST(CliOptions, RejectsBadUsage) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"only-one"},
      {"a", "b", "c"},
      {"--parallel", "-1", "a", "b"},
      {"--tries", "0", "a", "b"},
      {"--max-delete", "-1", "a", "b"},
      {"--timeout", "12x", "a", "b"},
      {"--method", "GET", "a", "b"},
      {"--password", "secret", "a", "b"},
      {"--frobnicate", "a", "b"},
      {"a", "b", "--mask"},
      {"--dry-run=yes", "a", "b"},
  };
  for (const auto& args : bad)
    EXPECT_THROW(ParseCliOptions(args), std::invalid_argument) << args.size();
  // Help is accepted without the two positionals that are otherwise required.
  EXPECT_TRUE(ParseCliOptions({"--help"}).ShowHelp);
}

TEST(CliJsonLog, QuotesAnyBytesAsValidJson) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tline\n\x01", "\"tab\\tline\\n\\u0001\""},
      {"b\xc3\xbc"
       "cher",
       "\"b\xc3\xbc"
       "cher\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases)
    EXPECT_EQ(JsonQuote(c.In), c.Want);
  TvxFileRecord r{"a.txt", "ftp://h/a.txt", "failed", 10, 0.5, "Request timeout", 258, -1};
  // The record's last member is -1 and leaves no key in the line.
  EXPECT_EQ(ToJsonLine(r),
            "{\"local\":\"a.txt\",\"url\":\"ftp://h/a.txt\",\"status\":\"failed\",\"bytes\":10,"
            "\"seconds\":0.500,\"error\":\"Request timeout\",\"error_code\":258}");
}

TEST(CliProgress, LineShowsRateAndTimeLeft) {
  TvxProgress p;
  p.AddPlanned(3 * 1024 * 1024);
  p.AddPlanned(1024 * 1024);
  p.AddBytes(2 * 1024 * 1024);
  p.FileFinished(false);
  // 2 of 4 MiB in 2.0 seconds is 1 MiB/s, so the other 2 MiB need 2 more seconds.
  EXPECT_EQ(p.Line(2.0), "1/2 files, 2.0 MiB of 4.0 MiB, 1.0 MiB/s, ETA 0:02");
  // 3725 = 1 * 3600 + 2 * 60 + 5.
  EXPECT_EQ(FormatDuration(3725), "1:02:05");
  EXPECT_EQ(FormatBytes(512), "512 B");
}
