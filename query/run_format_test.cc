#include "query/run_format.h"

#include "text/escape.h"

#include <gtest/gtest.h>


TEST(RunFormat, JsonStringsAreValidWhateverCame) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1b", "\"\\n\\r\\t\\u0001\\u001b\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"bad\xe9!", "\"bad\\u00e9!\""},
      {"\xe2\x82", "\"\\u00e2\\u0082\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::JsonString(c.in), c.want) << c.in;
}

TEST(RunFormat, LinesAndRuns) {
  store::Line l{7, 3, 1714564800, 1714564800123456789, "stderr", "a\x1b[2Jb", true};
  EXPECT_EQ(query::LineText("web01", l), "web01 2024-05-01T12:00:00Z stderr: a\\x1b[2Jb");
  EXPECT_EQ(query::LineJson("web01", l),
            "{\"run\":7,\"seq\":3,\"certname\":\"web01\",\"time\":1714564800,"
            "\"received\":\"2024-05-01T12:00:00.123456789Z\",\"pipe\":\"stderr\","
            "\"text\":\"a\\u001b[2Jb\",\"echo_form\":true}");
  l.echoForm = false;
  l.text = "printf 'x\\n'";
  EXPECT_EQ(query::LineText("a b", l),
            "\"a b\" 2024-05-01T12:00:00Z stderr (not an echo line): \"printf 'x\\\\n'\"");

  store::Run r{42, "web01", "ipv4:127.0.0.1:5000", true, 1714564800000000000, 1714564801500000000,
               store::Ending::kAnswered, 5, 120};
  EXPECT_EQ(query::RunJson(r),
            "{\"id\":42,\"certname\":\"web01\",\"peer\":\"ipv4:127.0.0.1:5000\",\"tls\":true,"
            "\"started\":\"2024-05-01T12:00:00.000000000Z\",\"ended\":\"2024-05-01T12:00:01.500000000Z\","
            "\"ending\":\"answered\",\"lines\":5,\"bytes\":120}");
  EXPECT_EQ(query::RunText(r),
            "42       2024-05-01T12:00:00.000Z answered         5     1.500 web01 \"ipv4:127.0.0.1:5000\" tls");
  r.endNs = 0;
  r.ending = store::Ending::kRunning;
  EXPECT_NE(query::RunJson(r).find("\"ended\":null,\"ending\":\"running\""), std::string::npos);
}
