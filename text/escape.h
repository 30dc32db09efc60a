// Text from elsewhere (a server's status message, its GOAWAY debug data, a
// proxy's answer) made safe to print on a terminal as part of one line.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `s` with every control character escaped: C0 controls and DEL as \xNN
// (two lower-case hex digits), C1 controls (U+0080 to U+009F) as \uNNNN,
// and every byte that is not part of valid UTF-8 as \xNN, since a terminal
// may read such a byte as a C1 control. Everything else, printable UTF-8
// and the backslash included, is kept as it is. The result holds no ESC,
// CR or newline, so it cannot move the cursor or start a line of its own.
std::string EscapeControls(std::string_view s);

}  // namespace text
