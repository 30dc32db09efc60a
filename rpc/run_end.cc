/*
 * Writes a RunEnd as protobuf wire bytes and reads it back, field by field. Encoder and decoder
 * share one set of field numbers, and values left out in writing come back as the defaults the
 * decoder sets first.
 */
#include "rpc/run_end.h"

#include "rpc/resume.h"
#include "rpc/wire_format.h"
#include "text/utf8.h"

namespace rpc {
namespace {

constexpr std::uint32_t kRun = 1, kCommand = 2, kExitStatus = 3, kSignal = 4, kDuration = 5, kJob = 6;

using wire::AppendBytesField;
using wire::AppendVarintField;

}  // namespace

// Word boundaries are lost: "echo" and "a b" give "echo a b", and an empty word shows only as a
// doubled space.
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
  if (e.run != 0) AppendVarintField(&out, kRun, e.run);
  // Repeated fields keep their empty elements: a word may be empty.
  for (const std::string& word : e.command) AppendBytesField(&out, kCommand, word);
  // An int32 travels as the varint of its 64-bit sign extension.
  if (e.exitStatus)
    AppendVarintField(&out, kExitStatus, static_cast<std::uint64_t>(static_cast<std::int64_t>(*e.exitStatus)));
  // Must be UTF-8, since DecodeRunEnd refuses the whole body otherwise.
  if (!e.signal.empty()) AppendBytesField(&out, kSignal, e.signal);
  if (e.durationNs != 0) AppendVarintField(&out, kDuration, e.durationNs);
  if (!e.job.empty()) AppendBytesField(&out, kJob, e.job);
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
    // Number and wire type must both match; a known number with another type falls through and is
    // skipped.
    if (f.number == kRun && f.type == wire::Type::kVarint) {
      out->run = f.value;
    } else if (f.number == kCommand && f.type == wire::Type::kBytes) {
      out->command.emplace_back(f.bytes);
    } else if (f.number == kExitStatus && f.type == wire::Type::kVarint) {
      // Keeps the low 32 bits, which undoes the sign extension: -1 arrives as 64 one bits, is cut
      // to 0xffffffff and reads as -1.
      out->exitStatus = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
    } else if (f.number == kSignal && f.type == wire::Type::kBytes) {
      if (!text::ValidUtf8(f.bytes)) {
        *out = RunEnd();
        return false;
      }
      out->signal = f.bytes;
    } else if (f.number == kDuration && f.type == wire::Type::kVarint) {
      out->durationNs = f.value;
    } else if (f.number == kJob && f.type == wire::Type::kBytes) {
      out->job = f.bytes;
    }
  }
  return true;
}

std::optional<std::uint64_t> ParseRunHeader(std::string_view value) {
  auto n = ParseStoredHeader(value);
  // An empty optional does not equal 0, so a failed parse passes on to the next return.
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace rpc
