// The collector's hold on its runs in a shared database: renewed in the
// background, so that a collector that dies has its runs closed (as
// interrupted) by the others once its lease runs out, and so that this one
// closes theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/store.h"

namespace collector {

class Lease {
 public:
  // Calls store->RenewLease() every `every` until destroyed; failures are
  // logged and tried again at the next turn. `store` must outlive this.
  Lease(store::Store* store, std::chrono::milliseconds every);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  void loop();

  store::Store* store_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace collector
