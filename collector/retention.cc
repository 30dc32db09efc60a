#include "collector/retention.h"

#include <algorithm>
#include <chrono>

#include "diag/diag.h"

namespace collector {

namespace {

constexpr int kRunsPerTransaction = 200;

// A tenth of the retention period, at least a tenth of a second and at most
// a minute.
std::chrono::nanoseconds Every(int64_t retainNs) {
  return std::chrono::nanoseconds(std::clamp<int64_t>(retainNs / 10, 100000000, 60000000000));
}

}  // namespace

Retention::Retention(std::unique_ptr<store::Store> store, int64_t retainNs)
    : store_(std::move(store)),
      retainNs_(retainNs),
      periodic_(Every(retainNs), sys::Periodic::First::kAtOnce, [this] { prune(); }) {}

Retention::~Retention() = default;

sys::Result<int64_t> Retention::PruneNow() {
  int64_t cutoff = store::NowNs() - retainNs_;
  int64_t total = 0;
  for (;;) {
    auto n = store_->Prune(cutoff, kRunsPerTransaction);
    if (!n.ok()) return n.error();
    total += *n;
    if (*n < kRunsPerTransaction) return total;
    if (periodic_.Stopping()) return total;
  }
}

void Retention::prune() {
  auto pruned = PruneNow();
  if (!pruned.ok()) diag::Report("retention: " + pruned.error().message());
}

}  // namespace collector
