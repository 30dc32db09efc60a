// A store for the tests of what sits on a store: every call fails until the
// test overrides the few it is about, so that a fake says only what matters
// to it.
#pragma once

#include "store/store.h"

namespace store {

class StubStore : public Store {
 public:
  sys::Result<int64_t> BeginRun(const RunStart&) override { return unused(); }
  sys::Status Write(const Batch&) override { return unused(); }
  sys::Result<std::vector<Run>> ListRuns(const RunFilter&) override { return unused(); }
  sys::Result<std::optional<Run>> GetRun(int64_t) override { return unused(); }
  sys::Result<std::vector<Line>> Lines(int64_t, int64_t, int) override { return unused(); }
  sys::Result<std::vector<Machine>> Machines(std::string_view, int) override { return unused(); }
  sys::Result<int64_t> Prune(int64_t, int) override { return unused(); }
  sys::Result<int> SchemaVersion() override { return 1; }

 private:
  static sys::Error unused() { return sys::Error("not a call this test makes"); }
};

}  // namespace store
