/*
 * Pins the exact text rpc::String gives for the generated messages: how odd bytes are quoted,
 * which default values are left out, and how unknown fields follow the known ones. Each test fills
 * a message through setters or parses it from wire bytes, then compares the whole rendered string.
 */
#include "rpc/render.h"

#include <gtest/gtest.h>

#include "rpc/logs.pb.h"

using std::string_literals::operator""s;

namespace {

// The default pipe and timestamp are not empty or zero, so both are rendered and frame the text
// under test.
LogLine line(std::string text, std::string pipe = "stdout", uint64_t ts = 1700000000) {
  LogLine l;
  l.set_timestamp(ts);
  l.set_line(std::move(text));
  l.set_pipe(std::move(pipe));
  return l;
}

}  // namespace

TEST(String, Strings) {
  struct {
    std::string text, want;
  } cases[] = {
      {"x", R"("x")"},
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"\n\r", R"("\n\r")"},
      {std::string("\x01\x1f\x7f\0", 4), R"("\x01\x1f\x7f\x00")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},              // UTF-8 e acute unchanged
      {"caf\xe9", R"("caf\xe9")"},                      // Latin-1 byte
      {"\xc2\x85", R"("\u0085")"},                      // C1 control
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},            // surrogate: not UTF-8
      {"\xc3", R"("\xc3")"},
      {"\xff\xfe", R"("\xff\xfe")"},
  };
  for (const auto& c : cases) {
    LogLine l = line(c.text);
    EXPECT_EQ(rpc::String(&l), "timestamp:1700000000 line:" + c.want + " pipe:\"stdout\"") << c.text;
  }
}

// Zero and empty count as absent, so setting elapsed_time back to 0 removes it from the text.
TEST(String, DefaultsNilAndNumbers) {
  EXPECT_EQ(rpc::String(nullptr), "<nil>");
  LogLine empty;
  EXPECT_EQ(rpc::String(&empty), "");
  ReceiveResponse r;
  EXPECT_EQ(rpc::String(&r), "");
  r.set_elapsed_time(-1);
  EXPECT_EQ(rpc::String(&r), "elapsed_time:-1");
  r.set_message("done");
  EXPECT_EQ(rpc::String(&r), "message:\"done\" elapsed_time:-1");
  r.set_elapsed_time(0);
  EXPECT_EQ(rpc::String(&r), "message:\"done\"");
  LogLine pipeOnly;
  pipeOnly.set_pipe("stderr");
  EXPECT_EQ(rpc::String(&pipeOnly), "pipe:\"stderr\"");
  // Would come out as -1 if the value passed through a signed type.
  LogLine big = line("", "", UINT64_MAX);
  EXPECT_EQ(rpc::String(&big), "timestamp:18446744073709551615");
}

// The s suffix keeps the zero bytes in the literal. It is split after \x04 because the hex escape
// would otherwise swallow the a.
TEST(String, UnknownFieldsFollowByNumber) {
  // message "m"; field 3 varint 300; field 4 fixed32; field 5 fixed64;
  // field 6 bytes "a\"b\xe9"; field 7 group { field 1 varint 2 }.
  std::string wire =
      "\x0a\x01m"s +
      "\x18\xac\x02"
      "\x25\x0f\x00\x00\x00"
      "\x29\xef\xcd\xab\x89\x67\x45\x23\x01"
      "\x32\x04" "a\"b\xe9"
      "\x3b\x08\x02\x3c"s;
  ReceiveResponse r;
  ASSERT_TRUE(r.ParseFromString(wire));
  // The varint ac 02 is 0x2c + (2 << 7) = 44 + 256 = 300.
  EXPECT_EQ(rpc::String(&r), R"(message:"m" 3:300 4:0xf 5:0x123456789abcdef 6:"a\"b\xe9" 7:{1:2})");
}
