/*
 * Rewrites arbitrary bytes as text for a terminal, HTML, JSON, a quoted record or a diagnostic.
 * Escape, JsonString and EscapeControls walk the input by index: DecodeUtf8 gives the length of
 * the character at i, or 0 for a broken byte, which is escaped alone so that the walk still moves
 * on. Printable and Html share Escape and differ by one flag. QuoteAscii works on single bytes
 * without decoding. Numeric escapes go through AppendHex.
 */
#include "text/escape.h"

#include "text/utf8.h"

namespace text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shifts four bits at a time, highest digit first: 0x202e with 4 digits gives 202e, and 7 with 2
// gives 07. Bits above the given digits are dropped, so the caller must pass enough of them.
void AppendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  out.append(prefix);
  for (int d = digits - 1; d >= 0; d--) out.push_back(kHex[(v >> (4 * d)) & 15]);
}

bool PlainToken(std::string_view s) {
  // Token must quote an empty string, or it would show as nothing.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Appends `s` with its controls escaped, as Printable describes; in HTML
// form the five markup characters become entities and backslashes stay, so
// that text already escaped for a terminal passes through as it reads.
void Escape(std::string& out, std::string_view s, bool html) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      AppendHex(out, "\\x", c, 2);
      n = 1;
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      AppendHex(out, "\\x", c, 2);
    } else if (n > 1 && IsHiddenControl(cp)) {
      // Four digits suffice, as the highest hidden control is U+2069.
      AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else if (!html) {
      // c is the first byte of the sequence, so it equals a backslash just when the whole
      // character is one.
      if (c == '\\') out.push_back('\\');
      out.append(s.substr(i, n));
    } else {
      switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        case '\'': out.append("&#39;"); break;
        default: out.append(s.substr(i, n));
      }
    }
    i += n;
  }
}

}  // namespace

bool IsHiddenControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string Printable(std::string_view s) {
  std::string out;
  Escape(out, s, false);
  return out;
}

std::string Html(std::string_view s) {
  std::string out;
  Escape(out, s, true);
  return out;
}

std::string QuoteAscii(std::string_view s) {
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
          AppendHex(out, "\\x", c, 2);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Token(std::string_view s) { return PlainToken(s) ? std::string(s) : QuoteAscii(s); }

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: AppendHex(out, "\\u", c, 4);
      }
      i++;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
    } else if (size_t n = DecodeUtf8(s, i, &cp)) {
      if (IsHiddenControl(cp)) {
        AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    } else {
      AppendHex(out, "\\u", 0xDC00u | c, 4);
      i++;
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const size_t n = DecodeUtf8(s, i, &c);
    if (n == 0 || c < 0x20 || c == 0x7f) {
      // Whichever test held, one byte is consumed, a broken byte or a one-byte control, so s[i] is
      // all there is to write.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
    } else if (c >= 0x80 && c <= 0x9f) {
      AppendHex(out, "\\u", static_cast<unsigned>(c), 4);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace text
