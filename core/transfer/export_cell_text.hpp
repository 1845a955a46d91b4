// The display text of a cell as the export writers read it: a view of the
// text the cell holds where it holds one, so a row is written without a
// copy of each value.
#pragma once

#include <string>
#include <string_view>

#include "core/cell.hpp"

namespace cv {

// The same text as cell_display_text (empty for null). Kinds whose text
// is not stored as it is shown (binary, an unsupported cell without a
// value) are built in `scratch`, which the view then points into.
std::string_view export_cell_text(const Cell& cell, std::string& scratch);

}  // namespace cv
