#include "transfer/vxPublishFilter.h"

#include "base/vxSysUtils.h"

#include <algorithm>
#include <array>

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
  while (!glob.empty()) {
    if (glob.starts_with("**")) {
      std::string_view rest = glob.substr(2);
      if (rest.empty()) return true;
      if (rest.front() == '/') {
        // "**/" is any number of whole folders, none included.
        rest.remove_prefix(1);
        for (size_t at = 0;; ++at) {
          if (GlobMatches(rest, path.substr(at))) return true;
          at = path.find('/', at);
          if (at == std::string_view::npos) return false;
        }
      }
      for (size_t at = 0; at <= path.size(); ++at)
        if (GlobMatches(rest, path.substr(at))) return true;
      return false;
    }
    const char c = glob.front();
    if (c == '*') {
      glob.remove_prefix(1);
      for (size_t at = 0;;) {
        if (GlobMatches(glob, path.substr(at))) return true;
        if (at >= path.size() || path[at] == '/') return false;
        at += CharLength(path.substr(at));
      }
    }
    if (path.empty()) return false;
    if (c == '?') {
      if (path.front() == '/') return false;
      glob.remove_prefix(1);
      path.remove_prefix(CharLength(path));
      continue;
    }
    if (c == '[') {
      size_t used = 0;
      const bool matched = ClassMatches(glob, path.front(), used);
      if (used > 0) {
        if (!matched) return false;
        glob.remove_prefix(used);
        path.remove_prefix(1);
        continue;
      }
    }
    size_t literal = 1;
    char wanted = c;
    if (c == '\\' && glob.size() > 1) {
      wanted = glob[1];
      literal = 2;
    }
    if (path.front() != wanted) return false;
    glob.remove_prefix(literal);
    path.remove_prefix(1);
  }
  return path.empty();
}
