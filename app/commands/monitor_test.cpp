// What the monitor and account commands hand to the engine and make of its
// answers, over a SQLite session wrapped with recording monitor and account
// views: the bounds of the threshold, the normalised search, and a password
// that never reaches a statement, a reply or the history when its encoding
// or the run fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>

#include "app/commands/query_test_util.hpp"
#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/user_admin.hpp"
#include "core/redact.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// Runs the commands over a real SQLite session whose monitor and account views are replaced by two
// recording stubs. SetUp opens the session, wraps it in Stubbed and puts it back in the state
// under the id "stub", which the commands then name in their JSON arguments. A command reaches the
// stubs through the wrapper; they note what they were given and answer from fields that a test
// fills beforehand. The tests then compare those notes and the JSON reply. The stubs' lists grow
// across calls, so a test that checks a later call clears them or compares the whole sequence.
struct RecordingMonitor : ActivityMonitor {
  Result<MonitorSnapshot> snapshot(std::uint32_t secs) override {
    asked_secs.push_back(secs);
    // Runs after the threshold is noted and before an answer exists, so a test can hold the call
    // here. The check is needed because calling an empty std::function throws.
    if (while_reading) while_reading();
    MonitorSnapshot s;
    s.version = "stub";
    // The infinite lag is deliberate input: JSON has no number for it, so the command has to turn
    // it into null.
    s.replication = ReplicationInfo{"replica", std::numeric_limits<double>::infinity(), 0, std::nullopt};
    for (std::int64_t pid : pids) {
      ProcessInfo process;
      process.pid = pid;
      // Sets just the engine's own verdict. In the reply a process may also be marked because a
      // session on the same connection reports its id.
      process.own = std::find(named_own.begin(), named_own.end(), pid) != named_own.end();
      if (auto text = queries.find(pid); text != queries.end()) process.query = text->second;
      s.processes.push_back(process);
    }
    return s;
  }
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override {
    searches.push_back(search);
    return std::vector<ServerSetting>{};
  }
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view, std::uint32_t limit) override {
    limits.push_back(limit);
    return std::vector<TableSizeEntry>{};
  }
  // The fixed true is what comes back as "value":true in the reply; the terminate flag is not
  // recorded.
  Result<bool> kill_process(std::int64_t pid, bool) override {
    killed.push_back(pid);
    return true;
  }
  // Each id becomes one process, in this order, which lets the tests match processes to their
  // expectations by index.
  std::vector<std::int64_t> pids;
  // The processes the engine itself knows as the program's (by the name they carry).
  std::vector<std::int64_t> named_own;
  // The statement each process runs, as the server lists it.
  std::map<std::int64_t, std::string> queries;
  std::vector<std::uint32_t> asked_secs;
  std::vector<std::optional<std::string>> searches;
  std::vector<std::uint32_t> limits;
  std::vector<std::int64_t> killed;
  // Runs inside snapshot, as a server's wait would.
  std::function<void()> while_reading;
};

struct RecordingAdmin : UserAdmin {
  AccountModel account_model() const override { return postgres_account_model(); }
  Result<AccountListing> list_accounts() override { return AccountListing{}; }
  Result<AccountPrivileges> account_privileges(const AccountRef&, std::string_view) override {
    return AccountPrivileges{};
  }
  // Both results contain the plain password: the encoded form wraps it visibly and the failure
  // quotes it. A reply that lets either through can therefore be found by a plain text search.
  Result<std::string> encode_password(std::string_view password) const override {
    if (fail_encoding) {
      return std::unexpected(AppError::internal("Could not encode " + std::string(password)));
    }
    return "ENC(" + std::string(password) + ")";
  }
  // Statements are noted before the refusal is decided, because the refusal quotes ran.back(). At
  // least one statement must have been recorded by then.
  Result<void> apply_statements(std::string_view database, std::span<const std::string> statements,
                                std::uint32_t) override {
    databases.emplace_back(database);
    ran.insert(ran.end(), statements.begin(), statements.end());
    if (refuse) {
      return std::unexpected(AppError::server("refused " + ran.back()).with_detail("near " + ran.back()));
    }
    return {};
  }
  bool fail_encoding = false;
  bool refuse = false;
  std::vector<std::string> databases;
  std::vector<std::string> ran;
};

// Overrides the two views and the list of server process ids, and leaves the rest to the wrapped
// session. The view pointers are not owned, so the stubs must outlive every session built on them.
class Stubbed : public EngineSessionWrapper {
 public:
  Stubbed(std::shared_ptr<EngineSession> target, ActivityMonitor* m, UserAdmin* u,
          std::vector<std::int64_t> own = {})
      : EngineSessionWrapper(std::move(target)), own_(std::move(own)), monitor_(m), admin_(u) {}
  ActivityMonitor* monitor() override { return monitor_; }
  UserAdmin* user_admin() override { return admin_; }
  std::vector<std::int64_t> server_process_ids() const override { return own_; }

 private:
  std::vector<std::int64_t> own_;
  ActivityMonitor* monitor_;
  UserAdmin* admin_;
};

class AdminStub : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string opened = db.open_local();
    auto& state = *db.commands.fixture.state;
    // Takes the plain session out of the state; the returned handle keeps it reachable while it is
    // being wrapped. The assertion stops SetUp before an empty handle is dereferenced.
    auto live = state.remove_session(opened);
    ASSERT_TRUE(live);
    auto wrapped = std::make_shared<Stubbed>(live->session(), &monitor, &admin);
    // Keeps the connection id of the opened session, so a test can add further sessions that count
    // as being on the same connection.
    state.insert_session("stub", new_live_session(live->connection_id(), wrapped, nullptr, 0,
                                                  *db.commands.fixture.clock));
  }
  // The session is no longer in the state once removed, so it is closed here by hand. The
  // condition covers a SetUp that stopped before inserting "stub".
  void TearDown() override {
    if (auto live = db.commands.fixture.state->remove_session("stub")) (void)live->session()->close();
  }
  // The change is spliced in as it stands, so it must already be valid JSON. A create goes through
  // with the null confirmation.
  CommandOutcome apply(const std::string& change) {
    return db.commands.call("apply_user_change",
                            R"({"sessionId":"stub","change":)" + change + R"(,"confirmation":null})");
  }

  // Members are destroyed in reverse order: db, with the state and its sessions, goes before the
  // stubs that those sessions point to. Declaring db first would turn this round.
  RecordingMonitor monitor;
  RecordingAdmin admin;
  SqliteCommands db;
};

TEST_F(AdminStub, TheThresholdIsBoundedAndTheSearchNormalised) {
  // Covers both ends of the range: 0 is raised to 1, 30 and 86400 pass unchanged, and 86401 and
  // the largest 32-bit value both come down to 86400.
  for (const char* secs : {"0", "30", "86400", "86401", "4294967295"}) {
    db.ok("monitor_snapshot", std::string(R"({"sessionId":"stub","longRunningSecs":)") + secs + "}");
  }
  EXPECT_EQ(monitor.asked_secs, (std::vector<std::uint32_t>{1, 30, 86400, 86400, 86400}));
  // A negative number does not fit the unsigned argument and is refused, not raised to 1.
  EXPECT_FALSE(db.commands.call("monitor_snapshot", R"({"sessionId":"stub","longRunningSecs":-1})").ok);
  // A lag that is not finite is written as null.
  const json::Value snapshot = db.ok("monitor_snapshot", R"({"sessionId":"stub","longRunningSecs":5})");
  EXPECT_TRUE(snapshot.find("replication")->find("lag_secs")->is_null());
  EXPECT_TRUE(snapshot.find("connections")->is_null());

  std::string letters;
  // The letter takes two bytes in UTF-8, so 150 of them are 300 bytes. The expected 100 letters
  // show that the limit counts characters; a cut at 100 bytes would leave 50.
  for (int i = 0; i < 150; ++i) letters += "\u00e9";
  std::string first_hundred;
  for (int i = 0; i < 100; ++i) first_hundred += "\u00e9";
  for (const std::string& search :
       {std::string(R"("  work_mem \u3000")"), std::string(R"("   ")"), std::string(R"("")"),
        std::string("null"), SqliteCommands::quoted(letters)}) {
    db.ok("server_settings", R"({"sessionId":"stub","search":)" + search + "}");
  }
  db.ok("server_settings", R"({"sessionId":"stub"})");
  EXPECT_EQ(monitor.searches,
            (std::vector<std::optional<std::string>>{"work_mem", std::nullopt, std::nullopt,
                                                     std::nullopt, first_hundred, std::nullopt}));
  // Unlike the threshold, a limit of 0 reaches the engine unchanged.
  db.ok("largest_tables", R"({"sessionId":"stub","database":"","limit":0})");
  EXPECT_EQ(monitor.limits, std::vector<std::uint32_t>{0});
  // Neither fits a signed 64-bit id: one has a fraction, the other is 2^64-1. Both calls must fail
  // instead of aiming at a rounded or wrapped id.
  for (const char* pid : {"2.5", "18446744073709551615"}) {
    EXPECT_FALSE(db.commands.call("kill_process", std::string(R"({"sessionId":"stub","pid":)") + pid +
                                                      R"(,"user":null,"terminate":true,"confirmation":null})")
                     .ok);
  }
  // Unacknowledged answers ask again; nothing reaches the server until confirmed.
  const std::string kill = R"({"sessionId":"stub","pid":42,"user":"ann","terminate":true,"confirmation":)";
  EXPECT_EQ(*db.ok("kill_process", kill + R"({"acknowledged":false,"typed_name":null}})").find("status"),
            json::Value("needs_confirmation"));
  EXPECT_TRUE(monitor.killed.empty());
  EXPECT_EQ(json::to_json(db.ok("kill_process", kill + R"({"acknowledged":true,"typed_name":null}})")),
            R"({"status":"done","value":true})");
  EXPECT_EQ(monitor.killed, std::vector<std::int64_t>{42});
}

// A snapshot that waits on the server is the session's running work: a
// cancel of the session answers that it reached something.
TEST_F(AdminStub, ACancelReachesASnapshotThatWaits) {
  std::promise<void> reading;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // The hook may run just once per test, since setting a promise a second time throws. It signals
  // that the snapshot has begun, then blocks until release is set.
  monitor.while_reading = [&] {
    reading.set_value();
    released.wait();
  };
  // A thread of its own is needed, because the call does not return until this test releases it.
  auto call = std::async(std::launch::async, [&] {
    return db.commands.call("monitor_snapshot", R"({"sessionId":"stub","longRunningSecs":5})");
  });
  // Waiting for the signal makes sure the cancel arrives while the snapshot is running; the time
  // limit turns a snapshot that never starts into a failure.
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const CommandOutcome cancelled = db.commands.call("cancel_query", R"({"sessionId":"stub"})");
  // Must come before call.get(), which would otherwise wait for a snapshot that is itself waiting
  // for the release.
  release.set_value();
  EXPECT_TRUE(call.get().ok);
  EXPECT_EQ(cancelled.json, "true");
  // The hook refers to locals of this test, so it is dropped before they go out of scope.
  monitor.while_reading = nullptr;
}

TEST_F(AdminStub, TheProgramsOwnSessionsOnTheConnectionAreMarked) {
  auto& state = *db.commands.fixture.state;
  const std::string connection = state.get_session("stub").value()->connection_id();
  const std::shared_ptr<EngineSession> engine = state.get_session("stub").value()->session();
  // Each added session wraps the stub's own session and shares its views; what differs is the
  // connection id and the process ids it reports.
  const auto add = [&](const std::string& id, const std::string& connection_id, std::vector<std::int64_t> own) {
    state.insert_session(id, new_live_session(connection_id, std::make_shared<Stubbed>(engine, &monitor, &admin, own),
                                              nullptr, 0, *db.commands.fixture.clock));
  };
  add("editor", connection, {7});
  add("browse", connection, {8});
  // The same ids on another connection name other processes.
  add("elsewhere", "another-connection", {9});
  monitor.pids = {7, 8, 9, 10, 11};
  // A job's or a backup tool's connection, which no window session holds, stays marked.
  monitor.named_own = {11};
  const json::Value snapshot = db.ok("monitor_snapshot", R"({"sessionId":"stub","longRunningSecs":5})");
  const auto& processes = snapshot.find("processes")->as_array();
  // Stops the test on a different count, since the loop below indexes the expected table by the
  // reply's positions.
  ASSERT_EQ(processes.size(), 5u);
  const struct {
    std::int64_t pid;
    bool own;
  } expected[] = {{7, true}, {8, true}, {9, false}, {10, false}, {11, true}};
  for (std::size_t i = 0; i < processes.size(); ++i) {
    SCOPED_TRACE(expected[i].pid);
    EXPECT_EQ(processes[i].find("pid")->as_int(), expected[i].pid);
    EXPECT_EQ(processes[i].find("own")->as_bool(), expected[i].own);
  }
  // TearDown removes the "stub" session alone, so the added ones are taken out here.
  for (const char* id : {"editor", "browse", "elsewhere"}) (void)state.remove_session(id);
}

// The server lists every session's statement as typed: a password in it,
// or a saved one typed as a literal by one of the program's sessions, is
// masked as the history masks the statement, whoever runs it.
TEST_F(AdminStub, StatementsOfEveryProcessAreMaskedAsTheHistoryKeepsThem) {
  auto& state = *db.commands.fixture.state;
  const std::shared_ptr<EngineSession> engine = state.get_session("stub").value()->session();
  // Holds two saved secrets on another connection than the one being watched. The snapshot is
  // asked through "stub", so masking them shows that secrets of all open sessions count.
  state.insert_session("saved", new_live_session("another-connection", std::make_shared<Stubbed>(engine, &monitor, &admin),
                                                 nullptr, 0, *db.commands.fixture.clock, std::nullopt,
                                                 {"cv-pw-3061013430", "ssh-hop-Pw7731"}));
  // Three statements carry a password that their syntax gives away. Two hold a saved secret as an
  // ordinary literal, which can be recognised by its value alone. The last has nothing to hide and
  // must come back unchanged.
  const struct {
    const char* query;
    const char* shown;
  } cases[] = {
      {"DO $$BEGIN PERFORM pg_sleep(4); EXECUTE format('ALTER ROLE r1 PASSWORD %L', 'TmonPg55xq'); END$$",
       "DO $$BEGIN PERFORM pg_sleep(4); EXECUTE format('ALTER ROLE r1 PASSWORD %L', '***'); END$$"},
      {"SELECT SLEEP(4), PASSWORD('TmonMy66zq')", "SELECT SLEEP(4), PASSWORD('***')"},
      {"SELECT pg_sleep(4), 'cv-pw-3061013430' AS x", "SELECT pg_sleep(4), '***' AS x"},
      {"SELECT 'ssh-hop-Pw7731' || 'x'", "SELECT '***' || 'x'"},
      {"ALTER USER u IDENTIFIED BY 'TmonMy77zq'", "ALTER USER u IDENTIFIED BY '***'"},
      {"SELECT count(*) FROM orders", "SELECT count(*) FROM orders"},
  };
  std::int64_t pid = 100;
  // emplace_back returns the id just added, which serves as the key for its statement. The ids run
  // from 101 to 106 in the order of the cases.
  for (const auto& c : cases) monitor.queries[monitor.pids.emplace_back(++pid)] = c.query;
  const json::Value snapshot = db.ok("monitor_snapshot", R"({"sessionId":"stub","longRunningSecs":5})");
  const auto& processes = snapshot.find("processes")->as_array();
  ASSERT_EQ(processes.size(), std::size(cases));
  for (std::size_t i = 0; i < processes.size(); ++i) {
    SCOPED_TRACE(cases[i].query);
    EXPECT_EQ(processes[i].find("query")->as_string(), cases[i].shown);
  }
  (void)state.remove_session("saved");
}

// Ids past 2^53 (Cassandra's connection hashes) would reach the page rounded.
TEST_F(AdminStub, ProcessIdsThePageCannotHoldGoAsText) {
  // The middle id is 2^53-1, the last value for which a double still tells every neighbouring
  // integer apart; it stays a number, while the far larger third id becomes a string.
  monitor.pids = {42, 9007199254740991, 8267599526028369123};
  const json::Value snapshot = db.ok("monitor_snapshot", R"({"sessionId":"stub","longRunningSecs":5})");
  const auto& processes = snapshot.find("processes")->as_array();
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(*processes[0].find("pid"), json::Value(42));
  EXPECT_EQ(*processes[1].find("pid"), json::Value(std::int64_t{9007199254740991}));
  EXPECT_EQ(*processes[2].find("pid"), json::Value("8267599526028369123"));
}

TEST_F(AdminStub, APasswordNeverLeavesThroughARunOrAFailure) {
  const std::string password = "Hunter-2-secret";
  // The password is pasted between JSON quotes, so it must contain no quote or backslash.
  const std::string create =
      R"({"op":"create","account":{"name":"app","host":null},"role":false,"password":")" + password +
      R"(","attributes":{"flags":[{"flag":"login","on":true}],"connection_limit":null,"valid_until":null,)"
      R"("locked":null,"expire_password":false,"limits":null},"member_of":[{"name":"readers","host":null}]})";

  // The run gets the engine's form; the answer counts both statements.
  CommandOutcome done = apply(create);
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(done.json, R"({"status":"done","value":2})");
  EXPECT_EQ(admin.ran, (std::vector<std::string>{
                           "CREATE ROLE \"app\" WITH LOGIN PASSWORD 'ENC(" + password + ")'",
                           "GRANT \"readers\" TO \"app\""}));
  // A single entry for two statements shows that both went to the engine in one run.
  EXPECT_EQ(admin.databases, std::vector<std::string>{""});

  // A failed encoding fails the change: no statement with an empty password runs.
  admin.ran.clear();
  admin.fail_encoding = true;
  CommandOutcome unencoded = apply(create);
  EXPECT_FALSE(unencoded.ok);
  EXPECT_EQ(unencoded.json.find(password), std::string::npos) << unencoded.json;
  EXPECT_TRUE(admin.ran.empty());

  // A refusal that quotes the statement is masked for the password and its form.
  admin.fail_encoding = false;
  admin.refuse = true;
  CommandOutcome refused = apply(create);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json.find(password), std::string::npos) << refused.json;
  EXPECT_EQ(refused.json.find("ENC("), std::string::npos) << refused.json;

  const auto history = db.history(2);
  ASSERT_EQ(history.size(), 2u);
  for (const store::HistoryEntry& entry : history) {
    // The exact comparison rules out both the plain password and its encoded form: the literal is
    // *** and the rest of the script is kept.
    EXPECT_EQ(entry.sql,
              "CREATE ROLE \"app\" WITH LOGIN PASSWORD '***';\n\nGRANT \"readers\" TO \"app\";\n");
    EXPECT_EQ(entry.error.value_or("").find(password), std::string::npos);
  }
}

// What the builders emit with a real password is masked by the general
// credential masking too, so a server message quoting it stays safe.
TEST(AccountStatementMasking, StatementPasswordsAreMaskedInMessages) {
  // Calls the masking directly, with no session and no list of known secrets, so the password must
  // be found from the syntax alone. The cases cover PASSWORD and IDENTIFIED BY, and one has a
  // clause after the literal.
  for (const std::string& statement :
       {std::string("CREATE ROLE \"app\" WITH LOGIN PASSWORD 'Hunter-2-secret'"),
        std::string("ALTER ROLE \"app\" PASSWORD 'Hunter-2-secret'"),
        std::string("CREATE USER `app`@`%` IDENTIFIED BY 'Hunter-2-secret' ACCOUNT LOCK"),
        std::string("ALTER USER `app`@`%` IDENTIFIED BY 'Hunter-2-secret'")}) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(redact_secrets("near " + statement).find("Hunter-2-secret"), std::string::npos)
        << redact_secrets(statement);
  }
}

}  // namespace
}  // namespace cv::app
