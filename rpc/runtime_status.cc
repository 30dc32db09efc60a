#include "rpc/runtime_status.h"

#include <cstdio>

namespace rpc {

CallError FromRuntimeStatus(const grpc::Status& status) {
  int code = static_cast<int>(status.error_code());
  const std::string& msg = status.error_message();
  // The runtime checks the announced length against the channel's maximum
  // and says "Received message larger than max (N vs. M)".
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
    unsigned long long got = 0;
    long long max = 0;
    if (std::sscanf(msg.c_str(), "Received message larger than max (%llu vs. %lld)", &got, &max) == 2)
      return CallError::Status(code, "grpc: received message larger than max (" + std::to_string(got) +
                                         " vs. " + std::to_string(max) + ")");
  }
  return CallError::Status(code, msg);
}

}  // namespace rpc
