/*
 * Drives RateLog with made-up times and an `out` that gathers lines in a vector, so the end of a
 * minute is tested without waiting for it.
 */
#include "diag/rate_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diag {
namespace {

using std::chrono::seconds;

TEST(RateLog, FirstLinesOfEachMinuteThenACount) {
  std::vector<std::string> out;
  RateLog log(2, [&](std::string_view l) { out.emplace_back(l); });
  RateLog::Clock::time_point t0{};
  log.Line("a", t0);
  log.Line("b", t0 + seconds(1));
  log.Line("c", t0 + seconds(2));
  log.Line("d", t0 + seconds(3));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  log.Flush(t0 + seconds(59));  // the minute is not over
  EXPECT_EQ(out.size(), 2u);
  // At exactly 60 s the window is over: "c" and "d", past the limit of 2, come out as the count,
  // and a new window runs to 120 s.
  log.Flush(t0 + seconds(60));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], "2 more lines about refused or lost streams and connections not shown in the last minute");
  log.Line("e", t0 + seconds(61));
  EXPECT_EQ(out.back(), "e");
}

TEST(RateLog, ACountAlsoComesWithTheNextLine) {
  std::vector<std::string> out;
  RateLog log(1, [&](std::string_view l) { out.emplace_back(l); });
  RateLog::Clock::time_point t0{};
  log.Line("a", t0);
  log.Line("b", t0);
  // The old window is closed before this line is shown, so the count for "b" comes ahead of "c".
  log.Line("c", t0 + seconds(120));
  EXPECT_EQ(out,
            (std::vector<std::string>{
                "a", "1 more line about refused or lost streams and connections not shown in the last minute", "c"}));
  log.Flush(t0 + seconds(600));  // nothing was held back
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace diag
