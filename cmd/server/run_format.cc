/*
 * Turns stored runs and lines into aligned text columns or single JSON objects, none with a
 * trailing newline. The text side builds on Token, Quote and Printable from record.h, the JSON
 * side on JsonString, and both pass nanosecond times through Rfc3339Nano. The functions share no
 * state and leave the output to their caller.
 */
#include "cmd/server/run_format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cmd/server/record.h"
#include "rpc/echo.h"

namespace server {

std::string Rfc3339Nano(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder; borrowing
  // one second makes it positive. For ns = -1, secs 0 and frac -1 become -1 and 999999999, printed
  // as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    secs -= 1;
    frac += 1000000000;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%09ldZ", frac);
  return buf;
}

std::string LineText(std::string_view cert, const store::Line& line) {
  std::string out = Token(cert);
  out.push_back(' ');
  out.append(Rfc3339(line.clientTime));
  out.push_back(' ');
  out.append(Token(line.pipe));
  if (!line.echoForm) {
    out.append(" (not an echo line): ");
    out.append(Quote(line.text));
  } else {
    out.append(": ");
    out.append(Printable(line.text));
  }
  return out;
}

std::string RunHeader() {
  char buf[160];
  // The widths must match those in RunText, or the names drift off their columns.
  snprintf(buf, sizeof buf, "%-8s %-24s %-9s %8s %9s %s", "RUN", "STARTED", "ENDED", "LINES",
           "SECONDS", "CERTNAME PEER");
  return buf;
}

std::string RunText(const store::Run& run) {
  // The first 23 characters end after the milliseconds: 12:00:00.123456789Z is cut to 12:00:00.123
  // and the Z put back, which fills the 24-wide column.
  std::string started = Rfc3339Nano(run.startNs).substr(0, 23) + "Z";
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
  // Appended outside buf, because certname and peer have no fixed length and could be cut off
  // there.
  return buf + Token(run.cert) + " " + Token(run.peer) + (run.tls ? " tls" : "");
}

std::string JsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto u = [&](unsigned v) {
    out.append("\\u00");
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    if (c < 0x20) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: u(c);
      }
      i++;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    // Multi-byte: copied when it is valid UTF-8 (Printable checks the
    // same), else the byte alone as a character.
    std::string_view rest = s.substr(i);
    // Four bytes hold the longest UTF-8 character. Printable turns a bad first byte into \xNN, so
    // a probe starting with \x marks c as invalid; a backslash in the text itself cannot confuse
    // this, because c is at least 0x80 here.
    std::string probe = Printable(rest.substr(0, std::min<size_t>(4, rest.size())));
    // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0 means 4.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    bool valid = n <= rest.size() && probe.rfind("\\x", 0) != 0;
    if (valid) {
      out.append(rest.substr(0, n));
      i += n;
    } else {
      u(c);
      i++;
    }
  }
  out.push_back('"');
  return out;
}

std::string LineJson(std::string_view cert, const store::Line& l) {
  return "{\"run\":" + std::to_string(l.run) + ",\"seq\":" + std::to_string(l.seq) +
         ",\"certname\":" + JsonString(cert) + ",\"time\":" + std::to_string(l.clientTime) +
         ",\"received\":" + JsonString(Rfc3339Nano(l.receivedNs)) + ",\"pipe\":" + JsonString(l.pipe) +
         ",\"text\":" + JsonString(l.text) + ",\"echo_form\":" + (l.echoForm ? "true" : "false") + "}";
}

std::string RunJson(const store::Run& r) {
  return "{\"id\":" + std::to_string(r.id) + ",\"certname\":" + JsonString(r.cert) +
         ",\"peer\":" + JsonString(r.peer) + ",\"tls\":" + (r.tls ? "true" : "false") +
         ",\"started\":" + JsonString(Rfc3339Nano(r.startNs)) +
         ",\"ended\":" + (r.endNs ? JsonString(Rfc3339Nano(r.endNs)) : "null") +
         ",\"ending\":" + JsonString(store::EndingName(r.ending)) +
         ",\"lines\":" + std::to_string(r.lines) + ",\"bytes\":" + std::to_string(r.bytes) + "}";
}

}  // namespace server
