// Creation of a gRPC runtime channel for a -server text, with the target
// reading, authority and proxy choice of this system in place of the
// runtime's own. Only the client that still runs on the gRPC runtime uses
// this; it lives in the net_runtime library so that net itself links no RPC
// runtime.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/status/statusor.h"
#include "net/proxy.h"

namespace net {

// Creates the channel without waiting for the network. Fails only for a text
// that cannot be used at all (see ReadTarget); every other problem shows when
// a call is opened, as status Unavailable.
//
// The first call picks the runtime's host-name resolver (the system resolver,
// or the runtime's DNS client for dns://server/ targets) and initialises the
// runtime, so it must come before anything else initialises it.
absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(std::string_view target,
                                                          const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                          grpc::ChannelArguments args, const ProxyEnv& proxyEnv);

// PEM text of every trusted root found (SSL_CERT_FILE, SSL_CERT_DIR, else the
// system's bundle), for the runtime's TLS credentials, which take roots only
// as text.
std::string TrustedRootsPem();

}  // namespace net
