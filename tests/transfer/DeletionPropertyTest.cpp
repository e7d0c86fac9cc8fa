// The deletion rules as one property, over random local and remote trees from a fixed set of seeds: the
// remote side is a model of a server's folders (real folders and files, links it calls links, links it
// lists as the folder they point to with that folder's unique fact, members it will not describe, names
// no path may hold, case-folded and NFD twins of local names, hidden names, old and new temporaries),
// listed by the real lister and planned by the real planner. Some servers give no identities (no unique
// facts); there only loops are made, which show by listing as a folder above them does. Whatever a seed
// makes, nothing deleted is a name the local tree has under case folding or NFC, is hidden or below a hidden
// folder, lies below a link or is one, breaks the name rule, or was written by the run.

#include "transfer/vxPublishPlanner.h"
#include "transfer/vxRemoteSide.h"
#include "util/vxNameFold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int64_t T = 1798020000;   // the run's start
constexpr int64_t Cutoff = T - 300; // temporaries must be older than this
constexpr std::string_view Dest = "/dst/";

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// One entry of a modelled folder. A link the server lists as a folder has the folder it points to.
struct TNode {
  std::string Name;
  TvxRemoteEntryKind Kind = ekFile;
  std::string Target; // a link listed as a folder: the real folder it shows
  int64_t MTime = T - 86400;
  std::string Unique;
};

// The server: its real folders by path below the destination, each with what a listing shows.
class TServerModel : public TvxRemoteSide {
public:
  std::map<std::string, std::vector<TNode>> Folders{{"", {}}};
  bool GivesUniques = true; // a server without MLSD gives no identities at all

  TvxListResult ListFolder(const std::string& folder, TvxRemoteFolder& listing) override {
    std::string relative = folder.substr(Dest.size());
    while (!relative.empty() && relative.back() == '/')
      relative.pop_back();
    const std::string* real = Resolve(relative);
    if (!real) return lrMissing;
    for (const TNode& node : Folders.at(*real)) {
      TvxRemoteEntry entry;
      entry.Name = node.Name;
      entry.Kind = node.Kind;
      entry.Size = 1;
      entry.MTime = node.MTime;
      entry.Precision = 1;
      entry.Unique = GivesUniques ? node.Unique : "";
      listing.Entries.push_back(entry);
    }
    return lrListed;
  }
  bool ProbeFile(const std::string&, TvxRemoteEntry&) override { return false; }
  bool CanSetTimes() override { return true; }
  bool SetTime(const std::string&, int64_t) override { return true; }
  bool DeleteFile(const std::string&) override { return false; }
  bool RemoveFolder(const std::string&) override { return false; }
  bool Rename(const std::string&, const std::string&) override { return false; }

  // The real folder a listed path reaches, following links listed as folders; null where none.
  const std::string* Resolve(const std::string& path) const {
    static const std::string root;
    const std::string* current = &root;
    std::string walked;
    size_t from = 0;
    while (from < path.size()) {
      const size_t slash = std::min(path.find('/', from), path.size());
      const TNode* node = Find(*current, path.substr(from, slash - from));
      if (!node || node->Kind != ekDir) return nullptr;
      walked = node->Target.empty() ? Join(*current, node->Name) : node->Target;
      const auto found = Folders.find(walked);
      if (found == Folders.end()) return nullptr;
      current = &found->first;
      from = slash + 1;
    }
    return current;
  }

  const TNode* Find(const std::string& folder, const std::string& name) const {
    const auto listing = Folders.find(folder);
    if (listing == Folders.end()) return nullptr;
    for (const TNode& node : listing->second)
      if (node.Name == name) return &node;
    return nullptr;
  }

  // A real file or folder at exactly this path, reached through real folders only.
  bool IsRealObject(const std::string& path, bool folder) const {
    std::string current;
    size_t from = 0;
    while (true) {
      const size_t slash = std::min(path.find('/', from), path.size());
      const TNode* node = Find(current, path.substr(from, slash - from));
      if (!node || !node->Target.empty()) return false;
      if (slash == path.size()) return node->Kind == (folder ? ekDir : ekFile);
      if (node->Kind != ekDir) return false;
      current = Join(current, node->Name);
      from = slash + 1;
    }
  }
};

// Names the generator draws from. Twins differ from a local name only in case or Unicode form.
const std::vector<std::string> kNames = {"index.html",
                                         "a.txt",
                                         "Readme",
                                         "docs",
                                         "img",
                                         "caf\xC3\xA9.txt",
                                         "Stra\xC3\x9F"
                                         "e",
                                         "b c.css",
                                         "x",
                                         "\xCE\xA3\xCE\xBF\xCF\x82"};
const std::vector<std::string> kHidden = {".htaccess", ".keep", ".git", ".well-known"};
const std::vector<std::string> kBroken = {"x/..",
                                          "..\\..\\w.txt",
                                          "a\x01"
                                          "b",
                                          ".",
                                          "..",
                                          "",
                                          "tab\there",
                                          "del\x7F"};

class TGenerator {
public:
  explicit TGenerator(unsigned seed) : Random_(seed) {}

  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(Random_) < percent; }
  template <typename T> const T& Pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(Random_)];
  }

  std::string Twin(const std::string& name) {
    std::string twin = name;
    if (Chance(50))
      for (char& c : twin)
        if (c >= 'a' && c <= 'z' && Chance(60)) c = static_cast<char>(c - 'a' + 'A');
    if (const size_t e = twin.find("\xC3\xA9"); e != std::string::npos) twin.replace(e, 2, "e\xCC\x81");
    if (const size_t s = twin.find("\xC3\x9F"); s != std::string::npos) twin.replace(s, 2, "SS");
    if (const size_t f = twin.find("\xCF\x82"); f != std::string::npos) twin.replace(f, 2, "\xCF\x83");
    if (twin == name) twin[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(twin[0])));
    return twin;
  }

  std::mt19937& Engine() { return Random_; }

private:
  std::mt19937 Random_;
};

struct TCase {
  std::vector<TvxLocalFile> Local;
  std::set<std::string> LocalFolders;
  TServerModel Server;
  std::vector<std::string> Written;
};

void AddLocalTree(TGenerator& g, TCase& c, const std::string& folder, int depth) {
  std::set<std::string> used;
  const int files = std::uniform_int_distribution<int>(0, 4)(g.Engine());
  for (int i = 0; i < files; ++i) {
    const std::string name = g.Chance(15) ? g.Pick(kHidden) : g.Pick(kNames);
    if (used.insert(name).second) c.Local.push_back({Join(folder, name), 1, T - 86400});
  }
  if (depth >= 3) return;
  const int folders = std::uniform_int_distribution<int>(0, 2)(g.Engine());
  for (int i = 0; i < folders; ++i) {
    const std::string name = g.Pick(kNames) + "d";
    if (!used.insert(name).second) continue;
    c.LocalFolders.insert(Join(folder, name));
    AddLocalTree(g, c, Join(folder, name), depth + 1);
  }
}

bool HasHiddenPart(const std::string& path) {
  return path.starts_with('.') || path.find("/.") != std::string::npos;
}

std::string UniqueOf(const std::string& kind, const std::string& path) {
  return kind + ":" + path;
}

// The remote side: each local name again, as a twin or not at all, and what a real server adds.
void AddRemoteFolder(TGenerator& g, TCase& c, const std::string& folder, int depth) {
  std::vector<TNode>& nodes = c.Server.Folders[folder];
  std::set<std::string> used;
  const auto add = [&](TNode node) {
    if (!used.insert(node.Name).second) return;
    if (node.Unique.empty() && (node.Kind == ekFile || node.Kind == ekDir) && node.Target.empty())
      node.Unique = UniqueOf(node.Kind == ekDir ? "d" : "f", Join(folder, node.Name));
    nodes.push_back(std::move(node));
  };
  for (const TvxLocalFile& file : c.Local) {
    const size_t slash = file.Path.rfind('/');
    if ((slash == std::string::npos ? std::string() : file.Path.substr(0, slash)) != folder || !g.Chance(70))
      continue;
    const std::string name = file.Path.substr(slash + 1);
    add({g.Chance(30) ? g.Twin(name) : name, ekFile, "", T - 86400, ""});
  }
  std::vector<std::string> subFolders;
  for (const std::string& local : c.LocalFolders) {
    const size_t slash = local.rfind('/');
    if ((slash == std::string::npos ? std::string() : local.substr(0, slash)) != folder || !g.Chance(80))
      continue;
    const std::string name = local.substr(slash + 1);
    subFolders.push_back(g.Chance(25) ? g.Twin(name) : name);
  }
  // Extra files, most of which a run may delete, and what it may not.
  const int extras = std::uniform_int_distribution<int>(0, 3)(g.Engine());
  for (int i = 0; i < extras; ++i)
    add({g.Pick(kNames) + "." + std::to_string(i), ekFile, "", T - 86400, ""});
  if (g.Chance(40)) add({g.Pick(kHidden), ekFile, "", T - 86400, ""});
  if (g.Chance(30)) add({g.Pick(kBroken), g.Chance(50) ? ekFile : ekDir, "", T - 86400, ""});
  if (g.Chance(20))
    add({"linked " + std::to_string(depth), g.Chance(50) ? ekFile : ekLink, "", T - 86400, ""});
  if (g.Chance(20)) add({"denied.txt", ekUnknown, "", T - 86400, ""});
  if (g.Chance(30)) add({".old.txt.vxpart", ekFile, "", T - 7200, ""});
  if (g.Chance(30)) add({".new.txt.vxpart", ekFile, "", T, ""});
  if (g.Chance(20)) {
    TNode stored{g.Pick(kNames) + " _", ekFile, "", T - 86400, ""};
    c.Written.push_back(Join(folder, stored.Name));
    add(stored);
  }
  if (depth < 4 && g.Chance(40)) subFolders.push_back("old" + std::to_string(depth));
  if (g.Chance(20)) subFolders.push_back(".hidden" + std::to_string(depth));
  for (const std::string& name : subFolders) {
    if (used.contains(name)) continue;
    add({name, ekDir, "", T - 86400, ""});
    AddRemoteFolder(g, c, Join(folder, name), depth + 1);
  }
}

size_t Depth(const std::string& folder) {
  return folder.empty() ? 0 : 1 + static_cast<size_t>(std::count(folder.begin(), folder.end(), '/'));
}

// Links the server lists as the folder they point to: to the destination, a parent, a sibling, a folder
// deeper down. Only their unique fact gives them away, and only where the run lists what they point to
// too: such a link to a folder the run does not list (outside the destination, deeper than it lists,
// hidden) looks like a folder of its own, and is left out here.
void AddFolderLinks(TGenerator& g, TCase& c) {
  size_t deepest = 0;
  for (const std::string& folder : c.LocalFolders)
    deepest = std::max(deepest, Depth(folder));
  std::vector<std::string> real;
  for (const auto& [path, nodes] : c.Server.Folders)
    if (Depth(path) <= deepest + 8 && (!HasHiddenPart(path) || c.LocalFolders.contains(path)))
      real.push_back(path);
  for (const std::string& folder : real) {
    if (!g.Chance(25)) continue;
    // Without identities only a loop shows, by listing as a folder above it does.
    std::vector<std::string> above{""};
    for (size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
      above.push_back(folder.substr(0, slash));
    if (!folder.empty()) above.push_back(folder);
    const std::string& target = g.Pick(c.Server.GivesUniques ? real : above);
    c.Server.Folders[folder].push_back(TNode{"loop", ekDir, target, T - 86400, UniqueOf("d", target)});
  }
}

TCase MakeCase(unsigned seed) {
  TGenerator g(seed);
  TCase c;
  c.Server.GivesUniques = g.Chance(70);
  AddLocalTree(g, c, "", 0);
  AddRemoteFolder(g, c, "", 0);
  AddFolderLinks(g, c);
  return c;
}

bool EveryNamePlain(const std::string& path) {
  size_t from = 0;
  while (true) {
    const size_t slash = std::min(path.find('/', from), path.size());
    if (!IsPlainRemoteName(std::string_view(path).substr(from, slash - from))) return false;
    if (slash == path.size()) return true;
    from = slash + 1;
  }
}

TEST(DeletionProperty, NothingDeletedIsLocalUnderFoldingHiddenLinkedRuleBreakingOrWrittenThisRun) {
  size_t deletedOverall = 0, temporariesOverall = 0;
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    TCase c = MakeCase(seed);
    TvxRemoteTreeLister lister(c.Server, std::string(Dest));
    TvxRemoteTree tree;
    ASSERT_TRUE(lister.List(c.LocalFolders, true, nullptr, tree));
    TvxPublishPlanner planner;
    planner.SetDelete(true);
    planner.SetSelection([](std::string_view, bool) { return true; }); // the rules hold whatever it lets by
    planner.SetTemporaryCutoff(Cutoff);
    const TvxPublishPlan plan = planner.Plan(c.Local, tree, c.LocalFolders);
    const TvxDeletions deletions = plan.Deletions(false, c.Written);
    ASSERT_EQ(deletions.Verdict, dvProceed);

    std::set<std::string> localKeys;
    for (const TvxLocalFile& file : c.Local)
      localKeys.insert(NameFoldKey(file.Path));
    for (const std::string& folder : c.LocalFolders)
      localKeys.insert(NameFoldKey(folder));
    std::set<std::string> writtenKeys;
    for (const std::string& path : c.Written)
      writtenKeys.insert(NameFoldKey(path));
    const auto check = [&](const std::string& path, bool folder, bool temporary) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + path);
      EXPECT_TRUE(EveryNamePlain(path));
      EXPECT_FALSE(localKeys.contains(NameFoldKey(path))) << "the local tree has it";
      for (const std::string& key : localKeys)
        EXPECT_FALSE(key.starts_with(NameFoldKey(path) + "/")) << "the local tree has something below it";
      const size_t slash = path.rfind('/');
      EXPECT_FALSE(
          HasHiddenPart(temporary ? (slash == std::string::npos ? "" : path.substr(0, slash)) : path));
      EXPECT_TRUE(c.Server.IsRealObject(path, folder)) << "a link, or below one";
      EXPECT_FALSE(writtenKeys.contains(NameFoldKey(path))) << "written by the run";
      if (temporary) {
        EXPECT_NE(path.find(".old.txt.vxpart"), std::string::npos) << "a temporary newer than the run";
      }
    };
    for (const std::string& path : plan.StaleTemporaries)
      check(path, false, true);
    for (const std::string& path : deletions.Files)
      check(path, false, false);
    for (const std::string& path : deletions.Folders)
      check(path, true, false);
    deletedOverall += deletions.Files.size() + deletions.Folders.size();
    temporariesOverall += plan.StaleTemporaries.size();

    // A run that may not delete (a local walk error) deletes nothing, whatever the trees.
    planner.SetDelete(false);
    const TvxDeletions none = planner.Plan(c.Local, tree, c.LocalFolders).Deletions(false, c.Written);
    EXPECT_EQ(none.Verdict, dvOff);
    EXPECT_TRUE(none.Files.empty() && none.Folders.empty());
  }
  // The trees are such that the rules have deletions to refuse and to allow.
  EXPECT_GT(deletedOverall, 0u);
  EXPECT_GT(temporariesOverall, 0u);
}

} // namespace
