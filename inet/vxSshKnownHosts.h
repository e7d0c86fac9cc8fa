#pragma once
// Known hosts files as OpenSSH writes and reads them: one "patterns keytype base64" line per key, a host
// on port 22 written as "host" and on another port as "[host]:port", patterns with "*", "?" and "!",
// hashed names ("|1|salt|hmac"), comments and blank lines. A new key is appended as one line, the file
// replaced atomically with every other line kept, under a lock, so that threads and processes meeting the
// same new key add it once.

#include <cstdint>
#include <string>
#include <vector>

enum class TvxKnownHostStatus { Known, Unknown, Changed };

struct TvxKnownHostMatch {
  TvxKnownHostStatus Status = TvxKnownHostStatus::Unknown;
  std::string File; // Changed: where the entry that differs is
  int Line = 0;
  std::vector<std::string> OtherTypes; // Unknown: key types listed for the host that the server did not show
};

// The name a host's entries are written under: "host" for port 22, else "[host]:port".
std::string vxKnownHostName(const std::string& host, uint16_t port);

// Looks the server's key (its type name, "ssh-ed25519", and base64 blob) up in the files in order: a line
// for the host with the same type and key makes it known; one with the same type and another key (or a
// "@revoked" line with this key) makes it changed; otherwise it is unknown.
TvxKnownHostMatch vxCheckKnownHost(const std::vector<std::string>& files, const std::string& host,
                                   uint16_t port, const std::string& keyType, const std::string& keyBase64);

// Adds the key for the host to `file` (made, with its folder, when missing), hashed when asked, unless one
// of `files` lists it by the time the lock is held. Returns the check made under the lock: Known when the
// key is there now; Changed when another key turned up meanwhile; Unknown with errno's text in `error`
// when the file could not be written.
TvxKnownHostMatch vxAddKnownHost(const std::string& file, const std::vector<std::string>& files,
                                 const std::string& host, uint16_t port, const std::string& keyType,
                                 const std::string& keyBase64, bool hashed, std::string& error);
