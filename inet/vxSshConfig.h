#pragma once
// The user's SSH client settings for one destination, read as OpenSSH's ssh reads them: ~/.ssh/config, then
// /etc/ssh/ssh_config; for each keyword the first value that applies to the host wins (IdentityFile and
// the known hosts files add up in order). Only the keywords the publisher uses are read; "Match" blocks
// are taken as not matching and "Include" is not followed.

#include <cstdint>
#include <string>
#include <vector>

struct TvxSshHostConfig {
  std::string HostName; // the host to reach (the alias itself when none is set)
  uint16_t Port = 0;    // 0: none set
  std::string User;
  std::vector<std::string> IdentityFiles;         // with "~" and the %-tokens expanded
  std::vector<std::string> UserKnownHostsFiles;   // empty: none set
  std::vector<std::string> GlobalKnownHostsFiles; // empty: none set
  bool HashKnownHosts = false;
};

// The settings for `alias` (the host as written in the URL) from the user's and the system's files.
TvxSshHostConfig vxReadSshConfig(const std::string& alias);
// The same from the given files (a missing one is skipped), for tests and callers with their own.
TvxSshHostConfig vxReadSshConfigFiles(const std::string& alias, const std::vector<std::string>& files);

// The user's home folder ($HOME), "" when unknown.
std::string vxSshHome();
// "~/x" and "~" with the home folder put in.
std::string vxSshExpandHome(const std::string& path);
// The keys tried when none is named: those of the config, else ~/.ssh/id_ed25519, id_ecdsa and id_rsa;
// only those that exist.
std::vector<std::string> vxSshDefaultIdentities(const TvxSshHostConfig& config);
