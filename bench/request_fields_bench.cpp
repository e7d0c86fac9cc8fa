// Requests and headers with many fields; the time per run must grow in proportion to the field
// count (1k, 4k, 16k), not with its square:
//   BM_BuildFormFields   AddFormField n times, then the header lines and the whole body;
//   BM_ParseUrlEncoded   a URL-encoded body of n fields read back into form-field items;
//   BM_HeaderManyFields  a header with n extra fields built into lines and read back;
//   BM_HeaderFieldByField  n fields added to a header one by one;
//   BM_ResponseHeaderManyFields  a response header of n fields read.
// The counter s/field stays about flat from one count to the next when the work is linear.

#include <benchmark/benchmark.h>

#include "base/vxStrings.h"
#include "http/vxHeaderFieldList.h"
#include "http/vxHttpHeader.h"
#include "http/vxHttpRequest.h"

#include <string>

namespace {

constexpr int32_t kBlock = 64 * 1024;

std::string FieldName(int64_t i) {
  return "field" + std::to_string(i);
}

// Seconds per field, shown with an SI prefix ("2.1u" is 2.1 microseconds).
void ReportPerField(benchmark::State& state) {
  state.counters["s/field"] =
      benchmark::Counter(static_cast<double>(state.range(0) * static_cast<int64_t>(state.iterations())),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BuildFormFields(benchmark::State& state) {
  const int64_t count = state.range(0);
  std::string block(kBlock, '\0');
  for (auto _ : state) {
    TvxHttpRequest request;
    for (int64_t i = 0; i < count; ++i)
      request.AddFormField(FieldName(i), "value " + std::to_string(i));
    benchmark::DoNotOptimize(request.HeaderSource().Count());
    const auto body = request.GetRequestStream();
    int64_t read = 0;
    for (int32_t got; (got = body->Read(block.data(), kBlock)) > 0;)
      read += got;
    benchmark::DoNotOptimize(read);
  }
  ReportPerField(state);
}

void BM_ParseUrlEncoded(benchmark::State& state) {
  const int64_t count = state.range(0);
  std::string body;
  for (int64_t i = 0; i < count; ++i)
    body += (i > 0 ? "&" : "") + FieldName(i) + "=value+" + std::to_string(i);
  for (auto _ : state) {
    TvxHttpRequest request;
    request.Header().SetContentType("application/x-www-form-urlencoded");
    request.ParseUrlEncoded(body);
    benchmark::DoNotOptimize(request.Items().Count());
  }
  ReportPerField(state);
}

void BM_HeaderManyFields(benchmark::State& state) {
  const int64_t count = state.range(0);
  TvxHttpRequestHeader header;
  for (int64_t i = 0; i < count; ++i)
    header.ExtraFields().Add("X-" + FieldName(i) + ": value " + std::to_string(i));
  for (auto _ : state) {
    TStringList lines;
    header.BuildHeader(lines);
    TvxHttpRequestHeader parsed;
    parsed.ParseHeader(lines);
    benchmark::DoNotOptimize(parsed.ExtraFields().Count());
  }
  ReportPerField(state);
}

void BM_HeaderFieldByField(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    TStringList lines;
    TvxHeaderFieldList fields;
    fields.Parse(0, &lines);
    for (int64_t i = 0; i < count; ++i)
      fields.AddField("X-" + FieldName(i), "value " + std::to_string(i));
    benchmark::DoNotOptimize(fields.GetFieldValue("X-" + FieldName(count - 1)));
  }
  ReportPerField(state);
}

void BM_ResponseHeaderManyFields(benchmark::State& state) {
  const int64_t count = state.range(0);
  TStringList lines;
  lines.Add("HTTP/1.1 200 OK");
  for (int64_t i = 0; i < count; ++i)
    lines.Add(i % 2 ? "WWW-Authenticate: Basic realm=\"" + FieldName(i) + "\""
                    : "X-" + FieldName(i) + ": value");
  for (auto _ : state) {
    TvxHttpResponseHeader parsed;
    parsed.ParseHeader(lines);
    benchmark::DoNotOptimize(parsed.ExtraFields().Count());
  }
  ReportPerField(state);
}

} // namespace

BENCHMARK(BM_HeaderFieldByField)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseHeaderManyFields)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFormFields)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseUrlEncoded)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderManyFields)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
