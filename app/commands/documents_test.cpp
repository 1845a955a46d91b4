// The document commands through the command table, against a MongoDB
// session on the fake server: pages, counts, the statement, and writes under
// the production guard.
#include "app/commands/documents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <span>

#include "app/commands/command_test_util.hpp"
#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "engines/mongodb/mongo_test_env.hpp"
#include "tests/fakes/es_fake.hpp"

namespace cv::app {
namespace {

using testing::ConnectorFixture;

// Each test gets its own fake server, connector and session: SetUp saves a production connection
// named Orders through the command table and connects to it. The tests then send commands as JSON
// text, which args and write_args wrap around the session id.
struct MongoCommands : ::testing::Test {
  void SetUp() override {
    // Two fields of the draft matter later: the production environment makes writes ask for
    // confirmation, and the name is what a delete wants typed.
    ConnectionDraft d;
    d.name = "Orders";
    d.environment = Environment::production;
    d.config.engine = EngineKind::mongodb;
    d.config.host = "127.0.0.1";
    d.config.port = fake.port();
    d.config.database = "shop";
    d.config.ssl_mode = SslMode::disable;
    json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
    // A failed ASSERT in SetUp ends it and googletest skips the test body, so no test runs without
    // a session.
    ASSERT_TRUE(saved.is_object());
    json::Value opened = f.ok("connect", R"({"connectionId":")" + saved.find("id")->as_string() + R"("})");
    ASSERT_TRUE(opened.is_object());
    session = opened.find("session_id")->as_string();
    ASSERT_TRUE(opened.find("documents")->is_object());
    EXPECT_EQ(opened.find("documents")->find("language")->as_string(), "MQL");
  }

  // `rest` is pasted as raw JSON members without the outer braces: `"a":1` becomes
  // {"sessionId":"...","a":1}. It must not be empty, or a trailing comma would break the object.
  std::string args(std::string rest) { return R"({"sessionId":")" + session + R"(",)" + rest + "}"; }
  // Both parts are raw JSON values. The default null is an unconfirmed write, which on this
  // connection gets a question back instead of a result.
  std::string write_args(std::string change, std::string confirmation = "null") {
    return args(std::string(R"("object":)") + kOrders + R"(,"change":)" + change + R"(,"confirmation":)" + confirmation);
  }

  // JSON text, not a parsed reference. Users wrap one side of a concatenation in std::string,
  // since two character pointers cannot be added.
  static constexpr const char* kOrders =
      R"({"kind":"table","database":"shop","schema":null,"name":"orders"})";
  // A replica set: grid edits run in a transaction of their own.
  mongodb::testing::FakeMongo fake{R"({"replica_set": "rs0"})"};
  // Declared after `fake`, so destroyed before it: the connector goes down while the server it
  // talks to still exists.
  ConnectorFixture f;
  std::string session;
};

// One document goes through insert, find, count, statement and validation, so each later step
// relies on the confirmed insert.
TEST_F(MongoCommands, InsertFindCountAndStatement) {
  // An insert on production asks first, then writes.
  json::Value asked = f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 1, status: 'paid' }"})"));
  // The question must leave nothing written: the confirmed call below inserts the same _id 1 and
  // would collide with it otherwise.
  EXPECT_EQ(asked.find("status")->as_string(), "needs_confirmation");
  EXPECT_EQ(asked.find("request")->find("title")->as_string(), "Write to production?");
  json::Value done = f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 1, status: 'paid' }"})",
                                                       R"({"acknowledged":true})"));
  EXPECT_EQ(done.find("status")->as_string(), "done");
  // An insert answers with the new document's key as text, here "1" for _id: 1.
  EXPECT_EQ(done.find("value")->as_string(), "1");

  // Shared by documents_find and documents_statement, so the statement shown is that of the page
  // just read. A null cursor asks for the first page; empty projection and sort mean none.
  const std::string request = std::string(R"("request":{"object":)") + kOrders +
                              R"(,"filter":"{ status: 'paid' }","projection":"","sort":"","cursor":null,"limit":20})";
  json::Value page = f.ok("documents_find", args(request));
  ASSERT_EQ(page.find("documents")->as_array().size(), 1u);
  EXPECT_EQ(page.find("documents")->as_array()[0].find("label")->as_string(), "_id: 1");
  // One match under a limit of 20 leaves no further page, so there is no cursor to go on from.
  EXPECT_TRUE(page.find("next")->is_null());
  json::Value count = f.ok("documents_count", args(std::string(R"("object":)") + kOrders + R"(,"filter":"")"));
  EXPECT_EQ(json::to_json(count), R"({"count":1,"exact":true})");
  json::Value statement = f.ok("documents_statement", args(request));
  // The empty projection and sort leave no trace in the statement, and neither does the page
  // limit.
  EXPECT_EQ(statement.as_string(), "db.getCollection('orders').find({ status: 'paid' })");
  // A collection without validation rules answers JSON null, not an empty object.
  json::Value rules = f.ok("documents_validation", args(std::string(R"("object":)") + kOrders));
  EXPECT_TRUE(rules.is_null());
}

// The connection is "Orders" and the collection "orders". The two differ only in case, which lets
// the test tell which name is asked for and how strictly it is compared.
TEST_F(MongoCommands, DeleteOnProductionNeedsTheTypedName) {
  f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 7 }"})", R"({"acknowledged":true})"));
  const std::string del = R"({"op":"delete","key":"7","label":"_id: 7"})";
  json::Value asked = f.ok("documents_write", write_args(del));
  ASSERT_EQ(asked.find("status")->as_string(), "needs_confirmation");
  // Refers into `asked`, which therefore has to outlive it.
  const json::Value& req = *asked.find("request");
  EXPECT_EQ(req.find("title")->as_string(), "Run a destructive statement?");
  EXPECT_EQ(req.find("reasons")->as_array()[0].as_string(), "Deletes the document _id: 7 from orders.");
  // The name to type is the connection's, not the collection's.
  EXPECT_EQ(req.find("require_typed_name")->as_string(), "Orders");
  // Acknowledging alone is not enough, and the collection's name fails on its lower-case "o".
  // `call` is used in place of `ok` because the refusal itself is under test.
  CommandOutcome wrong = f.call("documents_write", write_args(del, R"({"acknowledged":true,"typed_name":"orders"})"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.json.find("Type Orders exactly to confirm."), std::string::npos) << wrong.json;
  // Spaces around the typed name are ignored, while its case is not.
  json::Value done = f.ok("documents_write", write_args(del, R"({"acknowledged":true,"typed_name":" Orders "})"));
  // A delete has no key to report, so the value is an empty text where an insert gives the key.
  EXPECT_EQ(json::to_json(done), R"({"status":"done","value":""})");
  // Gone now: a second delete finds nothing.
  CommandOutcome again = f.call("documents_write", write_args(del, R"({"acknowledged":true,"typed_name":"Orders"})"));
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.json.find("The document changed or was deleted. Reload."), std::string::npos) << again.json;
}

// The session id is unknown on purpose: getting the size message, and not one about the session,
// shows that the length is checked first.
TEST_F(MongoCommands, OversizedDocumentsAreRefusedBeforeTheSession) {
  // One byte over the limit: 16 * 1024 * 1024 + 1 = 16777217. The run of x is no document either,
  // so the size is also judged before the syntax.
  const std::string big(16u * 1024u * 1024u + 1u, 'x');
  // The arguments are spelled out because write_args would put in the fixture's real session id.
  CommandOutcome refused = f.call(
      "documents_write",
      std::string(R"({"sessionId":"no-such-session","object":)") + kOrders +
          R"(,"change":{"op":"insert","text":")" + big + R"("},"confirmation":null})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Documents larger than 16 MB cannot be saved from the editor."), std::string::npos);
}


// import_data into a collection: the check pass by the sampled field types,
// then batches of 500 documents; a batch the server refuses after earlier
// ones were written stops the import with what stays written.
TEST_F(MongoCommands, CsvFilesImportIntoCollectionsInBatches) {
  // The seed gives the check pass a type for qty. It has no note field, and its _id 0 stays clear
  // of the ids 1 to 1200 in the file.
  f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 0, qty: 5, status: 'seed' }"})",
                                     R"({"acknowledged":true})"));
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/cv-mongo-import-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string at = std::string(dir) + "/orders.csv";
  {
    // The inner scope closes the stream, so the whole file is on disk before an import reads it.
    std::ofstream out(at);
    out << "_id,qty,note\n";
    // 1201 data rows in all: ids 1 to 1200, with a bad qty in row 7, then a last row that repeats
    // _id 1.
    for (int i = 1; i <= 1200; ++i) out << i << "," << (i == 7 ? "many" : std::to_string(i)) << ",n" << i << "\n";
    out << "1,1,duplicate id in the third batch\n";
  }
  // `field` is the zero-based position in the CSV row, so 0, 1 and 2 follow the header's order.
  const std::string mapping =
      R"([{"column":"_id","field":0,"key":null},{"column":"qty","field":1,"key":null},{"column":"note","field":2,"key":null}])";
  // Options and confirmation are raw JSON, "null" for none. The path goes in unescaped, which
  // works because a name under /tmp made by mkdtemp has no quotes or backslashes.
  auto import_args = [&](std::string_view options, std::string_view confirmation) {
    return args(std::string(R"("object":)") + kOrders + R"(,"source":{"type":"csv","path":")" + at +
                R"(","options":{}},"mapping":)" + mapping + R"(,"options":)" + std::string(options) +
                R"(,"jobId":"mimp","confirmation":)" + std::string(confirmation));
  };
  json::Value asked = f.ok("import_data", import_args("null", "null"));
  EXPECT_EQ(asked.find("status")->as_string(), "needs_confirmation");

  // qty is Int32 in the sample: "many" fails the check and nothing is written.
  json::Value refused = f.ok("import_data", import_args("null", R"({"acknowledged":true})"));
  const json::Value& first = *refused.find("value");
  // Rows are counted from 1 without the header: the row with id 7 is row 7, though it is the
  // eighth line of the file.
  EXPECT_EQ(json::to_json(*first.find("errors")), R"([{"row":7,"column":"qty","message":"qty `many` is not a whole number"}])");
  EXPECT_EQ(first.find("rows")->as_int(), 0);

  // Dropping row 7 leaves 1200 rows, sent as 500, 500 and 200. The repeated _id 1 is the last row
  // of the third batch, so two batches are in before the server refuses.
  json::Value done = f.ok("import_data", import_args(R"({"skip_invalid":true})", R"({"acknowledged":true})"));
  const json::Value& result = *done.find("value");
  EXPECT_EQ(result.find("rows")->as_int(), 1000);  // two batches of 500; the third holds the duplicate _id
  EXPECT_EQ(result.find("skipped")->as_int(), 1);
  // A stopped import is still a successful command: the refusal is told in `stopped` and
  // `message`, next to the counts.
  EXPECT_TRUE(result.find("stopped")->as_bool());
  EXPECT_NE(result.find("message")->as_string().find("1000 documents were written before this."), std::string::npos)
      << json::to_json(result);
  // Row 8 belongs to the first batch, so it must still be there after the stop.
  json::Value count = f.ok("documents_count", args(std::string(R"("object":)") + kOrders + R"(,"filter":"{ qty: 8 }")"));
  EXPECT_EQ(json::to_json(count), R"({"count":1,"exact":true})");  // imported as a number, not a text
  std::filesystem::remove_all(dir);
}

// export_data of a collection: the table source goes through the
// collection's find statement, the documents source through the view's
// request; a document that brings a field the first batch lacked stops the
// export and leaves no file.
TEST_F(MongoCommands, CollectionsExportThroughTheirFindStatement) {
  f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 1, status: 'paid', total: 5 }"})",
                                     R"({"acknowledged":true})"));
  // This document has no total, which tests how a missing field is written to a CSV column that
  // another document brought in.
  f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 2, status: 'open' }"})",
                                     R"({"acknowledged":true})"));
  char dir[] = "/tmp/cv-mongo-export-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // `source` is a raw JSON object; the file lands in the test's own directory under `name`.
  auto export_args = [&](const std::string& source, const std::string& name) {
    return args(R"("source":)" + source + R"(,"format":"csv","options":null,"path":")" + std::string(dir) + "/" +
                name + R"(","jobId":"mexp")");
  };
  // Reads the whole file. One that is missing gives an empty string, so the comparison fails
  // instead of passing unnoticed.
  auto read = [&](const std::string& name) {
    std::ifstream in(std::string(dir) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  json::Value table = f.ok("export_data", export_args(std::string(R"({"type":"table","object":)") + kOrders +
                                                          R"(,"sort":[]})", "all.csv"));
  EXPECT_EQ(table.find("rows")->as_int(), 2) << json::to_json(table);
  // The missing total becomes an empty cell, seen as the trailing comma in "2,open,".
  EXPECT_EQ(read("all.csv"), "_id,status,total\n1,paid,5\n2,open,\n");

  // The filter keeps document 1 and the projection drops total. The _id column stays, since
  // MongoDB returns _id unless a projection excludes it.
  const std::string request = std::string(R"({"type":"documents","request":{"object":)") + kOrders +
                              R"(,"filter":"{ status: 'paid' }","projection":"{ status: 1 }","sort":"","cursor":null,"limit":20}})";
  json::Value found = f.ok("export_data", export_args(request, "paid.csv"));
  EXPECT_EQ(found.find("rows")->as_int(), 1);
  EXPECT_EQ(read("paid.csv"), "_id,status\n1,paid\n");
  std::filesystem::remove_all(dir);
}

// The table grid on a collection: pages and counts as shell statements, and
// edits saved in one transaction under the production question.
TEST_F(MongoCommands, TheGridPagesAndEditsACollection) {
  // Gives _id 1 to 3 with qty 10, 20 and 30. The steps below build on one another: the last batch
  // needs document 3 to have been deleted by the one before.
  for (int i = 1; i <= 3; ++i) {
    f.ok("documents_write", write_args("{\"op\":\"insert\",\"text\":\"{ _id: " + std::to_string(i) +
                                           ", qty: " + std::to_string(i * 10) + ", note: 'n" + std::to_string(i) + "' }\"}",
                                       R"({"acknowledged":true})"));
  }
  // Sorted by qty downwards, a limit of 2 takes documents 3 and 2 and leaves document 1, hence
  // has_more.
  json::Value page = f.ok("table_page", args(std::string(R"("request":{"object":)") + kOrders +
                                             R"(,"sort":[{"column":"qty","descending":true}],"offset":0,"limit":2})"));
  const auto& rows = page.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 2u) << json::to_json(page);
  // Numbers travel as text next to their kind, and the cells follow the order _id, qty, note.
  EXPECT_EQ(json::to_json(rows[0]), R"([{"kind":"number","value":"3"},{"kind":"number","value":"30"},{"kind":"text","value":"n3"}])");
  EXPECT_TRUE(page.find("has_more")->as_bool());
  json::Value count = f.ok("row_count", args(std::string(R"("object":)") + kOrders + R"(,"rows":{})"));
  EXPECT_NE(json::to_json(count).find("3"), std::string::npos) << json::to_json(count);

  // Kept without a confirmation member, so the question and the confirmed call carry the very same
  // batch.
  const std::string edits = std::string(R"("object":)") + kOrders +
                            R"(,"changes":[{"op":"update","key":[{"column":"_id","value":"2"}],"values":[{"column":"qty","value":"25"}]},)"
                            R"({"op":"delete","key":[{"column":"_id","value":"3"}]}],"fullRow":false)";
  json::Value asked = f.ok("apply_changes", args(edits + R"(,"confirmation":null)"));
  EXPECT_EQ(asked.find("status")->as_string(), "needs_confirmation");
  json::Value done = f.ok("apply_changes", args(edits + R"(,"confirmation":{"acknowledged":true})"));
  EXPECT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  // The edit sent "25" as text; the numeric filter finds it, so it was stored as a number.
  json::Value left = f.ok("documents_count", args(std::string(R"("object":)") + kOrders + R"(,"filter":"{ qty: 25 }")"));
  EXPECT_EQ(json::to_json(left), R"({"count":1,"exact":true})");

  // A key that matches nothing saves nothing of the batch.
  const std::string stale = std::string(R"("object":)") + kOrders +
                            R"(,"changes":[{"op":"update","key":[{"column":"_id","value":"1"}],"values":[{"column":"qty","value":"11"}]},)"
                            R"({"op":"delete","key":[{"column":"_id","value":"3"}]}],"fullRow":false,"confirmation":{"acknowledged":true})";
  // The first change is valid, as document 1 exists; the second aims at document 3, already
  // deleted. Its failure has to undo the first change too.
  CommandOutcome refused = f.call("apply_changes", args(stale));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Expected to change 1 row(s) but 0 matched."), std::string::npos) << refused.json;
  // Document 1 still has qty 10, not 11, so the update was rolled back with its batch.
  json::Value unchanged = f.ok("documents_count", args(std::string(R"("object":)") + kOrders + R"(,"filter":"{ qty: 10 }")"));
  EXPECT_EQ(json::to_json(unchanged), R"({"count":1,"exact":true})");
}

// A session of a saved connection to `config`; empty when it did not open.
std::string connect_to(ConnectorFixture& f, const ConnConfig& config) {
  ConnectionDraft d;
  d.name = "Search";
  d.config = config;
  json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
  // Failure is told by an empty string because the ASSERT macros work only in functions returning
  // void. Callers assert on the result.
  if (!saved.is_object()) return "";
  json::Value opened = f.ok("connect", R"({"connectionId":")" + saved.find("id")->as_string() + R"("})");
  if (!opened.is_object()) return "";
  return opened.find("session_id")->as_string();
}

// cancel_query knows the document browser's reads (the page's find, the
// count it asks when an index opens) as running, answers true and ends each
// at once on a cluster that answers nothing.
TEST(EsDocumentCommands, ACancelEndsEachReadAtOnce) {
  using namespace std::chrono_literals;
  cv::testing::EsFake fake;
  ConnectorFixture f;
  const std::string session = connect_to(f, fake.config());
  ASSERT_FALSE(session.empty());
  const std::string object = R"({"kind":"table","database":"test-cluster","schema":null,"name":"orders"})";
  // The find leaves out filter, projection, sort and cursor, so these members are optional in a
  // request.
  const std::pair<const char*, std::string> reads[] = {
      {"documents_find", R"({"sessionId":")" + session + R"(","request":{"object":)" + object + R"(,"limit":10}})"},
      {"documents_count", R"({"sessionId":")" + session + R"(","object":)" + object + R"(,"filter":""})"},
  };
  for (const auto& [command, arguments] : reads) {
    SCOPED_TRACE(command);
    // Set anew in each round, because the round before released it.
    fake.set(R"({"hold": "/"})");
    // The read blocks, so it runs on its own thread while this one cancels. The end time is taken
    // there, right after the call returns, which keeps this thread's waiting out of the measure.
    auto running = std::async(std::launch::async, [&, command = command, arguments = arguments] {
      CommandOutcome outcome = f.call(command, arguments);
      return std::pair{std::move(outcome), std::chrono::steady_clock::now()};
    });
    // The half second lets the read get under way before the cancel. A result within it means the
    // hold did not work, and the round is given up.
    if (running.wait_for(500ms) != std::future_status::timeout) {
      fake.set(R"({"hold": null})");
      ADD_FAILURE() << "a held cluster answered: " << running.get().first.json;
      continue;
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(f.call("cancel_query", R"({"sessionId":")" + session + R"("})").json, "true")
        << "the read was not known as running";
    // Noted before the hold is lifted, so a read that ends only because the cluster answers again
    // does not count as cancelled.
    const bool ended = running.wait_for(3s) == std::future_status::ready;
    // Must come before the assertion: a failed ASSERT returns and destroys the future, whose
    // destructor waits for the thread, and a read still held could keep it waiting.
    fake.set(R"({"hold": null})");
    ASSERT_TRUE(ended) << "the cancel did not end the read";
    auto [outcome, ended_at] = running.get();
    EXPECT_FALSE(outcome.ok) << outcome.json;
    // A cancel has its own error kind, distinct from the "timeout" of the next test.
    EXPECT_NE(outcome.json.find(R"("kind":"cancelled")"), std::string::npos) << outcome.json;
    EXPECT_LT(ended_at - cancelled_at, 1s);
  }
}

// The document browser's reads wait as long as a statement may, whatever
// the connect time-out: an index whose every read takes 5 s opens under a
// 10 s statement time-out (and under none), while the program's own bound
// of a silent cluster is the connect time-out and 3 s; under 2 s each read
// ends at 2 s in the time-out's own words.
TEST(EsDocumentCommands, ReadsFollowTheStatementTimeOut) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  cv::testing::EsFake fake;
  ConnectorFixture f;
  ConnConfig config = fake.config();
  // Makes the program's own bound 1 + 3 = 4 s, shorter than the 5 s reply. A read that succeeds
  // after 5 s thus shows that the statement time-out governs.
  config.connect_timeout_secs = 1;
  const std::string session = connect_to(f, config);
  ASSERT_FALSE(session.empty());
  const std::string object = R"({"kind":"table","database":"test-cluster","schema":null,"name":"orders"})";
  // The order matters: the last loop takes the first two entries and leaves out table_structure.
  const std::pair<const char*, std::string> reads[] = {
      {"documents_find", R"({"sessionId":")" + session + R"(","request":{"object":)" + object + R"(,"limit":10}})"},
      {"documents_count", R"({"sessionId":")" + session + R"(","object":)" + object + R"(,"filter":""})"},
      {"table_structure", R"({"sessionId":")" + session + R"(","object":)" + object + "}"},
  };
  // Set only after the session is open, so connecting is not slowed.
  fake.set(R"({"slow": "/orders", "slow_secs": 5})");
  struct Case {
    std::uint32_t timeout_secs;
    bool answers;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  // Under 10 s a read needs about 5 s, and the 9 s ceiling leaves no room for two slow replies in
  // a row. Under 2 s the 3.5 s ceiling stays below the 4 s bound, so that bound cannot pass for
  // the time-out. The lower limits allow 200 ms of slack.
  const Case cases[] = {
      {10, true, 4800ms, 9000ms},
      {2, false, 1800ms, 3500ms},
  };
  for (const Case& c : cases) {
    // Saved while the session is open: the new time-out applies to its next read without
    // reconnecting.
    ASSERT_TRUE(f.call("save_settings", R"({"settings":{"timeout_secs":)" + std::to_string(c.timeout_secs) + "}}").ok);
    for (const auto& [command, arguments] : reads) {
      SCOPED_TRACE(::testing::Message() << command << " under " << c.timeout_secs << " s");
      const auto start = Clock::now();
      CommandOutcome outcome = f.call(command, arguments);
      const auto took = Clock::now() - start;
      EXPECT_EQ(outcome.ok, c.answers) << outcome.json;
      EXPECT_GE(took, c.at_least);
      EXPECT_LE(took, c.at_most);
      if (!c.answers) {
        EXPECT_NE(outcome.json.find(R"("kind":"timeout")"), std::string::npos) << outcome.json;
        // The words name the 2 s of the only failing case; another failing case would need its own
        // number here.
        EXPECT_NE(outcome.json.find("ran longer than 2 s"), std::string::npos) << outcome.json;
        EXPECT_NE(outcome.json.find("raise the statement timeout in Settings"), std::string::npos) << outcome.json;
      }
    }
  }
  // No time-out: the page and the count wait for the slow reply (a cancel
  // would end them, as above).
  ASSERT_TRUE(f.call("save_settings", R"({"settings":{"timeout_secs":0}})").ok);
  for (const auto& [command, arguments] : std::span(reads).first(2)) {
    SCOPED_TRACE(command);
    CommandOutcome outcome = f.call(command, arguments);
    EXPECT_TRUE(outcome.ok) << outcome.json;
  }
  fake.set(R"({"slow": null})");
}

}  // namespace
}  // namespace cv::app
