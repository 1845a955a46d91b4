// The display text of a cell as the export writers read it: a view of the
// text the cell holds where it holds one, so a row is written without a
// copy of each value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cell.hpp"
#include "core/engine_kind.hpp"

namespace cv {

// The same text as cell_display_text (empty for null), except that a
// number marked real keeps its point (class_kept_number_text). Kinds whose
// text is not stored as it is shown (binary, an unsupported cell without a
// value, such a real) are built in `scratch`, which the view then points
// into.
std::string_view export_cell_text(const Cell& cell, std::string& scratch);

// The same, except that a date or timestamp whose year is signed (before
// 1 AD, past 9999) is written as the server of `dated_for` reads it back
// (temporal_input_text): a file of PostgreSQL's values loads into
// PostgreSQL with its own loaders. None leaves it as shown.
std::string_view export_cell_text(const Cell& cell, std::string& scratch,
                                  std::optional<Flavor> dated_for);

}  // namespace cv
