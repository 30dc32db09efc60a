// Runs and lines as people and scripts read them: text with every control
// character escaped, or one JSON object per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"

namespace query {

// "CERTNAME TIME PIPE: TEXT", as the console shows lines (see record.h),
// without the newline.
std::string LineText(std::string_view cert, const store::Line& line);

// "RUN STARTED HOW LINES SECONDS CERTNAME PEER" in columns; RunHeader()
// names them.
std::string RunText(const store::Run& run);
std::string RunHeader();

// {"run":..,"seq":..,"certname":..,"time":..,"received":..,"pipe":..,
// "text":..,"echo_form":..}
std::string LineJson(std::string_view cert, const store::Line& line);

// {"id":..,"certname":..,"peer":..,"tls":..,"started":..,"ended":..,
// "ending":..,"lines":..,"bytes":..}; "ended" is null while running.
std::string RunJson(const store::Run& run);

}  // namespace query
