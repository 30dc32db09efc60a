// The reading side of the collector, the work of morvix-server's
// subcommands (cmd/server reads their command lines):
//
//   list    runs, newest first, by certname, time and how they ended
//   show    one run and its lines
//   follow  lines as they arrive, of one run, one certname or every machine,
//           each run's start and end marked
//   prune   a retention pass, now
//   search  the lines holding a text, across runs
//   jobs    jobs, failed and late first; or one job muted, or its period set
//
// Text output escapes every control character; json writes one JSON object
// per line for scripts. Each returns the exit status: 0, or 1 when the store
// fails, the run does not exist or standard output is gone; what went wrong
// is one diagnostic line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/store.h"

namespace query {

// What a subcommand is asked, checked as far as its command line goes.
struct Request {
  std::string cert;  // only this certname; empty: every one
  // show, follow: the run as given and as a number (0: no run, follow
  // follows runs by certname).
  std::string run;
  int64_t runId = 0;
  std::string grep;  // lines holding this text (list: runs with such a line)
  bool grepSet = false;
  int64_t sinceNs = 0, untilNs = 0;     // 0: no bound
  std::optional<store::Ending> ending;  // list: only runs that ended so
  bool failed = false;                  // list: only failed runs
  int64_t limit = 0;                    // 0: not given; list: at most 1000000
  int64_t tail = 0;                     // 0: not given; follow: at most 1000000
  int64_t retainNs = 0;                 // prune
  bool json = false, local = false;
  bool cat = false;                      // show: each line's bare text and nothing else (-o cat)
  std::optional<store::JobState> state;  // jobs: only jobs in this state
};

int List(store::Store& st, const Request& a);
int Show(store::Store& st, const Request& a);
int Follow(store::Store& st, const Request& a);
int Prune(store::Store& st, const Request& a);
// The lines holding a.grep, of the runs that have them, newest runs first,
// each run's lines in order; at most a.limit of them (default 1000).
int Search(store::Store& st, const Request& a);
// Jobs as ListJobs orders them (failed and late first), those whose
// certname holds a.cert and whose certname or name holds a.grep, in a.state;
// at most a.limit (default 100).
int Jobs(store::Store& st, const Request& a);
// Sets `rule` on the job `name` of `cert` and says what it is now; an
// error, and 1, when there is no such job.
int SetJobRule(store::Store& st, const std::string& cert, const std::string& name, const store::JobRule& rule);

}  // namespace query
