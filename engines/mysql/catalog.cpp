// The object tree, search and summaries of MySQL sessions, read from
// information_schema on catalog connections.
#include "engines/mysql/catalog.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_filter.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// Checks the sign before the cast to unsigned: -1 would otherwise turn into 18446744073709551615
// and be shown as a huge count. A missing value stays missing.
std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> value) {
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The catalog reports an object without a comment as an empty string, so empty text counts as no
// comment here.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Fills in the identity alone. Parent, estimate, comment and the expandable flag keep their
// defaults until the caller sets them.
ObjectNode named_node(ObjectKind kind, std::string database, std::string name) {
  ObjectNode node;
  node.ref.kind = kind;
  node.ref.database = std::move(database);
  node.ref.name = std::move(name);
  return node;
}

// STATISTICS holds one row for each column of an index, so DISTINCT folds a two-column index back
// into one name. `INDEX_NAME <> 'PRIMARY'` is 0 for the primary key and 1 otherwise, which sorts
// the primary key first. BINARY compares the names by their bytes, so case counts.
constexpr std::string_view kIndexNamesQuery =
    "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = BINARY ? AND "
    "TABLE_NAME = BINARY ? ORDER BY INDEX_NAME <> 'PRIMARY', INDEX_NAME";

// One row with three counts, in the order of kGroups: list_children reads column i for kGroups[i],
// so a change of order here must be made there too. The database name is bound three times, once
// for each subquery.
constexpr std::string_view kGroupCountsQuery =
    "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = BINARY ? AND TABLE_TYPE "
    "= 'SEQUENCE'), (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = BINARY ? AND "
    "ROUTINE_TYPE = 'FUNCTION'), (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
    "ROUTINE_SCHEMA = BINARY ? AND ROUTINE_TYPE = 'PROCEDURE')";

// A folder under a database. The name is both what the tree shows and the key that list_children
// matches when the folder is opened. The query takes the database as its one parameter and returns
// name and comment, in that order.
struct GroupDef {
  std::string_view name;
  ObjectKind member_kind;
  std::string_view query;
};

// The order of the entries is also the order in which the folders appear after the tables and
// views.
constexpr GroupDef kGroups[] = {
    {"sequences", ObjectKind::sequence,
     "SELECT TABLE_NAME, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = BINARY ? AND "
     "TABLE_TYPE = 'SEQUENCE' ORDER BY TABLE_NAME"},
    {"functions", ObjectKind::function,
     "SELECT ROUTINE_NAME, ROUTINE_COMMENT FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
     "? AND ROUTINE_TYPE = 'FUNCTION' ORDER BY ROUTINE_NAME"},
    {"procedures", ObjectKind::procedure,
     "SELECT ROUTINE_NAME, ROUTINE_COMMENT FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
     "? AND ROUTINE_TYPE = 'PROCEDURE' ORDER BY ROUTINE_NAME"},
};

}  // namespace

// Gathers the digits in an unsigned value and applies the sign at the end, because the lowest
// signed value has a magnitude that no positive signed integer can hold.
std::optional<std::int64_t> catalog_cell_int(const Row& row, std::size_t index) {
  const std::optional<std::string> text = mysql_cell_text(row, index);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty cell and a sign standing alone; without it both would read as 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 gathered, a next digit of 5 just fits the unsigned range and a 6 is
    // refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // 9223372036854775808 does not fit the signed type, so the lowest value is returned directly
    // and not by negating a cast.
    if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The view test is a substring search so that both "VIEW" and "SYSTEM VIEW" match.
ObjectKind table_type_kind(const std::optional<std::string>& table_type) {
  if (!table_type) return ObjectKind::table;
  if (table_type->find("VIEW") != std::string::npos) return ObjectKind::view;
  if (*table_type == "SEQUENCE") return ObjectKind::sequence;
  return ObjectKind::table;
}

// Reads cells by position, so both the database level and the search must select the columns of
// table_column_list in this order.
ObjectNode table_row_node(const Row& row) {
  ObjectNode node = named_node(table_type_kind(mysql_cell_text(row, 2)),
                               mysql_cell_text(row, 0).value_or(""),
                               mysql_cell_text(row, 1).value_or(""));
  // A view's row may carry text that is no user comment: MySQL puts the word VIEW in its
  // TABLE_COMMENT. For views and sequences these cells are therefore ignored.
  if (node.ref.kind == ObjectKind::table) {
    node.row_estimate = non_negative(catalog_cell_int(row, 3));
    node.comment = non_empty(mysql_cell_text(row, 4));
    node.expandable = true;
  }
  return node;
}

Result<TableSummary> read_table_summary(Connection& connection, const ObjectRef& object) {
  auto row = connection.query_first(
      "SELECT TABLE_TYPE, TABLE_ROWS, TABLE_COMMENT, DATA_LENGTH, INDEX_LENGTH FROM "
      "information_schema.TABLES WHERE TABLE_SCHEMA = BINARY ? AND TABLE_NAME = BINARY ?",
      {object.database, object.name});
  if (!row) return std::unexpected(std::move(row.error()));
  // The outer result tells whether the query ran, the inner one whether it found a row. An absent
  // row means that the object has gone, which is reported apart from a failed query.
  if (!*row) {
    return std::unexpected(AppError::not_found(
        fmt::format("{} no longer exists.", mysql_dialect().qualified_name(object))));
  }
  TableSummary summary;
  summary.kind = table_type_kind(mysql_cell_text(**row, 0));
  if (summary.kind == ObjectKind::table) {
    // Kept signed as read; object_summary drops a negative value when it passes the estimate on.
    summary.row_estimate = catalog_cell_int(**row, 1);
    summary.comment = non_empty(mysql_cell_text(**row, 2));
    TableSize size;
    // A NULL length counts as 0 bytes, so 16384 bytes of data with a NULL index length give a
    // total of 16384.
    size.table_bytes = catalog_cell_int(**row, 3).value_or(0);
    size.index_bytes = catalog_cell_int(**row, 4).value_or(0);
    size.total_bytes = size.table_bytes + size.index_bytes;
    summary.size = size;
  }
  return summary;
}

// `order_by` becomes part of the SQL text, as a placeholder cannot stand for a list of columns.
// Callers must pass fixed column names, never text that a user typed.
Result<std::vector<Row>> list_trigger_names(Connection& connection, std::string_view database,
                                            std::string_view table, std::string_view order_by) {
  return connection.query_rows(
      fmt::format("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA "
                  "= ? AND EVENT_OBJECT_TABLE = BINARY ? ORDER BY {}",
                  order_by),
      {database, table});
}

// The placeholder takes the session's own database, which stays listed even when it is a system
// schema. The subquery counts tables, views and sequences alike.
std::string root_level_query(MySqlFlavour flavour) {
  return fmt::format(
      "SELECT s.SCHEMA_NAME, (SELECT COUNT(*) FROM information_schema.TABLES t WHERE "
      "t.TABLE_SCHEMA = s.SCHEMA_NAME) FROM information_schema.SCHEMATA s WHERE s.SCHEMA_NAME NOT "
      "IN {} OR s.SCHEMA_NAME = ? ORDER BY s.SCHEMA_NAME",
      system_schema_list(flavour));
}

// Sequences are left out because they appear in their own folder. The LIKE yields 0 for tables and
// 1 for views, so tables come first.
std::string database_level_query(MySqlFlavour flavour) {
  return fmt::format(
      "SELECT {} FROM information_schema.TABLES WHERE TABLE_SCHEMA = BINARY ? AND TABLE_TYPE <> "
      "'SEQUENCE' ORDER BY TABLE_TYPE LIKE '%VIEW', TABLE_NAME",
      table_column_list(flavour));
}

// Lowering both sides ignores case whatever the collation. Sorting by length before the LIMIT
// keeps the names closest to the text when there are too many. Unlike the root level, this hides
// system schemas even when the session is in one.
std::string search_query(MySqlFlavour flavour) {
  return fmt::format(
      "SELECT {} FROM information_schema.TABLES WHERE LOWER(TABLE_NAME) LIKE LOWER(?) AND "
      "TABLE_SCHEMA NOT IN {} ORDER BY CHAR_LENGTH(TABLE_NAME), TABLE_NAME LIMIT ?",
      table_column_list(flavour), system_schema_list(flavour));
}

// Without the escape, a search for "a_b" would also find "axb". Empty text gives "%%", which
// matches every name.
std::string contains_pattern(std::string_view text) {
  return fmt::format("%{}%", escape_like_pattern(text));
}

Result<std::vector<ObjectNode>> MySqlSession::list_children(const std::optional<ObjectRef>& parent) {
  // Kinds without children answer with an empty list before a catalog connection is taken.
  if (parent && parent->kind != ObjectKind::database && parent->kind != ObjectKind::table &&
      parent->kind != ObjectKind::group) {
    return std::vector<ObjectNode>{};
  }
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  std::vector<ObjectNode> nodes;

  if (!parent) {
    auto rows = c.query_rows(root_level_query(flavour_), {info_.database});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Row& row : *rows) {
      const std::string name = mysql_cell_text(row, 0).value_or("");
      ObjectNode node = named_node(ObjectKind::database, name, name);
      // For a database the estimate field carries its number of objects, not of rows.
      node.row_estimate = non_negative(catalog_cell_int(row, 1));
      node.expandable = true;
      node.current = name == info_.database;
      nodes.push_back(std::move(node));
    }
    return nodes;
  }

  if (parent->kind == ObjectKind::database) {
    const std::string& database = parent->name;
    auto rows = c.query_rows(database_level_query(flavour_), {database});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Row& row : *rows) nodes.push_back(table_row_node(row));
    auto counts = c.query_first(kGroupCountsQuery, {database, database, database});
    if (!counts) return std::unexpected(std::move(counts.error()));
    if (*counts) {
      for (std::size_t i = 0; i < std::size(kGroups); ++i) {
        const std::int64_t count = catalog_cell_int(**counts, i).value_or(0);
        // An empty folder is not shown, and a count that cannot be read is treated as 0. Counts of
        // 1, 0 and 2 give "sequences" and "procedures" but no "functions".
        if (count <= 0) continue;
        ObjectNode group = named_node(ObjectKind::group, database, std::string(kGroups[i].name));
        group.row_estimate = static_cast<std::uint64_t>(count);
        group.expandable = true;
        nodes.push_back(std::move(group));
      }
    }
    return nodes;
  }

  if (parent->kind == ObjectKind::table) {
    auto indexes = c.query_rows(kIndexNamesQuery, {parent->database, parent->name});
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    std::vector<Row> triggers;
    // SingleStore has no triggers, so the read is skipped and the list stays empty.
    if (flavour_ != MySqlFlavour::singlestore) {
      auto rows = list_trigger_names(c, parent->database, parent->name, "ACTION_ORDER, TRIGGER_NAME");
      if (!rows) return std::unexpected(std::move(rows.error()));
      triggers = std::move(*rows);
    }
    for (const Row& row : *indexes) {
      ObjectNode node = named_node(ObjectKind::index, parent->database, mysql_cell_text(row, 0).value_or(""));
      // An index name is unique only within its table, as "PRIMARY" shows, so the node has to
      // remember the table.
      node.ref.parent = parent->name;
      nodes.push_back(std::move(node));
    }
    for (const Row& row : triggers) {
      ObjectNode node =
          named_node(ObjectKind::trigger, parent->database, mysql_cell_text(row, 0).value_or(""));
      node.ref.parent = parent->name;
      nodes.push_back(std::move(node));
    }
    return nodes;
  }

  // The name must match exactly, case included; anything else falls through to the invalid_input
  // error below.
  for (const GroupDef& group : kGroups) {
    if (parent->name != group.name) continue;
    auto rows = c.query_rows(group.query, {parent->database});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Row& row : *rows) {
      ObjectNode node =
          named_node(group.member_kind, parent->database, mysql_cell_text(row, 0).value_or(""));
      node.comment = non_empty(mysql_cell_text(row, 1));
      nodes.push_back(std::move(node));
    }
    return nodes;
  }
  return std::unexpected(AppError::invalid_input(fmt::format("Unknown group `{}`.", parent->name)));
}

Result<std::vector<ObjectNode>> MySqlSession::search_objects(std::string_view text,
                                                             std::uint32_t limit) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The values follow the order of the placeholders: pattern first, then the limit, bound as an
  // integer because LIMIT takes a number.
  auto rows = (*connection)->query_rows(search_query(flavour_),
                                        {contains_pattern(text), BindParam::integer(limit)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> nodes;
  nodes.reserve(rows->size());
  for (const Row& row : *rows) nodes.push_back(table_row_node(row));
  return nodes;
}

// Works for views too: read_table_summary leaves their estimate, size and comment unset, and these
// pass through as missing.
Result<ObjectSummary> MySqlSession::object_summary(const ObjectRef& object) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto summary = read_table_summary(**connection, object);
  if (!summary) return std::unexpected(std::move(summary.error()));
  ObjectSummary out;
  out.row_estimate = non_negative(summary->row_estimate);
  out.size = summary->size;
  out.comment = summary->comment;
  return out;
}

}  // namespace cv::mysql
