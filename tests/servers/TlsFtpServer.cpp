#include "servers/TlsFtpServer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

std::string MakeFolder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  // The account must traverse every folder above its root, or vsftpd fails right after the login.
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return pattern;
}

} // namespace

std::string TvxTlsFtpServer::Unavailable() {
  if (!vxCanRunSystemServers()) return "the FTP server with TLS needs root (it switches to a test account)";
  return vxMissingPrograms({kVsftpd, "/usr/sbin/useradd", "/usr/sbin/chpasswd"});
}

TvxTlsFtpServer::TvxTlsFtpServer(TvxTlsFtpServerOptions options) : Options_(options) {
  Folder_ = MakeFolder("vxftps.");
  Root_ = Folder_ + "/root";
  fs::create_directories(Root_);
  fs::create_directories(Folder_ + "/empty");
  Account_ = std::make_unique<TvxTestAccount>(Root_);
  if (::chown(Root_.c_str(), Account_->Uid(), Account_->Gid()) != 0)
    throw std::runtime_error("cannot give the served folder to the test account");
  // The port was free a moment ago; another process may take it first, so try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = vxFreeLoopbackPort();
    if (!Process_.Start({kVsftpd, WriteConfig(port)}, Folder_ + "/vsftpd.out")) break;
    // An implicit server says nothing before the handshake; an explicit one greets with 220.
    if (Process_.WaitUntilReady(port, Options_.Implicit ? "" : "220", 10000)) {
      Port_ = port;
      return;
    }
    Process_.Stop();
  }
  const std::string log = vxReadTextFile(Folder_ + "/vsftpd.out") + Log();
  Process_.Stop();
  Account_.reset();
  fs::remove_all(Folder_);
  throw std::runtime_error("vsftpd did not start: " + log);
}

TvxTlsFtpServer::~TvxTlsFtpServer() {
  Process_.Stop();
  Account_.reset();
  std::error_code ec;
  fs::remove_all(Folder_, ec);
}

std::string TvxTlsFtpServer::WriteConfig(uint16_t port) const {
  const TvxTestCertFiles cert = TvxTestCertificates::Instance().Files(Options_.Certificate);
  const std::string path = Folder_ + "/vsftpd.conf";
  std::ofstream conf(path);
  conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
       << "background=NO\n"
       << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
       << "local_root=" << Root_ << "\n"
       << "chroot_local_user=YES\nallow_writeable_chroot=YES\n"
       << "secure_chroot_dir=" << Folder_ << "/empty\n"
       << "userlist_enable=NO\npam_service_name=vsftpd\n"
       // Namespaces and the system-call filter are not to be had in every container that runs tests.
       << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
       << "connect_from_port_20=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
       << "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" << Folder_ << "/vsftpd.log\n"
       << "ssl_enable=YES\nrsa_cert_file=" << cert.CertFile << "\nrsa_private_key_file=" << cert.KeyFile
       << "\n"
       << "ssl_ciphers=HIGH\nssl_sslv2=NO\nssl_sslv3=NO\nssl_tlsv1=YES\n"
       << "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
       << "require_ssl_reuse=" << (Options_.RequireSessionReuse ? "YES" : "NO") << "\n"
       << "implicit_ssl=" << (Options_.Implicit ? "YES" : "NO") << "\n";
  return path;
}

std::string TvxTlsFtpServer::ReadFile(const std::string& remotePath) const {
  return vxReadTextFile(Root_ + remotePath);
}

bool TvxTlsFtpServer::Exists(const std::string& remotePath) const {
  return fs::exists(Root_ + remotePath);
}

std::string TvxTlsFtpServer::Log() const {
  return vxReadTextFile(Folder_ + "/vsftpd.log");
}
