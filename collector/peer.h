// Naming the peer of an accepted connection.
#pragma once

#include <sys/socket.h>

#include "collector/serve_context.h"

namespace collector {

// From the address accept gave; `listenPath` names Unix-socket peers
// (which have no address of their own).
Peer PeerOf(const sockaddr_storage& addr, const std::string& listenAddress);

}  // namespace collector
