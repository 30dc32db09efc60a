/*
 * Puts a call's failure into words: the end of the stream is a bare "EOF", and any other error
 * gives its status, named by CodeName, and its message.
 */
#include "rpc/call_error.h"

#include <array>

namespace rpc {

std::string CodeName(int code) {
  // Indexed by gRPC status number, so the order matters: 14 is "Unavailable".
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string CallText(const sys::Error& err) {
  if (err.eof()) return "EOF";
  return "rpc error: code = " + CodeName(err.status()) + " desc = " + err.message();
}

}  // namespace rpc
