// Planning a batch: the limits are checked before the engine is asked
// anything, and each change fetches only the structure or definition its
// builder reads.
#include "core/schema/schema_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/session_test_util.hpp"

namespace cv {
namespace {

using ::testing::IsEmpty;

// Tests batch planning against a fake session that answers from fixed data and logs each structure
// or definition request in `asked`. The tests compare that log with the requests they expect, so
// both the number and the order of requests are pinned. Flavor and engine kind are set separately,
// which lets a test pair the postgres flavor with another engine.
class PlanningSession : public testing::UnusedSession {
 public:
  PlanningSession(Flavor flavor, EngineKind engine) : UnusedSession(flavor) { server_.engine = engine; }
  const ServerInfo& server_info() const override { return server_; }
  Result<TableStructure> describe_object(const ObjectRef& object) override {
    // Logged in call order as "structure t", the form the expected lists use.
    asked.push_back("structure " + object.name);
    TableStructure s;
    s.object = object;
    // One column named id is enough, since it is the column the AlterColumn cases change.
    StructureColumn id;
    id.name = "id";
    id.data_type = "int";
    id.nullable = false;
    s.columns.push_back(id);
    return s;
  }
  Result<std::string> object_definition(const ObjectRef& object) override {
    asked.push_back("definition " + object.name);
    // The text has to parse as CREATE TABLE, because the SQLite duplicate is built by rewriting
    // it. It holds no AUTOINCREMENT.
    return std::string("CREATE TABLE " + object.name + " (id int)");
  }
  std::vector<std::string> asked;

 private:
  ServerInfo server_;
};

// Sets only the database and the name; the other fields keep the defaults of ObjectRef.
ObjectRef table(std::string database, std::string name) {
  ObjectRef r;
  r.database = std::move(database);
  r.name = std::move(name);
  return r;
}

TEST(SchemaChangeStatements, LimitsComeBeforeAnyRequest) {
  PlanningSession session(Flavor::mysql, EngineKind::mariadb);
  // A MySQL duplicate needs the structure, so a limit check that came too late would leave an
  // entry in `asked`.
  const SchemaChange dup{SchemaChange::DuplicateTable{table("a", "t"), "u", false}};
  // 201 is one more than kMaxSchemaChanges.
  std::vector<SchemaChange> too_many(201, dup);
  EXPECT_EQ(schema_change_statements(session, too_many).error().message,
            "Between 1 and 200 changes can be applied at once.");
  EXPECT_EQ(schema_change_statements(session, {}).error().message,
            "Between 1 and 200 changes can be applied at once.");
  // Differs from the first change's database only in case, which pins the exact comparison.
  const SchemaChange other{SchemaChange::DuplicateTable{table("A", "t"), "u", false}};
  const std::vector<SchemaChange> two_databases{dup, other};
  EXPECT_EQ(schema_change_statements(session, two_databases).error().message,
            "Changes can be applied to one database at a time.");
  EXPECT_THAT(session.asked, IsEmpty());
  // Exactly 200 changes must still pass, and emptying a table needs neither structure nor
  // definition.
  std::vector<SchemaChange> most(200, SchemaChange{SchemaChange::EmptyTable{table("a", "t")}});
  EXPECT_TRUE(schema_change_statements(session, most).has_value());
}

TEST(SchemaChangeStatements, EachChangeFetchesOnlyWhatItsBuilderReads) {
  struct Case {
    const char* name;
    Flavor flavor;
    EngineKind engine;
    SchemaChange change;
    // The expected log, in order; an empty list means the change must be planned without any
    // request.
    std::vector<std::string> asked;
  } cases[] = {
      {"a mysql nullability change restates the column", Flavor::mysql, EngineKind::mariadb,
       {SchemaChange::AlterColumn{table("a", "t"), "id", std::nullopt, true, std::nullopt}}, {"structure t"}},
      {"a mysql default alone needs nothing", Flavor::mysql, EngineKind::mariadb,
       {SchemaChange::AlterColumn{table("a", "t"), "id", std::nullopt, std::nullopt,
                                  DefaultChange{DefaultChange::Drop{}}}},
       {}},
      {"a postgres type change needs nothing", Flavor::postgres, EngineKind::postgres,
       {SchemaChange::AlterColumn{table("a", "t"), "id", "bigint", std::nullopt, std::nullopt}}, {}},
      {"a snowflake type change reads the type it widens", Flavor::snowflake, EngineKind::snowflake,
       {SchemaChange::AlterColumn{table("a", "t"), "id", "NUMBER(38,0)", std::nullopt, std::nullopt}},
       {"structure t"}},
      {"a snowflake nullability change needs nothing", Flavor::snowflake, EngineKind::snowflake,
       {SchemaChange::AlterColumn{table("a", "t"), "id", std::nullopt, true, std::nullopt}}, {}},
      {"a sqlite duplicate reads both, the structure first", Flavor::sqlite, EngineKind::sqlite,
       {SchemaChange::DuplicateTable{table("main", "t"), "u", true}}, {"structure t", "definition t"}},
      {"a sqlite truncate reads the definition to restart ids", Flavor::sqlite, EngineKind::sqlite,
       {SchemaChange::TruncateTable{table("main", "t"), true, false, false}}, {"definition t"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case starts with an empty log, so requests do not carry over.
    PlanningSession session(c.flavor, c.engine);
    const std::vector<SchemaChange> changes{c.change};
    Result<std::vector<std::string>> planned = schema_change_statements(session, changes);
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a successful result.
    EXPECT_TRUE(planned.has_value()) << planned.error().message;
    EXPECT_EQ(session.asked, c.asked);
  }
}

// The real engine kind decides: CockroachDB has no RESTART IDENTITY, though
// the postgres flavor alone would allow it.
TEST(SchemaChangeStatements, TableActionsAreCheckedWithTheSessionsEngine) {
  PlanningSession session(Flavor::postgres, EngineKind::cockroachdb);
  // The first flag is restart_identity, the option under test; cascade and the foreign key switch
  // stay off.
  const std::vector<SchemaChange> changes{
      {SchemaChange::TruncateTable{table("a", "t"), true, false, false}}};
  Result<std::vector<std::string>> planned = schema_change_statements(session, changes);
  // ASSERT ends the test here on an unexpected success, because the next line reads error(), which
  // needs a failed result.
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().message, "This engine has no RESTART IDENTITY for TRUNCATE.");
  EXPECT_THAT(session.asked, IsEmpty());
}

}  // namespace
}  // namespace cv
