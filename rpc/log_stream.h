// The client half of the SendLog call: one client-streaming call driven by one
// task (open, Send one message at a time, CloseAndRecv once).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "rpc/call_error.h"
#include "rpc/logs.pb.h"

namespace grpc {
class Channel;
}

namespace rpc {

// Bounds on a server that accepts the stream and then stalls.
struct StreamLimits {
  // A Send that makes no progress for this long gives up on the call.
  std::chrono::milliseconds send_stall{std::chrono::seconds(30)};
  // CloseAndRecv gives up when the answer has not come this long after the
  // half-close.
  std::chrono::milliseconds answer_wait{std::chrono::seconds(30)};
  // Let the transport put several queued messages into one write (each stays
  // its own message). Off only to measure what it saves.
  bool coalesce_writes = true;
};

class LogStream {
 public:
  // Opens "/Morvix/SendLog" on `channel` with the one metadata pair
  // "tarvanex-cert" = cert (sent as is, also when empty). No deadline, no
  // compression. Fail-fast: waits while the connection is being made, fails
  // with Unavailable once it has failed. On failure returns null and sets
  // *error to the stream-creation error.
  static std::unique_ptr<LogStream> SendLog(const std::shared_ptr<grpc::Channel>& channel,
                                            std::string_view cert, CallError* error,
                                            StreamLimits limits = {});

  virtual ~LogStream() = default;

  // Encodes and queues one message. The transport may carry several queued
  // messages in one write, but a message waits at most a couple of
  // milliseconds for others to join it (flow control permitting), also when
  // no other follows. Returns nothing on success; "EOF" once the
  // call has ended (the reason comes from CloseAndRecv); Internal for a string
  // field that is not valid UTF-8 (that message alone is refused, the call goes
  // on); DeadlineExceeded when the server stopped reading for send_stall (the
  // call is then cancelled).
  virtual std::optional<CallError> Send(const LogLine& line) = 0;

  // Half-closes, then waits for the single response and the end of the call.
  // Returns nothing and fills *response on success, else the call's error.
  virtual std::optional<CallError> CloseAndRecv(ReceiveResponse* response) = 0;
};

}  // namespace rpc
