/*
 * Checks the error text FromRuntimeStatus yields: the runtime's size-limit message is reworded
 * with both numbers kept, while other statuses keep their code and message.
 */
#include "rpc/runtime_status.h"

#include <gtest/gtest.h>

using grpc::Status;
using grpc::StatusCode;

TEST(FromRuntimeStatus, SizeLimitInTheProtocolsWords) {
  auto e = rpc::FromRuntimeStatus(
      Status(StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (4194305 vs. 4194304)"));
  EXPECT_EQ(e.Text(),
            "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (4194305 vs. 4194304)");
}

// The "quota" case shares its code with the size limit, so the code alone must not trigger the
// rewording. An empty message leaves the text ending after "desc = ".
TEST(FromRuntimeStatus, OtherStatusesPassUnchanged) {
  struct {
    Status in;
    std::string want;
  } cases[] = {
      {Status(StatusCode::RESOURCE_EXHAUSTED, "quota"), "rpc error: code = ResourceExhausted desc = quota"},
      {Status(StatusCode::PERMISSION_DENIED, "who are you"), "rpc error: code = PermissionDenied desc = who are you"},
      {Status(StatusCode::UNAVAILABLE, "Socket closed"), "rpc error: code = Unavailable desc = Socket closed"},
      {Status(StatusCode::UNIMPLEMENTED, ""), "rpc error: code = Unimplemented desc = "},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::FromRuntimeStatus(c.in).Text(), c.want);
}
