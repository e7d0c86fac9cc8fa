#include "servers/SshServer.h"

#include <sys/stat.h>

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
  return vxMissingPrograms({kSshd, kKeygen, "/usr/sbin/useradd", "/usr/sbin/chpasswd"});
}

TvxSshServer::TvxSshServer() : Site_("vxsshd.") {
  MakeKey(Site_.Folder() + "/host_key");
  MakeKey(ClientKeyFile());
  MakeKey(StrangerKeyFile());
  std::ofstream(Site_.Folder() + "/authorized_keys") << vxReadTextFile(ClientKeyFile() + ".pub");
  // sshd's privilege separation folder; the system's service makes it, which never runs here.
  fs::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);
  Port_ = Site_.StartOnFreePort(
      [this](uint16_t port) {
        return std::vector<std::string>{kSshd, "-D", "-e", "-f", WriteConfig(port)};
      },
      Site_.Folder() + "/sshd.log", "SSH-2.0", {Site_.Folder() + "/sshd.log"});
}

void TvxSshServer::MakeKey(const std::string& file) const {
  if (vxRunProgram({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "vx test", "-f", file}, "",
                   Site_.Folder() + "/keygen.log") != 0)
    throw std::runtime_error("ssh-keygen failed: " + vxReadTextFile(Site_.Folder() + "/keygen.log"));
}

std::string TvxSshServer::WriteConfig(uint16_t port) const {
  const std::string path = Site_.Folder() + "/sshd_config";
  std::ofstream conf(path);
  conf << "Port " << port << "\nListenAddress 127.0.0.1\n"
       << "HostKey " << Site_.Folder() << "/host_key\n"
       << "AuthorizedKeysFile " << Site_.Folder() << "/authorized_keys\n"
       << "PidFile " << Site_.Folder() << "/sshd.pid\n"
       << "UsePAM no\nStrictModes no\n"
       << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
       << "PermitRootLogin no\nAllowUsers " << User() << "\n"
       << "Subsystem sftp internal-sftp\nLogLevel VERBOSE\n";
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
