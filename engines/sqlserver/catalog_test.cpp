// The explorer tree, summaries and table structure against the TDS fake,
// which answers the catalog statements by their exact text: the levels, the
// nodes built from the rows, names passed only as parameters.
#include "engines/sqlserver/catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/schema/schema_diff.hpp"
#include "core/sql/split_statements.hpp"
#include "engines/sqlserver/fake_server.hpp"
#include "engines/sqlserver/session.hpp"
#include "engines/sqlserver/structure.hpp"

namespace cv::sqlserver {
namespace {

using testing::FakeServer;

// Databases 1 to 4 are SQL Server's own, so the id test hides them, and the name test brings one
// back when the session sits in it, as here with master. Offline databases (state other than 0)
// and those the login cannot enter are left out. The adjacent literals join with nothing between
// them, so the blank at the end of each piece is part of the text that has to match.
const std::string kDatabases =
    "SELECT name FROM sys.databases WHERE HAS_DBACCESS(name) = 1 AND state = 0 AND (database_id > 4 OR name = @P1) "
    "ORDER BY name";
// Ids from 16384 up belong to the schemas of the fixed database roles, which the tree leaves out.
// The CASE sorts dbo ahead of the rest, and the subquery's count of tables and views comes back as
// the schema node's row_estimate.
const std::string kSchemas =
    "SELECT s.name, (SELECT COUNT(*) FROM sys.objects o WHERE o.schema_id = s.schema_id AND o.type IN ('U','V')) FROM "
    "sys.schemas s WHERE s.schema_id < 16384 AND s.name NOT IN ('sys', 'INFORMATION_SCHEMA', 'guest') ORDER BY CASE "
    "WHEN s.name = 'dbo' THEN 0 ELSE 1 END, s.name";
// One row with three sums: sequences, functions, procedures. SUM over no rows gives NULL rather
// than 0, so a schema without such objects answers with nulls and the reader has to take both as
// an empty group.
const std::string kGroupCounts =
    "SELECT SUM(CASE WHEN o.type = 'SO' THEN 1 ELSE 0 END), SUM(CASE WHEN o.type IN ('FN','IF','TF','FS','FT') THEN 1 "
    "ELSE 0 END), SUM(CASE WHEN o.type IN ('P','PC') THEN 1 ELSE 0 END) FROM sys.objects o WHERE o.schema_id = "
    "SCHEMA_ID(@P1) AND o.is_ms_shipped = 0";
// index_id 0 is the heap itself, not an index, and hypothetical indexes hold no data, so both are
// filtered out. The primary key sorts first, then the rest by name.
const std::string kIndexes =
    "SELECT name FROM sys.indexes WHERE object_id = OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2)) AND index_id > 0 "
    "AND is_hypothetical = 0 ORDER BY is_primary_key DESC, name";
// Used by two tests: the tree lists these as children of the table, and the dependency list adds
// them to what uses the table. A change to the text has to suit both callers.
const std::string kTriggers =
    "SELECT name FROM sys.triggers WHERE parent_id = OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2)) ORDER BY name";
// The type list is the same as the one behind the function sum in kGroupCounts. Were they to
// differ, the count on the group node would no longer agree with the children it opens to.
const std::string kFunctions =
    "SELECT o.name, o.type FROM sys.objects o WHERE o.schema_id = SCHEMA_ID(@P1) AND o.type IN "
    "('FN','IF','TF','FS','FT') AND o.is_ms_shipped = 0 ORDER BY o.name";
// Built from the header's own constants, so it follows a change to the shared SELECT. They are
// constexpr and therefore ready before this string is initialised at start-up.
const std::string kObjectInfo = std::string(kObjectListSql) + " AND o.object_id = " + std::string(kObjectIdSql);

// A script entry: the statement as a JSON key (backslashes escaped) and its reply.
std::string entry(const std::string& sql, const std::string& reply) {
  // Only backslashes need care here because the statements hold no double quotes or line breaks;
  // one that did would yield broken JSON. The search statement with its ESCAPE '\' is the one that
  // needs the doubling. The reply goes in as a format argument, so its braces are not read as
  // placeholders.
  std::string key;
  for (const char c : sql) key += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return fmt::format("\"{}\": {}", key, reply);
}

// The replies for one small shop database, shared by the tree test and the summary test. The type
// codes carry a trailing blank ("U ", "V ") because sys.objects stores them as char(2), so the
// reader must cope with the padding. The view has a null estimate and an empty comment, to show
// that both end up as no value.
std::string script() {
  const std::string texts[] = {
      entry(kDatabases, R"({"columns": [["name", "nvarchar"]], "rows": [["master"], ["shop"]]})"),
      entry(kSchemas, R"({"columns": [["name", "nvarchar"], ["n", "int"]], "rows": [["dbo", 2], ["sales", 0]]})"),
      entry(std::string(kObjectListSql) + " AND s.name = @P1 ORDER BY o.type, o.name",
            R"({"columns": [["schema_name", "nvarchar"], ["name", "nvarchar"], ["type", "varchar"], ["estimate", "bigint"],
                            ["comment", "nvarchar"]],
                "rows": [["dbo", "orders", "U ", 1200, "Orders placed"], ["dbo", "v_orders", "V ", null, ""]]})"),
      entry(kGroupCounts, R"({"columns": [["a", "int"], ["b", "int"], ["c", "int"]], "rows": [[0, 2, null]]})"),
      entry(kIndexes, R"({"columns": [["name", "nvarchar"]], "rows": [["PK_orders"], ["ix_placed"]]})"),
      entry(kTriggers, R"({"columns": [["name", "nvarchar"]], "rows": [["trg_orders"]]})"),
      entry(kFunctions, R"({"columns": [["name", "nvarchar"], ["type", "varchar"]], "rows": [["f_total", "FN"], ["f_rows", "IF"]]})"),
      entry(kObjectInfo,
            R"({"columns": [["schema_name", "nvarchar"], ["name", "nvarchar"], ["type", "varchar"], ["estimate", "bigint"],
                            ["comment", "nvarchar"]],
                "rows": [["dbo", "orders", "U ", 1200, "Orders placed"]]})"),
  };
  std::string out = "{";
  // A size above 1 means that something already follows the opening brace, so the comma is left
  // out before the first entry only. JSON allows no trailing comma, hence a separator in front
  // rather than behind.
  for (const auto& t : texts) out += (out.size() > 1 ? ", " : "") + t;
  return out + "}";
}

// Flattens nodes to "kind:name", such as "table:orders", so that one comparison checks the kind,
// the name, the number and the order of the nodes.
std::vector<std::string> names(const std::vector<ObjectNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(std::string(object_kind_name(n.ref.kind)) + ":" + n.ref.name);
  return out;
}

// Leaves the parent unset. Tests that ask for an index definition set it themselves afterwards,
// since an index is found through its table.
ObjectRef ref(ObjectKind kind, std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef r;
  r.kind = kind;
  r.database = std::move(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

// Every level is read through one session on one fake, and the final check compares the parameters
// of all these calls in order. A call added, removed or moved here therefore changes the list at
// the end too.
TEST(SqlServerCatalog, TheTreeLevelByLevel) {
  FakeServer fake({}, script());
  auto opened = SqlServerSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  // The reference points into what opened holds, so opened has to stay alive for as long as s is
  // used.
  SqlServerSession& s = **opened;

  auto databases = catalog_children(s, std::nullopt);
  ASSERT_TRUE(databases) << databases.error().message;
  EXPECT_EQ(names(*databases), (std::vector<std::string>{"database:master", "database:shop"}));
  // The session is in master, the same name that goes out as the parameter of the database list;
  // only that node is marked current.
  EXPECT_TRUE((*databases)[0].current);
  EXPECT_FALSE((*databases)[1].current);
  EXPECT_TRUE((*databases)[1].expandable);

  auto schemas = catalog_children(s, ref(ObjectKind::database, "shop", std::nullopt, "shop"));
  ASSERT_TRUE(schemas) << schemas.error().message;
  EXPECT_EQ(names(*schemas), (std::vector<std::string>{"schema:dbo", "schema:sales"}));
  // On a schema node row_estimate is a count of its tables and views, not of rows: the 2 from the
  // second column of the reply.
  EXPECT_EQ((*schemas)[0].row_estimate, 2u);
  EXPECT_EQ((*schemas)[0].ref.schema, "dbo");

  auto objects = catalog_children(s, ref(ObjectKind::schema, "shop", "dbo", "dbo"));
  ASSERT_TRUE(objects) << objects.error().message;
  // Tables and views come first, then the groups. The counts were 0, 2 and null, so only the
  // functions group appears; a group with nothing in it gets no node.
  EXPECT_EQ(names(*objects), (std::vector<std::string>{"table:orders", "view:v_orders", "group:functions"}));
  EXPECT_EQ((*objects)[0].row_estimate, 1200u);
  EXPECT_EQ((*objects)[0].comment, "Orders placed");
  EXPECT_TRUE((*objects)[0].expandable);
  EXPECT_FALSE((*objects)[1].expandable);
  // The reply held an empty string here and a null for the estimate. Both are expected as an
  // absent value, so a caller can test the optional alone.
  EXPECT_FALSE((*objects)[1].comment);
  EXPECT_FALSE((*objects)[1].row_estimate);
  // As with a schema, the group node carries its number of members here, the second of the three
  // sums.
  EXPECT_EQ((*objects)[2].row_estimate, 2u);

  // Without a schema the table is looked up in dbo; its nodes keep none.
  auto inside = catalog_children(s, ref(ObjectKind::table, "shop", std::nullopt, "orders"));
  ASSERT_TRUE(inside) << inside.error().message;
  // Indexes come before triggers, each in the order of its reply. Two statements are sent for a
  // table, each with the schema and the table name, which gives the two "dbo", "orders" pairs in
  // the list below.
  EXPECT_EQ(names(*inside), (std::vector<std::string>{"index:PK_orders", "index:ix_placed", "trigger:trg_orders"}));
  for (const auto& n : *inside) {
    EXPECT_EQ(n.ref.parent, "orders");
    EXPECT_FALSE(n.ref.schema);
  }

  auto functions = catalog_children(s, ref(ObjectKind::group, "shop", "dbo", "functions"));
  ASSERT_TRUE(functions) << functions.error().message;
  // The reply puts f_total before f_rows, which is not name order, and the nodes keep that.
  // Sorting is left to the ORDER BY of the statement and is not repeated on the client.
  EXPECT_EQ(names(*functions), (std::vector<std::string>{"function:f_total", "function:f_rows"}));
  // An unknown group is refused as bad input, with the name quoted as given. No parameter for it
  // turns up in the list below.
  auto unknown = catalog_children(s, ref(ObjectKind::group, "shop", "dbo", "Procedures"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(unknown.error().message, "Unknown group `Procedures`.");
  // A view has no children, but asking for them is no error: the result is a success with an empty
  // list.
  auto leaf = catalog_children(s, ref(ObjectKind::view, "shop", "dbo", "v_orders"));
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());

  // Names travel as parameters, never inside the statements.
  std::vector<std::string> sent_params;
  for (const auto& e : fake.log()) {
    if (const json::Value* p = e.find("params"); p && p->is_array()) {
      // A value that is not a string is written as "NULL", so it would show up as a mismatch in
      // the comparison instead of being dropped.
      for (const auto& v : p->as_array()) sent_params.push_back(v.is_string() ? v.as_string() : "NULL");
    }
  }
  // In call order: master for the databases, dbo for the objects, dbo for the group counts, dbo
  // and orders for the indexes, the same pair for the triggers, dbo for the functions. The schema
  // list takes no parameter, and the database name shop is never sent as one.
  EXPECT_EQ(sent_params, (std::vector<std::string>{"master", "dbo", "dbo", "dbo", "orders", "dbo", "orders", "dbo"}));
}

// The first half finds the object, the second asks a server that returns no row for it. An absent
// row has to become a not_found error and not a summary full of defaults.
TEST(SqlServerCatalog, SummariesAndTheGoneObject) {
  FakeServer fake({}, script());
  auto opened = SqlServerSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto summary = catalog_object_summary(**opened, ref(ObjectKind::table, "shop", "dbo", "orders"));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->row_estimate, 1200u);

  // A second fake is needed because the first one answers the same statement text with the orders
  // row. One column is enough here, as there is no row to read. The names in the error come from
  // the request, since the reply has none to offer.
  FakeServer empty({}, "{" + entry(kObjectInfo, R"({"columns": [["schema_name", "nvarchar"]], "rows": []})") + "}");
  auto session = SqlServerSession::open(empty.request());
  ASSERT_TRUE(session) << session.error().message;
  auto gone = catalog_object_summary(**session, ref(ObjectKind::table, "shop", "dbo", "gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "dbo.gone no longer exists.");
}

// The statements describe_table sends, and the columns of their replies.
const std::string kColumnsSql = fmt::format("{} WHERE c.object_id = {} ORDER BY c.column_id",
    "SELECT c.name, TYPE_NAME(c.user_type_id), c.max_length, c.precision, c.scale, c.is_nullable, "
    "OBJECT_DEFINITION(c.default_object_id), c.is_identity, c.is_computed, CAST(ep.value AS nvarchar(4000)), CASE WHEN "
    "EXISTS (SELECT 1 FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = "
    "i.index_id WHERE i.object_id = c.object_id AND i.is_primary_key = 1 AND ic.column_id = c.column_id) THEN 1 ELSE 0 "
    "END, cc.definition, cc.is_persisted, CAST(IDENT_SEED(QUOTENAME(OBJECT_SCHEMA_NAME(c.object_id)) + '.' + "
    "QUOTENAME(OBJECT_NAME(c.object_id))) AS bigint), CAST(IDENT_INCR(QUOTENAME(OBJECT_SCHEMA_NAME(c.object_id)) + '.' "
    "+ QUOTENAME(OBJECT_NAME(c.object_id))) AS bigint) FROM sys.columns c LEFT JOIN sys.computed_columns cc ON "
    "cc.object_id = c.object_id AND cc.column_id = c.column_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND "
    "ep.major_id = c.object_id AND ep.minor_id = c.column_id AND ep.name = 'MS_Description'", kObjectIdSql);
// One row per index column, so an index over several columns spans several rows and repeats its
// name and size on each. The order keeps the rows of an index together, with key columns in key
// order ahead of the included ones, which is what lets a reader rebuild the column lists in one
// pass. Used pages are 8192 bytes each.
const std::string kIndexSql = fmt::format(
    "SELECT i.name, i.is_unique, i.is_primary_key, i.is_unique_constraint, i.type_desc, i.filter_definition, c.name, "
    "ic.is_descending_key, ic.is_included_column, (SELECT SUM(s.used_page_count) * 8192 FROM sys.dm_db_partition_stats "
    "s WHERE s.object_id = i.object_id AND s.index_id = i.index_id) FROM sys.indexes i JOIN sys.index_columns ic ON "
    "ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND "
    "c.column_id = ic.column_id WHERE i.object_id = {} AND i.index_id > 0 AND i.is_hypothetical = 0 ORDER BY "
    "i.is_primary_key DESC, i.name, ic.is_included_column, ic.key_ordinal, ic.index_column_id", kObjectIdSql);
// One row per column pair of a key. ORDER BY 2, 3, 1 means schema, table and key name by position
// in the select list, so moving a column there changes the sort. The last term keeps the pairs of
// a composite key in their declared order.
const std::string kForeignKeySql = fmt::format(
    "SELECT fk.name, SCHEMA_NAME(fk.schema_id), OBJECT_NAME(fk.parent_object_id), pc.name, SCHEMA_NAME(rt.schema_id), "
    "rt.name, rc.name, fk.update_referential_action_desc, fk.delete_referential_action_desc FROM sys.foreign_keys fk "
    "JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = "
    "fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.objects rt ON rt.object_id = "
    "fk.referenced_object_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id = "
    "fkc.referenced_column_id WHERE fk.parent_object_id = {} ORDER BY 2, 3, 1, fkc.constraint_column_id", kObjectIdSql);
const std::string kCheckSql = fmt::format(
    "SELECT name, definition FROM sys.check_constraints WHERE parent_object_id = {} ORDER BY name", kObjectIdSql);
// Index ids 0 and 1 are the heap or the clustered index, which hold the table's own rows; higher
// ids count as index space. The sums are in pages, hence the factor 8192 for bytes.
const std::string kSizeSql = fmt::format(
    "SELECT SUM(CASE WHEN index_id IN (0, 1) THEN used_page_count ELSE 0 END) * 8192, SUM(CASE WHEN index_id > 1 THEN "
    "used_page_count ELSE 0 END) * 8192 FROM sys.dm_db_partition_stats WHERE object_id = {}", kObjectIdSql);
// Fifteen cells in the order of the select list of kColumnsSql. The labels are short forms that do
// not match the names in the statement, so it is the position that has to be right: a column added
// to the statement needs a cell here and a value in every row.
const std::string kColumnCells = R"js([["name","nvarchar"],["t","nvarchar"],["ml","int"],["p","int"],["s","int"],["nl","bit"],["d","nvarchar"],
    ["id","bit"],["cp","bit"],["cm","nvarchar"],["pk","int"],["cd","nvarchar"],["ps","bit"],["seed","bigint"],["inc","bigint"]])js";
// Ten cells, again matched by position, for the rows of kIndexSql.
const std::string kIndexCells = R"js([["n","nvarchar"],["u","bit"],["pk","bit"],["uc","bit"],["td","nvarchar"],["f","nvarchar"],["c","nvarchar"],
    ["desc","bit"],["inc","bit"],["size","bigint"]])js";

// The table's columns, keys and checks are the same in each case; only the index rows differ, so a
// change in row_identity can come from nothing else.
TEST(SqlServerStructure, ColumnsIndexesAndTheRowIdentity) {
  // The index rows of the reply, and the columns expected to identify a row; an empty list means
  // that no index qualifies.
  struct Case {
    std::string indexes;
    std::vector<std::string> identity;
  };
  // The js delimiter is required: a filter such as "([code]>(0))" contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. In the last case the column note is
  // nullable, so its unique index cannot serve, because the identity must never be NULL.
  const Case cases[] = {
      {R"js([["PK_orders", true, true, false, "CLUSTERED", null, "id", false, false, 16384],
           ["ux_code", true, false, true, "NONCLUSTERED", null, "code", false, false, 8192],
           ["ix_placed", false, false, false, "NONCLUSTERED", null, "placed", true, false, 8192],
           ["ix_placed", false, false, false, "NONCLUSTERED", null, "code", false, true, 8192]])js",
       {"id"}},
      // Without a primary key a unique index over NOT NULL columns serves; a filtered one does not.
      {R"js([["ux_code", true, false, false, "NONCLUSTERED", null, "code", false, false, 8192]])js", {"code"}},
      {R"js([["ux_code", true, false, false, "NONCLUSTERED", "([code]>(0))", "code", false, false, 8192]])js", {}},
      {R"js([["ux_note", true, false, false, "NONCLUSTERED", null, "note", false, false, 8192]])js", {}},
  };
  for (const auto& c : cases) {
    const std::string script_json = "{" + entry(kObjectInfo, R"js({"columns": [["s","nvarchar"],["n","nvarchar"],["t","varchar"],["e","bigint"],["c","nvarchar"]],
          "rows": [["dbo", "orders", "U ", 10, null]]})js") + ", " +
        entry(kColumnsSql, R"js({"columns": )js" + kColumnCells + R"js(, "rows": [
          ["id", "int", 4, 10, 0, false, null, true, false, null, 1, null, null, 1, 1],
          ["code", "nvarchar", 40, 0, 0, false, "(N'x')", false, false, "the code", 0, null, null, null, null],
          ["placed", "datetime2", 8, 27, 7, false, "(getdate())", false, false, null, 0, null, null, null, null],
          ["note", "varchar", -1, 0, 0, true, null, false, false, null, 0, null, null, null, null],
          ["ver", "timestamp", 8, 0, 0, false, null, false, false, null, 0, null, null, null, null]]})js") + ", " +
        entry(kIndexSql, R"js({"columns": )js" + kIndexCells + R"js(, "rows": )js" + c.indexes + "}") + ", " +
        entry(kForeignKeySql, R"js({"columns": [["n","nvarchar"],["s","nvarchar"],["t","nvarchar"],["c","nvarchar"],["rs","nvarchar"],
              ["rt","nvarchar"],["rc","nvarchar"],["u","nvarchar"],["d","nvarchar"]],
            "rows": [["fk_customer", "dbo", "orders", "code", "dbo", "customers", "code", "NO_ACTION", "CASCADE"],
                     ["fk_slot", "dbo", "orders", "placed", "sales", "slots", "day", "SET_NULL", "NO_ACTION"],
                     ["fk_slot", "dbo", "orders", "note", "sales", "slots", "label", "SET_NULL", "NO_ACTION"]]})js") + ", " +
        entry(kCheckSql, R"js({"columns": [["n","nvarchar"],["d","nvarchar"]], "rows": [["ck_code", "([code]<>'')"]]})js") + ", " +
        entry(kSizeSql, R"js({"columns": [["t","bigint"],["i","bigint"]], "rows": [[16384, null]]})js") + ", " +
        entry("SELECT OBJECT_DEFINITION(" + std::string(kObjectIdSql) + ")",
              R"js({"columns": [["d", "nvarchar"]], "rows": [["CREATE VIEW v AS SELECT 1 AS one"]]})js") + "}";
    // A new fake and session for each case, as one fake can hold just one reply for the index
    // statement.
    FakeServer fake({}, script_json);
    auto session = SqlServerSession::open(fake.request());
    ASSERT_TRUE(session) << session.error().message;
    auto s = describe_table(**session, ref(ObjectKind::table, "shop", "dbo", "orders"));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->row_identity, c.identity) << c.indexes;
    ASSERT_EQ(s->columns.size(), 5u);
    // The catalog gives max_length in bytes and nvarchar takes two per character, so 40 becomes
    // 20.
    EXPECT_EQ(s->columns[1].data_type, "nvarchar(20)");
    EXPECT_EQ(s->columns[1].default_value, "N'x'");
    EXPECT_EQ(s->columns[1].comment, "the code");
    // An identity column gets its value from the server, so it counts as generated and cannot be
    // edited, though its is_computed cell is false.
    EXPECT_TRUE(s->columns[0].identity && s->columns[0].generated && !s->columns[0].editable && s->columns[0].numeric);
    EXPECT_TRUE(s->columns[0].primary_key);
    // The number shown is the scale, 7 fractional digits; the precision of 27 in the same row must
    // not be used.
    EXPECT_EQ(s->columns[2].data_type, "datetime2(7)");
    // A max_length of -1 stands for max and must not be printed or halved as a number.
    EXPECT_EQ(s->columns[3].data_type, "varchar(max)");
    // The server writes a timestamp column itself. Neither the identity nor the computed flag is
    // set in its row, so the type name alone has to mark it as generated.
    EXPECT_TRUE(s->columns[4].generated && !s->columns[4].editable);
    EXPECT_EQ(s->row_estimate, 10u);
    // Only the first case has the primary key, the unique constraint and the plain index together,
    // so the definitions are checked there alone.
    if (c.identity == std::vector<std::string>{"id"}) {
      // Four rows make three indexes: the two rows of ix_placed fold into one, with placed as a
      // descending key and code as an included column.
      ASSERT_EQ(s->indexes.size(), 3u);
      EXPECT_EQ(s->indexes[0].definition, "CONSTRAINT PK_orders PRIMARY KEY CLUSTERED (id)");
      EXPECT_EQ(s->indexes[2].definition, "CREATE NONCLUSTERED INDEX ix_placed ON dbo.orders (placed DESC) INCLUDE (code)");
      // Included columns are absent from the column list and show only in the definition, so the
      // list can be read as the index key.
      EXPECT_EQ(s->indexes[2].columns, (std::vector<std::string>{"placed"}));
      // The order is primary key, unique, foreign keys, check. ix_placed is missing because it is
      // neither a key nor flagged as a unique constraint.
      ASSERT_EQ(s->constraints.size(), 5u);
      EXPECT_EQ(s->constraints[0].definition, "PRIMARY KEY CLUSTERED (id)");
      EXPECT_EQ(s->constraints[1].kind, ConstraintKind::unique);
      EXPECT_EQ(s->constraints[1].definition, "UNIQUE NONCLUSTERED (code)");
      // The target schema is dropped when it is dbo and kept otherwise, as with sales.slots below.
      // NO_ACTION writes no clause, since it is the default, and SET_NULL turns into the two words
      // the syntax wants.
      EXPECT_EQ(s->constraints[2].definition, "FOREIGN KEY (code) REFERENCES customers (code) ON DELETE CASCADE");
      EXPECT_EQ(s->constraints[3].definition,
                "FOREIGN KEY (placed, note) REFERENCES sales.slots (day, label) ON UPDATE SET NULL");
      // The stored text already has its outer parentheses, so the keyword goes in front of it
      // without a second pair.
      EXPECT_EQ(s->constraints[4].definition, "CHECK ([code]<>'')");
      ASSERT_EQ(s->foreign_keys.size(), 2u);
      EXPECT_EQ(s->foreign_keys[1].target_columns, (std::vector<std::string>{"day", "label"}));
      EXPECT_EQ(s->foreign_keys[0].on_delete, "CASCADE");
      // NO_ACTION is reported as no value, so a caller need not know the server's word for it.
      EXPECT_FALSE(s->foreign_keys[0].on_update);
      ASSERT_TRUE(s->size);
      EXPECT_EQ(s->size->total_bytes, 16384);
      // The reply held a null for the index sum, which reads as 0 bytes.
      EXPECT_EQ(s->size->index_bytes, 0);

      // An object and the full text expected for it, compared to the last line break.
      struct Ddl {
        ObjectRef object;
        std::string text;
      };
      ObjectRef pk = ref(ObjectKind::index, "shop", "dbo", "PK_orders");
      pk.parent = "orders";
      ObjectRef ix = ref(ObjectKind::index, "shop", "dbo", "ix_placed");
      ix.parent = "orders";
      // Primary key and unique constraint are written inside CREATE TABLE and not again as
      // indexes; ix_placed, being no constraint, follows as a statement of its own. Asked for by
      // name, PK_orders comes back as ALTER TABLE, because a constraint cannot be made with CREATE
      // INDEX under the same meaning. A view's stored text gets a GO behind it, as CREATE VIEW has
      // to be alone in its batch.
      const Ddl ddls[] = {
          {ref(ObjectKind::table, "shop", "dbo", "orders"),
           "CREATE TABLE dbo.orders (\n  id int IDENTITY(1,1) NOT NULL,\n  code nvarchar(20) NOT NULL DEFAULT N'x',\n"
           "  placed datetime2(7) NOT NULL DEFAULT getdate(),\n  note varchar(max) NULL,\n  ver timestamp NOT NULL,\n"
           "  CONSTRAINT PK_orders PRIMARY KEY CLUSTERED (id),\n  CONSTRAINT ux_code UNIQUE NONCLUSTERED (code),\n"
           "  CONSTRAINT fk_customer FOREIGN KEY (code) REFERENCES customers (code) ON DELETE CASCADE,\n"
           "  CONSTRAINT fk_slot FOREIGN KEY (placed, note) REFERENCES sales.slots (day, label) ON UPDATE SET NULL,\n"
           "  CONSTRAINT ck_code CHECK ([code]<>'')\n);\n"
           "CREATE NONCLUSTERED INDEX ix_placed ON dbo.orders (placed DESC) INCLUDE (code);\n"},
          {pk, "ALTER TABLE dbo.orders ADD CONSTRAINT PK_orders PRIMARY KEY CLUSTERED (id);\n"},
          {ix, "CREATE NONCLUSTERED INDEX ix_placed ON dbo.orders (placed DESC) INCLUDE (code);\n"},
          {ref(ObjectKind::view, "shop", "dbo", "v"), "CREATE VIEW v AS SELECT 1 AS one\nGO\n"},
      };
      for (const auto& d : ddls) {
        auto text = object_definition(**session, d.object);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, d.text);
      }
      auto none = object_definition(**session, ref(ObjectKind::schema, "shop", "dbo", "dbo"));
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error().message, "This object has no definition.");
      // The parent is left unset on purpose: index names are unique only within a table, so schema
      // and name do not identify one.
      ObjectRef orphan = ref(ObjectKind::index, "shop", "dbo", "ix");
      EXPECT_EQ(object_definition(**session, orphan).error().message, "An index needs its table.");
    }
  }
}

// A server holding one table dbo.orders, described by the given column,
// index and check rows; every statement of a schema change is taken.
std::string orders_script(const std::string& columns, const std::string& indexes, const std::string& checks) {
  // The last key is a pattern that takes any statement starting with one of the four verbs. The
  // catalog reads all begin with SELECT, so they still go to their own entries. The foreign key
  // reply is empty, which keeps the diff to columns, index and check.
  return "{" +
         entry(kObjectInfo, R"js({"columns": [["s","nvarchar"],["n","nvarchar"],["t","varchar"],["e","bigint"],["c","nvarchar"]],
             "rows": [["dbo", "orders", "U ", 10, null]]})js") + ", " +
         entry(kColumnsSql, R"js({"columns": )js" + kColumnCells + R"js(, "rows": )js" + columns + "}") + ", " +
         entry(kIndexSql, R"js({"columns": )js" + kIndexCells + R"js(, "rows": )js" + indexes + "}") + ", " +
         entry(kForeignKeySql, R"js({"columns": [["n","nvarchar"],["s","nvarchar"],["t","nvarchar"],["c","nvarchar"],
             ["rs","nvarchar"],["rt","nvarchar"],["rc","nvarchar"],["u","nvarchar"],["d","nvarchar"]], "rows": []})js") + ", " +
         entry(kCheckSql, R"js({"columns": [["n","nvarchar"],["d","nvarchar"]], "rows": )js" + checks + "}") + ", " +
         entry(kSizeSql, R"js({"columns": [["t","bigint"],["i","bigint"]], "rows": [[16384, null]]})js") + ", " +
         entry("re:^(ALTER|DROP|CREATE|DECLARE) ", R"js({"count": 0})js") + "}";
}

// The diff of two servers' orders tables as SQL Server stores them
// (defaults and checks in parentheses, names in brackets), and its script
// run on the target as the editor runs it: statement by statement, the
// default's batch whole, no GO.
TEST(SqlServerStructure, TheSchemaDiffScriptRunsOnTheTargetStatementByStatement) {
  // Both sides get the same index and check. They are no difference in themselves, yet both rest
  // on qty, whose type differs, so the script has to take them away and put them back.
  const std::string indexes = R"js([["PK_orders", true, true, false, "CLUSTERED", null, "id", false, false, 8192],
      ["ix_qty", false, false, false, "NONCLUSTERED", null, "qty", false, false, 8192]])js";
  const std::string checks = R"js([["ck_qty", "([qty]>(0))"]])js";
  FakeServer source({}, orders_script(R"js([
      ["id", "int", 4, 10, 0, false, null, true, false, null, 1, null, null, 1, 1],
      ["qty", "bigint", 8, 19, 0, false, "((0))", false, false, null, 0, null, null, null, null],
      ["note", "nvarchar", 100, 0, 0, true, "(N'it''s')", false, false, null, 0, null, null, null, null]])js",
      indexes, checks));
  // Against the source, qty is int instead of bigint, note is missing and legacy is extra: one
  // column to alter, one to add and one to drop.
  FakeServer target({}, orders_script(R"js([
      ["id", "int", 4, 10, 0, false, null, true, false, null, 1, null, null, 1, 1],
      ["qty", "int", 4, 10, 0, false, "((0))", false, false, null, 0, null, null, null, null],
      ["legacy", "int", 4, 10, 0, true, "((1))", false, false, null, 0, null, null, null, null]])js",
      indexes, checks));
  auto source_session = SqlServerSession::open(source.request());
  auto target_session = SqlServerSession::open(target.request());
  ASSERT_TRUE(source_session && target_session);
  const ObjectRef orders = ref(ObjectKind::table, "shop", "dbo", "orders");
  auto source_orders = describe_table(**source_session, orders);
  auto target_orders = describe_table(**target_session, orders);
  ASSERT_TRUE(source_orders && target_orders);
  const std::vector<DiffTable> source_side{DiffTable{*source_orders, {}}};
  const std::vector<DiffTable> target_side{DiffTable{*target_orders, {}}};
  const DiffAddress address{"shop", "dbo"};
  // The source goes first and the target second. The script changes the target into the source, so
  // swapping the two would reverse every step.
  auto diff = compare_schema_models(sqlserver_dialect(), source_side, target_side, address, address);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(warning_texts(*diff), std::vector<std::string>{});
  // Each drop declares variables of its own, as the script may run as one batch.
  const auto drop_default = [](std::string_view column, std::string_view suffix) {
    // The name of a default constraint is often made up by the server, so it is looked up at run
    // time and put into dynamic SQL. {0} is the column and {1} the suffix of the variables. Local
    // variables live only until the end of their batch, so the lines must be sent together. The IF
    // passes over a column without a default.
    return fmt::format(
        "DECLARE @cv_default{1} sysname = (SELECT dc.name FROM sys.default_constraints dc JOIN sys.columns c ON "
        "c.object_id = dc.parent_object_id AND c.column_id = dc.parent_column_id WHERE dc.parent_object_id = "
        "OBJECT_ID(N'[dbo].[orders]') AND c.name = N'{0}')\nDECLARE @cv_sql{1} nvarchar(max) = N'ALTER TABLE "
        "[dbo].[orders] DROP CONSTRAINT ' + QUOTENAME(@cv_default{1})\nIF @cv_default{1} IS NOT NULL EXEC "
        "(@cv_sql{1})",
        column, suffix);
  };
  // The order matters: SQL Server refuses to drop or retype a column that an index, a check or a
  // default still rests on. So the index and check go first, each default goes before its column
  // is touched, and the default, check and index of qty return after the ALTER. The stored ((0))
  // is written back as 0.
  const std::vector<std::string> expected = {
      "DROP INDEX [ix_qty] ON [dbo].[orders]",
      "ALTER TABLE [dbo].[orders] DROP CONSTRAINT [ck_qty]",
      drop_default("legacy", ""),
      "ALTER TABLE [dbo].[orders] DROP COLUMN [legacy]",
      "ALTER TABLE [dbo].[orders] ADD [note] nvarchar(50) DEFAULT N'it''s'",
      drop_default("qty", "_2"),
      "ALTER TABLE [dbo].[orders] ALTER COLUMN [qty] bigint NOT NULL",
      "ALTER TABLE [dbo].[orders] ADD DEFAULT 0 FOR [qty]",
      "ALTER TABLE [dbo].[orders] ADD CONSTRAINT [ck_qty] CHECK (([qty]>(0)))",
      "CREATE INDEX [ix_qty] ON [dbo].[orders] ([qty])",
  };
  std::vector<std::string> sent;
  for (const StatementInfo& statement : analyze_statements(diff->sql, Flavor::sqlserver)) {
    // The analyser gives offsets into the script, so each piece is cut out exactly as written. The
    // lines of a DECLARE batch have to come back as one piece: ten statements in all.
    sent.push_back(diff->sql.substr(statement.start, statement.end - statement.start));
    auto ran = (*target_session)->execute(sent.back(), {}, 10, 0);
    ASSERT_TRUE(ran) << sent.back() << ": " << ran.error().message;
  }
  EXPECT_EQ(sent, expected);
  // A statement can reach the server as a plain batch or as an rpc call. The two logs are joined
  // because only its arrival in one piece counts here, not the route it took.
  std::vector<std::string> batches = target.texts("batch", "sql");
  std::vector<std::string> rpcs = target.texts("rpc", "sql");
  batches.insert(batches.end(), rpcs.begin(), rpcs.end());
  for (const std::string& statement : expected) {
    EXPECT_TRUE(std::find(batches.begin(), batches.end(), statement) != batches.end()) << "not sent whole: " << statement;
  }
}

// The search comes first and its parameters are read from the log before the dependency calls add
// theirs, which also come in pairs.
TEST(SqlServerCatalog, SearchAndDependencies) {
  // The shared SELECT is wrapped in a subquery so that the limit applies after sorting by name
  // length. The limit travels as text like the pattern, hence the CAST. In the SQL the escape
  // character is a single backslash.
  const std::string search = "SELECT TOP (CAST(@P2 AS int)) * FROM (" + std::string(kObjectListSql) +
                             " AND LOWER(o.name) LIKE @P1 ESCAPE '\\') r ORDER BY LEN(r.name), r.name";
  // Stops at WHERE so that both directions can share it: a condition on the parent gives the keys
  // the table holds, one on the referenced object gives the keys that point at it.
  const std::string fk_head =
      "SELECT fk.name, SCHEMA_NAME(fk.schema_id), OBJECT_NAME(fk.parent_object_id), pc.name, SCHEMA_NAME(rt.schema_id), "
      "rt.name, rc.name, fk.update_referential_action_desc, fk.delete_referential_action_desc FROM sys.foreign_keys fk "
      "JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = "
      "fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.objects rt ON rt.object_id = "
      "fk.referenced_object_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id = "
      "fkc.referenced_column_id WHERE ";
  const std::string id = std::string(kObjectIdSql);
  // Ends in an open comparison, and the caller adds the side to join. Joining on referenced_id
  // finds what the object reads, joining on referencing_id finds what reads it. The second leaves
  // out type TR because triggers are listed by their own statement and would otherwise appear
  // twice.
  const std::string head =
      "SELECT DISTINCT OBJECT_SCHEMA_NAME(o.object_id), o.name, o.type FROM sys.sql_expression_dependencies d JOIN "
      "sys.objects o ON o.object_id = ";
  const std::string fk_columns = R"js([["n","nvarchar"],["s","nvarchar"],["t","nvarchar"],["c","nvarchar"],["rs","nvarchar"],
      ["rt","nvarchar"],["rc","nvarchar"],["u","nvarchar"],["d","nvarchar"]])js";
  const std::string code_columns = R"js([["s","nvarchar"],["n","nvarchar"],["t","varchar"]])js";
  const std::string script_json =
      "{" +
      entry(search, R"js({"columns": [["schema_name", "nvarchar"], ["name", "nvarchar"], ["type", "varchar"],
                                      ["estimate", "bigint"], ["comment", "nvarchar"]],
                          "rows": [["dbo", "caf_orders", "U ", 5, null], ["sales", "v_caf_orders", "V ", null, null]]})js") +
      ", " +
      entry(fk_head + "fk.parent_object_id = " + id + " ORDER BY 2, 3, 1, fkc.constraint_column_id",
            R"js({"columns": )js" + fk_columns +
                R"js(, "rows": [["fk_c", "dbo", "orders", "cid", "dbo", "customers", "id", null, null]]})js") +
      ", " +
      entry(fk_head + "fk.referenced_object_id = " + id + " ORDER BY 2, 3, 1, fkc.constraint_column_id",
            R"js({"columns": )js" + fk_columns +
                R"js(, "rows": [["fk_o", "sales", "lines", "oid", "dbo", "orders", "id", null, null]]})js") +
      ", " +
      entry(head + "d.referenced_id WHERE d.referencing_id = " + id,
            R"js({"columns": )js" + code_columns + R"js(, "rows": [["dbo", "f_rate", "FN"]]})js") +
      ", " +
      entry(head + "d.referencing_id WHERE d.referenced_id = " + id + " AND o.type <> 'TR'",
            R"js({"columns": )js" + code_columns + R"js(, "rows": [["dbo", "v_orders", "V "], ["dbo", "p_close", "P "]]})js") +
      ", " + entry(kTriggers, R"js({"columns": [["name", "nvarchar"]], "rows": [["trg_orders"]]})js") + "}";
  FakeServer fake({}, script_json);
  auto opened = SqlServerSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  // The bytes C3 89 are a capital É in UTF-8 and become C3 A9, é. The underscore would match any
  // single character in LIKE, so it gets a backslash, and percent signs on both ends make it a
  // contains search.
  auto found = catalog_search(**opened, "\xc3\x89T_Caf", 25);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(names(*found), (std::vector<std::string>{"table:caf_orders", "view:v_caf_orders"}));
  // The rows carry no database, so the node gets the one the session is in.
  EXPECT_EQ((*found)[0].ref.database, "master");
  std::vector<std::string> params;
  for (const auto& e : fake.log()) {
    // The search is the first logged statement with exactly two parameters, so the loop stops
    // there.
    if (const json::Value* p = e.find("params"); p && p->is_array() && p->as_array().size() == 2) {
      params = {p->as_array()[0].as_string(), p->as_array()[1].as_string()};
      break;
    }
  }
  // Lower-cased beyond ASCII, LIKE's wildcard escaped, the limit as a parameter.
  EXPECT_EQ(params, (std::vector<std::string>{"%\xc3\xa9t\\_caf%", "25"}));

  auto deps = catalog_dependencies(**opened, ref(ObjectKind::table, "shop", "dbo", "orders"));
  ASSERT_TRUE(deps) << deps.error().message;
  std::vector<std::string> uses, used_by;
  for (const auto& d : deps->uses) uses.push_back(d.object.name + " " + d.relation);
  for (const auto& d : deps->used_by) used_by.push_back(d.object.name + " " + d.relation);
  EXPECT_EQ(uses, (std::vector<std::string>{"customers foreign key fk_c", "f_rate reads"}));
  // Foreign keys come first, then code, then triggers. A view is named as such, while the
  // procedure is said to read the table; the trigger carries the table as its parent.
  EXPECT_EQ(used_by, (std::vector<std::string>{"lines foreign key fk_o", "v_orders view", "p_close reads", "trg_orders trigger"}));
  EXPECT_EQ(deps->used_by.back().object.parent, "orders");
  EXPECT_EQ(deps->uses[1].object.kind, ObjectKind::function);
  // The scripted statements would answer with the rows of orders if their text were asked again,
  // so empty lists show that a procedure takes nothing from them.
  auto none = catalog_dependencies(**opened, ref(ObjectKind::procedure, "shop", "dbo", "p_close"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->uses.empty() && none->used_by.empty());
}

// Two calls cover both filters: one schema by parameter, then the whole database. Each reads the
// columns and the foreign keys with a statement of its own.
TEST(SqlServerStructure, TheSchemaModelGroupsColumnsByTable) {
  // The schema condition goes between this and the tail. TOP limits column rows, not tables; the
  // three rows of this reply are far below it, so the model is not marked as truncated.
  const std::string head =
      "SELECT TOP 40000 s.name, o.name, o.type, c.name, TYPE_NAME(c.user_type_id), c.max_length, c.precision, c.scale, "
      "c.is_nullable, CASE WHEN EXISTS (SELECT 1 FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
      "i.object_id AND ic.index_id = i.index_id WHERE i.object_id = o.object_id AND i.is_primary_key = 1 AND "
      "ic.column_id = c.column_id) THEN 1 ELSE 0 END FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id "
      "JOIN sys.columns c ON c.object_id = o.object_id WHERE o.type IN ('U', 'V') AND o.is_ms_shipped = 0 ";
  const std::string tail = " ORDER BY s.name, o.name, c.column_id";
  const std::string fk_head =
      "SELECT fk.name, SCHEMA_NAME(fk.schema_id), OBJECT_NAME(fk.parent_object_id), pc.name, SCHEMA_NAME(rt.schema_id), "
      "rt.name, rc.name, fk.update_referential_action_desc, fk.delete_referential_action_desc FROM sys.foreign_keys fk "
      "JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = "
      "fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.objects rt ON rt.object_id = "
      "fk.referenced_object_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id = "
      "fkc.referenced_column_id WHERE ";
  const std::string columns = R"js([["s","nvarchar"],["o","nvarchar"],["t","varchar"],["c","nvarchar"],["ty","nvarchar"],
      ["ml","int"],["p","int"],["sc","int"],["nl","bit"],["pk","int"]])js";
  const std::string fk_columns = R"js([["n","nvarchar"],["s","nvarchar"],["t","nvarchar"],["c","nvarchar"],["rs","nvarchar"],
      ["rt","nvarchar"],["rc","nvarchar"],["u","nvarchar"],["d","nvarchar"]])js";
  // Without a schema the column filter shuts out sys and the role schemas, and the key filter
  // becomes 1 = 1, so that the text after WHERE stays valid.
  const std::string script_json =
      "{" +
      entry(head + "AND s.name = @P1" + tail,
            R"js({"columns": )js" + columns + R"js(, "rows": [
              ["dbo", "orders", "U ", "id", "int", 4, 10, 0, false, 1],
              ["dbo", "orders", "U ", "who", "nvarchar", 20, 0, 0, true, 0],
              ["dbo", "v_orders", "V ", "id", "int", 4, 10, 0, false, 0]]})js") +
      ", " + entry(fk_head + "SCHEMA_NAME(fk.schema_id) = @P1 ORDER BY 2, 3, 1, fkc.constraint_column_id",
                   R"js({"columns": )js" + fk_columns +
                       R"js(, "rows": [["fk_c", "dbo", "orders", "cid", "dbo", "customers", "id", null, null]]})js") +
      ", " + entry(head + "AND s.schema_id < 16384 AND s.name <> 'sys'" + tail,
                   R"js({"columns": )js" + columns + R"js(, "rows": []})js") +
      ", " + entry(fk_head + "1 = 1 ORDER BY 2, 3, 1, fkc.constraint_column_id",
                   R"js({"columns": )js" + fk_columns + R"js(, "rows": []})js") + "}";
  FakeServer fake({}, script_json);
  auto opened = SqlServerSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto model = schema_model(**opened, "shop", std::string("dbo"));
  ASSERT_TRUE(model) << model.error().message;
  // Three column rows fold into two tables, as the sort puts the columns of an object next to each
  // other: two for orders, one for v_orders.
  ASSERT_EQ(model->tables.size(), 2u);
  EXPECT_EQ(model->tables[0].object.name, "orders");
  // Taken from the argument of the call, since no column of the reply names the database.
  EXPECT_EQ(model->tables[0].object.database, "shop");
  EXPECT_EQ(model->tables[0].columns.size(), 2u);
  EXPECT_EQ(model->tables[0].columns[1].data_type, "nvarchar(10)");
  EXPECT_TRUE(model->tables[0].columns[0].primary_key);
  EXPECT_EQ(model->tables[1].object.kind, ObjectKind::view);
  EXPECT_EQ(model->foreign_keys.size(), 1u);
  EXPECT_FALSE(model->truncated);
  auto all = schema_model(**opened, "", std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->tables.empty());
}

// Checks the two text helpers directly, without a server.
TEST(SqlServerStructure, ColumnTypesAndDefaults) {
  struct TypeCase {
    const char* type;
    std::int64_t max_length, precision, scale;
    const char* text;
  };
  // Which number counts depends on the type: bytes halved for nvarchar, bytes as they are for
  // varbinary, precision and scale for decimal, scale alone for datetime2, none for int. The type
  // name comes out in lower case, as INT shows.
  const TypeCase types[] = {
      {"nvarchar", 100, 0, 0, "nvarchar(50)"}, {"varchar", -1, 0, 0, "varchar(max)"},
      {"decimal", 9, 18, 2, "decimal(18,2)"},  {"datetime2", 8, 27, 7, "datetime2(7)"},
      {"INT", 4, 10, 0, "int"},                {"varbinary", 16, 0, 0, "varbinary(16)"},
  };
  for (const auto& t : types) EXPECT_EQ(format_column_type(t.type, t.max_length, t.precision, t.scale), t.text);
  // A pair is removed only when the first parenthesis closes at the very end. ((0)) loses two
  // pairs, but ((1)+(2)) loses one, because in (1)+(2) the first closes before the plus and
  // stripping further would leave 1)+(2. Text without an outer pair, such as 5, stays as it is.
  const std::pair<const char*, const char*> defaults[] = {
      {"((0))", "0"}, {"(getdate())", "getdate()"}, {"((1)+(2))", "(1)+(2)"}, {"(N'x')", "N'x'"}, {"5", "5"}};
  for (const auto& [stored, shown] : defaults) EXPECT_EQ(strip_outer_parens(stored), shown) << stored;
}

}  // namespace
}  // namespace cv::sqlserver
