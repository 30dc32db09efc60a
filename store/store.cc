#include "store/store.h"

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

sys::Result<std::unique_ptr<Store>> Open(const std::string& spec) {
  if (spec.rfind("postgres://", 0) == 0 || spec.rfind("postgresql://", 0) == 0)
    return OpenPostgres(spec);
  return OpenSqlite(spec);
}

}  // namespace store
