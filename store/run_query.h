// The runs a RunFilter picks, as SQL that either store runs: one builder, so
// that the stores cannot come to disagree on what a filter means. What the
// two databases spell differently (placeholders, a blob's length, how a line
// is matched against a text to find, case folded) is the Dialect's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace store {

// A value sent with a query, typed as the stores bind it.
struct SqlParam {
  enum class Kind { kInt, kBytes, kText };
  Kind kind = Kind::kInt;
  int64_t number = 0;  // kInt
  std::string bytes;   // kBytes (a blob, bytea) and kText

  bool operator==(const SqlParam&) const = default;
};

struct Dialect {
  // "$1", "$2", ... (PostgreSQL); else "?" for each, bound in order (SQLite).
  bool numbered = false;
  // The function that gives a blob's length in bytes.
  std::string_view byteLength;
  // The condition that the lines' `text` column holds the text to find,
  // given as the parameter `placeholder`.
  std::string (*holds)(std::string_view placeholder) = nullptr;
  // That parameter, for the text to find.
  SqlParam (*textParam)(std::string_view text) = nullptr;
};

// SQLite folds the lines with its own lower(), ASCII only, and finds the
// folded text in them as bytes.
extern const Dialect kSqliteDialect;
// PostgreSQL matches EscapedTextPattern(text) against the lines' escape
// encoding.
extern const Dialect kPostgresDialect;

struct RunQuery {
  // "WHERE ... ORDER BY id ... LIMIT ...", to follow "SELECT ... FROM runs ".
  std::string sql;
  // The values of its placeholders, in order.
  std::vector<SqlParam> params;
};

// The runs `f` picks, newest first unless it follows (afterId); with `text`,
// only those with a line holding it (HoldsText).
RunQuery BuildRunQuery(const RunFilter& f, std::optional<std::string_view> text, const Dialect& d);

// A regular expression that matches encode(text, 'escape') of exactly the
// lines holding `text` (HoldsText), for PostgreSQL.
std::string EscapedTextPattern(std::string_view text);

}  // namespace store
