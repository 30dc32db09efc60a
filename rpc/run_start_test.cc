// RunStart, and RunEnd's job, held against libprotobuf, which grpcio peers
// and the tests use.
#include "rpc/run_start.h"

#include <gtest/gtest.h>

#include "rpc/logs.pb.h"
#include "rpc/run_end.h"

namespace {

// Compares the encoding with libprotobuf's byte for byte, then decodes libprotobuf's bytes, so an
// error made alike in our encoder and decoder cannot hide.
TEST(RunStart, EncodesAsProtobufDoesAndReadsBack) {
  struct Case {
    const char* name;
    rpc::RunStart start;
  };
  const std::string latin1("caf\xe9", 4);
  // "large" forces lengths of two varint bytes (300 is ac 02, 200 is c8 01) and numbers of the
  // full ten.
  const Case cases[] = {
      {"empty", {}},
      {"no job", {42, {"echo", "", latin1, "a b"}, "", 1766030000123456789}},
      {"job", {7, {"true"}, "backup " + latin1, 1}},
      {"job only", {0, {}, "nightly", 0}},
      {"large", {UINT64_MAX, {std::string(300, 'x')}, std::string(200, 'j'), UINT64_MAX}},
  };
  for (const Case& c : cases) {
    ::RunStart theirs;
    theirs.set_run(c.start.run);
    for (const auto& w : c.start.command) theirs.add_command(w);
    theirs.set_job(c.start.job);
    theirs.set_start_ns(c.start.startNs);
    EXPECT_EQ(rpc::EncodeRunStart(c.start), theirs.SerializeAsString()) << c.name;

    rpc::RunStart back;
    ASSERT_TRUE(rpc::DecodeRunStart(theirs.SerializeAsString(), &back)) << c.name;
    EXPECT_EQ(back.run, c.start.run) << c.name;
    EXPECT_EQ(back.command, c.start.command) << c.name;
    EXPECT_EQ(back.job, c.start.job) << c.name;
    EXPECT_EQ(back.startNs, c.start.startNs) << c.name;
  }
}

// 0x08 is a tag without its value, and 1a 05 announces five job bytes where two follow. In the
// accepted body, 28 05 is a varint in field 5, which RunStart does not define.
TEST(RunStart, RefusesBrokenBytesAndSkipsUnknownFields) {
  rpc::RunStart out;
  EXPECT_FALSE(rpc::DecodeRunStart(std::string("\x08", 1), &out));
  EXPECT_FALSE(rpc::DecodeRunStart(std::string("\x1a\x05xy", 4), &out));
  EXPECT_TRUE(rpc::DecodeRunStart(std::string("\x1a\x01\xff\x28\x05", 5), &out));  // a job is any bytes
  EXPECT_EQ(out.job, "\xff");
}

// The job is field 6 here but field 3 in RunStart, so it needs a check of its own. Its last byte
// is not UTF-8: DecodeRunEnd checks only the signal.
TEST(RunEnd, CarriesTheJobAsProtobufDoes) {
  rpc::RunEnd e;
  e.run = 9;
  e.command = {"backup"};
  e.exitStatus = 1;
  e.job = std::string("nightly \xe9", 9);
  ::RunEnd theirs;
  theirs.set_run(9);
  theirs.add_command("backup");
  theirs.set_exit_status(1);
  theirs.set_job(e.job);
  EXPECT_EQ(rpc::EncodeRunEnd(e), theirs.SerializeAsString());
  rpc::RunEnd back;
  ASSERT_TRUE(rpc::DecodeRunEnd(theirs.SerializeAsString(), &back));
  EXPECT_EQ(back.job, e.job);
}

}  // namespace
