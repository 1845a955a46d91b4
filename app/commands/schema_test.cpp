// Schema changes and table actions run through the commands against a
// SQLite file, the test PostgreSQL and the test MariaDB, each read back from
// the server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <unistd.h>

#include "app/commands/query_test_util.hpp"
#include "core/engine/engine.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/postgres/factory.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// A variable that is set but empty counts as unset, so `CV_PG_PORT=` skips a test just as a
// missing variable does. The value is copied into a string, so the result doesn't depend on the
// environment's own storage.
std::string env_or(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Builds the JSON by which the commands name a table. An absent schema becomes the literal null,
// not an empty string: table_ref("main", std::nullopt, "items") gives
// {"kind":"table","database":"main","schema":null,"name":"items"}. The SQLite and MariaDB tests
// pass no schema, the PostgreSQL tests do.
std::string table_ref(const std::string& database, const std::optional<std::string>& schema,
                      const std::string& name) {
  return R"({"kind":"table","database":)" + SqliteCommands::quoted(database) + R"(,"schema":)" +
         (schema ? SqliteCommands::quoted(*schema) : std::string("null")) + R"(,"name":)" +
         SqliteCommands::quoted(name) + "}";
}

// Schema commands over one live session of a saved connection.
class SchemaCommands {
 public:
  // Keeps a reference, so the SqliteCommands must outlive this object. The session is still empty
  // here; attach() has to come before a command is sent.
  explicit SchemaCommands(SqliteCommands& db) : db_(db) {}

  // Stores the id and opens nothing. The session must already exist in the state behind `db_`,
  // because each request below merely names it.
  void attach(const std::string& session) { session_ = session; }

  // The preview takes no confirmation.
  std::string preview_args(const std::string& changes) const {
    // `changes` is the inside of a JSON array: objects joined by commas, without the brackets. An
    // empty string therefore gives "changes":[], which the limits test uses for a request with no
    // change. The session id is spliced in as it is, so it must not contain characters that JSON
    // escapes.
    return R"({"sessionId":")" + session_ + R"(","changes":[)" + changes + "]}";
  }
  // `confirmation` is raw JSON, so the default "null" is the JSON literal and means that nothing
  // has been confirmed yet.
  std::string args(const std::string& changes, const std::string& confirmation = "null") const {
    std::string out = preview_args(changes);
    // Takes off the closing brace so that one more member can follow. This relies on preview_args
    // ending in exactly one "}" with nothing after it.
    out.pop_back();
    return out + R"(,"confirmation":)" + confirmation + "}";
  }
  // Returns the script as text and expects success. Nothing is applied: the SQLite test previews a
  // create_table and then still applies that same change.
  std::string preview(const std::string& changes) {
    return db_.ok("schema_change_preview", preview_args(changes)).as_string();
  }
  // Applies, answering a confirmation request as the user would, typed
  // name and all.
  CommandOutcome confirmed(const std::string& changes) {
    CommandOutcome outcome = apply_raw(changes);
    // A refusal goes back untouched, so a test can read its error text. Tests that expect a failed
    // batch call confirmed() for this reason, as apply() would record the failure as its own.
    if (!outcome.ok) return outcome;
    auto reply = json::parse(outcome.json);
    // A batch that ran without asking is returned here, after one request. Only a confirmation
    // request leads to a second one.
    if (!reply || reply->find("status")->as_string() != "needs_confirmation") return outcome;
    // The name may be null when the connection asks for no typing. Writing the value back as JSON
    // covers both cases: a string returns with its quotes and null stays null, so the same reply
    // serves a guarded and an unguarded connection.
    const json::Value* name = reply->find("request")->find("require_typed_name");
    return apply_raw(changes, R"({"acknowledged":true,"typed_name":)" + json::to_json(*name) + "}");
  }
  // Applies and answers the statement count of the done reply.
  std::int64_t apply(const std::string& changes) {
    // Fatal gtest assertions need a function returning void, so problems are recorded without
    // stopping and -1 is returned. No caller expects -1, so its comparison fails too and points at
    // the batch concerned.
    CommandOutcome outcome = confirmed(changes);
    EXPECT_TRUE(outcome.ok) << outcome.json;
    auto reply = json::parse(outcome.json);
    if (!reply) return -1;
    const json::Value* value = reply->find("value");
    // An ok outcome doesn't prove that the batch ran, since a confirmation request is ok as well.
    // Only a done reply carries "value", so its absence is reported together with the whole reply.
    if (value == nullptr) {
      ADD_FAILURE() << outcome.json;
      return -1;
    }
    return value->find("statements")->as_int();
  }
  // Sends one request and answers no question, and it accepts a refusal, unlike the helpers built
  // on ok(). That makes it the way to look at the confirmation request itself or to send a wrong
  // typed name.
  CommandOutcome apply_raw(const std::string& changes, const std::string& confirmation = "null") {
    return db_.commands.call("apply_schema_changes", args(changes, confirmation));
  }
  // Runs SQL directly on the attached session, past the schema commands, so what it reads is
  // independent of their replies. It also serves for setup statements, whose result is dropped.
  std::string scalar(std::string_view sql) { return db_.scalar(session_, sql); }
  // `object` is raw JSON as table_ref builds it.
  json::Value structure(const std::string& object) {
    return db_.ok("table_structure", R"({"sessionId":")" + session_ + R"(","object":)" + object + "}");
  }
  std::string column_names(const std::string& object) {
    std::string out;
    // The reply needs a name of its own: the loop walks an array inside it, and a temporary would
    // be gone before the first column is read.
    const json::Value described = structure(object);
    for (const json::Value& c : described.find("columns")->as_array()) {
      // The separator goes before each name but the first, so a table with one column gives "pid"
      // and one with three gives "id,label,qty". The order is that of the reply, which lets a test
      // check column positions as well.
      if (!out.empty()) out += ",";
      out += c.find("name")->as_string();
    }
    return out;
  }

 private:
  SqliteCommands& db_;
  std::string session_;
};

// The steps build on each other and can't be reordered freely. "items" is created, changed and
// filled, copied to "items_copy", renamed to "goods", and the copy is dropped. A failure early on
// usually brings later ones with it.
TEST(SchemaChangesSqlite, EveryChangeRunsAndReadsBack) {
  SqliteCommands db;
  SchemaCommands schema(db);
  schema.attach(db.open_local());
  // "main" is SQLite's own name for the database file a connection was opened on. This reference
  // stays valid until the rename_table near the end, after which "items" no longer exists.
  const std::string t = table_ref("main", std::nullopt, "items");
  const std::string create =
      R"({"op":"create_table","table":)" + t +
      R"(,"columns":[{"name":"id","data_type":"integer","nullable":false,"default":null,"identity":true},)"
      R"({"name":"name","data_type":"text","nullable":true,"default":"'x'","identity":false}],"primary_key":["id"]})";
  // The preview comes first, while the table doesn't exist, and the same change is then applied.
  // The identity flag adds no keyword here: an "integer" column that is the sole primary key is
  // SQLite's row id and numbers itself, so rows can later be inserted without an id.
  EXPECT_EQ(schema.preview(create),
            "CREATE TABLE \"main\".\"items\" (\n  \"id\" integer NOT NULL,\n  \"name\" text DEFAULT 'x',\n"
            "  PRIMARY KEY (\"id\")\n);\n");
  // One statement, because the primary key is written inside CREATE TABLE.
  EXPECT_EQ(schema.apply(create), 1);
  // Four changes, four statements, run in the order given. The order matters: the index needs the
  // "qty" column added by the first change, and add_unique names "label", which exists only after
  // "name" has been renamed.
  EXPECT_EQ(schema.apply(R"({"op":"add_column","table":)" + t +
                         R"(,"column":{"name":"qty","data_type":"int","nullable":true,"default":"0","identity":false}},)"
                         R"({"op":"rename_column","table":)" + t + R"(,"column":"name","new_name":"label"},)"
                         R"({"op":"create_index","table":)" + t +
                         R"(,"name":"items_qty","columns":[{"name":"qty","descending":true}],"unique":false},)"
                         R"({"op":"add_unique","table":)" + t + R"(,"name":"items_label","columns":["label"]})"),
            4);
  // The renamed column keeps its place and the added one goes last.
  EXPECT_EQ(schema.column_names(t), "id,label,qty");
  // The unique constraint shows up as an index under its own name, since SQLite can't add a
  // constraint to an existing table. The primary key adds no entry, being the row id itself.
  // Sorting in the inner query fixes the order in which group_concat receives the names.
  EXPECT_EQ(schema.scalar("select group_concat(name, ',') from (select name from pragma_index_list('items') "
                          "order by name)"),
            "items_label,items_qty");
  schema.scalar("insert into items (label) values ('a'), ('b')");
  // Three statements for two changes: a duplicate with data takes one to create the table and one
  // to copy the rows, and dropping the index takes the third.
  EXPECT_EQ(schema.apply(R"({"op":"duplicate_table","table":)" + t + R"(,"new_name":"items_copy","with_data":true},)"
                         R"({"op":"drop_index","table":)" + t + R"(,"name":"items_qty"})"),
            3);
  EXPECT_EQ(schema.scalar("select group_concat(label, ',') from items_copy"), "a,b");
  EXPECT_EQ(schema.scalar("select count(*) from pragma_index_list('items') where name = 'items_qty'"), "0");
  // Emptying keeps the table, so the count below can still read it, and a single DELETE does it.
  EXPECT_EQ(schema.apply(R"({"op":"empty_table","table":)" + table_ref("main", std::nullopt, "items_copy") + "}"), 1);
  EXPECT_EQ(schema.scalar("select count(*) from items_copy"), "0");

  // Row ids restart only for a table numbered with AUTOINCREMENT.
  schema.scalar("create table counted (id integer primary key autoincrement, v text)");
  schema.scalar("insert into counted (v) values ('a'), ('b')");
  const std::string counted = table_ref("main", std::nullopt, "counted");
  // Two statements: one removes the rows, the other resets the counter SQLite keeps for
  // AUTOINCREMENT tables. The rows had ids 1 and 2, so without the reset the next insert would get
  // 3 instead of the 1 expected below.
  EXPECT_EQ(schema.apply(R"({"op":"truncate_table","table":)" + counted +
                         R"(,"restart_identity":true,"cascade":false,"disable_foreign_keys":false})"),
            2);
  schema.scalar("insert into counted (v) values ('c')");
  EXPECT_EQ(schema.scalar("select id from counted"), "1");

  // These two changes also fix the text of `last_script` below: a statement for each, in this
  // order, with a blank line between them.
  EXPECT_EQ(schema.apply(R"({"op":"rename_table","table":)" + t + R"(,"new_name":"goods"},)"
                         R"({"op":"drop_table","table":)" + table_ref("main", std::nullopt, "items_copy") +
                         R"(,"cascade":false})"),
            2);
  // The query looks for all three names, so the single answer "goods" shows both that the rename
  // left no "items" behind and that the copy is gone.
  EXPECT_EQ(schema.scalar("select group_concat(name, ',') from (select name from sqlite_master where type = "
                          "'table' and name in ('items', 'goods', 'items_copy'))"),
            "goods");
  // Every apply is in the history, script and all.
  const std::string last_script =
      "ALTER TABLE \"main\".\"items\" RENAME TO \"goods\";\n\nDROP TABLE \"main\".\"items_copy\";\n";
  // The history is written detached: wait for the entry.
  bool recorded = false;
  // A steady clock isn't moved by changes to the system time, so the limit stays ten seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!recorded && std::chrono::steady_clock::now() < give_up) {
    const auto entries = db.history(1);
    // Compares the whole text, so both statements must have been stored as one entry, with the
    // blank line between them. An entry holding just one of them would not match.
    recorded = std::any_of(entries.begin(), entries.end(),
                           [&](const store::HistoryEntry& e) { return e.sql == last_script; });
    // Sleeps only when another look is needed, so a script that is already recorded costs no
    // delay.
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If the entry doesn't turn up in time, the loop ends and the test fails here instead of
  // hanging.
  EXPECT_TRUE(recorded);
}

TEST(SchemaChangesSqlite, LimitsRefusalsAndTheProductionGuard) {
  SqliteCommands db;
  SchemaCommands schema(db);
  // Created through the local session, yet read later through the production one: both reach the
  // same SQLite file, so "t" is there for the guard to protect.
  db.scalar(db.open_local(), "create table t (a int)");
  const std::string production = db.add_connection("Books", Environment::production, false);
  schema.attach(db.open(production));
  const std::string t = table_ref("main", std::nullopt, "t");
  const std::string drop_column = R"({"op":"drop_column","table":)" + t + R"(,"column":"a"})";
  std::string many = drop_column;
  // `many` starts with one change and the loop adds 200 more, which makes 201, one above the
  // limit. That they all drop the same column doesn't matter, as the batch is refused for its
  // size.
  for (int i = 1; i < 201; ++i) many += "," + drop_column;
  struct Case {
    const char* name;
    std::string changes;
    // A piece of the JSON reply, quotes included. It names the "message" or "kind" member, so the
    // same words elsewhere in the reply don't count as a match.
    std::string error;
  } cases[] = {
      {"no change", "", R"("message":"Between 1 and 200 changes can be applied at once.")"},
      {"201 changes", many, R"("message":"Between 1 and 200 changes can be applied at once.")"},
      {"two databases", drop_column + R"(,{"op":"drop_column","table":)" + table_ref("other", std::nullopt, "t") +
                            R"(,"column":"a"})",
       R"("message":"Changes can be applied to one database at a time.")"},
      {"no foreign keys after creation", R"({"op":"add_check","table":)" + t + R"(,"name":"c","expression":"a > 0"})",
       R"("kind":"unsupported")"},
      {"no cascade on SQLite", R"({"op":"truncate_table","table":)" + t +
                                   R"(,"restart_identity":false,"cascade":true,"disable_foreign_keys":false})",
       R"("message":"This engine has no CASCADE for TRUNCATE.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent without a confirmation although the connection is a production one. The refusal is
    // expected all the same, not a request to confirm, so the user isn't asked about a batch that
    // can't run.
    CommandOutcome outcome = schema.apply_raw(c.changes);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.json.find(c.error), std::string::npos) << outcome.json;
  }

  // Production asks with the connection's name to type; a wrong name runs nothing.
  CommandOutcome asked = schema.apply_raw(drop_column);
  // Asking counts as success: ok is true while nothing has run yet. A caller must read "status" to
  // tell a request for confirmation from a finished batch.
  ASSERT_TRUE(asked.ok) << asked.json;
  EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
  EXPECT_NE(asked.json.find(R"("require_typed_name":"Books")"), std::string::npos) << asked.json;
  // Differs from the connection's name only in the case of one letter, which shows that the
  // comparison is exact.
  CommandOutcome wrong = schema.apply_raw(drop_column, R"({"acknowledged":true,"typed_name":"books"})");
  EXPECT_NE(wrong.json.find("Type Books exactly to confirm."), std::string::npos) << wrong.json;
  // One column left means that neither the unconfirmed request nor the one with the wrong name
  // dropped "a".
  EXPECT_EQ(schema.scalar("select count(*) from pragma_table_info('t')"), "1");
  // Emptying a table is destructive: the name is asked for.
  CommandOutcome empty = schema.apply_raw(R"({"op":"empty_table","table":)" + t + "}");
  EXPECT_NE(empty.json.find(R"("reasons":["DELETE without WHERE removes every row.")"), std::string::npos)
      << empty.json;
  EXPECT_NE(empty.json.find(R"("require_typed_name":"Books")"), std::string::npos) << empty.json;
}

// A server session on a saved connection of the shared store.
std::string open_server(SqliteCommands& db, EngineFactory& factory, const ConnConfig& config,
                        const std::optional<std::string>& password, const std::string& id) {
  // Saves a connection, signs in through the factory and registers the engine as a live session
  // under `id`. The caller chooses that id, so tests can write "pg" or "my" in requests; two
  // sessions in one store need two ids. On failure it records a test failure and returns an empty
  // string, leaving no session.
  ConnectionDraft draft;
  draft.name = id;
  draft.config = config;
  // Whether a password exists is stored with the connection, while the password itself goes to the
  // secrets below. The two must agree, so both depend on `password` having a value.
  auto saved = db.commands.fixture.state->store()->insert_connection(draft, password.has_value(), {});
  if (!saved) {
    ADD_FAILURE() << saved.error().message;
    return {};
  }
  // Kept as a saved password, so commands that open sessions of their own
  // from the connection can sign in too.
  if (password) {
    EXPECT_TRUE(db.commands.fixture.state->secrets()->set(saved->id, *password));
  }
  ConnectRequest request;
  request.config = config;
  request.password = password;
  // Connects with the same settings that were saved, so this session and those the commands open
  // from the saved connection reach the same server.
  auto engine = factory.connect(request);
  if (!engine) {
    ADD_FAILURE() << engine.error().message;
    return {};
  }
  auto& fixture = db.commands.fixture;
  // Tied to the saved connection's id, which the schema diff tests later read back from the
  // session, because that command names connections and not sessions.
  fixture.state->insert_session(id, new_live_session(saved->id, *engine, nullptr, 0, *fixture.clock));
  return id;
}

// The test PostgreSQL's postgres database as its superuser.
ConnConfig test_postgres(const std::string& port) {
  ConnConfig config;
  config.engine = EngineKind::postgres;
  config.host = env_or("CV_PG_HOST", "127.0.0.1");
  config.port = static_cast<std::uint16_t>(std::stoi(port));
  config.database = "postgres";
  config.username = "postgres";
  config.ssl_mode = SslMode::disable;
  return config;
}

// One schema carries the whole test, and each batch starts from what the one before left: parent
// and child are created, filled, copied, truncated, reduced to a table "kid" with one column, and
// finally removed.
TEST(SchemaChangesPostgres, EveryChangeRunsAndReadsBack) {
  const std::string port = env_or("CV_PG_PORT");
  // Tested before anything is opened, since test_postgres can't turn an empty port into a number.
  if (port.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  SqliteCommands db;
  SchemaCommands schema(db);
  const ConnConfig config = test_postgres(port);
  auto factory = postgres::make_postgres_factory(EngineKind::postgres);
  schema.attach(open_server(db, *factory, config, std::nullopt, "pg"));
  // The process id keeps runs on the same server apart. An id can come back, though, so a schema
  // left by an ended run is dropped first. The name is lower case without special characters, so
  // the SQL below can use it unquoted.
  const std::string ns = "cv_schema_" + std::to_string(::getpid());
  schema.scalar("drop schema if exists " + ns + " cascade");
  schema.scalar("create schema " + ns);
  const std::string parent = table_ref("postgres", ns, "parent");
  const std::string child = table_ref("postgres", ns, "child");
  // Six changes, six statements, in an order the server needs: both tables come before the foreign
  // key between them, and "n" exists before its check, its new type and its index. The
  // alter_column sets type, nullability and default together and still counts as one statement.
  EXPECT_EQ(
      schema.apply(
          R"({"op":"create_table","table":)" + parent +
          R"(,"columns":[{"name":"id","data_type":"integer","nullable":false,"default":null,"identity":true},)"
          R"({"name":"v","data_type":"text","nullable":true,"default":null,"identity":false}],"primary_key":["id"]},)"
          R"({"op":"create_table","table":)" + child +
          R"(,"columns":[{"name":"pid","data_type":"int","nullable":true,"default":null,"identity":false},)"
          R"({"name":"n","data_type":"int","nullable":true,"default":null,"identity":false}],"primary_key":[]},)"
          R"({"op":"add_foreign_key","table":)" + child + R"(,"name":"child_parent","columns":["pid"],"target":)" +
          parent + R"(,"target_columns":["id"],"on_delete":"cascade","on_update":null},)"
          R"({"op":"add_check","table":)" + child + R"(,"name":"child_n","expression":"n >= 0"},)"
          R"({"op":"alter_column","table":)" + child +
          R"(,"column":"n","data_type":"bigint","nullable":false,"default":{"action":"set","expression":"7"}},)"
          R"({"op":"create_index","table":)" + child +
          R"(,"name":"child_n_ix","columns":[{"name":"n","descending":false}],"unique":true})"),
      6);
  json::Value described = schema.structure(child);
  // Index 1 is the second column, "n", the one that alter_column changed. It was created as a
  // nullable int without a default, so all three checks below fail if that change was lost.
  const json::Value& n = described.find("columns")->as_array()[1];
  EXPECT_EQ(n.find("data_type")->as_string(), "bigint");
  EXPECT_FALSE(n.find("nullable")->as_bool());
  EXPECT_EQ(n.find("default")->as_string(), "7");
  // The unique index on a NOT NULL column names the rows, so no whole-row key.
  EXPECT_EQ(json::to_json(*described.find("row_identity")) + json::to_json(*described.find("full_row_key")),
            R"(["n"][])");
  // Only the reference to parent counts here; the check on "n" must not be listed as a foreign
  // key.
  EXPECT_EQ(described.find("foreign_keys")->as_array().size(), 1u);
  // The unique index child_n_ix is missing from the expected names on purpose: PostgreSQL records
  // a constraint for ADD CONSTRAINT, not for a plain CREATE UNIQUE INDEX.
  EXPECT_EQ(schema.scalar("select string_agg(conname, ',' order by conname) from pg_constraint where conrelid = '" +
                          ns + ".child'::regclass"),
            "child_n,child_parent");

  schema.scalar("insert into " + ns + ".parent (v) values ('a'), ('b')");
  // "n" is left out and is NOT NULL, so this insert works only because the default 7 was set. The
  // row refers to parent 1 and is what the cascading truncate later has to remove.
  schema.scalar("insert into " + ns + ".child (pid) values (1)");
  // Three statements, one more than the same change takes on MariaDB. The copied rows bring their
  // ids 1 and 2 along, and the insert that follows must get 3, so the copy's own numbering has to
  // continue behind them.
  EXPECT_EQ(schema.apply(R"({"op":"duplicate_table","table":)" + parent + R"(,"new_name":"parent_copy","with_data":true})"),
            3);
  schema.scalar("insert into " + ns + ".parent_copy (v) values ('c')");
  // Glues id and value together: "1a,2b" are the copied rows and "3c" is the new one, numbered by
  // the copy itself.
  EXPECT_EQ(schema.scalar("select string_agg(id || v, ',' order by id) from " + ns + ".parent_copy"), "1a,2b,3c");

  // PostgreSQL refuses to truncate a table that a foreign key refers to unless the referring table
  // is truncated too. With "cascade" one statement empties both, which the child count below
  // confirms.
  EXPECT_EQ(schema.apply(R"({"op":"truncate_table","table":)" + parent +
                         R"(,"restart_identity":true,"cascade":true,"disable_foreign_keys":false})"),
            1);
  EXPECT_EQ(schema.scalar("select count(*) from " + ns + ".child"), "0");
  schema.scalar("insert into " + ns + ".parent (v) values ('z')");
  // Ids 1 and 2 were used before the truncate, so 1 shows that the numbering restarted.
  EXPECT_EQ(schema.scalar("select id from " + ns + ".parent"), "1");
  // Each change sees the result of those before it. The column is dropped as "amount", its name
  // after the rename, and the table is renamed last because the changes before it still call it
  // child.
  EXPECT_EQ(schema.apply(R"({"op":"empty_table","table":)" + parent + R"(},)"
                         R"({"op":"drop_constraint","table":)" + child + R"(,"name":"child_n","kind":"check"},)"
                         R"({"op":"drop_index","table":)" + child + R"(,"name":"child_n_ix"},)"
                         R"({"op":"rename_column","table":)" + child + R"(,"column":"n","new_name":"amount"},)"
                         R"({"op":"drop_column","table":)" + child + R"(,"column":"amount"},)"
                         R"({"op":"rename_table","table":)" + child + R"(,"new_name":"kid"})"),
            6);
  EXPECT_EQ(schema.scalar("select count(*) from " + ns + ".parent"), "0");
  // Only "pid" is left, and the table answers to its new name.
  EXPECT_EQ(schema.column_names(table_ref("postgres", ns, "kid")), "pid");
  // Without a key the whole row is offered as one, by name.
  EXPECT_EQ(json::to_json(*schema.structure(table_ref("postgres", ns, "kid")).find("full_row_key")), R"(["pid"])");
  // The foreign key moved along when child became kid, so parent can't be dropped without
  // "cascade". That removes the constraint, not the table kid, and the count below looks for the
  // constraint alone.
  EXPECT_EQ(schema.apply(R"({"op":"drop_table","table":)" + parent + R"(,"cascade":true})"), 1);
  EXPECT_EQ(schema.scalar("select count(*) from pg_constraint where conname = 'child_parent' and connamespace = '" +
                          ns + "'::regnamespace"),
            "0");
  schema.scalar("drop schema " + ns + " cascade");
}

// A new schema or database: the statement comes from create_object_sql and
// runs through run_sql as the page sends it; names that need quoting keep
// their spelling.
std::string create_object_args(const std::string& session, const std::string& kind,
                               const std::string& name) {
  // The kind is passed through unchecked, so a test can send one that the command must refuse. As
  // in the other builders, the session id is inserted without escaping.
  return R"({"sessionId":")" + session + R"(","kind":)" + SqliteCommands::quoted(kind) +
         R"(,"name":)" + SqliteCommands::quoted(name) + "}";
}

TEST(CreateObjectPostgres, SchemaAndDatabaseAreCreatedThroughTheStatementPath) {
  const std::string port = env_or("CV_PG_PORT");
  if (port.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  SqliteCommands db;
  // The factory is a temporary that ends with this statement. From then on the session works with
  // the engine the factory made.
  const std::string session = open_server(db, *postgres::make_postgres_factory(EngineKind::postgres),
                                          test_postgres(port), std::nullopt, "pg");
  const std::string suffix = std::to_string(::getpid());
  // A capital letter and a space, and below a hyphen too: without quotes PostgreSQL would fold or
  // reject such names, so a statement that forgot the quoting can't pass.
  const std::string schema = "Sales " + suffix;
  const std::string database = "cv New-" + suffix;
  db.scalar(session, "drop schema if exists \"" + schema + "\" cascade");
  db.scalar(session, "drop database if exists \"" + database + "\"");

  // The command only writes the statement. The object exists once the scalar call below has run
  // it, so the text is compared before that.
  const std::string create_schema =
      db.ok("create_object_sql", create_object_args(session, "schema", schema)).as_string();
  EXPECT_EQ(create_schema, "CREATE SCHEMA \"" + schema + "\"");
  db.scalar(session, create_schema);
  EXPECT_EQ(db.scalar(session, "select count(*) from pg_namespace where nspname = '" + schema + "'"), "1");

  const std::string create_database =
      db.ok("create_object_sql", create_object_args(session, "database", database)).as_string();
  EXPECT_EQ(create_database, "CREATE DATABASE \"" + database + "\"");
  // PostgreSQL doesn't allow CREATE DATABASE inside a transaction block, so this also shows that
  // the session sends the statement outside one.
  db.scalar(session, create_database);
  EXPECT_EQ(db.scalar(session, "select count(*) from pg_database where datname = '" + database + "'"), "1");

  struct Case {
    const char* name;
    std::string kind;
    // A std::string, not a pointer, because one name contains a NUL: built with the explicit
    // length 3 it keeps all of "a\0b", where a plain literal would end after "a".
    std::string object;
    std::string error;
  } cases[] = {
      {"unknown kind", "table", "x", "Choose a schema or a database to create."},
      {"empty name", "schema", "", "The schema name must be 1\u2013128 characters."},
      {"name with a NUL", "database", std::string("a\0b", 3),
       "The database name must be 1\u2013128 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutcome outcome = db.commands.call("create_object_sql", create_object_args(session, c.kind, c.object));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.json.find(c.error), std::string::npos) << outcome.json;
  }
  // Without cascade, which suffices as nothing was created in the schema.
  db.scalar(session, "drop schema \"" + schema + "\"");
  db.scalar(session, "drop database \"" + database + "\"");
}

// Gives each test a freshly created database named after the process and a session "my" to reach
// it. The tests in one process share that name, so the database is dropped and created again for
// each of them.
class SchemaChangesMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = env_or("CV_MARIADB_PLAIN_PORT");
    if (port.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
    // No default database is set, which is why the SQL in these tests puts the database name in
    // front of its tables.
    ConnConfig config;
    config.engine = EngineKind::mariadb;
    config.host = env_or("CV_MARIADB_HOST", "127.0.0.1");
    config.port = static_cast<std::uint16_t>(std::stoi(port));
    config.username = env_or("CV_MARIADB_USER");
    config.ssl_mode = SslMode::disable;
    auto factory = mysql::make_mysql_factory(EngineKind::mariadb);
    // The password argument has a value even when the variable is missing, namely an empty string,
    // so the connection is saved as one with a password.
    schema.attach(open_server(db, *factory, config, env_or("CV_MARIADB_PASSWORD"), "my"));
    schema.scalar("drop database if exists " + name);
    schema.scalar("create database " + name);
  }
  // Runs after a skipped SetUp as well, when there is no session that could take the statement;
  // hence the test for a skip.
  void TearDown() override {
    if (!name.empty() && !::testing::Test::IsSkipped()) schema.scalar("drop database if exists " + name);
  }
  // MariaDB has no schema level below the database, so the database takes the fixture's name and
  // the schema stays null.
  std::string ref(const std::string& table) const { return table_ref(name, std::nullopt, table); }

  // Declared before `schema`, which keeps a reference to it: members are built in this order and
  // destroyed in the reverse one.
  SqliteCommands db;
  SchemaCommands schema{db};
  const std::string name = "cv_schema_" + std::to_string(::getpid());
};

TEST_F(SchemaChangesMariaDb, EveryChangeRunsAndReadsBack) {
  const std::string parent = ref("parent");
  const std::string child = ref("child");
  // Six changes, six statements, both tables before the foreign key. Where a type such as
  // varchar(20) is followed by a quote, the raw string uses the delimiter j, because the
  // characters )" would otherwise end it in the middle of the JSON.
  EXPECT_EQ(
      schema.apply(
          R"({"op":"create_table","table":)" + parent +
          R"(,"columns":[{"name":"id","data_type":"int","nullable":false,"default":null,"identity":true},)"
          R"j({"name":"v","data_type":"varchar(20)","nullable":true,"default":null,"identity":false}],"primary_key":["id"]},)j"
          R"({"op":"create_table","table":)" + child +
          R"(,"columns":[{"name":"pid","data_type":"int","nullable":true,"default":null,"identity":false}],"primary_key":[]},)"
          R"({"op":"add_foreign_key","table":)" + child + R"(,"name":"child_parent","columns":["pid"],"target":)" +
          parent + R"(,"target_columns":["id"],"on_delete":null,"on_update":null},)"
          R"({"op":"add_column","table":)" + child +
          R"(,"column":{"name":"n","data_type":"int","nullable":true,"default":"0","identity":false}},)"
          R"({"op":"add_unique","table":)" + child + R"(,"name":"child_n","columns":["n"]},)"
          R"({"op":"add_check","table":)" + child + R"(,"name":"child_pos","expression":"n >= 0"})"),
      6);
  EXPECT_EQ(schema.column_names(child), "pid,n");
  // Unique, foreign key and check are all listed as table constraints. Child was created without a
  // primary key, so no PRIMARY entry joins them.
  EXPECT_EQ(schema.scalar("select group_concat(constraint_name order by constraint_name) from "
                          "information_schema.table_constraints where table_schema = '" + name +
                          "' and table_name = 'child'"),
            "child_n,child_parent,child_pos");

  // Restating a column keeps its ON UPDATE, its own collation and its default.
  schema.scalar("alter table " + name +
                ".parent add changed timestamp not null default current_timestamp on update current_timestamp,"
                " add code varchar(10) collate utf8mb4_bin default 'k'");
  // A null type or default means "leave as it is", not "remove". MariaDB takes a column's whole
  // definition when changing it, so whatever the statement doesn't repeat would be lost. The first
  // change touches only the nullability, the second the length and the nullability.
  EXPECT_EQ(schema.apply(R"({"op":"alter_column","table":)" + parent +
                         R"(,"column":"changed","data_type":null,"nullable":true,"default":null},)"
                         R"({"op":"alter_column","table":)" + parent +
                         R"j(,"column":"code","data_type":"varchar(30)","nullable":false,"default":null})j"),
            2);
  // The nullability has changed to YES while the ON UPDATE clause is still there.
  EXPECT_EQ(schema.scalar("select concat(is_nullable, ' ', lower(extra)) from information_schema.columns where "
                          "table_schema = '" + name + "' and table_name = 'parent' and column_name = 'changed'"),
            "YES on update current_timestamp()");
  // The length and nullability are the new ones, the binary collation and the default the old
  // ones. The quotes around k belong to the answer, since MariaDB reports a literal default in
  // quoted form.
  EXPECT_EQ(schema.scalar("select concat(column_type, ' ', is_nullable, ' ', collation_name, ' ', column_default) "
                          "from information_schema.columns where table_schema = '" + name +
                          "' and table_name = 'parent' and column_name = 'code'"),
            "varchar(30) NO utf8mb4_bin 'k'");

  schema.scalar("insert into " + name + ".parent (v) values ('a'), ('b')");
  schema.scalar("insert into " + name + ".child (pid) values (1)");
  // One statement creates the copy and one fills it.
  EXPECT_EQ(schema.apply(R"({"op":"duplicate_table","table":)" + parent + R"(,"new_name":"parent_copy","with_data":true})"),
            2);
  EXPECT_EQ(schema.scalar("select group_concat(v order by id) from " + name + ".parent_copy"), "a,b");
  // A referenced table truncates only with the foreign key switch.
  const std::string truncate_parent = R"({"op":"truncate_table","table":)" + parent +
                                      R"(,"restart_identity":false,"cascade":false,"disable_foreign_keys":true})";
  // Three statements: foreign key checks off, the truncate, checks on again. The child's row with
  // pid 1 now lacks its parent, which the switch permits; the next batch begins by emptying child.
  EXPECT_EQ(schema.apply(truncate_parent), 3);
  EXPECT_EQ(schema.scalar("select count(*) from " + name + ".parent"), "0");
  // The foreign key and the unique key go by "kind" as well as by name. The table rename comes
  // after the other changes to child, since they still use the old name.
  EXPECT_EQ(schema.apply(R"({"op":"empty_table","table":)" + child + R"(},)"
                         R"({"op":"drop_constraint","table":)" + child + R"(,"name":"child_parent","kind":"foreign_key"},)"
                         R"({"op":"drop_constraint","table":)" + child + R"(,"name":"child_n","kind":"unique"},)"
                         R"({"op":"rename_column","table":)" + child + R"(,"column":"n","new_name":"amount"},)"
                         R"({"op":"rename_table","table":)" + child + R"(,"new_name":"kid"},)"
                         R"({"op":"drop_table","table":)" + ref("parent_copy") + R"(,"cascade":false})"),
            6);
  EXPECT_EQ(schema.column_names(ref("kid")), "pid,amount");
  EXPECT_EQ(schema.scalar("select count(*) from information_schema.tables where table_schema = '" + name +
                          "' and table_name in ('child', 'parent_copy')"),
            "0");
}

TEST_F(SchemaChangesMariaDb, ANewDatabaseIsCreatedThroughTheStatementPath) {
  // The backtick is MariaDB's own quoting character, so the statement has to double it: a name
  // like cv new`12 becomes `cv new``12`. Left single, it would end the quoted name early.
  const std::string fresh = "cv new`" + std::to_string(::getpid());
  // The name "x" is acceptable, so the refusal concerns the kind: on this server a database is
  // what can be created, not a schema.
  CommandOutcome refused = db.commands.call("create_object_sql", create_object_args("my", "schema", "x"));
  EXPECT_NE(refused.json.find("This connection cannot create a schema."), std::string::npos) << refused.json;
  const std::string statement =
      db.ok("create_object_sql", create_object_args("my", "database", fresh)).as_string();
  EXPECT_EQ(statement, "CREATE DATABASE `cv new``" + std::to_string(::getpid()) + "`");
  schema.scalar(statement);
  // Here the name stands in a string literal, where a backtick has no meaning and isn't doubled.
  EXPECT_EQ(schema.scalar("select count(*) from information_schema.SCHEMATA where SCHEMA_NAME = '" + fresh + "'"),
            "1");
  // TearDown drops the fixture's own database and not this one.
  schema.scalar("drop database `cv new``" + std::to_string(::getpid()) + "`");
}

TEST_F(SchemaChangesMariaDb, AFailedBatchSaysWhatStaysApplied) {
  schema.scalar("create table " + name + ".t (a int)");
  const std::string t = ref("t");
  // The first change adds "b" and works; the second adds "a", which the table already has, and
  // fails. confirmed() hands back the failed outcome, which apply() would report as a test
  // failure.
  CommandOutcome failed = schema.confirmed(
      R"({"op":"add_column","table":)" + t +
      R"(,"column":{"name":"b","data_type":"int","nullable":true,"default":null,"identity":false}},)"
      R"({"op":"add_column","table":)" + t +
      R"(,"column":{"name":"a","data_type":"int","nullable":true,"default":null,"identity":false}})");
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("1 of 2 statements ran before this one and stay applied: each schema statement "
                             "commits by itself."),
            std::string::npos)
      << failed.json;
  // "b" is still there: MariaDB commits each schema statement on its own, so the failure of the
  // second can't undo the first. The message checked above has to tell the user exactly this.
  EXPECT_EQ(schema.column_names(t), "a,b");
}

TEST_F(SchemaChangesMariaDb, AFailedTruncateLeavesForeignKeyChecksOn) {
  // Row 1 of "p" is referenced by a row of "c", so deleting it is refused while foreign key checks
  // are on. That refusal is what the loop below uses to learn the state of the switch.
  schema.scalar("create table " + name + ".p (id int primary key)");
  schema.scalar("create table " + name + ".c (pid int, foreign key (pid) references " + name + ".p (id))");
  schema.scalar("insert into " + name + ".p values (1)");
  schema.scalar("insert into " + name + ".c values (1)");
  // The table "gone" doesn't exist, so the batch stops in the middle: switching the checks off
  // succeeds, the truncate fails, and the third statement, which would switch them on again, isn't
  // reached in the normal way.
  CommandOutcome failed = schema.confirmed(R"({"op":"truncate_table","table":)" + ref("gone") +
                                           R"(,"restart_identity":false,"cascade":false,"disable_foreign_keys":true})");
  ASSERT_FALSE(failed.ok) << failed.json;
  EXPECT_NE(failed.json.find("1 of 3 statements ran before this one"), std::string::npos) << failed.json;
  // Deleting referenced rows must still be refused on every edit connection.
  for (int i = 0; i < 3; ++i) {
    // Had a connection kept its checks off after the failed batch, this DELETE would go through on
    // it. Repeating it gives such a connection several chances to be picked.
    CommandOutcome refused = schema.confirmed(R"({"op":"empty_table","table":)" + ref("p") + "}");
    EXPECT_FALSE(refused.ok) << refused.json;
  }
  // The row has survived all three attempts.
  EXPECT_EQ(schema.scalar("select count(*) from " + name + ".p"), "1");
}

// Runs every statement of `script` on the session; each must succeed.
void run_all(SqliteCommands& db, const std::string& session, const std::string& script) {
  // The first request carries no confirmation. If the script is judged destructive, it is sent
  // once more, acknowledged but without a typed name, so this suits connections that don't ask for
  // one.
  json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, script));
  if (reply.find("status")->as_string() == "needs_confirmation") {
    reply = db.ok("run_sql", SqliteCommands::run_args(session, script,
                                                      R"({"acknowledged":true,"typed_name":null})"));
  }
  const json::Value* value = reply.find("value");
  // A fatal assertion ends just this function; the calling test goes on and may fail again for
  // lack of its tables.
  ASSERT_NE(value, nullptr) << json::to_json(reply);
  // The command can succeed while one of its statements fails, so each outcome is examined for an
  // error of its own. The script is printed with it, since many are assembled from pieces.
  for (const json::Value& outcome : value->find("outcomes")->as_array()) {
    EXPECT_TRUE(outcome.find("error")->is_null()) << json::to_json(outcome) << "\n" << script;
  }
}

std::string diff_side(const std::string& connection, const std::string& database,
                      const std::optional<std::string>& schema) {
  // One side of a schema_diff request. It names a saved connection, not a session, and for MariaDB
  // the schema is null, the database alone picking out the tables.
  return R"({"connection_id":")" + connection + R"(","database":)" + SqliteCommands::quoted(database) +
         R"(,"schema":)" + (schema ? SqliteCommands::quoted(*schema) : std::string("null")) + "}";
}

// The schema diff of two schemas on one server: the differences found, the
// script applied to the target, and then no difference left.
struct DiffRoundTrip {
  SqliteCommands& db;
  // Id of the saved connection. The functions here don't read it; tests keep it at hand for
  // building the sides with diff_side.
  std::string connection;
  // align() runs the script on this session, so it must reach the target. When source and target
  // lie in different databases, it is the target's session.
  std::string session;

  // Only compares. The reply holds "items", "sql", "warnings" and "warning_subjects", and running
  // the "sql" is up to the caller.
  json::Value diff(const std::string& source, const std::string& target) {
    return db.ok("schema_diff", R"({"source":)" + source + R"(,"target":)" + target + "}");
  }
  // One line per difference, in the reply's order: table, kind, name, change, as in "child column
  // n changed". Two equal sides give an empty string.
  static std::string items(const json::Value& reply) {
    std::string out;
    for (const json::Value& i : reply.find("items")->as_array()) {
      out += i.find("table")->as_string() + " " + i.find("kind")->as_string() + " " +
             i.find("name")->as_string() + " " + i.find("change")->as_string() + "\n";
    }
    return out;
  }
  // Applies the script of the first diff and answers the first diff's items.
  std::string align(const std::string& source, const std::string& target) {
    const json::Value first = diff(source, target);
    // A warning fails the test here, so cases that expect one call diff() and run_all()
    // themselves.
    EXPECT_EQ(json::to_json(*first.find("warnings")), "[]");
    run_all(db, session, first.find("sql")->as_string());
    // Comparing again is the real proof: a statement that ran without error but didn't produce the
    // source's definition would still leave a difference or a script.
    const json::Value second = diff(source, target);
    EXPECT_EQ(items(second), "");
    EXPECT_EQ(second.find("sql")->as_string(), "");
    // What may remain is where the server put the index it made for a
    // foreign key the script added, which it chooses itself.
    for (const json::Value& w : second.find("warning_subjects")->as_array()) {
      EXPECT_EQ(w.find("kind")->as_string() + " " + w.find("property")->as_string(), "index order")
          << json::to_json(second);
    }
    return items(first);
  }
};

// Table-level constraints, as both servers take them.
const char kSourceTables[] =
    "create table {s}.parent (id int generated by default as identity primary key, name text not null, "
    "code varchar(10), constraint parent_code_key unique (code));"
    "create table {s}.child (id int primary key, pid int, n int not null default 0, constraint child_parent "
    "foreign key (pid) references {s}.parent (id) on delete cascade, constraint child_n check (n >= 0));"
    "create index child_n_ix on {s}.child (n);"
    "create table {s}.fresh (a text, b numeric(10,2));";
// Differs from the source in each way the diff must handle: a changed column (name, n), a missing
// one (code), an extra one, missing constraints and a missing index, a missing table and two
// surplus ones. old_b refers to old_a, so the script can't simply drop them in alphabetical order.
const char kTargetTables[] =
    "create table {s}.parent (id int generated by default as identity primary key, name text, extra int);"
    "create table {s}.child (id int primary key, pid int, n bigint);"
    "create table {s}.old_a (id int primary key);"
    "create table {s}.old_b (aid int, constraint old_b_a foreign key (aid) references {s}.old_a (id));";

std::string tables_in(std::string sql, const std::string& schema) {
  // The search goes on from where the replacement starts, so a schema name must not contain "{s}"
  // itself, or the loop would never end.
  for (std::size_t at = sql.find("{s}"); at != std::string::npos; at = sql.find("{s}", at)) {
    sql.replace(at, 3, schema);
  }
  return sql;
}

// `sql` with "{s}" and "{d}" standing for the source's and the target's
// schema (or database).
std::string in_schemas(std::string sql, const std::string& src, const std::string& dst) {
  // {s} is filled in first, then {d}, so a source name containing "{d}" would be changed too. The
  // names used here are plain identifiers. Expected texts pass through this function as well as
  // the SQL.
  sql = tables_in(std::move(sql), src);
  for (std::size_t at = sql.find("{d}"); at != std::string::npos; at = sql.find("{d}", at)) sql.replace(at, 3, dst);
  return sql;
}

// In the source's model order (by name), then the tables only the target has.
const char kDiffItems[] =
    "child column n changed\nchild constraint child_parent added\nchild constraint child_n added\n"
    "child index child_n_ix added\nfresh table fresh added\nparent column name changed\n"
    "parent column code added\nparent column extra removed\nparent constraint parent_code_key added\n"
    "old_a table old_a removed\nold_b table old_b removed\n";

// Two schemas of the test services' PostgreSQL, compared through one saved
// connection.
class SchemaDiffPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = env_or("CV_PG_PORT");
    if (port.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
    trip.session = open_server(db, *factory, test_postgres(port), std::nullopt, "pg");
    auto lease = db.commands.fixture.state->get_session("pg");
    // Stops before the lease is dereferenced. This is also where a failed open_server ends, since
    // it leaves no session "pg" behind.
    ASSERT_TRUE(lease) << "no session on the test services' PostgreSQL";
    trip.connection = (*lease)->connection_id();
  }

  // One case of two schemas: the source's and the target's tables ("{s}"
  // and "{d}" stand for the schemas), the items of the first diff, and what
  // a query on the target reads once the script ran.
  struct AlignCase {
    const char* name;
    const char* source;
    const char* target;
    // The first diff's differences in the form DiffRoundTrip::items gives them, one per line.
    const char* items;
    // The answer to the state query given to align_each. It may contain "{s}" and "{d}", which are
    // replaced before the comparison.
    const char* state;
  };

  // Each case in fresh schemas, aligned by the script and then read back with `state`.
  void align_each(std::span<const AlignCase> cases, const std::string& state, const std::string& src,
                  const std::string& dst) {
    for (const AlignCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Both schemas are dropped first, so neither an earlier case nor an ended run can influence
      // this one. An empty source or target part simply leaves that schema without tables.
      run_all(db, trip.session,
              in_schemas("drop schema if exists {s} cascade; drop schema if exists {d} cascade; create schema {s}; "
                         "create schema {d};" + std::string(c.source) + c.target, src, dst));
      // align() already checks that no difference is left; the items are compared here to show
      // that the right ones were found.
      EXPECT_EQ(trip.align(diff_side(trip.connection, "postgres", src), diff_side(trip.connection, "postgres", dst)),
                c.items);
      // Reads the catalog directly. The diff alone could miss a property it doesn't compare, on
      // both passes alike.
      EXPECT_EQ(db.scalar(trip.session, in_schemas(state, src, dst)), in_schemas(c.state, src, dst));
    }
  }

  // First in the fixture because `trip` refers to it. The trip's connection and session stay empty
  // until SetUp fills them in.
  SqliteCommands db;
  std::shared_ptr<EngineFactory> factory = postgres::make_postgres_factory(EngineKind::postgres);
  DiffRoundTrip trip{db, "", ""};
};

TEST_F(SchemaDiffPostgres, TwoSchemasAlignedByTheScript) {
  const std::string src = "cv_diff_src_" + std::to_string(::getpid());
  const std::string dst = "cv_diff_dst_" + std::to_string(::getpid());
  run_all(db, trip.session,
          "drop schema if exists " + src + " cascade; drop schema if exists " + dst + " cascade; create schema " +
              src + "; create schema " + dst + ";" + tables_in(kSourceTables, src) + tables_in(kTargetTables, dst));
  EXPECT_EQ(trip.align(diff_side(trip.connection, "postgres", src), diff_side(trip.connection, "postgres", dst)),
            kDiffItems);
  // The foreign key now points within the target's own schema.
  EXPECT_EQ(db.scalar(trip.session, "select confrelid::regclass::text from pg_constraint where conname = "
                                    "'child_parent' and connamespace = '" + dst + "'::regnamespace"),
            dst + ".parent");
  run_all(db, trip.session, "drop schema " + src + " cascade; drop schema " + dst + " cascade");
}

// Columns that draw from sequences, each case a source and a target schema
// aligned by the script: the target gets sequences of its own (never the
// source's), serial columns stay serial, identity columns stay identity.
TEST_F(SchemaDiffPostgres, SequenceDefaultsAlignedByTheScript) {
  const std::string src = "cv_seq_src_" + std::to_string(::getpid());
  const std::string dst = "cv_seq_dst_" + std::to_string(::getpid());
  // The defaults of the target's columns and the sequence each column owns.
  const std::string defaults =
      "select string_agg(c.relname || '.' || a.attname || ' ' || coalesce(pg_get_expr(d.adbin, d.adrelid), "
      "'identity ' || a.attidentity::text) || ' ' || coalesce(pg_get_serial_sequence(c.oid::regclass::text, a.attname), "
      "'-'), ', ' order by c.relname, a.attnum) from pg_attribute a join pg_class c on c.oid = a.attrelid left "
      "join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum where c.relnamespace = '{d}'::regnamespace "
      "and c.relkind = 'r' and a.attnum > 0 and (d.oid is not null or a.attidentity <> '')";
  // To read a state: column, default, then the sequence the column owns. "a.id
  // nextval('{d}.shared'::regclass) -" draws from a sequence it doesn't own, while a serial column
  // names the same sequence twice. For identity columns the letter is PostgreSQL's: "a" for
  // ALWAYS, "d" for BY DEFAULT.
  const AlignCase cases[] = {
      {"serial and bigserial", "create table {s}.t (id serial primary key, n bigserial, note text);", "",
       "t table t added\n",
       "t.id nextval('{d}.t_id_seq'::regclass) {d}.t_id_seq, t.n nextval('{d}.t_n_seq'::regclass) {d}.t_n_seq"},
      {"smallserial beside an identity column",
       "create table {s}.t (id smallserial, g int generated by default as identity primary key);", "",
       "t table t added\n", "t.id nextval('{d}.t_id_seq'::regclass) {d}.t_id_seq, t.g identity d {d}.t_g_seq"},
      {"a sequence shared by two tables",
       "create sequence {s}.shared; create table {s}.a (id int primary key default nextval('{s}.shared'));"
       "create table {s}.b (id bigint not null default nextval('{s}.shared'));",
       "", "a table a added\nb table b added\n",
       "a.id nextval('{d}.shared'::regclass) -, b.id nextval('{d}.shared'::regclass) -"},
      {"a renamed sequence", "create table {s}.t (id serial primary key); alter sequence {s}.t_id_seq rename to t_ids;",
       "", "t table t added\n", "t.id nextval('{d}.t_ids'::regclass) {d}.t_ids"},
      {"an ALWAYS identity column stays ALWAYS",
       "create table {s}.t (id int generated always as identity primary key, n int);", "", "t table t added\n",
       "t.id identity a {d}.t_id_seq"},
      {"an identity column added ALWAYS and one turned from BY DEFAULT to ALWAYS",
       "create table {s}.t (id int generated always as identity primary key, g bigint generated always as identity);",
       "create table {d}.t (id int generated by default as identity primary key);",
       "t column id changed\nt column g added\n", "t.id identity a {d}.t_id_seq, t.g identity a {d}.t_g_seq"},
      {"a serial column added and a default set on an existing table",
       "create table {s}.t (id serial primary key, n bigserial);", "create table {d}.t (id int primary key);",
       "t column id changed\nt column n added\n",
       "t.id nextval('{d}.t_id_seq'::regclass) {d}.t_id_seq, t.n nextval('{d}.t_n_seq'::regclass) {d}.t_n_seq"},
  };
  align_each(cases, defaults, src, dst);
  // Shorter form with both schemas bound. It hides the function of the same name, hence the
  // qualified call inside.
  const auto in_schemas = [&](std::string sql) { return app::in_schemas(std::move(sql), src, dst); };
  // Another database, where none of the source's sequences exists.
  const std::string other = "cv_seq_db_" + std::to_string(::getpid());
  // The old target schema goes too, so a leftover from the cases above can't stand in for
  // something the script should create.
  run_all(db, trip.session, in_schemas("drop schema {d} cascade; drop database if exists " + other +
                                       "; create database " + other + "; drop schema {s} cascade; create schema {s};"
                                       "create sequence {s}.shared; create table {s}.t (id serial primary key, "
                                       "n bigint not null default nextval('{s}.shared'));"));
  ConnConfig elsewhere = test_postgres(env_or("CV_PG_PORT"));
  elsewhere.database = other;
  // The second session has its own id beside "pg" in the same store, and the script will run on
  // it. Its connection id can be read only once the session exists, so it is filled in afterwards.
  DiffRoundTrip across{db, "", open_server(db, *factory, elsewhere, std::nullopt, "pg_other")};
  across.connection = (*db.commands.fixture.state->get_session("pg_other"))->connection_id();
  run_all(db, across.session, in_schemas("create schema {d}"));
  // The two sides name different connections here: the source is read from "postgres", the target
  // from the new database.
  EXPECT_EQ(across.align(diff_side(trip.connection, "postgres", src), diff_side(across.connection, other, dst)),
            "t table t added\n");
  // The serial column owns its new sequence. "shared" had to be created as well, or the default of
  // "n" couldn't exist, but it belongs to no column, as in the source.
  EXPECT_EQ(db.scalar(across.session, in_schemas(defaults)),
            in_schemas("t.id nextval('{d}.t_id_seq'::regclass) {d}.t_id_seq, t.n nextval('{d}.shared'::regclass) -"));
  // The second session is still connected to the database, and PostgreSQL refuses to drop one in
  // use unless told to force it. The target schema disappears with the database.
  run_all(db, trip.session, in_schemas("drop schema {s} cascade; drop database " + other + " with (force)"));
}

// Identity columns (their kind and numbering), computed columns and
// indexes that are more than their columns, each case aligned by the script
// and then read back from the target's catalog.
TEST_F(SchemaDiffPostgres, IdentityComputedColumnsAndIndexDefinitionsAlignedByTheScript) {
  const std::string src = "cv_def_src_" + std::to_string(::getpid());
  const std::string dst = "cv_def_dst_" + std::to_string(::getpid());
  // Five kinds of facts in one sorted line: identity columns with start and step, stored computed
  // columns, ordinary defaults, index definitions other than primary keys, and sequences that
  // aren't part of an identity column. A serial column's sequence belongs to the last kind, so one
  // left behind by mistake becomes visible. Nothing found gives an empty string, not NULL.
  const std::string state =
      "select coalesce(string_agg(x, ', ' order by x), '') from ("
      "select c.relname || '.' || a.attname || ' identity ' || a.attidentity::text || ' ' || q.seqstart || ' by ' || "
      "q.seqincrement as x from pg_attribute a join pg_class c on c.oid = a.attrelid join pg_depend d on "
      "d.refobjid = a.attrelid and d.refobjsubid = a.attnum and d.deptype = 'i' join pg_sequence q on q.seqrelid = "
      "d.objid where c.relnamespace = '{d}'::regnamespace "
      "union all select c.relname || '.' || a.attname || ' computed ' || pg_get_expr(ad.adbin, ad.adrelid) from "
      "pg_attribute a join pg_class c on c.oid = a.attrelid join pg_attrdef ad on ad.adrelid = a.attrelid and "
      "ad.adnum = a.attnum where c.relnamespace = '{d}'::regnamespace and a.attgenerated = 's' "
      "union all select c.relname || '.' || a.attname || ' default ' || pg_get_expr(ad.adbin, ad.adrelid) from "
      "pg_attribute a join pg_class c on c.oid = a.attrelid join pg_attrdef ad on ad.adrelid = a.attrelid and "
      "ad.adnum = a.attnum where c.relnamespace = '{d}'::regnamespace and a.attgenerated = '' "
      "union all select pg_get_indexdef(x.indexrelid) from pg_index x join pg_class c on c.oid = x.indrelid where "
      "c.relnamespace = '{d}'::regnamespace and not x.indisprimary "
      "union all select 'sequence ' || s.relname from pg_class s where s.relnamespace = '{d}'::regnamespace and "
      "s.relkind = 'S' and not exists (select 1 from pg_depend i where i.objid = s.oid and i.deptype = 'i')) s";
  // "m.id identity a 100 by 5" reads: ALWAYS, starting at 100, step 5. An empty state, as for the
  // column turned plain, shows that no identity, default or stray sequence is left.
  const AlignCase cases[] = {
      {"a plain column becomes an ALWAYS identity column numbering from 100 by 5",
       "create table {s}.m (id int generated always as identity (start with 100 increment by 5) primary key, n int);",
       "create table {d}.m (id int primary key, n int);", "m column id changed\n", "m.id identity a 100 by 5"},
      {"an identity column becomes a plain nullable one", "create table {s}.m (id int, n int);",
       "create table {d}.m (id int generated always as identity, n int);", "m column id changed\n", ""},
      {"a serial column becomes the source's identity column",
       "create table {s}.m (id int generated by default as identity primary key);",
       "create table {d}.m (id serial primary key);", "m column id changed\nm_id_seq sequence m_id_seq removed\n",
       "m.id identity d 1 by 1"},
      {"another start and step", "create table {s}.m (id bigint generated by default as identity (start 7 increment 3));",
       "create table {d}.m (id bigint generated by default as identity);", "m column id changed\n",
       "m.id identity d 7 by 3"},
      {"a new table numbers as the source does",
       "create table {s}.m (id int generated always as identity (start with 100 increment by 5), n int);", "",
       "m table m added\n", "m.id identity a 100 by 5"},
      {"a new table with a stored computed column",
       "create table {s}.g (a int, b int generated always as (a * 2) stored);", "", "g table g added\n",
       "g.b computed (a * 2)"},
      {"a computed column added", "create table {s}.g (a int, b int generated always as (a * 2) stored);",
       "create table {d}.g (a int);", "g column b added\n", "g.b computed (a * 2)"},
      {"a partial unique index keeps its predicate, descending keys and included columns stay",
       "create table {s}.u (id int primary key, email text, deleted_at timestamp); create unique index u_live on "
       "{s}.u (email) where deleted_at is null; create index u_recent on {s}.u (deleted_at desc) include (email);"
       "create index u_hash on {s}.u using hash (email);",
       "create table {d}.u (id int primary key, email text, deleted_at timestamp); create unique index u_live on "
       "{d}.u (email);",
       "u index u_hash added\nu index u_live changed\nu index u_recent added\n",
       "CREATE INDEX u_hash ON {d}.u USING hash (email), CREATE INDEX u_recent ON {d}.u USING btree (deleted_at "
       "DESC) INCLUDE (email), CREATE UNIQUE INDEX u_live ON {d}.u USING btree (email) WHERE (deleted_at IS NULL)"},
  };
  align_each(cases, state, src, dst);

  // The serial column's sequence stays where another default still draws from it.
  run_all(db, trip.session,
          in_schemas("drop schema {s} cascade; drop schema {d} cascade; create schema {s}; create schema {d};"
                     "create table {s}.m (id int generated by default as identity primary key);"
                     "create table {s}.o (n bigint default nextval('{s}.m_id_seq'));"
                     "create table {d}.m (id serial primary key);"
                     "create table {d}.o (n bigint default nextval('{d}.m_id_seq'));",
                     src, dst));
  const std::string source = diff_side(trip.connection, "postgres", src);
  const std::string target = diff_side(trip.connection, "postgres", dst);
  // Compared directly and not through align(), which would fail on the warning expected below.
  const json::Value first = trip.diff(source, target);
  EXPECT_EQ(DiffRoundTrip::items(first), "m column id changed\n");
  EXPECT_EQ(json::to_json(*first.find("warnings")),
            in_schemas(R"(["m: sequence \"{d}\".\"m_id_seq\" of column id is still used elsewhere in the target, )"
                       R"(so it is kept; drop it manually once nothing uses it."])",
                       src, dst));
  run_all(db, trip.session, first.find("sql")->as_string());
  // The whole reply is compared, so the warning must have gone too: once the column is an
  // identity, the kept sequence no longer counts as a difference.
  EXPECT_EQ(json::to_json(trip.diff(source, target)), R"({"items":[],"sql":"","warnings":[],"warning_subjects":[]})");
  // The identity column has a new sequence of its own, which this query leaves out. The old
  // m_id_seq is still listed because o.n goes on drawing from it.
  EXPECT_EQ(db.scalar(trip.session, in_schemas(state, src, dst)),
            in_schemas("m.id identity d 1 by 1, o.n default nextval('{d}.m_id_seq'::regclass), sequence m_id_seq",
                       src, dst));

  // A target that keeps rows numbers past them once it has the identity:
  // the next insert gets a number no kept row holds.
  const struct {
    const char* name;
    const char* source;
    const char* target;
    // The id the first insert after the script must get. Rows 1 to 3 lead to 4, one past the
    // highest. Rows 1 and 2 under a start of 100 lead to 100, because the start already lies above
    // them.
    const char* next;
  } kept[] = {
      {"a serial column with rows", "create table {s}.m (id int generated by default as identity primary key);",
       "create table {d}.m (id serial primary key); insert into {d}.m select from generate_series(1, 3);", "4"},
      {"a serial column with rows whose sequence another default keeps",
       "create table {s}.m (id int generated by default as identity primary key);"
       "create table {s}.o (n bigint default nextval('{s}.m_id_seq'));",
       "create table {d}.m (id serial primary key); insert into {d}.m select from generate_series(1, 3);"
       "create table {d}.o (n bigint default nextval('{d}.m_id_seq'));",
       "4"},
      {"a plain column with rows", "create table {s}.m (id int generated by default as identity primary key);",
       "create table {d}.m (id int primary key); insert into {d}.m values (1), (2), (3);", "4"},
      {"an identity column added to rows, numbered from 2",
       "create table {s}.m (n int, id int generated by default as identity (start with 2));",
       "create table {d}.m (n int); insert into {d}.m select g from generate_series(1, 5) g;", "6"},
      {"rows below the start", "create table {s}.m (id int generated by default as identity (start with 100));",
       "create table {d}.m (id int); insert into {d}.m values (1), (2);", "100"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    // The drops have no "if exists": both schemas are there from the block above or from the
    // previous round, so this loop depends on what ran before it.
    run_all(db, trip.session,
            in_schemas(std::string("drop schema {s} cascade; drop schema {d} cascade; create schema {s}; "
                                   "create schema {d};") + c.source + c.target,
                       src, dst));
    const json::Value diffed = trip.diff(source, target);
    run_all(db, trip.session, diffed.find("sql")->as_string());
    // Inserting is the actual test of the numbering. A counter left at its beginning would hand
    // out a number that a kept row may already hold.
    EXPECT_EQ(db.scalar(trip.session, in_schemas("insert into {d}.m default values returning id", src, dst)), c.next);
    // Checked after the insert, so it also shows that a counter which has moved on isn't taken for
    // a difference between the schemas.
    EXPECT_EQ(json::to_json(trip.diff(source, target)), R"({"items":[],"sql":"","warnings":[],"warning_subjects":[]})");
  }
  run_all(db, trip.session, in_schemas("drop schema {s} cascade; drop schema {d} cascade", src, dst));
}

TEST_F(SchemaChangesMariaDb, SchemaDiffOfTwoDatabasesAlignedByTheScript) {
  // Two databases beside the fixture's own. TearDown doesn't know them, so the test drops them at
  // its end.
  const std::string src = name + "_src";
  const std::string dst = name + "_dst";
  // Source and target are on one server, so a single connection and the session "my" serve both
  // sides.
  DiffRoundTrip trip{db, (*db.commands.fixture.state->get_session("my"))->connection_id(), "my"};
  std::string setup = "drop database if exists " + src + "; drop database if exists " + dst +
                      "; create database " + src + "; create database " + dst + ";" +
                      tables_in(kSourceTables, src) + tables_in(kTargetTables, dst);
  // MariaDB has no identity clause: the same keys as auto_increment.
  for (std::size_t at = setup.find("generated by default as identity"); at != std::string::npos;
       at = setup.find("generated by default as identity", at)) {
    // 32 is the length of "generated by default as identity". The replacement doesn't contain that
    // phrase, so the search can go on from the same position.
    setup.replace(at, 32, "auto_increment");
  }
  run_all(db, trip.session, setup);
  // The same list of differences as for PostgreSQL: both servers start from the same table
  // definitions.
  EXPECT_EQ(trip.align(diff_side(trip.connection, src, std::nullopt), diff_side(trip.connection, dst, std::nullopt)),
            kDiffItems);
  // The reference must point into the target database, not back to the source from which the
  // constraint was taken.
  EXPECT_EQ(db.scalar(trip.session, "select referenced_table_schema from information_schema.key_column_usage "
                                    "where constraint_schema = '" + dst + "' and constraint_name = 'child_parent'"),
            dst);
  run_all(db, trip.session, "drop database " + src + "; drop database " + dst);
}

// Computed columns of the MySQL family: the script makes those the target
// lacks or computes otherwise in their own form (stored or virtual); one
// computed on one side only is left to the user with a warning, and after
// the script only those remain.
TEST_F(SchemaChangesMariaDb, SchemaDiffMakesComputedColumnsAndWarnsOfOnesComputedOtherwise) {
  const std::string src = name + "_gsrc";
  const std::string dst = name + "_gdst";
  DiffRoundTrip trip{db, (*db.commands.fixture.state->get_session("my"))->connection_id(), "my"};
  const auto in_dbs = [&](std::string sql) { return in_schemas(std::move(sql), src, dst); };
  // The pattern matches the EXTRA text of both forms, STORED GENERATED and VIRTUAL GENERATED, and
  // leaves plain columns out. Sorting by position keeps the answer in column order.
  const std::string computed =
      "select group_concat(concat(table_name, '.', column_name, ' ', extra, ' ', generation_expression) order by "
      "ordinal_position separator ', ') from information_schema.columns where table_schema = '{d}' and extra like "
      "'%generated'";
  // One stored and two virtual columns, with the virtual form written both briefly and with the
  // full "generated always as".
  const char kSource[] =
      "create table {s}.g (a int, b int as (a * 2) stored, c int as (a + 1) virtual, "
      "d varchar(20) generated always as (concat('x', a)) virtual);";
  // The expressions in the server's own spelling: `a` in backticks and without the outer
  // parentheses of the source.
  const char kMade[] = "g.b STORED GENERATED `a` * 2, g.c VIRTUAL GENERATED `a` + 1, "
                       "g.d VIRTUAL GENERATED concat('x',`a`)";
  // The message with its JSON quotes, so that it can be put between brackets and compared with the
  // warnings array as text.
  const auto warned = [](const char* column) {
    return fmt::format("\"g: column {} is computed differently on the two sides; change it manually.\"", column);
  };
  const struct {
    const char* name;
    const char* source;
    const char* target;
    std::string items;
    std::string warnings;
    bool all_warned;  // every item of the first comparison remains
    // The answer to the `computed` query. With no computed column group_concat yields NULL, which
    // scalar() gives back as {"kind":"null"}; that is the expected state where the target's plain
    // column is left alone.
    const char* state;
  } cases[] = {
      {"a new table", kSource, "", "g table g added\n", "[]", false, kMade},
      {"columns added", kSource, "create table {d}.g (a int);",
       "g column b added\ng column c added\ng column d added\n", "[]", false, kMade},
      {"plain where the source computes",
       "create table {s}.g (a int, b int as (a * 2) stored);", "create table {d}.g (a int, b int);",
       "g column b changed\n", "[" + warned("b") + "]", true, R"({"kind":"null"})"},
      {"stored where the source has virtual, another expression",
       "create table {s}.g (a int, c int as (a + 1) virtual, d int as (a - 1) virtual);",
       "create table {d}.g (a int, c int as (a + 1) stored, d int as (a - 2) virtual);",
       "g column c changed\ng column d changed\n", "[]", false,
       "g.c VIRTUAL GENERATED `a` + 1, g.d VIRTUAL GENERATED `a` - 1"},
      {"computed on the target only", "create table {s}.g (a int, b int);",
       "create table {d}.g (a int, b int as (a * 2) stored);", "g column b changed\n",
       "[" + warned("b") + "]", true, "g.b STORED GENERATED `a` * 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_all(db, trip.session,
            in_dbs("drop database if exists {s}; drop database if exists {d}; create database {s}; "
                   "create database {d};" + std::string(c.source) + c.target));
    // align() can't be used, since it demands that there be no warnings and that the second diff
    // be empty.
    const json::Value first = trip.diff(diff_side(trip.connection, src, std::nullopt),
                                        diff_side(trip.connection, dst, std::nullopt));
    EXPECT_EQ(DiffRoundTrip::items(first), c.items);
    EXPECT_EQ(json::to_json(*first.find("warnings")), c.warnings);
    // Where the one difference is left to the user, the script is empty and nothing is sent.
    if (!first.find("sql")->as_string().empty()) run_all(db, trip.session, first.find("sql")->as_string());
    const json::Value again = trip.diff(diff_side(trip.connection, src, std::nullopt),
                                        diff_side(trip.connection, dst, std::nullopt));
    // For column "b", plain on one side and computed on the other, "g column b changed" is
    // reported again, with the same warning. In the other cases the script has settled everything
    // and the list is empty.
    EXPECT_EQ(DiffRoundTrip::items(again), c.all_warned ? c.items : "");
    EXPECT_EQ(json::to_json(*again.find("warnings")), c.warnings);
    // Empty in all cases, including those with a remaining difference: what needs a manual change
    // must not reappear as a script.
    EXPECT_EQ(again.find("sql")->as_string(), "");
    EXPECT_EQ(db.scalar(trip.session, in_dbs(computed)), c.state);
  }
  run_all(db, trip.session, in_dbs("drop database {s}; drop database {d}"));
}

// The reply is an array with one element per recognised table. A missing schema is sent as null,
// as on SQLite and MariaDB.
json::Value migrations(SqliteCommands& db, const std::string& session, const std::string& database,
                       const std::optional<std::string>& schema) {
  return db.ok("framework_migrations", R"({"sessionId":")" + session + R"(","database":)" +
                                           SqliteCommands::quoted(database) + R"(,"schema":)" +
                                           (schema ? SqliteCommands::quoted(*schema) : std::string("null")) + "}");
}

// Framework, table name and entries, one line per entry.
std::string migration_lines(const json::Value& reply) {
  // Entries are written as JSON, so the expected texts also fix the order of their fields. A
  // table's "warning" isn't shown: one that couldn't be read appears as a heading without lines.
  std::string out;
  for (const json::Value& t : reply.as_array()) {
    out += t.find("framework")->as_string() + " " + t.find("table")->find("name")->as_string() + ":\n";
    for (const json::Value& e : t.find("entries")->as_array()) {
      out += " " + json::to_json(e) + "\n";
    }
  }
  return out;
}

TEST(FrameworkMigrationsSqlite, DjangoAndSequelizeTablesInModelOrder) {
  SqliteCommands db;
  const std::string session = db.open_local();
  // The last table, "migrations", has just an id and a name. It must not be taken for a
  // framework's table, and it is missing from the expected answer. The Django table is in capitals
  // to show that its name is recognised in any case.
  run_all(db, session,
          "create table DJANGO_MIGRATIONS (id integer primary key, App text, Name text, applied text);"
          "insert into DJANGO_MIGRATIONS (App, Name, applied) values ('auth', '0001_initial', '2026-01-02 03:04:05'),"
          " ('shop', '0002_price', null);"
          "create table SequelizeMeta (name text primary key);"
          "insert into SequelizeMeta values ('20260101-create-user.js');"
          "create table migrations (id integer primary key, name text);");
  // Newest first: 0002 comes before 0001 although it was inserted later. For Django the app goes
  // into "name" and the migration into "version". A missing time leaves "applied_at" null but
  // doesn't change the status.
  EXPECT_EQ(migration_lines(migrations(db, session, "main", std::nullopt)),
            "Django DJANGO_MIGRATIONS:\n"
            R"( {"version":"0002_price","name":"shop","applied_at":null,"status":"applied","batch":null})" "\n"
            R"( {"version":"0001_initial","name":"auth","applied_at":"2026-01-02 03:04:05","status":"applied","batch":null})" "\n"
            "Sequelize SequelizeMeta:\n"
            R"( {"version":"20260101-create-user.js","name":null,"applied_at":null,"status":"applied","batch":null})" "\n");
  // No framework table: an empty answer.
  SqliteCommands empty;
  EXPECT_EQ(json::to_json(migrations(empty, empty.open_local(), "main", std::nullopt)), "[]");
}

// Framework migration tables on the real PostgreSQL, one session each.
class FrameworkMigrationsPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = env_or("CV_PG_PORT");
    if (port.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
    // Connects anew for each test, since gtest builds a fresh fixture every time.
    session = open_server(db, *factory, test_postgres(port), std::nullopt, "pg");
  }

  SqliteCommands db;
  std::shared_ptr<EngineFactory> factory = postgres::make_postgres_factory(EngineKind::postgres);
  std::string session;
};

TEST_F(FrameworkMigrationsPostgres, PrismaStatusesAndKnexBatches) {
  const std::string ns = "cv_migrations_" + std::to_string(::getpid());
  // The three Prisma rows cover the three statuses: finished gives "applied", not finished gives
  // "failed", and a rollback time gives "rolled back" even though the row also has a finish time.
  // The Knex rows leave migration_time null.
  run_all(db, session,
          "drop schema if exists " + ns + " cascade; create schema " + ns + ";"
          "create table " + ns + "._prisma_migrations (id varchar(36) primary key, migration_name text, "
          "started_at timestamp, finished_at timestamp, rolled_back_at timestamp);"
          "insert into " + ns + "._prisma_migrations values "
          "('a', '1_init', '2026-01-01 10:00', '2026-01-01 10:00:01', null),"
          "('b', '2_bad', '2026-01-02 10:00', null, null),"
          "('c', '3_undo', '2026-01-03 10:00', '2026-01-03 10:00:01', '2026-01-03 11:00');"
          "create table " + ns + ".knex_migrations (id serial primary key, name text, batch int, migration_time timestamptz);"
          "insert into " + ns + ".knex_migrations (name, batch) values ('001_users.js', 1), ('002_orders.js', 2);"
          "create table " + ns + ".schema_migrations (version bigint primary key, dirty boolean);"
          "insert into " + ns + ".schema_migrations values (3, true);");
  // Within each table the newest entry comes first. Batch numbers arrive as strings. The table
  // schema_migrations is attributed to golang-migrate, whose "dirty" column supplies the status.
  EXPECT_EQ(migration_lines(migrations(db, session, "postgres", ns)),
            "Prisma _prisma_migrations:\n"
            R"( {"version":"c","name":"3_undo","applied_at":"2026-01-03 10:00:01","status":"rolled back","batch":null})" "\n"
            R"( {"version":"b","name":"2_bad","applied_at":null,"status":"failed","batch":null})" "\n"
            R"( {"version":"a","name":"1_init","applied_at":"2026-01-01 10:00:01","status":"applied","batch":null})" "\n"
            "Knex knex_migrations:\n"
            R"( {"version":"002_orders.js","name":null,"applied_at":null,"status":"applied","batch":"2"})" "\n"
            R"( {"version":"001_users.js","name":null,"applied_at":null,"status":"applied","batch":"1"})" "\n"
            "golang-migrate schema_migrations:\n"
            R"( {"version":"3","name":null,"applied_at":null,"status":"dirty","batch":null})" "\n");
  // A table that matches but lacks a column the query reads is named with
  // the server's reason; the tables after it are still read.
  run_all(db, session, "alter table " + ns + ".knex_migrations drop column migration_time");
  const json::Value partial = migrations(db, session, "postgres", ns);
  // Fatal, because the lines below index up to element 2.
  ASSERT_EQ(partial.as_array().size(), 3u) << json::to_json(partial);
  const json::Value& knex = partial.as_array()[1];
  // The table stays in the answer without entries, so the user learns that it exists and why it is
  // empty.
  EXPECT_TRUE(knex.find("entries")->as_array().empty());
  EXPECT_NE(knex.find("warning")->as_string().find("Could not read knex_migrations: "), std::string::npos);
  EXPECT_NE(knex.find("warning")->as_string().find("migration_time"), std::string::npos);
  EXPECT_EQ(partial.as_array()[2].find("entries")->as_array().size(), 1u);
  // A table that was read has no "warning" member at all, not an empty one.
  EXPECT_EQ(partial.as_array()[0].find("warning"), nullptr);
  run_all(db, session, "drop schema " + ns + " cascade");
}

// A migration table recognised without regard to case is read by its own
// column names; once "DJANGO_migrations" with "APP" failed and took the
// other tables with it.
TEST_F(FrameworkMigrationsPostgres, TablesSpelledInCapitalsAreReadByTheirOwnNames) {
  const std::string ns = "cv_migcase_" + std::to_string(::getpid());
  // The quotes make PostgreSQL keep the capitals. A query that writes these names unquoted would
  // have them folded to lower case and find neither the table nor its columns.
  run_all(db, session,
          "drop schema if exists " + ns + " cascade; create schema " + ns + ";"
          "create table " + ns + ".\"DJANGO_migrations\" (\"ID\" serial primary key, \"APP\" text, \"NAME\" text, "
          "\"APPLIED\" timestamp);"
          "insert into " + ns + ".\"DJANGO_migrations\" (\"APP\", \"NAME\", \"APPLIED\") values "
          "('shop', '0001_initial', '2026-01-01 10:00');"
          "create table " + ns + ".schema_migrations (\"Version\" bigint primary key, \"Dirty\" boolean);"
          "insert into " + ns + ".schema_migrations values (7, false);");
  // The names are reported as the table spells them. With "Dirty" false the status is "applied",
  // where the test above has "dirty" for true.
  EXPECT_EQ(migration_lines(migrations(db, session, "postgres", ns)),
            "Django DJANGO_migrations:\n"
            R"( {"version":"0001_initial","name":"shop","applied_at":"2026-01-01 10:00:00","status":"applied","batch":null})" "\n"
            "golang-migrate schema_migrations:\n"
            R"( {"version":"7","name":null,"applied_at":null,"status":"applied","batch":null})" "\n");
  run_all(db, session, "drop schema " + ns + " cascade");
}

TEST_F(SchemaChangesMariaDb, FlywayHistoryIsCutToTheNewest500) {
  // seq_1_to_800 is a table MariaDB's sequence engine makes up on the fly, with one row per
  // number. It needs a database in front, as the session has no default one. Two rows are special:
  // 800 has no version and 799 didn't succeed.
  run_all(db, "my",
          "create table " + name + ".flyway_schema_history (installed_rank int primary key, version varchar(50), "
          "description varchar(200), script varchar(1000), installed_on timestamp default current_timestamp, "
          "success tinyint(1));"
          "insert into " + name + ".flyway_schema_history (installed_rank, version, description, script, success) "
          "select seq, if(seq = 800, null, seq), concat('step ', seq), concat('V', seq, '.sql'), seq <> 799 "
          "from " + name + ".seq_1_to_800;"
          "create table " + name + ".schema_migrations (version varchar(20) primary key);");
  const json::Value reply = migrations(db, "my", name, std::nullopt);
  // Fatal for the sake of the indexing below. The second table is there to show that a long
  // history doesn't push out the others.
  ASSERT_EQ(reply.as_array().size(), 2u) << json::to_json(reply);
  const json::Value& flyway = reply.as_array()[0];
  EXPECT_EQ(flyway.find("framework")->as_string(), "Flyway");
  const auto& entries = flyway.find("entries")->as_array();
  ASSERT_EQ(entries.size(), 500u);
  // Rank 800 has no version, so its script name stands in. The comparison stops after 54
  // characters, just before the time, which differs from run to run.
  EXPECT_EQ(json::to_json(entries[0]).substr(0, 54), R"({"version":"V800.sql","name":"step 800","applied_at":")");
  // The second entry is rank 799, the one stored with success = 0. Flyway's rank is reported as
  // the batch.
  EXPECT_EQ(json::to_json(*entries[1].find("status")) + json::to_json(*entries[1].find("batch")),
            R"("failed""799")");
  // The newest 500 of 800 run from rank 800 down to 301, so entry 499 is 800 - 499 = 301.
  EXPECT_EQ(entries[499].find("batch")->as_string(), "301");
  // A schema_migrations table with a version column alone is taken for Rails; in the PostgreSQL
  // tests a second column, "dirty", makes it golang-migrate.
  EXPECT_EQ(reply.as_array()[1].find("framework")->as_string(), "Rails");
}

}  // namespace
}  // namespace cv::app
