// Data compares into targets that read the synced column otherwise than as
// its plain value: a CHECK over a column of bytes, a unique key on an
// expression of the column (or on a column computed from it), partitions
// bounding the values it may take. Against the test services' PostgreSQL
// and MariaDB and an SQLite file, each judged by the target's rows after
// the apply: the target ends as the source, or the compare refuses before
// anything is written and the target stays as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "core/json/value.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

enum class Engine { postgres, mariadb, sqlite };

constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";

class DataCompareKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fmt::format("cv_dck_{}", ::getpid());
    std::optional<ConnectionDraft> pg = testing::test_postgres_draft("PG");
    std::optional<ConnectionDraft> my = testing::test_mariadb_draft("MariaDB");
    if (pg) {
      postgres_ = Server{db.save_connection(*pg, std::nullopt), ""};
      postgres_->session = db.open(postgres_->connection);
      db.run_ok(postgres_->session, fmt::format("drop schema if exists {0} cascade; create schema {0}", scratch_),
                kAcknowledged);
    }
    if (my) {
      mariadb_ = Server{db.save_connection(*my, cv::testing::env_text("CV_MARIADB_PASSWORD")), ""};
      mariadb_->session = db.open(mariadb_->connection);
      db.run_ok(mariadb_->session, fmt::format("drop database if exists {0}; create database {0}", scratch_),
                kAcknowledged);
    }
    sqlite_ = Server{db.add_connection("SQLite", Environment::local, false), ""};
    sqlite_.session = db.open(sqlite_.connection);
  }

  void TearDown() override {
    if (postgres_) db.run_ok(postgres_->session, fmt::format("drop schema if exists {} cascade", scratch_), kAcknowledged);
    if (mariadb_) db.run_ok(mariadb_->session, fmt::format("drop database if exists {}", scratch_), kAcknowledged);
  }

  // A saved connection and an open session of it.
  struct Server {
    std::string connection;
    std::string session;
  };

  // The database the tables are in, and the prefix that places them
  // there ("" for SQLite's main; PostgreSQL's go in the scratch schema).
  std::string database(Engine engine) const {
    return engine == Engine::postgres ? "postgres" : engine == Engine::mariadb ? scratch_ : "main";
  }
  std::string place(Engine engine) const { return engine == Engine::sqlite ? "" : scratch_ + "."; }

  // One compare of table src into table tgt. `source` and `target` make
  // the tables ({0} their place, {1} the scratch schema or database);
  // `shown` reads a row's value as the engine prints it, `key_shown` its key
  // (a form the engine's equality gives alike, where the compare keeps a
  // key equal by it as written); `refusal`, where
  // set, the words the compare and the apply refuse with, else the apply
  // and apart the script end with the target as the source.
  struct Case {
    std::string name;
    Engine engine;
    std::string source;
    std::string target;
    std::string source_rows;
    std::string target_rows;
    std::string refusal;
    std::string options = "{}";
    std::string shown = "v";
    std::string key_shown = "id";
  };

  bool servers_run() const { return postgres_ && mariadb_; }

  const Server& server(Engine engine) const {
    return engine == Engine::postgres ? *postgres_ : engine == Engine::mariadb ? *mariadb_ : sqlite_;
  }

  void make(const Case& c) {
    const Server& s = server(c.engine);
    const std::string at = place(c.engine);
    db.run_ok(s.session, fmt::format("drop table if exists {0}tgt_ref; drop table if exists {0}src; drop table if exists {0}tgt", at),
              kAcknowledged);
    for (const std::string& table : {c.source, c.target}) {
      db.run_ok(s.session, fmt::format(fmt::runtime(table), at, scratch_), kAcknowledged);
    }
    db.run_ok(s.session, fmt::format("insert into {0}src (id, v) values {1}; insert into {0}tgt (id, v) values {2}",
                                     at, c.source_rows, c.target_rows),
              kAcknowledged);
  }

  // The rows of `table` as "1:a,2:b", in id order, by the engine's reader.
  std::string rows(const Case& c, const std::string& table) {
    const Server& s = server(c.engine);
    const std::string from = place(c.engine) + table;
    switch (c.engine) {
      case Engine::postgres:
        return db.scalar(
            s.session,
            fmt::format("select string_agg(({})::text || ':' || ({}), ',' order by id) from {}",
                        c.key_shown, c.shown, from));
      case Engine::mariadb:
        return db.scalar(
            s.session,
            fmt::format(
                "select group_concat(concat({}, ':', {}) order by id separator ',') from {}",
                c.key_shown, c.shown, from));
      // The rowid too, which a row deleted and inserted again changes.
      case Engine::sqlite:
        return db.scalar(s.session, fmt::format("select group_concat(id || ':' || ({}), ',') from "
                                                "(select *, rowid from {} order by id)",
                                                c.shown, from));
    }
    return {};
  }

  // The rows of src and tgt that the other lacks, as the engine's own
  // EXCEPT compares them: "0" when the two are equal.
  std::string differing(const Case& c) {
    const std::string at = place(c.engine);
    return db.scalar(
        server(c.engine).session,
        fmt::format(
            "select (select count(*) from (select id, v from {0}src except select id, v from "
            "{0}tgt) cv_a) + (select count(*) from (select id, v from {0}tgt except select id, "
            "v from {0}src) cv_b)",
            at));
  }

  std::string side(Engine engine, const std::string& table) const {
    return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{},"table":"{}"}})",
                       server(engine).connection, database(engine),
                       engine == Engine::postgres ? SqliteCommands::quoted(scratch_) : "null", table);
  }

  json::Value compare(const Case& c) {
    const CommandOutcome outcome = db.commands.call(
        "data_compare", fmt::format(R"({{"source":{},"target":{},"options":{},"jobId":"job"}})",
                                    side(c.engine, "src"), side(c.engine, "tgt"), c.options));
    EXPECT_TRUE(outcome.ok) << outcome.json;
    return json::parse(outcome.json).value_or(json::Value());
  }

  CommandOutcome apply(const std::string& id) {
    return db.commands.call(
        "data_compare_apply",
        fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{}}})", id,
                    kAcknowledged));
  }

  // The compare's whole script run in the editor of the target's
  // database, as a user would; its first failure, if any.
  std::optional<std::string> run_script(const std::string& id, Engine engine) {
    const Server& s = server(engine);
    const CommandOutcome shown = db.commands.call(
        "data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
    if (!shown.ok) return shown.json;
    const std::string text = json::parse(shown.json)->as_string();
    std::string args = SqliteCommands::run_args(s.session, text, kAcknowledged);
    args.insert(args.size() - 1, R"(,"database":)" + SqliteCommands::quoted(database(engine)));
    const json::Value reply = db.ok("run_sql", args);
    for (const json::Value& outcome : reply.find("value")->find("outcomes")->as_array()) {
      if (outcome.find("error")->is_null()) continue;
      // The script's transaction stays open in the editor after a failure.
      db.run_ok(s.session, "rollback", kAcknowledged);
      return text + "\n" + json::to_json(outcome);
    }
    return std::nullopt;
  }

  static bool all_alike(const json::Value& reply) {
    const json::Value& found = *reply.find("diff")->find("counts");
    for (const char* kind : {"only_in_source", "only_in_target", "different"}) {
      if (found.find(kind)->as_int() != 0) return false;
    }
    return true;
  }

  // Tables src and tgt keyed by `source_type` and `target_type`, and
  // tgt_ref whose one row hangs on tgt's key `child` by an ON DELETE
  // CASCADE; one compare of them, which counts (different, only in the
  // source, only in the target) `counts`, then its apply or its script. The
  // row of tgt_ref must stay.
  struct Counts {
    std::int64_t different = 0;
    std::int64_t only_in_source = 0;
    std::int64_t only_in_target = 0;
  };
  void apply_over_a_child(const Case& made, const std::string& source_type,
                          const std::string& target_type, const std::string& child, Counts expected,
                          bool through_script) {
    const Server& s = server(made.engine);
    const std::string at = place(made.engine);
    db.run_ok(s.session,
              fmt::format("drop table if exists {0}tgt_ref; drop table if exists {0}src; "
                          "drop table if exists {0}tgt; "
                          "create table {0}src (id {1} primary key, v int); "
                          "create table {0}tgt (id {2} primary key, v int); "
                          "create table {0}tgt_ref (n int primary key, k {2}, "
                          "foreign key (k) references {0}tgt (id) on delete cascade); "
                          "insert into {0}src values {3}; insert into {0}tgt values {4}; "
                          "insert into {0}tgt_ref values (1, {5})",
                          at, source_type, target_type, made.source_rows, made.target_rows, child),
              kAcknowledged);
    const json::Value first = compare(made);
    ASSERT_NE(first.find("diff"), nullptr) << json::to_json(first);
    const json::Value& counts = *first.find("diff")->find("counts");
    EXPECT_EQ(counts.find("different")->as_int(), expected.different) << json::to_json(counts);
    EXPECT_EQ(counts.find("only_in_source")->as_int(), expected.only_in_source) << json::to_json(counts);
    EXPECT_EQ(counts.find("only_in_target")->as_int(), expected.only_in_target) << json::to_json(counts);
    const std::string id = first.find("compare_id")->as_string();
    if (through_script) {
      const std::optional<std::string> failed = run_script(id, made.engine);
      EXPECT_FALSE(failed) << *failed;
    } else {
      const CommandOutcome applied = apply(id);
      EXPECT_TRUE(applied.ok) << applied.json;
    }
    EXPECT_EQ(db.scalar(s.session, fmt::format("select count(*) from {}tgt_ref", at)), "1");
  }

  // A MariaDB case of tables alike but for the type of one column, the key
  // (`of_key`) or the value: `read_as` ({} the column) reads it back alike
  // on both sides, as the server compares it.
  static Case retyped(std::string name, bool of_key, const std::string& source_type,
                      const std::string& target_type, std::string source_rows,
                      std::string target_rows, std::string refusal, const std::string& read_as) {
    const std::string table = of_key ? "create table {{0}}{} (id {} primary key, v int)"
                                     : "create table {{0}}{} (id int primary key, v {})";
    return Case{std::move(name),
                Engine::mariadb,
                fmt::format(fmt::runtime(table), "src", source_type),
                fmt::format(fmt::runtime(table), "tgt", target_type),
                std::move(source_rows),
                std::move(target_rows),
                std::move(refusal),
                "{}",
                of_key ? "v" : fmt::format(fmt::runtime(read_as), "v"),
                of_key ? fmt::format(fmt::runtime(read_as), "id") : "id"};
  }

  void expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      for (const bool through_script : {false, true}) {
        if (through_script && !c.refusal.empty()) continue;
        SCOPED_TRACE(fmt::format("{} {}", c.name, through_script ? "through the script" : "through the apply"));
        make(c);
        const json::Value first = compare(c);
        // A refused compare has failed the case already.
        if (first.find("diff") == nullptr) continue;
        const std::string warnings = json::to_json(*first.find("diff")->find("warnings"));
        const std::string id = first.find("compare_id")->as_string();
        const std::string before = rows(c, "tgt");
        if (!c.refusal.empty()) {
          EXPECT_NE(warnings.find(c.refusal), std::string::npos) << warnings;
          const CommandOutcome applied = apply(id);
          EXPECT_FALSE(applied.ok) << applied.json;
          EXPECT_NE(applied.json.find(c.refusal), std::string::npos) << applied.json;
          EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
          EXPECT_EQ(rows(c, "tgt"), before);
          continue;
        }
        EXPECT_EQ(warnings, "[]");
        if (through_script) {
          const std::optional<std::string> failed = run_script(id, c.engine);
          EXPECT_FALSE(failed) << *failed;
        } else {
          const CommandOutcome applied = apply(id);
          EXPECT_TRUE(applied.ok) << applied.json;
        }
        EXPECT_EQ(rows(c, "tgt"), rows(c, "src"));
        EXPECT_EQ(differing(c), "0");
        // A compare that fails has failed the case already.
        const json::Value again = compare(c);
        if (again.find("diff") != nullptr) {
          EXPECT_TRUE(all_alike(again));
        }
      }
    }
  }

  SqliteCommands db;
  std::string scratch_;
  std::optional<Server> postgres_;
  std::optional<Server> mariadb_;
  Server sqlite_;
};

// A CHECK over a column of bytes reads the bytes the row holds: the
// source's value under the very same CHECK is written, and one the CHECK
// refuses is named as the script writes it.
TEST_F(DataCompareKeys, ChecksOverBytesJudgeTheBytes) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string both = "create table {{0}}{} (id int primary key, v {} not null check ({}))";
  const auto same = [&](std::string name, std::string type, std::string check, std::string source,
                        std::string target) {
    return Case{std::move(name), Engine::mariadb, fmt::format(fmt::runtime(both), "src", type, check),
                fmt::format(fmt::runtime(both), "tgt", type, check), std::move(source), std::move(target), "",
                "{}", "hex(v)"};
  };
  std::vector<Case> cases = {
      same("varbinary under a length", "varbinary(8)", "length(v) <= 6", "(1, 'aaq')", "(1, 'zz')"),
      same("blob under a length", "blob", "length(v) <= 6", "(1, 'aaq')", "(1, 'zz')"),
      same("binary under a length", "binary(6)", "length(v) <= 6", "(1, 'aaq')", "(1, 'zz')"),
      same("varbinary under a LIKE", "varbinary(8)", "v like 'a%'", "(1, 'aaq')", "(1, 'ab')"),
      same("blob under a first byte", "blob", "left(v, 1) in ('0', '1')", "(1, '000'), (2, '1x')",
           "(1, '111'), (2, '0')"),
  };
  cases.push_back(Case{"varbinary the CHECK refuses", Engine::mariadb,
                       "create table {0}src (id int primary key, v varbinary(8) not null)",
                       fmt::format(fmt::runtime(both), "tgt", "varbinary(8)", "length(v) <= 6"),
                       "(1, 'abcdefg')", "(1, 'zz')",
                       "cannot take the source's value X'61626364656667' of the row ('1'): the target's CHECK",
                       "{}", "hex(v)"});
  expect(cases);
}

// A unique key on an expression of the column, or on a column computed
// from it, holds the expression's values: a swap parks its rows on values
// whose key value no row holds, the server computing it for each one, or
// is refused before anything runs where none is free.
TEST_F(DataCompareKeys, ExpressionKeysParkOnValuesWhoseKeyValueIsFree) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string pg_plain = "create table {0}src (id int primary key, v int not null)";
  const std::string my_generated =
      "create table {{0}}{} (id int primary key, v int not null, g int as (v % 2) {}, unique key k (g))";
  const std::string lite_generated =
      "create table {{0}}{0} (id integer primary key, v {1} not null, g {1} generated always as ({2}) {3}); create "
      "unique index {0}_k on {0} (g)";
  const std::vector<Case> cases = {
      {"postgres an index on v % 2", Engine::postgres, pg_plain,
       "create table {0}tgt (id int primary key, v int not null); create unique index tgt_m on {0}tgt ((v % 2))",
       "(1, 1), (2, 2)", "(1, 4), (2, 3)", ""},
      {"postgres a stored column v % 2 under a unique key", Engine::postgres, pg_plain,
       "create table {0}tgt (id int primary key, v int not null, g int generated always as (v % 2) stored unique)",
       "(1, 1), (2, 2)", "(1, 4), (2, 3)", ""},
      {"mariadb a persistent column v % 2 under a unique key", Engine::mariadb,
       fmt::format(fmt::runtime(my_generated), "src", "persistent"),
       fmt::format(fmt::runtime(my_generated), "tgt", "persistent"), "(1, 1), (2, 2)", "(1, 4), (2, 3)", ""},
      {"mariadb a virtual column v % 2 under a unique key", Engine::mariadb,
       fmt::format(fmt::runtime(my_generated), "src", "virtual"),
       fmt::format(fmt::runtime(my_generated), "tgt", "virtual"), "(1, 1), (2, 2)", "(1, 4), (2, 3)", ""},
      {"sqlite a virtual column upper(v) under a unique index", Engine::sqlite,
       fmt::format(fmt::runtime(lite_generated), "src", "text", "upper(v)", "virtual"),
       fmt::format(fmt::runtime(lite_generated), "tgt", "text", "upper(v)", "virtual"), "(1, 'a'), (2, 'b')",
       "(1, 'B'), (2, 'A')", ""},
      {"sqlite a stored column v % 2 under a unique index", Engine::sqlite,
       fmt::format(fmt::runtime(lite_generated), "src", "integer", "v % 2", "stored"),
       fmt::format(fmt::runtime(lite_generated), "tgt", "integer", "v % 2", "stored"), "(1, 1), (2, 2)",
       "(1, 4), (2, 3)", ""},
      // The parking tokens are all of one length.
      {"postgres an index on length(v), three rows round a cycle", Engine::postgres,
       "create table {0}src (id int primary key, v text not null)",
       "create table {0}tgt (id int primary key, v text not null); create unique index tgt_l on {0}tgt (length(v))",
       "(1, 'bbbbbb'), (2, 'ccccccc'), (3, 'aaaaa')", "(1, 'aaaaa'), (2, 'bbbbbb'), (3, 'ccccccc')", ""},
      // Two values of the key, both held.
      {"postgres an index on v % 2 = 0", Engine::postgres, pg_plain,
       "create table {0}tgt (id int primary key, v int not null); create unique index tgt_e on {0}tgt ((v % 2 = 0)); "
       "create table {0}tgt_ref (id int, foreign key (id) references {0}tgt (id))",
       "(1, 1), (2, 2)", "(1, 4), (2, 3)", "whose value of the unique key tgt_e"},
  };
  expect(cases);
}

// A partition key's swap parks on a value some partition takes, that
// partition's own CHECKs included (PostgreSQL), or a MariaDB partitioning
// by RANGE, LIST or RANGE COLUMNS bounds; where no such value is free the
// rows are deleted and inserted again in the apply's transaction.
TEST_F(DataCompareKeys, PartitionKeysParkOnValuesAPartitionTakes) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const std::string plain_text = "create table {0}src (id int primary key, v varchar(5) not null unique)";
  const std::string plain_int = "create table {0}src (id int primary key, v int not null unique)";
  const std::string by_id = R"({"key_columns":["id"]})";
  const std::string pg_lists =
      "create table {0}tgt (id int not null, v text not null, unique (v)) partition by list (v); create table "
      "{0}tgt_a partition of {0}tgt for values in ('a'); create table {0}tgt_b partition of {0}tgt for values in "
      "('b'); create table {0}tgt_z partition of {0}tgt for values in ({1}); alter table {0}tgt_z add check ({2})";
  const auto pg_list = [&](const std::string& values, const std::string& check) {
    return fmt::format(fmt::runtime(pg_lists), "{0}", values, check);
  };
  const std::vector<Case> cases = {
      {"postgres a list partition whose CHECK refuses its first free value", Engine::postgres, plain_text,
       pg_list("'y', 'z'", "v <> 'y'"), "(1, 'b'), (2, 'a')", "(1, 'a'), (2, 'b')", "", by_id},
      {"postgres a list partition whose CHECK refuses its only value", Engine::postgres, plain_text,
       pg_list("'z'", "v <> 'z'"), "(1, 'b'), (2, 'a')", "(1, 'a'), (2, 'b')", "", by_id},
      {"postgres a range partition all held", Engine::postgres, plain_int,
       "create table {0}tgt (id int not null, v int not null, unique (v)) partition by range (v); create table "
       "{0}tgt_1 partition of {0}tgt for values from (1) to (3)",
       "(1, 2), (2, 1)", "(1, 1), (2, 2)", "", by_id},
      {"mariadb range partitions", Engine::mariadb, plain_int,
       "create table {0}tgt (id int not null, v int not null, unique key (v)) partition by range (v) (partition p1 "
       "values less than (3))",
       "(1, 2), (2, 1)", "(1, 1), (2, 2)", "", by_id},
      {"mariadb list partitions", Engine::mariadb, plain_int,
       "create table {0}tgt (id int not null, v int not null, unique key (v)) partition by list (v) (partition p1 "
       "values in (1, 2), partition p2 values in (7))",
       "(1, 2), (2, 1)", "(1, 1), (2, 2)", "", by_id},
      {"mariadb range columns partitions", Engine::mariadb, plain_text,
       "create table {0}tgt (id int not null, v varchar(5) not null, unique key (v)) partition by range columns (v) "
       "(partition p1 values less than ('c'))",
       "(1, 'b'), (2, 'a')", "(1, 'a'), (2, 'b')", "", by_id},
      {"mariadb list partitions all held", Engine::mariadb, plain_int,
       "create table {0}tgt (id int not null, v int not null, unique key (v)) partition by list (v) (partition p1 "
       "values in (1, 2))",
       "(1, 2), (2, 1)", "(1, 1), (2, 2)", "", by_id},
  };
  expect(cases);
}

// Keys go by what the target's server holds them to be: an SQLite ANY of
// a STRICT table keeps each value's class, so an integer key is written
// as an integer; a citext key pairs and sorts as its lower-case text, an
// SQLite key under NOCASE or RTRIM as that collation's `=` holds it, a
// spelling of its own being an update of the row in place. A column no
// sync writes that differs (an identity GENERATED ALWAYS) is named by the
// compare before the apply refuses it.
TEST_F(DataCompareKeys, KeysPairAndGoAsTheTargetHoldsThem) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  // Each table made alike on both sides from `table` ({} its name).
  const auto alike = [&](std::string name, Engine engine, const std::string& table,
                         std::string source, std::string target, std::string shown) {
    return Case{std::move(name),
                engine,
                fmt::format(fmt::runtime(table), "src"),
                fmt::format(fmt::runtime(table), "tgt"),
                std::move(source),
                std::move(target),
                "",
                "{}",
                std::move(shown)};
  };
  const std::string any_key = "create table {} (id any primary key, v text) strict";
  const auto strict = [&](std::string name, std::string source, std::string target) {
    return alike(std::move(name), Engine::sqlite, any_key, std::move(source), std::move(target),
                 "typeof(id) || '/' || v");
  };
  const std::string citext =
      "create extension if not exists citext schema public; "
      "create table {{0}}{} (id public.citext primary key, v int)";
  const auto folded = [&](std::string name, Engine engine, const std::string& table,
                          std::string source, std::string target) {
    return alike(std::move(name), engine, table, std::move(source), std::move(target),
                 engine == Engine::sqlite ? "v || '/' || rowid" : "v");
  };
  const std::string identity =
      "create table {{0}}{} (id int primary key, n int generated always as identity, v text); "
      "insert into {{0}}{} (id, v) values {}";
  std::vector<Case> cases = {
      strict("strict any a delete", "(1, 'a'), ('2', 'b')", "(1, 'a'), ('2', 'c'), (5, 'z')"),
      strict("strict any an update", "(1, 'a'), ('2', 'b')", "(1, 'q'), ('2', 'c')"),
      strict("strict any an insert", "(1, 'a'), ('2', 'b'), (3, 'n')", "(1, 'a'), ('2', 'c')"),
      folded("citext alike", Engine::postgres, citext, "('a', 1), ('B', 2)", "('a', 1), ('B', 2)"),
      folded("citext spelt otherwise", Engine::postgres, citext, "('abc', 1), ('Def', 2), ('x', 4)",
             "('ABC', 1), ('def', 3), ('Y', 5)"),
      folded("sqlite nocase spelt otherwise", Engine::sqlite,
             "create table {{0}}{} (id text collate nocase primary key, v int)",
             "('abc', 1), ('Def', 2)", "('ABC', 1), ('Def', 3), ('b', 4)"),
      folded("sqlite rtrim spaced otherwise", Engine::sqlite,
             "create table {{0}}{} (id text collate rtrim primary key, v int)",
             "('a', 1), ('b  ', 2), ('c', 5)", "('a  ', 1), ('b', 3), ('c', 5)"),
      {"postgres identity always differing", Engine::postgres,
       fmt::format(fmt::runtime(identity), "src", "src", "(1, 'a'), (2, 'b')"),
       fmt::format(fmt::runtime(identity), "tgt", "tgt", "(2, 'b'), (1, 'a')"), "(3, 'c')",
       "(4, 'd')", "A sync cannot write column `n` (integer), which differs on the target."},
  };
  expect(cases);
}

// Keys of types whose values the server orders otherwise than their text
// pair as the server holds them: an enum by its labels' order, addresses,
// arrays and ranges by value, intervals by their span ('24:00:00' is
// '1 day'), floats with their infinities and NaN, a time with its zone by
// instant and zone, MariaDB TIMEs past 99 hours and below zero, MariaDB's
// addresses and UUIDs by the bytes the server orders.
TEST_F(DataCompareKeys, KeysOfOrderedTypesPairAsTheServerOrdersThem) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const auto keyed = [&](std::string name, Engine engine, const std::string& type,
                         std::string source, std::string target, std::string prelude = "") {
    const std::string table = "create table {{0}}{} (id {} primary key, v int)";
    return Case{std::move(name),
                engine,
                prelude + fmt::format(fmt::runtime(table), "src", type),
                fmt::format(fmt::runtime(table), "tgt", type),
                std::move(source),
                std::move(target),
                ""};
  };
  const std::vector<Case> cases = {
      keyed("postgres an enum", Engine::postgres, "{1}.color", "('green', 2), ('blue', 3)",
            "('red', 1), ('blue', 4)",
            "drop type if exists {1}.color cascade; create type {1}.color as enum ('red', 'green', "
            "'blue'); "),
      keyed("postgres an inet", Engine::postgres, "inet",
            "('9.0.0.1', 1), ('10.0.0.1', 2), ('192.168.1.1', 3)",
            "('10.0.0.1', 5), ('192.168.1.1', 3), ('8.8.8.8', 4)"),
      keyed("postgres an int[]", Engine::postgres, "int[]", "('{1}', 1), ('{2}', 2), ('{10}', 3)",
            "('{2}', 5), ('{10}', 3), ('{3}', 4)"),
      keyed("postgres an int4range", Engine::postgres, "int4range", "('[2,3)', 1), ('[10,11)', 2)",
            "('[10,11)', 3), ('[1,2)', 4)"),
      [&] {
        // '24:00:00' and '1 day' are one value to the server: the target
        // keeps its spelling.
        Case c = keyed("postgres an interval", Engine::postgres, "interval",
                       "('1 day', 1), ('2 days', 2), ('1 mon', 3)",
                       "('24:00:00', 1), ('1 mon', 4), ('3 days', 5)");
        c.key_shown = "justify_interval(id)";
        return c;
      }(),
      keyed("postgres a float8 with infinities and NaN", Engine::postgres, "float8",
            "('-Infinity', 1), (0, 2), ('Infinity', 3), ('NaN', 4)",
            "('NaN', 5), ('-Infinity', 1), (1.5, 6)"),
      keyed("mariadb a time", Engine::mariadb, "time",
            "('05:00:00', 1), ('99:00:00', 2), ('100:00:00', 3), ('-05:00:00', 4)",
            "('100:00:00', 5), ('-05:00:00', 4), ('-100:00:00', 6), ('99:00:00', 2)"),
      keyed("postgres a timetz of one instant in two zones", Engine::postgres, "timetz",
            "('10:00+01', 1), ('09:00+00', 2), ('23:30-05', 3)", "('10:00+01', 1), ('04:30+00', 4)"),
      keyed("mariadb an inet4", Engine::mariadb, "inet4",
            "('9.0.0.1', 1), ('10.0.0.1', 2), ('100.0.0.1', 3), ('2.0.0.0', 4)",
            "('10.0.0.1', 5), ('9.0.0.1', 1), ('255.0.0.1', 6)"),
      keyed("mariadb an inet6", Engine::mariadb, "inet6",
            "('::ffff:1.2.3.4', 1), ('2001:db8::1', 2), ('::1', 3)", "('2001:db8::1', 5), ('fe80::1', 6)"),
      keyed("mariadb a uuid", Engine::mariadb, "uuid",
            "('00000000-0000-0000-0000-000000000001', 1), ('00000000-0000-1000-8000-000000000000', 2), "
            "('ffffffff-0000-1000-8000-000000000000', 3), ('00000000-ffff-1000-8000-000000000000', 4), "
            "('00000001-0000-0000-0000-000000000000', 5)",
            "('00000000-0000-1000-8000-000000000000', 6), ('00000000-ffff-1000-8000-000000000000', 4), "
            "('00000000-0001-0000-0000-000000000000', 7)"),
  };
  expect(cases);
}

// PostgreSQL keys the server holds equal, or orders, otherwise than their
// text reads: days and times past the year 9999, which come signed, and a
// jsonb or a container of numbers spelt with another scale or a float's
// -0, and a composite of such numbers. Each pairs with the target's row,
// whose update keeps the row a child's ON DELETE CASCADE hangs on.
TEST_F(DataCompareKeys, PostgresKeysPairAsTheServerHoldsThemEqual) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const struct {
    const char* name;
    const char* type;
    const char* source;
    const char* target;
    const char* child;
    std::int64_t different;
    std::int64_t only_in_source = 0;
    std::int64_t only_in_target = 0;
  } cases[] = {
      {"a date past 9999", "date", "('10000-01-01', 1), ('9999-12-31', 1), ('0044-03-15 BC', 1)",
       "('10000-01-01', 5), ('9999-12-31', 2), ('0044-03-15 BC', 3)", "'10000-01-01'", 3},
      {"a timestamp past 9999", "timestamp", "('10000-01-01 00:00', 1), ('9999-12-31 23:00', 1)",
       "('10000-01-01 00:00', 5), ('9999-12-31 23:00', 2), ('20000-01-01 00:00', 2)",
       "'10000-01-01 00:00'", 2, 0, 1},
      {"a timestamptz to the last year", "timestamptz",
       "('10000-01-01 00:00+00', 1), ('9999-12-31 23:00+00', 1), "
       "('294276-12-31 23:59:59.999999+00', 1)",
       "('10000-01-01 00:00+00', 5), ('9999-12-31 23:00+00', 2), "
       "('294276-12-31 23:59:59.999999+00', 3)",
       "'294276-12-31 23:59:59.999999+00'", 3},
      {"a jsonb of numbers spelt otherwise", "jsonb",
       R"(('{"a":1.50}', 1), ('1.0', 1), ('"1.50"', 1), ('[10, -0.0, {"b.50": 2.500}]', 1), ('9.90', 1))",
       R"(('{"a":1.5}', 2), ('1', 2), ('"1.5"', 2), ('[10.00, 0, {"b.50": 2.5}]', 2), ('9.9', 2))",
       R"('{"a":1.5}')", 4, 1, 1},
      {"a numeric[] spelt otherwise", "numeric[]",
       "('{1.50}', 1), ('{{1.0,NULL},{NaN,2}}', 1), ('{10}', 1)",
       "('{1.5}', 2), ('{{1,NULL},{NaN,2.000}}', 2), ('{9.9}', 2)", "'{1.5}'", 2, 1, 1},
      {"a numrange spelt otherwise", "numrange", "('[1.50,2)', 1), ('[10,20.0]', 1)",
       "('[1.5,2)', 2), ('[10.0,20]', 2)", "'[1.5,2)'", 2},
      {"a float8[] with a negative zero", "float8[]", "('{-0}', 1), ('{-0.5,0}', 1)",
       "('{0}', 2), ('{-0.5,-0}', 2)", "'{0}'", 2},
      // {0} is the scratch schema's place.
      {"a composite with a number spelt otherwise", "{0}pair",
       "(row(1.50, 'x'), 1), (row(2, '1.50'), 1), (row(3.0, 'y'), 1)",
       "(row(1.5, 'x'), 2), (row(2, '1.5'), 2), (row(3, 'y'), 2)", "row(1.5, 'x')", 2, 1, 1},
  };
  const Server& pg = server(Engine::postgres);
  const std::string at = place(Engine::postgres);
  db.run_ok(pg.session, fmt::format("create type {}pair as (a numeric, b text)", at), kAcknowledged);
  for (const auto& c : cases) {
    const std::string type = fmt::format(fmt::runtime(c.type), at);
    for (const bool through_script : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name,
                               through_script ? "through the script" : "through the apply"));
      const Case made{c.name, Engine::postgres, "", "", c.source, c.target, ""};
      apply_over_a_child(made, type, type, c.child, {c.different, c.only_in_source, c.only_in_target},
                         through_script);
      EXPECT_EQ(differing(made), "0");
      EXPECT_TRUE(all_alike(compare(made)));
    }
  }
}

// MariaDB approximate numbers as keys: a FLOAT of any magnitude or digits,
// zero-filled too, and a FLOAT(M,D) or DOUBLE(M,D), whose stored double is
// not the one its digits spell, are the rows the apply and the script
// change (the server's own text of them names no row).
TEST_F(DataCompareKeys, ApproximateNumberKeysAreTheRowsTheScriptChanges) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const auto keyed = [&](std::string name, const std::string& key, std::string source, std::string target) {
    const std::string table = "create table {{0}}{} (id {} primary key, v int)";
    return Case{std::move(name),
                Engine::mariadb,
                fmt::format(fmt::runtime(table), "src", key),
                fmt::format(fmt::runtime(table), "tgt", key),
                std::move(source),
                std::move(target),
                ""};
  };
  const std::vector<Case> cases = {
      keyed("a float", "float", "(1e-38, 1), (16777217, 1), (1e20, 1), (1.1e-5, 1), (-0.000123, 1), (99999.9, 1)",
            "(1e-38, 2), (16777217, 2), (1e20, 2), (1.1e-5, 2), (-0.000123, 2), (99999.9, 2), (7e30, 2), "
            "(2.5e-20, 2), (3.4e38, 2)"),
      keyed("a zero-filled float", "float zerofill", "(1.5, 1), (42, 1), (0.001, 1)",
            "(1.5, 2), (42, 2), (0.001, 2), (7, 2)"),
      keyed("a double of three decimals", "double(10,3)", "(1.5, 1), (42.123, 1), (-0.001, 1)",
            "(1.5, 2), (42.123, 2), (-0.001, 2), (7, 2)"),
      keyed("a float of four decimals", "float(7,4)", "(1.5, 1), (-0.0001, 1)", "(1.5, 2), (-0.0001, 2), (7, 2)"),
  };
  expect(cases);
  // Two columns, a float and a double, each row's other value told apart by
  // its default.
  const std::string table = "create table {{0}}{} (id float, v double, w int default {}, primary key (id, v))";
  expect({Case{"a float and a double", Engine::mariadb, fmt::format(fmt::runtime(table), "src", 1),
               fmt::format(fmt::runtime(table), "tgt", 2), "(1e20, 0.1), (0.5, 1e300)",
               "(1e20, 0.1), (0.5, 1e300), (3, 3)", "", "{}", "w"}});
}

// A MariaDB BIT, key or value, is written as the number its bits spell,
// which the server matches: the rows the compare found are the rows the
// apply changes, whatever the width.
TEST_F(DataCompareKeys, BitKeysAndValuesAreWrittenAsTheServerMatchesThem) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const auto bits = [&](std::string name, const std::string& table, std::string source,
                        std::string target) {
    return Case{std::move(name),
                Engine::mariadb,
                fmt::format(fmt::runtime(table), "{0}", "src", 1),
                fmt::format(fmt::runtime(table), "{0}", "tgt", 2),
                std::move(source),
                std::move(target),
                "",
                "{}",
                "concat(bin(id), '/', bin(v))"};
  };
  // {0} the place, {1} the table's name, {2} its default of w.
  const std::string bit_key = "create table {{0}}{{1}} (id bit({0}) primary key, v int) engine={1}";
  const auto key = [&](int width, const std::string& engine) {
    return fmt::format(fmt::runtime(bit_key), width, engine);
  };
  const std::vector<Case> cases = {
      bits("a bit(4) key", key(4, "innodb"), "(b'0001', 1), (b'0010', 2), (b'1111', 3)",
           "(b'0001', 10), (b'1111', 3), (b'0100', 4)"),
      bits("a bit(8) key", key(8, "innodb"), "(b'00000111', 1), (b'10000000', 2)",
           "(b'00000111', 3), (b'00000001', 4)"),
      bits("a bit(8) key on MyISAM", key(8, "myisam"), "(b'00000111', 1), (b'10000000', 2)",
           "(b'00000111', 3), (b'00000001', 4)"),
      bits("a bit(64) key", key(64, "innodb"), "(18446744073709551615, 1), (1, 2)",
           "(18446744073709551615, 3), (9223372036854775808, 4)"),
      bits("a bit(1) key", key(1, "innodb"), "(b'1', 1)", "(b'0', 1), (b'1', 2)"),
      // The defaults differ, so each pair of rows is an update keyed by both.
      bits("a composite key of an int and a bit(12)",
           "create table {0}{1} (id int, v bit(12), w int default {2}, primary key (id, v)) "
           "engine=innodb",
           "(1, b'000000000101'), (2, b'100000000000')",
           "(1, b'000000000101'), (2, b'100000000000')"),
      bits("a bit(5) value",
           "create table {0}{1} (id int primary key, v bit(5), w int default {2}) engine=innodb",
           "(1, b'00101'), (2, b'11111')", "(1, b'00011'), (2, b'11111'), (3, b'10000')"),
  };
  expect(cases);
}

// An SQLite text whose bytes are not UTF-8 is refused by the compare
// rather than read as U+FFFD, which would call other bytes equal and write
// them so, in words naming its column; the target stays as it was.
TEST_F(DataCompareKeys, TextsThatAreNotUtf8AreRefusedNotRewritten) {
  const std::string table = "create table {0}{1} (id integer primary key, v text)";
  const struct {
    const char* name;
    const char* source;
    const char* target;
  } cases[] = {
      {"a lone FF against EF BF BD", "(1, cast(x'ff' as text))", "(1, cast(x'efbfbd' as text))"},
      {"a broken sequence in the source", "(1, cast(x'c328' as text)), (2, 'a')", "(2, 'b')"},
      {"a lone continuation byte in the target", "(1, 'a')", "(1, cast(x'80' as text))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Case made{c.name,
                    Engine::sqlite,
                    fmt::format(fmt::runtime(table), "", "src"),
                    fmt::format(fmt::runtime(table), "", "tgt"),
                    c.source,
                    c.target,
                    "",
                    "{}",
                    "hex(v)"};
    make(made);
    const std::string before = rows(made, "tgt");
    const CommandOutcome outcome = db.commands.call(
        "data_compare", fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"job"}})",
                                    side(Engine::sqlite, "src"), side(Engine::sqlite, "tgt")));
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(R"(A text of the column \"v\" is not valid UTF-8)"), std::string::npos)
        << outcome.json;
    EXPECT_EQ(rows(made, "tgt"), before);
  }
}

// A key of a text type against a typed key of the target pairs as the
// target's server reads the text into its type (a UUID's case, an
// address's form, a number's scale, a date-time's padding), and a
// PostgreSQL char(n) against a varchar or text as its cast, without its
// padding: the row is updated in place, so a child's ON DELETE CASCADE
// keeps its row, and the target then holds the keys the cast gives.
TEST_F(DataCompareKeys, TextKeysPairWithTypedKeysAsTheTargetReadsThem) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const struct {
    const char* name;
    Engine engine;
    const char* source_type;
    const char* target_type;
    const char* source;
    const char* target;
    const char* child;
    // The target's keys after the apply, as text in their text's order.
    const char* kept;
    std::int64_t different;
    std::int64_t only_in_source;
    std::int64_t only_in_target;
  } cases[] = {
      {"mariadb a char(36) into a uuid", Engine::mariadb, "char(36)", "uuid",
       "('6CCD780C-BABA-1026-9564-5B8C656024DB', 1), ('00000000-0000-0000-0000-000000000001', 1)",
       "('6ccd780c-baba-1026-9564-5b8c656024db', 2), ('00000000-0000-0000-0000-000000000009', 2)",
       "'6ccd780c-baba-1026-9564-5b8c656024db'",
       "00000000-0000-0000-0000-000000000001,6ccd780c-baba-1026-9564-5b8c656024db", 1, 1, 1},
      {"mariadb a varchar into an inet6", Engine::mariadb, "varchar(45)", "inet6",
       "('0:0:0:0:0:0:0:1', 1), ('::FFFF:1.2.3.4', 1), ('2001:db8::5', 1)",
       "('::1', 2), ('::ffff:1.2.3.4', 2), ('fe80::1', 2)", "'::1'",
       "2001:db8::5,::1,::ffff:1.2.3.4", 2, 1, 1},
      {"mariadb a varchar into a decimal", Engine::mariadb, "varchar(10)", "decimal(10,2)",
       "('2.00', 1), ('1.5', 1), ('10', 1)", "(2, 2), (1.50, 2), (9, 2)", "2", "1.50,10.00,2.00", 2,
       1, 1},
      {"mariadb a varchar into a datetime", Engine::mariadb, "varchar(30)", "datetime",
       "('2020-1-2 3:4:5', 1), ('2021-01-01 00:00:00', 1)",
       "('2020-01-02 03:04:05', 2), ('2019-05-05 00:00:00', 2)", "'2020-01-02 03:04:05'",
       "2020-01-02 03:04:05,2021-01-01 00:00:00", 1, 1, 1},
      {"postgres a text into a uuid", Engine::postgres, "text", "uuid",
       "('6CCD780C-BABA-1026-9564-5B8C656024DB', 1), ('00000000-0000-0000-0000-000000000001', 1)",
       "('6ccd780c-baba-1026-9564-5b8c656024db', 2), ('00000000-0000-0000-0000-000000000009', 2)",
       "'6ccd780c-baba-1026-9564-5b8c656024db'",
       "00000000-0000-0000-0000-000000000001,6ccd780c-baba-1026-9564-5b8c656024db", 1, 1, 1},
      {"postgres a text into an inet", Engine::postgres, "text", "inet",
       "('10.0.0.1/32', 1), ('10.0.0.2', 1)", "('10.0.0.1', 2), ('10.0.0.9', 2)", "'10.0.0.1'",
       "10.0.0.1/32,10.0.0.2/32", 1, 1, 1},
      {"postgres a text into a numeric", Engine::postgres, "text", "numeric",
       "('1.50', 1), ('10', 1), ('-0.0', 1)", "(1.5, 2), (9, 2), (0, 2)", "1.5", "0,1.5,10", 2, 1,
       1},
      {"postgres a char(5) into a varchar(5)", Engine::postgres, "char(5)", "varchar(5)",
       "('a', 1), ('b ', 1), ('c', 1)", "('a', 2), ('b', 2), ('d', 2)", "'b'", "a,b,c", 2, 1, 1},
  };
  for (const auto& c : cases) {
    const Server& s = server(c.engine);
    const std::string at = place(c.engine);
    for (const bool through_script : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name,
                               through_script ? "through the script" : "through the apply"));
      const Case made{c.name, c.engine, "", "", c.source, c.target, ""};
      apply_over_a_child(made, c.source_type, c.target_type, c.child,
                         {c.different, c.only_in_source, c.only_in_target}, through_script);
      EXPECT_EQ(
          db.scalar(
              s.session,
              c.engine == Engine::postgres
                  ? fmt::format("select string_agg(id::text, ',' order by id::text) from {}tgt", at)
                  : fmt::format("select group_concat(cast(id as char) order by cast(id as char) "
                                "separator ',') from {}tgt",
                                at)),
          c.kept);
      const json::Value again = compare(made);
      if (again.find("diff") != nullptr) {
        EXPECT_TRUE(all_alike(again));
      }
    }
  }
}

// MariaDB FLOAT(M,D) and DOUBLE(M,D) round what they take to D digits
// after the point, a FLOAT(M,D) to a single-precision float too: a value
// they would round is named before anything is written, key or not; one
// they keep is written and stays.
TEST_F(DataCompareKeys, FixedFloatsNameTheValuesTheyRound) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  // Values and keys read back as doubles, without the zeros a type of D
  // digits pads them with.
  const auto valued = [](std::string name, const std::string& source, const std::string& target,
                         std::string source_rows, std::string target_rows, std::string refusal) {
    return retyped(std::move(name), false, source, target, std::move(source_rows),
                   std::move(target_rows), std::move(refusal), "cast({} as double)");
  };
  const auto keyed = [](std::string name, const std::string& source, const std::string& target,
                        std::string source_rows, std::string target_rows, std::string refusal) {
    return retyped(std::move(name), true, source, target, std::move(source_rows),
                   std::move(target_rows), std::move(refusal), "cast({} as double)");
  };
  const std::string rounds =
      "the type keeps {} digits after the point, so writing it rounds the value and the row "
      "stays different";
  const std::vector<Case> cases = {
      valued(
          "a double into a double(10,4)", "double", "double(10,4)", "(1, 0.12345), (2, 1)",
          "(1, 0), (2, 2)",
          "the source's value 0.12345 of the row ('1'): " + fmt::format(fmt::runtime(rounds), 4)),
      valued("a float into a float(7,3)", "float", "float(7,3)", "(1, 1.2345), (2, 1)",
             "(1, 0), (2, 2)",
             "the source's value 1.2345 of the row ('1'): " + fmt::format(fmt::runtime(rounds), 3)),
      valued("a double into a float(10,2) past its digits", "double", "float(10,2)",
             "(1, 12345678.91)", "(1, 0)",
             "the type keeps about 7 significant digits and would hold 12345679.00 in its place"),
      keyed("a double key into a double(10,4)", "double", "double(10,4)", "(0.12345, 1)",
            "(0.1234, 1)",
            "the source's value 0.12345 of the row ('0.12345'): " +
                fmt::format(fmt::runtime(rounds), 4)),
      valued("a double into a double(10,4) it keeps", "double", "double(10,4)",
             "(1, 0.1234), (2, -12345.5)", "(1, 0), (3, 2)", ""),
      valued("a float into a float(7,3) it keeps", "float", "float(7,3)", "(1, 1.234), (2, -0.5)",
             "(1, 0), (3, 2)", ""),
      keyed("a double key into a double(10,4) it keeps", "double", "double(10,4)",
            "(0.1234, 1), (2.5, 1)", "(0.1234, 2), (7, 2)", ""),
  };
  expect(cases);
}

// A MariaDB TIME reaches below zero and past a day; between TIMEs of other
// fractions of a second such a value is the same where only the zeros of
// its fraction differ, key or not, so the apply writes it once and the
// next compare finds nothing.
TEST_F(DataCompareKeys, TimesPastADayMeetAcrossPrecisions) {
  if (!servers_run()) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const auto valued = [](std::string name, const std::string& source, const std::string& target,
                         std::string source_rows, std::string target_rows) {
    return retyped(std::move(name), false, source, target, std::move(source_rows),
                   std::move(target_rows), "", "cast({} as time(6))");
  };
  const Case keyed =
      retyped("a time key into a time(3)", true, "time", "time(3)",
              "('-01:00:00', 1), ('838:59:59', 1), ('100:00:00', 1), ('12:00:00', 1)",
              "('-01:00:00', 2), ('838:59:59', 2), ('00:00:00', 2)", "", "cast({} as time(6))");
  const std::vector<Case> cases = {
      valued("a time into a time(3)", "time", "time(3)",
             "(1, '-01:00:00'), (2, '12:00:00'), (3, '838:59:59'), (4, '100:00:00')",
             "(1, '00:00'), (2, '00:00'), (3, '838:59:59')"),
      valued("a time(6) into a time(3)", "time(6)", "time(3)",
             "(1, '-01:00:00.5'), (2, '25:00:00')", "(1, '00:00')"),
      valued("a time(3) into a time(6)", "time(3)", "time(6)",
             "(1, '-01:00:00'), (2, '100:00:00'), (3, '-00:00:01')", "(1, '00:00')"),
      valued("a time(6) into a time", "time(6)", "time", "(1, '-01:00:00'), (2, '-838:59:59')",
             "(2, '00:00')"),
      keyed,
  };
  expect(cases);
}

}  // namespace
}  // namespace cv::app
