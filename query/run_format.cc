#include "query/run_format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "text/escape.h"
#include "text/rfc3339.h"
#include "rpc/echo.h"

namespace query {

std::string LineText(std::string_view cert, const store::Line& line) {
  std::string out = text::Token(cert);
  out.push_back(' ');
  out.append(text::Rfc3339(line.clientTime));
  out.push_back(' ');
  out.append(text::Token(line.pipe));
  if (!line.echoForm) {
    out.append(" (not an echo line): ");
    out.append(text::QuoteAscii(line.text));
  } else {
    out.append(": ");
    out.append(text::Printable(line.text));
  }
  return out;
}

std::string RunHeader() {
  char buf[160];
  snprintf(buf, sizeof buf, "%-8s %-24s %-9s %8s %9s %s", "RUN", "STARTED", "ENDED", "LINES",
           "SECONDS", "CERTNAME PEER");
  return buf;
}

std::string RunText(const store::Run& run) {
  std::string started = text::Rfc3339Nano(run.startNs).substr(0, 23) + "Z";
  std::string secs = "-";
  if (run.endNs) {
    char b[32];
    snprintf(b, sizeof b, "%.3f", static_cast<double>(run.endNs - run.startNs) / 1e9);
    secs = b;
  }
  char buf[160];
  snprintf(buf, sizeof buf, "%-8lld %-24s %-9s %8lld %9s ", static_cast<long long>(run.id),
           started.c_str(), std::string(store::EndingName(run.ending)).c_str(),
           static_cast<long long>(run.lines), secs.c_str());
  return buf + text::Token(run.cert) + " " + text::Token(run.peer) + (run.tls ? " tls" : "");
}

std::string LineJson(std::string_view cert, const store::Line& l) {
  return "{\"run\":" + std::to_string(l.run) + ",\"seq\":" + std::to_string(l.seq) +
         ",\"certname\":" + text::JsonString(cert) + ",\"time\":" + std::to_string(l.clientTime) +
         ",\"received\":" + text::JsonString(text::Rfc3339Nano(l.receivedNs)) + ",\"pipe\":" + text::JsonString(l.pipe) +
         ",\"text\":" + text::JsonString(l.text) + ",\"echo_form\":" + (l.echoForm ? "true" : "false") + "}";
}

std::string RunJson(const store::Run& r) {
  return "{\"id\":" + std::to_string(r.id) + ",\"certname\":" + text::JsonString(r.cert) +
         ",\"peer\":" + text::JsonString(r.peer) + ",\"tls\":" + (r.tls ? "true" : "false") +
         ",\"started\":" + text::JsonString(text::Rfc3339Nano(r.startNs)) +
         ",\"ended\":" + (r.endNs ? text::JsonString(text::Rfc3339Nano(r.endNs)) : "null") +
         ",\"ending\":" + text::JsonString(store::EndingName(r.ending)) +
         ",\"lines\":" + std::to_string(r.lines) + ",\"bytes\":" + std::to_string(r.bytes) + "}";
}

}  // namespace query
