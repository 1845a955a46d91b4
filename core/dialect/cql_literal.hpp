// CQL constants for values shown in the grid, as the preview writes them:
// a node reads a quoted constant only as text, a date, a time, a timestamp,
// an address or a duration, so booleans, numbers, UUIDs, bytes and
// collections go as their own constants, as the values Save binds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

class SqlDialect;

namespace json {
class Value;
}

// A number of a JSON text parsed from `source` (one line), as it was
// written there: parsed, -0 would be 0 and an integer past 64 bits a
// rounded double.
std::string number_as_written(const json::Value& value, std::string_view source);

// The fields (name, type as the node writes it) of a user-defined type
// named as a column's type names it (in lower case); none when unknown.
using CqlUserTypeFields = std::vector<std::pair<std::string, std::string>>;
using CqlUserTypes = std::function<std::optional<CqlUserTypeFields>(std::string_view name)>;

// The constant of `value` (the cell's text) for a column of `declared_type`;
// none where a quoted text is the constant, or where the text does not read
// as the type (the node then says why). A value holding a user-defined type
// goes as fromJson() of the JSON a node reads for it: with `user_types`
// knowing every type inside, a map the cell shows as [key, value] pairs (its
// keys are no text) becomes an object named by each key's JSON text;
// without, the cell's text as it is.
std::optional<std::string> cql_value_literal(std::string_view declared_type, std::string_view value,
                                             const CqlUserTypes& user_types = {});

// A CQL dialect whose previews know the user-defined types `user_types`
// finds (a session's); cql_dialect() knows none.
std::unique_ptr<SqlDialect> make_cql_dialect(CqlUserTypes user_types);

}  // namespace cv
