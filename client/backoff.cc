/*
 * Jitters the current step into a wait, then grows the step for the following call.
 */
#include "client/backoff.h"

#include <algorithm>

namespace client {

Backoff::Backoff(uint64_t seed, std::chrono::milliseconds first, std::chrono::milliseconds most)
    : first_(first), most_(most), step_(first), random_(seed) {}

std::chrono::milliseconds Backoff::Next() {
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  const auto wait =
      std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(step_.count()) * jitter(random_)));
  step_ = std::min(most_, std::chrono::milliseconds(step_.count() * 3 / 2));
  // Jitter can leave the range: 100 * 0.8 is 80, raised to 100.
  return std::clamp(wait, first_, most_);
}

}  // namespace client
