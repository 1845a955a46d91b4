#include "engines/clickhouse/values.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv::clickhouse {

namespace {

std::string cut_to(std::string text, std::uint64_t limit, bool& cut) {
  cut = false;
  if (text.size() <= limit) return text;
  std::size_t at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  cut = true;
  return text;
}

std::optional<bool> cut_mark(bool cut) { return cut ? std::optional<bool>(true) : std::nullopt; }

}  // namespace

std::string_view unwrap_type(std::string_view type) {
  while (true) {
    type = sql_text::trim_spaces(type);
    if (type.size() > 9 && type.starts_with("Nullable(") && type.ends_with(")")) {
      type = type.substr(9, type.size() - 10);
      continue;
    }
    if (type.size() > 15 && type.starts_with("LowCardinality(") && type.ends_with(")")) {
      type = type.substr(15, type.size() - 16);
      continue;
    }
    return type;
  }
}

bool is_numeric_clickhouse_type(std::string_view type) {
  type = unwrap_type(type);
  if (type.size() < 3) return false;
  for (std::string_view prefix : {"Int", "UInt", "Float", "Decimal", "BFloat16"}) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

bool is_aggregate_or_object_type(std::string_view type) {
  type = unwrap_type(type);
  return type.starts_with("AggregateFunction") || type.starts_with("SimpleAggregateFunction") ||
         type.starts_with("Object");
}

std::string number_text(const json::Value& value) {
  switch (value.type()) {
    case json::Type::integer:
      return fmt::format("{}", value.as_int());
    case json::Type::unsigned_integer:
      return fmt::format("{}", value.as_uint());
    default: {
      std::array<char, 64> buffer;
      const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.as_double());
      return std::string(buffer.data(), r.ptr);
    }
  }
}

std::string compact_json(const json::Value& value) {
  std::string out;
  json::Writer w(out);
  write_json(w, value);
  return out;
}

Cell clickhouse_value_to_cell(const json::Value& value, std::string_view type,
                              std::uint64_t text_limit) {
  bool cut = false;
  switch (value.type()) {
    case json::Type::null:
      return Cell::null();
    case json::Type::boolean:
      return Cell::boolean(value.as_bool());
    case json::Type::integer:
    case json::Type::unsigned_integer:
    case json::Type::floating:
      return Cell::number(number_text(value));
    case json::Type::string: {
      const std::string_view bare = unwrap_type(type);
      if (is_numeric_clickhouse_type(bare)) return Cell::number(value.as_string());
      if (bare.starts_with("Date") || bare.starts_with("Time")) {
        return Cell::temporal(value.as_string(), false);
      }
      if (bare.starts_with("JSON") || bare.starts_with("Object")) {
        std::string text = cut_to(value.as_string(), text_limit, cut);
        return Cell::json(std::move(text), cut_mark(cut));
      }
      std::string text = cut_to(value.as_string(), text_limit, cut);
      return Cell::text(std::move(text), cut_mark(cut));
    }
    case json::Type::array:
    case json::Type::object: {
      std::string text = cut_to(compact_json(value), text_limit, cut);
      return Cell::json(std::move(text), cut_mark(cut));
    }
  }
  return Cell::null();
}

std::vector<ColumnMeta> column_metas(std::span<const std::string> names,
                                     std::span<const std::string> types) {
  std::vector<ColumnMeta> out;
  const std::size_t n = std::min(names.size(), types.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(ColumnMeta{names[i], types[i], is_numeric_clickhouse_type(types[i])});
  }
  return out;
}

}  // namespace cv::clickhouse
