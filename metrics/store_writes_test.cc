#include "metrics/store_writes.h"

#include <gtest/gtest.h>

namespace {

TEST(StoreWrites, ASpellOfRefusalsKeepsItsStartAndTheLatestReasonUntilAWriteIsTaken) {
  metrics::StoreWrites w;
  EXPECT_FALSE(w.Refusing());
  w.Taken();
  EXPECT_FALSE(w.Refusing());
  w.Refused("database or disk is full", 100);
  w.Refused("disk I/O error", 200);
  auto r = w.Refusing();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sinceNs, 100);
  EXPECT_EQ(r->reason, "disk I/O error");
  w.Taken();
  EXPECT_FALSE(w.Refusing());
  // A new spell starts afresh.
  w.Refused("database or disk is full", 300);
  ASSERT_TRUE(w.Refusing());
  EXPECT_EQ(w.Refusing()->sinceNs, 300);
}

}  // namespace
