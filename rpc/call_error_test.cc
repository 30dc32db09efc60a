/*
 * Checks the wording of call errors and what counts as the end of a stream. Names are compared by
 * status number, so a swapped pair fails.
 */
#include "rpc/call_error.h"

#include <gtest/gtest.h>

TEST(CodeName, NamesEveryCodeAndNumbersTheRest) {
  const char* names[] = {"OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
                         "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                         "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
                         "DataLoss", "Unauthenticated"};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(rpc::CodeName(i), names[i]) << i;
  // The first number past the table, and one below it.
  EXPECT_EQ(rpc::CodeName(17), "Code(17)");
  EXPECT_EQ(rpc::CodeName(-1), "Code(-1)");
  EXPECT_EQ(rpc::CodeName(1000), "Code(1000)");
}

TEST(CallText, RendersEofAndStatus) {
  EXPECT_EQ(rpc::CallText(sys::Error::Eof()), "EOF");
  EXPECT_EQ(rpc::CallText(sys::Error::Status(14, "connection refused")),
            "rpc error: code = Unavailable desc = connection refused");
  // An empty message still leaves "desc = " with its trailing blank.
  EXPECT_EQ(rpc::CallText(sys::Error::Status(17, "")), "rpc error: code = Code(17) desc = ");
}

TEST(IsEof, OnlyTheEndOfTheStream) {
  EXPECT_TRUE(rpc::IsEof(sys::Error::Eof()));
  EXPECT_FALSE(rpc::IsEof(sys::Status()));
  // The kind of error decides, not its message: the text "EOF" alone does not make an end of
  // stream.
  EXPECT_FALSE(rpc::IsEof(sys::Error::Status(14, "EOF")));
  EXPECT_FALSE(rpc::IsEof(sys::Error("EOF")));
}
