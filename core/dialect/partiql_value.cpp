/*
 * Converts the text a DynamoDB cell shows into two forms: the typed JSON bound as a parameter,
 * such as {"N":"5"}, and the literal written in PartiQL text. Both conversions first let the kind
 * of the cell override the column's type tag, then settle strings, numbers and booleans directly.
 * A map or list is tried as typed JSON before it is read as plain JSON, and a set's literal is
 * built from its own parameter so that the two forms agree. std::nullopt stands for a value
 * without such a form, and no state is kept between calls.
 */
#include "core/dialect/partiql_value.hpp"

#include <algorithm>

#include "core/dialect/cql_literal.hpp"
#include "core/dialect/forms.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

// Makes the one-member object that is_typed_attribute_form recognises, for example {"BOOL":true}.
json::Value typed(std::string_view tag, json::Value payload) {
  json::Value out = json::Value::object();
  out.add(std::string(tag), std::move(payload));
  return out;
}

// Wraps from the inside out: {"x":[1]} becomes {"M":{"x":{"L":[{"N":"1"}]}}}. source is the whole
// text that value was parsed from and goes down the recursion unchanged, because number_as_written
// needs it at every depth.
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
  // The switch has no default, so this covers a type value outside its cases.
  return typed("NULL", true);
}

// The PartiQL literal of a typed attribute value; none where bytes are in it.
std::optional<std::string> typed_literal(const json::Value& value) {
  // The value must have passed is_typed_attribute_form: front() and the as_ calls below rely on
  // its single member and payload type. That check reaches nested elements too, so the recursion
  // needs none of its own.
  const json::Member& m = value.as_object().front();
  const json::Value& payload = m.value;
  if (m.key == "S") return string_literal_single(payload.as_string());
  if (m.key == "N") return payload.as_string();
  if (m.key == "BOOL") return payload.as_bool() ? "true" : "false";
  if (m.key == "NULL") return "NULL";
  if (m.key == "SS" || m.key == "NS") {
    std::string out = "<<";
    for (std::size_t i = 0; i < payload.as_array().size(); ++i) {
      const std::string& member = payload.as_array()[i].as_string();
      out += (i ? ", " : "") + (m.key == "SS" ? string_literal_single(member) : member);
    }
    return out + ">>";
  }
  if (m.key == "L" || m.key == "M") {
    std::string out = m.key == "L" ? "[" : "{";
    bool first = true;
    // Appends one element, with its key for a map or nullptr for a list. False means the element
    // has no literal, and the callers then give up the whole value instead of leaving the element
    // out.
    const auto add = [&](const std::string* key, const json::Value& element) {
      std::optional<std::string> literal = typed_literal(element);
      if (!literal) return false;
      out += (first ? "" : ", ") + (key ? string_literal_single(*key) + ": " : std::string()) + *literal;
      first = false;
      return true;
    };
    if (m.key == "L") {
      for (const json::Value& e : payload.as_array()) {
        if (!add(nullptr, e)) return std::nullopt;
      }
      return out + "]";
    }
    for (const json::Member& e : payload.as_object()) {
      if (!add(&e.key, e.value)) return std::nullopt;
    }
    return out + "}";
  }
  // B and BS end here, so a single bytes value at any depth leaves the outer map or list without a
  // literal.
  return std::nullopt;
}

// The typed JSON of a map or list cell shown so, as the attribute it is.
std::optional<json::Value> typed_form_of(std::string_view tag, std::string_view value) {
  if (tag != "M" && tag != "L") return std::nullopt;
  Result<json::Value> parsed = json::parse(value);
  // The form check has to come before front(), which needs a member to exist. Typed JSON under the
  // other tag, such as an M text in an L column, is refused.
  if (!parsed || !is_typed_attribute_form(*parsed) || parsed->as_object().front().key != tag) return std::nullopt;
  return std::move(*parsed);
}

// Returns the trimmed text, not a parsed number, so the digits stay as they were typed.
std::optional<std::string> number_text(std::string_view value) {
  const std::string_view trimmed = sql_text::trim_spaces(value);
  if (!sql_text::is_number_text(trimmed, false)) return std::nullopt;
  return std::string(trimmed);
}

// Does for plain JSON what typed_literal does for typed JSON. It must agree with the types
// from_plain binds: 1 stays bare as a number, while "1" becomes '1'.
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

bool is_typed_attribute_form(const json::Value& value) {
  if (!value.is_object() || value.as_object().size() != 1) return false;
  const json::Member& m = value.as_object().front();
  const json::Value& payload = m.value;
  if (m.key == "S" || m.key == "N" || m.key == "B") return payload.is_string();
  if (m.key == "BOOL") return payload.is_bool();
  // {"NULL":false} is not an attribute, so it counts as an ordinary map.
  if (m.key == "NULL") return payload.is_bool() && payload.as_bool();
  if (m.key == "L") {
    // An empty list passes, as all_of over nothing is true; the sets below must have a member.
    return payload.is_array() &&
           std::all_of(payload.as_array().begin(), payload.as_array().end(), is_typed_attribute_form);
  }
  if (m.key == "M") {
    return payload.is_object() && std::all_of(payload.as_object().begin(), payload.as_object().end(),
                                              [](const json::Member& e) { return is_typed_attribute_form(e.value); });
  }
  if (m.key == "SS" || m.key == "NS" || m.key == "BS") {
    return payload.is_array() && !payload.as_array().empty() &&
           std::all_of(payload.as_array().begin(), payload.as_array().end(),
                       [](const json::Value& e) { return e.is_string(); });
  }
  return false;
}

std::optional<std::string> partiql_value_literal(std::string_view tag, std::string_view value,
                                                 std::optional<CellKind> read_as) {
  // Other kinds leave the tag alone. partiql_typed_parameter starts with the same three lines, and
  // the two must stay in step or the preview would show another type than the one bound.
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
    // find() can be used unchecked because partiql_typed_parameter stored the members under this
    // same tag.
    for (const json::Value& m : members->find(tag)->as_array()) {
      out += (first ? "" : ", ") + (tag == "SS" ? string_literal_single(m.as_string()) : m.as_string());
      first = false;
    }
    return out + ">>";
  }
  // Returns even when typed_literal finds no literal. Going on would spell a map with bytes inside
  // as a plain map with a 'B' key.
  if (std::optional<json::Value> typed_value = typed_form_of(tag, value)) return typed_literal(*typed_value);
  Result<json::Value> parsed = json::parse(value);
  if (!parsed || (tag == "M" ? !parsed->is_object() : !parsed->is_array())) return std::nullopt;
  return partiql_literal(*parsed, value);
}

namespace {

bool holds_bytes(const json::Value& typed) {
  if (!typed.is_object() || typed.as_object().size() != 1) return false;
  const json::Member& m = typed.as_object().front();
  if (m.key == "B" || m.key == "BS") return true;
  if (m.key == "L" && m.value.is_array()) {
    return std::any_of(m.value.as_array().begin(), m.value.as_array().end(), holds_bytes);
  }
  if (m.key == "M" && m.value.is_object()) {
    return std::any_of(m.value.as_object().begin(), m.value.as_object().end(),
                       [](const json::Member& e) { return holds_bytes(e.value); });
  }
  return false;
}

}  // namespace

bool partiql_parameter_holds_bytes(std::string_view tag, std::string_view value,
                                   std::optional<CellKind> read_as) {
  // Looks at the parameter, not the cell text, so a key named B is not taken for bytes: under M,
  // {"B":"x"} binds as {"M":{"B":{"S":"x"}}} and gives false.
  const std::optional<std::string> typed = partiql_typed_parameter(tag, value, read_as);
  if (!typed) return false;
  Result<json::Value> parsed = json::parse(*typed);
  return parsed && holds_bytes(*parsed);
}

std::optional<std::string> partiql_typed_parameter(std::string_view tag, std::string_view value,
                                                   std::optional<CellKind> read_as) {
  if (read_as == CellKind::text) tag = "S";
  if (read_as == CellKind::number) tag = "N";
  if (read_as == CellKind::boolean) tag = "BOOL";
  // A string is not parsed, so text that looks like JSON, such as {"N":"1"}, binds as text.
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
  // BS goes on from here, its members bound as the base64 strings the cell shows, while a single B
  // has no parameter.
  if (tag != "M" && tag != "L" && tag != "SS" && tag != "NS" && tag != "BS") return std::nullopt;
  // Must precede the plain reading, which would wrap the type tags again as if they were map keys.
  if (std::optional<json::Value> typed_value = typed_form_of(tag, value)) return json::to_json(*typed_value);
  Result<json::Value> parsed = json::parse(value);
  if (!parsed) return std::nullopt;
  if (tag == "M" && parsed->is_object()) return json::to_json(from_plain(*parsed, value));
  if (tag == "L" && parsed->is_array()) return json::to_json(from_plain(*parsed, value));
  // DynamoDB has no empty sets, so [] gives no parameter for a set.
  if (!parsed->is_array() || parsed->as_array().empty()) return std::nullopt;
  json::Value members = json::Value::array();
  for (const json::Value& member : parsed->as_array()) {
    if (tag != "NS" && !member.is_string()) return std::nullopt;
    if (tag != "NS") {
      members.push(member.as_string());
      continue;
    }
    // A number set takes JSON numbers and numeric strings alike and binds both as strings:
    // [5,"-0.5"] becomes {"NS":["5","-0.5"]}. One member that is neither rejects the whole set.
    std::optional<std::string> number =
        member.is_string() ? number_text(member.as_string())
                           : member.is_number() ? std::optional(number_as_written(member, value)) : std::nullopt;
    if (!number) return std::nullopt;
    members.push(*number);
  }
  return json::to_json(typed(tag, std::move(members)));
}

}  // namespace cv
