#pragma once
// The desktop's secret store: passwords kept by the session's Secret Service (through libsecret,
// bound at run time so that nothing links against it), one secret per key of this application.
// There is no fallback: where no secret service runs, nothing is kept.

#include <optional>
#include <string>

// A place for secrets, one per key.
class TvxSecretStore {
public:
  virtual ~TvxSecretStore() = default;
  // False when nothing could be stored (the secret is then not kept anywhere).
  virtual bool Store(const std::string& key, const std::string& secret) = 0;
  virtual std::optional<std::string> Lookup(const std::string& key) = 0;
  virtual void Remove(const std::string& key) = 0;
};

// The desktop's secret store, or none when libsecret or a session bus is missing. Made once per
// process; safe to call from any thread.
TvxSecretStore* DesktopSecretStore();
