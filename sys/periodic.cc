/*
 * One thread loops over waiting and calling, while the destructor and Wake() steer it through
 * flags guarded by mu_.
 */
#include "sys/periodic.h"

#include <utility>

namespace sys {

Periodic::Periodic(std::chrono::nanoseconds every, First first, std::function<void()> fn)
    : every_(every), first_(first), fn_(std::move(fn)), thread_([this] { loop(); }) {}

Periodic::~Periodic() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  // mu_ must be free here: the loop retakes it to see stopping_.
  thread_.join();
}

void Periodic::Wake() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    woken_ = true;
  }
  wake_.notify_one();
}

bool Periodic::Stopping() const {
  std::lock_guard<std::mutex> hold(mu_);
  return stopping_;
}

void Periodic::loop() {
  std::unique_lock<std::mutex> hold(mu_);
  bool wait = first_ == First::kAfterPeriod;
  for (;;) {
    // Flags are tested before sleeping, so a Wake() during fn_() still counts; several merge into
    // one call.
    if (wait) wake_.wait_for(hold, every_, [&] { return stopping_ || woken_; });
    if (stopping_) return;
    woken_ = false;
    // Lets fn_ call Stopping() or Wake(), which lock mu_.
    hold.unlock();
    fn_();
    hold.lock();
    wait = true;
  }
}

}  // namespace sys
