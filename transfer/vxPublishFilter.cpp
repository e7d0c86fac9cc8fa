#include "transfer/vxPublishFilter.h"

#include "base/vxSysUtils.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {

constexpr std::array<std::string_view, 5> VersionControlFolders = {".git", ".svn", ".hg", ".bzr", "CVS"};

std::string_view LastName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsHidden(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

// Bytes of the UTF-8 character at the start of text (one for a byte that starts none), so "?"
// never splits a character.
size_t CharLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  return length;
}

// "[...]" at the start of glob against c; the class's length in `used`, 0 when it is no class
// (an unclosed "[" is an ordinary character).
bool ClassMatches(std::string_view glob, char c, size_t& used) {
  size_t i = 1;
  const bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negated) ++i;
  bool matched = false;
  for (bool first = true; i < glob.size() && (first || glob[i] != ']'); first = false) {
    char low = glob[i];
    if (low == '\\' && i + 1 < glob.size()) low = glob[++i];
    char high = low;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      high = glob[i + 2];
      i += 2;
    }
    ++i;
    if (c >= low && c <= high) matched = true;
  }
  if (i >= glob.size()) {
    used = 0;
    return false;
  }
  used = i + 1;
  return matched != negated && c != '/';
}

// One character of name (or a class, an escape) against the start of glob; how much of each it took.
bool OneMatches(std::string_view glob, std::string_view name, size_t& usedGlob, size_t& usedName) {
  usedName = 1;
  if (glob.front() == '?') {
    usedGlob = 1;
    usedName = CharLength(name);
    return true;
  }
  if (glob.front() == '[') {
    const bool matched = ClassMatches(glob, name.front(), usedGlob);
    if (usedGlob > 0) return matched;
  }
  const bool escaped = glob.front() == '\\' && glob.size() > 1;
  usedGlob = escaped ? 2 : 1;
  return glob[usedGlob - 1] == name.front();
}

// A glob without "/" against one name. Each "*" takes what it must and no more, and only the last
// one ever takes more: time grows with the name, not with the number of stars.
bool NameMatches(std::string_view glob, std::string_view name) {
  size_t g = 0, n = 0;
  size_t starGlob = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (g < glob.size() && glob[g] == '*') {
      while (g < glob.size() && glob[g] == '*')
        ++g;
      starGlob = g;
      starName = n;
      continue;
    }
    size_t usedGlob = 0, usedName = 0;
    if (g < glob.size() && OneMatches(glob.substr(g), name.substr(n), usedGlob, usedName)) {
      g += usedGlob;
      n += usedName;
      continue;
    }
    if (starGlob == std::string_view::npos) return false;
    starName += CharLength(name.substr(starName));
    n = starName;
    g = starGlob;
  }
  while (g < glob.size() && glob[g] == '*')
    ++g;
  return g == glob.size();
}

// The names of a "/"-separated path, one by one.
class TNames {
public:
  explicit TNames(std::string_view path) : FRest(path) {}
  bool Done() const { return FDone; }
  std::string_view Peek() const { return FRest.substr(0, FRest.find('/')); }
  void Skip() {
    const size_t slash = FRest.find('/');
    FDone = slash == std::string_view::npos;
    FRest.remove_prefix(FDone ? FRest.size() : slash + 1);
  }

private:
  std::string_view FRest;
  bool FDone = false;
};

// Trailing blanks go unless escaped, as in .gitignore.
std::string_view TrimTrailingBlanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

} // namespace

TvxPublishFilter::TvxPublishFilter(std::string_view masks, int32_t attr, bool enterHidden,
                                   const std::vector<TvxFilterPattern>& patterns)
    : FAttr(attr), FEnterHidden(enterHidden) {
  for (size_t from = 0; from <= masks.size();) {
    const size_t semicolon = std::min(masks.find(';', from), masks.size());
    std::string_view mask = masks.substr(from, semicolon - from);
    while (!mask.empty() && mask.front() == ' ')
      mask.remove_prefix(1);
    while (!mask.empty() && mask.back() == ' ')
      mask.remove_suffix(1);
    if (!mask.empty()) FMasks.emplace_back(mask);
    from = semicolon + 1;
  }
  for (const TvxFilterPattern& pattern : patterns) {
    std::string_view glob = pattern.Pattern;
    TRule rule{pattern.Include, false, false, "", pattern.Pattern};
    while (glob.size() > 1 && glob.back() == '/') {
      rule.FoldersOnly = true;
      glob.remove_suffix(1);
    }
    rule.Anchored = glob.find('/') != std::string_view::npos;
    if (glob.starts_with('/')) glob.remove_prefix(1);
    rule.Glob = glob;
    FRules.push_back(std::move(rule));
  }
  FMatched = std::make_unique<std::atomic<bool>[]>(FRules.size());
}

bool TvxPublishFilter::Selects(std::string_view path, bool isFolder) const {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (!SelectsEntry(path.substr(0, slash), true)) return false;
  return SelectsEntry(path, isFolder);
}

bool TvxPublishFilter::SelectsForDeletion(std::string_view path, bool isFolder) const {
  if (IsHidden(path)) return false;
  if (path.find("/.") != std::string_view::npos) return false;
  return Selects(path, isFolder);
}

bool TvxPublishFilter::SelectsEntry(std::string_view path, bool isFolder) const {
  const std::string_view name = LastName(path);
  for (size_t i = 0; i < FRules.size(); ++i) {
    const TRule& rule = FRules[i];
    if (rule.FoldersOnly && !isFolder) continue;
    if (!GlobMatches(rule.Glob, rule.Anchored ? path : name)) continue;
    FMatched[i].store(true, std::memory_order_relaxed);
    return rule.Include;
  }
  return SelectsByDefault(name, isFolder);
}

bool TvxPublishFilter::SelectsByDefault(std::string_view name, bool isFolder) const {
  if (isFolder) {
    if ((FAttr & faDirectory) == 0) return false;
    if (!IsHidden(name)) return !FEnterHidden || !IsVersionControlFolder(name);
    return FEnterHidden && !IsVersionControlFolder(name);
  }
  if (IsHidden(name) && (FAttr & faHidden) == 0) return false;
  return std::any_of(FMasks.begin(), FMasks.end(),
                     [name](const std::string& mask) { return MatchesMask(name, mask); });
}

std::vector<std::string> TvxPublishFilter::UnmatchedPatterns() const {
  std::vector<std::string> unmatched;
  for (size_t i = 0; i < FRules.size(); ++i)
    if (!FMatched[i].load(std::memory_order_relaxed)) unmatched.push_back(FRules[i].Text);
  return unmatched;
}

bool TvxPublishFilter::IsVersionControlFolder(std::string_view name) {
  return std::find(VersionControlFolders.begin(), VersionControlFolders.end(), name) !=
         VersionControlFolders.end();
}

std::vector<TvxFilterPattern> TvxPublishFilter::ParsePatternLines(std::string_view text) {
  std::vector<TvxFilterPattern> patterns;
  for (size_t from = 0; from < text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size());
    std::string_view line = TrimTrailingBlanks(text.substr(from, end - from));
    from = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const bool include = line.front() == '!';
    if (include) line.remove_prefix(1);
    // "\#" and "\!" stand for a name that starts with the character itself.
    if (line.size() >= 2 && line.front() == '\\' && (line[1] == '#' || line[1] == '!')) line.remove_prefix(1);
    if (!line.empty()) patterns.push_back({include, std::string(line)});
  }
  return patterns;
}

bool TvxPublishFilter::GlobMatches(std::string_view glob, std::string_view path) {
  // Name by name, as NameMatches goes character by character: a "**" is the star, and only the
  // last one met ever takes more names.
  TNames pattern(glob), names(path);
  std::optional<TNames> starPattern, starNames;
  while (!names.Done()) {
    if (!pattern.Done() && pattern.Peek() == "**") {
      while (!pattern.Done() && pattern.Peek() == "**")
        pattern.Skip();
      starPattern = pattern;
      starNames = names;
      continue;
    }
    if (!pattern.Done() && NameMatches(pattern.Peek(), names.Peek())) {
      pattern.Skip();
      names.Skip();
      continue;
    }
    if (!starPattern) return false;
    starNames->Skip();
    names = *starNames;
    pattern = *starPattern;
  }
  // A "**" left over at the end stands for something inside: "docs/**" is not docs itself.
  return pattern.Done();
}
