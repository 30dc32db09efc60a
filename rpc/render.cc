/*
 * Prints a protobuf message as one line by walking its descriptor and reading values through
 * reflection, without generated accessors. String appends the known fields that are set, then
 * passes the same output string to appendUnknown, which calls itself for groups. All helpers
 * append to that one string, and appendSeparator decides on a blank from its last character, so it
 * must run before each field's name or number.
 */
#include "rpc/render.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cinttypes>
#include <cstdio>

#include "text/utf8.h"

namespace rpc {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// A quoted string: the usual short escapes, \xNN for control bytes, DEL and
// bytes outside well-formed UTF-8, \u00NN for the C1 controls; every other
// character as it is.
void appendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, a byte such as 0xE9 would be negative, pass the test for ASCII and
    // give a negative index into kHex.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\t': out->append("\\t"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out->append("\\x");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
      // Steps over one byte only, so that a good character right after a broken sequence is still
      // recognised: E2 82 'x' gives \xe2\x82x.
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080..U+009F are C2 80..C2 9F.
      unsigned cp = static_cast<unsigned char>(s[i + 1]);
      out->append("\\u00");
      out->push_back(kHex[cp >> 4]);
      out->push_back(kHex[cp & 15]);
      i += 2;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

// No blank at the very start or right after the '{' of a group. A text value ending in '{' is not
// mistaken for a group, since its closing quote comes last.
void appendSeparator(std::string* out) {
  if (!out->empty() && out->back() != '{') out->push_back(' ');
}

void appendUnknown(std::string* out, const UnknownFieldSet& set) {
  // Room for the longest hex form: 0x, 16 digits and the final zero make 19 bytes.
  char buf[32];
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    appendSeparator(out);
    out->append(std::to_string(f.number()));
    out->push_back(':');
    switch (f.type()) {
      case UnknownField::TYPE_VARINT:
        out->append(std::to_string(f.varint()));
        break;
      case UnknownField::TYPE_FIXED32:
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, f.fixed32());
        out->append(buf);
        break;
      case UnknownField::TYPE_FIXED64:
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, f.fixed64());
        out->append(buf);
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED:
        appendQuoted(out, f.length_delimited());
        break;
      case UnknownField::TYPE_GROUP:
        out->push_back('{');
        // Writes into the same string, so the '{' just added keeps the first inner field from
        // getting a blank: group 7 holding field 1 = 2 gives 7:{1:2}.
        appendUnknown(out, f.group());
        out->push_back('}');
        break;
    }
  }
}

void appendValue(std::string* out, const google::protobuf::Message& msg, const FieldDescriptor* f) {
  const auto* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: out->append(std::to_string(r->GetInt32(msg, f))); break;
    case FieldDescriptor::CPPTYPE_INT64: out->append(std::to_string(r->GetInt64(msg, f))); break;
    case FieldDescriptor::CPPTYPE_UINT32: out->append(std::to_string(r->GetUInt32(msg, f))); break;
    case FieldDescriptor::CPPTYPE_UINT64: out->append(std::to_string(r->GetUInt64(msg, f))); break;
    case FieldDescriptor::CPPTYPE_BOOL: out->append(r->GetBool(msg, f) ? "true" : "false"); break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into scratch, so scratch has to live until appendQuoted
      // is done.
      std::string scratch;
      appendQuoted(out, r->GetStringReference(msg, f, &scratch));
      break;
    }
    default:
      // The log schema has only the kinds above; anything else would be a
      // schema change that has to extend this printer.
      out->append("?");
  }
}

}  // namespace

std::string String(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "<nil>";
  std::string out;
  const auto* d = msg->GetDescriptor();
  const auto* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The repeated test must come first, because HasField accepts singular fields only. For a
    // proto3 field without explicit presence HasField is false at the zero value, which is what
    // leaves zeros out.
    if (f->is_repeated() || !r->HasField(*msg, f)) continue;
    appendSeparator(&out);
    out.append(f->name());
    out.push_back(':');
    appendValue(&out, *msg, f);
  }
  appendUnknown(&out, r->GetUnknownFields(*msg));
  return out;
}

}  // namespace rpc
