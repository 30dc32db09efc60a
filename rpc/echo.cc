#include "rpc/echo.h"

namespace rpc {

namespace {
constexpr std::string_view kPrefix = "echo '";
// How EchoCommand writes a single quote of the line: close the quoted word,
// an escaped quote, open it again.
constexpr std::string_view kQuote = "'\\''";
}  // namespace

std::string EchoCommand(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  out.append("echo '");
  for (char c : line) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::optional<std::string> ParseEchoCommand(std::string_view text) {
  if (text.size() < kPrefix.size() + 1 || text.substr(0, kPrefix.size()) != kPrefix ||
      text.back() != '\'')
    return std::nullopt;
  // Between the opening quote and the closing one, every quote must be the
  // start of the four-byte escape; nothing else can carry one.
  std::string_view body = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
  std::string line;
  line.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '\'') {
      line.push_back(body[i++]);
      continue;
    }
    if (body.substr(i, kQuote.size()) != kQuote) return std::nullopt;
    line.push_back('\'');
    i += kQuote.size();
  }
  return line;
}

}  // namespace rpc
