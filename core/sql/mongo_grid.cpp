/*
 * Writes the grid's reads and edits of a MongoDB collection as shell statement text. The page,
 * cell and change builders check the columns or keys they are given, return an error if these do
 * not fit, and otherwise join the collection reference with documents and options. Key and edit
 * documents come from fields_document, which finds each column's type and has mongo_value_literal
 * write the value. Nothing is bound separately, so quoting happens here. The statement builders
 * take no filter: a caller has to run check_no_mongo_filter itself for one to be refused.
 */
#include "core/sql/mongo_grid.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/row_change_sql.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

bool is_hex24(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string fields_document(const SqlDialect& dialect, const TableStructure& structure,
                            std::span<const ColumnValue> values) {
  std::vector<std::string> items;
  for (const ColumnValue& v : values) {
    // The type stays empty for a column the structure does not list, and its value is then written
    // as a quoted string.
    std::string type;
    for (const StructureColumn& c : structure.columns) {
      if (c.name == v.column) type = c.data_type;
    }
    items.push_back(fmt::format("{}: {}", dialect.quote_identifier(v.column),
                                mongo_value_literal(dialect, type, v.value)));
  }
  // Joining no items would leave "{  }", so the empty document is written directly.
  if (items.empty()) return "{}";
  return fmt::format("{{ {} }}", fmt::join(items, ", "));
}

}  // namespace

// Each branch needs both the type name and a text of the right shape. Whatever fails its test
// falls through to the quoted string on the last line, so a bad cell text does not make the
// statement fail here.
std::string mongo_value_literal(const SqlDialect& dialect, std::string_view type_name,
                                const std::optional<std::string>& value) {
  if (!value) return "null";
  const std::string& text = *value;
  const std::string_view trimmed = sql_text::trim_spaces(text);
  // Int32 asks for a whole number, so "1.5" falls through and is quoted, while a Double may also
  // be "1.5e3".
  if ((type_name == "Int32" || type_name == "Double") && sql_text::is_number_text(trimmed, type_name == "Int32")) {
    return std::string(trimmed);
  }
  // A bare shell number is a double and exact only up to 2^53: 9007199254740993 would turn into
  // 9007199254740992. Passing the digits as text keeps them, and the same holds for the decimals
  // below.
  if (type_name == "Int64" && sql_text::is_number_text(trimmed, true)) return fmt::format("NumberLong('{}')", trimmed);
  if (type_name == "Decimal128" && sql_text::is_number_text(trimmed, false)) return fmt::format("NumberDecimal('{}')", trimmed);
  if (type_name == "Boolean" && (trimmed == "true" || trimmed == "false")) return std::string(trimmed);
  if (type_name == "ObjectId" && is_hex24(trimmed)) return fmt::format("ObjectId('{}')", trimmed);
  // The text is only known to be non-empty, so the dialect quotes it; the ObjectId text above is
  // all hex digits and can hold no quote.
  if (type_name == "Date" && !trimmed.empty()) return fmt::format("ISODate({})", dialect.string_literal(trimmed));
  if ((type_name == "Object" && trimmed.starts_with('{')) || (type_name == "Array" && trimmed.starts_with('['))) {
    return std::string(trimmed);
  }
  // Uses the untrimmed text, so that leading and trailing spaces of a string survive.
  return dialect.string_literal(text);
}

// A filter text of spaces and a search for the empty string select nothing and pass; a single
// match or condition is enough to be refused.
Result<void> check_no_mongo_filter(const RowFilter& filter) {
  bool searching = false;
  for (const ColumnSearch& s : filter.searches) searching = searching || !s.contains.empty();
  const bool free = filter.filter && !sql_text::trim_spaces(*filter.filter).empty();
  if (free || !filter.matches.empty() || !filter.conditions.empty() || searching) {
    return std::unexpected(AppError::invalid_input(
        "MongoDB collections are filtered in the Documents view; clear the grid's filter."));
  }
  return {};
}

Result<std::string> mongo_page_statement(const SqlDialect& dialect, const ObjectRef& object,
                                         const TableStructure& structure,
                                         const std::optional<SortSpec>& sort, std::uint64_t offset,
                                         std::uint64_t rows) {
  std::vector<std::string> order;
  if (sort) {
    auto column = require_column(structure.columns, sort->column);
    if (!column) {
      return std::unexpected(AppError::invalid_input(fmt::format("Unknown sort column `{}`.", sort->column)));
    }
    order.push_back(fmt::format("{}: {}", dialect.quote_identifier(sort->column), sort->descending ? -1 : 1));
  }
  // Documents that tie on the sort column come in any order; _id settles it.
  for (const std::string& name : structure.row_identity) {
    // The sort column must not appear twice: in a shell object the later of two equal keys wins,
    // so { "_id": -1, "_id": 1 } would turn a descending sort ascending.
    if (!sort || name != sort->column) order.push_back(fmt::format("{}: 1", dialect.quote_identifier(name)));
  }
  std::string statement = dialect.table_reference(object) + ".find({})";
  if (!order.empty()) statement += fmt::format(".sort({{ {} }})", fmt::join(order, ", "));
  // The row count is passed on as given, so the extra document that shows there is a next page
  // must already be counted in it.
  return dialect.limit_offset(statement, !order.empty(), offset, rows);
}

std::string mongo_count_statement(const SqlDialect& dialect, const ObjectRef& object) {
  return dialect.table_reference(object) + ".countDocuments({})";
}

Result<std::string> mongo_cell_statement(const SqlDialect& dialect, const ObjectRef& object,
                                         const TableStructure& structure,
                                         std::span<const ColumnValue> key, std::string_view column) {
  auto target = require_column(structure.columns, column);
  if (!target) return std::unexpected(std::move(target.error()));
  // An empty key would become find({}) and match any document.
  if (key.empty()) return std::unexpected(AppError::invalid_input("A row key is required."));
  const std::string statement =
      fmt::format("{}.find({}, {{ {}: 1 }})", dialect.table_reference(object),
                  fields_document(dialect, structure, key), dialect.quote_identifier(column));
  // With up to two documents returned, a key that matches more than one can be noticed.
  return dialect.limit_offset(statement, false, 0, 2);
}

// The checks for each kind of edit come before its text is built, so a refused change yields an
// error and no statement.
Result<std::string> mongo_change_statement(const SqlDialect& dialect, const ObjectRef& object,
                                           const TableStructure& structure, const RowChange& change) {
  const std::string target = dialect.table_reference(object);
  if (const auto* insert = std::get_if<RowChange::Insert>(&change.change)) {
    CV_TRY(check_set_columns(structure.columns, insert->values));
    return fmt::format("{}.insertOne({})", target, fields_document(dialect, structure, insert->values));
  }
  if (const auto* update = std::get_if<RowChange::Update>(&change.change)) {
    CV_TRY(check_row_key(structure, update->key));
    CV_TRY(check_set_columns(structure.columns, update->values));
    // Without this the statement would carry an empty $set.
    if (update->values.empty()) {
      return std::unexpected(AppError::invalid_input("An update must change at least one column."));
    }
    // $set touches the named fields only; the rest of the document stays as it is.
    return fmt::format("{}.updateOne({}, {{ $set: {} }})", target, fields_document(dialect, structure, update->key),
                       fields_document(dialect, structure, update->values));
  }
  // Delete is taken as the one alternative left; std::get throws if the variant holds anything
  // else, so a new kind of change needs its own branch above.
  const auto& del = std::get<RowChange::Delete>(change.change);
  CV_TRY(check_row_key(structure, del.key));
  return fmt::format("{}.deleteOne({})", target, fields_document(dialect, structure, del.key));
}

}  // namespace cv
