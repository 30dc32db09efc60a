/*
 * Limits lines by windows of one minute, each starting when rollOver runs and not on the clock's
 * minute; Line and Flush both close a finished window through it, so either can bring the count.
 */
#include "diag/rate_log.h"

#include "diag/diag.h"

namespace diag {

RateLog::RateLog(int perMinute, std::function<void(std::string_view)> out)
    : perMinute_(perMinute), out_(std::move(out)) {
  if (!out_) out_ = [](std::string_view text) { diag::Report(text); };
}

void RateLog::rollOver(Clock::time_point now) {
  if (started_ && now < windowEnd_) return;
  if (suppressed_ > 0)
    out_(std::to_string(suppressed_) + (suppressed_ == 1 ? " more line" : " more lines") +
         " about refused or lost streams and connections not shown in the last minute");
  started_ = true;
  windowEnd_ = now + std::chrono::minutes(1);
  shown_ = 0;
  suppressed_ = 0;
}

void RateLog::Line(std::string_view text, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mu_);
  rollOver(now);
  if (shown_ < perMinute_) {
    shown_++;
    // `out_` runs with mu_ held, so it must not call back into this log.
    out_(text);
  } else {
    suppressed_++;
  }
}

void RateLog::Flush(Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mu_);
  if (started_ && now >= windowEnd_ && suppressed_ > 0) rollOver(now);
}

}  // namespace diag
