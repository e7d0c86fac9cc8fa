#pragma once
// Which local files a publishing run takes, as one rule for the folder walk and for the run's
// deletions (what the walk would not take is never deleted either): the file masks, the hidden
// names, the version-control folders and the user's include and exclude patterns.
//
// Paths are relative to the published folder, "/"-separated. Patterns are close to .gitignore:
// "*" and "?" stay within a name, "**" as a whole name crosses folders ("**/x", "a/**/x", "a/**";
// elsewhere it is a "*"), "[a-z]" is a class, a trailing "/" matches
// folders only, a pattern with a "/" before its end is anchored at the top, one without matches a
// name at any depth. The first pattern that matches decides; a folder left out leaves out all
// below it. Where none matches, the masks and the hidden-name rules decide.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TvxFilterPattern {
  bool Include = false;
  std::string Pattern;
  bool operator==(const TvxFilterPattern&) const = default;
};

class TvxPublishFilter {
public:
  // masks: one or more file-name masks ("*.html;*.css"); attr: the walk's attribute bits
  // (faHidden takes hidden files, faDirectory enters sub-folders); enterHidden: hidden folders
  // are entered, and then version-control folders are left out.
  TvxPublishFilter(std::string_view masks, int32_t attr, bool enterHidden,
                   const std::vector<TvxFilterPattern>& patterns = {});
  TvxPublishFilter(const TvxPublishFilter&) = delete;
  TvxPublishFilter& operator=(const TvxPublishFilter&) = delete;

  // The entry at path, with every folder on the way to it.
  bool Selects(std::string_view path, bool isFolder) const;
  // What a run may delete: what it selects, but nothing hidden, nor anything below a hidden folder
  // (a site's .htaccess, what another tool keeps in .well-known), whatever the walk enters.
  bool SelectsForDeletion(std::string_view path, bool isFolder) const;
  // The entry alone, its folder being selected already (the walk asks this).
  bool SelectsEntry(std::string_view path, bool isFolder) const;
  // The patterns, as given, that no entry asked about so far has matched.
  std::vector<std::string> UnmatchedPatterns() const;

  static bool IsVersionControlFolder(std::string_view name);
  // A pattern file's lines: blank lines and "#" comments skipped, "!" includes, the rest excludes.
  static std::vector<TvxFilterPattern> ParsePatternLines(std::string_view text);
  // Whether a glob matches the whole of path ("**" names crossing folders, the rest within one name).
  static bool GlobMatches(std::string_view glob, std::string_view path);

private:
  struct TRule {
    bool Include = false;
    bool FoldersOnly = false;
    bool Anchored = false; // matched against the whole path, else against the last name
    std::string Glob;
    std::string Text;
  };
  bool SelectsByDefault(std::string_view name, bool isFolder) const;

  std::vector<std::string> FMasks;
  int32_t FAttr;
  bool FEnterHidden;
  std::vector<TRule> FRules;
  // Set from the walk's thread and the remote side's, read once the run's listing ended.
  std::unique_ptr<std::atomic<bool>[]> FMatched;
};
