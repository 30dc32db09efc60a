// store_baseline: the rows a collector stores for `seq` clients, written
// straight into its store with nothing in between, so that the collector's
// store throughput (bench/store_bench.py) has a floor to be held against.
//
// The database is opened and migrated through the store's own code, so the
// schema is the collector's; the runs are begun through it too. Then a
// connection of its own writes the lines, one transaction per batch:
//   SQLite: the PRAGMAs of the store's connection, one prepared INSERT
//     reused for every row;
//   PostgreSQL: the session the store sets up (pg::Connect), one COPY per
//     batch in the text format the store sends.
// With -through-store, the same batches go through the store's own write
// (Store::WriteCounted) instead: what the store costs without the
// collector's ingest around it, so that a gap between the collector and
// the raw rows can be told apart from the store's share of it.
// Row i (from 0) goes to run i % runs as its line i / runs + 1, its text
// that number, as `seq` prints it and the collector stores it (unwrapped);
// each batch takes the next rows in that order, so the runs interleave as
// they do when their clients send at once.
//
//   store_baseline -db FILE|postgres://... -rows N [-batch B] [-runs R] [-through-store]
//
// Prints one line: "store_baseline: N rows in S s: R rows/s".
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/columns.h"
#include "store/pg_schema.h"
#include "store/pg_wire.h"
#include "store/store.h"
#include "sys/result.h"

namespace {

constexpr char kUsage[] =
    "usage: store_baseline -db FILE|postgres://... -rows N [-batch B] [-runs R] [-through-store]\n";

struct Options {
  std::string db;
  int64_t rows = 0;
  int64_t batch = 20000;  // the collector's largest batch (collector/writer.cc)
  int64_t runs = 1;
  bool throughStore = false;
};

sys::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view flag = argv[i];
    if (flag == "-through-store") {
      o.throughStore = true;
      continue;
    }
    if (i + 1 >= argc) return sys::Error("missing value for " + std::string(flag));
    std::string_view value = argv[++i];
    if (flag == "-db") {
      o.db = value;
      continue;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n <= 0)
      return sys::Error("not a positive number for " + std::string(flag) + ": " + std::string(value));
    if (flag == "-rows") {
      o.rows = n;
    } else if (flag == "-batch") {
      o.batch = n;
    } else if (flag == "-runs") {
      o.runs = n;
    } else {
      return sys::Error("unknown flag " + std::string(flag));
    }
  }
  if (o.db.empty() || o.rows == 0) return sys::Error("-db and -rows are needed");
  return o;
}

bool Postgres(const std::string& db) { return db.rfind("postgres://", 0) == 0 || db.rfind("postgresql://", 0) == 0; }

// One row as the collector makes it of a `seq` line.
struct RowOf {
  int64_t run, seq;
  char text[24];
  size_t textLen;
};

class Rows {
 public:
  Rows(const std::vector<int64_t>& runs, int64_t total) : runs_(runs), total_(total) {}
  int64_t total() const { return total_; }
  RowOf At(int64_t i) const {
    RowOf r{runs_[static_cast<size_t>(i) % runs_.size()], i / static_cast<int64_t>(runs_.size()) + 1, {}, 0};
    r.textLen = static_cast<size_t>(std::to_chars(r.text, r.text + sizeof r.text, r.seq).ptr - r.text);
    return r;
  }

 private:
  const std::vector<int64_t>& runs_;
  int64_t total_;
};

sys::Status Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  sys::Error e(std::string(sql) + ": " + (msg ? msg : sqlite3_errmsg(db)));
  sqlite3_free(msg);
  return e;
}

// Batches of prepared INSERTs, each its own transaction.
sys::Status WriteSqlite(const std::string& path, const Rows& rows, int64_t batch) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sys::Error e("open " + path + ": " + (db ? sqlite3_errmsg(db) : "failed"));
    sqlite3_close_v2(db);
    return e;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> hold(db, sqlite3_close_v2);
  // The store's connection sets these (store/sqlite_store.cc); the last two
  // are the connection's own, not the file's.
  if (auto e = Exec(db, "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
      !e.ok())
    return e;
  sqlite3_stmt* ins = nullptr;
  std::string sql = "INSERT INTO lines (" + store::LineColumns() + ") VALUES (?, ?, ?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr) != SQLITE_OK)
    return sys::Error("prepare: " + std::string(sqlite3_errmsg(db)));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> holdIns(ins, sqlite3_finalize);
  for (int64_t from = 0; from < rows.total(); from += batch) {
    if (auto e = Exec(db, "BEGIN IMMEDIATE"); !e.ok()) return e;
    const int64_t clientTs = static_cast<int64_t>(std::time(nullptr));
    for (int64_t i = from; i < std::min(from + batch, rows.total()); i++) {
      RowOf r = rows.At(i);
      sqlite3_bind_int64(ins, 1, r.run);
      sqlite3_bind_int64(ins, 2, r.seq);
      sqlite3_bind_int64(ins, 3, clientTs);
      sqlite3_bind_int64(ins, 4, store::NowNs());
      sqlite3_bind_blob64(ins, 5, "stdout", 6, SQLITE_TRANSIENT);
      sqlite3_bind_blob64(ins, 6, r.text, r.textLen, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 7, 1);
      int rc = sqlite3_step(ins);
      sqlite3_reset(ins);
      if (rc != SQLITE_DONE) return sys::Error("insert line: " + std::string(sqlite3_errmsg(db)));
    }
    if (auto e = Exec(db, "COMMIT"); !e.ok()) return e;
  }
  return {};
}

sys::Status PgExec(PGconn* c, const std::string& sql) {
  store::pg::Result r(PQexec(c, sql.c_str()));
  if (!r.ok()) return sys::Error(r.error());
  return {};
}

// One COPY per batch, each in its own transaction, sent in pieces of about
// a MiB as the store sends them.
sys::Status WritePostgres(const std::string& url, const Rows& rows, int64_t batch) {
  auto conn = store::pg::Connect(url);
  if (!conn.ok()) return conn.error();
  std::unique_ptr<PGconn, void (*)(PGconn*)> hold(*conn, PQfinish);
  PGconn* c = *conn;
  // The day's partition, and the next in case the run goes past midnight.
  const int64_t today = store::pg::DayOf(store::NowNs());
  const int64_t days[] = {today, today + 1};
  if (auto e = PgExec(c, store::pg::AddDaysSql(days)); !e.ok()) return e;
  const std::string copy = "COPY lines (" + store::LineColumns() + ") FROM STDIN";
  std::string buf;
  for (int64_t from = 0; from < rows.total(); from += batch) {
    if (auto e = PgExec(c, "BEGIN"); !e.ok()) return e;
    store::pg::Result start(PQexec(c, copy.c_str()));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) return sys::Error("copy: " + start.error());
    const std::string clientTs = std::to_string(static_cast<int64_t>(std::time(nullptr)));
    buf.clear();
    for (int64_t i = from; i < std::min(from + batch, rows.total()); i++) {
      RowOf r = rows.At(i);
      buf.append(std::to_string(r.run)).push_back('\t');
      buf.append(std::to_string(r.seq)).push_back('\t');
      buf.append(clientTs).push_back('\t');
      buf.append(std::to_string(store::NowNs())).push_back('\t');
      store::pg::AppendHexField(buf, "stdout");
      buf.push_back('\t');
      store::pg::AppendHexField(buf, std::string_view(r.text, r.textLen));
      buf.append("\tt\n");
      if (buf.size() > (1 << 20)) {
        if (PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1)
          return sys::Error("copy: " + store::pg::OneLine(PQerrorMessage(c)));
        buf.clear();
      }
    }
    if (!buf.empty() && PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1)
      return sys::Error("copy: " + store::pg::OneLine(PQerrorMessage(c)));
    if (PQputCopyEnd(c, nullptr) != 1) return sys::Error("copy: " + store::pg::OneLine(PQerrorMessage(c)));
    store::pg::Result done(PQgetResult(c));
    if (!done.ok()) return sys::Error("copy: " + done.error());
    while (PGresult* more = PQgetResult(c)) PQclear(more);
    if (auto e = PgExec(c, "COMMIT"); !e.ok()) return e;
  }
  return {};
}

// The same batches as store::Line rows, through the store's own write.
sys::Status WriteThroughStore(store::Store& st, const Rows& rows, int64_t batch) {
  store::Batch b;
  for (int64_t from = 0; from < rows.total(); from += batch) {
    b.lines.clear();
    const uint64_t clientTs = static_cast<uint64_t>(std::time(nullptr));
    for (int64_t i = from; i < std::min(from + batch, rows.total()); i++) {
      RowOf r = rows.At(i);
      store::Line& l = b.lines.emplace_back();
      l.run = r.run;
      l.seq = r.seq;
      l.clientTime = clientTs;
      l.receivedNs = store::NowNs();
      l.pipe = "stdout";
      l.text.assign(r.text, r.textLen);
      l.wireBytes = static_cast<int64_t>(r.textLen) + 16;
    }
    auto written = st.WriteCounted(b);
    if (!written.ok()) return written.error();
  }
  return {};
}

// The schema through the store's own open, and the runs the rows belong to.
sys::Result<std::vector<int64_t>> Prepare(store::Store& st, const Options& o) {
  std::vector<store::RunStart> starts;
  for (int64_t i = 0; i < o.runs; i++)
    starts.push_back({"baseline" + std::to_string(i), "ipv4:127.0.0.1:1", false, store::NowNs(), false});
  return st.BeginRuns(starts);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = ParseArgs(argc, argv);
  if (!opts.ok()) {
    fprintf(stderr, "store_baseline: %s\n%s", opts.error().message().c_str(), kUsage);
    return 2;
  }
  auto opened = store::Open(opts->db);
  if (!opened.ok()) {
    fprintf(stderr, "store_baseline: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto runs = Prepare(**opened, *opts);
  if (!runs.ok()) {
    fprintf(stderr, "store_baseline: %s\n", runs.error().message().c_str());
    return 1;
  }
  // The raw writes use a connection of their own, with no other open.
  if (!opts->throughStore) opened->reset();
  Rows rows(*runs, opts->rows);
  auto began = std::chrono::steady_clock::now();
  sys::Status written = opts->throughStore   ? WriteThroughStore(**opened, rows, opts->batch)
                        : Postgres(opts->db) ? WritePostgres(opts->db, rows, opts->batch)
                                             : WriteSqlite(opts->db, rows, opts->batch);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!written.ok()) {
    fprintf(stderr, "store_baseline: %s\n", written.error().message().c_str());
    return 1;
  }
  printf("store_baseline: %lld rows in %.3f s: %.0f rows/s\n", static_cast<long long>(opts->rows), took,
         static_cast<double>(opts->rows) / took);
  return 0;
}
