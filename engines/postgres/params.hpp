// Bind parameter values as the server receives them: every value is sent in
// text form and converted by the server to its placeholder's type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv::postgres {

// none for JSON null (SQL NULL); a string as it is; true and false; numbers
// in their shortest decimal form; arrays and objects as compact JSON text.
std::optional<std::string> param_text(const ParamValue& value);

// The texts of `params`, in order. The protocol ends a text value at a
// NUL character, so a string holding one is refused rather than cut:
// invalid_input "Parameter ${n} holds a NUL character (U+0000) at position
// {}, which PostgreSQL text cannot hold."
Result<std::vector<std::optional<std::string>>> param_texts(Params params);

// invalid_input when `sql` holds a NUL character, which would end the
// statement text there (see check_statement_has_no_nul).
[[nodiscard]] Result<void> check_statement_text(std::string_view sql);

}  // namespace cv::postgres
