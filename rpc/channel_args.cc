#include "rpc/channel_args.h"

#include <grpc/grpc.h>

#include "rpc/runtime_status.h"

namespace rpc {

void ApplyStreamChannelArguments(grpc::ChannelArguments* args) {
  // The runtime checks this after the whole message has arrived (it does
  // not look at the announced length first) and says so in its own words,
  // which FromRuntimeStatus turns into the protocol's wording.
  args->SetMaxReceiveMessageSize(kMaxResponseBytes);
  // Without its compression filter the runtime sends no
  // "grpc-accept-encoding" and never compresses.
  args->SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_COMPRESSION, 0);
  // A response it would otherwise decompress arrives as it came, marked with
  // its algorithm, for the stream to refuse: the client offers no encoding.
  args->SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // The call is never retried by the client (it is opened once, fail-fast),
  // yet with retries on the runtime keeps a copy of the first 256 KiB of
  // messages and some 600 bytes of bookkeeping for each, in case it could
  // replay them: megabytes for a stream of short lines.
  args->SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
}

grpc::ChannelArguments StreamChannelArguments() {
  grpc::ChannelArguments args;
  ApplyStreamChannelArguments(&args);
  return args;
}

}  // namespace rpc
