// Every object of the engine belongs to one thread: its event loop's. A
// ThreadRule remembers that thread (the first to check, or the one bound)
// and, in debug and sanitizer builds, stops the process when another thread
// touches the object. Release builds compile it away.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace engine {

#if !defined(NDEBUG) || defined(MORVIX_THREAD_CHECKS)
class ThreadRule {
 public:
  // Binds the rule to the calling thread (a loop binds at its start).
  void Bind() { owner_ = std::this_thread::get_id(); }
  void Check(const char* what) const {
    if (owner_ == std::thread::id()) owner_ = std::this_thread::get_id();
    if (owner_ != std::this_thread::get_id()) {
      std::fprintf(stderr, "%s used off its loop's thread\n", what);
      std::abort();
    }
  }

 private:
  mutable std::thread::id owner_;
};
#else
class ThreadRule {
 public:
  void Bind() {}
  void Check(const char*) const {}
};
#endif

}  // namespace engine
