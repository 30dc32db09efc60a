/*
 * Carries out the list, show, follow, prune, search and jobs commands from their command-line
 * words. Main parses the options into one query::Request, refuses combinations the command does
 * not take, opens the store and passes both to the matching query function, whose result becomes
 * the return value. The jobs command branches off early, since it has its own checks and can also
 * change the rule of one job. Usage errors and bad values return 2, and a store that cannot be
 * opened returns 1.
 */
#include "cmd/server/subcommands.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "cmd/server/store_spec.h"
#include "config/duration.h"
#include "config/flags.h"
#include "config/when.h"
#include "diag/diag.h"
#include "query/commands.h"
#include "store/store.h"
#include "sys/syserr.h"
#include "text/quote.h"

namespace subcommands {

namespace {

// Shared by all six commands, despite the name: a request for help prints it on standard output,
// usageError on descriptor 2. Nothing ties it to the code, so a new or changed option has to be
// altered here, in Main's flag set and in kTakes.
constexpr char kFollowUsage[] =
    "Usage: morvix-server list [-db PATH|URL] [-cert NAME] [-grep TEXT] [-since WHEN] [-until WHEN]\n"
    "                          [-ended running|answered|cancelled|broken|interrupted|detached] [-failed]\n"
    "                          [-limit N] [-json] [-local]\n"
    "       morvix-server show [-db PATH|URL] [-grep TEXT] [-since WHEN] [-until WHEN]\n"
    "                          [-tail N | -limit N] [-json | -o cat] [-local] RUN\n"
    "       morvix-server follow [-db PATH|URL] [-grep TEXT] [-since WHEN] [-until WHEN]\n"
    "                          [-tail N] [-json] [-local] [-cert NAME | RUN]\n"
    "       morvix-server prune [-db PATH|URL] -retain DURATION\n"
    "       morvix-server search [-db PATH|URL] [-cert NAME] [-since WHEN] [-until WHEN]\n"
    "                          [-limit N] [-json] [-local] TEXT\n"
    "       morvix-server jobs [-db PATH|URL] [-state failed|late|running|ok|gone] [-cert NAME]\n"
    "                          [-grep TEXT] [-limit N] [-json] [-local]\n"
    "       morvix-server jobs [-db PATH|URL] -mute | -unmute | -period DURATION|auto CERTNAME JOB\n"
    "\n"
    "  list     runs, newest first\n"
    "  show     one run and its lines\n"
    "  follow   lines as they arrive: of one run until it ends, or of every run of\n"
    "           one certname (or of every machine) until interrupted; a line\n"
    "           \"=== run N CERTNAME started ...\" and \"... ended HOW ...\" marks\n"
    "           each run's start and end\n"
    "  prune    delete the runs that ended longer ago than -retain, now\n"
    "  search   the lines holding TEXT (as -grep takes it) of every run, newest\n"
    "           runs first, as \"CERTNAME RUN LINE TIME TEXT\"\n"
    "  jobs     what each machine runs again and again (a job: its certname and\n"
    "           its -job name, else its command), failed and late first: its\n"
    "           state, last run, start, success and failure, its period (learned\n"
    "           from its starts, or set by hand) and its last 30 outcomes, oldest\n"
    "           first and newest last (o ok, x failed). With -mute, -unmute or\n"
    "           -period: that of one job, named by its certname and job name\n"
    "\n"
    "  -db PATH|URL  the store; without it $MORVIX_DB, else the service's store as\n"
    "                /etc/default/morvix-collector names it, else\n"
    "                /var/lib/morvix-collector/morvix.db if there, else morvix.db\n"
    "  -cert NAME    only this certname (jobs: certnames holding NAME)\n"
    "  -grep TEXT    list: runs with a line holding TEXT; show, follow: only such\n"
    "                lines. Plain text, no wildcards; ASCII letters match in\n"
    "                either case, other characters only as they are\n"
    "  -since WHEN, -until WHEN\n"
    "                list: runs started in this span; show, follow: lines received\n"
    "                in it (follow stops at -until). A time as RFC 3339 (what list\n"
    "                prints: 2024-05-01T12:00:00.937Z, 2024-05-01T17:30:00+05:30),\n"
    "                a local date and time (2024-05-01 12:00, 2024-05-01), today,\n"
    "                yesterday, or a duration ago (90m, 2d)\n"
    "  -ended HOW    only runs that ended so (running: not yet)\n"
    "  -failed       only failed runs: the command exited with a status other\n"
    "                than 0 or was ended by a signal, or the stream broke, was\n"
    "                cancelled or was interrupted\n"
    "  -state STATE  jobs: only jobs in this state: failed (its last run failed),\n"
    "                late (its next start is overdue), running, ok, or gone (not\n"
    "                seen for 10 periods); -grep TEXT: jobs whose certname or\n"
    "                name holds TEXT\n"
    "  -mute, -unmute  jobs: a muted job is never late nor gone\n"
    "  -period DURATION|auto  jobs: judge the job by this period (15m, 1h, 1d)\n"
    "                instead of the one learned from its starts; auto: learned\n"
    "  -limit N      list: at most N runs (default 50); show: at most N lines\n"
    "                (default all, 1000 with -grep); search: at most N lines\n"
    "                (default 1000); jobs: at most N jobs (default 100); more\n"
    "                is said on stderr\n"
    "  -tail N       show: the last N lines; follow: of runs already going, the\n"
    "                last N lines (default 10)\n"
    "  -retain DURATION  prune: keep runs that ended less than this ago (30d, 12h)\n"
    "  -json         one JSON object per line (times in UTC)\n"
    "  -local        text times in the local time zone instead of UTC\n"
    "  -o cat        show: each line's bare text, as it came, and nothing else\n";

int usageError(const std::string& text) {
  diag::Report(text);
  diag::WriteWhole(2, kFollowUsage);
  return 2;
}

// A value the command line gave that is none: one line, without the whole
// usage text.
int badValue(const std::string& text) {
  diag::Report(text);
  return 2;
}

int fail(const std::string& text) {
  diag::Report(text);
  return 1;
}

// The store the command line names (or else the usual one), which must
// exist: reading never creates a store, so a mistyped path is an error.
sys::Result<std::unique_ptr<store::Store>> openStore(const config::FlagResult& parsed, std::string db) {
  // WasSet, not the text, decides whether -db was given, so an explicit empty -db does not fall
  // back to the usual store but fails the existence check below.
  db = ChooseStore(parsed.WasSet("db"), db);
  // A database URL names no file, so access() would fail on it; these two prefixes skip the check.
  bool postgres = db.rfind("postgres://", 0) == 0 || db.rfind("postgresql://", 0) == 0;
  if (!postgres && access(db.c_str(), F_OK) != 0) {
    // A missing path gets advice on how to name a store; another failure, such as a directory that
    // may not be searched, keeps the system's own reason.
    if (errno == ENOENT) return sys::Error("no store at " + db + " (give -db PATH or URL, or set MORVIX_DB)");
    return sys::ErrnoError("open " + db, errno);
  }
  return store::Open(db);
}

// jobs: a listing, or with -mute, -unmute or -period a rule for the job
// that CERTNAME and JOB name. The options were checked against the
// command already.
int jobs(const config::FlagResult& parsed, const std::string& db, query::Request& a, const std::string& state,
         const std::string& period, bool mute, bool unmute) {
  // Counts how many of the three were given, so that any two together, such as -mute with -unmute,
  // are refused. A count of 0 means a listing.
  int rules = (mute ? 1 : 0) + (unmute ? 1 : 0) + (parsed.WasSet("period") ? 1 : 0);
  if (rules > 1) return usageError("-mute, -unmute and -period do not go together");
  if (rules == 0) {
    if (!parsed.rest.empty()) return usageError("unexpected argument: " + parsed.rest[0]);
    if (parsed.WasSet("grep") && a.grep.empty()) return usageError("-grep needs some text");
    if (parsed.WasSet("state")) {
      a.state = store::JobStateFromName(state);
      if (!a.state) return badValue("bad value for -state (failed, late, running, ok or gone): " + text::Quote(state));
    }
    if (a.limit > 1000000) return usageError("bad value for -limit: " + std::to_string(a.limit));
    auto st = openStore(parsed, db);
    if (!st.ok()) return fail(st.error().message());
    return query::Jobs(**st, a);
  }
  // kTakes in Main lets these through for jobs because the listing needs them; a rule would not
  // use them, so they are refused here instead of being dropped silently.
  for (const char* listing : {"state", "cert", "grep", "limit", "json", "local"})
    if (parsed.WasSet(listing))
      return usageError(std::string("-") + listing + " does not go with -mute, -unmute or -period");
  if (parsed.rest.size() != 2) return usageError("-mute, -unmute and -period need a certname and a job name");
  store::JobRule rule;
  // Set only for -mute (true) or -unmute (false), so a call with -period leaves the muted field at
  // its default.
  if (mute || unmute) rule.muted = mute;
  if (parsed.WasSet("period")) {
    // The word auto becomes an optional that holds 0, not an empty one, so the test below refuses
    // only text that ParseDuration could not read.
    auto ns = period == "auto" ? std::optional<int64_t>(0) : config::ParseDuration(period);
    if (!ns)
      return badValue("bad value for -period (a duration such as 15m, 1h or 1d, or auto): " + text::Quote(period));
    rule.periodNs = *ns;
  }
  auto st = openStore(parsed, db);
  if (!st.ok()) return fail(st.error().message());
  return query::SetJobRule(**st, parsed.rest[0], parsed.rest[1], rule);
}

// Accepts a number above zero that takes up the whole text. "42" gives 42; "42x" stops before the
// end, "0" and "-3" fail the range test, and empty text or a number too large for int64_t sets ec,
// so these all give nullopt.
std::optional<int64_t> parseNumber(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

// A command added here also needs a row in kTakes, or its options go unchecked, and a branch of
// its own in Main.
bool IsCommand(std::string_view word) {
  return word == "list" || word == "show" || word == "follow" || word == "prune" || word == "search" || word == "jobs";
}

// args must not be empty, and args[0] must be a word that IsCommand accepts: neither is checked
// here, and a word that matches no branch below would end up in query::Follow.
int Main(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  std::string db, since, until, ended, output, state, period;
  bool mute = false, unmute = false;
  query::Request a;
  // kFollowUsage, written by hand, describes the options. A run number may
  // come before, between or after them.
  config::FlagSet fs;
  fs.CollectPositionals();
  fs.Text("db", &db, "", "");
  fs.Text("cert", &a.cert, "", "");
  fs.Text("since", &since, "", "");
  fs.Text("until", &until, "", "");
  fs.Text("ended", &ended, "", "");
  fs.Text("o", &output, "", "");
  fs.Text("grep", &a.grep, "", "");
  fs.Int("limit", &a.limit, 0, 1, "");
  fs.Int("tail", &a.tail, 0, 1, "");
  fs.Duration("retain", &a.retainNs, 0, "");
  fs.Switch("json", &a.json, "");
  fs.Switch("local", &a.local, "");
  fs.Switch("failed", &a.failed, "");
  fs.Text("state", &state, "", "");
  fs.Text("period", &period, "", "");
  fs.Switch("mute", &mute, "");
  fs.Switch("unmute", &unmute, "");
  config::FlagResult parsed = fs.Parse(std::span(args).subspan(1));
  switch (parsed.kind) {
    case config::FlagResult::Kind::kHelp: fputs(kFollowUsage, stdout); return 0;
    case config::FlagResult::Kind::kError:
      if (parsed.problem == config::FlagResult::Problem::kBadValue && parsed.flag == "retain")
        return usageError("bad value for -retain (a duration such as 30d or 12h expected): " + parsed.value);
      return usageError(config::OptionError(parsed));
    case config::FlagResult::Kind::kParsed: break;
  }
  // Only jobs may have two arguments, a certname and a job name, and it counts them itself.
  if (parsed.rest.size() > 1 && command != "jobs") return usageError("unexpected argument: " + parsed.rest[1]);
  if (!parsed.rest.empty()) a.run = parsed.rest[0];
  // Which options each command takes, besides -db.
  struct Takes {
    std::string_view command, options;
  };
  // Each name has a space on both sides, the first and last included, so that looking for " o "
  // finds the whole option and not the letter inside "local". An option missing from a row is
  // refused for that command even though the flag set parses it.
  constexpr Takes kTakes[] = {{"list", " cert grep since until ended failed limit json local "},
                              {"show", " grep since until tail limit json local o "},
                              {"follow", " cert grep since until tail json local "},
                              {"prune", " retain local "},
                              {"search", " cert since until limit json local "},
                              {"jobs", " state cert grep limit json local mute unmute period "}};
  for (const Takes& t : kTakes) {
    if (t.command != command) continue;
    for (const std::string& g : parsed.set)
      if (g != "db" && t.options.find(" " + g + " ") == std::string_view::npos)
        return usageError("-" + g + " does not go with " + command);
  }
  // Leaves before the checks below, which read a.run as a run number or a search text; for jobs it
  // may hold a certname.
  if (command == "jobs") return jobs(parsed, db, a, state, period, mute, unmute);
  a.grepSet = parsed.WasSet("grep");
  if (a.grepSet && a.grep.empty()) return usageError("-grep needs some text");
  if (command == "search") {
    // Its argument is the text, as -grep's value.
    if (a.run.empty()) return usageError("search needs some text");
    // kTakes has already refused -grep for search, so no text from the user is overwritten. The
    // run is cleared because this text is not a run number even when it looks like one: "search
    // 42" looks for lines holding "42".
    a.grep = a.run;
    a.grepSet = true;
    a.run.clear();
  }
  bool wantsRun = command == "show";
  if ((command == "list" || command == "prune") && !a.run.empty()) return usageError("unexpected argument: " + a.run);
  if (wantsRun && a.run.empty()) return usageError("show needs a run number");
  if (command == "follow" && !a.run.empty() && !a.cert.empty())
    return usageError("follow takes -cert or a run, not both");
  // Only show can get here with both, since no other row of kTakes has the two together. A value
  // of 0 means not given.
  if (a.tail && a.limit) return usageError("-tail and -limit do not go together");
  if (parsed.WasSet("o")) {
    if (output != "cat") return usageError("bad value for -o: " + output);
    if (a.json) return usageError("-json does not go with -o cat");
    a.cat = true;
  }
  // Without the option retainNs stays at its default of 0, and prune must not go on with that,
  // since this age decides which runs are deleted.
  if (command == "prune" && !a.retainNs) return usageError("prune needs -retain");
  // A bad time gets the forms that would do, not the whole usage text.
  struct Bound {
    const char* flag;
    const std::string& text;
    int64_t* ns;
  };
  for (const Bound& b : {Bound{"since", since, &a.sinceNs}, Bound{"until", until, &a.untilNs}}) {
    // An option that is absent or empty leaves its bound in the request untouched.
    if (b.text.empty()) continue;
    // The current time is the base for a duration ago: 90m is 5400 seconds, so the bound lies
    // 5400000000000 ns before it.
    auto t = config::ParseWhen(b.text, store::NowNs());
    if (!t) {
      diag::Report(std::string("bad time for -") + b.flag + ": " + text::Quote(b.text) + " (" + config::kWhenForms +
                   ")");
      return 2;
    }
    *b.ns = *t;
  }
  // st owns the store until Main returns; the query functions only borrow it by reference.
  auto st = openStore(parsed, db);
  if (!st.ok()) return fail(st.error().message());
  // A store that cannot be read is told before a bad -ended, -limit, -tail
  // or run number.
  if (command == "list") {
    if (!ended.empty()) {
      // An unset ending is also what a list without -ended has, so an unknown name must stop here
      // or it would pass for no filter at all.
      a.ending = store::EndingFromName(ended);
      if (!a.ending) return usageError("bad value for -ended: " + ended);
    }
    // 1000000 is still accepted and 1000001 is not; a limit that was not given is 0 and passes.
    if (a.limit > 1000000) return usageError("bad value for -limit: " + std::to_string(a.limit));
    return query::List(**st, a);
  }
  if (command == "show") {
    auto id = parseNumber(a.run);
    if (!id) return usageError("show needs a run number");
    a.runId = *id;
    return query::Show(**st, a);
  }
  if (command == "prune") return query::Prune(**st, a);
  if (command == "search") {
    if (a.limit > 1000000) return usageError("bad value for -limit: " + std::to_string(a.limit));
    return query::Search(**st, a);
  }
  // Only follow is left from here on, as each other command has returned by now.
  if (a.tail > 1000000) return usageError("bad value for -tail: " + std::to_string(a.tail));
  // A run is optional for follow: without one it goes by certname, or covers every machine when
  // that is empty too.
  if (!a.run.empty()) {
    auto id = parseNumber(a.run);
    if (!id) return usageError("bad run number: " + a.run);
    a.runId = *id;
  }
  return query::Follow(**st, a);
}

}  // namespace subcommands
