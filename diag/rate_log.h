// Lines about refused, cancelled and broken streams and connections, on
// standard error, limited so that a misbehaving fleet cannot flood it: the
// first lines of each minute are shown, then one line per minute says how
// many more there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace diag {

class RateLog {
 public:
  using Clock = std::chrono::steady_clock;
  // `perMinute` lines are shown each minute; `out` writes one line (by
  // default: diag::Report, the program's name in front).
  explicit RateLog(int perMinute = 100, std::function<void(std::string_view)> out = nullptr);

  // Shows `text`, or counts it once this minute's lines are used up.
  void Line(std::string_view text, Clock::time_point now = Clock::now());
  // Says how many lines went unshown once their minute is over; called
  // now and then (the event loops' timers) so that the count comes even
  // when no further line does.
  void Flush(Clock::time_point now = Clock::now());

 private:
  void rollOver(Clock::time_point now);  // under mu_

  const int perMinute_;
  std::function<void(std::string_view)> out_;
  std::mutex mu_;
  bool started_ = false;
  Clock::time_point windowEnd_;
  int shown_ = 0;
  int64_t suppressed_ = 0;
};

}  // namespace diag
