#include "metrics/store_writes.h"

namespace metrics {

void StoreWrites::Refused(std::string_view reason, int64_t nowNs) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!refusing_.load()) refusal_.sinceNs = nowNs;
  refusal_.reason = std::string(reason);
  refusing_ = true;
}

void StoreWrites::Taken() {
  if (!refusing_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(mu_);
  refusing_ = false;
  refusal_ = {};
}

std::optional<StoreWrites::Refusal> StoreWrites::Refusing() const {
  if (!refusing_.load()) return std::nullopt;
  std::lock_guard<std::mutex> hold(mu_);
  if (!refusing_.load()) return std::nullopt;
  return refusal_;
}

}  // namespace metrics
