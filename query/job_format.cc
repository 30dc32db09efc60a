#include "query/job_format.h"

#include <algorithm>
#include <array>

#include "query/run_format.h"
#include "text/escape.h"
#include "text/rfc3339.h"
#include "text/seconds.h"

namespace query {

std::string ShownPeriod(int64_t ns) {
  if (ns <= 0) return "-";
  constexpr int64_t kSecond = 1000000000;
  // A learned period of 999 ms is a second; one of 0.9 s is not.
  if (ns < kSecond * 19 / 20) return text::Seconds(ns, 1) + "s";
  struct Unit {
    int64_t seconds;
    char name;
  };
  constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  int64_t left = (ns + kSecond / 2) / kSecond;
  std::string out;
  int shown = 0;
  for (const Unit& u : kUnits) {
    // Two units say a learned period closely enough ("1h30m"); more would
    // only show its jitter.
    if (shown == 2) break;
    int64_t n = left / u.seconds;
    if (n == 0) {
      if (shown) shown++;  // "1d" then no hours: minutes would mislead
      continue;
    }
    out += std::to_string(n) + u.name;
    left -= n * u.seconds;
    shown++;
  }
  return out;
}

std::string PeriodText(const store::Job& job) {
  return ShownPeriod(job.periodNs) + (job.periodSet ? " (set)" : "") + (job.muted ? " (muted)" : "");
}

std::string ShownMarks(std::string_view marks) {
  std::string out(marks.rbegin(), marks.rend());
  for (char& c : out) c = c == 'f' ? 'x' : 'o';
  return out;
}

namespace {

std::string timeOrNone(int64_t ns, bool local) { return ns ? ShownTime(ns, 0, local) : "-"; }

std::string runOrNone(int64_t run) { return run ? std::to_string(run) : "-"; }

std::string jobName(std::string_view name) {
  std::string_view shown = CommandStart(name, kListedCommand);
  if (shown.size() == name.size()) return text::Token(name);
  return text::QuoteAscii(shown) + "...";
}

std::string timeJson(int64_t ns) { return ns ? text::JsonString(text::Rfc3339Nano(ns)) : "null"; }

std::string runJson(int64_t run) { return run ? std::to_string(run) : "null"; }

}  // namespace

std::vector<std::string> JobTable(const std::vector<store::Job>& jobs, bool local) {
  using Row = std::array<std::string, 9>;
  std::vector<Row> rows;
  rows.push_back(
      {"STATE", "CERTNAME", "JOB", "LAST-RUN", "LAST-START", "LAST-OK", "LAST-FAILURE", "PERIOD", "OUTCOMES"});
  for (const store::Job& j : jobs)
    rows.push_back({std::string(store::JobStateName(j.state)), text::Token(j.cert), jobName(j.name),
                    runOrNone(j.lastRun), timeOrNone(j.lastStartNs, local), timeOrNone(j.lastOkNs, local),
                    timeOrNone(j.lastFailNs, local), PeriodText(j), ShownMarks(j.marks)});
  std::array<size_t, 9> width{};
  for (const Row& r : rows)
    for (size_t i = 0; i < r.size(); i++) width[i] = std::max(width[i], r[i].size());
  std::vector<std::string> out;
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      line += r[i];
      // The last column is not padded: no line ends in spaces.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 1, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::string JobJson(const store::Job& j) {
  return "{\"state\":" + text::JsonString(store::JobStateName(j.state)) + ",\"certname\":" + text::JsonString(j.cert) +
         ",\"job\":" + text::JsonString(j.name) + ",\"runs\":" + std::to_string(j.runs) +
         ",\"last_run\":" + runJson(j.lastRun) + ",\"last_start\":" + timeJson(j.lastStartNs) +
         ",\"last_ok_run\":" + runJson(j.lastOkRun) + ",\"last_ok\":" + timeJson(j.lastOkNs) +
         ",\"last_failure_run\":" + runJson(j.lastFailRun) + ",\"last_failure\":" + timeJson(j.lastFailNs) +
         ",\"period_ns\":" + (j.periodNs ? std::to_string(j.periodNs) : "null") +
         ",\"period_set\":" + (j.periodSet ? "true" : "false") + ",\"muted\":" + (j.muted ? "true" : "false") +
         ",\"due\":" + timeJson(j.dueNs) + ",\"marks\":" + text::JsonString(j.marks) + "}";
}

}  // namespace query
