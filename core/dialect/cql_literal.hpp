// CQL constants for values shown in the grid, as the preview writes them:
// a node reads a quoted constant only as text, a date, a time, a timestamp,
// an address or a duration, so booleans, numbers, UUIDs, bytes and
// collections go as their own constants, as the values Save binds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv {

namespace json {
class Value;
}

// A number of a JSON text parsed from `source` (one line), as it was
// written there: parsed, -0 would be 0 and an integer past 64 bits a
// rounded double.
std::string number_as_written(const json::Value& value, std::string_view source);

// The constant of `value` (the cell's text) for a column of `declared_type`;
// none where a quoted text is the constant, or where the text does not read
// as the type (the node then says why).
std::optional<std::string> cql_value_literal(std::string_view declared_type, std::string_view value);

}  // namespace cv
