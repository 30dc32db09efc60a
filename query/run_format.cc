/*
 * Turns stored runs and lines into text for people and JSON for scripts. Names, peers and line
 * text are escaped or quoted by the text:: helpers before they join a line, which keeps one record
 * to one line. The text forms of runs share ShownTime for times and HasOutcome to decide whether
 * the command's part is told at all. RunEventJson reuses RunJson's object for events other than
 * "start". Nothing is kept between calls; local times also depend on the process's time zone.
 */
#include "query/run_format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "rpc/echo.h"
#include "text/escape.h"
#include "text/rfc3339.h"
#include "text/seconds.h"

namespace query {

std::string ShownTime(int64_t ns, int digits, bool local) {
  if (!local) {
    std::string utc = text::Rfc3339Nano(ns);  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
    // Cuts, never rounds: with 3 digits the first 23 characters stay ("2024-05-01T12:00:00.123"),
    // with 0 the first 19, so that the dot goes too.
    return utc.substr(0, 19 + (digits ? digits + 1 : 0)) + "Z";
  }
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction: -1 ns gives
  // 0 s and -1, which becomes -1 s and 999999999.
  if (frac < 0) {
    secs -= 1;
    frac += 1000000000;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  // localtime_r need not reread TZ, so code that changes TZ calls tzset first, as the tests do.
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (digits) n += snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(frac / 1000000));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    // The sign is taken off first, or hours and minutes would each carry one. 19800 s gives 5 and
    // 330 % 60 = 30: "+05:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  }
  return buf;
}

namespace {

// The client's time of a line.
std::string lineTime(const store::Line& line, bool local) {
  constexpr uint64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z, as far as RFC 3339 goes
  if (local && line.clientTime <= kLast) return ShownTime(static_cast<int64_t>(line.clientTime) * 1000000000, 0, true);
  return text::Rfc3339(line.clientTime);
}

}  // namespace

std::string LineText(std::string_view cert, const store::Line& line, bool local) {
  std::string out = text::Token(cert);
  out.push_back(' ');
  out.append(lineTime(line, local));
  out.push_back(' ');
  out.append(text::Token(line.pipe));
  // Only text in echo form is shown bare; other text is labelled and quoted, so a reader can tell
  // the two apart.
  if (!line.echoForm) {
    out.append(" (not an echo line): ");
    out.append(text::QuoteAscii(line.text));
  } else {
    out.append(": ");
    out.append(text::Printable(line.text));
  }
  return out;
}

// Has no label for text that is not in echo form: the quotes alone tell.
std::string SearchText(std::string_view cert, const store::Line& line, bool local) {
  return text::Token(cert) + " " + std::to_string(line.run) + " " + std::to_string(line.seq) + " " +
         lineTime(line, local) + " " + (line.echoForm ? text::Printable(line.text) : text::QuoteAscii(line.text));
}

// No flag says that an outcome was told, so any one of the four fields is enough. exitStatus is
// tested for presence, not value: exit status 0 counts.
bool HasOutcome(const store::Run& r) {
  return !r.command.empty() || r.exitStatus || !r.signal.empty() || r.durationNs != 0;
}

namespace {

// A signal wins over an exit status. Its name may hold blanks and is then quoted, to stay one word
// in the row.
std::string status(const store::Run& r) {
  if (!r.signal.empty()) return text::Token(r.signal);
  if (r.exitStatus) return std::to_string(*r.exitStatus);
  return "-";
}

// A told outcome with a duration of zero is still shown as a time; "-" is kept for no outcome.
std::string took(const store::Run& r) {
  if (!HasOutcome(r)) return "-";
  return text::Seconds(r.durationNs, 3);
}

// `shown` is a prefix of `whole`, so a shorter size means it was cut. The dots go outside the
// quotes, where they can't be taken for the command's own.
std::string command(std::string_view whole, size_t most) {
  std::string_view shown = CommandStart(whole, most);
  return text::QuoteAscii(shown) + (shown.size() < whole.size() ? "..." : "");
}

}  // namespace

std::string RunHeader() {
  char buf[160];
  // These widths must match those in RunText's format, or the names no longer stand over their
  // columns. The last three names share one unpadded field because their values vary in length.
  snprintf(buf, sizeof buf, "%-8s %-24s %-9s %8s %9s %-8s %9s %s", "RUN", "STARTED", "ENDED", "LINES", "SECONDS",
           "STATUS", "TOOK", "CERTNAME PEER COMMAND");
  return buf;
}

std::string_view CommandStart(std::string_view command, size_t most) {
  size_t chars = 0;
  for (size_t i = 0; i < command.size(); i++) {
    // A character starts at every byte but a continuation byte that
    // follows another byte of its sequence.
    if ((static_cast<unsigned char>(command[i]) & 0xC0) == 0x80 && i > 0 &&
        (static_cast<unsigned char>(command[i - 1]) & 0x80) != 0)
      continue;
    // Tests the count before raising it, so the cut falls where character most + 1 starts and the
    // last kept character is whole. With most = 3, "abcdef" is cut at 'd'; "abc" never gets there
    // and is returned whole.
    if (chars++ == most) return command.substr(0, i);
  }
  return command;
}

std::string RunText(const store::Run& run, bool local, size_t commandMost) {
  std::string started = ShownTime(run.startNs, 3, local);
  // An endNs of 0 means that the run has not ended, so there is no time span to show.
  std::string secs = run.endNs ? text::Seconds(run.endNs - run.startNs, 3) : "-";
  char buf[200];
  snprintf(buf, sizeof buf, "%-8lld %-24s %-9s %8lld %9s %-8s %9s ", static_cast<long long>(run.id), started.c_str(),
           std::string(store::EndingName(run.ending)).c_str(), static_cast<long long>(run.lines), secs.c_str(),
           status(run).c_str(), took(run).c_str());
  // The optional words keep this order, and the command comes last.
  return buf + text::Token(run.cert) + " " + text::Token(run.peer) + (run.tls ? " tls" : "") +
         (run.certVerified ? " verified" : "") + (run.lostLines ? " lost " + std::to_string(run.lostLines) : "") +
         (HasOutcome(run) ? " " + command(run.command, commandMost) : "");
}

// Brings its own leading ": ", so a run without an outcome adds nothing to the line. The signal is
// escaped but not quoted here, unlike in the STATUS column; "unknown end" is for an outcome with
// neither signal nor exit status.
static std::string outcomeText(const store::Run& r) {
  if (!HasOutcome(r)) return "";
  std::string how = !r.signal.empty() ? "signal: " + text::Printable(r.signal)
                    : r.exitStatus    ? "exit status " + std::to_string(*r.exitStatus)
                                      : "unknown end";
  return ": " + how + " after " + took(r) + "s";
}

std::string RunStartText(const store::Run& run, bool local) {
  return "=== run " + std::to_string(run.id) + " " + text::Token(run.cert) + " started " +
         ShownTime(run.startNs, 3, local) + " from " + text::Token(run.peer) + (run.tls ? " tls" : "");
}

std::string RunEndText(const store::Run& run, bool local) {
  return "=== run " + std::to_string(run.id) + " " + text::Token(run.cert) + " ended " +
         std::string(store::EndingName(run.ending)) + " " + ShownTime(run.endNs, 3, local) + " (" +
         std::to_string(run.lines) + (run.lines == 1 ? " line" : " lines") +
         (run.lostLines ? ", " + std::to_string(run.lostLines) + " lost)" : ")") + outcomeText(run);
}

std::string RunGoneText(const store::Run& run) {
  return "=== run " + std::to_string(run.id) + " " + text::Token(run.cert) + " gone";
}

std::string RunEventJson(std::string_view event, const store::Run& run) {
  // Leaves out whatever can change later, such as the ending or line count, so the event reads the
  // same for a run that has since ended.
  if (event == "start")
    return "{\"event\":\"start\",\"id\":" + std::to_string(run.id) + ",\"certname\":" + text::JsonString(run.cert) +
           ",\"peer\":" + text::JsonString(run.peer) + ",\"tls\":" + (run.tls ? "true" : "false") +
           ",\"started\":" + text::JsonString(text::Rfc3339Nano(run.startNs)) + "}";
  // Drops RunJson's opening brace to put "event" first in the same object; RunJson must go on
  // starting with "{" and a field.
  return "{\"event\":" + text::JsonString(event) + "," + RunJson(run).substr(1);
}

std::string LineJson(std::string_view cert, const store::Line& l) {
  // "time" is the client's clock as a plain number of seconds, "received" a formatted time from
  // nanoseconds.
  return "{\"run\":" + std::to_string(l.run) + ",\"seq\":" + std::to_string(l.seq) +
         ",\"certname\":" + text::JsonString(cert) + ",\"time\":" + std::to_string(l.clientTime) +
         ",\"received\":" + text::JsonString(text::Rfc3339Nano(l.receivedNs)) +
         ",\"pipe\":" + text::JsonString(l.pipe) + ",\"text\":" + text::JsonString(l.text) +
         ",\"echo_form\":" + (l.echoForm ? "true" : "false") + "}";
}

// Two rules for what is absent: the basic fields are always there and turn null, while lost_lines,
// detached, job and reason are left out. "failed" stays last, after the optional ones.
std::string RunJson(const store::Run& r) {
  return "{\"id\":" + std::to_string(r.id) + ",\"certname\":" + text::JsonString(r.cert) +
         ",\"peer\":" + text::JsonString(r.peer) + ",\"tls\":" + (r.tls ? "true" : "false") +
         ",\"cert_verified\":" + (r.certVerified ? "true" : "false") +
         ",\"started\":" + text::JsonString(text::Rfc3339Nano(r.startNs)) +
         ",\"ended\":" + (r.endNs ? text::JsonString(text::Rfc3339Nano(r.endNs)) : "null") +
         ",\"ending\":" + text::JsonString(store::EndingName(r.ending)) + ",\"lines\":" + std::to_string(r.lines) +
         ",\"bytes\":" + std::to_string(r.bytes) +
         ",\"command\":" + (HasOutcome(r) ? text::JsonString(r.command) : "null") +
         ",\"exit_status\":" + (r.exitStatus ? std::to_string(*r.exitStatus) : "null") +
         ",\"signal\":" + (r.signal.empty() ? "null" : text::JsonString(r.signal)) +
         ",\"duration_ns\":" + (HasOutcome(r) ? std::to_string(r.durationNs) : "null") +
         // Only for runs that have them: every other run reads as before.
         (r.lostLines ? ",\"lost_lines\":" + std::to_string(r.lostLines) : "") +
         (r.detachedNs ? ",\"detached\":" + text::JsonString(text::Rfc3339Nano(r.detachedNs)) : "") +
         (r.job.empty() ? "" : ",\"job\":" + text::JsonString(r.job)) +
         (r.reason.empty() ? "" : ",\"reason\":" + text::JsonString(r.reason)) +
         ",\"failed\":" + (store::Failed(r) ? "true" : "false") + "}";
}

}  // namespace query
