// Our hand-written encoding and decoding held against libprotobuf's, which
// the reference server and the test peers use: byte-identical LogLines, and
// the same accept/reject and the same fields for any response bytes.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rpc/call_error.h"
#include "rpc/codec.h"
#include "rpc/echo.h"
#include "rpc/logs.pb.h"
#include "rpc/random_wire_test.h"

namespace {

using rpc::wiretest::Random;
using rpc::wiretest::RandomBody;
using rpc::wiretest::RandomNumber;
using rpc::wiretest::RandomText;

TEST(CodecAgainstProtobuf, LogLinesEncodeByteForByte) {
  Random rng(1);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t ts = RandomNumber(rng);
    const std::string text = RandomText(rng, true);
    const std::string pipe = rng() % 5 == 0 ? "" : (rng() % 2 ? "stdout" : "stderr");
    // Numbered toward a collector that resumes runs, else not.
    const uint64_t seq = rng() % 2 ? RandomNumber(rng) : 0;

    ::LogLine theirs;
    theirs.set_timestamp(ts);
    theirs.set_line(text);
    theirs.set_pipe(pipe);
    theirs.set_seq(seq);
    std::string ours;
    rpc::LogLine line(ts, text, pipe);
    line.SetSeq(seq);
    ASSERT_TRUE(rpc::EncodeLogLine(line, &ours).ok());
    ASSERT_EQ(ours, theirs.SerializeAsString()) << testing::PrintToString(text);

    // The frame's body is what protobuf reads as the echo form.
    std::string frame;
    ASSERT_TRUE(rpc::AppendEchoLogLineFrame(&frame, ts, text, pipe, seq).ok());
    ASSERT_GE(frame.size(), 5u);
    ASSERT_EQ(frame[0], '\0');
    const uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(frame[1])) << 24 |
                            static_cast<uint32_t>(static_cast<unsigned char>(frame[2])) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(frame[3])) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(frame[4]));
    ASSERT_EQ(length, frame.size() - 5);
    ::LogLine parsed;
    ASSERT_TRUE(parsed.ParseFromString(frame.substr(5)));
    EXPECT_EQ(parsed.timestamp(), ts);
    EXPECT_EQ(parsed.line(), rpc::EchoCommand(text));
    EXPECT_EQ(parsed.pipe(), pipe);
    EXPECT_EQ(parsed.seq(), seq);
  }
}

TEST(CodecAgainstProtobuf, LinesOfAnyBytesTravelAsValidStrings) {
  // Lines that are not UTF-8 go in the escaped form, which protobuf (which
  // refuses a string that is not UTF-8) reads, and which reads back exactly.
  Random rng(2);
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 80, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    std::string frame;
    ASSERT_TRUE(rpc::AppendEchoLogLineFrame(&frame, 1700000000, text, "stdout").ok());
    ::LogLine parsed;
    ASSERT_TRUE(parsed.ParseFromString(frame.substr(5))) << testing::PrintToString(text);
    EXPECT_EQ(rpc::ParseEchoCommand(parsed.line()), text);
  }
}

// The unknown fields, re-encoded by protobuf so that padding does not count.
std::string canonicalUnknown(const google::protobuf::UnknownFieldSet& set) {
  std::string out;
  EXPECT_TRUE(set.SerializeToString(&out));
  return out;
}

// Whether protobuf finds the bytes well formed, leaving UTF-8 aside: parsed
// as a message without fields, everything is an unchecked unknown field.
bool wellFormed(const std::string& body) { return google::protobuf::Empty().ParseFromString(body); }

void expectSameDecoding(const std::string& body, int* accepted) {
  ::ReceiveResponse theirs;
  const bool theyAccept = theirs.ParseFromString(body);
  rpc::ReceiveResponse ours;
  const sys::Status err = rpc::DecodeResponse(body, &ours);
  ASSERT_EQ(err.ok(), theyAccept) << testing::PrintToString(body) << (err.ok() ? "" : " " + rpc::CallText(err.error()));
  if (!err.ok()) {
    // The reason: bad wire format whenever there is any, else bad UTF-8.
    const std::string& desc = err.error().message();
    const bool badWire = desc.ends_with("cannot parse invalid wire-format data");
    ASSERT_EQ(badWire, !wellFormed(body)) << testing::PrintToString(body) << " " << rpc::CallText(err.error());
    ASSERT_TRUE(badWire || desc.ends_with("string field contains invalid UTF-8")) << rpc::CallText(err.error());
    return;
  }
  ++*accepted;
  EXPECT_EQ(ours.GetMessage(), theirs.message()) << testing::PrintToString(body);
  EXPECT_EQ(ours.GetElapsedTime(), theirs.elapsed_time()) << testing::PrintToString(body);
  google::protobuf::UnknownFieldSet unknown;
  ASSERT_TRUE(unknown.ParseFromArray(ours.GetUnknownFields().data(), static_cast<int>(ours.GetUnknownFields().size())));
  EXPECT_EQ(canonicalUnknown(unknown), canonicalUnknown(theirs.GetReflection()->GetUnknownFields(theirs)))
      << testing::PrintToString(body);
}

TEST(CodecAgainstProtobuf, ResponsesDecodeAlikeOnAnyBytes) {
  google::protobuf::LogSilencer quiet;  // protobuf logs each string that is not UTF-8
  Random rng(2);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) ASSERT_NO_FATAL_FAILURE(expectSameDecoding(RandomBody(rng), &accepted));
  // Bodies that protobuf accepts must have been among them, or the
  // comparison above says little.
  EXPECT_GT(accepted, 2000);
}

TEST(CodecAgainstProtobuf, EdgesOfTheWireFormat) {
  google::protobuf::LogSilencer quiet;
  auto groups = [](int n) {
    return std::string(static_cast<size_t>(n), '\x3b') + std::string(static_cast<size_t>(n), '\x3c');
  };
  const std::string cases[] = {
      groups(100),
      groups(101),
      "\x0a\x80\x80\x80\x80\x07",
      "\x0a\x80\x80\x80\x80\x08",
      std::string("\x0a\x80\x80\x80\x80\x00", 6),
      std::string("\x0a\x80\x80\x80\x80\x80\x00", 7),
      std::string("\x10\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11),
      std::string("\x10\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 12),
      "\x10\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f",
      "\x90\x80\x80\x80\x70\x01",
      std::string("\x90\x80\x80\x80\x80\x00\x01", 7),
      std::string("\x00", 1),
      std::string("\x02\x00", 2),
      "\x04",
      "\x3c",
      "\x3b\x04\x3c",
      "\x0a\x01\xe9",
      "\x0a\x01\xe9\x0a\x01x",
      "\x0a\x03\xed\xa0\x80",
      "\x0a\x02\xc0\xaf",
      "\x0a\x04\xf4\x90\x80\x80",
      "\x0a\x03\xef\xbf\xbf",
  };
  int accepted = 0;
  for (const std::string& body : cases) ASSERT_NO_FATAL_FAILURE(expectSameDecoding(body, &accepted));
}

TEST(CodecAgainstProtobuf, ResponsesThatProtobufWritesDecode) {
  Random rng(3);
  for (int i = 0; i < 2000; ++i) {
    ::ReceiveResponse theirs;
    theirs.set_message(RandomText(rng, true));
    theirs.set_elapsed_time(static_cast<int32_t>(RandomNumber(rng)));
    rpc::ReceiveResponse ours;
    ASSERT_TRUE(rpc::DecodeResponse(theirs.SerializeAsString(), &ours).ok());
    EXPECT_EQ(ours.GetMessage(), theirs.message());
    EXPECT_EQ(ours.GetElapsedTime(), theirs.elapsed_time());
    EXPECT_EQ(ours.GetUnknownFields(), "");
  }
}

// The collector's side: LogLines as protobuf writes them (and any bytes at
// all) decode alike, and answers encode byte for byte.
TEST(CodecAgainstProtobuf, LogLinesDecodeAlikeOnAnyBytes) {
  google::protobuf::LogSilencer quiet;
  Random rng(4);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = RandomBody(rng);
    ::LogLine theirs;
    const bool theyAccept = theirs.ParseFromString(body);
    rpc::LogLine ours;
    ASSERT_EQ(rpc::DecodeLogLine(body, &ours), theyAccept) << testing::PrintToString(body);
    if (!theyAccept) continue;
    ++accepted;
    EXPECT_EQ(ours.GetTimestamp(), theirs.timestamp());
    EXPECT_EQ(ours.GetLine(), theirs.line());
    EXPECT_EQ(ours.GetPipe(), theirs.pipe());
    EXPECT_EQ(ours.GetSeq(), theirs.seq());
  }
  EXPECT_GT(accepted, 2000);
  for (int i = 0; i < 3000; ++i) {
    ::LogLine theirs;
    theirs.set_timestamp(RandomNumber(rng));
    theirs.set_line(RandomText(rng, true));
    theirs.set_pipe(rng() % 2 ? "stdout" : "");
    theirs.set_seq(rng() % 2 ? RandomNumber(rng) : 0);
    rpc::LogLine ours;
    ASSERT_TRUE(rpc::DecodeLogLine(theirs.SerializeAsString(), &ours));
    EXPECT_EQ(ours.GetSeq(), theirs.seq());
    EXPECT_EQ(ours.GetTimestamp(), theirs.timestamp());
    EXPECT_EQ(ours.GetLine(), theirs.line());
    EXPECT_EQ(ours.GetPipe(), theirs.pipe());
  }
}

TEST(CodecAgainstProtobuf, ResponsesEncodeByteForByte) {
  Random rng(5);
  for (int i = 0; i < 3000; ++i) {
    ::ReceiveResponse theirs;
    if (rng() % 4) theirs.set_message(RandomText(rng, true));
    if (rng() % 4) theirs.set_elapsed_time(static_cast<int32_t>(RandomNumber(rng)));
    rpc::ReceiveResponse ours;
    ours.SetMessage(theirs.message());
    ours.SetElapsedTime(theirs.elapsed_time());
    ASSERT_EQ(rpc::EncodeResponse(ours), theirs.SerializeAsString());
  }
}

}  // namespace
