// The schema comparison by cases: two small sides, the items, warnings and
// script they must give. Items are written one per line as
// "table kind name change: detail".
#include "core/schema/schema_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

// The two sides differ in database and share the schema name, so a statement aimed at the wrong
// side shows up in the scripts that write the database, such as "app_copy"."public"."t" for
// Snowflake or `app_copy`.`t` for MySQL. PostgreSQL and SQL Server scripts write just the schema
// and read the same either way. Both addresses leave their later members out, which the tests on
// other schemas treat as databases that were not told apart.
const DiffAddress kSource{"app", "public"};
const DiffAddress kTarget{"app_copy", "public"};

// The arguments follow the order name, type, nullable, default, identity, and the trailing ones
// may be left out: col("a", "int") is a nullable column without a default, col("a", "int", true,
// "0") the same with default 0. A missing default is nullopt and not an empty text, so to give a
// default the nullability must be spelt out before it.
StructureColumn col(std::string name, std::string type, bool nullable = true,
                    std::optional<std::string> default_value = std::nullopt, bool identity = false) {
  StructureColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  c.default_value = std::move(default_value);
  c.identity = identity;
  return c;
}

// A table builder; `side` decides the address its foreign keys point at.
struct T {
  // Left open to the tests, which go past the builder's methods for settings it has no call for,
  // such as held_elsewhere, inherited_checks, partition_key or the definition of a constraint
  // already added.
  DiffTable t;

  // The address falls back to the source's, so a table meant for the target must either be given
  // kTarget here or be passed through on_target. The names are copied out of the address, which
  // therefore need not outlive the call.
  T(std::string name, std::vector<StructureColumn> columns, const DiffAddress& side = kSource,
    ObjectKind kind = ObjectKind::table) {
    t.structure.object.kind = kind;
    t.structure.object.database = side.database;
    t.structure.object.schema = side.schema;
    t.structure.object.name = std::move(name);
    t.structure.columns = std::move(columns);
  }
  // Records the key twice under one name built from the table's, as an index flagged unique and
  // primary and as a constraint: T("users", ...).pk({"id"}) holds users_pkey in both lists. The
  // columns stand in the index entry alone, because the constraint's text is the bare "PRIMARY
  // KEY".
  T& pk(std::vector<std::string> columns) {
    t.structure.indexes.push_back(
        IndexInfo{t.structure.object.name + "_pkey", "", true, true, std::move(columns), {}});
    t.structure.constraints.push_back(
        {ConstraintKind::primary_key, t.structure.object.name + "_pkey", "PRIMARY KEY"});
    return *this;
  }
  // The definition is left empty, so the columns are the whole description of the index. An index
  // given no columns this way stands for an expression index nobody described, the form the cases
  // expect to be left to the user. with_index adds one together with its definition.
  T& index(std::string name, std::vector<std::string> columns, bool unique = false) {
    t.structure.indexes.push_back(IndexInfo{std::move(name), "", unique, false, std::move(columns), {}});
    return *this;
  }
  // The constraint and its index share one name, which is why the name is copied into both and not
  // moved. The case of a unique constraint whose index is called otherwise cannot be built with
  // this method and puts its constraint in by hand.
  T& unique(std::string name, std::vector<std::string> columns) {
    t.structure.constraints.push_back({ConstraintKind::unique, name, "UNIQUE"});
    return index(name, std::move(columns), true);
  }
  // The definition is the whole clause with its keyword, as in "CHECK (total >= 0)", and not the
  // bare condition. Modifiers such as NOT VALID or NO INHERIT follow inside the same text.
  T& check(std::string name, std::string definition) {
    t.structure.constraints.push_back({ConstraintKind::check, std::move(name), std::move(definition)});
    return *this;
  }
  // A primary key held only as a constraint, its columns the row identity,
  // as Snowflake describes one.
  // A unique key without an index, as Snowflake describes one.
  T& unique_key(std::string name, std::string definition) {
    // No index goes with it, so the key's columns are known from this text alone. The Snowflake
    // case passes UNIQUE (A, "b c") and expects UNIQUE ("A", "b c") back, which means the list has
    // to be read with its quoting: a name with a blank is one column.
    t.structure.constraints.push_back({ConstraintKind::unique, std::move(name), std::move(definition)});
    return *this;
  }
  // The constraint's text names no columns, so row_identity is where the key's columns stand. The
  // name SYS_PK does not reach the expected script either, which writes PRIMARY KEY ("id") inside
  // the new table without naming it.
  T& key_constraint(std::vector<std::string> columns) {
    t.structure.constraints.push_back({ConstraintKind::primary_key, "SYS_PK", "PRIMARY KEY"});
    t.structure.row_identity = std::move(columns);
    return *this;
  }
  // A key takes an entry in two lists: the constraint carries its name, the ForeignKeyInfo its
  // columns, target and action. The target's address falls back to the source's whatever side the
  // table was built for, so a table made with kTarget must pass kTarget here as well, as the case
  // of the three dropped tables does.
  T& fk(std::string name, std::vector<std::string> columns, std::string target,
        std::vector<std::string> target_columns, std::optional<std::string> on_delete = std::nullopt,
        const DiffAddress& at = kSource) {
    // The name is copied here and moved into the key two statements later, so the order counts: a
    // string that was moved from holds no value one can rely on.
    t.structure.constraints.push_back({ConstraintKind::foreign_key, name, "FOREIGN KEY"});
    ForeignKeyInfo f;
    f.name = std::move(name);
    f.source = t.structure.object;
    f.columns = std::move(columns);
    f.target.database = at.database;
    f.target.schema = at.schema;
    f.target.name = std::move(target);
    f.target_columns = std::move(target_columns);
    f.on_delete = std::move(on_delete);
    t.structure.foreign_keys.push_back(std::move(f));
    return *this;
  }
  // Replaces the roles as a whole. They are a Cassandra table's key; the indexes and constraints
  // of the other engines' tables are not touched.
  T& keys(std::vector<KeyRole> roles) {
    t.key_roles = std::move(roles);
    return *this;
  }
  // Lets a chain that ends in a T& stand directly in a list of DiffTable. It hands out a copy, so
  // one constant such as kUsers can serve many cases on both sides without one case changing the
  // next.
  operator DiffTable() const { return t; }
};

// The same table as the target side reports it.
T on_target(T table) {
  // The table came by value, so the caller's stays a source table and one constant can stand on
  // both sides, as in {kUsers} against {on_target(kUsers)}. Changing the database is enough
  // because the two addresses share the schema name. Partitions, parents and children elsewhere
  // keep the address they were given, so for the target those are built with kTarget from the
  // start.
  table.t.structure.object.database = kTarget.database;
  for (ForeignKeyInfo& f : table.t.structure.foreign_keys) {
    // A reference within the source's database follows the table: app.public.users becomes
    // app_copy.public.users. Otherwise a table of app_copy would point back into app. A key that
    // already points at another database is left alone.
    if (f.target.database == kSource.database) f.target.database = kTarget.database;
  }
  return table;
}

// Writes one line per item in the order of the list, and nothing for an empty list. An item
// without detail still gets its colon and blank, so the expected texts of dropped tables read
// "removed: " with the blank before the line break.
std::string items_text(const std::vector<SchemaDiffItem>& items) {
  std::string out;
  for (const SchemaDiffItem& i : items) {
    out += fmt::format("{} {} {} {}: {}\n", i.table, i.kind, i.name, diff_change_name(i.change),
                       i.detail);
  }
  return out;
}

// The cases fill this by position: name, source tables, target tables, items, warnings, script,
// engine. The engine comes last and falls back to PostgreSQL, so a case that names none is a
// PostgreSQL case.
struct Case {
  const char* name;
  std::vector<DiffTable> source;
  std::vector<DiffTable> target;
  std::string items;
  std::vector<std::string> warnings;
  std::string sql;
  Flavor flavor = Flavor::postgres;
};

// The items, the warnings and the script are compared whole, so their order and the blank lines
// between statements count as much as their words. The function returns void because ASSERT_TRUE
// leaves it by a plain return: a comparison that fails outright ends the remaining cases of this
// call, while a wrong text lets the next case run.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Puts the case's name on a failure reported inside this turn of the loop, which is otherwise
    // the one line shared by a whole table of cases.
    SCOPED_TRACE(c.name);
    // The source goes before the target in both the tables and the addresses. The script turns the
    // target into the source, so swapping them would turn added into removed. The dialect follows
    // the case's engine.
    auto diff = compare_schema_models(dialect_for_flavor(c.flavor), c.source, c.target, kSource,
                                      kTarget);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(items_text(diff->items), c.items);
    EXPECT_EQ(warning_texts(*diff), c.warnings);
    EXPECT_EQ(diff->sql, c.sql);
  }
}

// Built while the program starts, from kSource as its default address. Within one translation unit
// such constants are initialised in the order they stand in, so this has to stay below kSource and
// kTarget.
const T kUsers = T("users", {col("id", "integer", false), col("email", "text")}).pk({"id"});

// Tables are matched by exact name; columns by name, in a comparable form
// of their type and default.
TEST(CompareSchemaModels, TablesAndColumns) {
  // A script is its statements, each closed by a semicolon, with a blank line between two of them,
  // and drops come before creations. For types, "character  varying(20)" and "CHARACTER
  // VARYING(20)" both fold to "character varying(20)" and agree, whereas "varchar( 20 )" keeps
  // blanks the other side does not have and counts as a change. A retyped column loses its old
  // default first because PostgreSQL must convert a default along with the type, and 'x'::text
  // cannot become an integer. The new table's foreign key comes after its index, in a statement of
  // its own.
  run({
      {"identical sides give nothing", {kUsers}, {on_target(kUsers)}, "", {}, ""},
      {"names differing in case are two tables",
       {T("Orders", {col("id", "int")})},
       {on_target(T("orders", {col("id", "int")}))},
       "Orders table Orders added: 1 column\norders table orders removed: \n",
       {},
       "DROP TABLE \"public\".\"orders\";\n\nCREATE TABLE \"public\".\"Orders\" (\n  \"id\" int\n);\n"},
      {"letter case and runs of blanks do not count, blanks inside a word do",
       {T("t", {col("a", "int"), col("b", "character  varying(20)"), col("c", "varchar(20)")})},
       {on_target(T("t", {col("a", "INT"), col("b", "CHARACTER VARYING(20)"),
                          col("c", "varchar( 20 )")}))},
       "t column c changed: type varchar( 20 ) → varchar(20)\n",
       {},
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"c\" TYPE varchar(20);\n"},
      {"an identity column's default is not compared",
       {T("t", {col("id", "bigint", false, std::nullopt, true)})},
       {on_target(T("t", {col("id", "bigint", false, "nextval('t_id_seq'::regclass)", true)}))},
       "",
       {},
       ""},
      {"only the nullability differs",
       {T("t", {col("a", "int", false), col("b", "int", true)})},
       {on_target(T("t", {col("a", "int", true), col("b", "int", false)}))},
       "t column a changed: not null\nt column b changed: nullable\n",
       {},
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"a\" SET NOT NULL;\n\n"
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"b\" DROP NOT NULL;\n"},
      {"a default only the target has is dropped",
       {T("t", {col("a", "int")})},
       {on_target(T("t", {col("a", "int", true, "0")}))},
       "t column a changed: default 0 → none\n",
       {},
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"a\" DROP DEFAULT;\n"},
      {"every change of one column in one item",
       {T("t", {col("a", "bigint", false, "7")})},
       {on_target(T("t", {col("a", "int", true)}))},
       "t column a changed: type int → bigint, not null, default none → 7\n",
       {},
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"a\" TYPE bigint USING \"a\"::bigint,\n"
       "  ALTER COLUMN \"a\" SET NOT NULL,\n  ALTER COLUMN \"a\" SET DEFAULT 7;\n"},
      {"a retyped column's old default goes before its type, then the new one comes",
       {T("t", {col("a", "integer", true, "0")})},
       {on_target(T("t", {col("a", "text", true, "'x'::text")}))},
       "t column a changed: type text → integer, default 'x'::text → 0\n",
       {},
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"a\" DROP DEFAULT,\n"
       "  ALTER COLUMN \"a\" TYPE integer USING \"a\"::integer,\n  ALTER COLUMN \"a\" SET DEFAULT 0;\n"},
      {"a renamed column reads as one removed and one added",
       {T("t", {col("id", "int"), col("full_name", "text")})},
       {on_target(T("t", {col("id", "int"), col("name", "text")}))},
       "t column full_name added: text\nt column name removed: text\n",
       {},
       "ALTER TABLE \"public\".\"t\" DROP COLUMN \"name\";\n\n"
       "ALTER TABLE \"public\".\"t\" ADD COLUMN \"full_name\" text;\n"},
      {"a new table carries its key, checks, keys and indexes",
       {kUsers,
        T("orders", {col("id", "integer", false, std::nullopt, true), col("user_id", "integer"),
                     col("total", "numeric(10,2)", false, "0")})
            .pk({"id"})
            .fk("orders_user", {"user_id"}, "users", {"id"}, "CASCADE")
            .check("orders_total", "CHECK (total >= 0)")
            .index("orders_by_user", {"user_id"})},
       {on_target(kUsers)},
       "orders table orders added: 3 columns\n",
       {},
       "CREATE TABLE \"public\".\"orders\" (\n  \"id\" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL,\n"
       "  \"user_id\" integer,\n  \"total\" numeric(10,2) DEFAULT 0 NOT NULL,\n  CONSTRAINT \"orders_pkey\" PRIMARY KEY (\"id\")\n);\n\n"
       "ALTER TABLE \"public\".\"orders\" ADD CONSTRAINT \"orders_total\" CHECK ((total >= 0));\n\n"
       "CREATE INDEX \"orders_by_user\" ON \"public\".\"orders\" (\"user_id\");\n\n"
       "ALTER TABLE \"public\".\"orders\" ADD CONSTRAINT \"orders_user\" FOREIGN KEY (\"user_id\") "
       "REFERENCES \"public\".\"users\" (\"id\") ON DELETE CASCADE;\n"},
      {"views are named, not compared",
       {kUsers, T("active_users", {col("id", "integer")}, kSource, ObjectKind::view)},
       {on_target(kUsers)},
       "",
       {"Views are not compared (source: active_users; target: none): compare and change them manually."},
       ""},
  });
}

// An integer NOT NULL column that numbers itself, as ALWAYS or BY DEFAULT. Start and step are 1
// unless given, so identity("id", true, 100, 5) counts 100, 105, 110. Passing nullopt for them
// means that the side does not report its numbering, which is another thing than numbering from 1.
StructureColumn identity(std::string name, bool always, std::optional<std::int64_t> start = 1,
                         std::optional<std::int64_t> increment = 1) {
  StructureColumn c = col(std::move(name), "integer", false, std::nullopt, true);
  c.identity_always = always;
  c.identity_start = start;
  c.identity_increment = increment;
  return c;
}

// Adds bounds and cycling to a column made by identity(), which leaves those members as they come.
// For an integer column PostgreSQL's own bounds are 1 to 2147483647 counting up and -2147483648 to
// -1 counting down; the case that passes exactly these expects no bounds in the item's text.
StructureColumn bounded(StructureColumn c, std::int64_t min, std::int64_t max, bool cycle) {
  c.identity_min = min;
  c.identity_max = max;
  c.identity_cycle = cycle;
  return c;
}

// The expression is kept in its own member and default_value stays empty, so a computation cannot
// be mistaken for a default. The stored flag tells STORED or PERSISTED columns from those worked
// out when read. The column is nullable, which is why the expected statements carry no NOT NULL.
StructureColumn computed(std::string name, std::string type, std::string expression, bool stored) {
  StructureColumn c = col(std::move(name), std::move(type));
  c.generated = true;
  c.generation_expression = std::move(expression);
  c.generation_stored = stored;
  return c;
}

// An index with the definition its engine reports.
T with_index(T table, std::string name, std::vector<std::string> columns, bool unique,
             std::string definition) {
  // Takes and returns the table by value, so calls can be nested to give one table several
  // indexes. The unique flag and the definition are two separate statements of the same fact and
  // have to agree: true goes with a text that says CREATE UNIQUE INDEX. The columns may be empty
  // for an index over an expression.
  table.t.structure.indexes.push_back(
      IndexInfo{std::move(name), std::move(definition), unique, false, std::move(columns), {}});
  return table;
}

// A column drawing from a sequence of its side's schema.
// `written` is the sequence as the default's text names it (its name alone
// when empty).
StructureColumn drawing(std::string name, std::string type, std::string sequence, bool owned,
                        std::string schema = "public", std::string written = "", bool used_elsewhere = false) {
  // The default is written as the server shows it: drawing("id", "integer", "t_id_seq", true)
  // gives nextval('t_id_seq'::regclass), and passing "public.t_id_seq" as the written form puts
  // that inside the quotes instead. The sequence's name is read here and moved in the next
  // statement, so the two cannot change places.
  StructureColumn c = col(std::move(name), std::move(type), false,
                          fmt::format("nextval('{}'::regclass)", written.empty() ? sequence : written));
  // Beside the default's text, the column says which sequence is meant: its schema and name,
  // whether the column owns it and whether something else uses it too. With this,
  // nextval('t_id_seq'::regclass) and nextval('public.t_id_seq'::regclass) can be told to draw
  // from the same sequence, which their texts alone do not show.
  c.default_sequence =
      StructureColumn::DefaultSequence{std::move(schema), std::move(sequence), owned, used_elsewhere};
  return c;
}

// PostgreSQL identity is compared whole: whether the column numbers
// itself, how, and from where by which step; the statements run where the
// server takes them (identity off before the nullability changes, on once
// the default is gone).
TEST(CompareSchemaModels, IdentityColumns) {
  // The common head of the statements expected on column id of table t. It ends in a blank, so the
  // cases append the action directly.
  const std::string t = "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"id\" ";
  // The rows a target table keeps may hold the numbers an identity given to
  // it starts from: it goes on past them.
  const auto past = [](const char* furthest, const char* beyond, int start) {
    // For past("max", ">=", 100) this reads setval(..., max("id")) ... HAVING max("id") >= 100.
    // Without GROUP BY the whole table is one group. If it is empty, max is NULL, HAVING does not
    // hold and setval is not run; a greatest id of 40 fails the test too, and the numbering begins
    // at 100. A greatest id of 250 sets the sequence there, and with step 5 the next number is
    // 255. A column counting down takes min and <= instead.
    return fmt::format("SELECT setval(pg_get_serial_sequence('\"public\".\"t\"', 'id'), {0}(\"id\")) FROM "
                       "\"public\".\"t\" HAVING {0}(\"id\") {1} {2};\n",
                       furthest, beyond, start);
  };
  // The order of statements follows PostgreSQL's rules. It refuses an identity on a column that
  // has a default or may be NULL, so DROP DEFAULT and SET NOT NULL come before ADD GENERATED, and
  // it refuses DROP NOT NULL on an identity column, so DROP IDENTITY comes first there. A sequence
  // cannot be dropped while a default draws from it, hence OWNED BY NONE, DROP DEFAULT, then DROP
  // SEQUENCE. Where rows may exist, setval closes the change; a table the script has just made
  // gets none.
  run({
      {"a serial column becomes an identity column once its default is gone",
       {T("t", {identity("id", false)})},
       {on_target(T("t", {col("id", "integer", false, "nextval('t_id_seq'::regclass)")}))},
       "t column id changed: identity none → BY DEFAULT, default nextval('t_id_seq'::regclass) → none\n",
       {},
       t + "DROP DEFAULT;\n\n" + t + "ADD GENERATED BY DEFAULT AS IDENTITY;\n\n" + past("max", ">=", 1)},
      // Before the identity is made, which would otherwise give its own
      // sequence another name (t_id_seq1).
      {"the sequence a serial column owned goes before the identity replaces it",
       {T("t", {identity("id", false)})},
       {on_target(T("t", {drawing("id", "integer", "t_id_seq", true)}))},
       "t column id changed: identity none → BY DEFAULT, default nextval('t_id_seq'::regclass) → none\n"
       "t_id_seq sequence t_id_seq removed: \n",
       {},
       "ALTER SEQUENCE \"public\".\"t_id_seq\" OWNED BY NONE;\n\n" + t +
           "DROP DEFAULT;\n\nDROP SEQUENCE \"public\".\"t_id_seq\";\n\n" + t +
           "ADD GENERATED BY DEFAULT AS IDENTITY;\n\n" + past("max", ">=", 1)},
      {"an owned sequence something else still uses is kept",
       {T("t", {identity("id", false)})},
       {on_target(T("t", {drawing("id", "integer", "t_id_seq", true, "public", "", true)}))},
       "t column id changed: identity none → BY DEFAULT, default nextval('t_id_seq'::regclass) → none\n",
       {"t: sequence \"public\".\"t_id_seq\" of column id is still used elsewhere in the target, so it is "
        "kept; drop it manually once nothing uses it."},
       "ALTER SEQUENCE \"public\".\"t_id_seq\" OWNED BY NONE;\n\n" + t + "DROP DEFAULT;\n\n" + t +
           "ADD GENERATED BY DEFAULT AS IDENTITY;\n\n" + past("max", ">=", 1)},
      // With the objects unread, only a sequence a column owns is known to
      // be that column's alone: one it merely draws from may be one the
      // source keeps.
      {"a serial column's dropped default takes its sequence along; a sequence merely drawn from stays",
       {T("t", {col("id", "integer", false), col("n", "integer", false)})},
       {on_target(T("t", {drawing("id", "integer", "t_id_seq", true), drawing("n", "integer", "shared", false)}))},
       "t column id changed: default nextval('t_id_seq'::regclass) → none\n"
       "t column n changed: default nextval('shared'::regclass) → none\n"
       "t_id_seq sequence t_id_seq removed: \n",
       {},
       "ALTER SEQUENCE \"public\".\"t_id_seq\" OWNED BY NONE;\n\n" + t + "DROP DEFAULT;\n\n"
           "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"n\" DROP DEFAULT;\n\nDROP SEQUENCE \"public\".\"t_id_seq\";\n"},
      {"a plain nullable column becomes an ALWAYS identity column with its numbering",
       {T("t", {identity("id", true, 100, 5)})},
       {on_target(T("t", {col("id", "integer")}))},
       "t column id changed: identity none → ALWAYS, not null\n",
       {},
       t + "SET NOT NULL;\n\n" + t + "ADD GENERATED ALWAYS AS IDENTITY (START WITH 100 INCREMENT BY 5);\n\n" +
           past("max", ">=", 100)},
      {"a column counting down goes on below the rows' least number",
       {T("t", {identity("id", false, -10, -1)})},
       {on_target(T("t", {col("id", "integer", false)}))},
       "t column id changed: identity none → BY DEFAULT\n",
       {},
       t + "ADD GENERATED BY DEFAULT AS IDENTITY (START WITH -10 INCREMENT BY -1);\n\n" + past("min", "<=", -10)},
      {"an identity column added to a table with rows restarts at the source's start, past the rows' numbers",
       {T("t", {col("n", "integer"), identity("id", false, 100, 5)})},
       {on_target(T("t", {col("n", "integer")}))},
       "t column id added: integer\n",
       {},
       "ALTER TABLE \"public\".\"t\" ADD COLUMN \"id\" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL;\n\n" + t +
           "SET INCREMENT BY 5 SET MINVALUE 1 SET MAXVALUE 2147483647 SET NO CYCLE SET START WITH 100 RESTART;\n\n" + past("max", ">=", 100)},
      {"identity is dropped before the column may hold NULL",
       {T("t", {col("id", "integer")})},
       {on_target(T("t", {identity("id", true)}))},
       "t column id changed: identity ALWAYS → none, nullable\n",
       {},
       t + "DROP IDENTITY;\n\n" + t + "DROP NOT NULL;\n"},
      {"another start and step",
       {T("t", {identity("id", false, 100, 5)})},
       {on_target(T("t", {identity("id", false)}))},
       "t column id changed: identity START WITH 1 INCREMENT BY 1 → START WITH 100 INCREMENT BY 5\n",
       {},
       t + "SET INCREMENT BY 5 SET MINVALUE 1 SET MAXVALUE 2147483647 SET NO CYCLE SET START WITH 100 RESTART;\n\n" + past("max", ">=", 100)},
      {"another kind and step in one item",
       {T("t", {identity("id", true, 1, 2)})},
       {on_target(T("t", {identity("id", false)}))},
       "t column id changed: identity BY DEFAULT → ALWAYS, identity START WITH 1 INCREMENT BY 1 → START WITH 1 "
       "INCREMENT BY 2\n",
       {},
       t + "SET GENERATED ALWAYS;\n\n" + t +
           "SET INCREMENT BY 2 SET MINVALUE 1 SET MAXVALUE 2147483647 SET NO CYCLE SET START WITH 1 RESTART;\n\n" +
           past("max", ">=", 1)},
      {"bounds and cycling are compared and set",
       {T("t", {bounded(identity("id", true, 100, 5), 50, 100000, true)})},
       {on_target(T("t", {identity("id", true)}))},
       "t column id changed: identity START WITH 1 INCREMENT BY 1 → START WITH 100 INCREMENT BY 5 MINVALUE 50 "
       "MAXVALUE 100000 CYCLE\n",
       {},
       // A row past the bound leaves the numbering at it.
       t + "SET INCREMENT BY 5 SET MINVALUE 50 SET MAXVALUE 100000 SET CYCLE SET START WITH 100 RESTART;\n\n" +
           "SELECT setval(pg_get_serial_sequence('\"public\".\"t\"', 'id'), least(max(\"id\"), 100000)) FROM "
           "\"public\".\"t\" HAVING max(\"id\") >= 100;\n"},
      {"the usual bounds of a column counting down are not written",
       {T("t", {bounded(identity("id", false, -1, -1), -2147483648, -1, false)})},
       {on_target(T("t", {bounded(identity("id", false), 1, 2147483647, false)}))},
       "t column id changed: identity START WITH 1 INCREMENT BY 1 → START WITH -1 INCREMENT BY -1\n",
       {},
       t + "SET INCREMENT BY -1 SET MINVALUE -2147483648 SET MAXVALUE -1 SET NO CYCLE SET START WITH -1 RESTART;\n\n" +
           past("min", "<=", -1)},
      {"a numbering a side does not report is not compared",
       {T("t", {identity("id", false, 100, 5)})},
       {on_target(T("t", {identity("id", false, std::nullopt, std::nullopt)}))},
       "",
       {},
       ""},
      {"a new table numbers from the source's start by its step",
       {T("t", {identity("id", false, 100, 5)}).pk({"id"})},
       {},
       "t table t added: 1 column\n",
       {},
       "CREATE TABLE \"public\".\"t\" (\n  \"id\" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL,\n"
       "  CONSTRAINT \"t_pkey\" PRIMARY KEY (\"id\")\n);\n\n" + t + "SET INCREMENT BY 5 SET MINVALUE 1 SET MAXVALUE 2147483647 SET NO CYCLE SET START WITH 100 RESTART;\n"},
  });
}

// A computed column is made in its own form, never as a default or a plain
// column; one computed otherwise on the other side is left to the user.
TEST(CompareSchemaModels, ComputedColumns) {
  // The expression already brings its own parentheses and the statement adds a pair, hence ((a *
  // 2)). "(A  * 2)" agrees with "(a * 2)" because letter case and runs of blanks outside quotes do
  // not count. Where one side computes and the other does not, the difference is still listed as
  // an item, the script stays empty and a warning hands the column to the user.
  run({
      {"a new PostgreSQL table with a stored computed column",
       {T("m", {col("a", "integer"), computed("b", "integer", "(a * 2)", true)})},
       {},
       "m table m added: 2 columns\n",
       {},
       "CREATE TABLE \"public\".\"m\" (\n  \"a\" integer,\n"
       "  \"b\" integer GENERATED ALWAYS AS ((a * 2)) STORED\n);\n"},
      {"a computed column added",
       {T("m", {col("a", "integer"), computed("b", "integer", "(a * 2)", true)})},
       {on_target(T("m", {col("a", "integer")}))},
       "m column b added: integer\n",
       {},
       "ALTER TABLE \"public\".\"m\" ADD COLUMN \"b\" integer GENERATED ALWAYS AS ((a * 2)) STORED;\n"},
      {"the same computation compares equal",
       {T("m", {col("a", "integer"), computed("b", "integer", "(a * 2)", true)})},
       {on_target(T("m", {col("a", "integer"), computed("b", "integer", "(A  * 2)", true)}))},
       "",
       {},
       ""},
      {"a plain column where the source computes one",
       {T("m", {col("a", "integer"), computed("b", "integer", "(a * 2)", true)})},
       {on_target(T("m", {col("a", "integer"), col("b", "integer")}))},
       "m column b changed: computed none → (a * 2) stored\n",
       {"m: column b is computed differently on the two sides; change it manually."},
       ""},
  });
  // SQL Server takes no type for a computed column, so [total] is followed directly by AS and the
  // expression, with no parentheses added to those it has. A persisted column gets PERSISTED in
  // the statement. One that is not stored is shown in its item by the bare expression, where the
  // PostgreSQL item ends in "stored".
  run({
      {"a SQL Server computed column against a plain one",
       {T("o", {col("price", "money"), computed("total", "money", "([price]*(2))", false)})},
       {on_target(T("o", {col("price", "money"), col("total", "money")}))},
       "o column total changed: computed none → ([price]*(2))\n",
       {"o: column total is computed differently on the two sides; change it manually."},
       "",
       Flavor::sqlserver},
      {"a new SQL Server table with a persisted computed column",
       {T("o", {col("price", "money"), computed("total", "money", "([price]*(2))", true)})},
       {},
       "o table o added: 2 columns\n",
       {},
       "CREATE TABLE [public].[o] (\n  [price] money,\n  [total] AS ([price]*(2)) PERSISTED\n);\n",
       Flavor::sqlserver},
  });
}

// An index is made, compared and shown as its definition gives it whenever
// the plain index of its columns would be another index: a predicate,
// descending keys, included columns, another method.
TEST(CompareSchemaModels, IndexDefinitions) {
  // A table without a key. The cases hang their indexes on copies of it, so two sides made from it
  // differ in the index and in nothing else.
  const T users = T("users", {col("id", "integer", false), col("email", "text"), col("deleted_at", "timestamp")});
  // The text as the server reports it, with unquoted names and the schema before the table. The
  // expected statements put the quoted names in place of the head and keep what follows from USING
  // on word for word.
  const std::string partial =
      "CREATE UNIQUE INDEX users_email_live ON public.users USING btree (email) WHERE (deleted_at IS NULL)";
  // A definition that says no more than the columns, such as USING btree (email), is shown as
  // "(email)" and created in the short form. One that says more, such as (email DESC), USING hash
  // or a WHERE clause, is shown and created with its full text. A changed index is dropped before
  // it is made again because both carry the same name.
  run({
      {"a partial unique index keeps its predicate",
       {with_index(users, "users_email_live", {"email"}, true, partial)},
       {on_target(users)},
       "users index users_email_live added: UNIQUE USING btree (email) WHERE (deleted_at IS NULL)\n",
       {},
       "CREATE UNIQUE INDEX \"users_email_live\" ON \"public\".\"users\" USING btree (email) WHERE "
       "(deleted_at IS NULL);\n"},
      {"a full unique index of the same columns differs from the partial one",
       {with_index(users, "users_email_live", {"email"}, true, partial)},
       {on_target(with_index(users, "users_email_live", {"email"}, true,
                             "CREATE UNIQUE INDEX users_email_live ON public.users USING btree (email)"))},
       "users index users_email_live changed: UNIQUE USING btree (email) WHERE (deleted_at IS NULL)\n",
       {},
       "DROP INDEX \"public\".\"users_email_live\";\n\n"
       "CREATE UNIQUE INDEX \"users_email_live\" ON \"public\".\"users\" USING btree (email) WHERE "
       "(deleted_at IS NULL);\n"},
      {"descending keys and another method",
       {with_index(with_index(users, "by_email", {"email"}, false,
                              "CREATE INDEX by_email ON public.users USING btree (email DESC)"),
                   "by_id", {"id"}, false, "CREATE INDEX by_id ON public.users USING hash (id)")},
       {on_target(with_index(users, "by_email", {"email"}, false,
                             "CREATE INDEX by_email ON public.users USING btree (email)"))},
       "users index by_email changed: USING btree (email DESC)\nusers index by_id added: USING hash (id)\n",
       {},
       "DROP INDEX \"public\".\"by_email\";\n\n"
       "CREATE INDEX \"by_email\" ON \"public\".\"users\" USING btree (email DESC);\n\n"
       "CREATE INDEX \"by_id\" ON \"public\".\"users\" USING hash (id);\n"},
      {"a plain index is made by the index change",
       {with_index(users, "by_email", {"email"}, false,
                   "CREATE INDEX by_email ON public.users USING btree (email)")},
       {on_target(users)},
       "users index by_email added: (email)\n",
       {},
       "CREATE INDEX \"by_email\" ON \"public\".\"users\" (\"email\");\n"},
  });
  // The SQL Server table for the filtered index: b has to exist because the index includes it.
  const T orders = T("orders", {col("a", "int"), col("b", "int")});
  // Both sides have a unique index ix_a over column a, so the flags and columns agree and just the
  // definition tells them apart: DESC, INCLUDE (b) and the filter. The item's detail therefore
  // still reads "(a)". In the script the names in [public].orders come back quoted as
  // [public].[orders], and SQL Server's DROP INDEX has to name the table too.
  run({
      {"a SQL Server filtered index with an included column",
       {with_index(orders, "ix_a", {"a"}, true,
                   "CREATE UNIQUE NONCLUSTERED INDEX ix_a ON [public].orders (a DESC) INCLUDE (b) WHERE ([a]>(0))")},
       {on_target(with_index(orders, "ix_a", {"a"}, true, "CREATE UNIQUE NONCLUSTERED INDEX ix_a ON [public].orders (a)"))},
       "orders index ix_a changed: (a)\n",
       {},
       "DROP INDEX [ix_a] ON [public].[orders];\n\n"
       "CREATE UNIQUE NONCLUSTERED INDEX [ix_a] ON [public].[orders] (a DESC) INCLUDE (b) WHERE ([a]>(0));\n",
       Flavor::sqlserver},
  });
}

// The key is the text that follows PARTITION BY, such as "LIST (a)". The list may be empty, which
// gives a partitioned table that has no partition yet. The columns a partition holds are not part
// of this and come from holding().
T partitioned(T table, std::string key, std::vector<TableStructure::Partition> partitions) {
  table.t.structure.partition_key = std::move(key);
  table.t.structure.partitions = std::move(partitions);
  return table;
}

// The side is the address of the partition itself, which may live in another schema than its
// table: DiffAddress{kSource.database, "other"} puts m1 into other. on_target does not rewrite it,
// so a target's partition needs kTarget here. The bound is the text after the parent's name, "FOR
// VALUES IN (1)" or "DEFAULT". The flag says that the partition is divided again; its own
// partitions are given apart from this.
TableStructure::Partition partition(std::string name, std::string bound, const DiffAddress& side = kSource,
                                    bool partitioned = false) {
  return {ObjectRef{ObjectKind::table, side.database, side.schema, std::move(name), std::nullopt}, std::move(bound),
          partitioned};
}

// Adds the parents in the order given, at the address of the side passed. on_target leaves this
// list alone, so a target table has to name kTarget here although the table itself goes through
// on_target. A parent in another schema cannot be written this way, and the lineage test adds its
// own by hand.
T inheriting(T table, std::vector<std::string> parents, const DiffAddress& side = kSource) {
  for (std::string& p : parents) {
    table.t.structure.inherits.push_back(ObjectRef{ObjectKind::table, side.database, side.schema, std::move(p), std::nullopt});
  }
  return table;
}

// A partitioned table with the columns one of its partitions holds.
T holding(T table, std::string partition, std::vector<StructureColumn> columns) {
  // The key is the partition's bare name, even for one that lives in another schema. Partitions of
  // partitions go into the same flat map, so m2a stands beside m2. Calls are nested to describe
  // several partitions; a second call for the same name replaces the first.
  table.t.partition_columns[std::move(partition)] = std::move(columns);
  return table;
}

// A table with a child in schema `schema`, which the comparison never reads.
T parent_elsewhere(T table, std::string schema, std::string child) {
  // The child gets the database its parent has at this moment, so the parent must already be at
  // its final address: on_target applied afterwards would move the table and not the child. That
  // is why the cases build the parent with the target's address first.
  table.t.children_elsewhere.push_back(
      ObjectRef{ObjectKind::table, table.t.structure.object.database, std::move(schema), std::move(child), std::nullopt});
  return table;
}

StructureColumn inherited(StructureColumn c) {
  // Marks a column as one the table has from its parent. A new child's CREATE TABLE then lists the
  // columns without this mark, so kid below is expected to be made with "extra" alone.
  c.inherited = true;
  return c;
}

// A target table whose server refuses a new partition of `divided` with
// `bound` beside its partition `holder`.
T refusing(T table, std::string divided, std::string bound, std::string holder) {
  // Two keys lead to the refusal: the divided table, then the bound that was tried. refusing(t,
  // "m", "FOR VALUES FROM (0) TO (100)", "m9") records that m cannot take this bound because m9 is
  // in the way, with a message standing in for the server's answer. The cases spell the bound
  // exactly as the source's partition does.
  table.t.refused_bounds[std::move(divided)][std::move(bound)] =
      DiffTable::RefusedBound{holder, fmt::format("partition would overlap partition \"{}\"", holder)};
  return table;
}

// PostgreSQL tables divided into partitions and tables that inherit: a new
// one is made as the source has it, its parents first; what a kept table
// cannot change in place is named.
TEST(CompareSchemaModels, PartitionsAndInheritance) {
  // A parent and a child, for the cases on inheritance: kid has id and v from base and adds extra
  // of its own.
  const T base = T("base", {col("id", "integer"), col("v", "text")});
  const T kid = inheriting(T("kid", {inherited(col("id", "integer")), inherited(col("v", "text")),
                                     col("extra", "integer")}),
                           {"base"});
  // The same table with b nullable and NOT NULL. The partitions' columns below come in these two
  // forms as well, so that a parent and its partitions can be made to differ in this one setting.
  const T m = T("m", {col("a", "integer"), col("b", "integer")});
  const T m_not_null = T("m", {col("a", "integer"), col("b", "integer", false)});
  // What a partition holds, listed whole because a partition has settings of its own: b may be
  // NULL, may not, or has default 7, whatever its parent says.
  const std::vector<StructureColumn> b_nullable = {col("a", "integer"), col("b", "integer")};
  const std::vector<StructureColumn> b_not_null = {col("a", "integer"), col("b", "integer", false)};
  const std::vector<StructureColumn> b_default = {col("a", "integer"), col("b", "integer", true, "7")};
  // m2 divided again into m2a and m2b, on either side.
  const auto divided_m2 = [](T table, const DiffAddress& side) {
    // Describes m2 as a divided table in its own right, with its key and its partitions, and files
    // it under the name m2. The entry belongs together with an m2 in the parent's list whose flag
    // says it is divided again; a case that sets the flag and gives no such entry expects the
    // partition to be left to the user.
    TableStructure below;
    // partition() is called here just for the address it builds. The empty bound is thrown away
    // with the rest of its result.
    below.object = partition("m2", "", side).object;
    below.partition_key = "LIST (b)";
    below.partitions = {partition("m2a", "FOR VALUES IN (1)", side), partition("m2b", "DEFAULT", side)};
    table.t.divided["m2"] = std::move(below);
    return table;
  };
  const auto m2_divided_into = [](T table, const DiffAddress& side, std::vector<TableStructure::Partition> parts) {
    // The same arrangement with the partitions chosen by the caller, for the case where the
    // refusal happens one level down, among the partitions of m2.
    TableStructure below;
    below.object = partition("m2", "", side).object;
    below.partition_key = "LIST (b)";
    below.partitions = std::move(parts);
    table.t.divided["m2"] = std::move(below);
    return table;
  };
  // ALTER TABLE on a partitioned table reaches its partitions. In the first case DROP NOT NULL on
  // m also frees m1 and m2a, whose b must stay NOT NULL, so two statements after it set that
  // again; m2 and m2b end as the source has them. In the second, m2 has default 7 on both sides
  // and still needs a statement, because dropping m's default takes it away. Under plain
  // inheritance ONLY keeps defaults and nullability from the children, while a type change reaches
  // them and kid gets an item but no statement.
  run({
      {"a partitioned table's nullability reaches its partitions: those with their own take it back",
       {divided_m2(holding(holding(holding(holding(partitioned(m, "LIST (a)", {partition("m1", "FOR VALUES IN (1)"),
                                                                    partition("m2", "FOR VALUES IN (2)", kSource, true)}),
                                        "m1", b_not_null),
                                "m2", b_nullable),
                        "m2a", b_not_null),
                "m2b", b_nullable),
            kSource)},
       {on_target(divided_m2(holding(holding(holding(holding(partitioned(m_not_null, "LIST (a)",
                                                              {partition("m1", "FOR VALUES IN (1)", kTarget),
                                                               partition("m2", "FOR VALUES IN (2)", kTarget, true)}),
                                                  "m1", b_not_null),
                                          "m2", b_not_null),
                                  "m2a", b_not_null),
                          "m2b", b_not_null),
                                        kTarget))},
       "m column b changed: nullable\n",
       {},
       "ALTER TABLE \"public\".\"m\" ALTER COLUMN \"b\" DROP NOT NULL;\n\n"
       "ALTER TABLE \"public\".\"m1\" ALTER COLUMN \"b\" SET NOT NULL;\n\n"
       "ALTER TABLE \"public\".\"m2a\" ALTER COLUMN \"b\" SET NOT NULL;\n"},
      {"a partition's own nullability changes where its parent's does not, and its default only with its parent's",
       {holding(holding(partitioned(m, "LIST (a)", {partition("m1", "FOR VALUES IN (1)"), partition("m2", "FOR VALUES IN (2)")}),
                        "m1", b_nullable),
                "m2", b_default)},
       {on_target(holding(holding(partitioned(T("m", {col("a", "integer"), col("b", "integer", true, "1")}), "LIST (a)",
                                              {partition("m1", "FOR VALUES IN (1)", kTarget),
                                               partition("m2", "FOR VALUES IN (2)", kTarget)}),
                                  "m1", b_not_null),
                          "m2", b_default))},
       "m column b changed: default 1 → none\nm1 column b changed: nullable\n",
       {},
       "ALTER TABLE \"public\".\"m\" ALTER COLUMN \"b\" DROP DEFAULT;\n\n"
       "ALTER TABLE \"public\".\"m1\" ALTER COLUMN \"b\" DROP NOT NULL;\n\n"
       "ALTER TABLE \"public\".\"m2\" ALTER COLUMN \"b\" SET DEFAULT 7;\n"},
      {"a parent with children in other schemas changes its own settings alone, and names what reaches them",
       {parent_elsewhere(T("base", {col("id", "bigint"), col("v", "text", false, "'b'::text"), col("w", "integer")}),
                         "other", "kid")},
       {on_target(parent_elsewhere(T("base", {col("id", "integer"), col("v", "text", true, "'a'::text")}, kTarget)
                                       .check("id_pos", "CHECK (id > 0)"),
                                   "other", "kid"))},
       "base column id changed: type integer → bigint\nbase column v changed: not null, default 'a'::text → "
       "'b'::text\nbase column w added: integer\nbase constraint id_pos removed: check (id > 0)\n",
       {"base: column id of other.kid inherits from it outside the compared schema, so its type change reaches that "
        "table too; check it there.",
        "base: column v of other.kid inherits from it outside the compared schema; the script changes its "
        "nullability (NOT NULL) on base alone, so other.kid keeps its own: set it there as the source's child has it.",
        "base: column v of other.kid inherits from it outside the compared schema; the script changes its default "
        "('b'::text) on base alone, so other.kid keeps its own: set it there as the source's child has it.",
        "base: column w of other.kid inherits from it outside the compared schema, so its addition reaches that table "
        "too; check it there.",
        "base: constraint id_pos of other.kid inherits from it outside the compared schema, so its drop reaches that "
        "table too; check it there."},
       "ALTER TABLE \"public\".\"base\" DROP CONSTRAINT \"id_pos\";\n\n"
       "ALTER TABLE \"public\".\"base\" ADD COLUMN \"w\" integer;\n\n"
       "ALTER TABLE \"public\".\"base\" ALTER COLUMN \"id\" TYPE bigint USING \"id\"::bigint;\n\n"
       "ALTER TABLE ONLY \"public\".\"base\" ALTER COLUMN \"v\" SET NOT NULL,\n"
       "  ALTER COLUMN \"v\" SET DEFAULT 'b'::text;\n"},
      {"a partition living in another schema keeps its own settings there",
       {holding(partitioned(T("m", {col("a", "integer"), col("b", "integer", true, "5")}), "LIST (a)",
                            {partition("m1", "FOR VALUES IN (1)", DiffAddress{kSource.database, "other"})}),
                "m1", {col("a", "integer"), col("b", "integer", false, "7")})},
       {on_target(holding(partitioned(T("m", {col("a", "integer"), col("b", "integer", false, "3")}, kTarget),
                                      "LIST (a)",
                                      {partition("m1", "FOR VALUES IN (1)", DiffAddress{kTarget.database, "other"})}),
                          "m1", {col("a", "integer"), col("b", "integer", false, "7")}))},
       "m column b changed: nullable, default 3 → 5\n",
       {},
       "ALTER TABLE \"public\".\"m\" ALTER COLUMN \"b\" DROP NOT NULL,\n  ALTER COLUMN \"b\" SET DEFAULT 5;\n\n"
       "ALTER TABLE \"other\".\"m1\" ALTER COLUMN \"b\" SET NOT NULL,\n  ALTER COLUMN \"b\" SET DEFAULT 7;\n"},
      {"a parent with children in other schemas is not dropped",
       {},
       {on_target(parent_elsewhere(T("base", {col("id", "integer")}, kTarget), "other", "kid"))},
       "base table base removed: \n",
       {"base: the target's table base has children in other schemas (other.kid), which it cannot be dropped "
        "without; the script leaves it: drop them and it manually."},
       ""},
      {"a new child takes its own settings of the columns it inherits",
       {T("base", {col("id", "integer"), col("v", "text", true, "'b'::text")}),
        inheriting(T("kid", {inherited(col("id", "integer", false)), inherited(col("v", "text", true, "'k'::text"))}),
                   {"base"})},
       {on_target(T("base", {col("id", "integer"), col("v", "text", true, "'b'::text")}, kTarget))},
       "kid table kid added: 2 columns\n",
       {},
       "CREATE TABLE \"public\".\"kid\" () INHERITS (\"public\".\"base\");\n\n"
       "ALTER TABLE ONLY \"public\".\"kid\" ALTER COLUMN \"id\" SET NOT NULL;\n\n"
       "ALTER TABLE ONLY \"public\".\"kid\" ALTER COLUMN \"v\" SET DEFAULT 'k'::text;\n"},
      {"a new partitioned table with its partitions",
       {partitioned(m, "RANGE (a)", {partition("m1", "FOR VALUES FROM (0) TO (10)")})},
       {},
       "m table m added: 2 columns\n",
       {},
       "CREATE TABLE \"public\".\"m\" (\n  \"a\" integer,\n  \"b\" integer\n) PARTITION BY RANGE (a);\n\n"
       "CREATE TABLE \"public\".\"m1\" PARTITION OF \"public\".\"m\" FOR VALUES FROM (0) TO (10);\n"},
      {"a partition divided again is left to the user",
       {partitioned(m, "LIST (a)", {partition("m1", "FOR VALUES IN (1)", kSource, true)})},
       {},
       "m table m added: 2 columns\n",
       {"m: partition m1 is partitioned again; create it and its partitions manually."},
       "CREATE TABLE \"public\".\"m\" (\n  \"a\" integer,\n  \"b\" integer\n) PARTITION BY LIST (a);\n"},
      {"a new inheriting table after its new parent, with its own columns and checks only",
       {[&] {
          // The shared kid is constant, so a copy takes the checks. It carries id_pos, which base
          // has too, and extra_pos, its own. The expected script adds id_pos to base alone, since
          // the child gets it by inheritance, and adds extra_pos to kid.
          T child = kid;
          child.check("id_pos", "CHECK (id > 0)").check("extra_pos", "CHECK (extra > 0)");
          return child;
        }(),
        [&] {
          // The parent stands after its child in the source's list. The script must create base
          // first all the same, because INHERITS needs a table that exists; the items keep the
          // order of the list.
          T parent = base;
          parent.check("id_pos", "CHECK (id > 0)");
          return parent;
        }()},
       {},
       "kid table kid added: 3 columns\nbase table base added: 2 columns\n",
       {},
       "CREATE TABLE \"public\".\"base\" (\n  \"id\" integer,\n  \"v\" text\n);\n\n"
       "CREATE TABLE \"public\".\"kid\" (\n  \"extra\" integer\n) INHERITS (\"public\".\"base\");\n\n"
       "ALTER TABLE \"public\".\"kid\" ADD CONSTRAINT \"extra_pos\" CHECK ((extra > 0));\n\n"
       "ALTER TABLE \"public\".\"base\" ADD CONSTRAINT \"id_pos\" CHECK ((id > 0));\n"},
      {"a missing partition of a kept table is made, the others named",
       {partitioned(m, "RANGE (a)", {partition("m1", "FOR VALUES FROM (0) TO (10)"),
                                     partition("m2", "FOR VALUES FROM (10) TO (20)")})},
       {on_target(partitioned(m, "RANGE (a)", {partition("m1", "FOR VALUES FROM (0) TO (5)", kTarget),
                                               partition("m9", "DEFAULT", kTarget)}))},
       "m table m2 added: partition FOR VALUES FROM (10) TO (20)\n",
       {"m: partition m1 differs (FOR VALUES FROM (0) TO (10) vs FOR VALUES FROM (0) TO (5)); change it manually.",
        "m: partition m9 (DEFAULT) is only in the target; detach or drop it manually."},
       "CREATE TABLE \"public\".\"m2\" PARTITION OF \"public\".\"m\" FOR VALUES FROM (10) TO (20);\n"},
      // Bounds written otherwise that the target's server finds in the way
      // keep the partition out of the script, at the top and further down.
      {"a missing partition whose bounds the target's server refuses beside one of another name is left out",
       {partitioned(m, "RANGE (a)", {partition("m2", "FOR VALUES FROM (0) TO (100)")})},
       {on_target(refusing(partitioned(m, "RANGE (a)", {partition("m9", "FOR VALUES FROM (50) TO (150)",
                                                                  DiffAddress{kTarget.database, "other"})}),
                           "m", "FOR VALUES FROM (0) TO (100)", "m9"))},
       "",
       {"m: partition m2 (FOR VALUES FROM (0) TO (100)) of the source overlaps partition other.m9 of the target, "
        "which holds part of those bounds (partition would overlap partition \"m9\"); move it or its rows manually.",
        "m: partition other.m9 (FOR VALUES FROM (50) TO (150)) is only in the target; detach or drop it manually."},
       ""},
      {"a missing partition of a partition divided again whose bounds the target's server refuses is left out",
       {m2_divided_into(partitioned(m, "LIST (a)", {partition("m2", "FOR VALUES IN (2)", kSource, true)}), kSource,
                        {partition("m2a", "FOR VALUES IN (1)")})},
       {on_target(refusing(m2_divided_into(partitioned(m, "LIST (a)", {partition("m2", "FOR VALUES IN (2)", kTarget,
                                                                                 true)}),
                                           kTarget, {partition("m2x", "FOR VALUES IN (1, 3)", kTarget)}),
                           "m2", "FOR VALUES IN (1)", "m2x"))},
       "",
       {"m: partition m2a (FOR VALUES IN (1)) of the source overlaps partition m2x of the target, which holds part "
        "of those bounds (partition would overlap partition \"m2x\"); move it or its rows manually.",
        "m: partition m2x (FOR VALUES IN (1, 3)) of m2 is only in the target; detach or drop it manually."},
       ""},
      {"a kept partition divided again on one side is named by that, not by its equal bounds",
       {partitioned(m, "RANGE (a)", {partition("m1", "FOR VALUES FROM (0) TO (10)", kSource, true)})},
       {on_target(partitioned(m, "RANGE (a)", {partition("m1", "FOR VALUES FROM (0) TO (10)", kTarget)}))},
       "",
       {"m: partition m1 is divided into partitions of its own in the source only; change it and its partitions "
        "manually."},
       ""},
      {"a parent's default and nullability change on it alone, not on its children",
       {T("base", {col("id", "integer"), col("v", "text", false, "'b'::text")}),
        inheriting(T("kid", {inherited(col("id", "integer")), inherited(col("v", "text", true, "'k'::text"))}),
                   {"base"})},
       {on_target(T("base", {col("id", "integer"), col("v", "text", true, "'a'::text")})),
        on_target(inheriting(T("kid", {inherited(col("id", "integer")), inherited(col("v", "text", true, "'k'::text"))}),
                             {"base"}, kTarget))},
       "base column v changed: not null, default 'a'::text → 'b'::text\n",
       {},
       "ALTER TABLE ONLY \"public\".\"base\" ALTER COLUMN \"v\" SET NOT NULL,\n"
       "  ALTER COLUMN \"v\" SET DEFAULT 'b'::text;\n"},
      {"a column a child only inherits changes type with its parent's",
       {T("base", {col("id", "bigint")}), inheriting(T("kid", {inherited(col("id", "bigint"))}), {"base"})},
       {on_target(T("base", {col("id", "integer")})),
        on_target(inheriting(T("kid", {inherited(col("id", "integer"))}), {"base"}, kTarget))},
       "base column id changed: type integer → bigint\nkid column id changed: type integer → bigint\n",
       {},
       "ALTER TABLE \"public\".\"base\" ALTER COLUMN \"id\" TYPE bigint USING \"id\"::bigint;\n"},
      {"another partitioning and other parents are named",
       {partitioned(m, "RANGE (a)", {}), kid, base},
       {on_target(partitioned(m, "LIST (a)", {})), on_target(T("kid", {col("id", "integer"), col("v", "text"),
                                                                       col("extra", "integer")})),
        on_target(base)},
       "",
       {"m: the partitioning differs (RANGE (a) vs LIST (a)); change it manually.",
        "kid: the tables it inherits from differ (base vs none); change it manually."},
       ""},
  });
}

// What lives in a schema the comparison does not compare (a child, a new
// partition) is built where the target's schema answering to it can be
// told: two databases told apart, holding a schema spelt alike. Within one
// database, or where that is unknown, it is the source's own and is named.
TEST(CompareSchemaModels, WhatLivesInOtherSchemasIsBuiltWhereItsSchemaIsTold) {
  // The source and four targets. "apart" differs from the source in the database and in the third
  // member and lists the schema other. "without_other" is the same without that schema.
  // "same_database" repeats the source's address, and "unread" leaves the last two members out. Of
  // the four, "apart" is the one where the target's schema other can be taken as the counterpart
  // of the source's.
  const DiffAddress source{"app", "public", "started 1", {"other", "public"}};
  const DiffAddress apart{"app_copy", "public", "started 2", {"other", "public"}};
  const DiffAddress without_other{"app_copy", "public", "started 2", {"public"}};
  const DiffAddress same_database{"app", "public", "started 1", {"other", "public"}};
  const DiffAddress unread{"app_copy", "public"};
  // A parent whose child other.kid holds column v as given.
  const auto with_kid = [](T parent, StructureColumn v) {
    // The child's columns are filed under its name with the schema, "other.kid", unlike the
    // partitions' columns, which go by the bare name. Column id is the same wherever this is used,
    // so a difference between two children comes from v unless a case changes id itself.
    parent = parent_elsewhere(std::move(parent), "other", "kid");
    parent.t.children_columns["other.kid"] = {inherited(col("id", "integer")),
                                              inherited(std::move(v))};
    return parent;
  };
  // On this side v is NOT NULL in parent and child, with default 'b' in the parent and 'k' in the
  // child. The child's own default is what shows whether the script took the child's settings or
  // passed the parent's on.
  const T source_base =
      with_kid(T("base", {col("id", "integer"), col("v", "text", false, "'b'::text")}),
               inherited(col("v", "text", false, "'k'::text")));
  const auto target_base = [&](const DiffAddress& at) {
    // The target starts with v nullable and default 'a' in both parent and child, so against
    // source_base the nullability and the default differ at both levels.
    T base = with_kid(T("base", {col("id", "integer"), col("v", "text", true, "'a'::text")}, at),
                      inherited(col("v", "text", true, "'a'::text")));
    base.t.children_elsewhere.back().database = at.database;
    return base;
  };
  // ONLY keeps the statement from reaching other.kid. The parent's change is therefore the same
  // text in each case where v differs, and the cases vary in what happens to the child: a
  // statement of its own, or warnings.
  const std::string parent_alone =
      "ALTER TABLE ONLY \"public\".\"base\" ALTER COLUMN \"v\" SET NOT NULL,\n  ALTER COLUMN \"v\" "
      "SET DEFAULT 'b'::text;\n";
  // One warning per property, so the nullability and the default of the same column are named
  // apart. They appear where no statement can be written for the child.
  const std::vector<std::string> kid_named = {
      "base: column v of other.kid inherits from it outside the compared schema; the script "
      "changes its nullability (NOT NULL) on base alone, so other.kid keeps its own: set it there "
      "as the source's child has it.",
      "base: column v of other.kid inherits from it outside the compared schema; the script "
      "changes its default ('b'::text) on base alone, so other.kid keeps its own: set it there as "
      "the source's child has it."};
  const T m = T("m", {col("a", "integer")});
  const auto new_partition = [&](const DiffAddress& at) {
    // Gives the target's m, divided by the same key and without a partition, so that the source's
    // m1 is the one missing.
    return partitioned(T("m", {col("a", "integer")}, at), "LIST (a)", {});
  };
  // The partition lives in schema other while its table is in public. This is what makes the
  // target's counterpart of other matter for a table that is itself compared.
  const T source_m = partitioned(
      m, "LIST (a)", {partition("m1", "FOR VALUES IN (1)", DiffAddress{"app", "other"})});
  const std::string partition_named =
      "m: partition other.m1 (FOR VALUES IN (1)) lives in schema other outside the compared "
      "schema, and which schema of the target answers to it cannot be told; create it manually.";
  // Takes the place of the outer Case within this test. It adds the target's address, which run()
  // fixes to kTarget, and holds one table per side.
  struct Case {
    std::string name;
    DiffTable source;
    DiffTable target;
    DiffAddress target_address;
    std::string items;
    std::vector<std::string> warnings;
    std::string sql;
  };
  // In the first case the parent moves to NOT NULL and default 'b', then other.kid gets NOT NULL
  // and 'k', the values of the source's child and not those of its parent. parent_alone ends in a
  // line break and the text added begins with one, which makes the blank line between two
  // statements. The same tables against "same_database" and "unread" give the parent's statement
  // and the two warnings instead.
  const std::vector<Case> cases = {
      {"a child of two databases told apart takes the source's child's own",
       source_base,
       target_base(apart),
       apart,
       "base column v changed: not null, default 'a'::text → 'b'::text\nother.kid column v "
       "changed: not null\nother.kid column v changed: default 'a'::text → 'k'::text\n",
       {},
       parent_alone + "\nALTER TABLE ONLY \"other\".\"kid\" ALTER COLUMN \"v\" SET NOT NULL,\n"
                      "  ALTER COLUMN \"v\" SET DEFAULT 'k'::text;\n"},
      {"a child of the same database is the source's own", source_base, target_base(same_database),
       same_database, "base column v changed: not null, default 'a'::text → 'b'::text\n", kid_named,
       parent_alone},
      {"a child where the databases were not told apart", source_base, target_base(unread), unread,
       "base column v changed: not null, default 'a'::text → 'b'::text\n", kid_named, parent_alone},
      // What the parent's statement does not reach differs all the same.
      {"a child differing under a parent that agrees",
       with_kid(T("base", {col("id", "integer"), col("v", "text", true, "'a'::text")}),
                inherited(col("v", "text", true, "'a'::text"))),
       [&] {
         // The front column is id, which becomes NOT NULL in the target's child alone. The parents
         // agree here, so the child's one statement shows that children are compared even when
         // nothing in the parent changes.
         T base = target_base(apart);
         base.t.children_columns["other.kid"].front().nullable = false;
         return base;
       }(),
       apart,
       "other.kid column id changed: nullable\n",
       {},
       "ALTER TABLE ONLY \"other\".\"kid\" ALTER COLUMN \"id\" DROP NOT NULL;\n"},
      {"a new partition is made in the target's schema spelt alike",
       source_m,
       new_partition(apart),
       apart,
       "m table m1 added: partition FOR VALUES IN (1)\n",
       {},
       "CREATE TABLE \"other\".\"m1\" PARTITION OF \"public\".\"m\" FOR VALUES IN (1);\n"},
      {"a new partition whose schema the target lacks",
       source_m,
       new_partition(without_other),
       without_other,
       "",
       {partition_named},
       ""},
      {"a new partition of the same database",
       source_m,
       new_partition(same_database),
       same_database,
       "",
       {partition_named},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DiffTable> source_tables{c.source};
    // Each side is wrapped into a list of one table, because the comparison takes the tables of a
    // whole schema.
    const std::vector<DiffTable> target_tables{c.target};
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), source_tables,
                                      target_tables, source, c.target_address);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(items_text(diff->items), c.items);
    EXPECT_EQ(warning_texts(*diff), c.warnings);
    EXPECT_EQ(diff->sql, c.sql);
  }
}

// A new table inheriting from a table of another schema hangs under the
// target's counterpart of it: the parent itself within one database, the
// one of the schema spelt alike across databases told apart. Where that
// cannot be told the parent is left out, its columns the table's own, and
// named. A child of another schema only the source has is named.
TEST(CompareSchemaModels, LineageOfOtherSchemasAnswersOnTheTarget) {
  // Like the addresses of the test before, except that "same_database" is now schema work of the
  // database app. Source and target are then two schemas of one database, and the parent in other
  // is literally the same table for both.
  const DiffAddress source{"app", "public", "started 1", {"other", "public"}};
  const DiffAddress apart{"app_copy", "public", "started 2", {"other", "public"}};
  const DiffAddress without_other{"app_copy", "public", "started 2", {"public"}};
  const DiffAddress same_database{"app", "work", "started 1", {"other", "public", "work"}};
  const DiffAddress unread{"app_copy", "public"};
  T kid("kid", {inherited(col("id", "integer")), col("x", "integer", false)}, source);
  // Added by hand because inheriting() puts the parents into the side's own schema, and this one
  // lives in other.
  kid.t.structure.inherits.push_back(
      ObjectRef{ObjectKind::table, "app", "other", "base", std::nullopt});
  // Held by kid and also named among its inherited checks below. Under a parent the check comes by
  // inheritance and the script must not add it again; made without the parent, the table has to
  // get it by a statement of its own. made_under and made_alone show the two outcomes.
  kid.check("base_id", "CHECK (id > 0)");
  // The parent's check, which the catalogue says kid holds from it alone.
  kid.t.inherited_checks.push_back("base_id");
  // The opposite direction: a compared parent whose child lives in the schema that is not read.
  const T lone_base = parent_elsewhere(T("base", {col("id", "integer")}, source), "other", "kid");
  // Column id is missing from the list because it comes from the parent. The braces stand for the
  // quoted schema the table is made in, which in() fills.
  const std::string made_under =
      "CREATE TABLE {}.\"kid\" (\n  \"x\" integer NOT NULL\n) INHERITS (\"other\".\"base\");\n";
  // Without the parent, id is listed as the table's own column and base_id becomes a constraint of
  // its own. The schema is needed twice here, once for each statement.
  const std::string made_alone =
      "CREATE TABLE {}.\"kid\" (\n  \"id\" integer,\n  \"x\" integer NOT NULL\n);\n\n"
      "ALTER TABLE {}.\"kid\" ADD CONSTRAINT \"base_id\" CHECK ((id > 0));\n";
  const std::string parent_named =
      "kid: it inherits from other.base, which lives in schema other outside the compared "
      "schema, and which table of the target answers to it cannot be told; the script makes kid "
      "without it, holding the columns it inherits as its own: make it inherit manually.";
  const std::string child_named =
      "base: table other.kid of another schema inherits from it in the source only; the "
      "comparison does not read that schema, so the script makes no such child of base: create "
      "it manually.";
  // This Case carries lists of tables, since a side may be empty, and no items: the warnings and
  // the script are what is compared here.
  struct Case {
    std::string name;
    std::vector<DiffTable> source;
    std::vector<DiffTable> target;
    DiffAddress target_address;
    std::vector<std::string> warnings;
    std::string sql;
  };
  const auto in = [](const std::string& text, const DiffAddress& at) {
    // The schema is an optional member and is read without a check, so an address passed in must
    // have one, as the addresses of this test do.
    const std::string schema = fmt::format("\"{}\"", *at.schema);
    // The schema is passed twice for the text with two placeholders; with the other text the
    // second is ignored. The texts are chosen while running, so fmt::runtime is needed to skip the
    // check of the format at compile time. A literal brace in them would have to be doubled.
    return fmt::format(fmt::runtime(text), schema, schema);
  };
  // For a new kid under "apart" the parent is "other"."base" of app_copy, and under
  // "same_database" the very table the source's kid hangs on. The last cases turn to lone_base: a
  // child elsewhere that the source alone has is named by a warning and leads to no statement,
  // whether the parent is kept or new. Where the target's base has that child too, nothing is
  // said.
  const std::vector<Case> cases = {
      {"across databases told apart", {kid.t}, {}, apart, {}, in(made_under, apart)},
      {"within one database", {kid.t}, {}, same_database, {}, in(made_under, same_database)},
      {"where the target lacks the schema",
       {kid.t},
       {},
       without_other,
       {parent_named},
       in(made_alone, without_other)},
      {"where the databases were not told apart",
       {kid.t},
       {},
       unread,
       {parent_named},
       in(made_alone, unread)},
      {"a kept parent whose child elsewhere the target's lacks",
       {lone_base.t},
       {T("base", {col("id", "integer")}, apart).t},
       apart,
       {child_named},
       ""},
      {"a kept parent whose child elsewhere the target's has too",
       {lone_base.t},
       {parent_elsewhere(T("base", {col("id", "integer")}, apart), "other", "kid").t},
       apart,
       {},
       ""},
      {"a new parent with a child elsewhere",
       {lone_base.t},
       {},
       apart,
       {child_named},
       "CREATE TABLE \"public\".\"base\" (\n  \"id\" integer\n);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), c.source, c.target,
                                      source, c.target_address);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(warning_texts(*diff), c.warnings);
    EXPECT_EQ(diff->sql, c.sql);
  }
}

// PostgreSQL cannot move a column: an order the script cannot reach is named.
TEST(CompareSchemaModels, ColumnOrder) {
  // ADD COLUMN appends. From a, c the script reaches a, c, b where the source has a, b, c, so the
  // order is named. In the second case a, old loses old and gains c, which gives a, c as in the
  // source, and no warning is due. The order that counts is the one after the script and not the
  // one before it.
  run({
      {"a column added in the middle",
       {T("t", {col("a", "int"), col("b", "int"), col("c", "int")})},
       {on_target(T("t", {col("a", "int"), col("c", "int")}))},
       "t column b added: int\n",
       {"t: the column order differs (source: a, b, c; target after the script: a, c, b); PostgreSQL cannot move "
        "a column: recreate the table to change the order."},
       "ALTER TABLE \"public\".\"t\" ADD COLUMN \"b\" int;\n"},
      {"columns added at the end and one dropped keep the order",
       {T("t", {col("a", "int"), col("c", "int")})},
       {on_target(T("t", {col("a", "int"), col("old", "int")}))},
       "t column c added: int\nt column old removed: int\n",
       {},
       "ALTER TABLE \"public\".\"t\" DROP COLUMN \"old\";\n\nALTER TABLE \"public\".\"t\" ADD COLUMN \"c\" int;\n"},
  });
}

// The target is another database: a serial column stays serial, and any
// other sequence a default draws from is created there first.
TEST(CompareSchemaModels, SequenceDefaults) {
  // A column becomes serial where it owns a sequence with the name serial itself would choose,
  // t_id_seq for t.id. One called t_ids is created, drawn from, moved past the rows and then
  // handed to its column. The subquery gives the last number handed out: a new sequence has
  // last_value 1 and is_called false, so 0, and rows up to 40 move it to 40. If the sequence was
  // there already and stands at 90, 40 > 90 fails and it is not turned back.
  run({
      {"serial, bigserial and smallserial columns",
       {T("t", {drawing("id", "integer", "t_id_seq", true), drawing("n", "bigint", "t_n_seq", true),
                drawing("s", "smallint", "t_s_seq", true)})
            .pk({"id"})},
       {},
       "t table t added: 3 columns\n",
       {},
       "CREATE TABLE \"public\".\"t\" (\n  \"id\" serial NOT NULL,\n  \"n\" bigserial NOT NULL,\n"
       "  \"s\" smallserial NOT NULL,\n  CONSTRAINT \"t_pkey\" PRIMARY KEY (\"id\")\n);\n"},
      {"a sequence shared by two tables is created once, before them",
       {T("a", {drawing("id", "integer", "shared", false)}), T("b", {drawing("id", "bigint", "shared", false)})},
       {},
       "a table a added: 1 column\nb table b added: 1 column\n",
       {},
       "CREATE SEQUENCE IF NOT EXISTS \"public\".\"shared\";\n\n"
       "CREATE TABLE \"public\".\"a\" (\n  \"id\" integer DEFAULT nextval('\"public\".\"shared\"'::regclass) "
       "NOT NULL\n);\n\n"
       "CREATE TABLE \"public\".\"b\" (\n  \"id\" bigint DEFAULT nextval('\"public\".\"shared\"'::regclass) "
       "NOT NULL\n);\n"},
      {"a renamed sequence is created and handed to its column",
       {T("t", {drawing("id", "integer", "t_ids", true)})},
       {on_target(T("t", {col("id", "integer", false)}))},
       "t column id changed: default none → nextval('t_ids'::regclass)\n",
       {},
       "CREATE SEQUENCE IF NOT EXISTS \"public\".\"t_ids\" AS integer;\n\n"
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"id\" SET DEFAULT nextval('\"public\".\"t_ids\"'::regclass);\n\n"
       "SELECT setval('\"public\".\"t_ids\"', max(\"id\")) FROM \"public\".\"t\" HAVING max(\"id\") >= 1 AND "
       "max(\"id\") > (SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM \"public\".\"t_ids\");\n\n"
       "ALTER SEQUENCE \"public\".\"t_ids\" OWNED BY \"public\".\"t\".\"id\";\n"},
      {"a sequence is made with the options the source's has",
       {T("t", {[] {
          // The options are set on the sequence that drawing() has just put in place, so the arrow
          // on the optional has a value to reach. The text is expected word for word after the new
          // sequence's name.
          StructureColumn c = drawing("id", "integer", "ids", false);
          c.default_sequence->options = "AS integer INCREMENT BY 3 MINVALUE 1 MAXVALUE 1000 START WITH 10 CACHE 1 CYCLE";
          return c;
        }()})},
       {on_target(T("t", {col("id", "integer", false)}))},
       "t column id changed: default none → nextval('ids'::regclass)\n",
       {},
       "CREATE SEQUENCE IF NOT EXISTS \"public\".\"ids\" AS integer INCREMENT BY 3 MINVALUE 1 MAXVALUE 1000 START "
       "WITH 10 CACHE 1 CYCLE;\n\n"
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"id\" SET DEFAULT nextval('\"public\".\"ids\"'::regclass);\n\n"
       "SELECT setval('\"public\".\"ids\"', max(\"id\")) FROM \"public\".\"t\" HAVING max(\"id\") >= 1 AND "
       "max(\"id\") > (SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM \"public\".\"ids\");\n"},
      {"each side's own sequence of one name is the same default however it is written",
       {T("t", {drawing("id", "integer", "t_id_seq", true)})},
       {on_target(T("t", {drawing("id", "integer", "t_id_seq", true, "public", "public.t_id_seq")}))},
       "",
       {},
       ""},
      {"a sequence of another schema is left as it is",
       {T("t", {drawing("id", "integer", "ids", false, "common")})},
       {on_target(T("t", {col("id", "integer", false)}))},
       "t column id changed: default none → nextval('ids'::regclass)\n",
       {},
       "ALTER TABLE \"public\".\"t\" ALTER COLUMN \"id\" SET DEFAULT nextval('ids'::regclass);\n"},
  });
}

// Constraints compare by signature; a reference within the side's own
// schema means the target's table of that name.
// The batch SQL Server runs to drop whatever default is bound to a column.
std::string sqlserver_drop_default(std::string_view table, std::string_view column) {
  // SQL Server names a default's constraint itself when nobody does, so the batch looks the name
  // up and drops it through a built statement. Where the column has no default, the variable stays
  // NULL and the IF runs nothing. The table is passed quoted, "[public].[t]", since it goes into a
  // statement; the column is passed bare, since it is compared with sys.columns. The closing
  // semicolon is left to the caller.
  return fmt::format(
      "DECLARE @cv_default sysname = (SELECT dc.name FROM sys.default_constraints dc JOIN sys.columns c "
      "ON c.object_id = dc.parent_object_id AND c.column_id = dc.parent_column_id WHERE "
      "dc.parent_object_id = OBJECT_ID(N'{0}') AND c.name = N'{1}')\nDECLARE @cv_sql nvarchar(max) = "
      "N'ALTER TABLE {0} DROP CONSTRAINT ' + QUOTENAME(@cv_default)\nIF @cv_default IS NOT NULL EXEC "
      "(@cv_sql)",
      table, column);
}

// SQL Server will not drop a column or give it a new type while anything is
// bound to it, so the script takes those off first and puts them back.
TEST(CompareSchemaModels, SqlServerUnbindsWhatHoldsAColumn) {
  const auto orders = [](std::string qty_type) {
    // Column qty is held from five directions: a default, a check, a unique key, a foreign key and
    // an index shared with parent. The index orders_by_parent does not contain qty and must not
    // appear in the script, which shows that no more is taken off than the column requires. Its
    // type is the one thing that differs between two calls.
    return T("orders", {col("id", "int", false), col("qty", std::move(qty_type), true, "0"),
                        col("parent", "int")})
        .pk({"id"})
        .check("orders_qty", "CHECK ([qty]>(0))")
        .unique("orders_qty_u", {"qty"})
        .fk("orders_qty_fk", {"qty"}, "stock", {"qty"})
        .index("orders_by_qty", {"qty", "parent"})
        .index("orders_by_parent", {"parent"});
  };
  // What holds the column comes off first and returns after it, with the foreign key dropped
  // before the unique key and added last, since a key must exist while another refers to it. The
  // same holds when the foreign key belongs to another table. The changed check writes [B] where
  // the column is b, and is still seen to hold it. A change of nullability restates the type, int
  // NOT NULL, and leaves the default in place. A primary key column gets a warning, and the
  // table's other columns are still changed.
  run({
      {"a dropped column's default goes before the column",
       {T("t", {col("id", "int", false)}).pk({"id"})},
       {on_target(T("t", {col("id", "int", false), col("b", "int", true, "0")}).pk({"id"}))},
       "t column b removed: int\n",
       {},
       sqlserver_drop_default("[public].[t]", "b") + ";\n\nALTER TABLE [public].[t] DROP COLUMN [b];\n",
       Flavor::sqlserver},
      {"a new type unbinds the default, check, unique key, foreign key and index, and binds them again",
       {orders("bigint")},
       {on_target(orders("int"))},
       "orders column qty changed: type int → bigint\n",
       {},
       "DROP INDEX [orders_by_qty] ON [public].[orders];\n\n"
       "ALTER TABLE [public].[orders] DROP CONSTRAINT [orders_qty_fk];\n\n"
       "ALTER TABLE [public].[orders] DROP CONSTRAINT [orders_qty_u];\n\n"
       "ALTER TABLE [public].[orders] DROP CONSTRAINT [orders_qty];\n\n" +
           sqlserver_drop_default("[public].[orders]", "qty") +
           ";\n\nALTER TABLE [public].[orders] ALTER COLUMN [qty] bigint NULL;\n\n"
           "ALTER TABLE [public].[orders] ADD DEFAULT 0 FOR [qty];\n\n"
           "ALTER TABLE [public].[orders] ADD CONSTRAINT [orders_qty] CHECK (([qty]>(0)));\n\n"
           "ALTER TABLE [public].[orders] ADD CONSTRAINT [orders_qty_u] UNIQUE ([qty]);\n\n"
           "CREATE INDEX [orders_by_qty] ON [public].[orders] ([qty], [parent]);\n\n"
           "ALTER TABLE [public].[orders] ADD CONSTRAINT [orders_qty_fk] FOREIGN KEY ([qty]) "
           "REFERENCES [public].[stock] ([qty]);\n",
       Flavor::sqlserver},
      {"a changed check on a dropped column is dropped before the column",
       {T("t", {col("id", "int", false), col("a", "int")}).pk({"id"}).check("ck", "CHECK ([a]>(0))")},
       {on_target(T("t", {col("id", "int", false), col("a", "int"), col("b", "int")})
                      .pk({"id"})
                      .check("ck", "CHECK ([a]>(0) AND [B]>(0))"))},
       "t column b removed: int\nt constraint ck changed: check ([a]>(0))\n",
       {},
       "ALTER TABLE [public].[t] DROP CONSTRAINT [ck];\n\nALTER TABLE [public].[t] DROP COLUMN [b];\n\n"
       "ALTER TABLE [public].[t] ADD CONSTRAINT [ck] CHECK (([a]>(0)));\n",
       Flavor::sqlserver},
      {"a nullability change unbinds the check and index on the column, not its default",
       {T("t", {col("id", "int", false), col("a", "int", false, "1")})
            .pk({"id"})
            .check("ck", "CHECK ([a]>(0))")
            .index("ix_a", {"a"})},
       {on_target(T("t", {col("id", "int", false), col("a", "int", true, "1")})
                      .pk({"id"})
                      .check("ck", "CHECK ([a]>(0))")
                      .index("ix_a", {"a"}))},
       "t column a changed: not null\n",
       {},
       "DROP INDEX [ix_a] ON [public].[t];\n\nALTER TABLE [public].[t] DROP CONSTRAINT [ck];\n\n"
       "ALTER TABLE [public].[t] ALTER COLUMN [a] int NOT NULL;\n\n"
       "ALTER TABLE [public].[t] ADD CONSTRAINT [ck] CHECK (([a]>(0)));\n\n"
       "CREATE INDEX [ix_a] ON [public].[t] ([a]);\n",
       Flavor::sqlserver},
      {"another table's foreign key to the altered column goes first and comes back last",
       {T("parent", {col("id", "int", false), col("code", "bigint", false)}).pk({"id"}).unique("parent_code", {"code"}),
        T("child", {col("id", "int", false), col("code", "bigint")})
            .pk({"id"})
            .fk("child_code", {"code"}, "parent", {"code"})},
       {on_target(T("parent", {col("id", "int", false), col("code", "int", false)})
                      .pk({"id"})
                      .unique("parent_code", {"code"})),
        on_target(T("child", {col("id", "int", false), col("code", "bigint")})
                      .pk({"id"})
                      .fk("child_code", {"code"}, "parent", {"code"}))},
       "parent column code changed: type int → bigint\n",
       {},
       "ALTER TABLE [public].[child] DROP CONSTRAINT [child_code];\n\n"
       "ALTER TABLE [public].[parent] DROP CONSTRAINT [parent_code];\n\n"
       "ALTER TABLE [public].[parent] ALTER COLUMN [code] bigint NOT NULL;\n\n"
       "ALTER TABLE [public].[parent] ADD CONSTRAINT [parent_code] UNIQUE ([code]);\n\n"
       "ALTER TABLE [public].[child] ADD CONSTRAINT [child_code] FOREIGN KEY ([code]) REFERENCES "
       "[public].[parent] ([code]);\n",
       Flavor::sqlserver},
      {"a primary key column is left to the user",
       {T("t", {col("id", "bigint", false), col("n", "int")}).pk({"id"})},
       {on_target(T("t", {col("id", "int", false), col("n", "int", false)}).pk({"id"}))},
       "t column id changed: type int → bigint\nt column n changed: nullable\n",
       {"t: id is in the primary key, which SQL Server must drop before the column changes. Change it "
        "manually."},
       "ALTER TABLE [public].[t] ALTER COLUMN [n] int NULL;\n",
       Flavor::sqlserver},
  });
}

// Snowflake has no indexes, so its key comes from the constraint; and it
// changes a type in place only when no value can be lost.
TEST(CompareSchemaModels, SnowflakeKeysAndTypes) {
  // The scripts name objects by database, schema and table. VARCHAR(10) to VARCHAR(20) and
  // NUMBER(10,2) to NUMBER(12,2) widen and are written. VARCHAR(20) to VARCHAR(10) could cut
  // values, and NUMBER(10,2) to NUMBER(10,3) changes the scale, leaving 7 digits before the point
  // where there were 8. For that last column the NOT NULL is left out of the script too, as the
  // whole change goes to the warning.
  run({
      {"a new table keeps its primary key",
       {T("t", {col("id", "NUMBER(38,0)", false), col("n", "VARCHAR(10)")}).key_constraint({"id"})},
       {},
       "t table t added: 2 columns\n",
       {},
       "CREATE TABLE \"app_copy\".\"public\".\"t\" (\n  \"id\" NUMBER(38,0) NOT NULL,\n  \"n\" VARCHAR(10),\n"
       "  PRIMARY KEY (\"id\")\n);\n",
       Flavor::snowflake},
      {"a unique key only the source has is added, one on both sides is kept",
       {T("t", {col("A", "NUMBER(38,0)"), col("b c", "VARCHAR(10)")})
            .unique_key("UQ_T", "UNIQUE (A, \"b c\")")
            .unique_key("UQ_A", "UNIQUE (A)")},
       {on_target(T("t", {col("A", "NUMBER(38,0)"), col("b c", "VARCHAR(10)")}).unique_key("UQ_A", "UNIQUE (A)"))},
       "t constraint UQ_T added: unique (A,b c)\n",
       {},
       "ALTER TABLE \"app_copy\".\"public\".\"t\" ADD CONSTRAINT \"UQ_T\" UNIQUE (\"A\", \"b c\");\n",
       Flavor::snowflake},
      {"a key only the source has is reported",
       {T("t", {col("id", "NUMBER(38,0)", false)}).key_constraint({"id"})},
       {on_target(T("t", {col("id", "NUMBER(38,0)", false)}))},
       "",
       {"t: the primary key differs (id vs ); change it manually."},
       "",
       Flavor::snowflake},
      {"only widening types are altered, the others are warnings",
       {T("t", {col("a", "VARCHAR(20)"), col("b", "NUMBER(12,2)"), col("c", "VARCHAR(10)"),
                col("d", "VARCHAR(10)"), col("e", "NUMBER(10,3)", false)})},
       {on_target(T("t", {col("a", "VARCHAR(10)"), col("b", "NUMBER(10,2)"), col("c", "VARCHAR(20)"),
                          col("d", "NUMBER(38,0)"), col("e", "NUMBER(10,2)")}))},
       "t column a changed: type VARCHAR(10) → VARCHAR(20)\n"
       "t column b changed: type NUMBER(10,2) → NUMBER(12,2)\n"
       "t column c changed: type VARCHAR(20) → VARCHAR(10)\n"
       "t column d changed: type NUMBER(38,0) → VARCHAR(10)\n"
       "t column e changed: type NUMBER(10,2) → NUMBER(10,3), not null\n",
       {"t: Snowflake cannot change `c` from VARCHAR(20) to VARCHAR(10): it only lengthens a text "
        "column or raises a number's precision at the same scale Change it manually.",
        "t: Snowflake cannot change `d` from NUMBER(38,0) to VARCHAR(10): it only lengthens a text "
        "column or raises a number's precision at the same scale Change it manually.",
        "t: Snowflake cannot change `e` from NUMBER(10,2) to NUMBER(10,3): it only lengthens a text "
        "column or raises a number's precision at the same scale Change it manually."},
       "ALTER TABLE \"app_copy\".\"public\".\"t\" ALTER COLUMN \"a\" SET DATA TYPE VARCHAR(20);\n\n"
       "ALTER TABLE \"app_copy\".\"public\".\"t\" ALTER COLUMN \"b\" SET DATA TYPE NUMBER(12,2);\n",
       Flavor::snowflake},
  });
}

TEST(CompareSchemaModels, ConstraintsAndIndexes) {
  // The parent and child for the foreign key cases. The child's key is built with the action
  // passed in, so two children can differ in nothing but ON DELETE.
  const T parent = T("parent", {col("id", "int", false)}).pk({"id"});
  const auto child = [](std::optional<std::string> on_delete) {
    // A missing action is nullopt, which is another value than a written one: child(std::nullopt)
    // against child("SET NULL") has to come out as a changed key.
    return T("child", {col("id", "int", false), col("pid", "int")})
        .pk({"id"})
        .fk("child_parent", {"pid"}, "parent", {"id"}, std::move(on_delete));
  };
  // The child without its foreign key, for the sides where the key is missing.
  const T bare_child = T("child", {col("id", "int", false), col("pid", "int")}).pk({"id"});
  // Foreign keys are dropped before tables go and added after everything else. Changed indexes are
  // dropped from the last table to the first, b_ix then a_ix, and made in the tables' order. The
  // odd action a"b\c with its line break shows that the item passes the text on as it is, so the
  // detail ends in two line breaks. An index of the columns x, y differs from one of y, x, so the
  // order of columns counts. An expression index with a definition is made from it; one without is
  // left to a warning.
  run({
      {"equal keys into each side's own schema",
       {parent, child("CASCADE")},
       {on_target(parent), on_target(child("CASCADE"))},
       "",
       {},
       ""},
      {"a missing key is added pointing at the target's schema",
       {parent, child(std::nullopt)},
       {on_target(parent), on_target(bare_child)},
       "child constraint child_parent added: (pid) → parent (id)\n",
       {},
       "ALTER TABLE \"public\".\"child\" ADD CONSTRAINT \"child_parent\" FOREIGN KEY (\"pid\") "
       "REFERENCES \"public\".\"parent\" (\"id\");\n"},
      {"an action present on one side only changes the key: dropped second, added last",
       {parent, child("SET NULL")},
       {on_target(parent), on_target(child(std::nullopt)), T("old", {col("x", "int")}, kTarget)},
       "child constraint child_parent changed: (pid) → parent (id) ON DELETE SET NULL\n"
       "old table old removed: \n",
       {},
       "ALTER TABLE \"public\".\"child\" DROP CONSTRAINT \"child_parent\";\n\n"
       "DROP TABLE \"public\".\"old\";\n\n"
       "ALTER TABLE \"public\".\"child\" ADD CONSTRAINT \"child_parent\" FOREIGN KEY (\"pid\") "
       "REFERENCES \"public\".\"parent\" (\"id\") ON DELETE SET NULL;\n"},
      {"a key only the target has is dropped before anything else",
       {parent, bare_child},
       {on_target(parent), on_target(child("a\"b\\c\n"))},
       "child constraint child_parent removed: (pid) → parent (id) ON DELETE a\"b\\c\n\n",
       {},
       "ALTER TABLE \"public\".\"child\" DROP CONSTRAINT \"child_parent\";\n"},
      {"checks differing in case and spacing between words are equal",
       {T("t", {col("n", "int")}).check("t_n", "CHECK (n >= 0 AND n < 10)")},
       {on_target(T("t", {col("n", "int")}).check("t_n", "  CHECK  (N >= 0 and n < 10)\t"))},
       "",
       {},
       ""},
      {"a unique constraint whose index has another name is neither compared nor recreated",
       {[] {
         // Built by hand because unique() gives the constraint and its index one name. Here they
         // are t_a_key and t_a_idx. The expected items show the index alone, and the constraint
         // leads neither to an item nor to a statement.
         T t("t", {col("a", "int")});
         t.t.structure.constraints.push_back({ConstraintKind::unique, "t_a_key", "UNIQUE (a)"});
         return t.index("t_a_idx", {"a"}, true);
       }()},
       {on_target(T("t", {col("a", "int")}))},
       "t index t_a_idx added: (a)\n",
       {},
       "CREATE UNIQUE INDEX \"t_a_idx\" ON \"public\".\"t\" (\"a\");\n"},
      {"unique constraints compare by their columns",
       {T("t", {col("a", "int"), col("b", "int")}).unique("t_ab", {"a", "b"})},
       {on_target(T("t", {col("a", "int"), col("b", "int")}).unique("t_ab", {"a"}))},
       "t constraint t_ab changed: unique (a,b)\n",
       {},
       "ALTER TABLE \"public\".\"t\" DROP CONSTRAINT \"t_ab\";\n\n"
       "ALTER TABLE \"public\".\"t\" ADD CONSTRAINT \"t_ab\" UNIQUE (\"a\", \"b\");\n"},
      {"two changed indexes: the second table's drop runs first",
       {T("a", {col("x", "int"), col("y", "int")}).index("a_ix", {"x", "y"}),
        T("b", {col("x", "int")}).index("b_ix", {"x"}, true)},
       {on_target(T("a", {col("x", "int"), col("y", "int")}).index("a_ix", {"y", "x"})),
        on_target(T("b", {col("x", "int")}).index("b_ix", {"x"}))},
       "a index a_ix changed: (x, y)\nb index b_ix changed: (x)\n",
       {},
       "DROP INDEX \"public\".\"b_ix\";\n\nDROP INDEX \"public\".\"a_ix\";\n\n"
       "CREATE INDEX \"a_ix\" ON \"public\".\"a\" (\"x\", \"y\");\n\n"
       "CREATE UNIQUE INDEX \"b_ix\" ON \"public\".\"b\" (\"x\");\n"},
      {"indexes added and removed",
       {T("t", {col("a", "int")}).index("t_a", {"a"})},
       {on_target(T("t", {col("a", "int")}).index("t_old", {}))},
       "t index t_a added: (a)\nt index t_old removed: ()\n",
       {},
       "DROP INDEX \"public\".\"t_old\";\n\nCREATE INDEX \"t_a\" ON \"public\".\"t\" (\"a\");\n"},
      {"a PostgreSQL expression index is made and compared by its definition",
       {with_index(T("t", {col("a", "text")}), "t_lower", {}, true,
                   "CREATE UNIQUE INDEX t_lower ON public.t USING btree (lower(a))"),
        with_index(T("fresh", {col("a", "text")}), "fresh_lower", {}, false,
                   "CREATE INDEX fresh_lower ON public.fresh USING btree (lower(a))"),
        with_index(T("kept", {col("a", "text")}), "kept_lower", {}, false,
                   "CREATE INDEX kept_lower ON public.kept USING btree (lower(a))")},
       {on_target(T("t", {col("a", "text")})),
        on_target(with_index(T("kept", {col("a", "text")}), "kept_lower", {}, false,
                             "CREATE INDEX kept_lower ON public.kept USING btree (lower(a))"))},
       "t index t_lower added: UNIQUE USING btree (lower(a))\nfresh table fresh added: 1 column\n",
       {},
       "CREATE TABLE \"public\".\"fresh\" (\n  \"a\" text\n);\n\n"
       "CREATE UNIQUE INDEX \"t_lower\" ON \"public\".\"t\" USING btree (lower(a));\n\n"
       "CREATE INDEX \"fresh_lower\" ON \"public\".\"fresh\" USING btree (lower(a));\n"},
      {"expression indexes are left to the user",
       {T("t", {col("a", "text")}).index("t_lower", {}),
        T("fresh", {col("a", "text")}).index("fresh_lower", {})},
       {on_target(T("t", {col("a", "text")}))},
       "fresh table fresh added: 1 column\n",
       {"t: expression index t_lower must be compared manually.",
        "fresh: expression index fresh_lower must be created manually."},
       "CREATE TABLE \"public\".\"fresh\" (\n  \"a\" text\n);\n"},
  });
}

// What cannot be changed by a statement becomes a warning; the script keeps
// the rest, in an order the engine accepts.
// PostgreSQL's key modifiers that no change carries go where the server
// takes them; an exclusion is made from its definition; texts naming the
// source's own schema name the target's.
TEST(CompareSchemaModels, PostgresKeyModifiersAndOwnSchemaNames) {
  // Two schemas of one database, the reverse of kSource and kTarget, so a text that still says src
  // after the comparison stands out in the result.
  const DiffAddress source{"db", "src"};
  const DiffAddress target{"db", "dst"};
  const auto table = [](const DiffAddress& side) {
    // The type is written with the side's own schema, src.mood or dst.mood. The two must read as
    // equal, so column m gives no item, yet the warning names mood because nothing checks that the
    // two types have the same labels.
    T t("t", {col("a", "int"), col("b", "int"), col("m", side.schema.value_or("") + ".mood")}, side);
    return t;
  };
  // The checks carry their modifiers in their text. The function in "twice" is named with the
  // source's schema, which has to come out as dst.twice in the item and in the script.
  T wanted = table(source);
  wanted.check("a_pos", "CHECK ((a > 0)) NOT VALID")
      .check("b_ok", "CHECK ((b <> 13)) NO INHERIT")
      .check("twice", "CHECK (src.twice(a) < 100)")
      .unique("a_u", {"a"})
      .fk("a_fk", {"a"}, "t", {"b"}, std::nullopt, source);
  // unique() and fk() write bare keywords, so the full texts are put in afterwards by position: 0
  // to 2 are the checks a_pos, b_ok and twice, 3 is a_u and 4 is a_fk. A constraint added further
  // up in the chain moves these positions and must move the numbers here too.
  wanted.t.structure.constraints[3].definition = "UNIQUE NULLS NOT DISTINCT (a) DEFERRABLE";
  wanted.t.structure.constraints[4].definition =
      "FOREIGN KEY (a) REFERENCES src.t(b) MATCH FULL DEFERRABLE INITIALLY DEFERRED NOT VALID";
  // There is no builder for an exclusion. It is described by its whole definition, which the
  // script is expected to repeat after the constraint's name.
  wanted.t.structure.constraints.push_back({ConstraintKind::exclusion, "a_x", "EXCLUDE USING gist (a WITH =)"});
  // The target has the same columns and no constraints, so the six of the source are expected as
  // additions and nothing else differs.
  const T present = table(target);
  const std::vector<DiffTable> sources{wanted};
  const std::vector<DiffTable> targets{present};
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), sources, targets, source, target);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(items_text(diff->items),
            "t constraint a_pos added: check ((a > 0)) NOT VALID\n"
            "t constraint b_ok added: check ((b <> 13)) NO INHERIT\n"
            "t constraint twice added: check (dst.twice(a) < 100)\n"
            "t constraint a_u added: unique (a) NULLS NOT DISTINCT DEFERRABLE\n"
            "t constraint a_fk added: (a) → t (b) MATCH FULL DEFERRABLE INITIALLY DEFERRED NOT VALID\n"
            "t constraint a_x added: EXCLUDE USING gist (a WITH =)\n");
  // The type comes from a column and the function from a check, and both are gathered into one
  // warning for the table.
  EXPECT_EQ(warning_texts(*diff),
            std::vector<std::string>{
                "t: uses mood, twice of schema src; types, domains and functions are not compared, and the script "
                "uses the target schema's own of those names: make sure they match (enum labels, domain "
                "checks, function bodies)."});
  const std::string t = "ALTER TABLE \"dst\".\"t\" ADD CONSTRAINT ";
  // The foreign key comes last although it stands before the exclusion in the table and in the
  // items. The conditions keep their own parentheses inside those the statement adds, and NOT
  // VALID and NO INHERIT stay outside them, where PostgreSQL reads them.
  EXPECT_EQ(diff->sql, t + "\"a_pos\" CHECK (((a > 0))) NOT VALID;\n\n" + t + "\"b_ok\" CHECK (((b <> 13))) NO INHERIT;\n\n" +
                           t + "\"twice\" CHECK ((dst.twice(a) < 100));\n\n" + t +
                           "\"a_u\" UNIQUE NULLS NOT DISTINCT (\"a\") DEFERRABLE;\n\n" + t +
                           "\"a_x\" EXCLUDE USING gist (a WITH =);\n\n" + t +
                           "\"a_fk\" FOREIGN KEY (\"a\") REFERENCES \"dst\".\"t\" (\"b\") MATCH FULL DEFERRABLE "
                           "INITIALLY DEFERRED NOT VALID;\n");
}

TEST(CompareSchemaModels, WarningsAndOrder) {
  // The old primary key goes before the columns change and the new one comes after them, since it
  // may need a column that was just added. Tables that go are dropped against the direction of
  // their keys: grandchild refers to child and child to parent, so that is the order, while the
  // items keep the order of the list. MySQL's MODIFY COLUMN replaces the whole description of a
  // column, so leaving out DEFAULT 3 is what removes it.
  run({
      {"a primary key on other columns is moved and the table is still compared",
       {T("t", {col("id", "int", false), col("tenant", "int", false), col("v", "text")}).pk({"id"})},
       {on_target(T("t", {col("id", "int", false), col("tenant", "int", false)}).pk({"id", "tenant"}))},
       "t primary key t_pkey changed: (id, tenant) → (id)\nt column v added: text\n",
       {},
       "ALTER TABLE \"public\".\"t\" DROP CONSTRAINT \"t_pkey\";\n\n"
       "ALTER TABLE \"public\".\"t\" ADD COLUMN \"v\" text;\n\n"
       "ALTER TABLE \"public\".\"t\" ADD CONSTRAINT \"t_pkey\" PRIMARY KEY (\"id\");\n"},
      {"a primary key only the source has is added",
       {T("t", {col("id", "int", false)}).pk({"id"})},
       {on_target(T("t", {col("id", "int", false)}))},
       "t primary key t_pkey added: none → (id)\n",
       {},
       "ALTER TABLE \"public\".\"t\" ADD CONSTRAINT \"t_pkey\" PRIMARY KEY (\"id\");\n"},
      {"tables only the target has are dropped referencing tables first",
       {},
       {T("parent", {col("id", "int")}, kTarget),
        T("child", {col("pid", "int")}, kTarget).fk("child_parent", {"pid"}, "parent", {"id"}, std::nullopt, kTarget),
        T("grandchild", {col("cid", "int")}, kTarget).fk("gc_child", {"cid"}, "child", {"id"}, std::nullopt, kTarget)},
       "parent table parent removed: \nchild table child removed: \ngrandchild table grandchild removed: \n",
       {},
       "DROP TABLE \"public\".\"grandchild\";\n\nDROP TABLE \"public\".\"child\";\n\n"
       "DROP TABLE \"public\".\"parent\";\n"},
      {"a type change SQLite cannot make is a warning, the rest runs",
       {T("t", {col("a", "INTEGER"), col("b", "TEXT")})},
       {on_target(T("t", {col("a", "TEXT")}))},
       "t column a changed: type TEXT → INTEGER\nt column b added: TEXT\n",
       {"t: SQLite cannot change a column's type, nullability or default. Create a new table and "
        "copy the rows Change it manually."},
       "ALTER TABLE \"app_copy\".\"t\" ADD COLUMN \"b\" TEXT;\n",
       Flavor::sqlite},
      {"the MySQL family restates the column from the target's structure",
       {T("t", {col("a", "bigint", false)})},
       {on_target(T("t", {col("a", "int", false, "3")}))},
       "t column a changed: type int → bigint, default 3 → none\n",
       {},
       "ALTER TABLE `app_copy`.`t` MODIFY COLUMN `a` bigint NOT NULL;\n",
       Flavor::mysql},
  });
}

// Cassandra tables carry their key as roles: a new one is created whole,
// and a key that differs cannot be changed at all.
TEST(CompareSchemaModels, KeyRoles) {
  // Columns a and b together choose the partition and c orders the rows within it; the last member
  // true means descending. The pair needs its own parentheses in CQL, PRIMARY KEY (("a", "b"),
  // "c"), and the direction goes into CLUSTERING ORDER BY.
  const std::vector<KeyRole> roles = {{"a", KeyRoleKind::partition, false},
                                      {"b", KeyRoleKind::partition, false},
                                      {"c", KeyRoleKind::clustering, true}};
  DiffTable events = T("events", {col("a", "int"), col("b", "int"), col("c", "timestamp"),
                                  col("v", "text"), col("s", "text")})
                         .keys(roles);
  // Column s is the one at position 4. A static column is marked by the word in its comment
  // member, which the script turns into STATIC after the type.
  events.structure.columns[4].comment = "static";
  // The form the warning uses: partition columns in parentheses, clustering columns after them,
  // and "desc" on a descending one. With a single partition column it is "(a)".
  EXPECT_EQ(primary_key_text(events), "(a, b), c desc");
  // A copy of the table moved to the target's database, where b and c are no longer part of the
  // key.
  DiffTable other_key = events;
  other_key.structure.object.database = kTarget.database;
  other_key.key_roles = {{"a", KeyRoleKind::partition, false}};
  // Column s is missing as well, which would otherwise be an item of its own. The case expects no
  // items, which shows that a differing key ends the comparison of that table before its columns.
  other_key.structure.columns.pop_back();
  run({
      {"a new table is created with its key roles and static columns",
       {events},
       {},
       "events table events added: 5 columns\n",
       {},
       "CREATE TABLE \"app_copy\".\"events\" (\n  \"a\" int,\n  \"b\" int,\n  \"c\" timestamp,\n"
       "  \"v\" text,\n  \"s\" text STATIC,\n  PRIMARY KEY ((\"a\", \"b\"), \"c\")\n) WITH CLUSTERING "
       "ORDER BY (\"c\" DESC);\n",
       Flavor::cql},
      {"a different key stops the table's comparison",
       {events},
       {other_key},
       "",
       {"events: the primary key differs ((a, b), c desc vs (a)). CQL cannot change a primary key: "
        "create a new table and copy the rows."},
       "",
       Flavor::cql},
  });
}

// A Cassandra table or view of a side as its engine describes it: key
// columns from the key roles, static columns marked, indexes with the
// definitions the engine writes.
struct Cql {
  DiffTable t;

  // CQL has keyspaces and no schemas, so the side's database serves as the keyspace and the schema
  // stays unset. This differs from T, which takes both from the address.
  Cql(std::string name, std::vector<StructureColumn> columns, std::vector<KeyRole> keys,
      const DiffAddress& side = kSource) {
    t.structure.object.kind = ObjectKind::table;
    t.structure.object.database = side.database;
    t.structure.object.name = std::move(name);
    for (StructureColumn& c : columns) {
      // A column named by one of the roles becomes NOT NULL and the others keep what they were
      // given: with the key id, id turns false and email stays nullable. The roles are read here,
      // so they may be moved into the table only after this loop, as may the columns.
      for (const KeyRole& k : keys) c.nullable = c.nullable && k.column != c.name;
    }
    t.structure.columns = std::move(columns);
    // The key's columns are not in this entry but in the roles. view_of takes the entry out again,
    // since a view is described without it.
    t.structure.constraints.push_back({ConstraintKind::primary_key, "primary key", "PRIMARY KEY"});
    t.key_roles = std::move(keys);
  }
  Cql& statics(const std::string& column) {
    // A name that matches no column changes nothing and raises no error, so a misspelt one here
    // shows just in the result of the comparison.
    for (StructureColumn& c : t.structure.columns) {
      if (c.name == column) c.comment = "static";
    }
    return *this;
  }
  // `target` as the server stores it; `custom` the USING clause and options.
  Cql& index(std::string name, std::string column, std::string target,
             std::string custom = "") {
    // The custom text decides the head and is pasted directly behind the closing parenthesis, so
    // it must begin with its own blank. index("users_tags", "tags", "tags", " USING
    // 'StorageAttachedIndex'") gives CREATE CUSTOM INDEX users_tags ON app.users (tags) USING
    // 'StorageAttachedIndex'.
    const std::string head = custom.empty() ? "CREATE INDEX" : "CREATE CUSTOM INDEX";
    t.structure.indexes.push_back(IndexInfo{
        name,
        fmt::format("{} {} ON {}.{} ({}){}", head, name, t.structure.object.database,
                    t.structure.object.name, target, custom),
        false, false, {std::move(column)}, {}});
    return *this;
  }
  Cql& view_of(std::string base, std::string definition) {
    // Turns the table just built into a view: another kind, no constraints, the bare name of its
    // table and its definition. The columns and key roles from the constructor stay. The
    // definition must name the keyspace of the side it is for, as nothing here rewrites it.
    t.structure.object.kind = ObjectKind::materialized_view;
    t.structure.constraints.clear();
    t.base_table = std::move(base);
    t.definition = std::move(definition);
    return *this;
  }
  operator DiffTable() const { return t; }
};

// The key for the tables where it is not the point: column id alone.
const std::vector<KeyRole> kById = {{"id", KeyRoleKind::partition, false}};

// Only what CQL can alter becomes a statement: columns added (static ones
// STATIC) and dropped, indexes in their own form, views dropped first and
// created last; the rest is a warning.
TEST(CompareSchemaModels, CqlColumnsIndexesAndViews) {
  // The key of events: a chooses the partition and c orders its rows, so s, v and w are ordinary
  // columns. A table needs a clustering column before a static one makes sense.
  const std::vector<KeyRole> by_day = {{"a", KeyRoleKind::partition, false},
                                       {"c", KeyRoleKind::clustering, false}};
  const auto by_email = [](const std::string& keyspace, const std::string& where) {
    // The keyspace goes in for both names. The comment option is fixed at 'from app.users' on both
    // sides, because a quoted text that merely looks like a name must stay as it is when the view
    // is moved; the recreated view is expected with it unchanged.
    return fmt::format(
        "CREATE MATERIALIZED VIEW {0}.users_by_email AS\n    SELECT *\n    FROM {0}.users\n"
        "    WHERE {1}\n    PRIMARY KEY (email, id)\n    WITH comment = 'from app.users';",
        keyspace, where);
  };
  const std::string where = "email IS NOT NULL AND id IS NOT NULL";
  // The source's view, its definition written for keyspace app. It reads from users, which is what
  // ties it to that table in the cases.
  const DiffTable view_source =
      Cql("users_by_email", {col("email", "text"), col("id", "int")},
          {{"email", KeyRoleKind::partition, false}, {"id", KeyRoleKind::clustering, false}})
          .view_of("users", by_email("app", where));
  // The same view in the target: the database and the names in the definition differ, the meaning
  // does not. It must compare equal to view_source.
  DiffTable view_target = view_source;
  view_target.structure.object.database = kTarget.database;
  view_target.definition = by_email("app_copy", where);
  // Differs from the source in one condition, id > 0. CQL cannot alter a view's query, so the
  // expected way is to drop the view and create it again.
  DiffTable view_changed = view_target;
  view_changed.definition = by_email("app_copy", "email IS NOT NULL AND id IS NOT NULL AND id > 0");
  // A view the target alone has. It reads column old, which the source's users no longer has.
  const DiffTable stale =
      Cql("stale", {col("old", "text"), col("id", "int")}, {{"old", KeyRoleKind::partition, false}},
          kTarget)
          .view_of("users", "CREATE MATERIALIZED VIEW app_copy.stale AS SELECT old, id FROM "
                            "app_copy.users WHERE old IS NOT NULL AND id IS NOT NULL PRIMARY KEY "
                            "(old, id)");
  // The two sides of users: the target's has a column old that the source's lacks, so the
  // comparison wants to drop it, and the views decide whether that is possible.
  const DiffTable users = Cql("users", {col("id", "int"), col("email", "text")}, kById);
  const DiffTable users_with_old =
      Cql("users", {col("id", "int"), col("email", "text"), col("old", "text")}, kById, kTarget);
  // Cassandra refuses to drop a column from a table that has materialized views. Where
  // users_by_email is equal and stays, old is left in place with a warning; where the view changed
  // and is dropped first anyway, the column goes between its drop and its creation. An index is
  // dropped before its column for a like reason. In the view on orders, app.orders_by_day and
  // "app".orders are re-addressed, while the "app.x" inside the SQL comment is not.
  run({
      {"columns are added and dropped, indexes keep their collection and custom forms",
       {Cql("users",
            {col("id", "int"), col("name", "text"), col("tags", "set<text>"),
             col("m", "map<text, int>")},
            kById)
            .index("users_name", "name", "name")
            .index("users_m_keys", "keys(m)", "keys(m)")
            .index("users_tags", "tags", "tags", " USING 'StorageAttachedIndex'")
            .index("users_local", "{\"pk\":[\"id\"],\"ck\":[\"name\"]}",
                   "{\"pk\":[\"id\"],\"ck\":[\"name\"]}")},
       {Cql("users", {col("id", "int"), col("name", "text"), col("email", "text")}, kById, kTarget)
            .index("users_email", "email", "email")
            .index("users_tags", "tags", "tags")},
       "users column tags added: set<text>\n"
       "users column m added: map<text, int>\n"
       "users column email removed: text\n"
       "users index users_name added: (name)\n"
       "users index users_m_keys added: (keys(m))\n"
       "users index users_tags changed: (tags)\n"
       "users index users_local added: ({\"pk\":[\"id\"],\"ck\":[\"name\"]})\n"
       "users index users_email removed: (email)\n",
       {"users: index users_local must be created manually."},
       "DROP INDEX \"app_copy\".\"users_email\";\n\n"
       "DROP INDEX \"app_copy\".\"users_tags\";\n\n"
       "ALTER TABLE \"app_copy\".\"users\" DROP \"email\";\n\n"
       "ALTER TABLE \"app_copy\".\"users\" ADD \"tags\" set<text>;\n\n"
       "ALTER TABLE \"app_copy\".\"users\" ADD \"m\" map<text, int>;\n\n"
       "CREATE INDEX \"users_name\" ON \"app_copy\".\"users\" (name);\n\n"
       "CREATE INDEX \"users_m_keys\" ON \"app_copy\".\"users\" (keys(m));\n\n"
       "CREATE CUSTOM INDEX \"users_tags\" ON \"app_copy\".\"users\" (tags) USING "
       "'StorageAttachedIndex';\n",
       Flavor::cql},
      {"a static column is added STATIC; a type or static change is a warning",
       {Cql("events", {col("a", "int"), col("c", "int"), col("s", "text"), col("v", "int"),
                       col("w", "text")},
            by_day)
            .statics("s")
            .statics("w")},
       {Cql("events", {col("a", "int"), col("c", "int"), col("v", "text"), col("w", "text")},
            by_day, kTarget)},
       "events column s added: text\n"
       "events column v changed: type text → int\n"
       "events column w changed: static\n",
       {"events: column w is static on one side only. CQL cannot make a column static or "
        "regular: drop it and add it again (its values are lost).",
        "events: Cassandra cannot change a column's type, nullability or default Change it "
        "manually."},
       "ALTER TABLE \"app_copy\".\"events\" ADD \"s\" text STATIC;\n",
       Flavor::cql},
      {"views: an equal one stays and keeps its table's columns, a stale one is dropped first, a "
       "new one on a new table is created last",
       {users, view_source,
        Cql("orders", {col("id", "int"), col("day", "date")}, kById),
        Cql("orders_by_day", {col("day", "date"), col("id", "int")},
            {{"day", KeyRoleKind::partition, false}, {"id", KeyRoleKind::clustering, false}})
            .view_of("orders", "CREATE MATERIALIZED VIEW app.orders_by_day AS SELECT day, id "
                               "FROM \"app\".orders WHERE day IS NOT NULL AND id IS NOT NULL "
                               "-- app.x\n PRIMARY KEY (day, id);")},
       {users_with_old, view_target, stale},
       "users column old removed: text\n"
       "orders table orders added: 2 columns\n"
       "orders materialized view orders_by_day added: 2 columns\n"
       "users materialized view stale removed: \n",
       {"users: CQL cannot drop column old while materialized views are built on the table "
        "(users_by_email): drop the views, drop the column, and create the views again."},
       "DROP MATERIALIZED VIEW \"app_copy\".\"stale\";\n\n"
       "CREATE TABLE \"app_copy\".\"orders\" (\n  \"id\" int,\n  \"day\" date,\n"
       "  PRIMARY KEY (\"id\")\n);\n\n"
       "CREATE MATERIALIZED VIEW \"app_copy\".orders_by_day AS SELECT day, id FROM "
       "\"app_copy\".orders WHERE day IS NOT NULL AND id IS NOT NULL -- app.x\n PRIMARY KEY "
       "(day, id);\n",
       Flavor::cql},
      {"a changed view is dropped and created again, and no longer holds its table's drops",
       {users, view_source},
       {users_with_old, view_changed},
       "users column old removed: text\n"
       "users materialized view users_by_email changed: 2 columns\n",
       {},
       "DROP MATERIALIZED VIEW \"app_copy\".\"users_by_email\";\n\n"
       "ALTER TABLE \"app_copy\".\"users\" DROP \"old\";\n\n"
       "CREATE MATERIALIZED VIEW \"app_copy\".users_by_email AS\n    SELECT *\n    FROM "
       "\"app_copy\".users\n    WHERE email IS NOT NULL AND id IS NOT NULL\n    PRIMARY KEY "
       "(email, id)\n    WITH comment = 'from app.users';\n",
       Flavor::cql},
      {"a table dropped with its view: the view goes first",
       {},
       {users_with_old, stale},
       "users table users removed: \n"
       "users materialized view stale removed: \n",
       {},
       "DROP MATERIALIZED VIEW \"app_copy\".\"stale\";\n\n"
       "DROP TABLE \"app_copy\".\"users\";\n",
       Flavor::cql},
  });
}

// A user-defined type of a side with its definition as the engine gives it.
DiffTable udt(std::string name, std::vector<std::string> fields, const DiffAddress& side = kSource) {
  // The fields are given as "name type" texts and joined one to a line, so udt("phone", {"number
  // text"}) is defined as CREATE TYPE app.phone with that one line between the parentheses. The
  // name is used twice and therefore copied.
  DiffTable t;
  t.structure.object.kind = ObjectKind::type;
  t.structure.object.database = side.database;
  t.structure.object.name = name;
  t.definition = fmt::format("CREATE TYPE {}.{} (\n  {}\n);", side.database, name,
                             fmt::join(fields, ",\n  "));
  return t;
}

// Types are created before the tables and types that use them, a type the
// target has with fewer fields gets the rest, and one the target no longer
// uses is dropped after the tables; what CQL cannot change is a warning.
TEST(CompareSchemaModels, CqlUserDefinedTypes) {
  // person uses address and phone, and phone is listed after it, yet it has to be created first.
  // In address, "City  TEXT" agrees with "city text", so just zip is added. old_kind is missing
  // from the source but things.k still has that type, and CQL cannot change a column's type, so
  // the type stays with a warning while the unused legacy is dropped. Both appear in the items as
  // removed: the items say what differs, the script what can be done about it.
  run({
      {"types created in the order they need, grown, dropped, or left with a warning",
       {udt("address", {"street text", "city text", "zip int"}),
        udt("person", {"name text", "home frozen<address>", "phone frozen<phone>"}),
        udt("phone", {"number text"}), udt("mismatch", {"a text"}),
        Cql("contacts", {col("id", "int"), col("who", "frozen<person>")}, kById),
        Cql("things", {col("id", "int"), col("k", "text")}, kById)},
       {udt("address", {"street text", "City  TEXT"}, kTarget), udt("mismatch", {"a int"}, kTarget),
        udt("legacy", {"x int"}, kTarget), udt("old_kind", {"v int"}, kTarget),
        Cql("things", {col("id", "int"), col("k", "frozen<old_kind>")}, kById, kTarget)},
       "contacts table contacts added: 2 columns\n"
       "things column k changed: type frozen<old_kind> → text\n"
       "address type address changed: 3 fields\n"
       "person type person added: 3 fields\n"
       "phone type phone added: 1 fields\n"
       "mismatch type mismatch changed: 1 fields\n"
       "legacy type legacy removed: \n"
       "old_kind type old_kind removed: \n",
       {"mismatch: the fields of type mismatch differ. CQL only adds fields to a type: change it "
        "manually.",
        "old_kind: type old_kind is still used in the target; drop it manually once nothing uses "
        "it.",
        "things: Cassandra cannot change a column's type, nullability or default Change it "
        "manually."},
       "DROP TYPE \"app_copy\".\"legacy\";\n\n"
       "ALTER TYPE \"app_copy\".\"address\" ADD zip int;\n\n"
       "CREATE TYPE \"app_copy\".phone (\n  number text\n);\n\n"
       "CREATE TYPE \"app_copy\".person (\n  name text,\n  home frozen<address>,\n"
       "  phone frozen<phone>\n);\n\n"
       "CREATE TABLE \"app_copy\".\"contacts\" (\n  \"id\" int,\n  \"who\" frozen<person>,\n"
       "  PRIMARY KEY (\"id\")\n);\n",
       Flavor::cql},
  });
}

TEST(NormalizeSqlText, SplitsAtUnicodeWhiteSpaceAndLowersAsciiOnly) {
  // The bytes e3 80 80 are U+3000, the ideographic space, which counts as white space and comes
  // out as one plain blank. The literal is split after them because the digit 2 would otherwise be
  // read as part of the last hexadecimal escape.
  EXPECT_EQ(normalize_sql_text("  Numeric\t(10,\xe3\x80\x80" "2)\n"), "numeric (10, 2)");
  // The letter É, c3 89 in UTF-8, keeps its capital form while the ASCII T between becomes t.
  // Lowering by bytes in this range leaves other characters whole.
  EXPECT_EQ(normalize_sql_text("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  // A no-break space, c2 a0, counts as white space too. Blanks at either end are dropped, so a
  // text made of nothing else becomes empty.
  EXPECT_EQ(normalize_sql_text(" \xc2\xa0 "), "");
}

// Values and names inside quotes are compared as written: a CHECK against
// 'X' and one against 'x' refuse other rows, "Foo" and foo are other names,
// and a function body keeps its blanks; only what stands outside is the
// server's spelling.
TEST(NormalizeSqlText, KeepsWhatStandsInsideQuotesAsWritten) {
  // A dollar begins a quoted body when a tag and a second dollar follow, so $1 is a parameter and
  // the text after it is still folded. A body opened by $body$ ends at the same tag, and the $$
  // inside it does not close it. A doubled quote, as in 'it''s', stays within the literal. A quote
  // that is not closed keeps the rest of the text as written, blanks included.
  const struct {
    const char* text;
    const char* normalized;
  } cases[] = {
      {"CHECK ((a <> 'X'::text))", "check ((a <> 'X'::text))"},
      {"DEFAULT  'a  b'", "default 'a  b'"},
      {"enum('Happy','Sad')", "enum('Happy','Sad')"},
      {"SELECT \"Foo\".Bar FROM `Tbl`", "select \"Foo\".bar from `Tbl`"},
      {"AS $$SELECT   1$$ LANGUAGE sql", "as $$SELECT   1$$ language sql"},
      {"AS $body$ A $$ B $body$ X", "as $body$ A $$ B $body$ x"},
      {"WHERE a = $1  AND B", "where a = $1 and b"},
      {"'it''s'  OR 'A'", "'it''s' or 'A'"},
      {"'unclosed  X", "'unclosed  X"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_sql_text(c.text), c.normalized) << c.text;
  EXPECT_NE(normalize_sql_text("CHECK (a <> 'X')"), normalize_sql_text("CHECK (a <> 'x')"));
  EXPECT_EQ(normalize_sql_text("CHECK  (A <> 'X')"), normalize_sql_text("check (a <> 'X')"));
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// The definition serves as the text to compare and as the one statement that creates the object.
// An empty drop means that no statement can remove it; the domain "kept" shows the warning that
// follows. after_tables puts the object behind the tables in the script, and replace says that it
// may be dropped and made again where it differs.
DiffObject object(std::string kind, std::string table, std::string name, std::string definition,
                  bool after_tables, bool replace, std::string drop = "") {
  DiffObject o{std::move(kind), std::move(table), std::move(name), definition};
  o.create = {definition};
  o.drop = std::move(drop);
  o.after_tables = after_tables;
  o.replace = replace;
  return o;
}

// Moving a view or a routine to the target's schema re-addresses only the
// names of the schema's objects; a column of a table, an alias or a
// variable spelt like the schema stays as it is.
TEST(CompareSchemaObjects, OnlyTheSchemasObjectsAreReaddressed) {
  // The database and the schema both differ here, so a name that was not moved to the target still
  // says src and is easy to find.
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  const std::vector<DiffTable> none;
  struct Case {
    std::string created;
    std::string made;
  };
  // What stands before the dot decides by its place. In FROM, src.other names the schema's table;
  // in SELECT src.v the src is the table or alias of that name and stays. In the function, src is
  // a variable, so src.id stays while insert into src.log and the cast 'x'::src.mood are moved.
  // The FROM inside EXTRACT(year FROM src.d) begins no list of tables, so src.d stays there as
  // well.
  const std::vector<Case> cases = {
      {"CREATE VIEW src.w AS SELECT src.v FROM (src.src JOIN src.other dst USING (id))",
       "CREATE VIEW dst.w AS SELECT src.v FROM (dst.src JOIN dst.other dst USING (id))"},
      {"CREATE VIEW src.w AS SELECT src.v, src.* FROM src.other src, src.more m WHERE src.v IS DISTINCT FROM src.f(m.x)",
       "CREATE VIEW dst.w AS SELECT src.v, src.* FROM dst.other src, dst.more m WHERE src.v IS DISTINCT FROM dst.f(m.x)"},
      {"CREATE FUNCTION src.f(a src.t) RETURNS SETOF src.t LANGUAGE plpgsql AS $function$declare src src.t%ROWTYPE; "
       "begin src := a; src.id := src.id + 1; insert into src.log values (src.id, 'x'::src.mood); "
       "return next src; end$function$",
       "CREATE FUNCTION dst.f(a dst.t) RETURNS SETOF dst.t LANGUAGE plpgsql AS $function$declare src dst.t%ROWTYPE; "
       "begin src := a; src.id := src.id + 1; insert into dst.log values (src.id, 'x'::dst.mood); "
       "return next src; end$function$"},
      {"CREATE OR REPLACE FUNCTION src.f(src.e, IN src.d) RETURNS integer; ALTER OPERATOR src.### (src.e, src.e) "
       "OWNER TO bob; CREATE AGGREGATE src.total(src.e) (SFUNC = src.step, STYPE = src.e)",
       "CREATE OR REPLACE FUNCTION dst.f(dst.e, IN dst.d) RETURNS integer; ALTER OPERATOR dst.### (dst.e, dst.e) "
       "OWNER TO bob; CREATE AGGREGATE dst.total(dst.e) (SFUNC = dst.step, STYPE = dst.e)"},
      {"CREATE VIEW src.w AS SELECT 1; COMMENT ON FUNCTION src.f(src.e) IS 'x'", "COMMENT ON FUNCTION dst.f(dst.e)"},
      {"CREATE TRIGGER tr BEFORE INSERT ON src.a FOR EACH ROW EXECUTE FUNCTION src.f()",
       "CREATE TRIGGER tr BEFORE INSERT ON dst.a FOR EACH ROW EXECUTE FUNCTION dst.f()"},
      {"CREATE VIEW src.w AS SELECT EXTRACT(year FROM src.d) AS y FROM src.src WHERE src.d > now()",
       "CREATE VIEW dst.w AS SELECT EXTRACT(year FROM src.d) AS y FROM dst.src WHERE src.d > now()"},
  };
  // An aggregate named by its signature is the same on both sides.
  {
    // The name itself contains the schema, agg(src.d) on one side and agg(dst.d) on the other. It
    // has to be re-addressed before the two are matched; compared as written they would be two
    // aggregates, one to create and one to drop.
    DiffObject mine = object("aggregate", "", "agg(src.d)", "CREATE AGGREGATE src.agg(src.d) (SFUNC = src.step)",
                             true, true);
    DiffObject theirs = object("aggregate", "", "agg(dst.d)", "CREATE AGGREGATE dst.agg(dst.d) (SFUNC = dst.step)",
                               true, true, "DROP AGGREGATE dst.agg(dst.d)");
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source, target,
                                      std::vector<DiffObject>{mine}, std::vector<DiffObject>{theirs});
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->sql, "");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    // The object is called a view named w in each case, whatever its text creates. The text is
    // what is tried out here, and the empty target makes the script bring it out.
    const DiffObject mine = object("view", "", "w", c.created, true, true);
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source, target,
                                      std::vector<DiffObject>{mine}, std::vector<DiffObject>{});
    ASSERT_TRUE(diff) << diff.error().message;
    // Looks for the expected text anywhere in the script, since one case gives just a part of it:
    // the COMMENT ON FUNCTION that follows another statement. On failure the whole script is
    // printed.
    EXPECT_NE(diff->sql.find(c.made), std::string::npos) << diff->sql;
  }
}

// Objects beside the tables: made where only the source has them, dropped
// where only the target has them, replaced where nothing holds them, and
// otherwise named by a warning that says which object and what differs.
// Each side's own schema reads as the target's, so one schema name or two
// make no difference.
TEST(CompareSchemaObjects, MadeDroppedReplacedOrNamed) {
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  const std::vector<DiffTable> none;
  // The trigger stands before the function it calls. The function's body assigns 42 where the
  // target's assigns 41, and it may not be replaced. The type differs from the target's in a run
  // of blanks, and the comment in its schema alone, so neither of them should give an item.
  const std::vector<DiffObject> source_objects = {
      object("trigger", "t", "t_v", "CREATE TRIGGER t_v BEFORE INSERT ON src.t FOR EACH ROW EXECUTE FUNCTION src.f()",
             true, true),
      object("function", "", "f()", "CREATE FUNCTION src.f() RETURNS trigger AS $f$begin new.v := 42; end$f$", false,
             false),
      object("type", "", "mood", "CREATE TYPE src.mood AS ENUM ('a', 'b')", false, false),
      object("comment", "t", "v", "COMMENT ON COLUMN src.t.v IS 'same'", true, true),
  };
  // The trigger "old" has a drop statement and goes; the domain "kept" has none and can merely be
  // named. The drops given for the function, the type and the comment must not appear in the
  // script, since those objects are in the source too.
  const std::vector<DiffObject> target_objects = {
      object("function", "", "f()", "CREATE FUNCTION dst.f() RETURNS trigger AS $f$begin new.v := 41; end$f$", false,
             false, "DROP FUNCTION dst.f()"),
      object("type", "", "mood", "CREATE  TYPE dst.mood AS ENUM ('a', 'b')", false, false, "DROP TYPE dst.mood"),
      object("comment", "t", "v", "COMMENT ON COLUMN dst.t.v IS 'same'", true, true, "COMMENT ON COLUMN dst.t.v IS NULL"),
      object("trigger", "t", "old", "CREATE TRIGGER old AFTER DELETE ON dst.t FOR EACH ROW EXECUTE FUNCTION dst.f()",
             true, true, "DROP TRIGGER old ON dst.t"),
      object("domain", "", "kept", "CREATE DOMAIN dst.kept AS int", false, false),
  };
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source, target, source_objects,
                                    target_objects);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(items_text(diff->items),
            "f() function f() changed: definition\n"
            "t trigger t_v added: \n"
            "kept domain kept removed: \n"
            "t trigger old removed: \n");
  // Two differences cannot be written as statements: the function in use and the domain without a
  // drop. Their warnings carry kind, table, name and property beside the text, and the property
  // says what differs, "definition" or "presence". Both objects are in the list of items as well.
  ASSERT_EQ(diff->warnings.size(), 2u);
  EXPECT_EQ(diff->warnings[0], (DiffWarning{"function", "", "f()", "definition",
                                            "f(): function f() is defined otherwise on the two sides; change it "
                                            "manually."}));
  EXPECT_EQ(diff->warnings[1], (DiffWarning{"domain", "", "kept", "presence",
                                            "kept: domain kept is only in the target; drop it manually."}));
  // The drop comes before the creation. The new trigger names dst.t and dst.f(), although function
  // f itself was left as the target has it.
  EXPECT_EQ(diff->sql, "DROP TRIGGER old ON dst.t;\n\n"
                       "CREATE TRIGGER t_v BEFORE INSERT ON dst.t FOR EACH ROW EXECUTE FUNCTION dst.f();\n");
}

// A domain whose default or check calls a routine the script makes, or
// that is over such a domain, is made after the routines; one that calls
// none keeps its place before them.
TEST(CompareSchemaObjects, DomainsThatCallRoutinesComeAfterThem) {
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  const std::vector<DiffTable> none;
  // inner_d calls ok, and outer_d is over inner_d without a call of its own, so both wait for the
  // function, with inner_d first. d calls neg() without a schema, which counts too. In "plain" the
  // word negative is followed by CHECK and not by a parenthesis, so it is no call, and neither is
  // CHECK itself; that domain stays ahead of the functions.
  const std::vector<DiffObject> source_objects = {
      object("domain", "", "outer_d", "CREATE DOMAIN src.outer_d AS src.inner_d", false, false),
      object("domain", "", "inner_d", "CREATE DOMAIN src.inner_d AS integer CHECK (src.ok(VALUE))",
             false, false),
      object("domain", "", "plain",
             "CREATE DOMAIN src.plain AS integer DEFAULT negative CHECK (VALUE > 0)", false, false),
      object("domain", "", "d", "CREATE DOMAIN src.d AS integer DEFAULT neg()", false, false),
      object("function", "", "ok(integer)",
             "CREATE FUNCTION src.ok(integer) RETURNS boolean AS 'select true'", false, false),
      object("function", "", "neg()", "CREATE FUNCTION src.neg() RETURNS integer AS 'select -1'",
             false, false),
  };
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source,
                                    target, source_objects, std::vector<DiffObject>{});
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(diff->sql,
            "CREATE DOMAIN dst.plain AS integer DEFAULT negative CHECK (VALUE > 0);\n\n"
            "CREATE FUNCTION dst.ok(integer) RETURNS boolean AS 'select true';\n\n"
            "CREATE FUNCTION dst.neg() RETURNS integer AS 'select -1';\n\n"
            "CREATE DOMAIN dst.inner_d AS integer CHECK (dst.ok(VALUE));\n\n"
            "CREATE DOMAIN dst.outer_d AS dst.inner_d;\n\n"
            "CREATE DOMAIN dst.d AS integer DEFAULT neg();\n");
}

// Types and domains are made after what they are made of, whatever order
// they are read in: a composite after the domain of its attribute, a
// domain over a composite after it, a domain after the sequence its
// default draws from; their drops run the other way.
TEST(CompareSchemaObjects, TypesAndDomainsComeAfterWhatTheyAreMadeOf) {
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  const std::vector<DiffTable> none;
  // Listed so that most of the order is wrong: pair needs pos, which comes two entries later, and
  // dq needs q, which comes right after it. The expected order is pos, pair, pairs, then q and dq.
  // The sequence is found inside the quoted text of nextval('src.q'::regclass), where it has to be
  // re-addressed too.
  const std::vector<DiffObject> objects = {
      object("type", "", "pair", "CREATE TYPE src.pair AS (a src.pos, b integer)", false, false,
             "DROP TYPE src.pair"),
      object("domain", "", "pairs", "CREATE DOMAIN src.pairs AS src.pair", false, false,
             "DROP DOMAIN src.pairs"),
      object("domain", "", "pos", "CREATE DOMAIN src.pos AS integer CHECK (VALUE > 0)", false,
             false, "DROP DOMAIN src.pos"),
      object("domain", "", "dq",
             "CREATE DOMAIN src.dq AS integer DEFAULT nextval('src.q'::regclass)", false, false,
             "DROP DOMAIN src.dq"),
      object("sequence", "", "q", "CREATE SEQUENCE src.q AS bigint", false, false,
             "DROP SEQUENCE src.q"),
  };
  auto made = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source,
                                    target, objects, std::vector<DiffObject>{});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->sql,
            "CREATE DOMAIN dst.pos AS integer CHECK (VALUE > 0);\n\n"
            "CREATE TYPE dst.pair AS (a dst.pos, b integer);\n\n"
            "CREATE DOMAIN dst.pairs AS dst.pair;\n\n"
            "CREATE SEQUENCE dst.q AS bigint;\n\n"
            "CREATE DOMAIN dst.dq AS integer DEFAULT nextval('dst.q'::regclass);\n");
  std::vector<DiffObject> in_target = objects;
  for (DiffObject& o : in_target) {
    for (std::string* text : {&o.definition, &o.drop}) {
      // Replaces each "src." by "dst." in place. The search goes on from the same position, which
      // ends because the new text does not contain the one sought. It covers the definition, which
      // is compared, and the drop, which is what the script will print.
      for (std::size_t at = text->find("src."); at != std::string::npos;
           at = text->find("src.", at)) {
        text->replace(at, 4, "dst.");
      }
    }
  }
  // The same objects with the source empty, so each of them has to go. The expected order is
  // exactly the reverse of the one in which they were made: a domain before the type it is over, a
  // type before the domain of its attribute.
  auto dropped = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source,
                                       target, std::vector<DiffObject>{}, in_target);
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(dropped->sql,
            "DROP DOMAIN dst.dq;\n\n"
            "DROP SEQUENCE dst.q;\n\n"
            "DROP DOMAIN dst.pairs;\n\n"
            "DROP TYPE dst.pair;\n\n"
            "DROP DOMAIN dst.pos;\n");
}

// Owners: set in place where they differ, with an object the script makes
// (again), left with one the script leaves out or drops, and named where
// the target's server lacks the source's role.
TEST(CompareSchemaObjects, OwnersComeAndGoWithTheirObjects) {
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  const std::vector<DiffTable> none;
  const auto owner = [](std::string of, std::string name, std::string role) {
    // An owner is an object of its own whose definition is the role in quotes. "of" ties it to
    // what it belongs to by kind and name with a line break between, "type\nmade". "server" names
    // the role the target's server must have. Creating and changing it in place are the same ALTER
    // statement, so both members hold it.
    DiffObject o{"owner", "", name, "'" + role + "'"};
    o.create = {fmt::format("ALTER TYPE src.{} OWNER TO {}", name, role)};
    o.change = o.create;
    o.of = of + "\n" + name;
    o.server = role;
    return o;
  };
  // Lists a role that a side's server has. Such entries give no items: eve is known to the source
  // alone and is mentioned just through the owner that needs it.
  const auto role = [](std::string name) { return DiffObject{"role", "", std::move(name), ""}; };
  // Four types with an owner: "made" is new, "same" agrees, "moved" goes from ann to bob, and
  // "lost" would go to eve. Just the first has a type object in the list; the others are present
  // through their owners alone.
  const std::vector<DiffObject> source_objects = {
      object("type", "", "made", "CREATE TYPE src.made AS ENUM ('a')", false, false),
      owner("type", "made", "ann"),
      owner("type", "same", "ann"),
      owner("type", "moved", "bob"),
      owner("type", "lost", "eve"),
      role("ann"),
      role("bob"),
      role("eve"),
  };
  // The server here has ann and bob but not eve. The owner of "gone" is in the target alone, and
  // it leads to no item and no statement.
  const std::vector<DiffObject> target_objects = {
      owner("type", "same", "ann"), owner("type", "moved", "ann"), owner("type", "lost", "ann"),
      owner("type", "gone", "ann"), role("ann"), role("bob"),
  };
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source, target, source_objects,
                                    target_objects);
  ASSERT_TRUE(diff) << diff.error().message;
  // The owner of "made" is not listed apart, since it comes with the new type. In the script below
  // its statement follows the CREATE TYPE directly. The item for "lost" is listed although the
  // script leaves it out.
  EXPECT_EQ(items_text(diff->items),
            "made type made added: \n"
            "moved owner moved changed: owner ann → bob\n"
            "lost owner lost changed: owner ann → eve\n");
  ASSERT_EQ(diff->warnings.size(), 1u);
  EXPECT_EQ(diff->warnings[0], (DiffWarning{"owner", "", "lost", "definition",
                                            "lost: the owner of type lost is role eve in the source, which the target's "
                                            "server lacks; create the role, then give it the object."}));
  EXPECT_EQ(diff->sql, "CREATE TYPE dst.made AS ENUM ('a');\n\n"
                       "ALTER TYPE dst.made OWNER TO ann;\n\n"
                       "ALTER TYPE dst.moved OWNER TO bob;\n");
}

// Where a table (or its index `name`) keeps its data, as the objects
// beside the tables give it.
DiffObject placed(const std::string& table, const std::string& name, const std::string& space) {
  // The definition is the name of the tablespace, which is no statement, so the creating statement
  // that object() took from it is replaced in the next line by the one that moves the table.
  // Dropping the entry means moving the table back to pg_default. An empty name stands for the
  // table itself, any other for one of its indexes.
  DiffObject o = object("tablespace", table, name, space, true, true, "ALTER TABLE src." + table + " SET TABLESPACE pg_default");
  o.create = {"ALTER TABLE src." + table + " SET TABLESPACE " + space};
  return o;
}

// A grant's or tablespace's item says what each side has, as an owner's
// does; a tablespace must be on the target's server.
TEST(CompareSchemaObjects, GrantsAndTablespacesSayWhatEachSideHas) {
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  const std::vector<DiffTable> none;
  // A grant's definition is the list of privileges as the server writes it. No statement is given,
  // since the first part of this test looks at the items alone.
  DiffObject granted{"grant", "t", "t", "'{ann=r/ann}'"};
  granted.after_tables = true;
  const std::vector<DiffObject> source_objects = {placed("t", "", "ts1"), placed("t", "i", "ts1"), granted};
  const std::vector<DiffObject> target_objects = {placed("t", "", "ts2"), placed("u", "", "ts2")};
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source, target, source_objects,
                                    target_objects);
  ASSERT_TRUE(diff) << diff.error().message;
  // A side without an entry reads as "default", so an added tablespace is shown as default → ts1
  // and a removed one as ts2 → default. The table's own entry has an empty name, which is why two
  // blanks stand between "tablespace" and the change.
  EXPECT_EQ(items_text(diff->items),
            "t tablespace  changed: tablespace ts2 → ts1\n"
            "t tablespace i added: tablespace default → ts1\n"
            "t grant t added: privileges default → '{ann=r/ann}'\n"
            "u tablespace  removed: tablespace ts2 → default\n");

  // A tablespace the target's server lacks is named, and what would be
  // moved there stays where it is, as an owner's missing role is.
  const std::vector<DiffObject> moved = {placed("t", "", "ts1"), placed("u", "", "\"Ts2\"")};
  // These entries say which tablespaces exist on the target's server. They are no objects of the
  // schema and give no items themselves.
  const std::vector<DiffObject> spaces = {DiffObject{"server tablespace", "", "ts1", ""},
                                          DiffObject{"server tablespace", "", "pg_default", ""}};
  diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source, target, moved, spaces);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(items_text(diff->items),
            "t tablespace  added: tablespace default → ts1\n"
            "u tablespace  added: tablespace default → \"Ts2\"\n");
  // Both moves are in the items, but just t's is in the script. The one for u becomes the warning,
  // and the message writes the tablespace with its quotes.
  ASSERT_EQ(diff->warnings.size(), 1u);
  EXPECT_EQ(diff->warnings[0], (DiffWarning{"tablespace", "u", "", "definition",
                                            "u: u is in tablespace \"Ts2\" in the source, which the target's server "
                                            "lacks; create the tablespace, then move it there."}));
  EXPECT_EQ(diff->sql, "ALTER TABLE dst.t SET TABLESPACE ts1;\n");
}

// Sets what uses the object on the target, replacing the list as a whole. A use is given as kind,
// table and name: {"column", "u", "n"} is column n of table u.
DiffObject used(DiffObject o, std::vector<DiffObject::Use> by) {
  o.used_by = std::move(by);
  return o;
}

// Collations in use on the target. One defined otherwise, used only by
// columns nothing else holds, is made again with those columns on the
// default collation meanwhile; one only the target has goes last, once the
// script has dropped or retyped what uses it, and otherwise stays, named.
TEST(CompareSchemaObjects, CollationsInUseChangeOrStay) {
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  // Column name is of a collation that the source does not have, and view v reads the column.
  // PostgreSQL will not change the type of a column a view uses, so this column has to stay, and
  // the collation with it.
  DiffTable held = T("t", {col("id", "integer", false), col("name", "text COLLATE dst.gone")}, target).pk({"id"});
  held.column_views["name"] = {"view v"};
  // Three tables for three outcomes: t's column is held by a view, u's column keeps a collation
  // that is defined otherwise, and r's column drops its collation without anything in the way.
  const std::vector<DiffTable> source_tables = {
      T("t", {col("id", "integer", false), col("name", "text")}, source).pk({"id"}),
      T("u", {col("id", "integer", false), col("n", "text COLLATE src.ci")}, source).pk({"id"}),
      T("r", {col("id", "integer", false), col("m", "text")}, source).pk({"id"})};
  const std::vector<DiffTable> target_tables = {
      held, T("u", {col("id", "integer", false), col("n", "text COLLATE dst.ci")}, target).pk({"id"}),
      T("r", {col("id", "integer", false), col("m", "text COLLATE dst.gone_r")}, target).pk({"id"})};
  const std::vector<DiffObject> source_objects = {
      object("collation", "", "ci", "CREATE COLLATION src.ci (locale = 'a')", false, false)};
  // Each target collation names the one column that uses it. ci exists on both sides with another
  // locale; gone and gone_r are in the target alone and differ in whether their column can be
  // changed.
  const std::vector<DiffObject> target_objects = {
      used(object("collation", "", "ci", "CREATE COLLATION dst.ci (locale = 'b')", false, false,
                  "DROP COLLATION dst.ci"),
           {{"column", "u", "n"}}),
      used(object("collation", "", "gone", "CREATE COLLATION dst.gone (locale = 'c')", false, true,
                  "DROP COLLATION dst.gone"),
           {{"column", "t", "name"}}),
      used(object("collation", "", "gone_r", "CREATE COLLATION dst.gone_r (locale = 'c')", false, true,
                  "DROP COLLATION dst.gone_r"),
           {{"column", "r", "m"}})};
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), source_tables, target_tables, source,
                                    target, source_objects, target_objects);
  ASSERT_TRUE(diff) << diff.error().message;
  // The first warning is about the column that cannot be retyped, and the second about the
  // collation that must stay because of it. On a wrong count the texts are printed, since the
  // count alone would not tell which one is missing.
  ASSERT_EQ(diff->warnings.size(), 2u) << fmt::format("{}", fmt::join(warning_texts(*diff), "\n"));
  EXPECT_EQ(diff->warnings[0].kind, "column");
  EXPECT_EQ(diff->warnings[1], (DiffWarning{"collation", "", "gone", "presence",
                                            "gone: collation gone is only in the target, and what the script keeps "
                                            "still uses it (column t.name); drop it manually once nothing does."}));
  // Column u.n is put on the default collation so that ci is free to be dropped and made again,
  // and then returns to it. r.m is retyped before gone_r goes, because a collation cannot be
  // dropped while a column uses it. Nothing is written for t.name or for the collation gone.
  EXPECT_EQ(diff->sql,
            "ALTER TABLE \"dst\".\"u\" ALTER COLUMN \"n\" TYPE text COLLATE pg_catalog.\"default\";\n\n"
            "DROP COLLATION dst.ci;\n\n"
            "CREATE COLLATION dst.ci (locale = 'a');\n\n"
            "ALTER TABLE \"dst\".\"u\" ALTER COLUMN \"n\" TYPE text COLLATE \"dst\".\"ci\";\n\n"
            "ALTER TABLE \"dst\".\"r\" ALTER COLUMN \"m\" TYPE text USING \"m\"::text;\n\n"
            "DROP COLLATION dst.gone_r;\n");
}

// An in-place change applies only where what it needs agrees on both
// sides (an aggregate's result type); otherwise the object in use is named.
TEST(CompareSchemaObjects, InPlaceChangesNeedTheSameShape) {
  const DiffAddress source{"a", "src"};
  const DiffAddress target{"b", "dst"};
  const std::vector<DiffTable> none;
  struct Case {
    std::string name;
    std::string target_shape;
    std::string sql;
    std::size_t warnings;
  };
  // The source's shape is "src.mood n 0". Against "dst.mood n 0" it agrees once the schema is
  // re-addressed, and the change is made in place. "text n 0" differs in the result type, so the
  // script stays empty and one warning names the aggregate.
  const std::vector<Case> cases = {
      {"same result type", "dst.mood n 0", "CREATE OR REPLACE AGGREGATE dst.total(integer) (INITCOND = '0');\n", 0},
      {"other result type", "text n 0", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffObject mine = object("aggregate", "", "total(integer)", "CREATE AGGREGATE src.total(integer) (INITCOND = '0')",
                             false, false);
    // The shape is what both sides must agree on before the in-place statement may be used. The
    // definitions differ in INITCOND, '0' against '10', which is the difference to be carried
    // over.
    mine.shape = "src.mood n 0";
    mine.change = {"CREATE OR REPLACE AGGREGATE src.total(integer) (INITCOND = '0')"};
    DiffObject theirs = object("aggregate", "", "total(integer)",
                               "CREATE AGGREGATE dst.total(integer) (INITCOND = '10')", false, false,
                               "DROP AGGREGATE dst.total(integer)");
    theirs.shape = c.target_shape;
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), none, none, source, target,
                                      std::vector<DiffObject>{mine}, std::vector<DiffObject>{theirs});
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->sql, c.sql);
    EXPECT_EQ(diff->warnings.size(), c.warnings);
  }
}

// A change the target's rows may refuse is handed to the caller, which
// looks at the rows before the script runs.
TEST(CompareSchemaObjects, NotNullChangesAskForTheRows) {
  // Against the target, v is new without a default, w is new with default 0, and x is already
  // there and becomes NOT NULL. Column id agrees and asks for nothing, so three checks are
  // expected, in the order of the source's columns.
  const std::vector<DiffTable> source = {
      T("t", {col("id", "integer", false), col("v", "integer", false), col("w", "integer", false, "0"),
              col("x", "integer", false)}).pk({"id"}).t};
  const std::vector<DiffTable> target = {
      T("t", {col("id", "integer", false), col("x", "integer", true)}, kTarget).pk({"id"}).t};
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), source, target, kSource, kTarget);
  ASSERT_TRUE(diff) << diff.error().message;
  ASSERT_EQ(diff->row_checks.size(), 3u);
  // Without a default the rows get the type's own, a domain's, or NULL,
  // which NOT NULL refuses.
  EXPECT_EQ(diff->row_checks[0].column, "v");
  EXPECT_EQ(diff->row_checks[0].need, DiffRowCheck::Need::added);
  EXPECT_EQ(diff->row_checks[0].expression, "");
  EXPECT_EQ(diff->row_checks[0].added_type, "integer");
  EXPECT_TRUE(diff->row_checks[0].not_null);
  // The default every row gets goes through the column's type, which may
  // be a domain that refuses it.
  EXPECT_EQ(diff->row_checks[1].column, "w");
  EXPECT_EQ(diff->row_checks[1].need, DiffRowCheck::Need::added);
  EXPECT_EQ(diff->row_checks[1].expression, "0");
  EXPECT_EQ(diff->row_checks[1].added_type, "integer");
  // x is already in the table, so the question is another one than for v and w: whether a row
  // holds NULL in it now, and not what the rows would be given.
  EXPECT_EQ(diff->row_checks[2].column, "x");
  EXPECT_EQ(diff->row_checks[2].need, DiffRowCheck::Need::no_nulls);
}

// A foreign key added over the target's rows asks for the rows of the table
// it refers to, named so the user can tell one of another schema from the
// schema's own of that name.
TEST(CompareSchemaObjects, ForeignKeysAddedNameTheTableTheyReferTo) {
  // Another schema of the source's own database. The key that points there refers to an items
  // table that is not the one being compared.
  const DiffAddress other{"app", "other"};
  struct Case {
    // The address is held by pointer, since the cases choose between two constants that outlive
    // them. "about" is the name expected for the table referred to, bare for the schema's own and
    // with its schema for the other.
    const char* name;
    const DiffAddress* at;
    std::string about;
  };
  const std::vector<Case> cases = {
      {"a table of the schema", &kSource, "items"},
      {"a table of another schema", &other, "other.items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The compared schema has an items table in both cases, so the bare name alone would not tell
    // the user which of the two tables a key into other means. The target has both tables and
    // lacks just the key.
    const std::vector<DiffTable> source = {
        T("items", {col("id", "integer", false)}).pk({"id"}).t,
        T("orders", {col("id", "integer", false), col("item", "integer")})
            .pk({"id"})
            .fk("orders_item_fkey", {"item"}, "items", {"id"}, std::nullopt, *c.at)
            .t};
    const std::vector<DiffTable> target = {
        T("items", {col("id", "integer", false)}, kTarget).pk({"id"}).t,
        T("orders", {col("id", "integer", false), col("item", "integer")}, kTarget).pk({"id"}).t};
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), source, target, kSource,
                                      kTarget);
    ASSERT_TRUE(diff) << diff.error().message;
    // Picks out the check on the referenced rows by its need, as other kinds may stand in the same
    // list. The assertion after it keeps the following lines from reading past the end when there
    // is none.
    const auto check = std::find_if(
        diff->row_checks.begin(), diff->row_checks.end(),
        [](const DiffRowCheck& r) { return r.need == DiffRowCheck::Need::references; });
    ASSERT_NE(check, diff->row_checks.end());
    EXPECT_EQ(check->column, "orders_item_fkey");
    EXPECT_EQ(check->about, c.about);
  }
}

// A table only the target has goes, unless another schema's foreign key or
// view stands on it: PostgreSQL refuses that drop, so the table stays with
// its keys and indexes, each named.
TEST(CompareSchemaObjects, TablesOtherSchemasNeedAreKept) {
  struct Case {
    const char* name;
    // Says what in another schema stands on the table and, for a foreign key, on which of its
    // constraints: ref_gid_fkey of b.ref rests on gone_pkey. A view rests on the table itself, so
    // the second member is left out.
    std::vector<DiffTable::HeldElsewhere> held;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"needed by nothing", {}, true},
      {"needed by a foreign key", {{"foreign key ref_gid_fkey of b.ref", "gone_pkey"}}, false},
      {"needed by a view", {{"view b.v2"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DiffTable> source = {T("t", {col("id", "integer")}).t};
    // A table that the source lacks, with a primary key and a plain index, so that there is more
    // to name than the table when it has to stay.
    T gone = T("gone", {col("id", "integer", false), col("v", "text")}, kTarget)
                 .pk({"id"})
                 .index("gone_v", {"v"});
    gone.t.held_elsewhere = c.held;
    const std::vector<DiffTable> target = {T("t", {col("id", "integer")}, kTarget).t, gone.t};
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), source, target, kSource,
                                      kTarget);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->sql.find("DROP TABLE") != std::string::npos, c.dropped) << diff->sql;
    // Boils the warnings down to kind, table, name and property, so the test does not depend on
    // their wording.
    std::vector<std::string> named;
    for (const DiffWarning& w : diff->warnings) {
      named.push_back(fmt::format("{} {} {} {}", w.kind, w.table, w.name, w.property));
    }
    // The expectation is written both ways at once: each of the three warnings has to be there
    // when the table stays and must be absent when it is dropped. A warning left over beside a
    // DROP TABLE fails the test as well.
    for (const char* wanted : {"table gone gone presence", "constraint gone gone_pkey presence",
                               "index gone gone_v presence"}) {
      EXPECT_EQ(std::find(named.begin(), named.end(), wanted) != named.end(), !c.dropped)
          << wanted << "\n"
          << fmt::format("{}", fmt::join(named, "\n"));
    }
  }
}

// A retype reaching tables below (partitions, children here or in another
// schema) asks the target's server about their checks; one on a table
// with nothing below does not.
TEST(CompareSchemaObjects, RetypesReachingTablesBelowAskForTheirChecks) {
  struct Case {
    const char* name;
    T target;
    bool asked;
  };
  // On the target v is text, and the sources below have it as integer, so a change of type is due
  // in each case. The cases differ in what hangs below the table.
  const T alone = T("t", {col("id", "integer"), col("v", "text")}, kTarget);
  const std::vector<Case> cases = {
      {"a partitioned table",
       partitioned(alone, "RANGE (id)", {partition("t1", "FOR VALUES FROM (0) TO (9)", kTarget)}),
       true},
      {"a parent of a child in another schema", parent_elsewhere(alone, "other", "c"), true},
      {"a table alone", alone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T source = T("t", {col("id", "integer"), col("v", "integer")});
    // The key is copied so that both sides are divided alike, or both not at all. Otherwise the
    // differing partitioning would be reported and the change of type would not be the one
    // difference that is asked about.
    source.t.structure.partition_key = c.target.t.structure.partition_key;
    const std::vector<DiffTable> sources = {source.t};
    const std::vector<DiffTable> targets = {c.target.t};
    auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), sources, targets, kSource, kTarget);
    ASSERT_TRUE(diff) << diff.error().message;
    const auto asked = std::find_if(diff->row_checks.begin(), diff->row_checks.end(), [](const DiffRowCheck& r) {
      return r.need == DiffRowCheck::Need::checked;
    });
    ASSERT_EQ(asked != diff->row_checks.end(), c.asked);
    // With nothing below the table no check is expected, and the iterator then stands at the end,
    // so the lines that read it must be skipped.
    if (!c.asked) continue;
    EXPECT_EQ(asked->table, "t");
    EXPECT_EQ(asked->column, "v");
    EXPECT_EQ(asked->expression, "\"v\"::integer");
    EXPECT_EQ(asked->about, "integer");
  }
  // A child in the compared schema is reached too.
  const std::vector<DiffTable> sources = {T("base", {col("id", "bigint")}).t,
                                          inheriting(T("kid", {inherited(col("id", "bigint"))}), {"base"}).t};
  const std::vector<DiffTable> targets = {
      on_target(T("base", {col("id", "integer")})).t,
      on_target(inheriting(T("kid", {inherited(col("id", "integer"))}), {"base"}, kTarget)).t};
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::postgres), sources, targets, kSource, kTarget);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(std::count_if(diff->row_checks.begin(), diff->row_checks.end(),
                          [](const DiffRowCheck& r) {
                            return r.need == DiffRowCheck::Need::checked && r.table == "base" && r.column == "id";
                          }),
            1);
}

// The MySQL family gives every row of a column added NOT NULL without a
// default a number's, a text's or bytes' own default (0, '', the first
// label), which its rows cannot refuse; a day's zero a mode may refuse.
TEST(CompareSchemaObjects, MariaDbNotNullColumnsAddedOverRowsAskOnlyForDays) {
  // The four added columns are NOT NULL without a default. Existing rows get 0 in v, 'x' in e and
  // an empty value in b. For the date d the value is the zero date 0000-00-00, which MySQL refuses
  // under modes such as NO_ZERO_DATE, so d can fail when the table has rows.
  const std::vector<DiffTable> source = {
      T("t", {col("id", "int", false), col("v", "int", false), col("e", "enum('x','y')", false),
              col("b", "varbinary(4)", false), col("d", "date", false)})
          .pk({"id"})
          .t};
  const std::vector<DiffTable> target = {T("t", {col("id", "int", false)}, kTarget).pk({"id"}).t};
  auto diff = compare_schema_models(dialect_for_flavor(Flavor::mysql), source, target, kSource, kTarget);
  ASSERT_TRUE(diff) << diff.error().message;
  std::vector<std::string> asked;
  // Collects the columns whose change works just on an empty table. Checks with another need are
  // passed over, so the comparison below is about these alone.
  for (const DiffRowCheck& check : diff->row_checks) {
    if (check.need == DiffRowCheck::Need::no_rows) asked.push_back(check.column);
  }
  EXPECT_EQ(asked, std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace cv
