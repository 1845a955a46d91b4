// Writers and readers of export sources, formats, encodings and CSV options.
#include "core/records/transfer.hpp"

#include <utility>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// Reads one variant's fields with `fill` and stores the variant when they read.
template <class A, class Fill>
json::ReadStatus read_variant(json::TaggedReader& tagged, std::string_view name, std::size_t fields,
                              ExportSource& out, Fill fill) {
  A alternative{};
  json::RecordReader r = tagged.fields(name, fields);
  fill(r, alternative);
  auto st = r.finish();
  if (!st) return st;
  out.source = std::move(alternative);
  return {};
}

json::ReadStatus read_table(const json::Value& v, json::TaggedReader& tagged, ExportSource& out) {
  // The filter keys share the source's object, which an array cannot hold.
  if (!v.is_object()) {
    return std::unexpected(json::invalid_type(v, "struct variant ExportSource::Table"));
  }
  ExportSource::Table table;
  std::optional<std::vector<SortSpec>> sort;
  json::RecordReader r = tagged.fields("Table", 2);
  r.required("object", table.object).optional("sort", sort);
  auto st = r.finish();
  if (!st) return st;
  if (sort) table.sort = std::move(*sort);
  st = read_row_filter_flat(v, table.rows);
  if (!st) return st;
  out.source = std::move(table);
  return {};
}

}  // namespace

void write_json(json::Writer& w, const ColumnMeta& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("type_name", v.type_name);
  w.field("numeric", v.numeric);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ColumnMeta& out) {
  ColumnMeta column;
  json::RecordReader r(v, "ColumnMeta", 3);
  r.required("name", column.name)
      .required("type_name", column.type_name)
      .required("numeric", column.numeric);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(column);
  return {};
}

void write_json(json::Writer& w, const ExportSource& v) {
  w.begin_object();
  w.field("type", kExportSourceTypes[v.source.index()]);
  std::visit(
      [&w](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ExportSource::Query>) {
          w.field("sql", a.sql);
        } else if constexpr (std::is_same_v<A, ExportSource::Table>) {
          w.field("object", a.object);
          w.field("sort", a.sort);
          write_row_filter_fields(w, a.rows);
        } else if constexpr (std::is_same_v<A, ExportSource::Rows>) {
          w.field("columns", a.columns);
          w.key("rows").begin_array();
          for (const auto& row : a.rows) write_cell_row(w, row);
          w.end_array();
        } else {
          w.field("request", a.request);
        }
      },
      v.source);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ExportSource& out) {
  json::TaggedReader tagged(v, "ExportSource", "type", kExportSourceTypes);
  auto variant = tagged.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  ExportSource source;
  json::ReadStatus st;
  switch (*variant) {
    case 0:
      st = read_variant<ExportSource::Query>(
          tagged, "Query", 1, source,
          [](json::RecordReader& r, ExportSource::Query& q) { r.required("sql", q.sql); });
      break;
    case 1:
      st = read_table(v, tagged, source);
      break;
    case 2:
      st = read_variant<ExportSource::Documents>(
          tagged, "Documents", 1, source, [](json::RecordReader& r, ExportSource::Documents& d) {
            r.required("request", d.request);
          });
      break;
    case 3:
      st = read_variant<ExportSource::Keys>(
          tagged, "Keys", 1, source,
          [](json::RecordReader& r, ExportSource::Keys& k) { r.required("request", k.request); });
      break;
    default:
      st = read_variant<ExportSource::Rows>(
          tagged, "Rows", 2, source, [](json::RecordReader& r, ExportSource::Rows& rows) {
            r.required("columns", rows.columns).required("rows", rows.rows);
          });
      break;
  }
  if (!st) return st;
  out = std::move(source);
  return {};
}

void write_json(json::Writer& w, ExportFormat v) {
  w.value(kExportFormatNames[static_cast<std::size_t>(v)]);
}

json::ReadStatus read_json(const json::Value& v, ExportFormat& out) {
  return json::read_enum(v, kExportFormatNames, out);
}

void write_json(json::Writer& w, TextEncoding v) {
  w.value(kTextEncodingNames[static_cast<std::size_t>(v)]);
}

json::ReadStatus read_json(const json::Value& v, TextEncoding& out) {
  return json::read_enum(v, kTextEncodingNames, out);
}

void write_json(json::Writer& w, const CsvOptions& v) {
  w.begin_object();
  w.field("delimiter", v.delimiter);
  w.field("quote", v.quote);
  w.field("has_header", v.has_header);
  w.field("empty_as_null", v.empty_as_null);
  w.field("null_text", v.null_text);
  w.field("encoding", v.encoding);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, CsvOptions& out) {
  CsvOptions options;
  json::RecordReader r(v, "CsvOptions", 6);
  r.defaulted("delimiter", options.delimiter)
      .defaulted("quote", options.quote)
      .defaulted("has_header", options.has_header)
      .defaulted("empty_as_null", options.empty_as_null)
      .defaulted("null_text", options.null_text)
      .defaulted("encoding", options.encoding);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(options);
  return {};
}

std::expected<ExportSource, std::string> read_export_source(const json::Value& v) {
  return json::from_value<ExportSource>(v);
}

std::expected<ExportFormat, std::string> read_export_format(const json::Value& v) {
  return json::from_value<ExportFormat>(v);
}

std::expected<TextEncoding, std::string> read_text_encoding(const json::Value& v) {
  return json::from_value<TextEncoding>(v);
}

std::expected<CsvOptions, std::string> read_csv_options(const json::Value& v) {
  return json::from_value<CsvOptions>(v);
}

}  // namespace cv
