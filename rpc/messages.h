// The two messages of the log call, written by hand so that the client needs
// no protobuf runtime: LogLine, one output line sent by the client, and
// ReceiveResponse, the server's one answer. Zero values (0, the empty text)
// stand for absent fields, as in proto3. Encoding and decoding are in
// rpc/codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace rpc {

class LogLine {
 public:
  LogLine() = default;
  LogLine(std::uint64_t timestamp, std::string line, std::string pipe)
      : timestamp_(timestamp), line_(std::move(line)), pipe_(std::move(pipe)) {}

  // Unix seconds when the line was shipped.
  std::uint64_t GetTimestamp() const { return timestamp_; }
  // The output line in its echo form (rpc/echo.h).
  const std::string& GetLine() const { return line_; }
  // "stdout" or "stderr".
  const std::string& GetPipe() const { return pipe_; }
  // The line's number within its run, for a collector that resumes runs
  // (rpc/resume.h); 0: not numbered, as toward any other server.
  std::uint64_t GetSeq() const { return seq_; }

  void SetTimestamp(std::uint64_t timestamp) { timestamp_ = timestamp; }
  void SetLine(std::string line) { line_ = std::move(line); }
  void SetPipe(std::string pipe) { pipe_ = std::move(pipe); }
  void SetSeq(std::uint64_t seq) { seq_ = seq; }

  void Reset() { *this = LogLine(); }

  // The one-line text form for diagnostics, e.g.
  //   timestamp:1700000000 line:"echo 'x'" pipe:"stdout"
  // with fields that are zero left out, so all zero renders as "".
  std::string String() const;

 private:
  std::uint64_t timestamp_ = 0;
  std::string line_;
  std::string pipe_;
  std::uint64_t seq_ = 0;
};

class ReceiveResponse {
 public:
  const std::string& GetMessage() const { return message_; }
  std::int32_t GetElapsedTime() const { return elapsedTime_; }

  void SetMessage(std::string message) { message_ = std::move(message); }
  void SetElapsedTime(std::int32_t elapsedTime) { elapsedTime_ = elapsedTime; }

  // The fields of the received encoding that the schema does not define (or
  // defined numbers with another wire type), as their wire bytes in arrival
  // order. Only DecodeResponse fills them, so they are always well formed.
  const std::string& GetUnknownFields() const { return unknown_; }

  void Reset() { *this = ReceiveResponse(); }

  // The one-line text form, e.g. message:"received 5 lines" elapsed_time:1,
  // fields that are zero left out, then the unknown fields by number
  // (3:"x" 4:0x1f 5:{1:2}).
  std::string String() const;

 private:
  friend sys::Status DecodeResponse(std::string_view body, ReceiveResponse* out);

  std::string message_;
  std::int32_t elapsedTime_ = 0;
  std::string unknown_;
};

// The text form of a message that may be absent: "<nil>" for none.
std::string String(const LogLine* line);
std::string String(const ReceiveResponse* response);

}  // namespace rpc
