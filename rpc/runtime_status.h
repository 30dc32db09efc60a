// The one place where the gRPC runtime's own wording of a failed call is
// turned into the status texts the log call reports.
#pragma once

#include <grpcpp/support/status.h>

#include "rpc/call_error.h"

namespace rpc {

// The largest response the client accepts, in bytes (4 MiB).
inline constexpr int kMaxResponseBytes = 4194304;

// The error a finished call reports: the status as the runtime gave it, with
// the runtime's texts for the receive-side protocol checks replaced by the
// protocol's. Descriptions of other statuses (the server's own, or the
// connection's) pass unchanged.
CallError FromRuntimeStatus(const grpc::Status& status);

}  // namespace rpc
