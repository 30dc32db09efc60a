// The Morvix service: each SendLog stream is read to its end, every line is
// written to the sink as it arrives, and the stream is answered once with the
// number of lines and the stream's duration in seconds.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <string>

#include "cmd/server/sink.h"

namespace server {

// "received N lines" (or "1 line").
std::string ReceivedMessage(uint64_t lines);

// Registers "/Morvix/SendLog" itself, with messages taken as raw bytes and
// decoded here: the generated reader ends a stream on a message it cannot
// decode exactly as on the client's half-close, so a LogLine that is not
// valid (text that is not UTF-8, say) would be answered as if the client had
// finished. Decoding here turns it into the error it is.
class LogService final : public grpc::Service {
 public:
  explicit LogService(Sink* sink);

  grpc::Status SendLog(grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
                       grpc::ByteBuffer* response);

 private:
  Sink* sink_;
};

}  // namespace server
