// The one place that names every protocol of the engine: a new one adds its connect factory here.
#include "inet/vxInetCore.h"
#include "inet/vxInetFtp.h"
#include "inet/vxInetHttp.h"
#include "inet/vxInetS3.h"
#include "inet/vxInetSftp.h"

#include <array>

std::span<const TvxInetProtocol> vxInetProtocols() {
  static constexpr std::array<TvxInetProtocol, 4> Protocols{{
      {INTERNET_SERVICE_FTP, &vxFtpConnect},
      {INTERNET_SERVICE_HTTP, &vxHttpConnect},
      {INTERNET_SERVICE_SFTP, &vxSftpConnect},
      {INTERNET_SERVICE_S3, &vxS3Connect},
  }};
  return Protocols;
}
