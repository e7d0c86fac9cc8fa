#pragma once
// The current user's registry: keys are folders under $XDG_CONFIG_HOME/vxpublisher (default
// ~/.config/vxpublisher), values are files in them. Key paths use "\" between parts, like
// "Software\Example\Publisher"; a path that begins with "\" starts at the root, others at the
// open key. Names are kept in lower case on disk, so they match without regard to ASCII
// letter case; every byte outside [a-z0-9_-] is written as %XX, so no name can climb out of
// the tree. Each value is replaced atomically (temporary file, fsync, rename): a crash leaves
// the old value or the new one, never half of one. Files are private to the user (0600,
// folders 0700).

#include "base/vxSysUtils.h"

#include <cstdint>
#include <string>
#include <vector>

class ERegistryException : public Exception {
public:
  using Exception::Exception;
};

enum TRegDataType { rdUnknown = 0, rdString = 1, rdBinary = 3, rdInteger = 4 };

class TRegistry {
public:
  // The current user's store.
  TRegistry();
  // A store rooted elsewhere (tests, tools).
  explicit TRegistry(std::string rootFolder);

  const std::string& RootFolder() const { return FRoot; }
  // The open key's path ("" for the root).
  const std::string& CurrentPath() const { return FCurrentPath; }

  // Opens key (creating it and its parents when canCreate); false when it does not exist or
  // cannot be made. A failed open leaves the current key as it was.
  bool OpenKey(const std::string& key, bool canCreate);
  bool OpenKeyReadOnly(const std::string& key) { return OpenKey(key, false); }
  bool CreateKey(const std::string& key);
  bool KeyExists(const std::string& key) const;
  // Removes the key with its values and sub-keys.
  bool DeleteKey(const std::string& key);
  // Back to the root.
  void CloseKey();

  bool ValueExists(const std::string& name) const;
  bool DeleteValue(const std::string& name);
  TRegDataType GetDataType(const std::string& name) const; // rdUnknown when absent
  int64_t GetDataSize(const std::string& name) const;      // -1 when absent

  // Write raise ERegistryException with the system's text when the value cannot be stored.
  void WriteBinary(const std::string& name, const std::string& data);
  void WriteString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int32_t value);
  // Read raise ERegistryException for a missing value or one of another type; ReadString
  // returns "" for a missing value.
  std::string ReadBinary(const std::string& name) const;
  std::string ReadString(const std::string& name) const;
  int32_t ReadInteger(const std::string& name) const;

  // Names of the open key's values and sub-keys, as stored (lower case).
  std::vector<std::string> GetValueNames() const;
  std::vector<std::string> GetKeyNames() const;

private:
  // Folder of key relative to the open key (or the root for "\..."), "" for an invalid path.
  std::string ResolveKey(const std::string& key, std::string* path) const;
  std::string ValueFile(const std::string& name) const;
  bool ReadValue(const std::string& name, TRegDataType& type, std::string& data) const;
  void WriteValue(const std::string& name, TRegDataType type, const std::string& data);

  std::string FRoot;
  std::string FCurrentPath;   // "a\b"
  std::string FCurrentFolder; // FRoot + "/a/b"
};
