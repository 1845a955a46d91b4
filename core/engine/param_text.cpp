/*
 * Turns one JSON value into parameter text by switching on its type. Null gives no text at all,
 * which stays distinct from an empty string.
 */
#include "core/engine/param_text.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv {

std::optional<std::string> param_value_text(const ParamValue& value) {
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
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // which fits well within 64 characters. It adds no terminator, so r.ptr marks the end.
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

}  // namespace cv
