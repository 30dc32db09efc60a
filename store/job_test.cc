/*
 * Checks the cadence learned from a job's starts, by tables of start times with the period and
 * tolerance expected of them, and that the names of job states convert both ways.
 */
#include "store/job.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kS = 1000000000;
constexpr int64_t kDay = 86400 * kS;

// Starts at `at` plus each of the offsets, seconds.
std::vector<int64_t> Starts(std::initializer_list<double> seconds, int64_t at = 1700000000 * kS) {
  std::vector<int64_t> out;
  // Only the offset passes through double: at 1.7e18 ns a double can no longer hold single
  // nanoseconds, so the base is added as an integer.
  for (double s : seconds) out.push_back(at + static_cast<int64_t>(s * kS));
  return out;
}

TEST(LearnCadence, PeriodAndToleranceFromTheStarts) {
  struct Case {
    const char* what;
    std::vector<int64_t> starts;
    int64_t period, tolerance;  // 0: none
  };
  std::vector<int64_t> daily;
  // Starts drift by 0, 1 and 2 minutes in turn, so 10 of the 15 intervals are a day plus 60 s and
  // 5 are a day less 120 s. The median is the former, hence the expected period.
  for (int i = 0; i < 16; i++) daily.push_back(1700000000 * kS + i * kDay + (i % 3) * 60 * kS);
  const Case cases[] = {
      {"no starts", {}, 0, 0},
      {"two intervals are too few", Starts({0, 2, 4}), 0, 0},
      {"steady, every 2 s", Starts({0, 2, 4, 6}), 2 * kS, kS / 2},
      {"small jitter keeps a quarter period", Starts({0, 2.1, 4.0, 5.95, 8.0, 10.05}), 2 * kS, kS / 2},
      {"a missed run does not spoil it", Starts({0, 2, 4, 8, 10, 12}), 2 * kS, kS / 2},
      {"starts by hand at no steady pace", Starts({0, 5, 300, 310, 4000, 9000}), 0, 0},
      {"half the intervals off", Starts({0, 10, 15, 25, 30}), 0, 0},
      {"starts out of order are skipped, not negative", Starts({0, 2, 4, 4, 6}), 2 * kS, kS / 2},
      {"a daily job is late hours after, not minutes", daily, kDay + 60 * kS, (kDay + 60 * kS) / 4},
  };
  for (const Case& c : cases) {
    store::Cadence got = store::LearnCadence(c.starts);
    // The median of an even count lies between its middle two.
    EXPECT_NEAR(static_cast<double>(got.periodNs), static_cast<double>(c.period), 0.06 * kS) << c.what;
    EXPECT_NEAR(static_cast<double>(got.toleranceNs), static_cast<double>(c.tolerance), 0.06 * kS) << c.what;
  }
}

TEST(LearnCadence, ToleranceGrowsWithJitterUpToThePeriod) {
  // Intervals of 8 s to 12 s around 10 s: a jitter of 1 s or 2 s, four times
  // which passes the quarter period (2.5 s).
  store::Cadence c = store::LearnCadence(Starts({0, 8, 20, 30, 41, 50, 62, 70}));
  EXPECT_EQ(c.periodNs, 10 * kS);
  EXPECT_GT(c.toleranceNs, 10 * kS / 4);
  EXPECT_LE(c.toleranceNs, c.periodNs);
}

TEST(JobState, NamesBothWays) {
  for (auto s : {store::JobState::kFailed, store::JobState::kLate, store::JobState::kRunning, store::JobState::kOk,
                 store::JobState::kGone})
    EXPECT_EQ(store::JobStateFromName(store::JobStateName(s)), s);
  EXPECT_FALSE(store::JobStateFromName("lost"));
}

}  // namespace
