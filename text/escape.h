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

}  // namespace text
