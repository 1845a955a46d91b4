// The grid's Save, sent as the window sends it, against the test services'
// PostgreSQL through a proxy: cancelled once its COMMIT has run on the
// server whose answer the save's dead link never brings back, new
// connections still reaching the server, it says the changes were saved and
// leaves no session of it on the server, whatever the statement time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::SqliteCommands;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";

class GridSaveEnds : public ::testing::Test {
 protected:
  void run(const std::string& session, const std::string& sql) { db.run_ok(session, sql, kAcknowledged); }

  SqliteCommands db;
};

TEST_F(GridSaveEnds, APostgresSaveCancelledAfterItsCommitRanSaysItWasSavedWhateverTheTimeOut) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::string schema = fmt::format("cv_gse_{}", ::getpid());
  const std::string direct = db.open(db.save_connection(*draft, std::nullopt));
  run(direct, fmt::format(
                  "drop schema if exists {0} cascade; create schema {0}; "
                  "create table {0}.t (id int primary key, v text); insert into {0}.t values (1, 'a'); "
                  // The COMMIT runs a second on the server: time to cut the
                  // link under it.
                  "create function {0}.slow() returns trigger language plpgsql as $$begin perform pg_sleep(1); "
                  "return null; end$$; "
                  "create constraint trigger at_commit after update on {0}.t deferrable initially deferred "
                  "for each row execute function {0}.slow()",
                  schema));
  testing::DispatchedCommands shell(db.commands.fixture.state);
  for (const std::uint32_t timeout_secs : {0u, 30u}) {
    SCOPED_TRACE(fmt::format("statement time-out {} s", timeout_secs));
    ASSERT_TRUE(
        db.commands.call("save_settings", fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", timeout_secs)).ok);
    cv::testing::LatencyProxy link(draft->config.host, draft->config.port, 0ms);
    ConnectionDraft far = *draft;
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    const std::string saver = db.open(db.save_connection(far, std::nullopt));
    const std::string value = fmt::format("saved{}", timeout_secs);
    std::future<CommandOutcome> saving = shell.send(
        "apply_changes",
        fmt::format(R"({{"sessionId":"{}","object":{{"kind":"table","name":"t","schema":"{}","database":"postgres"}},)"
                    R"("changes":[{{"op":"update","key":[{{"column":"id","value":"1"}}],"values":[{{"column":"v","value":"{}"}}]}}],)"
                    R"("fullRow":false,"confirmation":{}}})",
                    saver, schema, value, kAcknowledged));
    // A look that fails (its answer is the error) is looked again.
    const auto is_pid = [](const std::string& text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Only the backend holding this table's lock: other tests commit under
    // a sleep on the same server at the same time.
    const std::string committing = fmt::format(
        "select coalesce((select pid::text from pg_stat_activity where query = 'COMMIT' and wait_event = 'PgSleep' "
        "and pid in (select pid from pg_locks where relation = '{}.t'::regclass)), 'none')",
        schema);
    std::string backend;
    for (const Clock::time_point until = Clock::now() + 10s;
         !is_pid(backend = db.scalar(direct, committing)) &&
         Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(is_pid(backend)) << "the COMMIT never ran: " << backend;
    link.stall_open();
    const std::string state_of =
        fmt::format("select coalesce((select state from pg_stat_activity where pid = {}), 'gone')", backend);
    // Committed on the server, its answer held on the dead link.
    ASSERT_EQ(db.scalar_settled(direct, state_of, "idle", 10s), "idle");
    ASSERT_TRUE(db.commands.call("cancel_query", fmt::format(R"({{"sessionId":"{}"}})", saver)).ok);
    ASSERT_EQ(saving.wait_for(15s), std::future_status::ready) << "the cancelled save did not end";
    const CommandOutcome outcome = saving.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = *json::parse(outcome.json);
    EXPECT_EQ(error.find("message")->as_string(),
              "The cancel came as the changes were committed, and the server did not answer the commit, so the "
              "connection to it was closed. The changes were saved on the server; its session was then ended there.");
    EXPECT_EQ(db.scalar_settled(direct, state_of, "gone", 10s), "gone") << "the save's session was left on the server";
    EXPECT_EQ(db.scalar(direct, fmt::format("select v from {}.t where id = 1", schema)), value);
  }
  run(direct, fmt::format("drop schema if exists {} cascade", schema));
}

}  // namespace
}  // namespace cv::app
