/*
 * Pins the codec's exact bytes and error texts on small inputs whose expected results are written
 * out by hand or put together by simple helpers. On the sending side, one message body is built by
 * the plain encoder and framed by a separate helper, and the writer that puts the echo form
 * straight into the buffer must give the same bytes. On the receiving side, one table of wire
 * bodies is decoded, and each result is compared as text, either the rendering or the whole call
 * error.
 */
#include "rpc/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rpc/call_error.h"
#include "rpc/echo.h"

using std::string_literals::operator""s;

namespace rpc {
namespace {

// The tests compare the whole CallText form, so a changed status code fails them just as a changed
// message does.
const std::string kMarshalError =
    "rpc error: code = Internal desc = grpc: error while marshaling: string field contains invalid UTF-8";
const std::string kBadWire =
    "rpc error: code = Internal desc = grpc: failed to unmarshal the received message cannot parse invalid "
    "wire-format data";
// Expected only where the rest of the body is well formed, since a wire format error takes
// precedence wherever it stands.
const std::string kBadUtf8 =
    "rpc error: code = Internal desc = grpc: failed to unmarshal the received message string field contains "
    "invalid UTF-8";

// The loop variable is unsigned because a signed char such as 0xe9 would be widened to ffffffe9
// and cut off in the small buffer.
std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// EXPECT and not ASSERT, because a fatal assertion returns without a value and so works only in
// void functions.
std::string encode(const LogLine& l) {
  std::string out;
  EXPECT_TRUE(EncodeLogLine(l, &out).ok());
  return out;
}

// Builds the prefix by shifts instead of calling AppendFrame, so that expected values don't rest
// on the code under test. A body of 300 bytes gets 00, then 00 00 01 2c.
std::string frame(std::string_view body) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(body.size() >> shift));
  return out.append(body);
}

// Tags are the field number times 8 plus the wire type: 08, 12 and 1a for fields 1 to 3. The long
// lines straddle the one-byte length: 127 is 7f, while 300 is 2 * 128 + 44 and so becomes ac 02.
TEST(EncodeLogLine, FieldsInOrderZeroesLeftOut) {
  struct {
    LogLine line;
    std::string want;
  } cases[] = {
      // 1700000000 takes 5 varint bytes: 80 e2 cf aa 06.
      {{1700000000, "echo 'x'", "stderr"},
       "0880e2cfaa06"
       "1208" +
           hex("echo 'x'") + "1a06" + hex("stderr")},
      {{}, ""},
      {{1, "", "stdout"},
       "0801"
       "1a06" +
           hex("stdout")},
      {{UINT64_MAX, "", ""}, "08ffffffffffffffffff01"},
      {{0, std::string(127, 'a'), ""}, "127f" + hex(std::string(127, 'a'))},
      {{0, std::string(300, 'a'), ""}, "12ac02" + hex(std::string(300, 'a'))},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode(c.line)), c.want) << c.line.String();
}

TEST(EncodeLogLine, AppendsAndRefusesTextThatIsNotUtf8) {
  std::string out = "kept";
  ASSERT_TRUE(EncodeLogLine(LogLine(1, "caf\xc3\xa9", "stdout"), &out).ok());
  EXPECT_EQ(out,
            "kept"
            "\x08\x01\x12\x05"
            "caf\xc3\xa9"
            "\x1a\x06stdout"s);
  // One bad value in each string field: both must be checked before the buffer grows, or a refused
  // line would leave part of a message behind.
  for (const LogLine& bad : {LogLine(1, "\xe9", "stdout"), LogLine(1, "fine", "std\xff")}) {
    std::string before = out;
    const sys::Status err = EncodeLogLine(bad, &out);
    ASSERT_FALSE(err.ok()) << bad.String();
    EXPECT_EQ(CallText(err.error()), kMarshalError);
    EXPECT_EQ(out, before) << "nothing appended";
  }
}

TEST(AppendFrame, PrefixesTheLengthBigEndianAfterWhatIsThere) {
  std::string out = "x";
  AppendFrame(&out, "");
  // 66051 bytes, chosen so that the low three length bytes differ and a wrong byte order shows.
  const std::string body(0x010203, 'b');
  AppendFrame(&out, body);
  // Twelve bytes cover the x, the empty message's five zeroes, the second prefix and one byte of
  // its body. The b is a separate literal because \x03b would be read as a single escape.
  EXPECT_EQ(out.substr(0, 12),
            "x\0\0\0\0\0"
            "\0\0\x01\x02\x03"
            "b"s);
  EXPECT_EQ(out.size(), 1 + 5 + 5 + body.size());
}

// The writer computes the message size before it writes, and each quote adds three bytes to the
// echo form. Forty quotes thus need 6 + 40 + 120 + 1 = 167 bytes, and a miscount would show as a
// wrong length or wrong trailing bytes.
TEST(AppendEchoLogLineFrame, IsTheFramedEncodingOfTheEchoForm) {
  const std::string texts[] = {
      "",
      "x",
      "it's",
      "'",
      "'''",
      "a'b'c'",
      "tab\there \"double\" \\ back",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      std::string("nul\0inside", 10),
      std::string(120, 'q'),    // echo form just past 127 bytes: 2-byte length
      std::string(40, '\''),    // every byte grows to four
      std::string(70000, 'z'),  // 3-byte length
  };
  for (const std::string& text : texts) {
    // Zero drops the timestamp field altogether, and the largest value takes the full ten varint
    // bytes.
    for (uint64_t ts : {uint64_t{0}, uint64_t{1700000000}, UINT64_MAX}) {
      for (std::string pipe : {"stdout", "stderr", ""}) {
        std::string out = "before";
        ASSERT_TRUE(AppendEchoLogLineFrame(&out, ts, text, pipe).ok());
        EXPECT_EQ(out, "before" + frame(encode(LogLine(ts, EchoCommand(text), pipe))))
            << testing::PrintToString(text) << " " << ts << " " << pipe;
      }
    }
  }
  std::string out;
  // Default views have a null data pointer, which must not reach memcpy; the line still comes out
  // as an empty quoted word.
  ASSERT_TRUE(AppendEchoLogLineFrame(&out, 0, std::string_view(), std::string_view()).ok());
  EXPECT_EQ(out, frame(encode(LogLine(0, "echo ''", ""))));
  out.clear();
  ASSERT_TRUE(AppendEchoLogLineFrame(&out, 1700000000, "it's", "stdout").ok());
  // The length 1e is 30: 6 bytes of timestamp, 2 + 14 of line and 2 + 6 of pipe.
  EXPECT_EQ(hex(out),
            "000000001e"
            "0880e2cfaa06"
            "120e" +
                hex("echo 'it'\\''s'") + "1a06" + hex("stdout"));
}

TEST(AppendEchoLogLineFrame, TextThatIsNotUtf8GoesEscaped) {
  // A lone byte, a sequence cut off at the end, and an encoded surrogate between quotes.
  for (const std::string text : {"\xe9", "ok then \xc3", "'\xed\xa0\x80'"}) {
    std::string out = "queued";
    ASSERT_TRUE(AppendEchoLogLineFrame(&out, 5, text, "stderr").ok()) << testing::PrintToString(text);
    EXPECT_EQ(out, "queued" + frame(encode(LogLine(5, EchoCommand(text), "stderr"))));
  }
  std::string out;
  ASSERT_TRUE(AppendEchoLogLineFrame(&out, 1700000000, "caf\xe9", "stdout").ok());
  // The bad byte turns into the four ASCII characters \xe9, so the line is 7 + 3 + 4 + 1 = 15
  // bytes, 0f.
  EXPECT_EQ(hex(out),
            "000000001f"
            "0880e2cfaa06"
            "120f" +
                hex("echo $'caf\\xe9'") + "1a06" + hex("stdout"));
}

// Only the text has an escaped form, so a bad pipe is an error, and frames already queued in the
// buffer must survive it.
TEST(AppendEchoLogLineFrame, RefusesAPipeThatIsNotUtf8AndAppendsNothing) {
  std::string out = "queued";
  const sys::Status err = AppendEchoLogLineFrame(&out, 5, "ok", "\xff");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(CallText(err.error()), kMarshalError);
  EXPECT_EQ(out, "queued");
}

TEST(RenderLogLine, SameTextAsTheMessage) {
  for (const LogLine& l : {LogLine(), LogLine(1700000000, "echo 'a\tb'", "stdout"), LogLine(0, "\xe9\xc2\x85", ""),
                           LogLine(7, "", "stderr")})
    EXPECT_EQ(RenderLogLine(l.GetTimestamp(), l.GetLine(), l.GetPipe()), l.String());
}

// n groups of field 7 nested in one another, with an empty innermost one.
std::string nestedGroups(int n) {
  // 3b is 7 * 8 + 3, the start of group 7, and 3c its end; n = 2 gives 3b 3b 3c 3c.
  return std::string(static_cast<size_t>(n), '\x3b') + std::string(static_cast<size_t>(n), '\x3c');
}

// The rendering of nestedGroups(n): for n = 2 it is 7:{7:{}}.
std::string nestedGroupsText(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "7:{";
  return s + std::string(static_cast<size_t>(n), '}');
}

TEST(DecodeResponse, Cases) {
  struct {
    // A wire literal holding a zero byte needs the s suffix, or the string would stop there and
    // test a different body. In the low 32 bits case, 85 80 80 80 10 is 2^32 + 5, which leaves 5.
    // In a ten-byte varint the last byte is shifted by 63, so only its lowest bit survives.
    std::string name, wire;
    std::string want;  // the rendering, or the error text
  } cases[] = {
      {"empty", "", ""},
      {"both fields", "\x0a\x02ok\x10\x07", R"(message:"ok" elapsed_time:7)"},
      {"any order", "\x10\x07\x0a\x02ok", R"(message:"ok" elapsed_time:7)"},
      {"last wins",
       "\x0a\x01"
       "a\x10\x01\x0a\x01"
       "b\x10\x02",
       R"(message:"b" elapsed_time:2)"},
      {"a later empty one wins too",
       "\x0a\x01"
       "a\x0a\x00"s,
       ""},
      {"negative", "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "elapsed_time:-1"},
      {"int32 keeps the low 32 bits", "\x10\x85\x80\x80\x80\x10", "elapsed_time:5"},
      {"tenth varint byte: bits past 64 dropped", "\x10\x81\x80\x80\x80\x80\x80\x80\x80\x80\x7f", "elapsed_time:1"},
      {"varint padded to ten bytes", "\x10\x87\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, "elapsed_time:7"},
      {"tag padded to five bytes", "\x90\x80\x80\x80\x00\x07"s, "elapsed_time:7"},
      {"five-byte tag keeps 32 bits", "\x90\x80\x80\x80\x10\x07", "elapsed_time:7"},
      {"length padded to five bytes", "\x0a\x82\x80\x80\x80\x00ok"s, R"(message:"ok")"},
      {"unknown kept", "\x0a\x02ok\x1a\x03xyz", R"(message:"ok" 3:"xyz")"},
      {"defined number, other type", "\x08\x05\x12\x01x", R"(1:5 2:"x")"},
      {"largest field number", "\xf8\xff\xff\xff\x0f\x01", "536870911:1"},
      {"utf-8 message", "\x0a\x02\xc3\xa9", "message:\"\xc3\xa9\""},
      {"unknown bytes need not be utf-8", "\x1a\x01\xe9", R"(3:"\xe9")"},
      {"groups", "\x3b\x08\x01\x1a\x01x\x3c\x20\x02", R"(7:{1:1 3:"x"} 4:2)"},
      {"empty group", "\x3b\x3c", "7:{}"},
      {"groups to the deepest allowed", nestedGroups(100), nestedGroupsText(100)},
      {"message not utf-8", "\x0a\x01\xe9", kBadUtf8},
      {"an earlier message not utf-8", "\x0a\x01\xe9\x0a\x01x", kBadUtf8},
      {"bad wire beats bad utf-8", "\x0a\x01\xe9\x0a\x05ok", kBadWire},
      {"length past the end", "\x0a\x05ok", kBadWire},
      {"tag cut off", "\x80", kBadWire},
      {"varint cut off", "\x10\xff", kBadWire},
      {"varint of eleven bytes", "\x10\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, kBadWire},
      {"tag of six bytes", "\x90\x80\x80\x80\x80\x00\x07"s, kBadWire},
      {"length of six bytes", "\x0a\x82\x80\x80\x80\x80\x00ok"s, kBadWire},
      {"length of 2^31", "\x0a\x80\x80\x80\x80\x08", kBadWire},
      {"field number 0", "\x00\x01"s, kBadWire},
      {"field number 0, bytes", "\x02\x00"s, kBadWire},
      {"wire type 6", "\x0e\x01", kBadWire},
      {"wire type 7", "\x0f\x01", kBadWire},
      {"fixed64 cut off", "\x29\x01\x02\x03", kBadWire},
      {"fixed32 cut off", "\x25\x01", kBadWire},
      {"end tag without a group", "\x3c", kBadWire},
      {"group without an end", "\x3b\x08\x01", kBadWire},
      {"group ended by another number", "\x3b\x44", kBadWire},
      {"groups closed out of order", "\x3b\x43\x3c\x44", kBadWire},
      {"groups nested too deep", nestedGroups(101), kBadWire},
      {"garbage", "\xff\xff", kBadWire},
  };
  for (const auto& c : cases) {
    ReceiveResponse r;
    // Old content shows that decoding resets the message first; without that, the empty body would
    // still render it.
    r.SetMessage("stale");
    const sys::Status err = DecodeResponse(c.wire, &r);
    EXPECT_EQ(err.ok() ? r.String() : CallText(err.error()), c.want) << c.name << ": " << hex(c.wire);
    if (!err.ok()) {
      // The decoder stores the elapsed time and unknown fields as it reads them, so a failure
      // further on has to clear them again.
      EXPECT_EQ(r.String(), "") << c.name << ": a failed decode leaves nothing behind";
      EXPECT_EQ(r.GetUnknownFields(), "") << c.name;
    }
  }
}

}  // namespace
}  // namespace rpc
