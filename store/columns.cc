/*
 * Builds the select lists for runs and lines, and reads the selected rows back into structs by
 * position. The two name arrays fix the order, and the numbers in RunOf and LineOf are indexes
 * into them, so a column that is added or moved must change in both places. The static_asserts
 * check only the counts, not the order.
 */
#include "store/columns.h"

#include <iterator>

namespace store {

namespace {

constexpr std::string_view kRunNames[] = {
    "id",      "certname",    "peer",   "tls",         "started_ns",    "ended_ns",   "ending",      "lines", "bytes",
    "command", "exit_status", "signal", "duration_ns", "cert_verified", "lost_lines", "detached_ns", "job",   "reason"};
constexpr std::string_view kLineNames[] = {"run_id", "seq", "client_ts", "received_ns", "pipe", "text", "echo_form"};
static_assert(std::size(kRunNames) == kRunColumnCount);
static_assert(std::size(kLineNames) == kLineColumnCount);

template <size_t N>
std::string Join(const std::string_view (&names)[N], std::string_view table, std::string_view textAs) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    // The replacement goes in as given, without the table prefix, so the caller qualifies the
    // columns inside it.
    if (!textAs.empty() && name == "text") {
      out += textAs;
    } else {
      out.append(table).append(name);
    }
  }
  return out;
}

}  // namespace

std::string RunColumns(std::string_view table) { return Join(kRunNames, table, {}); }

std::string LineColumns(std::string_view table, std::string_view text) { return Join(kLineNames, table, text); }

Run RunOf(const Row& row) {
  Run r;
  r.id = row.Int(0);
  r.cert = row.Bytes(1);
  r.peer = row.Bytes(2);
  r.tls = row.Bool(3);
  r.startNs = row.Int(4);
  r.endNs = row.Int(5);
  r.ending = EndingFromName(row.Bytes(6)).value_or(Ending::kBroken);
  r.lines = row.Int(7);
  r.bytes = row.Int(8);
  r.command = row.Bytes(9);
  // NULL leaves the status unset, which keeps a run that told none apart from one that exited with
  // 0.
  if (!row.Null(10)) r.exitStatus = static_cast<int>(row.Int(10));
  r.signal = row.Bytes(11);
  r.durationNs = row.Int(12);
  r.certVerified = row.Bool(13);
  r.lostLines = row.Int(14);
  r.detachedNs = row.Null(15) ? 0 : row.Int(15);
  r.job = row.Bytes(16);
  r.reason = row.Bytes(17);
  return r;
}

Line LineOf(const Row& row) {
  Line l;
  l.run = row.Int(0);
  l.seq = row.Int(1);
  // The row gives a signed value, so a time past that range arrives negative and the cast restores
  // it: -1 becomes 2^64 - 1.
  l.clientTime = static_cast<uint64_t>(row.Int(2));
  l.receivedNs = row.Int(3);
  l.pipe = row.Bytes(4);
  l.text = row.Bytes(5);
  l.echoForm = row.Bool(6);
  return l;
}

Machine MachineOf(const Row& row) {
  Machine m;
  m.latest = RunOf(row);
  m.cert = m.latest.cert;
  m.runs = row.Int(kRunColumnCount);
  return m;
}

}  // namespace store
