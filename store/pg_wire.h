// What the PostgreSQL store says to libpq and reads back: a connection made
// with this program's limits, parameters and results in the binary format,
// and the text form of the fields COPY takes. Nothing here knows the schema.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/row.h"
#include "sys/result.h"

namespace store::pg {

// How long the database may take: to accept a connection, to run one
// statement (its own limit, set per session), and to answer at all (on this
// side, for a database that hangs without closing the connection). TCP
// keepalives find a peer that vanished while the connection was idle.
inline constexpr int kConnectTimeoutS = 10;
inline constexpr int kStatementTimeoutS = 60;
inline constexpr auto kAnswerWithin = std::chrono::seconds(kStatementTimeoutS + 15);

// The type OIDs of the parameters sent.
inline constexpr unsigned kInt8 = 20, kBytea = 17, kText = 25, kBool = 16;

// Query parameters, all sent in binary.
class Params {
 public:
  Params& Int(int64_t v);
  Params& Bytes(std::string_view v) { return add(kBytea, std::string(v)); }
  Params& Text(std::string_view v) { return add(kText, std::string(v)); }
  Params& Bool(bool v) { return add(kBool, std::string(1, v ? 1 : 0)); }
  // SQL NULL of the given type.
  Params& Null(unsigned oid);
  int size() const { return static_cast<int>(values_.size()); }
  // "$N" for the parameter just added.
  std::string last() const { return "$" + std::to_string(values_.size()); }

  // Sends the statement (results in binary too); false when it could not.
  bool Send(PGconn* c, const std::string& sql) const;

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
  // An integer of any width (smallint, integer, bigint); 0 for NULL.
  int64_t i64(int row, int col) const;
  bool boolean(int row, int col) const { return PQgetvalue(r_, row, col)[0] != 0; }
  std::string error() const;
  // The SQLSTATE of a failure ("55P03"), empty when there is none.
  std::string state() const {
    const char* st = PQresultErrorField(r_, PG_DIAG_SQLSTATE);
    return st ? st : "";
  }
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// One row of a result, read as the rows of both stores are.
class ResultRow final : public Row {
 public:
  ResultRow(const Result& r, int row) : r_(r), row_(row) {}
  bool Null(int col) const override { return r_.null(row_, col); }
  int64_t Int(int col) const override { return r_.i64(row_, col); }
  bool Bool(int col) const override { return r_.boolean(row_, col); }
  std::string Bytes(int col) const override { return r_.bytes(row_, col); }

 private:
  const Result& r_;
  int row_;
};

// A bytea field in COPY's text format: \\x and hex digits.
void AppendHexField(std::string& out, std::string_view v);

// libpq's own texts end in a newline, and some span lines.
std::string OneLine(std::string_view e);

// The URL without its password, for messages.
std::string Shown(const std::string& url);

// A new connection, or why not. The URL's own settings win over these
// defaults: it comes after them.
sys::Result<PGconn*> Connect(const std::string& url);

}  // namespace store::pg
