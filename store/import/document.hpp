// The value tree that other tools' JSON and property-list files are read
// into, so every reader sees one model whatever the file's format, and the
// lenient member readers they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::store {

struct DocMember;

// One property-list value. Dictionaries keep their members in document
// order with unique keys (a repeated JSON key keeps the later value).
struct DocValue {
  enum class Kind : std::uint8_t { array, dict, boolean, data, date, real, integer, string, uid };

  Kind kind = Kind::string;
  bool flag = false;
  // Integers wider than 64 bits: a property list may hold an unsigned one.
  __int128 integer = 0;
  double real = 0;
  std::string text{};  // strings; the raw bytes of data
  std::vector<DocValue> items{};
  std::vector<DocMember> members{};

  bool is_dict() const { return kind == Kind::dict; }
  bool is_array() const { return kind == Kind::array; }
  bool is_string() const { return kind == Kind::string; }
  // The member named exactly `key`, or null when this is no dictionary or
  // has none.
  const DocValue* member(std::string_view key) const;
};

struct DocMember {
  std::string key;
  DocValue value;
};

// Nesting of a property list deeper than this is no document: the
// property-list parser recurses, so the bound is checked before it runs.
inline constexpr int kMaxDocumentDepth = 512;

// Reads JSON, an XML property list or a binary property list, chosen by
// the first byte after white space and byte-order-mark bytes. None for any
// other bytes, a parse failure, text after a JSON value, nesting past
// kMaxDocumentDepth or a binary list whose references loop.
std::optional<DocValue> read_document_value(std::string_view bytes);

// The JSON text as a tree, or none when it does not parse.
std::optional<DocValue> read_json_document(std::string_view text);

const DocValue* document_member(const DocValue& value, std::string_view key);
// A whole number from an integer, a real without fraction below 10^15 in
// magnitude, or a string of an optional sign and decimal digits; within
// signed 64 bits.
std::optional<std::int64_t> json_int_field(const DocValue& value, std::string_view key);
// A flag written as text, as the tools' own parsers read one: trimmed, in
// any letter case, true/yes/on or a non-zero number is on, false/no/off,
// zero or nothing is off; none when it is something else.
std::optional<bool> flag_text(std::string_view text);
// The member as a flag: a boolean, a non-zero number, or flag_text of a
// string; off when it is missing, none when it cannot be read.
std::optional<bool> json_flag_member(const DocValue& value, std::string_view key);
// True from true, a non-zero integer, or a string "1", "yes" or "true" in
// any letter case.
bool json_flag_field(const DocValue& value, std::string_view key);
// The member's string trimmed; empty when it is missing or no string.
std::string text_member(const DocValue& value, std::string_view key);
// A port: json_int_field within 0..65535.
std::optional<std::uint16_t> port_member(const DocValue& value, std::string_view key);

}  // namespace cv::store
