/*
 * Checks the waits against bounds instead of exact values, because they are jittered: growth under
 * several seeds, then the return to short waits after Reset().
 */
#include "client/backoff.h"

#include <gtest/gtest.h>

namespace client {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, GrowsWithinTheBoundsAndJitters) {
  for (uint64_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE(seed);
    Backoff b(seed);
    milliseconds last{0}, sum{0};
    for (int i = 0; i < 40; ++i) {
      const milliseconds w = b.Next();
      EXPECT_GE(w, Backoff::kFirst);
      EXPECT_LE(w, Backoff::kMost);
      // The step reaches 5000 after ten calls, so the waits summed here lie between 4000 and 5000.
      if (i >= 20) sum += w;
      last = w;
    }
    // Late waits sit near the top, and are not all the same.
    EXPECT_GE(sum / 20, milliseconds(4000));
    (void)last;
  }
  Backoff a(7), b(8);
  bool differ = false;
  for (int i = 0; i < 20; ++i) differ |= a.Next() != b.Next();
  EXPECT_TRUE(differ);
}

TEST(BackoffTest, StartsSmallAndResets) {
  Backoff b(5);
  // The first step of 100 times at most 1.2 gives 120.
  EXPECT_LE(b.Next(), milliseconds(120));
  for (int i = 0; i < 30; ++i) b.Next();
  EXPECT_GE(b.Next(), milliseconds(4000));
  b.Reset();
  EXPECT_LE(b.Next(), milliseconds(120));
}

}  // namespace
}  // namespace client
