// A background thread that calls one function over and over, a period
// apart, until the object that owns it goes: for the chores a server does
// beside its work (renewing a lease, pruning old data).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sys {

class Periodic {
 public:
  // Whether the first call comes as the thread starts or a period later.
  enum class First { kAtOnce, kAfterPeriod };

  // Calls `fn` on a thread of its own: first as `first` says, then `every`
  // after the end of each call. `fn` runs on that thread alone, never two
  // calls at once.
  Periodic(std::chrono::nanoseconds every, First first, std::function<void()> fn);
  // Stops: cuts the wait short, lets a call under way end, and joins the
  // thread. No call starts after it began.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Makes the next call come now instead of at the end of the wait (after
  // the call under way, if there is one).
  void Wake();
  // Whether the destructor has begun: a long call can look at it between
  // its steps, so that stopping waits for one step and not for all of them.
  bool Stopping() const;

 private:
  void loop();

  const std::chrono::nanoseconds every_;
  const First first_;
  const std::function<void()> fn_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace sys
