// The connection to the log server, and the sender task that ships lines on
// it.
#pragma once

#include <memory>

#include "cmd/client/app.h"
#include "cmd/client/channel.h"
#include "cmd/client/log_line.h"

namespace grpc {
class ChannelCredentials;
}

namespace client {

// Creates app.conn for the -server target without contacting the server. When
// the target cannot be used at all, reports it and either leaves app.conn
// null (continue-on-disconnect) or ends the process with status 1.
void connectToServer(application& app);

// The transport credentials: plaintext HTTP/2 when noTLS, TLS otherwise.
std::shared_ptr<grpc::ChannelCredentials> getTLSDialOption(bool noTLS);

// The sender task: ships every record taken off `lines` on one SendLog
// stream, or discards them when no stream can be had; lowers app.wg once as it
// ends.
void morVix(application& app, Channel<logLine>& lines);

}  // namespace client
