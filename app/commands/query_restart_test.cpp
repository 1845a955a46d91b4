// The editor's session when its server restarts underneath it: the
// statement that finds the connection gone says so, a transaction that was
// open is reported gone and the state is auto again, every later statement
// gives the same answer instead of a network error, and reconnect gives a
// working session. Each test restarts a server of its own (the spare
// servers of the test services): restarting a shared one would break the
// tests running beside it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>
#include <optional>
#include <ostream>
#include <sstream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/stopped_process.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool in_ci() { return env_text("CI") == "true"; }

// A server started by a spare script of the test services, stopped (and
// its folder removed) with the object. The shell reads the script's path
// from the environment variable itself; the folder is a mktemp name.
class SpareServer {
 public:
  static std::unique_ptr<SpareServer> start(const std::string& variable) {
    FILE* pipe = ::popen(("bash \"$" + variable + "\" start").c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) return nullptr;
    std::istringstream words(out);
    std::unique_ptr<SpareServer> server(new SpareServer);
    server->variable_ = variable;
    words >> server->dir_ >> server->port_;
    if (server->dir_.empty() || server->port_ == 0) return nullptr;
    return server;
  }
  SpareServer(const SpareServer&) = delete;
  SpareServer& operator=(const SpareServer&) = delete;
  ~SpareServer() {
    resume();
    if (!dir_.empty()) (void)run("stop");
  }

  bool restart() { return run("restart"); }
  // Stops the server's processes with SIGSTOP and returns once every thread
  // of them is stopped: it then takes connections into its backlog and
  // answers nothing. resume() lets them run again.
  bool pause() {
    frozen_ = processes();
    for (pid_t pid : frozen_) ::kill(pid, SIGSTOP);
    return cv::testing::wait_all_threads_stopped(frozen_);
  }
  // Stops one server process of a session the same way.
  bool pause_process(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    frozen_.push_back(pid);
    return cv::testing::wait_all_threads_stopped(std::span<const pid_t>(&frozen_.back(), 1));
  }
  void resume() {
    for (pid_t pid : frozen_) ::kill(pid, SIGCONT);
    frozen_.clear();
  }
  // Stops the server and removes its folder; the object then does nothing.
  bool stop() {
    const bool stopped = run("stop");
    dir_.clear();
    return stopped;
  }
  std::uint16_t port() const { return port_; }

 private:
  SpareServer() = default;

  // The server's own process (from its pid file) and every process it
  // started.
  std::vector<pid_t> processes() const {
    pid_t main = 0;
    for (const char* name : {"data/postmaster.pid", "mysqld.pid"}) {
      std::ifstream file(std::filesystem::path(dir_) / name);
      if (file >> main && main > 0) break;
      main = 0;
    }
    if (main <= 0) return {};
    std::vector<pid_t> found{main};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == main) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
  }

  bool run(const char* command) {
    const std::string line =
        "bash \"$" + variable_ + "\" " + command + " '" + dir_ + "' >/dev/null";
    return std::system(line.c_str()) == 0;
  }

  std::string variable_;
  std::string dir_;
  std::uint16_t port_ = 0;
  std::vector<pid_t> frozen_;
};

struct Engine {
  const char* name;
  const char* script_variable;
  EngineKind kind;
  const char* user;
  const char* database;
  // Makes the table the test writes in, and names it.
  const char* setup;
  const char* table;
  // The table as the explorer names it.
  const char* object;
  // Makes a table `big` and a view `slow` of it whose rows come slowly.
  const char* slow_setup;
  // Where both are, as a compare side names it (schema null: none).
  const char* slow_database;
  const char* schema;
};

void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

class ServerRestart : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine& engine = GetParam();
    if (env_text(engine.script_variable).empty()) {
      if (in_ci()) FAIL() << engine.script_variable << " is not set";
      GTEST_SKIP() << engine.script_variable << " is not set (run through scripts/services.sh)";
    }
    server_ = SpareServer::start(engine.script_variable);
    ASSERT_TRUE(server_) << "the spare " << engine.name << " server did not start";

    ConnectionDraft draft;
    draft.name = engine.name;
    draft.config.engine = engine.kind;
    draft.config.host = "127.0.0.1";
    draft.config.port = server_->port();
    draft.config.database = engine.database;
    draft.config.username = engine.user;
    draft.config.ssl_mode = SslMode::disable;
    auto saved = db_.commands.fixture.state->store()->insert_connection(draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    connection_id_ = saved->id;
    session_ = db_.open(connection_id_);
    ASSERT_FALSE(session_.empty());
    json::Value setup = run(engine.setup);
    for (const json::Value& outcome : setup.find("value")->find("outcomes")->as_array()) {
      ASSERT_TRUE(outcome.find("error")->is_null()) << json::to_json(setup);
    }
  }

  json::Value run(std::string_view sql) { return db_.ok("run_sql", db_.run_args(session_, sql)); }
  // Runs `sql`, every statement of which must succeed.
  void run_all(std::string_view sql) {
    const json::Value made = run(sql);
    for (const json::Value& outcome : made.find("value")->find("outcomes")->as_array()) {
      ASSERT_TRUE(outcome.find("error")->is_null()) << json::to_json(made);
    }
  }
  static json::Value first_outcome(const json::Value& reply) {
    return reply.find("value")->find("outcomes")->as_array().at(0);
  }
  static std::string tx_state(const json::Value& reply) {
    return reply.find("value")->find("tx_state")->as_string();
  }
  CommandOutcome transaction(std::string_view action) {
    return db_.commands.call("transaction", R"({"sessionId":")" + session_ + R"(","action":")" +
                                                std::string(action) + R"("})");
  }
  // What a run_sql ended by a cancel of its session answered: its first
  // outcome's error and the transaction state after it.
  struct Cancelled {
    json::Value error;
    std::string tx_state;
    std::string json;
  };
  // Cancels the run `running` of `session` (the cancel must answer true)
  // and returns what the run answered; none, a failure added, when it did
  // not end within `bound` or answered no error.
  static std::optional<Cancelled> cancel_run(testing::DispatchedCommands& shell, std::future<CommandOutcome>& running,
                                             const std::string& session, std::chrono::seconds bound) {
    EXPECT_EQ(shell.send("cancel_query", R"({"sessionId":")" + session + R"("})").get().json, "true");
    if (running.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the cancel did not end the statement";
      return std::nullopt;
    }
    const CommandOutcome outcome = running.get();
    auto reply = json::parse(outcome.json);
    if (!outcome.ok || !reply || !first_outcome(*reply).find("error")->is_object()) {
      ADD_FAILURE() << "the run answered no error: " << outcome.json;
      return std::nullopt;
    }
    return Cancelled{*first_outcome(*reply).find("error"), tx_state(*reply), outcome.json};
  }
  // Opens a transaction on `session` that inserts one row into the table.
  void insert_in_transaction(const std::string& session) {
    ASSERT_EQ(db_.commands.call("transaction", R"({"sessionId":")" + session + R"(","action":"begin"})").json,
              R"("open")");
    json::Value inserted =
        db_.ok("run_sql", db_.run_args(session, "insert into " + std::string(GetParam().table) + " values (7)"));
    ASSERT_TRUE(first_outcome(inserted).find("error")->is_null()) << json::to_json(inserted);
  }
  // A session of the spare server reached through `relay` (empty when it
  // could not be opened).
  std::string open_through(const cv::testing::LatencyProxy& relay, std::uint32_t connect_timeout_secs = 0) {
    ConnectionDraft draft;
    if (connect_timeout_secs > 0) draft.config.connect_timeout_secs = connect_timeout_secs;
    draft.name = "relayed";
    draft.config.engine = GetParam().kind;
    draft.config.host = "127.0.0.1";
    draft.config.port = relay.port();
    draft.config.database = GetParam().database;
    draft.config.username = GetParam().user;
    draft.config.ssl_mode = SslMode::disable;
    auto saved = db_.commands.fixture.state->store()->insert_connection(draft, false, {});
    if (!saved) {
      ADD_FAILURE() << saved.error().message;
      return {};
    }
    return db_.open(saved->id);
  }

  SqliteCommands db_;
  std::unique_ptr<SpareServer> server_;
  std::string connection_id_;
  std::string session_;
};

const std::string kLost = "The connection to the server was lost.";
const std::string kUnsent = "CONNECTION_LOST_UNSENT";
const std::string kLostWithTransaction =
    "The connection to the server was lost, and the open transaction with it.";

// `code` is the one fact of the loss the test knows; without it, any.
void expect_lost(const json::Value& error, const std::string& message,
                 std::optional<std::string> code = std::nullopt) {
  EXPECT_EQ(*error.find("kind"), json::Value("network")) << json::to_json(error);
  if (code) {
    EXPECT_EQ(*error.find("code"), json::Value(*code)) << json::to_json(error);
  } else {
    EXPECT_TRUE(error.find("code")->is_string() &&
                error.find("code")->as_string().starts_with("CONNECTION_LOST"))
        << json::to_json(error);
  }
  EXPECT_EQ(*error.find("message"), json::Value(message));
  EXPECT_EQ(*error.find("action"), json::Value("Reconnect to open a new connection."));
}

TEST_P(ServerRestart, TheLostConnectionIsNamedAndReconnectGivesAWorkingSession) {
  const std::string table = GetParam().table;
  ASSERT_EQ(transaction("begin").json, R"("open")");
  json::Value inserted = run("insert into " + table + " values (1)");
  ASSERT_TRUE(first_outcome(inserted).find("error")->is_null()) << json::to_json(inserted);
  ASSERT_EQ(tx_state(inserted), "open");

  const std::string tree_args = R"({"sessionId":")" + session_ + R"(","parent":null})";
  ASSERT_TRUE(db_.commands.call("list_children", tree_args).ok);

  ASSERT_TRUE(server_->restart());

  // The statement that finds the connection gone names the transaction
  // that went with it, and nothing is left open.
  // The server ended the idle connection as it stopped, so the statement
  // is known not to have been sent: the window may run it again.
  json::Value failed = run("select 1");
  expect_lost(*first_outcome(failed).find("error"), kLostWithTransaction, kUnsent);
  EXPECT_EQ(tx_state(failed), "auto");
  // Later statements and transaction steps get the same answer, not a
  // network error that sends the user to check the host.
  failed = run("select 2");
  expect_lost(*first_outcome(failed).find("error"), kLost, kUnsent);
  EXPECT_EQ(tx_state(failed), "auto");
  CommandOutcome begin = transaction("begin");
  EXPECT_FALSE(begin.ok);
  auto begin_error = json::parse(begin.json);
  ASSERT_TRUE(begin_error) << begin.json;
  expect_lost(*begin_error, kLost);
  EXPECT_EQ(db_.commands.fixture.state->get_session(session_).value()->get_tx_state(),
            TxState::auto_);
  // The explorer's calls have connections of their own, which open afresh.
  CommandOutcome tree = db_.commands.call("list_children", tree_args);
  EXPECT_TRUE(tree.ok) << tree.json;

  // Reconnect opens a new connection under the same id; the insert of the
  // lost transaction was never committed.
  db_.ok("reconnect",
         R"({"sessionId":")" + session_ + R"(","connectionId":")" + connection_id_ + R"("})");
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + table), "0");
  ASSERT_EQ(transaction("begin").json, R"("open")");
  EXPECT_EQ(transaction("commit").json, R"("auto")");
}

// A server that is gone for good: whatever command finds it gone, on the
// session's own connection or on the connections the explorer and the grid
// keep beside it, is told the same, with the step that helps (reconnect),
// rather than the driver's words with the advice to check the host.
TEST_P(ServerRestart, EveryCommandOfTheSessionNamesTheLostServer) {
  const std::string object = GetParam().object;
  const std::string page_args = R"({"sessionId":")" + session_ + R"(","request":{"object":)" + object +
                                R"(,"offset":0,"limit":10}})";
  const std::string structure_args = R"({"sessionId":")" + session_ + R"(","object":)" + object + "}";
  const std::string tree_args = R"({"sessionId":")" + session_ + R"(","parent":null})";
  // Every connection the session keeps is open and has been used.
  ASSERT_TRUE(db_.commands.call("table_page", page_args).ok) << db_.commands.call("table_page", page_args).json;
  ASSERT_TRUE(db_.commands.call("table_structure", structure_args).ok);
  ASSERT_TRUE(db_.commands.call("list_children", tree_args).ok);

  ASSERT_TRUE(server_->stop());

  const std::pair<const char*, std::string> calls[] = {
      {"table_page", page_args},
      {"table_structure", structure_args},
      {"list_children", tree_args},
      {"table_page", page_args},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    CommandOutcome outcome = db_.commands.call(command, args);
    ASSERT_FALSE(outcome.ok) << outcome.json;
    auto error = json::parse(outcome.json);
    ASSERT_TRUE(error) << outcome.json;
    expect_lost(*error, kLost);
    EXPECT_FALSE(error->find("detail")->is_null()) << outcome.json;
  }
  json::Value failed = run("select 1");
  expect_lost(*first_outcome(failed).find("error"), kLost, kUnsent);
}

// A page whose session has no connection open for the grid yet (its table's
// structure is read first, on a connection still to be opened) ends on the
// cancel the browser sends, rather than at the connect time-out.
TEST_P(ServerRestart, ACancelEndsAPageWhoseConnectionIsStillOpening) {
  using namespace std::chrono_literals;
  const std::string cancel_args = R"({"sessionId":")" + session_ + R"("})";
  const std::string page_args = R"({"sessionId":")" + session_ + R"(","request":{"object":)" +
                                GetParam().object + R"(,"offset":0,"limit":10}})";
  testing::DispatchedCommands shell(db_.commands.fixture.state);
  ASSERT_TRUE(server_->pause());
  std::future<CommandOutcome> page = shell.send("table_page", page_args);
  ASSERT_EQ(page.wait_for(1s), std::future_status::timeout) << "a stopped server answered";
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(shell.send("cancel_query", cancel_args).get().json, "true");
  if (page.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the cancel did not end the page";
    server_->resume();
  }
  const CommandOutcome outcome = page.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s) << outcome.json;
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find(R"("kind":"cancelled")"), std::string::npos) << outcome.json;
  server_->resume();
  // Nothing of the cancel is left for the next page.
  const CommandOutcome next = shell.send("table_page", page_args).get();
  EXPECT_TRUE(next.ok) << next.json;
}

// The statement time-out the user set holds the reads that stream, a data
// compare's and an export's: a server stopped while they read is given up
// after it, in words naming it, not after the program's own minute.
TEST_P(ServerRestart, AStreamedReadOfAStoppedServerEndsAtTheStatementTimeOut) {
  using namespace std::chrono_literals;
  const Engine& engine = GetParam();
  json::Value setup = run(engine.slow_setup);
  for (const json::Value& outcome : setup.find("value")->find("outcomes")->as_array()) {
    ASSERT_TRUE(outcome.find("error")->is_null()) << json::to_json(setup);
  }
  ASSERT_TRUE(db_.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  const std::string qualifier = std::string(engine.schema ? engine.schema : engine.slow_database) + ".";
  const auto side = [&](const char* table) {
    return R"({"connection_id":")" + connection_id_ + R"(","database":")" + engine.slow_database +
           R"(","schema":)" + (engine.schema ? "\"" + std::string(engine.schema) + "\"" : "null") +
           R"(,"table":")" + table + R"("})";
  };
  const std::string file = (db_.commands.fixture.folder.path() / "slow.csv").string();
  struct Call {
    const char* command;
    std::string args;
  };
  const Call calls[] = {
      {"data_compare", R"({"source":)" + side("slow") + R"(,"target":)" + side("big") +
                           R"(,"options":{"key_columns":["id"]},"jobId":"compare"})"},
      {"export_data", R"({"sessionId":")" + session_ + R"(","source":{"type":"query","sql":"select id, v from )" +
                          qualifier + R"(slow"},"format":"csv","options":null,"path":")" + file +
                          R"(","jobId":"export","replace":true})"},
  };
  testing::DispatchedCommands shell(db_.commands.fixture.state);
  for (const Call& call : calls) {
    SCOPED_TRACE(call.command);
    std::future<CommandOutcome> read = shell.send(call.command, call.args);
    ASSERT_EQ(read.wait_for(1500ms), std::future_status::timeout) << read.get().json;
    ASSERT_TRUE(server_->pause());
    const auto stopped_at = std::chrono::steady_clock::now();
    if (read.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the read waited on for the stopped server";
      server_->resume();
    }
    const CommandOutcome outcome = read.get();
    const auto waited = std::chrono::steady_clock::now() - stopped_at;
    server_->resume();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("statement timeout of 2 s"), std::string::npos) << outcome.json;
    // The time-out, the grace of silence and a loaded machine's second;
    // for a compare, whose link is told silent, the ending of the sessions
    // it left on the server from a new connection, within that one's bound.
    EXPECT_LT(waited, std::string_view(call.command) == "data_compare" ? 8000ms : 6500ms) << outcome.json;
  }
}

// A grid page whose cancel answered true ends as cancelled, even when the
// server had already sent its rows: the user was told the cancel took, and
// a read changes nothing either way. Cancels at several moments of a
// large page; each one that answered true must have ended it.
TEST_P(ServerRestart, AGridPageWhoseCancelAnsweredTrueEndsAsCancelled) {
  using namespace std::chrono_literals;
  const Engine& engine = GetParam();
  json::Value setup = run(engine.slow_setup);
  for (const json::Value& outcome : setup.find("value")->find("outcomes")->as_array()) {
    ASSERT_TRUE(outcome.find("error")->is_null()) << json::to_json(setup);
  }
  const std::string object = std::string(R"({"kind":"table","database":")") + engine.slow_database +
                             R"(","schema":)" + (engine.schema ? "\"" + std::string(engine.schema) + "\"" : "null") +
                             R"(,"name":"big"})";
  const std::string page_args = R"({"sessionId":")" + session_ + R"(","request":{"object":)" + object +
                                R"(,"offset":0,"limit":100000}})";
  const std::string cancel_args = R"({"sessionId":")" + session_ + R"("})";
  testing::DispatchedCommands shell(db_.commands.fixture.state);
  // The page once whole, for how long one takes here.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell.send("table_page", page_args).get().ok);
  const auto whole = std::chrono::steady_clock::now() - first;
  int answered = 0;
  for (int step = 1; step <= 8; ++step) {
    std::future<CommandOutcome> page = shell.send("table_page", page_args);
    std::this_thread::sleep_for(whole * step / 9);
    const bool took = shell.send("cancel_query", cancel_args).get().json == "true";
    const CommandOutcome outcome = page.get();
    if (!took) continue;
    ++answered;
    SCOPED_TRACE("cancel at " + std::to_string(step) + "/9 of a page");
    EXPECT_FALSE(outcome.ok) << outcome.json.substr(0, 300);
    EXPECT_NE(outcome.json.find(R"("kind":"cancelled")"), std::string::npos) << outcome.json.substr(0, 300);
  }
  EXPECT_GT(answered, 0) << "no cancel reached a running page";
  // Nothing of the cancels is left for the next page.
  EXPECT_TRUE(shell.send("table_page", page_args).get().ok);
}

// A statement cancelled in a transaction while its reply still trickles in
// (rows sent before the cancel) ends with its connection closed to stop it:
// the server then rolls the transaction back, which the words say, with
// Reconnect, rather than that the server was lost.
TEST_P(ServerRestart, ACancelThatClosesTheConnectionInATransactionSaysTheServerRolledItBack) {
  using namespace std::chrono_literals;
  if (GetParam().kind != EngineKind::postgres) {
    GTEST_SKIP() << "a MariaDB cancel stops the statement on the server, over a connection of its own";
  }
  cv::testing::LatencyProxy relay("127.0.0.1", server_->port(), 0ms);
  const std::string slow = open_through(relay);
  ASSERT_FALSE(slow.empty());
  const auto step = [&](std::string_view action) {
    return db_.commands.call("transaction",
                             R"({"sessionId":")" + slow + R"(","action":")" + std::string(action) + R"("})");
  };
  ASSERT_EQ(step("begin").json, R"("open")");
  json::Value inserted = db_.ok("run_sql", db_.run_args(slow, "insert into probe values (7)"));
  ASSERT_TRUE(first_outcome(inserted).find("error")->is_null()) << json::to_json(inserted);

  relay.trickle(0, 500ms);
  testing::DispatchedCommands shell(db_.commands.fixture.state);
  std::future<CommandOutcome> running =
      shell.send("run_sql", db_.run_args(slow, "select g, repeat('x', 100) from generate_series(1, 20000) g"));
  ASSERT_EQ(running.wait_for(1500ms), std::future_status::timeout) << running.get().json;
  const std::optional<Cancelled> ended = cancel_run(shell, running, slow, 10s);
  ASSERT_TRUE(ended);
  const json::Value& error = ended->error;
  EXPECT_EQ(*error.find("kind"), json::Value("cancelled")) << ended->json;
  EXPECT_EQ(*error.find("message"),
            json::Value("The statement was cancelled. Its reply was still arriving, so the connection to the server "
                        "was closed to stop it; the server rolled back the open transaction's changes."));
  EXPECT_EQ(*error.find("action"), json::Value("Reconnect to open a new connection.")) << ended->json;
  EXPECT_EQ(ended->tx_state, "auto");
  // What the words say, as the server tells it.
  std::string left;
  for (int i = 0; i < 100 && (left = db_.scalar(session_, "select count(*) from probe")) != "0"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "0") << "the transaction's insert stayed";
  // The next statement is not sent on the closed connection.
  json::Value next = db_.ok("run_sql", db_.run_args(slow, "select 1"));
  EXPECT_EQ(*first_outcome(next).find("error")->find("message"),
            json::Value("The connection to the server was closed when a statement was cancelled."))
      << json::to_json(next);
}

// A cancel no link carries (every connection to the server stalled, the
// cancel's own included) ends the statement by closing its connection, in a
// transaction too. The server still runs the statement in that transaction,
// and holds its locks, until it notices the connection gone: the words say
// so rather than that it rolled back.
TEST_P(ServerRestart, ACancelUnansweredInATransactionSaysTheStatementAndItsTransactionMayStillBeOpen) {
  using namespace std::chrono_literals;
  const bool postgres = GetParam().kind == EngineKind::postgres;
  cv::testing::LatencyProxy relay("127.0.0.1", server_->port(), 0ms);
  const std::string stalled = open_through(relay);
  ASSERT_FALSE(stalled.empty());
  ASSERT_NO_FATAL_FAILURE(insert_in_transaction(stalled));

  testing::DispatchedCommands shell(db_.commands.fixture.state);
  std::future<CommandOutcome> running =
      shell.send("run_sql", db_.run_args(stalled, postgres ? "select pg_sleep(30)" : "select sleep(30)"));
  // The sleep's session, as the server shows it beside the test's own:
  // running, and inside its transaction.
  const std::string backend =
      postgres ? "select state || ' ' || (xact_start is not null)::text from pg_stat_activity "
                 "where query like '%pg_sleep(30)%' and pid <> pg_backend_pid()"
               : "select concat(p.command, ' ', exists(select 1 from information_schema.innodb_trx t "
                 "where t.trx_mysql_thread_id = p.id)) from information_schema.processlist p "
                 "where p.info like '%sleep(30)%' and p.id <> connection_id()";
  const std::string running_in_transaction = postgres ? "active true" : "Query 1";
  std::string seen;
  for (int i = 0; i < 100 && (seen = db_.scalar(session_, backend)) != running_in_transaction; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(seen, running_in_transaction) << "the sleep never ran";
  relay.stall();
  const std::optional<Cancelled> ended = cancel_run(shell, running, stalled, 15s);
  ASSERT_TRUE(ended);
  const json::Value& error = ended->error;
  EXPECT_EQ(*error.find("code"), json::Value("CONNECTION_LOST_CANCEL_UNANSWERED")) << ended->json;
  // Nothing says the server heard: the cancel goes over a connection of its
  // own, which could not reach it either.
  const std::string said =
      "The request to cancel the statement could not reach the server, so the connection to it was closed";
  EXPECT_EQ(*error.find("message"),
            json::Value(said + ", and the open transaction with it. The statement may still be running on the server, "
                               "and the transaction may still be open there, holding its locks, until the server "
                               "notices the connection is gone."))
      << ended->json;
  EXPECT_EQ(*error.find("action"), json::Value("Reconnect to open a new connection.")) << ended->json;
  EXPECT_EQ(ended->tx_state, "auto");
  // What the words say, as the server tells it: the transaction is still
  // there, its statement running.
  EXPECT_EQ(db_.scalar(session_, backend), running_in_transaction);
  if (postgres) {
    (void)db_.scalar(session_,
                     "select count(pg_terminate_backend(pid))::text from pg_stat_activity "
                     "where query like '%pg_sleep(30)%' and pid <> pg_backend_pid()");
  } else {
    const std::string id = db_.scalar(
        session_, "select id from information_schema.processlist where info like '%sleep(30)%' and id <> connection_id()");
    if (id != "<no row>") (void)db_.scalar(session_, "kill " + id);
  }
}

// A cancel over a session link gone dead (no bytes either way, no close the
// server hears) while new connections still pass: the server, asked over
// one, stops the statement, whose end never comes back; the session is then
// ended on the server, which rolls its transaction back, and the words say
// so, rather than that the server did not stop it.
TEST_P(ServerRestart, ACancelOverADeadLinkInATransactionEndsTheSessionOnTheServer) {
  using namespace std::chrono_literals;
  const bool postgres = GetParam().kind == EngineKind::postgres;
  cv::testing::LatencyProxy relay("127.0.0.1", server_->port(), 0ms);
  const std::string dead = open_through(relay);
  ASSERT_FALSE(dead.empty());
  ASSERT_NO_FATAL_FAILURE(insert_in_transaction(dead));

  testing::DispatchedCommands shell(db_.commands.fixture.state);
  std::future<CommandOutcome> running =
      shell.send("run_sql", db_.run_args(dead, postgres ? "select pg_sleep(30)" : "select sleep(30)"));
  const std::string backend =
      postgres ? "select count(*) from pg_stat_activity where query like '%pg_sleep(30)%' and pid <> pg_backend_pid()"
               : "select count(*) from information_schema.processlist where info like '%sleep(30)%' and id <> "
                 "connection_id()";
  const std::string sessions =
      postgres ? "select count(*) from pg_stat_activity where xact_start is not null and pid <> pg_backend_pid() "
                 "and backend_type = 'client backend'"
               : "select count(*) from information_schema.innodb_trx";
  std::string seen;
  for (int i = 0; i < 100 && (seen = db_.scalar(session_, backend)) != "1"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(seen, "1") << "the sleep never ran";
  // The session's own connection, the first it opened.
  relay.stall_link(0);
  const std::optional<Cancelled> ended = cancel_run(shell, running, dead, 15s);
  ASSERT_TRUE(ended);
  const json::Value& error = ended->error;
  EXPECT_EQ(*error.find("kind"), json::Value("cancelled")) << ended->json;
  EXPECT_EQ(*error.find("code"), json::Value("CONNECTION_LOST")) << ended->json;
  const std::string rolled_back =
      "The statement was cancelled. Its connection to the server had stopped answering, so the session was ended on "
      "the server, which rolled back the open transaction's changes";
  EXPECT_EQ(*error.find("message"),
            json::Value(postgres ? rolled_back + "."
                                 : rolled_back + "; a table that cannot roll back, such as a MyISAM table, keeps its "
                                                 "own."))
      << ended->json;
  EXPECT_EQ(*error.find("detail"),
            json::Value("The server stopped the statement when asked to, but its answer did not come back over the "
                        "connection, so the session was ended on the server and the connection closed."))
      << ended->json;
  EXPECT_EQ(ended->tx_state, "auto");
  // What the words say, as the server tells it: no session, no transaction,
  // no row of it.
  std::string left;
  for (int i = 0; i < 50 && (left = db_.scalar(session_, sessions)) != "0"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(left, "0") << "the transaction was left open on the server";
  EXPECT_EQ(db_.scalar(session_, backend), "0");
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + std::string(GetParam().table)), "0");
}

// The editor's COMMIT sent into a session link gone dead gets no answer: the
// wait ends at the statement time-out, and the words never say the
// transaction rolled back unless the program saw it: PostgreSQL ends the
// session on the server from a new connection and says how the transaction
// stood; MariaDB ends it there too, having seen the transaction still open.
TEST_P(ServerRestart, ACommitWhoseLinkStallsSaysOnlyWhatBecameOfTheTransaction) {
  using namespace std::chrono_literals;
  const bool postgres = GetParam().kind == EngineKind::postgres;
  ASSERT_TRUE(db_.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  cv::testing::LatencyProxy relay("127.0.0.1", server_->port(), 0ms);
  const std::string dead = open_through(relay);
  ASSERT_FALSE(dead.empty());
  ASSERT_NO_FATAL_FAILURE(insert_in_transaction(dead));
  // The session's own connection, the first it opened.
  relay.stall_link(0);
  const auto start = std::chrono::steady_clock::now();
  const CommandOutcome committed =
      db_.commands.call("transaction", R"({"sessionId":")" + dead + R"(","action":"commit"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the COMMIT waited past its time-out";
  ASSERT_FALSE(committed.ok) << committed.json;
  const json::Value error = *json::parse(committed.json);
  EXPECT_EQ(*error.find("kind"), json::Value("timeout")) << committed.json;
  const std::string given_up =
      "The server did not answer within the statement timeout of 2 s; the connection was closed, and the open "
      "transaction with it. ";
  EXPECT_EQ(*error.find("message"),
            json::Value(given_up + (postgres ? "Its session was then ended on the server: the statement had not "
                                               "completed, and its transaction was rolled back."
                                             : "Its session was then ended on the server, which rolled back the open "
                                               "transaction's changes; a table that cannot roll back, such as a "
                                               "MyISAM table, keeps its own.")))
      << committed.json;
  if (!postgres) {
    EXPECT_EQ(db_.scalar(session_, "select count(*) from " + std::string(GetParam().table)), "0");
    return;
  }
  // What the words say, as the server tells it.
  std::string left;
  for (int i = 0; i < 50 && (left = db_.scalar(session_, "select count(*) from pg_stat_activity where xact_start is "
                                                         "not null and pid <> pg_backend_pid() and backend_type = "
                                                         "'client backend'")) != "0";
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "0") << "the transaction was left open on the server";
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + std::string(GetParam().table)), "0");
}

// A statement with no time-out the user chose, in a transaction, whose
// link then says nothing at all (every connection to the server stalled):
// it ends once the link has been silent for the connect time-out and its
// grace and the server could not be asked over a new connection, and the
// words say so, that the transaction went with the connection, and that
// the statement may still run on the server.
TEST_P(ServerRestart, AStatementWithNoTimeOutOverASilentLinkEndsAndSaysWhatMayStillRun) {
  using namespace std::chrono_literals;
  const bool postgres = GetParam().kind == EngineKind::postgres;
  ASSERT_TRUE(db_.commands.call("save_settings", R"({"settings":{"timeout_secs":0}})").ok);
  const std::string lost = fmt::format(
      "The server sent nothing for {} s, and a new connection could not reach it to ask whether the statement still "
      "runs, so the connection to it was closed, and the open transaction with it.",
      postgres ? 5 : 6);
  struct Case {
    const char* sql;
    std::string then;
  };
  // A COMMIT that may have reached the server may have committed there.
  const Case cases[] = {
      {"select 1", " The statement may still be running on the server until it notices the connection is gone."},
      {"commit", " The transaction may have committed on the server, or may still be open there until the server "
                 "notices the connection is gone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    cv::testing::LatencyProxy relay("127.0.0.1", server_->port(), 0ms);
    const std::string silent = open_through(relay, 3);
    ASSERT_FALSE(silent.empty());
    ASSERT_NO_FATAL_FAILURE(insert_in_transaction(silent));
    relay.stall();
    const auto start = std::chrono::steady_clock::now();
    testing::DispatchedCommands shell(db_.commands.fixture.state);
    std::future<CommandOutcome> running = shell.send("run_sql", db_.run_args(silent, c.sql));
    if (running.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the statement waited on the silent link";
      ASSERT_EQ(shell.send("cancel_query", R"({"sessionId":")" + silent + R"("})").get().json, "true");
    }
    const CommandOutcome outcome = running.get();
    // The connect time-out, its grace, the ask and a loaded machine's second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    const json::Value reply = *json::parse(outcome.json);
    const json::Value first = first_outcome(reply);
    const json::Value& error = *first.find("error");
    ASSERT_TRUE(error.is_object()) << outcome.json;
    EXPECT_EQ(*error.find("kind"), json::Value("timeout")) << outcome.json;
    EXPECT_EQ(*error.find("code"), json::Value("CONNECTION_LOST")) << outcome.json;
    EXPECT_EQ(*error.find("message"), json::Value(lost + c.then)) << outcome.json;
    EXPECT_EQ(tx_state(reply), "auto");
  }
}

// A MariaDB statement of the editor on a server that stops answering: the
// words name the time-out the user set, not what the program's own reads
// before it left of it; and one that changes data, sent before the server
// stopped, says that its changes may have been saved (the server commits
// it on its own), so that it is not run twice blindly.
TEST_P(ServerRestart, AMariaDbStatementOnAStoppedServerNamesTheUsersTimeOutAndWhatMayBeSaved) {
  using namespace std::chrono_literals;
  const Engine& engine = GetParam();
  if (engine.kind != EngineKind::mariadb) GTEST_SKIP() << "PostgreSQL words these in its engine";
  ASSERT_TRUE(db_.commands.call("save_settings", R"({"settings":{"timeout_secs":3}})").ok);
  const std::string table = engine.table;
  struct Case {
    const char* name;
    std::string sql;
    std::chrono::milliseconds stop_after;  // 0: before the run
    bool saved_words;
  };
  const Case cases[] = {
      {"an INSERT sent to a stopped server", "insert into " + table + " values (21)", 0ms, false},
      {"a SELECT sent to a stopped server", "select count(*) from " + table, 0ms, false},
      {"an INSERT whose reply is lost", "insert into " + table + " select 22 from dual where sleep(2) = 0", 700ms,
       true},
      {"a SELECT whose reply is lost", "select sleep(2)", 700ms, false},
  };
  testing::DispatchedCommands shell(db_.commands.fixture.state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->resume();
    const std::string session = db_.open(connection_id_);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(first_outcome(db_.ok("run_sql", db_.run_args(session, "select 1"))).find("error")->is_null());
    if (c.stop_after == 0ms) {
      ASSERT_TRUE(server_->pause());
    }
    std::future<CommandOutcome> running = shell.send("run_sql", db_.run_args(session, c.sql));
    if (c.stop_after > 0ms) {
      ASSERT_EQ(running.wait_for(c.stop_after), std::future_status::timeout) << running.get().json;
      ASSERT_TRUE(server_->pause());
    }
    if (running.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the statement waited on for the stopped server";
      server_->resume();
    }
    const CommandOutcome outcome = running.get();
    server_->resume();
    // The run's own error, or its first statement's.
    auto reply = json::parse(outcome.json);
    ASSERT_TRUE(reply) << outcome.json;
    const json::Value first = outcome.ok ? first_outcome(*reply) : json::Value();
    const json::Value* error = outcome.ok ? first.find("error") : &*reply;
    ASSERT_TRUE(error != nullptr && error->is_object()) << outcome.json;
    const std::string message = error->find("message")->as_string();
    EXPECT_EQ(error->find("kind")->as_string(), "timeout") << message;
    EXPECT_NE(message.find("statement timeout of 3 s"), std::string::npos) << message;
    constexpr std::string_view kMaySaved = "The statement changes data, and its changes may have been saved";
    EXPECT_EQ(message.find(kMaySaved) != std::string::npos, c.saved_words) << message;
    if (c.saved_words) {
      EXPECT_EQ(error->find("action")->as_string(), "Reconnect and check the data before running the statement again.");
    }
  }
}

// Only one server process of the session stops, the main one or the edit
// one a first Save left: the server takes a cancel, which that process never
// reads. A Run or a Save cancelled there ends a few hundred milliseconds
// after the cancel, saying the session is being ended on the server rather
// than that it was; one left to its statement time-out names that time-out.
// Nothing of it is saved, and the session goes on once the process runs.
TEST_P(ServerRestart, ARunOrSaveIntoItsStoppedServerProcessEndsAtItsCancelOrTimeOutInWordsThatHold) {
  using namespace std::chrono_literals;
  if (GetParam().kind != EngineKind::postgres) GTEST_SKIP() << "a PostgreSQL session's own server process";
  struct Case {
    const char* name;
    bool save;
    std::uint32_t timeout_secs;
    bool cancel;
    const char* said;
  };
  // The run last: its session's own connection is lost, and Reconnect
  // opens another.
  const Case cases[] = {
      {"a save, cancelled", true, 0, true,
       "Its session is being ended on the server, which rolls the changes back: nothing of this batch was saved."},
      {"a save at a time-out of 5 s", true, 5, false,
       "The server did not answer within the statement timeout of 5 s; the connection was closed."},
      {"a run, cancelled", false, 0, true,
       "The statement was cancelled. Its connection to the server had stopped answering, so the connection was "
       "closed and the session is being ended on the server."},
  };
  testing::DispatchedCommands shell(db_.commands.fixture.state);
  const std::string cancel_args = R"({"sessionId":")" + session_ + R"("})";
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.commands
                    .call("save_settings", R"({"settings":{"timeout_secs":)" + std::to_string(c.timeout_secs) + "}}")
                    .ok);
    const std::string table = "stopped_" + std::to_string(k);
    ASSERT_NO_FATAL_FAILURE(run_all("create table " + table +
                                    " (id int primary key, v int); insert into " + table +
                                    " values (1, 1), (2, 2)"));
    const std::string object =
        R"({"kind":"table","database":"postgres","schema":"public","name":")" + table + R"("})";
    const auto save_args = [&](std::string_view changes) {
      return R"({"sessionId":")" + session_ + R"(","object":)" + object + R"(,"changes":[)" + std::string(changes) +
             R"(],"fullRow":false,"confirmation":{"acknowledged":true}})";
    };
    const std::string update = R"({"op":"update","key":[{"column":"id","value":"1"}],"values":[{"column":"v","value":"9"}]})";
    const std::string remove = R"({"op":"delete","key":[{"column":"id","value":"2"}]})";
    // A first Save leaves the edit connection the next one takes again.
    if (c.save) ASSERT_TRUE(shell.send("apply_changes", save_args(R"({"op":"update","key":[{"column":"id","value":"2"}],"values":[{"column":"v","value":"2"}]})")).get().ok);
    const std::string pid = db_.scalar(
        session_, c.save ? "select pid from pg_stat_activity where application_name = 'Corvalith (edit)' and state = 'idle'"
                         : "select pg_backend_pid()");
    ASSERT_TRUE(server_->pause_process(static_cast<pid_t>(std::stol(pid)))) << pid;
    std::future<CommandOutcome> running =
        c.save ? shell.send("apply_changes", save_args(update + "," + remove))
               : shell.send("run_sql", db_.run_args(session_, "update " + table + " set v = v + 1 where id = 1"));
    const auto start = std::chrono::steady_clock::now();
    if (c.cancel) {
      EXPECT_EQ(running.wait_for(500ms), std::future_status::timeout) << "the statement ended before its cancel";
      EXPECT_EQ(shell.send("cancel_query", cancel_args).get().json, "true");
    }
    const auto asked = std::chrono::steady_clock::now();
    const bool ended = running.wait_for(c.timeout_secs * 1s + 8s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - asked;
    server_->resume();
    ASSERT_TRUE(ended) << "the statement never ended";
    const CommandOutcome outcome = running.get();
    const auto reply = json::parse(outcome.json);
    ASSERT_TRUE(reply) << outcome.json;
    const json::Value error = c.save ? *reply : *first_outcome(*reply).find("error");
    ASSERT_TRUE(error.is_object()) << outcome.json;
    const std::string message = error.find("message")->as_string();
    if (c.save) {
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(message.find(c.said), std::string::npos) << message;
      EXPECT_NE(message.find("nothing of this batch was saved"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.said) << outcome.json;
    }
    if (c.cancel) {
      EXPECT_LT(took, 1500ms) << "the run waited past its cancel: " << outcome.json;
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout_secs * 1s) << outcome.json;
    }
    // Nothing was saved; the session goes on.
    if (!c.save) {
      db_.ok("reconnect", R"({"sessionId":")" + session_ + R"(","connectionId":")" + connection_id_ + R"("})");
    }
    EXPECT_EQ(db_.scalar(session_, "select string_agg(v::text, ',' order by id) from " + table), "1,2");
  }
}

// A run inside an open transaction whose session's server process (or the
// whole server) is stopped, then cancelled: the cancel lands on the
// program's look at the session before the statement (its search path, its
// code kept on the server), which the server never answers. The words say
// what became of the session as far as the program knows (being ended on
// the server, or not reached at all), with the transaction gone from the
// editor, never a plain cancel that leaves the transaction open.
TEST_P(ServerRestart, ACancelledRunInATransactionOnAStoppedServerSaysTheSessionMayBeEnded) {
  using namespace std::chrono_literals;
  if (GetParam().kind != EngineKind::postgres)
    GTEST_SKIP() << "a PostgreSQL session's own server process";
  struct Case {
    const char* name;
    bool whole_server;  // else the session's own process
    bool started;       // the transaction ran a statement before
    const char* said;
  };
  constexpr const char* kBeingEnded =
      "The statement was cancelled. Its connection to the server had stopped answering, so the "
      "connection was "
      "closed and the session is being ended on the server, which rolls back the open "
      "transaction's changes.";
  constexpr const char* kUnreached =
      "The request to cancel the statement could not reach the server, so the connection to it was "
      "closed, and "
      "the open transaction with it. The statement had not been sent, so it did not run; the "
      "transaction may "
      "still be open on the server, holding its locks, until the server notices the connection is "
      "gone.";
  const Case cases[] = {
      {"its server process stopped, the transaction unstarted", false, false, kBeingEnded},
      {"its server process stopped, the transaction started", false, true, kBeingEnded},
      {"the server stopped, the transaction unstarted", true, false, kUnreached},
      {"the server stopped, the transaction started", true, true, kUnreached},
  };
  testing::DispatchedCommands shell(db_.commands.fixture.state);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string table = "stopped_tx_" + std::to_string(k);
    ASSERT_NO_FATAL_FAILURE(run_all("create table " + table +
                                    " (id int primary key, v int); insert into " + table +
                                    " values (1, 1)"));
    // Read before the transaction: a read in it would start it.
    const std::string pid = db_.scalar(session_, "select pg_backend_pid()");
    ASSERT_EQ(transaction("begin").json, R"("open")");
    if (c.started) ASSERT_NO_FATAL_FAILURE(run_all("insert into " + table + " values (2, 2)"));
    ASSERT_TRUE(c.whole_server ? server_->pause()
                               : server_->pause_process(static_cast<pid_t>(std::stol(pid))));
    std::future<CommandOutcome> running = shell.send(
        "run_sql", db_.run_args(session_, "update " + table + " set v = v + 1 where id = 1"));
    EXPECT_EQ(running.wait_for(500ms), std::future_status::timeout)
        << "the statement ended before its cancel";
    const auto asked = std::chrono::steady_clock::now();
    const std::optional<Cancelled> ended = cancel_run(shell, running, session_, 10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    server_->resume();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error.find("message")->as_string(), c.said) << ended->json;
    EXPECT_EQ(ended->tx_state, "auto") << ended->json;
    EXPECT_LT(took, 1500ms) << "the run waited past its cancel: " << ended->json;
    // The session's transaction is gone from the server once it runs again:
    // neither the insert nor the update stays.
    db_.ok("reconnect",
           R"({"sessionId":")" + session_ + R"(","connectionId":")" + connection_id_ + R"("})");
    std::string rows;
    for (int i = 0;
         i < 100 &&
         (rows = db_.scalar(session_,
                            "select string_agg(v::text, ',' order by id) from " + table)) != "1";
         ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(rows, "1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, ServerRestart,
    ::testing::Values(Engine{"PostgreSQL", "CV_PG_SPARE", EngineKind::postgres, "postgres",
                             "postgres", "create table probe (id int)", "probe",
                             R"({"kind":"table","database":"postgres","schema":"public","name":"probe"})",
                             "create table big as select g as id, md5(g::text) as v "
                             "from generate_series(1, 300000) g; "
                             "alter table big add primary key (id); "
                             "create view slow as select id, v from big where pg_sleep(0.00002) is not null",
                             "postgres", "public"},
                      Engine{"MariaDB", "CV_MARIADB_SPARE", EngineKind::mariadb, "cv_spare",
                             "mysql",
                             "create database cv_probe; "
                             "create table cv_probe.probe (id int) engine=InnoDB",
                             "cv_probe.probe",
                             R"({"kind":"table","database":"cv_probe","schema":null,"name":"probe"})",
                             "create table cv_probe.big (id int primary key, v text) engine=InnoDB; "
                             "insert into cv_probe.big select seq, md5(seq) from cv_probe.seq_1_to_300000; "
                             "create view cv_probe.slow as select id, v from cv_probe.big "
                             "where sleep(0.00002) = 0",
                             "cv_probe", nullptr}),
    [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::app
