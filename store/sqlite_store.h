// The store in an SQLite file: write-ahead log, so that readers (following,
// the web view) never block the collector's writes.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace store {

sys::Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path);

}  // namespace store
