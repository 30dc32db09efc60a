#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace text {
namespace {

constexpr int kCutOff = -1;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The one decoder: the length of the well-formed sequence at s[i] (i <
// s.size()) with its code point in *c, 0 when the bytes there are not one,
// or kCutOff when they are a well-formed beginning that the end of s cuts
// off. The allowed ranges of the second byte, after the Unicode standard's
// table, rule out overlong forms (E0, F0), surrogates (ED) and code points
// past U+10FFFF (F4); C0, C1 and F5 to FF never start a sequence.
int scan(std::string_view s, std::size_t i, char32_t* c) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  int n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 < 0xC2) {
    return 0;
  } else if (b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  const std::size_t avail = s.size() - i;
  for (int k = 1; k < n; ++k) {
    if (static_cast<std::size_t>(k) == avail) return kCutOff;
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !isContinuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  *c = cp;
  return n;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* c) {
  if (i >= s.size()) return 0;
  char32_t cp;
  int n = scan(s, i, &cp);
  if (n <= 0) return 0;
  *c = cp;
  return static_cast<std::size_t>(n);
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  char32_t ignored;
  return DecodeUtf8(s, i, &ignored);
}

namespace {

// Whether the n bytes at p (n < 16) are all ASCII, read as a few
// overlapping words rather than byte by byte: most lines are short and ASCII.
bool shortAscii(const char* p, std::size_t n) {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return ((a | b) & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  if (n == 0) return true;
  // 1 to 3 bytes: the first, the middle and the last cover them all.
  return ((static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
           static_cast<unsigned char>(p[n - 1])) &
          0x80) == 0;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* p = s.data();
  const std::size_t size = s.size();
  if (size < 16 && shortAscii(p, size)) return true;
  std::size_t i = 0;
  while (i < size) {
    // Sixteen ASCII bytes per step, then single bytes up to the first that
    // is not ASCII.
    for (; i + 16 <= size; i += 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & kHighBits) break;
    }
    while (i < size && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i == size) break;
    char32_t ignored;
    int n = scan(s, i, &ignored);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t Utf8Cut(std::string_view bytes, std::size_t limit) {
  // A sequence is at most four bytes, so one that straddles the limit starts
  // at most three bytes before it, at the first byte that is no continuation.
  for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
    const std::size_t at = limit - back;
    if (isContinuation(static_cast<unsigned char>(bytes[at]))) continue;
    char32_t ignored;
    int n = scan(bytes, at, &ignored);
    if (n == kCutOff || n > static_cast<int>(back)) return at;
    return limit;
  }
  return limit;
}

}  // namespace text
