/*
 * Run does the work between Begin and Commit and returns at the first error; Migrate alone ends
 * the transaction, so no path through Run needs its own cleanup.
 */
#include "store/migrate.h"

#include <string>

namespace store {

namespace {

sys::Status Run(Migration& db, std::span<const char* const> steps, std::string_view store) {
  if (auto e = db.Begin(); !e.ok()) return e;
  auto at = db.Version();
  if (!at.ok()) return at.error();
  const int version = *at, known = static_cast<int>(steps.size());
  if (version > known)
    return sys::Error((store.empty() ? std::string() : std::string(store) + ": ") + "schema version " +
                      std::to_string(version) + " is newer than this program knows (" + std::to_string(known) + ")");
  for (int v = version; v < known; v++)
    if (auto e = db.Step(v + 1, steps[v]); !e.ok()) return e;
  // Recorded once, after the last step; a store already up to date writes nothing.
  if (version < known)
    if (auto e = db.Record(known); !e.ok()) return e;
  return {};
}

}  // namespace

sys::Status Migrate(Migration& db, std::span<const char* const> steps, std::string_view store) {
  if (auto e = Run(db, steps, store); !e.ok()) {
    // Also reached when Begin itself failed, which Rollback must allow.
    db.Rollback();
    return e;
  }
  return db.Commit();
}

}  // namespace store
