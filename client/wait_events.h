// The client's one way of waiting: for any of a few descriptors, until a
// deadline, as the run's loop and the calls after it do.
#pragma once

#include <poll.h>

#include <optional>
#include <vector>

#include "transport/log_stream.h"

namespace client {

// Waits for any of `fds` until `deadline` (none: for ever). An interrupted
// wait simply returns: the caller goes round again.
void WaitForEvents(std::vector<pollfd>& fds, std::optional<transport::Clock::time_point> deadline);

}  // namespace client
