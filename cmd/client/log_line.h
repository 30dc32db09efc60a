#pragma once

#include <string>

namespace client {

// What a reader hands to the sender: the line in its echo form and the name
// of the stream it came from ("stdout" or "stderr").
struct logLine {
  std::string line;
  std::string pipe;
};

}  // namespace client
