/*
 * Checks the day arithmetic and the partition names and SQL built on it against literal values, so
 * no database is needed.
 */
#include "store/pg_schema.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using store::pg::kDayNs;

TEST(PgSchema, DayOfRoundsDownEitherSideOfTheEpoch) {
  struct Case {
    int64_t ns, day;
  };
  // Plain division would put -1 in day 0. The instant -kDayNs is the first of day -1, and one
  // nanosecond earlier falls in day -2.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {kDayNs - 1, 0},
                                         {kDayNs, 1},
                                         {-1, -1},
                                         {-kDayNs, -1},
                                         {-kDayNs - 1, -2},
                                         {20000 * kDayNs + 5, 20000}})
    EXPECT_EQ(store::pg::DayOf(c.ns), c.day) << c.ns;
}

TEST(PgSchema, PartitionNamesGoBackToTheirDays) {
  struct Case {
    int64_t day;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{0, "lines_19700101"}, {-1, "lines_19691231"}, {20000, "lines_20241004"}}) {
    EXPECT_EQ(store::pg::DayPartition(c.day), c.name);
    EXPECT_EQ(store::pg::DayOfPartition(c.name), c.day) << c.name;
  }
}

TEST(PgSchema, OtherTablesAreNoDays) {
  // Month 13, 30 February, a sign or letters among the digits, a wrong length or prefix: none may
  // yield a day, since pruning picks what to drop by this answer.
  for (const char* name : {"lines", "lines_2024100", "lines_202410041", "lines_20241304", "lines_20240230",
                           "lines_2024+104", "lines_2024ab04", "other_20241004"})
    EXPECT_EQ(store::pg::DayOfPartition(name), std::nullopt) << name;
}

TEST(PgSchema, AddsDaysUnderTheLockInOneTransaction) {
  std::vector<int64_t> days{0, 1};
  // BEGIN must precede the lock, which lasts only as long as its transaction. Upper bounds are
  // exclusive, so day 0 ends where day 1 starts.
  EXPECT_EQ(store::pg::AddDaysSql(days),
            "BEGIN;SELECT pg_advisory_xact_lock(7305012);"
            "CREATE TABLE IF NOT EXISTS \"lines_19700101\" PARTITION OF lines FOR VALUES FROM (0) TO (86400000000000);"
            "CREATE TABLE IF NOT EXISTS \"lines_19700102\" PARTITION OF lines FOR VALUES FROM (86400000000000) TO "
            "(172800000000000);COMMIT");
}

}  // namespace
