#pragma once
// Helpers of the FTP engine tests: handles that close themselves and a session + connect pair.

#include "base/vxLastError.h"
#include "inet/vxInet.h"
#include "tests/servers/FtpServer.h"

#include <algorithm>
#include <string>

class TFtpHandle {
public:
  explicit TFtpHandle(HINTERNET handle = 0) : Handle_(handle) {}
  ~TFtpHandle() { Reset(); }
  TFtpHandle(const TFtpHandle&) = delete;
  TFtpHandle& operator=(const TFtpHandle&) = delete;
  TFtpHandle& operator=(HINTERNET handle) {
    Reset();
    Handle_ = handle;
    return *this;
  }
  HINTERNET Get() const { return Handle_; }
  operator HINTERNET() const { return Handle_; }
  // Closes now and reports InternetCloseHandle's result.
  bool Close() {
    const bool ok = InternetCloseHandle(Handle_);
    Handle_ = 0;
    return ok;
  }
  HINTERNET Release() {
    const HINTERNET h = Handle_;
    Handle_ = 0;
    return h;
  }
  void Reset() {
    if (Handle_) InternetCloseHandle(Handle_);
    Handle_ = 0;
  }

private:
  HINTERNET Handle_;
};

inline HINTERNET OpenTestSession() {
  return InternetOpenA("vx-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
}

inline HINTERNET ConnectTo(HINTERNET session, const TvxFtpServer& server, bool passive = true,
                           const std::string* password = nullptr) {
  return InternetConnectA(session, "127.0.0.1", server.Port(), server.User().c_str(),
                          (password ? *password : server.Password()).c_str(), INTERNET_SERVICE_FTP,
                          passive ? INTERNET_FLAG_PASSIVE : 0, 1);
}

inline std::string LastResponseText() {
  uint32_t code = 0, length = 0;
  InternetGetLastResponseInfoA(&code, nullptr, &length);
  std::string text(length, '\0');
  if (length == 0 || !InternetGetLastResponseInfoA(&code, text.data(), &length)) return "";
  text.resize(length);
  return text;
}

// Writes `content` to an open file handle in blocks and closes it; false (last error kept) at the first
// failing call.
inline bool WriteAndClose(HINTERNET file, const std::string& content, size_t block = 64 * 1024) {
  for (size_t pos = 0; pos < content.size(); pos += block) {
    const uint32_t n = static_cast<uint32_t>(std::min(block, content.size() - pos));
    uint32_t written = 0;
    if (!InternetWriteFile(file, content.data() + pos, n, &written) || written != n) {
      const uint32_t error = GetLastError();
      InternetCloseHandle(file);
      SetLastError(error);
      return false;
    }
  }
  return InternetCloseHandle(file);
}

// Uploads `content` in blocks of `block` bytes; false (last error kept) at the first failing call.
inline bool UploadFile(HINTERNET connect, const std::string& path, const std::string& content,
                       size_t block = 8192) {
  HINTERNET file = FtpOpenFileA(connect, path.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
  return file && WriteAndClose(file, content, block);
}
