// Random protocol bytes for the tests that hold the codec against other
// implementations: texts, numbers and response bodies that are often valid
// and often subtly not.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace rpc::wiretest {

using Random = std::mt19937_64;

// Text of random length: mostly ASCII with quotes, some UTF-8, and, unless
// `valid`, now and then bytes that break UTF-8.
inline std::string RandomText(Random& rng, bool valid) {
  static const std::string pieces[] = {"a",
                                       "Z",
                                       " ",
                                       "'",
                                       "\"",
                                       "\\",
                                       "\t",
                                       std::string(1, '\0'),
                                       "\x7f",
                                       "\xc3\xa9",
                                       "\xc2\x85",
                                       "\xe2\x82\xac",
                                       "\xf0\x9f\x98\x80"};
  static const std::string broken[] = {"\xe9", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xff", "\x80"};
  std::string s;
  const size_t n = rng() % 4 == 0 ? rng() % 400 : rng() % 24;
  for (size_t i = 0; i < n; ++i) {
    if (!valid && rng() % 16 == 0)
      s += broken[rng() % std::size(broken)];
    else
      s += pieces[rng() % std::size(pieces)];
  }
  return s;
}

// Zero, small, timestamp-like or anything up to 2^64-1.
inline uint64_t RandomNumber(Random& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 200;
    case 2: return 1600000000 + rng() % 200000000;
    default: return rng() >> (rng() % 64);
  }
}

// A varint, made `pad` bytes longer than it needs to be.
inline void AppendVarint(std::string* out, uint64_t v, size_t pad) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  if (pad == 0) {
    out->push_back(static_cast<char>(v));
    return;
  }
  out->push_back(static_cast<char>(v | 0x80));
  for (size_t i = 1; i < pad; ++i) out->push_back('\x80');
  out->push_back('\0');
}

// A few fields: the two defined numbers and others (0 and the largest
// included), every wire type (varint and fixed64 twice as often, now and
// then 6 or 7), padded tags and values, lengths one too long, groups that do
// not always close or close with another number.
inline void AppendRandomFields(Random& rng, std::string* out, int depth) {
  const int n = static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) {
    static const uint32_t numbers[] = {1, 1, 2, 2, 3, 4, 15, 16, 2047, 536870911, 0};
    const uint32_t number = numbers[rng() % std::size(numbers)];
    uint32_t type = static_cast<uint32_t>(rng() % 9);
    if (type == 8)
      type = static_cast<uint32_t>(6 + rng() % 2);
    else if (type > 5)
      type -= 6;
    const size_t pad = rng() % 8 == 0 ? rng() % 7 : 0;
    AppendVarint(out, uint64_t{number} << 3 | type, rng() % 16 == 0 ? 1 : 0);
    switch (type) {
      case 0: AppendVarint(out, RandomNumber(rng) * (rng() % 4 == 0 ? UINT64_MAX : 1), pad); break;
      case 1:
        for (int k = 0; k < 8; ++k) out->push_back(static_cast<char>(rng()));
        break;
      case 5:
        for (int k = 0; k < 4; ++k) out->push_back(static_cast<char>(rng()));
        break;
      case 2: {
        const std::string s =
            rng() % 3 == 0 ? std::string(rng() % 6, static_cast<char>(rng())) : RandomText(rng, rng() % 3 != 0);
        AppendVarint(out, s.size() + (rng() % 20 == 0 ? 1 : 0), pad % 4);
        out->append(s);
        break;
      }
      case 3:
        if (depth < 3) AppendRandomFields(rng, out, depth + 1);
        if (rng() % 10 != 0) AppendVarint(out, uint64_t{rng() % 10 == 0 ? number + 1 : number} << 3 | 4, 0);
        break;
      default: break;  // 4, 6, 7: the tag alone
    }
  }
}

// Random fields, now and then with a byte changed, cut off or added; or
// plain random bytes.
inline std::string RandomBody(Random& rng) {
  std::string body;
  if (rng() % 8 == 0) {
    body.resize(rng() % 24);
    for (char& c : body) c = static_cast<char>(rng());
    return body;
  }
  AppendRandomFields(rng, &body, 0);
  if (!body.empty() && rng() % 6 == 0) {
    switch (rng() % 3) {
      case 0: body[rng() % body.size()] = static_cast<char>(rng()); break;
      case 1: body.resize(rng() % body.size()); break;
      default: body.push_back(static_cast<char>(rng())); break;
    }
  }
  return body;
}

}  // namespace rpc::wiretest
