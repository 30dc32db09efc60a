/*
 * Pins the message bodies of the log call byte for byte. Log lines are encoded and compared as
 * hex, while response bodies written out by hand are decoded and compared as text. The encoding
 * helper itself expects success, so the refusal cases call EncodeLogLine directly to get at the
 * error. In the decoding table one string serves both outcomes: the error text when decoding
 * fails, the rendered message when it succeeds.
 */
#include "rpc/wire.h"

#include <gtest/gtest.h>

#include "rpc/render.h"

using std::string_literals::operator""s;

namespace {

// The loop variable is unsigned so that bytes from 0x80 up print as two digits. As a negative
// char, 0xe9 would widen to ffffffe9 and the four-byte buffer would cut it to "fff".
std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string encode(const LogLine& l) {
  std::string out;
  EXPECT_FALSE(rpc::EncodeLogLine(l, &out));
  return out;
}

}  // namespace

TEST(EncodeLogLine, FieldsInOrderWithTagsAndVarints) {
  LogLine l;
  l.set_timestamp(1700000000);  // 5 varint bytes: 80 e2 cf aa 06
  l.set_line("echo 'x'");
  l.set_pipe("stderr");
  EXPECT_EQ(hex(encode(l)), "0880e2cfaa06" "1208" + hex("echo 'x'") + "1a06" + hex("stderr"));
  LogLine empty;
  EXPECT_EQ(encode(empty), "");
  LogLine small;
  small.set_timestamp(1);
  small.set_pipe("stdout");
  EXPECT_EQ(hex(encode(small)), "0801" "1a06" + hex("stdout"));
  LogLine longLine;
  longLine.set_line(std::string(300, 'a'));
  // 12 is the tag of field 2, length-delimited. The length 300 takes two varint bytes: its low
  // seven bits, 0x2c, with the continuation bit give ac, and 300 >> 7 gives 02.
  EXPECT_EQ(hex(encode(longLine).substr(0, 3)), "12ac02");
}

TEST(EncodeLogLine, RefusesTextThatIsNotUtf8) {
  const std::string want =
      "rpc error: code = Internal desc = grpc: error while marshaling: string field contains invalid UTF-8";
  LogLine l;
  l.set_line("\xe9");
  std::string out = "untouched";
  auto err = rpc::EncodeLogLine(l, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), want);
  LogLine p;
  p.set_line("fine");
  p.set_pipe("std\xff");
  ASSERT_TRUE(rpc::EncodeLogLine(p, &out));
  EXPECT_EQ(rpc::EncodeLogLine(p, &out)->Text(), want);
  LogLine ok;
  ok.set_line("caf\xc3\xa9");
  EXPECT_FALSE(rpc::EncodeLogLine(ok, &out));
}

// A negative value is encoded as its 64-bit two's complement: nine bytes carry seven one bits each
// and the tenth carries the last bit, hence the closing 01. Zero is the field's default and is
// left out altogether.
TEST(ResponseEncoding, NegativeElapsedTakesTenBytes) {
  ReceiveResponse r;
  r.set_elapsed_time(-1);
  EXPECT_EQ(hex(r.SerializeAsString()), "10ffffffffffffffffff01");
  r.set_elapsed_time(0);
  EXPECT_EQ(r.SerializeAsString(), "");
  r.set_elapsed_time(150);
  EXPECT_EQ(hex(r.SerializeAsString()), "109601");
}

TEST(DecodeResponse, Cases) {
  struct {
    std::string wire;
    std::string want;  // rendering, or the error text
  } cases[] = {
      {"", ""},
      {"\x0a\x02ok\x10\x07", R"(message:"ok" elapsed_time:7)"},
      {"\x10\x07\x0a\x02ok", R"(message:"ok" elapsed_time:7)"},               // any order
      {"\x0a\x01" "a\x0a\x01" "b", R"(message:"b")"},                           // last wins
      {"\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "elapsed_time:-1"},
      {"\x0a\x02ok\x1a\x03xyz", R"(message:"ok" 3:"xyz")"},                   // unknown kept
      {"\x08\x05", "1:5"},                                                     // defined number, other type
      {"\x0a\x02\xc3\xa9", "message:\"\xc3\xa9\""},
      {"\x0a\x01\xe9",
       "rpc error: code = Internal desc = grpc: failed to unmarshal the received message string field "
       "contains invalid UTF-8"},
      {"\x0a\x05ok",
       "rpc error: code = Internal desc = grpc: failed to unmarshal the received message cannot parse invalid "
       "wire-format data"},
      {"\xff\xff",
       "rpc error: code = Internal desc = grpc: failed to unmarshal the received message cannot parse invalid "
       "wire-format data"},
  };
  for (const auto& c : cases) {
    ReceiveResponse r;
    auto err = rpc::DecodeResponse(c.wire, &r);
    EXPECT_EQ(err ? err->Text() : rpc::String(&r), c.want) << hex(c.wire);
  }
}
