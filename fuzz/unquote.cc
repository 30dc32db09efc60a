/*
 * Parses quoted text strictly, giving back the bytes it stands for or nothing at the first thing
 * that does not fit. Unquote strips the outer quotes and walks the inside once, copying plain
 * bytes and decoding escapes through hexAt and Utf8. Plain bytes are not checked for control
 * characters or valid UTF-8.
 */
#include "fuzz/unquote.h"

namespace fuzz {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at s[i].
std::optional<char32_t> hexAt(std::string_view s, size_t i, size_t digits) {
  // The subtraction is unsigned, so i must not be past the end of s; Unquote keeps to that.
  if (s.size() - i < digits) return std::nullopt;
  char32_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<char32_t>(h);
  }
  return v;
}

}  // namespace

// U+20AC, for example, takes the three-byte branch and gives e2 82 ac.
std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out;
}

std::optional<std::string> Unquote(std::string_view quoted) {
  // The size test is needed because a lone quote is both front and back.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i++];
    if (c == '"') return std::nullopt;  // a bare quote ends the string early
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // The inside ends in an unpaired backslash, so the closing quote was itself escaped.
    if (i == s.size()) return std::nullopt;
    const char e = s[i++];
    size_t digits = 0;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    const std::optional<char32_t> v = hexAt(s, i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (digits == 2) {
      out.push_back(static_cast<char>(*v));
    } else {
      // Utf8 checks no range, so surrogates and values past U+10FFFF must be refused here.
      if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) return std::nullopt;
      out += Utf8(*v);
    }
  }
  return out;
}

}  // namespace fuzz
