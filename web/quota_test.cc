/*
 * Checks that places are counted per key and return when their holder is destroyed.
 */
#include "web/quota.h"

#include <gtest/gtest.h>

namespace {

TEST(Quota, EachKeyHoldsAtMostSoManyUntilGivenBack) {
  web::Quota q(2);
  auto a1 = q.Take("a"), a2 = q.Take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(q.Take("a"), nullptr);
  EXPECT_NE(q.Take("b"), nullptr);  // and given back at once
  auto forced = q.Take("a", true);
  EXPECT_EQ(q.Held("a"), 3);
  a1.reset();
  forced.reset();
  // Of the three places held, two were given back, so one more fits under the bound of 2.
  EXPECT_NE(q.Take("a"), nullptr);
  a2.reset();
  EXPECT_EQ(q.Held("a"), 0);
  EXPECT_EQ(q.Held("b"), 0);
}

}  // namespace
