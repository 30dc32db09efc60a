// The error of a log call, as the client reports it: either the end-of-stream
// indication ("EOF") or a gRPC status ("rpc error: code = %s desc = %s").
#pragma once

#include <string>

namespace rpc {

// "OK", "Canceled", ... "Unauthenticated"; "Code(N)" for any other number.
std::string CodeName(int code);

class CallError {
 public:
  static CallError Eof() { return CallError(true, 0, {}); }
  static CallError Status(int code, std::string desc) { return CallError(false, code, std::move(desc)); }

  bool eof() const { return eof_; }
  int code() const { return code_; }
  const std::string& desc() const { return desc_; }

  // "EOF", or "rpc error: code = <name> desc = <desc>".
  std::string Text() const;

 private:
  CallError(bool eof, int code, std::string desc) : eof_(eof), code_(code), desc_(std::move(desc)) {}
  bool eof_;
  int code_;
  std::string desc_;
};

}  // namespace rpc
