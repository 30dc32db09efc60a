// UTF-8 as the whole tree reads it: well-formed sequences only (no overlong
// forms, no surrogates, nothing above U+10FFFF). The wire refuses what this
// calls invalid, quoting escapes it byte by byte, and long lines are never
// cut inside what it calls a character, so all three agree.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// The length (1 to 4) of the well-formed sequence that starts at s[i], or 0
// when none starts there: a byte that cannot open one, a sequence broken or
// cut off by the end of s, or i at or past the end.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// Utf8SequenceLength, and when it is not 0 the code point in *c.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* c);

// Whether all of s is well-formed UTF-8. Runs over every shipped line, so
// plain ASCII is skipped a word at a time.
bool ValidUtf8(std::string_view s);

// Where to cut the first `limit` bytes of `bytes` (limit <= bytes.size())
// so that a multi-byte character is never split: `limit`, or the start of the
// well-formed sequence that straddles it. A sequence that is well formed as
// far as `bytes` goes counts too, since the bytes still to come may complete
// it; broken bytes are cut anywhere.
std::size_t Utf8Cut(std::string_view bytes, std::size_t limit);

}  // namespace text
