/*
 * Opens libpq connections with their limits set, and converts values between C++ and the wire's
 * big-endian binary form. A statement's parameters gather in parallel arrays that Send passes to
 * libpq without waiting for an answer; the caller collects that and reads it through Result. The
 * text helpers keep messages to one line and hide the URL's password.
 */
#include "store/pg_wire.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

namespace store::pg {

namespace {

// The server's notices (a shutdown announced to idle sessions, say) are no
// concern of the collector's log; what matters comes back as errors.
void IgnoreNotice(void*, const char*) {}

}  // namespace

Params& Params::Int(int64_t v) {
  uint64_t be = htobe64(static_cast<uint64_t>(v));
  return add(kInt8, std::string(reinterpret_cast<const char*>(&be), 8));
}

Params& Params::Null(unsigned oid) {
  add(oid, std::string());
  // Slots skipped since the last NULL become false here. After Int, Null, Int, nulls_ holds
  // {false, true} beside three values, hence the bounds check in Send.
  nulls_.resize(values_.size());
  nulls_.back() = true;
  return *this;
}

bool Params::Send(PGconn* c, const std::string& sql) const {
  std::vector<const char*> ptrs;
  std::vector<int> lens, fmts;
  for (size_t i = 0; i < values_.size(); i++) {
    const std::string& v = values_[i];
    // libpq takes a null pointer as SQL NULL; an empty string keeps a real pointer and stays an
    // empty value.
    ptrs.push_back(i < nulls_.size() && nulls_[i] ? nullptr : v.data());
    lens.push_back(static_cast<int>(v.size()));
    fmts.push_back(1);
  }
  return PQsendQueryParams(c, sql.c_str(), size(), types_.data(), ptrs.data(), lens.data(), fmts.data(), 1) == 1;
}

int64_t Result::i64(int row, int col) const {
  if (null(row, col)) return 0;
  const char* v = PQgetvalue(r_, row, col);
  // The column's byte length tells its type's width. Casting to the signed type of that width
  // first keeps the sign: the two bytes ff ff give -1, not 65535.
  switch (PQgetlength(r_, row, col)) {
    case 8: {
      uint64_t be;
      std::memcpy(&be, v, 8);
      return static_cast<int64_t>(be64toh(be));
    }
    case 4: {
      uint32_t be;
      std::memcpy(&be, v, 4);
      return static_cast<int32_t>(be32toh(be));
    }
    case 2: {
      uint16_t be;
      std::memcpy(&be, v, 2);
      return static_cast<int16_t>(be16toh(be));
    }
    default: return 0;
  }
}

std::string Result::error() const {
  std::string e = PQresultErrorMessage(r_);
  while (!e.empty() && e.back() == '\n') e.pop_back();
  return e;
}

void AppendHexField(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The literal yields two backslashes, which COPY reads as one, so "A" is sent as \\x41. Hex
  // digits cannot be mistaken for COPY's tab or newline separators.
  out.append("\\\\x");
  for (unsigned char c : v) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

std::string OneLine(std::string_view e) {
  std::string out;
  for (char ch : e) {
    bool space = ch == '\n' || ch == '\t' || ch == ' ';
    // Runs of blanks shrink to one and leading ones vanish: "a\n\tb" becomes "a b".
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : ch);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Shown(const std::string& url) {
  size_t scheme = url.find("://");
  size_t at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos) return url;
  size_t colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

sys::Result<PGconn*> Connect(const std::string& url) {
  const std::string timeout = std::to_string(kConnectTimeoutS);
  const char* keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  const char* values[] = {timeout.c_str(), "1", "30", "10", "3", "60000", url.c_str(), nullptr};
  // The final 1 has libpq expand dbname as a connection string; otherwise the whole URL would be a
  // database name.
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (PQstatus(c) != CONNECTION_OK) {
    // The message is copied before PQfinish, which frees its storage.
    std::string e = OneLine(c ? PQerrorMessage(c) : "out of memory");
    PQfinish(c);
    return sys::Error("connect " + Shown(url) + ": " + (e.empty() ? "failed" : e));
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  // The statement limit is the session's, set once per connection.
  std::string setup =
      "SET client_min_messages = warning; SET statement_timeout = '" + std::to_string(kStatementTimeoutS) + "s'";
  PGresult* r = PQexec(c, setup.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string e = OneLine(r ? PQresultErrorMessage(r) : PQerrorMessage(c));
  PQclear(r);
  if (!ok) {
    PQfinish(c);
    return sys::Error("connect " + Shown(url) + ": " + (e.empty() ? "session setup failed" : e));
  }
  // The caller owns the connection from here and must PQfinish it.
  return c;
}

}  // namespace store::pg
