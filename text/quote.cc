/*
 * Quotes arbitrary bytes by eating the view from the front: each round decodes one character,
 * drops its bytes and appends either those bytes or an escape. Named escapes are tried first, then
 * IsPrintable, then hex forms that widen with the code point.
 */
#include "text/quote.h"

#include <cstdint>

#include "text/printable.h"
#include "text/utf8.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t n = DecodeUtf8(text, 0, &c);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    // Taken before remove_prefix moves the view on; the bytes themselves stay where they are.
    std::string_view raw = text.substr(0, n);
    text.remove_prefix(n);
    switch (c) {
      // Here continue starts the next round of the while loop, skipping IsPrintable, which would
      // let a quote through bare.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintable(c)) {
      out.append(raw);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace text
