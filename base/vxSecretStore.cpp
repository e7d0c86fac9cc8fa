/*
 * Keeps secrets in the session's Secret Service by calling libsecret functions found with dlopen
 * and dlsym. DesktopSecretStore makes the store on its first call and returns the same pointer, or
 * null, from then on. Open checks for a session bus, then the library, then the functions the
 * store needs. Afterwards Store, Lookup and Remove share one lock, make one blocking call each and
 * drop the error record, so callers see a failure only as false or an empty result.
 */
#include "base/vxSecretStore.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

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
  // With XDG_RUNTIME_DIR set to /run/user/1000 and no bus address, the socket looked for is
  // /run/user/1000/bus.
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
    // The store already owns the library here, so returning null also closes it through the
    // destructor. FErrorFree is not required, because Forget tests it before use.
    if (!store->FStore || !store->FLookup || !store->FClear || !store->FFree) return nullptr;
    return store;
  }
  ~TLibSecretStore() override { dlclose(FLibrary); }

  bool Store(const std::string& key, const std::string& secret) override {
    std::lock_guard<std::mutex> guard(FLock);
    TGError* error = nullptr;
    const std::string label = "Publisher settings " + key;
    // The null collection selects the service's default one. The attributes are name and value
    // pairs that must end with a null, or the library would read past the arguments.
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
    // The buffer was allocated by the library, so it goes back to the library's own free function,
    // after the copy is made.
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
    // This function belongs to GLib; dlsym finds it through this handle because it also searches
    // the library's dependencies.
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
  // Must start zeroed: libsecret reads attributes up to the first null name, and the constructor
  // fills only the first two.
  TSecretSchema FSchema{};
  TStoreFn FStore = nullptr;
  TLookupFn FLookup = nullptr;
  TClearFn FClear = nullptr;
  TFreeFn FFree = nullptr;
  TErrorFreeFn FErrorFree = nullptr;
};

} // namespace

TvxSecretStore* DesktopSecretStore() {
  // A null result is kept as well, so a session bus that appears later in the process is not
  // noticed.
  static const std::unique_ptr<TLibSecretStore> store = TLibSecretStore::Open();
  return store.get();
}
