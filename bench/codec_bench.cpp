// Throughput of the content codecs on 64 MiB in-memory streams, both directions. The counters
// show MB/s (bytes of the plain side per second) and the process's peak resident memory, which
// must stay within a few times the input: the codecs work in blocks and never hold more than
// the streams themselves.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <sys/resource.h>

#include "base/vxStream.h"
#include "codec/vxEncoder.h"

namespace {

constexpr int64_t kInputSize = 64 * 1024 * 1024;

TMemoryStream& BinaryInput() {
  static TMemoryStream* stream = [] {
    auto* s = new TMemoryStream;
    s->SetSize(kInputSize);
    std::mt19937_64 random(42);
    auto* words = reinterpret_cast<uint64_t*>(s->Memory());
    for (int64_t i = 0; i < kInputSize / 8; ++i)
      words[i] = random();
    return s;
  }();
  return *stream;
}

// Mostly printable text with line breaks and a share of bytes that need escapes, as mail
// bodies and form fields look.
TMemoryStream& TextInput() {
  static TMemoryStream* stream = [] {
    auto* s = new TMemoryStream;
    s->SetSize(kInputSize);
    std::mt19937 random(7);
    uint8_t* p = s->Memory();
    for (int64_t i = 0; i < kInputSize; ++i) {
      const unsigned r = random() % 100;
      if (i % 72 == 70)
        p[i] = '\r', p[++i < kInputSize ? i : i - 1] = '\n';
      else
        p[i] = r < 85 ? static_cast<uint8_t>('a' + r % 26) : r < 95 ? ' ' : static_cast<uint8_t>(0xC0 + r);
    }
    return s;
  }();
  return *stream;
}

TMemoryStream& Encoded(TvxEncodeMethod method, TMemoryStream& plain) {
  static TMemoryStream* cache[5] = {};
  if (cache[method] == nullptr) {
    cache[method] = new TMemoryStream;
    TvxEncoder encoder;
    encoder.SetEncodeMethod(method);
    plain.SetPosition(0);
    encoder.EncodeStream(plain, *cache[method]);
  }
  return *cache[method];
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void RunCodec(benchmark::State& state, TvxEncodeMethod method, TMemoryStream& source, bool encode) {
  TvxEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetBatchSize(64 * 1024);
  TMemoryStream dest;
  for (auto _ : state) {
    source.SetPosition(0);
    dest.SetSize(0); // keeps the capacity: the loop measures the codec, not the allocator
    dest.SetPosition(0);
    if (encode)
      encoder.EncodeStream(source, dest);
    else
      encoder.DecodeStream(source, dest);
    benchmark::DoNotOptimize(dest.Memory());
  }
  state.SetBytesProcessed(state.iterations() * kInputSize);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kInputSize) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void Base64Encode(benchmark::State& state) {
  RunCodec(state, cmBase64, BinaryInput(), true);
}
void Base64Decode(benchmark::State& state) {
  RunCodec(state, cmBase64, Encoded(cmBase64, BinaryInput()), false);
}
void QuotedPrintableEncode(benchmark::State& state) {
  RunCodec(state, cmQuotedPrintable, TextInput(), true);
}
void QuotedPrintableDecode(benchmark::State& state) {
  RunCodec(state, cmQuotedPrintable, Encoded(cmQuotedPrintable, TextInput()), false);
}

} // namespace

BENCHMARK(Base64Encode)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(Base64Decode)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(QuotedPrintableEncode)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(QuotedPrintableDecode)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
