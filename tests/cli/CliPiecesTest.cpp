#include "cli/vxCliOptions.h"
#include "cli/vxCliProgressLine.h"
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
    auto found = FindNetrcEntry(text, c.Host, c.Login);
    ASSERT_TRUE(found) << c.Host;
    EXPECT_EQ(found->Login, c.WantLogin) << c.Host;
    EXPECT_EQ(found->Password, c.WantPassword) << c.Host;
  }
  EXPECT_FALSE(FindNetrcEntry("machine a login x password y\n", "b", ""));
  EXPECT_FALSE(FindNetrcEntry(text, "a.example", "nobody"));
}

TEST(CliOptions, ParsesSettingsAndPositionals) {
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
  EXPECT_TRUE(ParseCliOptions({"--help"}).ShowHelp);
}

TEST(CliOptions, AnUnknownOptionNamesTheOneMeantWhenItIsClose) {
  struct Case {
    const char* Given;
    std::string Message;
  } const cases[] = {
      {"--skip-unchange", "unknown option --skip-unchange; did you mean --skip-unchanged?"},
      {"--dryrun", "unknown option --dryrun; did you mean --dry-run?"},
      {"--verfiy", "unknown option --verfiy; did you mean --verify?"},
      {"--frobnicate", "unknown option --frobnicate"},
      {"--skip-unchanged-files=1", "unknown option --skip-unchanged-files"},
  };
  for (const Case& c : cases) {
    try {
      ParseCliOptions({c.Given, "a", "ftp://h/"});
      ADD_FAILURE() << c.Given << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.Message);
    }
  }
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
  EXPECT_EQ(ToJsonLine(r),
            "{\"local\":\"a.txt\",\"url\":\"ftp://h/a.txt\",\"status\":\"failed\",\"bytes\":10,"
            "\"seconds\":0.500,\"error\":\"Request timeout\",\"error_code\":258}");
  r.Size = 20;
  EXPECT_NE(ToJsonLine(r).find(",\"size\":20,"), std::string::npos) << ToJsonLine(r);
  TvxRunSummary summary{{{"published", 2}, {"not started", 1}}, 300, 1.25, 1, false};
  EXPECT_EQ(ToJsonLine(summary),
            "{\"summary\":{\"dry_run\":false,\"files\":{\"published\":2,\"not started\":1},"
            "\"bytes\":300,\"seconds\":1.250,\"exit_status\":1}}");
}

TEST(CliProgress, LineShowsRateAndTimeLeft) {
  TvxProgress p;
  p.AddPlanned(3 * 1024 * 1024);
  p.AddPlanned(1024 * 1024);
  p.AddBytes(2 * 1024 * 1024);
  p.FileFinished(false);
  EXPECT_EQ(p.Line(2.0), "1/2 files, 2.0 MiB of 4.0 MiB, 1.0 MiB/s, ETA 0:02");
  EXPECT_EQ(FormatDuration(3725), "1:02:05");
  EXPECT_EQ(FormatBytes(512), "512 B");
}

TEST(CliProgress, LineFitsTheTerminalDroppingTheLeastUsefulPartsFirst) {
  TvxProgress p;
  for (int i = 0; i < 40; ++i)
    p.AddPlanned(1024 * 1024);
  p.AddBytes(10 * 1024 * 1024);
  for (int i = 0; i < 12; ++i)
    p.FileFinished(i < 2);
  const std::string whole = p.Line(5.0);
  ASSERT_EQ(whole, "12/40 files, 10.0 MiB of 40.0 MiB, 2 failed, 2.0 MiB/s, ETA 0:15");
  struct Case {
    size_t Width;
    std::string Line;
  } const cases[] = {
      {200, whole},
      {whole.size(), whole},
      {whole.size() - 1, "12/40 files, 10.0 MiB, 2 failed, 2.0 MiB/s, ETA 0:15"},
      {45, "12/40 files, 10.0 MiB, 2 failed, ETA 0:15"},
      {40, "12/40 files, 2 failed, ETA 0:15"},
      {25, "12/40 files, 2 failed"},
      {11, "12/40 files"},
      {5, "12/40"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FitProgressLine(p, 5.0, c.Width), c.Line) << c.Width;
}
