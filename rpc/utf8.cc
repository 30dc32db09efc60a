#include "rpc/utf8.h"

#include "rpc/utf8_decode.h"

namespace rpc {

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII runs are the common case of command output.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  // Well-formed sequences after the Unicode standard's table: the ranges of
  // the second byte rule out overlong forms, surrogates and code points past
  // U+10FFFF.
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80 && at(k) <= 0xFF; };
  unsigned b1 = at(i + 1);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace rpc
