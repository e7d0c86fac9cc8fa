#pragma once
// Storing a control's settings in the current user's registry. The published properties go into
// the binary value "Data" of the key; the passwords among them (proxy passwords, item passwords)
// never do: they go to the desktop's secret store where one runs, and are otherwise not stored
// at all. TvxCustomInternetControl::SaveToRegistry / LoadFromRegistry use these functions with
// the current user's registry and the desktop's secret store (base/vxSecretStore.h).

#include "base/vxSecretStore.h"

#include <string>

class TRegistry;
class TvxCustomInternetControl;

// Writes the control's published properties as "Data" under key (created when missing) and its
// passwords into secrets (none: they are left out). Raises ERegistryException when the key or
// the value cannot be written.
void SaveControlSettings(TvxCustomInternetControl& control, TRegistry& registry, const std::string& key,
                         TvxSecretStore* secrets);
// Restores what SaveControlSettings wrote. Raises nothing: a missing key or value, or data that
// cannot be read, leaves the control as it was.
void LoadControlSettings(TvxCustomInternetControl& control, TRegistry& registry, const std::string& key,
                         TvxSecretStore* secrets) noexcept;
