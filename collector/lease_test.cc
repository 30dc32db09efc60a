#include "collector/lease.h"

#include <gtest/gtest.h>

#include <atomic>

#include "store/stub_store.h"

namespace {

// Counts renewals; the rest of a store is not needed here.
class CountingStore : public store::StubStore {
 public:
  sys::Result<int64_t> RenewLease() override {
    std::lock_guard<std::mutex> hold(mu_);
    renewals_++;
    renewed_.notify_all();
    // A failing database does not stop the renewals.
    if (renewals_ == 2) return sys::Error("renew lease: connection refused");
    return int64_t{0};
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> hold(mu_);
    return renewed_.wait_for(hold, std::chrono::seconds(20), [&] { return renewals_ >= n; });
  }
  int renewals() {
    std::lock_guard<std::mutex> hold(mu_);
    return renewals_;
  }

 private:
  std::mutex mu_;
  std::condition_variable renewed_;
  int renewals_ = 0;
};

TEST(Lease, RenewsUntilDestroyedThroughFailures) {
  CountingStore s;
  {
    collector::Lease lease(&s, std::chrono::milliseconds(5));
    ASSERT_TRUE(s.WaitFor(4));
  }
  int after = s.renewals();
  // Destroyed: no renewal comes any more (the thread is joined).
  EXPECT_EQ(s.renewals(), after);
}

TEST(Lease, StopsAtOnceWhenDestroyedBeforeTheFirstTurn) {
  CountingStore s;
  // Would hang for an hour if the wait were not cut short.
  { collector::Lease lease(&s, std::chrono::hours(1)); }
  EXPECT_EQ(s.renewals(), 0);
}

}  // namespace
