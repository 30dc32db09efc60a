// Keeps the gRPC and protobuf runtimes from writing log lines of their own on
// standard error: every diagnostic line of the client is ours.
#pragma once

namespace rpc {

// Call once, first thing in main, before any channel exists.
void SilenceRuntimeLogs();

}  // namespace rpc
