// What an import reads (a CSV or JSON file), how imported columns are filled
// and how rows are batched, as the import preview and import commands
// receive them. The CSV options are in core/records/transfer.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json/read.hpp"
#include "core/records/transfer.hpp"

namespace cv {

namespace json {
class Writer;
}

// The file to import; tagged by "type".
struct ImportSource {
  struct Csv {
    std::string path;
    CsvOptions options;
    bool operator==(const Csv&) const = default;
  };
  struct Json {
    std::string path;
    bool operator==(const Json&) const = default;
  };

  // The alternatives stand in the order of kImportSourceTypes.
  std::variant<Csv, Json> source;

  bool operator==(const ImportSource&) const = default;
};

inline constexpr std::array<std::string_view, 2> kImportSourceTypes = {"csv", "json"};

// Batching of an import; every key has its default.
struct ImportOptions {
  std::uint32_t batch_rows = 250;
  std::uint32_t commit_rows = 0;  // 0: none given
  bool skip_invalid = false;

  bool operator==(const ImportOptions&) const = default;
};

// Which source field fills one target column.
struct ColumnMapping {
  std::string column;
  std::optional<std::uint32_t> field;  // the source field's index
  std::optional<std::string> key;      // the source field's name

  bool operator==(const ColumnMapping&) const = default;
};

// The source field a mapping is bound to: its index, or its name.
using MappingSource = std::variant<std::uint32_t, std::string>;

// "field" wins when present and "key" is then ignored; else "key". A mapping
// with neither fails with invalid_input "Choose a source field for `{column}`.".
Result<MappingSource> bind_mapping_source(const ColumnMapping& mapping);

// "type" first: {"type":"csv","path","options"} with "options" required
// ({} gives every CSV default), {"type":"json","path"}.
void write_json(json::Writer& w, const ImportSource& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ImportSource& out);

// {"batch_rows","commit_rows","skip_invalid"}, each defaulting.
void write_json(json::Writer& w, const ImportOptions& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ImportOptions& out);

// {"column","field","key"}: column required, the others string/integer or
// null; the array form takes all three.
void write_json(json::Writer& w, const ColumnMapping& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ColumnMapping& out);

// Readers of command arguments; the failure is the reading message.
std::expected<ImportSource, std::string> read_import_source(const json::Value& v);
std::expected<ImportOptions, std::string> read_import_options(const json::Value& v);

}  // namespace cv
