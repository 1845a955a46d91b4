/*
 * Reads ClickHouse's system tables to answer what the object tree, name search, schema model,
 * dependency list, structure view and definition view ask for. Each query goes through
 * clickhouse_catalog_rows, which sends object names as bound parameters and returns rows of
 * optional text; small helpers then turn those cells into flags, counts and kinds by position, so
 * a SELECT list and its readers must change together. Nothing is kept between calls: the catalog
 * is read anew, and an object that has vanished in the meantime comes back as a not-found error.
 */
#include "engines/clickhouse/catalog.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref_util.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/text.hpp"
#include "engines/clickhouse/values.hpp"

namespace cv::clickhouse {

// Binds `name` to the value of a successful Result, or returns its error.
#define CV_CH_ASSIGN(name, expr)                                    \
  auto name##_result = (expr);                                      \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto& name = *name##_result

namespace {

// Positions 0 to 4 are a contract with object_from_catalog_row, catalog_dependencies and
// catalog_structure. The text ends inside its WHERE clause, so callers extend it with " AND ..."
// or an ORDER BY. Names starting with `.inner` are left out: ClickHouse creates those tables
// itself to store the data of materialized views.
constexpr std::string_view kTableQuery =
    "SELECT database, name, engine, toString(total_rows), comment FROM system.tables WHERE NOT "
    "is_temporary AND name NOT LIKE '.inner%'";
// Pasted as it stands after NOT IN, so it carries its own parentheses and quotes. Both spellings
// of information_schema are listed because database names are case-sensitive.
constexpr std::string_view kSystemList = "('system', 'INFORMATION_SCHEMA', 'information_schema')";
// Caps the caller's own limit in catalog_search: 50 stays 50, 5000 becomes 1000.
constexpr std::uint32_t kMaxSearch = 1000;
// Counts columns, not tables, since the schema query returns one row per column.
constexpr std::size_t kModelRows = 40000;
// Applied after the rows have been grouped into tables, on top of the row cap in the query.
constexpr std::size_t kModelTables = 2000;
// Must stay the same byte as the '\x1f' that the dependency query joins its arrays with.
constexpr char kUnitSeparator = '\x1f';

// A missing column, a NULL and an empty text all come back as "". Callers that must tell a NULL
// apart test row[i] themselves.
std::string text_at(const TextRow& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return {};
  return *row[i];
}

bool flag_set(const std::string& value) { return value == "1" || value == "true"; }

std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// A negative count is dropped before the cast, which would otherwise turn -1 into
// 18446744073709551615.
std::optional<std::uint64_t> as_estimate(std::optional<std::int64_t> value) {
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// Keeps empty pieces so that two lists split this way still match up by index: "a", separator, "b"
// gives two pieces, and an empty text gives one empty piece, not none. The pieces point into
// `text`, so the string behind it must outlive them.
std::vector<std::string_view> split_units(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kUnitSeparator, from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string quote_name(std::string_view name) { return clickhouse_dialect().quote_if_needed(name); }

}  // namespace

// The comparison is exact and case-sensitive. Whatever is not one of the four view engines counts
// as a table, including Distributed, Dictionary and an empty engine name.
ObjectKind table_engine_kind(std::string_view engine) {
  if (engine == "View" || engine == "LiveView" || engine == "WindowView") return ObjectKind::view;
  if (engine == "MaterializedView") return ObjectKind::materialized_view;
  return ObjectKind::table;
}

// Gives a number only when the whole cell is one: "12" and "+12" give 12, while NULL, "", "+",
// "12a" and 9223372036854775808, one past the 64-bit end, give nothing.
std::optional<std::int64_t> catalog_row_int(const TextRow& row, std::size_t position) {
  if (position >= row.size() || !row[position] || row[position]->empty()) return std::nullopt;
  std::string_view text = *row[position];
  // std::from_chars does not accept a leading plus, so it is taken off first.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches overflow and text without digits; the end check catches trailing
  // characters, which from_chars stops at without an error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects the column order of kTableQuery but tolerates shorter rows: without an engine the kind
// is table, and without a count or comment those stay unset.
ObjectNode object_from_catalog_row(const TextRow& row) {
  ObjectNode node;
  node.ref.database = text_at(row, 0);
  node.ref.name = text_at(row, 1);
  node.ref.kind = row.size() >= 3 && row[2] ? table_engine_kind(*row[2]) : ObjectKind::table;
  node.row_estimate = as_estimate(catalog_row_int(row, 3));
  if (row.size() > 4) node.comment = non_empty(text_at(row, 4));
  // Only tables open further, because catalog_children lists skipping indexes below a table and
  // has nothing to list below a view.
  node.expandable = node.ref.kind == ObjectKind::table;
  return node;
}

AppError object_gone_error(const ObjectRef& object) {
  return AppError::not_found(
      fmt::format("{} no longer exists.", clickhouse_dialect().qualified_name(object)));
}

std::string join_quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += quote_name(name);
  }
  return out;
}

// Cuts SQL text into runs of letters, digits and underscores, so "FROM shop.orders_2" gives FROM,
// shop and orders_2. It does not parse SQL: keywords and words inside string literals come out as
// well. The words are views into `text` and must not outlive it.
std::vector<std::string_view> select_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < length) {
    // U8_NEXT moves `i` past the whole code point, so the start is saved first; a word begins or
    // ends at this offset.
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A malformed byte sequence makes `c` negative and so ends a word. std::isalnum is only
    // defined for values that fit an unsigned char, hence ASCII goes there and every other code
    // point to ICU.
    const bool word = c == '_' || (c >= 0 && c < 0x80 ? (std::isalnum(c) != 0) : (c > 0 && u_isalnum(c)));
    if (word) {
      if (start == std::string_view::npos) start = static_cast<std::size_t>(at);
    } else if (start != std::string_view::npos) {
      words.push_back(text.substr(start, static_cast<std::size_t>(at) - start));
      start = std::string_view::npos;
    }
  }
  // A word that reaches the end of the text has no separator after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

Result<std::vector<TextRow>> clickhouse_catalog_rows(const ClickHouseClient& client,
                                                     std::string_view statement,
                                                     const NamedParams& params) {
  RequestOptions options;
  for (const auto& [name, value] : params) options.params.push_back({name, value});
  // In seconds; it bounds each catalog query on its own, so a call that runs several can take
  // longer in total.
  options.max_execution_time = 60;
  // The statements built here are all SELECTs, and a new one that writes would not fit this path.
  options.readonly = true;
  return client.query_text_rows(statement, options);
}

// The doubled braces come out of fmt as {db:String} and {t:String}, the placeholders ClickHouse
// fills from the bound parameters. Temporary and `.inner` tables are filtered by kTableQuery, so
// asking for one gives the same not-found error as a dropped table.
Result<TextRow> table_row(const ClickHouseClient& client, const ObjectRef& object) {
  CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                      client, fmt::format("{} AND database = {{db:String}} AND name = {{t:String}}", kTableQuery),
                      {{"db", object.database}, {"t", object.name}}));
  if (rows.empty()) return std::unexpected(object_gone_error(object));
  return std::move(rows.front());
}

// One level of the tree per call: no parent lists databases, a database lists its tables and views
// and perhaps a functions group, a table lists its skipping indexes, and the group lists the
// functions. Any other kind of parent gives an empty list, not an error.
Result<std::vector<ObjectNode>> catalog_children(const ClickHouseClient& client,
                                                 const std::string& current_database,
                                                 const std::optional<ObjectRef>& parent) {
  std::vector<ObjectNode> nodes;
  if (!parent) {
    // System databases are hidden unless the session is in one: connected to `system`, that one is
    // listed and the information schemas are not.
    CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                        client,
                        fmt::format("SELECT name, toString((SELECT count() FROM system.tables t WHERE "
                                    "t.database = d.name)), comment FROM system.databases d WHERE "
                                    "name NOT IN {} OR name = {{current:String}} ORDER BY name",
                                    kSystemList),
                        {{"current", current_database}}));
    for (const TextRow& row : rows) {
      ObjectNode node;
      node.ref.kind = ObjectKind::database;
      node.ref.name = text_at(row, 0);
      node.ref.database = node.ref.name;
      // For a database the estimate holds its number of tables, not of rows.
      node.row_estimate = as_estimate(catalog_row_int(row, 1));
      node.comment = non_empty(text_at(row, 2));
      node.expandable = true;
      node.current = node.ref.name == current_database;
      nodes.push_back(std::move(node));
    }
    return nodes;
  }
  switch (parent->kind) {
    case ObjectKind::database: {
      // The LIKE yields 0 or 1, so sorting by it puts tables first and engines ending in View
      // after them, by name within each part.
      CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                          client,
                          fmt::format("{} AND database = {{db:String}} ORDER BY engine LIKE '%View', name",
                                      kTableQuery),
                          {{"db", parent->name}}));
      for (const TextRow& row : rows) nodes.push_back(object_from_catalog_row(row));
      // SQL user-defined functions belong to the server, not to a database, so the same group and
      // count appear under each database. If this query fails, the whole listing fails with it.
      CV_CH_ASSIGN(count, clickhouse_catalog_rows(
                           client,
                           "SELECT toString(count()) FROM system.functions WHERE origin = "
                           "'SQLUserDefined'",
                           {}));
      if (!count.empty()) {
        const std::optional<std::int64_t> functions = catalog_row_int(count.front(), 0);
        if (functions && *functions >= 1) {
          ObjectNode group;
          group.ref.kind = ObjectKind::group;
          // Remembers the database the group was opened under; the function nodes below copy it
          // from here.
          group.ref.database = parent->name;
          group.ref.name = "functions";
          group.row_estimate = static_cast<std::uint64_t>(*functions);
          group.expandable = true;
          nodes.push_back(std::move(group));
        }
      }
      return nodes;
    }
    case ObjectKind::table: {
      CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                          client,
                          "SELECT name FROM system.data_skipping_indices WHERE database = "
                          "{db:String} AND table = {t:String} ORDER BY name",
                          {{"db", parent->database}, {"t", parent->name}}));
      for (const TextRow& row : rows) {
        ObjectNode node;
        node.ref.kind = ObjectKind::index;
        node.ref.database = parent->database;
        node.ref.name = text_at(row, 0);
        // An index name is unique only within its table, so the table's name has to travel with
        // the node.
        node.ref.parent = parent->name;
        nodes.push_back(std::move(node));
      }
      return nodes;
    }
    case ObjectKind::group: {
      // The name alone tells groups apart, and it must match the one given to the group in the
      // database branch.
      if (parent->name != "functions") {
        return std::unexpected(
            AppError::invalid_input(fmt::format("Unknown group `{}`.", parent->name)));
      }
      CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                          client,
                          "SELECT name FROM system.functions WHERE origin = 'SQLUserDefined' ORDER "
                          "BY name",
                          {}));
      for (const TextRow& row : rows) {
        ObjectNode node;
        node.ref.kind = ObjectKind::function;
        node.ref.database = parent->database;
        node.ref.name = text_at(row, 0);
        nodes.push_back(std::move(node));
      }
      return nodes;
    }
    default:
      return nodes;
  }
}

// Finds the text anywhere in a name, ignoring case: "ord" is sent as %ord%. Sorting by length puts
// the closest names first, `orders` before `old_orders`, so the limit cuts off the longest ones.
// System databases are left out even when the session is in one.
Result<std::vector<ObjectNode>> catalog_search(const ClickHouseClient& client, std::string_view text,
                                               std::uint32_t limit) {
  const std::string pattern = fmt::format("%{}%", escape_like_pattern(text));
  CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                      client,
                      fmt::format("{} AND name ILIKE {{p:String}} AND database NOT IN {} ORDER BY "
                                  "length(name), name LIMIT {}",
                                  kTableQuery, kSystemList, std::min(limit, kMaxSearch)),
                      {{"p", pattern}}));
  std::vector<ObjectNode> nodes;
  nodes.reserve(rows.size());
  for (const TextRow& row : rows) nodes.push_back(object_from_catalog_row(row));
  return nodes;
}

Result<SchemaModel> catalog_schema_model(const ClickHouseClient& client, const std::string& database) {
  CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                      client,
                      fmt::format("SELECT c.table, t.engine, c.name, c.type, toString(c.is_in_primary_key) "
                                  "FROM system.columns c JOIN system.tables t ON t.database = "
                                  "c.database AND t.name = c.table WHERE c.database = {{db:String}} "
                                  "AND t.name NOT LIKE '.inner%' ORDER BY c.table, c.position LIMIT {}",
                                  kModelRows),
                      {{"db", database}}));
  SchemaModel model;
  for (const TextRow& row : rows) {
    const std::string table = text_at(row, 0);
    // Relies on the ORDER BY c.table above: rows of one table are adjacent, so a changed name
    // means a new table. In any other order a table would be split into several entries.
    if (model.tables.empty() || model.tables.back().object.name != table) {
      SchemaTable entry;
      entry.object.kind = row.size() > 1 && row[1] ? table_engine_kind(*row[1]) : ObjectKind::table;
      entry.object.database = database;
      entry.object.name = table;
      model.tables.push_back(std::move(entry));
    }
    SchemaColumn column;
    column.name = text_at(row, 2);
    column.data_type = text_at(row, 3);
    column.nullable = column.data_type.starts_with("Nullable(");
    column.primary_key = flag_set(text_at(row, 4));
    model.tables.back().columns.push_back(std::move(column));
  }
  // With 2500 tables of three columns the 7500 rows pass the query's limit, and the list is cut to
  // 2000 here.
  if (model.tables.size() > kModelTables) {
    model.tables.resize(kModelTables);
    model.truncated = true;
  } else {
    // A full result cannot be told from a cut one, so exactly 40000 rows also count as truncated;
    // the last table may then lack some columns.
    model.truncated = rows.size() >= kModelRows;
  }
  return model;
}

// The two directions come from different sources. `used_by` is what the server records as
// depending on the object; `uses` is worked out by looking for known table names in the text of
// the object's own SELECT.
Result<ObjectDependencies> catalog_dependencies(const ClickHouseClient& client,
                                                const ObjectRef& object) {
  ObjectDependencies out;
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return out;
  }
  // The two arrays run in parallel, entry by entry, and arrive as joined text because rows hold
  // only text cells. The doubled backslash leaves \x1f for ClickHouse to read as the separator
  // byte.
  CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                      client,
                      "SELECT arrayStringConcat(dependencies_database, '\\x1f'), "
                      "arrayStringConcat(dependencies_table, '\\x1f'), as_select FROM system.tables "
                      "WHERE database = {db:String} AND name = {t:String}",
                      {{"db", object.database}, {"t", object.name}}));
  if (rows.empty()) return std::unexpected(object_gone_error(object));
  const TextRow& row = rows.front();
  const std::string databases = text_at(row, 0);
  const std::string tables = text_at(row, 1);
  const std::vector<std::string_view> db_parts = split_units(databases);
  const std::vector<std::string_view> table_parts = split_units(tables);
  for (std::size_t i = 0; i < db_parts.size() && i < table_parts.size(); ++i) {
    // An object without dependents has an empty joined text, which split_units returns as one
    // empty piece.
    if (table_parts[i].empty()) continue;
    ObjectRef dependent;
    dependent.database = std::string(db_parts[i]);
    dependent.name = std::string(table_parts[i]);
    // One more query per dependent, needed because the arrays give names but no engine. A failed
    // lookup does not fail the call; the dependent is still listed, as a view.
    Result<TextRow> found = table_row(client, dependent);
    if (found) {
      dependent.kind = found->size() > 2 && (*found)[2] ? table_engine_kind(*(*found)[2]) : ObjectKind::table;
    } else {
      dependent.kind = ObjectKind::view;
    }
    out.used_by.push_back({std::move(dependent), "view"});
  }
  const std::string select = text_at(row, 2);
  // An ordinary table has no SELECT, so it stops here and the full table list is not loaded.
  if (select.empty()) return out;
  // System databases are not candidates, so a view reading from system.tables shows no use of it.
  CV_CH_ASSIGN(all, clickhouse_catalog_rows(client, fmt::format("{} AND database NOT IN {}", kTableQuery, kSystemList),
                                         {}));
  const std::vector<std::string_view> words = select_words(select);
  for (const TextRow& candidate : all) {
    const std::string d = text_at(candidate, 0);
    const std::string n = text_at(candidate, 1);
    bool matches = select.find(fmt::format("{}.{}", d, n)) != std::string::npos;
    // An unqualified name is matched only within the object's own database: for a view in `shop`,
    // "FROM orders" matches shop.orders but not archive.orders. Whole words are compared, so
    // `orders` is not found in `orders_2`.
    if (!matches && d == object.database) {
      for (std::string_view word : words) {
        if (word == n) {
          matches = true;
          break;
        }
      }
    }
    // The object's own name may occur in its SELECT, but it is not listed as using itself.
    if (!matches || (d == object.database && n == object.name)) continue;
    ObjectRef used;
    used.kind = table_engine_kind(text_at(candidate, 2));
    used.database = d;
    used.name = n;
    out.uses.push_back({std::move(used), "read"});
  }
  return out;
}

Result<TableStructure> catalog_structure(const ClickHouseClient& client, const ObjectRef& object) {
  CV_CH_ASSIGN(row, table_row(client, object));
  TableStructure structure;
  structure.object = object;
  // The kind comes from the engine the server reports, replacing whatever kind the caller passed
  // in.
  structure.object.kind = row.size() >= 3 && row[2] ? table_engine_kind(*row[2]) : ObjectKind::table;
  const NamedParams params = {{"db", object.database}, {"t", object.name}};
  CV_CH_ASSIGN(columns, clickhouse_catalog_rows(
                         client,
                         "SELECT name, type, default_kind, default_expression, comment, "
                         "toString(is_in_primary_key), toString(is_in_sorting_key) FROM "
                         "system.columns WHERE database = {db:String} AND table = {t:String} ORDER "
                         "BY position",
                         params));
  std::vector<std::string> primary;
  std::vector<std::string> sorting;
  for (const TextRow& c : columns) {
    StructureColumn column;
    column.name = text_at(c, 0);
    column.data_type = text_at(c, 1);
    const std::string kind = text_at(c, 2);
    const std::string expression = text_at(c, 3);
    // The second test finds a Nullable wrapped directly in another type, as in
    // LowCardinality(Nullable(String)).
    column.nullable = column.data_type.starts_with("Nullable(") ||
                      column.data_type.find("(Nullable(") != std::string::npos;
    // default_expression is also filled for ALIAS, MATERIALIZED and EPHEMERAL columns, where it is
    // not a plain default, so the kind decides.
    if (kind == "DEFAULT" && !expression.empty()) column.default_value = expression;
    column.primary_key = flag_set(text_at(c, 5));
    column.generated = kind == "ALIAS" || kind == "EPHEMERAL" || kind == "MATERIALIZED";
    column.identity = false;
    // Columns of these types stay in the structure, but cannot be edited and are marked as needing
    // an expression to be selected.
    const bool opaque = is_aggregate_or_object_type(column.data_type);
    column.editable = !column.generated && !opaque;
    column.numeric = is_numeric_clickhouse_type(column.data_type);
    column.comment = non_empty(text_at(c, 4));
    column.needs_select_expression = opaque;
    if (column.primary_key) primary.push_back(column.name);
    if (flag_set(text_at(c, 6))) sorting.push_back(column.name);
    structure.columns.push_back(std::move(column));
  }
  // This entry and the sorting key are built from the column flags; system.data_skipping_indices
  // does not list them.
  if (!primary.empty()) {
    structure.indexes.push_back(IndexInfo{"primary key", fmt::format("PRIMARY KEY ({})", join_quoted_names(primary)),
                                          false, true, primary, std::nullopt});
  }
  // In ClickHouse the primary key is the sorting key unless declared apart, so equal lists are
  // shown once. PRIMARY KEY (a) with ORDER BY (a, b) gives both entries.
  if (!sorting.empty() && sorting != primary) {
    structure.indexes.push_back(IndexInfo{"sorting key", fmt::format("ORDER BY ({})", join_quoted_names(sorting)),
                                          false, false, sorting, std::nullopt});
  }
  CV_CH_ASSIGN(indexes, clickhouse_catalog_rows(
                         client,
                         "SELECT name, type_full, expr, toString(granularity), "
                         "toString(data_compressed_bytes) FROM system.data_skipping_indices WHERE "
                         "database = {db:String} AND table = {t:String} ORDER BY name",
                         params));
  for (const TextRow& i : indexes) {
    const std::string name = text_at(i, 0);
    // The column list stays empty because a skipping index covers an expression, which the
    // definition text shows. The last value is the index's compressed size in bytes, unset if the
    // cell is not a number.
    structure.indexes.push_back(IndexInfo{
        name,
        fmt::format("INDEX {} {} TYPE {} GRANULARITY {}", quote_name(name), text_at(i, 2), text_at(i, 1),
                    text_at(i, 3)),
        false, false, {}, catalog_row_int(i, 4)});
  }
  // The size is extra: if system.parts cannot be read, the structure is returned without it. Only
  // active parts are summed, as parts already merged into others stay on disk for a while and
  // would count twice. A sum over no parts is 0, so an empty table gets a size of 0.
  if (structure.object.kind == ObjectKind::table) {
    Result<std::vector<TextRow>> parts = clickhouse_catalog_rows(
        client,
        "SELECT toString(sum(bytes_on_disk)), toString(sum(data_compressed_bytes)), "
        "toString(sum(primary_key_bytes_in_memory)) FROM system.parts WHERE active AND database = "
        "{db:String} AND table = {t:String}",
        params);
    if (parts && !parts->empty()) {
      if (const std::optional<std::int64_t> total = catalog_row_int(parts->front(), 0)) {
        structure.size = TableSize{*total, catalog_row_int(parts->front(), 1).value_or(0),
                                   catalog_row_int(parts->front(), 2).value_or(0)};
      }
    }
  }
  if (row.size() > 4) structure.comment = non_empty(text_at(row, 4));
  structure.row_estimate = as_estimate(catalog_row_int(row, 3));
  return structure;
}

// Tables, views and functions return the statement the server keeps; an index has none, so its
// ALTER TABLE is put together from its parts.
Result<std::string> catalog_definition(const ClickHouseClient& client, const ObjectRef& object) {
  // No row, a NULL and an empty text all count as a vanished object. Trailing semicolons are
  // stripped before one is added, so "CREATE ...;;" ends in a single one.
  const auto finish = [&](const std::vector<TextRow>& rows) -> Result<std::string> {
    if (rows.empty() || rows.front().empty() || !rows.front()[0] || rows.front()[0]->empty()) {
      return std::unexpected(object_gone_error(object));
    }
    // Trimmed first, as a space after the last semicolon would hide it from the loop below. `text`
    // points into `rows` and is copied by the format call.
    std::string_view text = sql_text::trim_spaces(*rows.front()[0]);
    while (text.ends_with(';')) text.remove_suffix(1);
    return fmt::format("{};\n", text);
  };
  switch (object.kind) {
    case ObjectKind::table:
    case ObjectKind::view:
    case ObjectKind::materialized_view: {
      CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                          client,
                          "SELECT create_table_query FROM system.tables WHERE database = "
                          "{db:String} AND name = {t:String}",
                          {{"db", object.database}, {"t", object.name}}));
      return finish(rows);
    }
    case ObjectKind::function: {
      // Looked up by name alone, since a function belongs to no database.
      CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                          client, "SELECT create_query FROM system.functions WHERE name = {t:String}",
                          {{"t", object.name}}));
      return finish(rows);
    }
    case ObjectKind::index: {
      const std::optional<ObjectRef> table = owning_table_ref(object);
      if (!table) return std::unexpected(AppError::invalid_input("An index needs its table."));
      // The expression comes first and the type second here, the other way round from the index
      // query in catalog_structure, so the positions are not interchangeable.
      CV_CH_ASSIGN(rows, clickhouse_catalog_rows(
                          client,
                          "SELECT expr, type_full, toString(granularity) FROM "
                          "system.data_skipping_indices WHERE database = {db:String} AND table = "
                          "{t:String} AND name = {i:String}",
                          {{"db", object.database}, {"t", table->name}, {"i", object.name}}));
      if (rows.empty()) return std::unexpected(object_gone_error(object));
      const TextRow& row = rows.front();
      return fmt::format("ALTER TABLE {} ADD INDEX {} {} TYPE {} GRANULARITY {};\n",
                         clickhouse_dialect().qualified_name(*table), quote_name(object.name),
                         text_at(row, 0), text_at(row, 1), text_at(row, 2));
    }
    default:
      return std::unexpected(AppError::invalid_input("This object has no definition."));
  }
}

#undef CV_CH_ASSIGN

}  // namespace cv::clickhouse
