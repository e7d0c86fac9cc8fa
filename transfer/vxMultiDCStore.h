#pragma once
// Storing a control's settings in the current user's registry. The published properties go into
// the binary value "Data" of the key; the passwords among them (proxy passwords, item passwords)
// never do: they go to the desktop's secret store where one runs, and are otherwise not stored
// at all. TvxCustomInternetControl::SaveToRegistry / LoadFromRegistry use these functions with
// the current user's registry and the desktop's secret store.

#include <memory>
#include <optional>
#include <string>

class TRegistry;
class TvxCustomInternetControl;

// A place for secrets, one per settings key.
class TvxSecretStore {
public:
  virtual ~TvxSecretStore() = default;
  // False when nothing could be stored (the secret is then not kept anywhere).
  virtual bool Store(const std::string& key, const std::string& secret) = 0;
  virtual std::optional<std::string> Lookup(const std::string& key) = 0;
  virtual void Remove(const std::string& key) = 0;
};

// The desktop's secret store (the Secret Service through libsecret, bound at run time so that
// the library does not depend on it), or none when the library or a session bus is missing.
// Made once per process.
TvxSecretStore* DesktopSecretStore();

// Writes the control's published properties as "Data" under key (created when missing) and its
// passwords into secrets (none: they are left out). Raises ERegistryException when the key or
// the value cannot be written.
void SaveControlSettings(TvxCustomInternetControl& control, TRegistry& registry, const std::string& key,
                         TvxSecretStore* secrets);
// Restores what SaveControlSettings wrote. Raises nothing: a missing key or value, or data that
// cannot be read, leaves the control as it was.
void LoadControlSettings(TvxCustomInternetControl& control, TRegistry& registry, const std::string& key,
                         TvxSecretStore* secrets) noexcept;
