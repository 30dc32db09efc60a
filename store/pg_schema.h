// The PostgreSQL store's schema: the steps that migrate it, and the lines'
// partitions, one per UTC day of receipt, named lines_YYYYMMDD, so that
// retention drops a day at once instead of deleting its rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace store::pg {

// The schema, one step per version, as for SQLite: steps[i] takes it from
// version i to i + 1.
std::span<const char* const> Migrations();

// Collectors starting together migrate one after the other.
inline constexpr char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7305011)";

// Collectors adding the same day's partition at once add it one after the other.
inline constexpr char kPartitionLock[] = "SELECT pg_advisory_xact_lock(7305012)";

// Lines live in one partition per UTC day of receipt, named lines_YYYYMMDD.
inline constexpr int64_t kDayNs = int64_t{86400} * 1000000000;

// The day (since the epoch) of a time, rounded down.
int64_t DayOf(int64_t ns);

// The name of the day's partition, "lines_YYYYMMDD".
std::string DayPartition(int64_t day);

// The day a partition holds, when DayPartition named it.
std::optional<int64_t> DayOfPartition(std::string_view name);

// The partition's name as an SQL identifier (it holds no quote).
std::string Quoted(const std::string& name);

// The statement that adds the partitions of `days` unless they are there,
// in a transaction of their own under kPartitionLock.
std::string AddDaysSql(std::span<const int64_t> days);

// The names of the lines' partitions, one row each.
inline constexpr char kListDaysSql[] =
    "SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
    " WHERE i.inhparent = 'lines'::regclass";

}  // namespace store::pg
