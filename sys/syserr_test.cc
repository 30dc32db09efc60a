/*
 * Pins the text and code of errors made from errno values, and the retry loop around interrupted
 * calls.
 */
#include "sys/syserr.h"

#include <gtest/gtest.h>

TEST(SysErr, LowerCasesTheFirstLetterOnly) {
  EXPECT_EQ(sys::Describe(EMFILE), "too many open files");
  EXPECT_EQ(sys::Describe(ENOENT), "no such file or directory");
  EXPECT_EQ(sys::ErrnoError("pipe2", EMFILE).message(), "pipe2: too many open files");
  EXPECT_EQ(sys::ErrnoError("pipe2", EMFILE).code(), EMFILE);
  EXPECT_EQ(sys::Error("no run 5").code(), 0);
}

TEST(SysErr, RetryEintrRepeatsOnlyInterruptedCalls) {
  int calls = 0;
  int r = sys::RetryEintr([&] {
    ++calls;
    // Two calls fail with EINTR and the third returns 7, which ends the loop.
    if (calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(r, 7);
  EXPECT_EQ(calls, 3);
}
