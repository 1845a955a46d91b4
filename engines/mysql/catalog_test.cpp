// The object tree, search, summaries, definitions and dependencies: the row
// rules alone, then the whole catalog of a real server.
#include "engines/mysql/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using ::testing::ElementsAre;

// Makes a text cell, so that the row rules can be tested on rows built by hand, without a server.
Value text(const char* t) { return std::string(t); }

TEST(CatalogCellInt, ReadsOnlyWholeIntegers) {
  // The last cell has twenty digits: after nineteen nines the overflow check refuses the next one.
  // The integer cell shows that a value not held as text is read as well, and index 9 below lies
  // past the end of the seven cells.
  const Row row{text("12"), text("-3"), text("1.5"), text(""), NullValue{}, std::int64_t{7}, text("99999999999999999999")};
  EXPECT_EQ(catalog_cell_int(row, 0), 12);
  EXPECT_EQ(catalog_cell_int(row, 1), -3);
  EXPECT_EQ(catalog_cell_int(row, 2), std::nullopt);
  EXPECT_EQ(catalog_cell_int(row, 3), std::nullopt);
  EXPECT_EQ(catalog_cell_int(row, 4), std::nullopt);
  EXPECT_EQ(catalog_cell_int(row, 5), 7);
  EXPECT_EQ(catalog_cell_int(row, 6), std::nullopt);
  EXPECT_EQ(catalog_cell_int(row, 9), std::nullopt);
}

TEST(TableRowNode, OnlyTablesGetEstimatesCommentsAndChildren) {
  const ObjectNode t = table_row_node({text("d"), text("t"), text("BASE TABLE"), text("10"), text("note")});
  EXPECT_EQ(t.ref.kind, ObjectKind::table);
  EXPECT_EQ(t.row_estimate, 10u);
  EXPECT_EQ(t.comment, "note");
  EXPECT_TRUE(t.expandable);
  // A NULL type still makes a table, while a NULL row count and an empty comment both end up
  // missing.
  const ObjectNode nulls = table_row_node({text("d"), text("t"), NullValue{}, NullValue{}, text("")});
  EXPECT_EQ(nulls.ref.kind, ObjectKind::table);
  EXPECT_FALSE(nulls.row_estimate);
  EXPECT_FALSE(nulls.comment);
  // The row does carry an estimate and a comment here; they are dropped because of the kind, not
  // because the cells are empty.
  const ObjectNode v = table_row_node({text("d"), text("v"), text("SYSTEM VIEW"), text("10"), text("x")});
  EXPECT_EQ(v.ref.kind, ObjectKind::view);
  EXPECT_FALSE(v.row_estimate || v.comment || v.expandable);
  EXPECT_EQ(table_row_node({text("d"), text("s"), text("SEQUENCE"), NullValue{}, NullValue{}}).ref.kind,
            ObjectKind::sequence);
}

// The backslashes are doubled by C++ as well: the first expected pattern is %a\_b% as the server
// gets it.
TEST(ContainsPattern, EscapesLikeWildcards) {
  EXPECT_EQ(contains_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(contains_pattern("100%"), "%100\\%%");
  EXPECT_EQ(contains_pattern("a\\b"), "%a\\\\b%");
  EXPECT_EQ(contains_pattern(""), "%%");
}

// --- Against the server -------------------------------------------------------

ObjectRef ref(ObjectKind kind, std::string database, std::string name,
              std::optional<std::string> parent = std::nullopt) {
  // The parent matters for indexes and triggers, which are named within a table; other kinds leave
  // it out.
  ObjectRef r;
  r.kind = kind;
  r.database = std::move(database);
  r.name = std::move(name);
  r.parent = std::move(parent);
  return r;
}

// Keeps the order of the nodes, so ElementsAre on the result also checks the sorting.
std::vector<std::string> names(const std::vector<ObjectNode>& nodes) {
  std::vector<std::string> out;
  for (const ObjectNode& n : nodes) out.push_back(n.ref.name);
  return out;
}

// Builds a small schema in a scratch database for each test and opens a session inside it. The
// expected names and counts in the tests below depend on exactly these objects. session_ is
// declared after db_, so it is released first when the fixture is destroyed.
class MariaDbCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<testing::ScratchDatabase>(env_, "catalog");
    // Order matters: b must exist before the foreign key of a, and c before w, which reads it.
    // A_B_log and axb are there to tell a literal underscore from a wildcard. There is a sequence
    // and there are procedures but no function, so that one folder stays empty.
    db_->run_in({
        "CREATE TABLE b (id INT PRIMARY KEY, v INT, KEY by_v (v)) COMMENT ''",
        "CREATE TABLE a (id INT PRIMARY KEY, b_id INT, CONSTRAINT a_to_b FOREIGN KEY (b_id) "
        "REFERENCES b (id)) COMMENT 'the a table'",
        "CREATE TABLE A_B_log (id INT)",
        "CREATE TABLE axb (id INT)",
        "CREATE VIEW c AS SELECT id FROM a",
        "CREATE VIEW w AS SELECT c.id FROM c JOIN b ON b.id = c.id",
        "CREATE SEQUENCE seq1",
        "CREATE PROCEDURE p1() SELECT 1",
        "CREATE PROCEDURE p2() COMMENT 'second' SELECT 2",
        "CREATE TRIGGER b_ins BEFORE INSERT ON b FOR EACH ROW SET NEW.v = 1",
        "CREATE TRIGGER b_upd BEFORE UPDATE ON b FOR EACH ROW SET NEW.v = 2",
    });
    // Opening in the scratch database makes it the session's own, which the `current` flag is
    // compared with.
    auto session = testing::open_in(env_, db_->name());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }

  testing::MariaDbEnv env_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::shared_ptr<MySqlSession> session_;
};

TEST_F(MariaDbCatalog, ListsDatabasesHidingSystemSchemas) {
  auto root = session_->list_children(std::nullopt);
  ASSERT_TRUE(root) << root.error().message;
  const std::vector<std::string> listed = names(*root);
  EXPECT_THAT(listed, ::testing::Contains(db_->name()));
  EXPECT_THAT(listed, ::testing::Not(::testing::Contains("mysql")));
  EXPECT_THAT(listed, ::testing::Not(::testing::Contains("information_schema")));
  for (const ObjectNode& node : *root) {
    // Checks both directions: the session's database is marked and no other one is.
    EXPECT_EQ(node.current, node.ref.name == db_->name());
    EXPECT_TRUE(node.expandable);
    if (node.ref.name == db_->name()) {
      EXPECT_EQ(node.row_estimate, 7u);  // 4 tables, 2 views, 1 sequence
    }
  }
  // A system schema that is the session's database is listed in its place.
  auto in_mysql = testing::open_in(env_, "mysql");
  ASSERT_TRUE(in_mysql);
  auto with_mysql = (*in_mysql)->list_children(std::nullopt);
  ASSERT_TRUE(with_mysql);
  EXPECT_THAT(names(*with_mysql), ::testing::Contains("mysql"));
  // Only the session's own system schema is let in; the other ones stay hidden.
  EXPECT_THAT(names(*with_mysql), ::testing::Not(::testing::Contains("performance_schema")));
}

// Covers one level of the tree from both queries behind it, the tables and views and then the
// folder counts.
TEST_F(MariaDbCatalog, ListsTablesViewsAndGroupsOfADatabase) {
  auto level = session_->list_children(ref(ObjectKind::database, db_->name(), db_->name()));
  ASSERT_TRUE(level) << level.error().message;
  // Tables by name in the server's collation, then views, then the groups.
  EXPECT_THAT(names(*level), ElementsAre("a", "axb", "A_B_log", "b", "c", "w", "sequences", "procedures"));
  // The numbers below are positions in the list just checked: 0 to 3 are tables, 4 and 5 views, 6
  // and 7 folders.
  const ObjectNode& a = (*level)[0];
  EXPECT_EQ(a.comment, "the a table");
  EXPECT_TRUE(a.expandable);
  EXPECT_FALSE((*level)[3].comment);  // an empty comment is none
  EXPECT_EQ((*level)[4].ref.kind, ObjectKind::view);
  EXPECT_FALSE((*level)[4].expandable);
  EXPECT_EQ((*level)[6].ref.kind, ObjectKind::group);
  // A folder's estimate is its number of members: seq1 alone here, p1 and p2 for the procedures.
  // The functions count is 0, so that folder is missing from the list.
  EXPECT_EQ((*level)[6].row_estimate, 1u);
  EXPECT_EQ((*level)[7].row_estimate, 2u);
}

TEST_F(MariaDbCatalog, ListsIndexesTriggersAndGroupMembers) {
  auto children = session_->list_children(ref(ObjectKind::table, db_->name(), "b"));
  ASSERT_TRUE(children) << children.error().message;
  // PRIMARY comes first by rule, not by spelling. The two triggers fire on different events and
  // each is first in its own order, so the name decides between them.
  EXPECT_THAT(names(*children), ElementsAre("PRIMARY", "by_v", "b_ins", "b_upd"));
  EXPECT_EQ((*children)[0].ref.kind, ObjectKind::index);
  EXPECT_EQ((*children)[2].ref.kind, ObjectKind::trigger);
  EXPECT_EQ((*children)[2].ref.parent, "b");

  auto procedures = session_->list_children(ref(ObjectKind::group, db_->name(), "procedures"));
  ASSERT_TRUE(procedures);
  EXPECT_THAT(names(*procedures), ElementsAre("p1", "p2"));
  // p1 was created without a comment and p2 with one, which shows that the empty text is turned
  // into none for routines too.
  EXPECT_FALSE((*procedures)[0].comment);
  EXPECT_EQ((*procedures)[1].comment, "second");
  EXPECT_EQ((*procedures)[1].ref.kind, ObjectKind::procedure);
  auto sequences = session_->list_children(ref(ObjectKind::group, db_->name(), "sequences"));
  ASSERT_TRUE(sequences);
  EXPECT_THAT(names(*sequences), ElementsAre("seq1"));

  // The capital letter is the point: folder names are matched with case, so this is an error and
  // not an empty list.
  auto unknown = session_->list_children(ref(ObjectKind::group, db_->name(), "Functions"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(unknown.error().message, "Unknown group `Functions`.");

  // A view has no children, and asking for them succeeds with nothing, unlike the unknown folder
  // above.
  auto leaf = session_->list_children(ref(ObjectKind::view, db_->name(), "c"));
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());
}

TEST_F(MariaDbCatalog, SearchesNamesLiterallyAndShortestFirst) {
  // Search spans every database; other tests' tables may show up too.
  const auto ours = [&](const std::vector<ObjectNode>& nodes) {
    std::vector<std::string> out;
    for (const ObjectNode& n : nodes) {
      if (n.ref.database == db_->name()) out.push_back(n.ref.name);
    }
    return out;
  };
  // The limit is high so that matches from other databases do not push ours out. The search
  // ignores case and finds A_B_log, but not axb, because the underscore is escaped.
  auto found = session_->search_objects("a_b", 1000);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(ours(*found), ElementsAre("A_B_log"));
  // Here the limit is what is tested. The fixture has more than three names with an "a", so the
  // list is always full, whatever else the server holds.
  auto many = session_->search_objects("A", 3);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 3u);
  for (std::size_t i = 1; i < many->size(); ++i) {
    EXPECT_LE((*many)[i - 1].ref.name.size(), (*many)[i].ref.name.size());
  }
  // Table a guarantees a match one character long, and the shortest match must come first.
  EXPECT_EQ((*many)[0].ref.name.size(), 1u);
}

TEST_F(MariaDbCatalog, SummarisesTablesAndViews) {
  // ANALYZE has the server refresh its statistics before they are read. The test asks only that an
  // estimate and a size exist, since their values are up to the storage engine.
  ASSERT_TRUE(session_->execute("ANALYZE TABLE b", {}, 10, 0));
  auto summary = session_->object_summary(ref(ObjectKind::table, db_->name(), "b"));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->row_estimate);
  ASSERT_TRUE(summary->size);
  auto view = session_->object_summary(ref(ObjectKind::view, db_->name(), "c"));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->row_estimate);
  // Relies on the server having no shop.orders. The message shows the qualified name, with the
  // database in front.
  auto gone = session_->object_summary(ref(ObjectKind::table, "shop", "orders"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "shop.orders no longer exists.");
}

TEST_F(MariaDbCatalog, ShowsDefinitions) {
  auto t = session_->object_definition(ref(ObjectKind::table, db_->name(), "b"));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_THAT(*t, ::testing::StartsWith("CREATE TABLE `b` ("));
  // The closing semicolon must follow the statement directly, with no line break or space in
  // between, and one line break ends the text.
  EXPECT_FALSE(t->ends_with("\n;\n"));
  EXPECT_THAT(*t, ::testing::EndsWith(";\n"));
  EXPECT_EQ(t->find(" \n;"), std::string::npos);

  auto v = session_->object_definition(ref(ObjectKind::view, db_->name(), "c"));
  ASSERT_TRUE(v);
  EXPECT_THAT(*v, ::testing::HasSubstr("VIEW `c` AS select"));

  auto p = session_->object_definition(ref(ObjectKind::procedure, db_->name(), "p1"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_THAT(*p, ::testing::StartsWith("CREATE DEFINER="));
  auto trig = session_->object_definition(ref(ObjectKind::trigger, db_->name(), "b_ins", "b"));
  ASSERT_TRUE(trig) << trig.error().message;
  // Only the end is compared, because the text before it names the definer, which depends on the
  // account used. The body comes back as it was written, without added quotes.
  EXPECT_THAT(*trig, ::testing::EndsWith("TRIGGER b_ins BEFORE INSERT ON b FOR EACH ROW SET NEW.v = 1;\n"));
  auto seq = session_->object_definition(ref(ObjectKind::sequence, db_->name(), "seq1"));
  ASSERT_TRUE(seq) << seq.error().message;
  EXPECT_THAT(*seq, ::testing::StartsWith("CREATE SEQUENCE `seq1`"));

  auto pk = session_->object_definition(ref(ObjectKind::index, db_->name(), "PRIMARY", "b"));
  ASSERT_TRUE(pk) << pk.error().message;
  // A primary key cannot be made with CREATE INDEX, so it is shown as an ALTER TABLE, while by_v
  // below gets the ordinary form.
  EXPECT_EQ(*pk, fmt::format("ALTER TABLE {}.b ADD PRIMARY KEY (id);\n", db_->name()));
  auto ix = session_->object_definition(ref(ObjectKind::index, db_->name(), "by_v", "b"));
  ASSERT_TRUE(ix);
  EXPECT_EQ(*ix, fmt::format("CREATE INDEX by_v ON {}.b (v);\n", db_->name()));

  // The name differs only in case from an index that exists, so this fails unless the lookup
  // compares case.
  auto wrong_case = session_->object_definition(ref(ObjectKind::index, db_->name(), "BY_V", "b"));
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message, "BY_V no longer exists.");
  // Same index as above but without its table, which alone makes the request unusable.
  auto orphan = session_->object_definition(ref(ObjectKind::index, db_->name(), "by_v"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "An index needs its table.");
  auto db = session_->object_definition(ref(ObjectKind::database, db_->name(), db_->name()));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "This object has no definition.");
  auto missing = session_->object_definition(ref(ObjectKind::function, db_->name(), "nope"));
  ASSERT_FALSE(missing);
  // Checked by its code and not by its wording, unlike the errors above.
  EXPECT_EQ(missing.error().code, "1305");
}

// MariaDB 10.11 has no information_schema.VIEW_TABLE_USAGE: the view lists
// stay empty and the foreign keys and triggers are still listed.
TEST_F(MariaDbCatalog, ListsDependenciesBothWays) {
  auto a = session_->object_dependencies(ref(ObjectKind::table, db_->name(), "a"));
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->uses.size(), 1u);
  EXPECT_EQ(a->uses[0].object.name, "b");
  EXPECT_EQ(a->uses[0].object.kind, ObjectKind::table);
  EXPECT_EQ(a->uses[0].relation, "foreign key a_to_b");
  // View c does read this table, but without the usage view the server cannot tell, so the list is
  // empty.
  EXPECT_TRUE(a->used_by.empty());

  auto b = session_->object_dependencies(ref(ObjectKind::table, db_->name(), "b"));
  ASSERT_TRUE(b);
  // Joins relation and name into one string, so a single ElementsAre checks both along with the
  // order: foreign keys first, then triggers. "foreign key a_to_b a" is the constraint followed by
  // the table that holds it.
  std::vector<std::string> used_by;
  for (const DependencyEntry& e : b->used_by) used_by.push_back(e.relation + " " + e.object.name);
  EXPECT_THAT(used_by, ElementsAre("foreign key a_to_b a", "trigger b_ins", "trigger b_upd"));
  EXPECT_EQ(b->used_by[1].object.parent, "b");
  EXPECT_EQ(b->used_by[1].object.kind, ObjectKind::trigger);
  EXPECT_TRUE(b->uses.empty());

  // w reads both c and b, and still the answer is two empty lists and not an error.
  auto w = session_->object_dependencies(ref(ObjectKind::view, db_->name(), "w"));
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE(w->uses.empty() && w->used_by.empty());

  // An index has no dependencies of its own to list; asking for them succeeds with nothing.
  auto index = session_->object_dependencies(ref(ObjectKind::index, db_->name(), "by_v", "b"));
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->uses.empty() && index->used_by.empty());
}

}  // namespace
}  // namespace cv::mysql
