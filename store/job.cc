/*
 * Maps job states to names and back, and learns from start times how often a job runs and how late
 * it may be, using one median for the period and a second for the jitter.
 */
#include "store/job.h"

#include <algorithm>
#include <iterator>

namespace store {

namespace {
// Indexed by the JobState value, so the order must follow the enum.
constexpr std::string_view kStateNames[] = {"failed", "late", "running", "ok", "gone"};

// The median of `v` (not empty), which it reorders.
int64_t Median(std::vector<int64_t>& v) {
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  int64_t hi = *mid;
  if (v.size() % 2) return hi;
  // With an even count, nth_element has left the lower middle value somewhere before mid, as the
  // largest there. For 10 and 13 the result is 11.
  int64_t lo = *std::max_element(v.begin(), mid);
  return lo + (hi - lo) / 2;
}

}  // namespace

std::string_view JobStateName(JobState s) {
  const auto i = static_cast<size_t>(s);
  return i < std::size(kStateNames) ? kStateNames[i] : std::string_view();
}

std::optional<JobState> JobStateFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i)
    if (kStateNames[i] == name) return static_cast<JobState>(i);
  return std::nullopt;
}

Cadence LearnCadence(const std::vector<int64_t>& startsNs) {
  std::vector<int64_t> intervals;
  for (size_t i = 1; i < startsNs.size(); ++i)
    if (startsNs[i] > startsNs[i - 1]) intervals.push_back(startsNs[i] - startsNs[i - 1]);
  if (intervals.size() < 3) return Cadence();
  std::vector<int64_t> sorted = intervals;
  const int64_t period = Median(sorted);
  if (period <= 0) return Cadence();
  std::vector<int64_t> deviations;
  for (int64_t i : intervals) {
    int64_t d = i > period ? i - period : period - i;
    if (d <= period / 4) deviations.push_back(d);
  }
  // Intervals of 60, 60, 120 and 60 have the median 60; the 120 is dropped, and three of four
  // pass, as 9 is not below 8.
  if (deviations.size() * 3 < intervals.size() * 2) return Cadence();
  const int64_t jitter = Median(deviations);
  Cadence c;
  c.periodNs = period;
  c.toleranceNs = std::min(period, std::max(period / 4, jitter * 4));
  return c;
}

}  // namespace store
