// text/ on any bytes: the UTF-8 decoder against a plain byte-by-byte reading
// of the encoding's table, the cut that never splits a character, and the
// quoting, which must always give one valid line from which the bytes come
// back exactly; and the echo form lines travel in, both ways.
#include "text/quote.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/unquote.h"
#include "rpc/echo.h"
#include "text/printable.h"
#include "text/utf8.h"

namespace {

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The well-formed sequence that starts at s[i], read the slow way: first
// byte, then the allowed range of each following byte.
size_t referenceLength(std::string_view s, size_t i) {
  auto in = [&](size_t k, int lo, int hi) {
    if (i + k >= s.size()) return false;
    const int b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (i >= s.size()) return 0;
  const int c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
  int lo = 0x80, hi = 0xbf;
  size_t n = 0;
  if (c == 0xe0)
    lo = 0xa0, n = 3;
  else if (c == 0xed)
    hi = 0x9f, n = 3;
  else if (c >= 0xe1 && c <= 0xef)
    n = 3;
  else if (c == 0xf0)
    lo = 0x90, n = 4;
  else if (c == 0xf4)
    hi = 0x8f, n = 4;
  else if (c >= 0xf1 && c <= 0xf3)
    n = 4;
  else
    return 0;
  if (!in(1, lo, hi)) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!in(k, 0x80, 0xbf)) return 0;
  }
  return n;
}

void checkDecoder(std::string_view in) {
  bool valid = true;
  for (size_t i = 0; i < in.size();) {
    char32_t c = 0;
    const size_t n = text::DecodeUtf8(in, i, &c);
    FUZZ_CHECK(n == referenceLength(in, i));
    FUZZ_CHECK(text::Utf8SequenceLength(in, i) == n);
    if (n == 0) {
      valid = false;
      ++i;
      continue;
    }
    FUZZ_CHECK(fuzz::Utf8(c) == in.substr(i, n));
    i += n;
  }
  FUZZ_CHECK(text::ValidUtf8(in) == valid);
  FUZZ_CHECK(text::Utf8SequenceLength(in, in.size()) == 0);

  for (size_t limit = 0; limit <= in.size(); ++limit) {
    const size_t cut = text::Utf8Cut(in, limit);
    FUZZ_CHECK(cut <= limit && limit - cut <= 3);
    if (!valid) continue;
    // In valid text: the last character boundary at or before the limit.
    FUZZ_CHECK(cut == in.size() || !isContinuation(static_cast<unsigned char>(in[cut])));
    for (size_t k = cut + 1; k <= limit; ++k) {
      FUZZ_CHECK(k < in.size() && isContinuation(static_cast<unsigned char>(in[k])));
    }
    FUZZ_CHECK(text::ValidUtf8(in.substr(0, cut)) && text::ValidUtf8(in.substr(cut)));
  }
}

// Every escape in the quoted text stands for something that could not be
// shown as it is.
void checkEscapesNeeded(std::string_view q) {
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') continue;
    const char e = q[++i];
    if (e != 'u' && e != 'U' && e != 'x') continue;
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
    const char32_t v = static_cast<char32_t>(std::stoul(std::string(q.substr(i + 1, digits)), nullptr, 16));
    if (e == 'x') {
      FUZZ_CHECK(v < 0x20 || v >= 0x7f);
    } else {
      FUZZ_CHECK(v >= 0x80 && !text::IsPrintable(v));
    }
    i += digits;
  }
}

void checkQuote(std::string_view in) {
  const std::string q = text::Quote(in);
  FUZZ_CHECK(text::ValidUtf8(q));
  for (size_t i = 0; i < q.size();) {
    char32_t c = 0;
    const size_t n = text::DecodeUtf8(q, i, &c);
    FUZZ_CHECK(n > 0 && c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(c < 0x80 || text::IsPrintable(c));
    i += n;
  }
  const std::optional<std::string> back = fuzz::Unquote(q);
  FUZZ_CHECK(back && *back == in);
  checkEscapesNeeded(q);
}

// The echo form of any line: valid UTF-8 without a control character where
// the line needed escaping, and exactly the line when read back.
void checkEcho(std::string_view in) {
  const std::string echo = rpc::EchoCommand(in);
  FUZZ_CHECK(text::ValidUtf8(echo));
  FUZZ_CHECK(echo.starts_with(text::ValidUtf8(in) ? "echo '" : "echo $'"));
  if (!text::ValidUtf8(in)) {
    for (char c : echo) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  const std::optional<std::string> back = rpc::ParseEchoCommand(echo);
  FUZZ_CHECK(back && *back == in);
  // Whatever it accepts is exactly the form of what it returns.
  if (const std::optional<std::string> line = rpc::ParseEchoCommand(in)) FUZZ_CHECK(rpc::EchoCommand(*line) == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDecoder(in);
  checkQuote(in);
  checkEcho(in);
  return 0;
}
