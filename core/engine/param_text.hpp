// A statement parameter, given as a JSON value, as the text a server reads:
// none for null, booleans as true/false, numbers as written, arrays and
// objects as compact JSON.
#pragma once

#include <optional>
#include <string>

#include "core/engine/records.hpp"

namespace cv {

std::optional<std::string> param_value_text(const ParamValue& value);

}  // namespace cv
