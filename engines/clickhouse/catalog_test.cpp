// The catalog and the activity monitor against the HTTP fake, which answers
// the system-table statements these operations send, word for word.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "engines/clickhouse/session.hpp"
#include "tests/fakes/clickhouse_fake.hpp"

namespace cv::clickhouse {
namespace {

using cv::testing::ClickHouseFake;

// Shared head of several expected statements. It ends inside the WHERE clause so a test can append
// further AND conditions. The tree, search, structure and dependency tests build on it, so a
// change here must match what the catalog sends in all of them.
const std::string kTableQuery =
    "SELECT database, name, engine, toString(total_rows), comment FROM system.tables WHERE NOT "
    "is_temporary AND name NOT LIKE '.inner%'";
// Already in parentheses, because fmt::format places it directly after NOT IN.
const std::string kSystemList = "('system', 'INFORMATION_SCHEMA', 'information_schema')";

// A scripted answer of text columns.
json::Value rows_reply(std::vector<std::string> names, std::vector<std::vector<json::Value>> rows) {
  json::Value reply = json::Value::object();
  json::Value n = json::Value::array();
  json::Value t = json::Value::array();
  for (const std::string& name : names) {
    n.push(json::Value(name));
    // Each column is typed as nullable text, so a cell may be nullptr and numbers arrive as
    // strings such as "42", which the catalog has to parse.
    t.push(json::Value("Nullable(String)"));
  }
  json::Value r = json::Value::array();
  // The rows were taken by value, so their cells can be moved out. A row's width is not checked
  // against the names; the caller keeps them aligned.
  for (auto& row : rows) {
    json::Value line = json::Value::array();
    for (auto& v : row) line.push(std::move(v));
    r.push(std::move(line));
  }
  reply.add("names", std::move(n)).add("types", std::move(t)).add("rows", std::move(r));
  return reply;
}

// Opens a session against a fake server for each test. A test scripts the answers first, calls the
// session, then checks the result and, through last() and sent(), what went over the wire.
class ClickHouseCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<ClickHouseSession>> opened = ClickHouseSession::open({fake_.config(), {}, {}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use session_
    // without checking it for null.
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = *opened;
  }
  void script(const std::string& statement, json::Value reply) {
    // The statement text is the key and the reply its value; parameters are not part of the key.
    // Tests call this several times before one operation, so they rely on earlier statements
    // staying scripted, and on a later reply for the same text taking over.
    json::Value all = json::Value::object();
    all.add(statement, std::move(reply));
    fake_.script(json::to_json(all));
  }
  // Comparing this count before and after a call shows whether the call was answered without
  // asking the server.
  std::size_t sent() { return fake_.requests().as_array().size(); }
  json::Value last() {
    const json::Value log = fake_.requests();
    // Returns a copy, because the log is a local that dies here. At least one request must have
    // been logged before this is called.
    return log.as_array().back();
  }

  // Declared before the session so that it is destroyed after it; members go in reverse order.
  ClickHouseFake fake_;
  std::shared_ptr<ClickHouseSession> session_;
};

TEST_F(ClickHouseCatalog, TheTreeListsDatabasesObjectsFunctionsAndIndexes) {
  // System databases are hidden unless one of them is the current database. The doubled braces
  // come out of fmt::format as {current:String}, a server-side parameter.
  script(fmt::format("SELECT name, toString((SELECT count() FROM system.tables t WHERE t.database = "
                     "d.name)), comment FROM system.databases d WHERE name NOT IN {} OR name = "
                     "{{current:String}} ORDER BY name",
                     kSystemList),
         rows_reply({"name", "n", "comment"}, {{"analytics", "2", "events"}, {"default", "5", ""}}));
  Result<std::vector<ObjectNode>> root = session_->list_children(std::nullopt);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].ref.kind, ObjectKind::database);
  EXPECT_EQ((*root)[0].ref.name, "analytics");
  EXPECT_EQ((*root)[0].comment, "events");
  // For a database node the estimate carries the number of its tables, here the "2" in the second
  // column.
  EXPECT_EQ((*root)[0].row_estimate, 2u);
  EXPECT_FALSE((*root)[0].current);
  EXPECT_TRUE((*root)[1].current);
  // An empty comment from the server becomes no comment, not an empty string.
  EXPECT_FALSE((*root)[1].comment);
  EXPECT_EQ(last().find("params")->find("current")->as_string(), "default");
  // Mode 2 refuses writes but still lets a request set other settings, such as the time limit
  // checked next.
  EXPECT_EQ(last().find("settings")->find("readonly")->as_string(), "2");
  EXPECT_EQ(last().find("settings")->find("max_execution_time")->as_string(), "60");

  // The LIKE test yields 0 for tables and 1 for engines ending in View, so tables come first and
  // each group is sorted by name: hits, then hits_mv and v.
  script(kTableQuery + " AND database = {db:String} ORDER BY engine LIKE '%View', name",
         rows_reply({"database", "name", "engine", "rows", "comment"},
                    {{"default", "hits", "MergeTree", "42", "page hits"},
                     {"default", "hits_mv", "MaterializedView", nullptr, nullptr},
                     {"default", "v", "View", nullptr, ""}}));
  // This count feeds the "functions" group node, which follows the three objects and makes the
  // list four long.
  script("SELECT toString(count()) FROM system.functions WHERE origin = 'SQLUserDefined'",
         rows_reply({"c"}, {{"1"}}));
  // The fields used here are kind, database, name and, last, the parent; the third stays empty
  // throughout. A database repeats its own name in both the database and name positions.
  ObjectRef db{ObjectKind::database, "default", std::nullopt, "default", std::nullopt};
  Result<std::vector<ObjectNode>> objects = session_->list_children(db);
  ASSERT_TRUE(objects) << objects.error().message;
  ASSERT_EQ(objects->size(), 4u);
  EXPECT_EQ((*objects)[0].ref.kind, ObjectKind::table);
  EXPECT_TRUE((*objects)[0].expandable);
  EXPECT_EQ((*objects)[0].comment, "page hits");
  EXPECT_EQ((*objects)[1].ref.kind, ObjectKind::materialized_view);
  EXPECT_EQ((*objects)[2].ref.kind, ObjectKind::view);
  EXPECT_FALSE((*objects)[2].expandable);
  EXPECT_EQ((*objects)[3].ref.kind, ObjectKind::group);
  EXPECT_EQ((*objects)[3].ref.name, "functions");
  EXPECT_EQ((*objects)[3].row_estimate, 1u);

  script("SELECT name FROM system.functions WHERE origin = 'SQLUserDefined' ORDER BY name",
         rows_reply({"name"}, {{"plus_one"}}));
  // Expanding goes through the ref that the previous listing returned, so this also checks that a
  // group's ref is enough to list its contents.
  Result<std::vector<ObjectNode>> functions = session_->list_children((*objects)[3].ref);
  ASSERT_TRUE(functions);
  ASSERT_EQ(functions->size(), 1u);
  EXPECT_EQ((*functions)[0].ref.kind, ObjectKind::function);
  // The function query has no database filter, yet the node must still carry a database.
  EXPECT_EQ((*functions)[0].ref.database, "default");

  script("SELECT name FROM system.data_skipping_indices WHERE database = {db:String} AND table = "
         "{t:String} ORDER BY name",
         rows_reply({"name"}, {{"idx_url"}}));
  Result<std::vector<ObjectNode>> indexes = session_->list_children((*objects)[0].ref);
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ((*indexes)[0].ref.kind, ObjectKind::index);
  // The parent holds the table name, which object_definition later requires for an index.
  EXPECT_EQ((*indexes)[0].ref.parent, "hits");
  EXPECT_EQ(last().find("params")->find("t")->as_string(), "hits");

  // Neither an unknown group nor a view, which is a leaf, may cause a request; the first is an
  // error, the second an empty list.
  const std::size_t before = sent();
  ObjectRef odd{ObjectKind::group, "default", std::nullopt, "procedures", std::nullopt};
  Result<std::vector<ObjectNode>> unknown = session_->list_children(odd);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown group `procedures`.");
  Result<std::vector<ObjectNode>> leaf = session_->list_children((*objects)[2].ref);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());
  EXPECT_EQ(sent(), before);
}

TEST_F(ClickHouseCatalog, SearchEscapesLikeCharactersAndCapsItsLimit) {
  // The request below asks for 5000, but the expected text says LIMIT 1000. The fake answers by
  // exact text, so the cap is tested by the statement itself. Shorter names sort first.
  const std::string statement = fmt::format(
      "{} AND name ILIKE {{p:String}} AND database NOT IN {} ORDER BY length(name), name LIMIT 1000",
      kTableQuery, kSystemList);
  script(statement, rows_reply({"database", "name", "engine", "rows", "comment"},
                               {{"default", "a_b%x", "Log", "3", nullptr}}));
  Result<std::vector<ObjectNode>> found = session_->search_objects("a_b%", 5000);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].row_estimate, 3u);
  // The wildcards in the search text are escaped before the whole is wrapped in %. So a_b% becomes
  // a\_b\% and is sent as %a\_b\%%, matching those characters literally anywhere in a name.
  EXPECT_EQ(last().find("params")->find("p")->as_string(), "%a\\_b\\%%");
}

TEST_F(ClickHouseCatalog, StructureShowsKeysIndexesSizesAndColumnFlags) {
  script(kTableQuery + " AND database = {db:String} AND name = {t:String}",
         rows_reply({"database", "name", "engine", "rows", "comment"},
                    {{"default", "hits", "MergeTree", "42", "page hits"}}));
  // Both key flags come back as the text "1" or "0"; the primary key and sorting key entries
  // checked below follow from them, in column position order.
  script("SELECT name, type, default_kind, default_expression, comment, toString(is_in_primary_key), "
         "toString(is_in_sorting_key) FROM system.columns WHERE database = {db:String} AND table = "
         "{t:String} ORDER BY position",
         rows_reply({"name", "type", "kind", "expr", "comment", "pk", "sk"},
                    {{"day", "Date", "", "", "", "1", "1"},
                     {"order", "LowCardinality(Nullable(String))", "DEFAULT", "'x'", "the order", "0", "1"},
                     {"total", "AggregateFunction(sum, UInt64)", "", "", "", "0", "0"},
                     {"views", "Nullable(Int32)", "MATERIALIZED", "1", "", "0", "0"}}));
  script("SELECT name, type_full, expr, toString(granularity), toString(data_compressed_bytes) FROM "
         "system.data_skipping_indices WHERE database = {db:String} AND table = {t:String} ORDER BY name",
         rows_reply({"name", "type", "expr", "g", "bytes"}, {{"idx-url", "bloom_filter(0.01)", "url", "4", "512"}}));
  // Only active parts count. The null in the third column of the reply must read as zero index
  // bytes rather than an error.
  script("SELECT toString(sum(bytes_on_disk)), toString(sum(data_compressed_bytes)), "
         "toString(sum(primary_key_bytes_in_memory)) FROM system.parts WHERE active AND database = "
         "{db:String} AND table = {t:String}",
         rows_reply({"a", "b", "c"}, {{"1000", "800", nullptr}}));
  ObjectRef hits{ObjectKind::table, "default", std::nullopt, "hits", std::nullopt};
  Result<TableStructure> s = session_->describe_object(hits);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->columns.size(), 4u);
  EXPECT_TRUE(s->columns[0].primary_key);
  EXPECT_FALSE(s->columns[0].nullable);
  // Nullable is recognised inside LowCardinality too.
  EXPECT_TRUE(s->columns[1].nullable);
  // The default is kept as the server's expression text, quotes included.
  EXPECT_EQ(s->columns[1].default_value, "'x'");
  EXPECT_EQ(s->columns[1].comment, "the order");
  // An aggregate state column is read through a select expression and cannot be edited.
  EXPECT_FALSE(s->columns[2].editable);
  EXPECT_TRUE(s->columns[2].needs_select_expression);
  EXPECT_TRUE(s->columns[3].generated);
  EXPECT_FALSE(s->columns[3].editable);
  // The MATERIALIZED expression "1" is not reported as a default; the column is marked generated
  // instead. Only the DEFAULT column above has a default value.
  EXPECT_FALSE(s->columns[3].default_value);
  EXPECT_TRUE(s->columns[3].numeric);
  // One entry for the primary key, one for the sorting key and one for the skipping index, in that
  // order.
  ASSERT_EQ(s->indexes.size(), 3u);
  EXPECT_EQ(s->indexes[0].definition, "PRIMARY KEY (day)");
  EXPECT_TRUE(s->indexes[0].primary);
  EXPECT_EQ(s->indexes[1].name, "sorting key");
  // Both day and order have the sorting flag, but only day has the primary one. The name order is
  // quoted because it is a keyword; day stays bare.
  EXPECT_EQ(s->indexes[1].definition, "ORDER BY (day, `order`)");
  EXPECT_EQ(s->indexes[2].name, "idx-url");
  EXPECT_EQ(s->indexes[2].definition, "INDEX `idx-url` url TYPE bloom_filter(0.01) GRANULARITY 4");
  EXPECT_EQ(s->indexes[2].size_bytes, 512);
  ASSERT_TRUE(s->size);
  EXPECT_EQ(s->size->total_bytes, 1000);
  EXPECT_EQ(s->size->table_bytes, 800);
  EXPECT_EQ(s->size->index_bytes, 0);
  EXPECT_EQ(s->comment, "page hits");
  EXPECT_EQ(s->row_estimate, 42u);
  // The table has a primary key, but ClickHouse does not enforce its uniqueness, so it cannot
  // identify a single row.
  EXPECT_TRUE(s->row_identity.empty());
  EXPECT_TRUE(s->constraints.empty());

  ObjectRef gone{ObjectKind::table, "default", std::nullopt, "gone", std::nullopt};
  fake_.reset();
  // The same text as in the first half, since the object name travels only as a parameter. No rows
  // means the object is gone.
  script(kTableQuery + " AND database = {db:String} AND name = {t:String}",
         rows_reply({"database", "name", "engine", "rows", "comment"}, {}));
  Result<TableStructure> missing = session_->describe_object(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  // The quote-if-needed rule applies to each part of the name: default is quoted, gone is not.
  EXPECT_EQ(missing.error().message, "`default`.gone no longer exists.");
}

TEST_F(ClickHouseCatalog, DefinitionsComeFromTheServerOrAreRefusedClearly) {
  script("SELECT create_table_query FROM system.tables WHERE database = {db:String} AND name = {t:String}",
         rows_reply({"q"}, {{"  CREATE TABLE default.hits (day Date) ENGINE = MergeTree ORDER BY day;; "}}));
  ObjectRef hits{ObjectKind::table, "default", std::nullopt, "hits", std::nullopt};
  Result<std::string> ddl = session_->object_definition(hits);
  ASSERT_TRUE(ddl) << ddl.error().message;
  // Surrounding blanks and trailing semicolons are stripped before a single semicolon and newline
  // are added, so ";; " ends as ";" and a line break.
  EXPECT_EQ(*ddl, "CREATE TABLE default.hits (day Date) ENGINE = MergeTree ORDER BY day;\n");

  script("SELECT expr, type_full, toString(granularity) FROM system.data_skipping_indices WHERE "
         "database = {db:String} AND table = {t:String} AND name = {i:String}",
         rows_reply({"e", "t", "g"}, {{"url", "bloom_filter", "4"}}));
  ObjectRef index{ObjectKind::index, "analytics", std::nullopt, "idx-url", std::string("hits")};
  Result<std::string> index_ddl = session_->object_definition(index);
  ASSERT_TRUE(index_ddl) << index_ddl.error().message;
  // The server stores the parts of an index, not a statement, so the DDL is assembled from the ref
  // and the row. The hyphen forces quotes around idx-url.
  EXPECT_EQ(*index_ddl, "ALTER TABLE analytics.hits ADD INDEX `idx-url` url TYPE bloom_filter GRANULARITY 4;\n");

  const std::size_t before = sent();
  // Without a parent there is no table to alter, so the index is refused before any request. The
  // database below is refused the same way.
  index.parent.reset();
  Result<std::string> orphan = session_->object_definition(index);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "An index needs its table.");
  ObjectRef db{ObjectKind::database, "default", std::nullopt, "default", std::nullopt};
  Result<std::string> none = session_->object_definition(db);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "This object has no definition.");
  EXPECT_EQ(sent(), before);
}

TEST_F(ClickHouseCatalog, DependenciesReadTheViewSelectAndTheServerArrays) {
  // The doubled backslash sends \x1f as an escape for the server to resolve; the reply holds the
  // actual separator byte.
  script("SELECT arrayStringConcat(dependencies_database, '\\x1f'), arrayStringConcat(dependencies_table, "
         "'\\x1f'), as_select FROM system.tables WHERE database = {db:String} AND name = {t:String}",
         rows_reply({"d", "t", "s"},
                    {{"default\x1f" "other", "daily\x1f", "SELECT * FROM events JOIN other.logs USING id JOIN stray"}}));
  // The dependency arrays give only names, so the kind of a dependent such as daily is looked up
  // with this statement.
  script(kTableQuery + " AND database = {db:String} AND name = {t:String}",
         rows_reply({"database", "name", "engine", "rows", "comment"},
                    {{"default", "daily", "MaterializedView", nullptr, nullptr}}));
  // The candidates that words of the SELECT are matched against: objects outside the system
  // databases, including the view itself.
  script(fmt::format("{} AND database NOT IN {}", kTableQuery, kSystemList),
         rows_reply({"database", "name", "engine", "rows", "comment"},
                    {{"default", "events", "MergeTree", "1", nullptr},
                     {"other", "logs", "Log", "1", nullptr},
                     {"other", "stray", "Log", "1", nullptr},
                     {"default", "hits_mv", "MaterializedView", nullptr, nullptr}}));
  ObjectRef mv{ObjectKind::materialized_view, "default", std::nullopt, "hits_mv", std::nullopt};
  Result<ObjectDependencies> deps = session_->object_dependencies(mv);
  ASSERT_TRUE(deps) << deps.error().message;
  // events resolves in the view's own database and other.logs by its qualifier. The bare name
  // stray does not count, because it exists only in other.
  ASSERT_EQ(deps->uses.size(), 2u);
  EXPECT_EQ(deps->uses[0].object.name, "events");
  EXPECT_EQ(deps->uses[0].relation, "read");
  EXPECT_EQ(deps->uses[1].object.database, "other");
  EXPECT_EQ(deps->uses[1].object.kind, ObjectKind::table);
  // The two separator-joined lists pair up by position: default with daily, and other with an
  // empty name. The pair without a name is dropped.
  ASSERT_EQ(deps->used_by.size(), 1u);
  EXPECT_EQ(deps->used_by[0].object.name, "daily");
  EXPECT_EQ(deps->used_by[0].object.kind, ObjectKind::materialized_view);
  EXPECT_EQ(deps->used_by[0].relation, "view");

  const std::size_t before = sent();
  ObjectRef index{ObjectKind::index, "default", std::nullopt, "i", std::string("t")};
  Result<ObjectDependencies> none = session_->object_dependencies(index);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->uses.empty());
  EXPECT_EQ(sent(), before);
}

TEST_F(ClickHouseCatalog, TheSchemaModelGroupsColumnsByTable) {
  // Ordering by table keeps the columns of one table in adjacent rows, which become one table
  // entry. The row limit covers columns, not tables.
  script("SELECT c.table, t.engine, c.name, c.type, toString(c.is_in_primary_key) FROM system.columns c "
         "JOIN system.tables t ON t.database = c.database AND t.name = c.table WHERE c.database = "
         "{db:String} AND t.name NOT LIKE '.inner%' ORDER BY c.table, c.position LIMIT 40000",
         rows_reply({"t", "e", "n", "ty", "pk"},
                    {{"a", "MergeTree", "id", "UInt64", "1"},
                     {"a", "MergeTree", "note", "Nullable(String)", "0"},
                     {"b", "View", "x", "LowCardinality(Nullable(String))", "false"}}));
  // With no database given, the model falls back to the session's current one, as the parameter
  // check at the end confirms.
  Result<SchemaModel> model = session_->schema_model(std::nullopt, std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  ASSERT_EQ(model->tables.size(), 2u);
  EXPECT_EQ(model->tables[0].columns.size(), 2u);
  EXPECT_TRUE(model->tables[0].columns[0].primary_key);
  EXPECT_TRUE(model->tables[0].columns[1].nullable);
  EXPECT_EQ(model->tables[1].object.kind, ObjectKind::view);
  // The schema model is expected to report false for LowCardinality(Nullable(String)), while
  // describe_object reports true for the same type.
  EXPECT_FALSE(model->tables[1].columns[0].nullable);
  EXPECT_FALSE(model->truncated);
  EXPECT_EQ(last().find("params")->find("db")->as_string(), "default");
}

TEST_F(ClickHouseCatalog, TheMonitorListsQueriesAndKillsByTheirNumber) {
  const std::string long_query(5000, 'q');
  // The numeric pid is derived from the text query id by this hash expression, and the kill lookup
  // repeats it, so the two must stay identical. Comparing with queryID() leaves the monitor's own
  // query out of the list.
  script("SELECT toString(cityHash64(query_id) % 9007199254740991), user, current_database, "
         "toString(address), toString(round(elapsed * 1000)), query, toString(is_cancelled) FROM "
         "system.processes WHERE query_id <> queryID() ORDER BY elapsed DESC LIMIT 500",
         rows_reply({"pid", "u", "d", "a", "e", "q", "c"},
                    {{"77", "alice", "default", "::1", "5000", long_query, "1"},
                     {"78", "bob", "", "::1", "1000", "SELECT 1", "0"}}));
  script("SELECT toString((SELECT sum(value) FROM system.metrics WHERE metric IN ('TCPConnection', "
         "'HTTPConnection', 'MySQLConnection', 'PostgreSQLConnection'))), toString((SELECT value FROM "
         "system.server_settings WHERE name = 'max_connections'))",
         rows_reply({"u", "m"}, {{"3", "4096"}}));
  Result<MonitorSnapshot> snap = session_->snapshot(1);
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_EQ(snap->processes.size(), 2u);
  EXPECT_EQ(snap->processes[0].pid, 77);
  EXPECT_EQ(snap->processes[0].state, "cancelling");
  // Query text is cut after 4000 characters and an ellipsis is added to show it.
  EXPECT_EQ(snap->processes[0].query, std::string(4000, 'q') + "…");
  EXPECT_EQ(snap->processes[1].state, "running");
  EXPECT_FALSE(snap->processes[1].database);
  // A query that is being cancelled still counts as active.
  EXPECT_EQ(snap->active_queries, 2);
  // 1000 ms reaches a 1 s threshold.
  EXPECT_EQ(snap->long_running, 2);
  ASSERT_TRUE(snap->connections);
  EXPECT_EQ(snap->connections->max, 4096);
  EXPECT_EQ(snap->unavailable, std::vector<std::string>{"ClickHouse takes no row locks; there is no lock view."});

  script("SELECT query_id FROM system.processes WHERE cityHash64(query_id) % 9007199254740991 = {pid:UInt64}",
         rows_reply({"id"}, {}));
  Result<bool> finished = session_->kill_process(-5, true);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, ErrorKind::not_found);
  EXPECT_EQ(finished.error().message, "The query has already finished.");
  // The last request is still the lookup: with no matching query id, no KILL is sent.
  EXPECT_EQ(last().find("params")->find("pid")->as_string(), "-5");
  script("SELECT query_id FROM system.processes WHERE cityHash64(query_id) % 9007199254740991 = {pid:UInt64}",
         rows_reply({"id"}, {{"q-77"}}));
  // Killing takes two requests: one turns the number back into a query id, the next names that id.
  ASSERT_TRUE(session_->kill_process(77, false));
  const json::Value kill = last();
  EXPECT_EQ(kill.find("body")->as_string(), "KILL QUERY WHERE query_id = {id:String} ASYNC");
  EXPECT_EQ(kill.find("params")->find("id")->as_string(), "q-77");
  // Unlike the catalog statements, the kill request must not carry the readonly setting.
  EXPECT_EQ(kill.find("settings")->find("readonly"), nullptr);
}

}  // namespace
}  // namespace cv::clickhouse
