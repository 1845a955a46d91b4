// A Redis command whose link is cut once the server has it, over the real
// server: the words of the run tell a read, which changed nothing, from a
// write, which may have run; the server's own counter says which is true.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app/commands/query_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using ::cv::testing::env_text;
using testing::SqliteCommands;

ConnectionDraft redis_draft(std::uint16_t port) {
  ConnectionDraft draft;
  draft.name = "Redis";
  draft.config.engine = EngineKind::redis;
  draft.config.host = "127.0.0.1";
  draft.config.port = port;
  draft.config.database = "5";
  draft.config.ssl_mode = SslMode::disable;
  draft.config.connect_timeout_secs = 10;
  return draft;
}

struct CutCase {
  const char* name;
  const char* command;
  // What the server shows as the client's last command once it has it.
  const char* seen_as;
  const char* message;
  const char* action_start;
  // The counter's value once the command was cut, read on the server.
  const char* counter_after;
};

const CutCase kCuts[] = {
    {"a read", "GET cv_cut_ctr", "cmd=get",
     "The connection to the server was lost after the command was sent. The command only reads, so nothing "
     "that changes data ran.",
     "Run the command again", "5"},
    {"a write", "INCR cv_cut_ctr", "cmd=incr",
     "The connection to the server was lost after the command was sent. Redis cannot stop a command it has "
     "received: it may have run on the server.",
     "Read the keys the command writes", "6"},
};

TEST(RedisCommandCut, AReadCutAfterSendingSaysNothingChangedAWriteThatItMayHaveRun) {
  const std::string port = env_text("CV_REDIS_PORT");
  if (port.empty()) CV_SKIP_OR_FAIL("CV_REDIS_PORT is not set (run through scripts/services.sh)");
  for (const CutCase& c : kCuts) {
    SCOPED_TRACE(c.name);
    SqliteCommands db;
    cv::testing::LatencyProxy proxy("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), 0ms);
    const std::string direct = db.open(db.save_connection(redis_draft(static_cast<std::uint16_t>(std::stoi(port))),
                                                          std::nullopt));
    const std::string relayed = db.open(db.save_connection(redis_draft(proxy.port()), std::nullopt));
    ASSERT_FALSE(direct.empty());
    ASSERT_FALSE(relayed.empty());
    db.run_ok(direct, "SET cv_cut_ctr 5");
    ASSERT_EQ(db.scalar(relayed, "GET cv_cut_ctr"), "5");
    // The last command the server shows for the link is then another one.
    ASSERT_EQ(db.scalar(relayed, "PING"), "PONG");
    ASSERT_FALSE(proxy.server_ports().empty());

    // The command reaches the server (its key is in the bytes sent, the
    // command's name not as typed); its reply never comes back.
    proxy.trickle_when_sent("cv_cut_ctr", 0ms, false);
    auto running = std::async(std::launch::async,
                              [&] { return db.ok("run_sql", SqliteCommands::run_args(relayed, c.command)); });
    // Cut only once the server shows it has run the command on one of the
    // proxied links, so the cut falls after the sending whatever the load.
    bool seen = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s; !seen && std::chrono::steady_clock::now() < until;) {
      const std::string clients = db.scalar(direct, "CLIENT LIST");
      for (const std::uint16_t link : proxy.server_ports()) {
        const std::size_t at = clients.find("addr=127.0.0.1:" + std::to_string(link) + " ");
        if (at == std::string::npos) continue;
        const std::size_t end = clients.find('\n', at);
        if (clients.substr(at, end == std::string::npos ? std::string::npos : end - at).find(c.seen_as) !=
            std::string::npos) {
          seen = true;
        }
      }
      if (!seen) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(seen) << "the server never showed " << c.command;
    proxy.cut_open();
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    const json::Value reply = running.get();
    const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().at(0);
    const json::Value* error = outcome.find("error");
    ASSERT_TRUE(error != nullptr && error->is_object()) << json::to_json(outcome);
    EXPECT_EQ(error->find("message")->as_string(), c.message);
    EXPECT_EQ(error->find("code")->as_string(), "CONNECTION_LOST");
    EXPECT_TRUE(error->find("action")->as_string().starts_with(c.action_start)) << json::to_json(*error);
    EXPECT_EQ(db.scalar(direct, "GET cv_cut_ctr"), c.counter_after);
    db.run_ok(direct, "DEL cv_cut_ctr", R"({"acknowledged":true})");
  }
}

}  // namespace
}  // namespace cv::app
