/*
 * Tests the free queue by itself and the loop through its public calls, with real threads and the
 * real clock. The loop tests run the loop on the test's own thread through Fixture::RunFor and do
 * their setup in a posted closure, because arming timers and registering tags belong to the
 * running loop. Each ends by having the loop stopped from inside and then checks what was
 * recorded.
 */
#include "engine/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {
namespace {

using Clock = EventLoop::Clock;

TEST(FreeQueue, FreesInOrderIncludingWhatDiesWhileItFrees) {
  std::vector<std::string> freed;
  FreeQueue q;
  struct Noisy {
    Noisy(std::vector<std::string>* l, std::string n, FreeQueue* q = nullptr) : log(l), name(std::move(n)), queue(q) {}
    std::vector<std::string>* log;
    std::string name;
    FreeQueue* queue;  // queues a child when freed
    ~Noisy() {
      log->push_back(name);
      if (queue != nullptr) queue->Add(std::make_unique<Noisy>(log, name + ".child"));
    }
  };
  q.Add(std::make_unique<Noisy>(&freed, "a", &q));
  q.Add(std::make_unique<Noisy>(&freed, "b"));
  EXPECT_TRUE(freed.empty());
  q.Run();
  // The child is queued while the first batch is being freed, so it waits for the second pass and
  // comes after "b".
  EXPECT_EQ(freed, (std::vector<std::string>{"a", "b", "a.child"}));
  EXPECT_TRUE(q.empty());
}

// Runs the loop on this thread until `done` or a bound.
struct Fixture {
  std::unique_ptr<EventLoop> loop = std::move(*EventLoop::New());
  // The bound only keeps a broken test from hanging: reaching it is no failure in itself, and the
  // checks afterwards must notice. A stopped loop stays stopped, so this is good for one run per
  // Fixture.
  void RunFor(std::chrono::milliseconds bound) {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    std::thread stopper([&] {
      std::unique_lock<std::mutex> hold(mu);
      // The flag is tested before waiting, so a loop that finished before this thread got here is
      // not waited for.
      if (!cv.wait_for(hold, bound, [&] { return ran; })) loop->Stop();
    });
    loop->Run();
    {
      std::lock_guard<std::mutex> hold(mu);
      ran = true;
    }
    cv.notify_one();
    stopper.join();
  }
};

TEST(EventLoop, DeadlinesFireInOrderAndCancelledOnesDoNot) {
  Fixture f;
  std::vector<int> fired;
  struct Mark : EventLoop::Timer {
    std::vector<int>* out;
    int n;
    EventLoop* loop;
    Mark(std::vector<int>* o, int i, EventLoop* l) : out(o), n(i), loop(l) {}
    void OnTimer(Clock::time_point) override {
      out->push_back(n);
      if (n == 3) loop->Stop();
    }
  };
  Mark m1(&fired, 1, f.loop.get()), m2(&fired, 2, f.loop.get()), m3(&fired, 3, f.loop.get());
  const auto now = Clock::now();
  f.loop->Post([&] {
    // Armed out of order, the latest first, so that the firing order comes from the heap.
    f.loop->At(now + std::chrono::milliseconds(30), &m3);
    f.loop->At(now + std::chrono::milliseconds(10), &m1);
    f.loop->At(now + std::chrono::milliseconds(20), &m2);
    f.loop->Cancel(&m2);
  });
  f.RunFor(std::chrono::seconds(10));
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(EventLoop, ManyDeadlinesMovedAndCancelledFireInTheirOrder) {
  // Due already: they all fire in the first round, in deadline order,
  // whatever order they were armed, moved and cancelled in.
  Fixture f;
  std::vector<int> fired;
  struct Mark : EventLoop::Timer {
    std::vector<int>* out = nullptr;
    int n = 0;
    void OnTimer(Clock::time_point) override { out->push_back(n); }
  };
  constexpr int kCount = 300;
  std::vector<Mark> marks(kCount);
  const auto base = Clock::now() - std::chrono::seconds(10);
  std::vector<std::pair<int, int>> expected;  // (due in ms after base, n)
  f.loop->Post([&] {
    for (int i = 0; i < kCount; i++) {
      marks[i].out = &fired;
      marks[i].n = i;
      // The 300 timers share 101 possible deadlines, so many are due at once.
      f.loop->At(base + std::chrono::milliseconds((i * 7919) % 101), &marks[i]);
    }
    for (int i = 0; i < kCount; i++) {
      if (i % 3 == 0) {
        f.loop->Cancel(&marks[i]);
        EXPECT_FALSE(marks[i].armed());
      } else if (i % 3 == 1) {
        // Moves go both ways: timer 1 goes from 41 to 31 and timer 10 from 6 to 45.
        f.loop->At(base + std::chrono::milliseconds((i * 31) % 53), &marks[i]);  // moved
        expected.emplace_back((i * 31) % 53, i);
      } else {
        expected.emplace_back((i * 7919) % 101, i);
      }
    }
    // Posted from within a closure, this waits for the next round, and the timers run before it.
    // The 200 still armed fit within one round's cap of 256.
    f.loop->Post([&] { f.loop->Stop(); });
  });
  f.RunFor(std::chrono::seconds(10));
  // Those due at once may fire in any order among themselves.
  std::map<int, int> dueOf;
  for (auto& [due, n] : expected) dueOf[n] = due;
  std::vector<std::pair<int, int>> got;
  // A cancelled timer that fired gets -1, which matches nothing expected.
  for (int n : fired) got.emplace_back(dueOf.count(n) ? dueOf[n] : -1, n);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; }));
  // Sorted by deadline and number to settle the ties; the comparison then finds a timer that was
  // missed or fired twice.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  for (auto& m : marks) EXPECT_FALSE(m.armed());
}

TEST(EventLoop, WakesReachRegisteredTagsOnlyOnTheLoopThread) {
  Fixture f;
  struct Counter : EventLoop::Notifiable {
    int n = 0;
    std::thread::id on;
    void OnNotify() override {
      n++;
      on = std::this_thread::get_id();
    }
  } kept, gone;
  uint64_t keptTag = 0, goneTag = 0;
  std::thread writer;
  f.loop->Post([&] {
    keptTag = f.loop->Register(&kept);
    goneTag = f.loop->Register(&gone);
    f.loop->Unregister(goneTag);
    // From another thread, as the store writer does.
    writer = std::thread([&] {
      f.loop->Wake(keptTag);
      f.loop->Wake(goneTag);
      // Posted after both wakes, so the tags are taken in the same drain as this closure or an
      // earlier one. Closures run before tags, yet a drain finishes its tags even after Stop.
      f.loop->Post([&] { f.loop->Stop(); });
    });
  });
  f.RunFor(std::chrono::seconds(10));
  writer.join();
  EXPECT_EQ(kept.n, 1);
  EXPECT_EQ(kept.on, std::this_thread::get_id());
  EXPECT_EQ(gone.n, 0);
}

}  // namespace
}  // namespace engine
