/*
 * Compares the output of FormatRecord and Quote with exact expected strings. A table of inputs
 * goes through one loop for whole records, and a second test gives Quote empty text, control
 * bytes, non-ASCII bytes and a NUL directly.
 */
#include "cmd/server/record.h"

#include <gtest/gtest.h>

using server::FormatRecord;

TEST(Record, ShowsLinesAsPrinted) {
  struct {
    std::string cert, pipe, wrapped, want;
    // Declared last, so each row ends with its timestamp. The two largest sit on either side of
    // the limit: 253402300799 is the last second of the year 9999, and one second more has to
    // appear as @N.
    uint64_t ts;
  } cases[] = {
      {"web01.example.com", "stdout", "echo 'hello world'",
       "web01.example.com 2024-05-01T12:00:00Z stdout: hello world\n", 1714564800},
      {"web01", "stderr", "echo 'it'\\''s \"x\" $HOME'",
       "web01 2024-05-01T12:00:00Z stderr: it's \"x\" $HOME\n", 1714564800},
      {"web01", "stdout", "echo ''", "web01 1970-01-01T00:00:00Z stdout: \n", 0},
      // Carriage returns and other bytes of a line are the command's own.
      {"web01", "stdout", "echo 'a\rb\t\xc3\xa9'", "web01 1970-01-01T00:00:01Z stdout: a\rb\t\xc3\xa9\n",
       1},
      // Peer-supplied tokens that are not plain are quoted.
      {"", "stdout", "echo 'x'", "\"\" 1970-01-01T00:00:01Z stdout: x\n", 1},
      {"a b", "std out", "echo 'x'", "\"a b\" 1970-01-01T00:00:01Z \"std out\": x\n", 1},
      {"evil\nweb02", "", "echo 'x'", "\"evil\\nweb02\" 1970-01-01T00:00:01Z \"\": x\n", 1},
      // Not the echo form: shown quoted and marked.
      {"web01", "stdout", "printf '%s\\n' x",
       "web01 1970-01-01T00:00:01Z stdout (not an echo line): \"printf '%s\\\\n' x\"\n", 1},
      {"web01", "stdout", "echo 'a'b'", "web01 1970-01-01T00:00:01Z stdout (not an echo line): \"echo 'a'b'\"\n",
       1},
      // A newline would forge a further record.
      {"web01", "stdout", "echo 'a\nweb02 1970-01-01T00:00:01Z stdout: b'",
       "web01 1970-01-01T00:00:01Z stdout (quoted): \"a\\nweb02 1970-01-01T00:00:01Z stdout: b\"\n", 1},
      {"web01", "stdout", "echo 'x'", "web01 @253402300800 stdout: x\n", 253402300800},
      {"web01", "stdout", "echo 'x'", "web01 9999-12-31T23:59:59Z stdout: x\n", 253402300799},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the wrapped text helps to tell
  // which row it was.
  for (const auto& c : cases)
    EXPECT_EQ(FormatRecord(c.cert, c.ts, c.pipe, c.wrapped), c.want) << c.wrapped;
}

TEST(Record, QuoteLeavesOnlyPrintableAscii) {
  EXPECT_EQ(server::Quote(""), "\"\"");
  // The length 11 counts bytes once the escapes are resolved; \xc3 and \xa9 are one byte each.
  EXPECT_EQ(server::Quote(std::string("\t\n\r\"\\\x01\x7f\xc3\xa9 '", 11)),
            "\"\\t\\n\\r\\\"\\\\\\x01\\x7f\\xc3\\xa9 '\"");
  // Built by count, since a "\0" literal would convert to an empty string.
  EXPECT_EQ(server::Quote(std::string(1, '\0')), "\"\\x00\"");
}
