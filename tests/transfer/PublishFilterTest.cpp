// The walk's filter on its own: the glob of the patterns, the rule that decides an entry (patterns
// in order, then the masks and the hidden-name rules), a pattern file's lines, and the planner
// deleting only what the filter takes.

#include "transfer/vxPublishFilter.h"

#include "base/vxSysUtils.h"
#include "transfer/vxPublishPlanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// "a/a/.../a", n names.
std::string DeepPath(int n) {
  std::string path = "a";
  for (int i = 1; i < n; ++i)
    path += "/a";
  return path;
}

TEST(PublishFilter, GlobStarsStayInANameDoubleStarsCrossFolders) {
  const struct {
    std::string Glob;
    std::string Path;
    bool Match;
  } cases[] = {
      {"*.html", "a.html", true},
      {"*.html", "docs/a.html", false}, // "*" never crosses a "/"
      {"docs/*.html", "docs/a.html", true},
      {"docs/*.html", "docs/x/a.html", false},
      {"docs/**/*.html", "docs/a.html", true}, // "**/" is also no folder at all
      {"docs/**/*.html", "docs/x/y/a.html", true},
      {"docs/**/*.html", "docsx/a.html", false},
      {"**/build", "build", true},
      {"**/build", "a/b/build", true},
      {"**/build", "a/xbuild", false},
      {"docs/**", "docs/x/y", true},
      {"a**z", "a/b/z", false}, // "**" inside a name is a "*"
      {"a**z", "abz", true},
      {"*a*a*a*a*a*a*a*a*a*b", std::string(250, 'a'), false}, // many stars, no backtracking blow-up
      {"**/a/**/a/**/a/**/a/**/a/**/b", DeepPath(80), false}, // nor with many folder stars
      {"**/a/**/a/**/a", DeepPath(80), true},
      {"?.txt", "a.txt", true},
      {"?.txt", "\xC3\xA9.txt", true}, // one character of two bytes
      {"a?b", "a/b", false},
      {"[a-c].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[!a-c].txt", "d.txt", true},
      {"[!a-c].txt", "a.txt", false},
      {"x[.txt", "x[.txt", true}, // an unclosed "[" is itself
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"*ab*c", "aabxabc", true}, // the first "ab" that fits is not the one that must be taken
      {"a*?b", "axb", true},
      {"*[0-9]", "ab1", true},
      {"*\xC3\xA9", "x\xC3\xA9", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TvxPublishFilter::GlobMatches(c.Glob, c.Path), c.Match) << c.Glob << " ~ " << c.Path;
}

std::vector<TvxFilterPattern> Patterns(std::initializer_list<const char*> given) {
  std::vector<TvxFilterPattern> patterns;
  for (std::string_view p : given)
    patterns.push_back({p.front() == '+', std::string(p.substr(1))});
  return patterns;
}

TEST(PublishFilter, PatternsInOrderThenMasksAndHiddenRulesDecide) {
  struct TCase {
    const char* What;
    const char* Masks;
    bool EnterHidden;
    std::vector<TvxFilterPattern> Rules;
    std::vector<std::pair<std::string, bool>> Files;   // path, selected
    std::vector<std::pair<std::string, bool>> Folders; // path, selected
  };
  const TCase cases[] = {
      {"several masks",
       "*.html; *.css",
       false,
       {},
       {{"a.html", true}, {"s/b.css", true}, {"c.js", false}, {".h.html", true}},
       {{"s", true}}},
      {"hidden folders stay out by default",
       "*.*",
       false,
       {},
       {{".well-known/security.txt", false}, {".env", true}},
       {{".well-known", false}, {"CVS", true}}},
      {"entered hidden folders, without version control",
       "*.*",
       true,
       {},
       {{".well-known/security.txt", true}, {".git/HEAD", false}, {"a/CVS/Root", false}},
       {{".svn", false}, {".hg", false}, {".bzr", false}, {"x/.git", false}, {".gitx", true}}},
      {"an include brings a version-control folder back",
       "*.*",
       true,
       Patterns({"+.git/"}),
       {{".git/HEAD", true}, {".git/objects/ab", true}, {".svn/entries", false}},
       {}},
      {"the first match decides",
       "*.*",
       false,
       Patterns({"-*.log", "+keep.log", "+a.tmp", "-*.tmp"}),
       {{"x.log", false}, {"keep.log", false}, {"a.tmp", true}, {"b.tmp", false}, {"c.txt", true}},
       {}},
      {"an include passes the mask",
       "*.html",
       false,
       Patterns({"+robots.txt"}),
       {{"robots.txt", true}, {"sub/robots.txt", true}, {"x.txt", false}},
       {}},
      {"a trailing slash means folders only",
       "*.*",
       false,
       Patterns({"-build/"}),
       {{"build", true}, {"build/a.o", false}, {"src/build/b.o", false}},
       {{"build", false}}},
      {"a slash anchors at the top",
       "*.*",
       false,
       Patterns({"-/tmp", "-docs/*.bak"}),
       {{"tmp/x", false}, {"a/tmp/x", true}, {"docs/a.bak", false}, {"a/docs/a.bak", true}},
       {}},
      {"a folder left out takes all below it",
       "*.*",
       false,
       Patterns({"-private", "+private/ok.txt"}),
       {{"private/ok.txt", false}, {"a/private/b.txt", false}},
       {{"private/sub", false}}},
  };
  for (const TCase& c : cases) {
    const TvxPublishFilter filter(c.Masks, 63, c.EnterHidden, c.Rules);
    for (const auto& [path, selected] : c.Files)
      EXPECT_EQ(filter.Selects(path, false), selected) << c.What << ": file " << path;
    for (const auto& [path, selected] : c.Folders)
      EXPECT_EQ(filter.Selects(path, true), selected) << c.What << ": folder " << path;
  }
}

TEST(PublishFilter, AttributesStillLeaveOutHiddenFilesOrEverySubFolder) {
  const TvxPublishFilter noHidden("*.*", 63 & ~faHidden, true);
  EXPECT_FALSE(noHidden.Selects(".env", false));
  EXPECT_TRUE(noHidden.Selects(".well-known/x.txt", false));
  const TvxPublishFilter topOnly("*.*", 63 & ~faDirectory, true);
  EXPECT_TRUE(topOnly.Selects("a.txt", false));
  EXPECT_FALSE(topOnly.Selects("sub/a.txt", false));
}

TEST(PublishFilter, PatternsThatMatchedNothingAreNamed) {
  const TvxPublishFilter filter("*.*", 63, false, Patterns({"-*.log", "-nothing*", "+docs/"}));
  filter.Selects("a.log", false);
  filter.Selects("docs/x.txt", false);
  EXPECT_EQ(filter.UnmatchedPatterns(), std::vector<std::string>{"nothing*"});
}

TEST(PublishFilter, PatternLinesReadLikeAnIgnoreFile) {
  const std::string text = "# comment\n"
                           "*.log\n"
                           "\n"
                           "build/   \n"
                           "!keep.log\r\n"
                           "\\#literal\n"
                           "\\!bang\n"
                           "space\\ \n"
                           "   \n";
  const std::vector<TvxFilterPattern> expected = {{false, "*.log"},   {false, "build/"},
                                                  {true, "keep.log"}, {false, "#literal"},
                                                  {false, "!bang"},   {false, "space\\ "}};
  EXPECT_EQ(TvxPublishFilter::ParsePatternLines(text), expected);
}

// What the filter leaves out is never deleted, however it is left out: an exclude, the mask, a
// version-control folder; nor is anything hidden, though the walk enters hidden folders. Everything
// else with no local counterpart goes.
TEST(PublishFilter, ThePlannerDeletesOnlyWhatTheFilterTakes) {
  const TvxPublishFilter filter("*.html;*.css", 63, true, Patterns({"-uploads/", "-*.keep.html"}));
  TvxPublishPlanner planner;
  planner.SetDelete(true);
  planner.SetSelection(
      [&filter](std::string_view path, bool isFolder) { return filter.SelectsForDeletion(path, isFolder); });
  const auto file = [](const char* name) { return TvxRemoteEntry{name, ekFile, 1, 0, 0, ""}; };
  const auto dir = [](const char* name) { return TvxRemoteEntry{name, ekDir, 0, 0, 0, ""}; };
  const TvxRemoteTree remote = {
      {"",
       {{file("index.html"), file("old.html"), file("a.keep.html"), file("logo.png"), dir("uploads"),
         dir(".git"), dir(".well-known"), file(".old.html"), dir("gone")}}},
      {".well-known", {{file("old.html")}}},
      {"uploads", {{file("u.html")}}},
      {".git", {{file("x.html")}}},
      {"gone", {{file("page.css")}}}};
  const TvxDeletions deletions = planner.Plan({{"index.html", 1, 0}}, remote).Deletions(false);
  std::vector<std::string> files = deletions.Files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"gone/page.css", "old.html"}));
  EXPECT_EQ(deletions.Folders, std::vector<std::string>{"gone"});
}

} // namespace
