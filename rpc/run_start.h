// The run's start, which the client tells a collector that named the run
// ("morvix-run" in SendLog's response headers): the command words, the job
// it belongs to and when it started. It goes on a call of its own (StartRun)
// on the same connection, opened beside the running SendLog stream, so that
// a run is placed in its job while it runs; its answer is not waited for.
// The job goes with RunEnd too, for a run whose StartRun did not get through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {

struct RunStart {
  std::uint64_t run = 0;
  std::vector<std::string> command;  // any bytes
  std::string job;                   // any bytes; empty: none given
  std::uint64_t startNs = 0;         // the client's clock, Unix nanoseconds
};

// The protobuf encoding of RunStart: fields in order, zero values left out.
std::string EncodeRunStart(const RunStart& start);

// Decodes a RunStart body into *out (reset first): fields in any order, the
// last of a singular field wins, unknown fields skipped. False when the
// bytes are not a valid encoding. Safe on any bytes.
bool DecodeRunStart(std::string_view body, RunStart* out);

}  // namespace rpc
