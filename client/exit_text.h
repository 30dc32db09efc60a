// How a finished command is told: the text after "Command exited with".
#pragma once

#include <string>

namespace client {

// The name of a Linux signal as it is printed ("killed", "segmentation
// fault"), or "signal N" for a number without a name of its own.
std::string SignalName(int sig);

// The text for a wait status of an unsuccessful end: "exit status N", or
// "signal: NAME" with " (core dumped)" when a core image was written.
std::string ExitText(int wstatus);

}  // namespace client
