/*
 * Formats one log record as a single line of text: cert, UTC time, pipe and the line itself.
 * FormatRecord joins the parts, and the strings it is given go through an escaping helper first.
 * Token and Quote let out nothing but ASCII, while Printable keeps valid UTF-8 and escapes
 * controls and broken bytes. As all of them escape newlines, a record can't spill over into a
 * second line.
 */
#include "cmd/server/record.h"

#include <ctime>

#include "rpc/echo.h"

namespace server {

namespace {

bool PlainToken(std::string_view s) {
  // An empty string is not plain, so Token shows it as "" and the field stays visible.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  out.append(prefix);
  for (int d = digits - 1; d >= 0; d--) out.push_back(kHex[(v >> (4 * d)) & 15]);
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte at once, so `s` must not be empty; Printable's loop condition sees to
  // that.
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t i = 1; i < n; i++)
    if ((b(i) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

}  // namespace

std::string Token(std::string_view s) { return PlainToken(s) ? std::string(s) : Quote(s); }

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    size_t n = Utf8Length(text);
    if (n == 0) {
      AppendHex(out, "\\x", c, 2);
      // Skips just the bad byte, so decoding starts again at the next one.
      n = 1;
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      AppendHex(out, "\\x", c, 2);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      AppendHex(out, "\\u", static_cast<unsigned char>(text[1]), 4);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// Works on bytes, not characters, so the UTF-8 pair C3 A9 comes out as \xc3\xa9.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Rfc3339(uint64_t unixSeconds) {
  constexpr uint64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  // Later years have five digits, so such a time is shown as its raw number after "@".
  if (unixSeconds > kLast) return "@" + std::to_string(unixSeconds);
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatRecord(std::string_view cert, uint64_t timestamp, std::string_view pipe,
                         std::string_view wrapped) {
  std::string out = Token(cert);
  out.push_back(' ');
  out.append(Rfc3339(timestamp));
  out.push_back(' ');
  out.append(Token(pipe));
  auto line = rpc::ParseEchoCommand(wrapped);
  if (!line) {
    out.append(" (not an echo line): ");
    out.append(Quote(wrapped));
  } else {
    out.append(": ");
    out.append(Printable(*line));
  }
  out.push_back('\n');
  return out;
}

}  // namespace server
