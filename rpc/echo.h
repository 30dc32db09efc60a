// The shell echo form in which lines travel. A line that is valid UTF-8 goes
// as `echo 'text'`, a single quote in the text written as '\'' so that the
// shell sees exactly two words. A line that is not (Latin-1 output, binary
// bytes) cannot travel as it is, since the wire carries UTF-8 only, so it
// goes in bash's ANSI-C quoting instead, `echo $'caf\xe9'`: printable UTF-8
// characters as they are, a backslash as \\, a single quote as \', and every
// other byte as \x and two lower-case hex digits. Either form, run by bash,
// prints the line's bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rpc {

std::string EchoCommand(std::string_view line);

// The ANSI-C form of any line, whichever form EchoCommand would choose.
std::string AnsiCEchoCommand(std::string_view line);

// The inverse of EchoCommand: the line that `text` echoes, or nothing when
// `text` is not exactly what EchoCommand makes of some line. So for every
// line, ParseEchoCommand(EchoCommand(line)) == line, and whenever it returns a
// line, EchoCommand of that line gives `text` back byte for byte. A server
// uses it to show lines as the command printed them; anything else that
// arrives (another shell form, a stray quote, a line that would have gone in
// the other form) is refused, not guessed at.
std::optional<std::string> ParseEchoCommand(std::string_view text);
// The same into *line (replaced), for text already known to be valid UTF-8
// (a decoded LogLine's): that check is not made again. False when `text` is
// not the echo form of a line.
bool ParseEchoCommandOfUtf8(std::string_view text, std::string* line);

}  // namespace rpc
