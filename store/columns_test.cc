/*
 * Checks the column lists and the row readers without a database. The lists are compared as text,
 * or split into names and counted. Rows are written as tables of cells in the order the columns
 * are selected, and reach the readers through an in-memory Row. The resulting structs are compared
 * as tuples of their fields. A cell's position is its column number, so a column added to the
 * lists needs a cell at the same place in the tables here.
 */
#include "store/columns.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

// A field: NULL ({}), an integer or bytes.
struct Cell {
  Cell() = default;
  // The tables spell integers as int64_t{0} because a bare 0 converts equally well to an integer
  // and to a null const char*, which makes the call ambiguous.
  Cell(int64_t v) : null(false), i(v) {}                 // NOLINT: implicit, for tables
  Cell(std::string v) : null(false), s(std::move(v)) {}  // NOLINT
  // Lets a string literal stand as a cell, since going through std::string would take two implicit
  // conversions. It stops at the first NUL, so values that contain one are given as a std::string
  // with a length.
  Cell(const char* v) : Cell(std::string(v)) {}          // NOLINT
  // A NULL cell keeps i at 0, and RunOf depends on that for a running run: it reads the end time
  // without asking Null first, and the case wants 0.
  bool null = true;
  int64_t i = 0;
  std::string s;
};

class FakeRow final : public store::Row {
 public:
  explicit FakeRow(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  bool Null(int col) const override { return at(col).null; }
  int64_t Int(int col) const override { return at(col).i; }
  bool Bool(int col) const override { return Int(col) != 0; }
  std::string Bytes(int col) const override { return at(col).s; }

 private:
  // The checked vector access throws when a reader asks for a column the row does not have, so a
  // short row fails the test instead of reading stray memory.
  const Cell& at(int col) const { return cells_.at(static_cast<size_t>(col)); }
  std::vector<Cell> cells_;
};

// The tuple holds references, so it must not outlive r. A temporary passed inside EXPECT_EQ lives
// until the comparison is done.
auto Fields(const store::Run& r) {
  return std::tie(r.id, r.cert, r.peer, r.tls, r.startNs, r.endNs, r.ending, r.lines, r.bytes, r.command, r.exitStatus,
                  r.signal, r.durationNs, r.certVerified, r.lostLines, r.detachedNs, r.job, r.reason);
}

// wireBytes is included although no column holds it, so the cases also check that LineOf leaves it
// at 0.
auto Fields(const store::Line& l) {
  return std::tie(l.run, l.seq, l.clientTime, l.receivedNs, l.pipe, l.text, l.echoForm, l.wireBytes);
}

std::vector<std::string> Split(const std::string& columns) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t comma = columns.find(", ", at);
    // For the last name comma is npos, which makes the count huge, and substr then stops at the
    // end of the string.
    out.push_back(columns.substr(at, comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 2;
  }
}

TEST(Columns, AsManyAsTheRowsAreReadFromEachAfterItsTable) {
  struct Case {
    std::string columns;
    size_t count;
  };
  const Case cases[] = {{store::RunColumns("r."), store::kRunColumnCount},
                        {store::LineColumns("l."), store::kLineColumnCount}};
  for (const Case& c : cases) {
    auto names = Split(c.columns);
    EXPECT_EQ(names.size(), c.count) << c.columns;
    // The first two characters of the whole list are its prefix, "r." or "l.", and each name must
    // start with the same two.
    for (const std::string& name : names) EXPECT_EQ(name.substr(0, 2), c.columns.substr(0, 2)) << c.columns;
  }
}

// The last case shows that the table prefix goes on the other columns but not on the expression,
// which brings its own "l.".
TEST(Columns, APartOfTheTextInItsPlace) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {store::LineColumns(), "run_id, seq, client_ts, received_ns, pipe, text, echo_form"},
      {store::LineColumns({}, "substr(text, 2, 3)"),
       "run_id, seq, client_ts, received_ns, pipe, substr(text, 2, 3), echo_form"},
      {store::LineColumns("l.", "substr(l.text, 2, 3)"),
       "l.run_id, l.seq, l.client_ts, l.received_ns, l.pipe, substr(l.text, 2, 3), l.echo_form"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Columns, RowsReadIntoRuns) {
  using store::Ending;
  struct Case {
    const char* name;
    std::vector<Cell> row;
    store::Run want;
  };
  // The length is given because of the NUL in the middle: a certname is bytes, and both the NUL
  // and the 0xff must come through unchanged.
  const std::string cert("web\0\xff", 5);
  const Case cases[] = {
      {"running, no outcome: NULL end and exit status",
       {int64_t{7},
        cert,
        "ipv4:127.0.0.1:1",
        int64_t{1},
        int64_t{1000},
        {},
        "running",
        int64_t{3},
        int64_t{30},
        "",
        {},
        "",
        int64_t{0},
        int64_t{0},
        int64_t{0},
        {},
        {},
        {}},
       {7, cert, "ipv4:127.0.0.1:1", true, 1000, 0, Ending::kRunning, 3, 30}},
      {"answered, exit status 0 told",
       {int64_t{8},
        "a",
        "p",
        int64_t{0},
        int64_t{1},
        int64_t{2},
        "answered",
        int64_t{0},
        int64_t{0},
        "make",
        int64_t{0},
        "",
        int64_t{5},
        int64_t{1},
        int64_t{0},
        {},
        {},
        {}},
       {8, "a", "p", false, 1, 2, Ending::kAnswered, 0, 0, "make", 0, "", 5, true}},
      {"killed by a signal",
       {int64_t{9},
        "a",
        "p",
        int64_t{0},
        int64_t{1},
        int64_t{2},
        "broken",
        int64_t{0},
        int64_t{0},
        "sleep",
        {},
        "TERM",
        int64_t{0},
        int64_t{0},
        int64_t{0},
        {},
        {},
        {}},
       {9, "a", "p", false, 1, 2, Ending::kBroken, 0, 0, "sleep", std::nullopt, "TERM", 0, false}},
      {"an ending that names none reads as broken",
       {int64_t{10},
        "a",
        "p",
        int64_t{0},
        int64_t{1},
        int64_t{2},
        "exploded",
        int64_t{0},
        int64_t{0},
        "",
        int64_t{-1},
        "",
        int64_t{0},
        int64_t{0},
        int64_t{0},
        {},
        {},
        {}},
       {10, "a", "p", false, 1, 2, Ending::kBroken, 0, 0, "", -1, "", 0, false}},
      {"detached, with lines its client lost",
       {int64_t{11},
        "a",
        "p",
        int64_t{0},
        int64_t{1},
        {},
        "detached",
        int64_t{4},
        int64_t{40},
        "",
        {},
        "",
        int64_t{0},
        int64_t{0},
        int64_t{6},
        int64_t{3000},
        "nightly",
        {}},
       {11, "a", "p", false, 1, 0, Ending::kDetached, 4, 40, "", std::nullopt, "", 0, false, 6, 3000, "nightly"}},
      {"broken, with why",
       {int64_t{12},
        "a",
        "p",
        int64_t{0},
        int64_t{1},
        int64_t{2},
        "broken",
        int64_t{0},
        int64_t{0},
        "",
        {},
        "",
        int64_t{0},
        int64_t{0},
        int64_t{0},
        {},
        {},
        std::string("disk full\0", 10)},
       {12, "a", "p", false, 1, 2, Ending::kBroken, 0, 0, "", std::nullopt, "", 0, false, 0, 0, "",
        std::string("disk full\0", 10)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fields(store::RunOf(FakeRow(c.row))), Fields(c.want)) << c.name;
    // A machine: its latest run, then how many runs its certname has.
    std::vector<Cell> withCount = c.row;
    // Each row has 18 cells, so the count lands at index 18, which is kRunColumnCount, where
    // MachineOf reads it.
    withCount.push_back(int64_t{42});
    store::Machine m = store::MachineOf(FakeRow(withCount));
    EXPECT_EQ(Fields(m.latest), Fields(c.want)) << c.name;
    EXPECT_EQ(m.cert, c.want.cert) << c.name;
    EXPECT_EQ(m.runs, 42) << c.name;
  }
}

// Covers the conversions in LineOf: bytes that are not text, a negative receive time that stays
// negative, and a client time of -1 that becomes UINT64_MAX.
TEST(Columns, RowsReadIntoLinesAndHits) {
  struct Case {
    const char* name;
    std::vector<Cell> row;
    store::Line want;
  };
  const Case cases[] = {
      {"echo form",
       {int64_t{7}, int64_t{1}, int64_t{1714564800}, int64_t{2000}, "stdout", "one", int64_t{1}},
       {7, 1, 1714564800, 2000, "stdout", "one", true, 0}},
      {"raw, bytes of any value",
       {int64_t{7}, int64_t{2}, int64_t{0}, int64_t{-5}, "stderr", std::string("\0\xff", 2), int64_t{0}},
       {7, 2, 0, -5, "stderr", std::string("\0\xff", 2), false, 0}},
      {"a client time past the signed range",
       {int64_t{1}, int64_t{1}, int64_t{-1}, int64_t{0}, "", "", int64_t{1}},
       {1, 1, UINT64_MAX, 0, "", "", true, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fields(store::LineOf(FakeRow(c.row))), Fields(c.want)) << c.name;
  }
}

}  // namespace
