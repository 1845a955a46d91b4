/*
 * Turns tagged JSON values, objects with a type name under "$type" and a payload under "_value",
 * into table cells, plain text, untagged JSON and tree nodes, and tags plain JSON or imported text
 * the other way. One route walks a parsed json::Value through tag_of and payload_of; the other
 * reads a json::Cursor and writes containers as it reads. The cursor route hands scalars, payloads
 * of an unexpected kind and payloads that precede their tag to write_untagged_parts or
 * tagged_cell, so both routes must keep producing the same output.
 */
#include "engines/neo4j/values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <variant>

#include "core/base64.hpp"
#include "core/json/cursor.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv::neo4j {

namespace {

// The returned pointer refers into `value` and lives no longer than it. A non-object, a missing
// "$type" and a "$type" that is not a string all give nullptr, which the callers treat like the
// tag "Null".
const std::string* tag_of(const json::Value& value) {
  if (!value.is_object()) return nullptr;
  const json::Value* tag = value.find("$type");
  return tag != nullptr && tag->is_string() ? &tag->as_string() : nullptr;
}

const json::Value& payload_of(const json::Value& value) {
  // One shared null stands in for a missing payload, so callers get a valid reference and can test
  // its kind without a separate check for absence.
  static const json::Value kNull;
  const json::Value* payload = value.is_object() ? value.find("_value") : nullptr;
  return payload != nullptr ? *payload : kNull;
}

// How much of `text` a cell keeps: none past `limit` bytes, never half a character.
std::size_t kept_length(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return text.size();
  // Steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx), so the cut
  // lands where a character starts. For "aé" (61 C3 A9) and a limit of 2, byte 2 is A9, so the cut
  // moves to 1 and "a" is kept.
  std::size_t at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The mark stays unset when the text fits and is true when bytes were dropped. JSON is cut as
// plain bytes too, so a marked JSON cell may end in the middle of a token and must not be parsed
// again.
Cell cut_cell(std::string text, std::uint64_t limit, bool as_json) {
  std::optional<bool> mark;
  if (const std::size_t keep = kept_length(text, limit); keep < text.size()) {
    text.resize(keep);
    mark = true;
  }
  return as_json ? Cell::json(std::move(text), mark) : Cell::text(std::move(text), mark);
}

std::optional<double> double_text(std::string_view text) {
  // std::from_chars rejects a leading plus sign, so one is removed first; a second one makes the
  // text invalid. The whole text must be used up, so "1.5x" fails. "inf" and "nan" do parse, which
  // is why callers that need a real number also test std::isfinite.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

std::string_view shown_type_name(const std::string* tag) {
  // The left name is the tag on the wire, the right one the name shown. They differ for Base64,
  // shown as Bytes, and for OffsetDateTime, shown as DateTime. The views point at static literals,
  // so a result stays valid after the value it came from is gone.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Boolean", "Boolean"},   {"Integer", "Integer"},
      {"Float", "Float"},       {"String", "String"},
      {"Base64", "Bytes"},      {"List", "List"},
      {"Map", "Map"},           {"Date", "Date"},
      {"Time", "Time"},         {"LocalTime", "LocalTime"},
      {"DateTime", "DateTime"}, {"OffsetDateTime", "DateTime"},
      {"LocalDateTime", "LocalDateTime"}, {"Duration", "Duration"},
      {"Point", "Point"},       {"Node", "Node"},
      {"Relationship", "Relationship"}, {"Path", "Path"},
  };
  if (tag != nullptr) {
    for (const auto& [wire, shown] : kNames) {
      if (*tag == wire) return shown;
    }
  }
  // A tag outside the table ends up here as well, together with a missing tag and the tag "Null".
  return "Null";
}

// Writes a complete object in every case: a payload without a "_properties" object gives {}.
// Property values are tagged themselves, so each goes back through write_untagged.
void write_untagged_properties(json::Writer& w, const json::Value& payload) {
  w.begin_object();
  const json::Value* props = payload.is_object() ? payload.find("_properties") : nullptr;
  if (props != nullptr && props->is_object()) {
    for (const json::Member& m : props->as_object()) {
      w.key(m.key);
      write_untagged(w, m.value);
    }
  }
  w.end_object();
}

void write_member_or_null(json::Writer& w, std::string_view name, const json::Value& payload, std::string_view key) {
  w.key(name);
  const json::Value* v = payload.is_object() ? payload.find(key) : nullptr;
  if (v != nullptr) {
    // These members are plain JSON rather than tagged values, so they are copied out as they are.
    json::write_json(w, *v);
  } else {
    w.null();
  }
}

}  // namespace

std::optional<std::int64_t> integer_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checking the digits first limits the input to one optional sign followed by digits, so "+-5"
  // is refused even though the plus sign is stripped below before parsing.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return sql_text::is_digit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond the 64-bit range also end here: 9223372036854775807 parses, 9223372036854775808
  // gives nullopt. Callers use that to keep such a number as text instead of a wrong value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// False for "nan" and "inf", which parse but are not finite, and for "1e400", which from_chars
// reports as out of range.
bool is_finite_double_text(std::string_view text) {
  const std::optional<double> d = double_text(text);
  return d && std::isfinite(*d);
}

std::string_view value_type_name(const json::Value& value) { return shown_type_name(tag_of(value)); }

// A payload that is not a string gives an empty string, so this alone cannot tell an empty text
// from a payload of another kind.
std::string value_string(const json::Value& value) {
  const json::Value& payload = payload_of(value);
  return payload.is_string() ? payload.as_string() : std::string();
}

namespace {

// Declared early because the cell code needs it, while its definition recurses through
// write_untagged further down.
void write_untagged_parts(json::Writer& w, const std::string* tag, const json::Value& payload);

std::string untagged_json_parts(const std::string* tag, const json::Value& payload) {
  std::string out;
  json::Writer w(out);
  write_untagged_parts(w, tag, payload);
  return out;
}

// The cell of a tag and its payload; `text` is the payload's text, taken
// whole so a reader that owns it hands it over without a copy.
Cell tagged_cell(const std::string* tag, const json::Value& payload, std::string text, std::uint64_t text_limit,
                 std::uint64_t head_limit) {
  // A null tag pointer covers values that are not objects and objects without a string "$type";
  // their payload is ignored.
  if (tag == nullptr || *tag == "Null") return Cell::null();
  const std::string_view t = *tag;
  if (t == "Boolean") return Cell::boolean(payload.is_bool() && payload.as_bool());
  // The digits go into the cell as text without passing through a 64-bit integer, so their
  // spelling is kept.
  if (t == "Integer") return Cell::number(std::move(text));
  if (t == "Float") {
    // Only finite floats become number cells. "NaN" or "Infinity" is shown as text, subject to the
    // text limit.
    if (is_finite_double_text(text)) return Cell::number(std::move(text));
    return cut_cell(std::move(text), text_limit, false);
  }
  if (t == "String" || t == "Duration") return cut_cell(std::move(text), text_limit, false);
  if (t == "Base64") {
    const auto bytes = base64_decode(text);
    // Text that does not decode as Base64 is shown as it came rather than dropped.
    if (!bytes) return cut_cell(std::move(text), text_limit, false);
    static constexpr char kHex[] = "0123456789abcdef";
    // The cell records the full byte count, but hex digits for at most `head_limit` bytes. With
    // 1000 bytes and a limit of 16, the size is 1000 and head_hex has 32 characters, two per byte:
    // 0x3f gives "3f".
    Cell::Binary binary{bytes->size(), {}};
    const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(head_limit, bytes->size()));
    for (std::size_t i = 0; i < shown; ++i) {
      binary.head_hex += kHex[(*bytes)[i] >> 4];
      binary.head_hex += kHex[(*bytes)[i] & 0xF];
    }
    return binary;
  }
  if (t == "Date" || t == "Time" || t == "LocalTime" || t == "LocalDateTime") {
    return Cell::temporal(std::move(text), false);
  }
  // The flag is true for the two kinds here and false for the four temporal kinds above, so a new
  // temporal tag has to go into the right branch.
  if (t == "DateTime" || t == "OffsetDateTime") return Cell::temporal(std::move(text), true);
  if (t == "Point") return cut_cell(point_text(text), text_limit, false);
  if (t == "List" || t == "Path" || t == "Map" || t == "Node" || t == "Relationship") {
    return cut_cell(untagged_json_parts(tag, payload), text_limit, true);
  }
  // An unlisted tag still shows its payload, as JSON with any inner tags left in place, while
  // shown_type_name calls it "Null".
  return cut_cell(json::to_json(payload), text_limit, true);
}

}  // namespace

Cell value_cell(const json::Value& value, std::uint64_t text_limit, std::uint64_t head_limit) {
  // The text is copied here because `value` is const and stays with the caller; read_value_cell,
  // which builds its own payload, ends in the same tagged_cell.
  const json::Value& payload = payload_of(value);
  return tagged_cell(tag_of(value), payload, payload.is_string() ? payload.as_string() : std::string(), text_limit,
                     head_limit);
}

namespace {

// The members of a tagged object, as find() would take them: the first
// "$type" into `tag`, the first "_value" to `on_payload` (`tag` is known
// then when it came first), the rest skipped.
template <class OnPayload>
bool read_tagged_members(json::Cursor& cursor, json::Value& tag, OnPayload&& on_payload) {
  bool has_tag = false;
  bool has_payload = false;
  std::string key;
  while (cursor.next_member(key)) {
    bool ok = true;
    if (!has_tag && key == "$type") {
      ok = cursor.read_value(tag);
      has_tag = true;
    } else if (!has_payload && key == "_value") {
      ok = on_payload();
      has_payload = true;
    } else {
      ok = cursor.skip_value();
    }
    if (!ok) return false;
  }
  // next_member returns false both at the end of the object and on malformed input, so failed()
  // has to tell the two apart.
  return !cursor.failed();
}

// Must list the same tags as the container branch of tagged_cell. A tag missing here would still
// give the right cell, but through a full tree instead of streaming.
bool is_container_tag(std::string_view t) {
  return t == "List" || t == "Path" || t == "Map" || t == "Node" || t == "Relationship";
}

// Declared ahead because the two functions call each other: a container's payload holds tagged
// values, and each of those has a payload of its own.
bool stream_payload(json::Cursor& cursor, json::Writer& w, const std::string& tag);

// The next tagged value written untagged as it is read; a value whose
// "_value" comes before its "$type" is read as a tree first.
bool stream_untagged(json::Cursor& cursor, json::Writer& w) {
  // A bare value without a tag wrapper becomes null, as in the tree route. It is still skipped in
  // the input so that the cursor reaches the next item.
  if (cursor.peek_kind() != json::Cursor::Kind::object) {
    if (!cursor.skip_value()) return false;
    w.null();
    return true;
  }
  if (!cursor.begin_object()) return false;
  json::Value tag;
  json::Value payload;
  bool streamed = false;
  const bool ok = read_tagged_members(cursor, tag, [&] {
    // Streaming needs the tag first, since the tag decides how the payload is written. If "_value"
    // comes first, or the tag is "Null", the payload is kept and written once the object has been
    // read to its end.
    if (tag.is_string() && tag.as_string() != "Null") {
      streamed = true;
      return stream_payload(cursor, w, tag.as_string());
    }
    return cursor.read_value(payload);
  });
  // On failure the writer may already hold part of the value, so the output must be thrown away;
  // read_value_cell does this by returning before it touches the cell.
  if (!ok) return false;
  // Also covers an object without "_value": the payload is then still the default null. Skipping
  // this when the payload was streamed prevents writing the value twice.
  if (!streamed) write_untagged_parts(w, tag.is_string() ? &tag.as_string() : nullptr, payload);
  return true;
}

// The object at the cursor with every member's value untagged.
bool stream_untagged_members(json::Cursor& cursor, json::Writer& w) {
  if (!cursor.begin_object()) return false;
  w.begin_object();
  std::string key;
  while (cursor.next_member(key)) {
    w.key(key);
    if (!stream_untagged(cursor, w)) return false;
  }
  if (cursor.failed()) return false;
  w.end_object();
  return true;
}

// A node's or relationship's properties as an untagged JSON object.
bool stream_properties(json::Cursor& cursor, std::string& out) {
  json::Writer w(out);
  if (cursor.peek_kind() == json::Cursor::Kind::object) return stream_untagged_members(cursor, w);
  // Properties of another kind give {}, matching write_untagged_properties, and are skipped so
  // that the enclosing object can be read on.
  w.begin_object().end_object();
  return cursor.skip_value();
}

// Members are written in a fixed order whatever order they come in, so the
// small ones are kept and the properties written aside.
bool stream_graph_payload(json::Cursor& cursor, json::Writer& w, bool node) {
  // The positions are used as fixed indexes below: 0 is the element id, 1 the labels, 2 the type,
  // 3 the start and 4 the end. Reordering the names means changing those indexes too.
  static constexpr std::string_view kKeys[] = {"_element_id", "_labels", "_type", "_start_node_element_id",
                                               "_end_node_element_id"};
  if (!cursor.begin_object()) return false;
  json::Value fields[std::size(kKeys)];
  bool seen[std::size(kKeys)] = {};
  std::string properties;
  bool has_properties = false;
  std::string key;
  while (cursor.next_member(key)) {
    bool ok = true;
    // Passing over slots already seen makes the first of two equal keys win: a second "_labels"
    // matches no slot, fails the "_properties" test and is skipped.
    std::size_t i = 0;
    while (i < std::size(kKeys) && (seen[i] || key != kKeys[i])) ++i;
    if (i < std::size(kKeys)) {
      ok = cursor.read_value(fields[i]);
      seen[i] = true;
    } else if (!has_properties && key == "_properties") {
      ok = stream_properties(cursor, properties);
      has_properties = true;
    } else {
      ok = cursor.skip_value();
    }
    if (!ok) return false;
  }
  // Nothing has been written to `w` up to here, so malformed members fail before the object is
  // begun.
  if (cursor.failed()) return false;
  const auto member_or_null = [&](std::string_view name, std::size_t i) {
    w.key(name);
    if (seen[i]) {
      json::write_json(w, fields[i]);
    } else {
      w.null();
    }
  };
  w.begin_object();
  member_or_null("elementId", 0);
  if (node) {
    w.key("labels");
    // Labels that are missing or not an array become [], whereas the other members become null.
    if (seen[1] && fields[1].is_array()) {
      json::write_json(w, fields[1]);
    } else {
      w.begin_array().end_array();
    }
  } else {
    member_or_null("type", 2);
    member_or_null("start", 3);
    member_or_null("end", 4);
  }
  w.key("properties");
  // `properties` is already finished JSON, so it is inserted raw; writing it as a value would
  // quote it as a string.
  w.raw(has_properties ? std::string_view(properties) : std::string_view("{}"));
  w.end_object();
  return true;
}

// The payload of a value tagged `tag`, untagged; containers of the kind
// their tag expects are streamed, anything else read as a tree.
bool stream_payload(json::Cursor& cursor, json::Writer& w, const std::string& tag) {
  const std::string_view t = tag;
  const json::Cursor::Kind kind = cursor.peek_kind();
  // The kind is checked before streaming starts. A "List" whose payload is an object, for example,
  // goes to the tree route below, which writes [].
  if ((t == "List" || t == "Path") && kind == json::Cursor::Kind::array) {
    if (!cursor.begin_array()) return false;
    w.begin_array();
    while (cursor.next_item()) {
      if (!stream_untagged(cursor, w)) return false;
    }
    if (cursor.failed()) return false;
    w.end_array();
    return true;
  }
  if (t == "Map" && kind == json::Cursor::Kind::object) return stream_untagged_members(cursor, w);
  if ((t == "Node" || t == "Relationship") && kind == json::Cursor::Kind::object) {
    return stream_graph_payload(cursor, w, t == "Node");
  }
  // Scalars take this way too, so their conversion rules live only in write_untagged_parts.
  json::Value payload;
  if (!cursor.read_value(payload)) return false;
  write_untagged_parts(w, &tag, payload);
  return true;
}

}  // namespace

// Reads one value straight into a cell. `cell` and `type` keep their old contents when a tagged
// object fails to parse, so the caller must check the result before using them.
bool read_value_cell(json::Cursor& cursor, std::uint64_t text_limit, std::uint64_t head_limit, Cell& cell,
                     std::string_view& type) {
  if (cursor.peek_kind() != json::Cursor::Kind::object) {
    cell = Cell::null();
    type = "Null";
    return cursor.skip_value();
  }
  if (!cursor.begin_object()) return false;
  json::Value tag;
  json::Value payload;
  std::optional<std::string> written;  // a container's untagged JSON, written as it was read
  const bool ok = read_tagged_members(cursor, tag, [&] {
    // A container is streamed only if its tag is already known. Otherwise its payload is read as a
    // tree and tagged_cell renders it, with the same result.
    if (tag.is_string() && is_container_tag(tag.as_string())) {
      json::Writer w(written.emplace());
      return stream_payload(cursor, w, tag.as_string());
    }
    return cursor.read_value(payload);
  });
  if (!ok) return false;
  const std::string* name = tag.is_string() ? &tag.as_string() : nullptr;
  // Safe to hand out although `name` points into a local: the view refers to a static literal, not
  // to the tag text.
  type = shown_type_name(name);
  if (written) {
    // The text limit is applied after the whole container has been written, so it bounds the size
    // of the cell, not the memory used while reading.
    cell = cut_cell(std::move(*written), text_limit, true);
  } else {
    cell = tagged_cell(name, payload, payload.is_string() ? payload.as_string() : std::string(), text_limit,
                       head_limit);
  }
  return true;
}

void write_untagged(json::Writer& w, const json::Value& value) { write_untagged_parts(w, tag_of(value), payload_of(value)); }

namespace {

// The tree route's writer, which recurses through write_untagged for items and members. It writes
// exactly one complete JSON value for any tag and payload, so callers can use it right after a key
// or inside an array.
void write_untagged_parts(json::Writer& w, const std::string* tag, const json::Value& payload) {
  if (tag == nullptr || *tag == "Null") {
    w.null();
    return;
  }
  const std::string_view t = *tag;
  const std::string_view text = payload.is_string() ? std::string_view(payload.as_string()) : std::string_view();
  if (t == "Integer") {
    // An integer is written as a JSON number if it fits 64 bits; otherwise its text is written as
    // a string, so no digits are lost.
    if (const auto n = integer_text(text)) {
      w.value(static_cast<long long>(*n));
    } else {
      w.value(text);
    }
  } else if (t == "Float") {
    const std::optional<double> d = double_text(text);
    // JSON has no notation for NaN or infinity, so those are written as strings, such as "NaN".
    if (d && std::isfinite(*d)) {
      w.value(*d);
    } else {
      w.value(text);
    }
  } else if (t == "Point") {
    w.value(point_text(text));
  } else if (t == "List" || t == "Path") {
    w.begin_array();
    // A payload of the wrong kind still gives an empty array, and likewise an empty object for
    // maps below, which keeps the output well formed.
    if (payload.is_array()) {
      for (const json::Value& item : payload.as_array()) write_untagged(w, item);
    }
    w.end_array();
  } else if (t == "Map") {
    w.begin_object();
    if (payload.is_object()) {
      for (const json::Member& m : payload.as_object()) {
        w.key(m.key);
        write_untagged(w, m.value);
      }
    }
    w.end_object();
  } else if (t == "Node" || t == "Relationship") {
    w.begin_object();
    write_member_or_null(w, "elementId", payload, "_element_id");
    if (t == "Node") {
      const json::Value* labels = payload.is_object() ? payload.find("_labels") : nullptr;
      w.key("labels");
      if (labels != nullptr && labels->is_array()) {
        json::write_json(w, *labels);
      } else {
        w.begin_array().end_array();
      }
    } else {
      write_member_or_null(w, "type", payload, "_type");
      write_member_or_null(w, "start", payload, "_start_node_element_id");
      write_member_or_null(w, "end", payload, "_end_node_element_id");
    }
    w.key("properties");
    write_untagged_properties(w, payload);
    w.end_object();
  } else {
    // Booleans, strings, Base64, temporal values and unlisted tags arrive here and keep their
    // payload as it stands; Base64 is not decoded.
    json::write_json(w, payload);
  }
}

}  // namespace

std::string untagged_json(const json::Value& value) { return untagged_json_parts(tag_of(value), payload_of(value)); }

std::optional<std::string> value_text(const json::Value& value) {
  const std::string* tag = tag_of(value);
  // nullopt means null, as opposed to an empty string, and list_item_texts depends on that
  // difference.
  if (tag == nullptr || *tag == "Null") return std::nullopt;
  const json::Value& payload = payload_of(value);
  const std::string_view t = *tag;
  if (t == "Boolean") return std::string(payload.is_bool() && payload.as_bool() ? "true" : "false");
  if (t == "Point") return point_text(value_string(value));
  if (t == "List") {
    if (!payload.is_array()) return std::string();
    std::string out;
    const std::vector<std::string> items = list_item_texts(payload.as_array());
    // Items are joined without brackets or quotes, so nesting is not visible: the list 1, [2, 3]
    // gives "1, 2, 3". This text cannot be turned back into the list.
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
    return out;
  }
  if (t == "Path" || t == "Map" || t == "Node" || t == "Relationship") return untagged_json(value);
  static constexpr std::string_view kPlain[] = {"Integer", "Float", "String", "Base64", "Date",
                                                "Time", "LocalTime", "DateTime", "OffsetDateTime",
                                                "LocalDateTime", "Duration"};
  // These tags carry their value as text, which is returned unchanged; a payload that is not a
  // string gives an empty text.
  if (std::find(std::begin(kPlain), std::end(kPlain), t) != std::end(kPlain)) return value_string(value);
  return json::to_json(payload);
}

// Null items are left out, so the result can be shorter than `items` and its positions need not
// match. For 1, null, 3 it holds "1" and "3".
std::vector<std::string> list_item_texts(std::span<const json::Value> items) {
  std::vector<std::string> out;
  for (const json::Value& item : items) {
    if (auto text = value_text(item)) out.push_back(std::move(*text));
  }
  return out;
}

// Only the tag "Integer" counts: a Float of "5" gives nullopt, as does an integer outside the
// 64-bit range.
std::optional<std::int64_t> value_as_integer(const json::Value& value) {
  const std::string* tag = tag_of(value);
  if (tag == nullptr || *tag != "Integer") return std::nullopt;
  return integer_text(value_string(value));
}

json::Value make_tagged_value(std::string_view type, json::Value payload) {
  json::Value out = json::Value::object();
  // The tag is added before the payload, the order in which the cursor route can stream a
  // container without building a tree.
  out.add("$type", json::Value(type));
  out.add("_value", std::move(payload));
  return out;
}

// Inverse of untagging for plain JSON, applied to every level: [1, true] becomes a List whose
// items are an Integer with payload "1" and a tagged Boolean.
json::Value tag_json_value(const json::Value& plain) {
  switch (plain.type()) {
    case json::Type::null:
      return make_tagged_value("Null", json::Value());
    case json::Type::boolean:
      return make_tagged_value("Boolean", plain);
    case json::Type::string:
      return make_tagged_value("String", plain);
    case json::Type::array: {
      json::Value items = json::Value::array();
      for (const json::Value& item : plain.as_array()) items.push(tag_json_value(item));
      return make_tagged_value("List", std::move(items));
    }
    case json::Type::object: {
      json::Value members = json::Value::object();
      for (const json::Member& m : plain.as_object()) members.add(m.key, tag_json_value(m.value));
      return make_tagged_value("Map", std::move(members));
    }
    case json::Type::floating:
      // Numbers are carried as text in this format, so their payload is the JSON spelling in a
      // string, not a JSON number.
      return make_tagged_value("Float", json::Value(json::to_json(plain)));
    default:
      return make_tagged_value("Integer", json::Value(json::to_json(plain)));
  }
}

// Guesses a type from the text, trying the narrowest forms first. "42" gives Integer, "1e3" Float,
// "true" Boolean and "[1]" a List; what fits none of them stays a String.
json::Value infer_tagged_value(const std::optional<std::string>& text) {
  if (!text) return make_tagged_value("Null", json::Value());
  const std::string_view t = sql_text::trim_spaces(*text);
  if (integer_text(t)) return make_tagged_value("Integer", json::Value(t));
  // Requiring a point or an exponent keeps a whole number too large for 64 bits from becoming a
  // rounded Float: 9223372036854775808 falls through to String with its digits intact.
  if (is_finite_double_text(t) && t.find_first_of(".eE") != std::string_view::npos) {
    return make_tagged_value("Float", json::Value(t));
  }
  if (t == "true" || t == "false") return make_tagged_value("Boolean", json::Value(t == "true"));
  if (t == "null") return make_tagged_value("Null", json::Value());
  if (!t.empty() && (t.front() == '"' || t.front() == '[' || t.front() == '{')) {
    // Quoted text loses its quotes by being parsed as JSON. Text that only looks like JSON and
    // fails to parse falls through to String.
    if (auto parsed = json::parse(t)) return tag_json_value(*parsed);
  }
  // Uses the original text rather than the trimmed view, so surrounding spaces survive in strings.
  return make_tagged_value("String", json::Value(*text));
}

// The variant holds the tagged value on success and an error message on failure. Missing text is
// Null for every type, but empty text is an error for Float, Integer and Boolean.
std::variant<json::Value, std::string> typed_import_value(std::string_view type,
                                                          const std::optional<std::string>& text) {
  if (!text) return make_tagged_value("Null", json::Value());
  const std::string_view t = sql_text::trim_spaces(*text);
  if (type == "Float") {
    // Unlike infer_tagged_value this does not ask for a finite number, so "NaN" is accepted when
    // the type is given as Float.
    if (double_text(t)) return make_tagged_value("Float", json::Value(t));
    return "`" + *text + "` is not a number";
  }
  if (type == "Integer") {
    if (integer_text(t)) return make_tagged_value("Integer", json::Value(t));
    return "`" + *text + "` is not a whole number";
  }
  if (type == "Boolean") {
    std::string lower(t);
    // Lowers ASCII letters only, without the locale, so "YES" and "True" match the words below.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::string_view yes : {"1", "t", "y", "yes", "true"}) {
      if (lower == yes) return make_tagged_value("Boolean", json::Value(true));
    }
    for (std::string_view no : {"0", "f", "n", "no", "false"}) {
      if (lower == no) return make_tagged_value("Boolean", json::Value(false));
    }
    return "`" + *text + "` is not a boolean";
  }
  if (type == "String") return make_tagged_value("String", json::Value(*text));
  // Any type name not handled above is ignored, and the value is guessed from its text.
  return infer_tagged_value(text);
}

// Rewrites the wire form as a point() expression: "SRID=4326;POINT (1 2)" becomes "point({srid:
// 4326, x: 1, y: 2})". The coordinates are copied as text, so no digits are rounded.
std::string point_text(std::string_view text) {
  const std::size_t semi = text.find(';');
  std::string_view srid = semi == std::string_view::npos ? std::string_view() : text.substr(0, semi);
  const std::string_view body = semi == std::string_view::npos ? text : text.substr(semi + 1);
  while (srid.starts_with("SRID=")) srid.remove_prefix(5);
  // Without a semicolon, or with nothing left before it, there is no SRID to show and the input is
  // returned unchanged.
  if (srid.empty()) return std::string(text);
  std::vector<std::string_view> coords;
  const std::size_t open = body.find('(');
  if (open != std::string_view::npos) {
    std::string_view inside = body.substr(open + 1);
    // If the closing parenthesis is missing, find returns npos and substr keeps everything up to
    // the end.
    inside = inside.substr(0, inside.find(')'));
    std::size_t pos = sql_text::skip_spaces(inside, 0);
    while (pos < inside.size()) {
      const std::size_t end = sql_text::find_space(inside, pos);
      coords.push_back(inside.substr(pos, end - pos));
      pos = sql_text::skip_spaces(inside, end);
    }
  }
  static constexpr std::string_view kNames[] = {"x", "y", "z"};
  std::string out = "point({srid: ";
  out += srid;
  out += ", ";
  for (std::size_t i = 0; i < coords.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += kNames[i];
    out += ": ";
    out += coords[i];
  }
  out += "})";
  return out;
}

// Adds up the parts of an ISO 8601 duration in milliseconds, counting a year as 365 days and a
// month as 30. "P1DT2H" gives 86400000 + 7200000 = 93600000.
std::optional<std::int64_t> duration_millis(std::string_view text) {
  if (!text.starts_with("P")) return std::nullopt;
  text.remove_prefix(1);
  // The split at T matters because M means months before it and minutes after it: "P1M" is
  // 2592000000, "PT1M" is 60000.
  const std::size_t t = text.find('T');
  const std::string_view date = text.substr(0, t);
  const std::string_view time = t == std::string_view::npos ? std::string_view() : text.substr(t + 1);
  double total = 0;
  const auto add_part = [&total](std::string_view part, bool is_time) {
    std::string number;
    for (const char c : part) {
      if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
        number += c;
        continue;
      }
      double unit = 0;
      switch (c) {
        case 'Y': unit = is_time ? 0 : 31536000000.0; break;
        case 'M': unit = is_time ? 60000.0 : 2592000000.0; break;
        case 'W': unit = is_time ? 0 : 604800000.0; break;
        case 'D': unit = is_time ? 0 : 86400000.0; break;
        case 'H': unit = is_time ? 3600000.0 : 0; break;
        case 'S': unit = is_time ? 1000.0 : 0; break;
        default: break;
      }
      const std::optional<double> n = double_text(number);
      // A zero unit marks a letter that is unknown or on the wrong side of T, such as the H in
      // "P1H". Either that or a malformed number makes the whole duration nullopt.
      if (unit == 0 || !n) return false;
      total += *n * unit;
      number.clear();
    }
    return true;
  };
  if (!add_part(date, false) || !add_part(time, true)) return std::nullopt;
  // Parts of opposite sign can overflow to infinities that add up to NaN. It has to be caught
  // first, because NaN passes both range checks below and converting it to an integer is
  // undefined.
  if (std::isnan(total)) return 0;
  // As a double this rounds up to 2^63, one more than the largest int64, so the test must be >=:
  // converting 2^63 itself would be undefined.
  constexpr double kMax = 9223372036854775807.0;
  if (total >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (total <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(total));
}

// Returns the element id and first label of the first value that has both as strings. A value that
// fails a check is passed over and the search goes on.
std::optional<std::pair<std::string, std::string>> first_node_identity(std::span<const json::Value> values) {
  for (const json::Value& value : values) {
    const std::string* tag = tag_of(value);
    if (tag == nullptr || (*tag != "Node" && *tag != "Relationship")) continue;
    const json::Value& payload = payload_of(value);
    const json::Value* id = payload.is_object() ? payload.find("_element_id") : nullptr;
    const json::Value* labels = payload.is_object() ? payload.find("_labels") : nullptr;
    if (id != nullptr && id->is_string() && labels != nullptr && labels->is_array() &&
        !labels->as_array().empty() && labels->as_array().front().is_string()) {
      return std::pair{id->as_string(), labels->as_array().front().as_string()};
    }
  }
  return std::nullopt;
}

ReplyPage reply_page(std::span<const std::string> fields, std::span<const json::Value> rows,
                     std::uint64_t text_limit, std::uint64_t head_limit) {
  ReplyPage page;
  page.columns.reserve(fields.size());
  page.rows.reserve(rows.size());
  for (std::size_t col = 0; col < fields.size(); ++col) {
    std::string_view type = "Null";
    // A column takes its type from the first row whose value is not shown as "Null"; later rows
    // are not compared. Rows null, Integer, String give Integer, and a column of nulls stays
    // "Null".
    for (const json::Value& row : rows) {
      if (!row.is_array() || row.as_array().size() <= col) continue;
      const std::string_view name = value_type_name(row.as_array()[col]);
      if (name != "Null") {
        type = name;
        break;
      }
    }
    page.columns.push_back({fields[col], std::string(type), type == "Integer" || type == "Float"});
  }
  for (const json::Value& row : rows) {
    // A row that is not an array still adds an empty entry, so page.rows keeps the same indexes as
    // `rows`.
    CellRow cells;
    if (row.is_array()) {
      cells.reserve(row.as_array().size());
      for (const json::Value& value : row.as_array()) cells.push_back(value_cell(value, text_limit, head_limit));
    }
    page.rows.push_back(std::move(cells));
  }
  return page;
}

// For cells already built, for instance by read_value_cell, with column types collected beside
// them. A column without a recorded type is "Null".
ReplyPage reply_page(std::span<const std::string> fields, ReplyCells cells) {
  ReplyPage page;
  page.columns.reserve(fields.size());
  for (std::size_t col = 0; col < fields.size(); ++col) {
    const std::string_view type = col < cells.types.size() ? cells.types[col] : "Null";
    page.columns.push_back({fields[col], std::string(type), type == "Integer" || type == "Float"});
  }
  page.rows = std::move(cells.rows);
  return page;
}

namespace {

constexpr std::size_t kMaxChildren = 500;

void keep_children(ValueNode& node, std::vector<ValueNode> children) {
  if (children.size() > kMaxChildren) {
    // The count of dropped children must be taken before the resize: 503 children leave 500 and
    // set `more` to 3.
    node.more = static_cast<std::uint32_t>(children.size() - kMaxChildren);
    children.resize(kMaxChildren);
  }
  node.children = std::move(children);
}

}  // namespace

// Builds a node for every property, without a limit, because the caller can cut the list only
// after sorting; otherwise which properties remain would depend on their order in the payload.
std::vector<ValueNode> sorted_property_nodes(const json::Value& payload, std::uint64_t text_limit,
                                             std::uint64_t head_limit) {
  std::vector<ValueNode> nodes;
  const json::Value* props = payload.is_object() ? payload.find("_properties") : nullptr;
  if (props == nullptr || !props->is_object()) return nodes;
  for (const json::Member& m : props->as_object()) {
    nodes.push_back(value_tree_node(m.key, m.value, text_limit, head_limit));
  }
  // A stable sort keeps properties with equal keys in the order they came.
  std::stable_sort(nodes.begin(), nodes.end(), [](const ValueNode& a, const ValueNode& b) { return a.key < b.key; });
  return nodes;
}

ValueNode value_tree_node(std::string key, const json::Value& value, std::uint64_t text_limit,
                          std::uint64_t head_limit) {
  ValueNode node;
  node.key = std::move(key);
  node.type_label = std::string(value_type_name(value));
  // A container node also gets a cell with its own JSON, cut to the text limit, in addition to its
  // children.
  node.value = value_cell(value, text_limit, head_limit);
  const std::string* tag = tag_of(value);
  if (tag == nullptr) return node;
  const json::Value& payload = payload_of(value);
  std::vector<ValueNode> children;
  if (*tag == "Map" && payload.is_object()) {
    const auto& members = payload.as_object();
    // Maps and lists keep their source order, so the limit is applied before child nodes are built
    // and the rest cost nothing.
    for (std::size_t i = 0; i < members.size() && i < kMaxChildren; ++i) {
      children.push_back(value_tree_node(members[i].key, members[i].value, text_limit, head_limit));
    }
    node.children = std::move(children);
    if (members.size() > kMaxChildren) node.more = static_cast<std::uint32_t>(members.size() - kMaxChildren);
  } else if ((*tag == "List" || *tag == "Path") && payload.is_array()) {
    const auto& items = payload.as_array();
    for (std::size_t i = 0; i < items.size() && i < kMaxChildren; ++i) {
      // List and path items have no names, so their zero-based position becomes the key.
      children.push_back(value_tree_node(std::to_string(i), items[i], text_limit, head_limit));
    }
    node.children = std::move(children);
    if (items.size() > kMaxChildren) node.more = static_cast<std::uint32_t>(items.size() - kMaxChildren);
  } else if (*tag == "Node" || *tag == "Relationship") {
    keep_children(node, sorted_property_nodes(payload, text_limit, head_limit));
  }
  return node;
}

StructureColumn property_column(std::string name, std::string type, bool key) {
  StructureColumn column;
  column.name = std::move(name);
  // Has to run before the next statement, which moves `type` away.
  column.numeric = type == "Integer" || type == "Float";
  column.data_type = std::move(type);
  // A key column is treated as generated by the database: never null and not editable. Other
  // columns are nullable and editable.
  column.nullable = !key;
  column.primary_key = key;
  column.generated = key;
  column.identity = false;
  column.editable = !key;
  return column;
}

}  // namespace cv::neo4j
