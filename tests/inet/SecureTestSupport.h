#pragma once
// Helpers of the FTP-over-TLS and SFTP engine tests.

#include "tests/inet/FtpTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

// Bytes that show a shifted, cut or repeated block: every value, in an order that never repeats soon.
inline std::string TestPattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

inline bool SetNumberOption(HINTERNET handle, uint32_t option, uint32_t value) {
  return InternetSetOptionA(handle, option, &value, sizeof value);
}

inline bool SetTextOption(HINTERNET handle, uint32_t option, const std::string& value) {
  return InternetSetOptionA(handle, option, const_cast<char*>(value.data()),
                            static_cast<uint32_t>(value.size()));
}

// Writes blocks to `file` on another thread until a write blocks on the frozen server, closes the handle
// under that write and returns the write's last error; 0 when the write did not end within 10 s of the
// close, 1 when no write ever blocked.
inline uint32_t ErrorOfAWriteBlockedUnderClose(HINTERNET file) {
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&]() -> uint32_t {
    const std::string block = TestPattern(64 * 1024);
    for (int i = 0; i < 4096; ++i, ++written) {
      uint32_t done = 0;
      if (!InternetWriteFile(file, block.data(), static_cast<uint32_t>(block.size()), &done))
        return GetLastError();
    }
    return 1;
  });
  // Blocked: no block has gone for a while.
  for (int last = -1; written.load() != last;) {
    last = written.load();
    if (writer.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready)
      return writer.get() + 100000;
  }
  InternetCloseHandle(file);
  if (writer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    writer.wait();
    return 0;
  }
  return writer.get();
}

// A folder for a test's own files, removed with it.
class TTestFolder {
public:
  TTestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vxsecure.XXXXXX").string();
    if (::mkdtemp(pattern.data())) Path_ = pattern;
  }
  ~TTestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path_, ec);
  }
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;
  const std::string& Path() const { return Path_; }

private:
  std::string Path_;
};
