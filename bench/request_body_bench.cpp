// Request bodies with a large file part (2 GiB by default; VX_BENCH_REQUEST_FILE_MB changes it).
// The file is sparse, so the disk is not the limit. Two measures:
//   BM_RequestBodyRead  reads GetRequestStream in 64 KiB blocks, as an upload does;
//   BM_RequestBodyPost  POSTs it through the engine to tests/servers/multipart_server.py.
// Counters: MB/s, the bytes the body yielded against GetRequestSize (they must agree), and the
// growth of the process's peak resident memory, which must stay flat (a few MiB, never the size
// of the file): file parts are streamed, not loaded.

#include <benchmark/benchmark.h>

#include "http/vxHttpRequest.h"
#include "inet/vxInet.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program. TServer hands it to posix_spawn so
// that the child inherits this process's environment.
extern char** environ;

namespace {

constexpr int32_t kBlock = 64 * 1024;

// The multiplication runs in 64 bits because atoll makes the whole conditional a long long: the
// default 2048 gives 2147483648, one more than an int32_t holds. Text that does not start with a
// number counts as 0.
int64_t FileSize() {
  const char* mb = std::getenv("VX_BENCH_REQUEST_FILE_MB");
  return (mb ? std::atoll(mb) : 2048) * 1024 * 1024;
}

// Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark that does not fall
// when memory is freed, so callers take it before and after the work and report the difference.
double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// ftruncate sets the length without writing data, so the file reads back as zeros and takes almost
// no disk space. The process id in the name keeps benchmarks running side by side off each other's
// file.
class TSparseFile {
public:
  explicit TSparseFile(int64_t size) : Path("/tmp/vx-request-bench-" + std::to_string(getpid()) + ".bin") {
    const int fd = open(Path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd >= 0) {
      if (ftruncate(fd, size) != 0) Path.clear();
      close(fd);
    }
  }
  ~TSparseFile() {
    if (!Path.empty()) std::remove(Path.c_str());
  }
  std::string Path;
};

void Fill(TvxHttpRequest& request, const std::string& path) {
  request.AddFormField("description", "a large file");
  request.AddSubmitFile("upload", path);
}

void BM_RequestBodyRead(benchmark::State& state) {
  const TSparseFile file(FileSize());
  TvxHttpRequest request;
  Fill(request, file.Path);
  std::vector<char> block(kBlock);
  // Taken after the block was zero-filled, so the buffer's own pages do not count as growth.
  const double before = PeakRssMiB();
  int64_t yielded = 0;
  for (auto _ : state) {
    const auto body = request.GetRequestStream();
    // Restarted for each pass, so that after the loop it holds the bytes of one body;
    // SetBytesProcessed multiplies by the iterations.
    yielded = 0;
    for (int32_t got; (got = body->Read(block.data(), kBlock)) > 0;)
      yielded += got;
  }
  state.SetBytesProcessed(state.iterations() * yielded);
  state.counters["yielded"] = static_cast<double>(yielded);
  state.counters["announced"] = static_cast<double>(request.GetRequestSize());
  state.counters["peak_rss_growth_MiB"] = PeakRssMiB() - before;
  if (yielded != request.GetRequestSize())
    state.SkipWithError("the body yields fewer bytes than it announces");
}
BENCHMARK(BM_RequestBodyRead)->Unit(benchmark::kMillisecond)->Iterations(1);

// Runs the Python test server as a child process and learns its port from the first line it
// prints. Nothing signals the child: the destructor closes its stdin and waits, so the script must
// exit at end of input or waitpid blocks.
class TServer {
public:
  TServer() {
    int out[2], in[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 lose
    // the flag and survive. Otherwise the child would hold the write end of its own stdin and not
    // see it close.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = __FILE__;
    script = script.substr(0, script.find_last_of('/') + 1) + "../tests/servers/multipart_server.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
    if (posix_spawn(&Pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end gone, a child that dies before printing ends the
    // read below instead of hanging it.
    close(out[1]);
    close(in[0]);
    Stdin = in[1];
    char line[16] = {};
    // Stops after the newline or 15 characters, which leaves a terminating zero for atoi:
    // "40123\n" becomes 40123. If the child prints nothing, Port stays 0, which the benchmark
    // takes as a failed start.
    for (size_t n = 0; n + 1 < sizeof line && read(out[0], line + n, 1) == 1 && line[n] != '\n'; ++n) {
    }
    close(out[0]);
    Port = static_cast<uint16_t>(std::atoi(line));
  }
  ~TServer() {
    if (Stdin >= 0) close(Stdin);
    if (Pid > 0) waitpid(Pid, nullptr, 0);
  }
  pid_t Pid = -1;
  int Stdin = -1;
  uint16_t Port = 0;
};

void BM_RequestBodyPost(benchmark::State& state) {
  const TSparseFile file(FileSize());
  TServer server;
  if (!server.Port) return state.SkipWithError("server did not start");
  TvxHttpRequest request;
  Fill(request, file.Path);
  std::vector<char> block(kBlock);
  const double before = PeakRssMiB();
  std::string answer;
  for (auto _ : state) {
    HINTERNET session = InternetOpenA("vx bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connect =
        InternetConnectA(session, "127.0.0.1", server.Port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    HINTERNET post = HttpOpenRequestA(connect, "POST", "/bench?discard", nullptr, nullptr, nullptr,
                                      INTERNET_FLAG_RELOAD, 1);
    const TStringList& lines = request.HeaderSource();
    for (int i = 0; i < lines.Count(); ++i)
      HttpAddRequestHeadersA(post, lines[i].c_str(), static_cast<uint32_t>(lines[i].size()),
                             HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    const auto body = request.GetRequestStream();
    INTERNET_BUFFERSA buffers;
    buffers.dwStructSize = 40;
    buffers.dwBufferTotal = static_cast<uint32_t>(request.GetRequestSize());
    // The order matters: this call opens the request, the loop writes the body, and
    // HttpEndRequestA completes it before the answer is read. Once ok is false, the remaining
    // steps are skipped.
    bool ok = HttpSendRequestExA(post, &buffers, nullptr, 0, 1);
    for (int32_t got; ok && (got = body->Read(block.data(), kBlock)) > 0;) {
      uint32_t written = 0;
      ok = InternetWriteFile(post, block.data(), static_cast<uint32_t>(got), &written);
    }
    ok = ok && HttpEndRequestA(post, nullptr, 0, 1);
    answer.clear();
    char buffer[256];
    for (uint32_t got = 0; ok && InternetReadFile(post, buffer, sizeof buffer, &got) && got > 0;)
      answer.append(buffer, got);
    InternetCloseHandle(session);
    if (!ok) state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(state.iterations() * request.GetRequestSize());
  state.counters["peak_rss_growth_MiB"] = PeakRssMiB() - before;
  const std::string expected = "length " + std::to_string(request.GetRequestSize()) + "\n";
  // A prefix test on the last pass's answer. The newline in expected keeps "length 12" from
  // matching "length 123".
  if (answer.rfind(expected, 0) != 0) state.SkipWithError(("server saw: " + answer).c_str());
}
BENCHMARK(BM_RequestBodyPost)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
