// The close guard over a real application state with fake engine sessions:
// which sessions hold the close, and what rolling them back does when some
// of them fail.
#include "app/shell/close_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands/settings.hpp"
#include "app/state/state_test_util.hpp"
#include "app/state/transfers.hpp"

namespace cv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::FakeSession;
using testing::FakeTunnel;
using testing::StateFixture;

// Records what reaches the engine, in order; `fail_with` makes every
// statement fail with that error.
class RecordingSession : public FakeSession {
 public:
  // Text and timeout are recorded before `fail_with` is looked at, so a statement that fails still
  // shows up in calls(). The tests count on that to see the ROLLBACK of a session whose server
  // refused it.
  Result<StatementResult> execute(std::string_view sql, Params, std::uint32_t,
                                  std::uint32_t timeout_secs) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(sql));
    timeouts_.push_back(timeout_secs);
    if (fail_with) return std::unexpected(*fail_with);
    return StatementResult{};
  }
  // Writes into the same list as execute, so a test can check that a cancel came before the
  // ROLLBACK. It adds nothing to the timeouts, so the two lists differ in length once a cancel was
  // sent. The error it returns takes roll_back through the branch that logs a failed cancel and
  // carries on.
  Result<void> cancel() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("cancel");
    return std::unexpected(AppError::network("nothing to stop"));
  }
  // Hands out a copy made under the lock, so a matcher works on a fixed list even if another
  // thread is still using the session.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint32_t> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

  // Set this before the session is used: tests write it directly, without the mutex that execute
  // holds while reading it.
  std::optional<AppError> fail_with;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::uint32_t> timeouts_;
};

// Keeps each fake engine beside the state that uses it, so its recorded calls can still be read
// after the session has been removed from the state.
struct Sessions {
  StateFixture f;
  std::map<std::string, std::shared_ptr<RecordingSession>> engines;

  // The map and the live session share one engine object, so what the guard sends through the
  // state can be read back by id. The returned pointer lets a test change the transaction state
  // later; holding it is not a lease and does not make the session look busy.
  std::shared_ptr<LiveSession> add(const std::string& id, TxState tx,
                                   std::shared_ptr<SessionTunnel> tunnel = nullptr) {
    auto engine = std::make_shared<RecordingSession>();
    engines[id] = engine;
    auto live = f.add(id, 0, engine, std::move(tunnel));
    live->set_tx_state(tx);
    return live;
  }
  // at() throws for an id that was not added, where operator[] would insert a null engine and
  // could not be used in a const method.
  std::vector<std::string> calls(const std::string& id) const { return engines.at(id)->calls(); }
};

// Drops the errors and keeps the order of the report, so tests can match the ids with ElementsAre
// and look at a single error separately.
std::vector<std::string> failed_ids(const RollbackReport& report) {
  std::vector<std::string> ids;
  for (const auto& [id, error] : report.failed) ids.push_back(id);
  return ids;
}

TEST(CloseGuard, OnlyOpenAndFailedTransactionsHoldTheClose) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, TxState>> sessions;
    std::vector<std::string> expected;
  };
  // The last row adds d, a, b, c and expects a, c, d: the autocommit session b drops out, and the
  // order is that of the ids, not of insertion.
  const std::vector<Case> cases = {
      {"no session", {}, {}},
      {"only autocommit sessions", {{"a", TxState::auto_}, {"b", TxState::auto_}}, {}},
      {"an open one", {{"a", TxState::auto_}, {"b", TxState::open}}, {"b"}},
      {"a failed one counts too", {{"c", TxState::failed}}, {"c"}},
      {"mixed, in id order",
       {{"d", TxState::open}, {"a", TxState::failed}, {"b", TxState::auto_}, {"c", TxState::open}},
       {"a", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row, so that sessions of one case do not count in the next.
    Sessions s;
    for (const auto& [id, tx] : c.sessions) s.add(id, tx);
    EXPECT_EQ(CloseGuard(s.f.state).sessions_to_settle(), c.expected);
  }
  // A host without sessions never holds the close.
  EXPECT_THAT(CloseGuard(nullptr).sessions_to_settle(), IsEmpty());
  // Without a state roll_back returns its empty report before it looks at the ids, so "a" is not
  // looked up.
  EXPECT_THAT(CloseGuard(nullptr).roll_back({"a"}).rolled_back, IsEmpty());
}

TEST(CloseGuard, TheStateFollowsTheSessionsAsTheyChange) {
  Sessions s;
  auto a = s.add("a", TxState::auto_);
  // One guard serves the whole test: it keeps no list of sessions but asks the state at each call,
  // so each change below shows in the next answer.
  const CloseGuard guard(s.f.state);
  EXPECT_THAT(guard.sessions_to_settle(), IsEmpty());
  a->set_tx_state(TxState::open);
  EXPECT_THAT(guard.sessions_to_settle(), ElementsAre("a"));
  s.f.state->remove_session("a");
  EXPECT_THAT(guard.sessions_to_settle(), IsEmpty());
}

TEST(CloseGuard, EachSessionIsRolledBackThoughAnotherFails) {
  Sessions s;
  auto a = s.add("a", TxState::open);
  auto b = s.add("b", TxState::failed);
  auto c = s.add("c", TxState::open);
  // The failure sits in the middle of a, b, c, so a rollback recorded for c shows that the loop
  // went on past it.
  s.engines["b"]->fail_with = AppError::network("server closed the connection unexpectedly");

  // A timeout other than the default of 10 shows that the constructor's value is what reaches
  // execute, checked below as 7.
  const CloseGuard guard(s.f.state, 7);
  const RollbackReport report = guard.roll_back(guard.sessions_to_settle());

  EXPECT_THAT(report.rolled_back, ElementsAre("a", "c"));
  ASSERT_THAT(failed_ids(report), ElementsAre("b"));
  // A PostgreSQL session names the lost connection, as its statements do.
  EXPECT_EQ(report.failed[0].second, connection_lost_error("server closed the connection unexpectedly"));
  EXPECT_THAT(report.settled, IsEmpty());
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    // No cancel comes first: roll_back's own lease is the one use in flight, and it cancels when
    // the count is above 1.
    EXPECT_THAT(s.calls(id), ElementsAre("ROLLBACK"));
    EXPECT_THAT(s.engines[id]->timeouts(), ElementsAre(7u));
  }
  // The failed one is over on the server's side as well; nothing is left to
  // ask about.
  for (const auto& live : {a, b, c}) EXPECT_EQ(live->get_tx_state(), TxState::auto_);
  // Asking again gives an empty list because roll_back puts b in the auto state as well, though
  // its ROLLBACK returned an error.
  EXPECT_THAT(guard.sessions_to_settle(), IsEmpty());
}

TEST(CloseGuard, SessionsSettledWhileTheQuestionWasUpAreLeftAlone) {
  Sessions s;
  auto committed = s.add("committed", TxState::open);
  s.add("disconnected", TxState::open);
  s.add("open", TxState::open);
  const CloseGuard guard(s.f.state);
  // The ids are a snapshot, as the window holds one while its question is up. What changes after
  // this point is what roll_back has to notice for itself.
  const std::vector<std::string> asked = guard.sessions_to_settle();

  // Two ways to be settled meanwhile: this session is still found but is in the auto state, while
  // the removed one below makes get_session answer not_found. Both end in `settled`, by different
  // branches.
  committed->set_tx_state(TxState::auto_);
  s.f.state->remove_session("disconnected");
  const RollbackReport report = guard.roll_back(asked);

  EXPECT_THAT(report.rolled_back, ElementsAre("open"));
  // The report follows the order of the ids passed in, and sessions_to_settle gave them in id
  // order.
  EXPECT_THAT(report.settled, ElementsAre("committed", "disconnected"));
  EXPECT_THAT(report.failed, IsEmpty());
  EXPECT_THAT(s.calls("committed"), IsEmpty());
  EXPECT_THAT(s.calls("disconnected"), IsEmpty());
}

TEST(CloseGuard, ARunningStatementIsStoppedBeforeTheRollback) {
  Sessions s;
  s.add("busy", TxState::open);
  s.add("idle", TxState::open);
  // Holding this lease is what makes the session busy: with the one roll_back takes, two uses are
  // in flight, so it sends a cancel. "idle" has one use and gets none. The lease must live until
  // roll_back has returned.
  auto running = s.f.state->get_session("busy");  // a command still using it
  ASSERT_TRUE(running.has_value());

  const RollbackReport report = CloseGuard(s.f.state).roll_back({"busy", "idle"});

  // The failed cancel is only logged; the rollback still runs.
  EXPECT_THAT(report.rolled_back, ElementsAre("busy", "idle"));
  // The order matters: a ROLLBACK sent first would have to wait for the statement that is still
  // running.
  EXPECT_THAT(s.calls("busy"), ElementsAre("cancel", "ROLLBACK"));
  EXPECT_THAT(s.calls("idle"), ElementsAre("ROLLBACK"));
}

TEST(CloseGuard, ASessionWhoseTunnelDiedIsReportedAndTheRestGoOn) {
  Sessions s;
  auto tunnel = std::make_shared<FakeTunnel>();
  s.add("tunneled", TxState::open, tunnel);
  s.add("direct", TxState::open);
  // The tunnel dies after the session was added, so the session is still registered. get_session
  // then fails with an error that is not not_found, which puts the id in `failed` rather than
  // `settled`.
  tunnel->alive_flag = false;

  const RollbackReport report = CloseGuard(s.f.state).roll_back({"direct", "tunneled"});

  EXPECT_THAT(report.rolled_back, ElementsAre("direct"));
  ASSERT_THAT(failed_ids(report), ElementsAre("tunneled"));
  // Its transaction went with the tunnel, and the report says so.
  EXPECT_EQ(report.failed[0].second.message, "The SSH tunnel closed, and the open transaction with it.");
  // The failed lease ends the loop's pass before the engine is touched, so neither a cancel nor a
  // ROLLBACK is recorded.
  EXPECT_THAT(s.calls("tunneled"), IsEmpty());
}

// A job that stops at its cancel, as every transfer does, within `stops_after`.
std::thread job_until_cancelled(TransferRegistry& transfers, const std::string& id, std::string what,
                                std::chrono::milliseconds stops_after, std::string left = {}) {
  // Registers on the caller's thread, before the worker exists, so the job is already listed when
  // this function returns and a test need not wait for it to appear.
  const TransferRegistration job = transfers.register_transfer(id, std::move(what), std::move(left)).value();
  // The worker shares the cancel flag but holds the registry by reference, so the caller must join
  // it before the state goes away. It ends only after a cancel: joining without one would block
  // forever.
  return std::thread([&transfers, id, cancel = job.cancel, stops_after] {
    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stands for the clean-up after a cancel. The job stays registered during it, so
    // wait_until_idle has something to wait for.
    std::this_thread::sleep_for(stops_after);
    transfers.finish_transfer(id);
  });
}

TEST(CloseGuard, RunningJobsHoldTheCloseAndStopWhenTheUserSaysSo) {
  Sessions s;
  const CloseGuard guard(s.f.state);
  EXPECT_THAT(guard.running_jobs(), IsEmpty());
  TransferRegistry& transfers = s.f.state->transfers();
  std::thread restore = job_until_cancelled(transfers, "j1", "A restore into sales", std::chrono::milliseconds(50));
  // Registered with an empty name, which the registry lists as "A transfer" in the expectations
  // below.
  std::thread unnamed = job_until_cancelled(transfers, "j2", "", std::chrono::milliseconds(0));
  EXPECT_THAT(guard.running_jobs(), ::testing::UnorderedElementsAre("A restore into sales", "A transfer"));
  // The jobs need at most about 50 ms after the cancel, far less than the limit of 5 s, so the
  // call returns because they ended and not because time ran out.
  EXPECT_THAT(guard.stop_jobs(std::chrono::seconds(5)),
              ::testing::UnorderedElementsAre("A restore into sales", "A transfer"));
  // Stopped means ended, not only asked: the jobs have cleaned up and gone.
  EXPECT_THAT(guard.running_jobs(), IsEmpty());
  // Both threads must be joined before they are destroyed, since destroying a joinable std::thread
  // terminates the program.
  restore.join();
  unnamed.join();
  EXPECT_THAT(CloseGuard(nullptr).running_jobs(), IsEmpty());
}

TEST(CloseGuard, AJobThatDoesNotEndInTimeDoesNotHoldTheProgram) {
  Sessions s;
  TransferRegistry& transfers = s.f.state->transfers();
  // Cleaning up takes 2 s against a limit of 300 ms, so stop_jobs has to give up while the job is
  // still registered.
  std::thread slow = job_until_cancelled(transfers, "j1", "A backup of shop", std::chrono::seconds(2));
  const auto started = std::chrono::steady_clock::now();
  // The job is named though it has not ended: stop_jobs leaves out those that completed, not those
  // that are late.
  EXPECT_THAT(CloseGuard(s.f.state).stop_jobs(std::chrono::milliseconds(300)), ElementsAre("A backup of shop"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Waits out the rest of the 2 s, so that the worker's finish_transfer still finds a living
  // registry.
  slow.join();
}

// Answers only once cancelled, as a statement waiting on a lock does.
class WaitingSession : public FakeSession {
 public:
  Result<StatementResult> execute(std::string_view, Params, std::uint32_t, std::uint32_t) override {
    std::unique_lock lock(mutex_);
    // The predicate covers a cancel that arrives before the wait begins, which a bare wait would
    // miss. The 20 s cap lets a statement nobody cancels end by itself, late enough for the tests'
    // 5 s checks to fail instead of hanging.
    woken_.wait_for(lock, std::chrono::seconds(20), [this] { return cancelled_; });
    return std::unexpected(AppError::cancelled("canceling statement due to user request"));
  }
  Result<void> cancel() override {
    {
      std::lock_guard lock(mutex_);
      // Stays set: after one cancel, later statements on this session answer at once.
      cancelled_ = true;
    }
    woken_.notify_all();
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

TEST(CloseGuard, AJobWaitingOnItsServerIsStoppedThereAndEndsAtOnce) {
  Sessions s;
  // Added through the fixture directly, because Sessions::add would make a RecordingSession, which
  // answers at once.
  s.f.add("import", 0, std::make_shared<WaitingSession>());
  TransferRegistry& transfers = s.f.state->transfers();
  const TransferRegistration job = transfers.register_transfer("j1", "An import into t").value();
  std::atomic<bool> using_session{false};
  std::thread worker([&] {
    auto lease = s.f.state->get_session("import");
    // Raised only once the lease is held, because stop_running_statements skips a session with no
    // use besides its own. A cancel that comes between this line and execute is still seen, since
    // the fake remembers it.
    using_session = lease.has_value();
    // The job reads its flag only after its statement answers.
    if (lease) (void)lease->engine().execute("insert into t values (1)", {}, 1, 0);
    transfers.finish_transfer("j1");
  });
  while (!using_session) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(CloseGuard(s.f.state).stop_jobs(std::chrono::seconds(10)), ElementsAre("An import into t"));
  // Under 5 s, the job can have ended only through the cancel of its statement: uncancelled, that
  // would last 20 s and stop_jobs would use its full 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The job's own flag is set as well, by cancel_all, so a real job would not start another
  // statement once this one has answered.
  EXPECT_TRUE(job.cancel->load());
  worker.join();
}

// A statement of the editor (a Run all waiting on a lock inside BEGIN ...
// COMMIT) is no job, yet the end stops it as it stops a job's: left to run,
// it would hold the end until the lock goes and then let the script go on
// to its COMMIT.
TEST(CloseGuard, AStatementRunningWithoutAJobIsStoppedAtTheEnd) {
  Sessions s;
  // No transfer is registered in this test, so the session is reached through the state's busy
  // sessions alone.
  s.f.add("editor", 0, std::make_shared<WaitingSession>());
  std::atomic<bool> using_session{false};
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    auto lease = s.f.state->get_session("editor");
    using_session = lease.has_value();
    if (lease) (void)lease->engine().execute("alter table t add column z int", {}, 1, 0);
    ended = true;
  });
  while (!using_session) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // With no jobs there is no name to return and wait_until_idle is skipped, so this call can
  // return while the statement is still ending.
  EXPECT_THAT(CloseGuard(s.f.state).stop_jobs(std::chrono::seconds(10)), IsEmpty());
  // Hence the polling with a deadline of its own. It is 5 s, well below the fake's 20 s cap, so a
  // statement that merely timed out does not pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended) << "the statement was not stopped";
  worker.join();
}

// The next start reads what the end stopped from the data folder, once the
// program that stopped it is gone.
TEST(CloseGuard, EveryStoppedJobIsNotedForTheNextStartBesideWhatWasNotedBefore) {
  Sessions s;
  // An earlier entry shows that a new notice is appended to the stored list and does not replace
  // it.
  ASSERT_TRUE(add_start_notice(*s.f.state, "noted before"));
  TransferRegistry& transfers = s.f.state->transfers();
  std::thread restore = job_until_cancelled(transfers, "j1", "A restore into sales", std::chrono::milliseconds(20),
                                            "the database may hold part of it");
  std::thread other = job_until_cancelled(transfers, "j2", "", std::chrono::milliseconds(0));
  // The notices are stored before stop_jobs returns, so the list can be read right after the
  // joins.
  CloseGuard(s.f.state).stop_jobs(std::chrono::seconds(5));
  restore.join();
  other.join();

  auto stored = get_ui_state(*s.f.state, std::string(kStartNoticesKey));
  ASSERT_TRUE(stored) << stored.error().message;
  std::vector<std::string> texts;
  for (const json::Value& v : stored->as_array()) texts.push_back(v.as_string());
  // Guards front() and begin() + 1 below, which are not valid on an empty vector.
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "noted before");
  EXPECT_THAT(std::vector<std::string>(texts.begin() + 1, texts.end()),
              ::testing::UnorderedElementsAre(
                  "A restore into sales was stopped when Corvalith closed; the database may hold part of it.",
                  "A transfer was stopped when Corvalith closed."));
  // Nothing ran: nothing is noted again.
  CloseGuard(s.f.state).stop_jobs(std::chrono::seconds(1));
  // Three is the earlier note plus two jobs. This second guard has an empty list of stopped ids,
  // so nothing is added because no job is registered any more, not because it remembers them.
  EXPECT_EQ(get_ui_state(*s.f.state, std::string(kStartNoticesKey))->as_array().size(), 3u);
}

// A job that got to its end as the stop came (an export's file whole and in
// place) is no job cut short: the next start says nothing of it, while the
// one that did stop is told of.
TEST(CloseGuard, AJobThatEndsCompleteAsTheStopComesIsNotToldAsStopped) {
  Sessions s;
  TransferRegistry& transfers = s.f.state->transfers();
  const TransferRegistration finishing = transfers.register_transfer("j1", "An export to mid.xlsx").value();
  std::thread export_job([&transfers, cancel = finishing.cancel] {
    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The second argument marks the job as complete. stop_jobs then finds completed("j1") true and
    // moves on before it stores a notice or adds the name to its result.
    transfers.finish_transfer("j1", true);
  });
  std::thread stopped = job_until_cancelled(transfers, "j2", "A backup of shop", std::chrono::milliseconds(0));
  // Both jobs received the cancel; the result differs only by how each one finished.
  EXPECT_THAT(CloseGuard(s.f.state).stop_jobs(std::chrono::seconds(5)), ElementsAre("A backup of shop"));
  export_job.join();
  stopped.join();
  auto stored = get_ui_state(*s.f.state, std::string(kStartNoticesKey));
  ASSERT_TRUE(stored) << stored.error().message;
  std::vector<std::string> texts;
  for (const json::Value& v : stored->as_array()) texts.push_back(v.as_string());
  EXPECT_THAT(texts, ElementsAre("A backup of shop was stopped when Corvalith closed."));
}

// The user's Stop, then the program's end: a job that did not end in time
// holds the end no longer, and is told of once.
TEST(CloseGuard, AJobStoppedOnceIsNeitherWaitedForNorToldOfAgain) {
  Sessions s;
  TransferRegistry& transfers = s.f.state->transfers();
  std::thread slow = job_until_cancelled(transfers, "j1", "A backup of shop", std::chrono::seconds(2));
  // The ids already stopped are kept in the guard itself, so both calls must go through the same
  // one. Another guard would wait for the job and report it again.
  const CloseGuard guard(s.f.state);
  EXPECT_THAT(guard.stop_jobs(std::chrono::milliseconds(200)), ElementsAre("A backup of shop"));
  // Nor asked about again while it ends.
  EXPECT_THAT(guard.running_jobs(), IsEmpty());
  const auto started = std::chrono::steady_clock::now();
  // j1 is still registered, but its id is already in the set, so it is taken off the list; with
  // the list empty the wait is not entered.
  EXPECT_THAT(guard.stop_jobs(std::chrono::seconds(5)), IsEmpty());
  // The job has about 1.8 s left to run, so returning within 1 s shows that it was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(get_ui_state(*s.f.state, std::string(kStartNoticesKey))->as_array().size(), 1u);
  slow.join();
}

TEST(CloseGuard, AStartNoticeReplacesAValueThatIsNotAList) {
  Sessions s;
  // A string stored where a list belongs. The notice must still be kept, so the old value is
  // dropped and a list of one takes its place.
  ASSERT_TRUE(set_ui_state(*s.f.state, std::string(kStartNoticesKey), json::Value("damaged")));
  ASSERT_TRUE(add_start_notice(*s.f.state, "The page stopped."));
  auto stored = get_ui_state(*s.f.state, std::string(kStartNoticesKey));
  ASSERT_TRUE(stored && stored->is_array());
  ASSERT_EQ(stored->as_array().size(), 1u);
  EXPECT_EQ(stored->as_array()[0].as_string(), "The page stopped.");
}

TEST(CloseGuard, TheStopQuestionNamesTheJobs) {
  EXPECT_EQ(stop_jobs_question({"A restore into sales"}), "A restore into sales is running. Stop it and close?");
  // From two jobs on, the count comes first and the names follow in the order given.
  EXPECT_EQ(stop_jobs_question({"A backup of shop", "An export to orders.csv"}),
            "2 jobs are running (A backup of shop, An export to orders.csv). Stop them and close?");
}

TEST(CloseGuard, TheStopQuestionSaysWhatStoppingEachJobLeaves) {
  using Jobs = std::vector<std::pair<std::string, std::string>>;
  // One job gives its outcome without its name, which the question above already shows; with
  // several, each outcome is led by its job's name and they are joined by "; ". A job with no
  // outcome adds nothing, so the second row keeps just the sentence about Cancel.
  const std::vector<std::pair<Jobs, std::string>> cases = {
      {{{"An import into t", "the table keeps none of its rows"}},
       "If it is stopped now, the table keeps none of its rows. Cancel lets it finish."},
      {{{"A transfer", ""}}, "Cancel lets it finish."},
      {{{"A restore into sales", "the database may hold part of it"},
        {"An export to a.csv", "no part of its file is kept"}},
       "If they are stopped now: A restore into sales: the database may hold part of it; An export "
       "to a.csv: no part "
       "of its file is kept. Cancel lets them finish."},
  };
  for (const auto& [jobs, said] : cases) EXPECT_EQ(stop_jobs_detail(jobs), said);

  // The guard asks what the running jobs registered.
  Sessions s;
  TransferRegistry& transfers = s.f.state->transfers();
  // The outcome comes from the helper for imports, not from a literal, so this covers the path
  // from a registered job through the guard to the same sentence as in the first row.
  const TransferRegistration job = transfers.register_transfer(
      "j1", "An import into t", import_stop_leaves(false, 0, Flavor::postgres)).value();
  EXPECT_EQ(CloseGuard(s.f.state).stop_jobs_detail(),
            "If it is stopped now, the table keeps none of its rows. Cancel lets it finish.");
  transfers.finish_transfer("j1");
}

// A backup that finishes while the question is up: the question the window
// shows follows, and says at the end that closing stops nothing.
TEST(CloseGuard, TheStopQuestionFollowsTheJobsAsTheyFinish) {
  Sessions s;
  TransferRegistry& transfers = s.f.state->transfers();
  // No worker threads here: the test finishes each job itself, so every question is asked at a
  // known stage.
  const TransferRegistration backup = transfers.register_transfer("j1", "A backup of sales", "no part of its file is kept").value();
  const TransferRegistration load = transfers.register_transfer("j2", "An import into t").value();
  const CloseGuard guard(s.f.state);
  CloseGuard::StopQuestion asked = guard.stop_question();
  EXPECT_TRUE(asked.running);
  // Matched by parts, so that the test does not depend on the order in which the registry lists
  // the two jobs.
  EXPECT_THAT(asked.question, ::testing::AllOf(::testing::StartsWith("2 jobs are running ("), ::testing::HasSubstr("A backup of sales"),
                                               ::testing::HasSubstr("An import into t")));
  transfers.finish_transfer("j2", true);
  asked = guard.stop_question();
  // With one job left, both question and detail change to the singular form, built anew from the
  // registry at each call.
  EXPECT_EQ(asked.question, "A backup of sales is running. Stop it and close?");
  EXPECT_EQ(asked.detail, "If it is stopped now, no part of its file is kept. Cancel lets it finish.");
  transfers.finish_transfer("j1", true);
  asked = guard.stop_question();
  EXPECT_FALSE(asked.running);
  EXPECT_EQ(asked.question, "The jobs that were running have finished. Close?");
  EXPECT_EQ(asked.detail, "Nothing is running now: closing stops nothing.");
  // The user may still confirm after the last job has finished; stopping then finds nothing to
  // wait for or to name.
  EXPECT_THAT(guard.stop_jobs(std::chrono::seconds(1)), IsEmpty());
}

TEST(CloseGuard, TheQuestionCountsTheSessions) {
  // 1 takes the branch with its own wording; 2 is the first count to use the plural, and 12 shows
  // the number written in full.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {1, "1 session has an open transaction."},
      {2, "2 sessions have open transactions."},
      {12, "12 sessions have open transactions."},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(close_question(count), text);
}

}  // namespace
}  // namespace cv::app
