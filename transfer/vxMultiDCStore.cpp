#include "transfer/vxMultiDCStore.h"

#include "base/vxPropStream.h"
#include "base/vxRegistry.h"
#include "base/vxStrings.h"
#include "transfer/vxMultiDC.h"
#include "util/vxFtpUtils.h"
#include "util/vxHttpUtils.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

constexpr const char* DataValueName = "Data";

// ---- The passwords of one control -----------------------------------------------------------

class TStoredSecrets : public TPersistent {
public:
  std::string ClassName() const override { return "TvxStoredSecrets"; }
  void DefineProperties(TFiler& filer) override {
    filer.Field("HttpProxyPassword", HttpProxyPassword);
    filer.Field("FtpProxyPassword", FtpProxyPassword);
    filer.StringList("ItemPasswords", ItemPasswords);
  }
  bool Empty() const {
    if (!HttpProxyPassword.empty() || !FtpProxyPassword.empty()) return false;
    for (int i = 0; i < ItemPasswords.Count(); ++i)
      if (!ItemPasswords[i].empty()) return false;
    return true;
  }

  std::string HttpProxyPassword;
  std::string FtpProxyPassword;
  TStringList ItemPasswords;
};

void CollectSecrets(const TvxCustomInternetControl& control, TStoredSecrets& secrets) {
  secrets.HttpProxyPassword = control.HttpProxySettings().Password();
  secrets.FtpProxyPassword = control.FtpProxySettings().Password();
  if (const auto* multi = dynamic_cast<const TvxMultiInternetControl*>(&control))
    for (int i = 0; i < multi->GetCount(); ++i)
      secrets.ItemPasswords.Add(multi->GetItem(i)->Password());
}

void ApplySecrets(TvxCustomInternetControl& control, const TStoredSecrets& secrets) {
  control.HttpProxySettings().SetPassword(secrets.HttpProxyPassword);
  control.FtpProxySettings().SetPassword(secrets.FtpProxyPassword);
  auto* multi = dynamic_cast<TvxMultiInternetControl*>(&control);
  // Item passwords belong to the items by position: only a list of the stored length takes them.
  if (!multi || multi->GetCount() != secrets.ItemPasswords.Count()) return;
  for (int i = 0; i < multi->GetCount(); ++i)
    if (!secrets.ItemPasswords[i].empty()) multi->GetItem(i)->SetPassword(secrets.ItemPasswords[i]);
}

// The secret store keeps text: the binary form travels as hexadecimal.
std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]), low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// ---- libsecret, bound at run time -------------------------------------------------------------

// The library's public schema record (libsecret's ABI).
struct TSecretSchemaAttribute {
  const char* Name;
  int Type; // 0: string
};
struct TSecretSchema {
  const char* Name;
  int Flags;
  TSecretSchemaAttribute Attributes[32];
  int Reserved;
  void* Reserved1[7];
};
struct TGError {
  uint32_t Domain;
  int Code;
  char* Message;
};

using TStoreFn = int (*)(const TSecretSchema*, const char* collection, const char* label,
                         const char* password, void* cancellable, TGError** error, ...);
using TLookupFn = char* (*)(const TSecretSchema*, void* cancellable, TGError** error, ...);
using TClearFn = int (*)(const TSecretSchema*, void* cancellable, TGError** error, ...);
using TFreeFn = void (*)(char*);
using TErrorFreeFn = void (*)(TGError*);

constexpr const char* AttributeApplication = "application";
constexpr const char* AttributeKey = "key";
constexpr const char* ApplicationName = "vxpublisher";

// A session bus is what the Secret Service is reached through; without one, asking would only
// fail (or start helper programs).
bool SessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

class TLibSecretStore : public TvxSecretStore {
public:
  static std::unique_ptr<TLibSecretStore> Open() {
    if (!SessionBusPresent()) return nullptr;
    void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto store = std::unique_ptr<TLibSecretStore>(new TLibSecretStore(library));
    if (!store->FStore || !store->FLookup || !store->FClear || !store->FFree) return nullptr;
    return store;
  }
  ~TLibSecretStore() override { dlclose(FLibrary); }

  bool Store(const std::string& key, const std::string& secret) override {
    std::lock_guard<std::mutex> guard(FLock);
    TGError* error = nullptr;
    const std::string label = "Publisher settings " + key;
    const int ok = FStore(&FSchema, nullptr, label.c_str(), secret.c_str(), nullptr, &error,
                          AttributeApplication, ApplicationName, AttributeKey, key.c_str(), nullptr);
    Forget(error);
    return ok != 0;
  }
  std::optional<std::string> Lookup(const std::string& key) override {
    std::lock_guard<std::mutex> guard(FLock);
    TGError* error = nullptr;
    char* found = FLookup(&FSchema, nullptr, &error, AttributeApplication, ApplicationName, AttributeKey,
                          key.c_str(), nullptr);
    Forget(error);
    if (!found) return std::nullopt;
    std::string secret(found);
    FFree(found);
    return secret;
  }
  void Remove(const std::string& key) override {
    std::lock_guard<std::mutex> guard(FLock);
    TGError* error = nullptr;
    FClear(&FSchema, nullptr, &error, AttributeApplication, ApplicationName, AttributeKey, key.c_str(),
           nullptr);
    Forget(error);
  }

private:
  explicit TLibSecretStore(void* library) : FLibrary(library) {
    FStore = reinterpret_cast<TStoreFn>(dlsym(library, "secret_password_store_sync"));
    FLookup = reinterpret_cast<TLookupFn>(dlsym(library, "secret_password_lookup_sync"));
    FClear = reinterpret_cast<TClearFn>(dlsym(library, "secret_password_clear_sync"));
    FFree = reinterpret_cast<TFreeFn>(dlsym(library, "secret_password_free"));
    FErrorFree = reinterpret_cast<TErrorFreeFn>(dlsym(library, "g_error_free"));
    FSchema.Name = "vxpublisher.Settings";
    FSchema.Attributes[0] = {AttributeApplication, 0};
    FSchema.Attributes[1] = {AttributeKey, 0};
  }
  void Forget(TGError* error) const {
    if (error && FErrorFree) FErrorFree(error);
  }

  void* FLibrary;
  std::mutex FLock;
  TSecretSchema FSchema{};
  TStoreFn FStore = nullptr;
  TLookupFn FLookup = nullptr;
  TClearFn FClear = nullptr;
  TFreeFn FFree = nullptr;
  TErrorFreeFn FErrorFree = nullptr;
};

void StoreSecrets(const TvxCustomInternetControl& control, const std::string& key, TvxSecretStore* secrets) {
  if (!secrets) return; // no secret store: the passwords are left out
  TStoredSecrets collected;
  CollectSecrets(control, collected);
  if (collected.Empty() || !secrets->Store(key, ToHex(SaveProperties(collected)))) secrets->Remove(key);
}

void RestoreSecrets(TvxCustomInternetControl& control, const std::string& key, TvxSecretStore* secrets) {
  if (!secrets) return;
  const std::optional<std::string> stored = secrets->Lookup(key);
  if (!stored) return;
  const std::optional<std::string> data = FromHex(*stored);
  if (!data) return;
  TStoredSecrets loaded;
  LoadProperties(loaded, *data);
  ApplySecrets(control, loaded);
}

} // namespace

TvxSecretStore* DesktopSecretStore() {
  static const std::unique_ptr<TLibSecretStore> store = TLibSecretStore::Open();
  return store.get();
}

void SaveControlSettings(TvxCustomInternetControl& control, TRegistry& registry, const std::string& key,
                         TvxSecretStore* secrets) {
  registry.CloseKey(); // the key names a path from the root
  if (!registry.OpenKey(key, true)) throw ERegistryException("Failed to create key " + key);
  registry.WriteBinary(DataValueName, SaveProperties(control));
  StoreSecrets(control, key, secrets);
}

void LoadControlSettings(TvxCustomInternetControl& control, TRegistry& registry, const std::string& key,
                         TvxSecretStore* secrets) noexcept {
  try {
    registry.CloseKey();
    if (!registry.OpenKey(key, false)) return;
    if (!registry.ValueExists(DataValueName) || registry.GetDataSize(DataValueName) < 1) return;
    LoadProperties(control, registry.ReadBinary(DataValueName));
    RestoreSecrets(control, key, secrets);
  } catch (...) {
    // Unreadable settings are no error of the caller's: the control keeps what it had.
  }
}
