// The store in a PostgreSQL database, which several collectors can share.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace store {

// `url` is a libpq connection URI ("postgres://user@host/db",
// "postgresql:///db?host=/run/postgresql").
sys::Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url);

}  // namespace store
