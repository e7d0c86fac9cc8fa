#pragma once
// Idle connections kept for reuse: a closed connect handle (FTP) or request (HTTP) parks its easy handle
// together with the multi handle whose cache holds the live connection, and a new one with the same key
// takes it. A parked pair belongs to the pool alone and a taken one to one channel alone, so that no
// libcurl handle or connection is ever used by two threads at once.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An easy handle and the multi handle it runs in; the multi's cache keeps the connection between transfers.
class TvxCurlHandles {
public:
  TvxCurlHandles();
  ~TvxCurlHandles();
  TvxCurlHandles(const TvxCurlHandles&) = delete;
  TvxCurlHandles& operator=(const TvxCurlHandles&) = delete;
  CURL* Easy() const { return Easy_; }
  CURLM* Multi() const { return Multi_; }
  // The socket of the connection while parked.
  void SetIdleSocket(curl_socket_t socket) { IdleSocket_ = socket; }
  // Whether the easy handle holds no option yet (made or reset just now), so that a channel taking it
  // need not reset it again; the first ask says so once.
  bool TakePristine() { return std::exchange(Pristine_, false); }
  void MarkPristine() { Pristine_ = true; }
  // Whether the parked connection is still quiet. An idle connection that became readable was closed, or
  // told to close (a 421), by its server: it is closed here rather than by libcurl on its next use.
  bool Quiet() const;

private:
  CURL* const Easy_;
  CURLM* const Multi_;
  curl_socket_t IdleSocket_ = CURL_SOCKET_BAD;
  bool Pristine_ = true;
};

// What must match for reuse. Server ("host:port") bounds how many are parked per server; the digest stands
// for every setting the connection was made under (scheme, account, password, proxy, security settings),
// added by Add. Only the digest is kept: a parked connection's key never holds a password, and the digest
// is keyed by a secret of the process, so that it cannot be tried against guesses outside it.
class TvxPoolKey {
public:
  using TDigest = std::array<unsigned char, 32>;
  explicit TvxPoolKey(std::string server);
  // Each field is hashed with its length, so that no two different field lists give the same digest.
  TvxPoolKey& Add(std::string_view field);
  TvxPoolKey& Add(uint64_t number);
  const std::string& Server() const { return Server_; }
  bool operator==(const TvxPoolKey& other) const { return Digest_ == other.Digest_; }

private:
  std::string Server_;
  TDigest Digest_;
};

class TvxConnectionPool {
public:
  using TClock = std::chrono::steady_clock;
  // maxIdle: a parked pair idle longer is closed; maxParked: at most this many parked in all.
  TvxConnectionPool(TClock::duration maxIdle, size_t maxParked);
  ~TvxConnectionPool();
  TvxConnectionPool(const TvxConnectionPool&) = delete;
  TvxConnectionPool& operator=(const TvxConnectionPool&) = delete;

  // The most recently parked pair of this key, or null.
  std::unique_ptr<TvxCurlHandles> Take(const TvxPoolKey& key);
  // Keeps the pair for reuse; the oldest beyond `maxPerServer` for its server, or beyond the total, close.
  void Park(const TvxPoolKey& key, std::unique_ptr<TvxCurlHandles> handles, uint32_t maxPerServer);

private:
  struct TEntry {
    TvxPoolKey Key;
    TClock::time_point ParkedAt;
    std::unique_ptr<TvxCurlHandles> Handles;
  };
  using TClosing = std::vector<std::unique_ptr<TvxCurlHandles>>;
  // Moves expired entries to `closing`; under the lock.
  void Expire(TClock::time_point now, TClosing& closing);
  void Trim(const std::string& server, uint32_t maxPerServer, TClosing& closing);
  const TClock::duration MaxIdle_;
  const size_t MaxParked_;
  mutable std::mutex Lock_;
  std::vector<TEntry> Entries_; // oldest first
};

// The process's pool (the engine's connection cache).
TvxConnectionPool& vxInetConnectionPool();
