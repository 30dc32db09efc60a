// Message bodies of the log call: encoding a LogLine (refusing text that is
// not UTF-8) and decoding the ReceiveResponse (keeping unknown fields).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rpc/call_error.h"
#include "rpc/logs.pb.h"

namespace rpc {

// The protobuf encoding of `line` into *out, or Internal "grpc: error while
// marshaling: ..." when `line` or `pipe` is not valid UTF-8.
std::optional<CallError> EncodeLogLine(const LogLine& line, std::string* out);

// Decodes one response body into *out, or Internal "grpc: failed to
// unmarshal the received message ...".
std::optional<CallError> DecodeResponse(std::string_view body, ReceiveResponse* out);

}  // namespace rpc
