#include "rpc/quiet.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

namespace rpc {
namespace {

void dropGrpcLog(gpr_log_func_args*) {}

void dropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

void SilenceRuntimeLogs() {
  // Raise the threshold first so that nothing is even formatted, then drop
  // whatever still arrives (the runtime may reset the verbosity from the
  // GRPC_VERBOSITY variable when it initialises).
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(dropGrpcLog);
  google::protobuf::SetLogHandler(dropProtobufLog);
}

}  // namespace rpc
