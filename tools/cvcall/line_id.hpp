// The id of a cvcall input line whose JSON is broken, so its rejection can
// still name the call it answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvcall {

// The "id" member of `line` (one line, no line feed) as JSON text, when the
// object's members can be told apart up to it and the id's own value is
// valid JSON and not null; for a valid object it is the first "id" member.
// Brackets and strings are matched without judging what lies inside them.
std::optional<std::string> salvage_id(std::string_view line);

}  // namespace cvcall
