// The shell echo form in which lines travel: `echo 'text'`, a single quote in
// the text written as '\'' so that the shell sees exactly two words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rpc {

std::string EchoCommand(std::string_view line);

// The inverse of EchoCommand: the line that `text` echoes, or nothing when
// `text` is not exactly what EchoCommand makes of some line. So for every
// line, ParseEchoCommand(EchoCommand(line)) == line, and whenever it returns a
// line, EchoCommand of that line gives `text` back byte for byte. A server
// uses it to show lines as the command printed them; anything else that
// arrives (another shell form, a stray quote) is refused, not guessed at.
std::optional<std::string> ParseEchoCommand(std::string_view text);

}  // namespace rpc
