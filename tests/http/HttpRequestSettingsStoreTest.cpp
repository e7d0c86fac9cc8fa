// A control's settings in the registry: what is stored, that no password lands in the stored
// value, that the files are private, and that unreadable settings change nothing.

#include "transfer/vxMultiDCStore.h"

#include "base/vxPropStream.h"
#include "base/vxRegistry.h"
#include "transfer/vxMultiUploader.h"
#include "util/vxFtpUtils.h"
#include "util/vxHttpUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Serves both as the registry path and as the name under which the secret is filed.
constexpr const char* Key = "Software\\Test\\Publisher";
// Every test password built by FillWithSecrets contains this text, so one search over the stored
// bytes finds any of them.
constexpr const char* Marker = "S3cr3t-pa55-marker";

// Keeps secrets in memory where the tests can inspect them. Refuse makes only Store fail; Lookup
// and Remove go on working, so a refusing store can still be cleared of old entries.
class TFakeSecretStore : public TvxSecretStore {
public:
  bool Store(const std::string& key, const std::string& secret) override {
    if (Refuse) return false;
    Secrets[key] = secret;
    return true;
  }
  std::optional<std::string> Lookup(const std::string& key) override {
    const auto found = Secrets.find(key);
    return found == Secrets.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  void Remove(const std::string& key) override { Secrets.erase(key); }

  std::map<std::string, std::string> Secrets;
  bool Refuse = false;
};

class ControlSettingsStore : public testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The removal that follows clears
    // leftovers from an earlier process with the same id and is no error when nothing exists.
    Root_ = testing::TempDir() + "vx-settings-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(Root_);
  }
  void TearDown() override { fs::remove_all(Root_); }

  // Sets a password in four places: both proxies, an upload item and the key passphrase. The
  // prefixes differ, so a password loaded into the wrong place is noticed.
  static void FillWithSecrets(TvxMultiUploader& control) {
    control.SetTimeOut(1234);
    control.HttpProxySettings().SetServer("proxy.local");
    control.HttpProxySettings().SetPassword(std::string("http-") + Marker);
    control.FtpProxySettings().SetPassword(std::string("ftp-") + Marker);
    control.UploadList().Add()->SetPassword(std::string("item-") + Marker);
    TvxTransportSecurity security;
    security.KeyPassphrase = std::string("key-") + Marker;
    control.SetTransportSecurity(security);
  }

  // Every byte stored under the root, file by file.
  std::string StoredBytes() const {
    std::string all;
    // The iterator throws when the root does not exist, so call this only after something has been
    // saved.
    for (const auto& entry : fs::recursive_directory_iterator(Root_))
      if (entry.is_regular_file()) {
        std::ifstream in(entry.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
      }
    return all;
  }

  std::string Root_;
};

} // namespace

TEST_F(ControlSettingsStore, PasswordsGoToTheSecretStoreNeverIntoTheStoredValue) {
  TFakeSecretStore secrets;
  {
    // The inner block destroys the control and the registry before the files are read, and the
    // load below starts from new objects, so nothing can come from memory.
    TvxMultiUploader control(nullptr);
    FillWithSecrets(control);
    TRegistry registry(Root_);
    SaveControlSettings(control, registry, Key, &secrets);
  }
  EXPECT_EQ(StoredBytes().find(Marker), std::string::npos);
  ASSERT_EQ(secrets.Secrets.count(Key), 1u);

  TvxMultiUploader loaded(nullptr);
  if (loaded.UploadList().Count() == 0) loaded.UploadList().Add(); // in case the items are not stored
  TRegistry registry(Root_);
  LoadControlSettings(loaded, registry, Key, &secrets);
  EXPECT_EQ(loaded.HttpProxySettings().Password(), std::string("http-") + Marker);
  EXPECT_EQ(loaded.FtpProxySettings().Password(), std::string("ftp-") + Marker);
  // Must stop the test on failure, because the next line reads item 0.
  ASSERT_EQ(loaded.UploadList().Count(), 1);
  EXPECT_EQ(loaded.GetItem(0)->Password(), std::string("item-") + Marker);
  EXPECT_EQ(loaded.TransportSecurity().KeyPassphrase, std::string("key-") + Marker);
}

TEST_F(ControlSettingsStore, WithoutASecretStorePasswordsAreLeftOut) {
  TFakeSecretStore stale;
  stale.Secrets[Key] = "old";
  TvxMultiUploader control(nullptr);
  FillWithSecrets(control);
  TRegistry registry(Root_);
  SaveControlSettings(control, registry, Key, nullptr);
  EXPECT_EQ(StoredBytes().find(Marker), std::string::npos);

  // A store that refuses, or a control without passwords, leaves no stale secret behind.
  stale.Refuse = true;
  // The old entry has to go even though the new one is refused. Otherwise a later load would join
  // the new settings with outdated passwords.
  SaveControlSettings(control, registry, Key, &stale);
  EXPECT_TRUE(stale.Secrets.empty());
  stale.Refuse = false;
  stale.Secrets[Key] = "old";
  TvxMultiUploader plain(nullptr);
  SaveControlSettings(plain, registry, Key, &stale);
  EXPECT_TRUE(stale.Secrets.empty());

  TvxMultiUploader loaded(nullptr);
  LoadControlSettings(loaded, registry, Key, nullptr);
  EXPECT_EQ(loaded.HttpProxySettings().Password(), "");
}

TEST_F(ControlSettingsStore, StoredFilesAreTheOwnersOnly) {
  // With no mask, the modes found are exactly those asked for when the files were created; a usual
  // mask could hide modes that are too wide. The mask belongs to the whole process, so it is put
  // back before the first assertion can leave the test.
  const mode_t old = umask(0);
  {
    TvxMultiUploader control(nullptr);
    TRegistry registry(Root_);
    SaveControlSettings(control, registry, Key, nullptr);
  }
  umask(old);
  int files = 0;
  // Visits everything below the root but not the root directory itself.
  for (const auto& entry : fs::recursive_directory_iterator(Root_)) {
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    SCOPED_TRACE(entry.path().string());
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      ++files;
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // Without this the test would pass on an empty tree, having checked nothing.
  EXPECT_GE(files, 1);
}

TEST_F(ControlSettingsStore, PublishedPropertiesRoundTrip) {
  TvxMultiUploader fresh(nullptr), changed(nullptr);
  changed.SetTimeOut(1234);
  changed.SetMaxStartedItems(2);
  changed.HttpProxySettings().SetServer("proxy.local");
  TvxTransportSecurity security;
  security.FtpTls = FTP_TLS_REQUIRED;
  security.CaFile = "/etc/ca/private.pem";
  security.KnownHosts = "/home/u/.ssh/known_hosts2";
  security.IdentityFile = "/home/u/.ssh/deploy";
  security.AcceptNewHostKey = true;
  changed.SetTransportSecurity(security);
  changed.SetCertificateFlags({cfIgnoreUnknownAuthority});
  // Shows first that the changes reach the stream at all, so a failure further down points at
  // storing or loading and not at a property that is not streamed.
  ASSERT_NE(SaveProperties(fresh), SaveProperties(changed)) << "the changed properties are not streamed";

  TRegistry registry(Root_);
  SaveControlSettings(changed, registry, Key, nullptr);
  LoadControlSettings(fresh, registry, Key, nullptr);
  EXPECT_EQ(fresh.TimeOut(), 1234);
  EXPECT_EQ(fresh.MaxStartedItems(), 2);
  EXPECT_EQ(fresh.HttpProxySettings().Server(), "proxy.local");
  // Compares the whole structure at once, paths and flags included.
  EXPECT_TRUE(fresh.TransportSecurity() == security);
  EXPECT_EQ(fresh.CertificateFlags(), TvxCertificateVerifyFlags{cfIgnoreUnknownAuthority});
}

TEST_F(ControlSettingsStore, UnreadableSettingsChangeNothingAndRaiseNothing) {
  TFakeSecretStore secrets;
  // The secret is unreadable too, so neither source may alter the control: the time-out of 777 and
  // the password "mine" must both survive.
  secrets.Secrets[Key] = "not hex at all";
  struct TCase {
    const char* Label;
    std::function<void(TRegistry&)> Prepare;
  };
  const TCase cases[] = {{"no key", [](TRegistry&) {}},
                         {"no value", [](TRegistry& r) { r.CreateKey(Key); }},
                         {"empty value",
                          [](TRegistry& r) {
                            r.OpenKey(Key, true);
                            r.WriteBinary("Data", "");
                          }},
                         {"garbage",
                          [](TRegistry& r) {
                            r.OpenKey(Key, true);
                            r.WriteBinary("Data", "VXPS\x01\x00 cut short");
                          }},
                         {"a string, not binary", [](TRegistry& r) {
                            r.OpenKey(Key, true);
                            r.WriteString("Data", "text");
                          }}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // Starts every case from an empty store; otherwise a value written by the case before would
    // still be there.
    fs::remove_all(Root_);
    TRegistry registry(Root_);
    c.Prepare(registry);
    // Some cases leave the key open. Closing it makes every load start from the same state.
    registry.CloseKey();
    TvxMultiUploader control(nullptr);
    control.SetTimeOut(777);
    control.HttpProxySettings().SetPassword("mine");
    EXPECT_NO_THROW(LoadControlSettings(control, registry, Key, &secrets));
    EXPECT_EQ(control.TimeOut(), 777);
    EXPECT_EQ(control.HttpProxySettings().Password(), "mine");
  }
}

TEST_F(ControlSettingsStore, ControlMembersUseTheCurrentUsersStore) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv. After that, old is only tested
  // for null and its text is not read again.
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", Root_.c_str(), 1);
  {
    TvxMultiUploader control(nullptr);
    control.SetTimeOut(4321);
    control.HttpProxySettings().SetPassword(Marker);
    // These members take no registry, so the environment variable set above is what leads them to
    // the test's directory.
    control.SaveToRegistry(Key);
    TvxMultiUploader loaded(nullptr);
    loaded.LoadFromRegistry(Key);
    EXPECT_EQ(loaded.TimeOut(), 4321);
    EXPECT_NO_THROW(loaded.LoadFromRegistry("Software\\Nobody\\Here"));
  }
  const std::string stored = StoredBytes();
  EXPECT_NE(stored.find("TimeOut"), std::string::npos); // the store lives under XDG_CONFIG_HOME
  EXPECT_EQ(stored.find(Marker), std::string::npos);
  // Where a desktop secret store exists, saving may have put the test password into the user's own
  // store, so it is removed again. The pointer is null where there is none.
  if (DesktopSecretStore()) DesktopSecretStore()->Remove(Key);
  // An unset variable is restored by unsetting it, since setting it to an empty string would leave
  // it defined for later tests.
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}
