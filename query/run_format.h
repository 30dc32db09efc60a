// Runs and lines as people and scripts read them: text with every control
// character escaped, or one JSON object per line. Text shows times in UTC
// unless `local` is set (then in the local zone, with its offset); JSON is
// always UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"

namespace query {

// A time as text shows it: RFC 3339 with `digits` (0 or 3) fractional
// digits, "Z" in UTC, else local time and its offset ("+02:00").
std::string ShownTime(int64_t ns, int digits, bool local);

// "CERTNAME TIME PIPE: TEXT", as the console shows lines (see record.h),
// without the newline.
std::string LineText(std::string_view cert, const store::Line& line, bool local = false);

// "CERTNAME RUN LINE TIME TEXT", as search shows a line found: LineText's
// parts, with the run and the line's number and without the pipe.
std::string SearchText(std::string_view cert, const store::Line& line, bool local = false);

// "RUN STARTED HOW LINES SECONDS STATUS TOOK CERTNAME PEER [tls] [COMMAND]"
// in columns; RunHeader() names them. SECONDS is the stream's time on the
// collector; STATUS (the exit status, or the signal's name), TOOK (the
// command's own run time) and COMMAND (quoted) are what the client told of
// the command, "-" (COMMAND: nothing) when it told nothing. A COMMAND
// longer than `commandMost` characters is cut there, the quoted part
// followed by "...".
std::string RunText(const store::Run& run, bool local = false, size_t commandMost = SIZE_MAX);
std::string RunHeader();

// Listings of runs show this much of each command: a command can be
// megabytes long, and one run's own page or `show` has it whole.
constexpr size_t kListedCommand = 200;

// The first `most` characters of `command` (UTF-8 sequences count as one,
// and other bytes as one each); the whole when it is no longer.
std::string_view CommandStart(std::string_view command, size_t most);

// Whether the client told the run's outcome.
bool HasOutcome(const store::Run& run);

// Where follow says that a run starts and ends, each on a line of its own:
//
//   === run 42 web01 started 2024-05-01T12:00:00.000Z from "ipv4:127.0.0.1:5000"
//   === run 42 web01 ended answered 2024-05-01T12:00:01.500Z (12 lines): exit status 3 after 1.204s
//
// (the part after the colon when the client told the outcome).
// A certname is a plain token or quoted, so no line of output can begin
// with "=== " but these. A run deleted from the store while followed ends
// with "=== run 42 web01 gone".
std::string RunStartText(const store::Run& run, bool local = false);
std::string RunEndText(const store::Run& run, bool local = false);
std::string RunGoneText(const store::Run& run);

// {"run":..,"seq":..,"certname":..,"time":..,"received":..,"pipe":..,
// "text":..,"echo_form":..}
std::string LineJson(std::string_view cert, const store::Line& line);

// {"id":..,"certname":..,"peer":..,"tls":..,"started":..,"ended":..,
// "ending":..,"lines":..,"bytes":..,"command":..,"exit_status":..,"signal":..,
// "duration_ns":..,"failed":..}; "ended" is null while running, and the
// outcome's fields are null when the client did not tell them.
std::string RunJson(const store::Run& run);

// {"event":"start","id":..,"certname":..,"peer":..,"tls":..,"started":..}:
// what is known when a run starts, whenever follow comes to see it; for
// "end" and "gone", RunJson with "event" first. Line objects have no
// "event".
std::string RunEventJson(std::string_view event, const store::Run& run);

}  // namespace query
