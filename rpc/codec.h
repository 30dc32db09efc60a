// The log messages on the wire: protobuf encoding of LogLine, decoding of
// ReceiveResponse, and the framed message the client sends for each output
// line; for the collector, decoding of LogLine and encoding of
// ReceiveResponse. Without any protobuf runtime; rpc/codec_protobuf_test.cc holds it
// against libprotobuf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/messages.h"
#include "sys/result.h"

namespace rpc {

// The largest message the client sends: the largest signed 32-bit number.
constexpr std::uint32_t kMaxSendMessage = 2147483647;

// Appends the encoding of `line` to *out: the fields that are not zero, in
// field order. When the line or the pipe is not valid UTF-8 it appends
// nothing and returns Internal "grpc: error while marshaling: string field
// contains invalid UTF-8".
sys::Status EncodeLogLine(const LogLine& line, std::string* out);

// Decodes one response body into *out (which is reset first, and stays reset
// on failure). Fields may come in any order and the last of a field wins;
// other fields are kept for the rendering. Fails with Internal "grpc: failed
// to unmarshal the received message " and the reason: "string field contains
// invalid UTF-8" when a message field is not UTF-8, "cannot parse invalid
// wire-format data" when the bytes are not a valid encoding (whatever else is
// wrong with them). Safe on any bytes.
sys::Status DecodeResponse(std::string_view body, ReceiveResponse* out);

// Decodes one LogLine body into *out (reset first, and left reset on
// failure), as protobuf reads it: fields in any order, the last of a field
// wins, unknown fields (and known numbers with another wire type) skipped.
// False when the bytes are not a valid encoding or a string field (any
// occurrence) is not UTF-8. Safe on any bytes.
bool DecodeLogLine(std::string_view body, LogLine* out);

// The same, with the fields left where they lie in `body` (for the
// collector's per-line path: no copies).
struct LogLineView {
  std::uint64_t timestamp = 0;
  std::string_view line, pipe;
  std::uint64_t seq = 0;  // 0: not numbered
};
bool DecodeLogLine(std::string_view body, LogLineView* out);

// The encoding of the collector's answer: the fields that are not zero, in
// field order.
std::string EncodeResponse(const ReceiveResponse& response);

// Appends `message` to *out as one length-prefixed gRPC message: flag byte 0
// (not compressed), the length as 4 bytes big-endian, then the message,
// which is at most kMaxSendMessage bytes.
void AppendFrame(std::string* out, std::string_view message);

// The client's work for each output line: appends to *out one whole
// length-prefixed message (flag byte 0, the length as 4 bytes big-endian,
// then the LogLine) whose line is the echo form of `text` (rpc::EchoCommand),
// written straight into *out; text that is not valid UTF-8 goes in the
// escaped form, which is. On a pipe that is not valid UTF-8 it appends
// nothing and returns the error of EncodeLogLine; on a message
// longer than kMaxSendMessage it appends nothing and returns
// ResourceExhausted "grpc: trying to send message larger than max (N vs.
// 2147483647)". A `seq` other than 0 numbers the line (rpc/resume.h).
sys::Status AppendEchoLogLineFrame(std::string* out, std::uint64_t timestamp, std::string_view text,
                                   std::string_view pipe, std::uint64_t seq = 0);

// The text of LogLine::String() for these fields, without making a message:
// for the client's report of a line that could not be sent.
std::string RenderLogLine(std::uint64_t timestamp, std::string_view line, std::string_view pipe, std::uint64_t seq = 0);

}  // namespace rpc
