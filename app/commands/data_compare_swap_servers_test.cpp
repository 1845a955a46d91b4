// Data compares whose updates swap values of a unique key that the key
// holds equal only by its own comparison (a collation of the index, the
// column's domain or type, a prefix of the column, SQLite's NOCASE and
// RTRIM), against the test services' PostgreSQL and MariaDB and an SQLite
// file: the apply and the script park the rows first, and the target ends
// as the source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/json/value.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

enum class Engine { postgres, mariadb, sqlite };

class DataCompareSwaps : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fmt::format("cv_dcs_{}", ::getpid());
    // Journals of this test only, whatever runs beside it.
    const std::filesystem::path tmp = db.commands.fixture.folder.path() / "tmp";
    std::filesystem::create_directory(tmp);
    if (const char* old = std::getenv("TMPDIR"); old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [sql, session] : cleanup_) run(session, sql);
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // A saved connection, an open session of it, and where its tables go
  // ("" for SQLite's main).
  struct Server {
    std::string connection;
    std::string session;
    std::string database;
    std::optional<std::string> schema;
    std::string place;
  };

  std::optional<Server> postgres() {
    const std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
    if (!draft) return std::nullopt;
    Server s{db.save_connection(*draft, std::nullopt), "", "postgres", scratch_, scratch_ + "."};
    s.session = db.open(s.connection);
    run(s.session, fmt::format("drop schema if exists {0} cascade; create schema {0}", scratch_));
    cleanup_.push_back({fmt::format("drop schema if exists {} cascade", scratch_), s.session});
    return s;
  }

  std::optional<Server> mariadb() {
    const std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
    if (!draft) return std::nullopt;
    Server s{db.save_connection(*draft, cv::testing::env_text("CV_MARIADB_PASSWORD")), "", scratch_, std::nullopt,
             scratch_ + "."};
    s.session = db.open(s.connection);
    run(s.session, fmt::format("drop database if exists {0}; create database {0}", scratch_));
    cleanup_.push_back({fmt::format("drop database if exists {}", scratch_), s.session});
    return s;
  }

  Server sqlite() {
    Server s{db.add_connection("SQLite", Environment::local, false), "", "main", std::nullopt, ""};
    s.session = db.open(s.connection);
    return s;
  }

  // The first error of `sql` in the editor of `session`, none when it all
  // ran; `database`: the one the editor has chosen, where the SQL runs.
  std::optional<std::string> first_error(const std::string& session, const std::string& sql,
                                         const std::optional<std::string>& database = {}) {
    std::string args = SqliteCommands::run_args(session, sql, R"({"acknowledged":true,"typed_name":"Prod"})");
    if (database) args.insert(args.size() - 1, R"(,"database":)" + SqliteCommands::quoted(*database));
    const json::Value reply = db.ok("run_sql", args);
    for (const json::Value& outcome : reply.find("value")->find("outcomes")->as_array()) {
      if (!outcome.find("error")->is_null()) return json::to_json(outcome);
    }
    return std::nullopt;
  }

  void run(const std::string& session, const std::string& sql) {
    const std::optional<std::string> error = first_error(session, sql);
    EXPECT_FALSE(error) << sql << ": " << *error;
  }

  static std::string side(const Server& s, const std::string& table) {
    return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{},"table":"{}"}})", s.connection,
                       s.database, s.schema ? SqliteCommands::quoted(*s.schema) : "null", table);
  }

  CommandOutcome compare(const Server& server) {
    return db.commands.call("data_compare", fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"job"}})",
                                                        side(server, "src"), side(server, "tgt")));
  }

  CommandOutcome apply(const std::string& id) {
    return db.commands.call(
        "data_compare_apply",
        fmt::format(
            R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{{"acknowledged":true}}}})",
            id));
  }

  // Runs the compare's whole script on the target, as a user would in the
  // editor of the target's database.
  void run_script(const std::string& id, const Server& target) {
    const CommandOutcome script = db.commands.call(
        "data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
    ASSERT_TRUE(script.ok) << script.json.substr(0, 500);
    const std::string text = json::parse(script.json)->as_string();
    if (const std::optional<std::string> error = first_error(target.session, text, target.database)) {
      ADD_FAILURE() << text << "\n" << *error;
      // The script's transaction stays open in the editor after a failure.
      (void)first_error(target.session, "rollback");
    }
  }

  static json::Value parse(const CommandOutcome& outcome) {
    Result<json::Value> reply = json::parse(outcome.json);
    if (!reply) ADD_FAILURE() << outcome.json;
    return reply.value_or(json::Value());
  }

  // Whether a compare's reply finds every row of the two sides alike.
  static bool all_alike(const json::Value& reply) {
    const json::Value& found = *reply.find("diff")->find("counts");
    for (const char* kind : {"only_in_source", "only_in_target", "different"}) {
      if (found.find(kind)->as_int() != 0) return false;
    }
    return true;
  }

  // The rows of `table` as "1:a,2:b", in id order, by the engine's reader.
  std::string rows(Engine engine, const Server& server, const std::string& table) {
    const std::string from = server.place + table;
    switch (engine) {
      case Engine::postgres:
        return db.scalar(server.session,
                         fmt::format("select string_agg(id || ':' || v::text, ',' order by id) from {}", from));
      case Engine::mariadb:
        return db.scalar(server.session, fmt::format(
            "select group_concat(concat(id, ':', v) order by id separator ',') from {}", from));
      case Engine::sqlite:
        return db.scalar(server.session, fmt::format(
            "select group_concat(id || ':' || v, ',') from (select id, v from {} order by id)", from));
    }
    return {};
  }

  SqliteCommands db;
  std::string scratch_;
  std::vector<std::pair<std::string, std::string>> cleanup_;
  std::optional<std::string> old_tmpdir_;
};

// Rows that swap values a unique key holds as one only by its own
// comparison (not the column's bytes, nor always the column's collation)
// meet as the key's server holds them: 'Alice' takes a value the other row
// still holds as 'alice'. They are parked first, by the apply and by the
// script, and the target ends as the source.
TEST_F(DataCompareSwaps, ValuesEqualOnlyUnderTheKeysOwnComparisonAreParked) {
  std::optional<Server> pg = postgres();
  std::optional<Server> my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const Server lite = sqlite();
  const std::string s = scratch_;
  run(pg->session, fmt::format(
      "create collation {0}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
      "create domain {0}.cidom as text collate {0}.ci; create domain {0}.nndom as text not null",
      s));
  run(lite.session, "create table p (k text primary key); insert into p values ('a'), ('b'), ('c')");
  struct Case {
    std::string name;
    Engine engine;
    std::string columns;  // of both tables, after the id; {0} the place of the tables
    std::string tail;     // run after the tables are made
    std::string source_rows;
    std::string target_rows;
  };
  const std::vector<Case> cases = {
      // The index's own collation, on a column that compares by bytes.
      {"postgres a unique index that applies a collation", Engine::postgres, "v text not null",
       "create unique index tgt_ci on {0}tgt (v collate {1}.ci)", "(1, 'Alice'), (2, 'Bob')",
       "(1, 'BOB'), (2, 'alice')"},
      {"postgres an exclusion constraint by equality", Engine::postgres,
       "v text collate {1}.ci not null, exclude using btree (v with =)", "", "(1, 'Alice'), (2, 'Bob')",
       "(1, 'BOB'), (2, 'alice')"},
      // The collation comes with the column's type.
      {"postgres a domain with a collation", Engine::postgres, "v {1}.cidom not null unique", "",
       "(1, 'Alice'), (2, 'Bob')", "(1, 'BOB'), (2, 'alice')"},
      {"postgres a domain-typed column with a collation of its own", Engine::postgres,
       "v {1}.nndom collate {1}.ci unique", "", "(1, 'Alice'), (2, 'Bob')", "(1, 'BOB'), (2, 'alice')"},
      // citext (which the test services make in public) compares without
      // case by its type's equality, no collation.
      {"postgres citext", Engine::postgres, "v public.citext not null unique", "", "(1, 'Alice'), (2, 'Bob')",
       "(1, 'BOB'), (2, 'alice')"},
      // A prefix key holds values equal in their first characters.
      {"mariadb a prefix key under a case-insensitive collation", Engine::mariadb,
       "v varchar(20) character set utf8mb4 collate utf8mb4_general_ci not null, unique key k9 (v(2))", "",
       "(1, 'ABx'), (2, 'cdy')", "(1, 'cdq'), (2, 'abq')"},
      {"mariadb a prefix key under a binary collation", Engine::mariadb,
       "v varchar(20) character set utf8mb4 collate utf8mb4_bin not null, unique key k5 (v(3))", "",
       "(1, 'abcX'), (2, 'xyzY')", "(1, 'xyzQ'), (2, 'abcQ')"},
      {"mariadb myisam a prefix key", Engine::mariadb,
       "v varchar(20) character set utf8mb4 collate utf8mb4_nopad_bin not null, unique key k5 (v(3))",
       "alter table {0}tgt engine=myisam", "(1, 'abcX'), (2, 'xyzY')", "(1, 'xyzQ'), (2, 'abcQ')"},
      // SQLite's own collations, of the column or of the index.
      {"sqlite a NOCASE column", Engine::sqlite, "v text collate nocase not null unique", "",
       "(1, 'Alice'), (2, 'Bob')", "(1, 'BOB'), (2, 'alice')"},
      {"sqlite an RTRIM column", Engine::sqlite, "v text collate rtrim not null unique", "", "(1, 'a '), (2, 'b')",
       "(1, 'b'), (2, 'a')"},
      {"sqlite a unique index under NOCASE", Engine::sqlite, "v text not null",
       "create unique index tgt_n on tgt (v collate nocase)", "(1, 'Alice'), (2, 'Bob')",
       "(1, 'BOB'), (2, 'alice')"},
      {"sqlite values of the same bytes", Engine::sqlite, "v text not null unique", "", "(1, 'a'), (2, 'b')",
       "(1, 'b'), (2, 'a'), (3, 'c')"},
      {"sqlite integers round a cycle", Engine::sqlite, "v int not null unique", "", "(1, 10), (2, 20), (3, 30)",
       "(1, 20), (2, 30), (3, 10)"},
      {"sqlite integers past 32 bits", Engine::sqlite, "v int not null unique", "",
       "(1, 2147483647), (2, 4294967296)", "(1, 4294967296), (2, 2147483647)"},
      // Parked on a key of the parent no row holds: a token would refer to
      // none.
      {"sqlite a column referring to a parent's keys", Engine::sqlite, "v text not null unique references p (k)", "",
       "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a')"},
  };
  for (const Case& c : cases) {
    for (const bool through_script : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, through_script ? "through the script" : "through the apply"));
      const Server& server = c.engine == Engine::postgres ? *pg : c.engine == Engine::mariadb ? *my : lite;
      const std::string& place = server.place;
      run(server.session, fmt::format("drop table if exists {0}src; drop table if exists {0}tgt", place));
      const std::string columns = fmt::format(fmt::runtime(c.columns), place, s);
      run(server.session, fmt::format("create table {0}src (id int primary key, {1}); create table {0}tgt (id int "
                                      "primary key, {1}); insert into {0}src (id, v) values {2}; insert into {0}tgt "
                                      "(id, v) values {3}",
                                      place, columns, c.source_rows, c.target_rows));
      if (!c.tail.empty()) run(server.session, fmt::format(fmt::runtime(c.tail), place, s));
      const CommandOutcome first = compare(server);
      ASSERT_TRUE(first.ok) << first.json;
      EXPECT_EQ(parse(first).find("diff")->find("warnings")->as_array().size(), 0u) << first.json;
      const std::string id = parse(first).find("compare_id")->as_string();
      if (through_script) {
        run_script(id, server);
      } else {
        const CommandOutcome applied = apply(id);
        EXPECT_TRUE(applied.ok) << applied.json;
      }
      EXPECT_EQ(rows(c.engine, server, "tgt"), rows(c.engine, server, "src"));
      const CommandOutcome again = compare(server);
      ASSERT_TRUE(again.ok) << again.json;
      EXPECT_TRUE(all_alike(parse(again))) << again.json;
    }
  }
}

// Rows of another SQLite table that refer to the swapped values would
// lose their parent while the rows are parked: the compare says so, and
// the apply refuses before it changes anything. A key checked at the
// commit takes the parked rows.
TEST_F(DataCompareSwaps, AnSqliteSwapAForeignKeyWouldRefuseIsNamedBeforeTheApply) {
  const Server lite = sqlite();
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "checked at once");
    run(lite.session, fmt::format(
        "drop table if exists c; drop table if exists src; drop table if exists tgt; create table src (id integer "
        "primary key, v text not null unique); create table tgt (id integer primary key, v text not null unique); "
        "create table c (r text references tgt (v){}); insert into src values (1, 'a'), (2, 'b'); insert into tgt "
        "values (1, 'b'), (2, 'a'); insert into c values ('a'), ('b')",
        deferred ? " deferrable initially deferred" : ""));
    const CommandOutcome first = compare(lite);
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = json::to_json(*parse(first).find("diff")->find("warnings"));
    const std::string before = rows(Engine::sqlite, lite, "tgt");
    const CommandOutcome applied = apply(parse(first).find("compare_id")->as_string());
    if (deferred) {
      EXPECT_EQ(warnings, "[]");
      EXPECT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(rows(Engine::sqlite, lite, "tgt"), "1:a,2:b");
      continue;
    }
    EXPECT_NE(warnings.find("the foreign key c_fk_0 of \\\"c\\\" refers to that column"), std::string::npos)
        << warnings;
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(rows(Engine::sqlite, lite, "tgt"), before);
  }
}

// An apply into SQLite that its server refuses part way rolls back, and
// says so as it does on the other engines.
TEST_F(DataCompareSwaps, AnSqliteApplyTheServerRefusesSaysNothingWasChanged) {
  const Server lite = sqlite();
  run(lite.session, "create table src (id integer primary key, v text unique); create table tgt (id integer primary "
                    "key, v text unique); insert into src values (1, 'x'), (5, 'e'); insert into tgt values (1, 'a'), "
                    "(2, 'b')");
  const CommandOutcome first = compare(lite);
  ASSERT_TRUE(first.ok) << first.json;
  // Written after the compare: the update of row 1 meets it.
  run(lite.session, "insert into tgt values (3, 'x')");
  const std::string before = rows(Engine::sqlite, lite, "tgt");
  const CommandOutcome applied = apply(parse(first).find("compare_id")->as_string());
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find("UNIQUE constraint failed"), std::string::npos) << applied.json;
  EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
  EXPECT_EQ(rows(Engine::sqlite, lite, "tgt"), before);
}

}  // namespace
}  // namespace cv::app
