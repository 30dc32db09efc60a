#include "rpc/run_end.h"

#include "rpc/resume.h"
#include "rpc/wire_format.h"
#include "text/utf8.h"

namespace rpc {
namespace {

constexpr std::uint32_t kRun = 1, kCommand = 2, kExitStatus = 3, kSignal = 4, kDuration = 5;

void putVarint(std::string* out, std::uint32_t field, std::uint64_t v) {
  char buf[11];
  buf[0] = static_cast<char>(wire::Tag(field, wire::Type::kVarint));
  char* end = wire::WriteVarint(buf + 1, v);
  out->append(buf, static_cast<std::size_t>(end - buf));
}

void putBytes(std::string* out, std::uint32_t field, std::string_view s) {
  char buf[11];
  buf[0] = static_cast<char>(wire::Tag(field, wire::Type::kBytes));
  char* end = wire::WriteVarint(buf + 1, s.size());
  out->append(buf, static_cast<std::size_t>(end - buf));
  out->append(s);
}

}  // namespace

std::string CommandText(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) text.push_back(' ');
    text += words[i];
  }
  return text;
}

std::string EncodeRunEnd(const RunEnd& e) {
  std::string out;
  if (e.run != 0) putVarint(&out, kRun, e.run);
  // Repeated fields keep their empty elements: a word may be empty.
  for (const std::string& word : e.command) putBytes(&out, kCommand, word);
  // An int32 travels as the varint of its 64-bit sign extension.
  if (e.exitStatus) putVarint(&out, kExitStatus, static_cast<std::uint64_t>(static_cast<std::int64_t>(*e.exitStatus)));
  if (!e.signal.empty()) putBytes(&out, kSignal, e.signal);
  if (e.durationNs != 0) putVarint(&out, kDuration, e.durationNs);
  return out;
}

bool DecodeRunEnd(std::string_view body, RunEnd* out) {
  *out = RunEnd();
  wire::Reader reader(body);
  wire::Field f;
  while (!reader.AtEnd()) {
    if (!reader.Next(&f)) {
      *out = RunEnd();
      return false;
    }
    if (f.number == kRun && f.type == wire::Type::kVarint) {
      out->run = f.value;
    } else if (f.number == kCommand && f.type == wire::Type::kBytes) {
      out->command.emplace_back(f.bytes);
    } else if (f.number == kExitStatus && f.type == wire::Type::kVarint) {
      out->exitStatus = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
    } else if (f.number == kSignal && f.type == wire::Type::kBytes) {
      if (!text::ValidUtf8(f.bytes)) {
        *out = RunEnd();
        return false;
      }
      out->signal = f.bytes;
    } else if (f.number == kDuration && f.type == wire::Type::kVarint) {
      out->durationNs = f.value;
    }
  }
  return true;
}

std::optional<std::uint64_t> ParseRunHeader(std::string_view value) {
  auto n = ParseStoredHeader(value);
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace rpc
