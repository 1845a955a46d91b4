// A MariaDB link reset while a grid page or a data compare reads through it,
// against the test services' MariaDB behind a proxy: with TLS on or off the
// words are the lost connection's, the code the screens offer Reconnect for,
// and the compare names its side and table; none sends the user to the SSL
// settings.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::SqliteCommands;

constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";

TEST(TlsReset, AGridPageOrACompareReadCutByAResetIsTheLostConnection) {
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
  if (!draft) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  SqliteCommands db;
  const char* secret = std::getenv("CV_MARIADB_PASSWORD");
  const std::string password = secret != nullptr ? secret : "";
  const std::string scratch = fmt::format("cv_tlsr_{}", ::getpid());
  const std::string direct_connection = db.save_connection(*draft, password);
  const std::string direct = db.open(direct_connection);
  // A read of the view lasts some 5 s, a sleep per row, so that a look at
  // the process list slowed by a loaded machine still resets inside it.
  db.run_ok(direct,
            fmt::format("drop database if exists {0}; create database {0}; "
                        "create table {0}.big (id int primary key, v int) engine=InnoDB; "
                        "insert into {0}.big select seq, seq from mysql.seq_1_to_100; "
                        "create view {0}.slow as select id, v from {0}.big where sleep(0.05) = 0",
                        scratch),
            kAcknowledged);
  const std::string slow =
      fmt::format(R"({{"kind":"view","name":"slow","schema":"{0}","database":"{0}"}})", scratch);
  for (const SslMode mode : {SslMode::disable, SslMode::prefer, SslMode::require}) {
    SCOPED_TRACE(fmt::format("ssl mode {}", static_cast<int>(mode)));
    cv::testing::LatencyProxy link(draft->config.host, draft->config.port, 0ms);
    ConnectionDraft far = *draft;
    far.name = "far";
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    far.config.ssl_mode = mode;
    const std::string target = db.save_connection(far, password);
    const std::string session = db.open(target);
    // The reset comes once the server is reading the view for the command,
    // over whichever connection the command opened for it.
    const auto reset_while = [&](const std::function<CommandOutcome()>& read) {
      auto reading = std::async(std::launch::async, read);
      const std::string reads_view = fmt::format(
          "select count(*) from information_schema.processlist where state = 'User sleep' and "
          "info like '%{}%'",
          scratch);
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           db.scalar(direct, reads_view) == "0" && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(200ms);
      link.reset_open();
      // A command may read the view again over a connection it opens after
      // the reset (a look first, then the rows): each is cut while it reads.
      while (reading.wait_for(300ms) != std::future_status::ready) {
        if (db.scalar(direct, reads_view) != "0") link.reset_open();
      }
      return reading.get();
    };

    const CommandOutcome page = reset_while([&] {
      return db.commands.call(
          "table_page",
          fmt::format(
              R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":1000,"filter":null,"matches":[],"searches":[],"conditions":[],"match_any":false}}}})",
              session, slow));
    });
    ASSERT_FALSE(page.ok) << page.json;
    const json::Value page_error = *json::parse(page.json);
    EXPECT_EQ(page_error.find("code")->as_string(), "CONNECTION_LOST") << page.json;
    EXPECT_EQ(page_error.find("message")->as_string(), "The connection to the server was lost.")
        << page.json;
    EXPECT_EQ(page_error.find("action")->as_string(), "Reconnect to open a new connection.")
        << page.json;

    const CommandOutcome compared = reset_while([&] {
      return db.commands.call(
          "data_compare",
          fmt::format(
              R"({{"source":{{"connection_id":"{0}","database":"{2}","schema":null,"table":"slow"}},"target":{{"connection_id":"{1}","database":"{2}","schema":null,"table":"big"}},"options":{{"key_columns":["id"]}},"jobId":"compare"}})",
              target, direct_connection, scratch));
    });
    ASSERT_FALSE(compared.ok) << compared.json;
    const json::Value compare_error = *json::parse(compared.json);
    EXPECT_EQ(compare_error.find("code")->as_string(), "CONNECTION_LOST") << compared.json;
    EXPECT_TRUE(compare_error.find("message")->as_string().starts_with(fmt::format(
        "The connection to the server was lost. It came over the source's connection far while the "
        "compare read {}.slow",
        scratch)))
        << compared.json;
  }
  db.run_ok(direct, fmt::format("drop database if exists {}", scratch), kAcknowledged);
}

}  // namespace
}  // namespace cv::app
