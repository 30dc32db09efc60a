/*
 * Builds the one-line text of a message by appending to a string the caller owns. The methods of
 * TextFields write separator and name first, then the value; Unknown walks raw wire bytes the same
 * way and recurses for groups. Whether a blank is due is remembered in the object, not read from
 * the string, so one object must write all fields of a level.
 */
#include "rpc/text_format.h"

#include <charconv>

#include "rpc/wire_format.h"
#include "text/utf8.h"

namespace rpc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string* out, unsigned char c) {
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

template <typename T>
void appendNumber(std::string* out, T v, int base = 10) {
  // Room for the longest decimal: 20 digits for UINT64_MAX, or a sign and 19 digits for INT64_MIN.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v, base).ptr;
  out->append(buf, end);
}

}  // namespace

void AppendQuotedText(std::string* out, std::string_view s) {
  out->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for ASCII below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      // A run of plain ASCII in one go.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out->append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\t': out->append("\\t"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        default: out->append("\\x"); appendHexByte(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t n = text::Utf8SequenceLength(s, i);
    // Escapes one byte and tries again at the next, so ed a0 80 becomes three escapes and valid
    // text after a bad byte is still found.
    if (n == 0) {
      out->append("\\x");
      appendHexByte(out, c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      out->append("\\u00");
      appendHexByte(out, static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

void TextFields::name(std::string_view name) {
  if (!first_) out_->push_back(' ');
  first_ = false;
  out_->append(name);
  out_->push_back(':');
}

void TextFields::Unsigned(std::string_view name, std::uint64_t v) {
  this->name(name);
  appendNumber(out_, v);
}

void TextFields::Signed(std::string_view name, std::int64_t v) {
  this->name(name);
  appendNumber(out_, v);
}

void TextFields::Quoted(std::string_view name, std::string_view s) {
  this->name(name);
  AppendQuotedText(out_, s);
}

void TextFields::Unknown(std::string_view raw) {
  wire::Reader reader(raw);
  wire::Field f;
  // A malformed field stops the loop, but what was appended before it stays.
  while (!reader.AtEnd() && reader.Next(&f)) {
    char number[12];
    auto end = std::to_chars(number, number + sizeof number, f.number).ptr;
    name(std::string_view(number, static_cast<std::size_t>(end - number)));
    switch (f.type) {
      case wire::Type::kVarint: appendNumber(out_, f.value); break;
      case wire::Type::kFixed32:
      case wire::Type::kFixed64:
        out_->append("0x");
        appendNumber(out_, f.value, 16);
        break;
      case wire::Type::kBytes: AppendQuotedText(out_, f.bytes); break;
      case wire::Type::kStartGroup: {
        // Nested no deeper than the reader allows, so the recursion is bounded.
        out_->push_back('{');
        // A new object starts without a pending blank, so the group reads 7:{1:2} and the outer
        // separator state is untouched.
        TextFields inner(out_);
        inner.Unknown(f.bytes);
        out_->push_back('}');
        break;
      }
      case wire::Type::kEndGroup: break;  // the reader never hands one out
    }
  }
}

}  // namespace rpc
