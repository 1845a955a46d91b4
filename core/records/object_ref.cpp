// Names, writer and reader of ObjectRef.
#include "core/records/object_ref.hpp"

#include "core/json/writer.hpp"

namespace cv {

std::string_view object_kind_name(ObjectKind kind) {
  // The kind indexes the table unchecked, so it must be a declared enumerator and the table must
  // keep the enum's order.
  return kObjectKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ObjectKind> object_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kObjectKindNames.size(); ++i) {
    // The match is exact, including case: "table" gives ObjectKind::table, "Table" gives none.
    if (kObjectKindNames[i] == name) return static_cast<ObjectKind>(i);
  }
  return std::nullopt;
}

void write_json(json::Writer& w, ObjectKind kind) { w.value(object_kind_name(kind)); }

json::ReadStatus read_json(const json::Value& v, ObjectKind& out) {
  return json::read_enum(v, kObjectKindNames, out);
}

void write_object_ref_members(json::Writer& w, const ObjectRef& ref) {
  write_object_kind_field(w, ref.kind);
  w.field("database", ref.database);
  w.field("schema", ref.schema);
  w.field("name", ref.name);
  if (ref.parent) w.field("parent", *ref.parent);
}

void write_json(json::Writer& w, const ObjectRef& ref) {
  w.begin_object();
  write_object_ref_members(w, ref);
  w.end_object();
}

void write_object_ref_field(json::Writer& w, std::string_view key, const ObjectRef& ref) {
  w.field(key, ref);
}

void write_object_kind_field(json::Writer& w, ObjectKind kind) { w.field("kind", kind); }

json::ReadStatus read_json(const json::Value& v, ObjectRef& out) {
  // Filled apart from the caller's object, so a read that fails halfway leaves `out` as it was.
  ObjectRef ref;
  // The 5 is the number of members below and the length the array form must have; adding a member
  // means raising it.
  json::RecordReader r(v, "ObjectRef", 5);
  // The order of these calls is also the element order of the array form, e.g.
  // ["table","app",null,"users",null].
  r.required("kind", ref.kind)
      .required("database", ref.database)
      .optional("schema", ref.schema)
      .required("name", ref.name)
      .optional("parent", ref.parent);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(ref);
  return {};
}

std::expected<ObjectRef, std::string> read_object_ref(const json::Value& v) {
  return json::from_value<ObjectRef>(v);
}

}  // namespace cv
