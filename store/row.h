// One row of a query's result, as the code that maps rows to runs and lines
// reads it, whichever database it came from. Each store implements it over
// its own result (a stepped sqlite3_stmt, a row of a PGresult).
#pragma once

#include <cstdint>
#include <string>

namespace store {

class Row {
 public:
  virtual ~Row() = default;

  // Columns are numbered from 0, in the order the query selects them.
  virtual bool Null(int col) const = 0;
  // An integer column of any width; 0 for NULL.
  virtual int64_t Int(int col) const = 0;
  // A boolean column (an integer one in SQLite); false for NULL.
  virtual bool Bool(int col) const = 0;
  // The bytes of a text or blob column as they are; empty for NULL.
  virtual std::string Bytes(int col) const = 0;
};

}  // namespace store
