/*
 * Writes a RunStart as protobuf wire bytes and reads it back, with one set of field numbers for
 * both directions. Zero and empty values are not written; the decoder's initial reset restores
 * them. No text is checked for UTF-8, so words and job pass as raw bytes.
 */
#include "rpc/run_start.h"

#include "rpc/wire_format.h"

namespace rpc {
namespace {

constexpr std::uint32_t kRun = 1, kCommand = 2, kJob = 3, kStartNs = 4;

}  // namespace

std::string EncodeRunStart(const RunStart& s) {
  std::string out;
  if (s.run != 0) wire::AppendVarintField(&out, kRun, s.run);
  // Repeated fields keep their empty elements: a word may be empty.
  for (const std::string& word : s.command) wire::AppendBytesField(&out, kCommand, word);
  if (!s.job.empty()) wire::AppendBytesField(&out, kJob, s.job);
  if (s.startNs != 0) wire::AppendVarintField(&out, kStartNs, s.startNs);
  return out;
}

bool DecodeRunStart(std::string_view body, RunStart* out) {
  *out = RunStart();
  wire::Reader reader(body);
  wire::Field f;
  while (!reader.AtEnd()) {
    if (!reader.Next(&f)) {
      *out = RunStart();
      return false;
    }
    // Both number and wire type must match, otherwise the field is skipped.
    if (f.number == kRun && f.type == wire::Type::kVarint) {
      out->run = f.value;
    } else if (f.number == kCommand && f.type == wire::Type::kBytes) {
      out->command.emplace_back(f.bytes);
    } else if (f.number == kJob && f.type == wire::Type::kBytes) {
      out->job = f.bytes;
    } else if (f.number == kStartNs && f.type == wire::Type::kVarint) {
      out->startNs = f.value;
    }
  }
  return true;
}

}  // namespace rpc
