// Texts and JSON typed by the user as CQL values of a marker's or column's
// type; the JSON forms are those the cells show, so a shown value can be
// typed back.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "engines/cassandra/values.hpp"

namespace cv::cassandra {

// A conversion's value, or the sentence saying why the text does not fit.
using Converted = std::expected<CqlValue, std::string>;

// `number` is the 1-based marker position; an absent text binds null.
Result<std::optional<CqlValue>> bind_parameter_value(std::size_t number, const std::optional<std::string>& text,
                                                     const CqlType& type);
Converted text_to_column_value(std::string_view text, const CqlType& type);
Converted text_to_cql_value(std::string_view text, const CqlType& type);
Converted json_to_cql_value(const json::Value& value, const CqlType& type);
Converted collection_element_value(const json::Value& value, const CqlType& type);
std::optional<double> parse_cql_double(std::string_view text);

}  // namespace cv::cassandra
