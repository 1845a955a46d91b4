/*
 * Turns the text values a user typed into the query parameter entries of a job. query_parameters
 * chooses between named and positional entries by looking at the statement, pairs names with
 * values, and has query_parameter build each entry. That in turn asks infer_parameter_type for the
 * type when inference is on. Values stay text throughout, and whatever doesn't clearly read as
 * another type is sent as STRING.
 */
#include "engines/bigquery/parameters.hpp"

#include <charconv>
#include <cstdint>

#include "core/engine_kind.hpp"
#include "core/text.hpp"

namespace cv::bigquery {
namespace {

bool digits_only(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs a non-empty view because of front(); callers test digits_only first.
bool no_leading_zero(std::string_view digits) { return digits == "0" || digits.front() != '0'; }

// Takes the text with its sign, since -9223372036854775808 fits while the same digits without the
// minus don't.
bool fits_int64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view infer_parameter_type(std::string_view text) {
  if (sql_text::iequals(text, "TRUE") || sql_text::iequals(text, "FALSE")) return "BOOL";
  std::string_view unsigned_part = text.starts_with('-') ? text.substr(1) : text;
  if (digits_only(unsigned_part) && no_leading_zero(unsigned_part) && fits_int64(text))
    return "INT64";
  const auto dot = unsigned_part.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view integer = unsigned_part.substr(0, dot);
    const std::string_view fraction = unsigned_part.substr(dot + 1);
    // NUMERIC holds 29 digits before the point and 9 after it. A longer value stays a STRING, so
    // no digit is lost.
    if (digits_only(integer) && digits_only(fraction) && fraction.size() <= 9 &&
        integer.size() <= 29 && no_leading_zero(integer)) {
      return "NUMERIC";
    }
  }
  return "STRING";
}

json::Value query_parameter(const std::optional<std::string>& name, const TextParam& value,
                            bool infer) {
  const std::string_view type = value && infer ? infer_parameter_type(*value) : "STRING";
  json::Value::Object parameter_value;
  if (value) {
    // Any casing of TRUE or FALSE is sent in lowercase; other types keep the text as typed.
    std::string text =
        type == "BOOL" ? (sql_text::iequals(*value, "TRUE") ? "true" : "false") : *value;
    parameter_value.push_back({"value", json::Value(std::move(text))});
  }
  json::Value::Object entry;
  entry.push_back({"parameterType", json::Value::object({{"type", json::Value(type)}})});
  entry.push_back({"parameterValue", json::Value::object(std::move(parameter_value))});
  if (name) entry.push_back({"name", json::Value(*name)});
  return json::Value::object(std::move(entry));
}

Result<QueryParameters> query_parameters(std::string_view sql, std::span<const TextParam> values,
                                         bool infer) {
  QueryParameters out;
  // Returns before the statement is looked at, so `named` stays true even for one without
  // parameters.
  if (values.empty()) return out;
  if (named_parameters(sql, Flavor::bigquery).empty()) {
    out.named = false;
    for (const auto& value : values)
      out.entries.push_back(query_parameter(std::nullopt, value, infer));
    return out;
  }
  auto pairs = bind_named_parameters(sql, Flavor::bigquery, values);
  if (!pairs) return std::unexpected(pairs.error());
  for (const auto& pair : *pairs)
    out.entries.push_back(query_parameter(pair.name, pair.value, infer));
  return out;
}

}  // namespace cv::bigquery
