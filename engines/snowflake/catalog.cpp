/*
 * Turns rows of optional text into the shared catalog records. Table rows are read by fixed
 * position, while key rows are read by column name through a small reader, so a key result may
 * order its columns freely or lack some. A value that is absent becomes empty text or an unset
 * optional instead of an error, and nothing is kept between calls.
 */
#include "engines/snowflake/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/dialect/sql_dialect.hpp"

namespace cv::snowflake {

namespace {

// Holds a reference to the column names, so the group they come from must outlive the reader.
class KeyRowReader {
 public:
  explicit KeyRowReader(const std::vector<std::string>& names) : names_(names) {}

  // The name must match exactly, case included. An unknown column reads as empty text, so a caller
  // cannot tell it from an empty cell.
  std::string cell(const CatalogRow& row, std::string_view column) const {
    const auto it = std::find(names_.begin(), names_.end(), column);
    if (it == names_.end()) return {};
    return row_text_or_empty(row, static_cast<std::size_t>(it - names_.begin()));
  }

  std::vector<std::string> column(const std::vector<CatalogRow>& rows, std::string_view name) const {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const CatalogRow& row : rows) out.push_back(cell(row, name));
    return out;
  }

 private:
  const std::vector<std::string>& names_;
};

// NO ACTION and a missing rule both become nullopt; other rules, such as CASCADE, pass through
// unchanged.
std::optional<std::string> key_rule(std::string rule) {
  if (rule.empty() || rule == "NO ACTION") return std::nullopt;
  return rule;
}

// An empty db falls back to the database the caller asked about: with "DB" passed in, "" gives DB
// and "OTHER" stays OTHER.
ObjectRef key_table(std::string_view database, std::string db, std::string schema, std::string name) {
  ObjectRef ref;
  ref.kind = ObjectKind::table;
  ref.database = db.empty() ? std::string(database) : std::move(db);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

}  // namespace

ObjectNode table_row_node(std::string_view database, const CatalogRow& row) {
  const std::string type = row_text_or_empty(row, 2);
  ObjectNode node;
  // Types other than the two views, a missing one included, count as tables, so EXTERNAL TABLE
  // does too.
  node.ref.kind = type == "MATERIALIZED VIEW" ? ObjectKind::materialized_view
                  : type == "VIEW"            ? ObjectKind::view
                                              : ObjectKind::table;
  node.ref.database = std::string(database);
  node.ref.schema = row_text_or_empty(row, 0);
  node.ref.name = row_text_or_empty(row, 1);
  // A negative count would turn into a huge number in the unsigned cast, so the estimate stays
  // unset.
  if (const auto count = row_int(row, 3); count && *count >= 0) {
    node.row_estimate = static_cast<std::uint64_t>(*count);
  }
  node.comment = row_text(row, 4);
  return node;
}

std::vector<ForeignKeyInfo> foreign_keys_from_rows(std::string_view database,
                                                   const std::vector<KeyRowGroup>& groups) {
  std::vector<ForeignKeyInfo> out;
  for (const KeyRowGroup& group : groups) {
    if (group.rows.empty()) continue;
    const KeyRowReader read(group.column_names);
    const CatalogRow& first = group.rows.front();
    ForeignKeyInfo key;
    key.name = read.cell(first, "fk_name");
    key.source = key_table(database, read.cell(first, "fk_database_name"), read.cell(first, "fk_schema_name"),
                           read.cell(first, "fk_table_name"));
    // Columns and target columns are gathered in row order, so equal indexes in the two lists form
    // one pair of the key.
    key.columns = read.column(group.rows, "fk_column_name");
    key.target = key_table(database, read.cell(first, "pk_database_name"), read.cell(first, "pk_schema_name"),
                           read.cell(first, "pk_table_name"));
    key.target_columns = read.column(group.rows, "pk_column_name");
    key.on_update = key_rule(read.cell(first, "update_rule"));
    key.on_delete = key_rule(read.cell(first, "delete_rule"));
    out.push_back(std::move(key));
  }
  return out;
}

AppError object_gone_error(const ObjectRef& ref) {
  return AppError::make(ErrorKind::not_found,
                        fmt::format("{} no longer exists.", snowflake_dialect().qualified_name(ref)));
}

}  // namespace cv::snowflake
