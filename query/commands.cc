#include "query/commands.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include "config/duration.h"
#include "query/run_format.h"
#include "diag/diag.h"
#include "store/store.h"
#include "sys/syserr.h"

namespace query {

namespace {

constexpr char kFollowUsage[] =
    "Usage: morvix-server list [-db PATH|URL] [-cert NAME] [-since WHEN] [-until WHEN]\n"
    "                          [-ended running|answered|cancelled|broken|interrupted] [-limit N] [-json]\n"
    "       morvix-server show [-db PATH|URL] [-json] RUN\n"
    "       morvix-server follow [-db PATH|URL] [-json] [-cert NAME | RUN]\n"
    "\n"
    "  list     runs, newest first\n"
    "  show     one run and its lines\n"
    "  follow   lines as they arrive: of one run until it ends, or of every run of\n"
    "           one certname (or of every machine) until interrupted\n"
    "\n"
    "  -db PATH|URL  the store (default morvix.db)\n"
    "  -cert NAME    only this certname\n"
    "  -since WHEN, -until WHEN\n"
    "                runs started in this span: a time (2024-05-01T12:00:00Z,\n"
    "                2024-05-01) or a duration ago (90m, 2d)\n"
    "  -ended HOW    only runs that ended so (running: not yet)\n"
    "  -limit N      at most N runs (default 50)\n"
    "  -json         one JSON object per line\n";

// How long follow waits between looks at the store.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr int kTailLines = 10;  // shown of runs already going when follow starts

struct Args {
  std::string command, db = "morvix.db", cert, since, until, ended, limit, run;
  bool json = false;
};

int usageError(const std::string& text) {
  diag::Line("morvix-server: " + text);
  diag::WriteWhole(2, kFollowUsage);
  return 2;
}

int fail(const std::string& text) {
  diag::Line("morvix-server: " + text);
  return 1;
}

// Whole lines to standard output, flushed at once so a reader sees them.
bool emit(const std::string& text) {
  std::string line = text + "\n";
  return diag::WriteWhole(1, line) == 0;
}

std::optional<int64_t> parseWhen(const std::string& text) {
  if (auto ago = config::ParseDuration(text)) return store::NowNs() - *ago;
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') {
    tm = {};
    end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&tm)) * 1000000000;
}

std::optional<int64_t> parseNumber(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

int list(store::Store& st, const Args& a) {
  store::RunFilter f;
  f.cert = a.cert;
  f.limit = 50;
  if (!a.since.empty()) {
    auto t = parseWhen(a.since);
    if (!t) return usageError("bad value for -since: " + a.since);
    f.sinceNs = *t;
  }
  if (!a.until.empty()) {
    auto t = parseWhen(a.until);
    if (!t) return usageError("bad value for -until: " + a.until);
    f.untilNs = *t;
  }
  if (!a.ended.empty()) {
    f.ending = store::EndingFromName(a.ended);
    if (!f.ending) return usageError("bad value for -ended: " + a.ended);
  }
  if (!a.limit.empty()) {
    auto n = parseNumber(a.limit);
    if (!n || *n > 1000000) return usageError("bad value for -limit: " + a.limit);
    f.limit = static_cast<int>(*n);
  }
  auto runs = st.ListRuns(f);
  if (!runs.ok()) return fail(runs.error().message());
  if (!a.json && !emit(RunHeader())) return 1;
  for (const auto& r : *runs)
    if (!emit(a.json ? RunJson(r) : RunText(r))) return 1;
  return 0;
}

// Prints the lines of `run` after `*seq`, moving `*seq` on; false when
// reading or writing failed.
bool drain(store::Store& st, const store::Run& run, int64_t* seq, bool json, std::string* err) {
  for (;;) {
    auto lines = st.Lines(run.id, *seq, 5000);
    if (!lines.ok()) {
      *err = lines.error().message();
      return false;
    }
    for (const auto& l : *lines) {
      if (!emit(json ? LineJson(run.cert, l) : LineText(run.cert, l))) return false;
      *seq = l.seq;
    }
    if (lines->size() < 5000) return true;
  }
}

int show(store::Store& st, const Args& a) {
  auto id = parseNumber(a.run);
  if (!id) return usageError("show needs a run number");
  auto run = st.GetRun(*id);
  if (!run.ok()) return fail(run.error().message());
  if (!*run) return fail("no run " + a.run);
  if (!emit(a.json ? RunJson(**run) : RunHeader() + "\n" + RunText(**run))) return 1;
  int64_t seq = 0;
  std::string err;
  if (!drain(st, **run, &seq, a.json, &err)) return err.empty() ? 1 : fail(err);
  return 0;
}

int follow(store::Store& st, const Args& a) {
  std::map<int64_t, int64_t> tracked;  // run -> last seq shown
  std::map<int64_t, store::Run> runs;
  int64_t lastId = 0;
  bool oneRun = !a.run.empty();
  if (oneRun) {
    auto id = parseNumber(a.run);
    if (!id) return usageError("bad run number: " + a.run);
    auto run = st.GetRun(*id);
    if (!run.ok()) return fail(run.error().message());
    if (!*run) return fail("no run " + a.run);
    tracked[*id] = 0;
    runs[*id] = **run;
  } else {
    // Runs going now: their last few lines, like a tail; later runs whole.
    store::RunFilter f;
    f.cert = a.cert;
    f.limit = 1;
    auto newest = st.ListRuns(f);
    if (!newest.ok()) return fail(newest.error().message());
    if (!newest->empty()) lastId = newest->front().id;
    f.ending = store::Ending::kRunning;
    f.limit = 1000;
    auto going = st.ListRuns(f);
    if (!going.ok()) return fail(going.error().message());
    for (auto it = going->rbegin(); it != going->rend(); ++it) {
      tracked[it->id] = std::max<int64_t>(0, it->lines - kTailLines);
      runs[it->id] = *it;
    }
  }
  std::string err;
  for (;;) {
    if (!oneRun) {
      store::RunFilter f;
      f.cert = a.cert;
      f.afterId = lastId;
      f.limit = 1000;
      auto fresh = st.ListRuns(f);
      if (!fresh.ok()) return fail(fresh.error().message());
      for (const auto& r : *fresh) {
        tracked[r.id] = 0;
        runs[r.id] = r;
        lastId = r.id;
      }
    }
    for (auto it = tracked.begin(); it != tracked.end();) {
      // Whether it has ended is read before its lines: every line of an
      // ended run is committed with or before its end.
      auto now = st.GetRun(it->first);
      if (!now.ok()) return fail(now.error().message());
      bool over = !*now || (*now)->ending != store::Ending::kRunning;
      if (!drain(st, runs[it->first], &it->second, a.json, &err)) return err.empty() ? 1 : fail(err);
      if (over) {
        if (oneRun) {
          if (*now && !a.json) diag::Line("morvix-server: run " + a.run + " " +
                                          std::string(store::EndingName((*now)->ending)));
          return 0;
        }
        runs.erase(it->first);
        it = tracked.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

bool IsCommand(std::string_view word) {
  return word == "list" || word == "show" || word == "follow";
}

int Main(const std::vector<std::string>& args) {
  Args a;
  a.command = args[0];
  struct Flag {
    std::string_view name;
    std::string* value;
  };
  const Flag flags[] = {{"db", &a.db},       {"cert", &a.cert},   {"since", &a.since},
                        {"until", &a.until}, {"ended", &a.ended}, {"limit", &a.limit}};
  for (size_t i = 1; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (!a.run.empty()) return usageError("unexpected argument: " + std::string(arg));
      a.run = arg;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name == "h" || name == "help") {
      fputs(kFollowUsage, stdout);
      return 0;
    }
    if (name == "json") {
      a.json = true;
      continue;
    }
    std::string_view key = name.substr(0, name.find('='));
    const Flag* flag = nullptr;
    for (const Flag& f : flags)
      if (f.name == key) flag = &f;
    if (flag == nullptr) return usageError("unknown option: -" + std::string(key));
    if (size_t eq = name.find('='); eq != std::string_view::npos)
      *flag->value = name.substr(eq + 1);
    else if (i + 1 < args.size())
      *flag->value = args[++i];
    else
      return usageError("option -" + std::string(key) + " needs a value");
  }
  bool wantsRun = a.command == "show";
  if (a.command == "list" && !a.run.empty()) return usageError("unexpected argument: " + a.run);
  if (wantsRun && a.run.empty()) return usageError("show needs a run number");
  if (a.command == "follow" && !a.run.empty() && !a.cert.empty())
    return usageError("follow takes -cert or a run, not both");
  if (a.command != "list" && (!a.since.empty() || !a.until.empty() || !a.ended.empty() || !a.limit.empty()))
    return usageError("-since, -until, -ended and -limit go with list");
  // Reading never creates a store: a mistyped path is an error.
  bool postgres = a.db.rfind("postgres://", 0) == 0 || a.db.rfind("postgresql://", 0) == 0;
  if (!postgres && access(a.db.c_str(), F_OK) != 0) return fail(sys::ErrnoError("open " + a.db, errno).message());
  auto st = store::Open(a.db);
  if (!st.ok()) return fail(st.error().message());
  if (a.command == "list") return list(**st, a);
  if (a.command == "show") return show(**st, a);
  return follow(**st, a);
}

}  // namespace query
