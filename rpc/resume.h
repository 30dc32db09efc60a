// Resuming a run: how a run outlives a broken connection or a collector
// that stops. Only a collector that named the run ("morvix-run" in SendLog's
// response headers) is resumed; toward any other server the client sends
// exactly what it always did.
//
// Numbering. A run's lines are numbered from 1 in the order the command
// printed them. Once the client has seen morvix-run, every LogLine it sends
// carries its number (LogLine seq, field 15); the lines it sent before are
// numbered by their place in the stream, which is the same number. A
// collector stores each line under its number and ignores a number it has
// already stored, so a line sent twice is stored once. A numbered line also
// tells the collector that its client resumes (see "Go elsewhere").
//
// Resuming. When a named run's connection breaks, or its stream ends with
// the "go elsewhere" answer, the client reconnects through the same target
// (a load balancer may pick another collector), with backoff from 0.1 s to
// 5 s and jitter, and opens a new SendLog stream whose request headers add
//   morvix-resume: <run id>
// The collector answers in its response headers, before it reads a line:
//   morvix-run: <run id>
//   morvix-stored: <the number of the last line it has stored; 0 for none>
// The client sends nothing on that stream before those headers. It then
// sends, numbered, from max(oldest line it still keeps, stored + 1). A
// first number past stored + 1 means that the lines between are lost (the
// client had to drop them): the collector adds their count to the run's
// lost lines, and the client says so in one line on standard error.
//
// A resume the collector cannot take ends the stream at once:
//   NOT_FOUND          "no run <id> to resume"
//   PERMISSION_DENIED  when the run belongs to another certname
//   FAILED_PRECONDITION "run <id> has ended (<ending>)"
// and the client reports the failure as for any other stream. A run that
// is running, detached or interrupted can be resumed; an interrupted one is
// running again (its hook has fired; its end will be the right one).
//
// The answer. The final stream's answer counts every line of the run
// ("received N lines"), whichever streams carried them; the outcome goes
// through EndRun on the final stream's connection, as for any run.
//
// Go elsewhere. A collector that is stopping (SIGTERM) stops accepting,
// stores what it was given, and ends every stream whose client resumes
// (one that sent a numbered line, or asked to resume) with
//   grpc-status UNAVAILABLE, grpc-message kGoElsewhere, and the trailer
//   morvix-run: <run id>
// Such runs stay open as "detached". Other streams get the usual grace to
// end; those still open after it are ended the same way. A run whose
// connection breaks is detached too. A detached run that nobody resumes
// within the grace (2 minutes by default) becomes "interrupted", and only
// then does the failure hook hear of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rpc {

// Request header of a resuming SendLog stream: the run id.
inline constexpr std::string_view kResumeHeader = "morvix-resume";
// Response header answering a resume: the last line number stored.
inline constexpr std::string_view kStoredHeader = "morvix-stored";
// The grpc-message of the "go elsewhere" answer (status UNAVAILABLE).
inline constexpr std::string_view kGoElsewhere = "the collector is stopping: resume the run elsewhere";

// A morvix-stored value: decimal digits, 0 included.
std::optional<std::uint64_t> ParseStoredHeader(std::string_view value);

}  // namespace rpc
