// What an export reads (its source), the file format and text encoding it
// writes, and the options of a CSV import, as command arguments carry them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/json/read.hpp"
#include "core/records/grid.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

namespace json {
class Writer;
}

// Tagged by "type".
struct ExportSource {
  // The rows of one statement.
  struct Query {
    std::string sql;
    bool operator==(const Query&) const = default;
  };
  // The rows of a table. The filter keys stand at the top level of the
  // source object, beside "type", "object" and "sort".
  struct Table {
    ObjectRef object;
    std::vector<SortSpec> sort;  // empty for no ordering
    RowFilter rows;
    bool operator==(const Table&) const = default;
  };
  struct Documents {
    FindRequest request;
    bool operator==(const Documents&) const = default;
  };
  struct Keys {
    ScanRequest request;
    bool operator==(const Keys&) const = default;
  };
  // Rows the interface already holds; each row lists its cells in the order
  // of `columns` (lengths are not compared here).
  struct Rows {
    std::vector<ColumnMeta> columns;
    std::vector<CellRow> rows;
    bool operator==(const Rows&) const = default;
  };

  // The alternatives stand in the order of kExportSourceTypes.
  std::variant<Query, Table, Documents, Keys, Rows> source;

  bool operator==(const ExportSource&) const = default;
};

inline constexpr std::array<std::string_view, 5> kExportSourceTypes = {"query", "table",
                                                                       "documents", "keys", "rows"};

enum class ExportFormat : std::uint8_t { csv, json, xlsx, sql_insert };
inline constexpr std::array<std::string_view, 4> kExportFormatNames = {"csv", "json", "xlsx",
                                                                       "sql_insert"};

enum class TextEncoding : std::uint8_t {
  utf8,
  utf8_bom,  // UTF-8 after a byte-order mark
  utf16le,
  windows1252,
  latin1,  // ISO 8859-1
};
inline constexpr std::array<std::string_view, 5> kTextEncodingNames = {
    "utf8", "utf8-bom", "utf16le", "windows1252", "latin1"};

// Every key has a default; the importer judges the delimiter and quote.
struct CsvOptions {
  std::string delimiter = ",";
  std::string quote = "\"";
  bool has_header = true;
  bool empty_as_null = false;
  std::string null_text;
  TextEncoding encoding = TextEncoding::utf8;

  bool operator==(const CsvOptions&) const = default;
};

// {"name","type_name","numeric"}, all required.
void write_json(json::Writer& w, const ColumnMeta& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ColumnMeta& out);

// "type" first, then the variant's keys in order; a table source writes its
// filter keys after "sort". Only objects are read for a table source.
void write_json(json::Writer& w, const ExportSource& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ExportSource& out);

void write_json(json::Writer& w, ExportFormat v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ExportFormat& out);

void write_json(json::Writer& w, TextEncoding v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, TextEncoding& out);

void write_json(json::Writer& w, const CsvOptions& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, CsvOptions& out);

// Readers of command arguments; the failure is the reading message.
std::expected<ExportSource, std::string> read_export_source(const json::Value& v);
std::expected<ExportFormat, std::string> read_export_format(const json::Value& v);
std::expected<TextEncoding, std::string> read_text_encoding(const json::Value& v);
std::expected<CsvOptions, std::string> read_csv_options(const json::Value& v);

}  // namespace cv
