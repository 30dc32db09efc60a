#include "cmd/server/record.h"

#include <ctime>

#include "rpc/echo.h"

namespace server {

namespace {

bool PlainToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Token(std::string_view s) { return PlainToken(s) ? std::string(s) : Quote(s); }

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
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
  } else if (line->find('\n') != std::string::npos) {
    // The client splits on newlines, so this came from some other sender;
    // written as it is it would pose as further records.
    out.append(" (quoted): ");
    out.append(Quote(*line));
  } else {
    out.append(": ");
    out.append(*line);
  }
  out.push_back('\n');
  return out;
}

}  // namespace server
