// Channel settings the log stream depends on. The connection code applies
// them to every channel it creates for the log call.
#pragma once

#include <grpcpp/support/channel_arguments.h>

namespace rpc {

// Sets the receive limit (4 MiB) and turns off the runtime's compression
// support, so that the requests offer no encoding and a compressed response
// reaches the stream's own checks.
void ApplyStreamChannelArguments(grpc::ChannelArguments* args);

// A fresh set holding only those settings.
grpc::ChannelArguments StreamChannelArguments();

}  // namespace rpc
