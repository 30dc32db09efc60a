// What the collector counts for /metrics, in the Prometheus text format.
// Every call is thread-safe and cheap enough for the per-line path: plain
// atomics, and a lock only for the rare labelled counters (refusals and
// breaks, which the logging limits anyway).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "metrics/store_writes.h"
#include "store/store.h"

namespace metrics {

class Metrics {
 public:
  void ConnectionOpened() { connectionsOpen_++; }
  void ConnectionClosed() { connectionsOpen_--; }
  void StreamOpened() { streamsOpen_++; }
  void StreamClosed() { streamsOpen_--; }

  // How a connection or stream was turned away or lost. `what` is
  // "connection" or "stream"; `how` "refused", "cancelled" or "broken";
  // `reason` a short fixed word ("limit", "per_source", "handshake_timeout",
  // "store", "decode", ...), never text from a peer.
  void Count(std::string_view what, std::string_view how, std::string_view reason);

  void Stored(int64_t lines, int64_t bytes) {
    linesStored_ += lines;
    bytesStored_ += bytes;
  }
  void Commit(double seconds);
  void SetWriterQueue(int64_t lines) { writerQueue_ = lines; }
  // A detached run has not ended (it may be resumed): not counted. An end
  // that fails the run (broken, cancelled, interrupted) counts it failed.
  void RunEnded(store::Ending e) {
    if (e == store::Ending::kDetached) return;
    runsEnded_[static_cast<size_t>(e)]++;
    if (store::Failed(e, std::nullopt)) runsFailed_++;
  }
  // An answered run whose outcome says it failed (an exit status other than
  // 0, a signal): counted once its outcome is stored.
  void AnsweredRunFailed() { runsFailed_++; }

  // The jobs in each state, set every so often from the store.
  void SetJobs(const store::JobCounts& c);

  // Whether the store takes writes: the writer says, /healthz reads.
  StoreWrites& Writes() { return writes_; }
  const StoreWrites& Writes() const { return writes_; }

  // The whole exposition, text format 0.0.4.
  std::string Render() const;

  // The histogram's upper bounds, in seconds.
  static constexpr std::array<double, 12> kCommitBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,   0.1,   0.25,   0.5,   1,    2.5};

 private:
  std::atomic<int64_t> connectionsOpen_{0}, streamsOpen_{0};
  std::atomic<int64_t> linesStored_{0}, bytesStored_{0}, writerQueue_{0};
  std::array<std::atomic<int64_t>, 8> runsEnded_{};
  std::atomic<int64_t> runsFailed_{0};
  // Jobs by state (store::JobState order); absent until first set.
  std::array<std::atomic<int64_t>, 5> jobs_{};
  std::atomic<bool> jobsSet_{false};
  std::array<std::atomic<int64_t>, kCommitBounds.size() + 1> commitBuckets_{};  // the last: +Inf
  std::atomic<int64_t> commitCount_{0};
  std::atomic<int64_t> commitMicros_{0};
  StoreWrites writes_;
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> counted_;
};

}  // namespace metrics
