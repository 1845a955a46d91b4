// A test's own schema on the test services' PostgreSQL, reached through the
// commands: a saved connection, a session of it, and the schema dropped
// again after the test.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/query_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app::testing {

class PgSchemaTest : public ::testing::Test {
 protected:
  // The schema is `prefix` and the process id.
  explicit PgSchemaTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const std::optional<ConnectionDraft> draft = test_postgres_draft("PG");
    if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
    auto saved = db_.commands.fixture.state->store()->insert_connection(*draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    connection_ = saved->id;
    session_ = db_.open(connection_);
    ASSERT_FALSE(session_.empty());
    schema_ = fmt::format("{}_{}", prefix_, ::getpid());
    run(fmt::format("drop schema if exists {0} cascade; create schema {0}", schema_));
  }
  void TearDown() override {
    if (!session_.empty()) run(fmt::format("drop schema if exists {} cascade", schema_));
  }

  // Runs statements past any confirmation (in `session`, else the test's
  // own); each must succeed.
  void run(const std::string& sql, const std::string& session = {}) {
    json::Value reply =
        db_.ok("run_sql", SqliteCommands::run_args(session.empty() ? session_ : session, sql,
                                                   R"({"acknowledged":true})"));
    for (const auto& outcome : reply.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null())
          << json::to_json(*outcome.find("error")) << " in " << sql.substr(0, 300);
    }
  }

  // The errors of statements run past any confirmation, as the editor
  // runs a script (in `session`, else the test's own); empty when all ran.
  std::string errors_of(const std::string& sql, const std::string& session = {}) {
    return script_errors(db_, session.empty() ? session_ : session, sql);
  }

  SqliteCommands db_;
  std::string connection_;
  std::string session_;
  std::string schema_;

 private:
  std::string prefix_;
};

}  // namespace cv::app::testing
