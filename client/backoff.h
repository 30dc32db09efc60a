// The waits between attempts to reach a collector again: from `first`,
// growing by half again each time up to `most`, each one jittered so that
// the clients of a collector that stopped do not all come back at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace client {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{5000};

  explicit Backoff(uint64_t seed = std::random_device{}(), std::chrono::milliseconds first = kFirst,
                   std::chrono::milliseconds most = kMost);

  // The wait before the next attempt: within 20% of the current step, and
  // never below `first` nor above `most`.
  std::chrono::milliseconds Next();
  // The collector was reached: the next trouble starts from `first` again.
  void Reset() { step_ = first_; }

 private:
  const std::chrono::milliseconds first_, most_;
  std::chrono::milliseconds step_;
  std::mt19937_64 random_;
};

}  // namespace client
