// Grid read statements per dialect.
#include "core/sql/grid_read.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

// Compares the statements built for several dialects with their exact SQL text and bound values,
// without a database. keyed_orders is the base fixture: unkeyed_orders drops its row identity, and
// some tests add marked columns to a copy. Table-driven tests run many cases through one loop,
// while the others check one rule at a time. Several refusal cases carry two or more faults at
// once, so the message that comes back also fixes the order of the checks.
StructureColumn read_column(std::string name, std::string type, bool nullable) {
  StructureColumn column;
  column.name = std::move(name);
  column.data_type = std::move(type);
  column.nullable = nullable;
  return column;
}

// The defaults suit the dialects that name a schema and yield "public"."orders". Tests for MySQL,
// SQLite and Cassandra pass a database and no schema, which yields names like `shop`.`orders`.
ObjectRef read_object(std::string database = "", std::optional<std::string> schema = "public") {
  ObjectRef object;
  object.kind = ObjectKind::table;
  object.database = std::move(database);
  object.schema = std::move(schema);
  object.name = "orders";
  return object;
}

// id and code form the primary key; note may be NULL.
TableStructure keyed_orders() {
  TableStructure table;
  table.columns = {read_column("id", "integer", false), read_column("code", "text", false),
                   read_column("note", "text", true)};
  // The order matters: default sorts and tie-breakers list id before code, as the expected
  // statements show.
  table.row_identity = {"id", "code"};
  return table;
}

TableStructure unkeyed_orders() {
  TableStructure table = keyed_orders();
  // The columns stay the same, so a difference from the keyed statements can come only from the
  // missing identity.
  table.row_identity.clear();
  return table;
}

TEST(BuildPageQuery, OrderAndPagingPerDialect) {
  // One row holds the whole input of a page build and the statement expected from it; the filter
  // is left out because no case here has one.
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    ObjectRef object;
    TableStructure table;
    std::optional<SortSpec> sort;
    std::uint64_t offset;
    std::uint32_t page_size;
    const char* sql;
  };
  // Each limit is the page size plus one: 100 rows at offset 200 give LIMIT 101 OFFSET 200. At
  // offset 0 PostgreSQL drops the OFFSET part, while SQL Server writes OFFSET 0 ROWS since its
  // FETCH needs it. The last case adds 1 to 4294967295 and expects 4294967296, which 32 bits
  // cannot hold.
  const Case cases[] = {
      {"two-column key orders by both, no direction", postgres_dialect(), read_object(),
       keyed_orders(), std::nullopt, 200, 100,
       "SELECT \"id\", \"code\", \"note\" FROM \"public\".\"orders\" ORDER BY \"id\", \"code\" "
       "LIMIT 101 OFFSET 200"},
      {"no key, no order", postgres_dialect(), read_object(), unkeyed_orders(), std::nullopt, 0, 50,
       "SELECT \"id\", \"code\", \"note\" FROM \"public\".\"orders\" LIMIT 51"},
      // A sort column that may hold equal values: the row identity breaks ties.
      {"sort descending", postgres_dialect(), read_object(), keyed_orders(), SortSpec{"note", true},
       0, 10,
       "SELECT \"id\", \"code\", \"note\" FROM \"public\".\"orders\" ORDER BY \"note\" DESC, "
       "\"id\", \"code\" LIMIT 11"},
      {"sort ascending on a key column", mysql_dialect(), read_object("shop", std::nullopt),
       keyed_orders(), SortSpec{"code", false}, 20, 10,
       "SELECT `id`, `code`, `note` FROM `shop`.`orders` ORDER BY `code` ASC, `id` LIMIT 11 OFFSET "
       "20"},
      {"sort with no key to break ties", postgres_dialect(), read_object(), unkeyed_orders(),
       SortSpec{"note", false}, 0, 10,
       "SELECT \"id\", \"code\", \"note\" FROM \"public\".\"orders\" ORDER BY \"note\" ASC "
       "LIMIT 11"},
      {"sql server unordered gets a neutral order", sqlserver_dialect(), read_object(),
       unkeyed_orders(), std::nullopt, 0, 10,
       "SELECT [id], [code], [note] FROM [public].[orders] ORDER BY (SELECT NULL) OFFSET 0 ROWS "
       "FETCH NEXT 11 ROWS ONLY"},
      {"sql server ordered by key", sqlserver_dialect(), read_object(), keyed_orders(),
       std::nullopt, 30, 10,
       "SELECT [id], [code], [note] FROM [public].[orders] ORDER BY [id], [code] OFFSET 30 ROWS "
       "FETCH NEXT 11 ROWS ONLY"},
      {"oracle", oracle_dialect(), read_object(), keyed_orders(), std::nullopt, 0, 10,
       "SELECT \"id\", \"code\", \"note\" FROM \"public\".\"orders\" ORDER BY \"id\", \"code\" "
       "FETCH FIRST 11 ROWS ONLY"},
      {"cassandra cannot sort by default", cql_dialect(), read_object("shop", std::nullopt),
       keyed_orders(), std::nullopt, 0, 10,
       "SELECT \"id\", \"code\", \"note\" FROM \"shop\".\"orders\" LIMIT 11"},
      {"cassandra writes a sort the user chose", cql_dialect(), read_object("shop", std::nullopt),
       keyed_orders(), SortSpec{"code", true}, 0, 10,
       "SELECT \"id\", \"code\", \"note\" FROM \"shop\".\"orders\" ORDER BY \"code\" DESC LIMIT "
       "11"},
      {"largest page size does not wrap", postgres_dialect(), read_object(), unkeyed_orders(),
       std::nullopt, 0, std::numeric_limits<std::uint32_t>::max(),
       "SELECT \"id\", \"code\", \"note\" FROM \"public\".\"orders\" LIMIT 4294967296"},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the name is needed to tell which one failed.
    SCOPED_TRACE(c.name);
    auto query =
        build_page_query(c.dialect, c.object, c.table, RowFilter{}, c.sort, c.offset, c.page_size);
    // An ASSERT and not an EXPECT, because the lines below read the value, which a failed Result
    // does not have.
    ASSERT_TRUE(query.has_value()) << query.error().message;
    EXPECT_EQ(query->sql, c.sql);
    // Limit and offset are written as numbers into the text, so a read without a filter has
    // nothing to bind.
    EXPECT_TRUE(query->params.empty());
  }
}

TEST(BuildPageQuery, FilterValuesAreBound) {
  RowFilter filter;
  // Free filter text is placed in parentheses, so that an OR inside it could not swallow the AND
  // that joins the key match after it.
  filter.filter = "note <> ''";
  filter.matches = {{"id", "3"}};
  auto query = build_page_query(sqlite_dialect(), read_object("main", std::nullopt), keyed_orders(),
                                filter, std::nullopt, 0, 5);
  ASSERT_TRUE(query.has_value()) << query.error().message;
  EXPECT_EQ(query->sql,
            "SELECT \"id\", \"code\", \"note\" FROM \"main\".\"orders\" WHERE (note <> '') AND "
            "\"id\" = ?1 ORDER BY \"id\", \"code\" LIMIT 6");
  // Only the value of the match is bound, as ?1; the literal inside the free filter text stays
  // part of the statement.
  EXPECT_EQ(query->params, (BoundValues{"3"}));
}

TEST(BuildSelectStatement, RefusalsInOrder) {
  const ObjectRef object = read_object();
  // The table has `note`, so the capital letter alone makes the sort column unknown.
  auto unknown_sort = build_select_statement(postgres_dialect(), object, keyed_orders(),
                                             RowFilter{}, SortSpec{"Note", false});
  ASSERT_FALSE(unknown_sort.has_value());
  EXPECT_EQ(unknown_sort.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(unknown_sort.error().message, "Unknown sort column `Note`.");

  RowFilter bad;
  // Both the filter and the sort column of this call are bad. The parenthesis error must win,
  // because the WHERE clause is built before the sort is checked.
  bad.filter = "(x";
  auto filter_first = build_select_statement(postgres_dialect(), object, keyed_orders(), bad,
                                             SortSpec{"missing", false});
  ASSERT_FALSE(filter_first.has_value());
  EXPECT_EQ(filter_first.error().message, "The filter has an unmatched `(`.");
}

TEST(BuildSelectStatement, OrderedFlag) {
  const ObjectRef object = read_object();
  // No sort is given, so the flag can only come from the ORDER BY made of the row identity.
  auto keyed = build_select_statement(postgres_dialect(), object, keyed_orders(), {}, {});
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->ordered);
  auto unkeyed = build_select_statement(postgres_dialect(), object, unkeyed_orders(), {}, {});
  ASSERT_TRUE(unkeyed.has_value());
  EXPECT_FALSE(unkeyed->ordered);
  // The table has a row identity, but can_sort() is false for Cassandra, so no ORDER BY is written
  // and the flag must stay false. Were it set, limit_offset would be told of an order that is not
  // there.
  auto cql = build_select_statement(cql_dialect(), object, keyed_orders(), {}, {});
  ASSERT_TRUE(cql.has_value());
  EXPECT_FALSE(cql->ordered);
}

TEST(BuildSelectList, StarForNoColumnsAndQuotedNames) {
  EXPECT_EQ(build_select_list(postgres_dialect(), {}), "*");
  const TableStructure table = keyed_orders();
  EXPECT_EQ(build_select_list(sqlserver_dialect(), table.columns), "[id], [code], [note]");

  // Neither columns nor identity: the export read falls back to the star and ends right after the
  // table name, with no WHERE, ORDER BY or limit.
  TableStructure no_columns;
  auto query = build_table_query(postgres_dialect(), read_object(), no_columns, {}, {});
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->sql, "SELECT * FROM \"public\".\"orders\"");
}

TEST(BuildSelectList, MarkedColumnReadThroughItsExpression) {
  TableStructure table = keyed_orders();
  // The mark decides and not the type name, so it has to be set by hand after read_column, which
  // leaves it at its default.
  table.columns.push_back(read_column("shape", "geometry", true));
  table.columns.back().needs_select_expression = true;
  // Unmarked columns stay plain quoted names in the same list, and the marked one keeps its name
  // through the alias.
  EXPECT_EQ(build_select_list(vertica_dialect(), table.columns),
            "\"id\", \"code\", \"note\", ST_AsText(\"shape\") AS \"shape\"");
}

// A column read through its expression is named by its declared type; the
// others keep the type the reply named, and a column the structure lacks
// stays as it came.
TEST(NameDeclaredTypes, OnlyColumnsReadThroughTextTakeTheirDeclaredType) {
  // Two marked columns of different types show that each takes its own declared type and not just
  // the first one found.
  TableStructure table = keyed_orders();
  table.columns.push_back(read_column("shape", "geometry", true));
  table.columns.back().needs_select_expression = true;
  table.columns.push_back(read_column("span", "int4range", true));
  table.columns.back().needs_select_expression = true;
  // The id column comes back as int4 while the structure declares integer. It is not marked, so
  // int4 must survive; `extra` has no declared column at all.
  std::vector<ColumnMeta> columns = {{"id", "int4", true}, {"shape", "text", false}, {"note", "text", false},
                                     {"span", "text", false}, {"extra", "text", false}};
  name_declared_types(columns, table);
  // Only the type names of shape and span differ from the input; the flag beside each type must
  // come through unchanged.
  const std::vector<ColumnMeta> named = {{"id", "int4", true}, {"shape", "geometry", false}, {"note", "text", false},
                                         {"span", "int4range", false}, {"extra", "text", false}};
  EXPECT_EQ(columns, named);
}

TEST(BuildTableQuery, WholeTableSortedWithoutPaging) {
  RowFilter filter;
  // The search value becomes %x% in the bound value and not in the SQL, so the statement has the
  // same text whatever is searched for.
  filter.conditions = {{"note", FilterOp::contains, "x"}};
  auto query = build_table_query(postgres_dialect(), read_object(), keyed_orders(), filter, {});
  ASSERT_TRUE(query.has_value());
  // The order by id and code is that of an unsorted page, but no LIMIT follows, since an export
  // reads all rows the filter keeps.
  EXPECT_EQ(query->sql,
            "SELECT \"id\", \"code\", \"note\" FROM \"public\".\"orders\" WHERE \"note\"::text "
            "ILIKE $1::text ORDER BY \"id\", \"code\"");
  EXPECT_EQ(query->params, (BoundValues{"%x%"}));
}

TEST(BuildCountQuery, WithAndWithoutFilter) {
  // The table has a row identity, yet no ORDER BY is expected: a count goes past
  // build_select_statement, where the order is made.
  auto plain = build_count_query(postgres_dialect(), read_object(), keyed_orders(), {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->sql, "SELECT count(*) FROM \"public\".\"orders\"");
  RowFilter filter;
  filter.matches = {{"code", "A-1"}};
  auto filtered =
      build_count_query(mysql_dialect(), read_object("shop", std::nullopt), keyed_orders(), filter);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->sql, "SELECT count(*) FROM `shop`.`orders` WHERE `code` = ?");
  EXPECT_EQ(filtered->params, (BoundValues{"A-1"}));
  // The count refuses bad filter text like the other reads, here because of the semicolon.
  RowFilter bad;
  bad.filter = "1;";
  EXPECT_FALSE(build_count_query(postgres_dialect(), read_object(), keyed_orders(), bad));
  // Cassandra counts a filtered table only when filtering is allowed, as its pages do.
  auto cql_plain = build_count_query(cql_dialect(), read_object("shop", std::nullopt), keyed_orders(), {});
  ASSERT_TRUE(cql_plain.has_value());
  EXPECT_EQ(cql_plain->sql, "SELECT count(*) FROM \"shop\".\"orders\"");
  // The same filter as for MySQL above, so the added ending comes from the dialect. The plain
  // count before it shows that the filter is needed for it as well.
  auto cql_filtered = build_count_query(cql_dialect(), read_object("shop", std::nullopt), keyed_orders(), filter);
  ASSERT_TRUE(cql_filtered.has_value());
  EXPECT_EQ(cql_filtered->sql, "SELECT count(*) FROM \"shop\".\"orders\" WHERE \"code\" = ? ALLOW FILTERING");
}

TEST(BuildCellQuery, OneColumnOfOneRowAskingForTwoRows) {
  // A key value without content stands for NULL. It becomes IS NULL, as an equals sign would match
  // no row, and it takes no placeholder: two key columns, one bound value.
  const std::vector<ColumnValue> key = {{"id", "1"}, {"code", std::nullopt}};
  auto query = build_cell_query(postgres_dialect(), read_object(), keyed_orders(), key, "note");
  ASSERT_TRUE(query.has_value()) << query.error().message;
  EXPECT_EQ(query->sql,
            "SELECT \"note\" FROM \"public\".\"orders\" WHERE \"id\" = $1::integer AND "
            "\"code\" IS NULL LIMIT 2");
  EXPECT_EQ(query->params, (BoundValues{"1"}));

  // The same key on SQL Server casts the bound value in its own syntax. The read has no order of
  // its own, so the neutral ORDER BY is put in to carry OFFSET and FETCH.
  auto sqlserver = build_cell_query(sqlserver_dialect(), read_object(), keyed_orders(), key, "id");
  ASSERT_TRUE(sqlserver.has_value());
  EXPECT_EQ(sqlserver->sql,
            "SELECT [id] FROM [public].[orders] WHERE [id] = CAST(@P1 AS integer) AND [code] IS "
            "NULL ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY");
}

TEST(BuildCellQuery, Refusals) {
  struct Case {
    const char* name;
    std::vector<ColumnValue> key;
    const char* column;
    const char* message;
  };
  // The first case has an unknown column and an empty key, and the column is named first. In the
  // last one the target column is fine and the key holds `ID` where the table has `id`, so the
  // refusal comes from building the WHERE clause.
  const Case cases[] = {
      {"unknown column before the key", {}, "nope", "Unknown column `nope`."},
      {"empty key", {}, "note", "A row key is required."},
      {"unknown key column", {{"ID", "1"}}, "note", "Unknown column `ID`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query =
        build_cell_query(postgres_dialect(), read_object(), keyed_orders(), c.key, c.column);
    ASSERT_FALSE(query.has_value());
    // The kind is checked beside the text, since the header promises invalid_input for every
    // failure.
    EXPECT_EQ(query.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(query.error().message, c.message);
  }
}

TEST(BuildCompareQuery, NullKeysFirstAndBinaryOrder) {
  // key_count splits the column list: the first that many columns are keys and appear in ORDER BY,
  // the rest are only selected.
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    ObjectRef object;
    std::vector<std::string> columns;
    std::size_t key_count;
    const char* sql;
  };
  // A key that may be NULL adds two terms, first the CASE that puts NULL at 0 and other values at
  // 1, then the key itself; `code` and `id` cannot be NULL and add one. With three columns and two
  // keys, `id` is read but not ordered by. The byte order differs by dialect: PostgreSQL leaves an
  // integer key bare, SQLite adds COLLATE BINARY to it too, and MySQL casts the text key to
  // BINARY.
  const Case cases[] = {
      {"postgres text key in C collation",
       postgres_dialect(),
       read_object(),
       {"code", "note"},
       1,
       "SELECT \"code\", \"note\" FROM \"public\".\"orders\" ORDER BY \"code\" COLLATE \"C\""},
      {"postgres nullable keys",
       postgres_dialect(),
       read_object(),
       {"code", "note", "id"},
       2,
       "SELECT \"code\", \"note\", \"id\" FROM \"public\".\"orders\" ORDER BY \"code\" COLLATE "
       "\"C\", CASE WHEN \"note\" IS NULL THEN 0 ELSE 1 END, \"note\" COLLATE \"C\""},
      {"postgres integer key unchanged",
       postgres_dialect(),
       read_object(),
       {"id"},
       1,
       "SELECT \"id\" FROM \"public\".\"orders\" ORDER BY \"id\""},
      {"sqlite collates every key",
       sqlite_dialect(),
       read_object("main", std::nullopt),
       {"id", "note"},
       1,
       "SELECT \"id\", \"note\" FROM \"main\".\"orders\" ORDER BY \"id\" COLLATE BINARY"},
      {"mysql",
       mysql_dialect(),
       read_object("shop", std::nullopt),
       {"note", "id"},
       1,
       "SELECT `note`, `id` FROM `shop`.`orders` ORDER BY CASE WHEN `note` IS NULL THEN 0 ELSE 1 "
       "END, CAST(`note` AS BINARY)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row identity of keyed_orders plays no part here: a compare is ordered by the chosen keys
    // alone.
    auto query =
        build_compare_query(c.dialect, c.object, keyed_orders(), c.columns, c.key_count, {});
    ASSERT_TRUE(query.has_value()) << query.error().message;
    EXPECT_EQ(query->sql, c.sql);
  }
}

// A key the engine matches is ordered by its match expression, returned
// after the columns; the other keys keep their byte order.
TEST(BuildCompareQuery, KeysMatchedByTheEngine) {
  const std::vector<std::string> columns = {"note", "id"};
  // One entry per key, in key order. The empty second entry leaves `id` ordered by its own column
  // and adds nothing to the select list.
  const std::vector<std::optional<std::string>> matches = {"HEX(WEIGHT_STRING(RTRIM(`note`)))", std::nullopt};
  // numbered_matches is left at its default, so the match counts as text and is cast to BINARY for
  // the order. The NULL test still looks at `note` itself and not at the match.
  auto query = build_compare_query(mysql_dialect(), read_object("shop", std::nullopt), keyed_orders(), columns, 2,
                                   {}, matches);
  ASSERT_TRUE(query.has_value()) << query.error().message;
  EXPECT_EQ(query->sql,
            "SELECT `note`, `id`, HEX(WEIGHT_STRING(RTRIM(`note`))) FROM `shop`.`orders` ORDER BY CASE WHEN "
            "`note` IS NULL THEN 0 ELSE 1 END, CAST(HEX(WEIGHT_STRING(RTRIM(`note`))) AS BINARY), `id`");
}

TEST(BuildCompareQuery, NullableIntegerKeyOnSqlite) {
  TableStructure table;
  // A single nullable integer that is not marked, so its name stays unqualified in ORDER BY on
  // SQLite.
  table.columns = {read_column("k", "integer", true)};
  const std::vector<std::string> columns = {"k"};
  // With neither database nor schema the table is named by "orders" alone.
  auto query =
      build_compare_query(sqlite_dialect(), read_object("", std::nullopt), table, columns, 1, {});
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->sql,
            "SELECT \"k\" FROM \"orders\" ORDER BY CASE WHEN \"k\" IS NULL THEN 0 ELSE 1 END, "
            "\"k\" COLLATE BINARY");
}

TEST(BuildCompareQuery, FilterAndRefusals) {
  RowFilter filter;
  // The value is text, but the placeholder is cast to the column's type, so ids compare as
  // numbers: as texts, 9 would come after 10.
  filter.conditions = {{"id", FilterOp::gte, "10"}};
  const std::vector<std::string> columns = {"id", "note"};
  auto filtered =
      build_compare_query(postgres_dialect(), read_object(), keyed_orders(), columns, 1, filter);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->sql,
            "SELECT \"id\", \"note\" FROM \"public\".\"orders\" WHERE \"id\" >= $1::integer "
            "ORDER BY \"id\"");
  EXPECT_EQ(filtered->params, (BoundValues{"10"}));

  // Each case carries its own filter, so a bad one can be combined with faults that are found
  // earlier.
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::size_t key_count;
    RowFilter filter;
    const char* message;
  };
  RowFilter bad;
  bad.filter = "a;";
  // The first case has all three faults and must name the unknown column; the second has two and
  // must name the missing key. The third asks for 2 keys out of 1 column, which gets the same
  // message as none. Only the fourth, with sound columns and keys, reaches the filter.
  const Case cases[] = {
      {"unknown column first", {"id", "nope"}, 0, bad, "Unknown column `nope`."},
      {"no key column", {"id"}, 0, bad, "Choose at least one key column."},
      {"more keys than columns", {"id"}, 2, {}, "Choose at least one key column."},
      {"then the filter", {"id"}, 1, bad, "The filter must be a single expression without `;`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = build_compare_query(postgres_dialect(), read_object(), keyed_orders(), c.columns,
                                     c.key_count, c.filter);
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(query.error().message, c.message);
  }
}

}  // namespace
}  // namespace cv
