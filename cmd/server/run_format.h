// Runs and lines as people and scripts read them: text with every control
// character escaped, or one JSON object per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"

namespace server {

// "2024-05-01T12:00:00.123456789Z" (UTC, nanoseconds).
std::string Rfc3339Nano(int64_t ns);

// "CERTNAME TIME PIPE: TEXT", as the console shows lines (see record.h),
// without the newline.
std::string LineText(std::string_view cert, const store::Line& line);

// "RUN STARTED HOW LINES SECONDS CERTNAME PEER" in columns; RunHeader()
// names them.
std::string RunText(const store::Run& run);
std::string RunHeader();

// A JSON string: quotes, backslashes and control characters escaped; a byte
// that is not UTF-8 (possible only in certnames) as the character of the
// same number.
std::string JsonString(std::string_view s);

// {"run":..,"seq":..,"certname":..,"time":..,"received":..,"pipe":..,
// "text":..,"echo_form":..}
std::string LineJson(std::string_view cert, const store::Line& line);

// {"id":..,"certname":..,"peer":..,"tls":..,"started":..,"ended":..,
// "ending":..,"lines":..,"bytes":..}; "ended" is null while running.
std::string RunJson(const store::Run& run);

}  // namespace server
