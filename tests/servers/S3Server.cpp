#include "servers/S3Server.h"

#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

const std::string kScript = std::string(VX_TEST_SERVERS_DIR) + "/s3_server.sh";

std::string ValueOf(const std::string& output, const std::string& name) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  return "";
}

} // namespace

std::string TvxS3Server::Unavailable() {
  if (!vxCanRunSystemServers()) return "the object store needs root (its daemons run as the test's user)";
  return vxMissingPrograms({"/usr/bin/ceph-mon", "/usr/bin/ceph-osd", "/usr/bin/radosgw", "/usr/bin/ceph",
                            "/usr/bin/radosgw-admin", "/usr/bin/monmaptool", "/usr/bin/curl"});
}

TvxS3Server::TvxS3Server() : Folder_("vxs3.") {
  // Linux hands even ports to outgoing connections first, so an odd one is more likely to stay free
  // until the gateway binds it; a port taken meanwhile is tried again with another.
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint16_t port = vxFreeLoopbackPort();
    if (port % 2 == 0) ++port;
    if (port > 65500) continue; // the cluster's daemons take the 19 ports above it
    if (TryStart(port)) return;
    StopDaemons();
  }
  throw std::runtime_error(
      "the object store did not start: " + vxReadTextFile(Folder_.Path() + "/start.log") + Log());
}

TvxS3Server::~TvxS3Server() {
  StopDaemons();
}

bool TvxS3Server::TryStart(uint16_t port) {
  const std::string data = Folder_.Path() + "/cluster";
  const std::string output = Folder_.Path() + "/start.log";
  // A port held by another program is not waited for: the next attempt takes another one.
  const int status = vxRunProgram({"/usr/bin/env", "S3_PORT_WAIT=5", "S3_START_TIMEOUT=60", "/bin/bash",
                                   kScript, "start", data, std::to_string(port)},
                                  "", output);
  if (status != 0) return false;
  const std::string text = vxReadTextFile(output);
  Endpoint_ = ValueOf(text, "ENDPOINT");
  AccessKey_ = ValueOf(text, "ACCESS_KEY");
  SecretKey_ = ValueOf(text, "SECRET_KEY");
  Region_ = ValueOf(text, "REGION");
  if (Region_.empty()) Region_ = "us-east-1";
  Port_ = port;
  return !Endpoint_.empty() && !AccessKey_.empty() && !SecretKey_.empty();
}

void TvxS3Server::StopDaemons() const {
  vxRunProgram({"/bin/bash", kScript, "stop", Folder_.Path() + "/cluster"}, "", Folder_.Path() + "/stop.log");
}

std::string TvxS3Server::Log() const {
  return vxReadTextFile(Folder_.Path() + "/cluster/log/client.rgw.a.log");
}
