/*
 * Checks SaysReceived against a table: the number must match the whole count, so 50 is not taken
 * for 5, and even a trailing full stop makes the message fail.
 */
#include "client/shipper.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(SaysReceivedTest, OnlyTheWholeCount) {
  // For a count of one, both "line" and "lines" pass.
  const struct {
    const char* message;
    uint64_t lines;
    bool want;
  } cases[] = {
      {"received 0 lines", 0, true},
      {"received 1 line", 1, true},
      {"received 1 lines", 1, true},
      {"received 5 lines", 5, true},
      {"received 4 lines", 5, false},
      {"received 50 lines", 5, false},
      {"received 5 lines.", 5, false},
      {"ok", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SaysReceived(c.message, c.lines), c.want);
  }
}

}  // namespace
}  // namespace client
