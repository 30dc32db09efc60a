#include "collector/late_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "store/stub_store.h"

namespace {

constexpr int64_t kSecond = 1000000000;

// Hands out each lateness it holds once, as the stores do, and counts the
// jobs it is asked about.
class LateStore : public store::StubStore {
 public:
  sys::Result<std::vector<store::LateJob>> ClaimLateJobs(int64_t nowNs, int limit) override {
    claims.push_back({nowNs, limit});
    std::vector<store::LateJob> out;
    out.swap(late);
    return out;
  }
  sys::Result<store::JobCounts> CountJobs(int64_t nowNs) override {
    counted.push_back(nowNs);
    return store::JobCounts{.failed = 1, .late = 2, .running = 0, .ok = 7, .gone = 3};
  }
  std::vector<store::LateJob> late;
  std::vector<std::pair<int64_t, int>> claims;
  std::vector<int64_t> counted;
};

TEST(LateJobs, EachClaimedLatenessIsOneAlertAndTheGaugesAreSetEveryFifteenSeconds) {
  LateStore db;
  db.late = {{"web01", "backup", 41, 1000 * kSecond, 60 * kSecond, 1090 * kSecond},
             {"web02", "echo hi", 42, 1010 * kSecond, 120 * kSecond, 1140 * kSecond}};
  metrics::Metrics metrics;
  std::atomic<int64_t> now{1200 * kSecond};
  std::vector<collector::FailedRun> told;
  // The period is an hour: no pass comes on its own within the test.
  collector::LateJobs sweep(
      &db, &metrics, [&](collector::FailedRun f) { told.push_back(std::move(f)); }, [&] { return now.load(); },
      std::chrono::hours(1));

  auto n = sweep.SweepNow();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(db.claims, (std::vector<std::pair<int64_t, int>>{{1200 * kSecond, 100}}));
  const collector::FailedRun& f = told[0];
  EXPECT_TRUE(f.late);
  EXPECT_EQ(f.run, 41);
  EXPECT_EQ(f.cert, "web01");
  EXPECT_EQ(f.job, "backup");
  EXPECT_EQ(f.startNs, 1000 * kSecond);
  EXPECT_EQ(told[1].job, "echo hi");
  EXPECT_NE(metrics.Render().find("morvix_jobs{state=\"ok\"} 7\n"), std::string::npos) << metrics.Render();

  // Claimed once: the next pass tells nothing, and counts only once 15 s
  // have passed since the last count.
  now += kSecond;
  ASSERT_EQ(*sweep.SweepNow(), 0);
  now += 14 * kSecond;
  ASSERT_EQ(*sweep.SweepNow(), 0);
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(db.claims.size(), 3u);
  EXPECT_EQ(db.counted, (std::vector<int64_t>{1200 * kSecond, 1215 * kSecond}));
}

TEST(LateJobs, WithoutAHookNothingIsClaimedButTheJobsAreCounted) {
  LateStore db;
  db.late = {{"web01", "backup", 41, 1000 * kSecond, 60 * kSecond, 1090 * kSecond}};
  metrics::Metrics metrics;
  collector::LateJobs sweep(
      &db, &metrics, nullptr, [] { return 1200 * kSecond; }, std::chrono::hours(1));
  ASSERT_EQ(*sweep.SweepNow(), 0);
  EXPECT_TRUE(db.claims.empty());
  EXPECT_EQ(db.late.size(), 1u);  // left for a collector that has a hook
  EXPECT_NE(metrics.Render().find("morvix_jobs{state=\"gone\"} 3\n"), std::string::npos);
}

TEST(LateJobs, AStoreThatFailsIsAnError) {
  struct Failing : store::StubStore {
    sys::Result<std::vector<store::LateJob>> ClaimLateJobs(int64_t, int) override { return sys::Error("down"); }
  } db;
  metrics::Metrics metrics;
  collector::LateJobs sweep(
      &db, &metrics, [](collector::FailedRun) {}, [] { return kSecond; }, std::chrono::hours(1));
  EXPECT_FALSE(sweep.SweepNow().ok());
}

}  // namespace
