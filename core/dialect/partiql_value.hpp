// The typed value a DynamoDB grid edit binds: the engine reads a bare text
// by its look (digits as a number, anything else as a string), so a value
// goes as the typed JSON of the cell it was read from, or of its column.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cell.hpp"

namespace cv {

// {"S": …}, {"N": …}, {"BOOL": …}, {"M": …}, {"L": …}, {"SS": …}, {"NS": …}
// or {"BS": …} for `value` of an attribute of type `tag` (the structure's
// S, N, BOOL, M, L, SS, NS, BS) read as `read_as`; none where the text does
// not read as that type or the type cannot be typed here (bytes). Maps and
// lists are shown as plain JSON, so bytes and sets inside them come back as
// strings and lists.
std::optional<std::string> partiql_typed_parameter(std::string_view tag, std::string_view value,
                                                   std::optional<CellKind> read_as);

// The preview's literal of the same value: the string, number, boolean,
// map, list or string or number set the parameter binds; none for bytes,
// which PartiQL text cannot write.
std::optional<std::string> partiql_value_literal(std::string_view tag, std::string_view value,
                                                 std::optional<CellKind> read_as);

}  // namespace cv
