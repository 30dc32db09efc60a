/*
 * Checks that an error made from an errno, a bare message, a status number or the end of input
 * sets its own fields and leaves the rest at zero or false, and that a Status is ok when it holds
 * no error.
 */
#include "sys/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace sys {
namespace {

TEST(Error, KindsKeepTheirOwnFields) {
  struct {
    Error err;
    std::string message;
    int code, status;
    bool eof;
  } cases[] = {
      {Error("pipe2: too many open files", EMFILE), "pipe2: too many open files", EMFILE, 0, false},
      {Error("bad config"), "bad config", 0, 0, false},
      {Error::Status(14, "connection refused"), "connection refused", 0, 14, false},
      {Error::Eof(), "EOF", 0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_EQ(c.err.code(), c.code) << c.message;
    EXPECT_EQ(c.err.status(), c.status) << c.message;
    EXPECT_EQ(c.err.eof(), c.eof) << c.message;
  }
}

TEST(Status, OkOnlyWithoutAnError) {
  EXPECT_TRUE(Status().ok());
  const Status failed = Error::Status(4, "no answer");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status(), 4);
  // The end of input counts as an error for ok() too.
  EXPECT_FALSE(Status(Error::Eof()).ok());
}

}  // namespace
}  // namespace sys
