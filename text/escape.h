// Escaping for every place that shows text from peers: the terminal, JSON
// and the records of -out files. Text from a client may hold anything; none
// of these forms lets it move a cursor, retitle a terminal, break a line or
// pose as another record. All decoding goes through utf8.h.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `s` with every control character written as an escape: \n, \r, \xNN for
// the other C0 controls and DEL, \uNNNN for C1 controls; bytes that are not
// UTF-8 as \xNN. Tabs, printable characters and backslashes stay as they
// are, so ordinary lines read as printed.
std::string Printable(std::string_view s);

// Double-quoted, with control bytes, quote, backslash and every non-ASCII byte
// escaped, so the result is one line of printable ASCII.
std::string QuoteAscii(std::string_view s);

// `s` bare when it is a plain token (letters, digits, '.', '-', '_'), else
// QuoteAscii(s).
std::string Token(std::string_view s);

// A JSON string: quotes, backslashes and control characters escaped; a byte
// that is not UTF-8 (possible only in certnames) as the character of the
// same number.
std::string JsonString(std::string_view s);

// `s` for a diagnostic about text from elsewhere (a server's status
// message, its GOAWAY debug data, a proxy's answer): every control
// character escaped, C0 controls (tab included) and DEL as \xNN, C1
// controls (U+0080 to U+009F) as \uNNNN, and every byte that is not part of
// valid UTF-8 as \xNN, since a terminal may read such a byte as a C1
// control. Everything else, printable UTF-8 and the backslash included, is
// kept as it is. The result holds no ESC, CR or newline, so it cannot move
// the cursor or start a line of its own.
std::string EscapeControls(std::string_view s);

}  // namespace text
