#include "transfer/vxPublishPlanner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr int64_t T = 1798020000; // 2026-12-23 10:00:00 UTC

TvxRemoteEntry Remote(const std::string& name, int64_t size, int64_t mtime = T, int32_t precision = 1,
                      TvxRemoteEntryKind kind = ekFile) {
  TvxRemoteEntry entry;
  entry.Name = name;
  entry.Size = size;
  entry.MTime = mtime;
  entry.Precision = precision;
  entry.Kind = kind;
  return entry;
}

TvxRemoteEntry Dir(const std::string& name) {
  return Remote(name, -1, 0, 0, ekDir);
}

std::vector<std::string> Paths(const std::vector<TvxLocalFile>& files) {
  std::vector<std::string> paths;
  for (const TvxLocalFile& file : files)
    paths.push_back(file.Path);
  return paths;
}

std::vector<std::string> Sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

using TPaths = std::vector<std::string>;

} // namespace

TEST(PublishPlanner, DecidesEachFileByTheComparisonRule) {
  const struct {
    const char* What;
    TvxPublishCompare Compare;
    TvxLocalFile Local;
    TvxRemoteEntry Entry;
    bool Unchanged;
  } cases[] = {
      {"same size and second", pcSizeAndTime, {"a.txt", 5, T}, Remote("a.txt", 5), true},
      {"touched", pcSizeAndTime, {"a.txt", 5, T + 1}, Remote("a.txt", 5), false},
      {"size changed, same time", pcSizeAndTime, {"a.txt", 6, T}, Remote("a.txt", 5), false},
      {"within a minute column", pcSizeAndTime, {"a.txt", 5, T + 37}, Remote("a.txt", 5, T, 60), true},
      {"past a minute column", pcSizeAndTime, {"a.txt", 5, T + 60}, Remote("a.txt", 5, T, 60), false},
      {"before the remote minute", pcSizeAndTime, {"a.txt", 5, T - 1}, Remote("a.txt", 5, T, 60), false},
      {"within a year column's day",
       pcSizeAndTime,
       {"a.txt", 5, T + 3600},
       Remote("a.txt", 5, T, 86400),
       true},
      {"remote without time", pcSizeAndTime, {"a.txt", 5, T}, Remote("a.txt", 5, 0, 0), false},
      {"remote without size", pcSizeAndTime, {"a.txt", 5, T}, Remote("a.txt", -1), false},
      {"remote is a folder", pcSizeAndTime, {"a.txt", 5, T}, Remote("a.txt", 5, T, 1, ekDir), false},
      {"remote is a link", pcSizeAndTime, {"a.txt", 5, T}, Remote("a.txt", 5, T, 1, ekLink), false},
      {"size only ignores time", pcSizeOnly, {"a.txt", 5, T + 999}, Remote("a.txt", 5, 0, 0), true},
      {"size only, size changed", pcSizeOnly, {"a.txt", 6, T}, Remote("a.txt", 5), false},
      {"remote newer", pcSizeNotOlder, {"a.txt", 5, T}, Remote("a.txt", 5, T + 50), true},
      {"remote same second", pcSizeNotOlder, {"a.txt", 5, T}, Remote("a.txt", 5, T), true},
      {"remote older", pcSizeNotOlder, {"a.txt", 5, T}, Remote("a.txt", 5, T - 1), false},
      {"checksum without a check", pcChecksum, {"a.txt", 5, T}, Remote("a.txt", 5), false},
  };
  for (const auto& c : cases) {
    TvxPublishPlanner planner;
    planner.SetCompare(c.Compare);
    EXPECT_EQ(planner.IsUnchanged(c.Local, c.Entry), c.Unchanged) << c.What;
    const TvxPublishPlan plan = planner.Plan({c.Local}, {{"", {{c.Entry}}}});
    EXPECT_EQ(plan.Unchanged.size(), c.Unchanged ? 1u : 0u) << c.What;
    EXPECT_EQ(plan.Uploads.size(), c.Unchanged ? 0u : 1u) << c.What;
  }
}

TEST(PublishPlanner, ChecksumModeAsksTheContentCheckOnlyForEqualSizes) {
  TvxPublishPlanner planner;
  planner.SetCompare(pcChecksum);
  std::vector<std::string> asked;
  planner.SetContentCheck([&](const TvxLocalFile& local, const TvxRemoteEntry&) {
    asked.push_back(local.Path);
    return local.Path == "same.bin";
  });
  const TvxPublishPlan plan =
      planner.Plan({{"same.bin", 4, T}, {"other.bin", 4, T}, {"longer.bin", 9, T}},
                   {{"", {{Remote("same.bin", 4, 0, 0), Remote("other.bin", 4), Remote("longer.bin", 4)}}}});
  EXPECT_EQ(Paths(plan.Unchanged), TPaths{"same.bin"});
  EXPECT_EQ(Paths(plan.Uploads), (TPaths{"other.bin", "longer.bin"}));
  EXPECT_EQ(asked, (TPaths{"same.bin", "other.bin"}));
}

TEST(PublishPlanner, MatchesATreeByExactNames) {
  const std::vector<TvxLocalFile> local = {
      {"index.html", 10, T},       {"a b/c d.txt", 3, T},
      {"a b/#1 100%.txt", 4, T},   {"\xC3\xBC/\xE6\x97\xA5.txt", 5, T},
      {"new/deep/file.txt", 6, T}, {"A B/c d.txt", 3, T},
  };
  const TvxRemoteTree remote = {
      {"", {{Remote("index.html", 10), Dir("a b"), Dir("\xC3\xBC")}}},
      {"a b", {{Remote("c d.txt", 3), Remote("#1 100%.txt", 4)}}},
      {"\xC3\xBC", {{Remote("\xE6\x97\xA5.txt", 5)}}},
  };
  const TvxPublishPlan plan = TvxPublishPlanner().Plan(local, remote);
  EXPECT_EQ(Sorted(Paths(plan.Unchanged)),
            Sorted({"index.html", "a b/c d.txt", "a b/#1 100%.txt", "\xC3\xBC/\xE6\x97\xA5.txt"}));
  // A folder that was not listed, and a name that differs in case only, are uploaded.
  EXPECT_EQ(Sorted(Paths(plan.Uploads)), Sorted({"new/deep/file.txt", "A B/c d.txt"}));
  EXPECT_TRUE(plan.Probe.empty());
}

TEST(PublishPlanner, AFileMissingFromAnIncompleteListingIsProbed) {
  TvxRemoteTree remote = {{"", {{Remote("a.txt", 1)}, false}}};
  const TvxPublishPlan plan = TvxPublishPlanner().Plan({{"a.txt", 1, T}, {"b.txt", 1, T}}, remote);
  EXPECT_EQ(Paths(plan.Unchanged), TPaths{"a.txt"});
  EXPECT_EQ(Paths(plan.Probe), TPaths{"b.txt"});
  EXPECT_TRUE(plan.Uploads.empty());
}

TEST(PublishPlanner, FindsWhatToDelete) {
  const struct {
    const char* What;
    std::vector<TvxLocalFile> Local;
    TvxRemoteTree Remote;
    TPaths Files;
    TPaths Folders;
  } cases[] = {
      {"unchanged tree",
       {{"a.txt", 1, T}, {"sub/b.txt", 1, T}},
       {{"", {{Remote("a.txt", 1), Dir("sub")}}}, {"sub", {{Remote("b.txt", 1)}}}},
       {},
       {}},
      {"a file and the folders it leaves empty, deepest first",
       {{"a.txt", 1, T}},
       {{"", {{Remote("a.txt", 1), Dir("old")}}},
        {"old", {{Remote("x.txt", 1), Dir("deeper")}}},
        {"old/deeper", {{Remote("y.txt", 1)}}}},
       {"old/x.txt", "old/deeper/y.txt"},
       {"old/deeper", "old"}},
      {"a folder with a selected file stays",
       {{"sub/b.txt", 1, T}},
       {{"", {{Dir("sub")}}}, {"sub", {{Remote("b.txt", 1), Remote("gone.txt", 1)}}}},
       {"sub/gone.txt"},
       {}},
      {"the destination itself stays", {}, {{"", {{Remote("a.txt", 1)}}}}, {"a.txt"}, {}},
      {"a folder that was empty already stays",
       {{"a.txt", 1, T}},
       {{"", {{Remote("a.txt", 1), Dir("empty")}}}, {"empty", {}}},
       {},
       {}},
      {"a folder not listed stays",
       {{"a.txt", 1, T}},
       {{"", {{Remote("a.txt", 1), Dir("unlisted")}}}},
       {},
       {}},
      {"an incomplete folder loses its files but stays",
       {},
       {{"", {{Dir("part")}}}, {"part", {{Remote("x.txt", 1)}, false}}},
       {"part/x.txt"},
       {}},
      {"a folder keeping a not-listed sub-folder stays",
       {},
       {{"", {{Dir("o")}}}, {"o", {{Remote("x.txt", 1), Dir("unknown")}}}},
       {"o/x.txt"},
       {}},
      {"names a listing must not send are never acted on",
       {},
       {{"", {{Remote("../etc", 1), Remote("a/b", 1), Remote(".", 1), Remote("", 1), Remote("a\\b", 1)}}},
        {"../up", {{Remote("x.txt", 1)}}},
        {"/abs", {{Remote("x.txt", 1)}}}},
       {},
       {}},
      {"names with spaces, UTF-8, # and %",
       {{"keep #1.txt", 1, T}},
       {{"", {{Remote("keep #1.txt", 1), Remote("drop 100%.txt", 1), Dir("\xC3\xBC b")}}},
        {"\xC3\xBC b", {{Remote("#.txt", 1)}}}},
       {"drop 100%.txt", "\xC3\xBC b/#.txt"},
       {"\xC3\xBC b"}},
  };
  for (const auto& c : cases) {
    TvxPublishPlanner planner;
    planner.SetDelete(true);
    const TvxDeletions deletions = planner.Plan(c.Local, c.Remote).Deletions(false);
    EXPECT_EQ(deletions.Verdict, dvProceed) << c.What;
    EXPECT_EQ(Sorted(deletions.Files), Sorted(c.Files)) << c.What;
    EXPECT_EQ(deletions.Folders, c.Folders) << c.What;
  }
}

// A run selects "*.html" and no hidden names: what it does not select is none of its business, even
// with no local counterpart (a site's .htaccess, its images, a .well-known folder).
TEST(PublishPlanner, DeletesOnlyWhatTheRunSelects) {
  TvxPublishPlanner planner;
  planner.SetDelete(true);
  planner.SetSelection([](std::string_view name, bool isFolder) {
    if (name.front() == '.') return false;
    return isFolder || name.ends_with(".html");
  });
  const std::vector<TvxLocalFile> local = {{"index.html", 1, T}};
  const TvxRemoteTree remote = {
      {"",
       {{Remote("index.html", 1), Remote("old.html", 1), Remote(".htaccess", 1), Remote("logo.png", 1),
         Dir("img"), Dir(".well-known"), Dir("gone"), Remote(".index.html.vxpart", 1)}}},
      {"img", {{Remote("a.png", 1)}}},
      {".well-known", {{Remote("x.html", 1)}}},
      {"gone", {{Remote("page.html", 1), Remote(".page.html.vxpart", 1)}}}};
  const TvxPublishPlan plan = planner.Plan(local, remote);
  const TvxDeletions deletions = plan.Deletions(false);
  EXPECT_EQ(Sorted(deletions.Files), (TPaths{"gone/page.html", "old.html"}));
  EXPECT_EQ(deletions.Folders, (TPaths{"gone"}));
  // Temporaries of a crashed run are the run's own whatever the selection.
  EXPECT_EQ(Sorted(plan.StaleTemporaries), (TPaths{".index.html.vxpart", "gone/.page.html.vxpart"}));
}

TEST(PublishPlanner, DeletesOnlyWhenAskedAllUploadsSucceededAndWithinTheLimit) {
  const std::vector<TvxLocalFile> local = {{"a.txt", 1, T}};
  const TvxRemoteTree remote = {{"", {{Remote("a.txt", 1), Remote("x.txt", 1), Dir("old")}}},
                                {"old", {{Remote("y.txt", 1)}}}}; // three deletions: two files, one folder
  const struct {
    bool Delete;
    int64_t MaxDelete;
    bool UploadFailed;
    TvxDeleteVerdict Verdict;
  } cases[] = {
      {false, -1, false, dvOff},        {true, -1, false, dvProceed}, {true, 3, false, dvProceed},
      {true, 2, false, dvTooMany},      {true, 0, false, dvTooMany},  {true, -1, true, dvUploadsFailed},
      {true, 0, true, dvUploadsFailed},
  };
  for (const auto& c : cases) {
    TvxPublishPlanner planner;
    planner.SetDelete(c.Delete);
    planner.SetMaxDelete(c.MaxDelete);
    const TvxPublishPlan plan = planner.Plan(local, remote);
    const TvxDeletions deletions = plan.Deletions(c.UploadFailed);
    const std::string what = "delete " + std::to_string(c.Delete) + " max " + std::to_string(c.MaxDelete) +
                             " failed " + std::to_string(c.UploadFailed);
    EXPECT_EQ(deletions.Verdict, c.Verdict) << what;
    EXPECT_EQ(plan.ExceedsMaxDelete(), c.Verdict == dvTooMany || (c.UploadFailed && c.MaxDelete == 0))
        << what;
    const size_t expected = c.Verdict == dvProceed ? 3u : 0u;
    EXPECT_EQ(deletions.Files.size() + deletions.Folders.size(), expected) << what;
  }
  // An empty plan within a limit of 0 is no refusal.
  TvxPublishPlanner strict;
  strict.SetDelete(true);
  strict.SetMaxDelete(0);
  EXPECT_EQ(strict.Plan(local, {{"", {{Remote("a.txt", 1)}}}}).Deletions(false).Verdict, dvProceed);
}

TEST(PublishPlanner, RemovesOldTemporariesWhereTheRunReachesAndCountsThemInTheLimit) {
  const std::vector<TvxLocalFile> local = {{"a.txt", 1, T}, {"sub/.real.vxpart", 1, T}};
  const TvxRemoteTree remote = {
      {"",
       {{Remote("a.txt", 1), Remote(".a.txt.vxpart", 7, T - 3600), Dir("sub"), Dir("crashed"),
         Dir(".d.vxpart"), Dir(".hidden"), Remote(".new.txt.vxpart", 1, T),
         Remote(".page.png.vxpart", 1, T - 3600), Remote(".untimed.txt.vxpart", 1, 0, 0)}}},
      {"sub", {{Remote(".real.vxpart", 1), Remote(".b c.txt.vxpart", 2, T - 60, 60)}}},
      {"crashed", {{Remote(".only.txt.vxpart", 3, T - 7200)}}},
      {".d.vxpart", {}},
      {".hidden", {{Remote(".x.txt.vxpart", 1, T - 3600)}}},
  };
  const auto txtOnly = [](std::string_view name, bool isFolder) {
    return isFolder || name.ends_with(".txt");
  };
  for (const bool deleting : {false, true}) {
    TvxPublishPlanner planner;
    planner.SetDelete(deleting);
    planner.SetSelection(txtOnly);
    planner.SetTemporaryCutoff(T - 30);
    TvxPublishPlan plan = planner.Plan(local, remote);
    // Not a selected local file of that shape, not a folder, not one newer than the cutoff (a run under way
    // may be writing it; a minute column dated T - 60 may be as late as T), nor one without a time, one past
    // the mask or one in a hidden folder.
    EXPECT_EQ(Sorted(plan.StaleTemporaries), Sorted({".a.txt.vxpart", "crashed/.only.txt.vxpart"}))
        << deleting;
    const TvxDeletions deletions = plan.Deletions(false);
    EXPECT_TRUE(deletions.Files.empty()) << deleting;
    // The folder that held only a temporary is left empty by its removal.
    EXPECT_EQ(deletions.Folders, deleting ? TPaths{"crashed"} : TPaths{}) << deleting;
    // The limit counts the temporaries, whether deleting is asked for or not.
    plan.MaxDelete = deleting ? 2 : 1;
    EXPECT_TRUE(plan.ExceedsMaxDelete()) << deleting;
    plan.MaxDelete = deleting ? 3 : 2;
    EXPECT_FALSE(plan.ExceedsMaxDelete()) << deleting;
  }
}

// Whatever the selection lets through, some remote names are never the run's to delete: hidden ones
// and everything below a hidden folder, links, names a server that ignores case or Unicode form takes
// for a local one, and names that break the name rule. A folder holding any of them is not empty.
TEST(PublishPlanner, NeverDeletesHiddenLinkedTwinOrRuleBreakingNames) {
  const std::string nfc = "caf\xC3\xA9.txt", nfd = "cafe\xCC\x81.txt";
  const struct {
    const char* What;
    std::vector<TvxLocalFile> Local;
    TvxRemoteTree Remote;
    TPaths Files;
    TPaths Folders;
    TPaths Twins;
  } cases[] = {
      {"hidden files and hidden folders' content, and the folder a hidden file keeps",
       {{"index.html", 1, T}},
       {{"",
         {{Remote("index.html", 1), Remote(".htpasswd", 1), Dir("dir one"), Dir("plus+dir"), Dir(".git")}}},
        {"dir one", {{Remote(".htpasswd", 1), Remote("old.html", 1)}}},
        {"plus+dir", {{Remote(".keep", 1)}}},
        {".git", {{Remote("HEAD", 1), Dir("objects")}}},
        {".git/objects", {{Remote("ab", 1)}}}},
       {"dir one/old.html"},
       {},
       {}},
      {"case twins of files and folders",
       {{"Index.html", 1, T}, {"docs/a.html", 1, T}},
       {{"", {{Remote("index.html", 1), Dir("Docs"), Remote("INDEX.HTML.bak", 1)}}},
        {"Docs", {{Remote("a.html", 1), Remote("A.HTML", 1)}}}},
       {"INDEX.HTML.bak"},
       {},
       {"index.html", "Docs", "Docs/a.html", "Docs/A.HTML"}},
      {"a name in NFD beside the local NFC one, and the other way round",
       {{nfc, 1, T}, {"d/" + nfd, 1, T}},
       {{"", {{Remote(nfd, 1), Dir("d")}}}, {"d", {{Remote(nfc, 1)}}}},
       {},
       {},
       {nfd, "d/" + nfc}},
      {"links, and the folder a link keeps",
       {},
       {{"", {{Remote("images", -1, T, 1, ekLink), Dir("www")}}},
        {"www", {{Remote("loop", -1, T, 1, ekLink), Remote("a.html", 1)}}}},
       {"www/a.html"},
       {},
       {}},
      {"members a server would not describe or that resolve elsewhere, and the folders they keep",
       {},
       {{"", {{Dir("a"), Dir("b")}}},
        {"a", {{Remote("denied.txt", -1, 0, 0, ekUnknown), Remote("x.txt", 1)}}},
        {"b", {{Remote("/dav/other/y.txt", -1, 0, 0, ekLink)}}}},
       {"a/x.txt"},
       {},
       {}},
      {"names that break the name rule, and the folder they keep",
       {},
       {{"", {{Remote("..\\..\\win.txt", 1), Remote("a\tb", 1), Remote("x/..", 1), Dir("k")}}},
        {"k", {{Remote("del\x7F", 1), Remote("plain.txt", 1)}}},
        {"x\\..", {{Remote("y.txt", 1)}}}},
       {"k/plain.txt"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    TvxPublishPlanner planner;
    planner.SetDelete(true);
    planner.SetSelection([](std::string_view, bool) { return true; });
    const TvxPublishPlan plan = planner.Plan(c.Local, c.Remote);
    const TvxDeletions deletions = plan.Deletions(false);
    EXPECT_EQ(Sorted(deletions.Files), Sorted(c.Files)) << c.What;
    EXPECT_EQ(deletions.Folders, c.Folders) << c.What;
    EXPECT_EQ(Sorted(plan.FoldedTwins), Sorted(c.Twins)) << c.What;
  }
}

TEST(PublishPlanner, NothingTheRunWroteIsDeletedNorTheFolderThatHoldsIt) {
  TvxPublishPlanner planner;
  planner.SetDelete(true);
  const TvxRemoteTree remote = {{"", {{Remote("a.txt_", 1), Remote("old.txt", 1), Dir("sub"), Dir("gone")}}},
                                {"sub", {{Remote("b.txt_", 1)}}},
                                {"gone", {{Remote("c.txt", 1)}}}};
  const TvxPublishPlan plan = planner.Plan({}, remote);
  // What the server stored under names of its own: compared as a server that folds case would.
  const TvxDeletions deletions = plan.Deletions(false, {"A.txt_", "sub/b.txt_"});
  EXPECT_EQ(Sorted(deletions.Files), (TPaths{"gone/c.txt", "old.txt"}));
  EXPECT_EQ(deletions.Folders, TPaths{"gone"});
}

TEST(PublishPlanner, NamesTemporariesInTheSameFolder) {
  EXPECT_EQ(TvxPublishPlanner::TemporaryPath("sub/a b.txt"), "sub/.a b.txt.vxpart");
  EXPECT_EQ(TvxPublishPlanner::TemporaryPath(".htaccess"), "..htaccess.vxpart");
  EXPECT_TRUE(TvxPublishPlanner::IsTemporaryName(TvxPublishPlanner::TemporaryName("x")));
  for (const char* name : {".vxpart", "..vxpart", "a.vxpart", ".a.vxpar", ".a.vxpart.txt"})
    EXPECT_FALSE(TvxPublishPlanner::IsTemporaryName(name)) << name;
}
