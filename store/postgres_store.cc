#include "store/postgres_store.h"

namespace store {

sys::Result<std::unique_ptr<Store>> OpenPostgres(const std::string&) {
  return sys::Error("PostgreSQL is not supported yet");
}

}  // namespace store
