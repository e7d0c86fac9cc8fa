/*
 * Exercises TRegistry, a store that shows keys as folders and values as files beneath a root
 * folder. The tests write through one TRegistry, then check the result through the same object,
 * through a second one on the same root, or by looking at the disk directly. The fixture supplies
 * the root inside a scratch folder. The last test builds TRegistry without a root and changes
 * environment variables to see which folder it picks, so it has to put the environment back.
 */
#include "base/vxRegistry.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class RegistryStore : public TTempFolderTest {
protected:
  static unsigned ModeOf(const fs::path& path) {
    // The mask 0777 drops the file type bits that st_mode also holds, so the result compares
    // directly with 0700 or 0600.
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }

  // FRoot is built from FBase, so FBase must stay declared before it. The root lies one level
  // below the scratch folder, which leaves room to notice files written beside the store.
  const std::string FBase = FDir.string(), FRoot = FBase + "/store";
};

TEST_F(RegistryStore, ValuesRoundTripByType) {
  TRegistry reg(FRoot);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Example\\Publisher", true));
  // The length is explicit because the bytes start with a zero, where a plain C string would end.
  // The literal spells nine bytes, and the tenth is its own terminator.
  const std::string binary("\0\x01\xff data\0", 10);
  reg.WriteBinary("Data", binary);
  reg.WriteBinary("Empty", "");
  reg.WriteString("Name", "publisher");
  reg.WriteInteger("Count", -7);

  TRegistry other(FRoot); // a fresh view reads what is on disk
  ASSERT_TRUE(other.OpenKeyReadOnly("Software\\Example\\Publisher"));
  EXPECT_EQ(other.ReadBinary("Data"), binary);
  EXPECT_EQ(other.GetDataSize("Data"), 10);
  EXPECT_EQ(other.ReadBinary("Empty"), "");
  EXPECT_EQ(other.ReadString("Name"), "publisher");
  EXPECT_EQ(other.ReadInteger("Count"), -7);
  EXPECT_EQ(other.GetDataType("Count"), rdInteger);

  // Wrong type or missing value.
  EXPECT_THROW(other.ReadString("Data"), ERegistryException);
  EXPECT_THROW(other.ReadBinary("Name"), ERegistryException);
  EXPECT_THROW(other.ReadBinary("Missing"), ERegistryException);
  // A missing string reads as empty while missing binary data raises. GetDataSize tells a missing
  // value apart by answering -1.
  EXPECT_EQ(other.ReadString("Missing"), "");
  EXPECT_EQ(other.GetDataSize("Missing"), -1);
}

TEST_F(RegistryStore, KeysOpenCreateAndDelete) {
  TRegistry reg(FRoot);
  EXPECT_FALSE(reg.OpenKey("\\A\\B", false));
  EXPECT_EQ(reg.CurrentPath(), "");
  ASSERT_TRUE(reg.OpenKey("\\A", true));
  ASSERT_TRUE(reg.OpenKey("B\\C", true)); // relative to the open key
  EXPECT_EQ(reg.CurrentPath(), "A\\B\\C");
  reg.WriteString("v", "1");
  EXPECT_TRUE(reg.KeyExists("\\a\\b\\c")) << "names match without letter case";
  EXPECT_TRUE(reg.ValueExists("V"));

  reg.CloseKey();
  // The key was created as "A" but is listed as "a": names are folded to lower case when stored.
  // With the key closed, the listing is that of the root.
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(reg.OpenKey("A\\B", false));
  EXPECT_TRUE(reg.DeleteKey("C"));
  EXPECT_FALSE(reg.KeyExists("C"));
  EXPECT_TRUE(reg.KeyExists("\\A\\B"));
  EXPECT_FALSE(reg.DeleteKey("C"));
  EXPECT_FALSE(reg.DeleteValue("nothing"));
}

TEST_F(RegistryStore, FilesArePrivateAndReplacedWholeWithoutLeftovers) {
  TRegistry reg(FRoot);
  ASSERT_TRUE(reg.OpenKey("\\Key", true));
  reg.WriteBinary("Data", std::string(100000, 'a'));
  // The second value is much shorter than the first, so bytes left over from the first would show
  // in the next read.
  reg.WriteBinary("Data", "short");
  EXPECT_EQ(reg.ReadBinary("Data"), "short");

  EXPECT_EQ(ModeOf(FRoot), 0700u);
  EXPECT_EQ(ModeOf(FRoot + "/key"), 0700u);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(FRoot + "/key")) {
    files.push_back(entry.path().filename().string());
    EXPECT_EQ(ModeOf(entry.path()), 0600u);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"data"})) << "no temporary file stays behind";

  // A temporary file left by a crash is not a value.
  std::FILE* stray = std::fopen((FRoot + "/key/.tmp-crash").c_str(), "w");
  ASSERT_NE(stray, nullptr);
  std::fclose(stray);
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"data"}));
  EXPECT_TRUE(reg.DeleteValue("DATA"));
  EXPECT_FALSE(reg.ValueExists("Data"));
}

TEST_F(RegistryStore, NamesCannotLeaveTheStore) {
  TRegistry reg(FRoot);
  ASSERT_TRUE(reg.OpenKey("\\..\\..\\escape", true));
  reg.WriteString("../outside", "x");
  reg.WriteString("", "default value");
  reg.WriteString("a/b", "y");
  EXPECT_FALSE(fs::exists(FBase + "/escape"));
  EXPECT_FALSE(fs::exists(FBase + "/outside"));
  // rfind with position 0 tests for a prefix, so each entry found must be the root itself or have
  // a path that begins with it.
  for (const auto& entry : fs::recursive_directory_iterator(FBase))
    EXPECT_EQ(entry.path().string().rfind(FRoot, 0), 0u) << entry.path();
  EXPECT_EQ(reg.ReadString("../outside"), "x");
  EXPECT_EQ(reg.ReadString(""), "default value");
  auto names = reg.GetValueNames();
  // Folder order is not fixed, so the names are sorted before comparing; the empty name comes
  // first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "../outside", "a/b"}));
}

TEST_F(RegistryStore, TheUsersStoreLivesUnderTheConfigFolder) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // The texts are copied now because a later setenv may invalidate the pointers from getenv. An
  // optional keeps "unset" distinct from "set but empty".
  const std::optional<std::string> savedXdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
  const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;

  setenv("XDG_CONFIG_HOME", (FBase + "/cfg").c_str(), 1);
  EXPECT_EQ(TRegistry().RootFolder(), FBase + "/cfg/vxpublisher");
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  setenv("HOME", FBase.c_str(), 1);
  EXPECT_EQ(TRegistry().RootFolder(), FBase + "/.config/vxpublisher");

  // The environment belongs to the whole process. The checks above are EXPECT, not ASSERT, so a
  // failed one still reaches this restore.
  if (savedXdg)
    setenv("XDG_CONFIG_HOME", savedXdg->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (savedHome)
    setenv("HOME", savedHome->c_str(), 1);
  else
    unsetenv("HOME");
}

} // namespace
