#include "core/dialect/partiql_value.hpp"

#include "core/dialect/cql_literal.hpp"
#include "core/dialect/forms.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

json::Value typed(std::string_view tag, json::Value payload) {
  json::Value out = json::Value::object();
  out.add(std::string(tag), std::move(payload));
  return out;
}

json::Value from_plain(const json::Value& value, std::string_view source) {
  switch (value.type()) {
    case json::Type::null: return typed("NULL", true);
    case json::Type::boolean: return typed("BOOL", value.as_bool());
    case json::Type::integer:
    case json::Type::unsigned_integer:
    case json::Type::floating: return typed("N", number_as_written(value, source));
    case json::Type::string: return typed("S", value.as_string());
    case json::Type::array: {
      json::Value list = json::Value::array();
      for (const json::Value& e : value.as_array()) list.push(from_plain(e, source));
      return typed("L", std::move(list));
    }
    case json::Type::object: {
      json::Value map = json::Value::object();
      for (const json::Member& m : value.as_object()) map.add(m.key, from_plain(m.value, source));
      return typed("M", std::move(map));
    }
  }
  return typed("NULL", true);
}

std::optional<std::string> number_text(std::string_view value) {
  const std::string_view trimmed = sql_text::trim_spaces(value);
  if (!sql_text::is_number_text(trimmed, false)) return std::nullopt;
  return std::string(trimmed);
}

std::string partiql_literal(const json::Value& value, std::string_view source) {
  switch (value.type()) {
    case json::Type::null: return "NULL";
    case json::Type::boolean: return value.as_bool() ? "true" : "false";
    case json::Type::integer:
    case json::Type::unsigned_integer:
    case json::Type::floating: return number_as_written(value, source);
    case json::Type::string: return string_literal_single(value.as_string());
    case json::Type::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.as_array().size(); ++i) {
        out += (i ? ", " : "") + partiql_literal(value.as_array()[i], source);
      }
      return out + "]";
    }
    case json::Type::object: {
      std::string out = "{";
      bool first = true;
      for (const json::Member& m : value.as_object()) {
        out += (first ? "" : ", ") + string_literal_single(m.key) + ": " + partiql_literal(m.value, source);
        first = false;
      }
      return out + "}";
    }
  }
  return "NULL";
}

}  // namespace

std::optional<std::string> partiql_value_literal(std::string_view tag, std::string_view value,
                                                 std::optional<CellKind> read_as) {
  if (read_as == CellKind::text) tag = "S";
  if (read_as == CellKind::number) tag = "N";
  if (read_as == CellKind::boolean) tag = "BOOL";
  if (tag == "S") return string_literal_single(value);
  if (tag == "N") return number_text(value);
  if (tag == "BOOL") {
    if (value != "true" && value != "false") return std::nullopt;
    return std::string(value);
  }
  if (tag != "M" && tag != "L" && tag != "SS" && tag != "NS") return std::nullopt;
  if (tag == "SS" || tag == "NS") {
    // The set's members as the parameter binds them, as a PartiQL set.
    const std::optional<std::string> typed = partiql_typed_parameter(tag, value, std::nullopt);
    if (!typed) return std::nullopt;
    Result<json::Value> members = json::parse(*typed);
    if (!members) return std::nullopt;
    std::string out = "<<";
    bool first = true;
    for (const json::Value& m : members->find(tag)->as_array()) {
      out += (first ? "" : ", ") + (tag == "SS" ? string_literal_single(m.as_string()) : m.as_string());
      first = false;
    }
    return out + ">>";
  }
  Result<json::Value> parsed = json::parse(value);
  if (!parsed || (tag == "M" ? !parsed->is_object() : !parsed->is_array())) return std::nullopt;
  return partiql_literal(*parsed, value);
}

std::optional<std::string> partiql_typed_parameter(std::string_view tag, std::string_view value,
                                                   std::optional<CellKind> read_as) {
  if (read_as == CellKind::text) tag = "S";
  if (read_as == CellKind::number) tag = "N";
  if (read_as == CellKind::boolean) tag = "BOOL";
  if (tag == "S") return json::to_json(typed("S", value));
  if (tag == "N") {
    const std::optional<std::string> number = number_text(value);
    if (!number) return std::nullopt;
    return json::to_json(typed("N", *number));
  }
  if (tag == "BOOL") {
    if (value != "true" && value != "false") return std::nullopt;
    return json::to_json(typed("BOOL", value == "true"));
  }
  if (tag != "M" && tag != "L" && tag != "SS" && tag != "NS" && tag != "BS") return std::nullopt;
  Result<json::Value> parsed = json::parse(value);
  if (!parsed) return std::nullopt;
  if (tag == "M" && parsed->is_object()) return json::to_json(from_plain(*parsed, value));
  if (tag == "L" && parsed->is_array()) return json::to_json(from_plain(*parsed, value));
  if (!parsed->is_array() || parsed->as_array().empty()) return std::nullopt;
  json::Value members = json::Value::array();
  for (const json::Value& member : parsed->as_array()) {
    if (tag != "NS" && !member.is_string()) return std::nullopt;
    if (tag != "NS") {
      members.push(member.as_string());
      continue;
    }
    std::optional<std::string> number =
        member.is_string() ? number_text(member.as_string())
                           : member.is_number() ? std::optional(number_as_written(member, value)) : std::nullopt;
    if (!number) return std::nullopt;
    members.push(*number);
  }
  return json::to_json(typed(tag, std::move(members)));
}

}  // namespace cv
