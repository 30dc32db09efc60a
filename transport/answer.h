// What the server says back on the one call, read piece by piece as the
// HTTP/2 session delivers it: response headers, the length-prefixed messages
// in DATA, trailers. Each broken answer is told by the status text a gRPC
// client reports for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/deframer.h"
#include "rpc/messages.h"
#include "sys/result.h"

namespace transport {

// The largest response message accepted, in bytes (4 MiB).
inline constexpr uint32_t kMaxResponseBytes = 4194304;

// The gRPC status for an HTTP status other than 200 when the answer carries
// no grpc-status of its own.
int CodeForHttpStatus(int httpStatus);

// The gRPC status for a stream reset by the server with an HTTP/2 error code.
sys::Error ErrorForReset(uint32_t h2Code);

// Undoes the percent-encoding of grpc-message; bytes that are not part of a
// valid escape stay as they are.
std::string DecodeGrpcMessage(std::string_view text);

class Answer {
 public:
  // One header field of the response headers (the first HEADERS block) or
  // of the trailers (a later one). Names arrive in lower case.
  void Header(std::string_view name, std::string_view value, bool trailer);

  // The response headers are complete. An error when they say this is no
  // gRPC answer (HTTP status, content-type); `endStream` marks a
  // trailers-only answer, which is judged at End().
  sys::Status HeadersDone(bool endStream);

  // Bytes of the DATA frames. An error ends the call at once: a prefix that
  // announces too long a message is refused before its body is awaited.
  sys::Status Data(std::string_view bytes);

  // The server ended its side (END_STREAM): the outcome of the call. OK, and
  // *response set, on success.
  sys::Status End(rpc::ReceiveResponse* response);

  bool HasResponse() const { return response_.has_value(); }

 private:
  sys::Status message(std::string_view body);
  sys::Status statusFrom(bool inHeaders) const;

  int httpStatus_ = 0;
  std::string contentType_;
  std::string encoding_;
  std::optional<std::string> headerStatus_, headerMessage_;  // trailers-only
  std::optional<std::string> trailerStatus_, trailerMessage_;
  bool headersDone_ = false;

  rpc::Deframer deframer_{kMaxResponseBytes};
  std::optional<rpc::ReceiveResponse> response_;
};

}  // namespace transport
