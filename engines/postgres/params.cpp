// JSON parameter values to the text parameters of the protocol.
#include "engines/postgres/params.hpp"

#include <fmt/format.h>

#include "core/engine/param_text.hpp"
#include "core/sql/nul_text.hpp"

namespace cv::postgres {

std::optional<std::string> param_text(const ParamValue& value) { return param_value_text(value); }

Result<std::vector<std::optional<std::string>>> param_texts(Params params) {
  std::vector<std::optional<std::string>> out;
  out.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Arrays and objects are JSON text, which writes a NUL as an escape.
    if (params[i].is_string()) {
      CV_TRY(check_parameter_has_no_nul(params[i].as_string(), fmt::format("${}", i + 1),
                                        "PostgreSQL"));
    }
    out.push_back(param_text(params[i]));
  }
  return out;
}

Result<void> check_statement_text(std::string_view sql) {
  return check_statement_has_no_nul(sql, "PostgreSQL");
}

}  // namespace cv::postgres
