// The collector's hold on its runs in a shared database: renewed in the
// background, so that a collector that dies has its runs detached by the
// others once its lease runs out (their clients may resume them; past the
// resume grace they are interrupted), and so that this one detaches theirs.
#pragma once

#include <chrono>

#include "store/store.h"
#include "sys/periodic.h"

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
  void renew();

  store::Store* store_;
  sys::Periodic periodic_;  // last: its thread uses the rest
};

}  // namespace collector
