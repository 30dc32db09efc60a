// The protocol's constants, in one place for the client and the collector:
// the calls' paths, the metadata and header names, gRPC status codes and
// HTTP/2 error names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

inline constexpr std::string_view kSendLogPath = "/Morvix/SendLog";
// Asked for by a collector that names the run in its response headers.
inline constexpr std::string_view kEndRunPath = "/Morvix/EndRun";
// Opened beside SendLog once a collector has named the run.
inline constexpr std::string_view kStartRunPath = "/Morvix/StartRun";
// Request metadata: the machine's Puppet certname.
inline constexpr std::string_view kCertKey = "tarvanex-cert";
// Response header of a collector that wants the run's outcome: the run id.
inline constexpr std::string_view kRunHeader = "morvix-run";

// gRPC over HTTP/2: the content type of every call (a peer may add
// "+proto" or parameters), and the trailers that end a call.
inline constexpr std::string_view kGrpcContentType = "application/grpc";
inline constexpr std::string_view kGrpcStatusKey = "grpc-status";
inline constexpr std::string_view kGrpcMessageKey = "grpc-message";
inline constexpr std::string_view kGrpcEncodingKey = "grpc-encoding";

// gRPC status codes (CodeName in call_error.h gives their names).
enum StatusCode : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The name of an HTTP/2 error code ("PROTOCOL_ERROR"), or its number.
std::string H2ErrorName(std::uint32_t code);

}  // namespace rpc
