/*
 * Converts between DynamoDB's typed attribute JSON, such as {"N": "1"}, and the forms used around
 * it: cells, value trees, plain JSON, labels, key texts and size estimates. Most functions first
 * split a value into its type tag and payload with attribute_type_of and then branch on the tag.
 * Reading for display is lenient and gives some cell even for a malformed value. Item text and
 * import cells go the other way and must pass check_attribute_value before they are returned.
 * Nothing here keeps state between calls, so the functions can be called in any order.
 */
#include "engines/dynamodb/item_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/base64.hpp"
#include "core/dialect/partiql_value.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "engines/dynamodb/hex.hpp"

namespace cv::dynamodb {
namespace {

// type_tag picks entries by fixed index, so a change of order here needs the same change there.
constexpr std::array<std::string_view, 10> kTypes = {"S", "N", "B",  "BOOL", "NULL",
                                                     "L", "M", "SS", "NS",   "BS"};
// Up to this length a number is accepted on its form alone; only longer text has its digits
// counted.
constexpr std::size_t kMaxNumberBytes = 64;
// The service's numbers (38 digits, 1E-130 to 1E+126) written out without an
// exponent, as some servers send them back: a sign, "0.", 129 zeros and the
// digits.
constexpr std::size_t kMaxPlainNumberBytes = 192;
constexpr std::size_t kMaxNumberDigits = 38;

// Empty text passes, since no other character is found in it. Callers that need a digit check for
// emptiness themselves.
bool all_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Text of nothing but signs gives an empty view, which is_number_text then refuses for having no
// digits.
std::string_view drop_signs(std::string_view text) {
  const std::size_t start = text.find_first_not_of("+-");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

bool is_base64(const json::Value& v) {
  return v.is_string() && base64_decode(v.as_string()).has_value();
}

std::string compact(const json::Value& v) { return json::to_json(v); }

// Returns what is wrong as text, or nothing when the set is good. SS keeps the defaults below,
// where any string will do; NS and BS put their own test and wording in place.
std::optional<std::string> check_set_members(std::string_view type, const json::Value& payload) {
  std::string_view description = "a string";
  bool (*accepts)(const std::string&) = [](const std::string&) { return true; };
  if (type == "NS") {
    description = "a number";
    accepts = [](const std::string& s) { return is_number_text(s); };
  } else if (type == "BS") {
    description = "base64";
    accepts = [](const std::string& s) { return base64_decode(s).has_value(); };
  }
  if (!payload.is_array()) return fmt::format("{} must be an array", type);
  const auto& members = payload.as_array();
  if (members.empty()) return fmt::format("{} cannot be empty", type);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!members[i].is_string()) return fmt::format("{} holds strings", type);
    const std::string& text = members[i].as_string();
    if (!accepts(text)) return fmt::format("`{}` is not {}", text, description);
    // Compares with the members before this one, which the loop has already found to be strings.
    // The work grows with the square of the set's size.
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].as_string() == text) return fmt::format("{} has `{}` twice", type, text);
    }
  }
  return std::nullopt;
}

const json::Value* attribute(const json::Value& item, std::string_view name) {
  return item.is_object() ? item.find(name) : nullptr;
}

// The longest prefix of at most `limit` bytes ending on a character
// boundary; truncated only when something was cut.
std::pair<std::string, std::optional<bool>> cut_to(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return {std::string(text), std::nullopt};
  // The text is longer than limit here, so text[end] is in range. A byte of the form 10xxxxxx sits
  // inside a character, and the loop steps back to where that character starts: "aé" takes 3
  // bytes, and a limit of 2 gives "a" rather than half of the é.
  std::size_t end = static_cast<std::size_t>(limit);
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return {std::string(text.substr(0, end)), true};
}

Cell limited_text(std::string_view text, std::uint64_t limit) {
  auto [value, truncated] = cut_to(text, limit);
  return Cell::text(std::move(value), truncated);
}

// A text that was cut may no longer parse as JSON; the truncated flag tells the reader of the
// cell.
Cell limited_json(std::string_view text, std::uint64_t limit) {
  auto [value, truncated] = cut_to(text, limit);
  return Cell::json(std::move(value), truncated);
}

// The size counts all decoded bytes while the hex shows only the head: 10 bytes with head_bytes 4
// give size 10 and 8 hex digits. A payload that does not decode is shown as plain text instead.
Cell binary_text_cell(std::string_view payload, std::uint64_t text_limit, std::uint64_t head_bytes) {
  if (auto bytes = base64_decode(payload)) {
    return Cell::Binary{bytes->size(),
                        lower_hex(bytes->data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     bytes->size(), head_bytes)))};
  }
  return limited_text(payload, text_limit);
}

// Key attributes present in the item, in key order, then the rest in item
// order.
std::vector<const json::Member*> ordered_attributes(const json::Value& item,
                                                    const std::vector<std::string>& key_names) {
  // The pointers lead into item, so item must outlive the result and stay unchanged meanwhile.
  std::vector<const json::Member*> out;
  if (!item.is_object()) return out;
  const auto is_key = [&](const std::string& name) {
    return std::find(key_names.begin(), key_names.end(), name) != key_names.end();
  };
  for (const std::string& name : key_names) {
    for (const json::Member& member : item.as_object()) {
      // A key name that the item lacks adds nothing, so the result may start with fewer attributes
      // than key_names has.
      if (member.key == name) {
        out.push_back(&member);
        break;
      }
    }
  }
  for (const json::Member& member : item.as_object()) {
    if (!is_key(member.key)) out.push_back(&member);
  }
  return out;
}

}  // namespace

namespace {

using TypedPayload = std::pair<std::string_view, const json::Value*>;

// Bytes or a set inside a map or list: its plain JSON has strings and lists there.
bool holds_bytes_or_set(const json::Value& value) {
  // A value without a known type counts as holding neither, which also ends the recursion.
  const auto typed = attribute_type_of(value);
  if (!typed) return false;
  const auto [type, payload] = *typed;
  if (type == "B" || type == "SS" || type == "NS" || type == "BS") return true;
  if (type == "L" && payload->is_array()) {
    return std::any_of(payload->as_array().begin(), payload->as_array().end(), holds_bytes_or_set);
  }
  if (type == "M" && payload->is_object()) {
    return std::any_of(payload->as_object().begin(), payload->as_object().end(),
                       [](const json::Member& m) { return holds_bytes_or_set(m.value); });
  }
  return false;
}

// A map or list cell's text: plain JSON, or the typed JSON where the plain
// form would write back another value (bytes or sets inside, or a plain
// form that reads as typed JSON itself).
std::string container_text(std::string_view type, const json::Value& value) {
  // From leaf_node only sets leave here: {"NS": ["1", "2"]} becomes [1,2].
  if (type != "M" && type != "L") return plain_value_json(value);
  if (holds_bytes_or_set(value)) return compact(value);
  std::string plain = plain_value_json(value);
  if (type == "M") {
    // Example: a map whose one attribute is called M and is an empty map has the plain form
    // {"M":{}}, which also spells a typed empty map. Keeping the typed JSON tells the two apart.
    Result<json::Value> reread = json::parse(plain);
    if (reread && is_typed_attribute_form(*reread) && reread->as_object().front().key == "M") return compact(value);
  }
  return plain;
}

// The node of an attribute without its children: what a grid cell shows.
ValueNode leaf_node(std::string name, const json::Value& value,
                    const std::optional<TypedPayload>& typed, std::uint64_t text_limit,
                    std::uint64_t head_bytes) {
  ValueNode node;
  node.key = std::move(name);
  // Without a known type there is no payload to show, so the cell carries the whole value as raw
  // JSON.
  if (!typed) {
    node.type_label = "?";
    node.value = Cell::unsupported("unknown", compact(value));
    return node;
  }
  const auto [type, payload] = *typed;
  node.type_label = std::string(type);
  // scalar_cell answers nothing for maps, lists and sets; those take the JSON branch, cut to the
  // same text_limit.
  if (std::optional<Cell> scalar = scalar_cell(type, *payload, text_limit, head_bytes)) {
    node.value = std::move(*scalar);
  } else {
    node.value = limited_json(container_text(type, value), text_limit);
  }
  return node;
}

}  // namespace

std::optional<Cell> scalar_cell(std::string_view type, const json::Value& payload,
                                std::uint64_t text_limit, std::uint64_t head_bytes) {
  // A payload of the wrong JSON type still gives a cell: BOOL shows false, B shows zero bytes, and
  // S or N show empty text. The check of payloads is left to check_attribute_value.
  if (type == "BOOL") return Cell::boolean(payload.is_bool() && payload.as_bool());
  if (type == "NULL") return Cell::null();
  if (type == "B" && !payload.is_string()) return Cell::Binary{0, ""};
  return scalar_text_cell(type, payload.is_string() ? std::string_view(payload.as_string()) : "",
                          text_limit, head_bytes);
}

std::optional<Cell> scalar_text_cell(std::string_view type, std::string_view payload,
                                     std::uint64_t text_limit, std::uint64_t head_bytes) {
  if (type == "S") return limited_text(payload, text_limit);
  // Numbers are not cut to text_limit, because a shortened number would read as another value.
  if (type == "N") return Cell::number(std::string(payload));
  if (type == "B") return binary_text_cell(payload, text_limit, head_bytes);
  return std::nullopt;
}

ValueNode attribute_cell(std::string name, const json::Value& value, std::uint64_t text_limit,
                         std::uint64_t head_bytes) {
  return leaf_node(std::move(name), value, attribute_type_of(value), text_limit, head_bytes);
}

// The node's own cell comes from leaf_node, as in the grid; the children are then added by
// recursion. Scalars and untyped values get no children.
ValueNode attribute_node(std::string name, const json::Value& value, std::uint64_t text_limit,
                         std::uint64_t head_bytes) {
  const auto typed = attribute_type_of(value);
  ValueNode node = leaf_node(std::move(name), value, typed, text_limit, head_bytes);
  if (!typed) return node;
  const auto [type, payload] = *typed;
  const auto add_child = [&](std::string key, const json::Value& child) {
    if (node.children.size() < kNodeChildLimit) {
      node.children.push_back(attribute_node(std::move(key), child, text_limit, head_bytes));
    } else {
      // Children past the limit are counted instead of built, so a huge list costs no more nodes
      // than the limit at this level. The children shown and this count together give the full
      // number.
      ++node.more;
    }
  };
  if (type == "M") {
    if (payload->is_object()) {
      for (const json::Member& member : payload->as_object()) add_child(member.key, member.value);
    }
  } else if ((type == "L" || type == "SS" || type == "NS" || type == "BS") && payload->is_array()) {
    // Set members are shown as the scalar type they hold.
    const std::string_view member_type =
        type == "L" ? std::string_view() : std::string_view(type).substr(0, 1);
    std::size_t index = 0;
    for (const json::Value& element : payload->as_array()) {
      std::string key = std::to_string(index++);
      if (member_type.empty()) {
        add_child(std::move(key), element);
      } else {
        // Set members are bare strings, so each is wrapped to look like an attribute of its own.
        // The tag's first letter is the member type: "7" in an NS becomes {"N": "7"}.
        add_child(std::move(key), typed_attribute(member_type, element));
      }
    }
  }
  return node;
}

std::vector<ValueNode> item_nodes(const json::Value& item,
                                  const std::vector<std::string>& key_names,
                                  std::uint64_t text_limit, std::uint64_t head_bytes) {
  std::vector<ValueNode> out;
  for (const json::Member* member : ordered_attributes(item, key_names)) {
    out.push_back(attribute_node(member->key, member->value, text_limit, head_bytes));
  }
  return out;
}

// Takes no key names: the cells stand in the item's own order and carry no children, unlike the
// nodes of item_nodes.
std::vector<ValueNode> item_cells(const json::Value& item, std::uint64_t text_limit,
                                  std::uint64_t head_bytes) {
  std::vector<ValueNode> out;
  if (!item.is_object()) return out;
  out.reserve(item.as_object().size());
  for (const json::Member& member : item.as_object()) {
    out.push_back(attribute_cell(member.key, member.value, text_limit, head_bytes));
  }
  return out;
}

// Gives the whole item uncut with its key attributes first. A value that is not an object comes
// out as an empty object.
std::string item_text(const json::Value& item, const std::vector<std::string>& key_names) {
  json::Value ordered = json::Value::object();
  for (const json::Member* member : ordered_attributes(item, key_names)) {
    ordered.as_object().push_back(*member);
  }
  return json::to_json_pretty(ordered);
}

// Splits the text at the exponent and then at the dot: "-12.5e3" gives integer "12", fraction "5"
// and exponent "3". One side of the dot may be empty, so ".5" and "5." pass while "." and "" do
// not.
bool is_number_text(std::string_view text) {
  if (text.size() > kMaxPlainNumberBytes) return false;
  const std::string_view rest = drop_signs(text);
  const std::size_t e = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view integer = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if ((integer.empty() && fraction.empty()) || !all_digits(integer) || !all_digits(fraction)) {
    return false;
  }
  if (e != std::string_view::npos) {
    const std::string_view exponent = drop_signs(rest.substr(e + 1));
    if (exponent.empty() || !all_digits(exponent)) return false;
  }
  if (text.size() <= kMaxNumberBytes) return true;
  // Longer only as a plain decimal whose zeros at either end carry no digit.
  if (e != std::string_view::npos) return false;
  // With the dot taken out, the digits are counted from the first to the last that is not zero. A
  // 1 followed by 100 zeros counts as one digit and passes; 70 nines count as 70 and are refused.
  const std::string digits = std::string(integer) + std::string(fraction);
  const std::size_t first = digits.find_first_not_of('0');
  // All zeros is the number zero, at any length that got past the first check.
  if (first == std::string::npos) return true;
  return digits.find_last_not_of('0') - first + 1 <= kMaxNumberDigits;
}

// The view returned points into kTypes and not into key, so it stays valid after key is gone.
// Letters must match in case: "s" has no tag.
std::optional<std::string_view> type_tag(std::string_view key) {
  // Every attribute of every item passes here: the tag is told by its
  // length and letters rather than by comparing it with each type name.
  std::size_t index = kTypes.size();
  if (key.size() == 1) {
    switch (key[0]) {
      case 'S': index = 0; break;
      case 'N': index = 1; break;
      case 'B': index = 2; break;
      case 'L': index = 5; break;
      case 'M': index = 6; break;
      default: break;
    }
  } else if (key.size() == 2 && key[1] == 'S') {
    // The numbers are positions in kTypes. Another first letter, as in "XS", leaves index at the
    // array's size, which means no tag.
    index = key[0] == 'S' ? 7 : key[0] == 'N' ? 8 : key[0] == 'B' ? 9 : index;
  } else if (key == "BOOL") {
    index = 3;
  } else if (key == "NULL") {
    index = 4;
  }
  if (index == kTypes.size()) return std::nullopt;
  return kTypes[index];
}

// Only an object with exactly one member can be typed; two members give nothing even when both
// keys are tags. The payload is not checked, so callers test its JSON type before reading it. The
// pointer leads into value, which must outlive it.
std::optional<std::pair<std::string_view, const json::Value*>> attribute_type_of(
    const json::Value& value) {
  if (!value.is_object() || value.as_object().size() != 1) return std::nullopt;
  const json::Member& member = value.as_object().front();
  const std::optional<std::string_view> type = type_tag(member.key);
  if (!type) return std::nullopt;
  return std::pair{*type, &member.value};
}

// Returns the first fault found as text, or nothing when the value is good. Callers therefore read
// an empty result as success.
std::optional<std::string> check_attribute_value(const json::Value& value) {
  const auto typed = attribute_type_of(value);
  if (!typed) {
    return fmt::format(R"(expected one type such as {{"S": "text"}} or {{"N": "1"}}, got {})",
                       compact(value));
  }
  const auto [type, payload] = *typed;
  const auto wrong_payload = [&] { return fmt::format("{} has the wrong payload type", type); };
  if (type == "S") {
    if (!payload->is_string()) return wrong_payload();
  } else if (type == "N") {
    if (!payload->is_string() || !is_number_text(payload->as_string())) {
      return fmt::format(R"({} is not a number (write numbers as strings: {{"N": "1.5"}}))",
                         compact(*payload));
    }
  } else if (type == "B") {
    if (!is_base64(*payload)) return "B must be base64 text";
  } else if (type == "BOOL") {
    if (!payload->is_bool()) return wrong_payload();
  } else if (type == "NULL") {
    // The only payload taken for NULL is true; {"NULL": false} is refused.
    if (!payload->is_bool() || !payload->as_bool()) return wrong_payload();
  } else if (type == "L") {
    if (!payload->is_array()) return "L must be an array";
    for (const json::Value& element : payload->as_array()) {
      if (auto message = check_attribute_value(element)) return message;
    }
  } else if (type == "M") {
    if (!payload->is_object()) return "M must be an object";
    for (const json::Member& member : payload->as_object()) {
      if (auto message = check_attribute_value(member.value)) {
        // Each map level puts its key in front on the way out, so a fault in b inside a reads "a:
        // b: " and then the message. List levels pass the message on without an index.
        return fmt::format("{}: {}", member.key, *message);
      }
    }
  } else {
    return check_set_members(type, *payload);
  }
  return std::nullopt;
}

// Checks the form of every attribute but not which ones are there: an empty object passes, and so
// does an item without its table's keys.
Result<json::Value> parse_item_json(std::string_view text) {
  auto parsed = json::parse(sql_text::trim_spaces(text));
  if (!parsed) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("This is not valid DynamoDB JSON: {}.", parsed.error().message)));
  }
  if (!parsed->is_object()) {
    return std::unexpected(
        AppError::invalid_input("An item is a JSON object of attribute names to typed values."));
  }
  for (const json::Member& member : parsed->as_object()) {
    if (auto message = check_attribute_value(member.value)) {
      return std::unexpected(
          AppError::invalid_input(fmt::format("Attribute `{}`: {}", member.key, *message)));
    }
  }
  return std::move(*parsed);
}

std::string plain_value_json(const json::Value& value) {
  const auto typed = attribute_type_of(value);
  // A value that is not typed is written as it stands, so the function can be called on any JSON.
  if (!typed) return compact(value);
  const auto [type, payload] = *typed;
  const auto number = [](const json::Value& v) {
    return v.is_string() ? v.as_string() : std::string("null");
  };
  // The stored digits are written without quotes and never go through a floating-point type, so a
  // number of 38 digits keeps them all.
  if (type == "N") return number(*payload);
  if (type == "NULL") return "null";
  std::string out;
  if (type == "NS" || type == "L") {
    out += '[';
    if (payload->is_array()) {
      bool first = true;
      for (const json::Value& element : payload->as_array()) {
        if (!first) out += ',';
        first = false;
        // Members of an NS are bare strings with no tag. The recursion would write them in quotes,
        // so they go straight to number().
        out += type == "NS" ? number(element) : plain_value_json(element);
      }
    }
    out += ']';
    return out;
  }
  if (type == "M") {
    out += '{';
    if (payload->is_object()) {
      bool first = true;
      for (const json::Member& member : payload->as_object()) {
        if (!first) out += ',';
        first = false;
        json::append_quoted(out, member.key);
        out += ':';
        out += plain_value_json(member.value);
      }
    }
    out += '}';
    return out;
  }
  // What is left is S, B, BOOL, SS and BS, whose payloads are plain JSON already: a string, a
  // boolean or a list of strings.
  return compact(*payload);
}

// Writes the key as compact typed JSON, such as {"pk":{"S":"a"},"sk":{"N":"1"}}. The order follows
// key_names, so the order of attributes in the item does not change the text. One missing key
// attribute gives nothing at all, since part of a key does not name one item.
std::optional<std::string> item_key_text(const json::Value& item,
                                         const std::vector<std::string>& key_names) {
  std::string out = "{";
  for (const std::string& name : key_names) {
    const json::Value* value = attribute(item, name);
    if (!value) return std::nullopt;
    // The text starts as a lone brace, so a size above 1 means that a member was already written.
    if (out.size() > 1) out += ',';
    json::append_quoted(out, name);
    out += ':';
    out += compact(*value);
  }
  out += '}';
  return out;
}

// Meant for reading: a missing key attribute is skipped instead of failing the whole label.
// Strings keep their quotes and numbers do not, so pk "a" with sk 5 reads pk: "a" · sk: 5.
std::string item_label(const json::Value& item, const std::vector<std::string>& key_names) {
  std::string out;
  for (const std::string& name : key_names) {
    const json::Value* value = attribute(item, name);
    if (!value) continue;
    if (!out.empty()) out += " · ";
    std::string text;
    const auto typed = attribute_type_of(*value);
    const json::Value& payload = typed ? *typed->second : *value;
    if (typed && typed->first == "S") {
      text = compact(payload);
    } else if (payload.is_string()) {
      text = payload.as_string();
    } else {
      text = compact(payload);
    }
    out += fmt::format("{}: {}", name, text);
  }
  return out;
}

std::uint64_t estimate_value_size(const json::Value& value) {
  const auto typed = attribute_type_of(value);
  if (!typed) return 0;
  const auto [type, payload] = *typed;
  if (type == "S") return payload->is_string() ? payload->as_string().size() : 0;
  if (type == "N") {
    if (!payload->is_string()) return 1;
    const std::uint64_t n = payload->as_string().size();
    // Counts one byte for every two characters, rounded up, and one more: a number of 5 characters
    // gives 5 - 2 + 1 = 4.
    return n - n / 2 + 1;
  }
  // Four base64 characters stand for three bytes, so 8 characters count as 6. Padding is not taken
  // off, which is close enough for an estimate.
  if (type == "B") return payload->is_string() ? payload->as_string().size() * 3 / 4 : 0;
  if (type == "BOOL" || type == "NULL") return 1;
  if (type == "L") {
    std::uint64_t size = 3;
    if (payload->is_array()) {
      for (const json::Value& element : payload->as_array())
        size += estimate_value_size(element) + 1;
    }
    return size;
  }
  if (type == "M") {
    std::uint64_t size = 3;
    if (payload->is_object()) {
      for (const json::Member& member : payload->as_object()) {
        // A map with one attribute, a name of 2 bytes and a string of 5, comes to 3 + 2 + 5 + 1 =
        // 11.
        size += member.key.size() + estimate_value_size(member.value) + 1;
      }
    }
    return size;
  }
  // Sets reach this point: the lengths of their member texts are added up as stored.
  std::uint64_t size = 0;
  if (payload->is_array()) {
    for (const json::Value& member : payload->as_array()) {
      if (member.is_string()) size += member.as_string().size();
    }
  }
  return size;
}

json::Value typed_attribute(std::string_view type, json::Value payload) {
  json::Value out = json::Value::object();
  out.add(std::string(type), std::move(payload));
  return out;
}

// Finds a type for text that comes without one, trying the strictest reading first. {"S": "5"} is
// taken as typed JSON and gives the string 5, a bare 5 gives a number, and {"a": 1} is no valid
// attribute value and so stays a string.
json::Value attribute_from_text(const std::optional<std::string>& text) {
  if (!text) return typed_attribute("NULL", true);
  const std::size_t start = sql_text::skip_spaces(*text, 0);
  if (start < text->size() && (*text)[start] == '{') {
    if (auto parsed = json::parse(*text); parsed && !check_attribute_value(*parsed)) {
      return std::move(*parsed);
    }
  }
  const std::string_view trimmed = sql_text::trim_spaces(*text);
  if (is_number_text(trimmed)) return typed_attribute("N", trimmed);
  // The text is stored with its spaces, unlike a number: " 7 " becomes the number 7, while " a "
  // keeps both spaces.
  return typed_attribute("S", *text);
}

// Treats the input as plain data even where it looks typed: {"S": "a"} becomes a map with an
// attribute named S. Arrays become lists and never sets, since plain JSON cannot tell the two
// apart.
json::Value attribute_from_plain_json(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return typed_attribute("NULL", true);
    case json::Type::boolean:
      return typed_attribute("BOOL", value.as_bool());
    case json::Type::integer:
    case json::Type::unsigned_integer:
    case json::Type::floating:
      return typed_attribute("N", compact(value));
    case json::Type::string:
      return typed_attribute("S", value.as_string());
    case json::Type::array: {
      json::Value list = json::Value::array();
      for (const json::Value& element : value.as_array()) {
        list.push(attribute_from_plain_json(element));
      }
      return typed_attribute("L", std::move(list));
    }
    case json::Type::object: {
      json::Value map = json::Value::object();
      for (const json::Member& member : value.as_object()) {
        map.add(member.key, attribute_from_plain_json(member.value));
      }
      return typed_attribute("M", std::move(map));
    }
  }
  return typed_attribute("NULL", true);
}

namespace {

// Import files write booleans in any case: "Yes", "TRUE".
bool is_word(std::string_view text, std::string_view lower_word) {
  // The sizes are compared first because std::equal takes the length from text alone and would
  // read past a shorter word. Only text is lowered, so lower_word must be in lower case already.
  return text.size() == lower_word.size() &&
         std::equal(text.begin(), text.end(), lower_word.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

std::expected<json::Value, std::string> import_cell_value(std::string_view type,
                                                          std::string_view text) {
  const std::string_view trimmed = sql_text::trim_spaces(text);
  if (type == "BOOL") {
    for (std::string_view word : {"1", "yes", "true"}) {
      if (is_word(trimmed, word)) return typed_attribute("BOOL", true);
    }
    for (std::string_view word : {"0", "no", "false"}) {
      if (is_word(trimmed, word)) return typed_attribute("BOOL", false);
    }
    return std::unexpected(fmt::format("`{}` is not a boolean", text));
  }
  // A NULL column ignores its text, whatever it holds.
  if (type == "NULL") return typed_attribute("NULL", true);
  if (type == "S") return typed_attribute("S", text);
  // Spaces around a number or base64 text are dropped, but the content is not tested here; the
  // check in attribute_from_import_cell does that.
  if (type == "N" || type == "B") return typed_attribute(type, trimmed);
  if (type == "L" || type == "M" || type == "SS" || type == "NS" || type == "BS") {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(fmt::format("`{}` is not JSON", text));
    // The check must come first: only when it finds no fault is attribute_type_of sure to have a
    // value to dereference. Typed JSON of another type than the column's goes on to be read as
    // plain JSON.
    if (!check_attribute_value(*parsed) && attribute_type_of(*parsed)->first == type) {
      return std::move(*parsed);
    }
    if (type == "L" || type == "M") return attribute_from_plain_json(*parsed);
    if (!parsed->is_array()) return std::unexpected(fmt::format("{} needs a JSON array", type));
    json::Value members = json::Value::array();
    for (const json::Value& member : parsed->as_array()) {
      // Members that are not strings are written out as text, so [1, 2] for NS becomes ["1","2"].
      // Duplicates and members of the wrong kind are refused afterwards by the caller's check.
      members.push(member.is_string() ? member.as_string() : compact(member));
    }
    return typed_attribute(type, std::move(members));
  }
  // Any other type name leaves the value to be told from its text: a number, then a boolean, then
  // JSON, then a string.
  if (is_number_text(trimmed)) return typed_attribute("N", trimmed);
  // Only these exact words count here, while a BOOL column takes any case and also 1 or yes.
  // "TRUE" without a type stays a string.
  if (trimmed == "true" || trimmed == "false") return typed_attribute("BOOL", trimmed == "true");
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    if (auto parsed = json::parse(trimmed)) return attribute_from_plain_json(*parsed);
  }
  // Also reached by text that opens like JSON but does not parse; it is kept whole, with its
  // spaces.
  return typed_attribute("S", text);
}

}  // namespace

std::expected<json::Value, std::string> attribute_from_import_cell(std::string_view type,
                                                                   std::string_view text) {
  auto value = import_cell_value(type, text);
  if (!value) return value;
  // The one check for all the branches above: "abc" in an N column got this far as {"N": "abc"}
  // and is refused here with the reason.
  if (auto message = check_attribute_value(*value)) return std::unexpected(std::move(*message));
  return value;
}

}  // namespace cv::dynamodb
