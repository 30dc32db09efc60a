// The connection to the log server: made from the -server text before the
// command starts, without waiting for the network.
#pragma once

#include "client/app.h"
#include "net/connector.h"

namespace client {

// Creates app.conn for the -server target; the attempt to connect starts at
// once and runs on in the poll loop. When the target cannot be used at all,
// reports it and leaves app.conn null; without continue-on-disconnect it
// says that the run stops there and returns false: the client then ends
// with status 1, the command never started.
bool ConnectToServer(App& app);

// How the connection is secured: plaintext HTTP/2 with prior knowledge when
// noTls, else TLS 1.2 or 1.3 with ALPN "h2", the server verified against the
// trusted roots and the authority's host, no client certificate.
net::ConnectOptions TlsDialOption(bool noTls);

}  // namespace client
