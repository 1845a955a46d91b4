// An export cancelled while its statement runs on the test services'
// PostgreSQL or MariaDB, reached through a proxy that then holds every
// connection (the cancel's own too): the cancel answers and the export ends
// at once, and its words say what the server may still run, as the server
// itself shows.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct Server {
  const char* name;
  std::optional<ConnectionDraft> draft;
  std::optional<std::string> password;
  std::string sleeper;  // the export's statement, sleeping on the server
  std::string running;  // its backend's id while it runs there, else "none"
  std::string end;      // ends that backend
};

std::vector<Server> servers() {
  const int key = 660000 + static_cast<int>(::getpid() % 100000);
  const std::string mark = fmt::format("cv_ecs_{}", ::getpid());
  std::vector<Server> out;
  // The export's own backend holds the advisory lock while it sleeps: the
  // statement text the server shows is the cursor's FETCH.
  out.push_back({"PostgreSQL", testing::test_postgres_draft("Far PG"), std::nullopt,
                 fmt::format("select pg_advisory_xact_lock_shared({}), pg_sleep(20)", key),
                 fmt::format("select coalesce((select pid::text from pg_locks where locktype = 'advisory' and "
                             "objid = {} and granted limit 1), 'none')",
                             key),
                 "select pg_terminate_backend({})"});
  out.push_back({"MariaDB", testing::test_mariadb_draft("Far MariaDB"), env_text("CV_MARIADB_PASSWORD"),
                 fmt::format("select sleep(20), '{}'", mark),
                 fmt::format("select coalesce((select id from information_schema.processlist where info like "
                             "'%{}''' and id <> connection_id() limit 1), 'none')",
                             mark),
                 "kill {}"});
  return out;
}

TEST(ExportCancel, ACancelThatCannotReachTheServerSaysTheStatementMayStillRunThere) {
  for (const Server& server : servers()) {
    SCOPED_TRACE(server.name);
    if (!server.draft) CV_SKIP_OR_FAIL(fmt::format("the test services' {} is not set", server.name));
    SqliteCommands db;
    ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":60}})").ok);
    const std::string direct = db.open(db.save_connection(*server.draft, server.password));
    cv::testing::LatencyProxy link(server.draft->config.host, server.draft->config.port, 0ms);
    ConnectionDraft far = *server.draft;
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    const std::string session = db.open(db.save_connection(far, server.password));
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / fmt::format("cv-export-cancel-{}.csv", ::getpid());
    testing::DispatchedCommands shell(db.commands.fixture.state);
    std::future<CommandOutcome> exporting = shell.send(
        "export_data",
        fmt::format(R"({{"sessionId":"{}","source":{{"type":"query","sql":{}}},"format":"csv","options":{{}},)"
                    R"("path":"{}","jobId":"cancelled-export"}})",
                    session, json::to_json(json::Value(server.sleeper)), file.string()));
    std::string backend = "none";
    for (const Clock::time_point until = Clock::now() + 10s;
         (backend = db.scalar(direct, server.running)) == "none" && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(backend, "none") << "the export's statement never ran";
    // A statement that has run a while without sending a byte, then a link
    // that carries nothing more.
    std::this_thread::sleep_for(1500ms);
    link.stall();
    const Clock::time_point cancelled_at = Clock::now();
    EXPECT_EQ(db.commands.call("cancel_transfer", R"({"jobId":"cancelled-export"})").json, "true");
    ASSERT_EQ(exporting.wait_for(10s), std::future_status::ready) << "the cancelled export did not end";
    EXPECT_LT(Clock::now() - cancelled_at, 5s);
    const CommandOutcome outcome = exporting.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = *json::parse(outcome.json);
    EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
    // The server is the judge: the statement it still runs is what the
    // words must own up to.
    const std::string after = db.scalar(direct, server.running);
    ASSERT_EQ(after, backend) << "the statement ended on the server after all: " << outcome.json;
    EXPECT_EQ(error.find("message")->as_string(),
              "The transfer was cancelled, but the request to stop its statement got no answer from the server: "
              "the statement may still be running there.")
        << outcome.json;
    EXPECT_FALSE(std::filesystem::exists(file)) << "the partial file was kept";
    (void)db.scalar(direct, fmt::vformat(server.end, fmt::make_format_args(backend)));
  }
}

}  // namespace
}  // namespace cv::app
