/*
 * Drives ResumeGrace by hand against a real store in a temporary directory. Four runs are set up:
 * two left detached at different times, one detached and then resumed, one never detached. The
 * test then moves a fake clock forward, calls SweepNow() at each step, and checks both what the
 * callback was told and what the store holds at the end.
 */
#include "collector/resume_grace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

namespace {

namespace fs = std::filesystem;
using store::Ending;

// Widened first: 3600 * 1000000000 would overflow a 32-bit int.
constexpr int64_t kHour = int64_t{3600} * 1000000000;

TEST(ResumeGrace, DetachedRunsNotResumedInTimeAreInterruptedAndTold) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/morvix-grace-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  {
    // The store lives in this inner block so that it is destroyed before remove_all deletes its
    // directory.
    auto opened = store::Open((dir / "runs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<store::Store> db = std::move(*opened);
    auto begin = [&](const std::string& cert) { return *db->BeginRun({cert, "ipv4:127.0.0.1:1", false, 100}); };
    int64_t early = begin("web1"), late = begin("web2"), resumed = begin("web3"), running = begin("web4");
    ASSERT_TRUE(db->Write({{{early, 1, 0, 700, "stdout", "one", true, 10}},
                           {{early, Ending::kDetached, 1000},
                            {late, Ending::kDetached, 5 * kHour},
                            {resumed, Ending::kDetached, 1000}}})
                    .ok());
    // This run was detached at 1000, just like `early`; resuming it is what keeps the passes below
    // from taking it.
    auto r = db->ResumeRun(resumed, "web3");
    ASSERT_TRUE(r.ok() && r->refusal == store::Resumed::Refusal::kNone);

    // Atomic, and the list under a mutex, because the clock and the callback are also there for
    // the periodic thread to call.
    std::atomic<int64_t> now{2 * kHour};
    std::mutex mu;
    std::vector<collector::FailedRun> told;
    // The grace is an hour: the periodic pass never comes within the test,
    // which makes its passes itself.
    collector::ResumeGrace grace(
        db.get(), kHour,
        [&](collector::FailedRun f) {
          std::lock_guard<std::mutex> hold(mu);
          told.push_back(std::move(f));
        },
        [&] { return now.load(); });
    // Each pass interrupts what was detached before now minus one hour. At 2 h the cutoff is 1 h,
    // which takes `early` (1000 ns); at 5 h it is 4 h, short of `late` (5 h); at 7 h it is 6 h,
    // which takes it.
    struct {
      int64_t now;
      std::vector<int64_t> interrupted;  // by this pass
    } passes[] = {
        {kHour, {}},           // nothing detached an hour yet
        {2 * kHour, {early}},  // the one detached first; not the resumed one
        {5 * kHour, {}},       // the later one has just been detached
        {7 * kHour, {late}},   // past its grace
        {9 * kHour, {}},       // each is told once
    };
    for (const auto& p : passes) {
      now = p.now;
      {
        std::lock_guard<std::mutex> hold(mu);
        told.clear();
      }
      // Called without holding `mu`: the callback locks it on this same thread and would deadlock.
      auto n = grace.SweepNow();
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(*n, static_cast<int64_t>(p.interrupted.size())) << p.now;
      std::lock_guard<std::mutex> hold(mu);
      ASSERT_EQ(told.size(), p.interrupted.size()) << p.now;
      for (size_t i = 0; i < told.size(); i++) {
        EXPECT_EQ(told[i].run, p.interrupted[i]);
        EXPECT_EQ(told[i].ending, Ending::kInterrupted);
        EXPECT_EQ(told[i].cert, told[i].run == early ? "web1" : "web2");
      }
    }
    // The end recorded is the last sign of life, neither the time of detaching nor that of the
    // pass.
    struct {
      int64_t run;
      Ending ending;
      int64_t endNs;
    } want[] = {
        {early, Ending::kInterrupted, 700},  // its last line's receipt
        {late, Ending::kInterrupted, 100},   // its start
        {resumed, Ending::kRunning, 0},
        {running, Ending::kRunning, 0},
    };
    for (const auto& w : want) {
      auto got = db->GetRun(w.run);
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->ending, w.ending) << w.run;
      EXPECT_EQ((*got)->endNs, w.endNs) << w.run;
      EXPECT_EQ((*got)->detachedNs, 0) << w.run;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
