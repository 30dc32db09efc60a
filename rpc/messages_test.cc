/*
 * Pins the text of both messages by comparing whole strings, so a changed blank, escape or field
 * order fails. Unknown fields enter a ReceiveResponse through DecodeResponse alone, so those cases
 * start from wire bytes and exercise the decoder together with the printer. Byte strings that
 * contain zero bytes carry the s suffix, since a plain literal would end at the first zero.
 */
#include "rpc/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/codec.h"

using std::string_literals::operator""s;

namespace rpc {
namespace {

TEST(LogLineString, QuotesTheLine) {
  // Here want is the quoted text alone; the loop sets it between a fixed timestamp and pipe. The
  // case ending in \0 passes its length of 4, without which the zero byte would be lost.
  struct {
    std::string text, want;
  } cases[] = {
      {"x", R"("x")"},
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"\n\r", R"("\n\r")"},
      {"\a\b\f\v\x1b", R"("\x07\x08\x0c\x0b\x1b")"},
      {std::string("\x01\x1f\x7f\0", 4), R"("\x01\x1f\x7f\x00")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 e acute unchanged
      {"caf\xe9", R"("caf\xe9")"},         // Latin-1 byte
      {"\xc2\x85", R"("\u0085")"},         // C1 control
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\""},
      {"\xe2\x80\xa8\xef\xbb\xbf", "\"\xe2\x80\xa8\xef\xbb\xbf\""},  // other invisible characters as they are
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate: not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xff\xfe", R"("\xff\xfe")"},
  };
  for (const auto& c : cases) {
    LogLine l(1700000000, c.text, "stdout");
    EXPECT_EQ(l.String(), "timestamp:1700000000 line:" + c.want + " pipe:\"stdout\"") << testing::PrintToString(c.text);
  }
}

TEST(MessageString, ZeroFieldsLeftOutNilAndNumbers) {
  // The cast picks the overload; a bare nullptr would fit both and not compile.
  EXPECT_EQ(String(static_cast<const LogLine*>(nullptr)), "<nil>");
  EXPECT_EQ(String(static_cast<const ReceiveResponse*>(nullptr)), "<nil>");
  LogLine empty;
  EXPECT_EQ(String(&empty), "");
  EXPECT_EQ(LogLine(0, "", "stderr").String(), "pipe:\"stderr\"");
  // The largest value shows that the number is printed unsigned; read as signed it would come out
  // as -1.
  EXPECT_EQ(LogLine(UINT64_MAX, "", "").String(), "timestamp:18446744073709551615");
  ReceiveResponse r;
  EXPECT_EQ(String(&r), "");
  r.SetElapsedTime(-1);
  EXPECT_EQ(r.String(), "elapsed_time:-1");
  // Set after the elapsed time yet printed before it: the order is fixed, whatever the order of
  // the setters.
  r.SetMessage("done");
  EXPECT_EQ(r.String(), "message:\"done\" elapsed_time:-1");
  r.SetElapsedTime(0);
  EXPECT_EQ(r.String(), "message:\"done\"");
  r.SetElapsedTime(INT32_MIN);
  EXPECT_EQ(r.String(), "message:\"done\" elapsed_time:-2147483648");
}

// A tag is number * 8 + wire type, so 0x18 is field 3 as a varint, and the ac 02 behind it is 0x2c
// + 2 * 128 = 300. Fixed values come low byte first, and 0x3b and 0x3c open and close group 7.
TEST(MessageString, UnknownFieldsFollowByNumber) {
  // message "m"; field 3 varint 300; field 4 fixed32; field 5 fixed64;
  // field 6 bytes "a\"b\xe9"; field 7 group { field 1 varint 2 }; field 8
  // varint 2^64-1; elapsed_time 9 last on the wire but shown in its place.
  std::string wire = "\x0a\x01m"s +
                     "\x18\xac\x02"
                     "\x25\x0f\x00\x00\x00"
                     "\x29\xef\xcd\xab\x89\x67\x45\x23\x01"
                     "\x32\x04"
                     "a\"b\xe9"
                     "\x3b\x08\x02\x3c"
                     "\x40\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
                     "\x10\x09"s;
  ReceiveResponse r;
  ASSERT_TRUE(DecodeResponse(wire, &r).ok());
  EXPECT_EQ(
      r.String(),
      R"(message:"m" elapsed_time:9 3:300 4:0xf 5:0x123456789abcdef 6:"a\"b\xe9" 7:{1:2} 8:18446744073709551615)");
  // An unknown field that holds zero is still printed, as 5:0x0, because it was present on the
  // wire; leaving out zeros applies to the defined fields.
  ReceiveResponse onlyUnknown;
  ASSERT_TRUE(DecodeResponse("\x25\xff\xff\xff\xff\x29\x00\x00\x00\x00\x00\x00\x00\x00"s, &onlyUnknown).ok());
  EXPECT_EQ(onlyUnknown.String(), "4:0xffffffff 5:0x0");
}

TEST(Messages, GettersSettersAndReset) {
  LogLine l(5, "echo 'x'", "stdout");
  EXPECT_EQ(l.GetTimestamp(), 5u);
  EXPECT_EQ(l.GetLine(), "echo 'x'");
  EXPECT_EQ(l.GetPipe(), "stdout");
  l.SetTimestamp(6);
  l.SetLine("echo 'y'");
  l.SetPipe("stderr");
  EXPECT_EQ(l.String(), "timestamp:6 line:\"echo 'y'\" pipe:\"stderr\"");
  l.Reset();
  EXPECT_EQ(l.GetTimestamp(), 0u);
  EXPECT_EQ(l.GetLine(), "");
  EXPECT_EQ(l.GetPipe(), "");

  ReceiveResponse r;
  ASSERT_TRUE(DecodeResponse("\x0a\x02ok\x10\x07\x1a\x01x"s, &r).ok());
  EXPECT_EQ(r.GetMessage(), "ok");
  EXPECT_EQ(r.GetElapsedTime(), 7);
  // The stored bytes keep tag and length: 0x1a is field 3 with wire type 2, then length 1, then x.
  EXPECT_EQ(r.GetUnknownFields(), "\x1a\x01x");
  r.Reset();
  EXPECT_EQ(r.GetMessage(), "");
  EXPECT_EQ(r.GetElapsedTime(), 0);
  EXPECT_EQ(r.GetUnknownFields(), "");
  EXPECT_EQ(r.String(), "");
}

}  // namespace
}  // namespace rpc
