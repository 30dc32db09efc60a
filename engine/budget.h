// A budget of bytes shared by every loop: what all peers together may hold
// of messages still arriving. Taken whole or not at all; a stream that
// cannot take leaves its window closed, so its sender waits, and tries
// again when the budget may have room.
#pragma once

#include <atomic>
#include <cstdint>

namespace engine {

class Budget {
 public:
  explicit Budget(int64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  bool TryTake(int64_t n) {
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (used + n > peak && !peak_.compare_exchange_weak(peak, used + n, std::memory_order_relaxed)) {
    }
    return true;
  }
  // The most used since the last call; starts again from what is used now.
  int64_t TakePeak() { return peak_.exchange(used(), std::memory_order_relaxed); }
  void Give(int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0}, peak_{0};
};

}  // namespace engine
