// The explorer tree, the search and the table structure against the test
// client library, with the dictionary statements written out in full.
#include "engines/oracle/catalog.hpp"

#include <gtest/gtest.h>

#include "engines/oracle/factory.hpp"
#include "engines/oracle/structure.hpp"
#include "engines/oracle/test_util.hpp"

namespace cv::oracle {
namespace {

using nlohmann::json;
using testing::FakeOracle;

// Tests append conditions to this text, so it has to end inside its WHERE clause. The LEFT JOINs
// keep views, which have no all_tables row: for them the object_type test inside NOT is false, so
// the NULLs of t cannot drop the row. The EXISTS hides the table that stores a materialized view,
// which would otherwise be listed twice under one name.
const std::string kListing =
    "SELECT o.owner, o.object_name, o.object_type, t.num_rows, c.comments FROM all_objects o LEFT JOIN all_tables t "
    "ON t.owner = o.owner AND t.table_name = o.object_name AND o.object_type = 'TABLE' LEFT JOIN all_tab_comments c "
    "ON c.owner = o.owner AND c.table_name = o.object_name WHERE o.object_type IN ('TABLE', 'VIEW', 'MATERIALIZED "
    "VIEW') AND o.generated = 'N' AND o.object_name NOT LIKE 'BIN$%' AND o.object_name NOT LIKE 'MLOG$\\_%' ESCAPE "
    "'\\' AND NOT (o.object_type = 'TABLE' AND (t.secondary = 'Y' OR t.nested = 'YES' OR EXISTS (SELECT 1 FROM "
    "all_mviews m WHERE m.owner = o.owner AND m.mview_name = o.object_name)))";

// Only the labels of the columns are set here. Catalog rows are read by position, which is why
// later tests can simply number them.
json text_columns(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back({{"name", n}});
  return out;
}

// Rows as a list of lists, so that two-text rows are never read as members.
json entry(const std::string& sql, json columns, const std::vector<std::vector<json>>& rows) {
  json list = json::array();
  for (const auto& row : rows) list.push_back(json(row));
  return {{"sql", sql}, {"columns", std::move(columns)}, {"rows", list}};
}

// A helper that returns a value cannot use ASSERT, so a failed connect is recorded with EXPECT and
// answered with null. Callers must check the pointer before using it, and build their FakeOracle
// before calling.
std::shared_ptr<EngineSession> connect() {
  Result<std::shared_ptr<EngineSession>> s = OracleFactory().connect(FakeOracle::request());
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

// Keeps the order of the nodes, so comparing the result also checks the sorting.
std::vector<std::string> names(const std::vector<ObjectNode>& nodes) {
  std::vector<std::string> out;
  for (const ObjectNode& n : nodes) out.push_back(n.ref.name);
  return out;
}

// Walks down the tree with the refs that the level above returned. This checks that each returned
// ref carries enough to open the next level, besides checking the names.
TEST(OracleTree, LevelsFromDatabaseToIndexes) {
  // The LEFT JOIN with NVL keeps a schema without relations and counts it as 0, as HR shows below.
  // The schema filter stands twice: inside to count only for listed schemas, outside to choose
  // them. The CASE puts the connected user first, before the alphabetical order.
  const std::string users =
      "SELECT u.username, NVL(o.relations, 0) FROM all_users u LEFT JOIN (SELECT owner, COUNT(*) relations FROM "
      "all_objects WHERE object_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND owner IN (SELECT u.username FROM "
      "all_users u WHERE (u.oracle_maintained = 'N' OR u.username = USER)) GROUP BY owner) o ON o.owner = "
      "u.username WHERE (u.oracle_maintained = 'N' OR u.username = USER) ORDER BY CASE WHEN u.username = USER THEN "
      "0 ELSE 1 END, u.username";
  // Tables come first, then views, then materialized views, each by name. The scripted rows below
  // are already in that order.
  const std::string relations = kListing +
                                " AND o.owner = :1 ORDER BY CASE o.object_type WHEN 'TABLE' THEN 0 WHEN 'VIEW' THEN 1 "
                                "ELSE 2 END, o.object_name";
  // One row brings three counts, in the order sequences, functions, procedures. The ISEQ$$_ names
  // left out are sequences Oracle creates for identity columns; the ESCAPE makes the underscore
  // literal instead of a wildcard.
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM all_sequences WHERE sequence_owner = :1 AND sequence_name NOT LIKE 'ISEQ$$\\_%' "
      "ESCAPE '\\'), (SELECT COUNT(*) FROM all_objects WHERE owner = :1 AND object_type = 'FUNCTION'), (SELECT "
      "COUNT(*) FROM all_objects WHERE owner = :1 AND object_type = 'PROCEDURE') FROM DUAL";
  // Selecting by table_owner finds the table's indexes even when another schema owns them. The LOB
  // condition leaves out the indexes that Oracle keeps for LOB columns.
  const std::string indexes =
      "SELECT index_name FROM all_indexes WHERE table_owner = :1 AND table_name = :2 AND index_type <> 'LOB' ORDER BY "
      "index_name";
  const std::string triggers =
      "SELECT trigger_name FROM all_triggers WHERE table_owner = :1 AND table_name = :2 ORDER BY trigger_name";
  const std::string procedures =
      "SELECT object_name FROM all_objects WHERE owner = :1 AND object_type = 'PROCEDURE' ORDER BY object_name";
  FakeOracle fake({{"users", {{"APP", "s3cret"}}},
                   {"statements",
                    {entry(users, text_columns({"USERNAME", "N"}), {{"APP", "3"}, {"HR", "0"}}),
                     entry(relations, text_columns({"OWNER", "NAME", "TYPE", "ROWS", "COMMENTS"}),
                           {{"APP", "ORDERS", "TABLE", "1200", "Customer orders"},
                            {"APP", "V_ORDERS", "VIEW", nullptr, ""},
                            {"APP", "MV_DAILY", "MATERIALIZED VIEW", nullptr, nullptr}}),
                     entry(counts, text_columns({"S", "F", "P"}), {{"0", "0", "2"}}),
                     entry(indexes, text_columns({"INDEX_NAME"}), {{"ORDERS_PK"}}),
                     entry(triggers, text_columns({"TRIGGER_NAME"}), {{"ORDERS_BI"}}),
                     entry(procedures, text_columns({"OBJECT_NAME"}), {{"ARCHIVE"}, {"PURGE"}})}}});
  auto session = connect();
  ASSERT_TRUE(session);
  // No parent means the top level, which is the single connected database, marked as current.
  Result<std::vector<ObjectNode>> root = session->list_children(std::nullopt);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ(root->at(0).ref.kind, ObjectKind::database);
  EXPECT_EQ(root->at(0).ref.name, "FREEPDB1");
  EXPECT_TRUE(root->at(0).current);

  Result<std::vector<ObjectNode>> schemas = session->list_children(root->at(0).ref);
  ASSERT_TRUE(schemas) << schemas.error().message;
  EXPECT_EQ(names(*schemas), (std::vector<std::string>{"APP", "HR"}));
  // For a schema, row_estimate carries its number of relations. Zero is reported as a value, not
  // as absent.
  EXPECT_EQ(schemas->at(1).row_estimate, 0u);
  EXPECT_EQ(schemas->at(0).ref.schema, "APP");

  Result<std::vector<ObjectNode>> objects = session->list_children(schemas->at(0).ref);
  ASSERT_TRUE(objects) << objects.error().message;
  // The counts answered 0 sequences, 0 functions and 2 procedures. Empty groups are left out, so
  // only the procedures group follows the three relations.
  EXPECT_EQ(names(*objects), (std::vector<std::string>{"ORDERS", "V_ORDERS", "MV_DAILY", "procedures"}));
  EXPECT_EQ(objects->at(0).row_estimate, 1200u);
  EXPECT_EQ(objects->at(0).comment, "Customer orders");
  EXPECT_TRUE(objects->at(0).expandable);
  EXPECT_EQ(objects->at(1).ref.kind, ObjectKind::view);
  EXPECT_FALSE(objects->at(1).expandable);
  // The scripted comment of V_ORDERS is an empty text, and it comes back as no comment.
  EXPECT_EQ(objects->at(1).comment, std::nullopt);
  EXPECT_EQ(objects->at(2).ref.kind, ObjectKind::materialized_view);
  EXPECT_EQ(objects->at(3).ref.kind, ObjectKind::group);
  // For a group, row_estimate is the number of members, here the third of the counts.
  EXPECT_EQ(objects->at(3).row_estimate, 2u);

  Result<std::vector<ObjectNode>> below = session->list_children(objects->at(0).ref);
  ASSERT_TRUE(below) << below.error().message;
  // Two statements feed one list: the indexes first, then the triggers.
  EXPECT_EQ(names(*below), (std::vector<std::string>{"ORDERS_PK", "ORDERS_BI"}));
  EXPECT_EQ(below->at(0).ref.parent, "ORDERS");
  EXPECT_EQ(below->at(1).ref.kind, ObjectKind::trigger);
  // An index is a leaf, so opening it gives an empty list and not an error.
  EXPECT_TRUE(session->list_children(below->at(0).ref)->empty());

  Result<std::vector<ObjectNode>> members = session->list_children(objects->at(3).ref);
  ASSERT_TRUE(members);
  EXPECT_EQ(names(*members), (std::vector<std::string>{"ARCHIVE", "PURGE"}));
  EXPECT_EQ(members->at(0).ref.kind, ObjectKind::procedure);
  // A procedure belongs to its schema. Although it was reached through the group, the group does
  // not become its parent.
  EXPECT_EQ(members->at(0).ref.parent, std::nullopt);

  // The name in a group's ref decides what is listed, so an unknown name must give an error; an
  // empty list would look like a group without members.
  ObjectRef odd = objects->at(3).ref;
  odd.name = "Sequences";
  Result<std::vector<ObjectNode>> unknown = session->list_children(odd);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown group `Sequences`.");
  // The listings of a table's children bind its owner, so a ref without a schema is refused with a
  // message.
  ObjectRef bare = objects->at(0).ref;
  bare.schema.reset();
  Result<std::vector<ObjectNode>> no_schema = session->list_children(bare);
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
  session->close();
}

// Checks the exact statement and its three binds, because the escaping and the two limits cannot
// be seen in the rows that come back.
TEST(OracleSearch, LowerCasedEscapedPatternAndTwoLimits) {
  // The inner query cuts the candidates with :2 before the joins, which keeps the joins small. The
  // outer conditions may still drop some of those rows, so :2 is larger than the final limit :3.
  // Both levels sort by length and then name, so the shortest matches survive both cuts; the outer
  // sort is needed because a join does not keep the inner order.
  const std::string search =
      "SELECT o.owner, o.object_name, o.object_type, t.num_rows, c.comments FROM (SELECT owner, object_name, "
      "object_type, generated FROM all_objects WHERE object_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND "
      "generated = 'N' AND LOWER(object_name) LIKE :1 ESCAPE '\\' AND owner IN (SELECT u.username FROM all_users u "
      "WHERE (u.oracle_maintained = 'N' OR u.username = USER)) ORDER BY LENGTH(object_name), object_name FETCH FIRST "
      ":2 ROWS ONLY) o LEFT JOIN all_tables t ON t.owner = o.owner AND t.table_name = o.object_name AND "
      "o.object_type = 'TABLE' LEFT JOIN all_tab_comments c ON c.owner = o.owner AND c.table_name = o.object_name "
      "WHERE o.object_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND o.generated = 'N' AND o.object_name NOT "
      "LIKE 'BIN$%' AND o.object_name NOT LIKE 'MLOG$\\_%' ESCAPE '\\' AND NOT (o.object_type = 'TABLE' AND "
      "(t.secondary = 'Y' OR t.nested = 'YES' OR EXISTS (SELECT 1 FROM all_mviews m WHERE m.owner = o.owner AND "
      "m.mview_name = o.object_name))) ORDER BY LENGTH(o.object_name), o.object_name FETCH FIRST :3 ROWS ONLY";
  const std::vector<std::vector<json>> rows = {{"APP", "ÉTÉ_A_B%", "TABLE", "5", nullptr}};
  json statements = json::array({entry(search, text_columns({"OWNER", "NAME", "TYPE", "ROWS", "COMMENTS"}), rows)});
  FakeOracle fake(json{{"statements", statements}});
  auto session = connect();
  ASSERT_TRUE(session);
  // Forgets the calls made while connecting, so the log read below starts with the search.
  fake.clear_log();
  Result<std::vector<ObjectNode>> found = session->search_objects("ÉTÉ_a_B%", 10);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).ref.database, "FREEPDB1");
  EXPECT_EQ(found->at(0).row_estimate, 5u);
  // Stays a JSON null when the expected statement never ran, so the comparison below fails instead
  // of passing unnoticed.
  json binds;
  for (const auto& run : fake.calls("execute")) {
    if (run["sql"] == search) binds = run["binds"];
  }
  // The input ÉTÉ_a_B% is lower-cased to été_a_b%, É included, because the statement applies LOWER
  // to the column alone. Then _ and % get a backslash so they match themselves, and a % on each
  // side makes it a search anywhere in the name. The limits 20 and 10 travel as texts, like every
  // catalog bind.
  EXPECT_EQ(binds, json({{"1", "%été\\_a\\_b\\%%"}, {"2", "20"}, {"3", "10"}}));
  session->close();
}

// Exercises oracle_type_text alone, without a session. The rows follow the column order of
// kColumnsSql: type at index 1, byte length at 2, precision at 3, scale at 4, character length at
// 10 and its unit at 11.
TEST(OracleStructure, ColumnsConstraintsIndexesAndRowIdentity) {
  // Rows end after the last value their case needs, so the function must also cope with short
  // rows: RAW has three entries, VARCHAR2 twelve.
  const CatalogRow row_of[] = {
      {std::nullopt, "NUMBER", "22", "10", "2"},
      {std::nullopt, "NUMBER", "22", "10", "0"},
      {std::nullopt, "NUMBER", "22", std::nullopt, "0"},
      {std::nullopt, "NUMBER", "22", std::nullopt, std::nullopt},
      {std::nullopt, "NUMBER", "22", std::nullopt, "-2"},
      {std::nullopt, "FLOAT", "22", "126", std::nullopt},
      {std::nullopt, "VARCHAR2", "80", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "20", "C"},
      {std::nullopt, "VARCHAR2", "80", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "80", "B"},
      {std::nullopt, "NVARCHAR2", "100", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "50", std::nullopt},
      {std::nullopt, "RAW", "16"},
      {std::nullopt, "TIMESTAMP(6) WITH TIME ZONE", "13"},
  };
  // Scale 0 is dropped after a precision, giving NUMBER(10), and without a precision it means
  // INTEGER. Without a precision, a missing or negative scale leaves plain NUMBER. VARCHAR2 with
  // unit C shows its 20 characters and not its 80 bytes, and NVARCHAR2 shows 50 and not 100.
  // TIMESTAMP already holds its precision in the type name and is taken as it is.
  const char* expected[] = {"NUMBER(10,2)", "NUMBER(10)",        "INTEGER",     "NUMBER",
                            "NUMBER",       "FLOAT(126)",        "VARCHAR2(20 CHAR)", "VARCHAR2(80)",
                            "NVARCHAR2(50)", "RAW(16)",          "TIMESTAMP(6) WITH TIME ZONE"};
  // One index serves both arrays, so a new case needs an entry in each, at the same position.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(oracle_type_text(row_of[i]), expected[i]);
  }
}


// The statements of a table's structure, written out as the dictionary
// reads them.
const std::string kColumnsSql =
    "SELECT c.column_name, c.data_type, c.data_length, c.data_precision, c.data_scale, c.nullable, c.data_default, "
    "c.identity_column, c.virtual_column, cc.comments, c.char_length, c.char_used, c.data_type_owner, CASE WHEN "
    "EXISTS (SELECT 1 FROM all_constraints k JOIN all_cons_columns kc ON kc.owner = k.owner AND kc.constraint_name "
    "= k.constraint_name WHERE k.owner = c.owner AND k.table_name = c.table_name AND k.constraint_type = 'P' AND "
    "kc.column_name = c.column_name) THEN 'Y' ELSE 'N' END FROM all_tab_cols c LEFT JOIN all_col_comments cc ON "
    "cc.owner = c.owner AND cc.table_name = c.table_name AND cc.column_name = c.column_name WHERE c.owner = :1 AND "
    "c.table_name = :2 AND c.hidden_column = 'NO' ORDER BY c.column_id";
// One row for each column of a constraint. Sorting by constraint and then position keeps the rows
// of a composite key together and in key order, and DECODE puts primary keys first, then unique
// keys, foreign keys and checks. The generated column tells system-named constraints from named
// ones.
const std::string kGroupsSql =
    "SELECT k.constraint_name, k.constraint_type, kc.column_name, k.search_condition_vc, k.generated FROM "
    "all_constraints k LEFT JOIN all_cons_columns kc ON kc.owner = k.owner AND kc.constraint_name = "
    "k.constraint_name WHERE k.owner = :1 AND k.table_name = :2 AND k.constraint_type IN ('P', 'U', 'R', 'C') "
    "ORDER BY DECODE(k.constraint_type, 'P', 0, 'U', 1, 'R', 2, 3), k.constraint_name, kc.position";
// Each row pairs a column with the referenced column at the same position, so a key over two
// columns gives two adjacent rows. The LEFT JOINs keep a foreign key even when the dictionary
// shows this user nothing of the referenced constraint.
const std::string kForeignKeysSql =
    "SELECT k.owner, k.table_name, k.constraint_name, k.delete_rule, k.r_owner, r.table_name, kc.column_name, "
    "rc.column_name FROM all_constraints k LEFT JOIN all_cons_columns kc ON kc.owner = k.owner AND "
    "kc.constraint_name = k.constraint_name LEFT JOIN all_constraints r ON r.owner = k.r_owner AND "
    "r.constraint_name = k.r_constraint_name LEFT JOIN all_cons_columns rc ON rc.owner = k.r_owner AND "
    "rc.constraint_name = k.r_constraint_name AND rc.position = kc.position WHERE k.constraint_type = 'R' AND "
    "k.owner = :1 AND k.table_name = :2 ORDER BY k.owner, k.table_name, k.constraint_name, kc.position";
// Asked separately because the index behind a primary key need not have the constraint's name.
const std::string kPkIndexSql =
    "SELECT index_name FROM all_constraints WHERE owner = :1 AND table_name = :2 AND constraint_type = 'P'";
// For an expression or descending column, column_name is a hidden system name, so the real text
// has to come from all_ind_expressions. That join is a LEFT JOIN because ordinary columns have no
// row there.
const std::string kIndexesSql =
    "SELECT i.index_name, i.uniqueness, ic.column_name, ic.descend, e.column_expression, i.index_type, i.owner FROM "
    "all_indexes i JOIN all_ind_columns ic ON ic.index_owner = i.owner AND ic.index_name = i.index_name LEFT JOIN "
    "all_ind_expressions e ON e.index_owner = ic.index_owner AND e.index_name = ic.index_name AND e.column_position "
    "= ic.column_position WHERE i.table_owner = :1 AND i.table_name = :2 AND i.index_type <> 'LOB' ORDER BY "
    "i.index_name, ic.column_position";
// user_segments covers only the connected user's own segments, hence the condition USER = :1. The
// sums have no GROUP BY, so there is one row even when nothing matches, with NVL turning the
// missing sums into 0. The LIKE patterns also take in partitions.
const std::string kOwnSizeSql =
    "SELECT NVL(SUM(CASE WHEN s.segment_type LIKE 'TABLE%' THEN s.bytes END), 0), NVL(SUM(CASE WHEN s.segment_type "
    "LIKE 'INDEX%' THEN s.bytes END), 0) FROM user_segments s WHERE USER = :1 AND (s.segment_name = :2 OR "
    "s.segment_name IN (SELECT index_name FROM all_indexes WHERE table_owner = :1 AND table_name = :2))";

// Describes one table for which every dictionary statement has a scripted answer, with columns
// chosen so that each shows a different rule.
TEST(OracleStructure, DescribesATableFromTheDictionary) {
  using Row = std::vector<json>;
  // Stands for SQL NULL in the scripted rows, as opposed to an empty text, which the NOTE column
  // uses for its comment.
  const json n = nullptr;
  json statements = json::array({
      entry(kListing + " AND o.owner = :1 AND o.object_name = :2", text_columns({"O", "N", "T", "R", "C"}),
            {Row{"APP", "ORDERS", "TABLE", "1200", "Customer orders"}}),
      entry(kColumnsSql, text_columns({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"}),
            {Row{"ID", "NUMBER", "22", "10", "0", "N", n, "YES", "NO", n, "0", n, n, "Y"},
             Row{"Total", "NUMBER", "22", "10", "2", "Y", "0 \n", "NO", "NO", "Sum", "0", n, n, "N"},
             Row{"NOTE", "VARCHAR2", "80", n, n, "Y", "NULL", "NO", "NO", "", "20", "C", n, "N"},
             Row{"DOC", "XMLTYPE", "2000", n, n, "Y", n, "NO", "NO", n, "0", n, "SYS", "N"},
             Row{"CUSTOMER_ID", "NUMBER", "22", n, "0", "N", n, "NO", "NO", n, "0", n, n, "N"}}),
      entry(kGroupsSql, text_columns({"1", "2", "3", "4", "5"}),
            {Row{"ORDERS_PK", "P", "ID", n, "USER NAME"}, Row{"ORDERS_CUST_FK", "R", "CUSTOMER_ID", n, "USER NAME"},
             Row{"SYS_C001", "C", "ID", "\"ID\" IS NOT NULL", "GENERATED NAME"},
             Row{"TOTAL_POS", "C", "Total", "\"Total\" >= 0", "USER NAME"}}),
      entry(kForeignKeysSql, text_columns({"1", "2", "3", "4", "5", "6", "7", "8"}),
            {Row{"APP", "ORDERS", "ORDERS_CUST_FK", "CASCADE", "APP", "CUSTOMERS", "CUSTOMER_ID", "ID"}}),
      entry(kPkIndexSql, text_columns({"INDEX_NAME"}), {Row{"ORDERS_PK"}}),
      entry(kIndexesSql, text_columns({"1", "2", "3", "4", "5", "6", "7"}),
            {Row{"ORDERS_PK", "UNIQUE", "ID", "ASC", n, "NORMAL", "APP"},
             Row{"ORDERS_TOTAL_IX", "NONUNIQUE", "SYS_NC1$", "DESC", "\"Total\"", "NORMAL", "APP"}}),
      entry(kOwnSizeSql, text_columns({"T", "I"}), {Row{"65536", "16384"}}),
  });
  FakeOracle fake(json{{"statements", statements}});
  auto session = connect();
  ASSERT_TRUE(session);
  const ObjectRef orders{ObjectKind::table, "FREEPDB1", std::string("APP"), "ORDERS", std::nullopt};
  Result<TableStructure> s = session->describe_object(orders);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->columns.size(), 5u);
  EXPECT_EQ(s->columns[0].data_type, "NUMBER(10)");
  // ID has YES as identity_column. That makes it generated too, and so not editable; the primary
  // key mark comes from the last column of the row.
  EXPECT_TRUE(s->columns[0].identity && s->columns[0].generated && !s->columns[0].editable && s->columns[0].primary_key);
  // The dictionary keeps a default as it was typed, here a 0 followed by a space and a line break,
  // and the surrounding white space is removed.
  EXPECT_EQ(s->columns[1].default_value, "0");
  EXPECT_EQ(s->columns[1].comment, "Sum");
  EXPECT_TRUE(s->columns[1].numeric && s->columns[1].editable);
  EXPECT_EQ(s->columns[2].data_type, "VARCHAR2(20 CHAR)");
  // A default written as the word NULL is the same as having none, so it is not shown as a
  // default.
  EXPECT_EQ(s->columns[2].default_value, std::nullopt);
  EXPECT_EQ(s->columns[2].comment, std::nullopt);
  // DOC is an XMLTYPE owned by SYS: it cannot be edited in place, and reading it needs an
  // expression instead of the bare column name.
  EXPECT_FALSE(s->columns[3].editable);
  EXPECT_TRUE(s->columns[3].needs_select_expression);
  // NUMBER with scale 0 and no precision, as in the type test above.
  EXPECT_EQ(s->columns[4].data_type, "INTEGER");
  // Building the list in a lambda that is called at once lets it be const.
  const std::vector<std::string> definitions = [&] {
    std::vector<std::string> out;
    for (const auto& c : s->constraints) out.push_back(c.definition);
    return out;
  }();
  // Four constraints are scripted and three come back. SYS_C001 only says that ID is not null and
  // has a generated name, so it is left out, while the named check TOTAL_POS stays. CUSTOMERS has
  // the same owner as the table and appears without a schema.
  EXPECT_EQ(definitions, (std::vector<std::string>{"PRIMARY KEY (ID)",
                                                   "FOREIGN KEY (CUSTOMER_ID) REFERENCES CUSTOMERS (ID) ON DELETE CASCADE",
                                                   "CHECK (\"Total\" >= 0)"}));
  ASSERT_EQ(s->foreign_keys.size(), 1u);
  EXPECT_EQ(s->foreign_keys[0].target.name, "CUSTOMERS");
  ASSERT_EQ(s->indexes.size(), 2u);
  // Set because the name matches the answer of kPkIndexSql.
  EXPECT_TRUE(s->indexes[0].primary);
  // Ascending order is the default and is not written out. Upper-case names stand bare, while
  // Total below needs its quotes to keep its case.
  EXPECT_EQ(s->indexes[0].definition, "CREATE UNIQUE INDEX APP.ORDERS_PK ON APP.ORDERS (ID)");
  EXPECT_EQ(s->indexes[1].definition, "CREATE INDEX APP.ORDERS_TOTAL_IX ON APP.ORDERS (\"Total\" DESC)");
  // The dictionary names this column SYS_NC1$. Its expression replaces that name, and the plain
  // list holds it without quotes.
  EXPECT_EQ(s->indexes[1].columns, std::vector<std::string>{"Total"});
  // The primary key column identifies a row.
  EXPECT_EQ(s->row_identity, std::vector<std::string>{"ID"});
  EXPECT_EQ(s->row_estimate, 1200u);
  EXPECT_EQ(s->comment, "Customer orders");
  ASSERT_TRUE(s->size);
  // Table and index segments added up: 65536 + 16384 = 81920.
  EXPECT_EQ(s->size->total_bytes, 81920);
  session->close();
}

// The listing answers no row, which is how a dropped object shows itself. It has to become a
// not_found error and not a structure without columns.
TEST(OracleStructure, AVanishedObjectIsNotFound) {
  FakeOracle fake(json{{"statements", json::array({entry(kListing + " AND o.owner = :1 AND o.object_name = :2",
                                                         text_columns({"O", "N", "T", "R", "C"}), {})})}});
  auto session = connect();
  ASSERT_TRUE(session);
  const ObjectRef gone{ObjectKind::table, "FREEPDB1", std::string("HR"), "emp", std::nullopt};
  Result<TableStructure> s = session->describe_object(gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::not_found);
  // The lower-case name is quoted in the message, since without quotes Oracle would read it as
  // EMP.
  EXPECT_EQ(s.error().message, "HR.\"emp\" no longer exists.");
  session->close();
}


// Definitions come from DBMS_METADATA, trimmed; PL/SQL units end with a
// slash line, everything with one line break.
TEST(OracleDefinition, TidiesTheServersText) {
  // All kinds share this statement, so the scripted answers can differ only by their binds: object
  // type, name and schema.
  const std::string ddl = "SELECT DBMS_METADATA.GET_DDL(:1, :2, :3) FROM DUAL";
  // Passing a null text scripts a row whose definition is NULL, which is a different case from an
  // error of the server.
  const auto answer = [&](const char* type, const char* name, json text) {
    return json{{"sql", ddl}, {"binds", {{"1", type}, {"2", name}, {"3", "APP"}}}, {"columns", text_columns({"DDL"})},
                {"rows", json::array({json::array({text})})}};
  };
  const auto failure = [&](const char* name, int code, const char* message) {
    return json{{"sql", ddl}, {"binds", {{"1", "TABLE"}, {"2", name}, {"3", "APP"}}},
                {"error", {{"code", code}, {"message", message}}}};
  };
  // The first two answers are wrapped in blank lines. ARCHIVE already ends with its slash line and
  // PURGE lacks one, yet both must end with exactly one. DBMS_METADATA spells the type
  // MATERIALIZED_VIEW with an underscore, unlike the dictionary views.
  json statements = json::array({
      answer("TABLE", "ORDERS", "\n  CREATE TABLE \"APP\".\"ORDERS\" (\"ID\" NUMBER);\n\n"),
      answer("PROCEDURE", "ARCHIVE", "\n  CREATE OR REPLACE PROCEDURE \"APP\".\"ARCHIVE\" AS BEGIN NULL; END;\n/\n"),
      answer("PROCEDURE", "PURGE", "CREATE OR REPLACE PROCEDURE \"APP\".\"PURGE\" AS BEGIN NULL; END;"),
      answer("MATERIALIZED_VIEW", "MV", "CREATE MATERIALIZED VIEW \"APP\".\"MV\" AS SELECT 1 FROM DUAL;"),
      answer("TABLE", "NULLDDL", nullptr),
      failure("GONE", 31603, "ORA-31603: object \"GONE\" of type TABLE not found in schema \"APP\""),
      failure("SECRET", 1031, "ORA-01031: insufficient privileges"),
  });
  FakeOracle fake(json{{"statements", statements}});
  auto session = connect();
  ASSERT_TRUE(session);
  // A case with a text expects success; one without expects the given error kind and message. The
  // defaults let successful cases leave both out.
  struct Case {
    ObjectKind kind;
    const char* name;
    std::optional<std::string> text;
    ErrorKind error = ErrorKind::internal;
    const char* message = "";
  } cases[] = {
      {ObjectKind::table, "ORDERS", "CREATE TABLE \"APP\".\"ORDERS\" (\"ID\" NUMBER);\n"},
      {ObjectKind::procedure, "ARCHIVE", "CREATE OR REPLACE PROCEDURE \"APP\".\"ARCHIVE\" AS BEGIN NULL; END;\n/\n"},
      {ObjectKind::procedure, "PURGE", "CREATE OR REPLACE PROCEDURE \"APP\".\"PURGE\" AS BEGIN NULL; END;\n/\n"},
      {ObjectKind::materialized_view, "MV", "CREATE MATERIALIZED VIEW \"APP\".\"MV\" AS SELECT 1 FROM DUAL;\n"},
      {ObjectKind::table, "NULLDDL", std::nullopt, ErrorKind::not_found, "APP.NULLDDL no longer exists."},
      {ObjectKind::table, "GONE", std::nullopt, ErrorKind::not_found, "APP.GONE no longer exists."},
      {ObjectKind::table, "SECRET", std::nullopt, ErrorKind::permission,
       "The definition of SECRET is not visible to this user."},
      {ObjectKind::schema, "APP", std::nullopt, ErrorKind::invalid_input, "This object has no definition."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three failures are told apart: ORA-31603 and a NULL definition both mean the object is gone,
    // while ORA-01031 becomes a permission error. The schema case has no scripted answer because
    // its kind alone is refused as invalid input.
    Result<std::string> text = session->object_definition(ObjectRef{c.kind, "FREEPDB1", std::string("APP"), c.name, std::nullopt});
    if (c.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, c.error);
      EXPECT_EQ(text.error().message, c.message);
    }
  }
  session->close();
}


TEST(OracleSchemaModel, RelationsColumnsAndForeignKeysOfOneSchema) {
  using Row = std::vector<json>;
  const json n = nullptr;
  // Wraps the relation listing as a subquery, so the model shows the same relations as the tree.
  // Sorting by relation and then column_id keeps the columns of one relation together. The row
  // limit counts columns, not relations.
  const std::string columns_sql =
      "SELECT o.object_name, o.object_type, c.column_name, c.data_type, c.data_length, c.data_precision, "
      "c.data_scale, c.nullable, c.char_length, c.char_used, CASE WHEN EXISTS (SELECT 1 FROM all_constraints k JOIN "
      "all_cons_columns kc ON kc.owner = k.owner AND kc.constraint_name = k.constraint_name WHERE k.owner = c.owner "
      "AND k.table_name = c.table_name AND k.constraint_type = 'P' AND kc.column_name = c.column_name) THEN 'Y' ELSE "
      "'N' END FROM (" + kListing + " AND o.owner = :1) o JOIN all_tab_columns c ON c.owner = o.owner AND "
      "c.table_name = o.object_name ORDER BY o.object_name, c.column_id FETCH FIRST 40000 ROWS ONLY";
  // The same reading as kForeignKeysSql without the condition on the table, so one statement
  // covers the whole schema.
  const std::string fks_sql =
      "SELECT k.owner, k.table_name, k.constraint_name, k.delete_rule, k.r_owner, r.table_name, kc.column_name, "
      "rc.column_name FROM all_constraints k LEFT JOIN all_cons_columns kc ON kc.owner = k.owner AND "
      "kc.constraint_name = k.constraint_name LEFT JOIN all_constraints r ON r.owner = k.r_owner AND "
      "r.constraint_name = k.r_constraint_name LEFT JOIN all_cons_columns rc ON rc.owner = k.r_owner AND "
      "rc.constraint_name = k.r_constraint_name AND rc.position = kc.position WHERE k.constraint_type = 'R' AND "
      "k.owner = :1 ORDER BY k.owner, k.table_name, k.constraint_name, kc.position";
  // The columns here are fewer and in another order than in kColumnsSql: the type starts at index
  // 3 and the character length and unit are at 8 and 9. Changing either SELECT list means changing
  // the scripted rows with it.
  json statements = json::array({
      entry(columns_sql, text_columns({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}),
            {Row{"CUSTOMERS", "TABLE", "ID", "NUMBER", "22", "10", "0", "N", "0", n, "Y"},
             Row{"ORDERS", "TABLE", "ID", "NUMBER", "22", "10", "0", "N", "0", n, "Y"},
             Row{"ORDERS", "TABLE", "CUSTOMER_ID", "NUMBER", "22", "10", "0", "Y", "0", n, "N"},
             Row{"V_ORDERS", "VIEW", "NOTE", "VARCHAR2", "80", n, n, "Y", "20", "C", "N"}}),
      entry(fks_sql, text_columns({"1", "2", "3", "4", "5", "6", "7", "8"}),
            {Row{"APP", "ORDERS", "ORDERS_CUST_FK", "NO ACTION", "APP", "CUSTOMERS", "CUSTOMER_ID", "ID"}}),
  });
  FakeOracle fake(json{{"statements", statements}});
  auto session = connect();
  ASSERT_TRUE(session);
  fake.clear_log();
  // Without a schema the connected user's is read.
  Result<SchemaModel> model = session->schema_model(std::string("ignored"), std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  json binds;
  for (const auto& run : fake.calls("execute")) {
    if (run["sql"] == columns_sql) binds = run["binds"];
  }
  // APP is the user of the connection, which proves the fallback for the missing schema.
  EXPECT_EQ(binds, json({{"1", "APP"}}));
  // Four column rows fold into three relations: ORDERS takes two of them, CUSTOMERS and V_ORDERS
  // one each.
  ASSERT_EQ(model->tables.size(), 3u);
  EXPECT_EQ(model->tables[1].object.name, "ORDERS");
  // The model names the connected database, not the database argument passed above.
  EXPECT_EQ(model->tables[1].object.database, "FREEPDB1");
  ASSERT_EQ(model->tables[1].columns.size(), 2u);
  EXPECT_TRUE(model->tables[1].columns[0].primary_key);
  EXPECT_FALSE(model->tables[1].columns[0].nullable);
  EXPECT_EQ(model->tables[1].columns[1].data_type, "NUMBER(10)");
  EXPECT_EQ(model->tables[2].object.kind, ObjectKind::view);
  EXPECT_EQ(model->tables[2].columns[0].data_type, "VARCHAR2(20 CHAR)");
  ASSERT_EQ(model->foreign_keys.size(), 1u);
  // NO ACTION is what Oracle does without an ON DELETE clause, so it is reported as no rule.
  EXPECT_EQ(model->foreign_keys[0].on_delete, std::nullopt);
  EXPECT_FALSE(model->truncated);
  session->close();
}


// Reads five statements for one table: foreign keys out and in, recorded dependencies out and in,
// and triggers.
TEST(OracleDependencies, BothWaysForATable) {
  using Row = std::vector<json>;
  const json n = nullptr;
  // Shared start of the foreign key statement. The incoming direction differs only in its
  // condition, which filters on the referenced table r instead of the referencing table k.
  const std::string fk_head =
      "SELECT k.owner, k.table_name, k.constraint_name, k.delete_rule, k.r_owner, r.table_name, kc.column_name, "
      "rc.column_name FROM all_constraints k LEFT JOIN all_cons_columns kc ON kc.owner = k.owner AND "
      "kc.constraint_name = k.constraint_name LEFT JOIN all_constraints r ON r.owner = k.r_owner AND "
      "r.constraint_name = k.r_constraint_name LEFT JOIN all_cons_columns rc ON rc.owner = k.r_owner AND "
      "rc.constraint_name = k.r_constraint_name AND rc.position = kc.position WHERE k.constraint_type = 'R' AND ";
  const std::string fk_tail = " ORDER BY k.owner, k.table_name, k.constraint_name, kc.position";
  // Outgoing dependencies leave out SYS and PUBLIC, which would otherwise fill the list with
  // built-in objects. The empty answer there shows that a foreign key alone is enough for an entry
  // in uses.
  json statements = json::array({
      entry(kForeignKeysSql, text_columns({"1", "2", "3", "4", "5", "6", "7", "8"}),
            {Row{"APP", "ORDERS", "ORDERS_CUST_FK", n, "APP", "CUSTOMERS", "CUSTOMER_ID", "ID"}}),
      entry(fk_head + "r.owner = :1 AND r.table_name = :2 AND r.constraint_type IN ('P', 'U')" + fk_tail,
            text_columns({"1", "2", "3", "4", "5", "6", "7", "8"}),
            {Row{"APP", "LINES", "LINES_ORDER_FK", n, "APP", "ORDERS", "ORDER_ID", "ID"},
             Row{"APP", "LINES", "LINES_ORDER2_FK", n, "APP", "ORDERS", "ORDER2_ID", "ID"}}),
      entry("SELECT referenced_owner, referenced_name, referenced_type FROM all_dependencies WHERE owner = :1 AND name "
            "= :2 AND referenced_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND referenced_owner NOT IN ('SYS', "
            "'PUBLIC') ORDER BY 1, 2",
            text_columns({"1", "2", "3"}), {}),
      entry("SELECT owner, name, type FROM all_dependencies WHERE referenced_owner = :1 AND referenced_name = :2 AND "
            "type IN ('VIEW', 'MATERIALIZED VIEW', 'FUNCTION', 'PROCEDURE') ORDER BY 1, 2",
            text_columns({"1", "2", "3"}), {Row{"APP", "ARCHIVE", "PROCEDURE"}, Row{"APP", "V_ORDERS", "VIEW"}}),
      entry("SELECT trigger_name FROM all_triggers WHERE table_owner = :1 AND table_name = :2 ORDER BY 1",
            text_columns({"1"}), {Row{"ORDERS_BI"}}),
  });
  FakeOracle fake(json{{"statements", statements}});
  auto session = connect();
  ASSERT_TRUE(session);
  const ObjectRef orders{ObjectKind::table, "FREEPDB1", std::string("APP"), "ORDERS", std::nullopt};
  Result<ObjectDependencies> deps = session->object_dependencies(orders);
  ASSERT_TRUE(deps) << deps.error().message;
  // Joins name and relation into one text, so a single comparison covers both, and the order as
  // well.
  const auto described = [](const std::vector<DependencyEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.object.name + " " + e.relation);
    return out;
  };
  EXPECT_EQ(described(deps->uses), std::vector<std::string>{"CUSTOMERS foreign key ORDERS_CUST_FK"});
  // Foreign keys come first, then dependencies, then triggers. LINES refers to ORDERS through two
  // keys and stays as two entries, one for each constraint. A procedure is described as reading
  // the table, a view by its kind.
  EXPECT_EQ(described(deps->used_by),
            (std::vector<std::string>{"LINES foreign key LINES_ORDER_FK", "LINES foreign key LINES_ORDER2_FK",
                                      "ARCHIVE reads", "V_ORDERS view", "ORDERS_BI trigger"}));
  // A trigger hangs below its table, so its ref names the table as parent, as in the tree.
  EXPECT_EQ(deps->used_by.back().object.parent, "ORDERS");
  // Other kinds have none, without a statement.
  fake.clear_log();
  // A sequence is a valid question with an empty answer, so the call succeeds.
  Result<ObjectDependencies> sequence =
      session->object_dependencies(ObjectRef{ObjectKind::sequence, "FREEPDB1", std::string("APP"), "S", std::nullopt});
  ASSERT_TRUE(sequence);
  EXPECT_TRUE(sequence->uses.empty() && sequence->used_by.empty());
  session->close();
}

}  // namespace
}  // namespace cv::oracle
