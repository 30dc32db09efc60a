/*
 * Pins down the exact text that FormatRecord, text::Printable and text::QuoteAscii produce, as
 * tables of input and expected output. The first test runs whole records through FormatRecord; the
 * other two call the escapers directly, so a failure there points at the escaping rather than the
 * record layout. Strings are compared whole, so a changed space or newline fails as well.
 */
#include "collector/record.h"

#include <gtest/gtest.h>

#include "text/escape.h"
#include "text/rfc3339.h"

using collector::FormatRecord;

// The last two rows hold the edge of the date format: 253402300799 is the final second of the year
// 9999 and prints as a date, while one second more prints as "@" and the bare number.
TEST(Record, ShowsLinesAsPrinted) {
  struct {
    std::string cert, pipe, wrapped, want;
    uint64_t ts;
  } cases[] = {
      {"web01.example.com", "stdout", "echo 'hello world'",
       "web01.example.com 2024-05-01T12:00:00Z stdout: hello world\n", 1714564800},
      {"web01", "stderr", "echo 'it'\\''s \"x\" $HOME'", "web01 2024-05-01T12:00:00Z stderr: it's \"x\" $HOME\n",
       1714564800},
      {"web01", "stdout", "echo ''", "web01 1970-01-01T00:00:00Z stdout: \n", 0},
      // Control characters would drive the terminal: escaped; tabs and
      // UTF-8 stay; a backslash is doubled so that it never starts an escape.
      {"web01", "stdout", "echo 'a\rb\t\xc3\xa9 c:\\x'", "web01 1970-01-01T00:00:01Z stdout: a\\rb\t\xc3\xa9 c:\\\\x\n",
       1},
      {"web01", "stdout", "echo '\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b'",
       "web01 1970-01-01T00:00:01Z stdout: \\x1b]0;owned\\x07\\x1b[2J\\x7f\\u009b\n", 1},
      // Peer-supplied tokens that are not plain are quoted.
      {"", "stdout", "echo 'x'", "\"\" 1970-01-01T00:00:01Z stdout: x\n", 1},
      {"a b", "std out", "echo 'x'", "\"a b\" 1970-01-01T00:00:01Z \"std out\": x\n", 1},
      {"evil\nweb02", "", "echo 'x'", "\"evil\\nweb02\" 1970-01-01T00:00:01Z \"\": x\n", 1},
      // Not the echo form: shown quoted and marked.
      {"web01", "stdout", "printf '%s\\n' x",
       "web01 1970-01-01T00:00:01Z stdout (not an echo line): \"printf '%s\\\\n' x\"\n", 1},
      {"web01", "stdout", "echo 'a'b'", "web01 1970-01-01T00:00:01Z stdout (not an echo line): \"echo 'a'b'\"\n", 1},
      // A newline would forge a further record.
      {"web01", "stdout", "echo 'a\nweb02 1970-01-01T00:00:01Z stdout: b'",
       "web01 1970-01-01T00:00:01Z stdout: a\\nweb02 1970-01-01T00:00:01Z stdout: b\n", 1},
      {"web01", "stdout", "echo 'x'", "web01 @253402300800 stdout: x\n", 253402300800},
      {"web01", "stdout", "echo 'x'", "web01 9999-12-31T23:59:59Z stdout: x\n", 253402300799},
  };
  // Several rows share the text echo 'x', so a failure among them is told apart by the expected
  // record, not by this message.
  for (const auto& c : cases) EXPECT_EQ(FormatRecord(c.cert, c.ts, c.pipe, c.wrapped), c.want) << c.wrapped;
}

TEST(Record, PrintableEscapesOnlyWhatCouldDriveATerminal) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain text, it's \"fine\" \\ \t tab", "plain text, it's \"fine\" \\\\ \t tab"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bell\x07 esc\x1b del\x7f", "bell\\x07 esc\\x1b del\\x7f"},
      {"\xc2\x80\xc2\x9f\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", "\\u0080\\u009f\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"bad \xe9 \xc0\xaf \xed\xa0\x80 \xe2\x82", "bad \\xe9 \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Printable(c.in), c.want) << c.in;
}

// Unlike Printable, this escapes valid UTF-8 too: c3 a9 becomes \xc3\xa9.
TEST(Record, QuoteLeavesOnlyPrintableAscii) {
  EXPECT_EQ(text::QuoteAscii(""), "\"\"");
  EXPECT_EQ(text::QuoteAscii(std::string("\t\n\r\"\\\x01\x7f\xc3\xa9 '", 11)),
            "\"\\t\\n\\r\\\"\\\\\\x01\\x7f\\xc3\\xa9 '\"");
  // Built by count, because a string made from the literal "\0" would end at the NUL and be empty.
  EXPECT_EQ(text::QuoteAscii(std::string(1, '\0')), "\"\\x00\"");
}
