// An unbuffered, closable channel: a hand-over completes only when the
// receiver has taken the value, so nothing queues up between the two sides.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    uint64_t ticket = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // Takes the next value, waiting as long as needed. Returns nothing once the
  // channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  // Closes the channel; a value still waiting in the slot can still be taken.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace client
