// Whether the store takes writes. The collector's writer says so after each
// write it makes; the web view's /healthz reads it, so that a load balancer
// sends no streams to a collector whose store refuses them (a full disk
// still answers reads, so a ping alone would not tell).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace metrics {

class StoreWrites {
 public:
  struct Refusal {
    int64_t sinceNs = 0;  // the first refused write of this spell
    std::string reason;   // the store's words for the latest one
  };

  // A write failed at `nowNs` (server clock), for `reason`.
  void Refused(std::string_view reason, int64_t nowNs);
  // A write was taken: the spell is over. Cheap when there is none (the
  // writer calls it on every commit).
  void Taken();
  // The spell of refused writes, while there is one.
  std::optional<Refusal> Refusing() const;

 private:
  std::atomic<bool> refusing_{false};
  mutable std::mutex mu_;
  Refusal refusal_;  // guarded by mu_, meaningful while refusing_
};

}  // namespace metrics
