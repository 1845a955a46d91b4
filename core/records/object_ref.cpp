// Names, writer and reader of ObjectRef.
#include "core/records/object_ref.hpp"

#include "core/json/writer.hpp"

namespace cv {

std::string_view object_kind_name(ObjectKind kind) {
  return kObjectKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ObjectKind> object_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kObjectKindNames.size(); ++i) {
    if (kObjectKindNames[i] == name) return static_cast<ObjectKind>(i);
  }
  return std::nullopt;
}

void write_json(json::Writer& w, ObjectKind kind) { w.value(object_kind_name(kind)); }

json::ReadStatus read_json(const json::Value& v, ObjectKind& out) {
  return json::read_enum(v, kObjectKindNames, out);
}

void write_json(json::Writer& w, const ObjectRef& ref) {
  w.begin_object();
  w.field("kind", ref.kind);
  w.field("database", ref.database);
  w.field("schema", ref.schema);
  w.field("name", ref.name);
  if (ref.parent) w.field("parent", *ref.parent);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ObjectRef& out) {
  ObjectRef ref;
  json::RecordReader r(v, "ObjectRef", 5);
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
