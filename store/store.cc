#include "store/store.h"

#include <atomic>
#include <chrono>

#include "store/postgres_store.h"
#include "store/sqlite_store.h"

namespace store {

namespace {

constexpr std::string_view kEndingNames[] = {"running", "answered", "cancelled", "broken"};

}  // namespace

std::string_view EndingName(Ending e) { return kEndingNames[static_cast<int>(e)]; }

std::optional<Ending> EndingFromName(std::string_view name) {
  for (int i = 0; i < 4; i++)
    if (kEndingNames[i] == name) return static_cast<Ending>(i);
  return std::nullopt;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Keeps nothing: the collector's own cost, for benchmarks.
class NullStore final : public Store {
 public:
  sys::Result<int64_t> BeginRun(const RunStart&) override { return ++runs_; }
  Status Write(const Batch&) override { return std::nullopt; }
  sys::Result<std::vector<Run>> ListRuns(const RunFilter&) override { return std::vector<Run>(); }
  sys::Result<std::optional<Run>> GetRun(int64_t) override { return std::optional<Run>(); }
  sys::Result<std::vector<Line>> Lines(int64_t, int64_t, int) override { return std::vector<Line>(); }
  sys::Result<std::vector<Machine>> Machines(std::string_view, int) override {
    return std::vector<Machine>();
  }
  sys::Result<std::vector<Hit>> Search(std::string_view, std::string_view, int) override {
    return std::vector<Hit>();
  }
  sys::Result<int64_t> Prune(int64_t, int) override { return int64_t{0}; }
  sys::Result<int> SchemaVersion() override { return 0; }

 private:
  std::atomic<int64_t> runs_{0};
};

}  // namespace

sys::Result<std::unique_ptr<Store>> Open(const std::string& spec) {
  if (spec == "null:") return std::unique_ptr<Store>(std::make_unique<NullStore>());
  if (spec.rfind("postgres://", 0) == 0 || spec.rfind("postgresql://", 0) == 0)
    return OpenPostgres(spec);
  return OpenSqlite(spec);
}

}  // namespace store
