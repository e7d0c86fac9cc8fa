/*
 * Saves a control's properties as one binary registry value and its passwords as one hexadecimal
 * text in a secret store, both filed under the same key string. Saving gathers the passwords into
 * a small persistent object, serializes it and encodes the bytes; loading runs the same chain
 * backwards and hands the passwords to the control's setters. Loading depends on order: the
 * properties come first, because item passwords are matched to the items by position.
 */
#include "transfer/vxMultiDCStore.h"

#include "base/vxPropStream.h"
#include "base/vxRegistry.h"
#include "base/vxStrings.h"
#include "transfer/vxMultiDC.h"
#include "util/vxFtpUtils.h"
#include "util/vxHttpUtils.h"

#include <optional>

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
    filer.Field("SshKeyPassphrase", SshKeyPassphrase);
  }
  // Blank entries in the item list count as nothing, so a control with five items and no password
  // at all is still empty.
  bool Empty() const {
    if (!HttpProxyPassword.empty() || !FtpProxyPassword.empty() || !SshKeyPassphrase.empty()) return false;
    for (int i = 0; i < ItemPasswords.Count(); ++i)
      if (!ItemPasswords[i].empty()) return false;
    return true;
  }

  std::string HttpProxyPassword;
  std::string FtpProxyPassword;
  TStringList ItemPasswords;
  std::string SshKeyPassphrase;
};

// Adds one entry per item, blank ones included, so that an entry's index equals its item's index.
// It appends, so the list must start out empty.
void CollectSecrets(const TvxCustomInternetControl& control, TStoredSecrets& secrets) {
  secrets.HttpProxyPassword = control.HttpProxySettings().Password();
  secrets.FtpProxyPassword = control.FtpProxySettings().Password();
  secrets.SshKeyPassphrase = control.TransportSecurity().KeyPassphrase;
  if (const auto* multi = dynamic_cast<const TvxMultiInternetControl*>(&control))
    for (int i = 0; i < multi->GetCount(); ++i)
      secrets.ItemPasswords.Add(multi->GetItem(i)->Password());
}

// The proxy passwords and the passphrase are overwritten even by blank values, whereas a blank
// item entry leaves that item's password alone.
void ApplySecrets(TvxCustomInternetControl& control, const TStoredSecrets& secrets) {
  control.HttpProxySettings().SetPassword(secrets.HttpProxyPassword);
  control.FtpProxySettings().SetPassword(secrets.FtpProxyPassword);
  // Changes a copy and sets it back whole, so the other transport settings survive.
  TvxTransportSecurity security = control.TransportSecurity();
  security.KeyPassphrase = secrets.SshKeyPassphrase;
  control.SetTransportSecurity(security);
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
  // Unsigned matters: a negative char would shift to a negative index. Byte 0xE9 gives 14 and 9,
  // hence "e9".
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts only what ToHex writes: an odd length, an uppercase digit or any other character rejects
// the whole text. "3f" becomes 3 * 16 + 15 = 63; an empty text gives an empty result, not a
// failure.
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

void StoreSecrets(const TvxCustomInternetControl& control, const std::string& key, TvxSecretStore* secrets) {
  if (!secrets) return; // no secret store: the passwords are left out
  TStoredSecrets collected;
  CollectSecrets(control, collected);
  // With no password to keep, or when storing fails, the entry is removed, so a later load cannot
  // bring back outdated passwords.
  if (collected.Empty() || !secrets->Store(key, ToHex(SaveProperties(collected)))) secrets->Remove(key);
}

void RestoreSecrets(TvxCustomInternetControl& control, const std::string& key, TvxSecretStore* secrets) {
  if (!secrets) return;
  const std::optional<std::string> stored = secrets->Lookup(key);
  if (!stored) return;
  const std::optional<std::string> data = FromHex(*stored);
  if (!data) return;
  // Decoded into a separate object first: if reading throws, no password of the control has been
  // touched.
  TStoredSecrets loaded;
  LoadProperties(loaded, *data);
  ApplySecrets(control, loaded);
}

} // namespace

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
    // Must precede the passwords: ApplySecrets compares the control's item count with the stored
    // one.
    LoadProperties(control, registry.ReadBinary(DataValueName));
    RestoreSecrets(control, key, secrets);
  } catch (...) {
    // Unreadable settings are no error of the caller's: the control keeps what it had.
  }
}
