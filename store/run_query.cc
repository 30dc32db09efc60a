#include "store/run_query.h"

#include <utility>

namespace store {

namespace {

SqlParam Int(int64_t v) { return {SqlParam::Kind::kInt, v, {}}; }
SqlParam Bytes(std::string_view v) { return {SqlParam::Kind::kBytes, 0, std::string(v)}; }
SqlParam Text(std::string_view v) { return {SqlParam::Kind::kText, 0, std::string(v)}; }

// Text is matched with SQLite's own lower(), which folds ASCII only and
// keeps every other byte, compared as blobs: byte for byte, no wildcards.
std::string SqliteHolds(std::string_view placeholder) {
  return "instr(CAST(lower(text) AS BLOB), " + std::string(placeholder) + ") > 0";
}
SqlParam SqliteTextParam(std::string_view text) { return Bytes(FoldAscii(text)); }

std::string PostgresHolds(std::string_view placeholder) {
  return "encode(text, 'escape') ~ " + std::string(placeholder);
}
SqlParam PostgresTextParam(std::string_view text) { return Text(EscapedTextPattern(text)); }

// The query's text and its parameters, built together so that each
// placeholder names the value added with it.
class Builder {
 public:
  explicit Builder(const Dialect& d) : d_(d) {}

  // Appends the placeholder of `v`, which becomes the next parameter.
  Builder& Param(SqlParam v) {
    q_.sql += Next(std::move(v));
    return *this;
  }
  // The placeholder of `v`, added as the next parameter, for the caller to
  // place in the text before any later one.
  std::string Next(SqlParam v) {
    q_.params.push_back(std::move(v));
    return d_.numbered ? "$" + std::to_string(q_.params.size()) : "?";
  }
  Builder& operator+=(std::string_view sql) {
    q_.sql += sql;
    return *this;
  }
  RunQuery Take() { return std::move(q_); }

 private:
  const Dialect& d_;
  RunQuery q_;
};

}  // namespace

const Dialect kSqliteDialect{false, "length", SqliteHolds, SqliteTextParam};
const Dialect kPostgresDialect{true, "octet_length", PostgresHolds, PostgresTextParam};

RunQuery BuildRunQuery(const RunFilter& f, std::optional<std::string_view> text, const Dialect& d) {
  Builder q(d);
  (q += "WHERE id > ").Param(Int(f.afterId));
  if (!f.cert.empty()) (q += " AND certname = ").Param(Bytes(f.cert));
  if (f.sinceNs) (q += " AND started_ns >= ").Param(Int(f.sinceNs));
  if (f.untilNs) (q += " AND started_ns < ").Param(Int(f.untilNs));
  if (f.ending) (q += " AND ending = ").Param(Text(EndingName(*f.ending)));
  // Runs that failed, as RunFilter::failed has it.
  if (f.failed) {
    q += " AND ((exit_status IS NOT NULL AND exit_status <> 0) OR ";
    q += d.byteLength;
    q += "(signal) > 0 OR ending IN ('broken', 'cancelled', 'interrupted'))";
  }
  if (text) {
    q += " AND EXISTS (SELECT 1 FROM lines WHERE run_id = runs.id AND ";
    q += d.holds(q.Next(d.textParam(*text)));
    q += ")";
  }
  (q += f.afterId ? " ORDER BY id LIMIT " : " ORDER BY id DESC LIMIT ").Param(Int(f.limit));
  return q.Take();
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

}  // namespace store
