// The Morvix service: each SendLog stream becomes a run in the store, every
// line is queued for the store as it arrives (and shown on the console or in
// a file when asked), and the stream is answered once, after its lines are
// committed, with the number of lines and the stream's duration in seconds.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "collector/ingest.h"
#include "collector/sink.h"

namespace collector {

// "received N lines" (or "1 line").
std::string ReceivedMessage(uint64_t lines);

struct StreamLimits {
  int total = 1000;          // streams open at once
  int perConnection = 100;   // streams open at once on one connection
};

// Registers "/Morvix/SendLog" itself, with messages taken as raw bytes and
// decoded here: the generated reader ends a stream on a message it cannot
// decode exactly as on the client's half-close, so a LogLine that is not
// valid (text that is not UTF-8, say) would be answered as if the client had
// finished. Decoding here turns it into the error it is.
class LogService final : public grpc::Service {
 public:
  // `sink` may be null: the store alone.
  LogService(Ingest* ingest, Sink* sink, bool tls, StreamLimits limits);

  grpc::Status SendLog(grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
                       grpc::ByteBuffer* response);

 private:
  // Counts the stream in; an error status when a limit is reached.
  grpc::Status admit(const std::string& peer);
  void release(const std::string& peer);

  Ingest* ingest_;
  Sink* sink_;
  bool tls_;
  StreamLimits limits_;
  std::mutex mu_;
  int open_ = 0;
  std::map<std::string, int> openByPeer_;  // the peer address names the connection
};

}  // namespace collector
