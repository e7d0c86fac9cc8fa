// The SSH client settings and known hosts files as OpenSSH reads them, from files of the test's own: which
// Host blocks apply (patterns, negation, Match), which value wins, the %-tokens and "~" in file names, and
// which known_hosts lines name a host on a port (patterns, negation, markers).
#include <gtest/gtest.h>

#include "inet/vxSshConfig.h"
#include "inet/vxSshKnownHosts.h"
#include "tests/inet/SecureTestSupport.h"

#include <cstdlib>
#include <fstream>

namespace {

std::string WriteFile(const TTestFolder& folder, const std::string& name, const std::string& text) {
  const std::string path = folder.Path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

} // namespace

TEST(SshConfig, HostBlocksApplyAsForOpenSsh) {
  TTestFolder folder;
  const std::string user = WriteFile(folder, "config",
                                     "Port 2200\n"
                                     "Host *.example.org !secret.example.org\n"
                                     "  User deploy\n"
                                     "  IdentityFile ~/.ssh/%h_%p_%r\n"
                                     "Match host web.example.org\n"
                                     "  User matched\n"
                                     "Host web.example.org\n"
                                     "  HostName 127.0.0.10\n"
                                     "  User late\n"
                                     "  IdentityFile /keys/second\n"
                                     "  UserKnownHostsFile ~/a %d/b\n");
  const std::string system = WriteFile(folder, "system", "Host *\n  HashKnownHosts yes\n  Port 22\n");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Row {
    const char* Alias;
    std::string HostName;
    uint16_t Port;
    std::string User;
    std::vector<std::string> Identities;
    std::vector<std::string> KnownHosts;
  } rows[] = {
      // The first value wins (the port before any Host, the user of the first block); identities add up,
      // expanded with the final host, port and user; Match blocks are left out.
      {"web.example.org",
       "127.0.0.10",
       2200,
       "deploy",
       {home + "/.ssh/127.0.0.10_2200_deploy", "/keys/second"},
       {home + "/a", home + "/b"}},
      // A negated pattern rules the block out.
      {"secret.example.org", "secret.example.org", 2200, "", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Alias);
    const TvxSshHostConfig config =
        vxReadSshConfigFiles(row.Alias, {user, folder.Path() + "/missing", system});
    EXPECT_EQ(config.HostName, row.HostName);
    EXPECT_EQ(config.Port, row.Port);
    EXPECT_EQ(config.User, row.User);
    EXPECT_EQ(config.IdentityFiles, row.Identities);
    EXPECT_EQ(config.UserKnownHostsFiles, row.KnownHosts);
    EXPECT_TRUE(config.HashKnownHosts); // from the system's file
  }
}

TEST(SshKnownHosts, LinesNameAHostOnAPortAsForOpenSsh) {
  TTestFolder folder;
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIKnownKnownKnownKnownKnownKnownKnownKnown";
  const std::string other = "AAAAC3NzaC1lZDI1NTE5AAAAIOtherOtherOtherOtherOtherOtherOtherOther";
  struct Row {
    const char* Name;
    std::string Line;
    const char* Host;
    uint16_t Port;
    TvxKnownHostStatus Status;
  } rows[] = {
      {"plain host for port 22", "h.example ssh-ed25519 " + key, "h.example", 22, TvxKnownHostStatus::Known},
      {"plain host is not another port", "h.example ssh-ed25519 " + other, "h.example", 2222,
       TvxKnownHostStatus::Unknown},
      {"bracketed port", "[h.example]:2222 ssh-ed25519 " + key, "h.example", 2222, TvxKnownHostStatus::Known},
      {"bracketed port, other key", "[h.example]:2222 ssh-ed25519 " + other, "h.example", 2222,
       TvxKnownHostStatus::Changed},
      {"pattern list with a wildcard", "x.example,*.example ssh-ed25519 " + key, "h.example", 22,
       TvxKnownHostStatus::Known},
      {"negated pattern", "*.example,!h.example ssh-ed25519 " + other, "h.example", 22,
       TvxKnownHostStatus::Unknown},
      {"names are not case-sensitive", "H.Example ssh-ed25519 " + key, "h.example", 22,
       TvxKnownHostStatus::Known},
      {"another key type", "h.example ecdsa-sha2-nistp256 " + other, "h.example", 22,
       TvxKnownHostStatus::Unknown},
      {"a revoked key", "@revoked h.example ssh-ed25519 " + key, "h.example", 22,
       TvxKnownHostStatus::Changed},
      {"a CA line is no host key", "@cert-authority *.example ssh-ed25519 " + other, "h.example", 22,
       TvxKnownHostStatus::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string file = WriteFile(folder, "known_hosts", "# comment\n\n" + row.Line + "\n");
    const TvxKnownHostMatch match = vxCheckKnownHost({file}, row.Host, row.Port, "ssh-ed25519", key);
    EXPECT_EQ(match.Status, row.Status);
    if (row.Status == TvxKnownHostStatus::Changed) {
      EXPECT_EQ(match.File, file);
      EXPECT_EQ(match.Line, 3);
    }
  }
}
