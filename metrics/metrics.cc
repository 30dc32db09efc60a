/*
 * Keeps running counts and writes them out as Prometheus text. The updating calls change atomics,
 * or under mu_ the map of labelled counters, and Render turns them all into one string through
 * Head and Sample. Render loads the values one after another while updates may go on, so a page is
 * not a snapshot of a single moment.
 */
#include "metrics/metrics.h"

#include <cstdio>

namespace metrics {

namespace {

// The store's endings, for runs by how they ended; a name the store does
// not know yet ends the list.
constexpr int kEndings = 8;

// Six significant digits at most, without trailing zeros: 0.0005 stays 0.0005 and 1.0 becomes 1,
// which keeps the bucket labels short.
std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels come ready-made as name="value" and are not escaped here, so a value must hold no
// quote, backslash or newline.
void Sample(std::string& out, std::string_view name, std::string_view labels, std::string value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

}  // namespace

// The first call for a combination creates its entry at zero before adding one. Entries are not
// removed here, so the reasons must come from a small fixed set.
void Metrics::Count(std::string_view what, std::string_view how, std::string_view reason) {
  std::lock_guard<std::mutex> hold(mu_);
  counted_[{std::string(what), std::string(how), std::string(reason)}]++;
}

// Each commit goes into one bucket only, the first whose bound is not below it: 0.0007 passes
// 0.0005 and lands under 0.001. A time over the last bound leaves i one past the bounds, which is
// the +Inf slot.
void Metrics::Commit(double seconds) {
  size_t i = 0;
  while (i < kCommitBounds.size() && seconds > kCommitBounds[i]) i++;
  commitBuckets_[i]++;
  commitCount_++;
  commitMicros_ += static_cast<int64_t>(seconds * 1e6);
}

void Metrics::SetJobs(const store::JobCounts& c) {
  // The order must match store::JobState, because Render casts the index back to a state to find
  // its name.
  const int64_t counts[] = {c.failed, c.late, c.running, c.ok, c.gone};
  for (size_t i = 0; i < jobs_.size(); i++) jobs_[i] = counts[i];
  // Set after the counts, so that a Render that sees the flag does not show the initial zeros.
  jobsSet_ = true;
}

std::string Metrics::Render() const {
  std::string out;
  Head(out, "morvix_connections_open", "gauge", "Connections open now.");
  Sample(out, "morvix_connections_open", "", std::to_string(connectionsOpen_.load()));
  Head(out, "morvix_streams_open", "gauge", "SendLog streams open now.");
  Sample(out, "morvix_streams_open", "", std::to_string(streamsOpen_.load()));

  std::map<std::tuple<std::string, std::string, std::string>, int64_t> counted;
  {
    // Copied so that the lock is not held during formatting, where it would hold up Count.
    std::lock_guard<std::mutex> hold(mu_);
    counted = counted_;
  }
  for (std::string_view what : {"connection", "stream"}) {
    for (std::string_view how : {"refused", "cancelled", "broken"}) {
      std::string name = "morvix_" + std::string(what) + "s_" + std::string(how) + "_total";
      // The heading is written even when no reason has been counted yet.
      Head(out, name, "counter",
           std::string(what == "stream" ? "Streams " : "Connections ") + std::string(how) + ", by reason.");
      for (const auto& [key, n] : counted) {
        if (std::get<0>(key) == what && std::get<1>(key) == how)
          Sample(out, name, "reason=\"" + std::get<2>(key) + "\"", std::to_string(n));
      }
    }
  }

  Head(out, "morvix_lines_stored_total", "counter", "Lines committed to the store.");
  Sample(out, "morvix_lines_stored_total", "", std::to_string(linesStored_.load()));
  Head(out, "morvix_bytes_stored_total", "counter", "Wire bytes of the lines committed to the store.");
  Sample(out, "morvix_bytes_stored_total", "", std::to_string(bytesStored_.load()));
  Head(out, "morvix_writer_queue_lines", "gauge", "Lines waiting for the store writer.");
  Sample(out, "morvix_writer_queue_lines", "", std::to_string(writerQueue_.load()));

  Head(out, "morvix_store_commit_seconds", "histogram", "Time to commit one batch to the store.");
  // The buckets are stored apart, but the format wants each to include all smaller ones, hence the
  // running sum.
  int64_t cumulative = 0;
  for (size_t i = 0; i < kCommitBounds.size(); i++) {
    cumulative += commitBuckets_[i].load();
    Sample(out, "morvix_store_commit_seconds_bucket", "le=\"" + Number(kCommitBounds[i]) + "\"",
           std::to_string(cumulative));
  }
  cumulative += commitBuckets_[kCommitBounds.size()].load();
  Sample(out, "morvix_store_commit_seconds_bucket", "le=\"+Inf\"", std::to_string(cumulative));
  Sample(out, "morvix_store_commit_seconds_sum", "", Number(static_cast<double>(commitMicros_.load()) / 1e6));
  // Taken from the buckets just read, so that it equals the +Inf bucket even if a commit arrives
  // during rendering.
  Sample(out, "morvix_store_commit_seconds_count", "", std::to_string(cumulative));

  Head(out, "morvix_runs_ended_total", "counter", "Runs ended, by how they ended.");
  for (int e = 1; e < kEndings; e++) {
    std::string_view name = store::EndingName(static_cast<store::Ending>(e));
    // The list stops at kDetached because RunEnded does not count it; an ending numbered after it
    // would not be shown either.
    if (name.empty() || static_cast<store::Ending>(e) == store::Ending::kDetached) break;
    Sample(out, "morvix_runs_ended_total", "ending=\"" + std::string(name) + "\"",
           std::to_string(runsEnded_[static_cast<size_t>(e)].load()));
  }
  Head(out, "morvix_runs_failed_total", "counter",
       "Runs that failed: broken, cancelled or interrupted, or answered with a failing exit status or a signal.");
  Sample(out, "morvix_runs_failed_total", "", std::to_string(runsFailed_.load()));
  // Only once the store has been asked: a store that keeps no jobs shows none.
  if (jobsSet_) {
    Head(out, "morvix_jobs", "gauge", "Jobs in each state, as last counted.");
    for (size_t i = 0; i < jobs_.size(); i++)
      Sample(out, "morvix_jobs", "state=\"" + std::string(store::JobStateName(static_cast<store::JobState>(i))) + "\"",
             std::to_string(jobs_[i].load()));
  }
  return out;
}

}  // namespace metrics
