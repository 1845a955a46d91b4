// Query parameters of a jobs.insert body, made from the user's text values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/sql/params.hpp"

namespace cv::bigquery {

// "BOOL", "INT64", "NUMERIC" or "STRING": the type a typed-in value reads as.
std::string_view infer_parameter_type(std::string_view text);

// One `queryParameters` entry; no name for a positional parameter, no value
// for NULL. Without `infer` every value is a STRING.
json::Value query_parameter(const std::optional<std::string>& name, const TextParam& value,
                            bool infer);

struct QueryParameters {
  std::vector<json::Value> entries;
  bool named = true;
};

// The entries for a statement's @name parameters, or positional ones when it
// names none.
Result<QueryParameters> query_parameters(std::string_view sql, std::span<const TextParam> values,
                                         bool infer);

}  // namespace cv::bigquery
