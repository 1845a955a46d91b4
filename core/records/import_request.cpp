// Writers and readers of the import requests, and the binding of a column
// mapping to its source field.
#include "core/records/import_request.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv {
// Presence decides, not the value: a `field` of 0 still binds by index 0, and an empty `key`
// string still binds by name. The result holds its own copy, so it doesn't depend on the mapping's
// lifetime.
Result<MappingSource> bind_mapping_source(const ColumnMapping& mapping) {
  if (mapping.field) return MappingSource(*mapping.field);
  if (mapping.key) return MappingSource(*mapping.key);
  return std::unexpected(
      AppError::invalid_input(fmt::format("Choose a source field for `{}`.", mapping.column)));
}

void write_json(json::Writer& w, const ImportSource& v) {
  w.begin_object();
  // The tag is looked up by the variant's index, so Csv at index 0 writes "csv". Reordering the
  // alternatives without reordering kImportSourceTypes would mislabel the file.
  w.field("type", kImportSourceTypes[v.source.index()]);
  if (const auto* csv = std::get_if<ImportSource::Csv>(&v.source)) {
    w.field("path", csv->path).field("options", csv->options);
  } else if (const auto* file = std::get_if<ImportSource::Json>(&v.source)) {
    w.field("path", file->path);
  }
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ImportSource& out) {
  json::TaggedReader t(v, "ImportSource", "type", kImportSourceTypes);
  auto variant = t.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  // The number is a position in kImportSourceTypes. Everything except 0 is read as Json below, so
  // a third type needs its own branch here.
  if (*variant == 0) {
    ImportSource::Csv csv;
    // The 2 counts the fields after the tag: `["csv","/a.csv"]` is refused as length 1.
    json::RecordReader r = t.fields("Csv", 2);
    r.required("path", csv.path).required("options", csv.options);
    return keep(r.finish(), out, ImportSource{std::move(csv)});
  }
  ImportSource::Json file;
  json::RecordReader r = t.fields("Json", 1);
  r.required("path", file.path);
  return keep(r.finish(), out, ImportSource{std::move(file)});
}

void write_json(json::Writer& w, const ImportOptions& v) {
  w.begin_object();
  w.field("batch_rows", v.batch_rows);
  w.field("commit_rows", v.commit_rows);
  w.field("skip_invalid", v.skip_invalid);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ImportOptions& out) {
  // The struct's own initial values are the defaults: a key that is absent leaves 250, 0 or false
  // in place.
  ImportOptions options;
  json::RecordReader r(v, "ImportOptions", 3);
  r.defaulted("batch_rows", options.batch_rows)
      .defaulted("commit_rows", options.commit_rows)
      .defaulted("skip_invalid", options.skip_invalid);
  return keep(r.finish(), out, std::move(options));
}

void write_json(json::Writer& w, const ColumnMapping& v) {
  w.begin_object().field("column", v.column).field("field", v.field).field("key", v.key);
  w.end_object();
}

// A mapping with neither `field` nor `key` reads successfully; it is refused only when
// bind_mapping_source is called on it.
json::ReadStatus read_json(const json::Value& v, ColumnMapping& out) {
  ColumnMapping mapping;
  json::RecordReader r(v, "ColumnMapping", 3);
  r.required("column", mapping.column)
      .optional("field", mapping.field)
      .optional("key", mapping.key);
  return keep(r.finish(), out, std::move(mapping));
}

std::expected<ImportSource, std::string> read_import_source(const json::Value& v) {
  return json::from_value<ImportSource>(v);
}

std::expected<ImportOptions, std::string> read_import_options(const json::Value& v) {
  return json::from_value<ImportOptions>(v);
}

}  // namespace cv
