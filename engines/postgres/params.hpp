// Bind parameter values as the server receives them: every value is sent in
// text form and converted by the server to its placeholder's type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/records.hpp"

namespace cv::postgres {

// none for JSON null (SQL NULL); a string as it is; true and false; numbers
// in their shortest decimal form; arrays and objects as compact JSON text.
std::optional<std::string> param_text(const ParamValue& value);

// The texts of `params`, in order.
std::vector<std::optional<std::string>> param_texts(Params params);

}  // namespace cv::postgres
