// The explorer tree, search and summaries over a real catalog.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;

// Builds the reference passed in as a parent or object. The schema is optional so that a case can
// leave it out, as BadParentsAreRefused does.
ObjectRef ref(ObjectKind kind, std::string database, std::optional<std::string> schema,
              std::string name, std::optional<std::string> parent = std::nullopt) {
  return ObjectRef{kind, std::move(database), std::move(schema), std::move(name), std::move(parent)};
}

// Reduces nodes to their names in list order, so one comparison checks which nodes came, their
// order and that there are no extra ones.
std::vector<std::string> names(const std::vector<ObjectNode>& nodes) {
  std::vector<std::string> out;
  for (const ObjectNode& n : nodes) out.push_back(n.ref.name);
  return out;
}

// GoogleTest makes a new fixture for each test, so SetUp runs again every time and session_ is not
// shared between tests. The counts and name lists expected below follow from SetUp's statements: a
// table or view added there changes them.
class DuckDbTree : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(path("test.duckdb"));
    ASSERT_TRUE(session_);
    // The order matters: view c, index a_x and the comment need table a, and the aaa objects need
    // their schema. Since b is created before a, and aaa sorts before main, a listing in creation
    // order or a plain sort of the schemas would fail the tests below.
    for (const char* sql : {
             "CREATE TABLE b(id INTEGER PRIMARY KEY, v VARCHAR)",
             "CREATE TABLE a(x INTEGER)",
             "CREATE VIEW c AS SELECT * FROM a",
             "CREATE INDEX a_x ON a(x)",
             "COMMENT ON TABLE a IS ''",
             "COMMENT ON TABLE b IS 'the b table'",
             "CREATE SCHEMA aaa",
             "CREATE SEQUENCE aaa.seq",
             "CREATE MACRO aaa.twice(v) AS v * 2, (v, w) AS v * w",
             "CREATE TABLE aaa.a_b(x INTEGER)",
             "CREATE TABLE aaa.xa_by(x INTEGER)",
             "CREATE TABLE aaa.axb(x INTEGER)",
             "CREATE TABLE aaa.\"rate_50%\"(x INTEGER)",
             "INSERT INTO a SELECT range FROM range(5)",
         }) {
      run(*session_, sql);
    }
    // The attached file gives the root its second database and the search a match outside the
    // opened one.
    run(*session_, "ATTACH '" + path("other.duckdb") + "' AS other");
    run(*session_, "CREATE TABLE other.main.t(x INTEGER)");
  }
  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbTree, TheRootListsTheCurrentDatabaseFirst) {
  Result<std::vector<ObjectNode>> roots = session_->list_children(std::nullopt);
  ASSERT_TRUE(roots) << roots.error().message;
  ASSERT_EQ(names(*roots), (std::vector<std::string>{"test", "other"}));
  EXPECT_TRUE((*roots)[0].current);
  EXPECT_FALSE((*roots)[1].current);
  // Tables only: the view is not counted.
  EXPECT_EQ((*roots)[0].row_estimate, std::optional<std::uint64_t>(6));
  // The six above are a and b in main plus a_b, xa_by, axb and rate_50% in aaa; the attached
  // database holds just t.
  EXPECT_EQ((*roots)[1].row_estimate, std::optional<std::uint64_t>(1));
  EXPECT_EQ((*roots)[0].ref.kind, ObjectKind::database);
  EXPECT_TRUE((*roots)[0].expandable);
}

TEST_F(DuckDbTree, EachLevelListsItsChildren) {
  struct Case {
    ObjectRef parent;
    std::vector<std::string> names;
  };
  // In aaa the two groups follow the tables, while main has no sequences or functions and so shows
  // no group. Table b has a primary key and still no children: the index behind the key is not
  // listed.
  const Case cases[] = {
      {ref(ObjectKind::database, "test", std::nullopt, "test"), {"main", "aaa"}},
      {ref(ObjectKind::schema, "test", "main", "main"), {"a", "b", "c"}},
      {ref(ObjectKind::schema, "test", "aaa", "aaa"),
       {"a_b", "axb", "rate_50%", "xa_by", "sequences", "functions"}},
      {ref(ObjectKind::table, "test", "main", "a"), {"a_x"}},
      {ref(ObjectKind::table, "test", "main", "b"), {}},
      {ref(ObjectKind::group, "test", "aaa", "sequences"), {"seq"}},
      // Overloads of one macro are one node.
      {ref(ObjectKind::group, "test", "aaa", "functions"), {"twice"}},
      {ref(ObjectKind::view, "test", "main", "c"), {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<ObjectNode>> children = session_->list_children(c.parent);
    ASSERT_TRUE(children) << c.parent.name << ": " << children.error().message;
    EXPECT_EQ(names(*children), c.names) << c.parent.name;
  }
  // The loop compared names alone. This second read checks the other fields, with a, b and c at
  // positions 0, 1 and 2.
  Result<std::vector<ObjectNode>> main_members =
      session_->list_children(ref(ObjectKind::schema, "test", "main", "main"));
  ASSERT_TRUE(main_members);
  const ObjectNode& a = (*main_members)[0];
  EXPECT_EQ(a.ref.kind, ObjectKind::table);
  EXPECT_TRUE(a.expandable);
  EXPECT_FALSE(a.comment) << "an empty comment is no comment";
  EXPECT_EQ((*main_members)[1].comment, std::optional<std::string>("the b table"));
  EXPECT_EQ((*main_members)[2].ref.kind, ObjectKind::view);
  EXPECT_FALSE((*main_members)[2].expandable);
  EXPECT_FALSE((*main_members)[2].row_estimate);

  Result<std::vector<ObjectNode>> schemas =
      session_->list_children(ref(ObjectKind::database, "test", std::nullopt, "test"));
  ASSERT_TRUE(schemas);
  // Two tables and one view.
  EXPECT_EQ((*schemas)[0].row_estimate, std::optional<std::uint64_t>(3));
  Result<std::vector<ObjectNode>> indexes =
      session_->list_children(ref(ObjectKind::table, "test", "main", "a"));
  ASSERT_TRUE(indexes);
  // The index names its table in ref.parent; its own name stays a_x.
  EXPECT_EQ(indexes->at(0).ref.parent, std::optional<std::string>("a"));
  EXPECT_EQ(indexes->at(0).ref.kind, ObjectKind::index);
}

TEST_F(DuckDbTree, BadParentsAreRefused) {
  struct Case {
    ObjectRef parent;
    std::string message;
  };
  // The second case has two faults, no schema and an unknown group, and expects the message about
  // the schema: that check comes first.
  const Case cases[] = {
      {ref(ObjectKind::table, "test", std::nullopt, "a"), "A schema is required."},
      {ref(ObjectKind::group, "test", std::nullopt, "tables"), "A schema is required."},
      {ref(ObjectKind::group, "test", "main", "tables"), "Unknown group `tables`."},
  };
  for (const Case& c : cases) {
    Result<std::vector<ObjectNode>> children = session_->list_children(c.parent);
    ASSERT_FALSE(children);
    EXPECT_EQ(children.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(children.error().message, c.message);
  }
}

TEST_F(DuckDbTree, SearchMatchesTheTextLiterally) {
  struct Case {
    std::string text;
    std::uint32_t limit;
    std::vector<std::string> names;
  };
  // In a LIKE pattern `_` and `%` are wildcards, so an unescaped a_b would also find axb. A limit
  // of 0 gives an empty list and no error; a limit of 1 keeps a_b, which is shorter than xa_by.
  const Case cases[] = {
      {"a_b", 100, {"a_b", "xa_by"}},
      {"50%", 100, {"rate_50%"}},
      {"A_B", 100, {"a_b", "xa_by"}},
      {"a_b", 0, {}},
      {"a_b", 1, {"a_b"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<ObjectNode>> found = session_->search_objects(c.text, c.limit);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(names(*found), c.names) << c.text;
  }
  Result<std::vector<ObjectNode>> other = session_->search_objects("t", 100);
  ASSERT_TRUE(other);
  bool saw_other = false;
  // The name rate_50% contains a t as well, so the loop looks for the one node that has both the
  // right database and the right name.
  for (const ObjectNode& n : *other) saw_other |= n.ref.database == "other" && n.ref.name == "t";
  EXPECT_TRUE(saw_other);
}

TEST_F(DuckDbTree, SearchStopsAtAThousand) {
  run(*session_, "CREATE SCHEMA many");
  // At least 2001 names match and the limit of 5000 lies above that, so a result of 1000 can come
  // from the cap alone.
  for (int i = 0; i < 2001; ++i) run(*session_, fmt::format("CREATE TABLE many.t{} (x INTEGER)", i));
  Result<std::vector<ObjectNode>> found = session_->search_objects("t", 5000);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1000u);
}

TEST_F(DuckDbTree, SummariesGiveTheStoredEstimate) {
  Result<ObjectSummary> table = session_->object_summary(ref(ObjectKind::table, "test", "main", "a"));
  ASSERT_TRUE(table) << table.error().message;
  // The five rows SetUp inserts into a.
  EXPECT_EQ(table->row_estimate, std::optional<std::uint64_t>(5));
  Result<ObjectSummary> view = session_->object_summary(ref(ObjectKind::view, "test", "main", "c"));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->row_estimate);
  // The kind plays no part in the lookup.
  Result<ObjectSummary> by_index = session_->object_summary(ref(ObjectKind::index, "test", "main", "a"));
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->row_estimate, std::optional<std::uint64_t>(5));
  // A missing object is an error of kind not_found, unlike the view above, which succeeds without
  // an estimate.
  Result<ObjectSummary> gone = session_->object_summary(ref(ObjectKind::table, "test", "main", "orders"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  // Passes with the name in double quotes or bare, and leaves open what the message says before
  // the name.
  EXPECT_EQ(gone.error().message.find("orders\" no longer exists.") != std::string::npos ||
                gone.error().message.find("orders no longer exists.") != std::string::npos,
            true)
      << gone.error().message;
}

}  // namespace
}  // namespace cv::duckdb
