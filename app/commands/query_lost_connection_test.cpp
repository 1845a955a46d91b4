// A statement whose connection is lost while the server runs it, against the
// real PostgreSQL and MariaDB of the test services and the sshd of the SSH
// route tests: the backend is ended from a second session, or the SSH route
// is cut, while the statement sleeps after advancing a sequence. The
// sequence is the server's own count of how often the statement ran; it
// must match how often the test asked. The loss says the statement may have
// completed (it did begin), a statement on the session known lost says that
// nothing of it was sent, and a transaction lost with the tunnel is named.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/connector/connector_test_util.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "core/testing/service_test_env.hpp"
#include "ssh/testing/ssh_services.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

struct Engine {
  const char* name;
  const char* port_variable;
  // Creates the sequence `{0}` that counts the statement's runs.
  const char* make_counter;
  // Advances `{0}` and then sleeps while the fault comes.
  const char* counted_sleep;
  // How often `{0}` has advanced.
  const char* count;
  // The backend of the session that runs it, and how another session ends it.
  const char* backend_id;
  const char* end_backend;
  const char* drop_counter;
};

const Engine kPostgres{
    "PostgreSQL", "CV_PG_PORT", "create sequence {0}",
    "select nextval('{0}'), pg_sleep(8)",
    "select case when is_called then last_value else 0 end from {0}",
    "select pg_backend_pid()", "select pg_terminate_backend({0})", "drop sequence if exists {0}"};
const Engine kMariadb{
    "MariaDB", "CV_MARIADB_PLAIN_PORT", "create sequence {0} nocache",
    "select nextval({0}), sleep(8)",
    "select next_not_cached_value - 1 from {0}",
    "select connection_id()", "kill {0}", "drop sequence if exists {0}"};

void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

const std::string kMayHaveRun =
    "The connection was lost while the statement ran; it may have completed on the server.";

class LostWhileRunning : public ::testing::Test {
 protected:
  // A draft of `engine`'s test server, or none when it does not run.
  static std::optional<ConnectionDraft> draft_of(const Engine& engine) {
    const std::string port = env_text(engine.port_variable);
    if (port.empty()) return std::nullopt;
    ConnectionDraft d;
    d.name = engine.name;
    d.config.ssl_mode = SslMode::disable;
    d.config.host = "127.0.0.1";
    d.config.port = static_cast<std::uint16_t>(std::stoi(port));
    if (std::string(engine.name) == "PostgreSQL") {
      d.config.engine = EngineKind::postgres;
      const std::string host = env_text("CV_PG_HOST");
      if (!host.empty()) d.config.host = host;
      d.config.database = "postgres";
      d.config.username = "postgres";
    } else {
      d.config.engine = EngineKind::mariadb;
      const std::string host = env_text("CV_MARIADB_HOST");
      if (!host.empty()) d.config.host = host;
      d.config.database = "mysql";
      d.config.username = env_text("CV_MARIADB_USER");
      d.password = PasswordChange{PasswordChange::Set{env_text("CV_MARIADB_PASSWORD")}};
    }
    return d;
  }

  std::string save(const ConnectionDraft& d) {
    json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
    return saved.is_object() ? saved.find("id")->as_string() : std::string();
  }
  std::string open(const std::string& connection) {
    json::Value info = f.ok("connect", R"({"connectionId":")" + connection + R"("})");
    return info.is_object() ? info.find("session_id")->as_string() : std::string();
  }
  json::Value run(const std::string& session, std::string_view sql) {
    return f.ok("run_sql", R"({"sessionId":")" + session + R"(","sql":)" +
                               json::to_json(json::Value(std::string(sql))) +
                               R"(,"params":[],"confirmation":{"acknowledged":true}})");
  }
  static const json::Value& first_outcome(const json::Value& reply) {
    return reply.find("value")->find("outcomes")->as_array().at(0);
  }
  // The first cell of a read that must succeed, as text.
  std::string scalar(const std::string& session, std::string_view sql) {
    json::Value reply = run(session, sql);
    const json::Value& outcome = first_outcome(reply);
    if (!outcome.find("error")->is_null()) return json::to_json(*outcome.find("error"));
    const json::Value& cell = outcome.find("result")->find("rows")->as_array().at(0).as_array().at(0);
    const json::Value* value = cell.find("value");
    return value != nullptr && value->is_string() ? value->as_string() : json::to_json(cell);
  }
  CommandOutcome transaction(const std::string& session, std::string_view action) {
    return f.call("transaction", R"({"sessionId":")" + session + R"(","action":")" +
                                     std::string(action) + R"("})");
  }
  void reconnect(const std::string& session, const std::string& connection) {
    f.ok("reconnect", R"({"sessionId":")" + session + R"(","connectionId":")" + connection +
                          R"(","database":null})");
  }

  // Opens the session under test (through `ssh` when given) and a second
  // direct one that watches and ends it, and makes the counter.
  void open_both(const Engine& engine, std::optional<SshTunnel> ssh = std::nullopt,
                 std::vector<PasswordChange> ssh_secrets = {}) {
    std::optional<ConnectionDraft> d = draft_of(engine);
    if (!d) CV_SKIP_OR_FAIL(engine.port_variable << " is not set (run through scripts/services.sh)");
    engine_ = &engine;
    watcher_ = open(save(*d));
    ASSERT_FALSE(watcher_.empty());
    d->config.ssh = std::move(ssh);
    d->ssh_secrets = std::move(ssh_secrets);
    connection_ = save(*d);
    session_ = open(connection_);
    ASSERT_FALSE(session_.empty());
    counter_ = fmt::format("cv_lost_{}_{}", ::getpid(), ++made_);
    json::Value made = run(watcher_, fmt::format(fmt::runtime(engine.make_counter), counter_));
    ASSERT_TRUE(first_outcome(made).find("error")->is_null()) << json::to_json(made);
  }
  void TearDown() override {
    if (!watcher_.empty() && engine_ != nullptr) {
      (void)run(watcher_, fmt::format(fmt::runtime(engine_->drop_counter), counter_));
    }
  }

  std::string count() { return scalar(watcher_, fmt::format(fmt::runtime(engine_->count), counter_)); }

  // Runs the counted statement on the session while `fault` strikes once
  // the server has counted it; answers the run's reply.
  json::Value run_while(const std::function<void()>& fault) {
    const std::string sql = fmt::format(fmt::runtime(engine_->counted_sleep), counter_);
    auto running = std::async(std::launch::async, [&] { return run(session_, sql); });
    const bool counted = ssh::testing::wait_until([&] { return count() == "1"; }, 20s);
    EXPECT_TRUE(counted) << "the statement did not start: " << count();
    fault();
    return running.get();
  }

  testing::ConnectorFixture f;
  const Engine* engine_ = nullptr;
  std::string watcher_;
  std::string connection_;
  std::string session_;
  std::string counter_;
  int made_ = 0;
};

void expect_code(const json::Value& error, std::string_view code) {
  EXPECT_EQ(*error.find("kind"), json::Value("network")) << json::to_json(error);
  EXPECT_EQ(*error.find("code"), json::Value(std::string(code))) << json::to_json(error);
  EXPECT_EQ(*error.find("action"), json::Value("Reconnect to open a new connection."))
      << json::to_json(error);
}

class BackendEnded : public LostWhileRunning, public ::testing::WithParamInterface<Engine> {};

TEST_P(BackendEnded, TheLossSaysTheStatementMayHaveRunAndNothingSendsItAgain) {
  const Engine& engine = GetParam();
  open_both(engine);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string backend = scalar(session_, engine.backend_id);
  json::Value reply = run_while([&] {
    (void)run(watcher_, fmt::format(fmt::runtime(engine.end_backend), backend));
  });
  const json::Value& error = *first_outcome(reply).find("error");
  ASSERT_FALSE(error.is_null()) << json::to_json(reply);
  expect_code(error, "CONNECTION_LOST");
  EXPECT_EQ(*error.find("message"), json::Value(kMayHaveRun));
  EXPECT_EQ(count(), "1") << "the server ran the statement once, as asked";

  // The session is known lost: the next statement never leaves the client.
  reply = run(session_, fmt::format(fmt::runtime(engine.counted_sleep), counter_));
  expect_code(*first_outcome(reply).find("error"), "CONNECTION_LOST_UNSENT");
  EXPECT_EQ(*first_outcome(reply).find("error")->find("message"),
            json::Value("The connection to the server was lost."));
  EXPECT_EQ(count(), "1");

  // Only the user's own second run runs it again.
  reconnect(session_, connection_);
  EXPECT_EQ(scalar(session_, fmt::format("select nextval({})", std::string(engine.name) == "MariaDB"
                                                                       ? counter_
                                                                       : "'" + counter_ + "'")),
            "2");
  EXPECT_EQ(count(), "2");
}

INSTANTIATE_TEST_SUITE_P(RealServers, BackendEnded, ::testing::Values(kPostgres, kMariadb),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return std::string(info.param.name);
                         });

struct Route {
  const char* name;
  const Engine* engine;
  bool two_hops;
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class TunnelCut : public LostWhileRunning, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    services_ = ssh::testing::SshServices::from_environment();
    if (!services_) CV_SKIP_OR_FAIL("the sshd test services are not running (scripts/services.sh)");
    const ssh::testing::SshServices& s = *services_;
    proxy_ = std::make_unique<ssh::testing::CuttingProxy>(s.port1);
    std::ofstream(f.host_keys->app_known_hosts())
        << fmt::format("[127.0.0.1]:{} {}\n[127.0.0.1]:{} {}\n", proxy_->port(), s.host_key1,
                       s.port2, s.host_key2);
    const PasswordChange secret{PasswordChange::Set{s.password}};
    // The cut is of the first hop, whichever the route's length.
    SshTunnel ssh = GetParam().two_hops
                        ? SshTunnel{s.hop(s.port2, SshPasswordAuth{}),
                                    {s.hop(proxy_->port(), SshPasswordAuth{})}}
                        : SshTunnel{s.hop(proxy_->port(), SshPasswordAuth{}), {}};
    std::vector<PasswordChange> secrets(GetParam().two_hops ? 2 : 1, secret);
    open_both(*GetParam().engine, std::move(ssh), std::move(secrets));
  }
  void TearDown() override {
    LostWhileRunning::TearDown();
    (void)f.call("disconnect", R"({"sessionId":")" + session_ + R"("})");
    proxy_.reset();
  }
  bool tunnel_closed() {
    auto lease = f.state->get_session(session_);
    return !lease && lease.error().message.starts_with("The SSH tunnel closed");
  }

  std::optional<ssh::testing::SshServices> services_;
  std::unique_ptr<ssh::testing::CuttingProxy> proxy_;
};

TEST_P(TunnelCut, AStatementCutOffRunsOnceAndTheClosedTunnelRefusesBeforeSending) {
  json::Value reply = run_while([&] { proxy_->cut(); });
  const json::Value& error = *first_outcome(reply).find("error");
  ASSERT_FALSE(error.is_null()) << json::to_json(reply);
  expect_code(error, "CONNECTION_LOST");
  EXPECT_EQ(*error.find("message"), json::Value(kMayHaveRun));
  // The server may still be sleeping in it: the count is read once it is done.
  ASSERT_TRUE(ssh::testing::wait_until([&] { return tunnel_closed(); }, 15s));
  EXPECT_EQ(count(), "1");

  CommandOutcome refused = f.call(
      "run_sql", R"({"sessionId":")" + session_ + R"(","sql":"select 1","params":[],"confirmation":null})");
  ASSERT_FALSE(refused.ok) << refused.json;
  auto refusal = json::parse(refused.json);
  ASSERT_TRUE(refusal) << refused.json;
  EXPECT_EQ(*refusal->find("message"), json::Value("The SSH tunnel closed.")) << refused.json;
  EXPECT_EQ(*refusal->find("code"), json::Value("CONNECTION_LOST_UNSENT")) << refused.json;
  EXPECT_EQ(count(), "1");
}

TEST_P(TunnelCut, ATransactionLostWithTheTunnelIsNamedAndNothingIsLeftToCommit) {
  ASSERT_EQ(transaction(session_, "begin").json, R"("open")");
  json::Value counted = run(session_, fmt::format("select nextval({})",
                                                  GetParam().engine == &kMariadb ? counter_
                                                                                 : "'" + counter_ + "'"));
  ASSERT_TRUE(first_outcome(counted).find("error")->is_null()) << json::to_json(counted);
  ASSERT_EQ(*counted.find("value")->find("tx_state"), json::Value("open"));

  proxy_->cut();
  // The first command that meets the closed tunnel (the lookup every
  // command makes) names the transaction that went with it.
  std::optional<AppError> first;
  ASSERT_TRUE(ssh::testing::wait_until(
      [&] {
        auto lease = f.state->get_session(session_);
        if (!lease) first = lease.error();
        return first.has_value();
      },
      15s));
  EXPECT_EQ(first->message, "The SSH tunnel closed, and the open transaction with it.");
  EXPECT_EQ(first->code, std::optional<std::string>("CONNECTION_LOST_UNSENT"));
  // The state is auto again: the next refusal has no transaction to name.
  CommandOutcome again = transaction(session_, "commit");
  ASSERT_FALSE(again.ok) << again.json;
  EXPECT_EQ(*json::parse(again.json)->find("message"), json::Value("The SSH tunnel closed."));
  reconnect(session_, connection_);
  EXPECT_EQ(transaction(session_, "begin").json, R"("open")");
  EXPECT_EQ(transaction(session_, "rollback").json, R"("auto")");
}

INSTANTIATE_TEST_SUITE_P(RealServers, TunnelCut,
                         ::testing::Values(Route{"PostgreSQLOneHop", &kPostgres, false},
                                           Route{"PostgreSQLTwoHops", &kPostgres, true},
                                           Route{"MariaDBOneHop", &kMariadb, false},
                                           Route{"MariaDBTwoHops", &kMariadb, true}),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace cv::app
