#include "servers/SshServer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// The type and base64 fields of a public key file ("ssh-ed25519 AAAA... comment").
std::string KeyFields(const std::string& publicKeyFile) {
  std::istringstream in(vxReadTextFile(publicKeyFile));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

} // namespace

std::string TvxSshServer::Unavailable() {
  if (!vxCanRunSystemServers()) return "the SSH server needs root (it switches to a test account)";
  return vxMissingPrograms(
      {kSshd, kKeygen, "/usr/bin/ssh-agent", "/usr/bin/ssh-add", "/usr/sbin/useradd", "/usr/sbin/chpasswd"});
}

TvxSshServer::TvxSshServer(const std::string& extraConfig) : Site_("vxsshd.") {
  MakeKey(Site_.Folder() + "/host_key");
  MakeKey(ClientKeyFile());
  MakeKey(StrangerKeyFile());
  for (const char* type : {"ed25519", "ecdsa", "rsa"})
    MakeKey(ClientKeyFileOfType(type), type);
  MakeKey(EncryptedKeyFile(), "ed25519", KeyPassphrase());
  std::ofstream keys(Site_.Folder() + "/authorized_keys");
  for (const std::string& key :
       {ClientKeyFile(), ClientKeyFileOfType("ed25519"), ClientKeyFileOfType("ecdsa"),
        ClientKeyFileOfType("rsa"), EncryptedKeyFile()})
    keys << vxReadTextFile(key + ".pub");
  keys.close();
  // sshd's privilege separation folder; the system's service makes it, which never runs here.
  fs::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);
  Port_ = Site_.StartOnFreePort(
      [this, &extraConfig](uint16_t port) {
        return std::vector<std::string>{kSshd, "-D", "-e", "-f", WriteConfig(port, extraConfig)};
      },
      Site_.Folder() + "/sshd.log", "SSH-2.0", {Site_.Folder() + "/sshd.log"});
}

void TvxSshServer::MakeKey(const std::string& file, const std::string& type,
                           const std::string& passphrase) const {
  if (vxRunProgram({kKeygen, "-q", "-t", type, "-N", passphrase, "-C", "vx test", "-f", file}, "",
                   Site_.Folder() + "/keygen.log") != 0)
    throw std::runtime_error("ssh-keygen failed: " + vxReadTextFile(Site_.Folder() + "/keygen.log"));
}

std::string TvxSshServer::WriteConfig(uint16_t port, const std::string& extraConfig) const {
  const std::string path = Site_.Folder() + "/sshd_config";
  std::ofstream conf(path);
  conf << "Port " << port << "\nListenAddress 127.0.0.1\n"
       << "HostKey " << Site_.Folder() << "/host_key\n"
       << "AuthorizedKeysFile " << Site_.Folder() << "/authorized_keys\n"
       << "PidFile " << Site_.Folder() << "/sshd.pid\n"
       << "UsePAM no\nStrictModes no\n"
       << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
       << "PermitRootLogin no\nAllowUsers " << User() << "\n"
       << "Subsystem sftp internal-sftp\nLogLevel VERBOSE\n"
       << extraConfig << "\n";
  return path;
}

std::string TvxSshServer::HostPattern() const {
  return "[127.0.0.1]:" + std::to_string(Port_);
}

std::string TvxSshServer::KnownHostsLine() const {
  return HostPattern() + " " + KeyFields(Site_.Folder() + "/host_key.pub");
}

std::string TvxSshServer::ChangedKnownHostsLine() const {
  return HostPattern() + " " + KeyFields(StrangerKeyFile() + ".pub");
}

std::string TvxSshServer::KnownHostsLineFor(const std::string& publicKeyFile) const {
  return HostPattern() + " " + KeyFields(publicKeyFile);
}

std::string TvxSshServer::HostKeyFingerprint() const {
  const std::string out = Site_.Folder() + "/fingerprint.txt";
  fs::remove(out);
  vxRunProgram({kKeygen, "-l", "-E", "sha256", "-f", Site_.Folder() + "/host_key.pub"}, "", out);
  std::istringstream in(vxReadTextFile(out));
  std::string bits, fingerprint;
  in >> bits >> fingerprint;
  return fingerprint;
}

std::string TvxSshServer::ReadFile(const std::string& relative) const {
  return vxReadTextFile(RemotePath(relative));
}

std::string TvxSshServer::Log() const {
  return vxReadTextFile(Site_.Folder() + "/sshd.log");
}

// ---- Agent ----

TvxSshAgent::TvxSshAgent(const std::string& folder) : Socket_(folder + "/agent.sock"), Folder_(folder) {
  if (const char* former = std::getenv("SSH_AUTH_SOCK")) {
    HadSocket_ = true;
    FormerSocket_ = former;
  }
  if (!Process_.Start({"/usr/bin/ssh-agent", "-D", "-a", Socket_}, folder + "/agent.log"))
    throw std::runtime_error("ssh-agent cannot be started");
  for (int i = 0; i < 250 && !fs::exists(Socket_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!fs::exists(Socket_))
    throw std::runtime_error("ssh-agent made no socket: " + vxReadTextFile(folder + "/agent.log"));
  ::setenv("SSH_AUTH_SOCK", Socket_.c_str(), 1);
}

TvxSshAgent::~TvxSshAgent() {
  if (HadSocket_)
    ::setenv("SSH_AUTH_SOCK", FormerSocket_.c_str(), 1);
  else
    ::unsetenv("SSH_AUTH_SOCK");
  Process_.Stop();
}

void TvxSshAgent::Add(const std::string& keyFile) const {
  if (vxRunProgram({"/usr/bin/env", "SSH_AUTH_SOCK=" + Socket_, "/usr/bin/ssh-add", "-q", keyFile}, "",
                   Folder_ + "/ssh-add.log") != 0)
    throw std::runtime_error("ssh-add failed: " + vxReadTextFile(Folder_ + "/ssh-add.log"));
}
