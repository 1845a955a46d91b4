// The tables and columns of a project or dataset in one call, from
// INFORMATION_SCHEMA, bounded by a table and a column-row limit.
#include <algorithm>

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "engines/bigquery/catalog.hpp"
#include "engines/bigquery/definitions.hpp"
#include "engines/bigquery/session.hpp"

namespace cv::bigquery {
namespace {

constexpr std::size_t kMaxModelTables = 2000;
// Counts the column rows of all datasets together, not of each one.
constexpr std::size_t kMaxModelColumnRows = 40000;

using TextRow = CatalogRow;

// Spaces become underscores first, so "MATERIALIZED VIEW" and "MATERIALIZED_VIEW" are matched
// alike. "BASE TABLE" turns into "TABLE", and any type that is not one of the two views counts as
// a table. The argument is a copy because it is edited in place.
ObjectKind kind_of_table_type(std::string type) {
  for (char& c : type) {
    if (c == ' ') c = '_';
  }
  if (const auto at = type.find("BASE_TABLE"); at != std::string::npos) type.replace(at, 10, "TABLE");
  if (type == "VIEW") return ObjectKind::view;
  if (type == "MATERIALIZED_VIEW") return ObjectKind::materialized_view;
  return ObjectKind::table;
}

}  // namespace

Result<SchemaModel> BigQuerySession::schema_model(const std::optional<std::string>& database,
                                                  const std::optional<std::string>& schema) {
  // An empty database name counts as none given and falls back to the client's project.
  const std::string project = database && !database->empty() ? *database : client_.project;
  std::vector<std::string> datasets;
  if (schema) {
    datasets.push_back(*schema);
  } else if (client_.dataset) {
    datasets.push_back(*client_.dataset);
  } else {
    auto listed = list_datasets(client_, project);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const ObjectNode& n : *listed) datasets.push_back(n.ref.name);
  }
  SchemaModel model;
  std::size_t column_rows = 0;
  for (const std::string& dataset : datasets) {
    // Checked before each query, which also keeps the LIMIT below at 1 or more: the unsigned
    // subtraction cannot reach zero or wrap.
    if (model.tables.size() >= kMaxModelTables || column_rows >= kMaxModelColumnRows) {
      model.truncated = true;
      continue;
    }
    // The order by table name is needed by the loop below, which only compares a row with the last
    // table added. Unordered rows would split a table into several entries.
    auto columns = text_rows(fmt::format(
        "SELECT c.table_name, t.table_type, c.column_name, c.data_type, c.is_nullable FROM {} c "
        "JOIN {} t ON t.table_name = c.table_name ORDER BY c.table_name, c.ordinal_position LIMIT {}",
        information_schema_view(project, dataset, "COLUMNS"),
        information_schema_view(project, dataset, "TABLES"), kMaxModelColumnRows - column_rows));
    if (!columns) return std::unexpected(std::move(columns.error()));
    column_rows += columns->size();
    std::vector<std::pair<std::string, std::string>> keys;
    // A failure here is passed over, and the columns are then listed with no primary key, whereas
    // a failed column query ends the whole call.
    if (auto key_rows = text_rows(fmt::format(
            "SELECT k.table_name, k.column_name FROM {} k JOIN {} c ON c.constraint_name = "
            "k.constraint_name AND c.table_name = k.table_name WHERE c.constraint_type = 'PRIMARY KEY'",
            information_schema_view(project, dataset, "KEY_COLUMN_USAGE"),
            information_schema_view(project, dataset, "TABLE_CONSTRAINTS")))) {
      for (const TextRow& row : *key_rows) keys.emplace_back(row_text_or_empty(row, 0), row_text_or_empty(row, 1));
    }
    for (const TextRow& row : *columns) {
      const std::string table = row_text_or_empty(row, 0);
      // The dataset is compared as well, because one dataset may end with the same table name that
      // the next one starts with.
      if (model.tables.empty() || model.tables.back().object.name != table ||
          model.tables.back().object.schema != dataset) {
        SchemaTable entry;
        entry.object = ObjectRef{kind_of_table_type(row_text_or_empty(row, 1)), project, dataset, table,
                                 std::nullopt};
        model.tables.push_back(std::move(entry));
      }
      SchemaColumn column;
      column.name = row_text_or_empty(row, 2);
      column.data_type = row_text_or_empty(row, 3);
      column.nullable = row_bool(row, 4);
      // `keys` holds this dataset only, so table and column name are enough to find a match.
      column.primary_key = std::ranges::find(keys, std::pair{table, column.name}) != keys.end();
      model.tables.back().columns.push_back(std::move(column));
    }
  }
  // One dataset can overshoot the table limit, since it is tested only between datasets: 1990
  // tables and then 50 more give 2040, cut here to 2000.
  if (model.tables.size() > kMaxModelTables) {
    model.tables.resize(kMaxModelTables);
    model.truncated = true;
  } else if (column_rows >= kMaxModelColumnRows) {
    // Exactly 40000 rows also count as truncated, because the LIMIT hides whether more would have
    // followed. The last table may then lack some of its columns.
    model.truncated = true;
  }
  return model;
}

}  // namespace cv::bigquery
