/*
 * Feeds a table of run filters to BuildRunQuery once per dialect and compares the SQL and the
 * bound parameters with what the table spells out. The builders at the top make the expected
 * parameters and filters, and Shown turns parameter lists into text for the comparison. No
 * database is opened: the checks pin the exact wording of the queries, so any change to that
 * wording needs the table changed with it.
 */
#include "store/run_query.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using store::SqlParam;

SqlParam Int(int64_t v) { return {SqlParam::Kind::kInt, v, {}}; }
SqlParam Bytes(std::string v) { return {SqlParam::Kind::kBytes, 0, std::move(v)}; }
SqlParam Text(std::string v) { return {SqlParam::Kind::kText, 0, std::move(v)}; }

// The kind is part of the output, because bytes and text share one field and would otherwise look
// equal: {Int(0), Bytes("db"), Int(100)} gives "0, bytes:db, 100".
std::string Shown(const std::vector<SqlParam>& params) {
  std::string out;
  for (const SqlParam& p : params) {
    out += out.empty() ? "" : ", ";
    out += p.kind == SqlParam::Kind::kInt ? std::to_string(p.number)
                                          : (p.kind == SqlParam::Kind::kBytes ? "bytes:" : "text:") + p.bytes;
  }
  return out;
}

// What PostgreSQL's pattern starts with: any whole escapes before the text.
constexpr char kAnyEscapes[] = R"(^(?:[^\\]|\\\\|\\[0-7]{3})*)";

// The outer parentheses keep the ORs together once the condition is joined to others with AND.
constexpr char kFailedSqlite[] =
    "((exit_status IS NOT NULL AND exit_status <> 0) OR length(signal) > 0"
    " OR ending IN ('broken', 'cancelled', 'interrupted'))";
constexpr char kFailedPostgres[] =
    "((exit_status IS NOT NULL AND exit_status <> 0) OR octet_length(signal) > 0"
    " OR ending IN ('broken', 'cancelled', 'interrupted'))";

// Starts from a default RunFilter, so a case sets only the fields it is about; the rest show up as
// id > 0 and a limit of 100.
store::RunFilter Filter(auto set) {
  store::RunFilter f;
  set(f);
  return f;
}

struct Case {
  const char* name;
  store::RunFilter filter;
  std::optional<std::string> text;
  std::string sqlite;
  std::vector<SqlParam> sqliteParams;
  std::string postgres;
  std::vector<SqlParam> postgresParams;
};

TEST(RunQuery, FiltersBecomeTheSameQueryInEitherDialect) {
  // In the last case byte C3 is octal 303, which the escape encoding writes as \303 and the
  // pattern as \\303. A backslash is doubled by the encoding and again by the pattern, giving
  // four.
  const std::vector<Case> cases = {
      {"any run, newest first",
       {},
       std::nullopt,
       "WHERE id > ? ORDER BY id DESC LIMIT ?",
       {Int(0), Int(100)},
       "WHERE id > $1 ORDER BY id DESC LIMIT $2",
       {Int(0), Int(100)}},
      {"following: oldest first after the id",
       Filter([](auto& f) {
         // A set afterId also turns the order round: no DESC.
         f.afterId = 41;
         f.limit = 5;
       }),
       std::nullopt,
       "WHERE id > ? ORDER BY id LIMIT ?",
       {Int(41), Int(5)},
       "WHERE id > $1 ORDER BY id LIMIT $2",
       {Int(41), Int(5)}},
      {"every field, in the order of the placeholders",
       Filter([](auto& f) {
         // The explicit length 7 keeps the bytes after the NUL, which a plain literal would lose.
         f.cert = std::string("web\0%_1", 7);
         f.sinceNs = 1000;
         f.untilNs = 2000;
         f.ending = store::Ending::kBroken;
         // Adds a condition but no parameter, so the limit follows the ending's $5 as $6.
         f.failed = true;
         f.limit = 7;
       }),
       std::nullopt,
       std::string("WHERE id > ? AND certname = ? AND started_ns >= ? AND started_ns < ? AND ending = ? AND ") +
           kFailedSqlite + " ORDER BY id DESC LIMIT ?",
       {Int(0), Bytes(std::string("web\0%_1", 7)), Int(1000), Int(2000), Text("broken"), Int(7)},
       std::string("WHERE id > $1 AND certname = $2 AND started_ns >= $3 AND started_ns < $4 AND ending = $5 AND ") +
           kFailedPostgres + " ORDER BY id DESC LIMIT $6",
       {Int(0), Bytes(std::string("web\0%_1", 7)), Int(1000), Int(2000), Text("broken"), Int(7)}},
      {"a text to find keeps the failed filter; its wildcards are plain characters",
       Filter([](auto& f) { f.failed = true; }),
       "Disk 50%_Full",
       std::string("WHERE id > ? AND ") + kFailedSqlite +
           " AND EXISTS (SELECT 1 FROM lines WHERE run_id = runs.id AND instr(CAST(lower(text) AS BLOB), ?) > 0)"
           " ORDER BY id DESC LIMIT ?",
       {Int(0), Bytes("disk 50%_full"), Int(100)},
       std::string("WHERE id > $1 AND ") + kFailedPostgres +
           " AND EXISTS (SELECT 1 FROM lines WHERE run_id = runs.id AND encode(text, 'escape') ~ $2)"
           " ORDER BY id DESC LIMIT $3",
       {Int(0), Text(std::string(kAnyEscapes) + R"([dD][iI][sS][kK]\ 50\%\_[fF][uU][lL][lL])"), Int(100)}},
      {"bytes beyond ASCII and backslashes, as the escape encoding spells them",
       Filter([](auto& f) { f.cert = "db"; }),
       std::string("\xC3\xA9\\\0", 4),
       "WHERE id > ? AND certname = ? AND EXISTS (SELECT 1 FROM lines WHERE run_id = runs.id"
       " AND instr(CAST(lower(text) AS BLOB), ?) > 0) ORDER BY id DESC LIMIT ?",
       {Int(0), Bytes("db"), Bytes(std::string("\xC3\xA9\\\0", 4)), Int(100)},
       "WHERE id > $1 AND certname = $2 AND EXISTS (SELECT 1 FROM lines WHERE run_id = runs.id"
       " AND encode(text, 'escape') ~ $3) ORDER BY id DESC LIMIT $4",
       {Int(0), Bytes("db"), Text(std::string(kAnyEscapes) + R"(\\303\\251\\\\\\000)"), Int(100)}},
  };
  for (const Case& c : cases) {
    // All cases fail at the same lines below; the name tells which one it was.
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> text;
    // The view points into the table's own string, which outlives the loop; without a text it
    // stays nullopt, and no line search is expected.
    if (c.text) text = *c.text;
    store::RunQuery sqlite = store::BuildRunQuery(c.filter, text, store::kSqliteDialect);
    EXPECT_EQ(sqlite.sql, c.sqlite);
    EXPECT_EQ(Shown(sqlite.params), Shown(c.sqliteParams));
    store::RunQuery postgres = store::BuildRunQuery(c.filter, text, store::kPostgresDialect);
    EXPECT_EQ(postgres.sql, c.postgres);
    EXPECT_EQ(Shown(postgres.params), Shown(c.postgresParams));
  }
}

}  // namespace
