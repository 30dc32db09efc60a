/*
 * Checks the pure string helpers behind Listen, without opening a socket: how addresses are
 * rewritten and how runtime error text is shortened.
 */
#include "collector/listen.h"

#include <gtest/gtest.h>

TEST(Listen, WithPortFillsInThePickedPort) {
  EXPECT_EQ(collector::WithPort("127.0.0.1:0", 4242), "127.0.0.1:4242");
  // The port follows the last colon, so those inside the brackets stay untouched.
  EXPECT_EQ(collector::WithPort("[::1]:0", 4242), "[::1]:4242");
  // Socket paths are returned before the colon search, which would otherwise turn this one into
  // "unix:1".
  EXPECT_EQ(collector::WithPort("unix:/run/m.sock", 1), "unix:/run/m.sock");
  EXPECT_EQ(collector::WithPort("unix-abstract:m", 1), "unix-abstract:m");
}

TEST(Listen, RuntimeReasonKeepsTheSystemsWords) {
  EXPECT_EQ(collector::RuntimeReason(
                "UNKNOWN:No address added out of total 1 resolved for '127.0.0.1:1' {created_time:\"x\", "
                "children:[UNKNOWN:Unable to configure socket {fd:7, children:[UNKNOWN:Address already "
                "in use {syscall:\"bind\", os_error:\"Address already in use\", errno:98}]}]}"),
            "bind: address already in use");
  // With no syscall or os_error detail, the text is cut at " {" and loses its "UNKNOWN:" prefix.
  EXPECT_EQ(collector::RuntimeReason("UNKNOWN:Name or service not known {file:\"x.cc\", grpc_status:2}"),
            "Name or service not known");
  EXPECT_EQ(collector::RuntimeReason("plain words"), "plain words");
}

TEST(Listen, BarePortMeansEveryInterface) {
  EXPECT_EQ(collector::RuntimeAddress(":8443"), "[::]:8443");
  EXPECT_EQ(collector::RuntimeAddress("127.0.0.1:8443"), "127.0.0.1:8443");
  EXPECT_EQ(collector::RuntimeAddress("unix:/run/m.sock"), "unix:/run/m.sock");
}
