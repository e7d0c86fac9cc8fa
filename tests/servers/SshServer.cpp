#include "servers/SshServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

TvxSshServer::TvxSshServer() {
  std::string pattern = (fs::temp_directory_path() / "vxsshd.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  Folder_ = pattern;
  fs::permissions(Folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  Root_ = Folder_ + "/root";
  fs::create_directories(Root_);
  Account_ = std::make_unique<TvxTestAccount>(Root_);
  if (::chown(Root_.c_str(), Account_->Uid(), Account_->Gid()) != 0)
    throw std::runtime_error("cannot give the served folder to the test account");
  MakeKey(Folder_ + "/host_key");
  MakeKey(ClientKeyFile());
  MakeKey(StrangerKeyFile());
  std::ofstream(Folder_ + "/authorized_keys") << vxReadTextFile(ClientKeyFile() + ".pub");
  // sshd's privilege separation folder; the system's service makes it, which never runs here.
  fs::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = vxFreeLoopbackPort();
    if (!Process_.Start({kSshd, "-D", "-e", "-f", WriteConfig(port)}, Folder_ + "/sshd.log")) break;
    if (Process_.WaitUntilReady(port, "SSH-2.0", 10000)) {
      Port_ = port;
      return;
    }
    Process_.Stop();
  }
  const std::string log = Log();
  Process_.Stop();
  Account_.reset();
  fs::remove_all(Folder_);
  throw std::runtime_error("sshd did not start: " + log);
}

TvxSshServer::~TvxSshServer() {
  Process_.Stop();
  Account_.reset();
  std::error_code ec;
  fs::remove_all(Folder_, ec);
}

void TvxSshServer::MakeKey(const std::string& file) const {
  if (vxRunProgram({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "vx test", "-f", file}, "",
                   Folder_ + "/keygen.log") != 0)
    throw std::runtime_error("ssh-keygen failed: " + vxReadTextFile(Folder_ + "/keygen.log"));
}

std::string TvxSshServer::WriteConfig(uint16_t port) const {
  const std::string path = Folder_ + "/sshd_config";
  std::ofstream conf(path);
  conf << "Port " << port << "\nListenAddress 127.0.0.1\n"
       << "HostKey " << Folder_ << "/host_key\n"
       << "AuthorizedKeysFile " << Folder_ << "/authorized_keys\n"
       << "PidFile " << Folder_ << "/sshd.pid\n"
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
  return HostPattern() + " " + KeyFields(Folder_ + "/host_key.pub");
}

std::string TvxSshServer::ChangedKnownHostsLine() const {
  return HostPattern() + " " + KeyFields(StrangerKeyFile() + ".pub");
}

std::string TvxSshServer::HostKeyFingerprint() const {
  const std::string out = Folder_ + "/fingerprint.txt";
  fs::remove(out);
  vxRunProgram({kKeygen, "-l", "-E", "sha256", "-f", Folder_ + "/host_key.pub"}, "", out);
  std::istringstream in(vxReadTextFile(out));
  std::string bits, fingerprint;
  in >> bits >> fingerprint;
  return fingerprint;
}

std::string TvxSshServer::ReadFile(const std::string& relative) const {
  return vxReadTextFile(RemotePath(relative));
}

std::string TvxSshServer::Log() const {
  return vxReadTextFile(Folder_ + "/sshd.log");
}
