// RunEnd held against libprotobuf, which grpcio peers and the tests use.
#include "rpc/run_end.h"

#include <gtest/gtest.h>

#include "rpc/logs.pb.h"
#include "rpc/resume.h"

namespace {

struct Case {
  const char* name;
  rpc::RunEnd end;
};

// Each case builds on the one before, because e is copied into the vector and then changed: run
// and command stay set from "success" on, the duration from "exit 3" on.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  rpc::RunEnd e;
  cases.push_back({"empty", e});
  e.run = 42;
  // The empty word must survive as an element of its own, and the lone 0xe9 shows that words need
  // not be UTF-8.
  e.command = {"echo", "", std::string("caf\xe9", 4), "a b"};
  e.exitStatus = 0;
  cases.push_back({"success", e});
  e.exitStatus = 3;
  e.durationNs = 1234567890123;
  cases.push_back({"exit 3", e});
  // Sign-extended to 64 bits, this takes ten varint bytes.
  e.exitStatus = -1;
  cases.push_back({"negative", e});
  e.exitStatus.reset();
  e.signal = "segmentation fault (core dumped)";
  cases.push_back({"signal", e});
  return cases;
}

TEST(RunEnd, EncodesAsProtobufDoesAndReadsBack) {
  for (const Case& c : Cases()) {
    ::RunEnd theirs;
    theirs.set_run(c.end.run);
    for (const auto& w : c.end.command) theirs.add_command(w);
    // Set only when present: a status of 0 must be on the wire, a missing one must not.
    if (c.end.exitStatus) theirs.set_exit_status(*c.end.exitStatus);
    theirs.set_signal(c.end.signal);
    theirs.set_duration_ns(c.end.durationNs);
    const std::string ours = rpc::EncodeRunEnd(c.end);
    EXPECT_EQ(ours, theirs.SerializeAsString()) << c.name;

    rpc::RunEnd back;
    // Decodes libprotobuf's bytes, so the decoder is checked against an independent encoder.
    ASSERT_TRUE(rpc::DecodeRunEnd(theirs.SerializeAsString(), &back)) << c.name;
    EXPECT_EQ(back.run, c.end.run) << c.name;
    EXPECT_EQ(back.command, c.end.command) << c.name;
    EXPECT_EQ(back.exitStatus, c.end.exitStatus) << c.name;
    EXPECT_EQ(back.signal, c.end.signal) << c.name;
    EXPECT_EQ(back.durationNs, c.end.durationNs) << c.name;
  }
}

// 0x08 is the tag of field 1 with its varint missing. 0x22 is field 4, the signal, and 0x12 is
// field 2, a command word; both carry the single byte 0xff, which only the word may hold.
TEST(RunEnd, RefusesBrokenBytesAndASignalThatIsNotUtf8) {
  rpc::RunEnd out;
  EXPECT_FALSE(rpc::DecodeRunEnd(std::string("\x08", 1), &out));
  EXPECT_FALSE(rpc::DecodeRunEnd(std::string("\x22\x01\xff", 3), &out));
  EXPECT_TRUE(rpc::DecodeRunEnd(std::string("\x12\x01\xff", 3), &out));  // a word is any bytes
  EXPECT_EQ(out.command, std::vector<std::string>{"\xff"});
}

TEST(RunEnd, RunHeader) {
  EXPECT_EQ(rpc::ParseRunHeader("17"), 17u);
  // The last value has twenty digits and fails on its length.
  for (const char* bad : {"", "0", "-1", "1x", " 1", "99999999999999999999"})
    EXPECT_EQ(rpc::ParseRunHeader(bad), std::nullopt) << bad;
}

}  // namespace

namespace {

TEST(Resume, StoredHeader) {
  // Zero is valid here, unlike in a run id: it means that no line is stored.
  EXPECT_EQ(rpc::ParseStoredHeader("0"), 0u);
  EXPECT_EQ(rpc::ParseStoredHeader("20000"), 20000u);
  for (const char* bad : {"", "-1", "1x", " 1", "99999999999999999999"})
    EXPECT_EQ(rpc::ParseStoredHeader(bad), std::nullopt) << bad;
}

}  // namespace
