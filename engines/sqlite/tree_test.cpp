// The object tree, search and row estimates on real database files.
#include <gtest/gtest.h>

#include "engines/sqlite/catalog.hpp"
#include "engines/sqlite/internal/access.hpp"
#include "engines/sqlite/tree.hpp"
#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::ref;
using testing::TempDirTest;

// An ObjectNode flattened so that whole lists compare with one EXPECT_EQ. The expectations fill it
// by position, so a new or moved field changes every braced list below.
struct NodeView {
  ObjectKind kind;
  std::string database;
  std::string name;
  std::optional<std::string> parent;
  bool expandable;
  std::optional<std::uint64_t> row_estimate;
  bool current;
  bool operator==(const NodeView&) const = default;
};

std::vector<NodeView> view_of(const Result<std::vector<ObjectNode>>& nodes) {
  EXPECT_TRUE(nodes.has_value()) << (nodes ? "" : nodes.error().message);
  std::vector<NodeView> out;
  // The failure is already recorded above; returning here avoids reading a value the result does
  // not hold.
  if (!nodes) return out;
  for (const ObjectNode& node : *nodes) {
    // Checked for each node, so every test that lists or searches through view_of also proves that
    // schema and comment stay absent.
    EXPECT_FALSE(node.ref.schema.has_value());
    EXPECT_FALSE(node.comment.has_value());
    out.push_back({node.ref.kind, node.ref.database, node.ref.name, node.ref.parent,
                   node.expandable, node.row_estimate, node.current});
  }
  return out;
}

class TreeTest : public TempDirTest {};

TEST_F(TreeTest, ANewFileListsOnlyMain) {
  // Nothing has created this file, so the session opens a new, empty database. Its main schema
  // reports 0 objects, a real count and not an absent one, and is still expandable.
  auto session = open_session(path("empty.db"));
  ASSERT_TRUE(session);
  EXPECT_EQ(view_of(session->list_children(std::nullopt)),
            (std::vector<NodeView>{
                {ObjectKind::database, "main", "main", std::nullopt, true, 0, true}}));
}

TEST_F(TreeTest, EveryObjectKind) {
  // Several objects are here for one rule each. UNIQUE on code brings an automatic index that must
  // not be listed, AUTOINCREMENT brings sqlite_sequence, and the table named sqlite checks that
  // the hiding filter wants the underscore. The index a_first is created after orders_total, so
  // creation order and name order differ.
  auto session = session_with(
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, code TEXT UNIQUE, total NUMERIC);"
      "CREATE TABLE sqlite(x);"
      "CREATE INDEX orders_total ON orders(total);"
      "CREATE INDEX a_first ON orders(code, total);"
      "CREATE TRIGGER orders_audit AFTER INSERT ON orders BEGIN SELECT 1; END;"
      "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;"
      "CREATE TRIGGER big_orders_ins INSTEAD OF INSERT ON big_orders BEGIN SELECT 1; END;"
      "CREATE VIRTUAL TABLE docs USING fts5(body);"
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT);"
      "INSERT INTO seq DEFAULT VALUES;");
  ASSERT_TRUE(session);
  exec_file(path("aux.db"), "CREATE TABLE remote(x); CREATE VIEW remote_v AS SELECT x FROM remote;");
  // The attachment is made through the session, and the listings below have to show it.
  ASSERT_TRUE(session->execute("ATTACH DATABASE '" + path("aux.db") + "' AS aux", {}, 1, 0));
  // A temporary table of the editor lives on the query connection alone.
  ASSERT_TRUE(session->execute("CREATE TEMP TABLE scratch(x)", {}, 1, 0));

  // The 10 of main are the virtual table docs with its five shadow tables, orders, seq, sqlite and
  // the view big_orders. The 2 of aux are a table and a view. Indexes, triggers and
  // sqlite_sequence are not counted, and temp is missing because the scratch table is not on the
  // connection that is read.
  EXPECT_EQ(view_of(session->list_children(std::nullopt)),
            (std::vector<NodeView>{
                {ObjectKind::database, "main", "main", std::nullopt, true, 10, true},
                {ObjectKind::database, "aux", "aux", std::nullopt, true, 2, false}}));

  // Tables before views, each by name in binary order; SQLite's own tables
  // (sqlite_sequence) are hidden, a table named sqlite is not. The virtual
  // table and its shadow tables are tables.
  std::vector<std::string> names;
  std::vector<NodeView> main = view_of(session->list_children(ref(ObjectKind::database, "main", "main")));
  for (const NodeView& node : main) names.push_back(node.name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs_config", "docs_content", "docs_data",
                                             "docs_docsize", "docs_idx", "orders", "seq",
                                             "sqlite", "big_orders"}));
  EXPECT_EQ(main.back(), (NodeView{ObjectKind::view, "main", "big_orders", std::nullopt, false,
                                   std::nullopt, false}));
  // Position 6 follows docs and its five shadow tables. Nothing has run ANALYZE, so the estimate
  // is absent.
  EXPECT_EQ(main[6], (NodeView{ObjectKind::table, "main", "orders", std::nullopt, true,
                               std::nullopt, false}));

  // Indexes come before triggers, each group by name. The automatic index of code is left out, and
  // big_orders_ins is not here because it belongs to the view.
  EXPECT_EQ(view_of(session->list_children(ref(ObjectKind::table, "main", "orders"))),
            (std::vector<NodeView>{
                {ObjectKind::index, "main", "a_first", "orders", false, std::nullopt, false},
                {ObjectKind::index, "main", "orders_total", "orders", false, std::nullopt, false},
                {ObjectKind::trigger, "main", "orders_audit", "orders", false, std::nullopt,
                 false}}));

  EXPECT_EQ(view_of(session->list_children(ref(ObjectKind::database, "aux", "aux"))),
            (std::vector<NodeView>{
                {ObjectKind::table, "aux", "remote", std::nullopt, true, std::nullopt, false},
                {ObjectKind::view, "aux", "remote_v", std::nullopt, false, std::nullopt, false}}));

  // Views, indexes and triggers have no children, not even INSTEAD OF triggers.
  for (const ObjectRef& leaf : {ref(ObjectKind::view, "main", "big_orders"),
                                ref(ObjectKind::index, "main", "a_first", "orders"),
                                ref(ObjectKind::trigger, "main", "orders_audit", "orders")}) {
    SCOPED_TRACE(leaf.name);
    EXPECT_TRUE(view_of(session->list_children(leaf)).empty());
  }
  // A table missing from an existing schema gives an empty list, not an error; a missing schema is
  // an error, as the last test shows.
  EXPECT_TRUE(view_of(session->list_children(ref(ObjectKind::table, "main", "dropped"))).empty());
}

// temp exists on every connection and is listed once it holds something,
// after main and before the attached schemas.
TEST_F(TreeTest, TempIsListedOnceItHoldsATable) {
  exec_file(path("t.db"), "CREATE TABLE t(x);");
  exec_file(path("aux.db"), "CREATE TABLE a(x);");
  // A bare connection is used instead of a session, so that the temporary table is created on the
  // same connection the executor reads.
  Result<Connection> connection = open_database(path("t.db"), kOpenReadWrite);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(exec_batch(connection->handle(), "ATTACH '" + path("aux.db") + "' AS aux"));
  LocalCatalogExecutor executor(connection->handle());
  // The temp schema is still empty at this point and therefore not reported.
  EXPECT_EQ(*attached_databases(executor), (std::vector<std::string>{"main", "aux"}));
  ASSERT_TRUE(exec_batch(connection->handle(), "CREATE TEMP TABLE scratch(x)"));
  // The same executor now reports temp, so the list of schemas is read afresh. It stands second
  // although its table was made after aux was attached, and each count of 1 is that schema's
  // single table.
  EXPECT_EQ(view_of(read_children(executor, std::nullopt)),
            (std::vector<NodeView>{
                {ObjectKind::database, "main", "main", std::nullopt, true, 1, true},
                {ObjectKind::database, "temp", "temp", std::nullopt, true, 1, false},
                {ObjectKind::database, "aux", "aux", std::nullopt, true, 1, false}}));
  EXPECT_EQ(view_of(read_children(executor, ref(ObjectKind::database, "temp", "temp"))),
            (std::vector<NodeView>{{ObjectKind::table, "temp", "scratch", std::nullopt, true,
                                    std::nullopt, false}}));
}

TEST_F(TreeTest, RowEstimatesComeFromStatistics) {
  // The recursion stops once x reaches 1000, so t gets exactly the rows 1 to 1000. That is the
  // number expected after ANALYZE.
  auto session = session_with(
      "CREATE TABLE t(x INTEGER PRIMARY KEY, y);"
      "CREATE INDEX ty ON t(y);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000)"
      " INSERT INTO t SELECT x, x % 7 FROM c;"
      "CREATE VIEW tv AS SELECT * FROM t;");
  ASSERT_TRUE(session);
  const ObjectRef table = ref(ObjectKind::table, "main", "t");
  // Having rows is not enough: without statistics the estimate is absent, both in the summary and
  // in the listing.
  EXPECT_EQ(session->object_summary(table)->row_estimate, std::nullopt);
  EXPECT_EQ(view_of(session->list_children(ref(ObjectKind::database, "main", "main")))[0]
                .row_estimate,
            std::nullopt);

  // ANALYZE writes sqlite_stat1. The calls below use the same session and must see the new
  // numbers, so an estimate kept from before would fail them.
  ASSERT_TRUE(session->execute("ANALYZE", {}, 1, 0));
  EXPECT_EQ(session->object_summary(table)->row_estimate, 1000u);
  std::vector<NodeView> nodes = view_of(session->list_children(ref(ObjectKind::database, "main", "main")));
  // An ASSERT, since the next lines index into the list. The table t comes first and the view tv
  // second.
  ASSERT_EQ(nodes.size(), 2u);  // sqlite_stat1 stays hidden
  EXPECT_EQ(nodes[0].row_estimate, 1000u);
  EXPECT_EQ(nodes[1].row_estimate, std::nullopt);

  // A view, an index whose table does have statistics, and a table that does not exist: each must
  // succeed with an absent estimate.
  for (const ObjectRef& other : {ref(ObjectKind::view, "main", "tv"),
                                 ref(ObjectKind::index, "main", "ty", "t"),
                                 ref(ObjectKind::table, "main", "nothing")}) {
    Result<ObjectSummary> summary = session->object_summary(other);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->row_estimate, std::nullopt);
  }
  // An attached database without statistics gives no estimate, not an error.
  Result<ObjectSummary> unknown = session->object_summary(ref(ObjectKind::table, "nope", "t"));
  // No schema called nope exists on this session, and the summary still succeeds, whereas listing
  // the children of such a schema fails with not_found.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->row_estimate, std::nullopt);
}

TEST_F(TreeTest, SearchMatchesLiterallyAndOrdersByLength) {
  // The names are chosen in near pairs: a_b and axb differ only where an unescaped underscore
  // would match both, and 100% is the one name holding a percent sign.
  auto session = session_with(
      "CREATE TABLE a_b(x); CREATE TABLE axb(x); CREATE TABLE abc(x); CREATE VIEW ab AS SELECT 1;"
      "CREATE TABLE \"100%\"(x); CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT);"
      "INSERT INTO seq DEFAULT VALUES;");
  ASSERT_TRUE(session);
  // The schema is put before the name, so the comparisons cover where a match came from as well as
  // its order.
  auto names = [&](std::string_view text, std::uint32_t limit) {
    std::vector<std::string> out;
    for (const NodeView& node : view_of(session->search_objects(text, limit))) {
      out.push_back(node.database + "." + node.name);
    }
    return out;
  };
  // With the underscore as a wildcard, axb would be found too.
  EXPECT_EQ(names("a_b", 50), std::vector<std::string>{"main.a_b"});
  // The upper case A finds the lower case names. The view ab leads because length decides before
  // anything else and the type plays no part; among the names of three characters, the underscore
  // sorts before b, and b before x.
  EXPECT_EQ(names("A", 50),
            (std::vector<std::string>{"main.ab", "main.a_b", "main.abc", "main.axb"}));
  EXPECT_EQ(names("%", 50), std::vector<std::string>{"main.100%"});
  // Empty text matches every name, so the limit alone decides: ab is the shortest, and a_b is the
  // first of the names with three characters.
  EXPECT_EQ(names("", 2), (std::vector<std::string>{"main.ab", "main.a_b"}));
  // Both ab and abc match, and the limit of 1 keeps the shorter. It also shows that a view is
  // found as a view and cannot be expanded.
  const std::vector<NodeView> view = view_of(session->search_objects("ab", 1));
  EXPECT_EQ(view, (std::vector<NodeView>{
                      {ObjectKind::view, "main", "ab", std::nullopt, false, std::nullopt, false}}));
  EXPECT_TRUE(names("sqlite_", 50).empty());  // sqlite_sequence stays hidden
  // The name sqlite_sequence contains seq as well, so only the filter on internal names keeps it
  // out.
  EXPECT_EQ(names("seq", 50), std::vector<std::string>{"main.seq"});
}

TEST_F(TreeTest, SearchCapsEverySchemaAndThenTheWhole) {
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "CREATE TABLE t" + std::to_string(i) + "(x);";
  auto session = session_with(many);
  ASSERT_TRUE(session);
  // All 1500 names match and the caller would take 5000, so the cap per schema is what stops the
  // list at 1000.
  EXPECT_EQ(session->search_objects("t", 5000)->size(), 1000u);

  // The file needs a name of its own, because test.db already holds the 1500 tables.
  auto small = session_with("CREATE TABLE k1(x); CREATE TABLE k2(x);", "small.db");
  ASSERT_TRUE(small);
  exec_file(path("s2.db"), "CREATE TABLE k3(x); CREATE TABLE k4(x);");
  exec_file(path("s3.db"), "CREATE TABLE k5(x); CREATE TABLE k6(x);");
  ASSERT_TRUE(small->execute("ATTACH '" + path("s2.db") + "' AS s2", {}, 1, 0));
  ASSERT_TRUE(small->execute("ATTACH '" + path("s3.db") + "' AS s3", {}, 1, 0));
  std::vector<std::string> found;
  // Each of the three schemas has two matches, six in all. The first three are kept in schema
  // order, so s3 does not appear.
  for (const NodeView& node : view_of(small->search_objects("k", 3))) {
    found.push_back(node.database + "." + node.name);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"main.k1", "main.k2", "s2.k3"}));
}

TEST_F(TreeTest, CatalogStepTexts) {
  EXPECT_EQ(sqlite_master_of("main"), "\"main\".sqlite_master");
  // A double quote inside the schema's name is doubled, so it cannot end the quoted identifier
  // early.
  EXPECT_EQ(sqlite_master_of("a\"b"), "\"a\"\"b\".sqlite_master");
  // The null handle is enough because the filter's text is built without a database.
  LocalCatalogExecutor local(nullptr);
  EXPECT_EQ(internal_name_filter(local, "m.name"), "m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  const AppError gone = object_gone_error(ref(ObjectKind::table, "main", "Order Items"));
  EXPECT_EQ(gone.kind, ErrorKind::not_found);
  // Only the part that needs quotes gets them: the name with a space is quoted, main is not.
  EXPECT_EQ(gone.message, "main.\"Order Items\" no longer exists.");
  EXPECT_EQ(gone.action, std::nullopt);
  // With an empty database the message names the object alone, without a leading dot.
  EXPECT_EQ(object_gone_error(ref(ObjectKind::table, "", "t")).message, "t no longer exists.");
}

TEST_F(TreeTest, AQueryFailureFailsTheCall) {
  // The session itself opens well, so the failure below comes from the schema that was asked for.
  auto session = open_session(path("x.db"));
  ASSERT_TRUE(session);
  Result<std::vector<ObjectNode>> missing =
      session->list_children(ref(ObjectKind::database, "nope", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

}  // namespace
}  // namespace cv::sqlite
