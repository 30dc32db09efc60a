#include "web/web_pages.h"

#include "text/escape.h"
#include "text/rfc3339.h"
#include "query/run_format.h"

namespace web {

namespace {

constexpr char kHead[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\">"
    "<title>%TITLE% - morvix</title><style>"
    "body{font-family:sans-serif;margin:1em 2em;color:#222}"
    "table{border-collapse:collapse}td,th{padding:2px 8px;text-align:left;vertical-align:top}"
    "tr:nth-child(even){background:#f4f4f4}"
    "pre,td.text{font-family:monospace;white-space:pre-wrap;word-break:break-all}"
    ".stderr{color:#a00}.running{color:#070;font-weight:bold}.broken,.cancelled,.interrupted{color:#a60}"
    ".failed{color:#a00;font-weight:bold}"
    "form{margin:1em 0}"
    "</style></head><body>\n"
    "<p><a href=\"/\">machines</a></p>\n";
constexpr char kTail[] = "</body></html>\n";

std::string head(std::string_view title) {
  std::string h = kHead;
  h.replace(h.find("%TITLE%"), 7, Html(title));
  return h;
}

// A query value: percent-encoded UTF-8.
std::string UrlValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string seconds(const store::Run& r) {
  if (!r.endNs) return "";
  char b[32];
  snprintf(b, sizeof b, "%.1f s", static_cast<double>(r.endNs - r.startNs) / 1e9);
  return b;
}

// How the command ended, as the client told it: the exit status or the
// signal's name; "-" when it told nothing.
std::string status(const store::Run& r) {
  if (!r.signal.empty()) return "signal: " + Html(r.signal);
  if (r.exitStatus) return "exit " + std::to_string(*r.exitStatus);
  return "-";
}

// The command's own run time, when told.
std::string took(const store::Run& r) {
  if (!query::HasOutcome(r)) return "-";
  char b[32];
  snprintf(b, sizeof b, "%.1f s", static_cast<double>(r.durationNs) / 1e9);
  return b;
}

std::string command(const store::Run& r) {
  return query::HasOutcome(r) ? Html(text::Printable(r.command)) : "-";
}

// The columns of runRow, after run (and certname).
constexpr char kRunColumns[] =
    "<th>started</th><th>ended</th><th>status</th><th>took</th><th>command</th><th>lines</th>"
    "<th>stream</th><th>peer</th>";

std::string runRow(const store::Run& r, bool withCert) {
  std::string ending(store::EndingName(r.ending));
  std::string row = "<tr><td><a href=\"/run/" + std::to_string(r.id) + "\">" + std::to_string(r.id) + "</a></td>";
  if (withCert)
    row += "<td><a href=\"/machine?cert=" + UrlValue(r.cert) + "\">" + Html(r.cert) + "</a></td>";
  row += "<td>" + text::Rfc3339Nano(r.startNs).substr(0, 19) + "Z</td><td class=\"" + ending + "\">" + ending +
         "</td><td class=\"status" + (query::RunFailed(r) ? " failed" : "") + "\">" + status(r) + "</td><td>" +
         took(r) + "</td><td class=\"text\">" + command(r) + "</td><td>" + std::to_string(r.lines) + "</td><td>" +
         seconds(r) + "</td><td>" + Html(r.peer) + (r.tls ? " (TLS)" : "") + (r.certVerified ? " verified" : "") + "</td></tr>\n";
  return row;
}

std::string lineRow(const store::Line& l) {
  std::string text = l.echoForm ? Html(text::Printable(l.text)) : "(not an echo line) " + Html(text::QuoteAscii(l.text));
  return "<tr class=\"" + Html(l.pipe) + "\"><td>" + std::to_string(l.seq) + "</td><td>" +
         text::Rfc3339(l.clientTime) + "</td><td>" + Html(l.pipe) + "</td><td class=\"text\">" + text +
         "</td></tr>\n";
}

}  // namespace

std::string Html(std::string_view text) { return text::Html(text); }

std::string MachinesPage(const std::vector<store::Machine>& machines, std::string_view certPart,
                         std::string_view text, const std::vector<store::Hit>& hits) {
  std::string p = head("machines");
  p += "<h1>Machines</h1>\n<form action=\"/\" method=\"get\">certname <input name=\"cert\" value=\"" +
       Html(certPart) + "\"> text <input name=\"q\" value=\"" + Html(text) +
       "\"> <button type=\"submit\">search</button></form>\n";
  if (!text.empty()) {
    p += "<h2>Lines holding \"" + Html(text) + "\"</h2>\n<table id=\"hits\"><tr><th>certname</th><th>run</th>"
         "<th>#</th><th>time</th><th>pipe</th><th>line</th></tr>\n";
    for (const auto& h : hits) {
      std::string row = lineRow(h.line);
      row.insert(row.find("<td>"), "<td>" + Html(h.cert) + "</td><td><a href=\"/run/" +
                                       std::to_string(h.line.run) + "\">" + std::to_string(h.line.run) +
                                       "</a></td>");
      p += row;
    }
    p += "</table>\n";
  }
  p += std::string("<table id=\"machines\"><tr><th>latest run</th><th>certname</th>") + kRunColumns +
       "<th>runs</th></tr>\n";
  for (const auto& m : machines) {
    std::string row = runRow(m.latest, true);
    row.insert(row.size() - 6, "<td>" + std::to_string(m.runs) + "</td>");
    p += row;
  }
  p += "</table>\n";
  return p + kTail;
}

std::string RunsPage(std::string_view cert, const std::vector<store::Run>& runs) {
  std::string p = head(cert);
  p += "<h1>Runs of " + Html(cert) + "</h1>\n<table id=\"runs\"><tr><th>run</th>" + kRunColumns + "</tr>\n";
  for (const auto& r : runs) p += runRow(r, false);
  p += "</table>\n";
  return p + kTail;
}

std::string RunPage(const store::Run& run, const std::vector<store::Line>& lines) {
  std::string ending(store::EndingName(run.ending));
  std::string p = head("run " + std::to_string(run.id));
  p += "<h1>Run " + std::to_string(run.id) + " of <a href=\"/machine?cert=" + UrlValue(run.cert) + "\">" +
       Html(run.cert) + "</a></h1>\n<p>started " + text::Rfc3339Nano(run.startNs) + " from " + Html(run.peer) +
       (run.tls ? (run.certVerified ? " over TLS, certname verified" : " over TLS") : "") + "; <span id=\"state\" class=\"" + ending + "\">" + ending +
       "</span>" + (run.endNs ? " after " + seconds(run) : "") + "</p>\n";
  if (query::HasOutcome(run))
    p += "<p id=\"outcome\">command <code>" + command(run) + "</code>: <span class=\"status" +
         (query::RunFailed(run) ? " failed" : "") + "\">" + status(run) + "</span> after " + took(run) + "</p>\n";
  p += "<table id=\"lines\"><tr><th>#</th><th>time</th><th>pipe</th><th>line</th></tr>\n";
  int64_t last = 0;
  for (const auto& l : lines) {
    p += lineRow(l);
    last = l.seq;
  }
  p += "</table>\n";
  if (run.ending == store::Ending::kRunning) {
    // The live view: new lines arrive as server-sent events and are added
    // as text, never as markup.
    p += "<script>\n"
         "const table = document.getElementById('lines');\n"
         "const state = document.getElementById('state');\n"
         "const events = new EventSource('/events/" +
         std::to_string(run.id) + "?after=" + std::to_string(last) +
         "');\n"
         "events.addEventListener('line', e => {\n"
         "  const l = JSON.parse(e.data);\n"
         "  const tr = table.insertRow();\n"
         "  tr.className = l.pipe;\n"
         "  for (const v of [l.seq, l.time, l.pipe, l.text]) tr.insertCell().textContent = v;\n"
         "  tr.cells[3].className = 'text';\n"
         "});\n"
         "events.addEventListener('end', e => {\n"
         "  state.textContent = e.data; state.className = e.data; events.close();\n"
         "});\n"
         "</script>\n";
  }
  return p + kTail;
}

std::string LineEvent(const store::Line& l) {
  std::string text = l.echoForm ? text::Printable(l.text) : "(not an echo line) " + text::QuoteAscii(l.text);
  return "{\"seq\":" + std::to_string(l.seq) + ",\"time\":" + text::JsonString(text::Rfc3339(l.clientTime)) +
         ",\"pipe\":" + text::JsonString(text::Printable(l.pipe)) + ",\"text\":" + text::JsonString(text) + "}";
}

}  // namespace web
