// What the library commands hand on that no reply shows: the scripts-folder
// sync they ask for, and the history batches written behind a run.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands/command_test_util.hpp"
#include "app/commands/history.hpp"
#include "app/internal/log_sink.hpp"
#include "app/logging.hpp"
#include "core/json/value.hpp"
#include "core/log_test_util.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

// A scripts-folder sync is asked for after every change of the saved scripts
// that succeeded, also the deletion of an id that names nothing, and never
// after a refusal, a listing or a snippet.
TEST(ScriptsFolderSync, AskedForOnceForEverySuccessfulChangeOfTheScripts) {
  CommandFixture commands;
  std::atomic<int> asked{0};
  // The hook is set before the first command, so the count starts with the save below. The lambda
  // holds `asked` by reference, and each check reads the count as soon as `call` returns, so a
  // request made later than that would be missed.
  commands.app.folder_sync->scripts_sync_requested = [&asked] { asked.fetch_add(1); };

  // The draft brings its own id, `s1`, and the text `x`; the rows below address that id and use
  // that text as their base.
  CommandOutcome saved = commands.call("save_script", R"({"draft":{"id":"s1","name":"a","sql":"x"}})");
  ASSERT_TRUE(saved.ok) << show(saved);
  ASSERT_EQ(asked.load(), 1);

  struct Case {
    const char* name;
    const char* command;
    const char* args;
    bool ok;
    // A running total, not a count per row: it starts at 1 from the save above, so a row that
    // repeats the previous number expects no request.
    int asked_after;  // calls so far
  };
  // The order of the rows matters, since they share one store. The first update turns `x` into
  // `y`, which is what makes the base `x` stale in the second row; the first delete removes `s1`,
  // so the same call again names nothing and still raises the total from 4 to 5.
  const Case cases[] = {
      {"text update", "update_script_sql", R"({"id":"s1","sql":"y","base":"x"})", true, 2},
      {"stale base", "update_script_sql", R"({"id":"s1","sql":"z","base":"x"})", false, 2},
      {"gone script", "update_script_sql", R"({"id":"nothing","sql":"z"})", false, 2},
      {"refused name", "save_script", R"({"draft":{"name":"  ","sql":"x"}})", false, 2},
      {"argument error", "save_script", R"({"draft":{"name":null}})", false, 2},
      {"listing", "list_scripts", "{}", true, 2},
      {"snippet", "save_snippet", R"({"draft":{"name":"n","prefix":"p","body":"b"}})", true, 2},
      {"replace", "save_script", R"({"draft":{"id":"s1","name":"b"}})", true, 3},
      {"delete", "delete_script", R"({"id":"s1"})", true, 4},
      {"delete of nothing", "delete_script", R"({"id":"s1"})", true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutcome outcome = commands.call(c.command, c.args);
    EXPECT_EQ(outcome.ok, c.ok) << show(outcome);
    EXPECT_EQ(asked.load(), c.asked_after);
  }
}

// Here `scripts_sync_requested` stays as the fixture made it, so a save must succeed without a
// hook from the test.
TEST(ScriptsFolderSync, NothingInstalledIsNoFailure) {
  CommandFixture commands;
  CommandOutcome saved = commands.call("save_script", R"({"draft":{"name":"a"}})");
  EXPECT_TRUE(saved.ok) << show(saved);
}

// Batches are written straight to the store of `commands` and read back through its `list_history`
// command, so both sides must work on the same state.
struct HistoryBatchFixture : ::testing::Test {
  // Taken by value because the strings are moved out into the entries. Only the names, the text
  // and the store are filled in; a test sets status, error, limits or redaction on the result
  // before writing it.
  HistoryBatch batch(std::vector<std::string> statements) {
    HistoryBatch out;
    for (std::string& sql : statements) {
      store::HistoryEntry entry;
      entry.connection_id = "c";
      entry.connection_name = "conn";
      entry.sql = std::move(sql);
      out.entries.push_back(std::move(entry));
    }
    out.store = commands.fixture.state->store();
    return out;
  }
  // The recorded statements, newest first, as the history lists them.
  std::vector<json::Value> listed() {
    // The limit of 500 lies above the largest batch written here, 100 entries, so a listing is not
    // cut short by its page size.
    CommandOutcome outcome = commands.call("list_history", R"({"query":{"limit":500}})");
    EXPECT_TRUE(outcome.ok) << show(outcome);
    auto page = json::parse(outcome.json);
    if (!page) return {};
    return page->find("entries")->as_array();
  }
  CommandFixture commands;
};

// Every form of credential the masking knows, as it may stand in a recorded
// statement: none of the secrets may reach the history table.
TEST_F(HistoryBatchFixture, CredentialsAreNeverStoredInTheClear) {
  struct Case {
    const char* name;
    const char* sql;
    // The part that must not survive. For the escape string it is only `ter2x`: a mask that took
    // the escaped quote for the end of the literal would leave just that tail behind.
    const char* secret;
  };
  const Case cases[] = {
      {"url password", "select * from dblink('postgres://ann:Hunter2x@db/app', 'q')", "Hunter2x"},
      {"connection string pair", "exec sp 'Server=db;Password=Hunter2x;'", "Hunter2x"},
      {"key value", "set app.api_key=Hunter2x", "Hunter2x"},
      {"identified by", "CREATE USER bob IDENTIFIED BY 'Hunter2x'", "Hunter2x"},
      {"identified with by", "ALTER USER bob IDENTIFIED WITH caching_sha2_password BY 'Hunter2x'",
       "Hunter2x"},
      {"set password for", "SET PASSWORD FOR 'bob'@'%' = 'Hunter2x'", "Hunter2x"},
      {"set password", "SET PASSWORD = 'Hunter2x'", "Hunter2x"},
      {"password function", "SET PASSWORD FOR bob = PASSWORD('Hunter2x')", "Hunter2x"},
      {"escape string", R"(ALTER ROLE app PASSWORD E'Hun\'ter2x')", "ter2x"},
      {"dollar quoted", "ALTER ROLE app WITH PASSWORD $$Hunter2x$$", "Hunter2x"},
      {"tagged dollar quote", "ALTER ROLE app PASSWORD $pw$Hunter2x$pw$ VALID UNTIL 'x'",
       "Hunter2x"},
      {"auth", "AUTH Hunter2x", "Hunter2x"},
      {"auth with user", "AUTH default Hunter2x", "Hunter2x"},
      {"bearer", "-- Authorization: Bearer Hunter2x.tok\nselect 1", "Hunter2x"},
  };
  std::vector<std::string> statements;
  for (const Case& c : cases) statements.emplace_back(c.sql);
  HistoryBatch written = batch(statements);
  // The first entry also carries an error text, since a server message can repeat a password.
  // Being the oldest, it is listed last.
  written.entries.front().status = HistoryStatus::error;
  written.entries.front().error = "login failed: password=Hunter2x";
  write_history_batch(std::move(written));

  const std::vector<json::Value> entries = listed();
  // This must stop the test on a mismatch, because the loop computes indexes from the number of
  // cases: with 14 of them, case 0 is found at entry 13 and case 13 at entry 0.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Newest first: the last statement has the highest id.
    const std::string sql = entries[std::size(cases) - 1 - i].find("sql")->as_string();
    EXPECT_EQ(sql.find(c.secret), std::string::npos) << sql;
    // The mask itself must be there too, otherwise a statement stored empty would pass the check
    // above.
    EXPECT_NE(sql.find("***"), std::string::npos) << sql;
  }
  EXPECT_EQ(entries.back().find("error")->as_string(), "login failed: password=***");
}

TEST_F(HistoryBatchFixture, QuotedValuesAreReplacedOnlyWhenAsked) {
  HistoryBatch redacted = batch({"SELECT * FROM t WHERE name = 'x'"});
  redacted.redact_literals = Flavor::postgres;
  write_history_batch(std::move(redacted));
  // The same text without `redact_literals` is the control. Written second, it is listed first, so
  // the redacted one is `entries[1]`.
  write_history_batch(batch({"SELECT * FROM t WHERE name = 'x'"}));
  const std::vector<json::Value> entries = listed();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].find("sql")->as_string(), "SELECT * FROM t WHERE name = '\u2026'");
  EXPECT_EQ(entries[0].find("sql")->as_string(), "SELECT * FROM t WHERE name = 'x'");
}

// A statement is cut to 1,114,112 bytes before the masking and to 1,048,576
// after it, never inside a character.
TEST_F(HistoryBatchFixture, LongStatementsAreCutOnCharacterBoundaries) {
  std::string euros;
  for (int i = 0; i < 700'000; ++i) euros += "\u20ac";  // three bytes each, 2.1 MB
  // Masked before the final cut: the value ends up short enough to fit.
  const std::string masked_value = "set password=" + std::string(2'000'000, 'x');
  write_history_batch(batch({euros, masked_value}));

  const std::vector<json::Value> entries = listed();
  ASSERT_EQ(entries.size(), 2u);
  const std::string stored = entries[1].find("sql")->as_string();
  // 1,048,576 is 3 × 349,525 + 1, so the limit falls one byte into a character and the cut steps
  // back to 1,048,575.
  EXPECT_EQ(stored.size(), 1'048'575u);  // 349,525 whole characters
  EXPECT_EQ(stored, euros.substr(0, stored.size()));
  EXPECT_EQ(entries[0].find("sql")->as_string(), "set password=***");
}

TEST_F(HistoryBatchFixture, TheBatchLimitsPruneOnceTheIdsReachAHundred) {
  std::vector<std::string> statements;
  for (int i = 1; i <= 100; ++i) statements.push_back("select " + std::to_string(i));
  HistoryBatch written = batch(statements);
  // With ids 1 to 100 and room for 30, the newest stay: 71 to 100.
  written.history_max_entries = 30;
  write_history_batch(std::move(written));
  const std::vector<json::Value> entries = listed();
  ASSERT_EQ(entries.size(), 30u);
  EXPECT_EQ(entries.front().find("id")->as_int(), 100);
  EXPECT_EQ(entries.back().find("id")->as_int(), 71);
}

TEST_F(HistoryBatchFixture, AFailedWriteIsOnlyLogged) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  LogConfig config;
  // Without colour the log is plain text, so no escape codes can split the phrases searched for
  // below.
  config.colour = false;
  const cv::testing::ScopedLogSink scope(internal::make_app_log_sink(config, log));
  ASSERT_TRUE(commands.fixture.state->store()
                  ->with_connection([](store::Connection& db) { return db.exec("PRAGMA query_only = ON"); })
                  .has_value());
  write_history_batch(batch({"select 1"}));
  ASSERT_TRUE(commands.fixture.state->store()
                  ->with_connection([](store::Connection& db) { return db.exec("PRAGMA query_only = OFF"); })
                  .has_value());
  EXPECT_TRUE(listed().empty());

  // C requires a flush or a reposition between writing and reading the same stream; the rewind
  // then starts the reading at the first byte.
  std::fflush(log);
  std::rewind(log);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, log)) > 0;) text.append(buffer, n);
  EXPECT_NE(text.find("corvalith_lib::commands::query"), std::string::npos) << text;
  // Only the fixed start of the message is compared; the storage error's own wording after it is
  // left open.
  EXPECT_NE(text.find("could not record history: error=Local storage error: "), std::string::npos)
      << text;
}

}  // namespace
}  // namespace cv::app
