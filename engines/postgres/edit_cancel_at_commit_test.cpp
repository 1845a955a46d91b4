// A batch of edits cancelled once its COMMIT has run on the server, whose
// answer the session's dead link never brings back, while new connections
// still reach the server: whatever the statement time-out, the backend is
// ended from a new connection and the words say the changes were saved.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/latency_proxy.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EditCancelAtCommit : public pgtest::PgServerTest {
 protected:
  // The value of `sql` once it is `wanted`, or after 10 s.
  std::optional<std::string> settled(const std::string& sql, const std::string& wanted) {
    std::optional<std::string> seen;
    for (const Clock::time_point until = Clock::now() + 10s;
         (seen = admin_value(sql)) != std::optional<std::string>(wanted) && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }
};

TEST_F(EditCancelAtCommit, EndsTheBackendAndSaysTheChangesWereSavedWhateverTheTimeOut) {
  for (const std::uint32_t timeout_secs : {0u, 30u}) {
    SCOPED_TRACE(fmt::format("statement time-out {} s", timeout_secs));
    const std::string table = pgtest::unique_name("cancel_at_commit");
    // Checked at commit by a check that sleeps a second: the COMMIT runs
    // long enough on the server to cut the link under it.
    admin(fmt::format(
        "CREATE TABLE {0} (id int); "
        "CREATE FUNCTION {0}_slow() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM pg_sleep(1); RETURN NULL; "
        "END$$; "
        "CREATE CONSTRAINT TRIGGER {0}_at_commit AFTER INSERT ON {0} DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION {0}_slow()",
        table));
    auto proxy = std::make_unique<testing::LatencyProxy>(server_.host, server_.port, 0ms);
    ConnectRequest request = pgtest::request_for(server_);
    request.config.host = "127.0.0.1";
    request.config.port = proxy->port();
    request.config.connect_timeout_secs = 5;
    std::shared_ptr<PgSession> session = open(request);
    ASSERT_TRUE(session);
    const std::string insert = fmt::format("INSERT INTO {} VALUES (7)", table);
    auto applying = std::async(std::launch::async, [&] {
      return session->apply_changes_within("", planned_source({PlannedStatement{insert, {}, 1}}), timeout_secs);
    });
    // Only the backend holding this table's lock: other tests commit under
    // a sleep on the same server at the same time.
    const std::string committing = fmt::format(
        "SELECT coalesce((SELECT pid::text FROM pg_stat_activity WHERE query = 'COMMIT' AND wait_event = 'PgSleep' "
        "AND application_name = 'Corvalith (edit)' AND pid IN (SELECT pid FROM pg_locks WHERE relation = "
        "'{}'::regclass)), 'none')",
        table);
    std::optional<std::string> backend;
    for (const Clock::time_point until = Clock::now() + 10s;
         (backend = admin_value(committing)) == std::optional<std::string>("none") && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(backend && *backend != "none") << "the COMMIT never ran";
    proxy->stall_open();
    // Committed on the server; its answer held on the dead link.
    ASSERT_EQ(settled(fmt::format("SELECT coalesce((SELECT state FROM pg_stat_activity WHERE pid = {}), 'gone')",
                                  *backend),
                      "idle"),
              std::optional<std::string>("idle"));
    ASSERT_TRUE(session->cancel());
    if (applying.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled batch did not end";
      proxy.reset();  // frees the wait
    }
    Result<void> applied = applying.get();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message,
              "The cancel came as the changes were committed, and the server did not answer the commit, so the "
              "connection to it was closed. The changes were saved on the server; its session was then ended there.");
    EXPECT_EQ(settled(fmt::format("SELECT coalesce((SELECT state FROM pg_stat_activity WHERE pid = {}), 'gone')",
                                  *backend),
                      "gone"),
              std::optional<std::string>("gone"))
        << "the batch's backend was left on the server";
    EXPECT_EQ(admin_value(fmt::format("SELECT count(*)::text FROM {}", table)), std::optional<std::string>("1"));
    session.reset();
    proxy.reset();
    admin(fmt::format("DROP TABLE {0}; DROP FUNCTION {0}_slow()", table));
  }
}

}  // namespace
}  // namespace cv::postgres
