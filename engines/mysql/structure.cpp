// Table structure and schema models of MySQL sessions.
#include "engines/mysql/structure.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/read_timeout.hpp"
#include "engines/mysql/catalog.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// Turns information_schema rows into table descriptions and whole-database models for MySQL,
// MariaDB and SingleStore sessions. The query texts and the row converters are a pair: converters
// read cells by position, and grouping takes a change of name between neighbouring rows as a
// boundary, so a change to a SELECT list or an ORDER BY must be matched in the converter. The
// session methods take a catalog connection, run the queries and pass the rows on. Describing one
// object reads columns first, because JSON marking and row identity need them, then constraints,
// indexes and foreign keys. Failures of the CHECK and index-size queries are tolerated, while the
// other queries end the call with their error.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string bare_or_quoted(std::string_view name) { return mysql_dialect().quote_if_needed(name); }

// The kind is set to table whatever the object really is, which suits foreign keys and name
// quoting. Where the kind matters, the caller overwrites it, as schema_model_from_rows does for
// views.
ObjectRef table_ref(std::string database, std::string name) {
  ObjectRef ref;
  ref.kind = ObjectKind::table;
  ref.database = std::move(database);
  ref.name = std::move(name);
  return ref;
}

// A referential rule worth writing: neither of the two defaults.
std::optional<std::string> written_rule(std::optional<std::string> rule) {
  // A missing rule is treated like the two defaults, so "CASCADE" or "SET NULL" passes through and
  // the rest yields nullopt. The comparison is exact, in the upper case of the catalog.
  if (!rule || *rule == "NO ACTION" || *rule == "RESTRICT") return std::nullopt;
  return rule;
}

// Compared whole with the lower-cased DATA_TYPE cell, so entries must be bare lower-case type
// names: "varbinary" matches, "varbinary(16)" would not.
constexpr std::string_view kNotEditableTypes[] = {
    "bit",        "blob",       "tinyblob",        "mediumblob",         "longblob",
    "binary",     "varbinary",  "vector",          "geometry",           "point",
    "linestring", "polygon",    "multipoint",      "multilinestring",    "multipolygon",
    "geometrycollection", "geomcollection"};

// Matched in the same way as the list above, against DATA_TYPE and not COLUMN_TYPE, so "int
// unsigned" or "decimal(10,2)" need no entries of their own.
constexpr std::string_view kNumericTypes[] = {"int",     "integer", "tinyint", "smallint",
                                              "mediumint", "bigint", "decimal", "numeric",
                                              "float",   "double",  "real",    "year"};

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

constexpr int kErBadFieldError = 1054;  // an unknown column

// Without GENERATION_EXPRESSION for servers whose COLUMNS view lacks it
// (before MySQL 5.7 and MariaDB 10.2); their computed columns then read as
// plain generated ones.
std::string columns_query(bool with_expression) {
  // Both variants return eleven cells, with a literal NULL in place of the expression, so
  // column_info_from_row finds the same data at the same index either way. The subquery supplies
  // the table's collation in cell 9, against which the column's own in cell 8 is compared.
  return fmt::format(
      "SELECT c.COLUMN_NAME, c.COLUMN_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.COLUMN_KEY, c.EXTRA, "
      "c.DATA_TYPE, c.COLUMN_COMMENT, c.COLLATION_NAME, (SELECT t.TABLE_COLLATION FROM "
      "information_schema.TABLES t WHERE BINARY t.TABLE_SCHEMA = c.TABLE_SCHEMA AND BINARY t.TABLE_NAME = "
      "c.TABLE_NAME), {} FROM information_schema.COLUMNS c WHERE c.TABLE_SCHEMA = BINARY ? AND "
      "c.TABLE_NAME = BINARY ? ORDER BY c.ORDINAL_POSITION",
      with_expression ? "c.GENERATION_EXPRESSION" : "NULL");
}

// The table name is part of both joins because constraint names repeat between tables; each
// primary key is called PRIMARY. The LEFT JOIN keeps primary and unique keys, which have no
// referential rules. ORDINAL_POSITION comes last in the order so that the columns of a composite
// key are listed as declared.
constexpr std::string_view kKeyConstraintsQuery =
    "SELECT tc.CONSTRAINT_NAME, tc.CONSTRAINT_TYPE, k.COLUMN_NAME, k.REFERENCED_TABLE_SCHEMA, "
    "k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, rc.UPDATE_RULE, rc.DELETE_RULE FROM "
    "information_schema.TABLE_CONSTRAINTS tc JOIN information_schema.KEY_COLUMN_USAGE k ON "
    "k.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND k.CONSTRAINT_NAME = tc.CONSTRAINT_NAME AND "
    "BINARY k.TABLE_NAME = tc.TABLE_NAME LEFT JOIN information_schema.REFERENTIAL_CONSTRAINTS rc ON "
    "rc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME AND "
    "BINARY rc.TABLE_NAME = tc.TABLE_NAME WHERE tc.TABLE_SCHEMA = BINARY ? AND tc.TABLE_NAME = BINARY ? AND "
    "tc.CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY') ORDER BY tc.CONSTRAINT_NAME <> "
    "'PRIMARY', FIELD(tc.CONSTRAINT_TYPE, 'PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY'), "
    "tc.CONSTRAINT_NAME, k.ORDINAL_POSITION";

constexpr std::string_view kCheckConstraintsQuery =
    "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS cc JOIN "
    "information_schema.TABLE_CONSTRAINTS tc ON tc.CONSTRAINT_SCHEMA = cc.CONSTRAINT_SCHEMA AND "
    "tc.CONSTRAINT_NAME = cc.CONSTRAINT_NAME WHERE tc.TABLE_SCHEMA = BINARY ? AND tc.TABLE_NAME = BINARY ? AND "
    "tc.CONSTRAINT_TYPE = 'CHECK' ORDER BY cc.CONSTRAINT_NAME";

// Sorting PRIMARY first is more than display order: row_identity_columns takes the first index
// that qualifies and so prefers the primary key. SEQ_IN_INDEX keeps the parts of an index in their
// declared order.
constexpr std::string_view kIndexRowsQuery =
    "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, COLLATION, INDEX_TYPE FROM "
    "information_schema.STATISTICS WHERE TABLE_SCHEMA = BINARY ? AND TABLE_NAME = BINARY ? AND INDEX_TYPE <> "
    "'SHARD' ORDER BY INDEX_NAME <> 'PRIMARY', INDEX_NAME, SEQ_IN_INDEX";

// The 'size' statistic counts pages, so it is multiplied by the page size to give bytes: 3 pages
// of 16384 bytes give 49152.
constexpr std::string_view kIndexSizesQuery =
    "SELECT index_name, stat_value * @@innodb_page_size FROM mysql.innodb_index_stats WHERE "
    "database_name = ? AND table_name = ? AND stat_name = 'size'";

// Ends in an open AND: read_foreign_keys must append a condition. The test on
// REFERENCED_TABLE_NAME drops the primary and unique key columns that KEY_COLUMN_USAGE lists as
// well.
constexpr std::string_view kForeignKeysSelect =
    "SELECT k.CONSTRAINT_NAME, k.TABLE_SCHEMA, k.TABLE_NAME, k.COLUMN_NAME, "
    "k.REFERENCED_TABLE_SCHEMA, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, rc.UPDATE_RULE, "
    "rc.DELETE_RULE FROM information_schema.KEY_COLUMN_USAGE k JOIN "
    "information_schema.REFERENTIAL_CONSTRAINTS rc ON rc.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND "
    "rc.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND BINARY rc.TABLE_NAME = k.TABLE_NAME WHERE "
    "k.REFERENCED_TABLE_NAME IS NOT NULL AND ";

// The BINARY sort keeps tables whose names differ only in case in separate runs, which
// schema_model_from_rows needs to build one entry for each. The LIMIT counts column rows, not
// tables, so the last table read may lack some of its columns.
constexpr std::string_view kSchemaColumnsQuery =
    "SELECT c.TABLE_NAME, t.TABLE_TYPE, c.COLUMN_NAME, c.COLUMN_TYPE, c.IS_NULLABLE, c.COLUMN_KEY "
    "FROM information_schema.COLUMNS c JOIN information_schema.TABLES t ON BINARY t.TABLE_SCHEMA = "
    "c.TABLE_SCHEMA AND BINARY t.TABLE_NAME = c.TABLE_NAME WHERE c.TABLE_SCHEMA = BINARY ? AND t.TABLE_TYPE <> "
    "'SEQUENCE' ORDER BY BINARY c.TABLE_NAME, c.ORDINAL_POSITION LIMIT ?";

// Consecutive runs of equal names, as [begin, end) index pairs.
template <class T, class Name>
std::vector<std::pair<std::size_t, std::size_t>> name_groups(std::span<const T> items, Name name) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t begin = 0;
  // The index runs one past the end so that the last run is closed too; the size test comes first
  // and keeps items[size] from being read. Names a, a, b give [0, 2) and [2, 3), and an empty span
  // never enters the loop. Equal names that are not adjacent form separate groups.
  for (std::size_t i = 1; i <= items.size(); ++i) {
    if (i == items.size() || name(items[i]) != name(items[begin])) {
      if (begin < items.size()) groups.emplace_back(begin, i);
      begin = i;
    }
  }
  return groups;
}

}  // namespace

IndexRow index_row_from(const Row& row) {
  IndexRow out;
  out.name = mysql_cell_text(row, 0).value_or("");
  // NON_UNIQUE is inverted here: "0" means unique, while "1" or a NULL cell leaves the flag false.
  out.unique = mysql_cell_text(row, 1) == std::optional<std::string>("0");
  out.column = mysql_cell_text(row, 2);
  out.sub_part = catalog_cell_int(row, 3);
  // The collation cell of an index part is its sort direction, "D" for descending. "A" and NULL,
  // for an unsorted part, both read as not descending.
  out.descending = mysql_cell_text(row, 4) == std::optional<std::string>("D");
  out.index_type = mysql_cell_text(row, 5).value_or("");
  return out;
}

Result<std::vector<IndexRow>> read_index_rows(Connection& connection, const ObjectRef& table) {
  auto rows = connection.query_rows(kIndexRowsQuery, {table.database, table.name});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexRow> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) out.push_back(index_row_from(row));
  return out;
}

// Rows must arrive grouped by name and in part order, as read_index_rows returns them. Flags and
// the index type come from the first row of a group, since they are the same for each part.
std::vector<IndexInfo> build_index_infos(std::span<const IndexRow> rows, const ObjectRef& table) {
  std::vector<IndexInfo> out;
  const std::string table_name = mysql_dialect().qualified_name(table_ref(table.database, table.name));
  for (auto [begin, end] : name_groups(rows, [](const IndexRow& r) -> const std::string& { return r.name; })) {
    const IndexRow& first = rows[begin];
    std::string parts;
    IndexInfo info;
    info.name = first.name;
    for (std::size_t i = begin; i < end; ++i) {
      const IndexRow& r = rows[i];
      if (!parts.empty()) parts += ", ";
      // The catalog row carries no text for an expression part, so the definition gets a fixed
      // marker and info.columns gets nothing. The column list can thus be shorter than the number
      // of parts, and such a definition is not runnable SQL.
      if (!r.column) {
        parts += "(expression)";
      } else {
        parts += bare_or_quoted(*r.column);
        info.columns.push_back(*r.column);
      }
      // The prefix length follows the name and the direction follows both: a part on email with
      // sub_part 10, then a descending created, gives "email(10), created DESC".
      if (r.sub_part) parts += fmt::format("({})", *r.sub_part);
      if (r.descending) parts += " DESC";
    }
    const std::string name_part = bare_or_quoted(first.name);
    info.unique = first.unique;
    info.primary = first.name == "PRIMARY";
    if (info.primary) {
      info.definition = fmt::format("PRIMARY KEY ({})", parts);
    } else if (first.index_type == "CLUSTERED COLUMNSTORE") {
      info.definition = fmt::format("SORT KEY {} ({})", name_part, parts);
    } else {
      std::string_view word;
      // SPATIAL and FULLTEXT are tested before uniqueness because CREATE INDEX takes just one of
      // these words.
      if (first.index_type == "SPATIAL") {
        word = "SPATIAL ";
      } else if (first.index_type == "FULLTEXT") {
        word = "FULLTEXT ";
      } else if (first.unique) {
        word = "UNIQUE ";
      }
      // A suffix test, so "HASH" and longer type names that end in it both add USING HASH; "BTREE"
      // adds nothing.
      const bool hash = first.index_type.size() >= 4 && first.index_type.ends_with("HASH");
      info.definition = fmt::format("CREATE {}INDEX {} ON {} ({}){}", word, name_part, table_name,
                                    parts, hash ? " USING HASH" : "");
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> row_identity_columns(std::span<const IndexRow> rows,
                                              std::span<const StructureColumn> columns) {
  // Without column records nullability cannot be checked, so no index can qualify.
  if (columns.empty()) return {};
  for (auto [begin, end] : name_groups(rows, [](const IndexRow& r) -> const std::string& { return r.name; })) {
    if (!rows[begin].unique) continue;
    bool qualifies = true;
    std::vector<std::string> names;
    for (std::size_t i = begin; i < end && qualifies; ++i) {
      const IndexRow& r = rows[i];
      // A prefix or expression part does not stand for the value of a whole column, so the index
      // is passed over and the next unique one is tried.
      if (r.sub_part || !r.column) {
        qualifies = false;
        break;
      }
      auto column = std::find_if(columns.begin(), columns.end(),
                                 [&](const StructureColumn& c) { return c.name == *r.column; });
      // A unique index admits several rows with NULL in a nullable column, so its values would not
      // pick out a single row. A column absent from the list is refused as well, since nothing is
      // known about it. With a nullable email and a NOT NULL code, each under its own unique
      // index, the result is code.
      if (column == columns.end() || column->nullable) qualifies = false;
      names.push_back(*r.column);
    }
    if (qualifies) return names;
  }
  return {};
}

std::optional<std::string> column_default_sql(const std::optional<std::string>& column_default,
                                              std::string_view extra_lower, bool mariadb) {
  if (!column_default) return std::nullopt;
  if (mariadb) {
    // Defaults arrive as SQL here, so a string default spelling this word comes with its quotes,
    // differs from the bare text and is kept.
    if (*column_default == "NULL") return std::nullopt;
    return column_default;
  }
  if (contains(extra_lower, "default_generated")) {
    // Upper-cased for the prefix test alone; the text returned keeps its original case.
    // CURRENT_TIMESTAMP(6) matches by its start and comes back unchanged, whereas uuid() matches
    // nothing and becomes (uuid()).
    const std::string upper = ascii_upper(*column_default);
    for (std::string_view start : {"CURRENT_TIMESTAMP", "NOW(", "LOCALTIME", "CURRENT_DATE", "CURRENT_TIME"}) {
      if (upper.starts_with(start)) return column_default;
    }
    return fmt::format("({})", *column_default);
  }
  return mysql_dialect().string_literal(*column_default);
}

namespace {

// MariaDB's JSON is a LONGTEXT with the column check json_valid(`name`),
// named after the column: such a column holds JSON documents, so it is
// described as the JSON it was declared as (and restated so, its check kept).
void mark_json_column(std::vector<StructureColumn>& columns, std::string_view check_name,
                      std::string_view clause) {
  for (StructureColumn& column : columns) {
    // Three things must agree: the check bears the column's name, the type is exactly longtext,
    // and the clause is the bare json_valid call. A check that adds a further condition leaves the
    // column as longtext.
    if (column.name != check_name || ascii_lower(column.data_type) != "longtext") continue;
    if (clause == fmt::format("json_valid({})", mysql_dialect().quote_identifier(column.name))) {
      column.data_type = "json";
    }
  }
}

}  // namespace

StructureColumn column_info_from_row(const Row& row, bool mariadb) {
  // Lower-cased because the flags below are found by substring and servers differ in the case of
  // this cell.
  const std::string extra = ascii_lower(mysql_cell_text(row, 5).value_or(""));
  const std::string type = ascii_lower(mysql_cell_text(row, 6).value_or(""));
  // MariaDB once wrote PERSISTENT where it now writes STORED, as MySQL does.
  const bool stored = contains(extra, "stored generated") || contains(extra, "persistent generated");
  const bool generated_column = stored || contains(extra, "virtual generated");
  const bool automatic = contains(extra, "auto_increment");
  StructureColumn column;
  column.name = mysql_cell_text(row, 0).value_or("");
  // The full type with length and attributes, such as varchar(20), is what the record shows; the
  // bare DATA_TYPE in `type` serves the list lookups below.
  column.data_type = mysql_cell_text(row, 1).value_or("");
  column.nullable = mysql_cell_text(row, 2) == std::optional<std::string>("YES");
  column.default_value = column_default_sql(mysql_cell_text(row, 3), extra, mariadb);
  column.primary_key = mysql_cell_text(row, 4) == std::optional<std::string>("PRI");
  // An auto_increment column counts as generated because the server can fill it in, yet it stays
  // editable: the editable flag excludes just computed columns and the listed types.
  column.generated = generated_column || automatic;
  column.identity = automatic;
  column.editable = !generated_column && !one_of(type, kNotEditableTypes);
  column.numeric = one_of(type, kNumericTypes);
  column.comment = mysql_cell_text(row, 7);
  // The catalog reports an empty string for a column without a comment, so empty and missing are
  // made the same.
  if (column.comment && column.comment->empty()) column.comment.reset();
  // Kept so that a MODIFY COLUMN restating the column does not drop them.
  const std::string raw_extra = mysql_cell_text(row, 5).value_or("");
  // The position is found in the lower-cased copy but the text is cut from the raw cell, which
  // works because ascii_lower keeps the length. In "DEFAULT_GENERATED on update CURRENT_TIMESTAMP"
  // the match is at 18, and 10 characters later, at 28, CURRENT_TIMESTAMP begins.
  constexpr std::string_view kOnUpdate = "on update ";
  if (const std::size_t at = extra.find(kOnUpdate); at != std::string::npos) {
    column.on_update = raw_extra.substr(at + kOnUpdate.size());
  }
  const std::optional<std::string> collation = mysql_cell_text(row, 8);
  // Recorded when it differs from the table's collation, so an inherited one stays unset. Rows too
  // short to hold the table's collation leave it unset too, as there is nothing to compare with.
  if (collation && row.size() > 9 && collation != mysql_cell_text(row, 9)) column.collation = collation;
  // MySQL answers an empty expression for a plain column, MariaDB NULL.
  std::optional<std::string> expression = row.size() > 10 ? mysql_cell_text(row, 10) : std::nullopt;
  // A computed column cannot have a default, so anything read from the default cell is cleared.
  // When the fallback query supplied NULL here, the column keeps its generated flag but has no
  // expression.
  if (generated_column && expression && !expression->empty()) {
    column.generation_expression = std::move(expression);
    column.generation_stored = stored;
    column.default_value.reset();
  }
  return column;
}

std::string quoted_column_list(std::span<const Row> rows, std::size_t index) {
  std::string out;
  for (const Row& row : rows) {
    const std::optional<std::string> name = mysql_cell_text(row, index);
    // NULL cells are skipped together with their separator, so the list never has an empty item;
    // if no cell has text the result is empty.
    if (!name) continue;
    if (!out.empty()) out += ", ";
    out += bare_or_quoted(*name);
  }
  return out;
}

std::vector<ConstraintInfo> key_constraints_from_rows(std::span<const Row> rows,
                                                      std::string_view table_database) {
  std::vector<ConstraintInfo> out;
  const auto name_of = [](const Row& r) { return mysql_cell_text(r, 0).value_or(""); };
  for (auto [begin, end] : name_groups(rows, name_of)) {
    const std::span<const Row> group = rows.subspan(begin, end - begin);
    const Row& first = group.front();
    ConstraintInfo info;
    info.name = name_of(first);
    const std::optional<std::string> type = mysql_cell_text(first, 1);
    // The name outranks the type: a constraint reported as UNIQUE but named PRIMARY goes on to the
    // next branch and is described as the primary key.
    if (type == std::optional<std::string>("UNIQUE") && info.name != "PRIMARY") {
      info.kind = ConstraintKind::unique;
      info.definition = fmt::format("UNIQUE ({})", quoted_column_list(group, 2));
    } else if (type == std::optional<std::string>("PRIMARY KEY") ||
               type == std::optional<std::string>("UNIQUE")) {
      info.kind = ConstraintKind::primary_key;
      info.definition = fmt::format("PRIMARY KEY ({})", quoted_column_list(group, 2));
    } else {
      // Reached for whatever is neither primary nor unique; kKeyConstraintsQuery admits just one
      // more type, so these are foreign keys.
      info.kind = ConstraintKind::foreign_key;
      const std::string ref_schema = mysql_cell_text(first, 3).value_or("");
      const std::string ref_table = mysql_cell_text(first, 4).value_or("");
      // A target in the table's own database is written without the database name; one elsewhere
      // has to be qualified to be found.
      const std::string target = ref_schema == table_database
                                     ? bare_or_quoted(ref_table)
                                     : mysql_dialect().qualified_name(table_ref(ref_schema, ref_table));
      // Both lists are built from the same rows in the same order, so the nth local column refers
      // to the nth target column. A key on user_id to users.id that deletes by cascade reads
      // "FOREIGN KEY (user_id) REFERENCES users (id)" followed by " ON DELETE CASCADE".
      info.definition = fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quoted_column_list(group, 2),
                                    target, quoted_column_list(group, 5));
      if (auto rule = written_rule(mysql_cell_text(first, 6))) info.definition += " ON UPDATE " + *rule;
      if (auto rule = written_rule(mysql_cell_text(first, 7))) info.definition += " ON DELETE " + *rule;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ForeignKeyInfo> foreign_keys_from_rows(std::span<const Row> rows) {
  std::vector<ForeignKeyInfo> out;
  for (const Row& row : rows) {
    const std::string name = mysql_cell_text(row, 0).value_or("");
    ObjectRef source = table_ref(mysql_cell_text(row, 1).value_or(""), mysql_cell_text(row, 2).value_or(""));
    const std::optional<std::string> column = mysql_cell_text(row, 3);
    const std::optional<std::string> target_column = mysql_cell_text(row, 6);
    // A further column of the key opened by an earlier row. The source table is compared too,
    // because two tables may each have a constraint of this name. Just the last entry is looked
    // at, so the rows of a key must be adjacent.
    if (!out.empty() && out.back().name == name && out.back().source == source) {
      if (column) out.back().columns.push_back(*column);
      if (target_column) out.back().target_columns.push_back(*target_column);
      continue;
    }
    ForeignKeyInfo fk;
    fk.name = name;
    fk.source = std::move(source);
    if (column) fk.columns.push_back(*column);
    fk.target = table_ref(mysql_cell_text(row, 4).value_or(""), mysql_cell_text(row, 5).value_or(""));
    if (target_column) fk.target_columns.push_back(*target_column);
    fk.on_update = written_rule(mysql_cell_text(row, 7));
    fk.on_delete = written_rule(mysql_cell_text(row, 8));
    out.push_back(std::move(fk));
  }
  return out;
}

Result<std::vector<ForeignKeyInfo>> read_foreign_keys(Connection& connection, std::string_view filter,
                                                      std::vector<BindParam> values,
                                                      MySqlFlavour flavour) {
  if (flavour == MySqlFlavour::singlestore) return std::vector<ForeignKeyInfo>{};
  // The filter becomes part of the SQL text as it stands, so names and other data belong in
  // `values`, in the order of its placeholders. The sort puts the columns of each key next to each
  // other for foreign_keys_from_rows.
  auto rows = connection.query_rows(
      fmt::format("{}{} ORDER BY BINARY k.TABLE_SCHEMA, BINARY k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION",
                  kForeignKeysSelect, filter),
      values);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return foreign_keys_from_rows(*rows);
}

SchemaModel schema_model_from_rows(std::span<const Row> rows, std::string_view database) {
  SchemaModel model;
  for (const Row& row : rows) {
    const std::string table = mysql_cell_text(row, 0).value_or("");
    // Opens a new entry when the table name changes. The emptiness test must come first, since
    // back() on an empty vector is undefined.
    if (model.tables.empty() || model.tables.back().object.name != table) {
      SchemaTable entry;
      entry.object = table_ref(std::string(database), table);
      entry.object.kind = table_type_kind(mysql_cell_text(row, 1));
      model.tables.push_back(std::move(entry));
    }
    SchemaColumn column;
    column.name = mysql_cell_text(row, 2).value_or("");
    column.data_type = mysql_cell_text(row, 3).value_or("");
    column.nullable = mysql_cell_text(row, 4) == std::optional<std::string>("YES");
    column.primary_key = mysql_cell_text(row, 5) == std::optional<std::string>("PRI");
    model.tables.back().columns.push_back(std::move(column));
  }
  // With 2001 tables the last is dropped and the model is marked truncated. Otherwise the row
  // count decides: a result that fills the query's LIMIT cannot be told from one that was cut, so
  // exactly 40000 rows count as truncated too.
  if (model.tables.size() > kSchemaTableLimit) {
    model.tables.resize(kSchemaTableLimit);
    model.truncated = true;
  } else {
    model.truncated = rows.size() >= static_cast<std::size_t>(kSchemaColumnLimit);
  }
  return model;
}

Result<TableStructure> MySqlSession::describe_object(const ObjectRef& object) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Refers into the handle above, which must therefore stay alive until the method returns.
  Connection& c = **connection;
  // A compare's description of its tables ends at its cancel.
  const std::shared_ptr<void> listed = listed_for_cancel(c);
  auto summary = read_table_summary(c, object);
  if (!summary) return std::unexpected(std::move(summary.error()));
  const std::vector<BindParam> keys{object.database, object.name};
  const bool mariadb = flavour_ == MySqlFlavour::mariadb;

  TableStructure out;
  out.object = object;
  // The kind found in the catalog replaces the one the caller passed in.
  out.object.kind = summary->kind;
  auto columns = c.query_rows(columns_query(true), keys);
  // The error code is text, hence the formatted number. Just an unknown column leads to the second
  // query; other errors, such as a lost connection, are returned below.
  if (!columns && columns.error().code == fmt::format("{}", kErBadFieldError)) {
    columns = c.query_rows(columns_query(false), keys);
  }
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const Row& row : *columns) out.columns.push_back(column_info_from_row(row, mariadb));

  auto constraints = c.query_rows(kKeyConstraintsQuery, keys);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  out.constraints = key_constraints_from_rows(*constraints, object.database);
  // Servers without CHECK_CONSTRAINTS (or without the privilege) still
  // describe the rest.
  if (auto checks = c.query_rows(kCheckConstraintsQuery, keys)) {
    for (const Row& row : *checks) {
      const std::string clause = mysql_cell_text(row, 1).value_or("");
      // Done before the columns are used or returned, and limited to MariaDB, since MySQL has a
      // JSON type of its own.
      if (mariadb) mark_json_column(out.columns, mysql_cell_text(row, 0).value_or(""), clause);
      out.constraints.push_back(ConstraintInfo{ConstraintKind::check, mysql_cell_text(row, 0).value_or(""),
                                               fmt::format("CHECK ({})", clause)});
    }
  }

  auto index_rows = read_index_rows(c, object);
  if (!index_rows) return std::unexpected(std::move(index_rows.error()));
  // Views and other kinds keep an empty identity. The columns must already be in `out`, as their
  // nullability decides which index qualifies.
  if (summary->kind == ObjectKind::table) out.row_identity = row_identity_columns(*index_rows, out.columns);
  out.indexes = build_index_infos(*index_rows, object);
  if (auto sizes = c.query_rows(kIndexSizesQuery, keys)) {
    // Sizes are matched by index name. An index without a usable row, or a failed size query,
    // leaves size_bytes as it was and does not fail the description.
    for (IndexInfo& index : out.indexes) {
      for (const Row& row : *sizes) {
        const std::optional<std::string> name = mysql_cell_text(row, 0);
        const std::optional<std::int64_t> bytes = catalog_cell_int(row, 1);
        if (name && bytes && *name == index.name) {
          index.size_bytes = *bytes;
          break;
        }
      }
    }
  }

  auto foreign_keys = read_foreign_keys(c, "k.TABLE_SCHEMA = BINARY ? AND k.TABLE_NAME = BINARY ?", keys, flavour_);
  if (!foreign_keys) return std::unexpected(std::move(foreign_keys.error()));
  out.foreign_keys = std::move(*foreign_keys);
  // A negative estimate is dropped, because the cast to unsigned would turn -1 into
  // 18446744073709551615.
  if (summary->row_estimate && *summary->row_estimate >= 0) {
    out.row_estimate = static_cast<std::uint64_t>(*summary->row_estimate);
  }
  out.comment = summary->comment;
  out.size = summary->size;
  // Under a user's time-out (a compare's look), readied while the job's
  // cancel still reaches it.
  if (ReadTimeoutScope::current()) CV_TRY(connection->ready_for_reuse());
  return out;
}

Result<TableStructure> MySqlSession::describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) {
  // Must be a named object that lives through the call: describe_object asks
  // ReadTimeoutScope::current() near its end, and a temporary would be gone by then.
  const ReadTimeoutScope within(timeout_secs);
  return describe_object(object);
}

Result<SchemaModel> MySqlSession::schema_model(const std::optional<std::string>& database,
                                               const std::optional<std::string>&) {
  // A missing and an empty name both fall back to the session's database.
  const std::string name = database && !database->empty() ? *database : info_.database;
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rows = (*connection)->query_rows(kSchemaColumnsQuery, {name, BindParam::integer(kSchemaColumnLimit)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  SchemaModel model = schema_model_from_rows(*rows, name);
  // Filtered by the database of the source table and not by the table limit. A key may therefore
  // name a target in another database, or a table that a truncated model no longer lists, so
  // look-ups by table must allow for a miss.
  auto foreign_keys = read_foreign_keys(**connection, "k.TABLE_SCHEMA = BINARY ?", {name}, flavour_);
  if (!foreign_keys) return std::unexpected(std::move(foreign_keys.error()));
  model.foreign_keys = std::move(*foreign_keys);
  return model;
}

}  // namespace cv::mysql
