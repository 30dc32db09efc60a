// What dies during a round of events is freed after it: a later event of
// the same round, or a callback still on the stack, may name it. One queue
// per loop; everything goes through it, in the order it died.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace engine {

class FreeQueue {
 public:
  FreeQueue() = default;
  FreeQueue(const FreeQueue&) = delete;
  FreeQueue& operator=(const FreeQueue&) = delete;
  ~FreeQueue() { Run(); }

  template <class T>
  void Add(std::unique_ptr<T> dying) {
    if (dying != nullptr) dying_.push_back(std::make_unique<Held<T>>(std::move(dying)));
  }

  // Frees everything queued, in order, including what dies while it does.
  void Run() {
    while (!dying_.empty()) {
      std::vector<std::unique_ptr<Dying>> now;
      now.swap(dying_);
      for (auto& d : now) d.reset();
    }
  }

  bool empty() const { return dying_.empty(); }

 private:
  struct Dying {
    virtual ~Dying() = default;
  };
  template <class T>
  struct Held : Dying {
    explicit Held(std::unique_ptr<T> p) : object(std::move(p)) {}
    std::unique_ptr<T> object;
  };
  std::vector<std::unique_ptr<Dying>> dying_;
};

}  // namespace engine
