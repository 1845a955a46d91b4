// Data compares end to end through the command table, against the test
// services' PostgreSQL and MariaDB and an SQLite file: tables with
// inserted, changed and deleted rows are compared, scripted, saved and
// applied, and a rerun finds them identical. The faults leave nothing
// behind: no job, no journal, no kept compare, the saved file whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <regex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/state/app_state.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/private_tmpfs.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The compare journals in the temporary folder.
std::vector<std::string> journals() {
  std::vector<std::string> out;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("corvalith-compare-")) out.push_back(e.path().string());
  }
  return out;
}

class DataCompareServers : public ::testing::Test {
 public:
  void SetUp() override {
    scratch_ = fmt::format("cv_dc_{}", ::getpid());
    // Journals of this test only, whatever runs beside it.
    const std::filesystem::path tmp = db.commands.fixture.folder.path() / "tmp";
    std::filesystem::create_directory(tmp);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }

  void TearDown() override {
    for (auto& [kind, session] : cleanup_) run(session, kind);
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // A saved connection and an open session of it for setting up and
  // reading back.
  struct Server {
    std::string connection;
    std::string session;
    std::string database;
    std::optional<std::string> schema;
  };

  std::optional<Server> postgres(const std::string& name = "PG", Environment env = Environment::local) {
    std::optional<ConnectionDraft> draft = testing::test_postgres_draft(name);
    if (!draft) return std::nullopt;
    draft->environment = env;
    Server s{save(*draft, std::nullopt), "", "postgres", scratch_};
    s.session = db.open(s.connection);
    if (cleanup_.empty() || cleanup_.back().second != s.session) {
      run(s.session, fmt::format("drop schema if exists {0} cascade; create schema {0}", scratch_));
      cleanup_.push_back({fmt::format("drop schema if exists {} cascade", scratch_), s.session});
    }
    return s;
  }

  std::optional<Server> mariadb() {
    const std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
    if (!draft) return std::nullopt;
    Server s{save(*draft, env_text("CV_MARIADB_PASSWORD")), "", scratch_, std::nullopt};
    s.session = db.open(s.connection);
    run(s.session, fmt::format("drop database if exists {0}; create database {0}", scratch_));
    cleanup_.push_back({fmt::format("drop database if exists {}", scratch_), s.session});
    return s;
  }

  // A server of each engine, with a draft of a connection to it for a
  // test to point through a proxy.
  struct FarEngine {
    std::string name;
    std::optional<Server> owner;
    std::optional<ConnectionDraft> draft;
    std::optional<std::string> password;
    bool postgres() const { return name == "postgres"; }
    // The connection through `link`, of the owner's database and schema.
    Server through(DataCompareServers& test, const cv::testing::LatencyProxy& link) {
      draft->config.port = link.port();
      return Server{test.save(*draft, password), "", owner->database, owner->schema};
    }
  };
  // A table src of `rows` rows (id 1 to `rows`, v 'a') and an empty tgt
  // like it, in the scratch place of `engine`'s own server.
  void rows_to_copy(const FarEngine& engine, int rows) {
    run(engine.owner->session,
        fmt::format("create table {0}.src (id int primary key, v text); create table {0}.tgt (id int primary key, "
                    "v text); insert into {0}.src select n, 'a' from {1}",
                    scratch_,
                    engine.postgres() ? fmt::format("generate_series(1, {}) n", rows)
                                      : fmt::format("(select seq n from {}.seq_1_to_{}) s", scratch_, rows)));
  }
  // Tables src of `source_rows` rows (id n, v 'v' n) and tgt of its first
  // `target_rows`, every `every`th of them changed to 'x', in the scratch
  // place of `engine`'s own server.
  void changed_pair(const FarEngine& engine, int source_rows, int target_rows, int every) {
    const std::string rows = engine.postgres() ? "generate_series(1, {}) n"
                                               : fmt::format("(select seq n from {}.seq_1_to_{{}}) s", scratch_);
    run(engine.owner->session,
        fmt::format("create table {0}.src (id int primary key, v text);"
                    "create table {0}.tgt (id int primary key, v text);"
                    "insert into {0}.src select n, concat('v', n) from {1};"
                    "insert into {0}.tgt select n, case when n % {3} = 0 then 'x' else concat('v', n) end from {2}",
                    scratch_, fmt::format(fmt::runtime(rows), source_rows),
                    fmt::format(fmt::runtime(rows), target_rows), every));
  }
  std::vector<FarEngine> far_engines() {
    std::vector<FarEngine> out;
    out.push_back({"postgres", postgres(), testing::test_postgres_draft("Far"), std::nullopt});
    out.push_back({"mariadb", mariadb(), testing::test_mariadb_draft("Far"), env_text("CV_MARIADB_PASSWORD")});
    return out;
  }

  Server sqlite() {
    Server s{db.add_connection("SQLite", Environment::local, false), "", "main", std::nullopt};
    s.session = db.open(s.connection);
    return s;
  }

  std::string save(const ConnectionDraft& draft, const std::optional<std::string>& password) {
    return db.save_connection(draft, password);
  }

  // A connection to `owner`'s place as `user`: on MariaDB signing in with
  // `password`, on PostgreSQL trusted.
  Server signed_in_as(const Server& owner, bool maria, const std::string& user, const std::string& password) {
    std::optional<ConnectionDraft> draft =
        maria ? testing::test_mariadb_draft(user) : testing::test_postgres_draft(user);
    EXPECT_TRUE(draft);
    if (!draft) return Server{};
    draft->config.username = user;
    return Server{save(*draft, maria ? std::optional<std::string>(password) : std::nullopt), "", owner.database,
                  owner.schema};
  }

  // `database`: the one the editor has chosen, where the SQL runs.
  void run(const std::string& session, const std::string& sql, const std::optional<std::string>& database = {}) {
    std::string args = SqliteCommands::run_args(session, sql, R"({"acknowledged":true,"typed_name":"Prod"})");
    if (database) args.insert(args.size() - 1, R"(,"database":)" + SqliteCommands::quoted(*database));
    json::Value reply = db.ok("run_sql", args);
    for (const auto& outcome : reply.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null()) << sql << ": " << json::to_json(outcome);
    }
  }

  static std::string side(const Server& s, const std::string& table) {
    return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{},"table":"{}"}})",
                       s.connection, s.database,
                       s.schema ? SqliteCommands::quoted(*s.schema) : "null", table);
  }

  std::string qualified(const Server& s, const std::string& table) const {
    return (s.schema ? *s.schema : s.database == "main" ? std::string() : s.database) +
           (s.database == "main" && !s.schema ? "" : ".") + table;
  }

  CommandOutcome compare(const Server& a, const std::string& ta, const Server& b,
                         const std::string& tb, const std::string& options = "{}",
                         const std::string& job = "job") {
    return db.commands.call("data_compare", fmt::format(R"({{"source":{},"target":{},"options":{},"jobId":"{}"}})",
                                                        side(a, ta), side(b, tb), options, job));
  }

  // A compare of src and tgt as the job "dead" over a link that goes dead,
  // `meanwhile` run as it goes: its error (none when it succeeded), held to
  // come within the time-out and a few seconds, and when it came.
  template <class Meanwhile>
  std::pair<std::optional<json::Value>, std::chrono::steady_clock::time_point> failed_dead_compare(
      const Server& source, const Server& target, std::uint32_t timeout_secs, Meanwhile meanwhile) {
    using namespace std::chrono_literals;
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> comparing =
        std::async(std::launch::async, [&] { return compare(source, "src", target, "tgt", "{}", "dead"); });
    meanwhile();
    const bool ended = comparing.wait_for(std::chrono::seconds(timeout_secs) + 6s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the compare waited past its time-out";
    if (!ended) db.commands.fixture.state->transfers().cancel("dead");
    const CommandOutcome outcome = comparing.get();
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_FALSE(outcome.ok) << outcome.json.substr(0, 300);
    EXPECT_LT(answered - started, std::chrono::seconds(timeout_secs) + 4s);
    if (outcome.ok) return {std::nullopt, answered};
    return {parse(outcome), answered};
  }

  // `call`, while another thread tries `kill_one` every 5 ms until it ends
  // a connection (it answers true) or the call returns; `killed` says whether it did.
  template <class Kill, class Call>
  static CommandOutcome while_killing(Kill kill_one, Call call, bool& killed) {
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    std::thread killer([&] {
      while (!done.load() && !ended.load()) {
        ended = kill_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    CommandOutcome outcome = call();
    done = true;
    killer.join();
    killed = ended.load();
    return outcome;
  }

  static json::Value parse(const CommandOutcome& outcome) {
    auto v = json::parse(outcome.json);
    EXPECT_TRUE(v) << outcome.json;
    return v ? std::move(*v) : json::Value();
  }

  static std::string counts(const json::Value& reply) {
    const json::Value* c = reply.find("diff")->find("counts");
    return fmt::format("{}/{}/{}/{}", c->find("identical")->as_int(), c->find("only_in_source")->as_int(),
                       c->find("only_in_target")->as_int(), c->find("different")->as_int());
  }

  CommandOutcome apply(const std::string& id, const std::string& kinds = "[true,true,true]",
                       const std::string& confirmation = R"({"acknowledged":true})") {
    return db.commands.call("data_compare_apply",
                            fmt::format(R"({{"compareId":"{}","kinds":{},"jobId":"apply","confirmation":{}}})",
                                        id, kinds, confirmation));
  }

  // A compare of src with tgt on `engine`'s own server, both sides through
  // `link`, with a connect time-out of 3 s and a statement time-out of 2 s:
  // its id, empty when it failed.
  std::string compared_through(FarEngine& engine, const cv::testing::LatencyProxy& link) {
    engine.draft->config.connect_timeout_secs = 3;
    // A MariaDB connection on the scratch database, where the test finds it.
    if (!engine.postgres()) engine.draft->config.database = scratch_;
    const Server far = engine.through(*this, link);
    EXPECT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
    const CommandOutcome compared = compare(far, "src", far, "tgt");
    EXPECT_TRUE(compared.ok) << compared.json;
    return compared.ok ? parse(compared).find("compare_id")->as_string() : std::string();
  }

  // The apply of `id` on a thread of its own, `meanwhile` run as it goes,
  // over `link`, which is reset if the apply waits past its bound: its
  // error, which must come as a time-out within the statement time-out
  // (2 s), its grace, the asks apart and a loaded machine's second.
  template <class Meanwhile>
  std::optional<json::Value> apply_timed_out(const std::string& id,
                                             std::unique_ptr<cv::testing::LatencyProxy>& link,
                                             Meanwhile meanwhile) {
    using namespace std::chrono_literals;
    std::future<CommandOutcome> applying =
        std::async(std::launch::async, [&] { return apply(id); });
    const auto started = std::chrono::steady_clock::now();
    meanwhile();
    const bool ended = applying.wait_for(25s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the apply waited past its bound";
    if (!ended) link.reset();  // frees the wait
    const CommandOutcome outcome = applying.get();
    EXPECT_FALSE(outcome.ok) << outcome.json;
    if (outcome.ok) return std::nullopt;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 14s);
    json::Value error = parse(outcome);
    EXPECT_EQ(error.find("kind")->as_string(), "timeout") << outcome.json;
    return error;
  }

  // The apply of `id`, stopped by another thread as soon as `ready` says so
  // and the job is there to stop.
  CommandOutcome apply_stopped(const std::string& id, const std::function<bool()>& ready) {
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
      while (!stop.load() && !(ready() && db.commands.fixture.state->transfers().cancel("apply"))) {
        std::this_thread::yield();
      }
    });
    CommandOutcome outcome = apply(id);
    stop = true;
    canceller.join();
    return outcome;
  }

  // Runs the compare's whole script on the target, as a user would.
  void run_script(const std::string& compare_id, const Server& target) {
    const CommandOutcome script = db.commands.call(
        "data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", compare_id));
    if (!script.ok) {
      ADD_FAILURE() << script.json.substr(0, 500);
      return;
    }
    // In the editor of the target's database, as the window opens it.
    run(target.session, json::parse(script.json)->as_string(), target.database);
  }

  // Syncs the target of compare `id` through its script or the apply, whose
  // reply must give `applied_counts` ("inserted":n,"updated":n,"deleted":n).
  void sync(const std::string& id, const Server& target, bool through_script, const std::string& applied_counts) {
    if (through_script) {
      run_script(id, target);
      return;
    }
    const CommandOutcome applied = apply(id);
    ASSERT_TRUE(applied.ok) << applied.json;
    EXPECT_TRUE(applied.json.starts_with(fmt::format(R"({{"status":"done","value":{{{},)", applied_counts)))
        << applied.json;
  }

  // Compares, applies every kind, and checks that a rerun is identical.
  void round_trip(const Server& source, const Server& target, const std::string& expected_counts,
                  std::uint64_t rows) {
    const CommandOutcome first = compare(source, "src", target, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const json::Value reply = parse(first);
    EXPECT_EQ(counts(reply), expected_counts) << first.json;
    const std::string id = reply.find("compare_id")->as_string();
    const CommandOutcome applied = apply(id);
    ASSERT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
    const CommandOutcome again = compare(source, "src", target, "tgt");
    ASSERT_TRUE(again.ok) << again.json;
    EXPECT_EQ(counts(parse(again)), fmt::format("{}/0/0/0", rows)) << again.json;
  }

  // InnoDB tables src and tgt (id, v) in the scratch database ({0} in
  // `fill`), filled by `fill`.
  void innodb_pair(const Server& my, const std::string& fill) {
    run(my.session, fmt::format("create table {0}.src (id int primary key, v text) engine=InnoDB;"
                                "create table {0}.tgt (id int primary key, v text) engine=InnoDB;{1}",
                                scratch_, fmt::format(fmt::runtime(fill), scratch_)));
  }
  // A table src of 100 rows and an empty tgt like it, in the scratch
  // schema of the test PostgreSQL.
  void small_postgres_pair(const Server& pg) {
    run(pg.session, fmt::format("create table {0}.src (id int primary key, v text);"
                                "create table {0}.tgt (id int primary key, v text);"
                                "insert into {0}.src select n, 'a' from generate_series(1, 100) n",
                                scratch_));
  }
  // The draft of a connection to the test MariaDB that a test points
  // through a link, its connect time-out 4 s; the statement time-out set to
  // `timeout_secs`.
  std::optional<ConnectionDraft> slow_link_draft(std::uint32_t timeout_secs, bool postgres = false) {
    std::optional<ConnectionDraft> draft =
        postgres ? testing::test_postgres_draft("Far") : testing::test_mariadb_draft("Far");
    if (draft) draft->config.connect_timeout_secs = 4;
    EXPECT_TRUE(
        db.commands.call("save_settings", fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", timeout_secs)).ok);
    return draft;
  }
  // The test MariaDB through `link`, on the scratch database.
  template <class Link>
  Server mariadb_through(const Link& link, ConnectionDraft draft) {
    draft.config.port = link.port();
    return Server{save(draft, env_text("CV_MARIADB_PASSWORD")), "", scratch_, std::nullopt};
  }
  // The test server and a second connection to it through a link the test
  // slows; none without a MariaDB server.
  struct FarMariaDb {
    FarMariaDb(DataCompareServers& test, Server mine, const ConnectionDraft& draft)
        : my(std::move(mine)),
          link(draft.config.host, draft.config.port, std::chrono::milliseconds(0)),
          far(test.mariadb_through(link, draft)) {}
    std::optional<Server> my;
    cv::testing::LatencyProxy link;
    Server far;
  };
  std::optional<FarMariaDb> far_mariadb(std::uint32_t connect_timeout_secs = 0) {
    std::optional<Server> my = mariadb();
    std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("Far");
    if (!my || !draft) return std::nullopt;
    if (connect_timeout_secs > 0) draft->config.connect_timeout_secs = connect_timeout_secs;
    return std::optional<FarMariaDb>(std::in_place, *this, std::move(*my), *draft);
  }

  // An InnoDB source of 2000 rows 'x' and a MyISAM target holding 1000 of
  // them as 'y' in the scratch database; `more` runs after.
  void myisam_target(const Server& my, const std::string& more = "") {
    run(my.session, fmt::format("drop table if exists {0}.src, {0}.tgt;"
                                "create table {0}.src (id int primary key, v text) engine=InnoDB;"
                                "create table {0}.tgt (id int primary key, v text) engine=MyISAM;"
                                "insert into {0}.src select seq, 'x' from {0}.seq_1_to_2000;"
                                "insert into {0}.tgt select seq, 'y' from {0}.seq_1_to_1000{1}",
                                scratch_, more));
  }
  // The changes that target holds: updated rows and inserted ones.
  std::uint64_t myisam_changes(const Server& my) {
    return std::stoull(db.scalar(my.session, fmt::format("select (select count(*) from {0}.tgt where id <= 1000 and "
                                                         "v = 'x') + (select count(*) from {0}.tgt) - 1000",
                                                         scratch_)));
  }
  // The changes a stopped apply into that target says stay, and those of
  // the statement it says was in flight; none when it says neither.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> told_stays(const std::string& message) {
    static const std::regex told(
        R"(tgt is a MyISAM table, which cannot roll back: the changes made before this stay in it \((\d+) inserted, (\d+) updated, 0 deleted\)(, and the (insert|update) of (\d+) rows? in flight when it was stopped may have been saved too)?\. Compare again to see what is left to change\.)");
    std::smatch said;
    if (!std::regex_search(message, said, told)) return std::nullopt;
    return std::pair{std::stoull(said[1]) + std::stoull(said[2]), said[5].matched ? std::stoull(said[5]) : 0};
  }

  SqliteCommands db;
  std::string scratch_;
  std::vector<std::pair<std::string, std::string>> cleanup_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(DataCompareServers, PostgresToPostgresScriptsSavesAndApplies) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::string s = scratch_;
  run(pg->session, fmt::format(
      "create table {0}.src (id int, code text, name text, price numeric(10,2), at timestamptz, "
      "flag bool, doc jsonb, primary key (id, code));"
      "create table {0}.tgt (id bigint, code varchar(10), name text, price numeric(10,2), at timestamptz, "
      "flag bool, doc jsonb, primary key (id, code));"
      "insert into {0}.src values (1,'a','same',1.50,'2024-03-01 10:00+02',true,'{{\"a\":1,\"b\":2}}'),"
      "(2,'a','new name',2,'2024-03-01 10:00+00',false,null),(3,'b','it''s only src',null,null,null,'[1]'),"
      "(5,'a','O''Brien',5,null,true,null);"
      "insert into {0}.tgt values (1,'a','same',1.5,'2024-03-01 08:00+00',true,'{{\"b\":2,\"a\":1}}'),"
      "(2,'a','old name',2.00,'2024-03-01 10:00+00',false,null),(4,'c','only tgt',4,null,null,null),"
      "(5,'a','O''Brien',5,null,false,null);",
      s));
  const CommandOutcome plan = db.commands.call(
      "data_compare_plan", fmt::format(R"({{"source":{},"target":{}}})", side(*pg, "src"), side(*pg, "tgt")));
  ASSERT_TRUE(plan.ok) << plan.json;
  EXPECT_TRUE(plan.json.find(R"("key_source":"primary")") != std::string::npos) << plan.json;

  const CommandOutcome first = compare(*pg, "src", *pg, "tgt");
  ASSERT_TRUE(first.ok) << first.json;
  const json::Value reply = parse(first);
  EXPECT_EQ(counts(reply), "1/1/1/2");
  EXPECT_EQ(reply.find("diff")->find("keys")->as_int(), 2);
  const std::string id = reply.find("compare_id")->as_string();
  const auto& examples = reply.find("diff")->find("examples")->as_array();
  ASSERT_EQ(examples.size(), 4u);
  EXPECT_EQ(examples[0].find("kind")->as_string(), "different");
  EXPECT_EQ(json::to_json(*examples[0].find("changed")), "[2]");
  EXPECT_EQ(examples[1].find("kind")->as_string(), "only_in_source");
  EXPECT_EQ(examples[2].find("kind")->as_string(), "only_in_target");
  EXPECT_EQ(json::to_json(*examples[3].find("changed")), "[5]");
  EXPECT_FALSE(db.commands.fixture.state->transfers().is_registered("job"));

  const CommandOutcome script =
      db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
  ASSERT_TRUE(script.ok) << script.json;
  const std::string text = json::parse(script.json)->as_string();
  // Both sides name their database: a schema-qualified name alone does not.
  EXPECT_TRUE(text.starts_with(fmt::format("-- Makes {0}.tgt in {1} on PG match {0}.src in {1} on PG.\n"
                                           "-- 1 to insert, 2 to update, 1 to delete. Review before running.\n",
                                           s, pg->database)))
      << text;
  const std::size_t del = text.find("DELETE FROM");
  const std::size_t upd = text.find("UPDATE");
  const std::size_t ins = text.find("INSERT INTO");
  EXPECT_TRUE(del < upd && upd < ins) << text;
  EXPECT_NE(text.find("'it''s only src'"), std::string::npos) << text;
  // Nothing selected: only the two comment lines.
  const CommandOutcome none =
      db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[false,false,false]}})", id));
  EXPECT_EQ(json::parse(none.json)->as_string(), text.substr(0, text.find("BEGIN;\n")));
  // The statements run in one transaction, as the apply's do.
  EXPECT_TRUE(text.ends_with(";\nCOMMIT;\n")) << text;

  // Saving replaces an older file whole once the user agreed; the reply
  // counts statements only.
  const std::filesystem::path file = db.commands.fixture.folder.path() / "sync.sql";
  fs_testing::put(file.string(), "old content");
  const CommandOutcome saved = db.commands.call(
      "data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{},"replace":true}})", id,
                                       SqliteCommands::quoted(file.string())));
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "4");
  EXPECT_EQ(fs_testing::slurp(file.string()), text);

  // The apply asks first on production-like settings only; here it runs.
  const CommandOutcome applied = apply(id);
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_TRUE(applied.json.starts_with(R"({"status":"done","value":{"inserted":1,"updated":2,"deleted":1,)"))
      << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select name from {}.tgt where id = 2", s)), "new name");
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select count(*) from {}.tgt where id = 4", s)), "0");

  const CommandOutcome again = compare(*pg, "src", *pg, "tgt");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(counts(parse(again)), "4/0/0/0");

  // Applying the same compare again fails on its first statement and keeps nothing.
  run(pg->session, fmt::format("update {}.tgt set name = 'kept' where id = 5", s));
  const CommandOutcome replay = apply(id);
  EXPECT_FALSE(replay.ok) << replay.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select name from {}.tgt where id = 5", s)), "kept");

  // Discarding lets go of the journal.
  const std::size_t before = journals().size();
  EXPECT_EQ(db.commands.call("data_compare_discard", fmt::format(R"({{"compareId":"{}"}})", id)).json, "null");
  EXPECT_EQ(journals().size(), before - 1);
}

TEST_F(DataCompareServers, PostgresToMariadbAndMariadbToSqliteOverTypeClasses) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const Server lite = sqlite();
  run(pg->session, fmt::format(
      "create table {0}.src (id int primary key, name text, price numeric(10,2), at timestamptz, "
      "flag bool, doc jsonb);"
      "insert into {0}.src values (1,'Same','1.50','2024-03-01 10:00+02',true,'{{\"a\":1,\"b\":[1,2]}}'),"
      "(2,'changed',2.5,'2024-03-01 10:00+00',false,null),(3,'only src',null,null,null,'{{}}'),"
      "(10,'ten',10,null,true,null)",
      scratch_));
  run(my->session, fmt::format(
      "create table {0}.tgt (id int primary key, name varchar(20), price decimal(10,2), at datetime(6), "
      "flag tinyint(1), doc json);"
      "insert into {0}.tgt values (1,'Same',1.5,'2024-03-01 08:00:00',1,'{{\"b\":[1,2],\"a\":1}}'),"
      "(2,'was',2.50,'2024-03-01 10:00:00',0,null),(4,'only tgt',4,null,null,null),"
      "(10,'ten',10.00,null,1,null)",
      scratch_));
  // MariaDB's JSON keeps the text it was given: keys in another order
  // are a difference there, as its client shows them.
  round_trip(*pg, *my, "1/1/1/2", 4);
  EXPECT_EQ(db.scalar(my->session, fmt::format("select name from {}.tgt where id = 2", scratch_)), "changed");

  // MariaDB to SQLite: bool as tinyint(1) against integer, case and NULLs.
  run(my->session, fmt::format("create table {0}.src (id int primary key, name varchar(20), n int)"
                               "; insert into {0}.src values (1,'A',1),(2,'b',null),(3,'c',3)",
                               scratch_));
  run(lite.session, "create table tgt (id integer primary key, name text, n integer);"
                    "insert into tgt values (1,'a',1),(2,'b',0),(4,'d',4)");
  const CommandOutcome exact = compare(*my, "src", lite, "tgt");
  ASSERT_TRUE(exact.ok) << exact.json;
  EXPECT_EQ(counts(parse(exact)), "0/1/1/2");
  const CommandOutcome folded = compare(*my, "src", lite, "tgt", R"({"ignore_case":true})");
  ASSERT_TRUE(folded.ok) << folded.json;
  EXPECT_EQ(counts(parse(folded)), "1/1/1/1");
  round_trip(*my, lite, "0/1/1/2", 3);
}

// Two source keys that the target's collation holds as one cannot both
// be synced there: the compare says so, naming the key, and syncs nothing.
TEST_F(DataCompareServers, SourceKeysTheTargetHoldsAsOneAreNamed) {
  const std::optional<Server> my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("no mariadb test server");
  run(my->session, fmt::format(
      "create table {0}.src (k varchar(10) collate utf8mb4_bin primary key, v int);"
      "create table {0}.tgt (k varchar(10) collate utf8mb4_general_ci primary key, v int);"
      "insert into {0}.src values ('a', 1), ('A', 2); insert into {0}.tgt values ('a', 1)",
      my->database));
  const CommandOutcome outcome = compare(*my, "src", *my, "tgt");
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("The source has two rows whose keys the target holds as one (key "),
            std::string::npos)
      << outcome.json;
}

// A side's user that may SELECT only some columns of its table, or none of
// it, is refused by the privilege and the columns it lacks: never compared
// over the columns it is shown (the MySQL family lists no others), which
// would write NULL over the target's values, nor told that a table it may
// not read does not exist. With SELECT on the whole table the same user
// compares, and the apply copies every column.
TEST_F(DataCompareServers, AUserWhoMayNotReadTheWholeTableIsRefusedByThePrivilege) {
  struct Case {
    std::string name;
    bool source;         // whose user is limited
    std::string grants;  // {0} the limited side's table, {1} the user
    std::vector<std::string> said;  // empty: the compare runs
  };
  const std::vector<Case> cases = {
      {"source_reads_some_columns", true, "grant select (id) on {0} to {1}",
       {"The source's user lacks the SELECT privilege on the columns v of ", "ds"}},
      {"target_reads_some_columns", false, "grant select (id) on {0} to {1}",
       {"The target's user lacks the SELECT privilege on the columns v of ", "dt"}},
      {"target_reads_nothing", false, "", {"The target's user lacks the SELECT privilege on ", "dt"}},
      {"target_reads_the_table", false, "grant select, insert, update, delete on {0} to {1}", {}},
  };
  const std::string user = fmt::format("cv_dc_{}_lim", ::getpid());
  for (const bool maria : {true, false}) {
    SCOPED_TRACE(maria ? "MariaDB" : "PostgreSQL");
    const std::optional<Server> owner = maria ? mariadb() : postgres();
    if (!owner && maria) CV_SKIP_OR_FAIL("no mariadb test server");
    if (!owner) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
    const std::string place = owner->schema ? *owner->schema : owner->database;
    const Server limited = signed_in_as(*owner, maria, user, "cv-dc-lim");
    const std::string drop = maria ? fmt::format("drop user if exists '{}'@'%'", user)
                                   : fmt::format("drop role if exists {}", user);
    run(owner->session, drop);
    cleanup_.push_back({drop, owner->session});
    if (!maria) run(owner->session, fmt::format("create role {0} login; grant usage on schema {1} to {0}", user, place));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string table = fmt::format("{}.{}", place, c.source ? "ds" : "dt");
      const std::string grantee = maria ? fmt::format("'{}'@'%'", user) : user;
      // A MariaDB table's grants outlive it: the user is made again.
      std::string grants = maria ? fmt::format("{}; create user {} identified by 'cv-dc-lim'", drop, grantee) : "";
      if (!c.grants.empty()) grants += (grants.empty() ? "" : "; ") + fmt::format(fmt::runtime(c.grants), table, grantee);
      run(owner->session, fmt::format("drop table if exists {0}.ds; drop table if exists {0}.dt;"
                                      "create table {0}.ds (id int primary key, v int);"
                                      "create table {0}.dt (id int primary key, v int);"
                                      "insert into {0}.ds values (1, 1), (2, 2); insert into {0}.dt values (1, 1){1}",
                                      place, grants.empty() ? "" : "; " + grants));
      const CommandOutcome outcome =
          c.source ? compare(limited, "ds", *owner, "dt") : compare(*owner, "ds", limited, "dt");
      if (!c.said.empty()) {
        EXPECT_FALSE(outcome.ok) << outcome.json;
        for (const std::string& words : c.said) EXPECT_NE(outcome.json.find(words), std::string::npos) << outcome.json;
        continue;
      }
      ASSERT_TRUE(outcome.ok) << outcome.json;
      EXPECT_EQ(counts(parse(outcome)), "1/1/0/0") << outcome.json;
      const CommandOutcome applied = apply(parse(outcome).find("compare_id")->as_string());
      ASSERT_TRUE(applied.ok) << applied.json;
      const CommandOutcome again = compare(*owner, "ds", *owner, "dt");
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_EQ(counts(parse(again)), "2/0/0/0") << again.json;
    }
  }
}

// A side whose user is held to row-level security on the table sees only
// the rows its policies show: the compare says so, naming the table; the
// owner, whom the policies do not hold, is told nothing.
TEST_F(DataCompareServers, RowLevelSecurityHidingRowsIsNamed) {
  auto owner = postgres();
  if (!owner) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::string place = *owner->schema;
  const std::string user = fmt::format("cv_dc_{}_rls", ::getpid());
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("limited");
  ASSERT_TRUE(draft);
  draft->config.username = user;
  const Server limited{save(*draft, std::nullopt), "", owner->database, owner->schema};
  const std::string drop = fmt::format("drop owned by {0}; drop role {0}", user);
  run(owner->session, fmt::format("drop role if exists {0}; create role {0} login; grant usage on schema {1} to {0}",
                                  user, place));
  cleanup_.push_back({drop, owner->session});
  run(owner->session, fmt::format("create table {0}.ds (id int primary key, v text); create table {0}.dt (id int "
                                  "primary key, v text); insert into {0}.ds values (1, 'a'), (2, 'b'), (3, 'c');"
                                  "insert into {0}.dt values (1, 'a'), (2, 'old'), (3, 'c'), (4, 'd');"
                                  "grant select on {0}.ds to {1}; grant all on {0}.dt to {1};"
                                  "alter table {0}.dt enable row level security;"
                                  "create policy hide on {0}.dt using (id <> 2 and id <> 4)",
                                  place, user));
  struct Case {
    std::string name;
    const Server* source;
    const Server* target;
    std::string said;  // empty: no warning
  };
  const Case cases[] = {
      {"the target's user under the policy", &*owner, &limited,
       fmt::format("The target's user is held to row-level security on {}.dt", place)},
      {"the owner", &*owner, &*owner, ""},
      {"the source's user under the policy", &limited, &*owner,
       fmt::format("The source's user is held to row-level security on {}.dt", place)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool dt_source = c.source == &limited;
    const CommandOutcome outcome =
        dt_source ? compare(*c.source, "dt", *c.target, "ds") : compare(*c.source, "ds", *c.target, "dt");
    ASSERT_TRUE(outcome.ok) << outcome.json;
    const std::string warnings = json::to_json(*parse(outcome).find("diff")->find("warnings"));
    if (c.said.empty()) {
      EXPECT_EQ(warnings, "[]");
    } else {
      EXPECT_NE(warnings.find(c.said), std::string::npos) << warnings;
    }
  }
}

// Binary values are compared by their bytes and written whole, through
// the saved script (the dialect's binary literal) and through the apply
// (bound parameters): bytes 00 and FF survive, and so does a value longer
// than a grid cell keeps.
// Keys the engine holds equal though their bytes differ (case under a
// case-insensitive collation, trailing spaces under PAD SPACE, a
// PostgreSQL collation that is not deterministic) pair as the engine pairs
// them: the apply updates those rows (their key's spelling too) and never
// deletes and inserts them again, which would take another table's rows
// that refer to them with it (ON DELETE CASCADE).
TEST_F(DataCompareServers, KeysPairAsTheEngineComparesThem) {
  struct Case {
    std::string engine;
    std::string setup;  // {0} the scratch schema or database
    std::string counts;
    std::string rows;   // the target's after the apply, as `read` gives them
    std::string read;
    std::string children;
    std::string kept;  // the rows `children` counts, all of them kept
  };
  const std::vector<Case> cases = {
      {"mariadb",
       "create table {0}.src (k varchar(10) collate utf8mb4_general_ci primary key, v int);"
       "create table {0}.tgt (k varchar(10) collate utf8mb4_general_ci primary key, v int);"
       "insert into {0}.src values ('a', 1), ('B', 2), ('x', 4), ('n', 5);"
       "insert into {0}.tgt values ('A', 1), ('b', 9), ('x ', 4), ('m', 6);"
       "create table {0}.child (id int primary key, k varchar(10) collate utf8mb4_general_ci, foreign key (k) "
       "references {0}.tgt (k) on delete cascade on update cascade);"
       "insert into {0}.child values (1, 'A'), (2, 'b'), (3, 'x');",
       "0/1/1/3", "B|2,a|1,n|5,x|4",
       "select group_concat(concat(k, '|', v) order by binary k separator ',') from {0}.tgt",
       "select count(*) from {0}.child", "3"},
      {"mariadb",
       "create table {0}.src (k varchar(10) collate utf8mb4_unicode_ci primary key, v int);"
       "create table {0}.tgt (k varchar(10) collate utf8mb4_unicode_ci primary key, v int);"
       "insert into {0}.src values ('ss', 1), ('Q', 2);"
       "insert into {0}.tgt values ('ß', 1), ('q', 2);"
       "create table {0}.child (id int primary key, k varchar(10) collate utf8mb4_unicode_ci, foreign key (k) "
       "references {0}.tgt (k) on delete cascade on update cascade);"
       "insert into {0}.child values (1, 'ß'), (2, 'q');",
       "0/0/0/2", "Q|2,ss|1",
       "select group_concat(concat(k, '|', v) order by binary k separator ',') from {0}.tgt",
       "select count(*) from {0}.child", "2"},
      // The sides compare otherwise: the rows pair as the target, which the
      // sync writes, compares them.
      {"mariadb",
       "create table {0}.src (k varchar(10) collate utf8mb4_bin primary key, v int);"
       "create table {0}.tgt (k varchar(10) collate utf8mb4_general_ci primary key, v int);"
       "insert into {0}.src values ('a', 1), ('B', 2), ('n', 5);"
       "insert into {0}.tgt values ('A', 1), ('b', 9), ('m', 6);"
       "create table {0}.child (id int primary key, k varchar(10) collate utf8mb4_general_ci, foreign key (k) "
       "references {0}.tgt (k) on delete cascade on update cascade);"
       "insert into {0}.child values (1, 'A'), (2, 'b');",
       "0/1/1/2", "B|2,a|1,n|5",
       "select group_concat(concat(k, '|', v) order by binary k separator ',') from {0}.tgt",
       "select count(*) from {0}.child", "2"},
      {"mariadb",
       "create table {0}.src (k varchar(10) collate utf8mb4_general_ci primary key, v int);"
       "create table {0}.tgt (k varchar(10) collate utf8mb4_bin primary key, v int);"
       "insert into {0}.src values ('a', 1), ('B', 2);"
       "insert into {0}.tgt values ('A', 1), ('B', 2);"
       "create table {0}.child (id int primary key, k varchar(10) collate utf8mb4_bin, foreign key (k) "
       "references {0}.tgt (k) on delete cascade on update cascade);"
       "insert into {0}.child values (1, 'B');",
       "1/1/1/0", "B|2,a|1",
       "select group_concat(concat(k, '|', v) order by binary k separator ',') from {0}.tgt",
       "select count(*) from {0}.child", "1"},
      {"postgres",
       "create collation {0}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "create table {0}.src (k text collate {0}.ci primary key, v int);"
       "create table {0}.tgt (k text collate {0}.ci primary key, v int);"
       "insert into {0}.src values ('a', 1), ('B', 2), ('n', 5);"
       "insert into {0}.tgt values ('A', 1), ('b', 9), ('m', 6);"
       "create table {0}.child (id int primary key, k text collate {0}.ci references {0}.tgt (k) on delete cascade);"
       "insert into {0}.child values (1, 'A'), (2, 'b');",
       "0/1/1/2", "B|2,a|1,n|5",
       "select string_agg(k || '|' || v, ',' order by k collate \"C\") from {0}.tgt",
       "select count(*) from {0}.child", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + ": " + c.setup.substr(0, 80));
    const std::optional<Server> server = c.engine == "postgres" ? postgres() : mariadb();
    if (!server) CV_SKIP_OR_FAIL("no " + c.engine + " test server");
    const std::string where = server->schema.value_or(server->database);
    // A MariaDB side named with a blank schema is the database itself.
    std::vector<Server> spellings{*server};
    if (c.engine == "mariadb") {
      spellings.push_back(*server);
      spellings.back().schema = "";
    }
    for (const Server& side : spellings) {
      SCOPED_TRACE(side.schema ? "schema \"" + *side.schema + "\"" : "no schema");
      if (c.engine == "postgres") {
        run(server->session, fmt::format("drop table if exists {0}.child, {0}.src, {0}.tgt; drop collation if "
                                         "exists {0}.ci", where));
      } else {
        run(server->session, fmt::format("drop table if exists {0}.child, {0}.src, {0}.tgt", where));
      }
      run(server->session, fmt::format(fmt::runtime(c.setup), where));
      round_trip(side, side, c.counts, std::count(c.rows.begin(), c.rows.end(), ',') + 1);
      EXPECT_EQ(db.scalar(server->session, fmt::format(fmt::runtime(c.read), where)), c.rows);
      EXPECT_EQ(db.scalar(server->session, fmt::format(fmt::runtime(c.children), where)), c.kept);
    }
  }
}

// PostgreSQL holds intervals of one span equal (a month 30 days, a day 24
// hours): as values they are no difference, as keys they pair, and the
// apply leaves them as the target spells them.
TEST_F(DataCompareServers, PostgresIntervalsOfOneSpanAreOneValue) {
  const std::optional<Server> pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("no postgres test server");
  const std::string where = pg->schema.value_or(pg->database);
  struct Case {
    std::string setup;  // {0} the scratch schema
    std::string counts;
    std::string rows;  // the target's after the apply
  };
  const Case cases[] = {
      {"create table {0}.src (k int primary key, i interval); create table {0}.tgt (k int primary "
       "key, i interval);"
       "insert into {0}.src values (1, '1 day'), (2, '1 mon'), (3, '1 day'), (4, '-1 days "
       "+02:00:00'), (5, null);"
       "insert into {0}.tgt values (1, '24 hours'), (2, '30 days'), (3, '25 hours'), (4, "
       "'-22:00:00'), (5, null);",
       "4/0/0/1", "1|24:00:00,2|30 days,3|1 day,4|-22:00:00,5|"},
      {"create table {0}.src (k interval primary key, v int); create table {0}.tgt (k interval "
       "primary key, v int);"
       "insert into {0}.src values ('1 day', 1), ('1 year', 2), ('2 days', 3);"
       "insert into {0}.tgt values ('24:00:00', 1), ('360 days', 5), ('3 days', 3);",
       "1/1/1/1", "2 days|3,24:00:00|1,360 days|2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    run(pg->session, fmt::format("drop table if exists {0}.src, {0}.tgt", where));
    run(pg->session, fmt::format(fmt::runtime(c.setup), where));
    round_trip(*pg, *pg, c.counts, std::count(c.rows.begin(), c.rows.end(), ',') + 1);
    EXPECT_EQ(db.scalar(pg->session,
                        fmt::format(
                            "select string_agg(k || '|' || coalesce(i::text, ''), ',' order by k) "
                            "from (select k::text as k, {1} as i from {0}.tgt) t",
                            where, c.counts == "4/0/0/1" ? "i" : "v::text")),
              c.rows);
  }
}

TEST_F(DataCompareServers, BinaryColumnsAreComparedAndWrittenByteForByte) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  // Hex texts: the same long head with another last byte, the edge bytes,
  // and a value past the cell limit.
  const std::string head(200, 'a');
  const std::string big = [] {
    std::string out;
    for (int i = 0; i < 150000; ++i) out += "00ff";
    return out + "7f";
  }();
  const auto rows = [&](bool source) {
    return std::vector<std::pair<int, std::string>>{
        {1, "00ff"}, {2, head + (source ? "01" : "02")}, {3, source ? "ff00ff" : "ff00"}, {4, big},
        {source ? 5 : 6, source ? "00" + big : "ff"}};
  };
  const auto fill = [&](const Server& s, const std::string& table, bool source) {
    const bool postgres_side = s.schema.has_value();
    std::string sql = fmt::format("drop table if exists {0}; create table {0} (id int primary key, b {1})",
                                  qualified(s, table), postgres_side ? "bytea" : "longblob");
    for (const auto& [id, hex] : rows(source)) {
      sql += fmt::format("; insert into {} values ({}, {})", qualified(s, table), id,
                         postgres_side ? fmt::format("decode('{}', 'hex')", hex) : fmt::format("X'{}'", hex));
    }
    run(s.session, sql);
  };
  const auto digests = [&](const Server& s, const std::string& table) {
    return db.scalar(s.session, fmt::format("select {} from {}",
                                            s.schema ? "string_agg(id || ':' || md5(b), ',' order by id)"
                                                     : "group_concat(id, ':', md5(b) order by id)",
                                            qualified(s, table)));
  };
  struct Case {
    const char* name;
    const Server* source;
    const Server* target;
  };
  const Case cases[] = {{"PostgreSQL to PostgreSQL", &*pg, &*pg},
                        {"MariaDB to MariaDB", &*my, &*my},
                        {"PostgreSQL to MariaDB", &*pg, &*my},
                        {"MariaDB to PostgreSQL", &*my, &*pg}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool through_script : {true, false}) {
      SCOPED_TRACE(through_script ? "script" : "apply");
      fill(*c.source, "src", true);
      fill(*c.target, "tgt", false);
      const CommandOutcome first = compare(*c.source, "src", *c.target, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      EXPECT_EQ(counts(parse(first)), "2/1/1/2");
      const std::string id = parse(first).find("compare_id")->as_string();
      sync(id, *c.target, through_script, R"("inserted":1,"updated":2,"deleted":1)");
      const CommandOutcome again = compare(*c.source, "src", *c.target, "tgt");
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_EQ(counts(parse(again)), "5/0/0/0");
      EXPECT_EQ(digests(*c.target, "tgt"), digests(*c.source, "src"));
    }
  }
}

// Dates before 1 AD and past 9999 reach the grid in astronomical years
// (-4712, +12345), which PostgreSQL does not read back: the script and the
// apply hand them over in its own form, so the target gets the same dates.
TEST_F(DataCompareServers, PostgresDatesBeforeOneAdAndPastTenThousandAreWrittenBack) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const auto fill = [&](const std::string& table, bool source) {
    std::string sql = fmt::format(
        "drop table if exists {0}; create table {0} (id int primary key, d date, t timestamptz, p timestamp)",
        qualified(*pg, table));
    if (source) {
      sql += fmt::format(
          "; insert into {} values (1, '4713-01-01 BC', '0044-03-15 10:00:00+00 BC', '0001-01-01 00:00:00 BC'),"
          " (2, '12345-06-07', '12345-06-07 01:02:03.456789+00', '20000-01-01 12:00:00'),"
          " (3, '0001-01-01', '0001-01-01 00:00:00+00', '0001-01-01 00:00:00')",
          qualified(*pg, table));
    }
    run(pg->session, sql);
  };
  const auto texts = [&](const std::string& table) {
    return db.scalar(pg->session, fmt::format("select string_agg(id || ' ' || d || ' ' || (t at time zone 'UTC') || "
                                              "' ' || p, ', ' order by id) from {}",
                                              qualified(*pg, table)));
  };
  for (const bool through_script : {true, false}) {
    SCOPED_TRACE(through_script ? "script" : "apply");
    fill("src", true);
    fill("tgt", false);
    const CommandOutcome first = compare(*pg, "src", *pg, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(counts(parse(first)), "0/3/0/0");
    const std::string id = parse(first).find("compare_id")->as_string();
    if (through_script) {
      run_script(id, *pg);
    } else {
      const CommandOutcome applied = apply(id);
      ASSERT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
    }
    const CommandOutcome again = compare(*pg, "src", *pg, "tgt");
    ASSERT_TRUE(again.ok) << again.json;
    EXPECT_EQ(counts(parse(again)), "3/0/0/0");
    EXPECT_EQ(texts("tgt"), texts("src"));
  }
}

// The compare's words and the apply's refusals quote the values of the
// keys they are about: a value of a column named as a credential's is
// masked there, whatever it looks like, and the others are kept.
TEST_F(DataCompareServers, ValuesOfCredentialColumnsAreMaskedInTheWords) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    bool postgres;
    std::string tables;  // {0}: the place of src and tgt
    std::string options;
    std::string said;  // where the apply with `kinds` is refused; else the compare is
    std::vector<std::string> secrets;
    std::string kinds = "";
  };
  const std::vector<Case> cases = {
      {"postgres the source's duplicate key",
       true,
       "create table {0}.src (password text, note text); create table {0}.tgt (password text "
       "primary key, note "
       "text); insert into {0}.src values ('Dp1Dup', 'a'), ('Dp1Dup', 'b')",
       R"({"key_columns":["password"]})",
       "The source has more than one row with key ('***').",
       {"Dp1Dup"}},
      {"postgres the target's duplicate key",
       true,
       "create table {0}.src (token text primary key, note text); create table {0}.tgt (token "
       "text, note text); "
       "insert into {0}.src values ('Dp4x', 'a'); insert into {0}.tgt values ('Dp4x', 'a'), "
       "('Dp4x', 'b')",
       R"({"key_columns":["token"]})",
       "The target has more than one row with key ('***').",
       {"Dp4x"}},
      {"mariadb source keys the target's collation holds as one",
       false,
       "create table {0}.src (password varchar(20) collate utf8mb4_bin primary key, note text); "
       "create table "
       "{0}.tgt (password varchar(20) collate utf8mb4_general_ci primary key, note text); insert "
       "into {0}.src "
       "values ('Dk1Dup', 'a'), ('dk1dup', 'b')",
       "{}",
       "The source has two rows whose keys the target holds as one (key ('***'), by the target's "
       "collation)",
       {"Dk1Dup", "dk1dup"}},
      {"mariadb a key of three columns, one a credential",
       false,
       "create table {0}.src (id int, login varchar(20), secret varchar(20)); create table {0}.tgt "
       "(id int, login "
       "varchar(20), secret varchar(20)); insert into {0}.src values (1, 'zed', 'Dk3Sec'), (1, "
       "'zed', 'Dk3Sec')",
       R"({"key_columns":["id","login","secret"]})",
       "key ('1', 'zed', '***')",
       {"Dk3Sec"}},
      {"mariadb a value a kept row of the target holds under a unique key",
       false,
       "create table {0}.src (id int primary key, password varchar(40)); create table {0}.tgt (id "
       "int primary key, "
       "password varchar(40), unique key k1 (password)); insert into {0}.src values (1, 'Ap1x'); "
       "insert into "
       "{0}.tgt values (3, 'Ap1x')",
       "{}",
       "The source's row ('1') writes ('***') into the target's unique key k1 (password), which "
       "the target's "
       "row ('3') holds",
       {"Ap1x"},
       "[true,true,false]"},
      // The rows named by a key of a credential's column.
      {"mariadb a kept row's value under a unique key, the rows keyed by a credential",
       false,
       "create table {0}.src (id int, password varchar(40) primary key, note varchar(40)); create "
       "table {0}.tgt (id int, password varchar(40) primary key, note varchar(40), unique key k2 "
       "(note)); insert into {0}.src values (1, 'Kp1Src', 'n1'); insert into {0}.tgt values (3, "
       "'Kp2Tgt', 'n1')",
       "{}",
       "The source's row ('***') writes ('n1') into the target's unique key k2 (note), which the "
       "target's row ('***') holds",
       {"Kp1Src", "Kp2Tgt"},
       "[true,true,false]"},
      {"postgres a kept row's value under a unique key, the rows keyed by a credential",
       true,
       "create table {0}.src (id int, token text primary key, note text); create table {0}.tgt (id "
       "int, token text primary key, note text unique); insert into {0}.src values (1, 'Kp3Src', "
       "'n2'); insert into {0}.tgt values (3, 'Kp4Tgt', 'n2')",
       "{}",
       "The source's row ('***') writes ('n2') into the target's unique key",
       {"Kp3Src", "Kp4Tgt"},
       "[true,true,false]"},
      {"mariadb a value too long for the target's column",
       false,
       "create table {0}.src (id int primary key, password varchar(40)); create table {0}.tgt (id "
       "int primary key, "
       "password varchar(4)); insert into {0}.src values (1, 'Ap3xLonger')",
       "{}",
       "cannot take the source's value '***' (10 characters)",
       {"Ap3xLonger"},
       "[true,true,true]"},
      {"postgres a value too long for the target's column",
       true,
       "create table {0}.src (id int primary key, password varchar(40), note varchar(40)); create "
       "table {0}.tgt (id "
       "int primary key, password varchar(4), note varchar(4)); insert into {0}.src values (1, "
       "'Ap4xLonger', 'ok')",
       "{}",
       "cannot take the source's value '***' (10 characters)",
       {"Ap4xLonger"},
       "[true,true,true]"},
      // An ordinary column's value is still quoted.
      {"postgres a value too long in an ordinary column",
       true,
       "create table {0}.src (id int primary key, note varchar(40)); create table {0}.tgt (id int "
       "primary key, note "
       "varchar(4)); insert into {0}.src values (1, 'Ap5xLonger')",
       "{}",
       "cannot take the source's value 'Ap5xLonger' (10 characters)",
       {},
       "[true,true,true]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = c.postgres ? *pg : *my;
    const std::string place = c.postgres ? scratch_ : my->database;
    run(server.session,
        fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", place));
    run(server.session, fmt::format(fmt::runtime(c.tables), place));
    const CommandOutcome compared = compare(server, "src", server, "tgt", c.options);
    std::string said = compared.json;
    if (!c.kinds.empty()) {
      ASSERT_TRUE(compared.ok) << compared.json;
      const CommandOutcome applied =
          apply(parse(compared).find("compare_id")->as_string(), c.kinds);
      EXPECT_FALSE(applied.ok) << applied.json;
      said = applied.json;
      const std::string warnings = json::to_json(*parse(compared).find("diff")->find("warnings"));
      EXPECT_NE(warnings.find(c.said), std::string::npos) << warnings;
      for (const std::string& secret : c.secrets)
        EXPECT_EQ(warnings.find(secret), std::string::npos) << warnings;
      EXPECT_EQ(
          db.scalar(server.session, fmt::format("select count(*) from {}.tgt where id = 1", place)),
          "0");
    } else {
      EXPECT_FALSE(compared.ok) << compared.json;
    }
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(said.find(secret), std::string::npos) << said;
  }
}

TEST_F(DataCompareServers, FaultsLeaveNothingBehind) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::string s = scratch_;
  run(pg->session, fmt::format(
      "create table {0}.src (id int primary key, v text); create table {0}.dup (id int, v text);"
      "create table {0}.big (id int primary key, v text);"
      "insert into {0}.src values (1,'a'),(2,'b'); insert into {0}.dup values (1,'a'),(1,'b');"
      "insert into {0}.big select g, md5(g::text) from generate_series(1, 100000) g",
      s));
  const std::size_t journals_before = journals().size();
  const auto nothing_left = [&](const char* what) {
    EXPECT_EQ(journals().size(), journals_before) << what;
    EXPECT_EQ(db.commands.app.compares->size(), 0u) << what;
    EXPECT_FALSE(db.commands.fixture.state->transfers().is_registered("job")) << what;
  };

  CommandOutcome dup = compare(*pg, "src", *pg, "dup", R"({"key_columns":["id"]})");
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.json.find("The target has more than one row with key ('1'). Choose key columns that "
                          "identify a row."),
            std::string::npos)
      << dup.json;
  nothing_left("duplicate keys");

  CommandOutcome keyless = compare(*pg, "dup", *pg, "src");
  EXPECT_NE(keyless.json.find("The source has no primary or unique key the target also has."),
            std::string::npos)
      << keyless.json;
  nothing_left("no key");

  CommandOutcome options = compare(*pg, "src", *pg, "src", R"({"max_examples":10001})");
  EXPECT_NE(options.json.find("Keep at most 10000 differing rows."), std::string::npos) << options.json;
  options = compare(*pg, "src", *pg, "src", R"({"float_tolerance":-0.000001})");
  EXPECT_NE(options.json.find("The tolerance must be zero or a positive number."), std::string::npos);
  nothing_left("options");

  // A refused port: the side's connect error, unchanged.
  ConnectionDraft refused;
  refused.name = "Nowhere";
  refused.config.engine = EngineKind::postgres;
  refused.config.host = "127.0.0.1";
  refused.config.port = 1;
  refused.config.database = "postgres";
  refused.config.username = "postgres";
  refused.config.ssl_mode = SslMode::disable;
  refused.config.connect_timeout_secs = 2;
  Server nowhere{save(refused, std::nullopt), "", "postgres", s};
  CommandOutcome down = compare(*pg, "src", nowhere, "src");
  EXPECT_FALSE(down.ok);
  EXPECT_NE(down.json.find("\"kind\":\"network\""), std::string::npos) << down.json;
  nothing_left("refused port");

  // Cancel while the big table is being read.
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load() && !db.commands.fixture.state->transfers().cancel("job")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const CommandOutcome cancelled = compare(*pg, "big", *pg, "src");
  done = true;
  canceller.join();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_NE(cancelled.json.find("The transfer was cancelled."), std::string::npos) << cancelled.json;
  nothing_left("cancel");

  // A damaged journal is refused by the script commands.
  const CommandOutcome good = compare(*pg, "src", *pg, "big");
  ASSERT_TRUE(good.ok) << good.json;
  const std::string id = parse(good).find("compare_id")->as_string();
  auto entry = db.commands.app.compares->get(id);
  ASSERT_TRUE(entry);
  const std::string journal = (*entry)->journal_path.string();
  EXPECT_EQ(fs_testing::mode_of(journal), 0600u);
  fs_testing::put(journal, "{\"op\":\"delete\",\"key\":[{\"kind\":\"number\",\"value\":\"3\"}]}\n{\"op\":", 0600);
  const CommandOutcome damaged =
      db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
  EXPECT_NE(damaged.json.find("unreadable compare journal"), std::string::npos) << damaged.json;
  // A failed save leaves the chosen file as it was.
  const std::filesystem::path file = db.commands.fixture.folder.path() / "keep.sql";
  fs_testing::put(file.string(), "keep me");
  const CommandOutcome save_failed = db.commands.call(
      "data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{}}})", id,
                                       SqliteCommands::quoted(file.string())));
  EXPECT_FALSE(save_failed.ok);
  EXPECT_EQ(fs_testing::slurp(file.string()), "keep me");
  for (const auto& name : fs_testing::names_in(db.commands.fixture.folder.path().string())) {
    EXPECT_FALSE(name.ends_with(".partial")) << name;
  }

  // An apply whose row vanished keeps nothing of its other statements.
  run(pg->session, fmt::format("create table {0}.t2 (id int primary key, v text);"
                               "insert into {0}.t2 values (1,'x'),(2,'y'),(9,'z')",
                               s));
  const CommandOutcome to_apply = compare(*pg, "src", *pg, "t2");
  ASSERT_TRUE(to_apply.ok) << to_apply.json;
  run(pg->session, fmt::format("delete from {}.t2 where id = 2", s));
  const CommandOutcome vanished = apply(parse(to_apply).find("compare_id")->as_string());
  EXPECT_FALSE(vanished.ok);
  EXPECT_NE(vanished.json.find("Expected to change"), std::string::npos) << vanished.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select count(*) from {}.t2 where id = 9", s)), "1");
  EXPECT_FALSE(db.commands.fixture.state->transfers().is_registered("apply"));
}

// The compare's look at a table another session holds locked waits on the
// server, as the rows would: the job's cancel ends it at once and the
// statement time-out the user set ends it a little after, and in both the
// server's statement is gone too (not left waiting on the lock once the
// program has given it up). `lock` holds `server`'s table held in the
// session `holder`, `release` lets it go; `blocked` counts the statements
// that wait on it; a time-out's message says `timed_out`.
void expect_a_held_table_ends_in_time(DataCompareServers& t, const DataCompareServers::Server& server,
                                      const std::string& holder, const std::string& lock,
                                      const std::string& release, const std::string& blocked,
                                      const char* timed_out) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::milliseconds within;
    const char* kind;
    // What the message says of it.
    const char* says;
  };
  const Case cases[] = {
      {"cancelled", true, 1500ms, "cancelled", "The transfer was cancelled."},
      {"timed out", false, 4500ms, "timeout", timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.run(holder, lock);
    struct Held {
      std::function<void()> release;
      ~Held() { release(); }
    } held{[&] { t.run(holder, release); }};
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> comparing =
        std::async(std::launch::async, [&] { return t.compare(server, "src", server, "held", "{}", "held"); });
    while (t.db.scalar(server.session, blocked) == "0" && std::chrono::steady_clock::now() - started < 10s) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(t.db.scalar(server.session, blocked), "0")
        << "the compare never waited on the lock: "
        << (comparing.wait_for(0s) == std::future_status::ready ? comparing.get().json : "still running");
    auto from = started;
    if (c.cancel) {
      from = std::chrono::steady_clock::now();
      EXPECT_TRUE(t.db.commands.fixture.state->transfers().cancel("held"));
    }
    const bool ended = comparing.wait_for(c.within - (std::chrono::steady_clock::now() - from)) ==
                       std::future_status::ready;
    EXPECT_TRUE(ended) << "the compare waited past its bound";
    // What the server still runs for the compare, looked at before the
    // lock goes: the statement waiting on it is ended there too.
    const auto told = std::chrono::steady_clock::now() + 1s;
    while (ended && t.db.scalar(server.session, blocked) != "0" && std::chrono::steady_clock::now() < told) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(t.db.scalar(server.session, blocked), "0") << "the server still runs the compare's statement";
    held.release();
    held.release = [] {};
    const CommandOutcome outcome = comparing.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = DataCompareServers::parse(outcome);
    EXPECT_EQ(error.find("kind")->as_string(), c.kind) << outcome.json;
    EXPECT_THAT(error.find("message")->as_string(), ::testing::HasSubstr(c.says)) << outcome.json;
    // The server answered all along: it is not called stopped.
    EXPECT_THAT(outcome.json, ::testing::Not(::testing::HasSubstr("check that the server is running")));
    EXPECT_FALSE(t.db.commands.fixture.state->transfers().is_registered("held"));
  }
}

// PostgreSQL's catalogue read itself waits on a table held whole, and is
// told as that wait.
TEST_F(DataCompareServers, ALookAtALockedTableEndsAtTheCancelOrTheTimeOutOnTheServerToo) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  run(pg->session, fmt::format("create table {0}.src (id int primary key, v text); insert into {0}.src values (1, 'a');"
                               "create table {0}.held (id int primary key, v text); insert into {0}.held values (1, 'b')",
                               scratch_));
  // The lock is held in a session of its own: the one that looks at the
  // server's activity must not be inside a transaction, which would see one
  // snapshot of it throughout.
  const std::string holder = db.open(pg->connection);
  const std::string locker = db.scalar(holder, "select pg_backend_pid()");
  // Short beside the connect time-out (10 s), whose bound the explorer's
  // own reads keep.
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  expect_a_held_table_ends_in_time(
      *this, *pg, holder, fmt::format("begin; lock table {}.held in access exclusive mode", scratch_), "rollback",
      fmt::format("select count(*) from pg_stat_activity where {} = any(pg_blocking_pids(pid))", locker),
      fmt::format("The statement waited longer than 2 s for the table {}.held, which another session "
                  "holds, and was stopped.",
                  scratch_)
          .c_str());
}

// MariaDB's catalogue passes a table held for writing; the rows wait.
TEST_F(DataCompareServers, AMariaDbTableHeldForWritingEndsAtTheCancelOrTheTimeOutOnTheServerToo) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  run(my->session, fmt::format("create table {0}.src (id int primary key, v text); insert into {0}.src values (1, 'a');"
                               "create table {0}.held (id int primary key, v text); insert into {0}.held values (1, 'b')",
                               scratch_));
  const std::string holder = db.open(my->connection);
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  expect_a_held_table_ends_in_time(
      *this, *my, holder, fmt::format("lock tables {}.held write", scratch_), "unlock tables",
      fmt::format("select count(*) from information_schema.processlist where state like 'Waiting for%lock%' and "
                  "info like '%{}%'",
                  scratch_),
      fmt::format("The statement waited longer than 2 s for the table {}.held, which another session holds, and was "
                  "stopped.",
                  scratch_)
          .c_str());
}

// A run over a trickling link: stopped by the job's cancel or left to the
// time-out, it ends `within` that in error `kind`, its words holding `says`.
struct TrickleCase {
  const char* name;
  bool cancel;
  std::chrono::milliseconds within;
  const char* kind;
  std::string says;
};

// A side whose rows trickle in over a slow link, never silent and never
// done, ends at the statement time-out given each slice of rows, in words
// naming the table and the time-out, or at once at the job's cancel; in
// both the read's sessions on the server are gone.
TEST_F(DataCompareServers, ARowReadOverATricklingLinkEndsAtTheTimeOutOrTheCancel) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    // About 2 MB of rows on one side, a few on the other.
    run(engine.owner->session,
        engine.postgres()
            ? fmt::format("create table {0}.src (id int primary key, v text);"
                          "insert into {0}.src select g, repeat(md5(g::text), 16) from generate_series(1, 4000) g;"
                          "create table {0}.tgt (id int primary key, v text);"
                          "insert into {0}.tgt select g, 'x' from generate_series(1, 5) g",
                          scratch_)
            : fmt::format("create table {0}.src (id int primary key, v text);"
                          "insert into {0}.src select seq, repeat(md5(seq), 16) from {0}.seq_1_to_4000;"
                          "create table {0}.tgt (id int primary key, v text);"
                          "insert into {0}.tgt select seq, 'x' from {0}.seq_1_to_5",
                          scratch_));
    // How many of the server's sessions hold the tables. MariaDB's server
    // has sent all of a read's rows long before they arrive, and its
    // sessions show nothing of the read: there the compare is given a
    // moment to reach its reads.
    const std::string reading =
        engine.postgres()
            ? fmt::format("select count(*) from pg_locks where relation in ('{0}.src'::regclass, '{0}.tgt'::regclass)",
                          scratch_)
            : std::string("select 1");
    const std::string idle = engine.postgres() ? "0" : "";
    cv::testing::LatencyProxy link(engine.draft->config.host, engine.draft->config.port, 0ms);
    const Server far = engine.through(*this, link);
    ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
    // Past the sign-in and the catalogue's answers, about 20 KB/s.
    link.trickle(256 * 1024, 50ms, 1024);
    const TrickleCase cases[] = {
        {"cancelled", true, 1500ms, "cancelled", "The transfer was cancelled."},
        {"timed out", false, 6000ms, "timeout",
         fmt::format("The rows of {}.src did not arrive within the statement timeout of 2 s", scratch_)},
    };
    for (const TrickleCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::future<CommandOutcome> comparing =
          std::async(std::launch::async, [&] { return compare(far, "src", far, "tgt", "{}", "far"); });
      const auto started = std::chrono::steady_clock::now();
      // The catalogue's reads hold the tables for a moment too: what was
      // seen is judged, not a second look that may fall between two reads.
      if (!engine.postgres()) std::this_thread::sleep_for(1500ms);
      std::string held = idle;
      while ((held = db.scalar(engine.owner->session, reading)) == idle &&
             std::chrono::steady_clock::now() - started < 20s) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(held, idle) << "the compare never read the rows: "
                           << (comparing.wait_for(0s) == std::future_status::ready ? comparing.get().json
                                                                                    : "still running");
      const auto from = std::chrono::steady_clock::now();
      if (c.cancel) {
        EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("far"));
      }
      const bool ended = comparing.wait_for(c.within) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the compare waited past its bound";
      if (!ended) db.commands.fixture.state->transfers().cancel("far");
      const CommandOutcome outcome = comparing.get();
      const auto told = std::chrono::steady_clock::now() + 2s;
      while (engine.postgres() && db.scalar(engine.owner->session, reading) != idle &&
             std::chrono::steady_clock::now() < told) {
        std::this_thread::sleep_for(20ms);
      }
      if (engine.postgres()) {
        EXPECT_EQ(db.scalar(engine.owner->session, reading), idle)
            << "the compare's reads still hold their tables on the server";
      }
      ASSERT_FALSE(outcome.ok) << outcome.json;
      const json::Value error = parse(outcome);
      EXPECT_EQ(error.find("kind")->as_string(), c.kind) << outcome.json;
      EXPECT_THAT(error.find("message")->as_string(), ::testing::HasSubstr(c.says)) << outcome.json;
      EXPECT_LT(std::chrono::steady_clock::now() - from, c.within + 2s);
    }
  }
}

// A compare whose target answers a byte every half second from its sign-in
// on: every read it makes there (the table's description, the looks at the
// catalogue, the rows) ends at the statement time-out, in words naming the
// table, or at once at the job's cancel, whenever that comes.
TEST_F(DataCompareServers, EveryReadOfACompareOverATricklingLinkEndsAtTheTimeOutOrTheCancel) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    // A text key and a unique text column, which the compare looks up in
    // the catalogue before and after the rows.
    const std::string rows = engine.postgres() ? "generate_series(1, 2000) n"
                                               : fmt::format("(select seq n from {}.seq_1_to_2000) s", scratch_);
    run(engine.owner->session,
        fmt::format("create table {0}.src (k varchar(20) primary key, u varchar(20) unique, v text);"
                    "create table {0}.tgt (k varchar(20) primary key, u varchar(20) unique, v text);"
                    "insert into {0}.src select concat('k', n), concat('u', n), 'a' from {1};"
                    "insert into {0}.tgt select concat('k', n), concat('u', n), 'b' from {1}",
                    scratch_, rows));
    cv::testing::LatencyProxy link(engine.draft->config.host, engine.draft->config.port, 0ms);
    const Server far = engine.through(*this, link);
    struct Case {
      const char* name;
      std::optional<std::chrono::milliseconds> cancel_at;
      // When the link starts to trickle, past each connection's sign-in
      // (0: before the compare). Started later, it may meet any of the
      // reads, or none if the compare is over by then.
      std::chrono::milliseconds trickle_at{0};
    };
    // A cancel is given a time-out it does not reach.
    const Case cases[] = {{"timed out", std::nullopt},
                          {"cancelled at once", 300ms},
                          {"cancelled later", 1500ms},
                          {"cancelled late", 4000ms},
                          {"slowed a moment in", std::nullopt, 100ms},
                          {"slowed later", std::nullopt, 300ms},
                          {"slowed late", std::nullopt, 700ms}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(db.commands
                      .call("save_settings",
                            fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", c.cancel_at ? 30 : 2))
                      .ok);
      link.trickle(2048, c.trickle_at == 0ms ? 500ms : 0ms, 1);
      std::future<CommandOutcome> comparing =
          std::async(std::launch::async, [&] { return compare(*engine.owner, "src", far, "tgt", "{}", "far"); });
      auto from = std::chrono::steady_clock::now();
      if (c.trickle_at > 0ms) {
        std::this_thread::sleep_for(c.trickle_at);
        link.trickle(2048, 500ms, 1);
        from = std::chrono::steady_clock::now();
      }
      if (c.cancel_at) {
        std::this_thread::sleep_for(*c.cancel_at);
        from = std::chrono::steady_clock::now();
        EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("far")) << "the compare ended before its cancel";
      }
      // PostgreSQL's cancel, unheard over the link, closes the connection
      // a moment later.
      const std::chrono::milliseconds within = c.cancel_at ? 2500ms : 6000ms;
      const bool ended = comparing.wait_for(within) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the compare waited past its bound";
      if (!ended) db.commands.fixture.state->transfers().cancel("far");
      const CommandOutcome outcome = comparing.get();
      EXPECT_LT(std::chrono::steady_clock::now() - from, within + 2s);
      if (outcome.ok && c.trickle_at > 0ms) continue;
      ASSERT_FALSE(outcome.ok) << outcome.json;
      const json::Value error = parse(outcome);
      EXPECT_EQ(error.find("kind")->as_string(), c.cancel_at ? "cancelled" : "timeout") << outcome.json;
      if (!c.cancel_at) {
        EXPECT_THAT(error.find("message")->as_string(), ::testing::HasSubstr(fmt::format("{}.tgt", scratch_)));
        EXPECT_THAT(error.find("message")->as_string(), ::testing::HasSubstr("statement timeout of 2 s"));
      }
    }
  }
}

// The server's sessions of the connections from `ports`: their count, or
// the list of them with `what`; PostgreSQL's with `postgres`.
// `also`, when given, is a further condition on them.
std::string sessions_from_ports(SqliteCommands& db, const std::string& session,
                                const std::vector<std::uint16_t>& ports,
                                const std::string& what = "count(*)", bool postgres = false,
                                const std::string& also = "") {
  std::string listed;
  for (const std::uint16_t p : ports) listed += fmt::format("{}'{}'", listed.empty() ? "" : ",", p);
  if (listed.empty()) return what == "count(*)" ? "0" : "";
  const std::string condition = also.empty() ? "" : " and " + also;
  if (postgres) {
    return db.scalar(
        session,
        fmt::format("select {} from pg_catalog.pg_stat_activity where client_port in ({}){}", what,
                    listed, condition));
  }
  return db.scalar(session, fmt::format("select {} from information_schema.processlist where "
                                        "substring_index(host, ':', -1) in ({}){}",
                                        what, listed, condition));
}

// How many sessions the compare's words say it leaves on a server.
std::optional<std::size_t> sessions_said_left(const std::string& message) {
  static const std::regex kLeft(
      R"((\d+) of the sessions the compare had opened on its server could not be ended)");
  std::smatch found;
  if (!std::regex_search(message, found, kLeft)) return std::nullopt;
  return static_cast<std::size_t>(std::stoul(found[1].str()));
}

// The compare's words never count more sessions left on the server than
// the server shows of `link`'s connections: one closed earlier in the
// compare is gone.
void expect_no_more_sessions_said_than_left(SqliteCommands& db, const std::string& owner,
                                            bool postgres, const cv::testing::LatencyProxy& link,
                                            const std::string& message) {
  const std::optional<std::size_t> said = sessions_said_left(message);
  if (!said) return;
  EXPECT_LE(*said,
            std::stoul(sessions_from_ports(db, owner, link.server_ports(), "count(*)", postgres)))
      << message;
}

// A target whose link trickles (or goes silent) from a moment on, for
// every connection to it, new ones too: met at any step of the compare,
// the compare ends at the statement time-out in words naming the table,
// or at once at the job's cancel; never later, through a connection opened
// again over that link, nor as a connect of its own. Over a silent link
// its words count no session that had closed before.
TEST_F(DataCompareServers, ALinkThatStallsAtAnyMomentEndsTheCompareAtTheTimeOutOrTheCancel) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    changed_pair(engine, 20000, 18000, 10);
    const std::uint16_t server_port = engine.draft->config.port;
    const auto through_new_link = [&](std::unique_ptr<cv::testing::LatencyProxy>& link) {
      link = std::make_unique<cv::testing::LatencyProxy>(engine.draft->config.host, server_port, 0ms);
      return engine.through(*this, *link);
    };
    // How long the whole compare takes over a link that keeps its speed:
    // the moments the link stalls at are spread over it.
    ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
    std::chrono::milliseconds whole{0};
    {
      std::unique_ptr<cv::testing::LatencyProxy> link;
      const Server far = through_new_link(link);
      const auto started = std::chrono::steady_clock::now();
      const CommandOutcome fast = compare(*engine.owner, "src", far, "tgt", "{}", "far");
      whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      ASSERT_TRUE(fast.ok) << fast.json;
      ASSERT_EQ(counts(parse(fast)), "16200/2000/0/1800") << fast.json;
    }
    struct Case {
      const char* name;
      bool silent;
      bool cancel;
    };
    const Case cases[] = {{"trickling", false, false},
                          {"trickling, cancelled", false, true},
                          {"silent", true, false},
                          {"silent, cancelled", true, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A cancel is given a time-out it does not reach.
      ASSERT_TRUE(db.commands
                      .call("save_settings", fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", c.cancel ? 8 : 2))
                      .ok);
      // Past the sign-ins, which the connect time-out bounds.
      for (const int percent : {30, 45, 60, 75, 90}) {
        const auto moment = whole * percent / 100;
        SCOPED_TRACE(fmt::format("stalled {} ms into a compare of {} ms", moment.count(), whole.count()));
        std::unique_ptr<cv::testing::LatencyProxy> link;
        const Server far = through_new_link(link);
        std::future<CommandOutcome> comparing =
            std::async(std::launch::async, [&] { return compare(*engine.owner, "src", far, "tgt", "{}", "far"); });
        std::this_thread::sleep_for(moment);
        if (c.silent) {
          link->stall();
        } else {
          link->trickle(0, 500ms, 1);
        }
        auto from = std::chrono::steady_clock::now();
        bool cancelled = false;
        if (c.cancel) {
          std::this_thread::sleep_for(300ms);
          from = std::chrono::steady_clock::now();
          cancelled = db.commands.fixture.state->transfers().cancel("far");
        }
        // PostgreSQL's cancel, unheard over the link, closes the connection a
        // moment later.
        const std::chrono::milliseconds within = c.cancel ? 3000ms : 6000ms;
        const bool ended = comparing.wait_for(within) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the compare waited past its bound";
        if (!ended) db.commands.fixture.state->transfers().cancel("far");
        const CommandOutcome outcome = comparing.get();
        // A compare over before the link stalled has nothing to end.
        if (outcome.ok && (!c.cancel || !cancelled)) continue;
        ASSERT_FALSE(outcome.ok) << outcome.json;
        const json::Value error = parse(outcome);
        const std::string message = error.find("message")->as_string();
        // A trickling link still carries the close of what the compare ends.
        if (c.silent) {
          expect_no_more_sessions_said_than_left(db, engine.owner->session, engine.postgres(),
                                                 *link, message);
        }
        if (c.cancel) {
          EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
          continue;
        }
        EXPECT_EQ(error.find("kind")->as_string(), "timeout") << outcome.json;
        EXPECT_THAT(message, ::testing::HasSubstr(fmt::format("{}.tgt", scratch_))) << outcome.json;
        EXPECT_THAT(message, ::testing::HasSubstr("statement timeout of 2 s")) << outcome.json;
      }
    }
  }
}

// Every link to the compare's server stalls while it reads the rows, both
// sides over it (or only the target, the source read near) and the
// connections opened later too: the compare ends at the statement time-out
// and a few seconds, not a connect time-out later, nor spent on a new
// connection to end its sessions on a server that did not answer the
// stop of a read; and its words say that those sessions may stay there. A
// cancel ends it at once, in words as exact.
TEST_F(DataCompareServers, ACompareWhoseEveryLinkStallsWhileItReadsEndsSoonAfterItsTimeOut) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    changed_pair(engine, 100000, 95000, 3);
    engine.draft->config.connect_timeout_secs = 5;
    const std::uint16_t server_port = engine.draft->config.port;
    constexpr std::uint32_t kTimeout = 2;
    ASSERT_TRUE(
        db.commands.call("save_settings", fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", kTimeout)).ok);
    // The time-out and the end of the read's session from a new connection,
    // which the session says got no answer, so that the compare tries no
    // other: 1 s on PostgreSQL after the give-up, on MariaDB 2 s from half
    // the time-out, made ready beside the wait. An idle machine takes 3.2
    // to 3.3 s on PostgreSQL and 3.7 to 4 s on MariaDB; a compare that
    // tried a connection of its own took up to 4.2 s and 5.1 s.
    const auto within = std::chrono::seconds(kTimeout) + (engine.postgres() ? 2s : 2500ms);
    struct Case {
      const char* name;
      bool cancel;
      bool source_far;
    };
    const Case cases[] = {{"given up at the time-out", false, true},
                          {"cancelled", true, true},
                          {"given up at the time-out, the source read near", false, false},
                          {"cancelled, the source read near", true, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // What the servers send over a whole compare on a link that keeps
      // its speed: the link stalls half way through those bytes, among the
      // rows' reads, past the sign-ins however slow the machine is.
      std::size_t whole = 0;
      {
        cv::testing::LatencyProxy link(engine.draft->config.host, server_port, 0ms);
        const Server far = engine.through(*this, link);
        const CommandOutcome fast =
            compare(c.source_far ? far : *engine.owner, "src", far, "tgt", "{}", "far");
        ASSERT_TRUE(fast.ok) << fast.json;
        whole = link.passed_to_clients();
      }
      // The best of a few runs, on a loaded machine.
      std::optional<std::chrono::steady_clock::duration> best;
      for (int run = 0; run < 3 && (!best || *best >= (c.cancel ? 3s : within)); ++run) {
        auto link = std::make_unique<cv::testing::LatencyProxy>(engine.draft->config.host,
                                                                server_port, 0ms);
        const Server far = engine.through(*this, *link);
        std::future<CommandOutcome> comparing = std::async(std::launch::async, [&] {
          return compare(c.source_far ? far : *engine.owner, "src", far, "tgt", "{}", "far");
        });
        while (link->passed_to_clients() < whole / 2 &&
               comparing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        link->stall();
        auto from = std::chrono::steady_clock::now();
        if (c.cancel) {
          std::this_thread::sleep_for(300ms);
          from = std::chrono::steady_clock::now();
          db.commands.fixture.state->transfers().cancel("far");
        }
        const bool ended = comparing.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the compare waited on";
        if (!ended) link.reset();
        const CommandOutcome outcome = comparing.get();
        const auto took = std::chrono::steady_clock::now() - from;
        // A compare over before the link stalled has nothing to end.
        if (outcome.ok) continue;
        best = std::min(best.value_or(took), took);
        const json::Value error = parse(outcome);
        const std::string message = error.find("message")->as_string();
        if (c.cancel) {
          EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
          // The stop never reached the server, nor did the sessions' close.
          EXPECT_THAT(message, ::testing::HasSubstr(
                                   "opened on its server could not be ended (the server did not "
                                   "answer the request to stop the compare's reads): they, and "
                                   "any transaction they hold open, may stay there until the "
                                   "server notices the link is gone."))
              << outcome.json;
          continue;
        }
        EXPECT_EQ(error.find("kind")->as_string(), "timeout") << outcome.json;
        EXPECT_THAT(message,
                    ::testing::HasSubstr(fmt::format("statement timeout of {} s", kTimeout)))
            << outcome.json;
        // Both reads fail over the dead link: the words name the table whose
        // rows stalled and the side that read it, not the other's.
        std::smatch rows;
        std::smatch read;
        if (std::regex_search(message, rows, std::regex("The rows of (\\S+) did not arrive"))) {
          ASSERT_TRUE(std::regex_search(message, read, std::regex("connection \\S+ while the compare read ([^;.]+(?:\\.[^;.]+)*)[;.]")))
              << message;
          EXPECT_EQ(rows[1].str(), read[1].str()) << message;
        }
        // A stall inside a reply, part of it read, is no link that still
        // carries: the sessions are ended, or counted, as over a silent one.
        EXPECT_THAT(message, ::testing::HasSubstr(
                                 "opened on its server could not be ended (the server did not "
                                 "answer a new connection in time): they, and any transaction "
                                 "they hold open, may stay there until the server notices the "
                                 "link is gone."))
            << outcome.json;
        // As the server tells it: the sessions still there over the dead
        // link, of both sides where both read over it, and none that had
        // closed earlier in the compare.
        expect_no_more_sessions_said_than_left(db, engine.owner->session, engine.postgres(), *link,
                                               message);
        const std::optional<std::size_t> said = sessions_said_left(message);
        const std::string open = sessions_from_ports(
            db, engine.owner->session, link->server_ports(), "count(*)", engine.postgres());
        ASSERT_TRUE(said) << message;
        EXPECT_GE(*said, 1u) << message;
        // A PostgreSQL session lists every connection it holds; a MariaDB
        // one not those idle in its pool.
        if (engine.postgres()) EXPECT_EQ(std::to_string(*said), open) << message;
      }
      if (!best) continue;
      // Far below the connect time-out: a cancelled read first ends its
      // session on the server from a new connection, within the cancel's
      // own bound of a second, since a link that died a moment ago looks
      // alive.
      EXPECT_LT(*best, c.cancel ? 3s : within);
    }
  }
}

// What the compare's words say of the sessions it leaves on the server of
// its `side` ("source" or "target"): how many could not be ended (none
// named: 0), and how many more it was still opening as the link failed,
// which the server may have signed in.
struct SaidLeft {
  std::size_t left = 0;
  std::size_t opening = 0;
};
SaidLeft sessions_said_left_by(const std::string& message, const std::string& side) {
  // From the words naming the side up to those naming the other one.
  const std::size_t at = message.find(fmt::format("the {}'s connection ", side));
  if (at == std::string::npos) return {};
  const std::size_t other = message.find(" Over the ", at);
  const std::string words = message.substr(at, other == std::string::npos ? std::string::npos : other - at);
  SaidLeft said;
  static const std::regex kLeft(R"((\d+) of the sessions the compare had opened on its server could not be ended)");
  static const std::regex kOpening(R"(the (one|\d+) it was (?:still )?opening)");
  std::smatch found;
  if (std::regex_search(words, found, kLeft)) said.left = std::stoul(found[1].str());
  if (std::regex_search(words, found, kOpening)) {
    said.opening = found[1].str() == "one" ? 1 : std::stoul(found[1].str());
  }
  return said;
}

// Both sides' routes stall, each side over a connection of its own (both
// to one PostgreSQL server, or PostgreSQL and MariaDB), the connections
// opened later too: as the target's catalogue is read, or half way
// through the rows. The compare ends soon after its time-out, and its
// words count for each side the sessions that stay on that side's server,
// as that server lists them while the stall holds; a side whose sessions
// stay is named with its count.
TEST_F(DataCompareServers, BothRoutesStalledCountTheSessionsLeftOnEachSide) {
  using namespace std::chrono_literals;
  std::optional<Server> pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("no PostgreSQL test server");
  constexpr std::uint32_t kTimeout = 2;
  ASSERT_TRUE(
      db.commands
          .call("save_settings", fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", kTimeout))
          .ok);
  FarEngine source{"postgres", pg, testing::test_postgres_draft("Far source"), std::nullopt};
  changed_pair(source, 100000, 95000, 3);
  const std::uint16_t source_port = source.draft->config.port;
  struct Pair {
    const char* name;
    bool to_mariadb;
  };
  const Pair pairs[] = {{"PostgreSQL to PostgreSQL, one server", false},
                        {"PostgreSQL to MariaDB", true}};
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    std::optional<FarEngine> target;
    if (pair.to_mariadb) {
      target = FarEngine{"mariadb", mariadb(), testing::test_mariadb_draft("Far target"),
                         env_text("CV_MARIADB_PASSWORD")};
      if (!target->owner) CV_SKIP_OR_FAIL("no MariaDB test server");
      changed_pair(*target, 100000, 95000, 3);
    } else {
      target = FarEngine{"postgres", pg, testing::test_postgres_draft("Far target"), std::nullopt};
    }
    const std::uint16_t target_port = target->draft->config.port;
    struct Route {
      std::unique_ptr<cv::testing::LatencyProxy> source;
      std::unique_ptr<cv::testing::LatencyProxy> target;
      Server from;
      Server to;
    };
    const auto routes = [&] {
      Route r;
      r.source =
          std::make_unique<cv::testing::LatencyProxy>(source.draft->config.host, source_port, 0ms);
      r.target =
          std::make_unique<cv::testing::LatencyProxy>(target->draft->config.host, target_port, 0ms);
      r.from = source.through(*this, *r.source);
      r.to = target->through(*this, *r.target);
      return r;
    };
    // What the servers send over a whole compare on routes that keep their
    // speed.
    std::size_t whole = 0;
    {
      Route r = routes();
      const CommandOutcome fast = compare(r.from, "src", r.to, "tgt", "{}", "both");
      ASSERT_TRUE(fast.ok) << fast.json;
      whole = r.source->passed_to_clients() + r.target->passed_to_clients();
    }
    struct Moment {
      const char* name;
      bool at_catalogue;
      // Cancelled once the routes stalled, rather than left to the time-out.
      bool cancelled = false;
      // The target's route cut instead of stalled: its sessions end, and
      // the words name it all the same.
      bool target_cut = false;
    };
    for (const Moment& moment :
         {Moment{"as the target's catalogue is read", true},
          Moment{"half way through the rows", false},
          Moment{"half way through the rows, then cancelled", false, true},
          Moment{"half way through the rows, the target's route cut", false, false, true}}) {
      SCOPED_TRACE(moment.name);
      Route r = routes();
      if (moment.at_catalogue) r.target->stall_all_when_sent("tgt");
      std::future<CommandOutcome> comparing = std::async(
          std::launch::async, [&] { return compare(r.from, "src", r.to, "tgt", "{}", "both"); });
      const auto reached = [&] {
        return moment.at_catalogue
                   ? r.target->stalled()
                   : r.source->passed_to_clients() + r.target->passed_to_clients() >= whole / 2;
      };
      while (!reached() && comparing.wait_for(0ms) != std::future_status::ready)
        std::this_thread::sleep_for(1ms);
      r.source->stall();
      if (moment.target_cut) {
        r.target->reset_open();
      } else {
        r.target->stall();
      }
      if (moment.cancelled) {
        std::this_thread::sleep_for(300ms);
        db.commands.fixture.state->transfers().cancel("both");
      }
      const auto from = std::chrono::steady_clock::now();
      const bool ended = comparing.wait_for(30s) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the compare waited on";
      if (!ended) r = Route{};
      const CommandOutcome outcome = comparing.get();
      const auto took = std::chrono::steady_clock::now() - from;
      // A compare over before the routes stalled has nothing to end.
      if (outcome.ok && !moment.at_catalogue) continue;
      ASSERT_FALSE(outcome.ok) << outcome.json;
      const std::string message = parse(outcome).find("message")->as_string();
      // The time-out, and the ending of both sides' sessions beside each
      // other, each held to a bound of its own; a loaded machine's seconds.
      EXPECT_LT(took, std::chrono::seconds(kTimeout) + 5s) << message;
      if (moment.cancelled) {
        EXPECT_EQ(parse(outcome).find("kind")->as_string(), "cancelled") << message;
        EXPECT_TRUE(message.starts_with("The compare was cancelled.")) << message;
      }
      // The sessions signed in over each route, as the server lists them; a
      // connection still signing in over a dead route is none yet.
      const std::size_t source_left = std::stoul(sessions_from_ports(
          db, pg->session, r.source->server_ports(), "count(*)", true, "usename is not null"));
      const std::size_t target_left = std::stoul(sessions_from_ports(
          db, target->owner->session, r.target->server_ports(), "count(*)", target->postgres(),
          target->postgres() ? "usename is not null" : "user <> 'unauthenticated user'"));
      // Each side's own session at least was open over its route.
      EXPECT_GE(source_left, 1u) << message;
      if (moment.target_cut) {
        EXPECT_THAT(message, ::testing::HasSubstr("the target's connection Far target")) << message;
        EXPECT_THAT(message, ::testing::HasSubstr("the source's connection Far source")) << message;
        const SaidLeft said = sessions_said_left_by(message, "source");
        EXPECT_LE(said.left, source_left) << message;
        EXPECT_GE(said.left + said.opening, source_left) << message;
        continue;
      }
      EXPECT_GE(target_left, 1u) << message;
      // A connection the server signed in as the routes stalled never heard
      // so: the words say how many such may stay beside those counted.
      for (const auto& [side, listed] : {std::pair{"source", source_left}, std::pair{"target", target_left}}) {
        const SaidLeft said = sessions_said_left_by(message, side);
        EXPECT_LE(said.left, listed) << side << ": " << message;
        EXPECT_GE(said.left + said.opening, listed) << side << ": " << message;
      }
    }
  }
}

// A link to a server that passes, on each connection, the server's bytes
// as they come for `fast` after the connection was accepted, and then one
// byte every `gap`. It keeps the ports its connections to the server come
// from, by which the server's process list shows them.
class SlowingLink {
 public:
  using Clock = std::chrono::steady_clock;
  SlowingLink(std::string host, std::uint16_t port, std::chrono::milliseconds fast, std::chrono::milliseconds gap)
      : host_(host == "localhost" ? "127.0.0.1" : std::move(host)), port_(port), shape_{fast, gap} {
    listener_ = cv::testing::loopback_listener(listen_port_);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        pollfd readable{listener_, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        links_.emplace_back([this, client, at = Clock::now(), shape = shape_, index = links_.size()] {
          pass(client, at, shape, index);
        });
      }
    });
  }
  ~SlowingLink() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& link : links_) link.join();
    ::close(listener_);
  }
  SlowingLink(const SlowingLink&) = delete;
  SlowingLink& operator=(const SlowingLink&) = delete;

  std::uint16_t port() const { return listen_port_; }
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return links_.size();
  }
  // For the connections accepted from now on.
  void slow_after(std::chrono::milliseconds fast, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    shape_ = Shape{fast, gap};
  }
  // Each connection accepted from now on, once it has passed `bytes` of the
  // server's, passes nothing more either way, and the server never hears
  // it close: a link gone dead, the server's writes to it left hanging.
  void die_after(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    shape_.dies_after = bytes;
  }
  // The connection accepted once `connections` more have been dies as its
  // PostgreSQL sign-in is answered: the server's answer passes up to its
  // BackendKeyData, and nothing more. The server holds a signed-in session
  // the program never learnt the id of. Those after it pass. With `mysql`,
  // a MySQL-family sign-in: the server's greeting passes, nothing after it.
  void die_signing_in_after(std::size_t connections, bool mysql = false) {
    std::lock_guard lock(mutex_);
    shape_.dies_signing_in_from = links_.size() + connections;
    shape_.signs_in_mysql = mysql;
  }
  // The connection accepted once `connections` more have been passes the
  // server's bytes one every `gap` from its start: a sign-in over a link
  // that is slow, not dead, which still carries the program's close. Those
  // after it pass.
  void trickle_signing_in_after(std::size_t connections) {
    std::lock_guard lock(mutex_);
    shape_.trickles_from = links_.size() + connections;
  }
  // Every connection open now passes nothing more either way, the server
  // never hearing it close; those accepted later pass.
  void go_dead() {
    std::lock_guard lock(mutex_);
    dead_below_ = links_.size();
  }
  // Each connection accepted from now on goes dead, as above, once the
  // program sends it bytes holding `text`: before they reach the server,
  // or (`reaching`) just after.
  void die_on_sending(std::string text, bool reaching) {
    std::lock_guard lock(mutex_);
    shape_.dies_on = std::move(text);
    shape_.dies_on_reaching = reaching;
  }
  // How many connections have gone dead so far.
  std::size_t died() const { return died_.load(); }
  // The connections gone dead are then closed towards the program, by an
  // orderly close or (`reset`) a reset, while the server still hears
  // nothing of them.
  enum class DeadEnd { hang, close, reset };
  void dead_end(DeadEnd how) { dead_end_ = how; }
  // The server's sessions of this link's connections: their count, or the
  // list of them with `what`; PostgreSQL's with `postgres`.
  std::string on_server(SqliteCommands& db, const std::string& session, const std::string& what = "count(*)",
                        bool postgres = false) {
    std::vector<std::uint16_t> ports;
    {
      std::lock_guard lock(mutex_);
      ports.assign(from_ports_.begin(), from_ports_.end());
    }
    return sessions_from_ports(db, session, ports, what, postgres);
  }

 private:
  struct Shape {
    std::chrono::milliseconds fast;
    std::chrono::milliseconds gap;
    std::size_t dies_after = 0;  // none
    std::string dies_on;         // none
    bool dies_on_reaching = false;
    std::size_t dies_signing_in_from = static_cast<std::size_t>(-1);  // none
    std::size_t trickles_from = static_cast<std::size_t>(-1);         // none
    bool signs_in_mysql = false;
  };

  void pass(int client, Clock::time_point accepted, Shape shape, std::size_t index) {
    if (index == shape.trickles_from) shape.fast = std::chrono::milliseconds(0);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
      {
        std::lock_guard lock(mutex_);
        from_ports_.push_back(ntohs(address.sin_port));
      }
      std::string down;
      bool server_open = true;
      Clock::time_point next_drip = accepted + shape.fast;
      std::size_t passed = 0;
      std::optional<std::size_t> cut_at;  // where a sign-in cut stops the server's bytes
      bool dead = false;
      bool cut = false;
      char buffer[65536];
      while (!stopping_) {
        if ((shape.dies_after > 0 && passed >= shape.dies_after) || (cut_at && passed >= *cut_at) ||
            index < dead_below_.load() || cut) {
          if (!dead) ++died_;
          dead = true;
          if (const DeadEnd how = dead_end_.load(); how != DeadEnd::hang && client >= 0) {
            if (how == DeadEnd::reset) {
              const linger abort{1, 0};
              ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(client);
            client = -1;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
        ::poll(fds, 2, 10);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          cut = !shape.dies_on.empty() &&
                std::string_view(buffer, static_cast<std::size_t>(n)).find(shape.dies_on) != std::string_view::npos;
          if ((!cut || shape.dies_on_reaching) && ::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) {
            break;
          }
          if (cut) continue;
        }
        if (server_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
          if (n <= 0) server_open = false;
          else down.append(buffer, static_cast<std::size_t>(n));
        }
        const Clock::time_point now = Clock::now();
        std::size_t out = 0;
        if (index == shape.dies_signing_in_from && !cut_at && shape.signs_in_mysql && passed == 0 &&
            down.size() >= 4) {
          // The greeting is the server's first packet: three bytes of its
          // length, a sequence byte, then the length.
          const auto byte = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(down[at]));
          };
          cut_at = 4 + (byte(0) | byte(1) << 8 | byte(2) << 16);
        } else if (index == shape.dies_signing_in_from && !cut_at && !shape.signs_in_mysql) {
          constexpr char kBackendKeyData[] = {'K', 0, 0, 0, 12};
          const std::size_t key = down.find(std::string_view(kBackendKeyData, sizeof kBackendKeyData));
          if (key != std::string::npos) cut_at = passed + key;
        }
        if (now < accepted + shape.fast) {
          out = cut_at ? std::min(down.size(), *cut_at - passed) : down.size();
        } else if (now >= next_drip && !down.empty()) {
          out = 1;
          next_drip = now + shape.gap;
        }
        if (out > 0) {
          if (::send(client, down.data(), out, MSG_NOSIGNAL) < 0) break;
          down.erase(0, out);
          passed += out;
        }
        if (!server_open && down.empty()) break;
      }
    }
    if (client >= 0) ::close(client);
    ::close(server);
  }

  std::string host_;
  std::uint16_t port_;
  Shape shape_;  // guarded by mutex_
  int listener_ = -1;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> died_{0};
  std::atomic<std::size_t> dead_below_{0};
  std::atomic<DeadEnd> dead_end_{DeadEnd::hang};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> links_;
  std::vector<std::uint16_t> from_ports_;
};

// A MariaDB target whose replies, on every connection to it, trickle a
// byte every half second from a moment after that connection opened (the
// catalogue's looks, the rows, whichever it meets): the compare ends
// within the statement time-out and a little, naming the table; it asks
// the server nothing more over that link (a reply on its way waits on no
// lock), and none of its sessions is left on the server when it answers.
TEST_F(DataCompareServers, AMariaDbTargetTricklingFromAMomentOnEndsInTimeAndLeavesNoSession) {
  using namespace std::chrono_literals;
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  innodb_pair(*my,
              "insert into {0}.src select seq, concat('v', seq) from {0}.seq_1_to_20000;"
              "insert into {0}.tgt select seq, 'x' from {0}.seq_1_to_6667");
  constexpr std::uint32_t kTimeout = 3;
  const std::optional<ConnectionDraft> draft = slow_link_draft(kTimeout);
  ASSERT_TRUE(draft);
  const auto through = [&](const SlowingLink& link) { return mariadb_through(link, *draft); };
  // The connections a compare that meets no slow link opens.
  std::size_t clean = 0;
  {
    SlowingLink link(draft->config.host, draft->config.port, 1h, 500ms);
    const CommandOutcome fast = compare(*my, "src", through(link), "tgt", "{}", "far");
    ASSERT_TRUE(fast.ok) << fast.json;
    clean = link.accepted();
  }
  for (const std::chrono::milliseconds fast : {150ms, 300ms, 500ms, 800ms}) {
    SCOPED_TRACE(fmt::format("trickling from {} ms after each connection opened", fast.count()));
    SlowingLink source_link(draft->config.host, draft->config.port, 1h, 500ms);
    SlowingLink link(draft->config.host, draft->config.port, fast, 500ms);
    const Server source = through(source_link);
    const Server target = through(link);
    const auto started = std::chrono::steady_clock::now();
    const CommandOutcome outcome = compare(source, "src", target, "tgt", "{}", "far");
    const auto took = std::chrono::steady_clock::now() - started;
    // What the server still holds of the compare, a moment after it
    // answered (sessions ended from another connection take a while to go
    // on a loaded server).
    const auto settled = std::chrono::steady_clock::now() + 5s;
    while ((link.on_server(db, my->session) != "0" || source_link.on_server(db, my->session) != "0") &&
           std::chrono::steady_clock::now() < settled) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(link.on_server(db, my->session), "0")
        << "left on the server: " << link.on_server(db, my->session, "group_concat(concat(id, ' ', command))");
    EXPECT_EQ(source_link.on_server(db, my->session), "0");
    if (outcome.ok) continue;  // over before its reads slowed
    // A loaded machine adds its own second or so; a compare that waited out
    // a lock look over the slow link took 6.7 s.
    EXPECT_LT(took, std::chrono::seconds(kTimeout) + 3500ms) << outcome.json;
    EXPECT_LE(link.accepted(), clean) << "the compare opened more connections over the slow link";
    const json::Value error = parse(outcome);
    EXPECT_EQ(error.find("kind")->as_string(), "timeout") << outcome.json;
    EXPECT_THAT(error.find("message")->as_string(), ::testing::HasSubstr(fmt::format("{}.tgt", scratch_)));
    EXPECT_THAT(error.find("message")->as_string(),
                ::testing::HasSubstr(fmt::format("statement timeout of {} s", kTimeout)));
  }
}

// A side whose link goes dead while its rows are read (nothing passes
// either way, and the server never hears the close): the compare ends at
// the statement time-out and a little, naming the side's table, and the
// read's statement, blocked writing to a client that no longer reads, is
// not left on the server holding its table.
TEST_F(DataCompareServers, ASideWhoseLinkGoesDeadEndsInTimeAndLeavesNoStatementOnTheServer) {
  using namespace std::chrono_literals;
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  // More rows than the sockets between the server and the client hold, so
  // that the server is still writing when the link goes dead.
  innodb_pair(*my,
              "insert into {0}.src select seq, repeat(char(65 + seq % 26), 1000) from {0}.seq_1_to_40000;"
              "insert into {0}.tgt select id, if(id % 100 = 0, 'x', v) from {0}.src");
  constexpr std::uint32_t kTimeout = 3;
  const std::optional<ConnectionDraft> draft = slow_link_draft(kTimeout);
  ASSERT_TRUE(draft);
  const auto through = [&](const SlowingLink& link) { return mariadb_through(link, *draft); };
  for (const bool of_source : {true, false}) {
    SCOPED_TRACE(of_source ? "the source's link" : "the target's link");
    SlowingLink source_link(draft->config.host, draft->config.port, 1h, 500ms);
    SlowingLink target_link(draft->config.host, draft->config.port, 1h, 500ms);
    SlowingLink& dying = of_source ? source_link : target_link;
    // Past the sign-in and the looks at the table, a few of its rows in.
    dying.die_after(2 * 1024 * 1024);
    const Server source = through(source_link);
    const Server target = through(target_link);
    const auto [error, answered] = failed_dead_compare(source, target, kTimeout, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->find("kind")->as_string(), "timeout") << json::to_json(*error);
    EXPECT_THAT(error->find("message")->as_string(),
                ::testing::HasSubstr(fmt::format("{}.{}", scratch_, of_source ? "src" : "tgt")));
    // The sessions of the dead link the server still holds (it never heard
    // them close) run nothing, a moment after the compare answered.
    const auto running = [&] { return dying.on_server(db, my->session, "coalesce(sum(command <> 'Sleep'), 0)"); };
    while (running() != "0" && std::chrono::steady_clock::now() < answered + 2s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running(), "0") << "left running on the server: "
                              << dying.on_server(db, my->session, "group_concat(concat(id, ' ', state, ' ', info))");
  }
}

// A PostgreSQL side whose link goes dead mid-rows (no bytes, no close; new
// connections still pass): the compare ends at its time-out naming the
// table, or at its cancel, and a moment after it answered nothing of that
// link runs on the server, the cursor's transaction holding the table
// included.
TEST_F(DataCompareServers, APostgresSideWhoseLinkGoesDeadLeavesNothingRunningOnTheServer) {
  using namespace std::chrono_literals;
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  // More rows than the sockets between the server and the client hold.
  run(pg->session, fmt::format("create table {0}.src (id int primary key, v text);"
                               "insert into {0}.src select n, repeat(chr(65 + n % 26), 1000) "
                               "from generate_series(1, 40000) n;"
                               "create table {0}.tgt (id int primary key, v text);"
                               "insert into {0}.tgt select id, case when id % 100 = 0 then 'x' else v end from {0}.src",
                               scratch_));
  constexpr std::uint32_t kTimeout = 4;
  std::optional<ConnectionDraft> draft = slow_link_draft(kTimeout, true);
  ASSERT_TRUE(draft);
  const auto through = [&](const SlowingLink& link) {
    ConnectionDraft linked = *draft;
    linked.config.port = link.port();
    return Server{save(linked, std::nullopt), "", pg->database, pg->schema};
  };
  struct Case {
    bool of_source;
    bool cancel;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("the {}'s link, {}", c.of_source ? "source" : "target", c.cancel ? "cancelled" : "timed out"));
    SlowingLink source_link(draft->config.host, draft->config.port, 1h, 500ms);
    SlowingLink target_link(draft->config.host, draft->config.port, 1h, 500ms);
    SlowingLink& dying = c.of_source ? source_link : target_link;
    dying.die_after(2 * 1024 * 1024);
    const Server source = through(source_link);
    const Server target = through(target_link);
    const auto [error, answered] = failed_dead_compare(source, target, kTimeout, [&] {
      if (!c.cancel) return;
      const auto started = std::chrono::steady_clock::now();
      while (dying.died() == 0 && std::chrono::steady_clock::now() < started + 10s) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(dying.died(), 1u);
      // Long enough for the reply to be quiet, well before the time-out.
      std::this_thread::sleep_for(1500ms);
      db.commands.fixture.state->transfers().cancel("dead");
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->find("kind")->as_string(), c.cancel ? "cancelled" : "timeout") << json::to_json(*error);
    if (!c.cancel) {
      EXPECT_THAT(error->find("message")->as_string(),
                  ::testing::HasSubstr(fmt::format("{}.{}", scratch_, c.of_source ? "src" : "tgt")));
    }
    const auto running = [&] {
      return dying.on_server(db, pg->session, "count(*) filter (where state <> 'idle')", true);
    };
    while (running() != "0" && std::chrono::steady_clock::now() < answered + 2s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running(), "0") << "left running on the server: "
                              << dying.on_server(db, pg->session, "string_agg(pid || ' ' || state || ' ' || query, '; ')",
                                                 true);
  }
}

// A side whose link dies mid-rows and then hangs, is closed towards the
// program, or is reset (the server hears nothing of it either way): the
// compare ends in time in words naming the side, its connection and its
// table, and a moment after it answered the server holds none of that
// side's sessions, the idle ones of its catalogue looks included, since the
// program ends them from a connection the server hears.
TEST_F(DataCompareServers, ASideWhoseLinkDiesIsNamedAndLeavesNoSessionOnTheServer) {
  using namespace std::chrono_literals;
  using DeadEnd = SlowingLink::DeadEnd;
  constexpr std::uint32_t kTimeout = 3;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    // More rows than the sockets between the server and the program hold.
    const std::string rows = engine.postgres() ? "generate_series(1, 40000) n"
                                               : fmt::format("(select seq n from {}.seq_1_to_40000) s", scratch_);
    run(engine.owner->session,
        fmt::format("create table {0}.src (id int primary key, v text);"
                    "create table {0}.tgt (id int primary key, v text);"
                    "insert into {0}.src select n, repeat({2}(65 + n % 26), 1000) from {1};"
                    "insert into {0}.tgt select id, case when id % 100 = 0 then 'x' else v end from {0}.src",
                    scratch_, rows, engine.postgres() ? "chr" : "char"));
    std::optional<ConnectionDraft> draft = slow_link_draft(kTimeout, engine.postgres());
    ASSERT_TRUE(draft);
    const auto through = [&](const SlowingLink& link, const std::string& name) {
      ConnectionDraft linked = *draft;
      linked.name = name;
      linked.config.port = link.port();
      return Server{save(linked, engine.password), "", engine.owner->database, engine.owner->schema};
    };
    struct Case {
      bool of_source;
      DeadEnd end;
      const char* name;
    };
    const Case cases[] = {{false, DeadEnd::hang, "the target's link hangs"},
                          {true, DeadEnd::hang, "the source's link hangs"},
                          {false, DeadEnd::close, "the target's link stalls, then closes"},
                          {true, DeadEnd::close, "the source's link stalls, then closes"},
                          {false, DeadEnd::reset, "the target's link stalls, then resets"},
                          {true, DeadEnd::reset, "the source's link stalls, then resets"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SlowingLink source_link(draft->config.host, draft->config.port, 1h, 500ms);
      SlowingLink target_link(draft->config.host, draft->config.port, 1h, 500ms);
      SlowingLink& dying = c.of_source ? source_link : target_link;
      dying.die_after(2 * 1024 * 1024);
      dying.dead_end(c.end);
      const Server source = through(source_link, c.of_source ? "Dying" : "Near");
      const Server target = through(target_link, c.of_source ? "Near" : "Dying");
      // Once its rows stop, every connection of the side stops with them:
      // the first one and those of the looks at the catalogue.
      const auto [error, answered] = failed_dead_compare(source, target, kTimeout, [&] {
        const auto started = std::chrono::steady_clock::now();
        while (dying.died() == 0 && std::chrono::steady_clock::now() < started + 10s) std::this_thread::sleep_for(5ms);
        dying.go_dead();
      });
      ASSERT_TRUE(error);
      const std::string message = error->find("message")->as_string();
      const std::string side = c.of_source ? "source" : "target";
      EXPECT_THAT(message, ::testing::HasSubstr(fmt::format("the {}'s connection Dying", side))) << message;
      EXPECT_THAT(message, ::testing::HasSubstr(fmt::format("{}.{}", scratch_, c.of_source ? "src" : "tgt")))
          << message;
      // A read given up at the time-out after its rows stopped coming is
      // told as a silent link on either engine, not as a reply that may
      // still have been arriving: its sessions are ended from a new
      // connection.
      EXPECT_THAT(message, ::testing::HasSubstr("the sessions the compare had opened on its server were ended."));
      // An ended backend takes its time to go on a loaded server.
      const auto left = [&] { return dying.on_server(db, engine.owner->session, "count(*)", engine.postgres()); };
      while (left() != "0" && std::chrono::steady_clock::now() < answered + 10s) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(left(), "0") << message << "; left on the server: "
                             << dying.on_server(db, engine.owner->session,
                                                engine.postgres()
                                                    ? "string_agg(concat_ws(' | ', pid, application_name, "
                                                      "backend_start, state, wait_event, query), '; ')"
                                                    : "group_concat(concat(id, ' ', command, ' ', "
                                                      "coalesce(info, '')))",
                                                engine.postgres());
    }
  }
}

// A PostgreSQL side whose link dies as a connection the compare opens on
// it signs in (the server's answer stops before it tells the session's
// id): the server holds that session, which no id the program knows can
// end. The words do not call every session ended; those the program knew
// are gone, and only sessions that never ran a statement are left.
TEST_F(DataCompareServers, APostgresSideWhoseLinkDiesAsAConnectionSignsInDoesNotCallItEnded) {
  using namespace std::chrono_literals;
  using DeadEnd = SlowingLink::DeadEnd;
  constexpr std::uint32_t kTimeout = 3;
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  small_postgres_pair(*pg);
  std::optional<ConnectionDraft> draft = slow_link_draft(kTimeout, true);
  ASSERT_TRUE(draft);
  const auto through = [&](const SlowingLink& link, const std::string& name) {
    ConnectionDraft linked = *draft;
    linked.name = name;
    linked.config.port = link.port();
    return Server{save(linked, std::nullopt), "", pg->database, pg->schema};
  };
  for (const DeadEnd end : {DeadEnd::hang, DeadEnd::close, DeadEnd::reset}) {
    SCOPED_TRACE(end == DeadEnd::hang ? "it hangs" : end == DeadEnd::close ? "it closes" : "it resets");
    SlowingLink source_link(draft->config.host, draft->config.port, 1h, 500ms);
    SlowingLink target_link(draft->config.host, draft->config.port, 1h, 500ms);
    // Past the target's first connection, which opens its session.
    target_link.die_signing_in_after(1);
    target_link.dead_end(end);
    const Server source = through(source_link, "Near");
    const Server target = through(target_link, "Dying");
    const auto [error, answered] = failed_dead_compare(source, target, draft->config.connect_timeout_secs, [] {});
    ASSERT_TRUE(error);
    const std::string message = error->find("message")->as_string();
    EXPECT_THAT(message, ::testing::HasSubstr("the target's connection Dying")) << message;
    EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("the sessions the compare had opened on its server "
                                                             "were ended.")))
        << message;
    EXPECT_THAT(message, ::testing::HasSubstr("may stay there")) << message;
    ASSERT_GE(target_link.died(), 1u) << message;
    const auto ran = [&] {
      return target_link.on_server(db, pg->session, "count(*) filter (where query <> '')", true);
    };
    while (ran() != "0" && std::chrono::steady_clock::now() < answered + 10s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran(), "0") << message << "; left on the server: "
                          << target_link.on_server(db, pg->session,
                                                   "string_agg(concat_ws(' | ', pid, application_name, "
                                                   "backend_start, state, wait_event, query), '; ')",
                                                   true);
    // The one the fixture meant to leave: signed in, its id never told.
    EXPECT_NE(target_link.on_server(db, pg->session, "count(*)", true), "0");
  }
}

// Links that die as a connection signs in, on one side or both, after its
// first connection or at it: the words name as the side the failure came
// over the one whose failure they give, whichever failed first, and say
// that the session it was still opening may stay, as the server shows one.
TEST_F(DataCompareServers, ASideWhoseLinkDiesAsItSignsInIsTheOneNamedAndItsOpeningIsTold) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kTimeout = 10;
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  small_postgres_pair(*pg);
  std::optional<ConnectionDraft> draft = slow_link_draft(kTimeout, true);
  ASSERT_TRUE(draft);
  struct Case {
    const char* name;
    // Connections that pass before one dies signing in; none: it passes.
    std::optional<std::size_t> source_dies_after;
    std::optional<std::size_t> target_dies_after;
    // The target's connect time-out is shorter, so its failure comes first.
    std::uint32_t source_connect_secs;
    std::uint32_t target_connect_secs;
    bool source_named;
    // The failure met the side's first session, before the compare opened.
    bool at_first;
  };
  const Case cases[] = {
      {"both die at their second connection, the target first", 1, 1, 4, 2, true, false},
      {"the source dies at its first connection", 0, std::nullopt, 3, 3, true, true},
      {"the target dies at its first connection", std::nullopt, 0, 3, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowingLink source_link(draft->config.host, draft->config.port, 1h, 500ms);
    SlowingLink target_link(draft->config.host, draft->config.port, 1h, 500ms);
    if (c.source_dies_after) source_link.die_signing_in_after(*c.source_dies_after);
    if (c.target_dies_after) target_link.die_signing_in_after(*c.target_dies_after);
    const auto through = [&](const SlowingLink& link, const std::string& name,
                             std::uint32_t connect_secs) {
      ConnectionDraft linked = *draft;
      linked.name = name;
      linked.config.port = link.port();
      linked.config.connect_timeout_secs = connect_secs;
      return Server{save(linked, std::nullopt), "", pg->database, pg->schema};
    };
    const Server source = through(source_link, "Near", c.source_connect_secs);
    const Server target = through(target_link, "Dying", c.target_connect_secs);
    const auto [error, answered] = failed_dead_compare(source, target, kTimeout, [] {});
    ASSERT_TRUE(error);
    const std::string message = error->find("message")->as_string();
    SlowingLink& named = c.source_named ? source_link : target_link;
    EXPECT_TRUE(message.starts_with(
        fmt::format("Timed out connecting to {}:{}", draft->config.host, named.port())))
        << message;
    if (c.at_first) {
      EXPECT_THAT(
          message,
          ::testing::HasSubstr(fmt::format(
              "The compare stopped: the {}'s table {}.{} could not be reached. The session it "
              "was still opening on that server as the link failed may stay there until the "
              "server notices the link is gone.",
              c.source_named ? "source" : "target", scratch_, c.source_named ? "src" : "tgt")))
          << message;
    } else {
      EXPECT_THAT(message, ::testing::HasSubstr(fmt::format("It came over the {}'s connection {}",
                                                            c.source_named ? "source" : "target",
                                                            c.source_named ? "Near" : "Dying")))
          << message;
      EXPECT_EQ(sessions_said_left_by(message, c.source_named ? "source" : "target").opening, 1u)
          << message;
    }
    // The one the words say may stay: signed in, its id never told.
    EXPECT_NE(named.on_server(db, pg->session, "count(*)", true), "0") << message;
  }
}

// A compare cancelled while a side opens one more connection: over a link
// that dies under the server's answer to its sign-in, the server keeps a
// session whose id the program never learnt, and the words name the side
// with the one it was opening; over a link that only trickles that answer,
// the program's close reaches the server, which ends the session, and the
// words do not count it. Either way they leave nothing the server keeps
// unsaid, and what it keeps for good is what they say was still opening.
// PostgreSQL's opening stops at the cancel; a MariaDB pool's ends at its
// deadline.
TEST_F(DataCompareServers, ACancelAsTheSessionsOpenNamesOnlyWhatTheServerKeeps) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kTimeout = 10;
  struct Case {
    const char* name;
    bool mariadb;
    bool dies;
  };
  const Case cases[] = {
      {"PostgreSQL, both links die under the sign-in", false, true},
      {"PostgreSQL, both links trickle the sign-in", false, false},
      {"MariaDB, the target's link dies under the sign-in", true, true},
      {"MariaDB, the target's link trickles the sign-in", true, false},
  };
  const std::optional<Server> pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::optional<Server> my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  small_postgres_pair(*pg);
  innodb_pair(*my, "insert into {0}.src select seq, concat('v', seq) from {0}.seq_1_to_100");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = c.mariadb ? *my : *pg;
    std::optional<ConnectionDraft> draft = slow_link_draft(kTimeout, !c.mariadb);
    ASSERT_TRUE(draft);
    SlowingLink source_link(draft->config.host, draft->config.port, 1h, 100ms);
    SlowingLink target_link(draft->config.host, draft->config.port, 1h, 100ms);
    // MariaDB's source passes: the target's look at its table comes after
    // the source's.
    for (SlowingLink* link : {&source_link, &target_link}) {
      if (c.mariadb && link == &source_link) continue;
      if (c.dies) {
        link->die_signing_in_after(1, c.mariadb);
      } else {
        link->trickle_signing_in_after(1);
      }
    }
    const auto through = [&](const SlowingLink& link, const std::string& name) {
      ConnectionDraft linked = *draft;
      linked.name = name;
      if (c.mariadb) return mariadb_through(link, linked);
      linked.config.port = link.port();
      return Server{save(linked, std::nullopt), "", server.database, server.schema};
    };
    const Server source = through(source_link, "Near source");
    const Server target = through(target_link, "Near target");
    std::future<CommandOutcome> comparing = std::async(
        std::launch::async, [&] { return compare(source, "src", target, "tgt", "{}", "opening"); });
    // The shaped side's second connection signing in (PostgreSQL's target
    // opens one too if it gets that far by the cancel).
    SlowingLink& shaped = c.mariadb ? target_link : source_link;
    while (shaped.accepted() < 2 && comparing.wait_for(1ms) != std::future_status::ready) {
    }
    std::this_thread::sleep_for(300ms);
    db.commands.fixture.state->transfers().cancel("opening");
    ASSERT_EQ(comparing.wait_for(20s), std::future_status::ready);
    const CommandOutcome outcome = comparing.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = parse(outcome);
    const std::string message = error.find("message")->as_string();
    EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << message;
    for (const auto& [side, link] :
         {std::pair{"source", &source_link}, std::pair{"target", &target_link}}) {
      const SaidLeft said = sessions_said_left_by(message, side);
      if (c.dies && link == &shaped) EXPECT_EQ(said.opening, 1u) << message;
      // The server's count once it is no more than `said`, or after `span`.
      const auto listed_within = [&, link = link](std::size_t said_count,
                                                  std::chrono::milliseconds span) {
        std::size_t listed = 0;
        for (const auto until = std::chrono::steady_clock::now() + span;;
             std::this_thread::sleep_for(50ms)) {
          listed = std::stoul(link->on_server(db, server.session, "count(*)", !c.mariadb));
          if (listed <= said_count || std::chrono::steady_clock::now() >= until) return listed;
        }
      };
      // Nothing the server keeps goes unsaid (a session whose close it heard
      // may take a moment to go).
      EXPECT_GE(said.left + said.opening, listed_within(said.left + said.opening, 3s))
          << side << ": " << message;
      // Those said to stay that a new connection was still ending go in the
      // end; what the server keeps for good is what was still opening.
      EXPECT_EQ(said.opening, listed_within(said.opening, 10s)) << side << ": " << message;
    }
  }
}

// A target that takes the connection and never answers: the compare ends
// at the connect time-out in words naming the host, the side and its
// table, or at once at the job's cancel; either way the source's sessions,
// open long before, are gone from the server when it answers, not held
// until the target's connect gives up.
// A side whose server closes or resets each new connection at once is a
// connect failure naming where, the side and its table.
TEST_F(DataCompareServers, ATargetClosedAtAcceptIsNamedWithItsTable) {
  using AtAccept = cv::testing::LatencyProxy::AtAccept;
  std::optional<FarMariaDb> setup = far_mariadb();
  if (!setup) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  auto& [my, link, far] = *setup;
  myisam_target(*my);
  for (const auto& [how, of_source] : {std::pair{AtAccept::close, false}, std::pair{AtAccept::reset, false},
                                       std::pair{AtAccept::reset, true}}) {
    SCOPED_TRACE(fmt::format("{} the {}'s", how == AtAccept::close ? "closed" : "reset", of_source ? "source" : "target"));
    link.at_accept(how);
    const CommandOutcome outcome = of_source ? compare(far, "src", *my, "tgt") : compare(*my, "src", far, "tgt");
    link.at_accept(AtAccept::pass);
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = parse(outcome);
    const std::string message = error.find("message")->as_string();
    EXPECT_EQ(error.find("kind")->as_string(), "network") << message;
    // A reset may come before the client's connect completes, which the
    // client does not tell from a refusal: the cause is its words then.
    EXPECT_TRUE(message.starts_with(fmt::format("Could not connect to 127.0.0.1:{}", link.port())) ||
                (how == AtAccept::reset &&
                 message.starts_with("Network error: Can't connect to server on '127.0.0.1' (the connection could not be made).")))
        << message;
    EXPECT_THAT(message, ::testing::EndsWith(fmt::format("The compare stopped: the {}'s table {}.{} could not be reached.",
                                                         of_source ? "source" : "target", scratch_,
                                                         of_source ? "src" : "tgt")));
  }
}

TEST_F(DataCompareServers, ATargetThatNeverAnswersEndsTheCompareAndLetsTheSourceGoAtOnce) {
  using namespace std::chrono_literals;
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  run(my->session, fmt::format("create table {0}.src (id int primary key, v text); insert into {0}.src values (1, 'a')",
                               scratch_));
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("Far");
  ASSERT_TRUE(draft);
  std::uint16_t silent_port = 0;
  const int silent = cv::testing::loopback_listener(silent_port);
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{silent};
  constexpr std::uint32_t kConnectTimeout = 3;
  ConnectionDraft nowhere = *draft;
  nowhere.config.port = silent_port;
  nowhere.config.connect_timeout_secs = kConnectTimeout;
  const Server target{save(nowhere, env_text("CV_MARIADB_PASSWORD")), "", scratch_, std::nullopt};
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "left to the connect time-out");
    SlowingLink source_link(draft->config.host, draft->config.port, 1h, 500ms);
    ConnectionDraft near = *draft;
    near.config.port = source_link.port();
    const Server source{save(near, env_text("CV_MARIADB_PASSWORD")), "", scratch_, std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> comparing =
        std::async(std::launch::async, [&] { return compare(source, "src", target, "src", "{}", "nowhere"); });
    // The source is open by then.
    if (cancel) {
      std::this_thread::sleep_for(1s);
      EXPECT_NE(source_link.on_server(db, my->session), "0") << "the source never opened";
      EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("nowhere"));
    }
    const auto from = std::chrono::steady_clock::now();
    const CommandOutcome outcome = comparing.get();
    const auto answered = std::chrono::steady_clock::now();
    // Sign-outs take the server a moment.
    while (source_link.on_server(db, my->session) != "0" && std::chrono::steady_clock::now() < answered + 500ms) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(source_link.on_server(db, my->session), "0") << "the source's session outlived the compare";
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = parse(outcome);
    const std::string message = error.find("message")->as_string();
    if (cancel) {
      EXPECT_LT(answered - from, 1s);
      EXPECT_EQ(message, "The transfer was cancelled.") << outcome.json;
      continue;
    }
    EXPECT_LT(answered - started, std::chrono::seconds(kConnectTimeout) + 2s);
    EXPECT_EQ(error.find("kind")->as_string(), "timeout") << outcome.json;
    EXPECT_EQ(message, fmt::format("Timed out connecting to {}:{}. The compare stopped: the target's table {}.src "
                                   "could not be reached.",
                                   nowhere.config.host, silent_port, scratch_))
        << outcome.json;
  }
}

// An apply whose statements' answers trickle in over a slow link ends at
// the statement time-out given each statement, in words naming the table,
// or at once at the job's cancel; in both nothing of it stays in the table.
TEST_F(DataCompareServers, AnApplyOverATricklingLinkEndsAtTheTimeOutOrTheCancel) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    // Enough rows that the statements' answers (each described value of
    // them) run past each connection's first bytes.
    rows_to_copy(engine, 3000);
    cv::testing::LatencyProxy link(engine.draft->config.host, engine.draft->config.port, 0ms);
    const Server far = engine.through(*this, link);
    ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
    const CommandOutcome compared = compare(far, "src", far, "tgt");
    ASSERT_TRUE(compared.ok) << compared.json;
    const std::string id = parse(compared).find("compare_id")->as_string();
    // Past each connection's sign-in and first answers, a byte every half
    // second: no statement's answer comes within the time-out.
    link.trickle(2 * 1024, 500ms, 1);
    const TrickleCase cases[] = {
        {"cancelled", true, 2500ms, "cancelled", "The transfer was cancelled."},
        {"timed out", false, 9000ms, "timeout",
         fmt::format("A change to {}.tgt did not end within the statement timeout of 2 s and was stopped. Nothing "
                     "was changed.",
                     scratch_)},
    };
    for (const TrickleCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
      if (c.cancel) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!db.commands.fixture.state->transfers().cancel("apply") && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
        // The statements are on their way by now.
        std::this_thread::sleep_for(500ms);
        db.commands.fixture.state->transfers().cancel("apply");
      }
      const auto from = std::chrono::steady_clock::now();
      const bool ended = applying.wait_for(c.within) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the apply waited past its bound";
      if (!ended) db.commands.fixture.state->transfers().cancel("apply");
      const CommandOutcome outcome = applying.get();
      ASSERT_FALSE(outcome.ok) << outcome.json;
      const json::Value error = parse(outcome);
      EXPECT_EQ(error.find("kind")->as_string(), c.kind) << outcome.json;
      EXPECT_THAT(error.find("message")->as_string(), ::testing::HasSubstr(c.says)) << outcome.json;
      EXPECT_LT(std::chrono::steady_clock::now() - from, c.within + 2s);
      // The server rolls back a transaction whose connection was closed
      // once it notices.
      const std::string count = fmt::format("select count(*) from {}.tgt", scratch_);
      const auto told = std::chrono::steady_clock::now() + 5s;
      while (db.scalar(engine.owner->session, count) != "0" && std::chrono::steady_clock::now() < told) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(db.scalar(engine.owner->session, count), "0");
    }
  }
}

// Every link to the target stalls as the apply's COMMIT goes out, the
// stop's and the ending's new connections too: the apply ends at the
// time-out and a few seconds, and its words say that the target's
// transaction may stay open until the server notices, as the server shows,
// not that nothing was changed.
TEST_F(DataCompareServers, AnApplyWhoseEveryTargetLinkStallsSaysItsTransactionMayStayOpen) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    rows_to_copy(engine, 3000);
    auto link = std::make_unique<cv::testing::LatencyProxy>(engine.draft->config.host, engine.draft->config.port, 0ms);
    const std::string id = compared_through(engine, *link);
    ASSERT_FALSE(id.empty());
    // The apply's transaction, as the server shows it to the test's own
    // connection.
    const std::string open_transaction =
        engine.postgres()
            ? fmt::format("select count(distinct l.pid) from pg_locks l join pg_class c on c.oid = l.relation join "
                          "pg_namespace n on n.oid = c.relnamespace where n.nspname = '{}' and c.relname = 'tgt' and "
                          "l.mode = 'RowExclusiveLock'",
                          scratch_)
            : fmt::format("select count(*) from information_schema.innodb_trx t join information_schema.processlist p "
                          "on p.id = t.trx_mysql_thread_id where p.db = '{}' and t.trx_rows_modified > 0",
                          scratch_);
    link->stall_all_when_sent("COMMIT");
    const std::optional<json::Value> error = apply_timed_out(id, link, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(
        error->find("message")->as_string(),
        fmt::format(
            "A change to {}.tgt did not end within the statement timeout of 2 s; the connection to "
            "the "
            "target was closed. The target did not answer: its transaction may stay open on the "
            "server, with its locks, until the server notices the link is gone, and what of it was "
            "saved is known only then. Compare again once it has ended.",
            scratch_))
        << json::to_json(*error);
    // What the words say, as the server tells it; the link's end then
    // lets the server see the connection go.
    EXPECT_EQ(db.scalar(engine.owner->session, open_transaction), "1");
    link.reset();
    const auto closed = std::chrono::steady_clock::now();
    while (db.scalar(engine.owner->session, open_transaction) != "0" && std::chrono::steady_clock::now() < closed + 10s) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(db.scalar(engine.owner->session, fmt::format("select count(*) from {}.tgt", scratch_)), "0");
  }
}

// The apply's link to the target is shut on the program's side only as
// its first INSERT goes out, after its UPDATEs ran: the server keeps the
// session, its transaction and the rows' locks, since it never hears the
// close, while new connections reach it. The session is ended from one,
// and the words say so, as the server shows.
TEST_F(DataCompareServers, AnApplyWhoseLinkIsShutOnItsSideOnlyEndsItsSessionOnTheServer) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft)
      CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    // Updates of every tenth row, then inserts of the last hundred.
    changed_pair(engine, 3000, 2900, 10);
    auto link = std::make_unique<cv::testing::LatencyProxy>(engine.draft->config.host,
                                                            engine.draft->config.port, 0ms);
    const std::string id = compared_through(engine, *link);
    ASSERT_FALSE(id.empty());
    link->half_close_when_sent(engine.postgres() ? "INSERT" : "INSERT INTO");
    const auto started = std::chrono::steady_clock::now();
    const CommandOutcome outcome = apply(id);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = parse(outcome);
    EXPECT_EQ(error.find("code")->as_string(), "CONNECTION_LOST") << outcome.json;
    EXPECT_EQ(
        error.find("message")->as_string(),
        fmt::format(
            "The connection to the target was lost while the apply changed {}.tgt, before its "
            "changes were committed. Its session was then ended on the server, which rolled them "
            "back: nothing of this batch was saved. Compare again to see what is left to change.",
            scratch_))
        << outcome.json;
    // No session of the link's is left in a transaction on the server,
    // though the link still holds its side open.
    std::vector<std::string> ports;
    for (const std::uint16_t port : link->server_ports()) ports.push_back(std::to_string(port));
    const std::string open_transactions =
        engine.postgres() ? fmt::format(
                                "select count(*) from pg_stat_activity where xact_start is not "
                                "null and client_port in ({})",
                                fmt::join(ports, ","))
                          : fmt::format(
                                "select count(*) from information_schema.innodb_trx t join "
                                "information_schema.processlist "
                                "p on p.id = t.trx_mysql_thread_id where substring_index(p.host, "
                                "':', -1) in ({})",
                                fmt::join(ports, ","));
    EXPECT_EQ(db.scalar_settled(engine.owner->session, open_transactions, "0", 3s), "0");
    EXPECT_EQ(
        db.scalar(engine.owner->session,
                  fmt::format(
                      "select concat(count(*), '/', sum(case when v = 'x' then 1 else 0 end)) from "
                      "{}.tgt",
                      scratch_)),
        "2900/290");
    link.reset();
  }
}

// The apply's COMMIT reaches the target and runs, but its answer is lost,
// and the server then ends the session (as one that notices the link gone
// does): the look from a new connection finds it gone, so the words say
// nothing of it stays open, not that the target did not answer, and that
// the changes may have been saved, as the server shows they were.
TEST_F(DataCompareServers, AnApplyWhoseCommitAnswerIsLostAfterItsSessionEndedSaysNothingStaysOpen) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft)
      CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    rows_to_copy(engine, 3000);
    auto link = std::make_unique<cv::testing::LatencyProxy>(engine.draft->config.host,
                                                            engine.draft->config.port, 0ms);
    const std::string id = compared_through(engine, *link);
    ASSERT_FALSE(id.empty());
    link->trickle_when_sent("COMMIT", 0ms, true);
    const std::string count = fmt::format("select count(*) from {}.tgt", scratch_);
    const std::optional<json::Value> error = apply_timed_out(id, link, [&] {
      ASSERT_EQ(db.scalar_settled(engine.owner->session, count, "3000", 10s), "3000")
          << "the COMMIT never ran";
      // Every session opened through the link so far ends on the server,
      // which the program does not hear: the link holds the close too.
      for (const std::uint16_t port : link->server_ports()) {
        if (engine.postgres()) {
          run(engine.owner->session,
              fmt::format(
                  "select pg_terminate_backend(pid) from pg_stat_activity where client_port = {}",
                  port));
          continue;
        }
        const std::string session =
            db.scalar(engine.owner->session,
                      fmt::format("select coalesce(max(id), 0) from information_schema.processlist "
                                  "where host = '127.0.0.1:{}'",
                                  port));
        if (session != "0") run(engine.owner->session, fmt::format("kill {}", session));
      }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->find("message")->as_string(),
              fmt::format("A change to {}.tgt did not end within the statement timeout of 2 s; the "
                          "connection to the "
                          "target was closed. Its session had already ended on the server, so "
                          "nothing of it stays "
                          "open there; its changes may have been saved, or rolled back. Compare "
                          "again to see what is "
                          "left to change.",
                          scratch_))
        << json::to_json(*error);
    EXPECT_THAT(error->find("detail")->as_string(),
                ::testing::HasSubstr(
                    "Its session had already ended on the server: the changes may have been saved, "
                    "or rolled back."))
        << json::to_json(*error);
    link.reset();
    EXPECT_EQ(db.scalar(engine.owner->session, count), "3000");
  }
}

// An apply into a MyISAM table over a link whose answers, on every
// connection, trickle in from a moment after it opened: a cancel among its
// statements ends it at once, and what it asks the server for the stop
// over that link goes with it, rather than keep a connection there while
// its answer trickles in.
TEST_F(DataCompareServers, AnApplyCancelledOverALinkTricklingFromAMomentOnEndsAtOnceAndLeavesNoSession) {
  using namespace std::chrono_literals;
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  const std::optional<ConnectionDraft> draft = slow_link_draft(5);
  ASSERT_TRUE(draft);
  for (const std::chrono::milliseconds gap : {300ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("a byte every {} ms", gap.count()));
    run(my->session, fmt::format("drop table if exists {0}.src, {0}.tgt;"
                                 "create table {0}.src (id int primary key, v text) engine=InnoDB;"
                                 "create table {0}.tgt (id int primary key, v text) engine=MyISAM;"
                                 "insert into {0}.src select seq, 'x' from {0}.seq_1_to_5000",
                                 scratch_));
    SlowingLink link(draft->config.host, draft->config.port, 1h, gap);
    const Server target = mariadb_through(link, *draft);
    const CommandOutcome compared = compare(*my, "src", target, "tgt");
    ASSERT_TRUE(compared.ok) << compared.json;
    const std::string id = parse(compared).find("compare_id")->as_string();
    // The apply's sign-in and look pass; its inserts run on into the trickle.
    link.slow_after(1000ms, gap);
    std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
    std::this_thread::sleep_for(2500ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("apply")) << "the cancel found no job";
    const bool ended = applying.wait_for(1500ms) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the apply went on past its cancel";
    const CommandOutcome outcome = applying.get();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = parse(outcome);
    EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
    EXPECT_TRUE(error.find("message")->as_string().starts_with("The transfer was cancelled.")) << outcome.json;
    EXPECT_LT(answered - cancelled_at, 1500ms);
    // The stop's own asks end within their short bound.
    while (link.on_server(db, my->session) != "0" && std::chrono::steady_clock::now() < answered + 3500ms) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(link.on_server(db, my->session), "0")
        << "left on the server: " << link.on_server(db, my->session, "group_concat(concat(id, ' ', command))");
  }
}

// An InnoDB apply whose target link goes dead (no bytes, no close; new
// connections pass) and which is then cancelled: its open transaction and
// its row locks are not left on the server, nor its helpers' sessions,
// which over that link would never be heard to close. The cancel comes at
// a few moments after the link died, the helpers' sockets quiet by then.
// The statement time-out is long, so that only the cancel ends the apply,
// also when a loaded server takes its time over the inserts.
TEST_F(DataCompareServers, AnInnoDbApplyCancelledOverADeadLinkLeavesNoTransactionOnTheServer) {
  using namespace std::chrono_literals;
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  const std::optional<ConnectionDraft> draft = slow_link_draft(30);
  ASSERT_TRUE(draft);
  for (const std::chrono::milliseconds before_cancel : {0ms, 300ms, 1200ms}) {
    SCOPED_TRACE(fmt::format("cancelled {} ms after the link died", before_cancel.count()));
    run(my->session, fmt::format("drop table if exists {0}.src, {0}.tgt", scratch_));
    innodb_pair(*my, "insert into {0}.src select seq, concat('v', seq) from {0}.seq_1_to_100000");
    SlowingLink link(draft->config.host, draft->config.port, 1h, 500ms);
    const Server target = mariadb_through(link, *draft);
    const CommandOutcome compared = compare(*my, "src", target, "tgt");
    ASSERT_TRUE(compared.ok) << compared.json;
    const std::string id = parse(compared).find("compare_id")->as_string();
    // The link's threads with an open transaction.
    const auto in_transaction = [&] {
      const std::string threads = link.on_server(db, my->session, "coalesce(group_concat(id), '0')");
      return db.scalar(my->session, fmt::format("select count(*) from information_schema.innodb_trx where "
                                                "trx_mysql_thread_id in ({}) and trx_rows_modified > 0",
                                                threads.empty() ? "0" : threads));
    };
    std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
    const auto started = std::chrono::steady_clock::now();
    while (in_transaction() == "0" && std::chrono::steady_clock::now() < started + 90s &&
           applying.wait_for(250ms) != std::future_status::ready) {
    }
    if (in_transaction() != "1") {
      link.go_dead();
      const bool over = applying.wait_for(0s) == std::future_status::ready;
      if (!over) db.commands.fixture.state->transfers().cancel("apply");
      FAIL() << "the apply's transaction was not seen; the apply " << (over ? "had ended: " : "was cancelled: ")
             << applying.get().json;
    }
    link.go_dead();
    std::this_thread::sleep_for(before_cancel);
    EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("apply")) << "the cancel found no job";
    const bool ended = applying.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the apply went on past its cancel";
    const CommandOutcome outcome = applying.get();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    // On a loaded machine the inserts may all have gone before the link
    // died, and the cancel then meet the COMMIT, which the server may have
    // run (ACancelWhileTheCommitGoesUnanswered… is that case).
    const std::string message = parse(outcome).find("message")->as_string();
    const bool saved = message.find("The changes were saved on the server") != std::string::npos;
    if (!saved) EXPECT_EQ(parse(outcome).find("kind")->as_string(), "cancelled") << outcome.json;
    while ((in_transaction() != "0" || std::stoi(link.on_server(db, my->session)) > 1) &&
           std::chrono::steady_clock::now() < answered + 3s) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(in_transaction(), "0") << "the apply's transaction was left open on the server";
    // Only the session's own connection may stay, idle: the program holds
    // it still, and finds it gone at its next statement.
    EXPECT_LE(std::stoi(link.on_server(db, my->session)), 1)
        << "left on the server: " << link.on_server(db, my->session, "group_concat(concat(id, ' ', command))");
    EXPECT_EQ(db.scalar(my->session, fmt::format("select count(*) from {}.tgt", scratch_)), saved ? "100000" : "0")
        << outcome.json;
  }
}

// An apply cancelled while its COMMIT, or its first INSERT, waits for an
// answer that a link gone dead never brings (new connections pass): the
// cancel ends the wait at once, and the words say what the server showed
// of the batch: still open (the statement was lost on the way; its session
// is ended there and nothing was changed) or committed (the answer was
// lost; the rows are there). A COMMIT already sent was once waited for up
// to the statement time-out, and PostgreSQL left the open batch there.
TEST_F(DataCompareServers, ACancelWhileTheCommitGoesUnansweredEndsAtOnceAndSaysHowTheServerStands) {
  using namespace std::chrono_literals;
  for (FarEngine& engine : far_engines()) {
    SCOPED_TRACE(engine.name);
    if (!engine.owner || !engine.draft) CV_SKIP_OR_FAIL(fmt::format("no {} test server", engine.name));
    const std::optional<ConnectionDraft> draft = slow_link_draft(30, engine.postgres());
    ASSERT_TRUE(draft);
    enum class At : std::uint8_t { commit, insert, keys_look };
    struct Case {
      const char* name;
      At at;
      bool reaching;
    };
    const Case cases[] = {{"the COMMIT was lost on the way", At::commit, false},
                          {"the COMMIT reached the server", At::commit, true},
                          {"the first INSERT was lost on the way", At::insert, false},
                          {"the look at the keys again was lost on the way", At::keys_look, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The MySQL family reads the keys referring to the target again
      // before its transaction, the others within it.
      if (c.at == At::keys_look && engine.postgres()) continue;
      const bool reaching = c.reaching;
      run(engine.owner->session, fmt::format("drop table if exists {0}.tgt_child, {0}.src, {0}.tgt", scratch_));
      rows_to_copy(engine, 2000);
      if (c.at == At::keys_look) {
        run(engine.owner->session,
            fmt::format("create table {0}.tgt_child (id int primary key, p int references {0}.tgt (id) on delete "
                        "cascade)",
                        scratch_));
      }
      SlowingLink link(draft->config.host, draft->config.port, 1h, 500ms);
      ConnectionDraft linked = *draft;
      linked.config.port = link.port();
      const Server target{save(linked, engine.password), "", engine.owner->database, engine.owner->schema};
      const CommandOutcome compared = compare(*engine.owner, "src", target, "tgt");
      ASSERT_TRUE(compared.ok) << compared.json;
      const std::string id = parse(compared).find("compare_id")->as_string();
      // The COMMIT alone as a statement of its own, as each protocol frames
      // it: a simple query, a COM_QUERY; the INSERT's text as it is
      // prepared.
      using namespace std::string_literals;
      link.die_on_sending(c.at == At::insert     ? fmt::format("INSERT INTO {}", engine.postgres() ? "\"" : "`")
                          : c.at == At::keys_look ? "'foreign key'"s
                          : engine.postgres()     ? "Q\0\0\0\x0b" "COMMIT\0"s
                                                  : "\x07\0\0\0\x03" "COMMIT"s,
                          reaching);
      const std::size_t died_before = link.died();
      std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
      const auto started = std::chrono::steady_clock::now();
      while (link.died() == died_before && std::chrono::steady_clock::now() < started + 60s &&
             applying.wait_for(20ms) != std::future_status::ready) {
      }
      ASSERT_GT(link.died(), died_before) << "the apply never sent what the link dies on: "
                                          << (applying.wait_for(0s) == std::future_status::ready ? applying.get().json
                                                                                                  : "it still runs");
      // The server has done with a COMMIT that reached it by then.
      std::this_thread::sleep_for(300ms);
      const auto cancelled_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("apply")) << "the cancel found no job";
      const bool ended = applying.wait_for(6s) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the apply waited on its link past the cancel";
      const CommandOutcome outcome = applying.get();
      EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 6s);
      ASSERT_FALSE(outcome.ok) << outcome.json;
      const json::Value error = parse(outcome);
      const std::string message = error.find("message")->as_string();
      const std::string copied = db.scalar(engine.owner->session, fmt::format("select count(*) from {}.tgt", scratch_));
      if (reaching) {
        EXPECT_THAT(message, ::testing::HasSubstr("The changes were saved on the server")) << outcome.json;
        EXPECT_EQ(copied, "2000");
      } else {
        EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
        EXPECT_EQ(message, "The transfer was cancelled.") << outcome.json;
        EXPECT_EQ(copied, "0");
      }
      // The batch's session, its transaction with it, is ended on the server.
      const auto answered = std::chrono::steady_clock::now();
      const auto open_transactions = [&] {
        if (engine.postgres()) {
          return link.on_server(db, engine.owner->session, "count(*) filter (where xact_start is not null)", true);
        }
        const std::string threads = link.on_server(db, engine.owner->session, "coalesce(group_concat(id), '0')");
        return db.scalar(engine.owner->session,
                         fmt::format("select count(*) from information_schema.innodb_trx where trx_mysql_thread_id "
                                     "in ({})",
                                     threads.empty() ? "0" : threads));
      };
      const auto sessions = [&] {
        return std::stoi(link.on_server(db, engine.owner->session, "count(*)", engine.postgres()));
      };
      while ((open_transactions() != "0" || sessions() > 1) && std::chrono::steady_clock::now() < answered + 5s) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(open_transactions(), "0") << "the batch's transaction was left open on the server";
      // A look's connection given up over the dead link stays, idle, until
      // the server notices.
      if (c.at == At::keys_look) continue;
      EXPECT_LE(sessions(), 1) << "left on the server: "
                               << link.on_server(db, engine.owner->session,
                                                 engine.postgres() ? "string_agg(pid || ' ' || state, '; ')"
                                                                   : "group_concat(concat(id, ' ', command))",
                                                 engine.postgres());
    }
  }
}

// A statement of an open transaction, cancelled once its session's link went
// dead (no bytes, no close; new connections pass): the server, asked over a
// new connection, stops the statement, and the program ends the session
// there, which rolls the transaction back and frees its row lock, rather than
// leaving it to the server's wait_timeout; the words say what the server did.
TEST_F(DataCompareServers, ACancelOverADeadLinkEndsTheSessionAndItsTransactionOnTheServer) {
  using namespace std::chrono_literals;
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  const std::optional<ConnectionDraft> draft = slow_link_draft(60);
  ASSERT_TRUE(draft);
  run(my->session, fmt::format("create table {0}.t (id int primary key, n int) engine=InnoDB;"
                               "insert into {0}.t values (7, 0)",
                               scratch_));
  SlowingLink link(draft->config.host, draft->config.port, 1h, 500ms);
  Server far = mariadb_through(link, *draft);
  far.session = db.open(far.connection);
  const auto run_far = [&](const std::string& sql) { return db.commands.call("run_sql", db.run_args(far.session, sql)); };
  const auto tx_state = [](const CommandOutcome& outcome) {
    return json::parse(outcome.json)->find("value")->find("tx_state")->as_string();
  };
  ASSERT_EQ(tx_state(run_far("begin")), "open");
  ASSERT_EQ(tx_state(run_far(fmt::format("update {}.t set n = n + 1000000 where id = 7", scratch_))), "open");
  std::future<CommandOutcome> sleeping = std::async(std::launch::async, [&] { return run_far("select sleep(30)"); });
  const auto started = std::chrono::steady_clock::now();
  while (link.on_server(db, my->session, "sum(command = 'Query')") != "1" &&
         std::chrono::steady_clock::now() < started + 20s) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(link.on_server(db, my->session, "sum(command = 'Query')"), "1") << "the statement was not seen running";
  const std::string thread = link.on_server(db, my->session, "max(if(command = 'Query', id, 0))");
  link.go_dead();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(db.commands.call("cancel_query", R"({"sessionId":")" + far.session + R"("})").json, "true");
  ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready) << "the statement went on past its cancel";
  const CommandOutcome outcome = sleeping.get();
  ASSERT_TRUE(outcome.ok) << outcome.json;
  const json::Value reply = *json::parse(outcome.json);
  const json::Value& error = *reply.find("value")->find("outcomes")->as_array().at(0).find("error");
  EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
  EXPECT_EQ(error.find("message")->as_string(),
            "The statement was cancelled. Its connection to the server had stopped answering, so the session was "
            "ended on the server, which rolled back the open transaction's changes; a table that cannot roll back, "
            "such as a MyISAM table, keeps its own.");
  EXPECT_EQ(error.find("detail")->as_string(),
            "The server stopped the statement when asked to, but its answer did not come back over the connection, "
            "so the session was ended on the server and the connection closed.");
  EXPECT_EQ(tx_state(outcome), "auto");
  // The server takes its time to clear a killed session on a loaded machine.
  const auto left = [&] {
    return db.scalar(my->session,
                     fmt::format("select count(*) from information_schema.processlist where id = {}", thread));
  };
  const auto killed = std::chrono::steady_clock::now();
  while (left() != "0" && std::chrono::steady_clock::now() < killed + 20s) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(left(), "0") << "the session was left on the server";
  // Its transaction's rollback may outlast the session's entry there.
  const auto open = [&] {
    return db.scalar(my->session, fmt::format("select count(*) from information_schema.innodb_trx where "
                                              "trx_mysql_thread_id = {}",
                                              thread));
  };
  while (open() != "0" && std::chrono::steady_clock::now() < killed + 20s) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(open(), "0") << "its transaction was left open";
  // The row lock went with the transaction.
  EXPECT_EQ(db.scalar(my->session, fmt::format("select n from {}.t where id = 7 for update nowait", scratch_)), "0");
}

TEST_F(DataCompareServers, TheFourNewestComparesAreKept) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  run(pg->session, fmt::format("create table {0}.a (id int primary key); insert into {0}.a values (1)", scratch_));
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    const CommandOutcome done = compare(*pg, "a", *pg, "a");
    ASSERT_TRUE(done.ok) << done.json;
    ids.push_back(parse(done).find("compare_id")->as_string());
    if (i == 0) paths.push_back(db.commands.app.compares->get(ids[0]).value()->journal_path.string());
  }
  EXPECT_EQ(db.commands.app.compares->size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
  const std::string gone = "This compare is no longer available. Compare again.";
  EXPECT_NE(db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", ids[0]))
                .json.find(gone),
            std::string::npos);
  EXPECT_NE(apply(ids[0]).json.find(gone), std::string::npos);
  const std::string path = (db.commands.fixture.folder.path() / "never.sql").string();
  EXPECT_NE(db.commands.call("data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{}}})",
                                                              ids[0], SqliteCommands::quoted(path)))
                .json.find(gone),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The newest answers, with nothing to do: only the two summary lines.
  const CommandOutcome script =
      db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", ids[4]));
  ASSERT_TRUE(script.ok) << script.json;
  const std::string text = json::parse(script.json)->as_string();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(text.starts_with("-- Makes ")) << text;
}

// A compare or an apply given the id of a job still running is refused
// before it does anything, and the running job stays the one its id's
// cancel reaches; once that job finished, the id is taken again.
TEST_F(DataCompareServers, AJobIdStillRunningIsRefusedAndTheRunningJobStaysCancellable) {
  const Server lite = sqlite();
  run(lite.session, "create table src (id integer primary key, v text); create table tgt (id integer primary key, v text);"
                    "insert into src values (1, 'a'), (2, 'b')");
  const CommandOutcome compared = compare(lite, "src", lite, "tgt");
  ASSERT_TRUE(compared.ok) << compared.json;
  const std::string id = parse(compared).find("compare_id")->as_string();
  TransferRegistry& transfers = db.commands.fixture.state->transfers();
  for (const char* running : {"job", "apply"}) {
    SCOPED_TRACE(running);
    const TransferRegistration first = transfers.register_transfer(running, "An export to a.csv").value();
    const CommandOutcome refused = std::string(running) == "job" ? compare(lite, "src", lite, "tgt") : apply(id);
    ASSERT_FALSE(refused.ok) << refused.json;
    const json::Value error = parse(refused);
    EXPECT_EQ(error.find("kind")->as_string(), "invalid_input") << refused.json;
    EXPECT_EQ(error.find("message")->as_string(),
              fmt::format("A job with the id {} is still running; give the new one its own id.", running));
    EXPECT_EQ(db.scalar(lite.session, "select count(*) from tgt"), "0");
    EXPECT_EQ(db.commands.call("cancel_transfer", fmt::format(R"({{"jobId":"{}"}})", running)).json, "true");
    EXPECT_TRUE(first.cancel->load());
    transfers.finish_transfer(running);
  }
  const CommandOutcome applied = apply(id);
  EXPECT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(db.scalar(lite.session, "select count(*) from tgt"), "2");
  EXPECT_FALSE(transfers.is_registered("apply"));
}

TEST_F(DataCompareServers, ACancelledApplyRunsNothingAndAKilledReadFailsTheCompare) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::string s = scratch_;
  run(pg->session, fmt::format("create table {0}.src (id int primary key, v text); create table {0}.tgt (id int primary key, v text);"
                               "insert into {0}.src select g, 'x' from generate_series(1, 2000) g;"
                               "create table {0}.big (id int primary key, v text);"
                               "insert into {0}.big select g, md5(g::text) from generate_series(1, 200000) g",
                               s));
  const CommandOutcome compared = compare(*pg, "src", *pg, "tgt");
  ASSERT_TRUE(compared.ok) << compared.json;
  const std::string id = parse(compared).find("compare_id")->as_string();
  const CommandOutcome cancelled = apply_stopped(id, [] { return true; });
  EXPECT_NE(cancelled.json.find("The transfer was cancelled."), std::string::npos) << cancelled.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select count(*) from {}.tgt", s)), "0");

  // The server ends a side's session while it reads: a view that sleeps
  // a little per row keeps the read running, and only a read of it sleeps.
  run(pg->session, fmt::format("create view {0}.slow as select id, v from {0}.big where pg_sleep(0.00002) is not null", s));
  const std::size_t journals_before = journals().size();
  bool terminated = false;
  const CommandOutcome killed = while_killing(
      [&] {
        return db.scalar(pg->session,
                         "select count(pg_terminate_backend(pid)) from pg_stat_activity where wait_event = "
                         "'PgSleep' and query like 'FETCH FORWARD % FROM cv_export'") != "0";
      },
      [&] { return compare(*pg, "slow", *pg, "big", R"({"key_columns":["id"]})"); }, terminated);
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(killed.ok) << killed.json;
  // The engine's own error, unchanged.
  EXPECT_NE(killed.json.find("terminating connection due to administrator command"), std::string::npos)
      << killed.json;
  EXPECT_EQ(journals().size(), journals_before);
  EXPECT_FALSE(db.commands.fixture.state->transfers().is_registered("job"));
}

// A side whose server connection is ended while the compare reads it: the
// failure is the lost connection in the words every screen offers Reconnect
// for, the server's own words kept as its detail.
TEST_F(DataCompareServers, AReadCutOffByTheServerIsTheLostConnection) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  const std::string s = scratch_;
  run(my->session, fmt::format("create table {0}.big (id int primary key, v text);"
                               "insert into {0}.big select seq, md5(seq) from {0}.seq_1_to_200000;"
                               "create view {0}.slow as select id, v from {0}.big where sleep(0.00002) = 0",
                               s));
  bool killed_one = false;
  const CommandOutcome cut = while_killing(
      [&] {
        const std::string id = db.scalar(
            my->session, fmt::format("select coalesce(max(id), 0) from information_schema.processlist where id <> "
                                     "connection_id() and info like 'SELECT %FROM `{}`.`slow`% ORDER BY %'",
                                     s));
        if (id == "0") return false;
        run(my->session, "kill " + id);
        return true;
      },
      [&] { return compare(*my, "slow", *my, "big", R"({"key_columns":["id"]})"); }, killed_one);
  ASSERT_TRUE(killed_one);
  ASSERT_FALSE(cut.ok) << cut.json;
  const json::Value error = parse(cut);
  EXPECT_EQ(error.find("code")->as_string(), "CONNECTION_LOST") << cut.json;
  EXPECT_TRUE(error.find("message")->as_string().starts_with(
      fmt::format("The connection to the server was lost. It came over the source's connection MariaDB while the "
                  "compare read {}.slow",
                  s)))
      << cut.json;
  EXPECT_FALSE(error.find("detail")->is_null()) << cut.json;
  // The compare's other read of the slow view may still run and hold the
  // database that the clean-up drops: it goes first.
  for (int i = 0; i < 200; ++i) {
    const std::string id = db.scalar(
        my->session, fmt::format("select coalesce(max(id), 0) from information_schema.processlist where id <> "
                                 "connection_id() and info like '%`{}`.%'",
                                 s));
    if (id == "0") break;
    db.scalar(my->session, "kill " + id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(DataCompareServers, ApplyOnProductionAsksWithTheDeleteCount) {
  auto pg = postgres("Prod", Environment::production);
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  run(pg->session, fmt::format("create table {0}.src (id int primary key); create table {0}.tgt (id int primary key);"
                               "insert into {0}.tgt values (1), (2)",
                               scratch_));
  const CommandOutcome compared = compare(*pg, "src", *pg, "tgt");
  ASSERT_TRUE(compared.ok) << compared.json;
  const std::string id = parse(compared).find("compare_id")->as_string();
  const CommandOutcome asked = apply(id, "[false,false,true]", "null");
  ASSERT_TRUE(asked.ok) << asked.json;
  EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
  EXPECT_NE(asked.json.find("Deletes 2 rows from tgt."), std::string::npos) << asked.json;
  EXPECT_NE(asked.json.find(R"("require_typed_name":"Prod")"), std::string::npos) << asked.json;
  const CommandOutcome wrong = apply(id, "[false,false,true]", R"({"acknowledged":true,"typed_name":"prod"})");
  EXPECT_NE(wrong.json.find("Type Prod exactly to confirm."), std::string::npos) << wrong.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select count(*) from {}.tgt", scratch_)), "2");
  const CommandOutcome done = apply(id, "[false,false,true]", R"({"acknowledged":true,"typed_name":"Prod"})");
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select count(*) from {}.tgt", scratch_)), "0");

  // One row is worded as one.
  run(pg->session, fmt::format("insert into {0}.tgt values (3)", scratch_));
  const CommandOutcome again = compare(*pg, "src", *pg, "tgt");
  ASSERT_TRUE(again.ok) << again.json;
  const CommandOutcome one = apply(parse(again).find("compare_id")->as_string(), "[false,false,true]", "null");
  EXPECT_NE(one.json.find("Deletes 1 row from tgt."), std::string::npos) << one.json;
}

// An apply refused midway: a MyISAM target keeps what the statements before
// the refused one wrote, and the reply says how much, by kind; the next
// compare finds exactly the rest to do. An InnoDB target keeps nothing.
// A refused value is never stored cut to fit, whatever the rows per INSERT.
TEST_F(DataCompareServers, AnApplyRefusedMidwaySaysWhatATableThatCannotRollBackKept) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  struct Case {
    std::string name;
    std::string engine;
    // The source's fourth row's value, and what goes after the compare.
    std::string fourth;
    std::string meanwhile;
    std::string refusal;
    std::string said;
    std::string left;
    std::string next_counts;
  };
  const std::string again = " Compare again to see what is left to change.";
  // The target's column, narrowed after the compare, refuses the source's
  // 300: the server refuses it at the third row to insert.
  const std::string narrowed = "alter table {}.tgt modify n tinyint";
  const Case cases[] = {
      // The apply's statements, tried on a copy first, meet the refusal there.
      {"a value refused", "MyISAM", "300", narrowed, "Out of range", "Nothing was changed.", "1:1,7:7,8:8",
       "0/4/2/1"},
      {"a value refused", "InnoDB", "300", narrowed, "Out of range", "", "1:1,7:7,8:8", "0/4/2/1"},
      // A row gone since the compare matches none on the copy too: the
      // trial meets it before the real table is touched.
      {"a row gone", "MyISAM", "4", "delete from {}.tgt where id = 8",
       "Expected to change 1 row(s) but 0 matched. The row may have been changed or deleted by someone else. The "
       "delete was of the row ('8') of",
       "Nothing was changed.", "1:1,7:7", "0/4/1/1"},
      {"the first row gone", "MyISAM", "4", "delete from {}.tgt where id = 7",
       "Expected to change 1 row(s) but 0 matched. The row may have been changed or deleted by someone else. The "
       "delete was of the row ('7') of",
       "Nothing was changed.", "1:1,8:8", "0/4/1/1"},
      // Past the trial, the real run meets it: a MyISAM target keeps what
      // ran before.
      {"a row gone on an InnoDB target", "InnoDB", "4", "delete from {}.tgt where id = 8",
       "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or deleted by "
       "someone else. The delete was of the row ('8') of",
       "", "1:1,7:7", "0/4/1/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.engine);
    run(my->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt;"
                                 "create table {0}.src (id int primary key, n int) engine=InnoDB;"
                                 "create table {0}.tgt (id int primary key, n int) engine={1};"
                                 "insert into {0}.src values (1, 10), (2, 2), (3, 3), (4, {2}), (5, 5);"
                                 "insert into {0}.tgt values (1, 1), (7, 7), (8, 8)",
                                 scratch_, c.engine, c.fourth));
    const CommandOutcome first = compare(*my, "src", *my, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(counts(parse(first)), "0/4/2/1") << first.json;
    if (!c.meanwhile.empty()) run(my->session, fmt::format(fmt::runtime(c.meanwhile), scratch_));
    const CommandOutcome refused = apply(parse(first).find("compare_id")->as_string());
    ASSERT_FALSE(refused.ok) << refused.json;
    const json::Value error = parse(refused);
    ASSERT_NE(error.find("message"), nullptr) << refused.json;
    const std::string message = error.find("message")->as_string();
    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    // A refused value is a data error.
    if (c.fourth == "300") {
      EXPECT_EQ(error.find("kind")->as_string(), "invalid_input") << refused.json;
    }
    if (c.said.empty()) {
      EXPECT_EQ(message.find("cannot roll back"), std::string::npos) << message;
    } else {
      EXPECT_THAT(message, ::testing::EndsWith(". " + c.said));
      EXPECT_EQ(message.find("Nothing was saved"), std::string::npos) << message;
    }
    EXPECT_EQ(db.scalar(my->session, fmt::format("select group_concat(id, ':', n order by id) from {}.tgt", scratch_)),
              c.left);
    EXPECT_FALSE(db.commands.fixture.state->transfers().is_registered("apply"));
    const CommandOutcome next = compare(*my, "src", *my, "tgt");
    ASSERT_TRUE(next.ok) << next.json;
    EXPECT_EQ(counts(parse(next)), c.next_counts) << next.json;
  }
}

// An apply into a table that cannot roll back, refused at a row far into
// its inserts (past what the trial on a copy reaches), says how many rows
// it wrote before the refusal, and that many are in the table; refused
// where the trial reaches, it changes nothing.
TEST_F(DataCompareServers, AnApplyRefusedFarIntoATableThatCannotRollBackCountsTheRowsItKept) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  for (const bool updates : {false, true}) {
    for (const std::size_t refused_at : {5999, 6000, 2}) {
      SCOPED_TRACE(fmt::format("{} refused at {}", updates ? "updates" : "inserts", refused_at));
      run(my->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt;"
                                   "create table {0}.src (id int primary key, n int) engine=InnoDB;"
                                   "create table {0}.tgt (id int primary key, n int) engine=MyISAM;"
                                   "insert into {0}.src select seq, if(seq = {1}, 300, 1) from {0}.seq_1_to_6000;"
                                   "{2}",
                                   scratch_, refused_at,
                                   updates ? fmt::format("insert into {}.tgt select seq, 0 from {}.seq_1_to_6000",
                                                         scratch_, scratch_)
                                           : ""));
      const CommandOutcome first = compare(*my, "src", *my, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      EXPECT_EQ(counts(parse(first)), updates ? "0/0/0/6000" : "0/6000/0/0") << first.json;
      // Narrowed after the compare: the server refuses the source's 300.
      run(my->session, fmt::format("alter table {}.tgt modify n tinyint", scratch_));
      const CommandOutcome refused = apply(parse(first).find("compare_id")->as_string());
      ASSERT_FALSE(refused.ok) << refused.json.substr(0, 500);
      const std::string message = parse(refused).find("message")->as_string();
      const std::uint64_t kept =
          std::stoull(db.scalar(my->session, fmt::format("select count(*) from {}.tgt where n = 1", scratch_)));
      if (refused_at < 50) {
        EXPECT_EQ(kept, 0U);
        EXPECT_NE(message.find("Nothing was changed."), std::string::npos) << message;
        EXPECT_EQ(message.find("cannot roll back: the changes"), std::string::npos) << message;
        continue;
      }
      EXPECT_EQ(kept, refused_at - 1);
      EXPECT_NE(message.find(fmt::format("tgt is a MyISAM table, which cannot roll back: the changes made before "
                                         "this stay in it ({} inserted, {} updated, 0 deleted)",
                                         updates ? 0 : kept, updates ? kept : 0)),
                std::string::npos)
          << message.substr(0, 600);
    }
  }
}

// What the engines' own clients make of a saved script, run as a user runs it.
std::string client_output(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 4096> buf;
  std::string out;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

std::string psql_command() {
  return fmt::format("PGHOST={} PGPORT={} PGUSER=postgres PGDATABASE=postgres psql -X -q",
                     env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"), env_text("CV_PG_PORT"));
}

std::string mariadb_command(const std::string& database) {
  return fmt::format("MYSQL_PWD='{}' mariadb --protocol=tcp -h '{}' -P '{}' -u '{}' '{}'",
                     env_text("CV_MARIADB_PASSWORD"), env_text("CV_MARIADB_HOST"), env_text("CV_MARIADB_PORT"),
                     env_text("CV_MARIADB_USER"), database);
}

// A stop of an apply into a MyISAM table among its rows, by the cancel or
// by the time-out over a link whose answers trickle in: the changes the
// reply says stay are all in the table, and any more the table holds are
// those of the statement it says was in flight (one whose answer never
// came may have run).
TEST_F(DataCompareServers, AStoppedApplyIntoATableThatCannotRollBackCountsWhatStays) {
  using namespace std::chrono_literals;
  std::optional<FarMariaDb> setup = far_mariadb();
  if (!setup) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  auto& [my, link, far] = *setup;
  struct Case {
    const char* name;
    bool over_trickle;
  };
  for (const Case c : {Case{"cancelled", false}, Case{"timed out over a trickle", true}}) {
    SCOPED_TRACE(c.name);
    // Each row takes a few milliseconds, so the stop lands among them.
    myisam_target(*my, fmt::format(";create trigger {0}.slow before insert on {0}.tgt for each row do sleep(0.002)",
                                   scratch_));
    ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
    link.trickle(0, 0ms);
    const CommandOutcome compared = compare(*my, "src", c.over_trickle ? far : *my, "tgt");
    ASSERT_TRUE(compared.ok) << compared.json;
    const std::string id = parse(compared).find("compare_id")->as_string();
    CommandOutcome stopped;
    if (c.over_trickle) {
      // Past the apply's sign-in and looks, among the answers to its updates.
      link.trickle(24 * 1024, 500ms, 1);
      stopped = apply(id);
    } else {
      // Stopped once some rows are in, as another client sees them.
      const std::string count = mariadb_command(scratch_) + " -N -e 'select count(*) from tgt'";
      stopped = apply_stopped(id, [&] { return !client_output(count).starts_with("1000"); });
    }
    ASSERT_FALSE(stopped.ok) << stopped.json;
    link.trickle(0, 0ms);
    const std::string message = parse(stopped).find("message")->as_string();
    // What the server holds changed, once the closed connection is gone.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t stayed = myisam_changes(*my);
    const auto told = told_stays(message);
    ASSERT_TRUE(told) << message;
    const auto [counted, in_flight] = *told;
    EXPECT_GT(counted, 0u) << message;
    EXPECT_LE(counted, stayed) << message;
    EXPECT_LE(stayed, counted + in_flight) << message << " (the table holds " << stayed << " changes)";
    EXPECT_TRUE(message.starts_with(c.over_trickle ? "A change to " : "The transfer was cancelled.")) << message;
  }
}

// An apply into a table that cannot roll back, over a link whose answers
// trickle in from the apply's first bytes on, hears its cancel at every
// moment: during its connect, during its look at the table and among its
// statements, it ends soon after with "The transfer was cancelled.", and
// the server's table changes no more once it is told.
TEST_F(DataCompareServers, AnApplyIntoATableThatCannotRollBackHearsItsCancelFromItsFirstMoment) {
  using namespace std::chrono_literals;
  std::optional<FarMariaDb> setup = far_mariadb(10);
  if (!setup) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  auto& [my, link, far] = *setup;
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":5}})").ok);
  const auto changed = [&] { return myisam_changes(*my); };
  struct Case {
    const char* name;
    // The link from the apply's first byte: 1 byte every 500 ms holds the
    // greeting past the cancel; 20 bytes every 100 ms lets the sign-in
    // through in about 3 s, the look at the table in 2 s more, and each
    // statement's answer after it.
    std::size_t chunk;
    std::chrono::milliseconds gap;
    // The cancel comes this long after the apply started, or once the
    // table shows this many changes.
    std::chrono::milliseconds after;
    std::uint64_t once_changed;
  };
  for (const Case c : {Case{"during its connect", 1, 500ms, 1500ms, 0}, Case{"during the look at its table", 20, 100ms, 4500ms, 0},
                       Case{"among its statements", 20, 100ms, 0ms, 3}}) {
    SCOPED_TRACE(c.name);
    myisam_target(*my);
    link.trickle(0, 0ms);
    const CommandOutcome compared = compare(*my, "src", far, "tgt");
    ASSERT_TRUE(compared.ok) << compared.json;
    const std::string id = parse(compared).find("compare_id")->as_string();
    link.trickle(0, c.gap, c.chunk);
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
    if (c.once_changed > 0) {
      while (changed() < c.once_changed && std::chrono::steady_clock::now() - started < 60s) std::this_thread::sleep_for(20ms);
    } else {
      std::this_thread::sleep_for(c.after);
    }
    const std::uint64_t before_cancel = changed();
    const auto cancelled_at = std::chrono::steady_clock::now();
    const CommandOutcome heard = db.commands.call("cancel_transfer", R"({"jobId":"apply"})");
    EXPECT_EQ(heard.json, "true") << "the cancel found no job to stop";
    const bool ended = applying.wait_for(3s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_TRUE(ended) << "the apply went on past its cancel";
    if (!ended) {
      link.trickle(0, 0ms);
      while (applying.wait_for(50ms) != std::future_status::ready) db.commands.fixture.state->transfers().cancel("apply");
    }
    const CommandOutcome outcome = applying.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = parse(outcome);
    const std::string message = error.find("message")->as_string();
    EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
    EXPECT_TRUE(message.starts_with("The transfer was cancelled.")) << message;
    EXPECT_LT(took, 2500ms) << message;
    // What the table holds once told, and later with the link whole again:
    // nothing more than a statement in flight at the cancel.
    const std::uint64_t told = changed();
    link.trickle(0, 0ms);
    std::this_thread::sleep_for(1500ms);
    const std::uint64_t later = changed();
    EXPECT_EQ(later, told) << message;
    EXPECT_LE(told, before_cancel + 1) << message;
    if (c.once_changed == 0) {
      EXPECT_EQ(later, 0u) << message;
      continue;
    }
    const auto stays = told_stays(message);
    ASSERT_TRUE(stays) << message;
    const auto [counted, in_flight] = *stays;
    EXPECT_LE(counted, later) << message;
    EXPECT_LE(later, counted + in_flight) << message;
  }
}

// An apply into a MyISAM table cancelled while it tries its statements on
// a temporary copy first (each statement a round trip over a link of a few
// milliseconds) ends within a fraction of a second of the cancel, nothing
// changed and nothing of the trial left running on the server.
TEST_F(DataCompareServers, AnApplyCancelledDuringItsTrialOnACopyEndsAtOnce) {
  using namespace std::chrono_literals;
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("Far");
  ASSERT_TRUE(draft);
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":10}})").ok);
  myisam_target(*my);
  cv::testing::LatencyProxy link(draft->config.host, draft->config.port, 4ms);
  const Server far = mariadb_through(link, *draft);
  const CommandOutcome compared = compare(*my, "src", far, "tgt");
  ASSERT_TRUE(compared.ok) << compared.json;
  const std::string id = parse(compared).find("compare_id")->as_string();
  const std::string trying =
      "select count(*) from information_schema.processlist where info like '%cv\\_tried\\_%' and info not like "
      "'%processlist%'";
  // The apply's sign-in and its look at the table take a few round trips;
  // its trial then runs for about two seconds.
  for (const std::chrono::milliseconds into : {400ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("cancelled {} ms after the apply connected", into.count()));
    const std::size_t before = link.openings().size();
    std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
    const auto started = std::chrono::steady_clock::now();
    while (link.openings().size() == before && std::chrono::steady_clock::now() < started + 20s) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(into);
    ASSERT_NE(applying.wait_for(0s), std::future_status::ready) << "the apply ended before its cancel";
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("apply")) << "the cancel found no job";
    const bool ended = applying.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the apply went on past its cancel";
    const CommandOutcome outcome = applying.get();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = parse(outcome);
    EXPECT_EQ(error.find("kind")->as_string(), "cancelled") << outcome.json;
    EXPECT_LT(took, 600ms) << outcome.json;
    EXPECT_EQ(myisam_changes(*my), 0u) << outcome.json;
    EXPECT_EQ(db.scalar(my->session, trying), "0") << "the trial ran on past the cancel";
  }
}

// An import into a table that cannot roll back holds its job from before
// the look at the table, so that a cancel during that look over a slow link
// ends it with nothing written; stopped among its rows, it never counts fewer
// than the table holds.
TEST_F(DataCompareServers, AnImportWhoseLookAtItsTableWaitsHearsItsCancel) {
  using namespace std::chrono_literals;
  std::optional<FarMariaDb> setup = far_mariadb();
  if (!setup) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  auto& [my, link, far] = *setup;
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":20}})").ok);
  myisam_target(*my);
  const json::Value opened =
      db.ok("connect", fmt::format(R"({{"connectionId":"{}","database":"{}"}})", far.connection, scratch_));
  const std::string session = opened.find("session_id")->as_string();
  const std::filesystem::path csv =
      std::filesystem::temp_directory_path() / fmt::format("cv-import-cancel-{}.csv", ::getpid());
  {
    std::ofstream out(csv);
    for (int id = 3001; id <= 3050; ++id) out << id << ",z\n";
  }
  const auto args = [&](const char* job, const char* options) {
    return fmt::format(
        R"({{"sessionId":"{}","object":{{"kind":"table","database":"{}","schema":null,"name":"tgt"}},"source":{{"type":"csv","path":{},"options":{{}}}},"mapping":[{{"column":"id","field":0,"key":null}},{{"column":"v","field":1,"key":null}}],"options":{},"jobId":"{}","confirmation":null}})",
        session, scratch_, SqliteCommands::quoted(csv.string()), options, job);
  };
  const auto imported = [&] {
    return std::stoull(db.scalar(my->session, fmt::format("select count(*) from {}.tgt where id > 3000", scratch_)));
  };
  // Cancelled once `rows` are in the table (0: half a second in, over a link
  // passing 20 bytes every 100 ms); the reply, once it came.
  const auto cancelled = [&](const char* job, const char* options, std::uint64_t rows) {
    if (rows == 0) link.trickle(0, 100ms, 20);
    std::future<CommandOutcome> importing =
        std::async(std::launch::async, [&] { return db.commands.call("import_data", args(job, options)); });
    const auto started = std::chrono::steady_clock::now();
    if (rows == 0) std::this_thread::sleep_for(500ms);
    while (rows > 0 && imported() < rows && std::chrono::steady_clock::now() - started < 60s) {
      std::this_thread::sleep_for(20ms);
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(db.commands.call("cancel_transfer", fmt::format(R"({{"jobId":"{}"}})", job)).json, "true")
        << "the cancel found no job";
    const bool ended = importing.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the import went on past its cancel";
    if (!ended) {
      link.trickle(0, 0ms);
      while (importing.wait_for(50ms) != std::future_status::ready) db.commands.fixture.state->transfers().cancel(job);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2500ms);
    CommandOutcome outcome = importing.get();
    link.trickle(0, 0ms);
    std::this_thread::sleep_for(1s);
    return outcome;
  };
  // During the look at the table: nothing written.
  const CommandOutcome looked = cancelled("imp", "null", 0);
  ASSERT_FALSE(looked.ok) << looked.json;
  EXPECT_EQ(parse(looked).find("kind")->as_string(), "cancelled") << looked.json;
  EXPECT_EQ(imported(), 0u);
  // Among its rows, each of which the server holds 0.3 s after writing it (a
  // stop then leaves the row in the table, its answer never sent): the rows
  // the reply says were committed are all in the table, and any more are
  // those it says were in flight.
  run(my->session, fmt::format("create trigger {0}.slow after insert on {0}.tgt for each row do sleep(0.3)", scratch_));
  const CommandOutcome among = cancelled("imp2", R"({"batch_rows":1})", 3);
  std::filesystem::remove(csv);
  ASSERT_TRUE(among.ok) << among.json;
  const json::Value reply = parse(among);
  const json::Value* value = reply.find("value");
  ASSERT_TRUE(value != nullptr && value->find("message") != nullptr) << among.json;
  const std::string message = value->find("message")->as_string();
  static const std::regex told(
      R"(The transfer was cancelled\. (\d+) rows were committed before this\. tgt is a MyISAM table, which cannot roll back: the rows written before this stay in it(, and the (\d+) rows? of the statement in flight when it was stopped may have been saved too)?\.)");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(message, said, told)) << message;
  const std::uint64_t counted = std::stoull(said[1]);
  const std::uint64_t in_flight = said[3].matched ? std::stoull(said[3]) : 0;
  const std::uint64_t held = imported();
  EXPECT_LE(counted, held) << message;
  EXPECT_LE(held, counted + in_flight) << message;
}

class DataCompareWrites : public DataCompareServers {
 protected:
  std::string script(const std::string& id, const std::string& kinds = "[true,true,true]") {
    const CommandOutcome sql =
        db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":{}}})", id, kinds));
    return sql.ok ? json::parse(sql.json)->as_string() : "refused: " + sql.json;
  }

  std::filesystem::path save_script(const std::string& id) {
    const std::filesystem::path file = db.commands.fixture.folder.path() / fmt::format("sync-{}.sql", id);
    const CommandOutcome saved = db.commands.call(
        "data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{},"replace":true}})",
                                         id, SqliteCommands::quoted(file.string())));
    EXPECT_TRUE(saved.ok) << saved.json;
    return file;
  }

  // As the script's header says to run it.
  std::string sqlite3_command(const Server& lite) {
    return fmt::format("sqlite3 -bail '{}' < ",
                       db.scalar(lite.session, "select file from pragma_database_list where name = 'main'"));
  }

  std::string compare_id(const CommandOutcome& outcome) {
    EXPECT_TRUE(outcome.ok) << outcome.json;
    return outcome.ok ? parse(outcome).find("compare_id")->as_string() : "";
  }

  std::string warnings_of(const CommandOutcome& compared) {
    EXPECT_TRUE(compared.ok) << compared.json;
    return compared.ok ? json::to_json(*parse(compared).find("diff")->find("warnings")) : "";
  }

  // The apply of compare `id` under `kinds` is refused with nothing
  // changed, in words holding `said`: `rows` reads the target's rows as
  // they were, `before`.
  void expect_refused_unchanged(const std::string& id, const std::function<std::string()>& rows,
                                const std::string& before, const std::string& said = "",
                                const std::string& kinds = "[true,true,true]") {
    const CommandOutcome applied = apply(id, kinds);
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(said), std::string::npos) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(rows(), before);
  }

  // A compare of src with tgt: where `said`, it names it and an apply of
  // `kinds` is refused with it, nothing changed; else the apply leaves
  // `after`.
  void expect_named_or_applied(const Server& server, const std::function<std::string()>& rows,
                               const std::string& said, const std::string& kinds, const std::string& after) {
    const std::string before = rows();
    const CommandOutcome first = compare(server, "src", server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const std::string id = compare_id(first);
    if (!said.empty()) {
      EXPECT_NE(warnings_of(first).find(said), std::string::npos) << first.json;
      expect_refused_unchanged(id, rows, before, said, kinds);
      return;
    }
    const CommandOutcome applied = apply(id, kinds);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(rows(), after);
  }

  // The compare run again counts `expected`.
  // The target's rows as "id:c,…" in id order.
  std::string id_c_rows(const Server& server) {
    return db.scalar(server.session,
                     fmt::format(fmt::runtime(server.schema ? "select string_agg(id || ':' || c, ',' order by id) from {}.tgt"
                                                            : "select group_concat(id, ':', c order by id) from {}.tgt"),
                                 scratch_));
  }

  // The rows of `table` as "id:column,…" in id order, NULL as "-".
  std::string id_rows(const Server& server, const std::string& table, const std::string& column) {
    const std::string agg = server.schema ? "select coalesce(string_agg(id || ':' || coalesce({2}::text, '-'), ',' "
                                            "order by id), '') from {0}.{1}"
                                          : "select ifnull(group_concat(id, ':', ifnull({2}, '-') order by id), '') "
                                            "from {0}.{1}";
    return db.scalar(server.session, fmt::format(fmt::runtime(agg), scratch_, table, column));
  }

  // The compare `first` names `said` in its warnings (where `said` is empty,
  // none holds `absent`); where `deletes`, the apply's question carries it
  // too. Then the apply runs, named and not refused.
  void expect_said_asked_and_applied(const CommandOutcome& first, const std::string& said, const std::string& absent,
                                     bool deletes) {
    const std::string warnings = warnings_of(first);
    if (said.empty()) {
      EXPECT_EQ(warnings.find(absent), std::string::npos) << warnings;
    } else {
      EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
    }
    if (deletes) {
      const CommandOutcome asked = apply(compare_id(first), "[true,true,true]", "null");
      EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
      EXPECT_NE(asked.json.find(said.empty() ? "Deletes " : said), std::string::npos) << asked.json;
    }
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json;
  }

  void expect_compared_again(const Server& source, const Server& target, const std::string& expected) {
    const CommandOutcome again = compare(source, "src", target, "tgt");
    ASSERT_TRUE(again.ok) << again.json;
    EXPECT_EQ(counts(parse(again)), expected) << again.json;
  }

  // src holds `value` in row 1 and NULL in row 2, tgt NULL in rows 1 and 3
  // (both in the scratch schema, but on SQLite):
  // the compare names `said` of row 1 and an apply is refused with the
  // target's `rows` unchanged; `said` empty, nothing is named and the apply
  // lands the value.
  void expect_named_or_landed(const Server& source, const std::string& source_type, const std::string& value,
                              const Server& target, const std::string& target_type, const std::string& said,
                              const std::function<std::string()>& rows) {
    const auto table = [&](const Server& server, std::string_view name) {
      return server.database == "main" ? std::string(name) : fmt::format("{}.{}", scratch_, name);
    };
    run(source.session, fmt::format("drop table if exists {0}; create table {0} (id int primary key, v {1});"
                                    "insert into {0} values (1, {2}), (2, NULL)",
                                    table(source, "src"), source_type, value));
    run(target.session, fmt::format("drop table if exists {0}; create table {0} (id int primary key, v {1});"
                                    "insert into {0} values (1, NULL), (3, NULL)",
                                    table(target, "tgt"), target_type));
    const std::string before = rows();
    const CommandOutcome first = compare(source, "src", target, "tgt");
    const std::string warnings = warnings_of(first);
    if (said.empty()) {
      EXPECT_EQ(warnings, "[]");
      const CommandOutcome applied = apply(compare_id(first));
      ASSERT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
      expect_compared_again(source, target, "2/0/0/0");
      return;
    }
    EXPECT_NE(warnings.find("of the row ('1'): "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
    expect_refused_unchanged(compare_id(first), rows, before);
  }

  // One value of `source_type` in `source` into `target_type` in `target`,
  // and what the compare says of it (expect_named_or_landed).
  struct ValueCase {
    const Server* source;
    std::string source_type;
    std::string value;  // SQL of the source's value
    const Server* target;
    std::string target_type;
    std::string said;
  };
  void expect_each_named_or_landed(const std::vector<ValueCase>& cases) {
    for (const ValueCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} into {}", c.source_type, c.value, c.target_type));
      expect_named_or_landed(*c.source, c.source_type, c.value, *c.target, c.target_type, c.said, [&] {
        return db.scalar(c.target->session,
                         fmt::format("select concat(count(*), ':', sum(id), ':', count(v)) from {}.tgt", scratch_));
      });
    }
  }
};

// A column the target computes from its others is not compared unless the
// user names it; named, a difference in it is refused by name rather than
// counted and left.
TEST_F(DataCompareWrites, AColumnTheTargetComputesIsComparedOnlyWhenNamedAndThenRefused) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    const Server* server;
    std::string computed;
  };
  const std::vector<Case> cases = {
      {&*pg, "g int generated always as (a * 2) stored"},
      {&*my, "g int as (a * 2) virtual"},
      {&*my, "g int as (a * 2) persistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computed);
    const Server& server = *c.server;
    run(server.session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt;"
                                    "create table {0}.src (id int primary key, a int, g int);"
                                    "create table {0}.tgt (id int primary key, a int, {1});"
                                    "insert into {0}.src values (1, 1, 5), (2, 3, 7);"
                                    "insert into {0}.tgt (id, a) values (1, 1)",
                                    s, c.computed));
    const CommandOutcome first = compare(server, "src", server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const json::Value reply = parse(first);
    EXPECT_EQ(counts(reply), "1/1/0/0") << first.json;
    EXPECT_EQ(json::to_json(*reply.find("diff")->find("columns")), R"(["id","a"])") << first.json;
    const std::string id = reply.find("compare_id")->as_string();
    EXPECT_NE(script(id).find("1 to insert, 0 to update, 0 to delete"), std::string::npos) << script(id);
    const CommandOutcome applied = apply(id);
    ASSERT_TRUE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(R"("inserted":1,"updated":0,"deleted":0)"), std::string::npos) << applied.json;
    EXPECT_EQ(counts(parse(compare(server, "src", server, "tgt"))), "2/0/0/0");

    // Named, the difference is found and neither written nor called done.
    const std::string named = compare_id(compare(server, "src", server, "tgt", R"({"columns":["a","g"]})"));
    const CommandOutcome refused = apply(named);
    EXPECT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find("A sync cannot write column `g`"), std::string::npos) << refused.json;
    EXPECT_NE(script(named).find("A sync cannot write column `g`"), std::string::npos) << script(named);
  }
}

// A compare that leaves out a column the target computes says so, by
// column and reason, in its plan and its reply: rows that differ only
// there are counted identical, which the user must be able to see.
TEST_F(DataCompareWrites, TheColumnsTheTargetComputesAreNamedAsNotCompared) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    const Server* server;
    std::string computed;
  };
  const std::vector<Case> cases = {
      {&*pg, "g int generated always as (a * 2) stored, h int generated always as (a * 3) stored"},
      {&*my, "g int as (a * 2) virtual, h int as (a * 3) persistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computed);
    const Server& server = *c.server;
    run(server.session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt;"
                                    "create table {0}.src (id int primary key, a int, g int, h int);"
                                    "create table {0}.tgt (id int primary key, a int, {1});"
                                    "insert into {0}.src values (1, 1, 5, 7);"
                                    "insert into {0}.tgt (id, a) values (1, 1)",
                                    s, c.computed));
    const auto notices = [](const json::Value& plan) { return json::to_json(*plan.find("notices")); };
    const std::string left_out =
        R"([{"kind":"not_compared","reason":"generated","columns":["g","h"],"text":"Columns g and h are not )"
        R"(compared: the target computes them from its other columns, so rows that differ only there count as )"
        R"(identical. Tick their Compare boxes to compare them."}])";
    const CommandOutcome planned = db.commands.call(
        "data_compare_plan", fmt::format(R"({{"source":{},"target":{},"options":null}})", side(server, "src"),
                                         side(server, "tgt")));
    ASSERT_TRUE(planned.ok) << planned.json;
    ASSERT_NE(parse(planned).find("notices"), nullptr) << planned.json;
    EXPECT_EQ(notices(parse(planned)), left_out);
    const CommandOutcome compared = compare(server, "src", server, "tgt");
    ASSERT_TRUE(compared.ok) << compared.json;
    EXPECT_EQ(counts(parse(compared)), "1/0/0/0") << compared.json;
    ASSERT_NE(parse(compared).find("plan")->find("notices"), nullptr) << compared.json;
    EXPECT_EQ(notices(*parse(compared).find("plan")), left_out);
    // Named, they are compared, and nothing is said.
    const CommandOutcome named = compare(server, "src", server, "tgt", R"({"columns":["a","g","h"]})");
    ASSERT_TRUE(named.ok) << named.json;
    EXPECT_EQ(counts(parse(named)), "0/0/0/1") << named.json;
    EXPECT_EQ(notices(*parse(named).find("plan")), "[]");
  }
}

// An identity key that numbers every row itself takes the source's key only
// when the INSERT says so; without it the row got another key, or a
// duplicate one.
TEST_F(DataCompareWrites, AnIdentityKeyThatNumbersEveryRowIsInsertedWithTheSourcesKey) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::string s = scratch_;
  const std::string setup = fmt::format(
      "drop table if exists {0}.src; drop table if exists {0}.tgt;"
      "create table {0}.src (id int primary key, a int);"
      "create table {0}.tgt (id int generated always as identity primary key, a int);"
      "insert into {0}.src values (1, 1), (6, 2);"
      "insert into {0}.tgt (a) values (1)",
      s);
  run(pg->session, setup);
  const std::string id = compare_id(compare(*pg, "src", *pg, "tgt"));
  const std::string text = script(id);
  EXPECT_NE(text.find(fmt::format(R"(INSERT INTO "{}"."tgt" ("id", "a") OVERRIDING SYSTEM VALUE VALUES)", s)),
            std::string::npos)
      << text;
  const CommandOutcome applied = apply(id);
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id || ':' || a, ',' order by id) from {}.tgt", s)),
            "1:1,6:2");
  EXPECT_EQ(counts(parse(compare(*pg, "src", *pg, "tgt"))), "2/0/0/0");

  // The saved script does the same in psql on a target as it was.
  run(pg->session, setup);
  const std::filesystem::path file = save_script(compare_id(compare(*pg, "src", *pg, "tgt")));
  client_output(psql_command() + " -f '" + file.string() + "'");
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id || ':' || a, ',' order by id) from {}.tgt", s)),
            "1:1,6:2");

  // Such a column that is no key cannot be changed in a row: refused by name.
  run(pg->session, fmt::format("drop table {0}.src; drop table {0}.tgt;"
                               "create table {0}.src (k int primary key, n int);"
                               "create table {0}.tgt (k int primary key, n int generated always as identity);"
                               "insert into {0}.src values (1, 50); insert into {0}.tgt (k) values (1)",
                               s));
  const CommandOutcome refused = apply(compare_id(compare(*pg, "src", *pg, "tgt")));
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("A sync cannot write column `n`"), std::string::npos) << refused.json;
}

// A key the target numbers itself when given none is inserted as the
// source has it: MariaDB numbers a row given 0 as one given nothing.
// A target trigger that rewrites the rows keeps other values than the
// apply wrote: the apply says how many rows still differ instead of
// success. Fractions of a second a narrower column would not keep are
// named before the write instead.
TEST_F(DataCompareWrites, AnApplyTheTargetDoesNotKeepAsWrittenIsNoSuccess) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    const Server* server;
    std::string setup;
    std::string left;  // what the apply must say is left
    std::string named = "";  // what the compare names instead, nothing written
  };
  const std::vector<Case> cases = {
      {"postgres_narrower_columns", &*pg,
       fmt::format("create table {0}.src (id int primary key, d numeric(10,4), ts timestamp(6), r double precision);"
                   "create table {0}.tgt (id int primary key, d numeric(10,2), ts timestamp(0), r real);"
                   "insert into {0}.src values (1, 1.23, '2020-01-01 00:00:00.123456', 0.25),"
                   " (2, 2, '2020-01-01', 0.5);"
                   "insert into {0}.tgt values (1, 1, '2020-01-01', 0), (2, 2, '2020-01-01', 0.5)", s),
       "", "the type keeps whole seconds only, so writing it rounds the value"},
      {"postgres_trigger_rewriting_rows", &*pg,
       fmt::format("create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v int);"
                   "insert into {0}.src values (1, 10), (2, 20), (3, 30);"
                   "insert into {0}.tgt values (1, 11), (2, 20), (4, 40);"
                   "create function {0}.clamp() returns trigger language plpgsql as"
                   " 'begin new.v := 0; return new; end';"
                   "create trigger clamp before insert or update on {0}.tgt for each row execute function {0}.clamp()",
                   s),
       "2 rows are still not as in the source (0 missing, 2 different, 0 not in the source)"},
      {"mariadb_narrower_columns", &*my,
       fmt::format("create table {0}.src (id int primary key, d decimal(10,4), r double, ts datetime(6));"
                   "create table {0}.tgt (id int primary key, d decimal(10,2), r float, ts datetime);"
                   "insert into {0}.src values (1, 1.23, 0.25, '2020-01-01 00:00:00.123456');"
                   "insert into {0}.tgt values (1, 1, 0, '2020-01-01')", s),
       "", "the type keeps whole seconds only, so writing it cuts the value"},
      {"mariadb_trigger_rewriting_rows", &*my,
       fmt::format("create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v int);"
                   "insert into {0}.src values (1, 10), (2, 20), (3, 30);"
                   "insert into {0}.tgt values (1, 11), (2, 20), (4, 40);"
                   "create trigger {0}.clamp_i before insert on {0}.tgt for each row set new.v = 0;"
                   "create trigger {0}.clamp_u before update on {0}.tgt for each row set new.v = 0", s),
       "2 rows are still not as in the source (0 missing, 2 different, 0 not in the source)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", s));
    run(c.server->session, c.setup);
    const CommandOutcome first = compare(*c.server, "src", *c.server, "tgt");
    if (!c.named.empty()) {
      EXPECT_NE(warnings_of(first).find(fmt::format("of the row ('1'): {}", c.named)), std::string::npos)
          << first.json;
      const auto rows = [&] {
        const std::string row = "concat_ws('|', id, d, ts, r)";
        return db.scalar(c.server->session,
                         fmt::format("select {} from {}.tgt",
                                     c.server == &*pg ? "string_agg(" + row + ", ',' order by id)"
                                                      : "group_concat(" + row + " order by id)",
                                     s));
      };
      expect_refused_unchanged(compare_id(first), rows, rows());
      continue;
    }
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(c.left), std::string::npos) << applied.json;
    EXPECT_NE(applied.json.find("The apply ran and its changes stay in tgt"), std::string::npos) << applied.json;
  }
  // An apply the target keeps as written is a success.
  run(pg->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt;"
                               "create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v int);"
                               "insert into {0}.src values (1, 10), (2, 20); insert into {0}.tgt values (1, 11), (3, 30)", s));
  const CommandOutcome applied = apply(compare_id(compare(*pg, "src", *pg, "tgt")));
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
}

// Rows that swap the values of a unique key (a gets b's, b gets c's, c
// gets a's) are applied, by the apply and by the script: no update meets a
// value another row is about to give up; also where the key is computed
// from the column.
TEST_F(DataCompareWrites, RowsThatSwapUniqueValuesAreApplied) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string s = scratch_;
  for (const Server* server : std::initializer_list<const Server*>{&*pg, &*my}) {
    for (const bool through_script : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", server == &*pg ? "postgres" : "mariadb",
                               through_script ? "through the script" : "through the apply"));
      run(server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", s));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, u int unique, w varchar(10), v int,"
                      " unique (w, v));"
                      "create table {0}.tgt (id int primary key, u int unique, w varchar(10), v int,"
                      " unique (w, v));"
                      "insert into {0}.src values (1, 20, 'b', 1), (2, 30, 'c', 1), (3, 10, 'a', 1), (4, 40, 'd', 1);"
                      "insert into {0}.tgt values (1, 10, 'a', 1), (2, 20, 'b', 1), (3, 30, 'c', 1), (4, 40, 'd', 1)",
                      s));
      sync(compare_id(compare(*server, "src", *server, "tgt")), *server, through_script,
           R"("inserted":0,"updated":3,"deleted":0)");
      const CommandOutcome again = compare(*server, "src", *server, "tgt");
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_EQ(counts(parse(again)), "4/0/0/0") << again.json;
    }
  }
  // The same swaps under a unique key over an expression of the column, or
  // over a column the server computes from it: NULL there is NULL in the
  // key too, so the column is staged as a plain one is.
  const std::vector<std::tuple<std::string, const Server*, std::string>> computed = {
      {"an expression key", &*pg,
       "create table {0}.tgt (id int primary key, u varchar(10)); create unique index tgt_lower on {0}.tgt (lower(u))"},
      {"a key over a computed column", &*my,
       "create table {0}.tgt (id int primary key, u varchar(10), lu varchar(10) as (lower(u)) virtual,"
       " unique key klu (lu))"},
  };
  for (const auto& [name, on, target] : computed) {
    for (const bool through_script : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", name, through_script ? "through the script" : "through the apply"));
      const Server& server = *on;
      run(server.session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", s));
      run(server.session, fmt::format("create table {0}.src (id int primary key, u varchar(10));"
                                      "insert into {0}.src values (1, 'B'), (2, 'a')", s));
      run(server.session, fmt::format(fmt::runtime(target), s));
      run(server.session, fmt::format("insert into {0}.tgt (id, u) values (1, 'A'), (2, 'b')", s));
      sync(compare_id(compare(server, "src", server, "tgt")), server, through_script,
           R"("inserted":0,"updated":2,"deleted":0)");
      EXPECT_EQ(db.scalar(server.session, fmt::format("select u from {}.tgt where id = 1", s)), "B");
      const CommandOutcome again = compare(server, "src", server, "tgt");
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_EQ(counts(parse(again)), "2/0/0/0") << again.json;
    }
  }
}

// Rows that swap values of a unique key no NULL can park (a NOT NULL
// column, NULLs not distinct, the primary key while the compare is keyed by
// another column, a key over a computed column, a table that cannot roll
// back) are parked first on a value no row holds, by the apply and by the
// script: the target ends as the source.
TEST_F(DataCompareWrites, RowsThatSwapValuesOfAUniqueKeyANullCannotParkAreApplied) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  const bool nulls_not_distinct = std::stoi(db.scalar(pg->session, "select current_setting('server_version_num')")) >= 150000;
  struct Case {
    std::string name;
    const Server* server;
    std::string columns;  // of both tables, after `id int`
    std::string tail;     // the target's table options
    std::string source_rows;
    std::string target_rows;
    std::string options;
    std::string updated;
    std::string after = "";  // run once the rows are in
  };
  std::vector<Case> cases = {
      {"text not null", &*pg, "v text not null unique", "", "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a')", "{}",
       R"("updated":2)"},
      {"three rows round and one into a value above all", &*pg, "v int not null unique", "",
       "(1, 20), (2, 30), (3, 10), (4, 31), (5, 32)", "(1, 10), (2, 20), (3, 30), (4, 32), (5, 5)", "{}",
       R"("updated":5)"},
      {"the primary key keyed by a unique column", &*pg, "v text not null unique", "", "(1, 'a'), (2, 'b')",
       "(2, 'a'), (1, 'b')", R"({"key_columns":["v"]})", R"("updated":2)"},
      {"mariadb int not null", &*my, "v int not null unique", "", "(1, 10), (2, 20), (3, 30)",
       "(1, 20), (2, 10), (3, 31)", "{}", R"("updated":3)"},
      {"mariadb a key over a computed column", &*my,
       "v varchar(10) not null, gv varchar(10) as (upper(v)) persistent, unique key kgv (gv)", "", "(1, 'a'), (2, 'b')",
       "(1, 'b'), (2, 'a')", R"({"columns":["id","v"]})", R"("updated":2)"},
      {"mariadb myisam", &*my, "v int not null unique", " engine=myisam", "(1, 10), (2, 20)",
       "(1, 20), (2, 10), (3, 30)", "{}", R"("updated":2,"deleted":1)"},
      // The type's top is taken: the rows park below every value.
      {"int with its largest value held", &*pg, "v int not null unique", "", "(1, 1), (2, 2), (3, 2147483647)",
       "(1, 2), (2, 1), (3, 2147483647)", "{}", R"("updated":2)"},
      {"mariadb smallint with its largest value held", &*my, "v smallint not null unique", "",
       "(1, 1), (2, 2), (3, 32767)", "(1, 2), (2, 1), (3, 32767)", "{}",
       R"("updated":2)"},
      // Only the key's own columns park, not its predicate's.
      {"a partial unique index", &*pg, "v int not null, act boolean not null default true",
       fmt::format("; create unique index tgt_v on {}.tgt (v) where act", s), "(1, 1), (2, 2)", "(1, 2), (2, 1)",
       "{}", R"("updated":2)"},
      // The usual token is refused, one of letters alone is not.
      {"text under a CHECK of letters", &*pg, "v text not null unique check (v ~ '^[a-z]+$')", "",
       "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a')", "{}", R"("updated":2)"},
      // Checked at the commit, when the rows hold their new values.
      {"a deferrable foreign key refers to the column", &*pg, "v int not null unique",
       fmt::format("; create table {0}.c (r int constraint c_r references {0}.tgt (v) deferrable)", s),
       "(1, 1), (2, 2)", "(1, 2), (2, 1)", "{}", R"("updated":2)", fmt::format("insert into {}.c values (1), (2)", s)},
      // Past the values held the CHECK refuses; between them, or a few
      // steps on, it takes.
      {"int under a CHECK whose ends are held", &*pg, "v int not null unique check (v between 10 and 20)", "",
       "(1, 10), (2, 20)", "(1, 20), (2, 10)", "{}", R"("updated":2)"},
      {"int under a CHECK of even values, the largest held", &*pg, "v int not null unique check (v % 2 = 0)", "",
       "(1, 10), (2, 2147483646)", "(1, 2147483646), (2, 10)", "{}", R"("updated":2)"},
      {"int under a CHECK of a column generated from it", &*pg,
       "v int not null unique, g int generated always as (v * 2) stored check (g <= 10)", "", "(1, 4), (2, 5)",
       "(1, 5), (2, 4)", "{}", R"("updated":2)"},
      {"mariadb myisam int under a CHECK of a column generated from it", &*my,
       "v int not null unique, g int as (v * 2) persistent, constraint gc check (g <= 10)", " engine=myisam",
       "(1, 4), (2, 5)", "(1, 5), (2, 4)", "{}", R"("updated":2)"},
      // Parked on a key of the parent the column refers to.
      {"a foreign key to a parent's keys", &*pg, fmt::format("v int not null unique references {}.p (k)", s), "",
       "(1, 10), (2, 20)", "(1, 20), (2, 10)", "{}", R"("updated":2)"},
      {"mariadb a foreign key to a parent's keys", &*my,
       fmt::format("v int not null unique, foreign key (v) references {}.p (k)", s), "", "(1, 10), (2, 20)",
       "(1, 20), (2, 10)", "{}", R"("updated":2)"},
      {"mariadb myisam int under a CHECK whose ends are held", &*my,
       "v int not null unique check (v between 10 and 20)", " engine=myisam", "(1, 10), (2, 20)", "(1, 20), (2, 10)",
       "{}", R"("updated":2)"},
      {"date under a CHECK of Mondays", &*pg, "v date not null unique check (extract(isodow from v) = 1)", "",
       "(1, '2024-01-01'), (2, '2024-01-08')", "(1, '2024-01-08'), (2, '2024-01-01')", "{}", R"("updated":2)"},
      {"mariadb myisam int under a CHECK the parked value meets", &*my, "v int not null unique check (v < 100)",
       " engine=myisam", "(1, 1), (2, 2)", "(1, 2), (2, 1)", "{}", R"("updated":2)"},
      // NULL would park them, but the target refuses NULL there: they park
      // on a value.
      {"a nullable key under a CHECK refusing NULL", &*pg, "v int unique check (v is not null)", "",
       "(1, 1), (2, 2)", "(1, 2), (2, 1)", "{}", R"("updated":2)"},
      {"mariadb myisam nullable text key under a CHECK refusing NULL", &*my,
       "v varchar(20) unique, constraint vn check (v is not null)", " engine=myisam", "(1, 'a'), (2, 'b')",
       "(1, 'b'), (2, 'a'), (3, 'c')", "{}", R"("updated":2,"deleted":1)"},
      // A fresh uuid is free.
      {"uuid not null", &*pg, "v uuid not null unique", "",
       "(1, 'a0000000-0000-4000-8000-000000000001'), (2, 'a0000000-0000-4000-8000-000000000002')",
       "(1, 'a0000000-0000-4000-8000-000000000002'), (2, 'a0000000-0000-4000-8000-000000000001')", "{}",
       R"("updated":2)"},
      // A set parks on a member combination no row holds, the empty one too.
      {"mariadb myisam set not null", &*my, "v set('a','b') not null unique", " engine=myisam", "(1, 'a'), (2, 'b')",
       "(1, 'b'), (2, 'a')", "{}", R"("updated":2)"},
      {"mariadb myisam uuid not null", &*my, "v uuid not null unique", " engine=myisam",
       "(1, 'a0000000-0000-4000-8000-000000000001'), (2, 'a0000000-0000-4000-8000-000000000002')",
       "(1, 'a0000000-0000-4000-8000-000000000002'), (2, 'a0000000-0000-4000-8000-000000000001')", "{}",
       R"("updated":2)"},
      // Another value of the column's type no row holds: past those held,
      // or between them where the type's ends are held; another label; a
      // text too short for a token.
      {"numeric(10,2)", &*pg, "v numeric(10,2) not null unique", "", "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)", "{}",
       R"("updated":2)"},
      {"numeric(1,0) with both ends held", &*pg, "v numeric(1,0) not null unique", "", "(1, -9), (2, 9), (3, 0)",
       "(1, 9), (2, -9), (3, 0)", "{}", R"("updated":2)"},
      {"smallint with both ends held", &*pg, "v smallint not null unique", "", "(1, -32768), (2, 32767)",
       "(1, 32767), (2, -32768)", "{}", R"("updated":2)"},
      {"date", &*pg, "v date not null unique", "", "(1, '2020-01-01'), (2, '2020-01-02')",
       "(1, '2020-01-02'), (2, '2020-01-01')", "{}", R"("updated":2)"},
      {"timestamp", &*pg, "v timestamp not null unique", "", "(1, '2020-01-01 10:00:00'), (2, '2020-01-01 10:00:01')",
       "(1, '2020-01-01 10:00:01'), (2, '2020-01-01 10:00:00')", "{}", R"("updated":2)"},
      {"timestamptz", &*pg, "v timestamptz not null unique", "",
       "(1, '2020-01-01 10:00:00+00'), (2, '2020-01-01 11:00:00+00')",
       "(1, '2020-01-01 11:00:00+00'), (2, '2020-01-01 10:00:00+00')", "{}", R"("updated":2)"},
      {"time", &*pg, "v time not null unique", "", "(1, '10:00'), (2, '11:00')", "(1, '11:00'), (2, '10:00')", "{}",
       R"("updated":2)"},
      // Every finite value is free past the infinities held.
      {"date between infinities", &*pg, "v date not null unique", "", "(1, '-infinity'), (2, 'infinity')",
       "(1, 'infinity'), (2, '-infinity')", "{}", R"("updated":2)"},
      {"timestamp between infinities", &*pg, "v timestamp not null unique", "", "(1, '-infinity'), (2, 'infinity')",
       "(1, 'infinity'), (2, '-infinity')", "{}", R"("updated":2)"},
      {"timestamptz between infinities", &*pg, "v timestamptz not null unique", "",
       "(1, '-infinity'), (2, 'infinity')", "(1, 'infinity'), (2, '-infinity')", "{}", R"("updated":2)"},
      {"numeric between infinities", &*pg, "v numeric not null unique", "", "(1, '-infinity'), (2, 'infinity')",
       "(1, 'infinity'), (2, '-infinity')", "{}", R"("updated":2)"},
      {"an enum with a spare label", &*pg, fmt::format("v {}.abc not null unique", s), "", "(1, 'a'), (2, 'b')",
       "(1, 'b'), (2, 'a')", "{}", R"("updated":2)"},
      {"varchar(3)", &*pg, "v varchar(3) not null unique", "", "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a'), (3, 'c')",
       "{}", R"("updated":2,"deleted":1)"},
      // Values of other bytes the key's collation holds equal swap too: 'a'
      // takes 'B' while the other row still holds 'b'.
      {"text under a collation that is not deterministic", &*pg, fmt::format("v text collate {}.ci not null unique", s),
       "", "(1, 'B'), (2, 'A')", "(1, 'a'), (2, 'b')", "{}", R"("updated":2)"},
      {"nullable text under a collation that is not deterministic", &*pg,
       fmt::format("v text collate {}.ci unique", s), "", "(1, 'B'), (2, 'A')", "(1, 'a'), (2, 'b')", "{}",
       R"("updated":2)"},
      {"mariadb a case-insensitive collation", &*my,
       "v varchar(5) character set utf8mb4 collate utf8mb4_general_ci not null unique", "", "(1, 'B'), (2, 'A')",
       "(1, 'a'), (2, 'b')", "{}", R"("updated":2)"},
      {"mariadb myisam an accent-insensitive collation", &*my,
       "v varchar(5) character set utf8mb4 collate utf8mb4_unicode_ci not null unique", " engine=myisam",
       "(1, 'F'), (2, 'É')", "(1, 'e'), (2, 'f')", "{}", R"("updated":2)"},
      {"mariadb trailing spaces a PAD SPACE collation ignores", &*my,
       "v varchar(5) character set utf8mb4 collate utf8mb4_bin not null unique", "", "(1, 'b '), (2, 'a ')",
       "(1, 'a'), (2, 'b')", "{}", R"("updated":2)"},
  };
  for (const std::string tail : {"", " engine=myisam"}) {
    const std::string on = "mariadb" + tail;
    cases.push_back({on + " decimal(5,2)", &*my, "v decimal(5,2) not null unique", tail, "(1, 1.5), (2, 2.5)",
                     "(1, 2.5), (2, 1.5)", "{}", R"("updated":2)"});
    cases.push_back({on + " date", &*my, "v date not null unique", tail, "(1, '2020-01-01'), (2, '2020-01-02')",
                     "(1, '2020-01-02'), (2, '2020-01-01')", "{}", R"("updated":2)"});
    cases.push_back({on + " datetime", &*my, "v datetime not null unique", tail,
                     "(1, '2020-01-01 10:00:00'), (2, '2020-01-01 11:00:00')",
                     "(1, '2020-01-01 11:00:00'), (2, '2020-01-01 10:00:00')", "{}", R"("updated":2)"});
    cases.push_back({on + " enum with a spare label", &*my, "v enum('a','b','c') not null unique", tail,
                     "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a')", "{}", R"("updated":2)"});
    cases.push_back({on + " varchar(3)", &*my, "v varchar(3) not null unique", tail, "(1, 'a'), (2, 'b')",
                     "(1, 'b'), (2, 'a')", "{}", R"("updated":2)"});
    cases.push_back({on + " timestamp", &*my, "v timestamp not null unique", tail,
                     "(1, '2020-01-01 10:00:00'), (2, '2020-01-01 11:00:00')",
                     "(1, '2020-01-01 11:00:00'), (2, '2020-01-01 10:00:00')", "{}", R"("updated":2)"});
    cases.push_back({on + " time", &*my, "v time not null unique", tail, "(1, '10:00'), (2, '11:00')",
                     "(1, '11:00'), (2, '10:00')", "{}", R"("updated":2)"});
    cases.push_back({on + " year with both ends held", &*my, "v year not null unique", tail, "(1, 1901), (2, 2155)",
                     "(1, 2155), (2, 1901)", "{}", R"("updated":2)"});
  }
  run(pg->session, fmt::format("drop type if exists {0}.abc cascade; create type {0}.abc as enum ('a', 'b', 'c')", s));
  run(pg->session, fmt::format("create collation {0}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = "
                               "false)",
                               s));
  for (const Server* server : {&*pg, &*my}) {
    run(server->session, fmt::format("drop table if exists {0}.src, {0}.tgt; drop table if exists {0}.p; create table "
                                     "{0}.p (k int primary key); insert into {0}.p values (10), (20), (30)",
                                     s));
  }
  if (nulls_not_distinct) {
    cases.push_back({"nulls not distinct", &*pg, "v int, unique nulls not distinct (v)", "", "(1, null), (2, 5)",
                     "(1, 5), (2, null)", "{}", R"("updated":2)"});
  }
  for (const Case& c : cases) {
    for (const bool through_script : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, through_script ? "through the script" : "through the apply"));
      const Server& server = *c.server;
      const std::string columns = c.server == &*my && c.name.find("computed") != std::string::npos
                                      ? "v varchar(10) not null"
                                      : c.columns;
      run(server.session, fmt::format("drop table if exists {0}.c; drop table if exists {0}.src; drop table if exists "
                                      "{0}.tgt",
                                      s));
      run(server.session, fmt::format("create table {0}.src (id int primary key, {1}); create table {0}.tgt (id int "
                                      "primary key, {2}){3}; insert into {0}.src (id, v) values {4}; insert into "
                                      "{0}.tgt (id, v) values {5}",
                                      s, columns, c.columns, c.tail, c.source_rows, c.target_rows));
      if (!c.after.empty()) run(server.session, c.after);
      const CommandOutcome first = compare(server, "src", server, "tgt", c.options);
      ASSERT_TRUE(first.ok) << first.json;
      const json::Value found = parse(first);
      EXPECT_EQ(found.find("diff")->find("warnings")->as_array().size(), 0u) << first.json;
      const std::string id = compare_id(first);
      if (through_script) {
        run_script(id, server);
      } else {
        const CommandOutcome applied = apply(id);
        ASSERT_TRUE(applied.ok) << applied.json;
        EXPECT_NE(applied.json.find(c.updated), std::string::npos) << applied.json;
      }
      const CommandOutcome again = compare(server, "src", server, "tgt", c.options);
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_TRUE(counts(parse(again)).ends_with("/0/0/0")) << again.json;
    }
  }
}

// Rows that swap values of a unique key whose column's values the compare
// cannot step through to one no row holds, and that a foreign key refers to,
// are named in the compare (the table, the key, the rows), and the apply
// refuses them before it changes anything; a table that cannot roll back
// says so in the question before the apply.
TEST_F(DataCompareWrites, ASwapNothingCanParkIsNamedAndRefusedBeforeAnythingChanges) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  const std::vector<std::pair<const Server*, std::string>> cases = {
      {&*pg, "d bytea not null unique"},
      {&*my, "d varbinary(10) not null unique"},
  };
  for (const auto& [server, columns] : cases) {
    SCOPED_TRACE(server == &*pg ? "postgres" : "mariadb");
    run(server->session,
        fmt::format("drop table if exists {0}.c; drop table if exists {0}.src; drop table if exists {0}.tgt", s));
    // A foreign key refers to the rows, so they cannot be deleted and
    // inserted again instead.
    run(server->session,
        fmt::format("create table {0}.src (id int primary key, {1}); create table {0}.tgt (id int primary key, {1});"
                    "create table {0}.c (id int, constraint c_id foreign key (id) references {0}.tgt (id));"
                    "insert into {0}.src values (1, '2020-01-02'), (2, '2020-01-01'), (4, '2020-01-04');"
                    "insert into {0}.tgt values (1, '2020-01-01'), (2, '2020-01-02'), (3, '2020-01-03')",
                    s, columns));
    const CommandOutcome first = compare(*server, "src", *server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const json::Value found = parse(first);
    const json::Value* warnings = found.find("diff")->find("warnings");
    ASSERT_EQ(warnings->as_array().size(), 1u) << first.json;
    const std::string words = warnings->as_array().front().as_string();
    for (const std::string& part : {fmt::format("of {}.tgt", s), std::string("unique key "), std::string("('1')"),
                                    std::string("('2')"), std::string("each other's")}) {
      EXPECT_NE(words.find(part), std::string::npos) << part << " in " << words;
    }
    // The script says so before its statements.
    const std::string shown = script(compare_id(first));
    EXPECT_NE(shown.find("-- " + words), std::string::npos) << shown;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(db.scalar(server->session, fmt::format("select count(*) from {}.tgt where id in (1, 2, 3)", s)), "3");
    EXPECT_EQ(db.scalar(server->session, fmt::format("select count(*) from {}.tgt where id = 4", s)), "0");
    // Without the updates the other rows are applied.
    const CommandOutcome rest = apply(compare_id(compare(*server, "src", *server, "tgt")), "[true,false,true]");
    EXPECT_TRUE(rest.ok) << rest.json;
  }
  run(my->session, fmt::format("drop table if exists {0}.c; drop table if exists {0}.src; drop table if exists {0}.tgt;"
                               "create table {0}.src (id int primary key, v int) engine=myisam;"
                               "create table {0}.tgt (id int primary key, v int) engine=myisam;"
                               "insert into {0}.src values (1, 1); insert into {0}.tgt values (1, 2)",
                               s));
  const CommandOutcome asked = apply(compare_id(compare(*my, "src", *my, "tgt")), "[true,true,true]", "null");
  EXPECT_NE(asked.json.find("tgt is a MyISAM table, which cannot roll back"), std::string::npos) << asked.json;
}

// Rows that swap values of a unique key whose parking the target would
// refuse (no free value left in the type, a CHECK, a foreign key referring
// to the column, a trigger on a table that cannot roll back), and source
// values the target's columns, a unique key only it has or holds in a row
// outside the row filter, or a foreign key without the parent row cannot
// take, are named in the compare, and the apply refuses them before it
// changes anything, on a table that cannot roll back too.
TEST_F(DataCompareWrites, WritesTheTargetWouldRefuseAreNamedAndRefusedBeforeAnythingChanges) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    const Server* server;
    std::string setup;  // {0}: the schema; makes src and tgt
    std::vector<std::string> said;
    std::string options = "{}";
  };
  const std::string swap_rows =
      "insert into {0}.src values (1, 1), (2, 2), (5, 5); insert into {0}.tgt values (1, 2), (2, 1), (6, 5)";
  const auto swapped = [&](const std::string& target_columns, const std::string& tail, const std::string& more) {
    return "create table {0}.src (id int primary key, u int not null unique); create table {0}.tgt (id int primary "
           "key, " + target_columns + ")" + tail + "; " + swap_rows + more;
  };
  const std::string check = "u int not null unique, constraint two check (u between 1 and 2 or u = 5)";
  // A table c whose foreign key refers to the target's rows: they cannot be
  // deleted and inserted again in place of their updates.
  const std::string referred = "; create table {0}.c (id int, constraint c_id foreign key (id) references {0}.tgt (id))";
  // The one other value the CHECK takes held by a row the apply keeps: a
  // deleted row's would be free by the time the rows park.
  const auto checked = [&](const std::string& tail) {
    return "create table {0}.src (id int primary key, u int not null unique); create table {0}.tgt (id int primary "
           "key, " + check + ")" + tail + "; insert into {0}.src values (1, 1), (2, 2), (6, 5); insert into {0}.tgt "
           "values (1, 2), (2, 1), (6, 5)";
  };
  // -128 to 127 on both sides, -128 and -127 swapped on the target.
  const std::string tiny =
      "create table {0}.src (id int primary key, u tinyint not null unique){1}; create table {0}.tgt (id int primary "
      "key, u tinyint not null unique){1}; insert into {0}.src select seq, seq - 129 from {2}; insert into {0}.tgt "
      " select seq, case seq when 1 then -127 when 2 then -128 else seq - 129 end from {2}";
  const std::string numbers = "(with recursive n (seq) as (select 1 union all select seq + 1 from n where seq < 256) "
                              "select seq from n) x";
  std::vector<Case> cases = {
      {"postgres check", &*pg, checked("") + referred, {"the CHECK two of the target", "parked on (6)"}},
      {"mariadb check", &*my, checked("") + referred, {"the CHECK two of the target"}},
      {"mariadb myisam check", &*my, checked(" engine=myisam"), {"the CHECK two of the target"}},
      {"postgres foreign key", &*pg,
       swapped("u int not null unique", "",
               "; create table {0}.c (r int constraint c_r references {0}.tgt (u)); insert into {0}.c values (1), (2)"),
       {"the foreign key c_r of ", "refers to that column"}},
      {"mariadb foreign key", &*my,
       swapped("u int not null unique", "",
               "; create table {0}.c (r int, constraint c_r foreign key (r) references {0}.tgt (u)); insert into {0}.c "
               "values (1), (2)"),
       {"the foreign key c_r of c refers to that column"}},
      {"mariadb myisam update trigger", &*my,
       swapped("u int not null unique", " engine=myisam",
               "; create trigger {0}.tgt_up before update on {0}.tgt for each row begin if new.u > 5 then signal "
               "sqlstate '45000' set message_text = 'no'; end if; end"),
       {"its trigger tgt_up runs on each of those updates", "which cannot roll back"}},
      {"mariadb tinyint with every value held", &*my, fmt::format(fmt::runtime(tiny), "{0}", "", numbers) + referred,
       {"column u (tinyint", "above the largest value held or written (127) or below the smallest (-128), but the "
                             "type's values from -128 to 127 leave 0 there"}},
      {"mariadb myisam tinyint with every value held", &*my, fmt::format(fmt::runtime(tiny), "{0}", " engine=myisam", numbers),
       {"column u (tinyint"}},
      // A key NULL parks, where the target refuses what parking does.
      {"postgres nullable key referred to by a foreign key", &*pg,
       swapped("u int unique", "",
               "; create table {0}.c (r int constraint c_r references {0}.tgt (u)); insert into {0}.c values (1), (2)"),
       {"the foreign key c_r of ", "refers to that column"}},
      {"mariadb nullable key referred to by a foreign key", &*my,
       swapped("u int unique", "",
               "; create table {0}.c (r int, constraint c_r foreign key (r) references {0}.tgt (u)); insert into {0}.c "
               "values (1), (2)"),
       {"the foreign key c_r of c refers to that column"}},
      {"mariadb myisam nullable key under an update trigger", &*my,
       swapped("u int unique", " engine=myisam",
               "; create trigger {0}.tgt_up before update on {0}.tgt for each row begin if new.u is null then signal "
               "sqlstate '45000' set message_text = 'no'; end if; end"),
       {"its trigger tgt_up runs on each of those updates", "which cannot roll back"}},
      // No label is free: the one left is held by a row the apply keeps.
      {"mariadb myisam nullable enum key under a CHECK refusing NULL", &*my,
       "create table {0}.src (id int primary key, u enum('a','b','c')); create table {0}.tgt (id int primary key, u "
       "enum('a','b','c') unique, constraint un check (u is not null)) engine=myisam; insert into {0}.src values (1, "
       "'a'), (2, 'b'), (3, 'c'); insert into {0}.tgt values (1, 'b'), (2, 'a'), (3, 'c')",
       {"column u (enum('a','b','c')) that other rows hold, and parking them needs 1 value of the type that no row "
        "holds, the updates do not write and the column's CHECKs take, but there is none"}},
      {"postgres enum with every label held", &*pg,
       "create type {0}.ab as enum ('a', 'b'); create table {0}.src (id int primary key, u {0}.ab not null unique); "
       "create table {0}.tgt (id int primary key, u {0}.ab not null unique); insert into {0}.src values (1, 'a'), "
       "(2, 'b'); insert into {0}.tgt values (1, 'b'), (2, 'a')" + referred,
       {"parking them needs 1 value of the type that no row holds, the updates do not write, but there is none"}},
      // The type's free values are refused by a CHECK.
      {"mariadb date under a CHECK taking the held values only", &*my,
       "create table {0}.src (id int primary key, u date not null unique); create table {0}.tgt (id int primary key, "
       "u date not null unique, constraint held check (u in ('2020-01-01', '2020-01-02'))) engine=myisam; insert "
       "into {0}.src values (1, '2020-01-01'), (2, '2020-01-02'); insert into {0}.tgt values (1, '2020-01-02'), (2, "
       "'2020-01-01')",
       {"and the column's CHECKs take, but the compare found none"}},
      {"postgres foreign key to a parent whose keys are all held", &*pg,
       "create table {0}.src (id int primary key, u int not null unique); drop table if exists {0}.p2; create table "
       "{0}.p2 (k int primary key); insert into {0}.p2 values (10), (20); create table {0}.tgt (id int primary key, u "
       "int not null unique constraint tgt_p2 references {0}.p2 (k)); insert into {0}.src values (1, 10), (2, 20); "
       "insert into {0}.tgt values (1, 20), (2, 10)" + referred,
       {"the foreign key tgt_p2 refers from it to", "but there are none"}},
      // Every value but those held trips a CHECK of a column computed from
      // the key.
      {"postgres check of a computed column", &*pg,
       "create table {0}.src (id int primary key, u int not null unique); create table {0}.tgt (id int primary key, "
       "u int not null unique, g int generated always as (u * 2) stored constraint gc check (g in (2, 4, 10))); "
       "insert into {0}.src values (1, 1), (2, 2), (5, 5); insert into {0}.tgt (id, u) values (1, 2), (2, 1), (6, 5)" +
           referred,
       {"the CHECK gc of the target"}},
      {"mariadb myisam check of a computed column", &*my,
       "create table {0}.src (id int primary key, u int not null unique); create table {0}.tgt (id int primary key, "
       "u int not null unique, g int as (u * 2) persistent, constraint gc check (g in (2, 4, 10))) engine=myisam; "
       "insert into {0}.src values (1, 1), (2, 2), (5, 5); insert into {0}.tgt (id, u) values (1, 2), (2, 1), (6, 5)",
       {"the CHECK gc of the target"}},
      {"postgres enum without the source's label", &*pg,
       "create type {0}.m_src as enum ('1', '3', 'happy'); create type {0}.m_tgt as enum ('1', '3'); create table "
       "{0}.src (id int primary key, u {0}.m_src); create table {0}.tgt (id int primary key, u {0}.m_tgt); insert "
       "into {0}.src values (1, 'happy'), (2, 'happy'); insert into {0}.tgt values (1, '1'), (3, '3')",
       {"cannot take the source's value 'happy' of the row ('1'): the type has no such label"}},
  };
  // Source values the target's columns cannot take.
  const auto unfit = [](const std::string& source, const std::string& target, const std::string& tail,
                        const std::string& value) {
    return "create table {0}.src (id int primary key, u " + source + "); create table {0}.tgt (id int primary key, u " +
           target + ")" + tail + "; insert into {0}.src values (1, " + value + "), (2, " + value +
           "); insert into {0}.tgt (id, u) values (1, 1), (3, 3)";
  };
  const std::string forty = "'" + std::string(40, 'x') + "'";
  for (const Server* server : {&*pg, &*my}) {
    for (const std::string tail : {"", " engine=myisam"}) {
      if (server == &*pg && !tail.empty()) continue;
      const std::string where = server == &*pg ? "postgres" : "mariadb" + tail;
      cases.push_back({where + " bigint into int", server, unfit("bigint", "int", tail, "99999999999"),
                       {"Column u of ", "cannot take the source's value 99999999999 of the row ('1')"}});
      cases.push_back({where + " 40 characters into 10", server, unfit("varchar(50)", "varchar(10)", tail, forty),
                       {"Column u of ", " (40 characters) of the row ('1')"}});
      cases.push_back({where + " repeated values into a unique only the target has", server,
                       unfit("int", "int unique", tail, "7"),
                       {"more than one row with the values (7) of u, which the target's unique key"}});
      const std::string decimal = server == &*pg ? "numeric" : "decimal";
      cases.push_back({where + " a decimal wider than the target's", server,
                       unfit(decimal + "(10,3)", decimal + "(4,2)", tail, "123.456"),
                       {"cannot take the source's value 123.456 of the row ('1'): writing it fails"}});
      cases.push_back({where + " a decimal with more digits after the point than the target's", server,
                       unfit(decimal + "(10,3)", decimal + "(10,2)", tail, "1.234"),
                       {"cannot take the source's value 1.234 of the row ('1'): the type keeps 2 digits after the "
                        "point, so writing it rounds the value"}});
      // The target's row 9 holds 'x' outside the filter; the apply would
      // delete 5, update 1 and insert 2 before meeting it. The filter typed,
      // and as conditions whose values are bound beside the looked-up ones.
      for (const std::string filter : {R"("filter":"id < 9")",
                                       R"("conditions":[{"column":"w","op":"gte","value":"0"},)"
                                       R"({"column":"id","op":"lt","value":"9"}])"}) {
        cases.push_back({where + " a unique value a row outside the filter holds " + filter, server,
                         "create table {0}.src (id int primary key, u varchar(5), w int, unique (u))" + tail +
                             "; create table {0}.tgt (id int primary key, u varchar(5), w int, unique (u))" + tail +
                             "; insert into {0}.src values (1, 'p', 1), (2, 'q', 2), (3, 'x', 3); insert into "
                             "{0}.tgt values (1, 'p', 0), (5, 'r', 5), (9, 'x', 9)",
                         {"The source's row ('3') writes ('x') into the target's unique key ",
                          "which the target's row ('9') holds already: the row filter leaves that row out"},
                         fmt::format(R"({{"rows":{{{}}}}})", filter)});
      }
      cases.push_back({where + " a key a row outside the filter holds", server,
                       "create table {0}.src (id int primary key, u int)" + tail +
                           "; create table {0}.tgt (id int primary key, u int)" + tail +
                           "; insert into {0}.src values (1, 1), (4, 4); insert into {0}.tgt values (1, 0), (4, -4)",
                       {"The source's row ('4') writes (4) into the target's unique key ",
                        "which the target's row ('4') holds already"},
                       R"({"rows":{"filter":"u >= 0"}})"});
      if (tail.empty()) {
        const std::string parent = "drop table if exists {0}.par; create table {0}.par (k int primary key); insert "
                                   "into {0}.par values (10), (20); create table {0}.src (id int primary key, u int); ";
        const std::string pair_parent =
            "drop table if exists {0}.par2; create table {0}.par2 (a int, b int, primary key (a, b)); insert into "
            "{0}.par2 values (1, 1), (1, 2); create table {0}.src (id int primary key, u int, v int); ";
        cases.push_back({where + " a value the foreign key's parent lacks", server,
                         parent + "create table {0}.tgt (id int primary key, u int, constraint tgt_par foreign key "
                                  "(u) references {0}.par (k)); insert into {0}.src values (1, 10), (2, 30), (3, "
                                  "null); insert into {0}.tgt values (1, 20)",
                         {"The source's row ('2') writes (30) into u of ", "whose foreign key tgt_par takes only "
                                                                            "the values of ",
                          "and no row there holds them, so writing it fails"}});
        cases.push_back({where + " values a two-column foreign key's parent lacks", server,
                         pair_parent + "create table {0}.tgt (id int primary key, u int, v int, constraint tgt_par2 "
                                       "foreign key (u, v) references {0}.par2 (a, b)); insert into {0}.src values "
                                       "(1, 1, 2), (2, 2, 1); insert into {0}.tgt values (1, 1, 1)",
                         {"The source's row ('2') writes (2, 1) into u, v of ", "foreign key tgt_par2"}});
      }
      cases.push_back({where + " NULL into NOT NULL", server, unfit("int", "int not null", tail, "null"),
                       {"cannot take the source's value NULL of the row ('1'): the column is NOT NULL"}});
      cases.push_back({where + " a value a CHECK refuses", server,
                       unfit("int", "int, constraint pos check (u > 0)", tail, "-5"),
                       {"cannot take the source's value '-5' of the row ('1'): the target's CHECK pos"}});
      cases.push_back({where + " a value a CHECK of a computed column refuses", server,
                       unfit("int",
                             server == &*pg
                                 ? "int, g int generated always as (u * 2) stored constraint gc check (g <= 18)"
                                 : "int, g int as (u * 2) persistent, constraint gc check (g <= 18)",
                             tail, "50"),
                       {"cannot take the source's value '50' of the row ('1'): the target's CHECK gc"}});
      cases.push_back({where + " NULL a CHECK refuses", server,
                       unfit("int", "int, constraint un check (u is not null)", tail, "null"),
                       {"cannot take the source's value NULL of the row ('1'): the target's CHECK un"}});
      if (server == &*my) {
        // The key holds 'xyz' of the row outside the filter: row 1's update
        // would go first.
        cases.push_back({where + " a value whose prefix a key on the prefix holds outside the filter", server,
                         "create table {0}.src (id int primary key, u varchar(5), w int, unique (u))" + tail +
                             "; create table {0}.tgt (id int primary key, u varchar(5), w int, unique (u(3)))" + tail +
                             "; insert into {0}.src values (1, 'b', 1), (2, 'xyz1', 2); insert into {0}.tgt values "
                             "(1, 'a', 1), (2, 'q', 2), (10, 'xyz2', 10)",
                         {"The source's row ('2') writes ('xyz1') into the target's unique key u (u(3)), which the "
                          "target's row ('10') holds already"},
                         R"({"rows":{"filter":"id < 5"}})"});
        cases.push_back({where + " an enum without the source's label", server,
                         unfit("enum('a','b','c','happy')", "enum('a','b','c')", tail, "'happy'"),
                         {"cannot take the source's value 'happy' of the row ('1'): the type has no label 'happy'"}});
        cases.push_back({where + " a set without a member of the source's", server,
                         unfit("set('a','b','z')", "set('a','b')", tail, "'a,z'"),
                         {"cannot take the source's value 'a,z' of the row ('1'): the type has no label 'z'"}});
        cases.push_back({where + " a year past a YEAR's", server, unfit("int", "year", tail, "1800"),
                         {"cannot take the source's value 1800 of the row ('1'): the type holds the years 1901 to "
                          "2155 only"}});
        cases.push_back({where + " an instant before a TIMESTAMP's", server,
                         "create table {0}.src (id int primary key, u datetime); create table {0}.tgt (id int primary "
                         "key, u timestamp null)" + tail + "; insert into {0}.src values (1, '1960-01-01 00:00:00'), "
                         "(2, '1960-01-01 00:00:00'); insert into {0}.tgt values (1, '2020-01-01'), (3, '2020-01-03')",
                         {"cannot take the source's value '1960-01-01 00:00:00' of the row ('1'): the type holds the "
                          "instants of 1970 to 2038 only"}});
        if (!tail.empty()) {
          // Refusals only the server judges: the apply would delete 3
          // and update 1 before meeting them, and keep both.
          const std::string copied = "') of " + scratch_ + ".tgt: ";
          for (const std::string kept : {"virtual", "persistent"}) {
            cases.push_back({where + " a value a unique key on a " + kept + " computed column holds outside the filter",
                             server,
                             "create table {0}.src (id int primary key, u varchar(20)); create table {0}.tgt (id int "
                             "primary key, u varchar(20), lc varchar(20) as (lower(u)) " + kept +
                                 ", unique key (lc))" + tail +
                                 "; insert into {0}.src values (1, 'b'), (2, 'XQ'); insert into {0}.tgt (id, u) "
                                 "values (1, 'a'), (3, 'c'), (10, 'xq')",
                             {"The target's server refuses the insert of the row ('2" + copied +
                              "Duplicate entry 'xq' for key 'lc'"},
                             R"({"rows":{"filter":"id < 5"}})"});
          }
          cases.push_back({where + " a row a CHECK over two columns refuses", server,
                           "create table {0}.src (id int primary key, u int, d int); create table {0}.tgt (id int "
                           "primary key, u int, d int, constraint ud check (u < d * 10))" + tail +
                               "; insert into {0}.src values (1, 5, 1), (4, 400, 4); insert into {0}.tgt values (1, "
                               "6, 1), (3, 3, 3)",
                           {"The target's server refuses the insert of the row ('4" + copied + "CONSTRAINT `ud` failed "
                            "for `" + scratch_ + "`.`tgt`"}});
          const std::string updated = "The target's server refuses the update of the row ('1" + copied;
          cases.push_back({where + " text that is no integer", server, unfit("varchar(30)", "int", tail, "'abc'"),
                           {updated + "Incorrect integer value: 'abc' for column `" + scratch_ + "`.`tgt`.`u`"}});
          cases.push_back({where + " a day that does not exist", server,
                           "create table {0}.src (id int primary key, u varchar(30)); create table {0}.tgt (id int "
                           "primary key, u date)" + tail + "; insert into {0}.src values (1, '2020-02-30'), (2, "
                           "'2020-02-30'); insert into {0}.tgt values (1, '2020-01-01'), (3, '2020-01-03')",
                           {updated + "Incorrect date value: '2020-02-30' for column `" + scratch_ + "`.`tgt`.`u`"}});
          cases.push_back({where + " a double past a float's range", server, unfit("double", "float", tail, "1e300"),
                           {"cannot take the source's value 1e+300 of the row ('1'): the type holds numbers from about "
                            "-3.4e38 to 3.4e38 only"}});
        }
      }
    }
  }
  // A domain's CHECKs, and those of the domain it is made from.
  const std::string domains = "create domain {0}.dm as int check (value < 10); create domain {0}.dm2 as {0}.dm "
                              "constraint dm2_positive check (value > 0); ";
  cases.push_back({"postgres a value a domain's CHECK refuses", &*pg, domains + unfit("int", "{0}.dm2", "", "50"),
                   {"cannot take the source's value '50' of the row ('1'): the target's CHECK dm_check of the "
                    "domain "}});
  cases.push_back({"postgres a value a domain's only CHECK refuses", &*pg,
                   "drop domain if exists {0}.pos; create domain {0}.pos as int check (value > 0); " +
                       unfit("int", "{0}.pos", "", "-7"),
                   {"cannot take the source's value '-7' of the row ('1'): the target's CHECK pos_check of the "
                    "domain "}});
  cases.push_back({"postgres a value the CHECK of a domain made from another refuses", &*pg,
                   domains + unfit("int", "{0}.dm2", "", "-5"),
                   {"cannot take the source's value '-5' of the row ('1'): the target's CHECK dm2_positive of the "
                    "domain "}});
  // PostgreSQL unique indexes the server computes from the row: the
  // target's row 10, outside the filter, holds the value the source's row 2
  // gives the index.
  const std::string indexed = "create table {0}.src (id int primary key, u text, v int); create table {0}.tgt (id "
                              "int primary key, u text, v int";
  const std::string filtered = R"({"rows":{"filter":"id < 5"}})";
  cases.push_back({"postgres a unique index over an expression", &*pg,
                   indexed + "); create unique index tgt_lower on {0}.tgt (lower(u)); insert into {0}.src values (1, "
                             "'p', 1), (2, 'x', 2); insert into {0}.tgt values (1, 'a', 1), (10, 'X', 10)",
                   {"The source's row ('2') writes into the target's unique index tgt_lower (lower(u)) a value that "
                    "is held already by the target's row ('10'): the row filter leaves that row out"},
                   filtered});
  cases.push_back({"postgres a partial unique index", &*pg,
                   indexed + "); create unique index tgt_part on {0}.tgt (u) where v > 0; insert into {0}.src values "
                             "(1, 'p', 1), (2, 'x', 2); insert into {0}.tgt values (1, 'a', 1), (10, 'x', 10)",
                   {"unique index tgt_part (u where v > 0) a value that is held already by the target's row ('10')"},
                   filtered});
  cases.push_back({"postgres a unique key holding NULL equal to NULL", &*pg,
                   indexed + ", constraint tgt_nnd unique nulls not distinct (v)); insert into {0}.src values (1, 'p', "
                             "1), (2, 'x', null); insert into {0}.tgt values (1, 'a', 1), (10, 'y', null)",
                   {"unique index tgt_nnd (v) a value that is held already by the target's row ('10') (the index "
                    "holds NULL equal to NULL)"},
                   filtered});
  cases.push_back({"postgres an exclusion constraint", &*pg,
                   indexed + ", constraint tgt_ex exclude using btree (lower(u) with =)); insert into {0}.src values "
                             "(1, 'p', 1), (2, 'x', 2); insert into {0}.tgt values (1, 'a', 1), (10, 'X', 10)",
                   {"The source's row ('2') writes into the target's exclusion constraint tgt_ex (lower(u)) a value "
                    "that conflicts with the target's row ('10')"},
                   filtered});
  // Refusals the compare does not foresee: the apply rolls back and says so.
  cases.push_back({"postgres a CHECK over two columns", &*pg,
                   "create table {0}.src (id int primary key, u int, v int); create table {0}.tgt (id int primary key, "
                   "u int, v int, constraint two check (v < id * 10)); insert into {0}.src values (1, 1, 1), (4, 4, "
                   "400); insert into {0}.tgt values (1, 2, 2)",
                   {}});
  cases.push_back({"mariadb a CHECK over two columns", &*my,
                   "create table {0}.src (id int primary key, u int, v int); create table {0}.tgt (id int primary key, "
                   "u int, v int, constraint two check (v < id * 10)); insert into {0}.src values (1, 1, 1), (4, 4, "
                   "400); insert into {0}.tgt values (1, 2, 2)",
                   {}});
  // The tables of a case made anew ({0} in `setup`: the schema).
  const auto fresh = [&](const Server& server, const std::string& setup) {
    run(server.session, fmt::format("drop table if exists {0}.c; drop table if exists {0}.src; drop table if exists "
                                    "{0}.tgt",
                                    scratch_));
    if (&server == &*pg) {
      run(server.session, fmt::format("drop type if exists {0}.ab; drop domain if exists {0}.dm2, {0}.dm", scratch_));
    }
    run(server.session, fmt::format(fmt::runtime(setup), scratch_));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = *c.server;
    fresh(server, c.setup);
    const auto target_rows = [&] {
      return db.scalar(server.session, fmt::format("select concat(count(*), ':', sum(id), ':', min(u), max(u)) from {}.tgt",
                                                   scratch_));
    };
    const std::string before = target_rows();
    const CommandOutcome first = compare(server, "src", server, "tgt", c.options);
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = json::to_json(*parse(first).find("diff")->find("warnings"));
    if (c.name.find("bigint") != std::string::npos) {
      const std::string plan = json::to_json(*parse(first).find("plan"));
      EXPECT_NE(plan.find(R"("type_mismatch":true)"), std::string::npos) << plan;
    }
    for (const std::string& words : c.said) EXPECT_NE(warnings.find(words), std::string::npos) << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(target_rows(), before);
  }
  // The key values looked up refuse nothing the target takes: a unique
  // value a compared row gives up (deleted first), NULL beside a NULL
  // outside the filter, a foreign key's parent the same apply inserts.
  struct Taken {
    std::string name;
    const Server* server;
    std::string setup;    // as a case's
    std::string options;  // of both compares
    std::string outside;  // the target's rows the filter leaves out, as a query gives them
    std::string again;    // the counts of the compare after the apply
  };
  std::vector<Taken> taken;
  for (const Server* server : {&*pg, &*my}) {
    for (const std::string tail : {"", " engine=myisam"}) {
      if (server == &*pg && !tail.empty()) continue;
      const std::string where = server == &*pg ? "postgres" : "mariadb" + tail;
      taken.push_back(
          {where + " a filtered unique key", server,
           "create table {0}.src (id int primary key, u varchar(5), w int, unique (u))" + tail +
               "; create table {0}.tgt (id int primary key, u varchar(5), w int, unique (u))" + tail +
               "; insert into {0}.src values (1, 'p', 1), (2, null, 2), (3, 'x', 3); insert into {0}.tgt values (1, "
               "'p', 0), (4, 'x', 4), (9, 'y', 9), (10, null, 10)",
           R"({"rows":{"filter":"id < 9"}})", "9:y:9,10:10", "3/0/0/0"});
      // Row 4 gives up 'x' of the computed key before row 3 takes it.
      if (server == &*my && !tail.empty()) {
        taken.push_back(
            {where + " a computed unique key and a CHECK over two columns", server,
             "create table {0}.src (id int primary key, u varchar(5), w int); create table {0}.tgt (id int primary "
             "key, u varchar(5), w int, lc varchar(5) as (lower(u)) virtual, unique (lc), constraint uw check (w < "
             "id * 10))" + tail +
                 "; insert into {0}.src values (1, 'P', 1), (2, 'q', 2), (3, 'x', 3); insert into {0}.tgt (id, u, w) "
                 "values (1, 'p', 0), (4, 'X', 4), (9, 'y', 9)",
             R"({"rows":{"filter":"id < 9"}})", "9:y:9", "3/0/0/0"});
      }
      if (!tail.empty()) continue;
      if (server == &*pg) {
        // The written row's index value is another ('y'), or it is not in
        // the partial index (w <= 0).
        struct Indexed {
          const char* name;
          const char* index;
          const char* row;  // the source's second row
          const char* outside;
        };
        for (const Indexed& x : {Indexed{"a unique index over an expression",
                                         "create unique index tgt_lower on {0}.tgt (lower(u))", "(2, 'y', 2)",
                                         "10:X:10"},
                                 Indexed{"an exclusion constraint",
                                         "alter table {0}.tgt add exclude using btree (lower(u) with =)", "(2, 'y', 2)",
                                         "10:X:10"},
                                 Indexed{"a partial unique index the written row is not in",
                                         "create unique index tgt_part on {0}.tgt (u) where w > 0", "(2, 'x', -2)",
                                         "10:x:10"}}) {
          taken.push_back({where + " " + x.name, server,
                           fmt::format("create table {{0}}.src (id int primary key, u text, w int); create table "
                                       "{{0}}.tgt (id int primary key, u text, w int); {}; insert into {{0}}.src "
                                       "values (1, 'p', 1), {}; insert into {{0}}.tgt values (1, 'a', 1), (10, '{}', "
                                       "10)",
                                       x.index, x.row, x.outside[3]),
                           R"({"rows":{"filter":"id < 9"}})", x.outside, "2/0/0/0"});
        }
      }
      // The rows swapping values of u park on others, which no row of c
      // refers to: it has none.
      taken.push_back({where + " a swap under a foreign key of an empty table", server,
                       "create table {0}.src (id int primary key, u int not null unique, w int); create table "
                       "{0}.tgt (id int primary key, u int not null unique, w int); create table {0}.c (r int, "
                       "constraint c_r foreign key (r) references {0}.tgt (u)); insert into {0}.src values (1, 1, "
                       "1), (2, 2, 2); insert into {0}.tgt values (1, 2, 1), (2, 1, 2)",
                       "{}", "", "2/0/0/0"});
      taken.push_back({where + " a foreign key to the table itself", server,
                       "create table {0}.src (id int primary key, u int, w int); create table {0}.tgt (id int "
                       "primary key, u int, w int, constraint tgt_self foreign key (u) references {0}.tgt (id)); "
                       "insert into {0}.src values (1, null, 1), (2, 1, 2), (3, 2, 3), (4, 3, 4); insert into "
                       "{0}.tgt values (1, null, 0)",
                       "{}", "", "4/0/0/0"});
    }
  }
  for (const Taken& c : taken) {
    SCOPED_TRACE(c.name);
    const Server& server = *c.server;
    fresh(server, c.setup);
    const auto outside = [&] {
      const std::string rows = &server == &*pg ? "string_agg(concat_ws(':', id, u, w), ',' order by id)"
                                               : "group_concat(concat_ws(':', id, u, w) order by id separator ',')";
      return db.scalar(server.session,
                       fmt::format("select coalesce({}, '') from {}.tgt where id >= 9", rows, scratch_));
    };
    const CommandOutcome first = compare(server, "src", server, "tgt", c.options);
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = json::to_json(*parse(first).find("diff")->find("warnings"));
    EXPECT_EQ(warnings.find("holds already"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("no row there holds them"), std::string::npos) << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    ASSERT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
    const CommandOutcome again = compare(server, "src", server, "tgt", c.options);
    ASSERT_TRUE(again.ok) << again.json;
    EXPECT_EQ(counts(parse(again)), c.again) << again.json;
    EXPECT_EQ(outside(), c.outside);
  }
  run(pg->session, fmt::format("drop table if exists {0}.c", scratch_));
  run(my->session, fmt::format("drop table if exists {0}.c", scratch_));
}

// A written unique value that a compared row keeps where a kind is not
// chosen (a row only the target has without deletes, a row whose update
// would give it up without updates) is named before the apply, which then
// changes nothing; with the kind chosen, or without the kind that writes
// the value, the apply goes through.
TEST_F(DataCompareWrites, AValueARowKeepsWhenAKindIsNotChosenIsNamedBeforeTheApply) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string source_rows;
    std::string target_rows;
    std::vector<std::string> refused;  // kinds
    std::string said;
    std::vector<std::pair<std::string, std::string>> taken;  // kinds, the target's rows after
  };
  const std::vector<Case> cases = {
      {"an insert into a value a row only the target has holds", "(1, 'a'), (2, 'b'), (3, 'x')",
       "(1, 'a'), (2, 'q'), (9, 'x')", {"[true,true,false]", "[true,false,false]"},
       "The source's row ('3') writes ('x') into the target's unique key ",
       {{"[true,true,true]", "1:a,2:b,3:x"}, {"[false,true,false]", "1:a,2:b,9:x"}}},
      {"an update into a value a row only the target has holds", "(1, 'a'), (2, 'x')",
       "(1, 'a'), (2, 'q'), (9, 'x')", {"[true,true,false]"},
       "The source's row ('2') writes ('x') into the target's unique key ",
       {{"[true,true,true]", "1:a,2:x"}, {"[true,false,false]", "1:a,2:q,9:x"}}},
      {"an insert into a value a row's skipped update gives up", "(1, 'q'), (2, 'b'), (3, 'a')",
       "(1, 'q'), (2, 'a')", {"[true,false,true]"}, "which the target's row ('2') holds until its update gives it up",
       {{"[true,true,true]", "1:q,2:b,3:a"}, {"[false,false,true]", "1:q,2:a"}}},
  };
  for (const Server* server : {&*pg, &*my}) {
    for (const std::string tail : {"", " engine=myisam"}) {
      if (server == &*pg && !tail.empty()) continue;
      const std::string where = server == &*pg ? "postgres" : "mariadb" + tail;
      const auto fresh = [&](const Case& c) {
        run(server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
        run(server->session,
            fmt::format("create table {0}.src (id int primary key, c varchar(5) unique){1}; create table {0}.tgt "
                        "(id int primary key, c varchar(5) unique){1}; insert into {0}.src values {2}; insert into "
                        "{0}.tgt values {3}",
                        scratch_, tail, c.source_rows, c.target_rows));
      };
      const auto rows = [&] { return id_c_rows(*server); };
      for (const Case& c : cases) {
        for (const std::string& kinds : c.refused) {
          SCOPED_TRACE(fmt::format("{}: {} with kinds {}", where, c.name, kinds));
          fresh(c);
          const std::string before = rows();
          const CommandOutcome first = compare(*server, "src", *server, "tgt");
          EXPECT_NE(warnings_of(first).find(c.said), std::string::npos) << first.json;
          const std::string id = compare_id(first);
          EXPECT_NE(script(id, kinds).find(c.said), std::string::npos);
          expect_refused_unchanged(id, rows, before, c.said, kinds);
        }
        for (const auto& [kinds, after] : c.taken) {
          SCOPED_TRACE(fmt::format("{}: {} with kinds {}", where, c.name, kinds));
          fresh(c);
          const std::string id = compare_id(compare(*server, "src", *server, "tgt"));
          EXPECT_EQ(script(id, kinds).find(c.said), std::string::npos);
          const CommandOutcome applied = apply(id, kinds);
          EXPECT_TRUE(applied.ok) << applied.json;
          EXPECT_EQ(rows(), after);
        }
      }
    }
  }
}

// The values a kept row holds are matched by the target's own comparison:
// a clash its collation, padding or NULLS NOT DISTINCT sees is named before
// the apply, and values it holds different go through.
TEST_F(DataCompareWrites, AValueAKeptRowHoldsIsMatchedAsTheTargetComparesIt) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    const Server* server;
    std::string column;  // the target's c
    std::string source_rows;
    std::string target_rows;
    std::string kinds;
    std::string said;   // "" where the apply goes through
    std::string after;  // the target's rows then
    std::string key = "unique";
  };
  const std::string deletes_off = "[true,true,false]";
  const std::string only_target = "which the target's row ('3') holds; that row is only in the target";
  const std::vector<Case> cases = {
      {"a case-insensitive collation", &*my, "varchar(5) collate utf8mb4_general_ci", "(1, 'a'), (2, 'ABC')",
       "(1, 'a'), (3, 'abc')", deletes_off,
       "The source's row ('2') writes ('ABC') into the target's unique key c (c), " + only_target, ""},
      {"a collation padding with spaces", &*my, "varchar(5) collate utf8mb4_bin", "(1, 'a'), (2, 'ab ')",
       "(1, 'a'), (3, 'ab')", deletes_off, "The source's row ('2') writes ('ab ') into the target's unique key c (c), " +
                                                only_target, ""},
      {"a collation that does not pad", &*my, "varchar(5) collate utf8mb4_nopad_bin", "(1, 'a'), (2, 'ab ')",
       "(1, 'a'), (3, 'ab')", deletes_off, "", "1:a,2:ab ,3:ab"},
      {"a case-insensitive collation, the update not chosen", &*my, "varchar(5) collate utf8mb4_general_ci",
       "(1, 'y'), (4, 'ABC')", "(1, 'abc')", "[true,false,true]",
       "The source's row ('4') writes ('ABC') into the target's unique key c (c), which the target's row ('1') holds "
       "until its update gives it up", ""},
      {"a nondeterministic collation", &*pg, "varchar(5) collate {0}.cv_ci", "(1, 'a'), (2, 'ABC')",
       "(1, 'a'), (3, 'abc')", deletes_off,
       "The source's row ('2') writes ('ABC') into the target's unique key tgt_c_key (c), " + only_target, ""},
      {"a deterministic collation", &*pg, "varchar(5)", "(1, 'a'), (2, 'ABC')", "(1, 'a'), (3, 'abc')", deletes_off,
       "", "1:a,2:ABC,3:abc"},
      {"NULL where the key holds NULL equal to NULL", &*pg, "varchar(5)", "(1, 'a'), (2, null)", "(1, 'a'), (3, null)",
       deletes_off, "The source's row ('2') writes (NULL) into the target's unique key tgt_c_key (c), " + only_target,
       "", "unique nulls not distinct"},
      {"NULL where the key holds NULL equal to NULL, the update not chosen", &*pg, "varchar(5)", "(1, 'y'), (4, null)",
       "(1, null)", "[true,false,true]",
       "The source's row ('4') writes (NULL) into the target's unique key tgt_c_key (c), which the target's row ('1') "
       "holds until its update gives it up", "", "unique nulls not distinct"},
      {"NULL where the key holds NULLs apart", &*pg, "varchar(5)", "(1, 'a'), (2, null)", "(1, 'a'), (3, null)",
       deletes_off, "", "1:a"},
  };
  run(pg->session, fmt::format("create collation if not exists {}.cv_ci (provider = icu, locale = "
                               "'und-u-ks-level2', deterministic = false)",
                               scratch_));
  for (const Case& c : cases) {
    for (const std::string tail : {"", " engine=myisam"}) {
      if (c.server == &*pg && !tail.empty()) continue;
      SCOPED_TRACE(fmt::format("{}{}", c.name, tail));
      run(c.server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
      run(c.server->session,
          fmt::format("create table {0}.src (id int primary key, c varchar(5)){1}; create table {0}.tgt (id int "
                      "primary key, c {2} {5}){1}; insert into {0}.src values {3}; insert into {0}.tgt values {4}",
                      scratch_, tail, fmt::format(fmt::runtime(c.column), scratch_), c.source_rows, c.target_rows,
                      c.key));
      expect_named_or_applied(*c.server, [&] { return id_c_rows(*c.server); }, c.said, c.kinds, c.after);
    }
  }
}

// A credential a refusal of the apply would quote, the value of a key over
// a credential column or an expression over one, is masked in the
// compare's words and the apply's, as the server's duplicate-key errors
// are: the words name the key and the rows, never the value.
TEST_F(DataCompareWrites, ACredentialAKeyHoldsIsMaskedInTheRefusalsWords) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    const Server* server;
    std::string column;
    std::string key;  // made on the target ({0}: the schema)
    std::string options;
    std::string target_rows;
    std::string said;
    std::string target_type = "varchar(80)";
  };
  const std::string kept = "which the target's row ('1') holds; that row is only in the target";
  const std::string filtered =
      "which the target's row ('9') holds already: the row filter leaves that row out";
  const std::vector<Case> cases = {
      {"a unique key over a MariaDB credential column", &*my, "api_key",
       "alter table {0}.tgt add unique key k1 (api_key)", R"({"key_columns":["id"]})",
       "(1, 'Dc1secretVV')",
       "The source's row ('2') writes ('***') into the target's unique key k1 (api_key), " + kept},
      {"a unique key over a PostgreSQL credential column", &*pg, "password",
       "alter table {0}.tgt add constraint dc1_password_key unique (password)",
       R"({"key_columns":["id"]})", "(1, 'Dc1secretVV')",
       "The source's row ('2') writes ('***') into the target's unique key dc1_password_key "
       "(password), " +
           kept},
      {"a unique index over an expression of a credential column", &*pg, "password",
       "create unique index dc1l on {0}.tgt (lower(password))", R"({"key_columns":["id"]})",
       "(1, 'Dc1secretVV')",
       "The source's row ('2') writes ('***') into the target's unique index dc1l "
       "(lower(password::text)), " +
           kept},
      {"a MariaDB unique key a row outside the filter holds", &*my, "api_key",
       "alter table {0}.tgt add unique key k1 (api_key)", R"({"rows":{"filter":"id < 9"}})",
       "(9, 'Dc1secretVV')",
       "The source's row ('2') writes ('***') into the target's unique key k1 (api_key), " +
           filtered},
      {"a PostgreSQL unique key a row outside the filter holds", &*pg, "password",
       "alter table {0}.tgt add constraint dc1_password_key unique (password)",
       R"({"rows":{"filter":"id < 9"}})", "(9, 'Dc1secretVV')",
       "The source's row ('2') writes ('***') into the target's unique key dc1_password_key "
       "(password), " +
           filtered},
      // A value the target's column cannot take is quoted too.
      {"a MariaDB credential column narrower in the target", &*my, "api_key", "", "{}", "(1, 'a')",
       "Column api_key of ", "varchar(5)"},
      {"a PostgreSQL credential column narrower in the target", &*pg, "password", "", "{}",
       "(1, 'a')", "Column password of ", "varchar(5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = *c.server;
    run(server.session,
        fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
    run(server.session, fmt::format("create table {0}.src (id int primary key, {1} varchar(80)); "
                                    "create table {0}.tgt (id int primary "
                                    "key, {1} {3}); insert into {0}.src values (2, 'Dc1secretVV'); "
                                    "insert into {0}.tgt values {2}",
                                    scratch_, c.column, c.target_rows, c.target_type));
    if (!c.key.empty()) run(server.session, fmt::format(fmt::runtime(c.key), scratch_));
    const auto rows = [&] { return id_rows(server, "tgt", c.column); };
    const std::string before = rows();
    const CommandOutcome first = compare(server, "src", server, "tgt", c.options);
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = warnings_of(first);
    EXPECT_NE(warnings.find(c.said), std::string::npos) << warnings;
    for (const std::string_view secret : {"Dc1secretVV", "dc1secretvv"}) {
      EXPECT_EQ(warnings.find(secret), std::string::npos) << warnings;
    }
    const CommandOutcome applied = apply(compare_id(first), "[true,true,false]");
    ASSERT_FALSE(applied.ok) << applied.json;
    // The apply's error is masked once more as a whole: a cast in the
    // index's expression (password::text) is no name given a value, and the
    // words are the compare's.
    EXPECT_NE(applied.json.find(c.said), std::string::npos) << applied.json;
    for (const std::string_view secret : {"Dc1secretVV", "dc1secretvv"}) {
      EXPECT_EQ(applied.json.find(secret), std::string::npos) << applied.json;
    }
    EXPECT_EQ(rows(), before);
  }
}

// A PostgreSQL index whose value the server computes (over an expression,
// partial, an exclusion constraint) or that holds NULL equal to NULL is
// judged whole against the rows kept without deletes or updates: a clash is
// named before the apply, and a row the index holds apart goes through.
TEST_F(DataCompareWrites, AKeptRowsValueOfAnIndexTheServerComputesIsNamedBeforeTheApply) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  struct Case {
    std::string name;
    std::string index;  // made on the target ({0}: the schema)
    std::string source_rows;
    std::string target_rows;
    std::string kinds;
    std::string said;   // "" where the apply goes through
    std::string after;  // the target's rows then
  };
  const std::string deletes_off = "[true,true,false]";
  const std::string updates_off = "[true,false,true]";
  const std::string only_target = "; that row is only in the target: without deletes the apply keeps it";
  const std::string lower = "create unique index tgt_x on {0}.tgt (lower(c))";
  const std::string nulls_equal = "create unique index tgt_x on {0}.tgt (a, c) nulls not distinct";
  const std::string a_lower = "create unique index tgt_x on {0}.tgt (a, lower(c))";
  const std::string partial = "create unique index tgt_x on {0}.tgt (c) where a > 0";
  const std::string excluded = "alter table {0}.tgt add constraint tgt_x exclude using btree (lower(c) with =)";
  const std::vector<Case> cases = {
      {"an expression, deletes off", lower, "(1, 1, 'a'), (2, 1, 'ABC')", "(1, 1, 'a'), (3, 1, 'abc')", deletes_off,
       "The source's row ('2') writes ('abc') into the target's unique index tgt_x (lower(c::text)), which the "
       "target's row ('3') holds" + only_target, ""},
      {"an expression, every kind", lower, "(1, 1, 'a'), (2, 1, 'ABC')", "(1, 1, 'a'), (3, 1, 'abc')",
       "[true,true,true]", "", "1:1:a,2:1:ABC"},
      {"an expression, updates off", lower, "(1, 1, 'y'), (4, 1, 'ABC')", "(1, 1, 'abc')", updates_off,
       "The source's row ('4') writes ('abc') into the target's unique index tgt_x (lower(c::text)), which the "
       "target's row ('1') holds until its update gives it up: without updates the apply keeps it", ""},
      {"an expression whose values differ, deletes off", lower, "(1, 1, 'a'), (2, 1, 'ABD')",
       "(1, 1, 'a'), (3, 1, 'abc')", deletes_off, "", "1:1:a,2:1:ABD,3:1:abc"},
      {"NULL equal to NULL in part of the key", nulls_equal, "(1, 1, 'a'), (2, 1, null)", "(1, 1, 'a'), (3, 1, null)",
       deletes_off, "The source's row ('2') writes (1, NULL) into the target's unique key tgt_x (a, c), which the "
                    "target's row ('3') holds" + only_target, ""},
      {"NULL equal to NULL in part of the key, updates off", nulls_equal, "(1, 1, 'y'), (4, 1, null)",
       "(1, 1, null)", updates_off,
       "The source's row ('4') writes (1, NULL) into the target's unique key tgt_x (a, c), which the target's row "
       "('1') holds until its update gives it up", ""},
      {"NULL beside another value", nulls_equal, "(1, 1, 'a'), (2, 2, null)", "(1, 1, 'a'), (3, 1, null)",
       deletes_off, "", "1:1:a,2:2:-,3:1:-"},
      {"NULLs apart in part of the key", "create unique index tgt_x on {0}.tgt (a, c)", "(1, 1, 'a'), (2, 1, null)",
       "(1, 1, 'a'), (3, 1, null)", deletes_off, "", "1:1:a,2:1:-,3:1:-"},
      {"a column and an expression, the same column only", a_lower, "(1, 1, 'a'), (2, 1, 'y')",
       "(1, 1, 'a'), (3, 1, 'z')", deletes_off, "", "1:1:a,2:1:y,3:1:z"},
      {"a column and an expression, both the same", a_lower, "(1, 1, 'a'), (2, 1, 'Z')", "(1, 1, 'a'), (3, 1, 'z')",
       deletes_off, "The source's row ('2') writes ('1', 'z') into the target's unique index tgt_x (a, lower(c::text)), "
                    "which the target's row ('3') holds" + only_target, ""},
      {"a partial index the kept row is in", partial, "(1, 1, 'a'), (2, 1, 'x')", "(1, 1, 'a'), (3, 1, 'x')",
       deletes_off, "The source's row ('2') writes ('x') into the target's unique index tgt_x (c where a > 0), which "
                    "the target's row ('3') holds" + only_target, ""},
      {"a partial index the kept row is not in", partial, "(1, 1, 'a'), (2, 1, 'x')", "(1, 1, 'a'), (3, -1, 'x')",
       deletes_off, "", "1:1:a,2:1:x,3:-1:x"},
      {"an exclusion constraint", excluded, "(1, 1, 'a'), (2, 1, 'ABC')", "(1, 1, 'a'), (3, 1, 'abc')", deletes_off,
       "The source's row ('2') writes ('abc') into the target's exclusion constraint tgt_x (lower(c::text)), which "
       "conflicts with the value of the target's row ('3')" + only_target, ""},
  };
  const auto rows = [&] {
    return db.scalar(pg->session, fmt::format("select string_agg(concat_ws(':', id, a, coalesce(c, '-')), ',' order "
                                              "by id) from {}.tgt",
                                              scratch_));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
    run(pg->session, fmt::format("create table {0}.src (id int primary key, a int, c varchar(5)); create table "
                                 "{0}.tgt (id int primary key, a int, c varchar(5)); {1}; insert into {0}.src values "
                                 "{2}; insert into {0}.tgt values {3}",
                                 scratch_, fmt::format(fmt::runtime(c.index), scratch_), c.source_rows,
                                 c.target_rows));
    expect_named_or_applied(*pg, rows, c.said, c.kinds, c.after);
  }
}

// Into a table that cannot roll back, the apply tries the statements of the
// kinds it was given, as it runs them, on a copy first: a refusal only those
// kinds meet changes nothing, and a table the copy cannot be made of is
// named before the apply.
TEST_F(DataCompareWrites, AnApplyIntoATableThatCannotRollBackTriesItsOwnStatementsFirst) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  struct Case {
    std::string name;
    std::string setup;  // {0}: the schema; makes src and tgt
    std::string options;
    std::string kinds;
    std::string said;
  };
  // A key over a computed column the compare does not write: only the
  // server sees the clash.
  const std::string ci =
      "create table {0}.src (id int primary key, t varchar(10)); create table {0}.tgt (id int primary key, t "
      "varchar(10), lc varchar(10) as (lower(t)) persistent unique) engine=myisam; ";
  const std::vector<Case> cases = {
      {"an update meeting a row whose delete is not chosen", ci +
       "insert into {0}.src values (1, 'q'), (2, 'ABC'), (5, 'n'); insert into {0}.tgt (id, t) values (1, 'p'), (2, 'x'), "
       "(3, 'abc')", "{}", "[true,true,false]", "Duplicate entry 'abc'"},
      {"an insert meeting a row whose update is not chosen", ci +
       "insert into {0}.src values (1, 'y'), (4, 'ABC'), (5, 'z'); insert into {0}.tgt (id, t) values (1, 'abc'), (3, 'w')",
       "{}", "[true,false,true]", "Duplicate entry 'abc'"},
      {"an insert leaving out a NOT NULL column without a default",
       "create table {0}.src (id int primary key, t varchar(10), v int); create table {0}.tgt (id int primary key, "
       "t varchar(10), v int) engine=myisam; insert into {0}.src values (1, 'a', 1), (2, 'b', 2); insert into "
       "{0}.tgt values (7, 'a', 0), (8, 'c', 3)",
       R"({"key_columns":["t"],"columns":["t","v"]})", "[true,true,true]", "Field 'id' doesn't have a default value"},
  };
  const auto rows = [&] {
    return db.scalar(my->session,
                     fmt::format("select group_concat(concat_ws(':', id, t) order by id) from {}.tgt", scratch_));
  };
  const auto fresh = [&](const std::string& setup) {
    run(my->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
    run(my->session, fmt::format(fmt::runtime(setup), scratch_));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.setup);
    const std::string before = rows();
    const std::string id = compare_id(compare(*my, "src", *my, "tgt", c.options));
    expect_refused_unchanged(id, rows, before, c.said, c.kinds);
  }
  // With every kind the first case's delete clears the way.
  fresh(cases[0].setup);
  const CommandOutcome applied = apply(compare_id(compare(*my, "src", *my, "tgt")));
  EXPECT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(rows(), "1:q,2:ABC,5:n");

  // A temporary table cannot be partitioned.
  fresh("create table {0}.src (id int primary key, t varchar(10)); create table {0}.tgt (id int primary key, t "
        "varchar(10)) engine=myisam partition by range (id) (partition p0 values less than (10), partition p1 values "
        "less than maxvalue); insert into {0}.src values (1, 'a'), (2, 'b'); insert into {0}.tgt values (1, 'x')");
  const CommandOutcome partitioned = compare(*my, "src", *my, "tgt");
  EXPECT_NE(warnings_of(partitioned).find("The apply's statements could not be tried on a temporary copy of "),
            std::string::npos)
      << partitioned.json;
  EXPECT_NE(warnings_of(partitioned).find("which cannot roll back, keeps the changes made before a change the server "
                                          "refuses"),
            std::string::npos)
      << partitioned.json;
  const CommandOutcome taken = apply(compare_id(partitioned));
  EXPECT_TRUE(taken.ok) << taken.json;
  EXPECT_EQ(rows(), "1:a,2:b");

  // A MERGE table's copy would be a MERGE over the same tables: the compare
  // alone must leave them as they are, and says the trial is not made.
  run(my->session, fmt::format("drop table if exists {0}.tgt; drop table if exists {0}.m1; drop table if exists "
                               "{0}.m2",
                               scratch_));
  run(my->session,
      fmt::format("create table {0}.m1 (id int primary key, t varchar(10)) engine=myisam; create table {0}.m2 (id int "
                  "primary key, t varchar(10)) engine=myisam; insert into {0}.m1 values (1, 'x'), (2, 'y'); insert "
                  "into {0}.m2 values (3, 'z'), (4, 'w'); create table {0}.tgt (id int primary key, t varchar(10)) "
                  "engine=merge union=({0}.m1, {0}.m2) insert_method=last",
                  scratch_));
  const auto merged = [&] {
    return db.scalar(my->session, fmt::format("select concat((select group_concat(concat_ws(':', id, t) order by id) "
                                              "from {0}.m1), '|', (select group_concat(concat_ws(':', id, t) order by "
                                              "id) from {0}.m2))",
                                              scratch_));
  };
  const CommandOutcome of_merge = compare(*my, "src", *my, "tgt");
  ASSERT_TRUE(of_merge.ok) << of_merge.json;
  EXPECT_EQ(merged(), "1:x,2:y|3:z,4:w") << "the compare wrote into the tables the MERGE table stands for";
  EXPECT_NE(warnings_of(of_merge).find("a copy is made only of MyISAM and Aria tables"), std::string::npos)
      << of_merge.json;
  run(my->session, fmt::format("drop table if exists {0}.tgt; drop table if exists {0}.m1; drop table if exists "
                               "{0}.m2",
                               scratch_));
}

// A target user who may not make temporary tables: the compare says the
// apply's statements cannot be tried first, and an apply refused half way
// says which rows still hold the value they were set aside on.
TEST_F(DataCompareWrites, AnApplyThatCouldNotBeTriedSaysWhichRowsStaySetAside) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string user = fmt::format("cv_np_{}", ::getpid());
  run(my->session, fmt::format("drop user if exists '{0}'@'%'; create user '{0}'@'%' identified by 'Np-64k-pw'; grant "
                               "select, insert, update, delete on {1}.* to '{0}'@'%'",
                               user, scratch_));
  cleanup_.insert(cleanup_.begin(), {fmt::format("drop user if exists '{}'@'%'", user), my->session});
  run(my->session,
      fmt::format("create table {0}.src (id int primary key, v varchar(20)) engine=myisam; create table {0}.tgt (id "
                  "int primary key, v varchar(20), g varchar(20) as (v) virtual, unique key (g)) engine=myisam; "
                  "insert into {0}.src values (1, 'b'), (2, 'a'), (3, 'a'); insert into {0}.tgt (id, v) values (1, "
                  "'a'), (2, 'b'), (3, 'c')",
                  scratch_));
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("Narrow");
  ASSERT_TRUE(draft);
  draft->config.username = user;
  Server narrow{save(*draft, "Np-64k-pw"), "", scratch_, std::nullopt};
  const CommandOutcome compared = compare(*my, "src", narrow, "tgt");
  EXPECT_NE(warnings_of(compared).find("The apply's statements could not be tried on a temporary copy of "),
            std::string::npos)
      << compared.json;
  const CommandOutcome applied = apply(compare_id(compared));
  EXPECT_FALSE(applied.ok) << applied.json;
  const std::string rows = db.scalar(
      my->session, fmt::format("select group_concat(concat_ws(':', id, ifnull(v, 'NULL')) order by id) from {}.tgt",
                               scratch_));
  EXPECT_EQ(rows, "1:b,2:a,3:NULL");
  EXPECT_NE(applied.json.find("1 row was set aside first, on NULL or a value no row held, so that rows could swap "
                              "their unique values, was not updated and still holds that value in place of its own: "
                              "('3')."),
            std::string::npos)
      << applied.json;
}

// Rows swapping values nothing can park are deleted and inserted again:
// a target user who may update the table but not delete from it or insert
// into it is told so before the apply, which changes nothing; with both
// rights the swap is made.
TEST_F(DataCompareWrites, ASwapTheUserMayNotDeleteAndInsertIsRefusedBeforeTheApply) {
  struct Case {
    std::string name;
    std::string grants;  // {0} the table, {1} the user
    bool refused;
  };
  const std::vector<Case> cases = {
      {"updates only", "grant select, update on {0} to {1}", true},
      {"no inserts", "grant select, update, delete on {0} to {1}", true},
      {"inserts into some columns only", "grant select, update, delete, insert (id) on {0} to {1}", true},
      {"all four", "grant select, update, delete, insert on {0} to {1}", false},
  };
  const std::string user = fmt::format("cv_dc_{}_upd", ::getpid());
  for (const bool maria : {true, false}) {
    SCOPED_TRACE(maria ? "MariaDB" : "PostgreSQL");
    const std::optional<Server> owner = maria ? mariadb() : postgres();
    if (!owner && maria) CV_SKIP_OR_FAIL("no mariadb test server");
    if (!owner) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
    const std::string place = owner->schema ? *owner->schema : owner->database;
    const Server limited = signed_in_as(*owner, maria, user, "cv-dc-upd");
    const std::string grantee = maria ? fmt::format("'{}'@'%'", user) : user;
    const std::string drop = maria ? fmt::format("drop user if exists {}", grantee)
                                   : fmt::format("drop owned by {0}; drop role {0}", user);
    run(owner->session, maria ? drop : fmt::format("drop role if exists {}", user));
    if (!maria) run(owner->session, fmt::format("create role {0} login; grant usage on schema {1} to {0}", user, place));
    cleanup_.insert(cleanup_.begin(), {drop, owner->session});
    const std::string column = maria ? "enum('a', 'b')" : "boolean";
    const std::string first = maria ? "'a'" : "true";
    const std::string second = maria ? "'b'" : "false";
    const auto rows = [&] {
      return db.scalar(owner->session, maria ? fmt::format("select group_concat(id, ':', m order by id) from {}.pt", place)
                                             : fmt::format("select string_agg(id || ':' || m, ',' order by id) from "
                                                           "{}.pt",
                                                           place));
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string grants = maria ? fmt::format("{}; create user {} identified by 'cv-dc-upd'; ", drop, grantee) : "";
      grants += fmt::format(fmt::runtime(c.grants), place + ".pt", grantee);
      run(owner->session,
          fmt::format("drop table if exists {0}.ps; drop table if exists {0}.pt; create table {0}.ps (id int primary "
                      "key, m {1} not null unique); create table {0}.pt (id int primary key, m {1} not null unique); "
                      "insert into {0}.ps values (1, {2}), (2, {3}); insert into {0}.pt values (1, {3}), (2, {2}); {4}",
                      place, column, first, second, grants));
      const CommandOutcome compared = compare(*owner, "ps", limited, "pt");
      const std::string warnings = warnings_of(compared);
      const std::string before = rows();
      const CommandOutcome applied = apply(compare_id(compared));
      if (!c.refused) {
        EXPECT_EQ(warnings, "[]");
        ASSERT_TRUE(applied.ok) << applied.json;
        EXPECT_EQ(rows(), maria ? "1:a,2:b" : "1:true,2:false");
        continue;
      }
      const std::string words = "the connection's user may not delete and insert its rows";
      EXPECT_NE(warnings.find(words), std::string::npos) << warnings;
      EXPECT_FALSE(applied.ok) << applied.json;
      EXPECT_NE(applied.json.find(words), std::string::npos) << applied.json;
      EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
      EXPECT_EQ(rows(), before);
    }
  }
}

// A FLOAT's own values are written as the float they are, its largest one
// too, whose shortest digits MariaDB reads as a double past FLT_MAX: from a
// MariaDB FLOAT or a PostgreSQL real, inserted or written over other
// values, each lands as the same float.
TEST_F(DataCompareWrites, AFloatsOwnValuesLandAsTheSameFloat) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string values =
      "(1, 3.4028234e38, 16777217), (2, -3.4028234e38, 0.3), (3, 3.4e38, 1.0000001), (4, 1.17549435e-38, -0.1)";
  run(my->session, fmt::format("create table {0}.fm_ref (id int primary key, f float, f2 float); insert into "
                               "{0}.fm_ref values {1}",
                               scratch_, values));
  struct Case {
    std::string name;
    const Server* source;
    std::string type;
    std::string target_rows;
  };
  const std::vector<Case> cases = {
      {"mariadb float inserted", &*my, "float", ""},
      {"mariadb float written over others", &*my, "float", "(1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4)"},
      {"postgres real inserted", &*pg, "real", ""},
      {"postgres real written over others", &*pg, "real", "(1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4)"},
  };
  const auto stored = [&](const std::string& table) {
    return db.scalar(my->session, fmt::format("select group_concat(id, ':', f + 0, ':', f2 + 0 order by id) from {}.{}",
                                              scratch_, table));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.source->session, fmt::format("drop table if exists {0}.fm; create table {0}.fm (id int primary key, f {1}, "
                                       "f2 {1}); insert into {0}.fm values {2}",
                                       scratch_, c.type, values));
    run(my->session, fmt::format("drop table if exists {0}.ft; create table {0}.ft (id int primary key, f float, f2 "
                                 "float) engine=InnoDB{1}",
                                 scratch_,
                                 c.target_rows.empty() ? "" : fmt::format("; insert into {}.ft values {}", scratch_,
                                                                          c.target_rows)));
    const CommandOutcome compared = compare(*c.source, "fm", *my, "ft");
    EXPECT_EQ(warnings_of(compared), "[]");
    const CommandOutcome applied = apply(compare_id(compared));
    ASSERT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(stored("ft"), stored("fm_ref"));
    EXPECT_EQ(counts(parse(compare(*c.source, "fm", *my, "ft"))), "4/0/0/0");
  }
}

// A row of another table referring to a target row under RESTRICT or NO
// ACTION: the delete of that row, or the update giving its value up, is
// named before the apply, which then changes nothing; without that kind, or
// under CASCADE, the apply goes through.
TEST_F(DataCompareWrites, ARowAnotherTableRefersToIsNamedBeforeItsDeleteOrUpdate) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string child;  // {0}: the schema; refers to tgt
    std::string said;   // empty: applied with every kind
    std::string without;  // kinds under which it is applied
  };
  const std::vector<Case> cases = {
      {"a delete under NO ACTION",
       "create table {0}.ch (r int, constraint ch_r foreign key (r) references {0}.tgt (id)); insert into {0}.ch "
       "values (9)",
       "The apply deletes the target's row ('9'), whose values (9) of id rows of ", "[true,true,false]"},
      {"an update under RESTRICT", "create table {0}.ch (r varchar(5), constraint ch_r foreign key (r) references "
       "{0}.tgt (c) on update restrict); insert into {0}.ch values ('q')",
       "The apply updates the target's row ('2'), whose values ('q') of c rows of ", "[true,false,true]"},
      {"a delete under CASCADE", "create table {0}.ch (r int, constraint ch_r foreign key (r) references {0}.tgt (id) "
       "on delete cascade); insert into {0}.ch values (9)", "", ""},
  };
  for (const Server* server : {&*pg, &*my}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", server == &*pg ? "postgres" : "mariadb", c.name));
      const auto fresh = [&] {
        run(server->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if "
                                         "exists {0}.tgt", scratch_));
        run(server->session,
            fmt::format("create table {0}.src (id int primary key, c varchar(5) unique); create table {0}.tgt (id "
                        "int primary key, c varchar(5) unique); insert into {0}.src values (1, 'a'), (2, 'b'); insert "
                        "into {0}.tgt values (1, 'a'), (2, 'q'), (9, 'x')",
                        scratch_));
        run(server->session, fmt::format(fmt::runtime(c.child), scratch_));
      };
      const std::string rows = fmt::format("select concat(count(*), ':', sum(id), ':', min(c), max(c)) from {}.tgt",
                                           scratch_);
      fresh();
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      const std::string warnings = warnings_of(first);
      if (c.said.empty()) {
        EXPECT_EQ(warnings.find("The apply deletes the target's row"), std::string::npos) << warnings;
        const CommandOutcome applied = apply(compare_id(first));
        EXPECT_TRUE(applied.ok) << applied.json;
        expect_compared_again(*server, *server, "2/0/0/0");
        continue;
      }
      EXPECT_NE(warnings.find(c.said), std::string::npos) << warnings;
      expect_refused_unchanged(compare_id(first), [&] { return db.scalar(server->session, rows); }, "3:12:ax", c.said);
      fresh();
      const CommandOutcome taken = apply(compare_id(compare(*server, "src", *server, "tgt")), c.without);
      EXPECT_TRUE(taken.ok) << taken.json;
    }
  }
  run(pg->session, fmt::format("drop table if exists {0}.ch", scratch_));
  run(my->session, fmt::format("drop table if exists {0}.ch", scratch_));
}

// A delete's cascade (or SET NULL, SET DEFAULT, RESTRICT) reaches rows
// the compare does not delete: in the table itself they are rows it keeps
// or leaves out, refused with nothing changed; in another table they are
// said, and the apply goes. A cascade to rows the compare deletes anyway is
// no news.
TEST_F(DataCompareWrites, RowsADeletesCascadeReachesAreNamedBeforeTheApply) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string action;      // of tgt_o, the target's own reference
    std::string child;       // ON DELETE of ch_r, from ch (7 refers to 1); empty: no ch
    std::string target_rows;
    std::string options;
    std::string said;        // {0}: the schema; empty: nothing said
    bool refused;
    std::string after;       // the target's rows after the apply, or as they stay
    std::string child_after = "";
    bool postgres_only = false;
  };
  const std::string filter = R"({"rows":{"filter":"id = 1"}})";
  const std::vector<Case> cases = {
      {"itself outside the filter by cascade", "cascade", "", "(1, null), (2, 1)", filter,
       "also delete, by the foreign key tgt_o ON DELETE CASCADE, 1 row the compare does not delete: ('2') of", true,
       "1:-,2:1"},
      {"itself outside the filter by restrict", "restrict", "", "(1, null), (2, 1)", filter,
       "meet 1 row the compare does not delete, which refer to them through its foreign key tgt_o (ON DELETE "
       "RESTRICT): ('2') of",
       true, "1:-,2:1"},
      {"itself, a row the compare deletes too", "cascade", "", "(1, null), (3, 1)", "{}", "", false, "2:-"},
      // Row 2's update clears its reference, and is made before the deletes.
      {"itself, a row whose update clears its reference by restrict", "restrict", "", "(1, null), (2, 1)", "{}", "",
       false, "2:-"},
      {"itself, a kept row under a key checked at the commit", "no action deferrable initially deferred", "",
       "(1, null), (2, 1)", "{}", "", false, "2:-", "", true},
      {"another table by cascade", "no action", "cascade", "(1, null)", "{}",
       "also delete, by the foreign key ch_r ON DELETE CASCADE, 1 row the compare does not delete: ('7') of", false,
       "2:-", ""},
      {"another table by set null", "no action", "set null", "(1, null)", "{}",
       "also set r to NULL, by the foreign key ch_r ON DELETE SET NULL, in 1 row the compare does not write: ('7') "
       "of",
       false, "2:-", "7:-"},
  };
  for (const Server* server : {&*pg, &*my}) {
    const bool postgres = server == &*pg;
    for (const Case& c : cases) {
      if (c.postgres_only && !postgres) continue;
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if "
                                       "exists {0}.tgt",
                                       scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, o int); create table {0}.tgt (id int primary key, o "
                      "int, constraint tgt_o foreign key (o) references {0}.tgt (id) on delete {1}); insert into "
                      "{0}.src values (2, null); insert into {0}.tgt values {2}",
                      scratch_, c.action, c.target_rows));
      if (!c.child.empty()) {
        run(server->session, fmt::format("create table {0}.ch (id int primary key, r int, constraint ch_r foreign "
                                         "key (r) references {0}.tgt (id) on delete {1}); insert into {0}.ch values "
                                         "(7, 1)",
                                         scratch_, c.child));
      }
      // `c.after` lists the rows by id and o; a target that gets row 2 holds it as the source does.
      const auto rows = [&] {
        return db.scalar(server->session,
                         fmt::format(fmt::runtime(postgres ? "select string_agg(id || ':' || coalesce(o::text, '-'), "
                                                             "',' order by id) from {}.tgt"
                                                           : "select group_concat(id, ':', ifnull(o, '-') order by "
                                                             "id) from {}.tgt"),
                                     scratch_));
      };
      const CommandOutcome first = compare(*server, "src", *server, "tgt", c.options);
      const std::string warnings = warnings_of(first);
      const std::string said = fmt::format(fmt::runtime(c.said), scratch_);
      if (said.empty()) {
        EXPECT_EQ(warnings.find("the compare does not"), std::string::npos) << warnings;
      } else {
        EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
      }
      if (c.refused) {
        expect_refused_unchanged(compare_id(first), rows, c.after, said);
        continue;
      }
      // The confirmation of the deletes says it too.
      const CommandOutcome asked = apply(compare_id(first), "[true,true,true]", "null");
      EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
      EXPECT_NE(asked.json.find(said.empty() ? "Deletes " : said), std::string::npos) << asked.json;
      if (said.empty()) {
        EXPECT_EQ(asked.json.find("the compare does not"), std::string::npos) << asked.json;
      }
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), c.after);
      if (!c.child.empty()) {
        EXPECT_EQ(db.scalar(server->session,
                            fmt::format(fmt::runtime(postgres ? "select coalesce(string_agg(id || ':' || coalesce(r::"
                                                                "text, '-'), ','), '') from {}.ch"
                                                              : "select ifnull(group_concat(id, ':', ifnull(r, '-')), "
                                                                "'') from {}.ch"),
                                        scratch_)),
                  c.child_after);
      }
    }
  }
  run(pg->session, fmt::format("drop table if exists {0}.ch", scratch_));
  run(my->session, fmt::format("drop table if exists {0}.ch", scratch_));
}

// A row the deletes' cascade, SET NULL or SET DEFAULT reaches that came
// after the compare was never named: the apply looks again and refuses it,
// changing nothing, while rows that reach nothing new apply.
TEST_F(DataCompareWrites, RowsACascadeReachesSinceTheCompareRefuseTheApply) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string own;          // ON DELETE of tgt_o, the target's own reference
    std::string child;        // ON DELETE of ch_r, from ch to tgt
    std::string child_rows;   // ch's rows at the compare; empty: none
    std::string added;        // run after the compare; {0}: the schema
    std::string said;         // the refusal; empty: the apply succeeds
    bool postgres_only = false;
    // More rows of ch referring to 1 than the compare names, from id 100.
    std::size_t many = 0;
  };
  const std::vector<Case> cases = {
      {"a child by cascade", "no action", "cascade", "(7, 1)", "insert into {0}.ch values (8, 1)",
       "now also delete, by the foreign key ch_r ON DELETE CASCADE, 1 row of"},
      {"a child where none was", "no action", "cascade", "", "insert into {0}.ch values (8, 1), (9, 1)",
       "now also delete, by the foreign key ch_r ON DELETE CASCADE, 2 rows of"},
      {"a child by set null", "no action", "set null", "(7, 1)", "insert into {0}.ch values (8, 1)",
       "now also set r to NULL, by the foreign key ch_r ON DELETE SET NULL, in 1 row of"},
      // InnoDB takes no SET DEFAULT.
      {"a child by set default", "no action", "set default", "(7, 1)", "insert into {0}.ch values (8, 1)",
       "now also set r to their defaults, by the foreign key ch_r ON DELETE SET DEFAULT, in 1 row of", true},
      {"a row of the table itself by cascade", "cascade", "cascade", "", "insert into {0}.tgt values (3, 1)",
       "now also delete, by the foreign key tgt_o ON DELETE CASCADE, 1 row of"},
      {"a child of a row kept", "no action", "cascade", "(7, 1)", "insert into {0}.ch values (8, 2)", ""},
      {"nothing new", "no action", "cascade", "(7, 1)", "", ""},
      // Too many to name: the apply counts them again.
      {"a child beyond those named", "no action", "cascade", "(7, 1)", "insert into {0}.ch values (8, 1)",
       "now also delete, by the foreign key ch_r ON DELETE CASCADE, 1 row more of", false, 10001},
      {"a child beyond those named by set null", "no action", "set null", "(7, 1)", "insert into {0}.ch values (8, 1)",
       "now also set r to NULL, by the foreign key ch_r ON DELETE SET NULL, in 1 row more of", false, 10001},
      {"as many children as at the compare", "no action", "cascade", "(7, 1)", "", "", false, 10001},
      // As many, but not the same: one gone and another come.
      {"a child beyond those named for one gone", "no action", "cascade", "(7, 1)",
       "delete from {0}.ch where id = 100; insert into {0}.ch values (8, 1)",
       "now also delete, by the foreign key ch_r ON DELETE CASCADE, other rows of", false, 10001},
      {"a child beyond those named for one moved away by set null", "no action", "set null", "(7, 1)",
       "update {0}.ch set r = 2 where id = 100; insert into {0}.ch values (8, 1)",
       "now also set r to NULL, by the foreign key ch_r ON DELETE SET NULL, in other rows of", false, 10001},
  };
  for (const Server* server : {&*pg, &*my}) {
    const bool postgres = server == &*pg;
    for (const Case& c : cases) {
      if (c.postgres_only && !postgres) continue;
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if "
                                       "exists {0}.tgt",
                                       scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, o int); create table {0}.tgt (id int primary key, o "
                      "int, constraint tgt_o foreign key (o) references {0}.tgt (id) on delete {1}); create table "
                      "{0}.ch (id int primary key, r int, constraint ch_r foreign key (r) references {0}.tgt (id) on "
                      "delete {2}); insert into {0}.src values (2, null); insert into {0}.tgt values (1, null), (2, "
                      "null)",
                      scratch_, c.own, c.child));
      if (!c.child_rows.empty()) {
        run(server->session, fmt::format("insert into {0}.ch values {1}", scratch_, c.child_rows));
      }
      if (c.many > 0) {
        std::vector<std::string> values;
        for (std::size_t id = 100; id < 100 + c.many; ++id) values.push_back(fmt::format("({}, 1)", id));
        run(server->session, fmt::format("insert into {0}.ch values {1}", scratch_, fmt::join(values, ", ")));
      }
      const auto rows = [&] {
        const std::string agg = postgres ? "select coalesce(string_agg(id || ':' || coalesce({1}::text, '-'), ',' "
                                           "order by id), '') from {0}.{2}"
                                         : "select ifnull(group_concat(id, ':', ifnull({1}, '-') order by id), '') "
                                           "from {0}.{2}";
        return db.scalar(server->session, fmt::format(fmt::runtime(agg), scratch_, "o", "tgt")) + " / " +
               db.scalar(server->session, fmt::format(fmt::runtime(agg), scratch_, "r", "ch"));
      };
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      if (!c.added.empty()) run(server->session, fmt::format(fmt::runtime(c.added), scratch_));
      if (!c.said.empty()) {
        const std::string before = rows();
        expect_refused_unchanged(compare_id(first), rows, before, c.said);
        const CommandOutcome refused = apply(compare_id(first));
        EXPECT_NE(refused.json.find("A new compare shows them"), std::string::npos) << refused.json;
        continue;
      }
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(db.scalar(server->session, fmt::format("select count(*) from {}.tgt where id = 1", scratch_)), "0");
    }
    run(server->session, fmt::format("drop table if exists {0}.ch", scratch_));
  }
}

// A row another session writes while the apply runs, before its deletes
// reach it: the look again is the apply's own, in its transaction, so the
// row is either named there or stops the apply, which then changes
// nothing. The writer holds its insert open until the apply waits on it.
TEST_F(DataCompareWrites, ARowWrittenWhileTheApplyRunsIsNeverRemovedUnnamed) {
  using namespace std::chrono_literals;
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string child;  // ON DELETE of ch_r, from ch to tgt
    std::string grandchild = "";  // ON DELETE of gc_r, from gc to ch; empty: the row written is ch's
  };
  const std::vector<Case> cases = {
      {"a child by cascade", "cascade"},
      {"a child by set null", "set null"},
      {"a grandchild by cascade", "cascade", "cascade"},
  };
  for (const Server* server : {&*pg, &*my}) {
    const bool postgres = server == &*pg;
    const std::string writer = db.open(server->connection);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.gc; drop table if exists {0}.ch; drop table if "
                                       "exists {0}.src; drop table if exists {0}.tgt",
                                       scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, o int); create table {0}.tgt (id int primary key, o "
                      "int); create table {0}.ch (id int primary key, r int, constraint ch_r foreign key (r) "
                      "references {0}.tgt (id) on delete {1}); create table {0}.gc (id int primary key, r int, "
                      "constraint gc_r foreign key (r) references {0}.ch (id) on delete {2}); insert into {0}.src "
                      "values (2, null); insert into {0}.tgt values (1, null), (2, null); insert into {0}.ch values "
                      "(7, 1)",
                      scratch_, c.child, c.grandchild.empty() ? "cascade" : c.grandchild));
      const auto rows = [&] {
        return id_rows(*server, "tgt", "o") + " / " + id_rows(*server, "ch", "r") + " / " +
               id_rows(*server, "gc", "r");
      };
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      const std::string id = compare_id(first);
      // Written after the compare, committed only once the apply waits on it.
      run(writer, fmt::format(fmt::runtime(c.grandchild.empty() ? "begin; insert into {0}.ch values (8, 1)"
                                                                : "begin; insert into {0}.gc values (70, 7)"),
                              scratch_));
      // A read that waits on a row lock may be missing from MariaDB's
      // transaction list; it is then the statement that runs on past a
      // second, the writer's own connection idle.
      const std::string waiting =
          postgres ? fmt::format("select count(*) from pg_stat_activity where {} = any(pg_blocking_pids(pid))",
                                 db.scalar(writer, "select pg_backend_pid()"))
                   : fmt::format("select (select count(*) from information_schema.innodb_trx where trx_state = 'LOCK "
                                 "WAIT') + (select count(*) from information_schema.processlist where command in "
                                 "('Query', 'Execute') and time_ms > 1000 and id <> connection_id() and info like "
                                 "'%`{}`.`%`%')",
                                 scratch_);
      std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
      const auto given_up = std::chrono::steady_clock::now() + 20s;
      bool waited = false;
      while (!waited && std::chrono::steady_clock::now() < given_up &&
             applying.wait_for(10ms) != std::future_status::ready) {
        waited = db.scalar(server->session, waiting) != "0";
      }
      const std::string seen =
          waited || postgres
              ? ""
              : db.scalar(server->session, "select group_concat(concat(id, ' ', command, ' ', ifnull(state, ''), ' ', "
                                           "ifnull(info, '')) separator ' | ') from information_schema.processlist "
                                           "where command <> 'Sleep' and id <> connection_id()");
      run(writer, "commit");
      const CommandOutcome applied = applying.get();
      const std::string now = rows();
      EXPECT_TRUE(waited) << "the apply never waited on the row written: " << applied.json
                          << "; running then: " << seen;
      // Row 1 of tgt stays with every row referring to it, the one written too.
      EXPECT_FALSE(applied.ok) << applied.json << " left " << now;
      EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
      EXPECT_NE(applied.json.find("A new compare shows them"), std::string::npos) << applied.json;
      EXPECT_EQ(now, c.grandchild.empty() ? "1:-,2:- / 7:1,8:1 / " : "1:-,2:- / 7:1 / 70:7");
    }
    run(server->session, fmt::format("drop table if exists {0}.gc; drop table if exists {0}.ch", scratch_));
  }
}

// A delete's SET NULL changes the referring rows' columns, and a key that
// refers to those columns acts ON UPDATE: the rows it changes in turn are
// named before the apply, and one written there since refuses it.
TEST_F(DataCompareWrites, RowsASetNullChangesFurtherOnUpdateAreNamed) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string on_update;  // of gc_s, from gc (s) to ch (r)
    std::string added = "";  // run after the compare; {0}: the schema
  };
  const std::vector<Case> cases = {
      {"by cascade", "cascade"},
      {"by set null", "set null"},
      {"by cascade, a row written since", "cascade", "insert into {0}.gc values (71, 1)"},
  };
  for (const Server* server : {&*pg, &*my}) {
    const bool postgres = server == &*pg;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.gc; drop table if exists {0}.ch; drop table if "
                                       "exists {0}.src; drop table if exists {0}.tgt",
                                       scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, o int); create table {0}.tgt (id int primary key, o "
                      "int); create table {0}.ch (id int primary key, r int unique, constraint ch_r foreign key (r) "
                      "references {0}.tgt (id) on delete set null); create table {0}.gc (id int primary key, s int, "
                      "constraint gc_s foreign key (s) references {0}.ch (r) on update {1}); insert into {0}.src "
                      "values (2, null); insert into {0}.tgt values (1, null), (2, null); insert into {0}.ch values "
                      "(7, 1), (8, 2); insert into {0}.gc values (70, 1), (80, 2)",
                      scratch_, c.on_update));
      const auto rows = [&] { return id_rows(*server, "ch", "r") + " / " + id_rows(*server, "gc", "s"); };
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      const std::string warnings = warnings_of(first);
      const std::string said = fmt::format("by the foreign key gc_s ON UPDATE {} from the rows changed in",
                                           c.on_update == "cascade" ? "CASCADE" : "SET NULL");
      EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
      EXPECT_NE(warnings.find("('70')"), std::string::npos) << warnings;
      if (!c.added.empty()) {
        run(server->session, fmt::format(fmt::runtime(c.added), scratch_));
        const std::string before = rows();
        expect_refused_unchanged(compare_id(first), rows, before, "now also set s to");
        continue;
      }
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), "7:-,8:2 / 70:-,80:2");
    }
    run(server->session, fmt::format("drop table if exists {0}.gc; drop table if exists {0}.ch", scratch_));
  }
}

// An update of a referred unique value fires the referring key's ON UPDATE
// CASCADE, SET NULL or SET DEFAULT on rows the compare does not write: they
// are named before the apply, at any depth, and one written there since
// refuses the apply with nothing changed.
TEST_F(DataCompareWrites, RowsAnUpdateOfAReferredValueChangesAreNamed) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string on_update;  // of ch_f, from ch (f) to tgt (u)
    std::string grandchild;  // gc_s's ON UPDATE, from gc (s) to ch (f); "" for no gc
    bool postgres_only = false;
    std::string added = "";  // run after the compare; {0}: the schema
    std::string after = "";  // ch / gc once applied
  };
  const std::vector<Case> cases = {
      {"cascade", "cascade", "", false, "", "100:11,200:20,300:30 / "},
      {"set null", "set null", "", false, "", "100:-,200:20,300:30 / "},
      {"set default", "set default", "", true, "", "100:30,200:20,300:30 / "},
      {"cascade, then set null", "cascade", "set null", false, "", "100:11,200:20,300:30 / 1000:-"},
      {"cascade, then cascade", "cascade", "cascade", false, "", "100:11,200:20,300:30 / 1000:11"},
      {"set null, a row written since", "set null", "", true, "insert into {0}.ch values (101, 10)"},
      {"cascade, a grandchild written since", "cascade", "set null", false, "insert into {0}.gc values (1001, 10)"},
  };
  for (const Server* server : {&*pg, &*my}) {
    const bool postgres = server == &*pg;
    for (const Case& c : cases) {
      if (c.postgres_only && !postgres) continue;
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.gc; drop table if exists {0}.ch; drop table if "
                                       "exists {0}.src; drop table if exists {0}.tgt",
                                       scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, u int unique); create table {0}.tgt (id int primary "
                      "key, u int unique); create table {0}.ch (id int primary key, f int default 30, "
                      "constraint ch_f foreign key (f) references {0}.tgt (u) on update {1}); insert into {0}.src "
                      "values (1, 11), (2, 20), (3, 30); insert into {0}.tgt values (1, 10), (2, 20), (3, 30); "
                      "insert into {0}.ch values (100, 10), (200, 20), (300, 30)",
                      scratch_, c.on_update));
      if (!c.grandchild.empty()) {
        run(server->session,
            fmt::format("alter table {0}.ch add constraint ch_u unique (f); create table {0}.gc (id int primary key, "
                        "s int, constraint gc_s foreign key (s) references {0}.ch (f) on update {1}); insert into "
                        "{0}.gc values (1000, 10)",
                        scratch_, c.grandchild));
      }
      const auto rows = [&] {
        return id_rows(*server, "ch", "f") + " / " + (c.grandchild.empty() ? "" : id_rows(*server, "gc", "s"));
      };
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      const std::string warnings = warnings_of(first);
      EXPECT_NE(warnings.find(fmt::format("by the foreign key ch_f ON UPDATE {} from the rows changed in",
                                          c.on_update == "cascade" ? "CASCADE"
                                          : c.on_update == "set null" ? "SET NULL"
                                                                      : "SET DEFAULT")),
                std::string::npos)
          << warnings;
      EXPECT_NE(warnings.find("('100') of"), std::string::npos) << warnings;
      EXPECT_EQ(warnings.find("('200')"), std::string::npos) << warnings;
      if (!c.grandchild.empty()) {
        EXPECT_NE(warnings.find("by the foreign key gc_s ON UPDATE"), std::string::npos) << warnings;
        EXPECT_NE(warnings.find("('1000') of"), std::string::npos) << warnings;
      }
      if (!c.added.empty()) {
        run(server->session, fmt::format(fmt::runtime(c.added), scratch_));
        const std::string before = rows();
        expect_refused_unchanged(compare_id(first), rows, before, "The apply's updates of");
        continue;
      }
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), c.after);
    }
    run(server->session, fmt::format("drop table if exists {0}.gc; drop table if exists {0}.ch", scratch_));
  }
}

// A key the compare pairs under a case-insensitive collation and updates in
// place to its new spelling fires ON UPDATE CASCADE on every row referring
// to it under that collation: those rows are named.
TEST_F(DataCompareWrites, RowsACollationRespelledKeyCascadesToAreNamed) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  run(my->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                               "{0}.tgt",
                               scratch_));
  run(my->session,
      fmt::format("create table {0}.src (k varchar(10) character set utf8mb4 collate utf8mb4_general_ci primary key, "
                  "v int); create table {0}.tgt (k varchar(10) character set utf8mb4 collate utf8mb4_general_ci "
                  "primary key, v int); create table {0}.ch (id int primary key, pk varchar(10) character set utf8mb4 "
                  "collate utf8mb4_general_ci, constraint ch_pk foreign key (pk) references {0}.tgt (k) on update "
                  "cascade); insert into {0}.src values ('ABC', 1), ('x', 2); insert into {0}.tgt values ('abc', 1), "
                  "('x', 2); insert into {0}.ch values (1, 'abc'), (3, 'abc '), (4, 'Abc'), (5, 'x')",
                  scratch_));
  const CommandOutcome first = compare(*my, "src", *my, "tgt");
  const std::string warnings = warnings_of(first);
  EXPECT_NE(warnings.find("by the foreign key ch_pk ON UPDATE CASCADE"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("3 rows the compare does not write: ('1'), ('3'), ('4') of"), std::string::npos)
      << warnings;
  run(my->session, fmt::format("drop table if exists {0}.ch", scratch_));
}

// A referring column of another collation than the key it refers to is
// matched as PostgreSQL matches it: under the key's collation where that is
// not deterministic, else under its own. The rows a delete's or an
// update's cascade reaches so, at any depth, are all named, and the apply
// reaches no others.
TEST_F(DataCompareWrites, RowsAKeyOfAnotherCollationReachesAreFoundAsTheServerMatchesThem) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format("create collation {0}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = "
                               "false)",
                               s));
  struct Case {
    std::string name;
    std::string key;         // the type of tgt's (and src's) k
    std::string child;       // ch's columns after id; {0}: the schema
    std::string grandchild;  // gc's columns after id, "" for no gc
    std::string target_rows;
    std::string child_rows;
    std::string grandchild_rows;
    std::string source_rows;
    std::vector<std::string> said;  // {0}: the schema
    std::string after;              // ch's ids, then gc's, as the apply leaves them
  };
  const std::vector<Case> cases = {
      {"a key not deterministic, children under C", "text collate {0}.ci",
       "pk text collate \"C\" references {0}.tgt on delete cascade", "", "('abc'), ('zz')",
       "(1, 'abc'), (2, 'ABC'), (3, 'Abc')", "", "('zz')",
       {"ON DELETE CASCADE, 3 rows the compare does not delete: ('1'), ('2'), ('3') of {0}.ch"}, " / "},
      {"a key under C, children not deterministic", "text collate \"C\"",
       "pk text collate {0}.ci references {0}.tgt on delete cascade", "", "('abc'), ('ABC'), ('zz')",
       "(1, 'abc'), (2, 'ABC'), (3, 'zz')", "", "('ABC'), ('zz')",
       {"ON DELETE CASCADE, 2 rows the compare does not delete: ('1') and ('2') of {0}.ch"}, "3 / "},
      {"a grandchild of C under a child's key not deterministic", "text collate {0}.ci",
       "pk text collate \"C\" references {0}.tgt on delete cascade, n text collate {0}.ci unique",
       "cn text collate \"C\" references {0}.ch (n) on delete cascade", "('abc'), ('zz')",
       "(1, 'ABC', 'm'), (2, 'zz', 'q')", "(10, 'M'), (11, 'm'), (12, 'q')", "('zz')",
       {"1 row the compare does not delete: ('1') of {0}.ch",
        "2 rows the compare does not delete: ('10') and ('11') of {0}.gc"},
       "2 / 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.gc, {0}.ch, {0}.src, {0}.tgt", s));
    run(pg->session, fmt::format(fmt::runtime("create table {0}.src (k {1} primary key); create table {0}.tgt (k {1} "
                                              "primary key); create table {0}.ch (id int primary key, {2})"),
                                 s, fmt::format(fmt::runtime(c.key), s), fmt::format(fmt::runtime(c.child), s)));
    run(pg->session, fmt::format("create table {0}.gc (id int primary key{1}); insert into {0}.tgt values {2}; "
                                 "insert into {0}.src values {3}; insert into {0}.ch values {4}",
                                 s, c.grandchild.empty() ? "" : ", " + fmt::format(fmt::runtime(c.grandchild), s),
                                 c.target_rows, c.source_rows, c.child_rows));
    if (!c.grandchild_rows.empty()) {
      run(pg->session, fmt::format("insert into {0}.gc values {1}", s, c.grandchild_rows));
    }
    const CommandOutcome first = compare(*pg, "src", *pg, "tgt");
    const std::string warnings = warnings_of(first);
    for (const std::string& said : c.said) {
      EXPECT_NE(warnings.find(fmt::format(fmt::runtime(said), s)), std::string::npos) << said << " in " << warnings;
    }
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select coalesce((select string_agg(id::text, ',' order by id) from "
                                                 "{0}.ch), '') || ' / ' || coalesce((select string_agg(id::text, ',' "
                                                 "order by id) from {0}.gc), '')",
                                                 s)),
              c.after);
  }
  run(pg->session, fmt::format("drop table if exists {0}.gc, {0}.ch, {0}.src, {0}.tgt", s));
}

// Rows swapping values of a nullable unique column that an ON UPDATE
// CASCADE key refers to are parked on a value the cascade carries and
// moves on, so the referring rows end referring to the same rows, as the
// warning says.
TEST_F(DataCompareWrites, RowsReferringToSwappingValuesThroughACascadeFollowTheirRows) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string source;  // src's rows
    std::string after;   // ch once applied
  };
  const std::vector<Case> cases = {
      {"a swap", "(1, 20), (2, 10), (3, 30)", "100:20,200:10,300:30"},
      {"a rotation", "(1, 20), (2, 30), (3, 10)", "100:20,200:30,300:10"},
  };
  for (const Server* server : {&*pg, &*my}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", server == &*pg ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if "
                                       "exists {0}.tgt",
                                       scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, u int unique); create table {0}.tgt (id int primary "
                      "key, u int unique); create table {0}.ch (id int primary key, f int, constraint ch_f foreign "
                      "key (f) references {0}.tgt (u) on update cascade); insert into {0}.src values {1}; insert "
                      "into {0}.tgt values (1, 10), (2, 20), (3, 30); insert into {0}.ch values (100, 10), (200, "
                      "20), (300, 30)",
                      scratch_, c.source));
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      const std::string warnings = warnings_of(first);
      EXPECT_NE(warnings.find("follow the change"), std::string::npos) << warnings;
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(id_rows(*server, "ch", "f"), c.after);
      expect_compared_again(*server, *server, "3/0/0/0");
    }
    run(server->session, fmt::format("drop table if exists {0}.ch", scratch_));
  }
}

// A SQLite target's deletes cascade, set NULL or set defaults through the
// keys of the other tables of its schema (the session has foreign keys on):
// the rows they reach are named, at any depth, and one written there since
// refuses the apply with nothing changed.
TEST_F(DataCompareWrites, RowsASqliteTargetsDeletesReachAreNamed) {
  const Server lite = sqlite();
  for (const bool written_since : {false, true}) {
    SCOPED_TRACE(written_since ? "a row written since" : "applied");
    run(lite.session,
        "drop table if exists gc; drop table if exists ch; drop table if exists ch2; drop table if exists src; drop "
        "table if exists tgt; create table src (id integer primary key, v text); create table tgt (id integer "
        "primary key, v text); create table ch (id integer primary key, pid int references tgt (id) on delete "
        "cascade); create table gc (id integer primary key, cid int references ch (id) on delete set null); create "
        "table ch2 (id integer primary key, pid int references tgt on delete set null); insert into src values (1, "
        "'a'); insert into tgt values (1, 'a'), (2, 'b'); insert into ch values (10, 2); insert into gc values "
        "(100, 10); insert into ch2 values (20, 2)");
    // The triggers the deletes and the actions they fire run are named as
    // on PostgreSQL; one on another event is not.
    run(lite.session,
        "drop table if exists audit; create table audit (id integer primary key); insert into audit values (1); "
        "create trigger tgt_d after delete on tgt begin select 1; end; create trigger \"ch d\" after delete on ch "
        "begin delete from audit; end; create trigger ch_i after insert on ch begin select 1; end; create trigger "
        "if not exists gc_u before update of cid on gc for each row begin select 1; end");
    const auto rows = [&] {
      return db.scalar(lite.session,
                       "select (select group_concat(id, ',') from tgt) || ' / ' || ifnull((select group_concat(id, "
                       "',') from ch), '') || ' / ' || (select group_concat(id || ':' || ifnull(cid, '-'), ',') from "
                       "gc) || ' / ' || (select group_concat(id || ':' || ifnull(pid, '-'), ',') from ch2)");
    };
    const CommandOutcome first = compare(lite, "src", lite, "tgt");
    const std::string warnings = warnings_of(first);
    for (const std::string said : {"ON DELETE CASCADE, 1 row the compare does not delete: ('10') of",
                                   "by the foreign key gc_fk_0 ON DELETE SET NULL from the rows deleted in",
                                   "('100') of", "('20') of",
                                   "The target's trigger tgt_d (AFTER DELETE) on ",
                                   "by the foreign key ch_fk_0 ON DELETE CASCADE, the trigger ch d (AFTER DELETE) of",
                                   "the trigger gc_u (BEFORE UPDATE) of"}) {
      EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
    }
    EXPECT_EQ(warnings.find("ch_i"), std::string::npos) << warnings;
    if (written_since) {
      run(lite.session, "insert into ch values (11, 2)");
      expect_refused_unchanged(compare_id(first), rows, "1,2 / 10,11 / 100:10 / 20:2", "now also delete");
      continue;
    }
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(rows(), "1 /  / 100:- / 20:-");
  }
}

// SQLite matches a foreign key's referred columns to the parent's by name
// without regard to letter case, takes a key naming no columns as one to
// the primary key, and lets a key refer to any UNIQUE constraint: the rows
// each such key's cascade reaches are named, and one written there since
// the compare refuses the apply with nothing changed.
TEST_F(DataCompareWrites, RowsASqliteKeyReachesAreNamedHoweverItNamesTheReferredColumns) {
  const Server lite = sqlite();
  struct Case {
    std::string what;
    std::string parent;  // the columns of src and tgt after id
    std::string key;     // the child's column clause
    std::string value;   // the child's value referring to tgt's row 2
  };
  const Case cases[] = {
      {"columns in other letter case", "v text", "pid int references tgt (ID) on delete cascade", "2"},
      {"no column list", "v text", "pid int references tgt on delete cascade", "2"},
      {"a unique column", "v text unique not null", "pid text references tgt (v) on delete cascade", "'b'"},
      {"a unique table constraint", "v text not null, unique (v)",
       "pid text references tgt (V) on delete cascade", "'b'"},
  };
  for (const Case& c : cases) {
    for (const bool written_since : {false, true}) {
      SCOPED_TRACE(c.what + (written_since ? ", a row written since" : ", applied"));
      run(lite.session, fmt::format(
          "drop table if exists ch; drop table if exists src; drop table if exists tgt; create table src (id "
          "integer primary key, {0}); create table tgt (id integer primary key, {0}); create table ch (id integer "
          "primary key, {1}); insert into src values (1, 'a'); insert into tgt values (1, 'a'), (2, 'b'); {2}",
          c.parent, c.key,
          written_since ? "" : fmt::format("insert into ch values (10, {})", c.value)));
      const auto rows = [&] {
        return db.scalar(lite.session, "select (select group_concat(id, ',') from tgt) || ' / ' || "
                                       "ifnull((select group_concat(id, ',') from ch), '')");
      };
      const CommandOutcome first = compare(lite, "src", lite, "tgt");
      if (written_since) {
        run(lite.session, fmt::format("insert into ch values (11, {})", c.value));
        expect_refused_unchanged(compare_id(first), rows, "1,2 / 11", "now also delete");
        continue;
      }
      const std::string warnings = warnings_of(first);
      EXPECT_NE(warnings.find("ch_fk_0 ON DELETE CASCADE"), std::string::npos) << warnings;
      EXPECT_NE(warnings.find("1 row the compare does not delete: ('10') of"), std::string::npos) << warnings;
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), "1 / ");
    }
  }
}

// On SQLite the apply looks again at the rows its deletes reach, and at the
// keys and triggers, after its BEGIN IMMEDIATE: a writer that holds the
// database when the apply starts commits before that look, so what it
// wrote is named and nothing is changed. SQLite shows no lock waiter to
// another connection: the writer commits once the apply has run a while.
TEST_F(DataCompareWrites, ASqliteWriterBeforeTheApplysTransactionIsSeenByItsLook) {
  using namespace std::chrono_literals;
  const Server lite = sqlite();
  const std::string writer = db.open(lite.connection);
  struct Case {
    std::string name;
    std::string written;  // in the writer's transaction
    std::string said;
    std::string after;  // the rows, nothing changed
  };
  const std::vector<Case> cases = {
      {"a referring row", "insert into ch values (11, 2)", "now also delete", "1,2 / 10,11"},
      {"a trigger", "create trigger tw after delete on tgt begin select 1; end", "the trigger tw of", "1,2 / 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(lite.session,
        "drop table if exists ch; drop table if exists src; drop table if exists tgt; create table src (id integer "
        "primary key, v text); create table tgt (id integer primary key, v text); create table ch (id integer "
        "primary key, pid int references tgt (id) on delete cascade); insert into src values (1, 'a'); insert into "
        "tgt values (1, 'a'), (2, 'b'); insert into ch values (10, 2)");
    const auto rows = [&] {
      return db.scalar(lite.session, "select (select group_concat(id, ',') from tgt) || ' / ' || ifnull((select "
                                     "group_concat(id, ',') from ch), '')");
    };
    const CommandOutcome first = compare(lite, "src", lite, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    run(writer, "begin immediate; " + c.written);
    std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(compare_id(first)); });
    const bool waited = applying.wait_for(1500ms) != std::future_status::ready;
    run(writer, "commit");
    const CommandOutcome applied = applying.get();
    EXPECT_TRUE(waited) << "the apply never waited on the writer: " << applied.json;
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(c.said), std::string::npos) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(rows(), c.after);
    run(lite.session, "drop trigger if exists tw");
  }
}

// A look at the rows the deletes reach that fails (here the target's user
// may insert into a table they reach, but not read it) or a key whose rules
// the user may not read leaves those rows unnamed: the compare says what it
// could not read, at any depth, and the apply of the deletes is refused
// with nothing changed.
TEST_F(DataCompareWrites, RowsTheDeletesReachThatCannotBeReadRefuseTheDeletes) {
  struct Case {
    std::string name;
    std::string unread;  // the table the user may not read
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a child", "ch", "also delete, by the foreign key ch_r ON DELETE CASCADE, rows of {0}ch that the compare could "
                        "not read"},
      {"a grandchild", "gc", "also delete, by the foreign key gc_r ON DELETE CASCADE from the rows deleted in {0}ch, "
                             "rows of {0}gc that the compare could not read"},
  };
  const std::string user = fmt::format("cv_dc_{}_reach", ::getpid());
  for (const bool maria : {false, true}) {
    SCOPED_TRACE(maria ? "mariadb" : "postgres");
    const std::optional<Server> owner = maria ? mariadb() : postgres();
    if (!owner) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
    const std::string place = owner->schema ? *owner->schema : owner->database;
    std::optional<ConnectionDraft> draft =
        maria ? testing::test_mariadb_draft("reach") : testing::test_postgres_draft("reach");
    ASSERT_TRUE(draft);
    draft->config.username = user;
    const Server limited{save(*draft, maria ? std::optional<std::string>("cv-dc-reach") : std::nullopt), "",
                         owner->database, owner->schema};
    const std::string grantee = maria ? fmt::format("'{}'@'%'", user) : user;
    // A PostgreSQL role goes once what was granted to it has.
    const std::string drop =
        maria ? fmt::format("drop user if exists {}", grantee)
              : fmt::format("do $$ begin if exists (select from pg_roles where rolname = '{0}') then execute 'drop "
                            "owned by {0}'; end if; end $$; drop role if exists {0}",
                            user);
    cleanup_.insert(cleanup_.begin(), {drop, owner->session});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      run(owner->session, drop);
      if (maria) {
        run(owner->session, fmt::format("set foreign_key_checks = 0; drop table if exists {0}.gc, {0}.ch, {0}.src, "
                                        "{0}.tgt; set foreign_key_checks = 1",
                                        place));
      } else {
        run(owner->session, fmt::format("drop table if exists {0}.gc, {0}.ch, {0}.src, {0}.tgt cascade", place));
      }
      run(owner->session,
          fmt::format("create table {0}.src (id int primary key, o int); create table {0}.tgt (id int primary key, o "
                      "int); create table {0}.ch (id int primary key, r int, constraint ch_r foreign key (r) "
                      "references {0}.tgt (id) on delete cascade); create table {0}.gc (id int primary key, r int, "
                      "constraint gc_r foreign key (r) references {0}.ch (id) on delete cascade); insert into "
                      "{0}.src values (2, null); insert into {0}.tgt values (1, null), (2, null); insert into {0}.ch "
                      "values (7, 1); insert into {0}.gc values (70, 7)",
                      place));
      const std::string read = c.unread == "ch" ? "gc" : "ch";
      run(owner->session,
          fmt::format("{0}; grant select on {1}.src to {2}; grant select, insert, update, delete on {1}.tgt to {2}; "
                      "grant select on {1}.{3} to {2}; grant insert on {1}.{4} to {2}",
                      maria ? fmt::format("create user {} identified by 'cv-dc-reach'", grantee)
                            : fmt::format("create role {0} login; grant usage on schema {1} to {0}", user, place),
                      place, grantee, read, c.unread));
      const auto rows = [&] {
        return db.scalar(owner->session,
                         fmt::format("select concat((select count(*) from {0}.tgt), '/', (select count(*) from "
                                     "{0}.ch), '/', (select count(*) from {0}.gc))",
                                     place));
      };
      const std::string before = rows();
      const CommandOutcome first = compare(*owner, "src", limited, "tgt");
      // MariaDB shows no key's rules to a user with table privileges only.
      const std::string said =
          maria ? fmt::format("The compare could not read what the foreign key ch_r of {0}.ch, which refers to "
                              "{0}.tgt, does to its rows on a delete",
                              place)
                : fmt::format(fmt::runtime(c.said), place + ".");
      EXPECT_NE(warnings_of(first).find(said), std::string::npos) << first.json;
      expect_refused_unchanged(compare_id(first), rows, before, "could not read");
      // Without the deletes the rest applies.
      const CommandOutcome applied = apply(compare_id(first), "[true,true,false]");
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), before);
    }
    run(owner->session, drop);
  }
}

// A cascade goes on from the rows it deletes: every row it reaches, at
// any depth and through a cycle of tables, is named before the apply, and
// one written there since the compare refuses the apply; a chain too long
// to follow refuses the deletes. Judged by the server: each row the apply
// removed or changed was named.
TEST_F(DataCompareWrites, RowsACascadeReachesAtEveryDepthAreNamed) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string grandchild;  // ON DELETE of gc_r, from gc to ch
    std::string more;        // run before the rows; {0}: the schema
    std::string rows;        // the rows of ch and gc; {0}: the schema
    std::vector<std::string> said;
    std::string refused = "";  // the refusal of the apply; empty: it applies
    std::string added = "";    // run after the compare
    std::string after = "";    // ch / gc after a successful apply
  };
  const std::string chain = [] {
    std::string rows = "(70, 7, null)";
    for (int id = 71; id <= 80; ++id) rows += fmt::format(", ({}, null, {})", id, id - 1);
    return rows;
  }();
  const std::vector<Case> cases = {
      {"a grandchild by cascade", "cascade", "",
       "insert into {0}.ch values (7, 1, null); insert into {0}.gc values (70, 7, null), (71, 8, null)",
       {"also delete, by the foreign key gc_r ON DELETE CASCADE from the rows deleted in", "('70')"}, "", "",
       "8:2:- / 71:8:-"},
      {"a grandchild by set null", "set null", "",
       "insert into {0}.ch values (7, 1, null); insert into {0}.gc values (70, 7, null)",
       {"also set r to NULL, by the foreign key gc_r ON DELETE SET NULL from the rows deleted in", "('70')"}, "", "",
       "8:2:- / 70:-:-"},
      {"a great-grandchild through a table referring to itself", "cascade",
       "alter table {0}.gc add constraint gc_q foreign key (q) references {0}.gc (id) on delete cascade",
       "insert into {0}.ch values (7, 1, null); insert into {0}.gc values (70, 7, null), (71, null, 70)",
       {"by the foreign key gc_q ON DELETE CASCADE from the rows deleted in", "('71')"}, "", "", "8:2:- / "},
      {"a cycle among the referring tables", "cascade",
       "alter table {0}.ch add constraint ch_q foreign key (q) references {0}.gc (id) on delete cascade",
       "insert into {0}.ch values (7, 1, null); insert into {0}.gc values (70, 7, null); insert into {0}.ch values "
       "(9, null, 70)",
       {"by the foreign key ch_q ON DELETE CASCADE from the rows deleted in", "('9')", "('70')"}, "", "",
       "8:2:- / "},
      {"a chain longer than is followed", "cascade",
       "alter table {0}.gc add constraint gc_q foreign key (q) references {0}.gc (id) on delete cascade",
       "insert into {0}.ch values (7, 1, null); insert into {0}.gc values " + chain,
       {"cascade more than 8 steps deep, from row to referring row, through the tables"},
       "cascade more than 8 steps deep, from row to referring row, through the tables"},
      {"a grandchild written since the compare", "cascade", "",
       "insert into {0}.ch values (7, 1, null); insert into {0}.gc values (70, 7, null)", {"('70')"},
       "now also delete, by the foreign key gc_r ON DELETE CASCADE from the rows deleted in",
       "insert into {0}.gc values (72, 7, null)"},
  };
  for (const Server* server : {&*pg, &*my}) {
    const bool postgres = server == &*pg;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      if (postgres) {
        run(server->session, fmt::format("drop table if exists {0}.gc, {0}.ch, {0}.src, {0}.tgt cascade", scratch_));
      } else {
        run(server->session, fmt::format("set foreign_key_checks = 0; drop table if exists {0}.gc, {0}.ch, {0}.src, "
                                         "{0}.tgt; set foreign_key_checks = 1",
                                         scratch_));
      }
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, o int); create table {0}.tgt (id int primary key, o "
                      "int); create table {0}.ch (id int primary key, r int, q int, constraint ch_r foreign key (r) "
                      "references {0}.tgt (id) on delete cascade); create table {0}.gc (id int primary key, r int, q "
                      "int, constraint gc_r foreign key (r) references {0}.ch (id) on delete {1}); insert into "
                      "{0}.src values (2, null); insert into {0}.tgt values (1, null), (2, null); insert into {0}.ch "
                      "values (8, 2, null)",
                      scratch_, c.grandchild));
      if (!c.more.empty()) run(server->session, fmt::format(fmt::runtime(c.more), scratch_));
      run(server->session, fmt::format(fmt::runtime(c.rows), scratch_));
      // Each table's rows as id:r:q, ordered by id.
      const auto table_rows = [&](const std::string& table) {
        const std::string agg = postgres ? "select coalesce(string_agg(id || ':' || coalesce(r::text, '-') || ':' || "
                                           "coalesce(q::text, '-'), ',' order by id), '') from {0}.{1}"
                                         : "select ifnull(group_concat(id, ':', ifnull(r, '-'), ':', ifnull(q, '-') "
                                           "order by id), '') from {0}.{1}";
        return db.scalar(server->session, fmt::format(fmt::runtime(agg), scratch_, table));
      };
      const auto rows = [&] { return table_rows("ch") + " / " + table_rows("gc"); };
      const std::string before_listed = table_rows("ch") + "," + table_rows("gc");
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      const std::string warnings = warnings_of(first);
      for (const std::string& said : c.said) EXPECT_NE(warnings.find(said), std::string::npos) << said << warnings;
      if (!c.added.empty()) run(server->session, fmt::format(fmt::runtime(c.added), scratch_));
      if (!c.refused.empty()) {
        const std::string now = rows();
        expect_refused_unchanged(compare_id(first), rows, now, c.refused);
        continue;
      }
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), c.after);
      // Every row of ch and gc the apply removed or changed was named.
      const auto each_row = [](const std::string& listed) {
        std::set<std::string> out;
        std::stringstream in(listed);
        for (std::string row; std::getline(in, row, ',');) {
          if (!row.empty()) out.insert(row);
        }
        return out;
      };
      const std::set<std::string> now_rows = each_row(table_rows("ch") + "," + table_rows("gc"));
      for (const std::string& row : each_row(before_listed)) {
        if (now_rows.contains(row)) continue;
        const std::string id = row.substr(0, row.find(':'));
        EXPECT_NE(warnings.find(fmt::format("('{}')", id)), std::string::npos) << "row " << row << " unnamed";
      }
    }
    if (postgres) {
      run(server->session, fmt::format("drop table if exists {0}.gc, {0}.ch cascade", scratch_));
    } else {
      run(server->session,
          fmt::format("set foreign_key_checks = 0; drop table if exists {0}.gc, {0}.ch; set foreign_key_checks = 1",
                      scratch_));
    }
  }
}

// MariaDB checks a reference of the table itself as each row is deleted:
// a parent and its child the compare deletes go children first, whatever
// the source makes of the referring column; where no order is known the
// compare names it and the apply is refused with nothing changed.
TEST_F(DataCompareWrites, DeletedParentsAndChildrenOfATableReferringToItselfGoChildrenFirst) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string source_columns;  // of src beside id
    std::string action;          // ON DELETE of tgt_p
    std::string target_rows;     // (id, parent_id)
    std::string said = "";       // the refusal; empty: applied
  };
  const std::string unread = "through its foreign key tgt_p (parent_id to id), which refuses deleting a row "
                             "another refers to. The compare does not compare parent_id";
  const std::vector<Case> cases = {
      {"restrict, the parent first by key", "parent_id int", "restrict", "(1, null), (2, 1), (3, 2)"},
      {"no action, the parent last by key", "parent_id int", "no action", "(1, null), (5, null), (3, 5), (4, 3)"},
      {"a source column of another type", "parent_id varchar(10)", "restrict", "(1, null), (2, 1), (3, 2)"},
      {"a source column of a wider type", "parent_id bigint", "no action", "(1, null), (2, 1), (3, 2)"},
      {"a source without the column", "v int", "restrict", "(1, null), (2, 1), (3, 2)", unread},
      {"a source without the column, no child deleted", "v int", "restrict", "(1, null), (2, null), (3, 1)"},
  };
  for (const Server* server : {&*my, &*pg}) {
    const bool postgres = server == &*pg;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, {1}); create table {0}.tgt (id int primary key, "
                      "parent_id int, constraint tgt_p foreign key (parent_id) references {0}.tgt (id) on delete "
                      "{2}); insert into {0}.src (id) values (1); insert into {0}.tgt values {3}",
                      scratch_, c.source_columns, c.action, c.target_rows));
      const auto rows = [&] {
        return db.scalar(server->session, fmt::format("select count(*) from {}.tgt", scratch_));
      };
      const std::string before = rows();
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      if (!c.said.empty()) {
        EXPECT_NE(warnings_of(first).find(c.said), std::string::npos) << first.json;
        expect_refused_unchanged(compare_id(first), rows, before, c.said);
        continue;
      }
      EXPECT_EQ(warnings_of(first).find("tgt_p"), std::string::npos) << first.json;
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), "1");
    }
  }
}

// The deletes run before the updates and the inserts: a unique value or a
// referred value a deleted row gives up is free for the rows written after
// it, on a server that checks each row as it is written too.
TEST_F(DataCompareWrites, DeletesClearUniqueAndReferredValuesBeforeTheWritesThatTakeThem) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    std::string source_rows;  // (id, code, pc)
    std::string target_rows;
    std::string counts;       // of the compare
  };
  const std::vector<Case> cases = {
      {"an insert takes a deleted row's unique value", "(3, 'a', null)", "(1, 'a', null)", "0/1/1/0"},
      {"an update takes it, an insert the one it gives up", "(2, 'a', null), (3, 'b', null)",
       "(1, 'a', null), (2, 'b', null)", "0/1/1/1"},
      {"an update moves a value only a deleted row refers to", "(1, 'z', null)", "(1, 'x', null), (2, 'y', 'x')",
       "0/0/1/1"},
      {"an insert refers to a value an update takes from a deleted row", "(2, 'a', null), (3, 'c', 'a')",
       "(1, 'a', null), (2, 'b', null)", "0/1/1/1"},
  };
  for (const Server* server : {&*pg, &*my}) {
    const bool postgres = server == &*pg;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", postgres ? "postgres" : "mariadb", c.name));
      run(server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
      run(server->session,
          fmt::format("create table {0}.src (id int primary key, code varchar(5), pc varchar(5)); create table "
                      "{0}.tgt (id int primary key, code varchar(5), pc varchar(5), constraint tgt_code unique "
                      "(code), constraint tgt_pc foreign key (pc) references {0}.tgt (code)); insert into {0}.src "
                      "values {1}; insert into {0}.tgt values {2}",
                      scratch_, c.source_rows, c.target_rows));
      const auto rows = [&](const std::string& table) {
        return db.scalar(server->session,
                         fmt::format(fmt::runtime(postgres ? "select string_agg(id || ':' || code || ':' || "
                                                             "coalesce(pc, '-'), ',' order by id) from {}.{}"
                                                           : "select group_concat(id, ':', code, ':', ifnull(pc, "
                                                             "'-') order by id) from {}.{}"),
                                     scratch_, table));
      };
      const CommandOutcome first = compare(*server, "src", *server, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      EXPECT_EQ(counts(parse(first)), c.counts);
      // Only an apply without the deletes (or the updates) would fail.
      const json::Value reply = parse(first);
      for (const json::Value& warning : reply.find("diff")->find("warnings")->as_array()) {
        EXPECT_NE(warning.as_string().find("without"), std::string::npos) << warning.as_string();
      }
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows("tgt"), rows("src"));
    }
  }
}

// Past the values the compare looks up, a foreign key's values are said
// not to be checked, never refused: the apply then writes them.
TEST_F(DataCompareWrites, ForeignKeyValuesPastThoseLookedUpAreSaidNotChecked) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string said = "was checked against its foreign key tgt_p before the apply: they are too many";
  for (const int rows : {10000, 10001}) {
    SCOPED_TRACE(rows);
    run(pg->session, fmt::format("drop table if exists {0}.src, {0}.tgt, {0}.par; create table {0}.par (id int "
                                 "primary key); create table {0}.src (id int primary key, p int); create table {0}.tgt "
                                 "(id int primary key, p int constraint tgt_p references {0}.par (id)); insert into "
                                 "{0}.par select generate_series(1, {1}); insert into {0}.src select i, i from "
                                 "generate_series(1, {1}) i",
                                 scratch_, rows));
    const CommandOutcome first = compare(*pg, "src", *pg, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = warnings_of(first);
    EXPECT_EQ(warnings.find(said) != std::string::npos, rows > 10000) << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select count(*) from {}.tgt", scratch_)), std::to_string(rows));
  }
  run(pg->session, fmt::format("drop table if exists {0}.src, {0}.tgt, {0}.par", scratch_));
}

// Deleted rows round separate cycles, which no reference joins, go each
// cycle in a DELETE of its own: two cycles of 40,000 rows are no one
// cycle of 80,000, past what one DELETE can send (65,535 keys).
TEST_F(DataCompareWrites, SeparateCyclesOfDeletedRowsGoEachInADeleteOfItsOwn) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  struct Case {
    std::string name;
    std::string cycles;  // the rows of tgt beside (1, null)
  };
  const std::string two = "select i, case when i < 40001 then i + 1 else 2 end from generate_series(2, 40001) i "
                          "union all select i, case when i < 80001 then i + 1 else 40002 end from "
                          "generate_series(40002, 80001) i";
  const std::vector<Case> cases = {
      {"two cycles", two},
      {"two cycles and the rows behind them", two + " union all select 80002, 2 union all select 80003, 40002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
    run(pg->session,
        fmt::format("create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v "
                    "int); insert into {0}.src values (1, null); insert into {0}.tgt values (1, null); insert into "
                    "{0}.tgt {1}; create index on {0}.tgt (v); alter table {0}.tgt add constraint tgt_v foreign key (v) "
                    "references {0}.tgt (id)",
                    scratch_, c.cycles));
    const auto rows = [&] { return db.scalar(pg->session, fmt::format("select count(*) from {}.tgt", scratch_)); };
    const CommandOutcome first = compare(*pg, "src", *pg, "tgt");
    EXPECT_EQ(warnings_of(first).find("more than one DELETE can send"), std::string::npos) << first.json.substr(0, 2000);
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json.substr(0, 2000);
    EXPECT_EQ(rows(), "1");
  }
}

// A parent's key value and its child's reference to it moved together by
// two updates: under a key checked after each statement no order of the
// updates takes them, which is named before the apply; a key checked at the
// commit, one that cascades, or a row moving its own reference applies.
TEST_F(DataCompareWrites, AReferenceMovedWithTheValueItRefersToIsNamedBeforeTheApply) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    const Server* server;
    std::string key_tail;  // of the foreign key
    std::string target_rows, source_rows;
    bool named;
  };
  const std::string parent_and_child = "(1, 10, null), (2, 20, 10)";
  const std::string moved = "(1, 11, null), (2, 20, 11)";
  const std::vector<Case> cases = {
      {"postgres", &*pg, "", parent_and_child, moved, true},
      {"mariadb", &*my, "", parent_and_child, moved, true},
      {"postgres on update restrict", &*pg, " on update restrict", parent_and_child, moved, true},
      {"postgres deferred", &*pg, " deferrable initially deferred", parent_and_child, moved, false},
      {"postgres on update cascade", &*pg, " on update cascade", parent_and_child, moved, false},
      {"postgres a row moving its own reference", &*pg, "", "(1, 10, 10), (2, 20, null)",
       "(1, 11, 11), (2, 20, null)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool postgres = c.server == &*pg;
    run(c.server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
    run(c.server->session,
        fmt::format("create table {0}.src (id int primary key, code int, p int); create table {0}.tgt (id int "
                    "primary key, code int unique, p int, constraint tgt_p foreign key (p) references {0}.tgt "
                    "(code){1}); insert into {0}.src values {2}; insert into {0}.tgt values {3}",
                    scratch_, c.key_tail, c.source_rows, c.target_rows));
    const auto rows = [&] {
      return db.scalar(c.server->session,
                       fmt::format(fmt::runtime(postgres ? "select string_agg(id || ':' || code || ':' || "
                                                           "coalesce(p::text, '-'), ',' order by id) from {}.tgt"
                                                         : "select group_concat(id, ':', code, ':', ifnull(p, '-') "
                                                           "order by id) from {}.tgt"),
                                   scratch_));
    };
    const std::string before = rows();
    const CommandOutcome first = compare(*c.server, "src", *c.server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = warnings_of(first);
    const std::string said = fmt::format("The apply updates the row ('2') of {}.tgt from (10) to (11) in p, and the "
                                         "row ('1') it refers to from (10) to (11) in code: the foreign key tgt_p",
                                         scratch_);
    if (c.named) {
      EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
      expect_refused_unchanged(compare_id(first), rows, before, said);
      continue;
    }
    EXPECT_EQ(warnings.find("tgt_p"), std::string::npos) << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json;
    expect_compared_again(*c.server, *c.server, "2/0/0/0");
  }
  run(pg->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
  run(my->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
}

// Rows inserted into a table whose foreign key refers to the table itself
// go in after the inserted rows they refer to, on a server that checks
// each row as it is written too; rows that refer to one another round a
// cycle are named there before anything runs, and PostgreSQL, which checks
// after the statement, takes them.
TEST_F(DataCompareWrites, RowsReferringToRowsTheApplyInsertsAreInsertedAfterThem) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    const Server* server;
    std::string source_rows;
    std::string after;  // the target's rows; empty: refused with nothing changed
  };
  // Row 5 refers to itself; 2 to 3 to 4 to 1, which the target has.
  const std::string chain = "(1, null), (2, 3), (3, 4), (4, 1), (5, 5)";
  const std::string cycle = "(1, null), (2, 3), (3, 2), (4, 1)";
  // The tables made anew by `sql`.
  const auto remake = [&](const Server& server, const std::string& sql) {
    run(server.session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
    run(server.session, sql);
  };
  // Named before the apply with nothing changed where `said` is given;
  // otherwise applied, the target then holding `after`.
  const auto expect_outcome = [&](const Server& server, const std::function<std::string()>& rows,
                                  const std::string& said, const std::string& before, const std::string& after,
                                  const std::string& again) {
    const CommandOutcome first = compare(server, "src", server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = warnings_of(first);
    // Every row referred to is in the target or inserted by the apply.
    EXPECT_EQ(warnings.find("no row there holds them"), std::string::npos) << warnings;
    if (!said.empty()) {
      EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
      expect_refused_unchanged(compare_id(first), rows, before, said);
      return;
    }
    EXPECT_EQ(warnings.find("refer to one another"), std::string::npos) << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(rows(), after);
    expect_compared_again(server, server, again);
  };
  const std::vector<Case> cases = {
      {"postgres parents after their children", &*pg, "(1, null), (2, 3), (3, 1)", "1:-,2:3,3:1"},
      {"mariadb parents after their children", &*my, "(1, null), (2, 3), (3, 1)", "1:-,2:3,3:1"},
      {"postgres a chain", &*pg, chain, "1:-,2:3,3:4,4:1,5:5"},
      {"mariadb a chain", &*my, chain, "1:-,2:3,3:4,4:1,5:5"},
      {"postgres a cycle", &*pg, cycle, "1:-,2:3,3:2,4:1"},
      {"mariadb a cycle", &*my, cycle, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool postgres = c.server == &*pg;
    remake(*c.server,
        fmt::format("create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v "
                    "int, constraint tgt_v foreign key (v) references {0}.tgt (id)); insert into {0}.src values {1}; "
                    "insert into {0}.tgt values (1, null)",
                    scratch_, c.source_rows));
    const auto rows = [&] {
      return db.scalar(c.server->session,
                       fmt::format(fmt::runtime(postgres ? "select string_agg(id || ':' || coalesce(v::text, '-'), "
                                                           "',' order by id) from {}.tgt"
                                                         : "select group_concat(id, ':', ifnull(v, '-') order by id) "
                                                           "from {}.tgt"),
                                   scratch_));
    };
    const std::string said = c.after.empty() ? fmt::format("The rows ('2') and ('3') that the apply inserts into "
                                                           "{}.tgt refer to one another through its foreign key "
                                                           "tgt_v (v to id)",
                                                           scratch_)
                                             : "";
    expect_outcome(*c.server, rows, said, "1:-", c.after,
                   fmt::format("{}/0/0/0", std::count(c.after.begin(), c.after.end(), ',') + 1));
  }
  // More rows than one batch of inserts holds: PostgreSQL takes a cycle
  // written in one INSERT, a chain in any number; a cycle past what one
  // INSERT can send (65,535 values: of sixteen columns, 4,095 rows) is named.
  // Past 10,000 rows the values referred to are still known as the apply's.
  // Rows referring to the cycle (`behind`: the even ones to a row of it, the odd
  // to the one before) follow in INSERTs of their own; a key checked at the
  // commit takes any number of rows in any order. Separate cycles
  // (`cycles` of equal size) are each bound by one INSERT on their own.
  struct Many {
    std::string name;
    int rows;
    bool cycle;
    bool named;
    bool wide = true;
    int behind = 0;
    const char* key_tail = "";
    int cycles = 1;
  };
  for (const Many& m : {Many{"a cycle", 1200, true, false}, Many{"a chain", 1500, false, false},
                        Many{"a cycle past one insert", 5000, true, true},
                        Many{"a long cycle past one insert", 20000, true, true},
                        Many{"a long cycle of two columns", 20000, true, false, false},
                        Many{"a cycle and rows behind it past one insert", 3000, true, false, true, 3000},
                        Many{"a deferred cycle past one insert", 5000, true, false, true, 0,
                             " deferrable initially deferred"},
                        Many{"two cycles past one insert together", 6000, true, false, true, 0, "", 2},
                        Many{"two long cycles of two columns", 40000, true, false, false, 0, "", 2},
                        Many{"three cycles and rows behind them", 3000, true, false, true, 3000, "", 3}}) {
    SCOPED_TRACE(m.name);
    const int all = m.rows + m.behind;
    remake(*pg,
        fmt::format("create table {0}.src (id int primary key, v int{3}); create table {0}.tgt (like {0}.src "
                    "including all, constraint tgt_v foreign key (v) references {0}.tgt (id){5}); insert into "
                    "{0}.src select i, case when i <= {1} and i % {7} <> 0 then i + 1 when i <= {1} and {2} then i "
                    "- {7} + 1 when i > {1} and i % 2 = 0 then i - {1} when i > {1} then i - 1 end{4} from "
                    "generate_series(1, {6}) i",
                    scratch_, m.rows, m.cycle ? "true" : "false",
                    m.wide ? ", a int, b int, c int, d int, e int, f int, g int, h int, j int, k int, l int, m int, "
                             "n int, o int"
                           : "",
                    m.wide ? ", i, i, i, i, i, i, i, i, i, i, i, i, i, i" : "", m.key_tail, all,
                    m.rows / m.cycles));
    const auto rows = [&] {
      return db.scalar(pg->session, fmt::format("select concat(count(*), ':', count(v)) from {}.tgt", scratch_));
    };
    const std::string said = m.named ? fmt::format("refer to one another through its foreign key tgt_v (v to id): "
                                                   "the target's server checks the key at the end of each "
                                                   "statement, and these rows ({}) are more than one INSERT can send",
                                                   m.rows)
                                     : "";
    expect_outcome(*pg, rows, said, "0:0", fmt::format("{}:{}", all, m.cycle ? all : all - 1),
                   fmt::format("{}/0/0/0", all));
  }
  // Deleted rows referring to one another under a key that refuses a
  // referred row's delete go children first; a cycle of them is named where
  // the server checks each row as it is deleted. PostgreSQL, which checks
  // after the statement, takes a cycle (and the rows behind it) deleted in
  // one DELETE, up to what one DELETE can send (65,535 keys).
  struct Removal {
    std::string name;
    const Server* server;
    std::string target_rows;
    std::string said;  // empty: applied
    std::string action = "restrict";
  };
  const std::string deleted_cycle = "The rows ('3') and ('4') that the apply deletes from {}.tgt refer to one "
                                    "another through its foreign key tgt_v (v to id)";
  const std::string deleted_chain = "values (1, null), (3, null), (4, 3), (5, 4)";
  const std::string later = "values (1, null), (3, 5), (4, 3), (5, null)";
  const std::string five_row_cycle = "values (1, null), (2, 3), (3, 4), (4, 5), (5, 2)";
  const std::string behind = "values (1, null), (2, 3), (3, 2), (6, 2), (7, 6), (8, null), (9, 8)";
  const std::string long_cycle =
      "select 1, null union all select i, case when i < 65537 then i + 1 else 2 end from generate_series(2, 65537) i";
  const std::string past_one_delete =
      "refer to one another through its foreign key tgt_v (v to id), which refuses deleting a row another refers "
      "to: the target's server checks the key at the end of each statement, and these rows and those referring to "
      "them (65536) are more than one DELETE can send (65535)";
  for (const Removal& r : {Removal{"postgres a chain", &*pg, deleted_chain, ""}, Removal{"mariadb a chain", &*my, deleted_chain, ""},
                           Removal{"postgres rows referring to a later one", &*pg, later, ""},
                           Removal{"mariadb rows referring to a later one", &*my, later, ""},
                           Removal{"mariadb a cycle", &*my, "values (1, null), (3, 4), (4, 3)", deleted_cycle},
                           Removal{"postgres a cycle", &*pg, five_row_cycle, "", "no action"},
                           Removal{"postgres a cycle and rows behind it", &*pg, behind, ""},
                           Removal{"postgres a cycle past one delete", &*pg, long_cycle, past_one_delete},
                           // A parent deleted first would take its children by cascade before their own deletes.
                           Removal{"postgres a chain by cascade", &*pg, deleted_chain, "", "cascade"},
                           Removal{"postgres a chain by cascade under a key checked at the commit", &*pg,
                                   deleted_chain, "", "cascade deferrable initially deferred"},
                           Removal{"mariadb a chain by cascade", &*my, deleted_chain, "", "cascade"},
                           Removal{"postgres a cycle by cascade", &*pg, behind, "", "cascade"},
                           Removal{"mariadb a cycle by cascade", &*my, behind, "", "cascade"}}) {
    SCOPED_TRACE(r.name);
    remake(*r.server,
        fmt::format("create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v "
                    "int); insert into {0}.src values (1, null); insert into {0}.tgt {1}; alter table {0}.tgt "
                    "add constraint tgt_v foreign key (v) references {0}.tgt (id) on delete {2}",
                    scratch_, r.target_rows, r.action));
    const auto rows = [&] {
      return db.scalar(r.server->session, fmt::format("select count(*) from {}.tgt", scratch_));
    };
    expect_outcome(*r.server, rows, fmt::format(fmt::runtime(r.said), scratch_), rows(), "1", "1/0/0/0");
  }
  // An update referring to a row the apply inserts runs before that
  // insert: named, and applied as the inserts alone, then the updates. A
  // key PostgreSQL checks at the commit takes it at once.
  for (const auto& [server, deferred] : {std::pair{&*pg, false}, std::pair{&*my, false}, std::pair{&*pg, true}}) {
    SCOPED_TRACE(fmt::format("{} an update referring to an inserted row{}", server == &*pg ? "postgres" : "mariadb",
                             deferred ? " under a deferred key" : ""));
    run(server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", scratch_));
    run(server->session,
        fmt::format("create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v "
                    "int, constraint tgt_v foreign key (v) references {0}.tgt (id){1}); insert into {0}.src values "
                    "(1, null), (2, 3), (3, null); insert into {0}.tgt values (1, null), (2, null)",
                    scratch_, deferred ? " deferrable initially deferred" : ""));
    const std::string rows = fmt::format("select concat(count(*), ':', coalesce(sum(v), 0)) from {}.tgt", scratch_);
    const std::string said = "only a row the apply inserts holds them: the apply updates rows before it inserts any";
    const CommandOutcome first = compare(*server, "src", *server, "tgt");
    if (deferred) {
      EXPECT_EQ(warnings_of(first).find(said), std::string::npos) << first.json;
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      expect_compared_again(*server, *server, "3/0/0/0");
      continue;
    }
    EXPECT_NE(warnings_of(first).find(said), std::string::npos) << first.json;
    const std::string id = compare_id(first);
    expect_refused_unchanged(id, [&] { return db.scalar(server->session, rows); }, "2:0", said);
    const CommandOutcome inserted = apply(id, "[true,false,false]");
    EXPECT_TRUE(inserted.ok) << inserted.json;
    const CommandOutcome updated = apply(compare_id(compare(*server, "src", *server, "tgt")), "[false,true,false]");
    EXPECT_TRUE(updated.ok) << updated.json;
    expect_compared_again(*server, *server, "3/0/0/0");
  }
}

// A PostgreSQL source's dates past a MariaDB DATE's years (after 9999,
// before 0) are named in the compare, and the apply changes nothing, in a
// table that cannot roll back too.
TEST_F(DataCompareWrites, SourceDatesPastTheTargetTypesYearsAreNamedBeforeTheApply) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format("drop table if exists {0}.src; create table {0}.src (id int primary key, d date); "
                               "insert into {0}.src values (1, '10000-01-01'), (2, '0044-03-15 BC')",
                               s));
  for (const std::string tail : {"", " engine=myisam"}) {
    SCOPED_TRACE(tail);
    run(my->session, fmt::format("drop table if exists {0}.tgt; create table {0}.tgt (id int primary key, d date){1}; "
                                 "insert into {0}.tgt values (1, '2020-01-01'), (3, '2020-01-03')",
                                 s, tail));
    const CommandOutcome first = compare(*pg, "src", *my, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = json::to_json(*parse(first).find("diff")->find("warnings"));
    EXPECT_NE(warnings.find("of the row ('1'): the type holds the years 0 to 9999 only"), std::string::npos)
        << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(db.scalar(my->session, fmt::format("select group_concat(id, ':', d order by id) from {}.tgt", s)),
              "1:2020-01-01,3:2020-01-03");
  }
}

// A PostgreSQL float's infinities and NaN are named before the apply where
// the target's type holds none (a numeric of a set precision takes NaN
// only, a MariaDB number neither), and land where it holds them. So is a
// double a single-precision float would round, with the value it would
// hold; one it holds, or one within the compare's tolerance, lands.
TEST_F(DataCompareWrites, InfinitiesAndNanAreNamedWhereTheTargetsTypeHoldsNone) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    const Server* target;
    std::string type;
    std::string value;
    std::string refusal;  // "" where the target takes it
    std::string options = "{}";
  };
  const std::string infinite = "the type holds no infinite value";
  const std::string nan = "the type holds no NaN";
  const auto rounded = [](const std::string& held) {
    return "the type keeps about 7 significant digits and would hold " + held + " in its place";
  };
  const std::vector<Case> cases = {
      {&*pg, "real", "16777217", rounded("16777216")},
      {&*pg, "real", "0.1234567891234", rounded("0.12345679")},
      {&*pg, "real", "0.1", ""},
      {&*pg, "real", "16777217", "", R"({"float_tolerance":1})"},
      {&*pg, "double precision", "16777217", ""},
      {&*my, "float", "16777217", rounded("16777216")},
      {&*my, "float", "0.5", ""},
      {&*pg, "numeric(10,2)", "Infinity", infinite},
      {&*pg, "numeric(10,2)", "-Infinity", infinite},
      {&*pg, "numeric(10,2)", "NaN", ""},
      {&*pg, "numeric", "-Infinity", ""},
      {&*pg, "real", "Infinity", ""},
      {&*pg, "int", "NaN", nan},
      {&*pg, "bigint", "Infinity", infinite},
      {&*my, "decimal(10,2)", "Infinity", infinite},
      {&*my, "decimal(10,2)", "NaN", nan},
      {&*my, "double", "-Infinity", infinite},
      {&*my, "int", "NaN", nan},
  };
  run(pg->session, fmt::format("drop table if exists {0}.src; create table {0}.src (id int primary key, v float8)", s));
  for (const Case& c : cases) {
    for (const std::string tail : {"", " engine=myisam"}) {
      if (c.target == &*pg && !tail.empty()) continue;
      SCOPED_TRACE(fmt::format("{} into {}{} of {} {}", c.value, c.type, tail,
                               c.target == &*pg ? "PostgreSQL" : "MariaDB", c.options));
      run(pg->session, fmt::format("truncate {0}.src; insert into {0}.src values (1, '{1}'), (2, 1.5)", s, c.value));
      run(c.target->session, fmt::format("drop table if exists {0}.tgt; create table {0}.tgt (id int primary key, v "
                                         "{1}){2}; insert into {0}.tgt values (1, 1), (3, 3)",
                                         s, c.type, tail));
      const auto target_rows = [&] {
        return db.scalar(c.target->session,
                         fmt::format("select concat(count(*), ':', sum(id), ':', max(v)) from {}.tgt", s));
      };
      const std::string before = target_rows();
      const CommandOutcome first = compare(*pg, "src", *c.target, "tgt", c.options);
      const std::string warnings = warnings_of(first);
      if (!c.refusal.empty()) {
        EXPECT_NE(warnings.find(fmt::format("cannot take the source's value {} of the row ('1'): {}", c.value,
                                            c.refusal)),
                  std::string::npos)
            << warnings;
        expect_refused_unchanged(compare_id(first), target_rows, before);
        continue;
      }
      EXPECT_EQ(warnings, "[]");
      const CommandOutcome applied = apply(compare_id(first));
      ASSERT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
      if (c.options != "{}") continue;
      EXPECT_EQ(db.scalar(c.target->session,
                          fmt::format(fmt::runtime(c.target == &*pg ? "select v::text from {}.tgt where id = 1"
                                                                    : "select cast(v as char) from {}.tgt where id = 1"),
                                      s)),
                c.value);
      expect_compared_again(*pg, *c.target, "2/0/0/0");
    }
  }
}

// A value the target's column cannot hold is named before the apply, by
// its column and row, and the apply changes nothing: a number past a
// float's range or too small for it, a text the column's character set
// cannot spell, an infinite or BC date into MariaDB, a MariaDB zero date
// into PostgreSQL, a NUL in a text into PostgreSQL. A value the target
// takes but keeps otherwise (cut fractions of a second, spaces a CHAR
// drops) is named, or the apply says the rows stay different.
TEST_F(DataCompareWrites, ValuesTheTargetCannotHoldAreNamedByColumnAndRow) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  // A PostgreSQL database of LATIN1, with the scratch schema.
  const std::string latin_name = s + "_latin1";
  run(pg->session, fmt::format("drop database if exists {0} with (force)", latin_name));
  run(pg->session, fmt::format("create database {} encoding 'LATIN1' template template0 locale 'C'", latin_name));
  cleanup_.insert(cleanup_.begin(), {fmt::format("drop database if exists {} with (force)", latin_name), pg->session});
  std::optional<ConnectionDraft> latin_draft = testing::test_postgres_draft("PG LATIN1");
  latin_draft->config.database = latin_name;
  Server latin{save(*latin_draft, std::nullopt), "", latin_name, s};
  latin.session = db.open(latin.connection);
  run(latin.session, fmt::format("create schema {}", s));
  const std::string past_single = "the type holds numbers from about -3.4e38 to 3.4e38 only, so writing it fails";
  const std::string past_double = "the type holds numbers from about -1.8e308 to 1.8e308 only, so writing it fails";
  const std::string no_infinite = "the type holds no infinite date, so writing it fails";
  const std::string years = "the type holds the years 0 to 9999 only, so writing it fails";
  const std::string zero = "PostgreSQL holds no zero date, nor a month or day 0, so writing it fails";
  const std::string day_times = "PostgreSQL time holds the times 00:00:00 to 24:00:00 only, so writing it fails";
  // said: what the compare says of the row ('1'); "" where the value lands
  // as it was, "differs" where it lands otherwise.
  const std::vector<ValueCase> cases = {
      {&*pg, "float8", "1e300", &*my, "float", past_single},
      {&*pg, "float8", "-1e300", &*my, "float", past_single},
      {&*pg, "numeric", "1e39", &*pg, "real", past_single},
      {&*pg, "numeric", "1e400", &*pg, "double precision", past_double},
      {&*pg, "numeric", "-1e400", &*my, "double", past_double},
      {&*pg, "numeric", "1e-400", &*pg, "float8",
       "the type holds no number nearer 0 than about 4.9e-324 but 0, so writing it fails"},
      {&*pg, "numeric", "1e-50", &*pg, "real",
       "the type holds no number nearer 0 than about 1.4e-45 but 0, so writing it fails"},
      {&*pg, "numeric", "1e-50", &*my, "float",
       "the type holds no number nearer 0 than about 1.4e-45 but 0, so writing it stores 0 and the row stays "
       "different"},
      {&*pg, "float8", "3e38", &*my, "float", ""},
      {&*pg, "float8", "1e300", &*my, "double", ""},
      {&*pg, "text", "'日本'", &*my, "varchar(10) character set latin1",
       "the column's character set latin1 cannot spell it, so writing it fails"},
      {&*pg, "text", "'😀'", &*my, "varchar(10) character set utf8mb3",
       "the column's character set utf8mb3 cannot spell it, so writing it fails"},
      {&*pg, "text", "'café €'", &*my, "varchar(10) character set latin1", ""},
      {&*pg, "text", "'日本'", &latin, "text", "the database's encoding LATIN1 cannot spell it, so writing it fails"},
      {&*pg, "text", "'€'", &latin, "varchar(10)", "the database's encoding LATIN1 cannot spell it, so writing it fails"},
      {&*my, "varchar(10)", "'café'", &latin, "text", ""},
      {&*pg, "date", "'infinity'", &*my, "date", no_infinite},
      {&*pg, "timestamp", "'-infinity'", &*my, "datetime", no_infinite},
      {&*pg, "timestamptz", "'infinity'", &*my, "datetime", no_infinite},
      {&*pg, "date", "'0044-03-15 BC'", &*my, "date", years},
      {&*pg, "timestamp", "'0044-03-15 10:00:00 BC'", &*my, "datetime", years},
      {&*my, "date", "'0000-00-00'", &*pg, "date", zero},
      {&*my, "datetime", "'0000-00-00 00:00:00'", &*pg, "timestamp", zero},
      {&*my, "date", "'2020-00-15'", &*pg, "date", zero},
      // The year 0 is the year 1 BC there.
      {&*my, "date", "'0000-01-01'", &*pg, "date", ""},
      {&*my, "varchar(10)", "concat('a', char(0), 'b')", &*pg, "text",
       "PostgreSQL text holds no NUL character, so writing it fails"},
      // Named, a value is masked as the compare masks the values it quotes.
      {&*my, "varchar(40)", "concat('create user u identified by ''hunter2''', char(0))", &*pg, "text",
       "PostgreSQL text holds no NUL character, so writing it fails"},
      {&*pg, "timestamp(6)", "'2020-01-01 10:00:00.123456'", &*my, "datetime",
       "the type keeps whole seconds only, so writing it cuts the value and the row stays different"},
      {&*pg, "timestamp(6)", "'2020-01-01 10:00:00.123456'", &*pg, "timestamp(2)",
       "the type keeps 2 digits of a second, so writing it rounds the value and the row stays different"},
      {&*pg, "text", "'abc  '", &*my, "char(10)", "differs"},
      {&*pg, "text", "'abc  '", &*my, "varchar(10) collate utf8mb4_general_ci", ""},
      // A MariaDB TIME reaches past a day both ways.
      {&*my, "time", "'838:59:59'", &*pg, "time", day_times},
      {&*my, "time", "'-01:00:00'", &*pg, "time", day_times},
      {&*my, "time", "'24:00:01'", &*pg, "time", day_times},
      {&*my, "time", "'23:59:59'", &*pg, "time", ""},
  };
  for (const ValueCase& c : cases) {
    for (const std::string tail : {"", " engine=myisam"}) {
      if (c.target != &*my && !tail.empty()) continue;
      SCOPED_TRACE(fmt::format("{} {} into {} {}{}", c.source == &*pg ? "PostgreSQL" : "MariaDB", c.value,
                               c.target == &*my ? "MariaDB" : c.target->database, c.target_type, tail));
      run(c.source->session, fmt::format("drop table if exists {0}.src; create table {0}.src (id int primary key, v "
                                         "{1}); insert into {0}.src values (1, {2}), (2, NULL)",
                                         s, c.source_type, c.value));
      run(c.target->session, fmt::format("drop table if exists {0}.tgt; create table {0}.tgt (id int primary key, v "
                                         "{1}){2}; insert into {0}.tgt values (1, NULL), (3, NULL)",
                                         s, c.target_type, tail));
      const auto target_rows = [&] {
        return db.scalar(c.target->session,
                         fmt::format("select concat(count(*), ':', sum(id), ':', count(v)) from {}.tgt", s));
      };
      const std::string before = target_rows();
      const CommandOutcome first = compare(*c.source, "src", *c.target, "tgt");
      const std::string warnings = warnings_of(first);
      if (c.said.empty() || c.said == "differs") {
        const bool named = warnings.find("of the row ('1')") != std::string::npos &&
                           warnings.find("stays different") != std::string::npos;
        if (c.said.empty()) {
          EXPECT_EQ(warnings, "[]");
        }
        const CommandOutcome applied = apply(compare_id(first));
        const bool done = applied.ok && parse(applied).find("status")->as_string() == "done";
        if (c.said.empty()) {
          EXPECT_TRUE(done) << applied.json;
        }
        // Reported done, the rows are equal by the compare; else it was said.
        if (done) {
          expect_compared_again(*c.source, *c.target, "2/0/0/0");
        } else {
          EXPECT_TRUE(named || applied.json.find("still not as in the source") != std::string::npos)
              << warnings << applied.json;
        }
        continue;
      }
      EXPECT_NE(warnings.find(fmt::format("of the row ('1'): {}", c.said)), std::string::npos) << warnings;
      EXPECT_EQ(warnings.find("hunter2"), std::string::npos) << warnings;
      expect_refused_unchanged(compare_id(first), target_rows, before);
    }
  }
}

// Fractions of a second a time or timestamp does not keep (MariaDB cuts
// them, PostgreSQL rounds them, into the next year too), and a text past
// the bytes a MariaDB TEXT holds in its character set, are named with
// their row before anything is written.
TEST_F(DataCompareWrites, FractionsOfASecondAndTextBytesTheTargetDoesNotKeepAreNamed) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    const Server* source;
    std::string source_type;
    std::string value;
    const Server* target;
    std::string target_type;
    std::string said;  // "" where the value lands as it was
  };
  const std::string cut_whole = "the type keeps whole seconds only, so writing it cuts the value";
  const std::string rounded_whole = "the type keeps whole seconds only, so writing it rounds the value";
  const std::vector<Case> cases = {
      {&*pg, "timestamp", "'2020-01-01 00:00:00.5'", &*my, "datetime", cut_whole},
      {&*pg, "timestamp(6)", "'2020-01-01 00:00:00.1234'", &*my, "datetime(3)",
       "the type keeps 3 digits of a second, so writing it cuts the value"},
      {&*pg, "time", "'10:00:00.75'", &*my, "time", cut_whole},
      {&*pg, "timestamptz", "'2020-01-01 00:00:00.25+00'", &*my, "timestamp(1)",
       "the type keeps 1 digit of a second, so writing it cuts the value"},
      {&*my, "datetime(6)", "'9999-12-31 23:59:59.999999'", &*pg, "timestamp(0)", rounded_whole},
      {&*pg, "timestamp(6)", "'2020-01-01 10:00:00.123456'", &*pg, "timestamp(2)",
       "the type keeps 2 digits of a second, so writing it rounds the value"},
      {&*pg, "timestamp", "'2020-01-01 00:00:00.5'", &*my, "datetime(1)", ""},
      {&*pg, "time(3)", "'10:00:00.120'", &*my, "time(2)", ""},
      {&*my, "datetime(6)", "'2020-01-01 00:00:00.000000'", &*pg, "timestamp(0)", ""},
      {&*pg, "text", "repeat('x', 70000)", &*my, "text character set latin1",
       "the type holds 65535 bytes at most, so writing it fails"},
      {&*pg, "text", "repeat('é', 200)", &*my, "tinytext character set utf8mb4",
       "the type holds 255 bytes at most, so writing it fails"},
      {&*pg, "text", "repeat('é', 127)", &*my, "tinytext character set utf8mb4", ""},
      {&*pg, "text", "repeat('é', 200)", &*my, "tinytext character set latin1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} into {}", c.source_type, c.value, c.target_type));
    expect_named_or_landed(*c.source, c.source_type, c.value, *c.target, c.target_type, c.said, [&] {
      return db.scalar(c.target->session,
                       fmt::format("select concat(count(*), ':', sum(id), ':', count(v)) from {}.tgt", s));
    });
  }
}

// Into a SQLite column that makes numbers of what it takes, a number no
// 64-bit integer nor double keeps, and a NaN, are named with their row
// before anything is written.
TEST_F(DataCompareWrites, NumbersASqliteColumnDoesNotKeepAreNamed) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  const Server lite = sqlite();
  struct Case {
    std::string source_type;
    std::string value;
    std::string target_type;
    std::string said;  // "" where the value lands as it was
  };
  const std::vector<Case> cases = {
      {"numeric", "123456789012345678901234567890", "numeric",
       "SQLite keeps it as a REAL of about 16 significant digits and would hold 1.2345678901234568e+29 in its "
       "place"},
      {"numeric", "0.1000000000000000055511151231257827", "real", "would hold 0.1 in its place"},
      {"numeric", "9223372036854775809", "integer", "would hold 9.223372036854776e+18 in its place"},
      // 2^63 is a double exactly.
      {"numeric", "9223372036854775808", "integer", ""},
      {"float8", "'NaN'", "real", "SQLite holds no NaN as a number, so writing it does not keep the value"},
      {"numeric", "9223372036854775807", "integer", ""},
      {"numeric", "0.25", "real", ""},
      {"float8", "0.1", "double", ""},
      {"numeric", "123456789012345678901234567890", "text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} into {}", c.source_type, c.value, c.target_type));
    expect_named_or_landed(*pg, c.source_type, c.value, lite, c.target_type, c.said, [&] {
      return db.scalar(lite.session, "select group_concat(id || ':' || coalesce(v, '-') || ':' || typeof(v), ',') "
                                     "from (select * from tgt order by id)");
    });
  }
}

// Values the target's server itself would refuse are named before anything
// is written: a MariaDB TIMESTAMP's range to the second at both ends, a
// FLOAT's top, a negative into an UNSIGNED float, what INET6 cannot read,
// a jsonb NUL and a PostgreSQL domain's CHECK (judged by the target).
TEST_F(DataCompareWrites, ValuesTheTargetsServerRefusesAreNamedBeforeTheWrite) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string& s = scratch_;
  run(pg->session, fmt::format("drop domain if exists {0}.posint cascade; create domain {0}.posint as int check "
                               "(value > 0)",
                               s));
  const std::string stamps = "the type holds the instants of 1970-01-01 00:00:01 to 2038-01-19 03:14:07 UTC only";
  const std::string below_zero = "the type holds no number below 0, so writing it fails";
  const std::string domain = "the target's CHECK posint_check of the domain";
  const std::vector<ValueCase> cases = {
      {&*pg, "timestamp", "'1970-01-01 00:00:00'", &*my, "timestamp null", stamps},
      {&*pg, "timestamp", "'2038-01-19 03:14:08'", &*my, "timestamp null", stamps},
      {&*pg, "timestamp(6)", "'2038-01-19 03:14:07.5'", &*my, "timestamp(6) null", ""},
      {&*pg, "timestamp", "'1970-01-01 00:00:01'", &*my, "timestamp null", ""},
      {&*pg, "timestamptz", "'1970-01-01 00:30:00+01'", &*my, "timestamp null", stamps},
      {&*pg, "timestamptz", "'1970-01-01 01:00:01+01'", &*my, "timestamp null", ""},
      {&*pg, "real", "3.4028235e38", &*my, "float", ""},
      {&*pg, "float8", "3.4028235e38", &*my, "float", ""},
      {&*pg, "float8", "3.4028236e38", &*my, "float",
       "the type holds numbers from about -3.4e38 to 3.4e38 only, so writing it fails"},
      {&*pg, "float8", "3.4e38", &*my, "float", ""},
      {&*pg, "float8", "-0.5", &*my, "double unsigned", below_zero},
      {&*pg, "float8", "-0.5", &*my, "float unsigned", below_zero},
      {&*pg, "float8", "0.5", &*my, "double unsigned", ""},
      {&*pg, "text", "'zz'", &*my, "inet6", "the type cannot read it, so writing it fails"},
      {&*pg, "text", "'::1'", &*my, "inet6", ""},
      {&*my, "json", R"('"\\u0000"')", &*pg, "jsonb", "unsupported Unicode escape sequence"},
      {&*my, "json", R"('"\\\\u0000"')", &*pg, "jsonb", ""},
      {&*my, "int", "-5", &*pg, s + ".posint", domain},
      {&*my, "int", "5", &*pg, s + ".posint", ""},
  };
  expect_each_named_or_landed(cases);
}

// What the target keeps otherwise than written is judged as the target
// compares it: trailing spaces into a CHAR are no difference under any
// collation (the CHAR gives them back cut), those of a VARCHAR, which keeps
// them, land, a MariaDB SET's members out of their definition's order and
// a JSON key repeated into jsonb (which keeps the last) are named.
TEST_F(DataCompareWrites, ValuesTheTargetKeepsOtherwiseAreJudgedAsItComparesThem) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string order = "the type keeps its members in the order of its definition, so writing it stores 'a,b' "
                            "and the row stays different";
  const std::vector<ValueCase> cases = {
      {&*pg, "text", "'abc  '", &*my, "char(10)", ""},
      {&*pg, "text", "'abc  '", &*my, "char(10) collate utf8mb4_general_ci", ""},
      {&*pg, "text", "'abc  '", &*my, "char(10) collate utf8mb4_nopad_bin", ""},
      {&*pg, "text", "'abc  '", &*my, "char(10) collate utf8mb4_general_nopad_ci", ""},
      {&*my, "varchar(10) collate utf8mb4_general_ci", "'abc  '", &*my, "char(10) collate utf8mb4_nopad_bin", ""},
      {&*pg, "text", "'abc  '", &*my, "varchar(10) collate utf8mb4_general_ci", ""},
      {&*my, "varchar(10) collate utf8mb4_general_ci", "'abc  '", &*my, "varchar(10) collate utf8mb4_general_ci",
       ""},
      {&*pg, "text", "'b,a'", &*my, "set('a','b')", order},
      {&*pg, "text", "'a,b'", &*my, "set('a','b')", ""},
      {&*my, "json", R"('{"a":1,"a":2}')", &*pg, "jsonb",
       R"(jsonb keeps the last of the values of the repeated key \"a\", so writing it stores another document)"},
      {&*my, "json", R"('{"a":{"b":1,"b":1}}')", &*pg, "jsonb", R"(the repeated key \"b\")"},
      {&*my, "json", R"('{"a":1,"b":{"a":2}}')", &*pg, "jsonb", ""},
  };
  expect_each_named_or_landed(cases);
}

// A MariaDB column the server stamps on every UPDATE (ON UPDATE
// CURRENT_TIMESTAMP) would change besides what an update writes: the
// apply's updates and the saved script write the source's value of it too,
// so the server leaves it alone and the target ends as the source.
TEST_F(DataCompareWrites, AColumnTheServerStampsOnUpdateIsWrittenFromTheSource) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string s = scratch_;
  const auto rows = [&] {
    return db.scalar(my->session, fmt::format("select group_concat(id, ':', v, ':', ts order by id) from {}.tgt", s));
  };
  for (const bool through_script : {false, true}) {
    SCOPED_TRACE(through_script ? "script" : "apply");
    for (const std::string table : {"src", "tgt"}) {
      run(my->session, fmt::format("drop table if exists {0}.{1}; create table {0}.{1} (id int primary key, v text, "
                                   "ts timestamp not null default '2020-01-01 00:00:00' on update current_timestamp)",
                                   s, table));
    }
    run(my->session, fmt::format("insert into {0}.src values (1, 'A', '2020-01-01 00:00:00'), (2, 'b', '2020-01-01 "
                                 "00:00:00'); insert into {0}.tgt values (1, 'a', '2020-01-01 00:00:00')",
                                 s));
    const CommandOutcome first = compare(*my, "src", *my, "tgt");
    EXPECT_EQ(warnings_of(first), "[]");
    const std::string id = compare_id(first);
    if (through_script) {
      const std::filesystem::path file = save_script(id);
      const std::string out = client_output(mariadb_command(s) + " < '" + file.string() + "'");
      EXPECT_EQ(rows(), "1:A:2020-01-01 00:00:00,2:b:2020-01-01 00:00:00") << fs_testing::slurp(file.string()) << out;
    } else {
      const CommandOutcome applied = apply(id);
      ASSERT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
      EXPECT_EQ(rows(), "1:A:2020-01-01 00:00:00,2:b:2020-01-01 00:00:00");
    }
    EXPECT_EQ(counts(parse(compare(*my, "src", *my, "tgt"))), "2/0/0/0");
    // An update whose stamped column differs too writes the source's value.
    run(my->session, fmt::format("update {0}.src set v = 'c', ts = '2021-01-01 00:00:00' where id = 1", s));
    const CommandOutcome second = compare(*my, "src", *my, "tgt");
    EXPECT_EQ(warnings_of(second), "[]");
    const CommandOutcome applied = apply(compare_id(second));
    ASSERT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
    EXPECT_EQ(rows(), "1:c:2021-01-01 00:00:00,2:b:2020-01-01 00:00:00");
  }
}

// A float infinity lands in SQLite as a REAL infinity; a text 'Infinity'
// there is no float infinity, and a text SQLite turns into a number other
// than its own spelling ('007' into INTEGER) is named.
TEST_F(DataCompareWrites, SqliteKeepsFloatInfinitiesAsRealsAndTextsItNumbersAreNamed) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const Server lite = sqlite();
  const auto stored = [&] {
    return db.scalar(lite.session, "select group_concat(id || ':' || coalesce(v, '-') || ':' || typeof(v), ',') "
                                   "from (select * from tgt order by id)");
  };
  struct Case {
    std::string source_type;
    std::string value;
    std::string target_type;
    std::string said;    // "" where the value lands
    std::string landed;  // the target's rows then
  };
  const std::vector<Case> cases = {
      {"float8", "'Infinity'", "real", "", "1:Inf:real,2:-:null"},
      {"float8", "'-Infinity'", "real", "", "1:-Inf:real,2:-:null"},
      {"real", "'Infinity'", "double", "", "1:Inf:real,2:-:null"},
      {"float8", "'Infinity'", "numeric", "", "1:Inf:real,2:-:null"},
      {"float8", "'Infinity'", "", "", "1:Inf:real,2:-:null"},
      {"float8", "'Infinity'", "text", "", "1:Infinity:text,2:-:null"},
      {"text", "'007'", "integer",
       "SQLite's affinity of the column stores it as the number 7, so writing it does not keep the value", ""},
      {"text", "'1e2'", "numeric",
       "SQLite's affinity of the column stores it as the number 100, so writing it does not keep the value", ""},
      {"text", "'7'", "integer", "", "1:7:integer,2:-:null"},
      {"text", "'007'", "text", "", "1:007:text,2:-:null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} into {}", c.source_type, c.value, c.target_type));
    expect_named_or_landed(*pg, c.source_type, c.value, lite, c.target_type, c.said, stored);
    if (c.said.empty()) {
      EXPECT_EQ(stored(), c.landed);
    }
  }
  // A text 'Infinity' the target's REAL column kept as text differs from the
  // source's float infinity, and the apply makes it the REAL.
  run(pg->session, fmt::format("drop table if exists {0}.src; create table {0}.src (id int primary key, v float8); "
                               "insert into {0}.src values (1, 'Infinity')",
                               scratch_));
  run(lite.session, "drop table if exists tgt; create table tgt (id int primary key, v real); "
                    "insert into tgt values (1, 'Infinity')");
  ASSERT_EQ(stored(), "1:Infinity:text");
  const CommandOutcome first = compare(*pg, "src", lite, "tgt");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(counts(parse(first)), "0/0/0/1") << first.json;
  const CommandOutcome applied = apply(compare_id(first));
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
  EXPECT_EQ(stored(), "1:Inf:real");
  expect_compared_again(*pg, lite, "1/0/0/0");
}

// A foreign key whose columns compare under a collation that holds other
// spellings equal takes a reference as the server matches it: a child's
// 'zed ' refers to the parent 'ZED' under a case-insensitive PAD SPACE
// collation, or a PostgreSQL collation that is not deterministic, and the
// apply inserts the parent first, whether it sorts after the child or not.
TEST_F(DataCompareWrites, ForeignKeyValuesMatchTheirParentsUnderTheColumnsCollation) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format("drop collation if exists {0}.cv_ci; create collation {0}.cv_ci (provider = icu, "
                               "locale = 'und-u-ks-level2', deterministic = false)",
                               s));
  struct Case {
    const Server* server;
    std::string column;  // the type of the key and its reference
    std::string source;  // SQL of the source's rows (code, up)
    std::string target;  // SQL of the target's rows, "" for none
  };
  const std::string my_ci = "varchar(10) collate utf8mb4_general_ci";
  const std::string pg_ci = fmt::format("text collate {}.cv_ci", s);
  const std::vector<Case> cases = {
      {&*my, my_ci, "('ZED', NULL), ('kid', 'zed ')", ""},
      {&*my, my_ci, "('ABC', NULL), ('kid', 'abc'), ('pup', 'Kid')", ""},
      {&*my, my_ci, "('ZED', NULL), ('kid', 'zed ')", "('ZED', NULL)"},
      {&*pg, pg_ci, "('ZED', NULL), ('kid', 'zed')", ""},
      {&*pg, pg_ci, "('ABC', NULL), ('kid', 'abc'), ('pup', 'KID')", ""},
      {&*pg, pg_ci, "('ZED', NULL), ('kid', 'zed')", "('ZED', NULL)"},
  };
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(fmt::format("{} {} {} over {}", c.server == &*pg ? "PostgreSQL" : "MariaDB", c.column, c.source,
                               c.target));
      for (const std::string table : {"src", "tgt"}) {
        const std::string rows = table == "src" ? c.source : c.target;
        run(c.server->session,
            fmt::format("drop table if exists {0}.{1}; create table {0}.{1} (code {2} primary key, up {2}, "
                        "foreign key (up) references {0}.{1} (code));{3}",
                        s, table, c.column,
                        rows.empty() ? "" : fmt::format(" insert into {}.{} values {}", s, table, rows)));
      }
      const CommandOutcome first = compare(*c.server, "src", *c.server, "tgt");
      EXPECT_EQ(warnings_of(first), "[]");
      const CommandOutcome applied = apply(compare_id(first));
      if (!applied.ok) {
        ADD_FAILURE() << applied.json;
        continue;
      }
      EXPECT_EQ(parse(applied).find("status")->as_string(), "done") << applied.json;
      const CommandOutcome again = compare(*c.server, "src", *c.server, "tgt");
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_EQ(counts(parse(again)).substr(1), "/0/0/0") << again.json;
    }
  }
  // A parent of another table is looked up on the server, under its key's
  // collation too.
  for (const Server* server : {&*my, &*pg}) {
    const std::string column = server == &*my ? my_ci : pg_ci;
    SCOPED_TRACE(column);
    run(server->session,
        fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt; drop table if exists {0}.par; "
                    "create table {0}.par (code {1} primary key); insert into {0}.par values ('ZED');"
                    "create table {0}.src (id int primary key, up {1}); insert into {0}.src values (1, 'zed');"
                    "create table {0}.tgt (id int primary key, up {1} references {0}.par (code))",
                    s, column));
    const CommandOutcome first = compare(*server, "src", *server, "tgt");
    EXPECT_EQ(warnings_of(first), "[]");
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_TRUE(applied.ok) << applied.json;
    expect_compared_again(*server, *server, "1/0/0/0");
    run(server->session, fmt::format("drop table {0}.tgt; drop table {0}.par", s));
  }
}

// A MariaDB BIT is the number its bits spell beside a number or a BIT of
// another width: a number lands as its bits, by the apply and by the
// script, a BIT lands in a number as its value, and one the BIT is too
// narrow for is named before anything changes.
TEST_F(DataCompareWrites, ABitColumnTakesTheNumberItsBitsSpell) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    std::string source;
    std::string target;
    std::vector<std::string> values;  // SQL of the source's values
    std::string refusal;              // "" where the target takes them all
  };
  const std::vector<Case> cases = {
      {"int", "bit(4)", {"0", "1", "2", "15"}, ""},
      {"bigint unsigned", "bit(64)", {"1", "18446744073709551615", "9223372036854775808"}, ""},
      {"bit(4)", "int", {"b'0'", "b'1'", "b'10'", "b'1111'"}, ""},
      {"bit(64)", "bigint unsigned", {"b'1'", "0xffffffffffffffff"}, ""},
      {"bit(4)", "bit(12)", {"b'0'", "b'10'", "b'1111'"}, ""},
      {"bit(12)", "bit(4)", {"b'1'", "b'1111'"}, ""},
      {"int", "bit(4)", {"2", "16"}, "the type holds the whole numbers 0 to 15 only"},
      {"int", "bit(4)", {"-1"}, "the type holds the whole numbers 0 to 15 only"},
      {"bit(12)", "bit(4)", {"b'1'", "b'10000'"}, "the type holds the whole numbers 0 to 15 only"},
  };
  for (const Case& c : cases) {
    for (const bool through_script : {false, true}) {
      if (!c.refusal.empty() && through_script) continue;
      SCOPED_TRACE(fmt::format("{} into {} {}", c.source, c.target, through_script ? "by the script" : "by the apply"));
      std::vector<std::string> rows;
      for (std::size_t i = 0; i < c.values.size(); ++i) rows.push_back(fmt::format("({}, {})", i + 1, c.values[i]));
      // Row 1 is updated, the others inserted, row 99 deleted.
      run(my->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt; create table {0}.src "
                                   "(id int primary key, v {1}); create table {0}.tgt (id int primary key, v {2}); "
                                   "insert into {0}.src values {3}; insert into {0}.tgt values (1, null), (99, 1)",
                                   s, c.source, c.target, fmt::join(rows, ", ")));
      const auto rows_of = [&](const std::string& table) {
        return db.scalar(my->session,
                         fmt::format("select group_concat(id, ':', ifnull(v + 0, 'null') order by id) from {}.{}", s,
                                     table));
      };
      const std::string before = rows_of("tgt");
      const CommandOutcome first = compare(*my, "src", *my, "tgt");
      const std::string warnings = warnings_of(first);
      if (!c.refusal.empty()) {
        EXPECT_NE(warnings.find(c.refusal), std::string::npos) << warnings;
        expect_refused_unchanged(compare_id(first), [&] { return rows_of("tgt"); }, before);
        continue;
      }
      EXPECT_EQ(warnings, "[]");
      sync(compare_id(first), *my, through_script,
           fmt::format(R"("inserted":{},"updated":1,"deleted":1)", c.values.size() - 1));
      EXPECT_EQ(rows_of("tgt"), rows_of("src"));
      expect_compared_again(*my, *my, fmt::format("{}/0/0/0", c.values.size()));
    }
  }
}

// Rows that swap values of a unique key another table refers to with ON
// UPDATE CASCADE, SET NULL or SET DEFAULT are parked and applied, as the
// engine would any update of them, and the compare says first what the
// referring rows become: they follow the rows they refer to, or lose
// their reference.
TEST_F(DataCompareWrites, ASwapUnderAForeignKeyThatChangesTheReferringRowsIsNamedAndApplied) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    const Server* server;
    std::string rule;
    std::string said;
    std::string children;  // each child's name and the id of its parent after the apply
  };
  const std::vector<Case> cases = {
      {&*pg, "cascade", "(ON UPDATE CASCADE) follow the change", "ten:2,twenty:1"},
      {&*my, "cascade", "(ON UPDATE CASCADE) follow the change", "ten:2,twenty:1"},
      {&*pg, "set null", "(ON UPDATE SET NULL) lose their reference", "ten:-,twenty:-"},
      {&*my, "set null", "(ON UPDATE SET NULL) lose their reference", "ten:-,twenty:-"},
      {&*pg, "set default", "(ON UPDATE SET DEFAULT) lose their reference", "ten:3,twenty:3"},
  };
  for (const Case& c : cases) {
    const bool postgres = c.server == &*pg;
    SCOPED_TRACE(fmt::format("{} on update {}", postgres ? "postgres" : "mariadb", c.rule));
    run(c.server->session, fmt::format("drop table if exists {0}.c; drop table if exists {0}.src; drop table if "
                                       "exists {0}.tgt",
                                       s));
    run(c.server->session,
        fmt::format("create table {0}.src (id int primary key, u int not null unique); create table {0}.tgt (id int "
                    "primary key, u int not null unique); insert into {0}.src values (1, 10), (2, 20), (3, 30); "
                    "insert into {0}.tgt values (1, 20), (2, 10), (3, 30); create table {0}.c (n varchar(10) primary "
                    "key, r int default 30, constraint c_r foreign key (r) references {0}.tgt (u) on update {1}); "
                    "insert into {0}.c values ('ten', 10), ('twenty', 20)",
                    s, c.rule));
    const CommandOutcome first = compare(*c.server, "src", *c.server, "tgt");
    const std::string warnings = warnings_of(first);
    EXPECT_NE(warnings.find(fmt::format("refer to them through the foreign key c_r {}", c.said)), std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find(postgres ? fmt::format("the rows of {}.c ", s) : "the rows of c "), std::string::npos)
        << warnings;
    sync(compare_id(first), *c.server, false, R"("inserted":0,"updated":2,"deleted":0)");
    const std::string children =
        postgres ? "select string_agg(c.n || ':' || coalesce(t.id::text, '-'), ',' order by c.n) from {0}.c left join "
                   "{0}.tgt t on t.u = c.r"
                 : "select group_concat(c.n, ':', ifnull(t.id, '-') order by c.n) from {0}.c left join {0}.tgt t on "
                   "t.u = c.r";
    EXPECT_EQ(db.scalar(c.server->session, fmt::format(fmt::runtime(children), s)), c.children);
    expect_compared_again(*c.server, *c.server, "3/0/0/0");
  }
  run(pg->session, fmt::format("drop table if exists {0}.c", s));
  run(my->session, fmt::format("drop table if exists {0}.c", s));
}

// Bytes against a text are compared by the text's own bytes, and written
// across as the text they spell or the bytes a text holds, by script and by
// apply; bytes that spell no text, or more than the column counts, are named
// before the apply, which then changes nothing.
TEST_F(DataCompareWrites, BytesAndTextsAcrossBinaryAndTextColumnsGoByTheirBytes) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  // Rows as (id, hex of the bytes or "null").
  using Rows = std::vector<std::pair<int, std::string>>;
  struct Case {
    std::string name;
    const Server* server;
    std::string source_type, target_type;
    std::string tail;  // of the target's table
    Rows source, target;
    std::string counts;  // before the sync; empty when the sync is refused
    std::string refusal;
  };
  // 'p', 'ab', 'abcde', NULL, 'é', 'éa', 'x'.
  const Rows source = {{1, "70"}, {2, "6162"}, {3, "6162636465"}, {4, "null"}, {5, "c3a9"}, {6, "c3a961"}};
  const Rows target = {{1, "70"}, {2, "7a7a"}, {3, "null"}, {4, "78"}, {5, "65"}, {7, "78"}};
  // In latin1: 'é' (as the engine holds it equal to its bytes), 'ab', '€é', NULL, 'é', 'éa'.
  const Rows latin_source = {{1, "e9"}, {2, "6162"}, {3, "80e9"}, {4, "null"}, {5, "e9"}, {6, "e961"}};
  const Rows latin_target = {{1, "e9"}, {2, "7a7a"}, {3, "null"}, {4, "78"}, {5, "65"}, {7, "78"}};
  const std::string latin1 = "varchar(5) character set latin1";
  const std::vector<Case> cases = {
      {"postgres bytea to text", &*pg, "bytea", "text", "", source, target, "1/1/1/4", ""},
      {"postgres bytea to varchar(5)", &*pg, "bytea", "varchar(5)", "", source, target, "1/1/1/4", ""},
      {"postgres text to bytea", &*pg, "text", "bytea", "", source, target, "1/1/1/4", ""},
      {"mariadb varbinary to varchar", &*my, "varbinary(5)", "varchar(5)", "", source, target, "1/1/1/4", ""},
      {"mariadb varbinary to myisam varchar", &*my, "varbinary(5)", "varchar(5)", " engine=myisam", source, target,
       "1/1/1/4", ""},
      {"mariadb varchar to varbinary", &*my, "varchar(5)", "varbinary(5)", "", source, target, "1/1/1/4", ""},
      {"postgres bytes that are no UTF-8", &*pg, "bytea", "text", "", {{1, "70"}, {2, "ff70"}}, {{1, "70"}}, "",
       "its bytes are no UTF-8 text"},
      {"mariadb bytes that are no UTF-8", &*my, "varbinary(5)", "varchar(5)", " engine=myisam",
       {{1, "70"}, {2, "ff70"}}, {{1, "70"}}, "", "its bytes are no UTF-8 text"},
      {"mariadb text longer in bytes than the binary column", &*my, "varchar(5)", "varbinary(5)", " engine=myisam",
       {{1, "70"}, {2, "c3a9c3a9c3a9"}}, {{1, "70"}}, "", "of 6 bytes"},
      {"mariadb latin1 varchar to varbinary", &*my, latin1, "varbinary(5)", "", latin_source, latin_target, "1/1/1/4",
       ""},
      {"mariadb varbinary to latin1 varchar", &*my, "varbinary(5)", latin1, "", latin_source, latin_target, "1/1/1/4",
       ""},
      {"mariadb varbinary to myisam latin1 varchar", &*my, "varbinary(5)", latin1, " engine=myisam", latin_source,
       latin_target, "1/1/1/4", ""},
      {"mariadb bytes that are no ascii", &*my, "varbinary(5)", "varchar(5) character set ascii", " engine=myisam",
       {{1, "70"}, {2, "e9"}}, {{1, "70"}}, "", "no text of the column's character set ascii"},
  };
  const auto literal = [](const Server& server, const std::string& type, const std::string& hex) {
    if (hex == "null") return std::string("null");
    const bool binary = type.find("bin") != std::string::npos || type.starts_with("bytea");
    if (server.schema) {
      return binary ? fmt::format("decode('{}', 'hex')", hex)
                    : fmt::format("convert_from(decode('{}', 'hex'), 'UTF8')", hex);
    }
    const std::size_t set = type.find("character set ");
    return binary ? fmt::format("X'{}'", hex)
                  : fmt::format("convert(X'{}' using {})", hex,
                                set == std::string::npos ? "utf8mb4" : type.substr(set + 14));
  };
  const auto fill = [&](const Server& server, const std::string& table, const std::string& type,
                        const std::string& tail, const Rows& rows) {
    std::string sql = fmt::format("drop table if exists {0}; create table {0} (id int primary key, u {1}){2}{3}",
                                  qualified(server, table), type, server.schema ? "" : " charset utf8mb4", tail);
    for (const auto& [id, hex] : rows) {
      sql += fmt::format("; insert into {} values ({}, {})", qualified(server, table), id, literal(server, type, hex));
    }
    run(server.session, sql);
  };
  // Each row's bytes, whatever the column's type.
  const auto bytes = [&](const Server& server, const std::string& table, const std::string& type) {
    const bool binary = type.find("bin") != std::string::npos || type.starts_with("bytea");
    return db.scalar(server.session,
                     server.schema ? fmt::format("select string_agg(id || ':' || coalesce(encode({}, 'hex'), 'null'), "
                                                 "',' order by id) from {}",
                                                 binary ? "u" : "convert_to(u, 'UTF8')", qualified(server, table))
                                   : fmt::format("select group_concat(id, ':', coalesce(lower(hex(u)), 'null') order "
                                                 "by id) from {}",
                                                 qualified(server, table)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool through_script : {true, false}) {
      SCOPED_TRACE(through_script ? "script" : "apply");
      fill(*c.server, "src", c.source_type, "", c.source);
      fill(*c.server, "tgt", c.target_type, c.tail, c.target);
      const std::string before = bytes(*c.server, "tgt", c.target_type);
      const CommandOutcome first = compare(*c.server, "src", *c.server, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      const std::string id = compare_id(first);
      if (!c.refusal.empty()) {
        const std::string warnings = json::to_json(*parse(first).find("diff")->find("warnings"));
        EXPECT_NE(warnings.find(c.refusal), std::string::npos) << warnings;
        if (through_script) {
          // Bytes that spell no text have no script; a value too long is
          // left to the server, which refuses it.
          const std::string text = script(id);
          EXPECT_EQ(text.starts_with("refused: "), c.refusal.find("of 6 bytes") == std::string::npos) << text;
        } else {
          const CommandOutcome applied = apply(id);
          EXPECT_FALSE(applied.ok) << applied.json;
          EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
        }
        EXPECT_EQ(bytes(*c.server, "tgt", c.target_type), before);
        continue;
      }
      EXPECT_EQ(counts(parse(first)), c.counts) << first.json;
      // MariaDB's own comparison of the two columns: the rows it holds equal.
      const auto engine_equal = [&] {
        return db.scalar(c.server->session, fmt::format("select count(*) from {} s join {} t on s.id = t.id and s.u "
                                                        "<=> t.u",
                                                        qualified(*c.server, "src"), qualified(*c.server, "tgt")));
      };
      if (!c.server->schema) {
        EXPECT_EQ(engine_equal(), c.counts.substr(0, c.counts.find('/')));
      }
      sync(id, *c.server, through_script, R"("inserted":1,"updated":4,"deleted":1)");
      EXPECT_EQ(bytes(*c.server, "tgt", c.target_type), bytes(*c.server, "src", c.source_type));
      if (!c.server->schema) {
        EXPECT_EQ(engine_equal(), std::to_string(c.source.size()));
      }
      const CommandOutcome again = compare(*c.server, "src", *c.server, "tgt");
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_EQ(counts(parse(again)), fmt::format("{}/0/0/0", c.source.size())) << again.json;
    }
  }
}

// A trigger of the target on the rows the sync writes may refuse them,
// which no compare can tell: each is named before the apply, over rows
// parked on NULL or on a value too; on a table that cannot roll back the
// writes one that may refuse (by SIGNAL) runs on are refused before
// anything changes.
TEST_F(DataCompareWrites, TriggersOnTheWrittenRowsAreNamedBeforeTheApply) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  const std::string refusing_pg = fmt::format(
      "create or replace function {0}.no_big() returns trigger language plpgsql as $$ begin if new.u not in (1, 2, 5) "
      "or new.u is null then "
      "raise exception 'no big'; end if; return new; end $$; create trigger tgt_t before insert or update on {0}.tgt "
      "for each row execute function {0}.no_big()", s);
  const std::string refusing_my = fmt::format(
      "create trigger {0}.tgt_t before update on {0}.tgt for each row begin if new.u not in (1, 2, 5) or new.u is "
      "null then signal sqlstate '45000' set message_text = 'no big'; end if; end", s);
  struct Case {
    std::string name;
    const Server* server;
    std::string key;  // the target's column u
    std::string trigger;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"postgres, parked on a value", &*pg, "u int not null unique", refusing_pg,
       "runs on the rows the sync inserts and updates, and on the values rows that swap"},
      {"postgres, parked on NULL", &*pg, "u int unique", refusing_pg, "If it refuses one, the apply stops"},
      {"mariadb, parked on NULL", &*my, "u int unique", refusing_my,
       "The target's trigger tgt_t on " + s + ".tgt runs on the rows the sync updates, and on the values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = *c.server;
    run(server.session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt; create table {0}.src "
                                    "(id int primary key, u int not null unique); create table {0}.tgt (id int primary "
                                    "key, {1}); insert into {0}.src values (1, 1), (2, 2), (5, 5); insert into "
                                    "{0}.tgt values (1, 2), (2, 1), (6, 7)",
                                    s, c.key));
    run(server.session, c.trigger);
    const CommandOutcome first = compare(server, "src", server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = json::to_json(*parse(first).find("diff")->find("warnings"));
    EXPECT_NE(warnings.find(c.said), std::string::npos) << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("no big"), std::string::npos) << applied.json;
    EXPECT_EQ(db.scalar(server.session, fmt::format("select count(*) from {}.tgt where (id = 1 and u = 2) or (id = 2 "
                                                    "and u = 1) or (id = 6 and u = 7)",
                                                    s)),
              "3");
  }
  run(pg->session, fmt::format("drop table if exists {0}.tgt; drop function if exists {0}.no_big()", s));
  // On a table that cannot roll back nothing runs.
  run(my->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt; create table {0}.src (id "
                               "int primary key, u int); create table {0}.tgt (id int primary key, u int) "
                               "engine=myisam; create trigger {0}.tgt_in before insert on {0}.tgt for each row begin "
                               "if new.u > 5 then signal sqlstate '45000' set message_text = 'no'; end if; end; "
                               "insert into {0}.src values (1, 1)",
                               s));
  const std::string warnings =
      json::to_json(*parse(compare(*my, "src", *my, "tgt")).find("diff")->find("warnings"));
  EXPECT_NE(warnings.find("trigger tgt_in on " + s + ".tgt runs on the rows the sync inserts: whether it refuses "
                          "one cannot be known before, and tgt is a MyISAM table, which cannot roll back"),
            std::string::npos)
      << warnings;
  const CommandOutcome refused = apply(compare_id(compare(*my, "src", *my, "tgt")));
  EXPECT_NE(refused.json.find("Nothing was changed."), std::string::npos) << refused.json;
  EXPECT_EQ(db.scalar(my->session, fmt::format("select count(*) from {}.tgt", s)), "0");
}

// Key swaps over random key types, NULLs, CHECKs, foreign keys, computed
// columns and triggers of the target (PostgreSQL, InnoDB, MyISAM), judged
// by the target's rows: either the apply ran whole and the next compare is
// empty, or the compare named what refuses (a refusal of the apply, or a
// trigger said to run) and the target's rows are as they were; a target
// with nothing of these takes every swap, as each type has values free to
// park on (between its held ones too, where its ends are held). Not judged:
// the rows of the referring table and what a trigger writes elsewhere. CI
// runs a fixed sample of seeds; CV_DATA_COMPARE_PARKING_SEEDS=N runs N.
TEST_F(DataCompareWrites, SeededKeySwapsApplyWholeOrAreNamedAndChangeNothing) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  std::uint64_t seeds = 24;
  if (const std::string n = env_text("CV_DATA_COMPARE_PARKING_SEEDS"); !n.empty()) seeds = std::stoull(n);
  std::vector<std::string> letters;
  for (char c = 'a'; c <= 'z'; ++c) letters.push_back(fmt::format("'{}'", c));
  run(pg->session, fmt::format("drop type if exists {0}.labels cascade; create type {0}.labels as enum ({1})", s,
                               fmt::join(letters, ", ")));
  std::size_t applied_whole = 0;
  std::size_t named = 0;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    std::mt19937_64 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::size_t engine = pick(3);  // PostgreSQL, InnoDB, MyISAM
    const Server& server = engine == 0 ? *pg : *my;
    // Labels a to z: the values take b to j.
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'z'; ++c) letters.push_back(fmt::format("'{}'", c));
    const std::string labels = fmt::format("{}", fmt::join(letters, ","));
    const std::vector<std::string> types =
        engine == 0 ? std::vector<std::string>{"int", "smallint", "text", "varchar(12)", "date", "numeric(10,2)",
                                               "numeric(1,0)", "timestamp", "varchar(3)", s + ".labels"}
                    : std::vector<std::string>{"int", "smallint", "varchar(12)", "date", "decimal(5,2)", "datetime",
                                               "varchar(3)", "enum(" + labels + ")", "year"};
    const std::string type = types[pick(types.size())];
    const bool labelled = type.starts_with("enum") || type.ends_with(".labels");
    const bool text = type == "text" || type.starts_with("varchar") || labelled;
    const bool date = type == "date";
    const bool integer = type == "int" || type == "smallint";
    const bool nullable = pick(2) == 0;
    // 8 and 9 are the ends of the types that have them.
    const auto literal = [&](int v) {
      if (date) return fmt::format("'2020-01-{:02}'", v);
      if (type == "timestamp" || type == "datetime") return fmt::format("'2020-01-01 00:00:{:02}'", v);
      if (text) return fmt::format("'{}'", static_cast<char>('a' + v));
      if (type == "smallint" && v == 9) return std::string("32767");
      if (type == "smallint" && v == 8) return std::string("-32768");
      if (type == "numeric(1,0)" && v == 8) return std::string("-9");
      if (type == "year") return std::to_string(v == 8 ? 1901 : v == 9 ? 2155 : 2000 + v);
      if (type.find(",2)") != std::string::npos) return fmt::format("{}.5", v);
      return std::to_string(v);
    };
    // The target's rows hold distinct values; the source's the same ones
    // moved between rows, one left out, one new, maybe a NULL.
    const std::size_t rows = 2 + pick(5);
    std::vector<int> values;
    for (int v = 1; v <= 9; ++v) values.push_back(v);
    std::shuffle(values.begin(), values.end(), random);
    std::vector<std::optional<int>> target_values(values.begin(), values.begin() + static_cast<long>(rows));
    std::vector<std::optional<int>> source_values = target_values;
    std::shuffle(source_values.begin(), source_values.end(), random);
    if (nullable && pick(3) == 0) source_values[pick(rows)] = std::nullopt;
    const bool deleted = pick(2) == 0;
    const bool inserted = pick(2) == 0;
    // Values rows hold at both ends: what a referring row may name.
    std::vector<int> kept;
    for (const std::optional<int>& v : target_values) {
      if (v && std::find(source_values.begin(), source_values.end(), v) != source_values.end()) kept.push_back(*v);
    }
    std::vector<std::string> src;
    std::vector<std::string> tgt;
    for (std::size_t r = 0; r < rows; ++r) {
      tgt.push_back(fmt::format("({}, {})", r + 1, literal(*target_values[r])));
      src.push_back(fmt::format("({}, {})", r + 1, source_values[r] ? literal(*source_values[r]) : "null"));
    }
    if (deleted) tgt.push_back(fmt::format("(50, {})", literal(static_cast<int>(values[rows]))));
    if (inserted) src.push_back(fmt::format("(60, {})", literal(static_cast<int>(values[rows + 1]))));
    std::string column = "u " + type + (nullable ? "" : " not null") + " unique";
    std::string after;
    std::string extra = "none";
    switch (pick(6)) {
      case 0:
        extra = "a CHECK refusing NULL";
        column += ", constraint un check (u is not null)";
        break;
      case 1:
        if (integer) {
          extra = "a CHECK over the held values";
          column += ", constraint ur check (u between -32768 and 9 or u = 32767)";
        } else if (text && !(labelled && engine == 0)) {
          extra = "a CHECK of letters";
          column += engine == 0 ? ", constraint ul check (u ~ '^[a-z]+$')"
                                : ", constraint ul check (u regexp '^[a-z]+$')";
        }
        break;
      case 2:
        if (engine != 2 && !kept.empty()) {
          extra = "a foreign key";
          after = fmt::format("create table {0}.c (r {1}, constraint c_r foreign key (r) references {0}.tgt (u)); "
                              "insert into {0}.c values ({2})",
                              s, type, literal(kept[pick(kept.size())]));
        }
        break;
      case 3:
        if (integer) {
          extra = "a CHECK of a computed column";
          // The type's ends are held when the source's values are written.
          column += engine == 0 ? ", g int generated always as (u * 2) stored constraint gc check (g <= 18 or u = "
                                  "32767)"
                                : ", g int as (u * 2) persistent, constraint gc check (g <= 18 or u = 32767)";
        }
        break;
      case 4: {
        extra = "a trigger refusing values no side holds";
        std::vector<std::string> held;
        for (int v = 1; v <= 9; ++v) held.push_back(literal(v));
        after = engine == 0
                    ? fmt::format("create or replace function {0}.held() returns trigger language plpgsql as $$ begin "
                                  "if new.u is null or new.u not in ({1}) then raise exception 'not held'; end if; "
                                  "return new; end $$; create trigger tgt_t before update on {0}.tgt for each row "
                                  "execute function {0}.held()",
                                  s, fmt::join(held, ", "))
                    : fmt::format("create trigger {0}.tgt_t before update on {0}.tgt for each row begin if new.u is "
                                  "null or new.u not in ({1}) then signal sqlstate '45000' set message_text = 'not "
                                  "held'; end if; end",
                                  s, fmt::join(held, ", "));
        break;
      }
      default:
        break;
    }
    const std::string label = fmt::format("seed {}: {} {}{} on {}, {}; target {}, source {}", seed, type,
                                          nullable ? "" : "not null ", "unique", engine == 0 ? "postgres"
                                          : engine == 1                                      ? "innodb"
                                                                                             : "myisam",
                                          extra, fmt::join(tgt, " "), fmt::join(src, " "));
    SCOPED_TRACE(label);
    run(server.session, fmt::format("drop table if exists {0}.c; drop table if exists {0}.src; drop table if exists "
                                    "{0}.tgt",
                                    s));
    run(server.session, fmt::format("create table {0}.src (id int primary key, u {1}); create table {0}.tgt (id int "
                                    "primary key, {2}){3}; insert into {0}.src (id, u) values {4}; insert into "
                                    "{0}.tgt (id, u) values {5}",
                                    s, type, column, engine == 2 ? " engine=myisam" : "", fmt::join(src, ", "),
                                    fmt::join(tgt, ", ")));
    if (!after.empty()) run(server.session, after);
    const std::string dump =
        engine == 0 ? fmt::format("select coalesce(string_agg(id || ':' || coalesce(u::text, 'null'), ',' order by "
                                  "id), '') from {}.tgt",
                                  s)
                    : fmt::format("select coalesce(group_concat(id, ':', coalesce(u, 'null') order by id), '') from "
                                  "{}.tgt",
                                  s);
    const std::string before = db.scalar(server.session, dump);
    const CommandOutcome first = compare(server, "src", server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const std::size_t warnings = parse(first).find("diff")->find("warnings")->as_array().size();
    const CommandOutcome applied = apply(compare_id(first));
    if (applied.ok) {
      ++applied_whole;
      const CommandOutcome again = compare(server, "src", server, "tgt");
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_TRUE(counts(parse(again)).ends_with("/0/0/0")) << again.json;
      continue;
    }
    ++named;
    // Every type here has free values to park on.
    EXPECT_NE(extra, "none") << "a swap the target would take was refused: " << applied.json;
    EXPECT_GT(warnings, 0u) << "refused unforeseen: " << applied.json;
    EXPECT_EQ(db.scalar(server.session, dump), before) << applied.json;
  }
  run(pg->session, fmt::format("drop table if exists {0}.c; drop table if exists {0}.tgt; drop function if exists "
                               "{0}.held()",
                               s));
  std::printf("%zu seeds: %zu applied whole, %zu named and refused\n", static_cast<std::size_t>(seeds), applied_whole,
              named);
}

// Source values of a column the target's unique key holds as one by its
// collation (not the compare's key) are named in the compare, and the apply
// refuses them before it changes anything.
TEST_F(DataCompareWrites, SourceValuesAUniqueKeyOfTheTargetHoldsAsOneAreNamed) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  const bool icu = db.scalar(pg->session, "select count(*) from pg_collation where collprovider = 'i'") != "0";
  std::vector<std::tuple<const Server*, std::string, std::string>> cases = {
      {&*my, "u varchar(10) collate utf8mb4_bin unique", "u varchar(10) collate utf8mb4_general_ci unique"},
  };
  if (icu) {
    run(pg->session, fmt::format("create collation {}.ci (provider = icu, locale = 'und-u-ks-level2', "
                                 "deterministic = false)", s));
    cases.push_back({&*pg, "u text collate \"C\" unique", fmt::format("u text collate {}.ci unique", s)});
  }
  // The target in another database, whose server groups what the sync writes.
  std::optional<Server> other;
  if (icu) {
    const std::string database = s + "_other";
    run(pg->session, fmt::format("drop database if exists {0} with (force)", database));
    run(pg->session, fmt::format("create database {0}", database));
    cleanup_.insert(cleanup_.begin(), {fmt::format("drop database if exists {} with (force)", database), pg->session});
    const json::Value opened =
        db.ok("connect", fmt::format(R"({{"connectionId":"{}","database":"{}"}})", pg->connection, database));
    const std::string session = opened.find("session_id")->as_string();
    run(session, fmt::format("create schema {0}; create collation {0}.ci (provider = icu, locale = "
                             "'und-u-ks-level2', deterministic = false)", s), database);
    other = Server{pg->connection, session, database, s};
    cases.push_back({&*other, "u text collate \"C\" unique", fmt::format("u text collate {}.ci unique", s)});
  }
  for (const auto& [server, source, target] : cases) {
    SCOPED_TRACE(server == &*pg ? "postgres" : server == &*my ? "mariadb" : "postgres into another database");
    const Server& from = server == &*my ? *my : *pg;
    for (const Server* side : {&from, server}) {
      run(side->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", s), side->database);
    }
    run(from.session, fmt::format("create table {0}.src (id int primary key, {1}); insert into {0}.src values (1, "
                                  "'a'), (2, 'A'), (3, 'b')",
                                  s, source),
        from.database);
    run(server->session, fmt::format("create table {0}.tgt (id int primary key, {1}); insert into {0}.tgt values "
                                     "(3, 'c')",
                                     s, target),
        server->database);
    const CommandOutcome first = compare(from, "src", *server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    const json::Value found = parse(first);
    const std::string warnings = json::to_json(*found.find("diff")->find("warnings"));
    EXPECT_NE(warnings.find("column u the target's unique key"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("'A' and 'a'"), std::string::npos) << warnings;
    const CommandOutcome applied = apply(compare_id(first));
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    std::string read = SqliteCommands::run_args(server->session, fmt::format("select u from {}.tgt where id = 3", s));
    read.insert(read.size() - 1, R"(,"database":)" + SqliteCommands::quoted(server->database));
    const CommandOutcome kept = db.commands.call("run_sql", read);
    EXPECT_NE(kept.json.find(R"("c")"), std::string::npos) << kept.json;
  }
}

TEST_F(DataCompareWrites, AnAutoNumberedKeyIsInsertedAsTheSourceHasIt) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const Server lite = sqlite();
  const std::string s = scratch_;
  struct Case {
    const Server* server;
    std::string prefix;
    std::string key;
    std::string client;
    std::string read;
  };
  const std::vector<Case> cases = {
      {&*my, s + ".", "id int auto_increment primary key", mariadb_command(s) + " < ",
       fmt::format("select group_concat(id, ':', v order by id) from {}.tgt", s)},
      {&lite, "", "id integer primary key autoincrement", sqlite3_command(lite),
       "select group_concat(id || ':' || v, ',') from (select * from tgt order by id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Server& server = *c.server;
    const std::string setup = fmt::format("drop table if exists {0}src; drop table if exists {0}tgt;"
                                          "create table {0}src (id int primary key, v text);"
                                          "create table {0}tgt ({1}, v text);"
                                          "insert into {0}src values (0, 'zero'), (6, 'six');"
                                          "insert into {0}tgt values (5, 'five')",
                                          c.prefix, c.key);
    run(server.session, setup);
    const std::string id = compare_id(compare(server, "src", server, "tgt"));
    const CommandOutcome applied = apply(id);
    ASSERT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(server.session, c.read), "0:zero,6:six");
    EXPECT_EQ(counts(parse(compare(server, "src", server, "tgt"))), "2/0/0/0");
    run(server.session, setup);
    const std::filesystem::path file = save_script(compare_id(compare(server, "src", server, "tgt")));
    const std::string out = client_output(c.client + "'" + file.string() + "'");
    EXPECT_EQ(db.scalar(server.session, c.read), "0:zero,6:six") << fs_testing::slurp(file.string()) << out;
  }
  // The mode holds for the statement alone.
  EXPECT_EQ(db.scalar(my->session, "select locate('NO_AUTO_VALUE_ON_ZERO', @@sql_mode)"), "0");
}

// json keeps the text it was given (spaces, repeated keys), so the compare
// goes by that text; jsonb keeps the value, and goes by it. MariaDB's JSON
// keeps text too.
TEST_F(DataCompareWrites, JsonThatKeepsItsTextIsComparedByThatText) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format(
      "create table {0}.src (id int primary key, j json, b jsonb);"
      "create table {0}.tgt (id int primary key, j json, b jsonb);"
      "insert into {0}.src values (1, '[1,2]', '{{\"a\":1,\"b\":2}}'), (2, '{{\"a\": 1, \"a\": 2}}', '[1]'),"
      " (3, '{{\"x\": 1}}', '{{}}');"
      "insert into {0}.tgt values (1, '[1, 2]', '{{\"b\":2, \"a\":1}}'), (2, '{{\"a\": 1, \"a\": 2}}', '[1]'),"
      " (3, '{{\"x\":1}}', '{{}}')",
      s));
  const CommandOutcome first = compare(*pg, "src", *pg, "tgt");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(counts(parse(first)), "1/0/0/2") << first.json;
  const CommandOutcome applied = apply(parse(first).find("compare_id")->as_string());
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find(R"("updated":2)"), std::string::npos) << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(j::text, '|' order by id) from {}.tgt", s)),
            R"([1,2]|{"a": 1, "a": 2}|{"x": 1})");
  EXPECT_EQ(counts(parse(compare(*pg, "src", *pg, "tgt"))), "3/0/0/0");

  // From jsonb into MariaDB's JSON: the target shows what it was given.
  run(my->session, fmt::format("create table {0}.tgt (id int primary key, j json, b json);"
                               "insert into {0}.tgt values (1, '[1,2]', '{{\"b\":2,\"a\":1}}'), "
                               "(2, '{{\"a\": 1, \"a\": 2}}', '[1]'), (3, '{{\"x\": 1}}', '{{}}')",
                               s));
  const CommandOutcome across = compare(*pg, "src", *my, "tgt");
  ASSERT_TRUE(across.ok) << across.json;
  EXPECT_EQ(counts(parse(across)), "2/0/0/1") << across.json;
  ASSERT_TRUE(apply(parse(across).find("compare_id")->as_string()).ok);
  EXPECT_EQ(db.scalar(my->session, fmt::format("select b from {}.tgt where id = 1", s)), R"({"a": 1, "b": 2})");
  EXPECT_EQ(counts(parse(compare(*pg, "src", *my, "tgt"))), "3/0/0/0");
}

// A saved script changes all or nothing in the engine's own client, as the
// apply does; the apply's failure names the column and the row.
TEST_F(DataCompareWrites, ASavedScriptThatFailsInTheClientLeavesTheTargetAsItWas) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const Server lite = sqlite();
  const std::string s = scratch_;
  struct Case {
    const Server* server;
    std::string source;
    std::string target;
    std::string client;
    std::string read;
  };
  const std::vector<Case> cases = {
      {&*pg, s + ".src", s + ".tgt", psql_command() + " -f ", fmt::format("select string_agg(id || ':' || v, ',' order by id) from {}.tgt", s)},
      {&*my, s + ".src", s + ".tgt", mariadb_command(s) + " < ", fmt::format("select group_concat(id, ':', v order by id) from {}.tgt", s)},
      {&lite, "src", "tgt", sqlite3_command(lite), "select group_concat(id || ':' || v, ',') from (select * from tgt order by id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    const Server& server = *c.server;
    const std::string target_type = c.server == &lite ? "int not null check (typeof(v) = 'integer')" : "int";
    run(server.session, fmt::format("drop table if exists {0}; drop table if exists {1};"
                                    "create table {0} (id int primary key, v text);"
                                    "create table {1} (id int primary key, v {2});"
                                    "insert into {0} values (1, '5'), (2, 'abc');"
                                    "insert into {1} values (1, 4), (3, 3)",
                                    c.source, c.target, target_type));
    const std::string id = compare_id(compare(server, "src", server, "tgt"));
    const CommandOutcome applied = apply(id);
    EXPECT_FALSE(applied.ok) << applied.json;
    if (c.server == &*pg) {
      EXPECT_NE(applied.json.find("Column `v` of the row where `id` = 2: invalid input syntax"), std::string::npos)
          << applied.json;
    } else if (c.server == &*my) {
      EXPECT_NE(applied.json.find("The row where `id` = 2: "), std::string::npos) << applied.json;
    }
    EXPECT_EQ(db.scalar(server.session, c.read), "1:4,3:3");
    const std::filesystem::path file = save_script(id);
    const std::string text = fs_testing::slurp(file.string());
    const std::string out = client_output(c.client + "'" + file.string() + "'");
    EXPECT_EQ(db.scalar(server.session, c.read), "1:4,3:3") << text << out;
  }
}

// SQLite rows swapping values nothing can park are deleted and inserted
// again by the saved script run in sqlite3, a stored computed column
// computed again, as the apply does: both end with the source's rows.
TEST_F(DataCompareWrites, ASavedSqliteScriptDeletesAndInsertsTheSwappingRowsAsTheApplyDoes) {
  const Server lite = sqlite();
  const std::string read = "select group_concat(id || ':' || v || ':' || g, ',') from (select * from tgt order by id)";
  for (const bool script_run : {true, false}) {
    SCOPED_TRACE(script_run ? "the saved script" : "the apply");
    run(lite.session,
        "drop table if exists src; drop table if exists tgt; create table src (id integer primary key, v integer not "
        "null unique check (v in (0, 1)), g integer generated always as (id * 10) stored); create table tgt (id "
        "integer primary key, v integer not null unique check (v in (0, 1)), g integer generated always as (id * 10) "
        "stored); insert into src values (1, 1), (2, 0); insert into tgt values (1, 0), (2, 1)");
    const CommandOutcome compared = compare(lite, "src", lite, "tgt");
    EXPECT_EQ(warnings_of(compared), "[]");
    const std::string id = compare_id(compared);
    if (script_run) {
      const std::filesystem::path file = save_script(id);
      const std::string text = fs_testing::slurp(file.string());
      EXPECT_NE(text.find("DELETE FROM"), std::string::npos) << text;
      const std::string out = client_output(sqlite3_command(lite) + "'" + file.string() + "'");
      EXPECT_EQ(db.scalar(lite.session, read), "1:1:10,2:0:20") << text << out;
    } else {
      const CommandOutcome applied = apply(id);
      ASSERT_TRUE(applied.ok) << applied.json;
      EXPECT_NE(applied.json.find(R"("inserted":0,"updated":2,"deleted":0)"), std::string::npos) << applied.json;
      EXPECT_EQ(db.scalar(lite.session, read), "1:1:10,2:0:20");
    }
    EXPECT_EQ(counts(parse(compare(lite, "src", lite, "tgt"))), "2/0/0/0");
  }
}

// A saved MariaDB script names the target table with its database, as the
// script shown for review does: run in the client of another database that
// holds a table of the same name, it changes the compared table, never that one.
TEST_F(DataCompareWrites, ASavedMariaDbScriptChangesTheComparedTableWhereverItRuns) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string s = scratch_;
  const std::string copy = s + "_copy";
  cleanup_.push_back({fmt::format("drop database if exists {}", copy), my->session});
  constexpr std::string_view tables = "create table {0}.src (id int primary key, v text);"
                             "create table {0}.tgt (id int primary key, v text);"
                             "insert into {0}.src values (1, 'one'), (2, 'two');"
                             "insert into {0}.tgt values (1, 'uno'), (3, 'tres')";
  run(my->session, fmt::format(fmt::runtime(tables), s));
  run(my->session, fmt::format("drop database if exists {0}; create database {0}; ", copy) + fmt::format(fmt::runtime(tables), copy));
  const std::string id = compare_id(compare(*my, "src", *my, "tgt"));
  const std::string shown = script(id);
  const std::filesystem::path file = save_script(id);
  EXPECT_EQ(fs_testing::slurp(file.string()), shown) << "the saved script is not the one shown for review";
  const std::string out = client_output(mariadb_command(copy) + " < '" + file.string() + "'");
  constexpr std::string_view read = "select group_concat(id, ':', v order by id) from {}.tgt";
  EXPECT_EQ(db.scalar(my->session, fmt::format(fmt::runtime(read), copy)), "1:uno,3:tres") << shown << out;
  EXPECT_EQ(db.scalar(my->session, fmt::format(fmt::runtime(read), s)), "1:one,2:two") << shown << out;
}

// A MariaDB server of the test's own, stopped at the end of its scope; no
// port if it did not start.
struct SpareMariaDb {
  std::string started = client_output("bash \"$CV_MARIADB_SPARE\" start 2>/dev/null");
  std::string dir;
  std::string port;
  SpareMariaDb() { std::istringstream(started) >> dir >> port; }
  ~SpareMariaDb() { client_output(fmt::format("bash \"$CV_MARIADB_SPARE\" stop '{}'", dir)); }
  std::string client() const {
    return fmt::format("mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P '{}' -u cv_spare", port);
  }
  void fill(ConnectionDraft& draft) const {
    draft.config.engine = EngineKind::mariadb;
    draft.config.host = "127.0.0.1";
    draft.config.port = static_cast<std::uint16_t>(std::stoi(port));
    draft.config.username = "cv_spare";
    draft.config.ssl_mode = SslMode::disable;
  }
};

// A MariaDB TIMESTAMP is an instant the client sees in its session's time
// zone: written into a PostgreSQL timestamptz it is the same instant,
// whatever zone the PostgreSQL session is in, by the apply and by the saved
// script run in psql.
TEST_F(DataCompareWrites, AMariaDbTimestampLandsInATimestamptzAsTheSameInstant) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  const char* old_zone = std::getenv("PGTZ");
  const std::optional<std::string> kept_zone = old_zone ? std::optional<std::string>(old_zone) : std::nullopt;
  // The instants as UTC, as MariaDB shows them in a session at +00:00.
  run(my->session, fmt::format("create table {0}.src (id int primary key, t timestamp(6) null);"
                               "set time_zone = '+00:00';"
                               "insert into {0}.src values (1, '2000-01-01 06:30:00'), (2, '2024-02-29 23:59:59.5'),"
                               " (3, '2038-01-19 03:14:07')",
                               s));
  const std::string setup = fmt::format("drop table if exists {0}.tgt; create table {0}.tgt (id int primary key, t "
                                        "timestamptz); insert into {0}.tgt values (1, '1999-01-01 00:00:00+00'), "
                                        "(2, '2024-02-29 23:59:59.5+00')",
                                        s);
  const std::string read = fmt::format(
      "select string_agg(id || '=' || to_char(t at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), ',' order by id) "
      "from {}.tgt",
      s);
  const std::string wanted = "1=2000-01-01 06:30:00.000000,2=2024-02-29 23:59:59.500000,3=2038-01-19 03:14:07.000000";
  // The same rows on a MariaDB server of the test's own whose sessions are
  // at +05:30.
  if (env_text("CV_MARIADB_SPARE").empty()) CV_SKIP_OR_FAIL("CV_MARIADB_SPARE is not set (run through scripts/services.sh)");
  const SpareMariaDb spare;
  ASSERT_FALSE(spare.port.empty()) << spare.started;
  const std::string spare_client = spare.client();
  const std::string made = client_output(spare_client + fmt::format(
      " -e \"set global time_zone = '+05:30'; create database {0}; create table {0}.src (id int primary key, t "
      "timestamp(6) null); set time_zone = '+00:00'; insert into {0}.src values (1, '2000-01-01 06:30:00'), "
      "(2, '2024-02-29 23:59:59.5'), (3, '2038-01-19 03:14:07')\"", s));
  ASSERT_EQ(made, "") << made;
  ConnectionDraft draft;
  draft.name = "MariaDB at +05:30";
  spare.fill(draft);
  const Server east{save(draft, std::nullopt), "", s, std::nullopt};
  for (const Server* source : std::initializer_list<const Server*>{&*my, &east}) {
    SCOPED_TRACE(source == &east ? "MariaDB at +05:30" : "MariaDB at UTC");
    for (const char* zone : {"UTC", "Asia/Kathmandu"}) {
      SCOPED_TRACE(zone);
      ::setenv("PGTZ", zone, 1);
      run(pg->session, setup);
      const CommandOutcome first = compare(*source, "src", *pg, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      EXPECT_EQ(counts(parse(first)), "1/1/0/1") << first.json;
      const std::string id = parse(first).find("compare_id")->as_string();
      const CommandOutcome applied = apply(id);
      ASSERT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(db.scalar(pg->session, read), wanted);
      EXPECT_EQ(counts(parse(compare(*source, "src", *pg, "tgt"))), "3/0/0/0");
      // The saved script, run in psql in that zone, gives the same instants.
      run(pg->session, setup);
      const std::filesystem::path file = save_script(compare_id(compare(*source, "src", *pg, "tgt")));
      const std::string out = client_output(fmt::format("PGTZ={} ", zone) + psql_command() + " -f '" + file.string() + "'");
      EXPECT_EQ(db.scalar(pg->session, read), wanted) << fs_testing::slurp(file.string()) << out;
    }
  }
  if (kept_zone) ::setenv("PGTZ", kept_zone->c_str(), 1);
  else ::unsetenv("PGTZ");
}

// On a MariaDB server whose mode is not strict, a value the target's column
// cannot take is refused by the apply and by the saved script alike, never
// stored converted ('abc' as 0, a day that does not exist as 0000-00-00),
// though the table cannot roll back.
TEST_F(DataCompareWrites, ANonStrictMariaDbTargetStoresNoConvertedValue) {
  if (env_text("CV_MARIADB_SPARE").empty()) CV_SKIP_OR_FAIL("CV_MARIADB_SPARE is not set (run through scripts/services.sh)");
  const SpareMariaDb spare;
  ASSERT_FALSE(spare.port.empty()) << spare.started;
  const std::string s = scratch_;
  const std::string spare_client = spare.client();
  ASSERT_EQ(client_output(spare_client + fmt::format(" -e \"set global sql_mode = ''; create database {}\"", s)), "");
  ConnectionDraft draft;
  draft.name = "MariaDB not strict";
  spare.fill(draft);
  const Server lax{save(draft, std::nullopt), "", s, std::nullopt};
  struct Case {
    std::string type;
    std::string source_rows;
    std::string target_rows;
  };
  const std::vector<Case> cases = {
      {"int", "(1, 'abc'), (2, 'zz')", "(2, 5)"},
      {"date", "(1, '2020-02-30'), (2, '2021-02-29')", "(2, '2020-01-01')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string setup = spare_client + fmt::format(
        " -e \"drop table if exists {0}.src, {0}.tgt; create table {0}.src (id int primary key, v varchar(30)); "
        "create table {0}.tgt (id int primary key, v {1}) engine=MyISAM; insert into {0}.src values {2}; "
        "insert into {0}.tgt values {3}\"",
        s, c.type, c.source_rows, c.target_rows);
    const std::string read = spare_client + fmt::format(" -N -e \"select group_concat(id, ':', v order by id) from {}.tgt\"", s);
    ASSERT_EQ(client_output(setup), "");
    const std::string before = client_output(read);
    const std::string id = compare_id(compare(lax, "src", lax, "tgt"));
    const CommandOutcome applied = apply(id);
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_EQ(client_output(read), before) << applied.json;
    const std::filesystem::path file = save_script(id);
    const std::string out = client_output(spare_client + " " + s + " < '" + file.string() + "'");
    EXPECT_EQ(client_output(read), before) << fs_testing::slurp(file.string()) << out;
  }
}

// A target row written between the compare and the apply is no longer the
// row the compare read: its UPDATE or DELETE matches nothing, and the apply
// is refused with the row's key and nothing changed, whichever compared
// column changed (NULL-safe both ways). Rows left as they were read (NULLs,
// decimals, fractions of a second, instants, bytes, and a float, which is
// matched by its key alone) apply as before.
TEST_F(DataCompareWrites, ARowWrittenSinceTheCompareRefusesTheApplyWithNothingChanged) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Engine {
    const Server* server;
    std::string columns;  // {0}: the schema
    std::string source_rows;
    std::string target_rows;
    std::string rows;  // reads the target's rows as one text
  };
  const std::vector<Engine> engines = {
      {&*pg,
       "id int primary key, v varchar(20), w text, n int, d numeric(10,2), t timestamptz(3), b bytea, f float8",
       "(1, 'A', 'w', NULL, 1.50, '2020-01-01 00:00:00.125+00', '\\x00ff', 0.1), (2, 'b', 'w', 7, 2, "
       "'2020-06-01 10:00:00+00', '\\x01', 0.2), (4, 'd', 'w', 4, 4, NULL, NULL, NULL)",
       "(1, 'a', 'w', NULL, 1.50, '2020-01-01 00:00:00.125+00', '\\x00ff', 0.1), (2, 'b', 'w', 7, 2, "
       "'2020-06-01 10:00:00+00', '\\x01', 0.2), (3, 'c', 'w', 3, 3.25, '2021-01-01 00:00:00.5+00', '\\x02', 0.3)",
       "select string_agg(concat_ws(':', id, v, w, n, d, t, encode(b, 'hex'), f), ',' order by id) from {0}.tgt"},
      {&*my,
       "id int primary key, v varchar(20), w text, n int, d decimal(10,2), t timestamp(3) null default null, "
       "b varbinary(10), f double",
       "(1, 'A', 'w', NULL, 1.50, '2020-01-01 00:00:00.125', x'00ff', 0.1), (2, 'b', 'w', 7, 2, "
       "'2020-06-01 10:00:00', x'01', 0.2), (4, 'd', 'w', 4, 4, NULL, NULL, NULL)",
       "(1, 'a', 'w', NULL, 1.50, '2020-01-01 00:00:00.125', x'00ff', 0.1), (2, 'b', 'w', 7, 2, "
       "'2020-06-01 10:00:00', x'01', 0.2), (3, 'c', 'w', 3, 3.25, '2021-01-01 00:00:00.5', x'02', 0.3)",
       "select group_concat(concat_ws(':', id, v, w, n, d, t, hex(b), f) order by id) from {0}.tgt"},
  };
  struct Case {
    std::string name;
    std::string meanwhile;  // {0}: the schema; "" for none
    std::string refused;    // the statement's words, "" where the apply goes through
  };
  const std::vector<Case> cases = {
      {"the column an update writes", "update {0}.tgt set v = 'cw' where id = 1", "The update was of the row ('1')"},
      {"a column an update leaves", "update {0}.tgt set w = 'cw' where id = 1", "The update was of the row ('1')"},
      {"a NULL of an updated row given a value", "update {0}.tgt set n = 5 where id = 1",
       "The update was of the row ('1')"},
      {"a value of a deleted row", "update {0}.tgt set v = 'cw' where id = 3", "The delete was of the row ('3')"},
      {"a value of a deleted row set to NULL", "update {0}.tgt set d = NULL where id = 3",
       "The delete was of the row ('3')"},
      {"a row gone since", "delete from {0}.tgt where id = 1", "The update was of the row ('1')"},
      {"nothing", "", ""},
  };
  for (const Engine& e : engines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", e.server == &*pg ? "PostgreSQL" : "MariaDB", c.name));
      run(e.server->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", s));
      run(e.server->session, fmt::format("create table {0}.src ({1}); create table {0}.tgt ({1}); insert into "
                                         "{0}.src values {2}; insert into {0}.tgt values {3}",
                                         s, e.columns, e.source_rows, e.target_rows));
      const auto rows = [&] { return db.scalar(e.server->session, fmt::format(fmt::runtime(e.rows), s)); };
      const CommandOutcome first = compare(*e.server, "src", *e.server, "tgt");
      ASSERT_TRUE(first.ok) << first.json;
      EXPECT_EQ(counts(parse(first)), "1/1/1/1") << first.json;
      if (!c.meanwhile.empty()) run(e.server->session, fmt::format(fmt::runtime(c.meanwhile), s));
      const std::string before = rows();
      const CommandOutcome applied = apply(compare_id(first));
      if (c.refused.empty()) {
        EXPECT_TRUE(applied.ok) << applied.json;
        expect_compared_again(*e.server, *e.server, "3/0/0/0");
        continue;
      }
      EXPECT_FALSE(applied.ok) << applied.json;
      EXPECT_NE(applied.json.find("Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have "
                                  "been changed or deleted by someone else."),
                std::string::npos)
          << applied.json;
      EXPECT_NE(applied.json.find(c.refused), std::string::npos) << applied.json;
      EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
      EXPECT_EQ(rows(), before);
    }
  }
}

// A table that cannot roll back: a row changed or gone since the compare is
// caught on the temporary copy, by the count of rows each UPDATE and DELETE
// matches there, before the real table is touched; deletes alone are tried
// too.
TEST_F(DataCompareWrites, ARowWrittenSinceTheCompareIsCaughtOnTheCopyOfATableThatCannotRollBack) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    std::string meanwhile;  // {0}: the schema
    std::string kinds;
    std::string refused;  // "" where the apply goes through
  };
  const std::vector<Case> cases = {
      {"an updated row gone since", "delete from {0}.tgt where id = 3", "[false,true,false]",
       "The update was of the row ('3') of"},
      {"an updated row changed since in a column the apply leaves", "update {0}.tgt set v = 'z' where id = 3",
       "[true,true,true]", "The update was of the row ('3') of"},
      {"a deleted row changed since, deletes alone", "update {0}.tgt set v = 'z' where id = 4", "[false,false,true]",
       "The delete was of the row ('4') of"},
      {"nothing", "", "[true,true,true]", ""},
  };
  const auto rows = [&] {
    return db.scalar(my->session,
                     fmt::format("select group_concat(concat_ws(':', id, u, v) order by id) from {}.tgt", s));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(my->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt", s));
    run(my->session,
        fmt::format("create table {0}.src (id int primary key, u int, v varchar(10)); create table {0}.tgt (id int "
                    "primary key, u int, v varchar(10)) engine=MyISAM; insert into {0}.src values (1, 100, 'a'), "
                    "(2, 200, 'b'), (3, 300, 'c'), (5, 500, 'e'); insert into {0}.tgt values (1, 1, 'a'), (2, 2, 'b'), "
                    "(3, 3, 'c'), (4, 4, 'd')",
                    s));
    const CommandOutcome first = compare(*my, "src", *my, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(warnings_of(first), "[]");
    if (!c.meanwhile.empty()) run(my->session, fmt::format(fmt::runtime(c.meanwhile), s));
    const std::string before = rows();
    const CommandOutcome applied = apply(compare_id(first), c.kinds);
    if (c.refused.empty()) {
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(), "1:100:a,2:200:b,3:300:c,5:500:e");
      continue;
    }
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("Expected to change 1 row(s) but 0 matched."), std::string::npos) << applied.json;
    EXPECT_NE(applied.json.find(c.refused), std::string::npos) << applied.json;
    EXPECT_NE(applied.json.find("tried on a temporary copy of the table first"), std::string::npos) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(rows(), before);
  }
}

// Rows the apply did not write that changed since the compare (a column it
// does not compare, a row inserted) leave the target unlike the source: the
// reply says the changes stay, and that someone else may have written the
// table, besides rounding columns and triggers.
TEST_F(DataCompareWrites, RowsWrittenSinceTheCompareThatTheApplyLeavesAreSaidToBeOthersWrites) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt; create table {0}.src (id "
                               "int primary key, v text); create table {0}.tgt (id int primary key, v text); insert "
                               "into {0}.src values (1, 'A'), (2, 'b'); insert into {0}.tgt values (1, 'a'), (2, 'b')",
                               s));
  const CommandOutcome first = compare(*pg, "src", *pg, "tgt");
  run(pg->session, fmt::format("insert into {0}.tgt values (9, 'late')", s));
  const CommandOutcome applied = apply(compare_id(first));
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find("The apply ran and its changes stay in tgt (0 inserted, 1 updated, 0 deleted), but 1 "
                              "row is still not as in the source (0 missing, 0 different, 1 not in the source): "
                              "someone else may have written the table since the compare"),
            std::string::npos)
      << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id || ':' || v, ',' order by id) from {}.tgt", s)),
            "1:A,2:b,9:late");
}

// Triggers the apply fires write where no compare looks: each one on the
// target's written rows, and on the rows of other tables a foreign key's
// action reaches (PostgreSQL; MariaDB's key actions fire none), is named by
// table, trigger and event before the apply, and in the confirmation of
// the deletes. A row trigger of a table no row of which is reached is not.
TEST_F(DataCompareWrites, TriggersTheApplyFiresAreNamedWithTheirTablesBeforeIt) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  // {0}: the schema, {1}: the trigger's name, {2}: its timing and event,
  // {3}: the table it is on.
  const std::string pg_trigger =
      "create or replace function {0}.wipe() returns trigger language plpgsql as $$ begin delete from {0}.audit; "
      "if tg_op = 'DELETE' then return old; end if; return new; end $$; create trigger {1} {2} on {0}.{3} for each "
      "row execute function {0}.wipe()";
  const std::string pg_statement_trigger =
      "create or replace function {0}.wipe() returns trigger language plpgsql as $$ begin delete from {0}.audit; "
      "return null; end $$; create trigger {1} {2} on {0}.{3} for each statement execute function {0}.wipe()";
  const std::string my_trigger = "create trigger {0}.{1} {2} on {0}.{3} for each row delete from {0}.audit";
  const std::string pg_rule = "create rule {1} as on {2} to {0}.{3} do also delete from {0}.audit";
  struct Case {
    std::string name;
    const Server* server;
    std::string child;     // ch's reference to tgt, "" for no ch
    std::string child_rows;
    std::string trigger;   // as above
    std::string trigger_name;
    std::string event;
    std::string on;
    std::string source_rows;
    std::string said;      // {0}: the schema; "" for nothing
    bool deletes = true;
  };
  const std::string kept_two = "(1, 1, 'a')";
  const std::string changed_u = "(1, 11, 'a'), (2, 2, 'b')";
  const std::vector<Case> cases = {
      {"postgres, a delete trigger of the target", &*pg, "", "", pg_trigger, "tgt_d", "after delete", "tgt", kept_two,
       "The target's trigger tgt_d (AFTER DELETE) on {0}.tgt runs on the rows the sync deletes: what it writes is "
       "not checked"},
      {"postgres, an update trigger of the target", &*pg, "", "", pg_trigger, "tgt_u", "after update", "tgt",
       "(1, 1, 'A'), (2, 2, 'b')",
       "The target's trigger tgt_u on {0}.tgt runs on the rows the sync updates: whether it refuses one cannot be "
       "known before, and what it writes is not checked",
       false},
      {"postgres, a trigger of a table a cascade deletes from", &*pg, "references {0}.tgt (id) on delete cascade",
       "(7, 2)", pg_trigger, "ch_d", "after delete", "ch", kept_two,
       "The apply's deletes from {0}.tgt also fire, by the foreign key ch_r ON DELETE CASCADE, the trigger ch_d "
       "(AFTER DELETE) of {0}.ch: what it writes is not checked"},
      {"postgres, a trigger of a table a set null changes", &*pg, "references {0}.tgt (id) on delete set null",
       "(7, 2)", pg_trigger, "ch_u", "before update", "ch", kept_two,
       "The apply's deletes from {0}.tgt also fire, by the foreign key ch_r ON DELETE SET NULL, the trigger ch_u "
       "(BEFORE UPDATE) of {0}.ch: what it writes is not checked"},
      {"postgres, a trigger of a table an on update cascade changes", &*pg, "references {0}.tgt (u) on update cascade",
       "(7, 1)", pg_trigger, "ch_u", "after update", "ch", changed_u,
       "The apply's updates of {0}.tgt also fire, by the foreign key ch_r ON UPDATE CASCADE from the rows changed in "
       "{0}.tgt, the trigger ch_u (AFTER UPDATE) of {0}.ch: what it writes is not checked",
       false},
      {"postgres, a statement trigger of a table the cascade reaches no row of", &*pg,
       "references {0}.tgt (id) on delete cascade", "", pg_statement_trigger, "ch_s", "after delete", "ch", kept_two,
       "The apply's deletes from {0}.tgt also fire, by the foreign key ch_r ON DELETE CASCADE, the trigger ch_s "
       "(AFTER DELETE, once a statement) of {0}.ch"},
      // A rule writes as a trigger does, and is named so.
      {"postgres, an update rule of the target", &*pg, "", "", pg_rule, "tgt_r", "update", "tgt",
       "(1, 1, 'A'), (2, 2, 'b')",
       "The target's rule tgt_r (ON UPDATE DO ALSO) on {0}.tgt runs on the rows the sync updates: what it writes is "
       "not checked (the compare cannot know what a rule writes)",
       false},
      {"postgres, a delete rule of a table a cascade deletes from", &*pg, "references {0}.tgt (id) on delete cascade",
       "(7, 2)", pg_rule, "ch_dr", "delete", "ch", kept_two,
       "The apply's deletes from {0}.tgt also fire, by the foreign key ch_r ON DELETE CASCADE, the rule ch_dr (ON "
       "DELETE DO ALSO) of {0}.ch: what it writes is not checked"},
      {"postgres, a row trigger of a table the cascade reaches no row of", &*pg,
       "references {0}.tgt (id) on delete cascade", "", pg_trigger, "ch_d", "after delete", "ch", kept_two, ""},
      {"mariadb, a delete trigger of the target", &*my, "", "", my_trigger, "tgt_d", "before delete", "tgt", kept_two,
       "The target's trigger tgt_d (BEFORE DELETE) on {0}.tgt runs on the rows the sync deletes: what it writes is "
       "not checked"},
      // InnoDB's cascades fire no trigger: the audit stays.
      {"mariadb, a trigger of a table a cascade deletes from", &*my, "references {0}.tgt (id) on delete cascade",
       "(7, 2)", my_trigger, "ch_d", "after delete", "ch", kept_two, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = *c.server;
    const bool postgres = c.server == &*pg;
    run(server.session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                                    "{0}.tgt; drop table if exists {0}.audit",
                                    s));
    run(server.session, fmt::format("create table {0}.src (id int primary key, u int unique, v text); create table "
                                    "{0}.tgt (id int primary key, u int unique, v text); create table {0}.audit (id "
                                    "int primary key); insert into {0}.audit values (1), (2); insert into {0}.src "
                                    "values {1}; insert into {0}.tgt values (1, 1, 'a'), (2, 2, 'b')",
                                    s, c.source_rows));
    if (!c.child.empty()) {
      run(server.session, fmt::format("create table {0}.ch (id int primary key, r int, constraint ch_r foreign key "
                                      "(r) {1})",
                                      s, fmt::format(fmt::runtime(c.child), s)));
      if (!c.child_rows.empty()) run(server.session, fmt::format("insert into {0}.ch values {1}", s, c.child_rows));
    }
    run(server.session, fmt::format(fmt::runtime(c.trigger), s, c.trigger_name, c.event, c.on));
    const std::string said = fmt::format(fmt::runtime(c.said), s);
    // The trigger runs with the apply.
    expect_said_asked_and_applied(compare(server, "src", server, "tgt"), said, c.trigger_name, c.deletes);
    const std::string audit = db.scalar(server.session, fmt::format("select count(*) from {0}.audit", s));
    EXPECT_EQ(audit, said.empty() && (!postgres || c.child_rows.empty()) ? "2" : "0");
  }
  for (const Server* server : {&*pg, &*my}) {
    run(server->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.audit", s));
  }
}

// PostgreSQL's key actions reach the rows row-level security hides from
// the target's user too, which the compare cannot see or count: where the
// policy holds the user, the compare says so before the apply, and the
// apply's question carries it.
TEST_F(DataCompareWrites, RowsRowLevelSecurityHidesFromTheUserAreSaidToBeReachedToo) {
  auto owner = postgres();
  if (!owner) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  const std::string user = fmt::format("cv_dc_{}_hid", ::getpid());
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("limited");
  ASSERT_TRUE(draft);
  draft->config.username = user;
  const Server limited{save(*draft, std::nullopt), "", owner->database, owner->schema};
  run(owner->session, fmt::format("drop role if exists {0}; create role {0} login; grant usage on schema {1} to {0}",
                                  user, s));
  cleanup_.push_back({fmt::format("drop owned by {0}; drop role {0}", user), owner->session});
  struct Case {
    std::string name;
    const Server* target;
    std::string reference;  // ch's r; {0}: the schema
    std::string source_rows;
    std::string said;       // {0}: the schema; "" for nothing
    bool deletes;
    std::string after;      // ch's rows as the owner sees them
  };
  const std::vector<Case> cases = {
      {"a delete's cascade, the user under the policy", &limited, "references {0}.tgt (id) on delete cascade",
       "(1, 1, 'a')",
       "The apply's deletes from {0}.tgt also reach, by the foreign key ch_r ON DELETE CASCADE, rows of {0}.ch that "
       "row-level security may hide from the target's user",
       true, ""},
      {"an update's cascade, the user under the policy", &limited, "references {0}.tgt (u) on update cascade",
       "(1, 1, 'a'), (2, 3, 'b')",
       "The apply's updates of {0}.tgt also reach, by the foreign key ch_r ON UPDATE CASCADE from the rows changed in "
       "{0}.tgt, rows of {0}.ch that row-level security may hide from the target's user",
       false, "10:3,11:3"},
      {"a delete's cascade, the owner", &*owner, "references {0}.tgt (id) on delete cascade", "(1, 1, 'a')", "", true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(owner->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", s));
    run(owner->session,
        fmt::format("create table {0}.src (id int primary key, u int unique, v text); create table {0}.tgt (id int "
                    "primary key, u int unique, v text); create table {0}.ch (id int primary key, r int, w text, "
                    "constraint ch_r foreign key (r) {2}); insert into {0}.src values {3}; insert into {0}.tgt values "
                    "(1, 1, 'a'), (2, 2, 'b'); insert into {0}.ch values (10, 2, 'visible'), (11, 2, 'hidden'); alter "
                    "table {0}.ch enable row level security; create policy vis on {0}.ch to {1} using (w = "
                    "'visible'); grant select on {0}.src to {1}; grant select, insert, update, delete on {0}.tgt, "
                    "{0}.ch to {1}",
                    s, user, fmt::format(fmt::runtime(c.reference), s), c.source_rows));
    expect_said_asked_and_applied(compare(*owner, "src", *c.target, "tgt"), fmt::format(fmt::runtime(c.said), s),
                                  "row-level security", c.deletes);
    EXPECT_EQ(db.scalar(owner->session,
                        fmt::format("select coalesce(string_agg(id || ':' || r, ',' order by id), '') from {0}.ch", s)),
              c.after);
  }
  run(owner->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", s));
}

// A foreign key or a trigger made on the target after the compare reaches
// rows, or writes, that the compare never named: the apply reads the keys
// referring to the tables it writes and their triggers again in its own
// transaction, and one that changed refuses it with nothing changed.
TEST_F(DataCompareWrites, AKeyOrATriggerCreatedSinceTheCompareRefusesTheApply) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    const Server* server;
    std::string before;  // run before the compare, {0}: the schema
    std::string added;   // run after it
    std::string said;    // "" where the apply goes through
  };
  const std::string late_key =
      "create table {0}.late (id int primary key, pid int, constraint late_p foreign key (pid) references {0}.tgt (id) "
      "on delete cascade); insert into {0}.late values (7, 2)";
  const std::string child = "create table {0}.ch (id int primary key, r int, constraint ch_r foreign key (r) "
                            "references {0}.tgt (id) on delete cascade); insert into {0}.ch values (7, 2)";
  const std::string pg_wipe = "create or replace function {0}.wipe() returns trigger language plpgsql as $$ begin "
                              "delete from {0}.audit; return null; end $$";
  const std::vector<Case> cases = {
      {"postgres, a referring key", &*pg, "", late_key, "the foreign key late_p of {0}.late is new"},
      {"postgres, a trigger of the target", &*pg, pg_wipe,
       "create trigger tw after delete on {0}.tgt for each row execute function {0}.wipe()",
       "the trigger tw of {0}.tgt is new"},
      {"postgres, a trigger of a table the cascade reaches", &*pg, pg_wipe + "; " + child,
       "create trigger tw after delete on {0}.ch for each row execute function {0}.wipe()",
       "the trigger tw of {0}.ch is new"},
      {"postgres, a key referring to a table the cascade reaches", &*pg, child,
       "create table {0}.gch (id int primary key, c int references {0}.ch (id) on delete cascade); insert into "
       "{0}.gch values (70, 7)",
       "of {0}.gch is new"},
      {"postgres, a key's action changed", &*pg, child,
       "alter table {0}.ch drop constraint ch_r, add constraint ch_r foreign key (r) references {0}.tgt (id) on "
       "delete set null",
       "the foreign key ch_r of {0}.ch was changed"},
      {"postgres, a rule of the target", &*pg, "",
       "create rule rw as on delete to {0}.tgt do also delete from {0}.audit", "the rule rw of {0}.tgt is new"},
      {"postgres, a rule of a table the cascade reaches", &*pg, child,
       "create rule rw as on delete to {0}.ch do also delete from {0}.audit", "the rule rw of {0}.ch is new"},
      {"postgres, a rule replaced", &*pg, "create rule rw as on delete to {0}.tgt do also select 1",
       "create or replace rule rw as on delete to {0}.tgt do also delete from {0}.audit",
       "the rule rw of {0}.tgt was changed"},
      {"postgres, nothing", &*pg, child, "", ""},
      {"mariadb, a referring key", &*my, "", late_key, "the foreign key late_p of {0}.late is new"},
      {"mariadb, a trigger of the target", &*my, "",
       "create trigger {0}.tw after delete on {0}.tgt for each row delete from {0}.audit",
       "the trigger tw of {0}.tgt is new"},
      {"mariadb, nothing", &*my, child, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = *c.server;
    run(server.session, fmt::format("drop table if exists {0}.gch; drop table if exists {0}.late; drop table if "
                                    "exists {0}.ch; drop table if exists {0}.src; drop table if exists {0}.tgt; drop "
                                    "table if exists {0}.audit",
                                    s));
    run(server.session, fmt::format("create table {0}.src (id int primary key, v text); create table {0}.tgt (id int "
                                    "primary key, v text); create table {0}.audit (id int primary key); insert into "
                                    "{0}.audit values (1), (2); insert into {0}.src values (1, 'a'); insert into "
                                    "{0}.tgt values (1, 'a'), (2, 'b')",
                                    s));
    if (!c.before.empty()) run(server.session, fmt::format(fmt::runtime(c.before), s));
    const CommandOutcome first = compare(server, "src", server, "tgt");
    ASSERT_TRUE(first.ok) << first.json;
    if (!c.added.empty()) run(server.session, fmt::format(fmt::runtime(c.added), s));
    const auto rows = [&] {
      const std::string late = db.scalar(
          server.session, fmt::format("select count(*) from information_schema.tables where table_schema = '{0}' "
                                      "and table_name = 'late'",
                                      s)) == "1"
                                   ? db.scalar(server.session, fmt::format("select count(*) from {0}.late", s))
                                   : "-";
      return id_rows(server, "tgt", "v") + " / " +
             db.scalar(server.session, fmt::format("select count(*) from {0}.audit", s)) + " / " + late;
    };
    if (c.said.empty()) {
      const CommandOutcome applied = apply(compare_id(first));
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(id_rows(server, "tgt", "v"), "1:a");
      continue;
    }
    const std::string before = rows();
    expect_refused_unchanged(compare_id(first), rows, before, fmt::format(fmt::runtime(c.said), s));
    const CommandOutcome refused = apply(compare_id(first));
    EXPECT_NE(refused.json.find("A new compare shows them."), std::string::npos) << refused.json;
  }
  for (const Server* server : {&*pg, &*my}) {
    run(server->session, fmt::format("drop table if exists {0}.gch; drop table if exists {0}.late; drop table if "
                                     "exists {0}.ch; drop table if exists {0}.audit",
                                     s));
  }
}

// A row of the target another session writes while the apply waits on it
// stops the apply, which then changes nothing, and says so in words of the
// rows it writes, not of a cascade it has none of.
TEST_F(DataCompareWrites, ARowWrittenWhileTheApplyWaitsOnItStopsTheApplyInItsOwnWords) {
  using namespace std::chrono_literals;
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format("drop table if exists {0}.src; drop table if exists {0}.tgt; create table {0}.src (id "
                               "int primary key, v text); create table {0}.tgt (id int primary key, v text); insert "
                               "into {0}.src values (1, 'A'); insert into {0}.tgt values (1, 'a')",
                               s));
  const std::string id = compare_id(compare(*pg, "src", *pg, "tgt"));
  const std::string writer = db.open(pg->connection);
  run(writer, fmt::format("begin; update {0}.tgt set v = 'w' where id = 1", s));
  const std::string waiting = fmt::format("select count(*) from pg_stat_activity where {} = any(pg_blocking_pids(pid))",
                                          db.scalar(writer, "select pg_backend_pid()"));
  std::future<CommandOutcome> applying = std::async(std::launch::async, [&] { return apply(id); });
  const auto given_up = std::chrono::steady_clock::now() + 20s;
  bool waited = false;
  while (!waited && std::chrono::steady_clock::now() < given_up &&
         applying.wait_for(10ms) != std::future_status::ready) {
    waited = db.scalar(pg->session, waiting) != "0";
  }
  run(writer, "commit");
  const CommandOutcome applied = applying.get();
  EXPECT_TRUE(waited) << applied.json;
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find("Another session wrote rows of " + s + ".tgt that the apply writes while the apply ran"),
            std::string::npos)
      << applied.json;
  EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
  EXPECT_EQ(id_rows(*pg, "tgt", "v"), "1:w");
}

// A saved script run elsewhere is read without the window: it carries every
// warning of the compare in its head, each line a comment of the script's
// dialect (a key's line break included), and still runs in the client.
TEST_F(DataCompareWrites, ASavedScriptCarriesTheComparesWarningsInItsHead) {
  auto pg = postgres();
  auto my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    const Server* server;
    std::string client;
    std::string trigger;  // an update trigger of tgt, {0}: the schema
  };
  const std::vector<Case> cases = {
      {&*pg, psql_command() + " -v ON_ERROR_STOP=1 -f ",
       "create or replace function {0}.keep() returns trigger language plpgsql as $$ begin return new; end $$; "
       "create trigger tgt_u before update on {0}.tgt for each row execute function {0}.keep()"},
      {&*my, mariadb_command(s) + " < ", "create trigger {0}.tgt_u before update on {0}.tgt for each row set @x = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    const Server& server = *c.server;
    run(server.session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                                    "{0}.tgt",
                                    s));
    // The child's key holds line breaks (a carriage return ends a comment
    // in psql) and a comment's end: the warning quoting it stays a comment.
    run(server.session,
        fmt::format("create table {0}.src (id varchar(20) primary key, v text); create table {0}.tgt (id "
                    "varchar(20) primary key, v text); create table {0}.ch (id varchar(200) primary key, r "
                    "varchar(20), constraint ch_r foreign key (r) references {0}.tgt (id) on delete cascade); insert "
                    "into {0}.src values ('1', 'A'); insert into {0}.tgt values ('1', 'a'), ('2', 'b'); insert into "
                    "{0}.ch values ('x\r drop table {0}.tgt; --\n*/ drop table {0}.tgt;', '2')",
                    s));
    run(server.session, fmt::format(fmt::runtime(c.trigger), s));
    const CommandOutcome first = compare(server, "src", server, "tgt");
    const json::Value reply = parse(first);
    const std::string id = compare_id(first);
    const std::filesystem::path file = save_script(id);
    const std::string text = fs_testing::slurp(file.string());
    EXPECT_EQ(text, script(id)) << "the saved script is not the one shown for review";
    // The head: every line up to the first statement a comment.
    std::string head;
    std::size_t at = 0;
    while (at < text.size() && text.compare(at, 3, "-- ") == 0) {
      const std::size_t end = text.find('\n', at);
      head += text.substr(at + 3, end - at - 3) + "\n";
      at = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_GE(reply.find("diff")->find("warnings")->as_array().size(), 2u) << first.json;
    for (const json::Value& warning : reply.find("diff")->find("warnings")->as_array()) {
      std::string lines = warning.as_string();
      std::replace(lines.begin(), lines.end(), '\r', '\n');
      EXPECT_NE(head.find(lines), std::string::npos) << lines << "\n" << text;
    }
    EXPECT_EQ(text.substr(at).find("drop table"), std::string::npos) << text;
    const std::string out = client_output(c.client + "'" + file.string() + "'");
    EXPECT_EQ(id_rows(server, "tgt", "v"), "1:A") << text << out;
    EXPECT_EQ(db.scalar(server.session, fmt::format("select count(*) from {0}.ch", s)), "0") << out;
  }
  for (const Server* server : {&*pg, &*my}) run(server->session, fmt::format("drop table if exists {0}.ch", s));
}

// A disk that fills up while a script is saved: a clear error, the file that
// stood at the path whole, and no partial file left on the full disk.
// The kept compare of an SQLite table of `rows` rows, each `value` (an SQL
// expression of n, the row's number), against an empty one: its id, or the
// compare's failure.
std::expected<std::string, std::string> compare_against_empty(SqliteCommands& db, int rows, std::string_view value) {
  const std::string id = db.add_connection("SQLite", Environment::local, false);
  const std::string session = db.open(id);
  db.ok("run_sql", SqliteCommands::run_args(session, fmt::format(
      "create table src (id integer primary key, v text); create table tgt (id integer primary key, v text);"
      "with recursive s(n) as (select 1 union all select n + 1 from s where n < {}) "
      "insert into src select n, {} from s",
      rows, value)));
  const std::string table = R"({"connection_id":")" + id + R"(","database":"main","schema":null,"table":")";
  const CommandOutcome compared = db.commands.call(
      "data_compare", R"({"source":)" + table + R"(src"},"target":)" + table + R"(tgt"},"options":{},"jobId":"j"})");
  if (!compared.ok) return std::unexpected(compared.json);
  return json::parse(compared.json)->find("compare_id")->as_string();
}

// Writing the script is a job while it runs: the close question names it,
// and stopping it midway (as the program's end does) leaves no part of the
// script and an older file at the path as it was.
TEST(DataCompareSaveStopped, LeavesNoPartialFileAndTheOlderFileAsItWas) {
  SqliteCommands db;
  const auto compared = compare_against_empty(db, 30000, "'a value to make the script long: ' || n");
  ASSERT_TRUE(compared) << compared.error();
  const std::string compare_id = *compared;
  TransferRegistry& transfers = db.commands.fixture.state->transfers();

  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "over an older file" : "to a new file");
    const std::filesystem::path folder = db.commands.fixture.folder.path() / (older ? "older" : "new");
    std::filesystem::create_directory(folder);
    const std::string file = (folder / "sync.sql").string();
    if (older) fs_testing::put(file, "older script\n");
    // Stops every job, as closing does, once the hidden partial file holds
    // part of the script.
    std::atomic<bool> done{false};
    std::vector<std::string> named;
    std::size_t stopped = 0;
    std::thread closer([&] {
      while (!done.load()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
          if (e.path().filename().string().ends_with(".partial") && e.file_size(ec) > 0) {
            named = transfers.running();
            stopped = transfers.cancel_all();
            return;
          }
        }
        std::this_thread::yield();
      }
    });
    const CommandOutcome saved = db.commands.call(
        "data_compare_save", R"({"compareId":")" + compare_id + R"(","kinds":[true,true,true],"path":)" +
                                 SqliteCommands::quoted(file) + R"(,"replace":true})");
    done = true;
    closer.join();
    EXPECT_EQ(named, std::vector<std::string>{"A save of the sync script to sync.sql"});
    EXPECT_EQ(stopped, 1u);
    EXPECT_FALSE(saved.ok);
    EXPECT_NE(saved.json.find("\"kind\":\"cancelled\""), std::string::npos) << saved.json.substr(0, 300);
    EXPECT_TRUE(transfers.running().empty());
    // A page loaded while it ran learns how it ended.
    std::optional<json::Value> ended;
    for (const auto& [name, payload] : db.commands.fixture.events.events()) {
      if (name == "transfer-ended") ended = json::parse(payload).value_or(json::Value());
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->find("job_id")->as_string().starts_with("script-"));
    EXPECT_FALSE(ended->find("ok")->as_bool());
    EXPECT_EQ(json::to_json(*ended->find("reply")), json::to_json(json::parse(saved.json).value_or(json::Value())));
    EXPECT_EQ(fs_testing::names_in(folder.string()), older ? std::vector<std::string>{"sync.sql"} : std::vector<std::string>{});
    if (older) {
      EXPECT_TRUE(fs_testing::slurp(file) == "older script\n") << "the older file changed";
    }
  }
  // Not stopped, it writes the whole script.
  const std::string whole = (db.commands.fixture.folder.path() / "whole.sql").string();
  const CommandOutcome saved = db.commands.call(
      "data_compare_save", R"({"compareId":")" + compare_id + R"(","kinds":[true,true,true],"path":)" +
                               SqliteCommands::quoted(whole) + R"(})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_TRUE(fs_testing::slurp(whole).ends_with("COMMIT;\n"));
  EXPECT_TRUE(transfers.running().empty());
}

TEST(DataCompareSaveOnAFullDisk, FailsClearlyAndKeepsTheOlderFile) {
  CV_REQUIRE_PRIVATE_TMPFS();
  fs_testing::ScratchDir scratch;
  const std::string mount_point = scratch.path("small");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  const std::string report = fs_testing::run_in_child([&]() -> std::string {
    if (std::string failed = cv::testing::mount_private_tmpfs(mount_point, "size=128k"); !failed.empty()) return failed + "\n";
    const std::string file = mount_point + "/sync.sql";
    fs_testing::put(file, "older script\n");
    SqliteCommands db;
    const auto compared = compare_against_empty(db, 8000, "'a value long enough to fill the small disk'");
    if (!compared) return "the compare failed: " + compared.error() + "\n";
    const std::string compare_id = *compared;
    CommandOutcome saved = db.commands.call(
        "data_compare_save", R"({"compareId":")" + compare_id + R"(","kinds":[true,true,true],"path":)" +
                                 SqliteCommands::quoted(file) + R"(,"replace":true})");
    std::string problems;
    if (saved.ok) problems += "the save succeeded\n";
    if (saved.json.find("No space left on device") == std::string::npos) {
      problems += "the error does not say the disk is full: " + saved.json + "\n";
    }
    if (fs_testing::slurp(file) != "older script\n") problems += "the older file changed\n";
    const auto left = fs_testing::names_in(mount_point);
    if (left != std::vector<std::string>{"sync.sql"}) {
      problems += "left on the disk:";
      for (const auto& name : left) problems += " " + name;
      problems += "\n";
    }
    return problems;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace cv::app
