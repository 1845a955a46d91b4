/*
 * Turns the text a cell shows into a CQL constant for the column's declared type, or into none.
 * parse_type first reads the declared type into a tree. cql_value_literal then picks a path: a
 * type holding a user-defined type goes through node_json into fromJson(), a collection through
 * json_literal, and a plain type to scalar_literal or to none. The functions for nested values
 * walk the type tree and the JSON tree together. They pass the parsed text along as `source`,
 * which must be the very text the JSON was parsed from, since number_as_written reads digits back
 * from it.
 */
#include "core/dialect/cql_literal.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

struct CqlTypeText {
  std::string name;  // lower case, without frozen<>
  std::vector<CqlTypeText> params;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Recursive: what stands between the first "<" and the closing ">" is split at its top-level
// commas, and each piece is parsed the same way. A text without "<", or one that does not end in
// ">", gives a type without params.
CqlTypeText parse_type(std::string_view text) {
  text = trimmed(text);
  CqlTypeText out;
  const std::size_t open = text.find('<');
  std::string_view name = trimmed(text.substr(0, open));
  out.name = std::string(name);
  std::transform(out.name.begin(), out.name.end(), out.name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (open == std::string_view::npos || text.back() != '>') return out;
  const std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  int depth = 0;
  std::size_t start = 0;
  // Runs one step past the end, where a virtual comma closes the last param. `depth` keeps the
  // commas of nested types from splitting: "text, map<int, text>" gives the two params "text" and
  // "map<int, text>".
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    const char c = i < inner.size() ? inner[i] : ',';
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ',' && depth == 0) {
      out.params.push_back(parse_type(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The param went through parse_type itself, so nested wrappers are gone as well, and later
  // checks by name see the inner type directly.
  if (out.name == "frozen" && out.params.size() == 1) return out.params.front();
  return out;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_float_type(std::string_view name) { return name == "float" || name == "double"; }

// "0x" alone passes, as all_of holds for no digits: it is the constant of an empty blob. The
// prefix check comes first so that begin() + 2 stays inside the text.
bool is_hex_blob(std::string_view v) {
  if (!v.starts_with("0x") && !v.starts_with("0X")) return false;
  return std::all_of(v.begin() + 2, v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_uuid_text(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A duration as the node reads its constant, unquoted (a quoted text is no
// duration): an optional "-" and counts with their units, 1y2mo3d4h5m6s7ms8us9ns.
bool is_duration_constant(std::string_view v) {
  if (v.starts_with('-')) v.remove_prefix(1);
  if (v.empty()) return false;
  static constexpr std::string_view kUnits[] = {"y", "mo", "w", "d", "h", "ms", "m", "s", "us", "\xC2\xB5s", "ns"};
  // Each round takes one count and its unit: "1y2mo" gives 1 and "y", then 2 and "mo". The unit is
  // everything up to the next digit, so "5" fails with an empty unit and "1h 2m" fails on "h "
  // with its space. A text that starts with a letter, as "PT1H" does, fails for want of a count.
  while (!v.empty()) {
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0) return false;
    v.remove_prefix(digits);
    std::size_t letters = 0;
    while (letters < v.size() && (v[letters] < '0' || v[letters] > '9')) ++letters;
    std::string unit(v.substr(0, letters));
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (std::find(std::begin(kUnits), std::end(kUnits), unit) == std::end(kUnits)) return false;
    v.remove_prefix(letters);
  }
  return true;
}

// A number as a float constant: digits alone would read as an integer, which
// has no negative zero.
std::string float_constant(std::string_view number) {
  // Only a negative zero without a point or an exponent gets ".0": -0 becomes -0.0, while -5, 0
  // and -0.0 stay as they are.
  if (number.find_first_of(".eE") == std::string_view::npos && number.starts_with('-') &&
      number.find_first_not_of("-0") == std::string_view::npos) {
    return std::string(number) + ".0";
  }
  return std::string(number);
}

// The unquoted branches copy the value as it stands, so each has to check its form first: a text
// let through unchecked would be read as CQL of its own. A mismatch gives none, not a quoted text.
std::optional<std::string> scalar_literal(const CqlTypeText& type, std::string_view value) {
  const std::string& name = type.name;
  if (name == "boolean") {
    if (value == "true" || value == "false") return std::string(value);
    return std::nullopt;
  }
  if (is_float_type(name)) {
    if (value == "NaN" || value == "Infinity" || value == "-Infinity") return std::string(value);
    if (sql_text::is_number_text(value, false) && !value.starts_with('+')) return float_constant(value);
    return std::nullopt;
  }
  if (is_one_of(name, {"decimal", "varint", "int", "bigint", "smallint", "tinyint", "counter"})) {
    if (sql_text::is_number_text(value, name != "decimal") && !value.starts_with('+')) return std::string(value);
    return std::nullopt;
  }
  if (name == "uuid" || name == "timeuuid") {
    if (is_uuid_text(value)) return std::string(value);
    return std::nullopt;
  }
  if (name == "blob") {
    if (is_hex_blob(value)) return std::string(value);
    return std::nullopt;
  }
  if (name == "duration") {
    if (is_duration_constant(value)) return std::string(value);
    return std::nullopt;
  }
  // The remaining types are quoted: texts, dates, times and addresses met inside a collection. For
  // a column of such a type cql_value_literal returns none before it gets here.
  return string_literal_single(value);
}

// Declared ahead because the two recurse into each other: joined calls this for its items, and
// this calls joined for lists, sets, vectors and tuples.
std::optional<std::string> json_literal(const CqlTypeText& type, const json::Value& value, std::string_view source);

// Both vectors hold borrowed pointers and must have the same length, as types[i] goes with
// items[i]. One item without a constant makes the whole collection none, so no partial collection
// is returned.
std::optional<std::string> joined(const std::vector<const json::Value*>& items,
                                  const std::vector<const CqlTypeText*>& types, std::string_view open,
                                  std::string_view close, std::string_view source) {
  std::string out(open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<std::string> item = json_literal(*types[i], *items[i], source);
    if (!item) return std::nullopt;
    out += (i ? ", " : "") + *item;
  }
  return out + std::string(close);
}

}  // namespace

std::string number_as_written(const json::Value& value, std::string_view source) {
  if (value.line == 1 && value.column > 0 && value.column <= source.size()) {
    const std::string_view rest = source.substr(value.column - 1);
    const std::string_view token = rest.substr(0, rest.find_first_not_of("+-0123456789.eE"));
    if (sql_text::is_number_text(token, false)) return std::string(token);
  }
  if (value.type() == json::Type::integer) return std::to_string(value.as_int());
  if (value.type() == json::Type::unsigned_integer) return std::to_string(value.as_uint());
  return fmt::format("{}", value.as_double());
}

namespace {

std::optional<std::string> json_literal(const CqlTypeText& type, const json::Value& value, std::string_view source) {
  if (value.is_null()) return "null";
  const std::string& name = type.name;
  if (is_one_of(name, {"list", "set", "vector"}) && !type.params.empty() && value.is_array()) {
    std::vector<const json::Value*> items;
    for (const json::Value& v : value.as_array()) items.push_back(&v);
    const std::vector<const CqlTypeText*> types(items.size(), &type.params.front());
    return joined(items, types, name == "set" ? "{" : "[", name == "set" ? "}" : "]", source);
  }
  if (name == "tuple" && value.is_array() && value.as_array().size() == type.params.size()) {
    std::vector<const json::Value*> items;
    std::vector<const CqlTypeText*> types;
    for (std::size_t i = 0; i < type.params.size(); ++i) {
      items.push_back(&value.as_array()[i]);
      types.push_back(&type.params[i]);
    }
    return joined(items, types, "(", ")", source);
  }
  if (name == "map" && type.params.size() == 2) {
    std::string out = "{";
    bool first = true;
    const auto pair = [&](const std::optional<std::string>& k, const std::optional<std::string>& v) {
      if (!k || !v) return false;
      out += (first ? "" : ", ") + *k + ": " + *v;
      first = false;
      return true;
    };
    if (value.is_object()) {
      for (const json::Member& m : value.as_object()) {
        // The key of a JSON object is a string, so it goes through scalar_literal by the map's key
        // type: for map<int, text>, {"1":"a"} gives {1: 'a'}.
        if (!pair(scalar_literal(type.params[0], m.key), json_literal(type.params[1], m.value, source))) return std::nullopt;
      }
    } else if (value.is_array()) {
      for (const json::Value& entry : value.as_array()) {
        if (!entry.is_array() || entry.as_array().size() != 2) return std::nullopt;
        if (!pair(json_literal(type.params[0], entry.as_array()[0], source),
                  json_literal(type.params[1], entry.as_array()[1], source))) {
          return std::nullopt;
        }
      }
    } else {
      return std::nullopt;
    }
    return out + "}";
  }
  if (value.is_bool()) return name == "boolean" ? std::optional<std::string>(value.as_bool() ? "true" : "false") : std::nullopt;
  if (value.is_string()) return scalar_literal(type, value.as_string());
  if (value.is_number()) {
    const std::string number = number_as_written(value, source);
    // Under a float type a JSON number only needs the negative zero form. Under a text type it
    // ends up quoted, 5 as '5'.
    return is_float_type(name) ? float_constant(number) : scalar_literal(type, number);
  }
  return std::nullopt;
}

// The text a node's fromJson() reads a map's key from: a text key as it is,
// any other as its JSON text.
bool json_key_text(const CqlTypeText& type, const json::Value& key, std::string_view source,
                   const CqlUserTypes& user_types, std::string& out);

// The JSON a node reads for `value` of `type`, written to `out`; false
// where a user-defined type inside is unknown. Numbers stay as written.
bool node_json(const CqlTypeText& type, const json::Value& value, std::string_view source,
               const CqlUserTypes& user_types, std::string& out) {
  const std::string& name = type.name;
  // Comes before the general array case, since a map shown as pairs must become an object: for
  // map<frozen<tuple<int, int>>, address>, [[[1,2],null]] turns into {"[1,2]":null}.
  if (value.is_array() && name == "map" && type.params.size() == 2) {
    out += '{';
    bool first = true;
    for (const json::Value& entry : value.as_array()) {
      if (!entry.is_array() || entry.as_array().size() != 2) return false;
      // For a key that is no string json_key_text appends to its output, so each entry needs a
      // fresh, empty `key`.
      std::string key;
      if (!json_key_text(type.params[0], entry.as_array()[0], source, user_types, key)) return false;
      if (!first) out += ',';
      first = false;
      json::append_quoted(out, key);
      out += ':';
      if (!node_json(type.params[1], entry.as_array()[1], source, user_types, out)) return false;
    }
    out += '}';
    return true;
  }
  if (value.is_array()) {
    // A tuple takes its param by position and may have fewer items than params, but not more. Any
    // other array uses its first param for every item, so it needs at least one.
    const bool tuple = name == "tuple";
    if (!tuple && type.params.empty()) return false;
    out += '[';
    for (std::size_t i = 0; i < value.as_array().size(); ++i) {
      if (tuple && i >= type.params.size()) return false;
      if (i) out += ',';
      if (!node_json(type.params[tuple ? i : 0], value.as_array()[i], source, user_types, out)) return false;
    }
    out += ']';
    return true;
  }
  if (value.is_object()) {
    std::optional<CqlUserTypeFields> fields;
    if (name != "map") {
      // An empty std::function throws when called, so without a lookup this ends here and
      // cql_value_literal falls back to the cell's text.
      if (!user_types) return false;
      fields = user_types(name);
      if (!fields) return false;
    } else if (type.params.size() != 2) {
      return false;
    }
    out += '{';
    bool first = true;
    for (const json::Member& m : value.as_object()) {
      std::optional<CqlTypeText> member_type;
      // Without `fields` this is a map, and every member has its value type. With them, the
      // member's key must equal a field's name exactly, and the type of that field is parsed from
      // its text, which may lead to further user-defined types.
      if (!fields) {
        member_type = type.params[1];
      } else {
        for (const auto& [field, field_type] : *fields) {
          if (field == m.key) member_type = parse_type(field_type);
        }
      }
      if (!member_type) return false;
      if (!first) out += ',';
      first = false;
      json::append_quoted(out, m.key);
      out += ':';
      if (!node_json(*member_type, m.value, source, user_types, out)) return false;
    }
    out += '}';
    return true;
  }
  if (value.is_number()) {
    out += number_as_written(value, source);
  } else if (value.is_string()) {
    json::append_quoted(out, value.as_string());
  } else if (value.is_bool()) {
    out += value.as_bool() ? "true" : "false";
  } else {
    out += "null";
  }
  return true;
}

bool json_key_text(const CqlTypeText& type, const json::Value& key, std::string_view source,
                   const CqlUserTypes& user_types, std::string& out) {
  if (key.is_string()) {
    out = key.as_string();
    return true;
  }
  return node_json(type, key, source, user_types, out);
}

bool is_native_name(std::string_view name) {
  return is_one_of(name, {"ascii", "bigint", "blob", "boolean", "counter", "date", "decimal", "double", "duration",
                          "float", "inet", "int", "smallint", "text", "time", "timestamp", "timeuuid", "tinyint",
                          "uuid", "varchar", "varint", "list", "set", "vector", "tuple", "map"});
}

// A user-defined type, in the column's type or inside it: its fields' types
// are not known from the type's name.
bool holds_user_type(const CqlTypeText& type) {
  // A name outside the native list counts as user-defined, so a native type added to CQL handling
  // must be listed there too or its values go as fromJson().
  if (!is_native_name(type.name)) return true;
  return std::any_of(type.params.begin(), type.params.end(), holds_user_type);
}

}  // namespace

std::optional<std::string> cql_value_literal(std::string_view declared_type, std::string_view value,
                                             const CqlUserTypes& user_types) {
  const CqlTypeText type = parse_type(declared_type);
  // The node reads the shown JSON by the column's own type; a quoted text is
  // no constant of a user-defined type.
  if (holds_user_type(type)) {
    Result<json::Value> parsed = json::parse(value);
    if (!parsed) return std::nullopt;
    std::string node;
    // On failure `node` may already hold the start of an object, so it is replaced whole by the
    // cell's text, which did parse as JSON above.
    if (!node_json(type, *parsed, value, user_types, node)) node = std::string(value);
    return "fromJson(" + string_literal_single(node) + ")";
  }
  if (is_one_of(type.name, {"list", "set", "vector", "tuple", "map"})) {
    Result<json::Value> parsed = json::parse(value);
    if (!parsed) return std::nullopt;
    return json_literal(type, *parsed, value);
  }
  if (is_one_of(type.name, {"text", "varchar", "ascii", "inet", "timestamp", "date", "time"})) {
    return std::nullopt;
  }
  if (type.name == "duration") return scalar_literal(type, value);
  if (!is_one_of(type.name, {"boolean", "float", "double", "decimal", "varint", "int", "bigint", "smallint",
                             "tinyint", "counter", "uuid", "timeuuid", "blob"})) {
    return std::nullopt;
  }
  return scalar_literal(type, value);
}

}  // namespace cv
