// The address of a database object: what the interface sends to name one
// object, and what replies write back wherever they point at one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

// What an ObjectRef points at. The order is the wire order of the names.
enum class ObjectKind : std::uint8_t {
  database,
  schema,
  table,
  view,
  materialized_view,
  index,
  sequence,
  trigger,
  function,
  procedure,
  key,    // a key of a key-value engine
  type,   // a user-defined type
  group,  // a folder node of the object tree; its name says which sort it gathers
};

inline constexpr std::array<std::string_view, 13> kObjectKindNames = {
    "database", "schema",   "table",   "view",     "materialized_view",
    "index",    "sequence", "trigger", "function", "procedure",
    "key",      "type",     "group",
};

std::string_view object_kind_name(ObjectKind kind);
std::optional<ObjectKind> object_kind_from_name(std::string_view name);

struct ObjectRef {
  ObjectKind kind = ObjectKind::table;
  // The catalog that holds the object; never null, possibly empty.
  std::string database{};
  // Absent for engines without schemas.
  std::optional<std::string> schema{};
  std::string name{};
  // The owning table of an index or trigger; for a function or procedure the
  // text shown in parentheses after its name.
  std::optional<std::string> parent{};

  bool operator==(const ObjectRef&) const = default;
};

void write_json(json::Writer& w, ObjectKind kind);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ObjectKind& out);

// {"kind","database","schema","name","parent"}: schema written as null when
// absent, parent left out when absent.
void write_json(json::Writer& w, const ObjectRef& ref);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ObjectRef& out);

// The same keys as members of an object the caller has open, for records
// that begin with an object's address (explorer nodes).
void write_object_ref_members(json::Writer& w, const ObjectRef& ref);
// The key `key` with the ObjectRef object.
void write_object_ref_field(json::Writer& w, std::string_view key, const ObjectRef& ref);
// The key "kind" with the kind's name.
void write_object_kind_field(json::Writer& w, ObjectKind kind);

// Reads a command argument; the failure is the reading message.
std::expected<ObjectRef, std::string> read_object_ref(const json::Value& v);

}  // namespace cv
