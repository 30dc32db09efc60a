// The one-line text form of the log messages, field by field: "name:value"
// with one blank between fields, strings quoted, and fields the schema does
// not define shown by number after the defined ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

class TextFields {
 public:
  explicit TextFields(std::string* out) : out_(out) {}

  void Unsigned(std::string_view name, std::uint64_t v);
  void Signed(std::string_view name, std::int64_t v);
  void Quoted(std::string_view name, std::string_view s);

  // Fields kept as their wire bytes, in order, each named by its number:
  // varints in unsigned decimal, fixed-size values as 0x and lower-case hex,
  // length-delimited values quoted, groups in braces. Bytes that are not
  // well-formed fields end the rendering there.
  void Unknown(std::string_view raw);

 private:
  void name(std::string_view name);

  std::string* out_;
  bool first_ = true;
};

// Appends s between double quotes: \t \n \r, a backslash before " and \,
// \x and two hex digits for other bytes below 0x20, for 0x7f and for every
// byte outside well-formed UTF-8, \u00XX for U+0080 to U+009F; everything
// else as it is. Never refuses anything.
void AppendQuotedText(std::string* out, std::string_view s);

}  // namespace rpc
