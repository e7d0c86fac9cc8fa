#include "servers/TlsFtpServer.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
}

std::string TvxTlsFtpServer::Unavailable() {
  if (!vxCanRunSystemServers()) return "the FTP server with TLS needs root (it switches to a test account)";
  return vxMissingPrograms({kVsftpd, "/usr/sbin/useradd", "/usr/sbin/chpasswd"});
}

TvxTlsFtpServer::TvxTlsFtpServer(TvxTlsFtpServerOptions options) : Options_(options), Site_("vxftps.") {
  fs::create_directories(Site_.Folder() + "/empty");
  // An implicit server says nothing before the handshake; an explicit one greets with 220.
  const std::string opensslConfig = WriteOpenSslConfig();
  Port_ = Site_.StartOnFreePort(
      [this, opensslConfig](uint16_t port) {
        if (opensslConfig.empty()) return std::vector<std::string>{kVsftpd, WriteConfig(port)};
        return std::vector<std::string>{"/usr/bin/env", "OPENSSL_CONF=" + opensslConfig, kVsftpd,
                                        WriteConfig(port)};
      },
      Site_.Folder() + "/vsftpd.out", Options_.Implicit ? "" : "220",
      {Site_.Folder() + "/vsftpd.out", Site_.Folder() + "/vsftpd.log"});
}

std::string TvxTlsFtpServer::WriteConfig(uint16_t port) const {
  const TvxTestCertFiles cert = TvxTestCertificates::Instance().Files(Options_.Certificate);
  const std::string path = Site_.Folder() + "/vsftpd.conf";
  std::ofstream conf(path);
  conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
       << "background=NO\n"
       << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
       << "local_root=" << Site_.Root() << "\n"
       << "chroot_local_user=" << (Options_.Chroot ? "YES" : "NO") << "\nallow_writeable_chroot=YES\n"
       << "secure_chroot_dir=" << Site_.Folder() << "/empty\n"
       << "userlist_enable=NO\npam_service_name=vsftpd\n"
       // Namespaces and the system-call filter are not to be had in every container that runs tests.
       << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
       << "connect_from_port_20=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
       << "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" << Site_.Folder() << "/vsftpd.log\n"
       << "ssl_enable=" << (Options_.Tls ? "YES" : "NO") << "\nrsa_cert_file=" << cert.CertFile
       << "\nrsa_private_key_file=" << cert.KeyFile << "\n"
       << "ssl_ciphers=HIGH\nssl_sslv2=NO\nssl_sslv3=NO\nssl_tlsv1=YES\n"
       << "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
       << "require_ssl_reuse=" << (Options_.RequireSessionReuse ? "YES" : "NO") << "\n"
       << "implicit_ssl=" << (Options_.Implicit ? "YES" : "NO") << "\n";
  if (Options_.RequireClientCertificate)
    conf << "require_cert=YES\nvalidate_cert=YES\nca_certs_file=" << TvxTestCertificates::Instance().CaFile()
         << "\n";
  return path;
}

std::string TvxTlsFtpServer::WriteOpenSslConfig() const {
  if (Options_.MinProtocol.empty() && Options_.MaxProtocol.empty() && Options_.Tls13Tickets) return "";
  const std::string path = Site_.Folder() + "/openssl.cnf";
  std::ofstream conf(path);
  conf << "openssl_conf = vx_init\n[vx_init]\nssl_conf = vx_ssl\n[vx_ssl]\nsystem_default = vx_tls\n"
       << "[vx_tls]\n"
       // Versions before 1.2 are refused at the default security level whatever the range says.
       << "CipherString = DEFAULT@SECLEVEL=0\n";
  if (!Options_.MinProtocol.empty()) conf << "MinProtocol = " << Options_.MinProtocol << "\n";
  if (!Options_.MaxProtocol.empty()) conf << "MaxProtocol = " << Options_.MaxProtocol << "\n";
  if (!Options_.Tls13Tickets) conf << "NumTickets = 0\n";
  return path;
}

std::string TvxTlsFtpServer::ReadFile(const std::string& remotePath) const {
  return vxReadTextFile(Site_.Root() + remotePath);
}

bool TvxTlsFtpServer::Exists(const std::string& remotePath) const {
  return fs::exists(Site_.Root() + remotePath);
}

std::string TvxTlsFtpServer::Log() const {
  return vxReadTextFile(Site_.Folder() + "/vsftpd.log");
}
