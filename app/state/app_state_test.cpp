// Session lookups, registration, leases and the idle sweep of the
// application state.
#include "app/state/app_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "app/state/state_test_util.hpp"
#include "core/engine/records.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "core/records/settings.hpp"
#include "store/local_store_sql.hpp"

namespace cv::app {
namespace {

using testing::FakeSession;
using testing::FakeTunnel;
using testing::StateFixture;

// In milliseconds, so that advancing the clock by it lands exactly on an idle limit of 1 and one
// millisecond more passes it.
constexpr std::chrono::milliseconds kMinute{60'000};

TEST(GetSession, AnIdNeverIssuedOrRemovedIsClosed) {
  StateFixture f;
  f.add("s1", 0);
  // The removal has to find the session; otherwise the "s1" round below would only repeat the case
  // of an id that was never registered.
  ASSERT_NE(f.state->remove_session("s1"), nullptr);
  for (const char* id : {"never-issued", "s1"}) {
    SCOPED_TRACE(id);
    auto lease = f.state->get_session(id);
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error(), AppError::not_found("The connection is closed. Connect again."));
  }
}

// Two lookups are made because the first failure must leave the session registered: had it been
// dropped, the second would answer not_found instead of network.
TEST(GetSession, ADeadTunnelFailsEveryLookupAndKeepsTheSession) {
  StateFixture f;
  auto tunnel = std::make_shared<FakeTunnel>();
  auto live = f.add("s1", 5, nullptr, tunnel);
  const std::int64_t created = live->last_used_ms();
  tunnel->alive_flag = false;
  // Time has to move before the lookups. Without it a wrongly stamped last use would still equal
  // the creation time and the check below could not tell.
  f.clock->advance(kMinute);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto lease = f.state->get_session("s1");
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().kind, ErrorKind::network);
    EXPECT_EQ(lease.error().message, "The SSH tunnel closed.");
    EXPECT_EQ(lease.error().action, "Reconnect to open a new tunnel.");
  }
  EXPECT_EQ(live->last_used_ms(), created);
  // A refused lookup must not leave a use counted, since the idle sweep passes over a session that
  // a command seems to be using.
  EXPECT_EQ(live->uses_in_flight(), 0u);
  EXPECT_EQ(f.state->session_count(), 1u);
}

TEST(GetSession, ALiveTunnelOrNoTunnelIsReturned) {
  StateFixture f;
  auto engine = std::make_shared<FakeSession>();
  f.add("plain", 0, engine);
  f.add("tunnelled", 0, nullptr, std::make_shared<FakeTunnel>());
  auto plain = f.state->get_session("plain");
  ASSERT_TRUE(plain.has_value());
  // Compared by address: session() reaches the very engine session that was registered, while
  // engine() goes through the layer that names lost connections.
  EXPECT_EQ((*plain)->session().get(), engine.get());
  EXPECT_EQ((*plain)->connection_id(), "conn-plain");
  EXPECT_TRUE(f.state->get_session("tunnelled").has_value());
}

TEST(LiveSessionState, StartsInAutoWithItsCreationAsLastUse) {
  testing::ManualClock clock(1'234'567);
  auto live = new_live_session("c1", std::make_shared<FakeSession>(), nullptr, 3, clock);
  EXPECT_EQ(live->get_tx_state(), TxState::auto_);
  EXPECT_EQ(live->last_used_ms(), 1'234'567);
  EXPECT_EQ(live->idle_minutes(), 3u);
  EXPECT_EQ(live->schema_cache().ttl(), std::chrono::seconds(30));
  live->set_tx_state(TxState::failed);
  EXPECT_EQ(live->get_tx_state(), TxState::failed);
}

// A transaction marked as having run nothing stays so through the
// statements PostgreSQL runs without a snapshot, and no further: any other
// statement the session sends, a plan, or the transaction's end ends it.
TEST(LiveSessionState, ATransactionThatHasRunNothingStaysSoOnlyThroughStatementsThatTakeNoSnapshot) {
  testing::ManualClock clock(1);
  // The flag says whether the mark survives the statement. The first word has to match whole and
  // in either case: "set local" keeps the mark, while SETTLE and SHOWS, which merely begin with
  // the letters of SET and SHOW, end it.
  const std::vector<std::pair<std::string, bool>> statements = {
      {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", true},
      {"set local work_mem = '1MB'", true},
      {"SHOW search_path", true},
      {"RESET ALL", true},
      {"BEGIN", true},
      {"START TRANSACTION READ ONLY", true},
      {"SELECT 1", false},
      {"EXECUTE s1", false},
      {"SAVEPOINT a", false},
      {"SETTLE", false},
      {"SHOWS", false},
  };
  for (const auto& [sql, kept] : statements) {
    SCOPED_TRACE(sql);
    // Each statement gets a new session, as a mark ended by one row would otherwise be missing for
    // the next.
    auto live = new_live_session("c1", std::make_shared<FakeSession>(), nullptr, 0, clock);
    EXPECT_FALSE(live->transaction_unstarted());
    // The state is set before the mark, because a change of state can end the mark, as the commit
    // and failure rows further down show.
    live->set_tx_state(TxState::open);
    live->mark_transaction_unstarted();
    (void)live->engine().execute(sql, {}, 1, 1);
    EXPECT_EQ(live->transaction_unstarted(), kept);
  }
  // The texts here consist of SET and SHOW statements, which would keep the mark if run singly
  // through execute. It is the way they are sent that ends it, so the text alone does not decide.
  const std::vector<std::pair<std::string, std::function<void(LiveSession&)>>> ends = {
      {"explain", [](LiveSession& live) { (void)live.engine().explain("SET x = 1", {}, false, 1); }},
      {"script", [](LiveSession& live) { (void)live.engine().run_script("SET x = 1; SET y = 2", 1, 1); }},
      {"several", [](LiveSession& live) { (void)live.engine().execute_several("SHOW x; SHOW y", 1, 1); }},
      {"commit", [](LiveSession& live) { live.set_tx_state(TxState::auto_); }},
      {"failure", [](LiveSession& live) { live.set_tx_state(TxState::failed); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    auto live = new_live_session("c1", std::make_shared<FakeSession>(), nullptr, 0, clock);
    live->set_tx_state(TxState::open);
    live->mark_transaction_unstarted();
    end(*live);
    EXPECT_FALSE(live->transaction_unstarted());
  }
}

// A lookup stamps the last use, and so does the end of the command's lease.
TEST(SessionLease, StampsTheLastUseAtLookupAndAtTheEnd) {
  StateFixture f;
  auto live = f.add("s1", 1);
  const std::int64_t created = live->last_used_ms();
  f.clock->advance(std::chrono::seconds(10));
  {
    auto lease = f.state->get_session("s1");
    ASSERT_TRUE(lease.has_value());
    // The clock moved 10 seconds since the session was made, so the lookup alone accounts for
    // these 10'000 ms.
    EXPECT_EQ(live->last_used_ms(), created + 10'000);
    EXPECT_EQ(live->uses_in_flight(), 1u);
    // Moving a lease hands over its one use. The count stays at 1 here and must drop by exactly
    // one at the closing brace, although two lease objects are destroyed there.
    SessionLease moved = std::move(*lease);
    EXPECT_EQ(live->uses_in_flight(), 1u);
    // Moves time on while the lease is held, so that the stamp at its end (10'000 + 5'000 = 15'000
    // ms after creation) differs from the one at lookup.
    f.clock->advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(live->last_used_ms(), created + 15'000);
  EXPECT_EQ(live->uses_in_flight(), 0u);
}

// Answers every operation below with one failure.
class FailingSession final : public FakeSession {
 public:
  // The engine kind is set along with the failure because the same network failure is answered
  // differently by kind.
  FailingSession(AppError failure, EngineKind engine) : failure_(std::move(failure)) { info_.engine = engine; }

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>&) override {
    return std::unexpected(failure_);
  }
  Result<TableStructure> describe_object(const ObjectRef&) override { return std::unexpected(failure_); }
  Result<ResultPage> query_page(std::string_view, std::string_view, Params, const CellLimits&) override {
    return std::unexpected(failure_);
  }
  Result<StatementResult> execute(std::string_view, Params, std::uint32_t, std::uint32_t) override {
    return std::unexpected(failure_);
  }
  Result<ObjectSummary> object_summary(const ObjectRef&) override { return std::unexpected(failure_); }

 private:
  const AppError failure_;
};

// Every operation a command runs through its lease answers a network
// failure as the lost connection where the engine's statements name one, so
// the grid, the explorer and the editor say the same when the server has
// gone.
TEST(SessionLease, NamesTheLostConnectionForEveryOperationWhereTheEngineDoes) {
  // Carries a code of its own, which the expected answer does not keep: that answer is built from
  // the message alone.
  const AppError pool = AppError::network("Pool was disconnected").with_code("0");
  const AppError refused = AppError::with_kind_hint(ErrorKind::network, "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused");
  const AppError lost = connection_lost_error("server closed the connection unexpectedly");
  const AppError syntax = AppError::syntax("syntax error at or near \"selec\"");
  struct Case {
    const char* name;
    AppError failure;
    EngineKind engine;
    AppError answer;
  };
  // The refused connection becomes a lost one for PostgreSQL and Redshift but comes back untouched
  // for ClickHouse. An error already named as lost must not be wrapped a second time, and a syntax
  // error passes through because its kind is not network.
  const Case cases[] = {
      {"a disconnected MariaDB pool", pool, EngineKind::mariadb, connection_lost_error("Pool was disconnected")},
      {"a refused PostgreSQL connection", refused, EngineKind::postgres, connection_lost_error(refused.message)},
      {"a refused Redshift connection", refused, EngineKind::redshift, connection_lost_error(refused.message)},
      {"already named", lost, EngineKind::postgres, lost},
      {"no network failure", syntax, EngineKind::mysql, syntax},
      {"an engine reached request by request", refused, EngineKind::clickhouse, refused},
  };
  ObjectRef table;
  table.database = "app";
  table.schema = "public";
  table.name = "t";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    f.add("s1", 0, std::make_shared<FailingSession>(c.failure, c.engine));
    auto lease = f.state->get_session("s1");
    ASSERT_TRUE(lease.has_value());
    EngineSession& engine = lease->engine();
    EXPECT_EQ(engine.list_children(std::nullopt).error(), c.answer);
    EXPECT_EQ(engine.describe_object(table).error(), c.answer);
    EXPECT_EQ(engine.query_page("app", "select 1", {}, CellLimits{}).error(), c.answer);
    EXPECT_EQ(engine.execute("select 1", {}, 10, 0).error(), c.answer);
    EXPECT_EQ(engine.object_summary(table).error(), c.answer);
    // The helpers handed the session by a command use the same layer.
    EXPECT_EQ((*lease)->engine().describe_object(table).error(), c.answer);
  }
}

TEST(InsertSession, ReplacingAnIdHandsBackTheFormerSession) {
  StateFixture f;
  auto first = f.add("s1", 0);
  // Made with the connection id "other" but registered as "s1": the map goes by the id given to
  // insert_session, not by anything the session carries.
  auto second = new_live_session("other", std::make_shared<FakeSession>(), nullptr, 0, *f.clock);
  EXPECT_EQ(f.state->insert_session("s1", second), first);
  auto lease = f.state->get_session("s1");
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->shared(), second);
  EXPECT_EQ(f.state->session_count(), 1u);
}

// Which sessions the sweep takes: a limit, no use, no transaction, and
// strictly more than the limit since the last use.
TEST(TakeIdleSessions, TakesOnlySessionsIdlePastTheirLimit) {
  struct Case {
    const char* name;
    std::uint32_t idle_minutes;
    std::int64_t idle_for_ms;  // now minus last use
    TxState tx;
    bool in_use;
    bool taken;
  };
  // With a limit of 1 the bound is 60'000 ms: an idle time of exactly 60'000 stays and 60'001 is
  // taken. A last use in the future gives a negative idle time, which must count as less than the
  // limit and not wrap round to a huge one.
  const Case cases[] = {
      {"no limit, idle for a day", 0, 86'400'000, TxState::auto_, false, false},
      {"exactly the limit", 1, 60'000, TxState::auto_, false, false},
      {"one millisecond past the limit", 1, 60'001, TxState::auto_, false, true},
      {"open transaction", 1, 86'400'000, TxState::open, false, false},
      {"failed transaction", 1, 86'400'000, TxState::failed, false, false},
      {"last use in the future", 1, -5'000, TxState::auto_, false, false},
      {"a command is using it", 1, 86'400'000, TxState::auto_, true, false},
      {"ten-minute limit passed", 10, 600'001, TxState::auto_, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    auto live = f.add("s1", c.idle_minutes);
    live->set_tx_state(c.tx);
    // Declared outside the if so that the lease is still held when the sweep runs; a temporary one
    // would have ended by then.
    std::optional<SessionLease> lease;
    if (c.in_use) lease.emplace(std::move(*f.state->get_session("s1")));
    // Reckoned from the last use after the lookup, which may have stamped it. The sweep is handed
    // its time, so the clock need not move.
    const std::int64_t now = live->last_used_ms() + c.idle_for_ms;
    auto removed = f.state->take_idle_sessions(now);
    if (c.taken) {
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0].id, "s1");
      EXPECT_EQ(removed[0].session, live);
      // A taken session is already out of the map, so no new command can lease it while the caller
      // still holds it for closing.
      EXPECT_FALSE(f.state->get_session("s1").has_value());
    } else {
      EXPECT_TRUE(removed.empty());
      EXPECT_EQ(f.state->session_count(), 1u);
    }
  }
}

// A command that looked the session up keeps it from the sweep for as long
// as it runs, and its end counts as a use.
TEST(TakeIdleSessions, ASessionInUseIsKeptUntilIdleAfterItsLastCommand) {
  StateFixture f;
  f.add("s1", 1);
  {
    auto lease = f.state->get_session("s1");
    ASSERT_TRUE(lease.has_value());
    // Twice the limit passes since the lookup, so only the lease in use can keep the session here.
    f.clock->advance(2 * kMinute);
    EXPECT_TRUE(f.state->take_idle_sessions(f.clock->wall_ms()).empty());
  }
  // The lease has just ended and stamped the last use, so the idle time is 0 again, not two
  // minutes.
  EXPECT_TRUE(f.state->take_idle_sessions(f.clock->wall_ms()).empty());
  f.clock->advance(kMinute + std::chrono::milliseconds(1));
  EXPECT_EQ(f.state->take_idle_sessions(f.clock->wall_ms()).size(), 1u);
}

TEST(WithStore, RunsOnTheBlockingPoolAndPassesResultsOn) {
  StateFixture f;
  const auto caller = std::this_thread::get_id();
  // Capturing by reference works because with_store returns only with the work's result, while
  // these locals still live.
  auto ran = f.state->with_store([&](store::LocalStore& local) -> Result<bool> {
    // Compares addresses, so the work must be given the state's own store and not another one.
    if (&local != f.state->store().get()) return std::unexpected(AppError::internal("other"));
    return std::this_thread::get_id() != caller;
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran);

  // The SQL error has to pass through with_connection, the pool and with_store as a storage error;
  // it is a returned result, not an exception that the pool would report as a failed background
  // task.
  auto failed = f.state->with_store([](store::LocalStore& local) -> Result<int> {
    return local.with_connection([](store::Connection& db) -> Result<int> {
      CV_TRY(db.exec("SELECT * FROM no_such_table"));
      return 0;
    });
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::storage);
  EXPECT_TRUE(failed.error().message.starts_with("Local storage error: "));
}

TEST(LoadConnection, ReadsTheSavedConnectionAndReportsADeletedOne) {
  StateFixture f;
  ConnectionDraft draft;
  draft.name = "Orders";
  draft.environment = Environment::staging;
  draft.config.engine = EngineKind::postgres;
  draft.config.host = "db.example.test";
  draft.config.port = 5432;
  draft.config.database = "app";
  draft.config.username = "app_user";
  auto saved = f.state->store()->insert_connection(draft, false, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;

  auto loaded = f.state->load_connection(saved->id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // Compared with the record the insert returned rather than the draft, since the id exists only
  // in the former.
  EXPECT_EQ(*loaded, *saved);

  ASSERT_TRUE(f.state->store()->delete_connection(saved->id).has_value());
  auto gone = f.state->load_connection(saved->id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), AppError::not_found("This connection no longer exists."));
}

TEST(LoadSettings, ReadsTheStoredRecordOrTheDefaults) {
  StateFixture f;
  auto initial = f.state->load_settings();
  ASSERT_TRUE(initial.has_value()) << initial.error().message;
  // Nothing has been written yet, and that is answered with default settings rather than an error.
  EXPECT_EQ(*initial, Settings{});
  Settings changed;
  changed.confirm_destructive = false;
  changed.row_limit = 42;
  auto written = f.state->store()->write_settings(changed);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  auto loaded = f.state->load_settings();
  ASSERT_TRUE(loaded.has_value());
  // Checked against the record the write returned, not against the values passed in; only
  // confirm_destructive is pinned to the changed value itself.
  EXPECT_EQ(*loaded, *written);
  EXPECT_FALSE(loaded->confirm_destructive);
}

TEST(NewSessionId, IsARandomVersion4UuidInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_session_id();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12 hexadecimal digits.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-');
      } else {
        EXPECT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f'));
      }
    }
    EXPECT_EQ(id[14], '4');
    // This digit opens the fourth group and holds the variant, whose top two bits are 10: binary
    // 1000 to 1011, hence 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    seen.insert(id);
  }
  // A version-4 UUID has 122 random bits, so a repeat among 64 ids points to a broken generator
  // rather than to chance.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(TxStateNames, AreTheReplyNames) {
  EXPECT_EQ(tx_state_name(TxState::auto_), "auto");
  EXPECT_EQ(tx_state_name(TxState::open), "open");
  EXPECT_EQ(tx_state_name(TxState::failed), "failed");
  // The JSON form is the same name as a quoted string.
  EXPECT_EQ(json::to_json(TxState::open), "\"open\"");
}

TEST(SchemaCache, KeepsAnEntryForItsTimeToLive) {
  SchemaCache cache;
  // The cache is told the time on both put and get, so expiry can be tested without waiting.
  const Clock::SteadyTime fetched{};
  auto structure = std::make_shared<const TableStructure>();
  cache.put("public.users", structure, fetched);
  EXPECT_EQ(cache.get("public.users", fetched + std::chrono::milliseconds(29'999)), structure);
  // An entry aged exactly 30 seconds is already stale; at 29'999 ms it was still returned, as the
  // same shared object.
  EXPECT_EQ(cache.get("public.users", fetched + std::chrono::seconds(30)), nullptr);
  EXPECT_EQ(cache.get("public.other", fetched), nullptr);
  cache.clear();
  // Asked at the fetch time itself, when the entry could not have expired, so only clear can
  // explain the null.
  EXPECT_EQ(cache.get("public.users", fetched), nullptr);
}

}  // namespace
}  // namespace cv::app
