#include "store/postgres_store.h"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

namespace store {

namespace {

// The schema, one step per version, as for SQLite. Text from peers is bytea:
// kept byte for byte (text columns refuse NUL and invalid UTF-8).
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
};
constexpr int kVersion = sizeof kMigrations / sizeof kMigrations[0];
// Collectors starting together migrate one after the other.
constexpr char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7305011)";

constexpr unsigned kInt8 = 20, kBytea = 17, kText = 25, kBool = 16;

// Query parameters, all sent in binary.
class Params {
 public:
  Params& Int(int64_t v) {
    uint64_t be = htobe64(static_cast<uint64_t>(v));
    return add(kInt8, std::string(reinterpret_cast<const char*>(&be), 8));
  }
  Params& Bytes(std::string_view v) { return add(kBytea, std::string(v)); }
  Params& Text(std::string_view v) { return add(kText, std::string(v)); }
  Params& Bool(bool v) { return add(kBool, std::string(1, v ? 1 : 0)); }
  // SQL NULL of the given type.
  Params& Null(unsigned oid) {
    add(oid, std::string());
    nulls_.resize(values_.size());
    nulls_.back() = true;
    return *this;
  }
  int size() const { return static_cast<int>(values_.size()); }
  // "$N" for the parameter just added.
  std::string last() const { return "$" + std::to_string(values_.size()); }

  PGresult* Exec(PGconn* c, const std::string& sql) {
    std::vector<const char*> ptrs;
    std::vector<int> lens, fmts;
    nulls_.resize(values_.size());
    for (size_t i = 0; i < values_.size(); i++) {
      const std::string& v = values_[i];
      ptrs.push_back(nulls_[i] ? nullptr : v.data());
      lens.push_back(static_cast<int>(v.size()));
      fmts.push_back(1);
    }
    return PQexecParams(c, sql.c_str(), size(), types_.data(), ptrs.data(), lens.data(), fmts.data(), 1);
  }

 private:
  Params& add(unsigned oid, std::string v) {
    types_.push_back(oid);
    values_.push_back(std::move(v));
    return *this;
  }
  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;  // by index; shorter than values_ when the rest are not null
};

// A result, freed on every path.
class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  bool ok() const {
    auto s = PQresultStatus(r_);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_COPY_IN;
  }
  int rows() const { return PQntuples(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col); }
  std::string bytes(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  int64_t i64(int row, int col) const {
    if (null(row, col)) return 0;
    uint64_t be;
    std::memcpy(&be, PQgetvalue(r_, row, col), 8);
    return static_cast<int64_t>(be64toh(be));
  }
  bool boolean(int row, int col) const { return PQgetvalue(r_, row, col)[0] != 0; }
  std::string error() const {
    std::string e = PQresultErrorMessage(r_);
    while (!e.empty() && e.back() == '\n') e.pop_back();
    return e;
  }
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

constexpr char kRunColumns[] =
    "id, certname, peer, tls, started_ns, ended_ns, ending, lines, bytes";

Run RunAt(const Result& r, int row) {
  Run run;
  run.id = r.i64(row, 0);
  run.cert = r.bytes(row, 1);
  run.peer = r.bytes(row, 2);
  run.tls = r.boolean(row, 3);
  run.startNs = r.i64(row, 4);
  run.endNs = r.i64(row, 5);
  run.ending = EndingFromName(r.bytes(row, 6)).value_or(Ending::kBroken);
  run.lines = r.i64(row, 7);
  run.bytes = r.i64(row, 8);
  return run;
}

constexpr char kLineColumns[] = "run_id, seq, client_ts, received_ns, pipe, text, echo_form";

Line LineAt(const Result& r, int row) {
  Line l;
  l.run = r.i64(row, 0);
  l.seq = r.i64(row, 1);
  l.clientTime = static_cast<uint64_t>(r.i64(row, 2));
  l.receivedNs = r.i64(row, 3);
  l.pipe = r.bytes(row, 4);
  l.text = r.bytes(row, 5);
  l.echoForm = r.boolean(row, 6);
  return l;
}

// A bytea field in COPY's text format: \\x and hex digits.
void AppendHexField(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\\\x");
  for (unsigned char c : v) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// A regular expression that matches encode(text, 'escape') of exactly the
// lines holding `text` (HoldsText). bytea has no lower(), and a text cast
// refuses NUL and bytes that are not UTF-8, so the match runs on the escape
// encoding: each NUL or byte above 0x7F as \ooo, a backslash as \\, the
// rest as is. Anchored behind whole escapes, so "1" never matches inside
// \001; ASCII letters as [aA]; every other character escaped, so nothing
// from the user is a wildcard.
std::string EscapedTextPattern(std::string_view text) {
  static constexpr char kOctal[] = "01234567";
  std::string pattern = "^(?:[^\\\\]|\\\\\\\\|\\\\[0-7]{3})*";
  auto literal = [&](char c) {
    if (c >= '0' && c <= '9') {
      pattern.push_back(c);
    } else if (c >= 'a' && c <= 'z') {
      pattern += {'[', c, static_cast<char>(c - 'a' + 'A'), ']'};
    } else {
      pattern += {'\\', c};
    }
  };
  for (unsigned char c : FoldAscii(text)) {
    if (c == 0 || c >= 0x80) {
      literal('\\');
      for (int shift : {6, 3, 0}) literal(kOctal[(c >> shift) & 7]);
    } else if (c == '\\') {
      literal('\\');
      literal('\\');
    } else {
      literal(static_cast<char>(c));
    }
  }
  return pattern;
}

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(PGconn* c) : c_(c) {}
  ~PostgresStore() override { PQfinish(c_); }

  sys::Error err(std::string_view what, const Result& r) {
    return sys::Error(std::string(what) + ": " + r.error());
  }
  sys::Error connErr(std::string_view what) {
    std::string e = PQerrorMessage(c_);
    while (!e.empty() && e.back() == '\n') e.pop_back();
    return sys::Error(std::string(what) + ": " + e);
  }
  Status exec(const char* sql, std::string_view what) {
    Result r(PQexec(c_, sql));
    if (!r.ok()) return err(what, r);
    return std::nullopt;
  }
  void rollback() { Result r(PQexec(c_, "ROLLBACK")); }

  Status Migrate() {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto e = exec("SET client_min_messages = warning", "connect")) return e;
    if (auto e = exec("BEGIN", "migrate")) return e;
    Status failed = [&]() -> Status {
      if (auto e = exec(kMigrationLock, "migrate")) return e;
      if (auto e = exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)", "migrate"))
        return e;
      Result v(PQexecParams(c_, "SELECT coalesce(max(version), 0)::bigint FROM schema_version", 0, nullptr,
                            nullptr, nullptr, nullptr, 1));
      if (!v.ok()) return err("migrate", v);
      int version = static_cast<int>(v.i64(0, 0));
      if (version > kVersion)
        return sys::Error("schema version " + std::to_string(version) +
                          " is newer than this program knows (" + std::to_string(kVersion) + ")");
      for (int n = version; n < kVersion; n++)
        if (auto e = exec(kMigrations[n], "migrate to version " + std::to_string(n + 1))) return e;
      if (version < kVersion) {
        Result r(Params().Int(kVersion).Exec(c_, "INSERT INTO schema_version (version) VALUES ($1::bigint)"));
        if (!r.ok()) return err("migrate", r);
      }
      return std::nullopt;
    }();
    if (failed) {
      rollback();
      return failed;
    }
    return exec("COMMIT", "migrate");
  }

  sys::Result<int64_t> BeginRun(const RunStart& s) override {
    std::lock_guard<std::mutex> hold(mu_);
    Result r(Params().Bytes(s.cert).Text(s.peer).Bool(s.tls).Int(s.startNs).Exec(
        c_, "INSERT INTO runs (certname, peer, tls, started_ns) VALUES ($1, $2, $3, $4) RETURNING id"));
    if (!r.ok() || r.rows() != 1) return err("begin run", r);
    return r.i64(0, 0);
  }

  Status Write(const Batch& batch) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto e = exec("BEGIN", "write")) return e;
    Status failed = writeLocked(batch);
    if (failed) {
      rollback();
      return failed;
    }
    return exec("COMMIT", "commit");
  }

  Status writeLocked(const Batch& batch) {
    if (!batch.lines.empty()) {
      Result start(PQexec(c_, "COPY lines (run_id, seq, client_ts, received_ns, pipe, text, echo_form)"
                              " FROM STDIN"));
      if (PQresultStatus(start.get()) != PGRES_COPY_IN) return err("insert lines", start);
      std::string buf;
      for (const Line& l : batch.lines) {
        buf.append(std::to_string(l.run)).push_back('\t');
        buf.append(std::to_string(l.seq)).push_back('\t');
        buf.append(std::to_string(static_cast<int64_t>(l.clientTime))).push_back('\t');
        buf.append(std::to_string(l.receivedNs)).push_back('\t');
        AppendHexField(buf, l.pipe);
        buf.push_back('\t');
        AppendHexField(buf, l.text);
        buf.append(l.echoForm ? "\tt\n" : "\tf\n");
        if (buf.size() > (1 << 20)) {
          if (PQputCopyData(c_, buf.data(), static_cast<int>(buf.size())) != 1) return connErr("insert lines");
          buf.clear();
        }
      }
      if (!buf.empty() && PQputCopyData(c_, buf.data(), static_cast<int>(buf.size())) != 1)
        return connErr("insert lines");
      if (PQputCopyEnd(c_, nullptr) != 1) return connErr("insert lines");
      Result done(PQgetResult(c_));
      while (PGresult* more = PQgetResult(c_)) PQclear(more);
      if (!done.ok()) return err("insert lines", done);
    }
    for (const RunDelta& d : RunDeltas(batch)) {
      Params p;
      p.Int(d.lines).Int(d.bytes);
      if (d.end) {
        p.Text(EndingName(d.end->ending)).Int(d.end->endNs);
      } else {
        p.Null(kText).Null(kInt8);
      }
      p.Int(d.run);
      Result r(p.Exec(c_,
                      "UPDATE runs SET lines = lines + $1, bytes = bytes + $2,"
                      " ending = coalesce($3, ending), ended_ns = coalesce($4, ended_ns) WHERE id = $5"));
      if (!r.ok()) return err("update run", r);
    }
    return std::nullopt;
  }

  sys::Result<std::vector<Run>> ListRuns(const RunFilter& f) override {
    Params p;
    std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE id > ";
    p.Int(f.afterId);
    sql += p.last();
    if (!f.cert.empty()) sql += " AND certname = " + p.Bytes(f.cert).last();
    if (f.sinceNs) sql += " AND started_ns >= " + p.Int(f.sinceNs).last();
    if (f.untilNs) sql += " AND started_ns < " + p.Int(f.untilNs).last();
    if (f.ending) sql += " AND ending = " + p.Text(EndingName(*f.ending)).last();
    sql += f.afterId ? " ORDER BY id LIMIT " : " ORDER BY id DESC LIMIT ";
    sql += p.Int(f.limit).last();
    std::lock_guard<std::mutex> hold(mu_);
    Result r(p.Exec(c_, sql));
    if (!r.ok()) return err("list runs", r);
    std::vector<Run> out;
    for (int i = 0; i < r.rows(); i++) out.push_back(RunAt(r, i));
    return out;
  }

  sys::Result<std::optional<Run>> GetRun(int64_t id) override {
    std::lock_guard<std::mutex> hold(mu_);
    Result r(Params().Int(id).Exec(c_, std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = $1"));
    if (!r.ok()) return err("get run", r);
    if (r.rows() == 0) return std::optional<Run>();
    return std::optional<Run>(RunAt(r, 0));
  }

  sys::Result<std::vector<Line>> Lines(int64_t run, int64_t afterSeq, int limit) override {
    std::lock_guard<std::mutex> hold(mu_);
    Result r(Params().Int(run).Int(afterSeq).Int(limit).Exec(
        c_, std::string("SELECT ") + kLineColumns +
                " FROM lines WHERE run_id = $1 AND seq > $2 ORDER BY seq LIMIT $3"));
    if (!r.ok()) return err("read lines", r);
    std::vector<Line> out;
    for (int i = 0; i < r.rows(); i++) out.push_back(LineAt(r, i));
    return out;
  }

  sys::Result<std::vector<Machine>> Machines(std::string_view certPart, int limit) override {
    std::lock_guard<std::mutex> hold(mu_);
    Result r(Params().Bytes(certPart).Int(limit).Exec(
        c_, std::string("SELECT ") + kRunColumns +
                ", n FROM runs JOIN (SELECT max(id) AS latest, count(*) AS n FROM runs"
                " WHERE $1 = ''::bytea OR position($1 in certname) > 0 GROUP BY certname) m"
                " ON id = m.latest ORDER BY id DESC LIMIT $2"));
    if (!r.ok()) return err("list machines", r);
    std::vector<Machine> out;
    for (int i = 0; i < r.rows(); i++) {
      Machine m;
      m.latest = RunAt(r, i);
      m.cert = m.latest.cert;
      m.runs = r.i64(i, 9);
      out.push_back(std::move(m));
    }
    return out;
  }

  sys::Result<std::vector<Hit>> Search(std::string_view cert, std::string_view text, int limit) override {
    std::lock_guard<std::mutex> hold(mu_);
    Result r(Params().Bytes(cert).Bytes(text).Int(limit).Exec(
        c_,
        "SELECT l.run_id, l.seq, l.client_ts, l.received_ns, l.pipe, l.text, l.echo_form, r.certname"
        " FROM lines l JOIN runs r ON r.id = l.run_id"
        " WHERE ($1 = ''::bytea OR r.certname = $1) AND position($2 in l.text) > 0"
        " ORDER BY l.run_id DESC, l.seq DESC LIMIT $3"));
    if (!r.ok()) return err("search", r);
    std::vector<Hit> out;
    for (int i = 0; i < r.rows(); i++) out.push_back({r.bytes(i, 7), LineAt(r, i)});
    return out;
  }

  sys::Result<int64_t> Prune(int64_t beforeNs, int maxRuns) override {
    std::lock_guard<std::mutex> hold(mu_);
    // SKIP LOCKED: two collectors pruning at once share the work.
    Result r(Params().Int(beforeNs).Int(maxRuns).Exec(
        c_,
        "WITH doomed AS (SELECT id FROM runs WHERE ended_ns < $1 ORDER BY ended_ns LIMIT $2"
        " FOR UPDATE SKIP LOCKED),"
        " gone AS (DELETE FROM lines WHERE run_id IN (SELECT id FROM doomed))"
        " DELETE FROM runs WHERE id IN (SELECT id FROM doomed)"));
    if (!r.ok()) return err("prune", r);
    std::string_view count = PQcmdTuples(r.get());
    int64_t n = 0;
    std::from_chars(count.data(), count.data() + count.size(), n);
    return n;
  }

  sys::Result<int> SchemaVersion() override {
    std::lock_guard<std::mutex> hold(mu_);
    Result r(PQexecParams(c_, "SELECT max(version)::bigint FROM schema_version", 0, nullptr, nullptr, nullptr,
                          nullptr, 1));
    if (!r.ok()) return err("schema version", r);
    return static_cast<int>(r.i64(0, 0));
  }

  sys::Result<std::vector<Line>> FindLines(const LineFilter& f) override {
    Params p;
    std::string sql = std::string("SELECT ") + kLineColumns + " FROM lines WHERE run_id = " +
                      p.Int(f.run).last() + " AND seq > " + p.Int(f.afterSeq).last();
    if (!f.text.empty()) sql += " AND encode(text, 'escape') ~ " + p.Text(EscapedTextPattern(f.text)).last();
    if (f.sinceNs) sql += " AND received_ns >= " + p.Int(f.sinceNs).last();
    if (f.untilNs) sql += " AND received_ns < " + p.Int(f.untilNs).last();
    sql += f.last ? " ORDER BY seq DESC LIMIT " : " ORDER BY seq LIMIT ";
    sql += p.Int(f.limit).last();
    std::lock_guard<std::mutex> hold(mu_);
    Result r(p.Exec(c_, sql));
    if (!r.ok()) return err("find lines", r);
    std::vector<Line> out;
    for (int i = 0; i < r.rows(); i++) out.push_back(LineAt(r, i));
    if (f.last) std::reverse(out.begin(), out.end());
    return out;
  }

  sys::Result<std::vector<Run>> ListRunsHolding(const RunFilter& f, std::string_view text) override {
    Params p;
    std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE id > ";
    p.Int(f.afterId);
    sql += p.last();
    if (!f.cert.empty()) sql += " AND certname = " + p.Bytes(f.cert).last();
    if (f.sinceNs) sql += " AND started_ns >= " + p.Int(f.sinceNs).last();
    if (f.untilNs) sql += " AND started_ns < " + p.Int(f.untilNs).last();
    if (f.ending) sql += " AND ending = " + p.Text(EndingName(*f.ending)).last();
    sql += " AND EXISTS (SELECT 1 FROM lines WHERE run_id = runs.id AND encode(text, 'escape') ~ " +
           p.Text(EscapedTextPattern(text)).last() + ")";
    sql += f.afterId ? " ORDER BY id LIMIT " : " ORDER BY id DESC LIMIT ";
    sql += p.Int(f.limit).last();
    std::lock_guard<std::mutex> hold(mu_);
    Result r(p.Exec(c_, sql));
    if (!r.ok()) return err("list runs", r);
    std::vector<Run> out;
    for (int i = 0; i < r.rows(); i++) out.push_back(RunAt(r, i));
    return out;
  }

 private:
  std::mutex mu_;  // one query at a time on the connection
  PGconn* c_;
};

// The URL without its password, for messages.
std::string Shown(const std::string& url) {
  size_t scheme = url.find("://");
  size_t at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos) return url;
  size_t colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

}  // namespace

sys::Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    while (!e.empty() && e.back() == '\n') e.pop_back();
    for (char& ch : e)
      if (ch == '\n') ch = ' ';
    PQfinish(c);
    return sys::Error("connect " + Shown(url) + ": " + e);
  }
  auto s = std::make_unique<PostgresStore>(c);
  if (auto e = s->Migrate()) return sys::Error(Shown(url) + ": " + e->message());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace store
