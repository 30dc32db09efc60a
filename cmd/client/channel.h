// An unbuffered, closable channel: a hand-over completes only when the
// receiver has taken the value, so nothing queues up between the two sides.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace client {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands `value` over and waits until a receiver has taken it. Returns false,
  // dropping the value, when the channel is closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    ++sendersWaiting_;
    slotFree_.wait(lock, [&] { return closed_ || !slot_; });
    --sendersWaiting_;
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++put_;
    if (receiverWaiting_) filled_.notify_one();
    // The receiver usually takes the value within microseconds: look for that
    // briefly before paying for a sleep and a wake-up.
    lock.unlock();
    spinUntil([&] { return taken_.load(std::memory_order_acquire) >= ticket; });
    lock.lock();
    ++takersWaiting_;
    taken_cv_.wait(lock, [&] { return taken_.load(std::memory_order_relaxed) >= ticket || closed_; });
    --takersWaiting_;
    return taken_.load(std::memory_order_relaxed) >= ticket;
  }

  // Takes the next value, waiting as long as needed. Returns nothing once the
  // channel is closed and empty.
  std::optional<T> Recv() {
    spinUntil([&] { return put_.load(std::memory_order_acquire) != taken_.load(std::memory_order_relaxed); });
    std::unique_lock<std::mutex> lock(mu_);
    receiverWaiting_ = true;
    filled_.wait(lock, [&] { return closed_ || slot_; });
    receiverWaiting_ = false;
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    taken_.fetch_add(1, std::memory_order_release);
    if (takersWaiting_) taken_cv_.notify_all();
    if (sendersWaiting_) slotFree_.notify_one();
    return out;
  }

  // Closes the channel; a value still waiting in the slot can still be taken.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    slotFree_.notify_all();
    filled_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  template <typename Pred>
  static void spinUntil(Pred ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
    do {
      for (int i = 0; i < 16; ++i) {
        if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      // Give the core away between looks: with more busy threads than cores
      // (reader, sender, the runtime's writer, the command, a local server),
      // the thread being waited for may need this very core to get there.
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
  }
  static constexpr int kSpinMicros = 50;

  std::mutex mu_;
  std::condition_variable slotFree_;  // senders waiting for the slot
  std::condition_variable filled_;    // the receiver waiting for a value
  std::condition_variable taken_cv_;  // senders waiting for their value to be taken
  std::optional<T> slot_;
  std::atomic<uint64_t> put_{0};
  std::atomic<uint64_t> taken_{0};
  int sendersWaiting_ = 0;
  bool receiverWaiting_ = false;
  int takersWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace client
