// The columns of runs and lines that both stores select, and a row of them
// read into a Run or a Line. One list for both: the schemas name these
// columns alike, and the reading below depends on their order.
#pragma once

#include <string>
#include <string_view>

#include "store/row.h"
#include "store/store.h"

namespace store {

inline constexpr int kRunColumnCount = 18;
inline constexpr int kLineColumnCount = 7;

// "id, certname, ..., cert_verified", each name after `table` (an alias and
// a dot, "r.", or empty).
std::string RunColumns(std::string_view table = {});

// "run_id, seq, ..., echo_form", each name after `table`; `text` in place of
// the text column when it is not empty (an expression for a part of it).
// Also the order in which the stores write a line's columns.
std::string LineColumns(std::string_view table = {}, std::string_view text = {});

// A row that selects RunColumns (first). An ending that names none is read
// as broken.
Run RunOf(const Row& row);

// A row that selects LineColumns (first). The line's wire size is not
// stored: it is 0.
Line LineOf(const Row& row);

// RunColumns, then the number of runs of its certname.
Machine MachineOf(const Row& row);

}  // namespace store
