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

namespace collector {

// The record for one line, newline included.
std::string FormatRecord(std::string_view cert, uint64_t timestamp, std::string_view pipe, std::string_view wrapped);

}  // namespace collector
