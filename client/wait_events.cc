/*
 * Turns an optional deadline into the relative timeout ppoll takes; the caller finds the outcome
 * in each revents.
 */
#include "client/wait_events.h"

#include <time.h>

#include <chrono>

namespace client {

void WaitForEvents(std::vector<pollfd>& fds, std::optional<transport::Clock::time_point> deadline) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline) {
    auto left = *deadline - transport::Clock::now();
    // ppoll rejects a negative timeout, so a passed deadline becomes zero: look once without
    // waiting.
    if (left < transport::Clock::duration::zero()) left = transport::Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &ts;
  }
  ppoll(fds.data(), fds.size(), timeout, nullptr);
}

}  // namespace client
