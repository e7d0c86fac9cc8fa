#include "inet/vxInetPool.h"

#include <poll.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <iterator>

TvxCurlHandles::TvxCurlHandles() : Easy_(curl_easy_init()), Multi_(curl_multi_init()) {}

TvxCurlHandles::~TvxCurlHandles() {
  curl_easy_cleanup(Easy_);
  curl_multi_cleanup(Multi_); // closes the connection it still caches
}

bool TvxCurlHandles::Quiet() const {
  if (IdleSocket_ == CURL_SOCKET_BAD) return false;
  pollfd watch{IdleSocket_, POLLIN | POLLRDHUP, 0};
  return ::poll(&watch, 1, 0) == 0;
}

namespace {

// The secret every key's digest starts from: random for each process.
const TvxPoolKey::TDigest& ProcessKeySecret() {
  static const TvxPoolKey::TDigest secret = [] {
    TvxPoolKey::TDigest made{};
    if (RAND_bytes(made.data(), static_cast<int>(made.size())) != 1) {
      // No random source: the digest still keeps the fields out of the pool, only not from guessing.
      made.fill(0x5c);
    }
    return made;
  }();
  return secret;
}

} // namespace

TvxPoolKey::TvxPoolKey(std::string server) : Server_(std::move(server)), Digest_(ProcessKeySecret()) {
  Add(Server_);
}

TvxPoolKey& TvxPoolKey::Add(std::string_view field) {
  // digest = SHA-256(digest, length, ':', field): a chain from the secret over every field in order.
  char length[24];
  const char* const end = std::to_chars(std::begin(length), std::end(length), field.size()).ptr;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int size = 0;
  const bool hashed = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(ctx.get(), Digest_.data(), Digest_.size()) == 1 &&
                      EVP_DigestUpdate(ctx.get(), length, static_cast<size_t>(end - length)) == 1 &&
                      EVP_DigestUpdate(ctx.get(), ":", 1) == 1 &&
                      EVP_DigestUpdate(ctx.get(), field.data(), field.size()) == 1 &&
                      EVP_DigestFinal_ex(ctx.get(), Digest_.data(), &size) == 1;
  // Out of memory: a key that matches nothing else, so no connection is handed to the wrong account.
  if (!hashed) RAND_bytes(Digest_.data(), static_cast<int>(Digest_.size()));
  return *this;
}

TvxPoolKey& TvxPoolKey::Add(uint64_t number) {
  char digits[24];
  const char* const end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  return Add(std::string_view(digits, static_cast<size_t>(end - digits)));
}

TvxConnectionPool::TvxConnectionPool(TClock::duration maxIdle, size_t maxParked)
    : MaxIdle_(maxIdle), MaxParked_(maxParked) {}

TvxConnectionPool::~TvxConnectionPool() = default;

void TvxConnectionPool::Expire(TClock::time_point now, TClosing& closing) {
  auto stale = [&](const TEntry& e) { return now - e.ParkedAt > MaxIdle_; };
  for (TEntry& e : Entries_)
    if (stale(e)) closing.push_back(std::move(e.Handles));
  std::erase_if(Entries_, stale);
}

std::unique_ptr<TvxCurlHandles> TvxConnectionPool::Take(const TvxPoolKey& key) {
  TClosing closing; // closed after the lock is let go: closing a connection talks to its server
  std::unique_ptr<TvxCurlHandles> taken;
  {
    std::lock_guard guard(Lock_);
    Expire(TClock::now(), closing);
    // The newest first: the likeliest to be alive still. One that spoke while parked is closed; the older
    // ones are looked at when their turn comes.
    for (auto it = Entries_.rbegin(); it != Entries_.rend() && !taken; ++it) {
      if (!(it->Key == key)) continue;
      if (it->Handles->Quiet())
        taken = std::move(it->Handles);
      else
        closing.push_back(std::move(it->Handles));
    }
    std::erase_if(Entries_, [](const TEntry& e) { return !e.Handles; });
  }
  return taken;
}

void TvxConnectionPool::Trim(const std::string& server, uint32_t maxPerServer, TClosing& closing) {
  size_t ofServer = static_cast<size_t>(std::count_if(
      Entries_.begin(), Entries_.end(), [&](const TEntry& e) { return e.Key.Server() == server; }));
  for (auto it = Entries_.begin(); it != Entries_.end();) {
    const bool sameServer = it->Key.Server() == server;
    if ((sameServer && ofServer > maxPerServer) || Entries_.size() > MaxParked_) {
      if (sameServer) --ofServer;
      closing.push_back(std::move(it->Handles));
      it = Entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void TvxConnectionPool::Park(const TvxPoolKey& key, std::unique_ptr<TvxCurlHandles> handles,
                             uint32_t maxPerServer) {
  if (!handles) return;
  TClosing closing;
  {
    std::lock_guard guard(Lock_);
    const TClock::time_point now = TClock::now();
    Expire(now, closing);
    Entries_.push_back(TEntry{key, now, std::move(handles)});
    Trim(key.Server(), maxPerServer, closing);
  }
}

TvxConnectionPool& vxInetConnectionPool() {
  // Idle FTP sessions are commonly ended by servers after five minutes; one kept longer is rarely alive.
  // Lives to the end of the process: parked handles are never cleaned up after libcurl's own state.
  static auto* pool = new TvxConnectionPool(std::chrono::minutes(4), 64);
  return *pool;
}
