// FTP engine benchmarks against the test server on 127.0.0.1: login cost, per-file cost with and without
// the connection cache, cancellation latency, and memory held by a 4 GiB streamed upload.
//
//   build/bench/inet_ftp_bench [--benchmark_filter=...]

#include <string>

namespace {
std::string ServersDir() {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("/bench/")) + "/tests/servers";
}
} // namespace
#define VX_TEST_SERVERS_DIR ServersDir()
#include "tests/servers/FtpServer.cpp" // the fixture, compiled into the benchmark

#include "base/vxLastError.h"
#include "inet/vxInet.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

TvxFtpServer& Server() {
  static TvxFtpServer server([] {
    TvxFtpServerOptions o;
    o.ExtraUsers = 5000;
    return o;
  }()); // stopped, and its folder removed, at exit
  return server;
}

HINTERNET Session() {
  static HINTERNET session = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  return session;
}

HINTERNET Connect(const std::string& user, const TvxFtpServer& server = Server()) {
  return InternetConnectA(Session(), "127.0.0.1", server.Port(), user.c_str(), server.Password().c_str(),
                          INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1);
}

bool Upload(HINTERNET connect, const std::string& path, const std::string& data) {
  HINTERNET file = FtpOpenFileA(connect, path.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
  if (!file) return false;
  uint32_t n = 0;
  const bool ok = data.empty() || InternetWriteFile(file, data.data(), uint32_t(data.size()), &n);
  return InternetCloseHandle(file) && ok;
}

int NextUser() {
  static int next = 0;
  return next++ % 5000;
}

// A fresh login each time: every iteration uses an account no cached connection belongs to.
void BM_FtpLogin(benchmark::State& state) {
  Server();
  for (auto _ : state) {
    HINTERNET c = Connect("user" + std::to_string(NextUser()));
    if (!c) state.SkipWithError("connect failed");
    InternetCloseHandle(c);
  }
}
BENCHMARK(BM_FtpLogin)->Unit(benchmark::kMillisecond)->Iterations(300);

// One small file per connect handle, as the worker threads do: connect, upload 1 KiB, close.
void BM_FtpSmallFileFreshLogin(benchmark::State& state) {
  const std::string data(1024, 'x');
  for (auto _ : state) {
    HINTERNET c = Connect("user" + std::to_string(NextUser()));
    if (!c || !Upload(c, "/small.bin", data)) state.SkipWithError("upload failed");
    InternetCloseHandle(c);
  }
}
BENCHMARK(BM_FtpSmallFileFreshLogin)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_FtpSmallFileCachedConnection(benchmark::State& state) {
  const std::string data(1024, 'x');
  for (auto _ : state) {
    HINTERNET c = Connect(Server().User());
    if (!c || !Upload(c, "/small.bin", data)) state.SkipWithError("upload failed");
    InternetCloseHandle(c);
  }
}
BENCHMARK(BM_FtpSmallFileCachedConnection)->Unit(benchmark::kMillisecond)->Iterations(1000);

// 200 small files by 5 threads at once, each file on its own connect handle (the uploader's pattern
// under a parallel publish); "logins" counts the logins the server saw per run.
void BM_FtpSmallFiles200At5Parallel(benchmark::State& state) {
  const std::string data(1024, 'x');
  constexpr int Threads = 5, Files = 200;
  uint32_t limit = Threads;
  InternetSetOptionA(0, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof limit);
  int logins = 0;
  for (auto _ : state) {
    const int before = Server().Count("LOGIN ");
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
      threads.emplace_back([&] {
        for (int i = next++; i < Files; i = next++) {
          HINTERNET c = Connect(Server().User());
          if (!c || !Upload(c, "/p" + std::to_string(i) + ".bin", data)) ++failed;
          InternetCloseHandle(c);
        }
      });
    for (auto& t : threads)
      t.join();
    if (failed) state.SkipWithError("upload failed");
    logins += Server().WaitForCount("LOGIN ", before + 1) - before;
  }
  state.counters["logins"] = benchmark::Counter(logins, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FtpSmallFiles200At5Parallel)->Unit(benchmark::kMillisecond)->Iterations(10);

// From InternetCloseHandle(session) on this thread to the return of the call blocked under it.
void CancelLatency(benchmark::State& state, const TvxFtpServerOptions& options, bool writeFirst) {
  TvxFtpServer server(options);
  for (auto _ : state) {
    HINTERNET session = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connect =
        InternetConnectA(session, "127.0.0.1", server.Port(), server.User().c_str(),
                         server.Password().c_str(), INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1);
    std::atomic<bool> started{false};
    std::atomic<int64_t> returnedAt{0};
    uint32_t error = 0;
    std::thread worker([&] {
      started = true;
      HINTERNET file = FtpOpenFileA(connect, "/c.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
      if (file && writeFirst) {
        uint32_t n = 0;
        InternetWriteFile(file, "abc", 3, &n);
        InternetCloseHandle(file); // waits for the final reply
      }
      error = GetLastError();
      returnedAt = Clock::now().time_since_epoch().count();
    });
    while (!started)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto closedAt = Clock::now().time_since_epoch().count();
    InternetCloseHandle(session);
    worker.join();
    if (error != ERROR_INTERNET_OPERATION_CANCELLED) state.SkipWithError("not cancelled");
    state.SetIterationTime(double(returnedAt - closedAt) / 1e9);
  }
}

void BM_FtpCancelStalledStor(benchmark::State& state) {
  TvxFtpServerOptions o;
  o.StallCommand = "STOR";
  CancelLatency(state, o, false);
}
BENCHMARK(BM_FtpCancelStalledStor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

void BM_FtpCancelStalledFinalReply(benchmark::State& state) {
  TvxFtpServerOptions o;
  o.StallFinalReply = true;
  CancelLatency(state, o, true);
}
BENCHMARK(BM_FtpCancelStalledFinalReply)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 4 GiB streamed upload in 64 KiB blocks: the process's peak memory must not grow with the file.
void BM_FtpUpload4GiB(benchmark::State& state) {
  TvxFtpServerOptions o;
  o.DiscardUploads = true;
  TvxFtpServer server(o);
  const std::string block(64 * 1024, 'z');
  const uint64_t total = 4ULL << 30;
  for (auto _ : state) {
    const long before = MaxRssKiB();
    HINTERNET c = Connect(server.User(), server);
    HINTERNET file = c ? FtpOpenFileA(c, "/huge.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1) : 0;
    if (!file) {
      state.SkipWithError("open failed");
      break;
    }
    uint32_t n = 0;
    for (uint64_t sent = 0; sent < total; sent += block.size())
      if (!InternetWriteFile(file, block.data(), uint32_t(block.size()), &n)) {
        state.SkipWithError("write failed");
        break;
      }
    if (!InternetCloseHandle(file)) state.SkipWithError("close failed");
    InternetCloseHandle(c);
    state.counters["peak_rss_growth_KiB"] = double(MaxRssKiB() - before);
    state.counters["MiB_per_s"] = benchmark::Counter(double(total) / (1 << 20), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_FtpUpload4GiB)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
