#include "rpc/echo.h"

#include "text/printable.h"
#include "text/utf8.h"

namespace rpc {

namespace {
constexpr std::string_view kPrefix = "echo '";
constexpr std::string_view kAnsiPrefix = "echo $'";
// How EchoCommand writes a single quote of the line: close the quoted word,
// an escaped quote, open it again.
constexpr std::string_view kQuote = "'\\''";
constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The body of an ANSI-C quoted word read back: the escapes the form uses,
// \xNN with two lower-case digits, \\ and \'; everything else as it stands.
// Whether the escaping is the one AnsiCEchoCommand chooses is left to the
// caller, which compares.
std::optional<std::string> unescapeAnsiC(std::string_view body) {
  std::string line;
  line.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '\'') return std::nullopt;
    if (c != '\\') {
      line.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    if (e == '\\' || e == '\'') {
      line.push_back(e);
      i += 2;
      continue;
    }
    if (e != 'x' || i + 4 > body.size()) return std::nullopt;
    const int hi = hexValue(body[i + 2]), lo = hexValue(body[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    line.push_back(static_cast<char>(hi << 4 | lo));
    i += 4;
  }
  return line;
}

}  // namespace

std::string EchoCommand(std::string_view line) {
  if (!text::ValidUtf8(line)) return AnsiCEchoCommand(line);
  std::string out;
  out.reserve(line.size() + 8);
  out.append(kPrefix);
  for (char c : line) {
    if (c == '\'')
      out.append(kQuote);
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string AnsiCEchoCommand(std::string_view line) {
  std::string out;
  out.reserve(line.size() * 2 + 8);
  out.append(kAnsiPrefix);
  auto escapeByte = [&out](char b) {
    const auto u = static_cast<unsigned char>(b);
    out.append("\\x");
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0xf]);
  };
  for (size_t i = 0; i < line.size();) {
    char32_t c = 0;
    const size_t n = text::DecodeUtf8(line, i, &c);
    if (n == 0) {
      escapeByte(line[i++]);
    } else if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (text::IsPrintable(c)) {
      out.append(line.substr(i, n));
      i += n;
    } else {
      // Controls and the like would be raw bytes on the wire and on a
      // terminal that shows the line; escaped, the form stays one plain line.
      for (size_t k = 0; k < n; ++k) escapeByte(line[i + k]);
      i += n;
    }
  }
  out.push_back('\'');
  return out;
}

namespace {

// The plain form's body read back into *line: every quote in it must be the
// start of the four-byte escape, since nothing else can carry one. Copied by
// spans between quotes.
bool unquotePlain(std::string_view body, std::string* line) {
  line->clear();
  line->reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    const size_t quote = body.find('\'', i);
    if (quote == std::string_view::npos) {
      line->append(body.substr(i));
      break;
    }
    line->append(body.substr(i, quote - i));
    if (body.substr(quote, kQuote.size()) != kQuote) return false;
    line->push_back('\'');
    i = quote + kQuote.size();
  }
  return true;
}

// Either form; `utf8` says the text is known to be valid UTF-8.
bool parseEcho(std::string_view text, bool utf8, std::string* line) {
  if (text.substr(0, kAnsiPrefix.size()) == kAnsiPrefix) {
    if (text.size() < kAnsiPrefix.size() + 1 || text.back() != '\'') return false;
    std::optional<std::string> ansi =
        unescapeAnsiC(text.substr(kAnsiPrefix.size(), text.size() - kAnsiPrefix.size() - 1));
    // Only the one form the client makes of that line: a line of valid UTF-8
    // travels in the plain form, and each byte is escaped in exactly one way.
    if (!ansi || text::ValidUtf8(*ansi) || AnsiCEchoCommand(*ansi) != text) return false;
    *line = std::move(*ansi);
    return true;
  }
  if (text.size() < kPrefix.size() + 1 || text.substr(0, kPrefix.size()) != kPrefix || text.back() != '\'')
    return false;
  if (!unquotePlain(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), line)) return false;
  // A line that is not UTF-8 travels in the other form (and the wire could
  // not have carried this one). The prefix, the escapes and the closing
  // quote are ASCII, so the line is valid exactly when the text is.
  return utf8 || text::ValidUtf8(*line);
}

}  // namespace

std::optional<std::string> ParseEchoCommand(std::string_view text) {
  std::string line;
  if (!parseEcho(text, false, &line)) return std::nullopt;
  return line;
}

bool ParseEchoCommandOfUtf8(std::string_view text, std::string* line) { return parseEcho(text, true, line); }

}  // namespace rpc
