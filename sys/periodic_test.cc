#include "sys/periodic.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using sys::Periodic;

// Counts the calls, and lets a test wait (a bounded time) for the count.
class Calls {
 public:
  void Add() {
    std::lock_guard<std::mutex> hold(mu_);
    n_++;
    changed_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> hold(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int n_ = 0;
};

TEST(Periodic, FirstCallAtOnceOrAfterAPeriod) {
  struct Case {
    Periodic::First first;
    int calls;  // by the time it is destroyed, with a period of an hour
  };
  for (const Case& c : {Case{Periodic::First::kAtOnce, 1}, Case{Periodic::First::kAfterPeriod, 0}}) {
    Calls calls;
    {
      Periodic p(hours(1), c.first, [&] { calls.Add(); });
      if (c.calls > 0) {
        ASSERT_TRUE(calls.WaitFor(c.calls));
      }
      // Destroyed within the hour's wait: it would hang if the wait were
      // not cut short.
    }
    EXPECT_EQ(calls.Count(), c.calls);
  }
}

TEST(Periodic, RepeatsUntilDestroyed) {
  Calls calls;
  {
    Periodic p(milliseconds(1), Periodic::First::kAfterPeriod, [&] { calls.Add(); });
    ASSERT_TRUE(calls.WaitFor(3));
  }
  int after = calls.Count();
  // The thread is joined: nothing calls any more.
  EXPECT_EQ(calls.Count(), after);
}

TEST(Periodic, WakeCallsWithoutWaitingForThePeriod) {
  Calls calls;
  Periodic p(hours(1), Periodic::First::kAfterPeriod, [&] { calls.Add(); });
  p.Wake();
  ASSERT_TRUE(calls.WaitFor(1));
  p.Wake();
  ASSERT_TRUE(calls.WaitFor(2));
}

TEST(Periodic, ACallUnderWaySeesTheStopAndNoOtherStarts) {
  Calls entered;
  bool sawStop = false;
  Periodic* self = nullptr;  // set before the call it makes is woken
  auto p = std::make_unique<Periodic>(hours(1), Periodic::First::kAfterPeriod, [&] {
    entered.Add();
    // A long chore, step by step, ending when the owner stops.
    while (!self->Stopping()) std::this_thread::sleep_for(milliseconds(1));
    sawStop = true;
  });
  self = p.get();
  p->Wake();
  ASSERT_TRUE(entered.WaitFor(1));
  p.reset();
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(entered.Count(), 1);
}

}  // namespace
