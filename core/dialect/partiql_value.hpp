// The typed value a DynamoDB grid edit binds: the engine reads a bare text
// by its look (digits as a number, anything else as a string), so a value
// goes as the typed JSON of the cell it was read from, or of its column.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cell.hpp"

namespace cv {

namespace json {
class Value;
}

// {"S": …}, {"N": …}, {"BOOL": …}, {"M": …}, {"L": …}, {"SS": …}, {"NS": …}
// or {"BS": …} for `value` of an attribute of type `tag` (the structure's
// S, N, BOOL, M, L, SS, NS, BS) read as `read_as`; none where the text does
// not read as that type or the type cannot be typed here (bytes). A map or
// list is shown as plain JSON unless bytes or sets are inside it (or its
// plain JSON reads as typed JSON): then as its typed JSON, taken back whole.
std::optional<std::string> partiql_typed_parameter(std::string_view tag, std::string_view value,
                                                   std::optional<CellKind> read_as);

// Whether `value` has the form of a typed attribute value: one member named
// by a type, holding what that type holds, to the leaves.
bool is_typed_attribute_form(const json::Value& value);

// The preview's literal of the same value: the string, number, boolean,
// map, list or string or number set the parameter binds; none for bytes,
// alone or inside a map or list, which PartiQL text cannot write.
std::optional<std::string> partiql_value_literal(std::string_view tag, std::string_view value,
                                                 std::optional<CellKind> read_as);

// Whether the parameter bound for that value holds bytes (B or BS, alone or
// inside a map or list), which no PartiQL text writes.
bool partiql_parameter_holds_bytes(std::string_view tag, std::string_view value,
                                   std::optional<CellKind> read_as);

}  // namespace cv
