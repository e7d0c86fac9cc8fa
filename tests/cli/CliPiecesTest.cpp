#include "cli/vxCliOptions.h"
#include "cli/vxCliProgressLine.h"
#include "cli/vxCliSites.h"
#include "cli/vxJsonLog.h"
#include "cli/vxNetrc.h"
#include "util/vxProgress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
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

TEST(CliOptions, LimitRateTakesBytesPerSecondWithBinarySuffixes) {
  struct Case {
    const char* Given;
    int64_t Rate; // 0: refused
  } const cases[] = {
      {"65536", 65536},   {"500K", 512000}, {"500k", 512000}, {"2M", 2097152}, {"1.5k", 1536},
      {"1G", 1073741824}, {"0", 0},         {"fast", 0},      {"5X", 0},       {"1..2K", 0},
      {"-1", 0},          {"K", 0},         {"0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Given);
    if (c.Rate == 0) {
      EXPECT_THROW(ParseCliOptions({"--limit-rate", c.Given, "a", "b"}), std::invalid_argument);
    } else {
      EXPECT_EQ(ParseCliOptions({"--limit-rate", c.Given, "a", "b"}).LimitRate, c.Rate);
    }
  }
  EXPECT_EQ(ParseCliOptions({"a", "b"}).LimitRate, 0);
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
  // 2 of 4 MiB in 2.0 seconds is 1 MiB/s, so the other 2 MiB need 2 more seconds.
  EXPECT_EQ(p.Line(2.0), "1/2 files, 2.0 MiB of 4.0 MiB, 1.0 MiB/s, ETA 0:02");
  // 3725 = 1 * 3600 + 2 * 60 + 5.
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

namespace {

// A sites file of its own for one test, under a name the messages can be checked by.
class SitesFile {
public:
  explicit SitesFile(const std::string& text) {
    char pattern[] = "/tmp/vxsites-XXXXXX";
    Folder = mkdtemp(pattern);
    Path = Folder + "/sites.conf";
    std::ofstream(Path) << text;
  }
  ~SitesFile() { std::filesystem::remove_all(Folder); }
  TvxCliConfig Load() const { return LoadCliConfig(Path); }
  std::string Folder, Path;
};

const char* const kSites = R"(# publishing targets
[defaults]
parallel = 8
skip-unchanged = yes

[www]
url = ftp://deploy:urlsecret@example.org/www/
user = deploy
password-file = ~/.www-pass
mask = *.html
tries = 2

[docs]
url = sftp://h/docs
local = /srv/docs
atomic = no
)";

} // namespace

TEST(CliSites, ASiteGivesItsSettingsUnderTheCommandLine) {
  const SitesFile file(kSites);
  const TvxCliConfig config = file.Load();
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  TvxCliOptions o = ParseCliOptions({"--site", "www", "site/"}, config);
  EXPECT_EQ(o.Url, "ftp://deploy:urlsecret@example.org/www/");
  EXPECT_EQ(o.LocalFolder, "site/");
  EXPECT_EQ(o.User, "deploy");
  EXPECT_EQ(o.PasswordFile, home + "/.www-pass");
  EXPECT_EQ(o.Mask, "*.html");
  EXPECT_EQ(o.Tries, 2);
  EXPECT_EQ(o.Parallel, 8); // from [defaults]
  EXPECT_TRUE(o.SkipUnchanged);

  o = ParseCliOptions({"--tries", "4", "--site=www", "-j", "2", "site/", "ftp://other/x"}, config);
  EXPECT_EQ(o.Tries, 4);
  EXPECT_EQ(o.Parallel, 2);
  EXPECT_EQ(o.Url, "ftp://other/x");
  EXPECT_EQ(o.Mask, "*.html");

  o = ParseCliOptions({"--site", "docs"}, config);
  EXPECT_EQ(o.LocalFolder, "/srv/docs");
  EXPECT_EQ(o.Url, "sftp://h/docs");
  EXPECT_FALSE(o.Atomic);

  // [defaults] applies without a site too; an empty configuration changes nothing.
  EXPECT_EQ(ParseCliOptions({"a", "ftp://h/"}, config).Parallel, 8);
  EXPECT_EQ(ParseCliOptions({"a", "ftp://h/"}).Parallel, 5);
  EXPECT_TRUE(ParseCliOptions({"--site"}, config).ListSites);
  EXPECT_EQ(SitesListing(config), "www  ftp://deploy@example.org/www/\ndocs  sftp://h/docs\n");
  EXPECT_TRUE(LoadCliConfig(file.Folder + "/missing.conf").Sites.empty());
}

TEST(CliSites, MistakesInTheFileNameTheFileAndLine) {
  struct Case {
    std::string Text;
    std::vector<std::string> Args;
    std::string Says;
  } const cases[] = {
      {kSites, {"--site", "nope", "a"}, "no site \"nope\" in "},
      {"[a]\nurl = ftp://h/\npassword = x\n",
       {"--site", "a", "d"},
       "sites.conf:3: a password is not kept in this file"},
      {"[defaults]\nparalel = 3\n",
       {"d", "ftp://h/"},
       "sites.conf:2: unknown option --paralel; did you mean --parallel?"},
      {"[a]\nurl = ftp://h/\nverify = maybe\n", {"--site", "a", "d"}, "sites.conf:3: verify is yes or no"},
      {"[a]\ntries = none\n", {"--site", "a", "d", "ftp://h/"}, "--tries takes a whole number"},
      {"[a]\nlocal = /x\n", {"--site", "a"}, "--site a expects LOCAL_FOLDER and URL (the site names no url)"},
      {"url = ftp://h/\n", {"d"}, "sites.conf:1: a setting before the first [section]"},
      {"[a]\n[a]\n", {"d"}, "sites.conf:2: the site [a] is named twice"},
      {"[a]\njust words\n", {"d"}, "sites.conf:2: a setting is \"key = value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Says);
    const SitesFile file(c.Text);
    try {
      ParseCliOptions(c.Args, file.Load());
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
    }
  }
}

namespace {

std::string ManPageText() {
  std::ifstream in(VX_SOURCE_DIR "/docs/man/vxpublish.1");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
    text.erase(at, 1);
  return text;
}

// Every "--option" a text names.
std::set<std::string> OptionsNamedIn(const std::string& text) {
  std::set<std::string> named;
  const std::regex option("--[a-z][a-z-]*[a-z]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    named.insert(it->str());
  return named;
}

// The number after "(default " in the entry of `option`: its own line in the usage text, its .TP paragraph in
// the man page.
std::string DefaultIn(const std::string& text, const std::string& entryStart) {
  const size_t entry = text.find(entryStart);
  if (entry == std::string::npos) return "no entry";
  const size_t end = std::min(text.find("\n.TP", entry), text.find("\n  -", entry + 1));
  const size_t at = text.find("(default ", entry);
  if (at == std::string::npos || at > end) return "no default";
  const size_t from = at + 9;
  return text.substr(from, text.find_first_not_of("0123456789", from) - from);
}

} // namespace

// The usage text and the man page are written by hand: this keeps them to the option table and the defaults.
TEST(CliOptions, UsageTextAndManPageFollowTheOptionTable) {
  const std::string help = CliUsage(), man = ManPageText();
  ASSERT_FALSE(man.empty());
  const std::vector<std::string> names = CliOptionNames();
  const std::set<std::string> table(names.begin(), names.end());
  for (const std::string& name : names) {
    EXPECT_NE(help.find(name), std::string::npos) << name << " is missing from --help";
    EXPECT_NE(man.find(name), std::string::npos) << name << " is missing from the man page";
  }
  for (const auto& [where, text] : {std::pair{"--help", help}, std::pair{"the man page", man}})
    for (const std::string& named : OptionsNamedIn(text))
      EXPECT_TRUE(table.count(named)) << where << " names " << named << ", which the program does not take";
  const TvxCliOptions defaults;
  const std::pair<std::string, int32_t> numbers[] = {{"--parallel", defaults.Parallel},
                                                     {"--tries", defaults.Tries},
                                                     {"--timeout", defaults.TimeOutMs},
                                                     {"--pause", defaults.PauseMs},
                                                     {"--block-size", defaults.BlockSize}};
  for (const auto& [option, value] : numbers) {
    EXPECT_EQ(DefaultIn(help, option + " "), std::to_string(value)) << option << " in --help";
    EXPECT_EQ(DefaultIn(man, option + " \""), std::to_string(value)) << option << " in the man page";
  }
}
