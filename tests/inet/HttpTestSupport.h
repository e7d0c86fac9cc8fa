#pragma once
// Small helpers for the HTTP tests of the engine: handles that close themselves and the usual call pairs.
#include <algorithm>
#include <string>
#include <utility>

#include "base/vxLastError.h"
#include "inet/vxInet.h"

class THttpHandle {
public:
  THttpHandle() = default;
  explicit THttpHandle(HINTERNET h) : H_(h) {}
  ~THttpHandle() { Reset(); }
  THttpHandle(THttpHandle&& o) noexcept : H_(std::exchange(o.H_, 0)) {}
  THttpHandle& operator=(THttpHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      H_ = std::exchange(o.H_, 0);
    }
    return *this;
  }
  void Reset(HINTERNET h = 0) {
    if (H_) InternetCloseHandle(H_);
    H_ = h;
  }
  HINTERNET Release() { return std::exchange(H_, 0); }
  HINTERNET get() const { return H_; }
  operator HINTERNET() const { return H_; }

private:
  HINTERNET H_ = 0;
};

inline THttpHandle HttpTestSession(uint32_t access = INTERNET_OPEN_TYPE_DIRECT, const char* proxy = nullptr,
                                   const char* bypass = nullptr) {
  return THttpHandle(InternetOpenA("vx http test", access, proxy, bypass, 0));
}

inline THttpHandle HttpTestConnect(HINTERNET session, const std::string& host, INTERNET_PORT port) {
  return THttpHandle(
      InternetConnectA(session, host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1));
}

inline THttpHandle HttpTestRequest(HINTERNET connect, const char* verb, const std::string& path,
                                   uint32_t flags = INTERNET_FLAG_RELOAD) {
  return THttpHandle(HttpOpenRequestA(connect, verb, path.c_str(), nullptr, nullptr, nullptr, flags, 1));
}

// The two-call form: ask for the length, then fetch. "" with the last error set when it fails. A custom
// query carries the header name in the buffer, also for the first call.
inline std::string HttpTestQueryText(HINTERNET request, uint32_t level, const char* customName = nullptr) {
  std::string buffer = customName ? customName : "";
  buffer.push_back('\0');
  uint32_t length = customName ? static_cast<uint32_t>(buffer.size()) : 0;
  if (HttpQueryInfoA(request, level, customName ? buffer.data() : nullptr, &length, nullptr)) {
    buffer.resize(length);
    return buffer;
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "";
  std::string text(std::max<size_t>(length, buffer.size()), '\0');
  std::copy(buffer.begin(), buffer.end(), text.begin());
  if (!HttpQueryInfoA(request, level, text.data(), &length, nullptr)) return "";
  text.resize(length);
  return text;
}

inline uint32_t HttpTestStatus(HINTERNET request) {
  uint32_t code = 0, length = sizeof code;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &length, nullptr))
    return 0;
  return code;
}

// Reads the body to its end; sets ok false when a read failed.
inline std::string HttpTestReadAll(HINTERNET request, bool* ok = nullptr, uint32_t block = 4096) {
  std::string body, buf(block, '\0');
  if (ok) *ok = true;
  for (;;) {
    uint32_t got = 0;
    if (!InternetReadFile(request, buf.data(), block, &got)) {
      if (ok) *ok = false;
      break;
    }
    if (got == 0) break;
    body.append(buf.data(), got);
  }
  return body;
}

// A streamed send of data in blocks; false (last error set) at the first failing step.
inline bool HttpTestStreamSend(HINTERNET request, const std::string& data, size_t block) {
  INTERNET_BUFFERSA buffers;
  buffers.dwStructSize = 40;
  buffers.dwBufferTotal = static_cast<uint32_t>(data.size());
  if (!HttpSendRequestExA(request, &buffers, nullptr, HSR_INITIATE, 1)) return false;
  for (size_t pos = 0; pos < data.size(); pos += block) {
    const uint32_t n = static_cast<uint32_t>(std::min(block, data.size() - pos));
    uint32_t written = 0;
    if (!InternetWriteFile(request, data.data() + pos, n, &written) || written != n) return false;
  }
  return HttpEndRequestA(request, nullptr, HSR_INITIATE, 1);
}
