// The run's outcome (EndRun), told to a collector that named the run, once
// its answer is in: on the run's own connection, and when that one is gone
// or going away by then (a collector stopped or killed right after its
// answer), on a new connection through the same target. There the run's
// resume is refused as ended, under the run's own certname, which is what
// lets that connection tell its outcome.
#pragma once

#include <chrono>

#include "client/app.h"
#include "client/run_loop.h"
#include "rpc/run_end.h"

namespace client {

// How long a server that asked for the run's outcome has to take it on one
// connection: the client's exit waits for it.
inline constexpr std::chrono::milliseconds kOutcomeWait{std::chrono::seconds(5)};

// Tells `end` (its run: the one the final call named) to the server that
// asked for it, and only to such a server; new connections are tried for
// at most `retryWait` in all. A failure is one line and changes nothing
// else; a termination signal cuts it short. False when it was to be told
// and could not be: a -quiet run then shows what it held back.
bool TellOutcome(App& app, const RunningCommand& command, const rpc::RunEnd& end, std::chrono::milliseconds retryWait);

}  // namespace client
