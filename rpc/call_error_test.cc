#include "rpc/call_error.h"

#include <gtest/gtest.h>

TEST(CodeName, NamesEveryCodeAndNumbersTheRest) {
  const char* names[] = {"OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
                         "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                         "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
                         "DataLoss", "Unauthenticated"};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(rpc::CodeName(i), names[i]) << i;
  EXPECT_EQ(rpc::CodeName(17), "Code(17)");
  EXPECT_EQ(rpc::CodeName(-1), "Code(-1)");
  EXPECT_EQ(rpc::CodeName(1000), "Code(1000)");
}

TEST(CallError, Text) {
  EXPECT_EQ(rpc::CallError::Eof().Text(), "EOF");
  EXPECT_TRUE(rpc::CallError::Eof().eof());
  auto e = rpc::CallError::Status(14, "connection refused");
  EXPECT_FALSE(e.eof());
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(rpc::CallError::Status(17, "").Text(), "rpc error: code = Code(17) desc = ");
}
