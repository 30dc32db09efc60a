// The shell echo form in which lines travel: `echo 'text'`, a single quote in
// the text written as '\'' so that the shell sees exactly two words.
#pragma once

#include <string>
#include <string_view>

namespace rpc {

std::string EchoCommand(std::string_view line);

}  // namespace rpc
