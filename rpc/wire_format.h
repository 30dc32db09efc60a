// The protobuf wire format as far as the log messages need it: varints and
// tags to write, and a bounds-checked reader for whatever a peer sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc::wire {

enum class Type : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,  // length-delimited
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Groups nest at most this deep, as deep as protobuf follows them by
// default; deeper input is refused.
constexpr int kMaxGroupDepth = 100;

constexpr std::uint8_t Tag(std::uint32_t number, Type type) {
  // Only for the small field numbers of the schema: one tag byte.
  return static_cast<std::uint8_t>(number << 3 | static_cast<std::uint32_t>(type));
}

// The bytes a varint of v takes: 1 to 10.
inline std::size_t VarintSize(std::uint64_t v) { return static_cast<std::size_t>(64 - __builtin_clzll(v | 1) + 6) / 7; }

// Writes v as a varint at p, which has VarintSize(v) bytes of room; returns
// the end of what it wrote.
inline char* WriteVarint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Appends one field of the small field numbers Tag takes: a varint, or
// length-delimited bytes.
inline void AppendVarintField(std::string* out, std::uint32_t number, std::uint64_t v) {
  char buf[11];
  buf[0] = static_cast<char>(Tag(number, Type::kVarint));
  char* end = WriteVarint(buf + 1, v);
  out->append(buf, static_cast<std::size_t>(end - buf));
}

inline void AppendBytesField(std::string* out, std::uint32_t number, std::string_view s) {
  char buf[11];
  buf[0] = static_cast<char>(Tag(number, Type::kBytes));
  char* end = WriteVarint(buf + 1, s.size());
  out->append(buf, static_cast<std::size_t>(end - buf));
  out->append(s);
}

// One field as read. `value` holds a varint or fixed-size value, `bytes` the
// payload of a length-delimited field or the fields inside a group (between
// its start and end tags), `raw` the whole field as it arrived.
struct Field {
  std::uint32_t number = 0;
  Type type = Type::kVarint;
  std::uint64_t value = 0;
  std::string_view bytes;
  std::string_view raw;
};

// Reads fields one after another from bytes it does not own. Every length is
// checked against what is left, so no input makes it read out of bounds or
// overflow; a group is matched with its end tag without recursion.
//
// What it accepts is what protobuf's parser accepts: tags of at most 5
// bytes, varints of at most 10 (bits past 64 dropped), lengths of at most 5
// bytes and below 2^31. It refuses field number 0, wire types 6 and 7, an end
// tag that closes no group, a group that does not end (or ends with another
// field's tag, or nests deeper than kMaxGroupDepth), and anything cut off.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool AtEnd() const { return in_.empty(); }

  // The next field into *f, or false when the bytes are malformed; the
  // reader is then of no further use.
  bool Next(Field* f);

 private:
  bool skipGroup(std::uint32_t startTag, std::string_view* contents);

  std::string_view in_;
};

}  // namespace rpc::wire
