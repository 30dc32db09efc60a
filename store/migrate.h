// Bringing a store's schema up to the version this program knows, one step
// at a time, the same way for every database. A backend supplies its SQL for
// each step and how it runs SQL in one transaction; the order of things and
// what is refused are decided here.
#pragma once

#include <span>
#include <string_view>

#include "sys/result.h"

namespace store {

// A database being migrated. Each call's error is worded by the backend.
class Migration {
 public:
  virtual ~Migration() = default;

  // Begins the one transaction the whole migration runs in, holding off any
  // other process migrating the same store until it ends, and makes the
  // table of versions if there is none.
  virtual sys::Status Begin() = 0;
  // The version the store is at: 0 for a new one.
  virtual sys::Result<int> Version() = 0;
  // Runs the step that takes the store to `version`.
  virtual sys::Status Step(int version, const char* sql) = 0;
  // Records that the store is at `version`.
  virtual sys::Status Record(int version) = 0;
  virtual sys::Status Commit() = 0;
  // Undoes whatever the transaction did; does nothing when none is open.
  virtual void Rollback() = 0;
};

// Applies, in order, the steps past the store's version: steps[i] takes it
// from version i to i + 1, and a step never changes once released (a later
// change is a new step), so that every store reaches the same schema. All or
// none of them: a failure before the commit rolls the transaction back. A
// store at a version past the last step is refused, its error "schema
// version N is newer than this program knows (M)", after `store` and ": "
// unless `store` is empty.
sys::Status Migrate(Migration& db, std::span<const char* const> steps, std::string_view store = {});

}  // namespace store
