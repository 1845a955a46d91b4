// CQL constants for values shown in the grid, as the preview writes them:
// a node reads a quoted constant only as text, a date, a time, a timestamp,
// an address or a duration, so booleans, numbers, UUIDs, bytes and
// collections go as their own constants, as the values Save binds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv {

// The constant of `value` (the cell's text) for a column of `declared_type`;
// none where a quoted text is the constant, or where the text does not read
// as the type (the node then says why).
std::optional<std::string> cql_value_literal(std::string_view declared_type, std::string_view value);

}  // namespace cv
