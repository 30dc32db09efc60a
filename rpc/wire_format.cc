#include "rpc/wire_format.h"

#include <algorithm>

namespace rpc::wire {
namespace {

// A varint of at most maxBytes bytes off the front of in, bits past 64
// dropped.
bool readVarint(std::string_view& in, std::uint64_t* v, std::size_t maxBytes) {
  const std::size_t n = std::min(in.size(), maxBytes);
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    r |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      in.remove_prefix(i + 1);
      *v = r;
      return true;
    }
  }
  return false;
}

// A tag: at most 5 bytes, kept modulo 2^32 as protobuf keeps it.
bool readTag(std::string_view& in, std::uint32_t* tag) {
  std::uint64_t v;
  if (!readVarint(in, &v, 5)) return false;
  *tag = static_cast<std::uint32_t>(v);
  return true;
}

// The payload of a length-delimited field.
bool readBytes(std::string_view& in, std::string_view* bytes) {
  std::uint64_t size;
  if (!readVarint(in, &size, 5) || size >= (std::uint64_t{1} << 31) || size > in.size()) return false;
  *bytes = in.substr(0, size);
  in.remove_prefix(size);
  return true;
}

bool readFixed(std::string_view& in, std::size_t size, std::uint64_t* v) {
  if (in.size() < size) return false;
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < size; ++i) r |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(size);
  *v = r;
  return true;
}

// The value of a field that is neither a group nor its end.
bool readValue(std::string_view& in, std::uint32_t type, Field* f) {
  switch (static_cast<Type>(type)) {
    case Type::kVarint: return readVarint(in, &f->value, 10);
    case Type::kFixed64: return readFixed(in, 8, &f->value);
    case Type::kFixed32: return readFixed(in, 4, &f->value);
    case Type::kBytes: return readBytes(in, &f->bytes);
    default: return false;
  }
}

}  // namespace

bool Reader::Next(Field* f) {
  const std::string_view start = in_;
  std::uint32_t tag;
  if (!readTag(in_, &tag)) return false;
  const std::uint32_t type = tag & 7;
  *f = Field{};
  f->number = tag >> 3;
  if (f->number == 0) return false;
  if (type == static_cast<std::uint32_t>(Type::kStartGroup)) {
    if (!skipGroup(tag, &f->bytes)) return false;
  } else if (!readValue(in_, type, f)) {
    return false;  // an end tag out of place, a wire type that does not exist, or cut-off data
  }
  f->type = static_cast<Type>(type);
  f->raw = start.substr(0, start.size() - in_.size());
  return true;
}

bool Reader::skipGroup(std::uint32_t startTag, std::string_view* contents) {
  // The start tags of the groups still open, innermost last.
  std::uint32_t open[kMaxGroupDepth];
  int depth = 0;
  open[depth++] = startTag;
  const char* begin = in_.data();
  for (;;) {
    const char* here = in_.data();
    std::uint32_t tag;
    if (!readTag(in_, &tag)) return false;
    const std::uint32_t type = tag & 7;
    if (type == static_cast<std::uint32_t>(Type::kEndGroup)) {
      // Only the end tag of the innermost open group, same number, closes it.
      if (tag != open[depth - 1] + 1) return false;
      if (--depth == 0) {
        *contents = std::string_view(begin, static_cast<std::size_t>(here - begin));
        return true;
      }
      continue;
    }
    if ((tag >> 3) == 0) return false;
    if (type == static_cast<std::uint32_t>(Type::kStartGroup)) {
      if (depth == kMaxGroupDepth) return false;
      open[depth++] = tag;
      continue;
    }
    Field ignored;
    if (!readValue(in_, type, &ignored)) return false;
  }
}

}  // namespace rpc::wire
