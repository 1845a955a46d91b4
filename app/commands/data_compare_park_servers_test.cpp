// Where rows that swap values of a unique key are parked, against the test
// services' PostgreSQL and MariaDB and an SQLite file: each parked row gets
// a value of its own that the key, the column's type, its CHECKs and their
// collation leave free, as few of them as the rows' cycles need; where too
// few are free the compare says how many it needs and finds, and the apply
// refuses before anything runs.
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

// One swap: the DDL of the two tables ({0} their place, {1} the table's
// name), the rows of each, and either nothing (parked, and the target ends
// as the source) or the words the compare and the apply's refusal say.
struct ParkCase {
  std::string name;
  Engine engine;
  std::string table;
  std::string source_rows;
  std::string target_rows;
  std::vector<std::string> refused = {};
  // Words a parked case's warnings must not hold, nor a refused one's.
  std::vector<std::string> unsaid = {};
  std::string options = "{}";
  // The kinds the apply makes, and words a parked case's compare warns of
  // all the same (of the kinds it needs together).
  std::string kinds = "[true,true,true]";
  std::vector<std::string> warned = {};
  // What the rows are judged by besides their id, as SQL of the engine.
  std::string shown = "v";
};

class DataCompareParking : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fmt::format("cv_dcp_{}", ::getpid());
    const std::filesystem::path tmp = db.commands.fixture.folder.path() / "tmp";
    std::filesystem::create_directory(tmp);
    if (const char* old = std::getenv("TMPDIR"); old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [sql, session] : cleanup_) execute(session, sql);
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  struct Place {
    std::string connection;
    std::string session;
    std::string database;
    std::optional<std::string> schema;
    std::string prefix;
  };

  // The three servers, each with an empty place for the tables; false
  // where PostgreSQL or MariaDB is not running.
  bool open_all() {
    const std::optional<ConnectionDraft> pg = testing::test_postgres_draft("PG");
    const std::optional<ConnectionDraft> my = testing::test_mariadb_draft("MariaDB");
    if (!pg || !my) return false;
    pg_ = Place{db.save_connection(*pg, std::nullopt), "", "postgres", scratch_, scratch_ + "."};
    pg_.session = db.open(pg_.connection);
    execute(pg_.session, fmt::format("drop schema if exists {0} cascade; create schema {0}", scratch_));
    cleanup_.push_back({fmt::format("drop schema if exists {} cascade", scratch_), pg_.session});
    my_ = Place{db.save_connection(*my, cv::testing::env_text("CV_MARIADB_PASSWORD")), "", scratch_, std::nullopt,
                scratch_ + "."};
    my_.session = db.open(my_.connection);
    execute(my_.session, fmt::format("drop database if exists {0}; create database {0}", scratch_));
    cleanup_.push_back({fmt::format("drop database if exists {}", scratch_), my_.session});
    lite_ = Place{db.add_connection("SQLite", Environment::local, false), "", "main", std::nullopt, ""};
    lite_.session = db.open(lite_.connection);
    return true;
  }

  const Place& place(Engine engine) const {
    return engine == Engine::postgres ? pg_ : engine == Engine::mariadb ? my_ : lite_;
  }

  void execute(const std::string& session, const std::string& sql) {
    const json::Value reply =
        db.ok("run_sql", SqliteCommands::run_args(session, sql, R"({"acknowledged":true,"typed_name":"Prod"})"));
    for (const json::Value& outcome : reply.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null()) << sql << ": " << json::to_json(outcome);
    }
  }

  static std::string side(const Place& p, const std::string& table) {
    return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{},"table":"{}"}})", p.connection,
                       p.database, p.schema ? SqliteCommands::quoted(*p.schema) : "null", table);
  }

  json::Value called(std::string_view command, const std::string& args, bool ok) {
    const CommandOutcome outcome = db.commands.call(command, args);
    EXPECT_EQ(outcome.ok, ok) << command << ": " << outcome.json;
    Result<json::Value> reply = json::parse(outcome.json);
    return reply.value_or(json::Value());
  }

  json::Value compare(const Place& p, const std::string& options) {
    return called("data_compare",
                  fmt::format(R"({{"source":{},"target":{},"options":{},"jobId":"job"}})", side(p, "src"),
                              side(p, "tgt"), options),
                  true);
  }

  // The rows of `table` as the engine prints them (`shown` of each), in id
  // order; on SQLite with each value's storage class, which sets 1 and '1'
  // apart.
  std::string rows(Engine engine, const std::string& table, const std::string& shown = "v") {
    const std::string from = place(engine).prefix + table;
    const std::string sql =
        engine == Engine::postgres
            ? fmt::format("select string_agg(id || ':' || ({1})::text, ',' order by id) from {0}", from, shown)
        : engine == Engine::mariadb
            ? fmt::format("select group_concat(id, ':', {1} order by id separator ',') from {0}", from, shown)
            : fmt::format("select group_concat(id || ':' || typeof({1}) || ':' || ({1}), ',') from "
                          "(select * from {0} order by id)",
                          from, shown);
    return db.scalar(place(engine).session, sql);
  }

  // Each case's compare, then its apply: a parked case warns of nothing and
  // ends with the target as the source and an empty next compare; a refused
  // one names its words in the compare and in the apply's refusal, and
  // leaves the target as it was.
  void judge(const std::vector<ParkCase>& cases) {
    for (const ParkCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Place& p = place(c.engine);
      execute(p.session, fmt::format("drop table if exists {0}src_ref; drop table if exists {0}tgt_ref; drop table if "
                                     "exists {0}src; drop table if exists {0}tgt",
                                     p.prefix));
      for (const char* table : {"src", "tgt"}) {
        execute(p.session, fmt::format(fmt::runtime(c.table), p.prefix, table));
      }
      execute(p.session, fmt::format("insert into {0}src values {1}; insert into {0}tgt values {2}", p.prefix,
                                     c.source_rows, c.target_rows));
      const json::Value first = compare(p, c.options);
      const std::string warnings = json::to_json(*first.find("diff")->find("warnings"));
      for (const std::string& words : c.refused) EXPECT_NE(warnings.find(words), std::string::npos) << warnings;
      for (const std::string& words : c.unsaid) EXPECT_EQ(warnings.find(words), std::string::npos) << warnings;
      for (const std::string& words : c.warned) EXPECT_NE(warnings.find(words), std::string::npos) << warnings;
      if (c.refused.empty() && c.warned.empty()) {
        EXPECT_EQ(warnings, "[]");
      }
      const std::string before = rows(c.engine, "tgt", c.shown);
      const json::Value applied = called(
          "data_compare_apply",
          fmt::format(R"({{"compareId":"{}","kinds":{},"jobId":"apply","confirmation":{{"acknowledged":)"
                      R"(true}}}})",
                      first.find("compare_id")->as_string(), c.kinds),
          c.refused.empty());
      if (!c.refused.empty()) {
        const std::string said = json::to_json(applied);
        for (const std::string& words : c.refused) EXPECT_NE(said.find(words), std::string::npos) << said;
        for (const std::string& words : c.unsaid) EXPECT_EQ(said.find(words), std::string::npos) << said;
        EXPECT_NE(said.find("Nothing was changed."), std::string::npos) << said;
        EXPECT_EQ(rows(c.engine, "tgt", c.shown), before);
        continue;
      }
      EXPECT_EQ(rows(c.engine, "tgt", c.shown), rows(c.engine, "src", c.shown));
      const json::Value again = compare(p, c.options);
      const json::Value& counts = *again.find("diff")->find("counts");
      for (const char* kind : {"only_in_source", "only_in_target", "different"}) {
        EXPECT_EQ(counts.find(kind)->as_int(), 0) << kind << ": " << json::to_json(again);
      }
    }
  }

  SqliteCommands db;
  std::string scratch_;
  Place pg_;
  Place my_;
  Place lite_;
  std::vector<std::pair<std::string, std::string>> cleanup_;
  std::optional<std::string> old_tmpdir_;
};

// The DDL `table` ({0} the place, {1} the table's name) with a table whose
// foreign key refers to the rows: they cannot be deleted and inserted again
// in place of their updates, which a refusal then says.
std::string referred(std::string table) {
  return table + "; create table {0}{1}_ref (id int, foreign key (id) references {0}{1} (id))";
}

// Rows (id, v) of `count` one-character values from `letters` rotated by
// one: the target's row i holds the source's value of row i + 1, each
// followed by `tail`.
std::pair<std::string, std::string> rotated(std::string_view letters, std::size_t count, std::string_view tail) {
  std::vector<std::string> source;
  std::vector<std::string> target;
  for (std::size_t i = 0; i < count; ++i) {
    source.push_back(fmt::format("({}, '{}{}')", i + 1, letters[i], tail));
    target.push_back(fmt::format("({}, '{}{}')", i + 1, letters[(i + 1) % count], tail));
  }
  return {fmt::format("{}", fmt::join(source, ", ")), fmt::format("{}", fmt::join(target, ", "))};
}

// Parked rows never share a value while parked: a cycle of rows needs one
// free value however long it is, a one-character key rotated through the
// whole alphabet parks on a character no row holds, and where no value is
// free at all the compare says so.
TEST_F(DataCompareParking, ParkedRowsNeverShareAValue) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view kHeld = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto [letters_source, letters_target] = rotated(kLetters, 26, "");
  const auto [prefix_source, prefix_target] = rotated(kLetters, 26, "x");
  const auto [held_source, held_target] = rotated(kHeld, 36, "");
  // Rows 2 and 3 swap 'c' and 'b'; 'd' alone is free under the CHECK.
  const std::string one_free_source = "(1, 'aqrq'), (2, 'bq'), (3, 'cprq')";
  const std::string one_free_target = "(1, 'a'), (2, 'css'), (3, 'bp')";
  const std::vector<ParkCase> cases = {
      {"postgres a CHECK leaving one prefix free", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(8) not null check (left(v, 1) in ('a', 'b', 'c', 'd'))); "
       "create unique index {1}_k on {0}{1} (left(v, 1))",
       one_free_source, one_free_target},
      {"mariadb a CHECK leaving one prefix free", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(8) character set latin1 not null check (left(v, 1) in "
       "('a', 'b', 'c', 'd')), unique key k (v(1)))",
       one_free_source, one_free_target},
      {"sqlite a CHECK leaving one prefix free", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null check (substr(v, 1, 1) in ('a', 'b', 'c', "
       "'d'))); create unique index {1}_k on {1} (substr(v, 1, 1))",
       one_free_source, one_free_target},
      {"postgres varchar(1) rotated through the alphabet", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(1) not null unique)", letters_source, letters_target},
      {"mariadb char(1) rotated through the alphabet", Engine::mariadb,
       "create table {0}{1} (id int primary key, v char(1) not null unique)", letters_source, letters_target},
      {"sqlite one character by CHECK rotated through the alphabet", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null unique check (length(v) = 1))", letters_source,
       letters_target},
      {"postgres a one-character prefix rotated through the alphabet", Engine::postgres,
       "create table {0}{1} (id int primary key, v text collate \"C\" not null); create unique index {1}_k on {0}{1} "
       "(left(v, 1))",
       prefix_source, prefix_target},
      {"mariadb a one-character prefix rotated through the alphabet", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(10) not null, unique key k (v(1)))", prefix_source,
       prefix_target},
      {"sqlite a one-character prefix rotated through the alphabet", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null); create unique index {1}_k on {1} (substr(v, "
       "1, 1))",
       prefix_source, prefix_target},
      // Letters and digits all held: other characters are free.
      {"postgres 36 characters held", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(1) collate \"C\" not null unique)", held_source,
       held_target},
      {"mariadb 36 characters held", Engine::mariadb,
       "create table {0}{1} (id int primary key, v char(1) character set utf8mb4 collate utf8mb4_bin not null "
       "unique)",
       held_source, held_target},
      {"sqlite 36 characters held", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null unique check (length(v) = 1))", held_source,
       held_target},
      // Two cycles (b c) and (e f) under a CHECK leaving only 'a' free:
      // each parks on it in turn.
      {"postgres two cycles and one free value", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(1) not null unique check (v in ('a', 'b', 'c', 'e', "
       "'f')))",
       "(1, 'b'), (2, 'c'), (3, 'e'), (4, 'f')", "(1, 'c'), (2, 'b'), (3, 'f'), (4, 'e')"},
      {"postgres two cycles and no free value", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v varchar(1) not null unique check (v in ('b', 'c', 'e', "
                "'f')))"),
       "(1, 'b'), (2, 'c'), (3, 'e'), (4, 'f')", "(1, 'c'), (2, 'b'), (3, 'f'), (4, 'e')",
       {"parking them needs 1 value", "found none"}},
  };
  judge(cases);
}

// Several cycles and fewer free values than cycles: each cycle parks once
// the one before it has moved off the value, so one free value the CHECKs
// take serves them all; only where none is free is the apply refused, and
// its words name no value the CHECKs take.
TEST_F(DataCompareParking, OneFreeValueServesEveryCycleInTurn) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string two_cycles = "(1, 2), (2, 1), (3, 4), (4, 3)";
  const std::string in_place = "(1, 1), (2, 2), (3, 3), (4, 4)";
  // Rows 1 and 2, and 3 and 4, swap odd values; w makes each row's value odd.
  const std::string odd_target = "(1, 3, 1), (2, 1, 1), (3, 7, 1), (4, 5, 1)";
  const std::string odd_source = "(1, 1, 1), (2, 3, 1), (3, 5, 1), (4, 7, 1)";
  const std::vector<ParkCase> cases = {
      {"postgres two cycles and 5 free", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 5))", in_place,
       two_cycles},
      {"mariadb two cycles and 5 free", Engine::mariadb,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 5))", in_place,
       two_cycles},
      {"sqlite two cycles and 5 free", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v int not null unique check (v between 1 and 5))", in_place,
       two_cycles},
      {"mariadb three cycles and 8 free", Engine::mariadb,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 2 and 8))",
       "(1, 2), (2, 3), (3, 4), (4, 5), (5, 6), (6, 7)", "(1, 3), (2, 2), (3, 5), (4, 4), (5, 7), (6, 6)"},
      {"postgres cycles of three rows and of two", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 6))",
       "(1, 1), (2, 2), (3, 3), (4, 4), (5, 5)", "(1, 2), (2, 3), (3, 1), (4, 5), (5, 4)"},
      // 9 is the one free value the CHECK tying v to w takes for both.
      {"postgres a CHECK tying the value to another column", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null unique, w int not null, check ((v + w) % 2 = 0), "
       "check (v between 1 and 9))",
       odd_source, odd_target},
      {"postgres two cycles and nothing free", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 4))"), in_place,
       two_cycles,
       {"refuses the values they would be parked on (5) meanwhile",
        "Nor can they be deleted and inserted again instead: the foreign key"},
       {"(5, 6)"}},
      // 5 is free, but w makes it odd for rows 2 and 4, the cycle 2 4.
      {"postgres a CHECK tying the value to another column refusing it for a cycle", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v int not null unique, w int not null, check (v between 1 "
                "and 5), check ((v + w) % 2 = 0))"),
       "(1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4)", "(1, 3, 1), (2, 4, 2), (3, 1, 3), (4, 2, 4)",
       {"refuses, with the other values of the rows that would be parked"}, {"(5, 6)", "tgt_v_check"}},
      {"mariadb two cycles and nothing free", Engine::mariadb,
       referred("create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 4))"), in_place,
       two_cycles,
       {"refuses the values they would be parked on (5) meanwhile",
        "Nor can they be deleted and inserted again instead: the foreign key"},
       {"(5, 6)"}},
  };
  judge(cases);
}

// A value the apply itself frees before the rows park is one to park on: a
// row it deletes holds it (the deletes go first), or a chain's row gives it
// up as it moves to a free value, made before the cycles. Without the
// deletes the value is not free, and the apply says so.
TEST_F(DataCompareParking, ValuesTheApplyFreesAreParkingValues) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  // Rows 1 and 2 swap 'a' and 'b'; row 3, deleted, holds 'c', the one other
  // value the CHECK takes.
  const std::string deleted_source = "(1, 'b'), (2, 'a')";
  const std::string deleted_target = "(1, 'a'), (2, 'b'), (3, 'c')";
  // Rows 1 and 2 swap 1 and 2; rows 3 and 4 move up to 5, freeing 3.
  const std::string chain_source = "(1, 2), (2, 1), (3, 4), (4, 5)";
  const std::string chain_target = "(1, 1), (2, 2), (3, 3), (4, 4)";
  const std::string needs_deletes = "which only rows the apply deletes hold until then";
  const std::vector<ParkCase> cases = {
      {"postgres a value a deleted row holds", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(1) not null unique check (v in ('a', 'b', 'c')))",
       deleted_source, deleted_target, {}, {}, "{}", "[true,true,true]", {needs_deletes}},
      {"mariadb a value a deleted row holds", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(1) not null unique, check (v in ('a', 'b', 'c')))",
       deleted_source, deleted_target, {}, {}, "{}", "[true,true,true]", {needs_deletes}},
      {"sqlite a value a deleted row holds", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null unique check (v in ('a', 'b', 'c')))",
       deleted_source, deleted_target, {}, {}, "{}", "[true,true,true]", {needs_deletes}},
      {"postgres an integer a deleted row holds", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 3))", "(1, 2), (2, 1)",
       "(1, 1), (2, 2), (3, 3)", {}, {}, "{}", "[true,true,true]", {needs_deletes}},
      {"postgres a value a deleted row holds, the deletes left out", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(1) not null unique check (v in ('a', 'b', 'c')))",
       deleted_source, deleted_target, {needs_deletes, "'c'"}, {}, "{}", "[true,true,false]"},
      {"postgres the value a chain gives up", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 5))", chain_source,
       chain_target},
      {"mariadb the value a chain gives up", Engine::mariadb,
       "create table {0}{1} (id int primary key, v int not null unique, check (v between 1 and 5))", chain_source,
       chain_target},
      {"sqlite the value a chain gives up", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v int not null unique check (v between 1 and 5))", chain_source,
       chain_target},
  };
  judge(cases);
}

// A unique key over two columns whose rows swap values of one of them
// alone parks that one: the other, bound by a CHECK or a partition, is
// left as it is, and words that refuse name the column that swaps.
TEST_F(DataCompareParking, AKeyOverTwoColumnsParksTheColumnThatSwaps) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string source = "(1, 1, 1), (2, 2, 1)";
  const std::string target = "(1, 2, 1), (2, 1, 1)";
  const std::vector<ParkCase> cases = {
      {"postgres the swapping column first", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null, grp int not null check (grp = 1), unique (v, grp))",
       source, target},
      {"postgres the swapping column second", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null, grp int not null check (grp = 1), unique (grp, v))",
       source, target},
      {"mariadb the swapping column first", Engine::mariadb,
       "create table {0}{1} (id int primary key, v int not null, grp int not null check (grp = 1), unique (v, grp))",
       source, target},
      {"sqlite the swapping column first", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v int not null, grp int not null check (grp = 1), unique (v, "
       "grp))",
       source, target},
      {"postgres a partition of the other column", Engine::postgres,
       "create table {0}{1} (id int not null, v int not null, grp int not null, primary key (id, grp), unique (v, "
       "grp)) partition by list (grp); create table {0}{1}_1 partition of {0}{1} for values in (1)",
       source, target, {}, {}, R"({"key_columns":["id"]})"},
      {"postgres no free value of the swapping column", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v int not null check (v between 1 and 2), grp int not null "
                "check (grp = 1), unique (v, grp))"),
       source, target, {"swap values of column v that other rows hold", "clear the Compare box of v."},
       {"column grp", "box of grp"}},
      {"postgres a swapping column nothing parks", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v bytea not null, grp int not null, unique (v, grp))"),
       "(1, 'a'::bytea, 1), (2, 'b'::bytea, 1)", "(1, 'b'::bytea, 1), (2, 'a'::bytea, 1)",
       {"clear the Compare box of v."}, {"box of v, grp"}},
  };
  judge(cases);
}

// A unique key on an expression of the column (its length, v % 3, a virtual
// column computed from it) holds the rows' values as the server computes
// them: a cycle of three rows parks one, on a value whose key value no row
// holds, and under a CHECK on the length on the empty text.
TEST_F(DataCompareParking, AKeyOnAnExpressionParksOneRowOfACycle) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string source = "(1, 'a'), (2, 'bb'), (3, 'ccc')";
  const std::string target = "(1, 'bb'), (2, 'ccc'), (3, 'a')";
  const std::vector<ParkCase> cases = {
      {"postgres three rows round", Engine::postgres,
       "create table {0}{1} (id int primary key, v text not null); create unique index {1}_l on {0}{1} (length(v))",
       source, target},
      {"postgres three rows round under a CHECK on the length", Engine::postgres,
       "create table {0}{1} (id int primary key, v text not null check (length(v) <= 3)); create unique index "
       "{1}_l on {0}{1} (length(v))",
       source, target},
      // v % 3 leaves one key value free (-1, of v = -1): the cycle parks
      // one row on it, where the engine computes the key's values.
      {"sqlite three rows round a key on an expression", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v integer not null check (v between -1 and 2)); create unique "
       "index {1}_m on {1} (v % 3)",
       "(1, 0), (2, 1), (3, 2)", "(1, 1), (2, 2), (3, 0)"},
      {"sqlite three rows round a key on a virtual column", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v integer not null check (v between -1 and 2), g integer as (v "
       "% 3) virtual); create unique index {1}_g on {1} (g)",
       "(1, 0), (2, 1), (3, 2)", "(1, 1), (2, 2), (3, 0)"},
      {"mariadb three rows round a key on a virtual column", Engine::mariadb,
       "create table {0}{1} (id int primary key, v int not null check (v between -1 and 2), g int as (v % 3) "
       "virtual, unique key k (g))",
       "(1, 0, default), (2, 1, default), (3, 2, default)", "(1, 1, default), (2, 2, default), (3, 0, default)"},
      {"postgres two cycles under a CHECK on the length", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(5) not null check (length(v) between 1 and 5)); create "
       "unique index {1}_l on {0}{1} (length(v))",
       "(1, 'a'), (2, 'bb'), (3, 'ccc'), (4, 'dddd')", "(1, 'bb'), (2, 'a'), (3, 'dddd'), (4, 'ccc')"},
  };
  judge(cases);
}

// A parking value passes the target's CHECKs as the server judges them:
// with the row's other columns, on SQLite too, under the column's own
// collation (where accents count, or its order is not the database's), and
// an integer swapped at both ends of its type parks between them.
TEST_F(DataCompareParking, ParkedValuesPassTheChecksAsTheServerJudgesThem) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  // Row 2 cannot take 'd', its own w's letter: another letter must do.
  const std::string tied_source = "(1, 'ax', 'c'), (2, 'bx', 'd')";
  const std::string tied_target = "(1, 'by', 'c'), (2, 'ay', 'd')";
  const std::vector<ParkCase> cases = {
      {"postgres a CHECK tying the key to another column", Engine::postgres,
       "create table {0}{1} (id int primary key, v text not null, w text not null, check (left(v, 1) <> left(w, "
       "1))); create unique index {1}_k on {0}{1} (left(v, 1))",
       tied_source, tied_target},
      {"mariadb a CHECK tying the key to another column", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(8) not null, w varchar(8) not null, check (left(v, 1) <> "
       "left(w, 1)), unique key k (v(1)))",
       tied_source, tied_target},
      {"sqlite a CHECK tying the key to another column", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null, w text not null, check (substr(v, 1, 1) <> "
       "substr(w, 1, 1))); create unique index {1}_k on {1} (substr(v, 1, 1))",
       tied_source, tied_target},
      {"sqlite a CHECK on the length beside a prefix key", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null check (length(v) = 2)); create unique index "
       "{1}_k on {1} (substr(v, 1, 1))",
       "(1, 'ab'), (2, 'cd')", "(1, 'cx'), (2, 'ay')"},
      {"postgres a CHECK on the length beside a prefix key", Engine::postgres,
       "create table {0}{1} (id int primary key, v text not null check (length(v) = 2)); create unique index {1}_k "
       "on {0}{1} (left(v, 1))",
       "(1, 'ab'), (2, 'cd')", "(1, 'cx'), (2, 'ay')"},
      // Under the column's ICU collation 'a' < 'b' < 'B'; under the
      // database's own 'B' comes before 'a', which would refuse it.
      {"postgres a CHECK under the column's own collation", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(1) collate \"und-x-icu\" not null unique check (v "
       "between 'a' and 'B'))",
       "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a')"},
      // 'e' is 'é' only where accents do not count.
      {"mariadb a CHECK under a binary collation", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(8) character set utf8mb4 collate utf8mb4_bin not null "
       "check (left(v, 1) in ('é', 'z')), unique key k (v(2)))",
       "(1, 'za'), (2, 'éa')", "(1, 'éa'), (2, 'za')"},
      {"sqlite integers swapped at both ends of the range", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v integer not null unique)",
       "(1, 9223372036854775807), (2, -9223372036854775808)", "(1, -9223372036854775808), (2, 9223372036854775807)"},
      {"postgres integers swapped at both ends of the range", Engine::postgres,
       "create table {0}{1} (id int primary key, v bigint not null unique)",
       "(1, 9223372036854775807), (2, -9223372036854775808)", "(1, -9223372036854775808), (2, 9223372036854775807)"},
      {"mariadb integers swapped at both ends of the range", Engine::mariadb,
       "create table {0}{1} (id int primary key, v bigint not null unique)",
       "(1, 9223372036854775807), (2, -9223372036854775808)", "(1, -9223372036854775808), (2, 9223372036854775807)"},
      // A FLOAT holds 0.3 as the float nearest it, which the CHECK's double
      // 0.3 is not: the rows park on 0.125, which it holds exactly.
      {"mariadb a float CHECK refusing the float nearest a number it names", Engine::mariadb,
       "create table {0}{1} (id int primary key, v float not null unique check (v in (0.3, 0.5, 0.25, 0.125))) "
       "engine=InnoDB",
       "(1, 0.5), (2, 0.25)", "(1, 0.25), (2, 0.5)"},
  };
  judge(cases);
}

// The values a CHECK or a partition names (an IN list, a range's ends)
// are parking values too, where the column's collation leaves them free: an
// upper-case letter under a binary collation, never one a collation that
// ignores case holds as a letter in use, nor one longer than the column.
// The numbers they name are tried too, however far from the values held,
// of a float too. An SQLite column of no declared type holds a text apart
// from its numbers, and parks on one.
TEST_F(DataCompareParking, ParkedValuesIncludeThoseTheChecksName) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string swapped_source = "(1, 'a'), (2, 'b')";
  const std::string swapped_target = "(1, 'b'), (2, 'a')";
  const std::vector<ParkCase> cases = {
      {"mariadb an upper-case letter of an IN list under a binary collation", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(5) character set utf8mb4 collate utf8mb4_bin not null "
       "unique, check (v in ('a', 'b', 'A')))",
       swapped_source, swapped_target},
      {"mariadb the ends of a range under a binary collation", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(5) character set utf8mb4 collate utf8mb4_bin not null "
       "unique, check (v between 'A' and 'B' or v in ('a', 'b')))",
       swapped_source, swapped_target},
      {"mariadb a listed value longer than the column", Engine::mariadb,
       "create table {0}{1} (id int primary key, v varchar(1) character set utf8mb4 collate utf8mb4_bin not null "
       "unique, check (v in ('a', 'b', 'AB', 'C')))",
       swapped_source, swapped_target},
      {"mariadb the upper-case letter under a collation that ignores case", Engine::mariadb,
       referred("create table {0}{1} (id int primary key, v varchar(5) character set utf8mb4 collate "
                "utf8mb4_general_ci not null unique, check (v in ('a', 'b', 'A')))"),
       swapped_source, swapped_target, {"parking them needs 1 value", "the compare found none"}},
      {"postgres an upper-case letter of an IN list", Engine::postgres,
       "create table {0}{1} (id int primary key, v text collate \"C\" not null unique check (v in ('a', 'b', 'A')))",
       swapped_source, swapped_target},
      {"postgres an upper-case letter of an IN list over varchar", Engine::postgres,
       "create table {0}{1} (id int primary key, v varchar(5) not null unique check (v in ('a', 'b', 'A')))",
       swapped_source, swapped_target},
      {"sqlite an upper-case letter of an IN list", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null unique check (v in ('a', 'b', 'A')))",
       swapped_source, swapped_target},
      // Refused: a foreign key bars deleting and inserting the rows again.
      {"sqlite the upper-case letter under NOCASE", Engine::sqlite,
       referred("create table {0}{1} (id integer primary key, v text collate nocase not null unique check (v in "
                "('a', 'b', 'A')))"),
       swapped_source, swapped_target, {"the compare found none"}},
      // 100 lies past every neighbour of the values held.
      {"postgres a number of an IN list far from the values held", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null unique check (v in (1, 2, 100)))", "(1, 1), (2, 2)",
       "(1, 2), (2, 1)"},
      {"mariadb a number of an IN list far from the values held", Engine::mariadb,
       "create table {0}{1} (id int primary key, v int not null unique, check (v in (1, 2, 100)))", "(1, 1), (2, 2)",
       "(1, 2), (2, 1)"},
      // 2.4 is 2 as an integer, a value held: no value is free.
      {"postgres a bound the integer type rounds onto a value held", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 2.4))"),
       "(1, 1), (2, 2)",
       "(1, 2), (2, 1)", {"swap values of column v"}},
      {"sqlite a negative bound far from the values held", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v integer not null unique check (v in (1, 2) or v = -500))",
       "(1, 1), (2, 2)", "(1, 2), (2, 1)"},
      // Floats have no neighbours to step to: the numbers named are tried,
      // judged as the column's type keeps them (0.3 as a real is more than
      // 0.3).
      {"postgres a double of an IN list", Engine::postgres,
       "create table {0}{1} (id int primary key, v double precision not null unique check (v in (1.5, 2.5, 3.5)))",
       "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)"},
      {"postgres the end of a range of doubles", Engine::postgres,
       "create table {0}{1} (id int primary key, v double precision not null unique check (v between 0.1 and 0.3))",
       "(1, 0.1), (2, 0.2)", "(1, 0.2), (2, 0.1)"},
      {"postgres a real past the end of its range", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v real not null unique check (v between 0.1 and 0.3))"),
       "(1, 0.1), (2, 0.2)", "(1, 0.2), (2, 0.1)", {"parking them needs 1 value", "the compare found none"}},
      {"mariadb a double of an IN list", Engine::mariadb,
       "create table {0}{1} (id int primary key, v double not null unique, check (v in (1.5, 2.5, 3.5)))",
       "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)"},
      {"sqlite a real of an IN list", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v real not null unique check (v in (1.5, 2.5, 3.5)))",
       "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)"},
      {"postgres a numeric of an IN list", Engine::postgres,
       "create table {0}{1} (id int primary key, v numeric(3,1) not null unique check (v in (1.5, 2.5, 3.5)))",
       "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)"},
      {"mariadb a decimal of an IN list", Engine::mariadb,
       "create table {0}{1} (id int primary key, v decimal(3,1) not null unique, check (v in (1.5, 2.5, 3.5)))",
       "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)"},
      // SQLite judges a value by the class the column stores it in: an
      // INTEGER column stores '3' as 3, a column of no type keeps 3 a number.
      {"sqlite a number of an IN list in a column of no declared type", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v not null unique check (v in (1, 2, 3)))", "(1, 1), (2, 2)",
       "(1, 2), (2, 1)"},
      {"sqlite a text of an IN list in an integer column", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v integer not null unique check (v in ('1', '2', '3')))",
       "(1, 1), (2, 2)", "(1, 2), (2, 1)"},
      {"sqlite a real of an IN list named as a text", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v real not null unique check (v in ('1.5', '2.5', '3.5')))",
       "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)"},
      {"sqlite a column of no declared type holding an integer and a text", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v not null unique)", "(1, 1), (2, '1')", "(1, '1'), (2, 1)"},
  };
  judge(cases);
}

// An exclusion constraint is a key the rows must not clash on, as the server
// judges them by the constraint's operators: a swap or a chain of ranges that
// overlap, and a cycle under an exclusion of equal values, end as the source.
TEST_F(DataCompareParking, ExclusionConstraintsAreKeysTheRowsMustNotClash) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  execute(pg_.session, "create extension if not exists btree_gist");
  const std::string ranges = "create table {0}{1} (id int primary key, r int4range, exclude using gist (r with &&))";
  const std::vector<ParkCase> cases = {
      {"postgres a swap of ranges", Engine::postgres, ranges, "(1, '[1,5)'), (2, '[5,9)')",
       "(1, '[5,9)'), (2, '[1,5)')"},
      {"postgres a chain of ranges", Engine::postgres, ranges, "(1, '[1,5)'), (2, '[20,30)')",
       "(1, '[10,15)'), (2, '[1,5)')"},
      {"postgres a cycle of three under equality", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null, exclude using gist (v with =))",
       "(1, 1), (2, 2), (3, 3)", "(1, 2), (2, 3), (3, 1)"},
      // A nullable column under an exclusion of one equal column.
      {"postgres a swap under equality of one nullable column", Engine::postgres,
       "create table {0}{1} (id int primary key, v int, exclude using gist (v with =))",
       "(1, 10), (2, 20)", "(1, 20), (2, 10)"},
      {"postgres a cycle of three under equality of one nullable column", Engine::postgres,
       "create table {0}{1} (id int primary key, v int, exclude using gist (v with =))",
       "(1, 10), (2, 20), (3, 30)", "(1, 20), (2, 30), (3, 10)"},
      {"postgres a swap of texts under equality", Engine::postgres,
       "create table {0}{1} (id int primary key, v text, exclude using gist (v with =))",
       "(1, 'p'), (2, 'q')", "(1, 'q'), (2, 'p')"},
      {"postgres a deferrable exclusion", Engine::postgres,
       "create table {0}{1} (id int primary key, r int4range not null, exclude using gist (r with "
       "&&) deferrable)",
       "(1, '[1,5)'), (2, '[5,9)')", "(1, '[5,9)'), (2, '[1,5)')"},
      // Rows a foreign key refers to cannot be inserted again: the compare
      // says why before the apply, which changes nothing.
      {"postgres a swap of ranges a foreign key refers to",
       Engine::postgres,
       referred(ranges),
       "(1, '[1,5)'), (2, '[5,9)')",
       "(1, '[5,9)'), (2, '[1,5)')",
       {"Rows of cv_dcp_",
        "move values of its exclusion constraint tgt_r_excl (EXCLUDE USING gist (r WITH &&))",
        "cannot be deleted and inserted again instead: the foreign key",
        "clear the Compare box of r."}},
  };
  judge(cases);
}

// A swap of values of a type with no value free (an enum, a boolean, the two
// numbers a CHECK names) deletes the rows and inserts them again in the
// apply's transaction where nothing else sees the rows go; where a foreign
// key refers to them, or the table cannot roll back, it is refused.
TEST_F(DataCompareParking, RowsWithNoFreeValueAreInsertedAgain) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string swapped = "(1, 'a'), (2, 'b')";
  const std::string back = "(1, 'b'), (2, 'a')";
  const std::vector<ParkCase> cases = {
      {"postgres an enum", Engine::postgres,
       "drop type if exists {0}e_{1}; create type {0}e_{1} as enum ('a', 'b'); create table {0}{1} (id int primary "
       "key, v {0}e_{1} not null unique)",
       swapped, back},
      {"postgres a boolean", Engine::postgres, "create table {0}{1} (id int primary key, v boolean not null unique)",
       "(1, true), (2, false)", "(1, false), (2, true)"},
      {"postgres a real of two named values", Engine::postgres,
       "create table {0}{1} (id int primary key, v real not null unique check (v in (0.5, 0.25)))",
       "(1, 0.5), (2, 0.25)", "(1, 0.25), (2, 0.5)"},
      {"mariadb an enum", Engine::mariadb,
       "create table {0}{1} (id int primary key, v enum('a', 'b') not null unique) engine=InnoDB", swapped, back},
      {"mariadb a tinyint of two values", Engine::mariadb,
       "create table {0}{1} (id int primary key, v tinyint(1) not null unique check (v in (0, 1))) engine=InnoDB",
       "(1, 1), (2, 0)", "(1, 0), (2, 1)"},
      {"mariadb a double of two named values", Engine::mariadb,
       "create table {0}{1} (id int primary key, v double not null unique check (v in (0.5, 0.25))) engine=InnoDB",
       "(1, 0.5), (2, 0.25)", "(1, 0.25), (2, 0.5)"},
      {"mariadb an enum of a table that cannot roll back", Engine::mariadb,
       "create table {0}{1} (id int primary key, v enum('a', 'b') not null unique) engine=MyISAM", swapped, back,
       {"cannot roll back"}},
      {"postgres a boolean a foreign key refers to", Engine::postgres,
       "create table {0}{1} (id int primary key, v boolean not null unique); create table {0}{1}_ref (id int "
       "references {0}{1} (id))",
       "(1, true), (2, false)", "(1, false), (2, true)", {"refers to"}},
      // A key referring to one partition, and a rule, see the rows go and
      // come as the foreign key above does.
      {"postgres a boolean of a partition a foreign key refers to", Engine::postgres,
       "create table {0}{1} (id int, v boolean not null, k int not null, primary key (id, k), unique (v, k)) "
       "partition by list (k); create table {0}{1}_p1 partition of {0}{1} for values in (1); create table "
       "{0}{1}_ref (id int, k int, foreign key (id, k) references {0}{1}_p1 (id, k) on delete cascade)",
       "(1, true, 1), (2, false, 1)", "(1, false, 1), (2, true, 1)", {"refers to"}},
      {"postgres a boolean of a partition a trigger watches", Engine::postgres,
       "create table {0}{1} (id int, v boolean not null, k int not null, primary key (id, k), unique (v, k)) "
       "partition by list (k); create table {0}{1}_p1 partition of {0}{1} for values in (1); create function "
       "{0}{1}_f() returns trigger language plpgsql as $$ begin return null; end $$; create trigger {1}_t after "
       "delete on {0}{1}_p1 for each row execute function {0}{1}_f()",
       "(1, true, 1), (2, false, 1)", "(1, false, 1), (2, true, 1)", {"its trigger"}},
      {"postgres a boolean of a table with a rule", Engine::postgres,
       "create table {0}{1} (id int primary key, v boolean not null unique); create table {0}{1}_log (n int); "
       "create rule {1}_r as on delete to {0}{1} do also insert into {0}{1}_log values (1)",
       "(1, true), (2, false)", "(1, false), (2, true)", {"its rule"}},
      // A column the compare leaves out would lose its values.
      {"mariadb an enum beside a column the compare leaves out", Engine::mariadb,
       "create table {0}{1} (id int primary key, v enum('a', 'b') not null unique, g point not null) engine=InnoDB",
       "(1, 'a', point(1, 1)), (2, 'b', point(2, 2))", "(1, 'b', point(1, 1)), (2, 'a', point(2, 2))",
       {"Nor can they be deleted and inserted again instead: its column g is not written by the sync"}},
      // Values a CHECK leaves no room between, and a key whose values the
      // compare cannot follow, go the same way.
      {"postgres two cycles and nothing free", Engine::postgres,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 4))",
       "(1, 1), (2, 2), (3, 3), (4, 4)", "(1, 2), (2, 1), (3, 4), (4, 3)"},
      {"mariadb two cycles and nothing free", Engine::mariadb,
       "create table {0}{1} (id int primary key, v int not null unique check (v between 1 and 4))",
       "(1, 1), (2, 2), (3, 3), (4, 4)", "(1, 2), (2, 1), (3, 4), (4, 3)"},
      {"postgres a key on the column's last character", Engine::postgres,
       "create table {0}{1} (id int primary key, v text not null); create unique index {1}_r on {0}{1} (right(v, 1))",
       "(1, 'xa'), (2, 'xb')", "(1, 'yb'), (2, 'ya')"},
  };
  judge(cases);
}

// A MariaDB key over a period WITHOUT OVERLAPS holds apart two rows of the
// same other values whose periods overlap: a parking value outside the
// values held may overlap them all the same, and rows that move their
// periods into each other's old ones are deleted and inserted again; where
// a foreign key refers to them the compare says so and nothing changes.
TEST_F(DataCompareParking, PeriodsWithoutOverlapsNeverMeetWhileTheyMove) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string periods =
      "create table {0}{1} (id int primary key, v int not null, s date not null, e date not null, period for p (s, "
      "e), unique key wk (v, p without overlaps)) engine=InnoDB";
  std::vector<ParkCase> cases = {
      {"a cycle of three periods", Engine::mariadb, periods,
       "(1, 5, '2021-01-01', '2021-01-10'), (2, 5, '2021-01-10', '2021-01-20'), (3, 5, '2021-01-20', '2021-01-30')",
       "(1, 5, '2021-01-10', '2021-01-20'), (2, 5, '2021-01-20', '2021-01-30'), (3, 5, '2021-01-01', '2021-01-10')"},
      {"two periods swapped", Engine::mariadb, periods,
       "(1, 5, '2021-01-01', '2021-01-10'), (2, 5, '2021-01-10', '2021-01-20')",
       "(1, 5, '2021-01-10', '2021-01-20'), (2, 5, '2021-01-01', '2021-01-10')"},
      // No value moves from one row to another, but the first row's new
      // period overlaps the second's old one.
      {"a boundary moved between two periods", Engine::mariadb, periods,
       "(1, 5, '2021-01-01', '2021-01-15'), (2, 5, '2021-01-15', '2021-01-30')",
       "(1, 5, '2021-01-01', '2021-01-10'), (2, 5, '2021-01-10', '2021-01-30')"},
      {"two periods swapped that a foreign key refers to", Engine::mariadb, referred(periods),
       "(1, 5, '2021-01-01', '2021-01-10'), (2, 5, '2021-01-10', '2021-01-20')",
       "(1, 5, '2021-01-10', '2021-01-20'), (2, 5, '2021-01-01', '2021-01-10')",
       {"move values of its unique key wk (`v`,`p` WITHOUT OVERLAPS)",
        "cannot be deleted and inserted again instead: the foreign key"}},
  };
  for (ParkCase& c : cases) c.shown = "concat_ws('/', v, s, e)";
  judge(cases);
}

// An SQLite table rolls back too: rows whose values nothing can park are
// deleted and inserted again in the apply's transaction, a column the
// table computes computed again, where no foreign key refers to them, no
// trigger watches them and they keep no rowid of their own.
TEST_F(DataCompareParking, SqliteRowsWithNoFreeValueAreInsertedAgain) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string numbers =
      "create table {0}{1} (id integer primary key, v integer not null unique check (v in (0, 1)))";
  const std::vector<ParkCase> cases = {
      {"integers a CHECK leaves no room between", Engine::sqlite, numbers, "(1, 1), (2, 0)", "(1, 0), (2, 1)"},
      {"reals beside a stored computed column", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v real not null unique check (v in (1.5, 2.5)), g integer "
       "generated always as (id * 10) stored)",
       "(1, 1.5), (2, 2.5)", "(1, 2.5), (2, 1.5)"},
      {"texts a CHECK names", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null unique check (v in ('a', 'b')))",
       "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a')"},
      {"a cycle of three", Engine::sqlite,
       "create table {0}{1} (id integer primary key, v text not null unique check (v in ('a', 'b', 'c')))",
       "(1, 'a'), (2, 'b'), (3, 'c')", "(1, 'b'), (2, 'c'), (3, 'a')"},
      {"integers a foreign key refers to", Engine::sqlite, referred(numbers), "(1, 1), (2, 0)", "(1, 0), (2, 1)",
       {"Nor can they be deleted and inserted again instead: the foreign key tgt_ref_fk_0 of tgt_ref refers to its "
        "rows"}},
      {"integers a trigger watches", Engine::sqlite,
       numbers + "; create table {0}{1}_log (n int); create trigger {1}_t after delete on {1} begin insert into "
                 "{1}_log values (old.id); end",
       "(1, 1), (2, 0)", "(1, 0), (2, 1)",
       {"Nor can they be deleted and inserted again instead: its trigger tgt_t would see them"}},
      {"integers of rows with rowids of their own", Engine::sqlite,
       "create table {0}{1} (id text primary key, v integer not null unique check (v in (0, 1)))",
       "('1', 1), ('2', 0)", "('1', 0), ('2', 1)",
       {"Nor can they be deleted and inserted again instead: its rows have rowids of their own"}},
  };
  judge(cases);
}

// A refusal names the key by its columns or its expression, the column to
// clear, and says which values it lists (a foreign key referring to the
// rows keeps them from being deleted and inserted again instead).
TEST_F(DataCompareParking, RefusalsNameTheKeyAndTheColumnToClear) {
  if (!open_all()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::vector<ParkCase> cases = {
      {"postgres a key on the column's last character", Engine::postgres,
       referred("create table {0}{1} (id int primary key, v text not null); create unique index {1}_r on {0}{1} "
                "(right(v, 1))"),
       "(1, 'xa'), (2, 'xb')", "(1, 'yb'), (2, 'ya')",
       {"(by id: ('1'), ('2')) take values of its unique key tgt_r (\\\"right\\\"(v, 1))",
        "clear the Compare box of v."},
       {"()", "box of ."}},
      {"sqlite a key on a part of a column of bytes", Engine::sqlite,
       referred("create table {0}{1} (id integer primary key, v blob not null); create unique index {1}_r on {1} "
                "(substr(v, 2, 1))"),
       "(1, x'7861'), (2, x'7862')", "(1, x'7962'), (2, x'7961')",
       {"its unique key tgt_r (substr(v, 2, 1))", "clear the Compare box of v."}, {"(expression)"}},
      // The words count the rows they list: each key of bytes has one row
      // taking a value another row holds, and each row waits on the other.
      {"sqlite one row of each of two keys of bytes", Engine::sqlite,
       referred("create table {0}{1} (id integer primary key, v blob not null unique, b blob not null unique)"),
       "(1, x'03', x'0b'), (2, x'01', x'0c')", "(1, x'01', x'0a'), (2, x'02', x'0b')",
       {"1 row of main.tgt (by id: ('2')) takes values of its unique key",
        "Nothing can park it on a value outside the key (column v is of type BLOB,",
        "so its update cannot be applied. Change this row in the target by hand"}},
      // 1 and '1' are two values of a column of bytes: a swap of them.
      {"sqlite a key of bytes holding a number and a text", Engine::sqlite,
       referred("create table {0}{1} (id integer primary key, v blob not null unique)"), "(1, 1), (2, '1')",
       "(1, '1'), (2, 1)",
       {"2 rows of main.tgt (by id: ('1'), ('2')) take values of its unique key",
        "Nothing can park them on a value outside the key (column v is of type BLOB,"}},
      {"sqlite two rows of a key of reals", Engine::sqlite,
       referred("create table {0}{1} (id integer primary key, v real not null unique)"), "(1, 1.5), (2, 2.5)",
       "(1, 2.5), (2, 1.5)",
       {"2 rows of main.tgt (by id: ('1'), ('2')) take values of its unique key",
        "Nothing can park them on a value outside the key (column v is of type REAL,",
        "so their updates cannot be applied. Change these rows in the target by hand"}},
  };
  judge(cases);
}

}  // namespace
}  // namespace cv::app
