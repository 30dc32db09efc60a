/*
 * Checks the rendered text after a few updates, each test on its own Metrics object. The expected
 * pieces are searched for anywhere in the output, so the order of the metrics is left free. Most
 * pieces end in a newline, which keeps a value of 1 from matching 10.
 */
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
  // The two times take the two ways through the buckets: 0.0007 is counted from the 0.001 bound
  // upwards, while 3 is over every bound and shows only in +Inf, making 2 there.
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
  // A run still going is not an ending, so it must have no sample.
  EXPECT_EQ(text.find("ending=\"running\""), std::string::npos);
  EXPECT_EQ(text.find("morvix_jobs"), std::string::npos);  // not counted yet
}

TEST(Metrics, FailedRunsAndJobs) {
  metrics::Metrics m;
  // Failing ends count, each once; an answered run only by its outcome; a
  // detached run not at all.
  for (store::Ending e : {store::Ending::kAnswered, store::Ending::kBroken, store::Ending::kCancelled,
                          store::Ending::kInterrupted, store::Ending::kDetached})
    m.RunEnded(e);
  // Brings the failed total to 4: three from the broken, cancelled and interrupted ends, and one
  // from this outcome.
  m.AnsweredRunFailed();
  // Five different numbers, so that a count stored under the wrong state shows up.
  m.SetJobs({.failed = 1, .late = 2, .running = 3, .ok = 4, .gone = 5});
  std::string text = m.Render();
  for (const char* want : {
           "# TYPE morvix_runs_failed_total counter\n",
           "morvix_runs_failed_total 4\n",
           "morvix_runs_ended_total{ending=\"answered\"} 1\n",
           "# HELP morvix_jobs Jobs in each state, as last counted.\n",
           "# TYPE morvix_jobs gauge\n",
           "morvix_jobs{state=\"failed\"} 1\nmorvix_jobs{state=\"late\"} 2\nmorvix_jobs{state=\"running\"} 3\n"
           "morvix_jobs{state=\"ok\"} 4\nmorvix_jobs{state=\"gone\"} 5\n",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
}

}  // namespace
