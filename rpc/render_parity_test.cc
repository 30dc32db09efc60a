// The hand-written messages render and fail exactly as the runtime-based
// code did, so diagnostic lines keep their texts when the client changes
// over. Goes when that code goes.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>

// First: inside namespace rpc it names the generated ::LogLine and
// ::ReceiveResponse unqualified, which the hand-written ones would hide.
#include "rpc/wire.h"
// Then the rest.
#include "rpc/codec.h"
#include "rpc/logs.pb.h"
#include "rpc/random_wire_test.h"
#include "rpc/render.h"

namespace {

using rpc::wiretest::Random;

TEST(RenderParity, LogLines) {
  Random rng(4);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t ts = rpc::wiretest::RandomNumber(rng);
    const std::string line = rpc::wiretest::RandomText(rng, false);
    const std::string pipe = rpc::wiretest::RandomText(rng, false).substr(0, 8);
    ::LogLine old;
    old.set_timestamp(ts);
    old.set_line(line);
    old.set_pipe(pipe);
    ASSERT_EQ(rpc::RenderLogLine(ts, line, pipe), rpc::String(&old)) << testing::PrintToString(line);
  }
}

TEST(RenderParity, ResponsesDecodeAndRenderAlike) {
  Random rng(5);
  for (int i = 0; i < 20000; ++i) {
    const std::string body = rpc::wiretest::RandomBody(rng);
    ::ReceiveResponse old;
    const auto oldErr = rpc::DecodeResponse(body, &old);
    rpc::ReceiveResponse ours;
    const auto err = rpc::DecodeResponse(body, &ours);
    const std::string got = err ? err->Text() : ours.String();
    const std::string want = oldErr ? oldErr->Text() : rpc::String(&old);
    // One difference is deliberate: for bytes that are malformed AND have a
    // message that is not UTF-8, the old code's first, laxer pass (tags and
    // lengths of up to ten bytes) could miss the malformation and name
    // UTF-8; now malformed bytes are always named as such.
    if (got != want && got.ends_with("cannot parse invalid wire-format data") &&
        want.ends_with("string field contains invalid UTF-8") && !google::protobuf::Empty().ParseFromString(body))
      continue;
    ASSERT_EQ(got, want) << testing::PrintToString(body);
  }
}

}  // namespace
