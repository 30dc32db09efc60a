// The web view's pages, rendered on the server from the templates in
// web/templates (template.h: every value filled in is escaped). The script
// and style are files of their own under /static/, so the pages hold no
// inline script or style and the content security policy can forbid both.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/job.h"
#include "store/store.h"

namespace web {

// Text made safe for HTML content and attribute values; control characters
// shown as in the console (Printable).
std::string Html(std::string_view text);

// How the run ended, as people read it: "exit 3", "signal TERM", "ok" when
// the client told its command's outcome, else the stream's ending
// ("running", "answered", "broken", ...).
std::string Outcome(const store::Run& run);
// A query value, percent-encoded.
std::string UrlValue(std::string_view s);

// What the search form asks for, as typed.
struct Query {
  std::string cert;          // part of a certname
  std::string text;          // lines holding it (ASCII letters in either case)
  std::string since, until;  // a time (2024-05-01T12:00:00Z, 2024-05-01) or a duration ago (90m)
  bool failed = false;       // only runs that failed
  bool filters() const { return !since.empty() || !until.empty() || failed; }
  // The query string for these values ("cert=..&q=.."), `until` replaced
  // when given.
  std::string Url(std::string_view untilNow = {}) const;
};

// Machines with their latest runs, and what the form found: `hits` (lines
// holding the text), or `runs` (runs passing the filters); `more` the link
// to the next page of them, empty when there is none.
// `moreInRun`: for a run whose hits were cut short, how many more of its
// lines hold the text (counted up to kMoreCounted).
std::string MachinesPage(const std::vector<store::Machine>& machines, const Query& query,
                         const std::vector<store::Hit>& hits, const std::vector<store::Run>& runs,
                         std::string_view more, const std::map<int64_t, int64_t>& moreInRun = {});
constexpr int64_t kMoreCounted = 1000;

// What the jobs page's form asks for, as typed.
struct JobQuery {
  std::string state;  // a state's name; empty: any
  std::string cert;   // part of a certname
  std::string text;   // part of a certname or a job name
  // The query string for these values ("state=..&cert=..&text=..").
  std::string Url() const;
};

// The jobs page, the view's home: one row per job, in the order given
// (failed and late first), with its state as a word, a mark and a colour,
// its last runs linked, its period and its latest outcomes, oldest first;
// `more` when there were more jobs than shown.
std::string JobsPage(const std::vector<store::Job>& jobs, const JobQuery& query, bool more);

// A certname's runs that pass the query's filters.
std::string RunsPage(std::string_view cert, const Query& query, const std::vector<store::Run>& runs,
                     std::string_view more);

// A run's page shows at most kPageLines lines, and of each line at most
// kLineCut bytes, linking to the whole line; lines are read with
// kLineCut + 1 bytes of text, so that a cut shows.
constexpr int kPageLines = 500;
constexpr int64_t kLineCut = 4096;

// One run and a page of its lines: those before seq `before`, or the
// latest when 0, with links to the pages before and after. The latest
// page of a running run is followed live by the page's script, through
// /events/RUN from the last line shown.
std::string RunPage(const store::Run& run, const std::vector<store::Line>& lines, int64_t before = 0);

// A run's lines that hold a text (the run page's filter): `lines` are the
// first kPageLines of them after seq `after`; `more` when there are others
// past them.
struct LineSearch {
  std::string text;
  int64_t after = 0;
  bool more = false;
};
std::string FilteredRunPage(const store::Run& run, const std::vector<store::Line>& lines, const LineSearch& search);

// One line as the live view's events carry it: {"seq","time","pipe","text"},
// the text already made printable, cut as on the page (then "cut":true).
std::string LineEvent(const store::Line& line);

// The live view's last event: {"ending","outcome","failed"}.
std::string EndEvent(const store::Run& run);

}  // namespace web
