// Deleting runs older than the retention period, in the background: small
// transactions on a connection of its own, so that ingest is never held up
// for long.
#pragma once

#include <cstdint>
#include <memory>

#include "store/store.h"
#include "sys/periodic.h"

namespace collector {

class Retention {
 public:
  // Prunes `store` (which only this object uses) of runs that ended more
  // than `retainNs` ago: at once, then every tenth of the period (at most a
  // minute apart).
  Retention(std::unique_ptr<store::Store> store, int64_t retainNs);
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // One pass: every run due goes; returns how many.
  sys::Result<int64_t> PruneNow();

 private:
  void prune();

  std::unique_ptr<store::Store> store_;
  int64_t retainNs_;
  sys::Periodic periodic_;  // last: its thread uses the rest
};

}  // namespace collector
