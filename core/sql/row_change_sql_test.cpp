// Grid edits as INSERT, UPDATE and DELETE statements.
#include "core/sql/row_change_sql.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

// Builds one column of the test table. `type` matters beyond the checks: its text decides the cast
// around the bound value, so "integer" shows up as `$2::integer` in PostgreSQL and as `CAST(@P1 AS
// integer)` in SQL Server.
StructureColumn change_column(std::string name, std::string type, bool nullable,
                              bool editable = true) {
  StructureColumn column;
  column.name = std::move(name);
  column.data_type = std::move(type);
  column.nullable = nullable;
  column.editable = editable;
  return column;
}

// Database and schema are both filled in because the dialects qualify a table differently:
// PostgreSQL, SQL Server and Oracle write schema and table, MySQL and SQLite write database and
// table, and PartiQL writes the table alone. Changing a name here changes the expected text of
// nearly every case below.
ObjectRef change_object(ObjectKind kind = ObjectKind::table) {
  ObjectRef object;
  object.kind = kind;
  object.database = "shop";
  object.schema = "public";
  object.name = "items";
  return object;
}

// id is the key; code is nullable; total is computed and not editable.
TableStructure items_table() {
  TableStructure table;
  // The order counts: one case below reaches `code` as `columns[2]`, and Oracle's insert of
  // defaults names the first column, `id`.
  table.columns = {change_column("id", "integer", false), change_column("name", "text", true),
                   change_column("code", "text", true),
                   change_column("total", "numeric", true, false)};
  table.row_identity = {"id"};
  return table;
}

// An empty list is a valid insert: it becomes the dialect's form for a row made of defaults, not
// an error as it is for an update.
RowChange insert_of(std::vector<ColumnValue> values) {
  return {RowChange::Insert{std::move(values)}};
}
// Key and values have the same type, so swapping the two arguments still compiles. The key goes
// first, although its values are bound after those of SET.
RowChange update_of(std::vector<ColumnValue> key, std::vector<ColumnValue> values) {
  return {RowChange::Update{std::move(key), std::move(values)}};
}
RowChange delete_of(std::vector<ColumnValue> key) { return {RowChange::Delete{std::move(key)}}; }

// Compares the whole statement text together with the bound values, since the two must agree: the
// n-th value in `params` belongs to the n-th marker in the text. A change that only reorders the
// binding would keep the SQL plausible and send values to the wrong columns.
TEST(RowChangeSql, StatementsWithBoundValues) {
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    TableStructure table;
    RowChange change;
    const char* sql;
    BoundValues params;
  };
  // Each variant is a copy of the base table with one thing altered. `code_key` relies on `code`
  // being nullable, because a NULL key value is accepted only for such a column.
  TableStructure two_part_key = items_table();
  two_part_key.row_identity = {"id", "code"};
  TableStructure code_key = items_table();
  code_key.row_identity = {"code"};
  // A value too long for its column reaches the column whole, for the
  // server to refuse rather than a cast to cut.
  TableStructure short_code = items_table();
  // Index 2 is `code`, by the column order in `items_table`. The length in "varchar(3)" is what
  // both casts must leave out for the six characters of "abcdef" to arrive uncut.
  short_code.columns[2].data_type = "varchar(3)";
  // A NULL is treated differently on the two sides of an update. In SET it still takes a marker:
  // name NULL, code "c" and key id "5" give `$1`, `$2` and `$3` with three parameters. In the key
  // it becomes `IS NULL` and takes neither marker nor parameter, as `= NULL` would match no row.
  // The WHERE terms follow the order of the key handed in, not that of the row identity, so code
  // before id binds "c" before "1".
  const Case cases[] = {
      {"postgres casts a string without its length",
       postgres_dialect(),
       short_code,
       update_of({{"id", "5"}}, {{"code", "abcdef"}}),
       "UPDATE \"public\".\"items\" SET \"code\" = $1::character varying WHERE \"id\" = $2::integer",
       {"abcdef", "5"}},
      {"sqlserver casts a string to its max form",
       sqlserver_dialect(),
       short_code,
       update_of({{"id", "5"}}, {{"code", "abcdef"}}),
       "UPDATE [public].[items] SET [code] = CAST(@P1 AS varchar(max)) WHERE [id] = CAST(@P2 AS integer)",
       {"abcdef", "5"}},
      {"insert",
       postgres_dialect(),
       items_table(),
       insert_of({{"name", "a"}, {"id", "1"}}),
       "INSERT INTO \"public\".\"items\" (\"name\", \"id\") VALUES ($1::text, "
       "$2::integer)",
       {"a", "1"}},
      {"insert of a NULL",
       postgres_dialect(),
       items_table(),
       insert_of({{"id", "2"}, {"code", std::nullopt}}),
       "INSERT INTO \"public\".\"items\" (\"id\", \"code\") VALUES ($1::integer, "
       "$2::text)",
       {"2", std::nullopt}},
      {"insert of defaults",
       postgres_dialect(),
       items_table(),
       insert_of({}),
       "INSERT INTO \"public\".\"items\" DEFAULT VALUES",
       {}},
      {"oracle insert of defaults names the first column",
       oracle_dialect(),
       items_table(),
       insert_of({}),
       "INSERT INTO \"public\".\"items\" (\"id\") VALUES (DEFAULT)",
       {}},
      {"mysql insert of defaults",
       mysql_dialect(),
       items_table(),
       insert_of({}),
       "INSERT INTO `shop`.`items` () VALUES ()",
       {}},
      {"update binds SET before the key",
       postgres_dialect(),
       items_table(),
       update_of({{"id", "5"}}, {{"name", std::nullopt}, {"code", "c"}}),
       "UPDATE \"public\".\"items\" SET \"name\" = $1::text, \"code\" = $2::text "
       "WHERE \"id\" = $3::integer",
       {std::nullopt, "c", "5"}},
      {"key in another order than the identity",
       postgres_dialect(),
       two_part_key,
       update_of({{"code", "c"}, {"id", "1"}}, {{"name", "n"}}),
       "UPDATE \"public\".\"items\" SET \"name\" = $1::text WHERE \"code\" = "
       "$2::text AND \"id\" = $3::integer",
       {"n", "c", "1"}},
      {"delete",
       sqlserver_dialect(),
       items_table(),
       delete_of({{"id", "9"}}),
       "DELETE FROM [public].[items] WHERE [id] = CAST(@P1 AS integer)",
       {"9"}},
      {"delete on a NULL unique key",
       postgres_dialect(),
       code_key,
       delete_of({{"code", std::nullopt}}),
       "DELETE FROM \"public\".\"items\" WHERE \"code\" IS NULL",
       {}},
      {"partiql insert is one item's tuple",
       dialect_for_flavor(Flavor::partiql),
       items_table(),
       insert_of({{"id", "1"}, {"name", "a"}}),
       "INSERT INTO \"items\"\nVALUE {'id': ?, 'name': ?}",
       {"1", "a"}},
      {"partiql update",
       dialect_for_flavor(Flavor::partiql),
       items_table(),
       update_of({{"id", "1"}}, {{"name", "b"}}),
       "UPDATE \"items\" SET \"name\" = ? WHERE \"id\" = ?",
       {"b", "1"}},
      {"sqlite numbered markers",
       sqlite_dialect(),
       items_table(),
       update_of({{"id", "1"}}, {{"name", "x"}}),
       "UPDATE \"shop\".\"items\" SET \"name\" = ?1 WHERE \"id\" = ?2",
       {"x", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto statement = row_change_sql(c.dialect, change_object(), c.table, c.change, false);
    // An assertion that ends the test is needed here, because the lines after it dereference the
    // result. The message of the refusal is printed in its place.
    ASSERT_TRUE(statement.has_value()) << statement.error().message;
    EXPECT_EQ(statement->sql, c.sql);
    EXPECT_EQ(statement->params, c.params);
    // The field is optional, so this also fails when no count is set. Inserts are held to one row
    // just like updates and deletes.
    EXPECT_EQ(statement->expected_rows, 1u);
  }
}

// With `inline_literals` true the values are written into the text. `number_literals` stays at its
// default of false, which is why the integer key appears as `'5'` and not as a bare 5.
TEST(RowChangeSql, LiteralsForThePreview) {
  auto update =
      row_change_sql(postgres_dialect(), change_object(), items_table(),
                     update_of({{"id", "5"}}, {{"name", std::nullopt}, {"code", "it's"}}), true);
  ASSERT_TRUE(update.has_value());
  // The NULL becomes the bare word and the quote in "it's" is doubled; left single, it would end
  // the literal early and turn the rest of the value into SQL.
  EXPECT_EQ(update->sql,
            "UPDATE \"public\".\"items\" SET \"name\" = NULL, \"code\" = 'it''s' WHERE \"id\" = "
            "'5'");
  EXPECT_TRUE(update->params.empty());

  auto insert = row_change_sql(sqlserver_dialect(), change_object(), items_table(),
                               insert_of({{"name", "é"}}), true);
  ASSERT_TRUE(insert.has_value());
  // The `N` prefix makes this a Unicode literal in SQL Server. Without it the text would pass
  // through the database's code page, which may not hold "é".
  EXPECT_EQ(insert->sql, "INSERT INTO [public].[items] ([name]) VALUES (N'é')");
}

// Several cases break two rules at once, so the message also fixes the order of the checks: first
// the key, then whether an update sets anything, then the written columns. Swapping two checks
// changes which message the user sees.
TEST(RowChangeSql, Refusals) {
  struct Case {
    const char* name;
    TableStructure table;
    RowChange change;
    const char* message;
  };
  TableStructure two_part_key = items_table();
  two_part_key.row_identity = {"id", "code"};
  const char* kKeyMismatch = "The row key does not match the table's primary key.";
  // Some inputs are shaped to get past a simpler check. The repeated key has two entries for a
  // two-column identity, so comparing counts is not enough. The column set twice has another one
  // between its two uses, so comparing neighbours would miss it. "Name" is unknown although "name"
  // exists, as the lookup respects case.
  const Case cases[] = {
      {"key one column too many", items_table(), delete_of({{"id", "1"}, {"code", "c"}}),
       kKeyMismatch},
      {"key one column too few", two_part_key, delete_of({{"id", "1"}}), kKeyMismatch},
      {"key names another column", items_table(), delete_of({{"code", "1"}}), kKeyMismatch},
      {"key repeats a column", two_part_key, delete_of({{"id", "1"}, {"id", "2"}}), kKeyMismatch},
      {"NULL in a non-nullable key", items_table(), delete_of({{"id", std::nullopt}}),
       "Key column `id` cannot be NULL."},
      {"update without values", items_table(), update_of({{"id", "1"}}, {}),
       "An update must change at least one column."},
      {"empty update with a bad key reports the key", items_table(), update_of({{"name", "1"}}, {}),
       kKeyMismatch},
      {"column set twice", items_table(),
       update_of({{"id", "1"}}, {{"name", "a"}, {"code", "b"}, {"name", "c"}}),
       "Column `name` is set twice."},
      {"column not editable", items_table(), insert_of({{"total", "3"}}),
       "Column `total` (numeric) cannot be edited in the grid."},
      {"unknown written column", items_table(), insert_of({{"Name", "3"}}),
       "Unknown column `Name`."},
      {"key checked before the written columns", items_table(),
       update_of({{"id", std::nullopt}}, {{"total", "1"}}), "Key column `id` cannot be NULL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto statement = row_change_sql(postgres_dialect(), change_object(), c.table, c.change, false);
    ASSERT_FALSE(statement.has_value());
    EXPECT_EQ(statement.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(statement.error().message, c.message);
    // A refusal comes from the checks here and not from a server, so it carries no error code.
    EXPECT_FALSE(statement.error().code.has_value());
  }
}

TEST(CheckChangeBatch, ObjectAndSize) {
  const char* kNoKey =
      "This object has no primary key or unique key, so rows cannot be edited safely.";
  const char* kSize = "Between 1 and 10000 changes can be saved at once.";
  TableStructure no_key = items_table();
  no_key.row_identity.clear();
  struct Case {
    const char* name;
    ObjectRef object;
    TableStructure table;
    std::size_t count;
    const char* message;  // nullptr: accepted
  };
  // Both limits are inclusive: 1 and 10000 pass, 0 and 10001 do not. The view is given a count of
  // 0, which is wrong as well, so getting the message about the missing key shows that the object
  // is checked before the size.
  const Case cases[] = {
      {"one", change_object(), items_table(), 1, nullptr},
      {"ten thousand", change_object(), items_table(), 10000, nullptr},
      {"none", change_object(), items_table(), 0, kSize},
      {"one too many", change_object(), items_table(), 10001, kSize},
      {"a view, before the count", change_object(ObjectKind::view), items_table(), 0, kNoKey},
      {"a table without key", change_object(), no_key, 5, kNoKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = check_change_batch(c.object, c.table, c.count);
    if (c.message == nullptr) {
      EXPECT_TRUE(ok.has_value());
    } else {
      // Must end the test on failure, since `error()` may be read only when the result holds one.
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().message, c.message);
    }
  }
}

TEST(BuildRowChangeStatements, EveryStatementExpectsOneRow) {
  const std::vector<RowChange> changes = {insert_of({}), insert_of({{"name", "n"}}),
                                          update_of({{"id", "1"}}, {{"code", std::nullopt}}),
                                          delete_of({{"id", "2"}})};
  auto statements =
      build_row_change_statements(postgres_dialect(), change_object(), items_table(), changes);
  ASSERT_TRUE(statements.has_value()) << statements.error().message;
  // The size is asserted before the statements are indexed below; a short list would otherwise be
  // read out of bounds.
  ASSERT_EQ(statements->size(), 4u);
  for (const PlannedStatement& statement : *statements) EXPECT_EQ(statement.expected_rows, 1u);
  EXPECT_EQ((*statements)[0].sql, "INSERT INTO \"public\".\"items\" DEFAULT VALUES");
  // Markers are numbered per statement: this is the third of the batch and still starts at `$1`.
  // Sharing one builder across changes would break that.
  EXPECT_EQ((*statements)[2].sql,
            "UPDATE \"public\".\"items\" SET \"code\" = $1::text WHERE \"id\" = "
            "$2::integer");
  ASSERT_EQ((*statements)[2].params.size(), 2u);
  // Setting a column to NULL sends a null parameter. Dropping it would move the key value to `$1`
  // and leave `$2` without a value.
  EXPECT_TRUE((*statements)[2].params[0].is_null());
  EXPECT_EQ((*statements)[2].params[1], ParamValue("1"));
}

TEST(BuildRowChangeStatements, FirstFailingChangeEndsTheBatch) {
  // The second and third changes are both bad, with different messages. Getting the message of the
  // second shows that the walk goes in change order and stops there; the valid delete before it is
  // not returned either.
  const std::vector<RowChange> changes = {delete_of({{"id", "1"}}), update_of({{"id", "2"}}, {}),
                                          delete_of({{"nope", "3"}})};
  auto statements =
      build_row_change_statements(postgres_dialect(), change_object(), items_table(), changes);
  ASSERT_FALSE(statements.has_value());
  EXPECT_EQ(statements.error().message, "An update must change at least one column.");

  // An empty batch is refused by the size check, not answered with an empty list.
  auto empty = build_row_change_statements(postgres_dialect(), change_object(), items_table(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Between 1 and 10000 changes can be saved at once.");
}

TEST(PreviewRowChanges, StatementsEachEndedBySemicolonAndLineFeed) {
  const std::vector<RowChange> changes = {insert_of({{"id", "1"}, {"name", "a"}}),
                                          delete_of({{"id", "2"}})};
  // Without `as_sent` each statement gets its own ";" and line feed. The preview writes integers
  // bare, 1 and 2, unlike a direct call to `row_change_sql` with its defaults.
  auto text = preview_row_changes(mysql_dialect(), change_object(), items_table(), changes);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text,
            "INSERT INTO `shop`.`items` (`id`, `name`) VALUES (1, 'a');\n"
            "DELETE FROM `shop`.`items` WHERE `id` = 2;\n");

  // The changes are the ones that just succeeded; only the object kind differs, so the preview
  // applies the same batch check as saving.
  auto on_view =
      preview_row_changes(mysql_dialect(), change_object(ObjectKind::view), items_table(), changes);
  ASSERT_FALSE(on_view.has_value());
  EXPECT_EQ(on_view.error().message,
            "This object has no primary key or unique key, so rows cannot be edited safely.");
}

// PartiQL writes no bytes: a value holding them stays a "?" in the preview,
// and the lines before its statement name what Save binds to it, as Save
// binds it; every other value is written in.
TEST(PreviewRowChanges, AValueWithoutALiteralIsListedAsSaveBindsIt) {
  TableStructure items;
  items.columns = {change_column("id", "S", false), change_column("bs", "BS", true),
                   change_column("m", "M", true), change_column("name", "S", true)};
  items.row_identity = {"id"};
  // One byte value nested inside a map is enough to keep the whole map out of the text, while the
  // map `{"a":1}` of the second change is written in as `{'a': 1}`.
  const std::string map_with_bytes = R"({"M":{"y":{"B":"AQ=="}}})";
  // `name` stands between the two values that stay placeholders. The comment lines count
  // placeholders and not columns, so `m`, third in SET, is listed as parameter 2.
  const std::vector<RowChange> changes = {
      update_of({{"id", "k"}}, {{"bs", R"(["AA==","/w=="])"}, {"name", "n"}, {"m", map_with_bytes}}),
      update_of({{"id", "j"}}, {{"m", R"({"a":1})"}})};
  const SqlDialect& partiql = dialect_for_flavor(Flavor::partiql);
  auto text = preview_row_changes(partiql, change_object(), items, changes);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text,
            "-- parameter 1: {\"BS\":[\"AA==\",\"/w==\"]}\n"
            "-- parameter 2: {\"M\":{\"y\":{\"B\":\"AQ==\"}}}\n"
            "UPDATE \"items\" SET \"bs\" = ?, \"name\" = 'n', \"m\" = ? WHERE \"id\" = 'k';\n"
            "UPDATE \"items\" SET \"m\" = {'a': 1} WHERE \"id\" = 'j';\n");
  auto saved = build_row_change_statements(partiql, change_object(), items, changes);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // Saving binds everything: three SET values and the key make four parameters, against two
  // placeholders in the preview. `m` is therefore at index 2 here although the preview calls it
  // parameter 2, counting from 1.
  ASSERT_EQ(saved->front().params.size(), 4u);
  // The bare list typed by the user gains its `BS` wrapper on binding. The map below already
  // carries its type and is bound unchanged, not wrapped a second time.
  EXPECT_EQ(saved->front().params[0], json::Value(R"({"BS":["AA==","/w=="]})"));
  EXPECT_EQ(saved->front().params[2], json::Value(map_with_bytes));
}

TEST(PreviewRowChanges, ShowsTheTextTheEngineSends) {
  const std::vector<RowChange> changes = {delete_of({{"id", "3"}}), delete_of({{"id", "4"}})};
  // The callback receives all statements in one span, without ";" or line feed, and its result is
  // the whole preview. Text can thus be placed around the batch, such as the "BEGIN" line, and
  // nothing is appended afterwards.
  auto text = preview_row_changes(mysql_dialect(), change_object(), items_table(), changes,
                                  [](std::span<const std::string> statements) {
                                    std::string sent = "BEGIN\n";
                                    for (const std::string& sql : statements) sent += sql + " IF EXISTS\n";
                                    return sent;
                                  });
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text,
            "BEGIN\n"
            "DELETE FROM `shop`.`items` WHERE `id` = 3 IF EXISTS\n"
            "DELETE FROM `shop`.`items` WHERE `id` = 4 IF EXISTS\n");
}

// A value goes in bare only if its type is numeric and its text is a plain number. For an integer
// column, "3" gives `3`, but "3 OR 1=1", "+3" and the empty text are quoted, so the value can
// never add SQL of its own to the statement.
TEST(PushValueOrLiteral, NumbersKeepTheirOwnLiteral) {
  struct Case {
    std::string_view type;
    std::string_view value;
    std::string_view literal;
  } cases[] = {
      {"integer", "3", "3"},          {"bigint unsigned", "18", "18"},
      {"NUMBER(10,2)", "-1.5", "-1.5"}, {"Nullable(Int32)", "7", "7"},
      {"double precision", "2e-3", "2e-3"},
      {"integer", "3 OR 1=1", "'3 OR 1=1'"}, {"integer", "+3", "'+3'"},
      {"integer", "", "''"},
      {"varchar", "3", "'3'"},
      // Other types are read as Save's typed parameter reads them (money has
      // no equality with a number, a bare literal compared with a reg* value
      // or a composite is read otherwise).
      {"money", "12.50", "'12.50'::money"}, {"int[]", "3", "'3'::int[]"},
      {"date", "2024-01-02", "'2024-01-02'::date"}, {"regclass", "pg_class", "'pg_class'::regclass"},
      {"bit(3)[]", "{101}", "'{101}'::varbit[]"},
      // Bare, a negative zero would lose its sign.
      {"double precision", "-0", "'-0'"}, {"float", "-0.0", "'-0.0'"}, {"real", "-0e0", "'-0e0'"},
      {"double precision", "-0.5", "-0.5"}, {"double precision", "-1e-300", "-1e-300"},
  };
  for (const Case& c : cases) {
    StatementBuilder literal(postgres_dialect(), true);
    // Off by default, so it has to be set on each new builder; the check after the loop shows the
    // quoted form without it.
    literal.number_literals = true;
    // The parameter is an optional string, to which a string view does not convert implicitly,
    // hence the explicit `std::string`.
    EXPECT_EQ(push_value_or_literal(literal, c.type, std::string(c.value)), c.literal) << c.type;
  }
  // Scripts other than the preview keep their text literals.
  StatementBuilder text(postgres_dialect(), true);
  EXPECT_EQ(push_value_or_literal(text, "integer", "3"), "'3'");
  StatementBuilder bound(postgres_dialect(), false);
  EXPECT_EQ(push_value_or_literal(bound, "integer", "3"), "$1::integer");
  EXPECT_EQ(bound.params, (BoundValues{"3"}));
}

TEST(BuildKeyCondition, BoundAndNullTerms) {
  StatementBuilder builder(postgres_dialect(), false);
  const TableStructure table = items_table();
  // The NULL term uses up no marker, so `id` gets `$1` although it comes second. The identity of
  // `items_table` is `id` alone, so `check_row_key` would refuse this key: `build_key_condition`
  // leaves that check to its caller.
  const std::vector<ColumnValue> key = {{"code", std::nullopt}, {"id", "4"}};
  auto condition = build_key_condition(builder, table.columns, key);
  ASSERT_TRUE(condition.has_value());
  EXPECT_EQ(*condition, "\"code\" IS NULL AND \"id\" = $1::integer");
  EXPECT_EQ(builder.params, (BoundValues{"4"}));
}

TEST(PushValueOrLiteral, BothModes) {
  StatementBuilder bound(postgres_dialect(), false);
  // An absent value keeps its typed marker in bound mode and adds one null parameter, so markers
  // and parameters stay equal in number.
  EXPECT_EQ(push_value_or_literal(bound, "date", std::nullopt), "$1::date");
  EXPECT_EQ(bound.params, (BoundValues{std::nullopt}));
  StatementBuilder literal(postgres_dialect(), true);
  EXPECT_EQ(push_value_or_literal(literal, "date", std::nullopt), "NULL");
  // The cast on a date does not depend on `number_literals`, which is off here; that switch
  // changes only how numeric types are written.
  EXPECT_EQ(push_value_or_literal(literal, "date", "2024-01-02"), "'2024-01-02'::date");
  EXPECT_TRUE(literal.params.empty());
}

}  // namespace
}  // namespace cv
