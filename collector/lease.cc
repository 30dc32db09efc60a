#include "collector/lease.h"

#include <string>

#include "diag/diag.h"

namespace collector {

Lease::Lease(store::Store* store, std::chrono::milliseconds every)
    : store_(store), every_(every), thread_([this] { loop(); }) {}

Lease::~Lease() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Lease::loop() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    if (wake_.wait_for(hold, every_, [&] { return stopping_; })) return;
    hold.unlock();
    auto closed = store_->RenewLease();
    if (!closed.ok()) {
      diag::Report(closed.error().message());
    } else if (*closed > 0) {
      diag::Report(std::to_string(*closed) + (*closed == 1 ? " run" : " runs") +
                   " of a collector whose lease ran out, now ended as interrupted");
    }
    hold.lock();
  }
}

}  // namespace collector
