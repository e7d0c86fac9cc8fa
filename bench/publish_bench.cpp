// What one file costs the uploader before any byte moves: the walk, the item with its URL, and
// its place in the queue. The destination is a listener that never answers, and only one item
// may run, so every other item waits in the queue the whole time; the memory counter shows what
// a waiting item holds.

#include "transfer/vxMultiUploader.h"

#include "base/vxMessages.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// N small files in folders of 1000.
std::string MakeTree(int files) {
  std::string pattern = (fs::temp_directory_path() / "vx-bench-XXXXXX").string();
  const std::string root = mkdtemp(pattern.data());
  for (int i = 0; i < files; ++i) {
    // Appended piece by piece: GCC 12 warns falsely about "literal" + std::string here.
    std::string folderName = "d";
    folderName += std::to_string(i / 1000);
    std::string fileName = "file ";
    fileName += std::to_string(i);
    fileName += ".txt";
    const fs::path folder = fs::path(root) / folderName;
    fs::create_directories(folder);
    std::ofstream(folder / fileName) << i;
  }
  return root;
}

class TSilentListener {
public:
  TSilentListener() {
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(FFd, 16);
    socklen_t length = sizeof(address);
    getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
  }
  ~TSilentListener() { close(FFd); }
  uint16_t Port = 0;

private:
  int FFd = -1;
};

void BM_PublishQueuesSmallFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string root = MakeTree(files);
  TSilentListener listener;
  std::string url = "ftp://127.0.0.1:";
  url += std::to_string(listener.Port);
  url += "/bench/";
  long bytesPerItem = 0;
  double publishSeconds = 0;
  for (auto _ : state) {
    TvxMultiUploader uploader;
    uploader.SetMaxStartedItems(1);
    uploader.SetTimeOut(60000);
    const long before = ResidentBytes();
    const auto began = std::chrono::steady_clock::now();
    uploader.Publish(root, url, true);
    publishSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    bytesPerItem = std::max(bytesPerItem, (ResidentBytes() - before) / files); // the first run grows the heap
    state.PauseTiming();
    uploader.Stop();
    RunMessageLoop([&] { return !uploader.IsBusy(); }, 10000);
    state.ResumeTiming();
  }
  state.counters["us_per_item"] = publishSeconds * 1e6 / (static_cast<double>(state.iterations()) * files);
  state.counters["resident_bytes_per_item"] = static_cast<double>(bytesPerItem);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_PublishQueuesSmallFiles)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
