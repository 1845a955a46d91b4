// The key commands over a real Redis session, when the test server runs
// (CV_REDIS_PORT), and their refusals without one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "app/commands/query_test_util.hpp"
#include "app/commands/query_dispatch_test_util.hpp"
#include "app/state/live_session.hpp"
#include "core/testing/service_test_env.hpp"
#include "engines/redis/redis_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// Database 15 of the shared server; each test case uses keys of its own
// prefix (the cases run in parallel processes).
constexpr const char* kDatabase = "15";

// Runs the key commands through the command table against live Redis and checks replies, stored
// keys, transaction state and history. The first group shares one server and keeps its cases apart
// by a key prefix, which the cleanup also uses. A single case then covers the refusals that need
// no Redis. The last group starts a server of its own per case and pauses it, to see how cancels,
// time-outs and unanswered writes are reported; there the server must be resumed before a command
// that is expected to succeed.
class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CV_REDIS_PORT")) CV_SKIP_OR_FAIL("no Redis test server (run through scripts/services.sh)");
    // The colon ends the name, so the pattern "Scan:*" of a case called Scan cannot match the keys
    // of one called ScanMore.
    prefix = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":";
  }
  void TearDown() override {
    // Empty when the case was skipped before it opened a session, or when it emptied the field
    // itself.
    if (session.empty()) return;
    // Whatever the case left behind, through the console itself.
    for (int round = 0; round < 100; ++round) {
      // Starts a new scan each round instead of following the cursor, since the deletes change
      // what is there to find. The loop ends at the first page without keys, and after 100 rounds
      // at the latest, so keys that cannot be deleted do not hang the run.
      json::Value page = scan(prefix + "*", "null", 1000);
      // The answer carries the typed name as well, because a case may have opened its connection
      // as production, where a delete requires it. The outcome is ignored: the next scan shows
      // what is left.
      for (const json::Value& key : page.find("keys")->as_array()) {
        (void)db.commands.call("keys_write", write_args(key.find("key")->find("text")->as_string(),
                                                         R"({"op":"delete"})", R"({"acknowledged":true,"typed_name":"Keys"})"));
      }
      if (page.find("keys")->as_array().empty()) break;
    }
  }

  // Saves a new connection and opens a session on it. The name "Keys" matters beyond display: it
  // is what a production delete wants typed and what the read-only refusal quotes. The session id
  // is also kept in the fixture, where the other helpers take it from.
  std::string open(Environment environment, bool read_only = false) {
    ConnectionDraft draft;
    draft.name = "Keys";
    draft.environment = environment;
    draft.config.engine = EngineKind::redis;
    draft.config.host = "127.0.0.1";
    // SetUp has already checked that the variable is set, so getenv gives no null here.
    draft.config.port = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_PORT")));
    draft.config.database = kDatabase;
    draft.config.ssl_mode = SslMode::disable;
    draft.config.read_only = read_only;
    auto saved = db.commands.fixture.state->store()->insert_connection(draft, false, {});
    EXPECT_TRUE(saved) << saved.error().message;
    session = db.open(saved->id);
    return session;
  }

  // The key is quoted and escaped here, while `edit` and `confirmation` are spliced in as they are
  // and must be JSON already. The default "null" means that the user has not answered yet.
  std::string write_args(const std::string& key, const std::string& edit, const std::string& confirmation = "null",
                         bool create = false) {
    return R"({"sessionId":")" + session + R"(","write":{"key":{"database":15,"key":{"text":)" +
           SqliteCommands::quoted(key) + R"(}},"edit":)" + edit + R"(,"create":)" + (create ? "true" : "false") +
           R"(},"confirmation":)" + confirmation + "}";
  }
  // Sends no confirmation, so this suits connections that do not ask about the edit; elsewhere the
  // value returned is the question and nothing has been written.
  json::Value write(const std::string& key, const std::string& edit, bool create = false) {
    return db.ok("keys_write", write_args(key, edit, "null", create));
  }
  // `cursor` is raw JSON: the word null for the first page, or a string that the caller has
  // already quoted.
  json::Value scan(const std::string& pattern, const std::string& cursor, int count = 500) {
    return db.ok("keys_scan", R"({"sessionId":")" + session + R"(","request":{"database":15,"pattern":)" +
                                  SqliteCommands::quoted(pattern) + R"(,"cursor":)" + cursor +
                                  R"(,"count":)" + std::to_string(count) + "}}");
  }
  // Every key of the pattern, page by page until the cursor is null.
  std::vector<std::string> scan_all(const std::string& pattern) {
    std::vector<std::string> out;
    std::string cursor = "null";
    // The bound keeps a cursor that never becomes null from looping forever; a page without keys
    // does not end the walk, since SCAN may return one midway.
    for (int round = 0; round < 1000; ++round) {
      json::Value page = scan(pattern, cursor, 50);
      for (const json::Value& key : page.find("keys")->as_array()) out.push_back(json::to_json(key));
      if (page.find("cursor")->is_null()) break;
      // Quoted again because scan() inserts the cursor unescaped.
      cursor = SqliteCommands::quoted(page.find("cursor")->as_string());
    }
    // SCAN promises no order, so the sort is what lets the cases compare keys by position.
    std::sort(out.begin(), out.end());
    return out;
  }
  CommandOutcome console(const std::string& line, const std::string& confirmation = "null") {
    return db.commands.call("keys_console", R"({"sessionId":")" + session + R"(","line":)" +
                                                SqliteCommands::quoted(line) + R"(,"confirmation":)" +
                                                confirmation + "}");
  }
  // `ok` says only that the command ran. A Redis error reply and a request for confirmation pass
  // as well, so the caller has to look at the value.
  json::Value console_ok(const std::string& line) {
    CommandOutcome outcome = console(line);
    EXPECT_TRUE(outcome.ok) << line << ": " << outcome.json;
    return json::parse(outcome.json).value_or(json::Value());
  }
  // Reads the live session directly rather than through a command. The lookup is dereferenced
  // unchecked, so the session must be open.
  TxState tx_state() { return (*db.commands.fixture.state->get_session(session))->get_tx_state(); }

  SqliteCommands db;
  std::string session;
  std::string prefix;
};

// Falls back to the whole reply when it has no message, so that a failed comparison shows what
// came instead.
std::string message_of(const CommandOutcome& outcome) {
  auto parsed = json::parse(outcome.json);
  if (!parsed || !parsed->is_object() || parsed->find("message") == nullptr) return outcome.json;
  return parsed->find("message")->as_string();
}

TEST_F(KeyCommands, ScanOpenAndEditKeysWithTheirRepliesWritten) {
  open(Environment::local);
  EXPECT_EQ(json::to_json(write(prefix + "h", R"({"op":"hash_set","field":{"text":"f"},"value":{"text":"v"}})")),
            R"({"status":"done","value":null})");
  // The two backslashes are JSON for one, so the text sent is \xff! with `binary` set. Reading the
  // key further down must give the same pair back, while the plain texts return with `binary`
  // false.
  write(prefix + "s", R"({"op":"set_string","value":{"text":"\\xff!","binary":true}})", true);
  write(prefix + "s", R"({"op":"expire","ttl_ms":600000})");

  const std::vector<std::string> keys = scan_all(prefix + "*");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], R"({"key":{"text":")" + prefix + R"(h","binary":false},"key_type":"hash","type_name":"hash","ttl_ms":null})");
  // The comparison stops before the number because the remaining time has been running down from
  // 600000 since the expire. The key "h" was given no expiry, hence its null above.
  EXPECT_TRUE(keys[1].starts_with(R"({"key":{"text":")" + prefix + R"(s","binary":false},"key_type":"string","type_name":"string","ttl_ms":)"))
      << keys[1];

  json::Value page = db.ok("keys_value", R"({"sessionId":")" + session +
                                             R"(","request":{"key":{"database":15,"key":{"text":")" + prefix +
                                             R"(h"}},"count":10}})");
  const json::Value* details = page.find("details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(json::to_json(*details->find("ttl_ms")), "null");
  EXPECT_EQ(json::to_json(*details->find("length")), "1");
  EXPECT_EQ(json::to_json(*page.find("value")),
            R"({"type":"hash","entries":[{"field":{"text":"f","binary":false},"value":{"text":"v","binary":false}}]})");
  // The hash's one entry fits into the requested 10, so there is no further page.
  EXPECT_TRUE(page.find("next")->is_null());

  json::Value binary = db.ok("keys_value", R"({"sessionId":")" + session +
                                               R"(","request":{"key":{"database":15,"key":{"text":")" + prefix +
                                               R"(s"}},"count":0}})");
  // The string comes back complete and marked as not truncated although the request asked for a
  // count of 0.
  EXPECT_EQ(json::to_json(*binary.find("value")),
            R"({"type":"string","value":{"text":"\\xff!","binary":true},"truncated":false})");

  // keys_count answers a bare number.
  CommandOutcome count = db.commands.call("keys_count", R"({"sessionId":")" + session + R"(","database":15})");
  ASSERT_TRUE(count.ok) << count.json;
  // A lower bound only: the count covers the whole database, where cases in other processes may
  // hold keys of their own next to the two written here.
  EXPECT_GE(std::stoll(count.json), 2);

  // A vanished key and a write of the wrong type are clear errors.
  CommandOutcome gone = db.commands.call(
      "keys_value", R"({"sessionId":")" + session + R"(","request":{"key":{"database":15,"key":{"text":")" + prefix +
                        R"(none"}},"count":10}})");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(message_of(gone), "The key no longer exists. Reload.");
  // Pushing to a hash is refused by Redis itself, and its WRONGTYPE code must survive into the
  // message.
  CommandOutcome wrong = db.commands.call("keys_write", write_args(prefix + "h", R"({"op":"list_push","value":{"text":"x"},"head":true})"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(message_of(wrong).find("WRONGTYPE"), std::string::npos) << wrong.json;
  // Leaves out the required `count`, so the arguments are refused and the reply names the missing
  // field.
  CommandOutcome missing = db.commands.call("keys_scan", R"({"sessionId":")" + session + R"(","request":{"database":15}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("missing field `count`"), std::string::npos) << missing.json;
}

TEST_F(KeyCommands, DeleteAsksAndOnProductionWantsTheTypedName) {
  open(Environment::production);
  const std::string key = prefix + "doomed";
  // A write on Production asks first; the answer lets it run.
  const std::string set = R"({"op":"set_string","value":{"text":"v"}})";
  json::Value asked = db.ok("keys_write", write_args(key, set));
  EXPECT_EQ(json::to_json(*asked.find("request")->find("title")), "\"Write to production?\"");
  // For a plain write on production the acknowledgement is enough; the typed name comes in only
  // with the delete below.
  db.ok("keys_write", write_args(key, set, R"({"acknowledged":true})"));

  json::Value ask = db.ok("keys_write", write_args(key, R"({"op":"delete"})"));
  ASSERT_EQ(json::to_json(*ask.find("status")), "\"needs_confirmation\"");
  const json::Value* request = ask.find("request");
  // Position 2 means that the text opens the first reason: the serialized list starts with a
  // bracket and a quotation mark, at positions 0 and 1.
  EXPECT_EQ(json::to_json(*request->find("reasons")).find("Deletes the key " + key + " from database 15."), 2u)
      << json::to_json(*request);
  EXPECT_EQ(json::to_json(*request->find("require_typed_name")), "\"Keys\"");
  // The name differs only in the case of its first letter and is still refused.
  CommandOutcome wrong = db.commands.call("keys_write", write_args(key, R"({"op":"delete"})",
                                                                   R"({"acknowledged":true,"typed_name":"keys"})"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(message_of(wrong), "Type Keys exactly to confirm.");
  EXPECT_EQ(scan_all(key).size(), 1u) << "nothing was deleted";
  // Spaces around the typed name are accepted, so " Keys " counts as "Keys".
  json::Value done = db.ok("keys_write", write_args(key, R"({"op":"delete"})",
                                                    R"({"acknowledged":true,"typed_name":" Keys "})"));
  EXPECT_EQ(json::to_json(done), R"({"status":"done","value":null})");
  EXPECT_TRUE(scan_all(key).empty());
}

TEST_F(KeyCommands, ConsoleGuardsTransactionsAndHistory) {
  open(Environment::local);
  // The single quotes make a and b one argument; the GET below proves it by returning them
  // together.
  json::Value set = console_ok("SET " + prefix + "k 'a b'");
  EXPECT_EQ(json::to_json(*set.find("value")->find("text")), "\"OK\"");
  EXPECT_EQ(json::to_json(*set.find("value")->find("database")), "15");
  json::Value get = console_ok("get " + prefix + "k");
  // The console shows a string reply in quotation marks, and to_json escapes those and adds its
  // own pair, hence the layers of backslashes.
  EXPECT_EQ(json::to_json(*get.find("value")->find("text")), "\"\\\"a b\\\"\"");

  // A server error reply is a done reply with error true.
  json::Value error = console_ok("LPUSH " + prefix + "k x");
  EXPECT_EQ(json::to_json(*error.find("value")->find("error")), "true");
  EXPECT_TRUE(error.find("value")->find("text")->as_string().starts_with("(error) WRONGTYPE "));

  // Destructive lines ask and send nothing until answered.
  json::Value ask = console_ok("FLUSHDB");
  ASSERT_EQ(json::to_json(*ask.find("status")), "\"needs_confirmation\"");
  EXPECT_EQ(json::to_json(*ask.find("request")->find("reasons")), R"(["FLUSHALL and FLUSHDB delete every key."])");
  // The key set at the start is still there, so asking alone did not run the command.
  EXPECT_EQ(scan_all(prefix + "*").size(), 1u);
  // So do scripts that call them; the branch is never taken, so a script
  // let through changes nothing here.
  for (const std::string script :
       {"EVAL \"if false then return redis.call('FLUSHDB') end return 1\" 0",
        "eval \"if false then redis.pcall('flushall', 'async') end return 1\" 0",
        "SCRIPT LOAD \"if false then redis.call('FLUSHDB') end return 1\""}) {
    SCOPED_TRACE(script);
    json::Value asked = console_ok(script);
    EXPECT_EQ(json::to_json(*asked.find("status")), "\"needs_confirmation\"") << json::to_json(asked);
    const json::Value* request = asked.find("request");
    // A script that was let through has no request; the check keeps that failure from becoming a
    // null dereference.
    if (request != nullptr) {
      EXPECT_EQ(json::to_json(*request->find("reasons")), R"(["FLUSHALL and FLUSHDB delete every key."])");
    }
  }
  EXPECT_EQ(scan_all(prefix + "*").size(), 1u);

  // MULTI opens the session's transaction, EXEC ends it; an error keeps it open.
  console_ok("MULTI");
  EXPECT_EQ(tx_state(), TxState::open);
  // An unknown command inside MULTI makes Redis refuse the whole transaction, which is what the
  // EXEC below runs into.
  console_ok("NOSUCHCOMMAND");
  EXPECT_EQ(tx_state(), TxState::open);
  json::Value exec = console_ok("EXEC");
  EXPECT_TRUE(exec.find("value")->find("text")->as_string().starts_with("(error) EXECABORT")) << json::to_json(exec);
  // The state follows successful commands only, so the failed EXEC leaves it open although Redis
  // has discarded the transaction. The next MULTI opens one on the server again, which lets
  // DISCARD succeed and bring the state back to auto_.
  EXPECT_EQ(tx_state(), TxState::open);
  console_ok("MULTI");
  console_ok("DISCARD");
  EXPECT_EQ(tx_state(), TxState::auto_);
  console_ok("MULTI");
  console_ok("INCR " + prefix + "n");
  json::Value ran = console_ok("EXEC");
  // The counter did not exist, so INCR gives 1, and EXEC shows it as the first item of its
  // numbered list of replies.
  EXPECT_EQ(json::to_json(*ran.find("value")->find("text")), "\"1) (integer) 1\"");
  EXPECT_EQ(tx_state(), TxState::auto_);

  // Secrets never reach the history, in any case; nor the screen through
  // the server's echo of a line it refuses, however the option was typed.
  for (const std::string line : {"HELLO 3 AUHT default s3cret-hello", "HELLO 3 AUTH2 default s3cret-hello2",
                                 "SENTINEL SET m auth-pas s3cret-sentinel"}) {
    SCOPED_TRACE(line);
    // The complete reply is searched, not just its text field, so a secret in another field would
    // be found too.
    const json::Value reply = console_ok(line);
    EXPECT_EQ(json::to_json(reply).find("s3cret"), std::string::npos) << json::to_json(reply);
  }
  console_ok("auth someone s3cret-pw");
  console_ok("CONFIG get maxmemory");
  // Sixteen console lines have run by now: 3 on the key, 8 around the transactions, 3 with
  // secrets, then auth and CONFIG. FLUSHDB and the scripts only asked and returned before anything
  // was recorded, and key scans leave no entry.
  const auto history = db.history(16);
  ASSERT_GE(history.size(), 16u);
  // The newest entry comes first, so index 0 is the last line typed and index 1 the auth before
  // it, with its password masked.
  EXPECT_EQ(history[0].sql, "CONFIG get maxmemory");
  EXPECT_EQ(history[1].sql, "auth someone ***");
  EXPECT_EQ(history[1].status, HistoryStatus::error);
  for (const auto& entry : history) {
    EXPECT_EQ(entry.sql.find("s3cret"), std::string::npos);
    // The error text is checked as well because Redis may quote the arguments of a command it does
    // not accept.
    EXPECT_EQ(entry.error.value_or("").find("s3cret"), std::string::npos);
  }
  const auto wrongtype = std::find_if(history.begin(), history.end(),
                                      [&](const auto& e) { return e.sql == "LPUSH " + prefix + "k x"; });
  ASSERT_NE(wrongtype, history.end());
  // The caller saw this line as "done" with an error flag; in the history it must count as a
  // failure.
  EXPECT_EQ(wrongtype->status, HistoryStatus::error);
  EXPECT_TRUE(wrongtype->error.value_or("").starts_with("(error) WRONGTYPE"));

  // Both lines are refused from their text alone, before a confirmation is considered: the first
  // holds no command, the second two.
  const struct {
    std::string line;
    std::string message;
  } refusals[] = {
      {"", "Type a command."},
      {"GET a\nGET b", "Run one command at a time."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.line);
    CommandOutcome refused = console(c.line);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(message_of(refused), c.message);
  }
}

TEST_F(KeyCommands, KeysExportAsRowsOfKeyTypeAndTtl) {
  open(Environment::development);
  for (int i = 0; i < 3; ++i) write(prefix + std::to_string(i), R"({"op":"set_string","value":{"text":"v"}})", true);
  // mkdtemp writes the chosen name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/cv-keys-export-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/keys.csv";
  // The source is an ordinary scan request tagged with the type "keys"; its pattern keeps other
  // cases' keys in the shared database out of the file.
  json::Value reply = db.ok(
      "export_data", R"({"sessionId":")" + session + R"(","source":{"type":"keys","request":{"database":15,"pattern":)" +
                         SqliteCommands::quoted(prefix + "*") +
                         R"(,"cursor":null,"count":500}},"format":"csv","options":null,"path":)" +
                         SqliteCommands::quoted(file) + R"(,"jobId":"keys-export"})");
  EXPECT_EQ(reply.find("rows")->as_int(), 3) << json::to_json(reply);
  std::ifstream in(file);
  std::string header;
  // Takes the header line off the stream, so that the loop below counts data lines only.
  std::getline(in, header);
  EXPECT_NE(header.find("key"), std::string::npos) << header;
  std::size_t lines = 0;
  // The comparison adds 1 for each line holding the prefix and 0 otherwise, so a stray line would
  // not raise the count.
  for (std::string line; std::getline(in, line);) lines += line.find(prefix) != std::string::npos;
  EXPECT_EQ(lines, 3u);
  std::filesystem::remove_all(dir);
}

TEST_F(KeyCommands, ReadOnlyConnectionRefusesWritingLines) {
  open(Environment::local, true);
  CommandOutcome refused = console("SET " + prefix + "k v");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(message_of(refused), "Keys is a read-only connection.");
  // The same connection still runs a GET, so the refusal depends on the line and not on the
  // console as a whole.
  EXPECT_TRUE(console("GET " + prefix + "k").ok);
  // The delete is already acknowledged and is refused all the same: a confirmation does not lift
  // the read-only setting.
  CommandOutcome write = db.commands.call("keys_write", write_args(prefix + "k", R"({"op":"delete"})",
                                                                   R"({"acknowledged":true})"));
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(message_of(write), "Keys is a read-only connection.");
  // Keeps TearDown from trying to delete keys over a connection that refuses writes. Nothing was
  // written, so nothing is left behind.
  session.clear();
}

TEST(KeyCommandsWithoutRedis, RefusalsBeforeAndWithoutAKeyBrowser) {
  SqliteCommands db;
  const std::string sqlite = db.open_local();
  // The line limit comes before the session lookup.
  const std::string long_line(1048577, 'a');
  CommandOutcome too_long = db.commands.call(
      "keys_console", R"({"sessionId":"nobody","line":)" + SqliteCommands::quoted(long_line) + "}");
  EXPECT_FALSE(too_long.ok);
  EXPECT_NE(too_long.json.find("Console lines are limited to 1 MB."), std::string::npos);
  // Exactly 2^20 bytes pass the length check. The error then comes from looking up the unknown
  // session, which shows the order of the two checks.
  CommandOutcome exact = db.commands.call(
      "keys_console", R"({"sessionId":"nobody","line":)" + SqliteCommands::quoted(std::string(1048576, 'a')) + "}");
  EXPECT_NE(exact.json.find("The connection is closed. Connect again."), std::string::npos) << exact.json.substr(0, 200);

  // The arguments are valid for each read, so the refusal comes from the SQLite session and not
  // from decoding them.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"keys_scan", R"("request":{"database":0,"count":10})"},
           {"keys_count", R"("database":0)"},
           {"keys_value", R"("request":{"key":{"database":0,"key":{"text":"k"}},"count":10})"},
       }) {
    SCOPED_TRACE(name);
    CommandOutcome refused = db.commands.call(name, R"({"sessionId":")" + sqlite + R"(",)" + args + "}");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("This connection has no key browser."), std::string::npos) << refused.json;
  }
}

// A server of the test's own stopped with SIGSTOP takes the commands' bytes
// and answers nothing; each key read is tried on it.
class KeyCommandsOnAStoppedServer : public ::testing::Test {
 protected:
  // Opens a session on a server of the test's own holding one key, with the
  // statement time-out given (0: none).
  void open(std::uint32_t timeout_secs) {
    // A failed ASSERT in here returns only from open(), not from the test, which is why the cases
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server.start());
    // Zero skips the call and leaves the saved settings as they are.
    if (timeout_secs > 0) {
      ASSERT_TRUE(db.commands
                      .call("save_settings", R"({"settings":{"timeout_secs":)" + std::to_string(timeout_secs) + "}}")
                      .ok);
    }
    ConnectionDraft draft;
    draft.name = "Stopped";
    draft.config.engine = EngineKind::redis;
    draft.config.host = "127.0.0.1";
    draft.config.port = server.port();
    draft.config.database = "0";
    draft.config.ssl_mode = SslMode::disable;
    // A connection tried while the server is paused gives up after 2 s.
    draft.config.connect_timeout_secs = 2;
    connection_id = db.save_connection(draft, std::nullopt);
    session = db.open(connection_id);
    ASSERT_FALSE(session.empty());
    // The beginning of an argument object: it ends in a comma, so the caller has to add at least
    // one more field and the closing brace.
    at = R"({"sessionId":")" + session + R"(",)";
    // Writes the key that the reads look at and the unsent writes must leave alone. It is
    // acknowledged in advance, so the line runs even if the guard would ask.
    db.ok("keys_console", at + R"("line":"SET cv:stopped:key a","confirmation":{"acknowledged":true}})");
  }

  // Each key read: its command and its arguments after the session's.
  static std::vector<std::pair<std::string, std::string>> reads() {
    return {
        {"keys_scan", R"("request":{"database":0,"count":10})"},
        {"keys_count", R"("database":0)"},
        {"keys_value", R"("request":{"key":{"database":0,"key":{"text":"cv:stopped:key"}},"count":10})"},
    };
  }

  // The key's value as the server holds it once it runs again, as the
  // console shows it (quoted).
  std::string value_after_resume(const std::string& key) {
    if (!server.resume()) return "(the server did not resume)";
    json::Value got = db.ok("keys_console", at + R"("line":"GET )" + key + R"("})");
    const json::Value* value = got.find("value");
    // A reply without a text is returned whole, so the failing comparison shows it.
    return value != nullptr && value->find("text") != nullptr ? value->find("text")->as_string() : json::to_json(got);
  }
  // A write of the editor or the console, through its command.
  struct Write {
    const char* name;
    const char* command;
    std::string line;
  };
  // Returns a future without waiting, so the caller can time the command or cancel it. The console
  // line goes out with a null confirmation and therefore must be one that the guard lets through
  // unasked.
  std::future<CommandOutcome> send_write(testing::DispatchedCommands& shell, const std::string& on, const Write& w) {
    const std::string args =
        std::string_view(w.command) == "run_sql"
            ? SqliteCommands::run_args(on, w.line)
            : R"({"sessionId":")" + on + R"(","line":)" + SqliteCommands::quoted(w.line) + R"(,"confirmation":null})";
    return shell.send(w.command, args);
  }
  // What `pending` answered; a command still waiting after `bound` fails
  // the test, and the server runs again to end it.
  CommandOutcome answered_within(std::future<CommandOutcome>& pending, std::chrono::seconds bound) {
    // get() would block for as long as the server stays paused, so after the bound the server has
    // to run again before the outcome is fetched.
    if (pending.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the write waited past its time-out";
      EXPECT_TRUE(server.resume());
    }
    return pending.get();
  }

  // Declared before `db` and therefore destroyed after it, so the server object outlives the
  // sessions opened on it.
  redis::testing::OwnServer server;
  SqliteCommands db;
  // Kept so that a case can open a second session on the same connection.
  std::string connection_id;
  std::string session;
  std::string at;
};

// The message of a failed command, or of its first statement's failure.
json::Value failure_of(const CommandOutcome& outcome) {
  auto parsed = json::parse(outcome.json);
  if (!parsed) return json::Value();
  if (!outcome.ok) return *parsed;
  const json::Value* value = parsed->find("value");
  const json::Value* outcomes = value != nullptr ? value->find("outcomes") : nullptr;
  if (outcomes == nullptr || outcomes->as_array().empty()) return json::Value();
  const json::Value* error = outcomes->as_array().front().find("error");
  return error != nullptr ? *error : json::Value();
}
std::string field_of(const json::Value& error, const char* name) {
  const json::Value* field = error.is_object() ? error.find(name) : nullptr;
  return field != nullptr && field->is_string() ? field->as_string() : std::string("(none)");
}

// cancel_query knows each key read as running and ends it at once, and the
// next read runs once the server does.
TEST_F(KeyCommandsOnAStoppedServer, ACancelEndsAKeyReadAtOnce) {
  using namespace std::chrono_literals;
  CV_REQUIRE_REDIS();
  ASSERT_NO_FATAL_FAILURE(open(0));
  for (const auto& [name, args] : reads()) {
    SCOPED_TRACE(name);
    // Each round runs the read once on the live server before pausing it, so what follows measures
    // a read that is known to work and not the opening of its connection.
    ASSERT_TRUE(server.resume());
    db.ok(name, at + args + "}");
    ASSERT_TRUE(server.pause());
    // The call blocks, so it runs on a thread of its own. The end time is taken on that thread as
    // soon as the command returns, which keeps the waits below out of the measurement.
    auto read = std::async(std::launch::async, [this, name = name, call = at + args + "}"] {
      CommandOutcome outcome = db.commands.call(name, call);
      return std::pair{std::move(outcome), std::chrono::steady_clock::now()};
    });
    // A time-out is the wanted result here: the read is still waiting, so the cancel meets one
    // that is under way.
    ASSERT_EQ(read.wait_for(300ms), std::future_status::timeout) << "a stopped server answered";
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(db.commands.call("cancel_query", R"({"sessionId":")" + session + R"("})").json, "true")
        << "the read was not known as running";
    // Without resuming the server, the get() below could wait on a read that nothing ends.
    if (read.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancel did not end the read";
      ASSERT_TRUE(server.resume());
    }
    auto [outcome, ended] = read.get();
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(R"("kind":"cancelled")"), std::string::npos) << outcome.json;
    EXPECT_LT(ended - cancelled_at, 1500ms);
  }
  ASSERT_TRUE(server.resume());
  CommandOutcome count = db.commands.call("keys_count", at + R"("database":0})");
  ASSERT_TRUE(count.ok) << count.json;
  // The session still works after three cancelled reads and counts the one key written by open().
  EXPECT_EQ(count.json, "1");
}

// The browser sends the cancel on the line right after the read, while the
// read still waits for a thread or reads its settings: the cancel is kept
// for it, and the read ends as it starts rather than at the connect time-out.
TEST_F(KeyCommandsOnAStoppedServer, ACancelSentRightAfterAKeyReadIsKeptForIt) {
  using namespace std::chrono_literals;
  CV_REQUIRE_REDIS();
  ASSERT_NO_FATAL_FAILURE(open(0));
  testing::DispatchedCommands shell(db.commands.fixture.state);
  const auto answer = [&](std::string command, std::string args) { return shell.send(command, args); };
  const std::string cancel_args = R"({"sessionId":")" + session + R"("})";
  for (const auto& [name, args] : reads()) {
    // The cancel may arrive before or after the read has begun, depending on the threads.
    // Repeating the pair gives both orders a chance, and the expectations are the same for either.
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(name + " attempt " + std::to_string(attempt));
      ASSERT_TRUE(server.resume());
      ASSERT_TRUE(answer(name, at + args + "}").get().ok);
      ASSERT_TRUE(server.pause());
      const auto sent = std::chrono::steady_clock::now();
      // Nothing waits between these two sends; a pause here would turn the case into the previous
      // one, where the read is already running.
      std::future<CommandOutcome> read = answer(name, at + args + "}");
      std::future<CommandOutcome> cancel = answer("cancel_query", cancel_args);
      // The cancel has to answer while the server is still paused, so it must not depend on a
      // reply from Redis.
      ASSERT_EQ(cancel.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(cancel.get().json, "true") << "the cancel found nothing to stop";
      if (read.wait_for(1500ms) != std::future_status::ready) {
        ADD_FAILURE() << "the read ran on after its cancel";
        ASSERT_TRUE(server.resume());
      }
      const CommandOutcome outcome = read.get();
      // Measured from the sending of the read, so the bound covers its start as well as its end.
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find(R"("kind":"cancelled")"), std::string::npos) << outcome.json;
    }
  }
  // The kept cancel went with its read: the next one answers.
  ASSERT_TRUE(server.resume());
  const CommandOutcome count = answer("keys_count", at + R"("database":0})").get();
  ASSERT_TRUE(count.ok) << count.json;
  EXPECT_EQ(count.json, "1");
  // No read is running any more, so there is nothing to stop and the reply is false.
  EXPECT_EQ(answer("cancel_query", cancel_args).get().json, "false");
}

// Without a cancel each key read ends at the user's statement time-out, not
// at the 60 s browsing bound.
TEST_F(KeyCommandsOnAStoppedServer, AKeyReadEndsAtTheStatementTimeOut) {
  using namespace std::chrono_literals;
  CV_REQUIRE_REDIS();
  ASSERT_NO_FATAL_FAILURE(open(2));
  for (const auto& [name, args] : reads()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server.resume());
    db.ok(name, at + args + "}");  // the page connection is open and warm
    ASSERT_TRUE(server.pause());
    const auto started = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async,
                           [this, name = name, call = at + args + "}"] { return db.commands.call(name, call); });
    // Ten seconds lie well above the 2 s time-out and well below the 60 s bound, so a read that
    // follows the wrong limit is caught without waiting out the minute.
    if (read.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the read waited past the statement time-out";
      ASSERT_TRUE(server.resume());
    }
    const CommandOutcome outcome = read.get();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("The statement ran longer than 2 s and was stopped."), std::string::npos)
        << outcome.json;
    // Leaves 4 s of slack over the time-out of 2 s for a slow machine.
    EXPECT_LT(took, 6s);
  }
  ASSERT_TRUE(server.resume());
}

// A write's guard looks at the key first (does a SET replace a list?):
// the look shares the command's time-out, and a look the server did not
// answer ends the command there, unsent, whether the look's connection was
// open already or had to be opened. Before, a warm look waited the
// browsing minute and a fresh one its connect time-out, and the write
// went out after either.
TEST_F(KeyCommandsOnAStoppedServer, AWriteWhoseLookGetsNoAnswerEndsAtTheTimeOutUnsent) {
  using namespace std::chrono_literals;
  CV_REQUIRE_REDIS();
  constexpr std::uint32_t kTimeout = 3;
  ASSERT_NO_FATAL_FAILURE(open(kTimeout));
  struct Case {
    Write write;
    bool fresh;  // a session that never looked at a key
  };
  const Case cases[] = {
      {{"console, warm", "keys_console", "SET cv:stopped:key b"}, false},
      {{"run_sql, warm", "run_sql", "SET cv:stopped:key b"}, false},
      {{"console, fresh session", "keys_console", "SET cv:stopped:key b"}, true},
      {{"run_sql, fresh session", "run_sql", "SET cv:stopped:key b"}, true},
  };
  testing::DispatchedCommands shell(db.commands.fixture.state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write.name);
    ASSERT_TRUE(server.resume());
    // A new session is opened while the server still runs, since opening needs answers. It reads
    // no key before the pause, so its first look has to open a connection to a server that is
    // silent.
    const std::string on = c.fresh ? db.open(connection_id) : session;
    ASSERT_FALSE(on.empty());
    // In the warm cases this scan has the connection for key reads open before the server is
    // paused.
    if (!c.fresh) db.ok("keys_scan", at + R"("request":{"database":0,"count":10}})");
    ASSERT_TRUE(server.pause());
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> pending = send_write(shell, on, c.write);
    // The 20 s only keep a hanging command from blocking the test. The limit that counts is
    // checked below: 3 s of time-out plus 1.5 s of slack, 4.5 s in all.
    const CommandOutcome outcome = answered_within(pending, 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    const json::Value error = failure_of(outcome);
    EXPECT_NE(field_of(error, "message").find("the command was not sent"), std::string::npos) << outcome.json;
    // The detail tells of the look kept unanswered, not of a command stopped.
    EXPECT_NE(field_of(error, "detail").find("got no answer"), std::string::npos) << outcome.json;
    EXPECT_EQ(field_of(error, "detail").find("stopped"), std::string::npos) << outcome.json;
    EXPECT_LT(took, std::chrono::seconds(kTimeout) + 1500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << outcome.json;
    // The key was written as "a" and each case tries to set "b", so an unchanged value after the
    // resume shows that the write did not reach the server.
    EXPECT_EQ(value_after_resume("cv:stopped:key"), "\"a\"") << "the write went out after its look failed";
  }
}

// A write whose bytes reached the server, which then answered neither it
// nor the stop: Redis runs what it received, so the reply says the command
// may have run and to check before running it again, and neither it nor
// the history calls it stopped or cancelled. (SET … NX needs no look at the
// key first.)
TEST_F(KeyCommandsOnAStoppedServer, AWriteSentAndUnansweredSaysItMayHaveRun) {
  using namespace std::chrono_literals;
  CV_REQUIRE_REDIS();
  constexpr std::uint32_t kTimeout = 2;
  ASSERT_NO_FATAL_FAILURE(open(kTimeout));
  struct Case {
    Write write;
    bool cancel;
  };
  const Case cases[] = {
      {{"console, time-out", "keys_console", "SET cv:stopped:n1 v NX"}, false},
      {{"run_sql, time-out", "run_sql", "SET cv:stopped:n2 v NX"}, false},
      {{"console, cancelled", "keys_console", "SET cv:stopped:n3 v NX"}, true},
      {{"run_sql, cancelled", "run_sql", "SET cv:stopped:n4 v NX"}, true},
  };
  testing::DispatchedCommands shell(db.commands.fixture.state);
  // Counts the cases to rebuild the key each one writes, n1 to n4. The table above has to keep
  // that numbering in its own order, or the value is read from another case's key.
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write.name);
    ASSERT_TRUE(server.resume());
    ASSERT_TRUE(server.pause());
    std::future<CommandOutcome> pending = send_write(shell, session, c.write);
    ++sent;
    if (c.cancel) {
      // Gives the command half a second to be sent before the cancel. A cancel that came earlier
      // could stop it before it left, which is a different outcome from the one tested here.
      ASSERT_EQ(pending.wait_for(500ms), std::future_status::timeout) << pending.get().json;
      EXPECT_EQ(shell.send("cancel_query", R"({"sessionId":")" + session + R"("})").get().json, "true");
    }
    const CommandOutcome outcome = answered_within(pending, 15s);
    const json::Value error = failure_of(outcome);
    const std::string message = field_of(error, "message");
    // Only the first part differs, naming either the unanswered stop request or the time-out of 2
    // s. Both texts go on to say that the command may have run.
    EXPECT_EQ(message,
              c.cancel ? "The command was sent, and the server answered neither it nor the request to stop it, so "
                         "the connection was closed. Redis cannot stop a command it has received: it may have run on "
                         "the server, or may still run there."
                       : "The command was sent, and the server did not answer within the statement timeout of 2 s, so "
                         "the connection was closed. Redis cannot stop a command it has received: it may have run on "
                         "the server, or may still run there.")
        << outcome.json;
    // Holds for the cancelled cases too: reporting them as cancelled would suggest that the write
    // did not happen.
    EXPECT_NE(field_of(error, "kind"), "cancelled") << outcome.json;
    EXPECT_EQ(field_of(error, "action"),
              "Read the keys the command writes to see whether it ran before running it again; a "
              "new connection is "
              "opened for it.");
    // The server ran it once it could.
    EXPECT_EQ(value_after_resume("cv:stopped:n" + std::to_string(sent)), "\"v\"");
  }
  int recorded = 0;
  // Nine entries cover the whole case: the SET in open(), the four writes, and the four GETs sent
  // by value_after_resume.
  for (const store::HistoryEntry& entry : db.history(2 * std::size(cases) + 1)) {
    // Skips the GETs and the first SET, whose key begins with "key" and not with "n".
    if (!entry.sql.starts_with("SET cv:stopped:n")) continue;
    ++recorded;
    EXPECT_EQ(entry.status, HistoryStatus::error) << entry.sql << ": " << entry.error.value_or("");
  }
  // Each unanswered write must have its own entry, so a lost connection does not drop it from the
  // history.
  EXPECT_EQ(recorded, 4);
}

}  // namespace
}  // namespace cv::app
