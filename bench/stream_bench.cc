// Cost of shipping one line: encoding plus rendering, and whole streams to a
// local server with and without letting the transport coalesce writes.
//
//   stream_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <string>

#include "rpc/channel_args.h"
#include "rpc/log_stream.h"
#include "rpc/logs.grpc.pb.h"
#include "rpc/quiet.h"
#include "rpc/render.h"
#include "rpc/wire.h"

namespace {

LogLine sampleLine(int i) {
  LogLine l;
  l.set_timestamp(1700000000);
  l.set_line("echo 'build step " + std::to_string(i) + ": compiling module'");
  l.set_pipe(i % 4 ? "stdout" : "stderr");
  return l;
}

void BM_EncodeAndRender(benchmark::State& state) {
  LogLine l = sampleLine(42);
  std::string out;
  for (auto _ : state) {
    // Passing both results to DoNotOptimize keeps the compiler from dropping work whose output
    // nothing else reads.
    benchmark::DoNotOptimize(rpc::EncodeLogLine(l, &out));
    benchmark::DoNotOptimize(rpc::String(&l));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAndRender);

// A log server that counts what it receives.
class countingServer final : public Morvix::Service {
 public:
  // Reads until the client half-closes, then returns the line count in elapsed_time, which
  // BM_Stream compares with what it sent.
  grpc::Status SendLog(grpc::ServerContext*, grpc::ServerReader<LogLine>* reader, ReceiveResponse* resp) override {
    LogLine l;
    int n = 0;
    while (reader->Read(&l)) ++n;
    received += n;
    resp->set_elapsed_time(n);
    return grpc::Status::OK;
  }
  std::atomic<long> received{0};
};

struct localServer {
  localServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    // Port 0 lets the system pick a free port; BuildAndStart writes the choice into port, so the
    // channel can only be created after it.
    server = b.BuildAndStart();
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                        rpc::StreamChannelArguments());
  }
  int port = 0;
  countingServer service;
  // Declared after service so that it is destroyed first: the server holds only a pointer to the
  // service.
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

localServer& server() {
  // Built on the first call and never deleted, so BM_Stream and BM_RuntimeBaseline share one
  // server and one channel.
  static localServer* s = new localServer;
  return *s;
}

// One stream of state.range(1) lines per iteration; range(0) = coalescing.
void BM_Stream(benchmark::State& state) {
  const bool coalesce = state.range(0) != 0;
  const int lines = static_cast<int>(state.range(1));
  std::vector<LogLine> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(sampleLine(i));
  rpc::StreamLimits limits;
  limits.coalesce_writes = coalesce;
  for (auto _ : state) {
    rpc::CallError err = rpc::CallError::Eof();
    auto stream = rpc::LogStream::SendLog(server().channel, "bench", &err, limits);
    if (!stream) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    for (int i = 0; i < lines; ++i) {
      if (auto e = stream->Send(batch[i % batch.size()])) {
        state.SkipWithError(e->Text().c_str());
        return;
      }
    }
    ReceiveResponse resp;
    if (auto e = stream->CloseAndRecv(&resp)) {
      state.SkipWithError(e->Text().c_str());
      return;
    }
    if (resp.elapsed_time() != lines) state.SkipWithError("server saw a different number of lines");
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetLabel(coalesce ? "coalesced" : "one write at a time");
}
// Measured in wall time, as server work runs on other threads, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_Stream)->ArgNames({"coalesce", "lines"})->Args({1, 200000})->Args({0, 200000})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline in the same run: the runtime alone, one generic call written
// directly with one write in flight and the hint on every write but the last
// (no queue, no read posted, no UTF-8 check).
void BM_RuntimeBaseline(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::vector<std::string> batch;
  // Serialized ahead, so protobuf encoding stays out of the measured loop.
  for (int i = 0; i < 1000; ++i) batch.push_back(sampleLine(i).SerializeAsString());
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    grpc::GenericStub stub(server().channel);
    auto call = stub.PrepareCall(&ctx, "/Morvix/SendLog", &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    // Each operation is waited for before the next one starts, so at most one event is pending and
    // the tag needs no check.
    cq.Next(&tag, &ok);
    for (int i = 0; i < lines; ++i) {
      grpc::Slice slice(batch[i % batch.size()]);
      grpc::ByteBuffer buf(&slice, 1);
      grpc::WriteOptions opts;
      // With 200000 lines, i = 199999 goes without the hint, so bytes still buffered are pushed
      // out.
      if (i + 1 < lines) opts.set_buffer_hint();
      call->Write(buf, opts, reinterpret_cast<void*>(2));
      cq.Next(&tag, &ok);
    }
    // Half-closes the call; without it the server's Read loop would keep waiting and no response
    // would come.
    call->WritesDone(reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
    grpc::ByteBuffer resp;
    grpc::Status status;
    call->Read(&resp, reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    call->Finish(&status, reinterpret_cast<void*>(5));
    cq.Next(&tag, &ok);
    // A completion queue must be shut down and drained before it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_RuntimeBaseline)->ArgNames({"lines"})->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  rpc::SilenceRuntimeLogs();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
