#include "collector/lease.h"

#include <string>

#include "diag/diag.h"

namespace collector {

// The first renewal is due a period after the lease was taken (by
// InterruptOrphans, before this starts).
Lease::Lease(store::Store* store, std::chrono::milliseconds every)
    : store_(store), periodic_(every, sys::Periodic::First::kAfterPeriod, [this] { renew(); }) {}

Lease::~Lease() = default;

void Lease::renew() {
  auto closed = store_->RenewLease();
  if (!closed.ok()) {
    diag::Report(closed.error().message());
  } else if (*closed > 0) {
    diag::Report(std::to_string(*closed) + (*closed == 1 ? " run" : " runs") +
                 " of a collector whose lease ran out, now detached until resumed or past the resume grace");
  }
}

}  // namespace collector
