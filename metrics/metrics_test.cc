#include "metrics/metrics.h"

#include <gtest/gtest.h>

namespace {

TEST(Metrics, RendersCountersGaugesAndTheCommitHistogram) {
  metrics::Metrics m;
  m.StreamOpened();
  m.StreamOpened();
  m.StreamClosed();
  m.Count("stream", "refused", "per_source");
  m.Count("stream", "refused", "per_source");
  m.Count("connection", "refused", "limit");
  m.Stored(3, 120);
  m.Commit(0.0007);
  m.Commit(3);
  m.RunEnded(store::Ending::kAnswered);
  std::string text = m.Render();
  for (const char* want : {
           "morvix_streams_open 1\n",
           "morvix_streams_refused_total{reason=\"per_source\"} 2\n",
           "morvix_connections_refused_total{reason=\"limit\"} 1\n",
           "morvix_lines_stored_total 3\n",
           "morvix_bytes_stored_total 120\n",
           "morvix_store_commit_seconds_bucket{le=\"0.0005\"} 0\n",
           "morvix_store_commit_seconds_bucket{le=\"0.001\"} 1\n",
           "morvix_store_commit_seconds_bucket{le=\"2.5\"} 1\n",
           "morvix_store_commit_seconds_bucket{le=\"+Inf\"} 2\n",
           "morvix_store_commit_seconds_count 2\n",
           "morvix_runs_ended_total{ending=\"answered\"} 1\n",
           "# TYPE morvix_store_commit_seconds histogram\n",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  EXPECT_EQ(text.find("ending=\"running\""), std::string::npos);
}

}  // namespace
