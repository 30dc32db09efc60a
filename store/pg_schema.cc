#include "store/pg_schema.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace store::pg {

namespace {

// Text from peers is bytea: kept byte for byte (text columns refuse NUL and
// invalid UTF-8).
constexpr const char* kMigrations[] = {
    "CREATE TABLE runs ("
    "  id bigserial PRIMARY KEY,"
    "  certname bytea NOT NULL,"
    "  peer text NOT NULL,"
    "  tls boolean NOT NULL,"
    "  started_ns bigint NOT NULL,"
    "  ended_ns bigint,"
    "  ending text NOT NULL DEFAULT 'running',"
    "  lines bigint NOT NULL DEFAULT 0,"
    "  bytes bigint NOT NULL DEFAULT 0);"
    "CREATE INDEX runs_by_cert ON runs (certname, id);"
    "CREATE INDEX runs_by_end ON runs (ended_ns);"
    "CREATE TABLE lines ("
    "  run_id bigint NOT NULL,"
    "  seq bigint NOT NULL,"
    "  client_ts bigint NOT NULL,"
    "  received_ns bigint NOT NULL,"
    "  pipe bytea NOT NULL,"
    "  text bytea NOT NULL,"
    "  echo_form boolean NOT NULL,"
    "  PRIMARY KEY (run_id, seq));",
    // 2: collectors hold their runs by a lease, which they renew; the runs
    // of one whose lease ran out are closed by the others.
    "CREATE TABLE collectors ("
    "  id bigserial PRIMARY KEY,"
    "  host text NOT NULL,"
    "  pid integer NOT NULL,"
    "  started timestamptz NOT NULL DEFAULT now(),"
    "  lease_until timestamptz NOT NULL);"
    "ALTER TABLE runs ADD COLUMN collector_id bigint;"
    "CREATE INDEX runs_running ON runs (collector_id) WHERE ending = 'running';",
    // 3: lines in one partition per UTC day of their receipt, so that
    // retention drops a day at once instead of deleting its rows. A key of a
    // partitioned table must hold the partition's column. The lines there
    // are moved into partitions of their days, named as DayPartition names
    // them.
    "ALTER TABLE lines RENAME TO lines_before_days;"
    "ALTER INDEX lines_pkey RENAME TO lines_before_days_pkey;"
    "CREATE TABLE lines ("
    "  run_id bigint NOT NULL,"
    "  seq bigint NOT NULL,"
    "  client_ts bigint NOT NULL,"
    "  received_ns bigint NOT NULL,"
    "  pipe bytea NOT NULL,"
    "  text bytea NOT NULL,"
    "  echo_form boolean NOT NULL,"
    "  PRIMARY KEY (run_id, seq, received_ns)) PARTITION BY RANGE (received_ns);"
    "DO $$ DECLARE d bigint; BEGIN"
    "  FOR d IN SELECT DISTINCT floor(received_ns::numeric / 86400000000000)::bigint"
    "           FROM lines_before_days LOOP"
    "    EXECUTE format('CREATE TABLE %I PARTITION OF lines FOR VALUES FROM (%s) TO (%s)',"
    "                   'lines_' || to_char(to_timestamp(d * 86400) AT TIME ZONE 'UTC', 'YYYYMMDD'),"
    "                   d * 86400000000000, (d + 1) * 86400000000000);"
    "  END LOOP;"
    "END $$;"
    "INSERT INTO lines SELECT run_id, seq, client_ts, received_ns, pipe, text, echo_form"
    "  FROM lines_before_days;"
    "DROP TABLE lines_before_days;",
    // 4: how the run's command ended, as its client tells it, and whether
    // its certificate was verified. The command and the signal's name come
    // from the peer: bytea.
    "ALTER TABLE runs ADD COLUMN command bytea NOT NULL DEFAULT '',"
    "  ADD COLUMN exit_status integer,"
    "  ADD COLUMN signal bytea NOT NULL DEFAULT '',"
    "  ADD COLUMN duration_ns bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN cert_verified boolean NOT NULL DEFAULT false;",
    // 5: resumable runs: lines their client had to drop, since when a run
    // is detached (its stream gone, its client free to resume it), and how
    // many times it was taken over by a new stream (the attach count that
    // a stream's end must match).
    "ALTER TABLE runs ADD COLUMN lost_lines bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN detached_ns bigint,"
    "  ADD COLUMN attach bigint NOT NULL DEFAULT 0;"
    "CREATE INDEX runs_detached ON runs (detached_ns) WHERE ending = 'detached';",
    // 6: jobs (job.h), as in SQLite: a run names its job (NULL: none); a
    // job's row keeps what its state is judged by (see job_rows.h).
    "ALTER TABLE runs ADD COLUMN job bytea;"
    "CREATE INDEX runs_by_job ON runs (certname, job, id) WHERE job IS NOT NULL;"
    "CREATE TABLE jobs ("
    "  certname bytea NOT NULL,"
    "  name bytea NOT NULL,"
    "  starts text NOT NULL DEFAULT '',"
    "  period_ns bigint NOT NULL DEFAULT 0,"
    "  tolerance_ns bigint NOT NULL DEFAULT 0,"
    "  set_period_ns bigint NOT NULL DEFAULT 0,"
    "  muted bigint NOT NULL DEFAULT 0,"
    "  last_run bigint NOT NULL DEFAULT 0,"
    "  last_start_ns bigint NOT NULL DEFAULT 0,"
    "  last_ok_run bigint NOT NULL DEFAULT 0,"
    "  last_ok_ns bigint NOT NULL DEFAULT 0,"
    "  last_fail_run bigint NOT NULL DEFAULT 0,"
    "  last_fail_ns bigint NOT NULL DEFAULT 0,"
    "  marks text NOT NULL DEFAULT '',"
    "  kind bigint NOT NULL DEFAULT 0,"
    "  due_ns bigint NOT NULL DEFAULT 0,"
    "  gone_ns bigint NOT NULL DEFAULT 0,"
    "  claimed_ns bigint NOT NULL DEFAULT 0,"
    "  runs bigint NOT NULL DEFAULT 0,"
    "  PRIMARY KEY (certname, name));"
    "CREATE INDEX jobs_by_kind ON jobs (kind, last_start_ns, last_run, due_ns, gone_ns, certname, name);"
    "CREATE INDEX jobs_due ON jobs (due_ns, gone_ns, kind, last_start_ns, last_run, certname, name)"
    "  WHERE due_ns > 0;"
    "CREATE INDEX jobs_gone ON jobs (gone_ns, kind, last_start_ns, last_run, certname, name) WHERE gone_ns > 0;",
    // 7: why a run ended broken, in the store's own words (NULL: none told).
    "ALTER TABLE runs ADD COLUMN reason bytea;",
};

}  // namespace

std::span<const char* const> Migrations() { return kMigrations; }

int64_t DayOf(int64_t ns) { return ns >= 0 ? ns / kDayNs : -((-(ns + 1)) / kDayNs) - 1; }

std::string DayPartition(int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
  char name[32];
  std::snprintf(name, sizeof name, "lines_%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return name;
}

std::optional<int64_t> DayOfPartition(std::string_view name) {
  if (name.size() != 14 || name.substr(0, 6) != "lines_") return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [&](size_t at, size_t n, auto& out) {
    auto r = std::from_chars(name.data() + at, name.data() + at + n, out);
    return r.ec == std::errc() && r.ptr == name.data() + at + n;
  };
  if (!num(6, 4, y) || !num(10, 2, m) || !num(12, 2, d)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

std::string AddDaysSql(std::span<const int64_t> days) {
  std::string sql = std::string("BEGIN;") + kPartitionLock + ";";
  for (int64_t day : days)
    sql += "CREATE TABLE IF NOT EXISTS " + Quoted(DayPartition(day)) + " PARTITION OF lines FOR VALUES FROM (" +
           std::to_string(day * kDayNs) + ") TO (" + std::to_string((day + 1) * kDayNs) + ");";
  sql += "COMMIT";
  return sql;
}

}  // namespace store::pg
