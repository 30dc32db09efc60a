/*
 * Turns store records (jobs, machines, runs, lines) into the complete HTML pages and the live
 * view's JSON events, reading nothing from the store itself. Small helpers format one value or one
 * row as Markup, page functions join the rows into a template, and the layout wraps the result
 * into the returned string. Nothing is shared between calls, so what a page shows depends on its
 * arguments and the templates. The line text, its cut and the links between pages are each
 * computed by one helper or formula, so that listings, run pages and live events agree.
 */
#include "web/web_pages.h"

#include "query/job_format.h"
#include "query/run_format.h"
#include "text/escape.h"
#include "text/rfc3339.h"
#include "text/seconds.h"
#include "web/template.h"

namespace web {

namespace {

// Joins a finished body to the layout. The title goes in as plain text while the body must already
// be Markup, so a caller builds the body with Render first.
Markup page(std::string_view title, Markup body) {
  return Render(Template("layout.html"), {{"title", title}, {"body", std::move(body)}});
}

// A state as a reader says it. The stored names (and the JSON's) stay: they
// are what filters, scripts and the class names use.
std::string_view stateWord(store::Ending e) {
  // Two endings get their own words; any other falls through to its stored name, so a new ending
  // still shows something readable without a change here.
  switch (e) {
    case store::Ending::kAnswered: return "finished";
    case store::Ending::kDetached: return "waiting for its client";
    default: return store::EndingName(e);
  }
}

// Outcome, with a state in plain words.
std::string shownOutcome(const store::Run& r) {
  // The test mirrors the last case of Outcome: with neither a signal nor an exit status, Outcome
  // would give the stored name of the ending, and the plain words take its place. A change to the
  // order in Outcome has to be followed here.
  if (r.signal.empty() && !r.exitStatus) return std::string(stateWord(r.ending));
  return Outcome(r);
}

}  // namespace

// Percent-encodes a value for a query string, byte by byte, so a character of several bytes
// becomes several escapes: a space gives %20, an ampersand %26, and é in UTF-8 gives %C3%A9.
// Letters, digits, hyphen, dot and underscore pass through; everything else is escaped, which
// keeps a value from ending its parameter early.
std::string UrlValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: with a signed char, a byte of 0x80 or more would be negative and
  // the shift below would index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A non-empty untilNow stands in for the query's own until, and the other fields stay as they are.
// The four text parameters are written even when empty; failed appears only when set.
std::string Query::Url(std::string_view untilNow) const {
  std::string u = "cert=" + UrlValue(cert) + "&q=" + UrlValue(text) + "&since=" + UrlValue(since) +
                  "&until=" + UrlValue(untilNow.empty() ? std::string_view(until) : untilNow);
  // The flag comes last and is left out when false, rather than written as 0.
  return failed ? u + "&failed=1" : u;
}

namespace {

// A time people read: UTC, or the browser's zone when they pick it (the
// script rewrites <time> elements from their datetime).
Markup timeOf(const std::string& rfc3339) { return Render("<time datetime=\"{{t}}\">{{t}}</time>", {{"t", rfc3339}}); }

// Takes nanoseconds, like the other durations and times of a run here, and asks for one decimal.
std::string tenths(int64_t ns) { return text::Seconds(ns, 1) + " s"; }

// The stream's time on the collector.
std::string seconds(const store::Run& r) { return r.endNs ? tenths(r.endNs - r.startNs) : ""; }

// The command's own time, when the client told it.
std::string took(const store::Run& r) { return r.durationNs > 0 ? tenths(r.durationNs) : ""; }

// The first 19 characters run through the seconds: 10 for the date, the T, and 8 for the time of
// day. This drops the fraction and the zone, so the Z is put back, or the browser could not tell
// that the time is UTC.
std::string started(const store::Run& r) { return text::Rfc3339Nano(r.startNs).substr(0, 19) + "Z"; }

std::string peer(const store::Run& r) { return r.peer + (r.tls ? " (TLS)" : "") + (r.certVerified ? " verified" : ""); }

// A command as listings show it: its start, when it is long, then an
// ellipsis; the run's page has it whole.
std::string listedCommand(const std::string& command) {
  // The cut is made on the raw command and the escaping follows, so an escape sequence is never
  // split. A shown part shorter than the command is the sign that something was left out, and the
  // ellipsis is added after Printable so that it is not escaped itself.
  std::string_view shown = query::CommandStart(command, query::kListedCommand);
  return text::Printable(shown) + (shown.size() < command.size() ? "\u2026" : "");
}

// Why it broke, and the lines its client lost, when there is something to
// say.
std::string stateNotes(const store::Run& r) {
  // Each part brings its own leading punctuation, since the result is appended to the state. A
  // reason "timeout" with 3 lost lines gives " (timeout); 3 lines lost"; lost lines alone give ";
  // 3 lines lost"; neither gives an empty string.
  std::string out = r.reason.empty() ? "" : " (" + r.reason + ")";
  if (r.lostLines == 0) return out;
  return out + "; " + std::to_string(r.lostLines) + (r.lostLines == 1 ? " line lost" : " lines lost");
}

// One row for the listings of runs. The certname cell is left out where the whole page is about
// one certname, and `extra` carries a further cell for a listing with one more column; the
// caller's table heading has to match both choices.
Markup runRow(const store::Run& r, bool withCert, Markup extra = {}) {
  Markup cert;
  if (withCert)
    cert = Render("<td><a href=\"/machine?cert={{url}}\">{{cert}}</a></td>",
                  {{"url", UrlValue(r.cert)}, {"cert", r.cert}});
  // The ending goes in twice: its stored name for class names, and the words for the reader.
  return Render(Template("run_row.html"), {{"id", r.id},
                                           {"certCell", cert},
                                           {"started", timeOf(started(r))},
                                           {"ending", store::EndingName(r.ending)},
                                           {"state", stateWord(r.ending)},
                                           {"failed", store::Failed(r) ? "failed" : ""},
                                           {"outcome", shownOutcome(r)},
                                           {"command", listedCommand(r.command)},
                                           {"took", took(r)},
                                           {"lines", r.lines},
                                           {"lost", r.lostLines ? " (" + std::to_string(r.lostLines) + " lost)" : ""},
                                           {"peer", peer(r)},
                                           {"extra", extra}});
}

// Whether the line's text is longer than a page shows.
bool isCut(const store::Line& l) { return static_cast<int64_t>(l.text.size()) > kLineCut; }

// The text as shown: at most kLineCut bytes, cut before a character that
// would not fit whole.
std::string lineText(const store::Line& l) {
  // The limit applies to the raw bytes, so the escaped result can be longer than kLineCut.
  std::string_view t = l.text;
  if (isCut(l)) {
    // Here t[n] is the first byte to be dropped, and it exists because the text is longer than
    // kLineCut. While it is a UTF-8 continuation byte (10xxxxxx) the cut would split a character,
    // so n steps back to that character's first byte. With a limit of 100 and a three-byte
    // character at offsets 99 to 101, n goes from 100 to 99 and 99 bytes are kept.
    size_t n = static_cast<size_t>(kLineCut);
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) n--;
    // Reached when bytes 1 to kLineCut are all continuation bytes, which is not UTF-8 text.
    // Cutting at the plain limit then shows something instead of an empty line.
    if (n == 0) n = static_cast<size_t>(kLineCut);
    t = t.substr(0, n);
  }
  // A line that is not in echo form is labelled and quoted as ASCII, so a reader can tell it from
  // ordinary output.
  return l.echoForm ? text::Printable(t) : "(not an echo line) " + text::QuoteAscii(t);
}

std::string lineUrl(const store::Line& l) { return "/run/" + std::to_string(l.run) + "/line/" + std::to_string(l.seq); }

// A line's row; on its run's page it is the target of links to the line
// (#L<seq>).
// `seqHref`: where the line's number leads; none when empty.
Markup lineRow(const store::Line& l, Markup before = {}, bool anchored = false, std::string_view seqHref = {}) {
  // Stays empty for a line shown whole; otherwise it links to the address that serves the full
  // text.
  Markup cut;
  if (isCut(l))
    cut = Render(" <a class=\"cut\" href=\"{{url}}\">(cut at {{n}} bytes: the whole line)</a>",
                 {{"url", lineUrl(l)}, {"n", kLineCut}});
  // The id is written only on request, since sequence numbers repeat from run to run and a list of
  // hits from several runs would hold the same id twice. Both branches for the number are wrapped
  // in Value because a plain number and a link have different types.
  return Render(Template("line_row.html"),
                {{"anchor", anchored ? Render(" id=\"L{{seq}}\"", {{"seq", l.seq}}) : Markup()},
                 {"before", before},
                 {"seq", seqHref.empty()
                             ? Value(l.seq)
                             : Value(Render("<a href=\"{{href}}\">{{seq}}</a>", {{"href", seqHref}, {"seq", l.seq}}))},
                 {"time", timeOf(text::Rfc3339(l.clientTime))},
                 {"pipe", l.pipe},
                 {"text", lineText(l)},
                 {"cut", cut}});
}

// Links to the other pages of a run's lines.
Markup pager(const store::Run& run, const std::vector<store::Line>& lines, int64_t before) {
  // `before` is an exclusive upper bound, and 0 means the latest page. If kPageLines were 100, a
  // run of 1000 lines at before=501 would show 401 to 500, with links to before=101 (first), 401
  // (earlier), 601 (later) and the bare address (latest).
  std::vector<Markup> links;
  auto link = [&](const std::string& href, std::string_view what) {
    links.push_back(Render("<a href=\"{{href}}\">{{what}}</a>", {{"href", href}, {"what", what}}));
  };
  std::string base = "/run/" + std::to_string(run.id);
  // With no lines, 1 and 0 form an empty range, which also keeps the first and earlier links away.
  int64_t first = lines.empty() ? 1 : lines.front().seq, last = lines.empty() ? 0 : lines.back().seq;
  if (first > kPageLines + 1) link(base + "?before=" + std::to_string(kPageLines + 1), "first lines");
  if (first > 1) link(base + "?before=" + std::to_string(first), "earlier lines");
  // Offered only when a full page further on still falls short of the end; otherwise the latest
  // page covers what remains.
  if (before > 0 && last + kPageLines < run.lines)
    link(base + "?before=" + std::to_string(last + 1 + kPageLines), "later lines");
  if (before > 0) link(base, "latest lines");
  if (links.empty()) return {};
  return Render("<p class=\"pager\" id=\"pager\">lines {{first}} to {{last}} of {{n}}: {{links}}</p>",
                {{"first", first}, {"last", last}, {"n", run.lines}, {"links", Join(links)}});
}

}  // namespace

std::string Html(std::string_view text) { return text::Html(text); }

// A signal wins over an exit status, and the ending is used only when there is neither. Exit
// status 0 reads "ok", 3 reads "exit 3".
std::string Outcome(const store::Run& r) {
  if (!r.signal.empty()) return "signal " + r.signal;
  if (r.exitStatus) return *r.exitStatus == 0 ? "ok" : "exit " + std::to_string(*r.exitStatus);
  return std::string(store::EndingName(r.ending));
}

namespace {

Markup moreLink(std::string_view more) {
  if (more.empty()) return {};
  return Render("<p class=\"more\"><a id=\"more\" href=\"{{href}}\">more</a></p>", {{"href", more}});
}

}  // namespace

std::string MachinesPage(const std::vector<store::Machine>& machines, const Query& query,
                         const std::vector<store::Hit>& hits, const std::vector<store::Run>& runs,
                         std::string_view more, const std::map<int64_t, int64_t>& moreInRun) {
  // A text search takes precedence: with text, `hits` are shown and `runs` ignored; with filters
  // alone, the reverse. With neither, this stays empty and the page is the plain list of machines.
  Markup found;
  if (!query.text.empty()) {
    std::vector<Markup> rows;
    for (size_t i = 0; i < hits.size(); i++) {
      const store::Hit& h = hits[i];
      // The hit in its context: the page of its run's lines around it.
      const std::string href = "/run/" + std::to_string(h.line.run) +
                               "?before=" + std::to_string(h.line.seq + kPageLines / 2) + "#L" +
                               std::to_string(h.line.seq);
      Markup before = Render("<td>{{cert}}</td><td><a href=\"{{href}}\">{{run}}</a></td>",
                             {{"cert", h.cert}, {"href", href}, {"run", h.line.run}});
      rows.push_back(lineRow(h.line, before));
      // After a run's last hit shown: how many more it holds, not a
      // silent stop.
      auto rest = moreInRun.find(h.line.run);
      // Finds the last hit of a run by looking at the next one, so the hits of one run must be
      // adjacent; scattered hits would repeat the row.
      if (rest != moreInRun.end() && (i + 1 == hits.size() || hits[i + 1].line.run != h.line.run)) {
        // Counts from kMoreCounted up are shown as that number with a plus sign.
        const int64_t n = rest->second;
        rows.push_back(
            Render("<tr class=\"more\"><td colspan=\"6\"><a href=\"{{href}}\">{{n}} more in this "
                   "run</a></td></tr>",
                   {{"href", "/run/" + std::to_string(h.line.run) + "?grep=" + UrlValue(query.text)},
                    {"n", n >= kMoreCounted ? std::to_string(kMoreCounted) + "+" : std::to_string(n)}}));
      }
    }
    found = Render(Template("hits.html"), {{"q", query.text}, {"rows", Join(rows)}, {"more", moreLink(more)}});
  } else if (query.filters()) {
    std::vector<Markup> rows;
    for (const auto& r : runs) rows.push_back(runRow(r, true));
    found = Render(Template("found_runs.html"), {{"rows", Join(rows)}, {"more", moreLink(more)}});
  }
  std::vector<Markup> rows;
  // The machines are listed below the results of a search too, each by its latest run, with its
  // number of runs as the extra cell.
  for (const auto& m : machines) rows.push_back(runRow(m.latest, true, Render("<td>{{n}}</td>", {{"n", m.runs}})));
  // The same two tests as above, so the heading says Search exactly when results were rendered.
  // The query's values go back into the form to be refined.
  const bool searching = !query.text.empty() || query.filters();
  return page(searching ? "search" : "machines",
              Render(Template("machines.html"), {{"heading", searching ? "Search" : "Machines"},
                                                 {"cert", query.cert},
                                                 {"q", query.text},
                                                 {"since", query.since},
                                                 {"until", query.until},
                                                 {"failed", query.failed ? Render(" checked", {}) : Markup()},
                                                 {"hits", found},
                                                 {"rows", Join(rows)}}))
      .str();
}

std::string JobQuery::Url() const {
  return "state=" + UrlValue(state) + "&cert=" + UrlValue(cert) + "&text=" + UrlValue(text);
}

namespace {

// The jobs page filtered on one job: its certname and its name.
std::string jobUrl(std::string_view cert, std::string_view name) {
  // The state is left empty so that the link finds the job whatever its state has become. The
  // values follow the member order of JobQuery: state, certname, text.
  return "/?" + JobQuery{"", std::string(cert), std::string(name)}.Url();
}

// A run of a job, linked, at a time; nothing when there is none.
Markup jobRun(int64_t run, int64_t ns) {
  // Run number 0 means there was no such run, and the time is then not looked at.
  if (!run) return Render("<span class=\"none\">none</span>", {});
  return Render("<a href=\"/run/{{run}}\">{{time}}</a>",
                {{"run", run}, {"time", timeOf(text::Rfc3339Nano(ns).substr(0, 19) + "Z")}});
}

// The latest outcomes, oldest first: a shape for each (a dot for ok, a
// cross for failed) as well as a colour, each titled in words.
Markup marks(std::string_view newestFirst) {
  // The string comes newest first and is walked backwards, so the latest outcome ends up on the
  // right. An f gives a cross and any other character a dot: an f followed by two others shows
  // dot, dot, cross.
  std::vector<Markup> out;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it)
    out.push_back(*it == 'f' ? Render("<span class=\"mark bad\" title=\"failed\">\u2716</span>", {})
                             : Render("<span class=\"mark good\" title=\"ok\">\u25CF</span>", {}));
  return Join(out);
}

// A job's name as it ran, HTML-escaped (no backslash doubled), a long
// one cut as listings cut commands.
std::string jobName(const std::string& name) {
  std::string_view shown = query::CommandStart(name, query::kListedCommand);
  return std::string(shown) + (shown.size() < name.size() ? "\u2026" : "");
}

Markup jobRow(const store::Job& j) {
  std::string state(store::JobStateName(j.state));
  // The link is made from the whole name, not the shortened one shown, because a name ending in an
  // ellipsis would not match the job it came from.
  return Render(Template("job_row.html"), {{"state", state},
                                           {"certUrl", UrlValue(j.cert)},
                                           {"cert", j.cert},
                                           {"jobUrl", jobUrl(j.cert, j.name)},
                                           {"name", jobName(j.name)},
                                           {"lastRun", j.lastRun},
                                           {"started", timeOf(text::Rfc3339Nano(j.lastStartNs).substr(0, 19) + "Z")},
                                           {"lastOk", jobRun(j.lastOkRun, j.lastOkNs)},
                                           {"lastFail", jobRun(j.lastFailRun, j.lastFailNs)},
                                           {"period", query::PeriodText(j)},
                                           {"marks", marks(j.marks)}});
}

}  // namespace

std::string JobsPage(const std::vector<store::Job>& jobs, const JobQuery& query, bool more) {
  std::vector<Markup> rows;
  for (const auto& j : jobs) rows.push_back(jobRow(j));
  std::vector<Markup> states;
  // The empty value stands for no filter and is labelled "any". A state in the query that is not
  // in this list leaves every option unselected.
  for (std::string_view name : {"", "failed", "late", "running", "ok", "gone"})
    states.push_back(Render("<option value=\"{{v}}\"{{sel}}>{{name}}</option>",
                            {{"v", name},
                             {"sel", name == query.state ? Render(" selected", {}) : Markup()},
                             {"name", name.empty() ? "any" : name}}));
  // An empty list has two causes, and the note tells them apart: with no filter set there are no
  // jobs at all, otherwise none matched.
  Markup note;
  if (jobs.empty())
    note = Render(query.state.empty() && query.cert.empty() && query.text.empty()
                      ? "<p id=\"none\">No jobs yet: a job is what a machine runs again and again through "
                        "morvix-client (named with -job, or by its command).</p>"
                      : "<p id=\"none\">No job matches.</p>",
                  {});
  // Replaces the note above; the page offers no link to the rest, so narrowing the filter is the
  // way to reach it.
  if (more) note = Render("<p class=\"more\">More jobs than shown: narrow the filter.</p>", {});
  return page("jobs", Render(Template("jobs.html"), {{"states", Join(states)},
                                                     {"cert", query.cert},
                                                     {"text", query.text},
                                                     {"rows", Join(rows)},
                                                     {"note", note}}))
      .str();
}

std::string RunsPage(std::string_view cert, const Query& query, const std::vector<store::Run>& runs,
                     std::string_view more) {
  std::vector<Markup> rows;
  for (const auto& r : runs) rows.push_back(runRow(r, false));
  return page(cert, Render(Template("runs.html"), {{"cert", cert},
                                                   {"since", query.since},
                                                   {"until", query.until},
                                                   {"failed", query.failed ? Render(" checked", {}) : Markup()},
                                                   {"rows", Join(rows)},
                                                   {"more", moreLink(more)}}))
      .str();
}

namespace {
// The run's page around its rows of lines: `grep` fills the filter's box.
std::string runPage(const store::Run& run, const std::vector<Markup>& rows, int64_t last, bool live, Markup pager,
                    std::string_view grep);
}  // namespace

std::string RunPage(const store::Run& run, const std::vector<store::Line>& lines, int64_t before) {
  std::vector<Markup> rows;
  // Ends as the number of the last line shown, or 0 without lines; the page carries it so that
  // following a live run can go on from there.
  int64_t last = 0;
  for (const auto& l : lines) {
    rows.push_back(lineRow(l, {}, true));
    last = l.seq;
  }
  // Only the latest page of a run still open is followed: on an earlier page, new lines would be
  // added after lines they do not directly follow.
  bool live = store::Open(run.ending) && before == 0;
  return runPage(run, rows, last, live, pager(run, lines, before), "");
}

std::string FilteredRunPage(const store::Run& run, const std::vector<store::Line>& lines, const LineSearch& search) {
  std::vector<Markup> rows;
  int64_t last = 0;
  for (const auto& l : lines) {
    // Each line found leads to its place among the others.
    const std::string href = "/run/" + std::to_string(run.id) + "?before=" + std::to_string(l.seq + kPageLines / 2) +
                             "#L" + std::to_string(l.seq);
    // No anchors here, as the number links to the unfiltered page, where the line stands among its
    // neighbours and has its id.
    rows.push_back(lineRow(l, {}, false, href));
    last = l.seq;
  }
  const std::string base = "/run/" + std::to_string(run.id);
  std::vector<Markup> links;
  links.push_back(Render("<a href=\"{{href}}\">all lines</a>", {{"href", base}}));
  if (search.more)
    links.push_back(Render("<a id=\"more\" href=\"{{href}}\">more</a>",
                           {{"href", base + "?grep=" + UrlValue(search.text) + "&after=" + std::to_string(last)}}));
  // The count is of the matches on this page, not in the whole run, which is why the starting line
  // is named when the search went on from an earlier page.
  Markup pager = Render("<p class=\"pager\" id=\"pager\">{{n}} lines holding the text{{from}}: {{links}}</p>",
                        {{"n", static_cast<int64_t>(lines.size())},
                         {"from", search.after > 0 ? " after line " + std::to_string(search.after) : ""},
                         {"links", Join(links)}});
  // A filtered page is never live, even while the run is open, since new lines would arrive
  // without being matched against the text.
  return runPage(run, rows, last, false, pager, search.text);
}

namespace {

std::string runPage(const store::Run& run, const std::vector<Markup>& rows, int64_t last, bool live, Markup pager,
                    std::string_view grep) {
  // Optional parts bring their own leading words and are empty when unknown, so the template needs
  // no conditions: no end time, no " after"; no reported duration, no "it took". Verification of
  // the certname is mentioned only together with TLS.
  Markup body = Render(
      Template("run.html"),
      {{"id", run.id},
       {"certUrl", UrlValue(run.cert)},
       {"cert", run.cert},
       {"started", timeOf(text::Rfc3339Nano(run.startNs))},
       {"peer", run.peer},
       {"tls", run.tls ? (run.certVerified ? " over TLS, certname verified" : " over TLS") : ""},
       {"ending", store::EndingName(run.ending)},
       {"state", stateWord(run.ending)},
       {"after", run.endNs ? " after " + seconds(run) : ""},
       {"lost", stateNotes(run)},
       {"failed", store::Failed(run) ? "failed" : ""},
       {"outcome", shownOutcome(run)},
       {"command", run.command.empty() ? "-" : text::Printable(run.command)},
       {"took", run.durationNs > 0 ? "; it took " + took(run) : ""},
       {"job", run.job.empty() ? Markup()
                               : Render("<p>job: <a id=\"job\" class=\"text\" href=\"{{href}}\">{{name}}</a></p>",
                                        {{"href", jobUrl(run.cert, run.job)}, {"name", run.job}})},
       {"last", last},
       {"live", live ? "1" : "0"},
       {"grep", grep},
       {"pager", pager},
       {"rows", Join(rows)}});
  return page("run " + std::to_string(run.id), body).str();
}

}  // namespace

std::string LineEvent(const store::Line& l) {
  // Uses the same lineText as the page's rows, so a line that arrives live reads as it would after
  // a reload. The number is written bare, strings go through JsonString, and "cut" is present only
  // when true.
  return "{\"seq\":" + std::to_string(l.seq) + ",\"time\":" + text::JsonString(text::Rfc3339(l.clientTime)) +
         ",\"pipe\":" + text::JsonString(text::Printable(l.pipe)) + ",\"text\":" + text::JsonString(lineText(l)) +
         (isCut(l) ? ",\"cut\":true" : "") + "}";
}

std::string EndEvent(const store::Run& run) {
  // Outcome is used rather than shownOutcome, so without a signal or exit status the JSON holds
  // the stored name of the ending, not the words the pages show.
  return "{\"ending\":" + text::JsonString(store::EndingName(run.ending)) +
         ",\"outcome\":" + text::JsonString(Outcome(run)) + ",\"failed\":" + (store::Failed(run) ? "true" : "false") +
         "}";
}

}  // namespace web
