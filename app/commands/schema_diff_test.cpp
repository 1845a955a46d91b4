// The sides of a schema diff over stub sessions: the table limit, a failing
// table, the order of the tables, the query-language check, and the side's
// own session closed on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "app/commands/command_test_util.hpp"
#include "app/commands/schema.hpp"
#include "core/engine/session_test_util.hpp"

namespace cv::app {
namespace {

// A database of `tables` tables named t0, t1, ..., each with one column;
// describing table `fail_at` fails.
class ModelSession final : public cv::testing::UnusedSession {
 public:
  ModelSession(Flavor flavor, std::size_t tables) : UnusedSession(flavor), tables_(tables) {}

  // Builds the model anew on each call from the requested names, so the same session can serve as
  // either side of a compare.
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override {
    SchemaModel model;
    for (std::size_t i = 0; i < tables_; ++i) model.tables.push_back({ref(database, schema, i), {}});
    // A view is listed but never described.
    SchemaTable view{ref(database, schema, 9999), {}};
    // ref() leaves kind at its default, and describe_object accepts tables alone, so this is the
    // one entry that has to be marked. Its name t9999 stays clear of the table names, which end at
    // t500 in the largest case.
    view.object.kind = ObjectKind::view;
    // Put first, so that a side describing entries without looking at their kind would hit "view
    // described" at once, before any table.
    model.tables.insert(model.tables.begin(), view);
    // Reported apart from the number of tables: a model of 3 with this flag set has to be refused
    // just like one of 501.
    model.truncated = truncated;
    return model;
  }
  Result<TableStructure> describe_object(const ObjectRef& object) override {
    // Counted before either check, so a call that fails counts too: with fail_at = 2 the calls for
    // t0, t1 and t2 leave 3.
    described.fetch_add(1);
    if (object.kind != ObjectKind::table) return std::unexpected(AppError::internal("view described"));
    if (fail_at && object.name == "t" + std::to_string(*fail_at)) {
      return std::unexpected(AppError::permission("permission denied for table " + object.name));
    }
    TableStructure s;
    s.object = object;
    StructureColumn c;
    c.name = "v";
    // The sole thing two models can differ in for a table of the same name: width 20 gives
    // "varchar(20)", no width gives "text".
    c.data_type = width ? "varchar(" + std::to_string(*width) + ")" : "text";
    s.columns.push_back(c);
    return s;
  }
  // The side's database or schema is there and may be read; no table is
  // without columns; other catalogue questions are not answered.
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params,
                                const CellLimits&) override {
    // Starts without rows. The query for tables without columns matches none of the branches below
    // and returns this page as it is, which reads as "no such table".
    ResultPage page;
    if (sql.starts_with("select has_schema_privilege(oid, 'USAGE') from pg_catalog.pg_namespace")) {
      page.rows.push_back({Cell::boolean(true)});
    } else if (sql.starts_with("select schema_name from information_schema.schemata")) {
      // Echoes the name asked for, so the lookup of a database finds it whatever the test called
      // it.
      page.rows.push_back({Cell::text(std::string(database))});
    } else if (sql.find("not exists (select 1 from pg_attribute") == std::string_view::npos) {
      // Fails each query not recognised above. The tests rely on the text: it comes back in
      // brackets, "(not used)", in the warnings about what a side could not read.
      return std::unexpected(AppError::internal("not used"));
    }
    return page;
  }
  // No view is built on the tables.
  Result<ObjectDependencies> object_dependencies(const ObjectRef&) override { return ObjectDependencies{}; }
  // Counts the call and changes nothing else, so a closed session still answers.
  // RefusalsOfTheSides depends on that when it compares the same side again.
  Result<void> close() override {
    closed.fetch_add(1);
    return {};
  }

  // The knobs truncated, fail_at and width are to be set before the compare runs; the two counters
  // are read after it. Being atomic, the counters stay right should calls come from several
  // threads.
  bool truncated = false;
  std::optional<std::size_t> fail_at;
  std::optional<int> width;
  std::atomic<int> described{0};
  std::atomic<int> closed{0};

 private:
  // A missing database becomes an empty name, while a missing schema stays missing.
  static ObjectRef ref(const std::optional<std::string>& database,
                       const std::optional<std::string>& schema, std::size_t i) {
    ObjectRef r;
    r.database = database.value_or("");
    r.schema = schema;
    r.name = "t" + std::to_string(i);
    return r;
  }
  std::size_t tables_;
};

// Hands out the session registered for the connection's database name.
class ModelFactory final : public EngineFactory {
 public:
  explicit ModelFactory(EngineKind kind) : kind_(kind) {}
  EngineKind kind() const override { return kind_; }
  Result<ServerInfo> test_connection(const ConnectRequest&) const override {
    return std::unexpected(AppError::internal("not used"));
  }
  // Looks at the database name alone; host, port and user play no part. A name that was not
  // registered answers as a server that cannot be reached would. The session returned is the
  // test's own object, not a copy, which is how the test can read its counters afterwards.
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override {
    const auto found = sessions.find(request.config.database);
    if (found == sessions.end()) return std::unexpected(AppError::network("Connection refused"));
    return found->second;
  }
  // Keyed by database name: registering a second session under the same name in one factory
  // replaces the first.
  std::map<std::string, std::shared_ptr<ModelSession>> sessions;

 private:
  EngineKind kind_;
};

// An application with the two stub factories in place of real engines. A test registers a session
// and saves its connection through side() or pg_side(), then runs the command with diff(), which
// goes by connection id. Each fixture has its own factories and state, so sessions do not carry
// over from one to another.
struct DiffFixture {
  DiffFixture() {
    EngineRegistry::Factories factories;
    // The registry shares the factory with the member pg rather than owning a copy, so sessions
    // added by side() after construction are still found.
    factories[static_cast<std::size_t>(EngineKind::postgres)] = pg;
    factories[static_cast<std::size_t>(EngineKind::mysql)] = my;
    fixture = std::make_unique<cv::app::testing::StateFixture>(EngineRegistry(factories));
    app = std::make_unique<Application>(fixture->state, nullptr, nullptr);
  }

  // A saved connection whose session is `session`.
  std::string side(std::shared_ptr<ModelFactory>& factory, EngineKind kind,
                   const std::string& database, std::shared_ptr<ModelSession> session) {
    // Registered under the same name the draft carries below, since that name is what connect()
    // looks up.
    factory->sessions[database] = std::move(session);
    ConnectionDraft draft;
    draft.name = database;
    draft.config.engine = kind;
    draft.config.host = "127.0.0.1";
    // Used for MySQL sides as well; the stub factories do not dial it.
    draft.config.port = 5432;
    draft.config.database = database;
    draft.config.username = "u";
    auto saved = fixture->state->store()->insert_connection(draft, false, {});
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions returning
    // void. A failed save therefore goes on with an empty id.
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? saved->id : "";
  }
  std::string pg_side(const std::string& database, std::shared_ptr<ModelSession> session) {
    return side(pg, EngineKind::postgres, database, std::move(session));
  }

  // The values go into the JSON without escaping, so ids and database names must hold no quotes or
  // backslashes. The schema is fixed to public, which is why the MySQL test builds its own sides.
  static std::string side_json(const std::string& connection, const std::string& database) {
    return R"({"connection_id":")" + connection + R"(","database":")" + database +
           R"(","schema":"public"})";
  }
  // The default names fit sides saved as "a" and "b"; a test that saves others has to pass them.
  CommandOutcome diff(const std::string& source, const std::string& target,
                      const std::string& source_db = "a", const std::string& target_db = "b") {
    return run_command(*app, *find_command("schema_diff"), "schema_diff",
                       R"({"source":)" + side_json(source, source_db) + R"(,"target":)" +
                           side_json(target, target_db) + "}");
  }

  std::shared_ptr<ModelFactory> pg = std::make_shared<ModelFactory>(EngineKind::postgres);
  std::shared_ptr<ModelFactory> my = std::make_shared<ModelFactory>(EngineKind::mysql);
  // Declared before app, which is built on its state: members are destroyed in reverse order, so
  // app goes first.
  std::unique_ptr<cv::app::testing::StateFixture> fixture;
  std::unique_ptr<Application> app;
};

const char kLimit[] = "Schema diff supports up to 500 tables per side.";

// 500 tables are read; 501, or a model the engine cut short, are refused
// before any table is described, and the side's session is still closed.
TEST(SchemaDiffSides, TableLimitAndTruncatedModel) {
  struct Case {
    const char* name;
    std::size_t tables;
    bool truncated;
    bool refused;
  } cases[] = {
      {"exactly 500", 500, false, false},
      {"501", 501, false, true},
      {"a cut model of 3", 3, true, true},
      {"no tables, a view only", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture and new sessions for each case, so the counters start at 0.
    DiffFixture f;
    auto big = std::make_shared<ModelSession>(Flavor::postgres, c.tables);
    big->truncated = c.truncated;
    auto small = std::make_shared<ModelSession>(Flavor::postgres, 0);
    const std::string source = f.pg_side("a", big);
    const std::string target = f.pg_side("b", small);
    CommandOutcome outcome = f.diff(source, target);
    if (c.refused) {
      EXPECT_FALSE(outcome.ok);
      EXPECT_NE(outcome.json.find(kLimit), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find(R"("kind":"invalid_input")"), std::string::npos) << outcome.json;
      EXPECT_EQ(big->described.load(), 0);
    } else {
      ASSERT_TRUE(outcome.ok) << outcome.json;
      // The view is in the model but not in the count: 500 tables give 500 calls, and the model
      // with a view alone gives 0.
      EXPECT_EQ(big->described.load(), static_cast<int>(c.tables));
      const auto reply = json::parse(outcome.json);
      ASSERT_TRUE(reply);
      // The target has no tables, so each table of the source makes one item; the view makes none.
      EXPECT_EQ(reply->find("items")->as_array().size(), c.tables);
    }
    // Checked for refused and accepted cases alike, and for exactly one close: neither a session
    // left open nor one closed twice passes.
    EXPECT_EQ(big->closed.load(), 1);
    EXPECT_EQ(small->closed.load(), 1);
  }
}

// The first table that fails to describe fails the side; no later table is
// read and the session is closed.
TEST(SchemaDiffSides, AFailingTableFailsTheSideAndClosesIt) {
  DiffFixture f;
  auto source = std::make_shared<ModelSession>(Flavor::postgres, 20);
  source->fail_at = 2;
  auto target = std::make_shared<ModelSession>(Flavor::postgres, 1);
  CommandOutcome outcome = f.diff(f.pg_side("a", source), f.pg_side("b", target));
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.json.find("permission denied for table t2"), std::string::npos) << outcome.json;
  // t0 and t1 succeed and t2 fails, which makes 3 calls; the 17 tables after it are left alone.
  EXPECT_EQ(source->described.load(), 3);
  EXPECT_EQ(source->closed.load(), 1);
  // The target had nothing wrong with it, yet its session has to be closed as well when the source
  // fails.
  EXPECT_EQ(target->closed.load(), 1);
}

// Items follow the source's model order; the same side twice is no
// difference at all.
TEST(SchemaDiffSides, ModelOrderAndTheSameSideTwice) {
  DiffFixture f;
  auto source = std::make_shared<ModelSession>(Flavor::postgres, 12);
  // Set on the source alone, so all 12 tables differ in the type of their one column.
  source->width = 20;
  auto target = std::make_shared<ModelSession>(Flavor::postgres, 12);
  CommandOutcome outcome = f.diff(f.pg_side("a", source), f.pg_side("b", target));
  ASSERT_TRUE(outcome.ok) << outcome.json;
  const auto reply = json::parse(outcome.json);
  ASSERT_TRUE(reply);
  const auto& items = reply->find("items")->as_array();
  ASSERT_EQ(items.size(), 12u);
  // Twelve tables tell model order from name order: sorted by name, t10 and t11 would come right
  // after t1 instead of after t9.
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].find("table")->as_string(), "t" + std::to_string(i));
    // The target's type stands on the left and the source's on the right, as the script turns the
    // target into the source.
    EXPECT_EQ(items[i].find("detail")->as_string(), "type text → varchar(20)");
  }
  EXPECT_NE(reply->find("sql")->as_string().find("ALTER TABLE \"public\".\"t11\""), std::string::npos);

  // One connection and one session stand on both sides here.
  const std::string same = f.pg_side("c", std::make_shared<ModelSession>(Flavor::postgres, 3));
  CommandOutcome twice = f.diff(same, same, "c", "c");
  EXPECT_TRUE(twice.ok) << twice.json;
  // A side whose objects beside the tables cannot be read says so, never
  // taken for one whose objects agree.
  EXPECT_EQ(twice.json,
            R"({"items":[],"sql":"","warnings":["Views are not compared (source: t9999; target: t9999): compare and )"
            R"(change them manually.","The source's triggers, routines, types, views and comments could not be read )"
            R"((not used); they are not compared.","The target's triggers, routines, types, views and comments could )"
            R"(not be read (not used); they are not compared."],"warning_subjects":[{"kind":"view","table":"",)"
            R"("name":"t9999","property":"definition"},{"kind":"schema","table":"","name":"c","property":"objects"},)"
            R"({"kind":"schema","table":"","name":"c","property":"objects"}]})");
}

// MariaDB: the foreign keys of other databases that refer to the target's
// tables stop a change of engine the server would refuse; where either
// side could not read them, the compare says so rather than take them for
// none.
TEST(SchemaDiffSides, UnreadReferencesOfOtherDatabasesAreNamed) {
  DiffFixture f;
  const std::string source = f.side(f.my, EngineKind::mysql, "m", std::make_shared<ModelSession>(Flavor::mysql, 2));
  const std::string target = f.side(f.my, EngineKind::mysql, "n", std::make_shared<ModelSession>(Flavor::mysql, 2));
  const auto side = [](const std::string& connection, const std::string& database) {
    return R"({"connection_id":")" + connection + R"(","database":")" + database + R"(","schema":""})";
  };
  CommandOutcome outcome = run_command(*f.app, *find_command("schema_diff"), "schema_diff",
                                       R"({"source":)" + side(source, "m") + R"(,"target":)" + side(target, "n") + "}");
  ASSERT_TRUE(outcome.ok) << outcome.json;
  const auto reply = json::parse(outcome.json);
  ASSERT_TRUE(reply);
  const auto& subjects = reply->find("warning_subjects")->as_array();
  const auto& warnings = reply->find("warnings")->as_array();
  ASSERT_EQ(subjects.size(), warnings.size());
  std::vector<std::string> unread;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    // The stub leaves other things unread too, and its view is warned about as well; those
    // warnings are passed over.
    if (warnings[i].as_string().find("foreign keys of other databases") == std::string::npos) continue;
    unread.push_back(subjects[i].find("kind")->as_string() + " " + subjects[i].find("name")->as_string() + " " +
                     subjects[i].find("property")->as_string() + ": " + warnings[i].as_string());
  }
  // The source's warning comes before the target's. The parentheses around the vector keep the
  // preprocessor from splitting it at its commas into further macro arguments.
  EXPECT_EQ(
      unread,
      (std::vector<std::string>{
          "constraint source privilege: The source's user could not read the foreign keys of other "
          "databases that refer to the tables of m (not used); the compare leaves them out. "
          "Compare as a user who can read them to see them all.",
          "constraint target privilege: The target's user could not read the foreign keys of other "
          "databases that refer to the tables of n (not used); the script stops for none of them, "
          "though MariaDB refuses to drop a table they refer to, change the columns they refer to "
          "or make the table one of an engine without foreign keys, and lets a key they stand on "
          "be replaced by one they cannot. Compare as a user who can read them to see them all."}))
      << outcome.json;
}

// Three refusals on one fixture: sides of different engines, a server that does not answer, and a
// connection id that was not saved. The order matters for the close counts, which hold for the
// first compare only.
TEST(SchemaDiffSides, RefusalsOfTheSides) {
  DiffFixture f;
  auto pg = std::make_shared<ModelSession>(Flavor::postgres, 2);
  auto my = std::make_shared<ModelSession>(Flavor::mysql, 2);
  const std::string pg_side = f.pg_side("a", pg);
  const std::string my_side = f.side(f.my, EngineKind::mysql, "m", my);
  // Two query languages: refused after both sides were read and closed.
  CommandOutcome mixed = f.diff(my_side, pg_side, "m", "a");
  EXPECT_FALSE(mixed.ok);
  EXPECT_NE(mixed.json.find("Both sides must use the same query language (e.g. PostgreSQL, "
                            "MySQL/MariaDB or CQL for Cassandra/ScyllaDB)."),
            std::string::npos)
      << mixed.json;
  // Has to be checked here, since the next compare names the same PostgreSQL side again.
  EXPECT_EQ(pg->closed.load(), 1);
  EXPECT_EQ(my->closed.load(), 1);

  // A target that cannot be reached answers its connection error alone.
  ConnectionDraft draft;
  // Saved by hand rather than through side(), which would register a session for it; without one,
  // connect() answers "Connection refused".
  draft.name = "gone";
  draft.config.engine = EngineKind::postgres;
  draft.config.host = "127.0.0.1";
  draft.config.port = 5432;
  draft.config.database = "unreachable";
  draft.config.username = "u";
  auto unreachable = f.fixture->state->store()->insert_connection(draft, false, {});
  ASSERT_TRUE(unreachable);
  CommandOutcome refused = f.diff(pg_side, unreachable->id, "a", "unreachable");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Connection refused"), std::string::npos) << refused.json;
  // The source could be read, but no part of a compare may come along with the error.
  EXPECT_EQ(refused.json.find("items"), std::string::npos);

  // A deleted connection opens nothing.
  CommandOutcome deleted = f.diff("no-such-connection", pg_side, "x", "a");
  EXPECT_FALSE(deleted.ok);
  EXPECT_NE(deleted.json.find("This connection no longer exists."), std::string::npos)
      << deleted.json;
}

}  // namespace
}  // namespace cv::app
