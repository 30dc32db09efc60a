// The run's end, which the client tells a collector that asked for it: the
// command words, how the command ended and how long it ran. A collector asks
// by naming the run in its SendLog response headers ("morvix-run"); the
// client then makes one more call, EndRun, on the same connection. A server
// that does not ask sees nothing of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/protocol.h"

namespace rpc {

struct RunEnd {
  std::uint64_t run = 0;
  std::vector<std::string> command;        // any bytes
  std::optional<std::int32_t> exitStatus;  // when the command exited
  std::string signal;                      // when a signal ended it
  std::uint64_t durationNs = 0;
  std::string job;  // the -job name, any bytes; empty: none given
};

// The command's text as the client's shell is given it: the words joined by
// single spaces, not quoted, since the shell parses the text anew. A
// collector stores this same text.
std::string CommandText(const std::vector<std::string>& words);

// The protobuf encoding of RunEnd: fields in order, zero values left out but
// for an exit status that is there (0 included).
std::string EncodeRunEnd(const RunEnd& end);

// Decodes a RunEnd body into *out (reset first): fields in any order, the
// last of a singular field wins, unknown fields skipped. False when the
// bytes are not a valid encoding or the signal is not UTF-8. Safe on any
// bytes.
bool DecodeRunEnd(std::string_view body, RunEnd* out);

// The run id a morvix-run header value names: decimal digits, not 0.
std::optional<std::uint64_t> ParseRunHeader(std::string_view value);

}  // namespace rpc
