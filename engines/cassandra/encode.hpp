// CQL values as the bytes of the native protocol (v4), the inverse of
// decode_cql_value: what EXECUTE and BATCH carry for bound markers.
#pragma once

#include <optional>
#include <string>

#include "engines/cassandra/values.hpp"

namespace cv::cassandra {

// The value's bytes for a marker of `type`; none (null) stays none.
std::optional<std::string> encode_cql_value(const std::optional<CqlValue>& value, const CqlType& type);

}  // namespace cv::cassandra
