// Escaping for every place that shows text from peers: the terminal, JSON,
// HTML and the records of -out files. Text from a client may hold anything;
// none of these forms lets it move a cursor, retitle a terminal, reorder what
// a reader sees (bidirectional overrides), break a line or pose as another
// record. All decoding goes through utf8.h.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The characters that are valid UTF-8 yet act on the display rather than
// show: the C1 controls (U+0080 to U+009F, some terminals obey them) and
// the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), which can make a line read in another order than it
// holds. Every form below writes them as \uNNNN.
bool IsHiddenControl(char32_t c);

// `s` with every control character written as an escape: \n, \r, \xNN for
// the other C0 controls and DEL, \uNNNN for the hidden controls above; bytes
// that are not UTF-8 as \xNN; a backslash as \\, so that text which holds a
// backslash followed by "x1b" never reads as an escaped ESC. Tabs and
// printable characters stay as they are. The escapes read back to the
// original bytes.
std::string Printable(std::string_view s);

// `s` for an HTML text node or a quoted attribute value: & < > " ' as
// entities, controls, hidden controls and bytes that are not UTF-8 escaped
// as by Printable. Backslashes stay as they are, so text already escaped by
// Printable or QuoteAscii is shown as the terminal shows it; to show raw
// text without ambiguity, pass Printable(s).
std::string Html(std::string_view s);

// Double-quoted, with control bytes, quote, backslash and every non-ASCII byte
// escaped, so the result is one line of printable ASCII.
std::string QuoteAscii(std::string_view s);

// `s` bare when it is a plain token (letters, digits, '.', '-', '_'), else
// QuoteAscii(s).
std::string Token(std::string_view s);

// A JSON string: quotes, backslashes, control characters (C0, DEL) and the
// hidden controls escaped. A byte that is not part of valid UTF-8 (a
// certname, a command word, a pipe may hold any bytes) is written as the
// lone low surrogate \udcNN (NN its value, 80 to ff), the escape that
// Python's "surrogateescape" also uses: no real character can be one, so it
// is never taken for the character of the same number (\u00ff is "ÿ"), and a
// reader that wants the bytes back can have them.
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
