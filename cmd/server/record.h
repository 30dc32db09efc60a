// How a received line is shown to a person following the streams live: one
// text line per LogLine,
//
//   CERTNAME TIME PIPE: LINE
//
// TIME in RFC 3339 (UTC) from the line's own timestamp, LINE as the command
// printed it, unwrapped from its echo form, with control characters escaped
// (Printable) so that no line can move the cursor, retitle the terminal or
// pose as another record. Certname and pipe come from the peer, so they are
// written bare only when they are plain tokens and quoted otherwise (an
// empty certname shows as ""). Text not in the echo form is quoted behind a
// marker instead:
//
//   CERTNAME TIME PIPE (not an echo line): "printf x"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// The record for one line, newline included.
std::string FormatRecord(std::string_view cert, uint64_t timestamp, std::string_view pipe,
                         std::string_view wrapped);

// Double-quoted, with control bytes, quote, backslash and every non-ASCII byte
// escaped, so the result is one line of printable ASCII.
std::string Quote(std::string_view s);

// `text` with every control character written as an escape: \n, \r, \xNN
// for the other C0 controls and DEL, \uNNNN for C1 controls; bytes that are
// not UTF-8 as \xNN. Tabs, printable characters and backslashes stay as they
// are, so ordinary lines read as printed.
std::string Printable(std::string_view text);

// Token: `s` bare when it is a plain token (letters, digits, '.', '-', '_'),
// else Quote(s).
std::string Token(std::string_view s);

// "2024-05-01T12:00:00Z"; "@N" for a timestamp past the year 9999.
std::string Rfc3339(uint64_t unixSeconds);

}  // namespace server
