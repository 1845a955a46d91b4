// simdjson's on-demand walk of every value of a document, the yardstick the
// JSON decode benchmarks set their readers against.
#pragma once

#include <simdjson.h>

#include <cstdint>

namespace cv::bench {

// The values under `value`, itself included; strings are read, other
// scalars taken as their raw tokens.
inline std::uint64_t simdjson_walk(simdjson::ondemand::value value) {
  std::uint64_t n = 1;
  switch (value.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : value.get_object()) n += simdjson_walk(field.value());
      break;
    case simdjson::ondemand::json_type::array:
      for (auto element : value.get_array()) n += simdjson_walk(element.value());
      break;
    case simdjson::ondemand::json_type::string:
      n += value.get_string().value().size() > 0;
      break;
    default:
      value.raw_json_token();
      break;
  }
  return n;
}

}  // namespace cv::bench
