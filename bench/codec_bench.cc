// Cost of the client's per-line work without a protobuf runtime: one framed
// LogLine in its echo form appended to the send buffer, the UTF-8 check it
// starts with, and decoding an answer; protobuf's own encoding of the same
// line beside it for scale.
//
//   codec_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "rpc/codec.h"
#include "rpc/echo.h"
#include "rpc/logs.pb.h"
#include "text/utf8.h"

namespace {

// Lines as a chatty command prints them; the argument picks one.
const std::string kLines[] = {
    "step 17 of 40: done.",   // 20 bytes of ASCII
    "it's 20 bytes, quoted",  // with a single quote
    "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
    "e",  // UTF-8
    std::string(200, 'x'),
    std::string(4000, 'x'),
};

void BM_AppendEchoLogLineFrame(benchmark::State& state) {
  const std::string& line = kLines[state.range(0)];
  std::string out;
  for (auto _ : state) {
    out.clear();  // the send buffer keeps its room, as in the client
    benchmark::DoNotOptimize(rpc::AppendEchoLogLineFrame(&out, 1700000000, line, "stdout"));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AppendEchoLogLineFrame)->DenseRange(0, 4);

// For scale: the same message with the generated code and libprotobuf.
void BM_ProtobufLogLine(benchmark::State& state) {
  const std::string& line = kLines[state.range(0)];
  std::string out;
  for (auto _ : state) {
    ::LogLine m;
    m.set_timestamp(1700000000);
    m.set_line(rpc::EchoCommand(line));
    m.set_pipe("stdout");
    out.clear();
    benchmark::DoNotOptimize(m.AppendToString(&out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ProtobufLogLine)->DenseRange(0, 4);

void BM_ValidUtf8(benchmark::State& state) {
  const std::string& line = kLines[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(text::ValidUtf8(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ValidUtf8)->DenseRange(0, 4);

void BM_DecodeResponse(benchmark::State& state) {
  const std::string body = "\x0a\x10received 5 lines\x10\x01";
  rpc::ReceiveResponse r;
  for (auto _ : state) benchmark::DoNotOptimize(rpc::DecodeResponse(body, &r));
}
BENCHMARK(BM_DecodeResponse);

}  // namespace

BENCHMARK_MAIN();
