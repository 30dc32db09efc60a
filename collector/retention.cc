#include "collector/retention.h"

#include <algorithm>
#include <chrono>

#include "diag/diag.h"

namespace collector {

namespace {

constexpr int kRunsPerTransaction = 200;

}  // namespace

Retention::Retention(std::unique_ptr<store::Store> store, int64_t retainNs)
    : store_(std::move(store)), retainNs_(retainNs), thread_([this] { loop(); }) {}

Retention::~Retention() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

sys::Result<int64_t> Retention::PruneNow() {
  int64_t cutoff = store::NowNs() - retainNs_;
  int64_t total = 0;
  for (;;) {
    auto n = store_->Prune(cutoff, kRunsPerTransaction);
    if (!n.ok()) return n.error();
    total += *n;
    if (*n < kRunsPerTransaction) return total;
    std::lock_guard<std::mutex> hold(mu_);
    if (stopping_) return total;
  }
}

void Retention::loop() {
  auto every = std::chrono::nanoseconds(std::clamp<int64_t>(retainNs_ / 10, 100000000, 60000000000));
  std::unique_lock<std::mutex> hold(mu_);
  while (!stopping_) {
    hold.unlock();
    auto pruned = PruneNow();
    if (!pruned.ok()) diag::Report("retention: " + pruned.error().message());
    hold.lock();
    wake_.wait_for(hold, every, [&] { return stopping_; });
  }
}

}  // namespace collector
