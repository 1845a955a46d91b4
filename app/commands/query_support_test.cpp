// What the run shares with the other query commands, seen through run_sql:
// the kind a failure keeps while a cancel is pending, and the history
// writes that never hold up the run's reply.
#include "app/commands/query_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "app/commands/history.hpp"
#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/log_test_util.hpp"
#include "core/testing/credential_statements.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

constexpr std::string_view kHeld = "select 'held'";

// A real SQLite session whose statement kHeld waits for the test and then
// fails with the error the test chose; every other statement runs.
class HeldSession final : public EngineSessionWrapper {
 public:
  using EngineSessionWrapper::EngineSessionWrapper;

  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    if (sql != kHeld) return EngineSessionWrapper::execute(sql, params, row_limit, timeout_secs);
    started.count_down();
    release.wait();
    return std::unexpected(answer);
  }
  // The cancel reaches nothing: the statement ends as the test says.
  Result<void> cancel() override { return {}; }

  AppError answer = AppError::internal("unset");
  std::latch started{1};
  std::latch release{1};
};

// A session of a saved SQLite connection registered over HeldSession.
struct HeldRun {
  HeldRun() {
    const std::string connection = db.add_connection("Local DB", Environment::local, false);
    AppState& state = *db.commands.fixture.state;
    auto factory = find_engine_factory(state.engines(), EngineKind::sqlite);
    ConnectRequest request;
    request.config.engine = EngineKind::sqlite;
    request.config.database = (db.commands.fixture.folder.path() / "data.db").string();
    auto real = (*factory)->connect(request);
    if (!real) {
      ADD_FAILURE() << real.error().message;
      return;
    }
    engine = std::make_shared<HeldSession>(std::move(*real));
    state.insert_session(session, new_live_session(connection, engine, nullptr, 0,
                                                   *db.commands.fixture.clock));
  }

  SqliteCommands db;
  const std::string session = "held";
  std::shared_ptr<HeldSession> engine;
};

// A session that says it is of the MySQL family over a real SQLite one, so
// that a look at the MySQL catalogue fails as the server's error.
class CatalogueLessSession final : public EngineSessionWrapper {
 public:
  using EngineSessionWrapper::EngineSessionWrapper;
  const SqlDialect& dialect() const override { return mysql_dialect(); }
};

// A look at whether a table can roll back that fails is no answer: read as
// "it can", a job would say nothing it wrote stays when it does.
TEST(NonTransactionalTable, ALookThatFailsIsItsErrorNotATableThatRollsBack) {
  SqliteCommands db;
  auto factory = find_engine_factory(db.commands.fixture.state->engines(), EngineKind::sqlite);
  ConnectRequest request;
  request.config.engine = EngineKind::sqlite;
  request.config.database = (db.commands.fixture.folder.path() / "data.db").string();
  auto real = (*factory)->connect(request);
  ASSERT_TRUE(real) << real.error().message;
  CatalogueLessSession engine(std::move(*real));
  ObjectRef orders;
  orders.kind = ObjectKind::table;
  orders.database = "shop";
  orders.name = "orders";
  const Result<std::optional<std::string>> looked = non_transactional_table(engine, orders);
  ASSERT_FALSE(looked) << "read as " << looked->value_or("a table that rolls back");
  EXPECT_TRUE(looked.error().message.starts_with(
      "Whether orders can roll back could not be read, and nothing was changed: "))
      << looked.error().message;
  EXPECT_NE(looked.error().message.find("information_schema"), std::string::npos) << looked.error().message;
}

// The first outcome's error of a run_sql reply.
const json::Value& first_error(const json::Value& reply) {
  return *reply.find("value")->find("outcomes")->as_array().at(0).find("error");
}

// A cancel asked for while the statement runs relabels nothing: the
// statement is cancelled only when the engine says the cancel ended it, and
// history records what the reply says.
TEST(RunningStatement, AFailureKeepsItsOwnKindWhileACancelIsPending) {
  struct Case {
    const char* name;
    AppError engine_error;
    const char* kind;
    HistoryStatus status;
  };
  const Case cases[] = {
      {"time-out", AppError::timeout("The statement ran longer than 5 s and was stopped."),
       "timeout", HistoryStatus::error},
      {"lost connection", AppError::network("server closed the connection unexpectedly"),
       "network", HistoryStatus::error},
      {"the cancel itself", AppError::cancelled("canceling statement due to user request"),
       "cancelled", HistoryStatus::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRun run;
    ASSERT_TRUE(run.engine);
    run.engine->answer = c.engine_error;
    CommandOutcome reply;
    std::thread runner(
        [&] { reply = run.db.commands.call("run_sql", SqliteCommands::run_args(run.session, kHeld)); });
    run.engine->started.wait();
    const CommandOutcome cancelled =
        run.db.commands.call("cancel_query", R"({"sessionId":")" + run.session + R"("})");
    run.engine->release.count_down();
    runner.join();
    EXPECT_EQ(cancelled.json, "true");
    ASSERT_TRUE(reply.ok) << reply.json;
    auto parsed = json::parse(reply.json);
    ASSERT_TRUE(parsed.has_value());
    const json::Value& error = first_error(*parsed);
    EXPECT_EQ(*error.find("kind"), json::Value(c.kind));
    EXPECT_EQ(*error.find("message"), json::Value(c.engine_error.message));

    const std::vector<store::HistoryEntry> history = run.db.history(1);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, c.status);
    EXPECT_EQ(history[0].error, c.engine_error.message);
  }
}

// A saved connection to the test's database file.
Result<SavedConnection> save_connection(SqliteCommands& db, std::string name, bool with_secret) {
  ConnectionDraft draft;
  draft.name = std::move(name);
  draft.config.engine = EngineKind::sqlite;
  draft.config.database = (db.commands.fixture.folder.path() / "data.db").string();
  return db.commands.fixture.state->store()->insert_connection(draft, with_secret, {});
}

// The engine masks the connection's saved password in its errors; a
// statement that holds it, as a literal or inside a longer one, is stored
// masked the same way.
TEST(HistoryRecorder, MasksTheSavedPasswordWhereAStatementHoldsIt) {
  SqliteCommands db;
  auto saved = save_connection(db, "Saved password", true);
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_TRUE(db.commands.fixture.state->secrets()->set(saved->id, "hunter2-saved"));
  const std::string session = db.open(saved->id);
  db.ok("run_sql", db.run_args(session, "select 'hunter2-saved' as pw, 'hunter2-saved and more' as other"));
  const std::vector<store::HistoryEntry> history = db.history(1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].sql, "select '***' as pw, '*** and more' as other");
}

// A session's saved secrets (its database and SSH passwords), typed as
// literals or echoed in an encoded form by the server's refusal, reach
// neither the stored entries nor the store file nor its write-ahead log.
TEST(HistoryRecorder, NoSavedSecretOfTheSessionReachesTheStoreOrItsLog) {
  SqliteCommands db;
  auto saved = save_connection(db, "Saved secrets", false);
  ASSERT_TRUE(saved) << saved.error().message;
  auto settings = db.commands.fixture.state->load_settings();
  ASSERT_TRUE(settings) << settings.error().message;
  const auto cases = cv::testing::saved_secret_cases(29, 150);
  for (const auto& c : cases) {
    HistoryRecorder history(*db.commands.fixture.state, *saved, *settings, "main", Flavor::sqlite, c.saved);
    history.record(c.statement, 1, std::unexpected(AppError::syntax(c.error)));
  }
  const std::vector<store::HistoryEntry> stored = db.history(cases.size());
  ASSERT_EQ(stored.size(), cases.size());
  const auto bytes = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::filesystem::path store_file = db.commands.fixture.folder.path() / "corvalith.db";
  const std::string file = bytes(store_file);
  const std::string log = bytes(store_file.string() + "-wal");
  ASSERT_FALSE(log.empty());
  std::string texts;
  for (const store::HistoryEntry& e : stored) texts += e.sql + "\n" + e.error.value_or("") + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts.find(c.token), std::string::npos) << c.statement << " / " << c.error;
    EXPECT_EQ(file.find(c.token), std::string::npos);
    EXPECT_EQ(log.find(c.token), std::string::npos);
  }
}

// Another connection to the store file that holds its write lock, as a
// second instance of the program or a slow disk would. Reads go on (the
// store runs in WAL mode); a write waits for the store's busy time-out of
// two seconds and then fails.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "could not lock " << file << ": " << sqlite3_errmsg(db_);
    }
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  ~StoreWriteLock() { release(); }

  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The reply comes while the history write still waits for the store: once
// the store is free again, the waiting write stores the entry. Had the run
// waited for the write, the write would have failed before the reply.
TEST(HistoryRecorder, TheReplyNeverWaitsForTheHistoryWrite) {
  SqliteCommands db;
  const std::string session = db.open_local();
  StoreWriteLock lock(db.commands.fixture.folder.path() / "corvalith.db");
  json::Value reply = db.ok("run_sql", db.run_args(session, "select 1"));
  EXPECT_TRUE(first_error(reply).is_null());
  EXPECT_FALSE(wait_for_history_writes(std::chrono::milliseconds(50)));
  lock.release();
  // The end of the process waits for it.
  EXPECT_TRUE(wait_for_history_writes(std::chrono::seconds(10)));
  const std::vector<store::HistoryEntry> history = db.history(0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].sql, "select 1");
}

// A write that fails behind the reply is logged, and the run's reply is
// what it would have been.
TEST(HistoryRecorder, AFailedWriteBehindTheReplyIsLogged) {
  SqliteCommands db;
  const std::string session = db.open_local();
  const cv::testing::LogCapture log;
  StoreWriteLock lock(db.commands.fixture.folder.path() / "corvalith.db");
  json::Value reply = db.ok("run_sql", db.run_args(session, "select 1"));
  EXPECT_TRUE(first_error(reply).is_null());
  const auto logged = [&] { return !log.records_of("corvalith_lib::commands::query").empty(); };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!logged() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  lock.release();
  const auto records = log.records_of("corvalith_lib::commands::query");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warn);
  EXPECT_TRUE(records[0].message.starts_with("could not record history: error=Local storage error: "))
      << records[0].message;
  EXPECT_TRUE(db.history(0).empty());
}

}  // namespace
}  // namespace cv::app
