// The error of a log call, as the client reports it: either the end-of-stream
// indication ("EOF") or a gRPC status ("rpc error: code = %s desc = %s").
// The failure itself travels as a sys::Error (sys::Error::Status,
// sys::Error::Eof); here are its words.
#pragma once

#include <string>

#include "sys/result.h"

namespace rpc {

// "OK", "Canceled", ... "Unauthenticated"; "Code(N)" for any other number.
std::string CodeName(int code);

// "EOF", or "rpc error: code = <name> desc = <desc>".
std::string CallText(const sys::Error& err);

// Whether `status` failed as a stream that ended with nothing more to tell.
inline bool IsEof(const sys::Status& status) { return !status.ok() && status.error().eof(); }

}  // namespace rpc
