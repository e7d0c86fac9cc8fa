#pragma once
// A real S3-compatible object store for tests: a one-node Ceph cluster (a monitor, one OSD keeping its
// data in memory, and the RADOS Gateway) on 127.0.0.1, started by tests/servers/s3_server.sh in a folder
// of its own and stopped on destruction. The gateway has one user with a fixed key pair and no bucket.
// Skip a test when Unavailable() says why it cannot run.
//
//   TvxS3Server store;
//   store.Endpoint();   // "http://127.0.0.1:PORT"
//   store.AccessKey(), store.SecretKey(), store.Region()

#include "servers/ServerProcess.h"

#include <cstdint>
#include <string>

class TvxS3Server {
public:
  TvxS3Server();
  ~TvxS3Server();
  TvxS3Server(const TvxS3Server&) = delete;
  TvxS3Server& operator=(const TvxS3Server&) = delete;

  static std::string Unavailable();

  uint16_t Port() const { return Port_; }
  const std::string& Endpoint() const { return Endpoint_; }
  const std::string& AccessKey() const { return AccessKey_; }
  const std::string& SecretKey() const { return SecretKey_; }
  const std::string& Region() const { return Region_; }
  // The gateway's own log, for a failing test's message.
  std::string Log() const;

private:
  bool TryStart(uint16_t port);
  void StopDaemons() const;

  TvxTraversableFolder Folder_;
  uint16_t Port_ = 0;
  std::string Endpoint_, AccessKey_, SecretKey_, Region_;
};
