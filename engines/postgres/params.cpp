// JSON parameter values to the text parameters of the protocol.
#include "engines/postgres/params.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/sql/nul_text.hpp"

namespace cv::postgres {

std::optional<std::string> param_text(const ParamValue& value) {
  switch (value.type()) {
    case json::Type::null:
      return std::nullopt;
    case json::Type::boolean:
      return std::string(value.as_bool() ? "true" : "false");
    case json::Type::integer:
      return fmt::format("{}", value.as_int());
    case json::Type::unsigned_integer:
      return fmt::format("{}", value.as_uint());
    case json::Type::floating: {
      std::array<char, 64> buf;
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.as_double());
      return std::string(buf.data(), r.ptr);
    }
    case json::Type::string:
      return value.as_string();
    case json::Type::array:
    case json::Type::object: {
      std::string out;
      json::Writer w(out);
      write_json(w, value);
      return out;
    }
  }
  return std::nullopt;
}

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
