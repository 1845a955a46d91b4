// Data compares whose updates swap values of a unique key that the key
// holds equal only by its own comparison (a collation of the index, the
// column's domain or type, a prefix of the column, SQLite's NOCASE and
// RTRIM), against the test services' PostgreSQL and MariaDB and an SQLite
// file: the apply and the script park the rows first, and the target ends
// as the source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

  CommandOutcome compare(const Server& server, const std::string& options = "{}") {
    return db.commands.call("data_compare", fmt::format(R"({{"source":{},"target":{},"options":{},"jobId":"job"}})",
                                                        side(server, "src"), side(server, "tgt"), options));
  }

  std::string script(const std::string& id) {
    const CommandOutcome shown = db.commands.call(
        "data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
    EXPECT_TRUE(shown.ok) << shown.json.substr(0, 500);
    return shown.ok ? json::parse(shown.json)->as_string() : std::string();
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
    const std::string text = script(id);
    ASSERT_FALSE(text.empty());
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

  // A swap of a unique key's values: both tables get `columns` after the
  // id ({0} the place of the tables, {1} the scratch schema), the target
  // `tail` after they are made.
  struct SwapCase {
    std::string name;
    Engine engine;
    std::string columns;
    std::string tail;
    std::string source_rows;
    std::string target_rows;
    // Where set, the UPDATEs the script holds: one for each changed row and
    // one for each row that parks.
    std::optional<std::size_t> updates = std::nullopt;
  };

  // Each case's compare warns of nothing; the apply, and apart the script,
  // park the rows and end with the target as the source.
  void expect_parked(const std::vector<SwapCase>& cases, const Server* pg, const Server* my, const Server& lite) {
    const std::string s = scratch_;
    for (const SwapCase& c : cases) {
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
        if (c.updates) {
          const std::string text = script(id);
          std::size_t updates = 0;
          for (std::size_t at = text.find("UPDATE "); at != std::string::npos; at = text.find("UPDATE ", at + 1)) {
            ++updates;
          }
          EXPECT_EQ(updates, *c.updates) << text;
        }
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
  const std::vector<SwapCase> cases = {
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
  expect_parked(cases, &*pg, &*my, lite);
}

// Rows that shift along a chain (each takes the value the next gives up,
// the last a free one) are updated from the free end and none parks, also
// where a CHECK bounds the column to the values held and the one freed;
// only the rows of a true cycle park.
TEST_F(DataCompareSwaps, AShiftAlongAChainIsMadeFromItsFreeEndWithoutParking) {
  std::optional<Server> pg = postgres();
  std::optional<Server> my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const Server lite = sqlite();
  const std::string shifted = "(1, 2), (2, 3), (3, 4), (4, 5)";
  const std::string held = "(1, 1), (2, 2), (3, 3), (4, 4)";
  const std::vector<SwapCase> cases = {
      {"postgres a range CHECK", Engine::postgres, "v int not null unique check (v between 1 and 5)", "", shifted,
       held, 4},
      {"mariadb a range CHECK", Engine::mariadb, "v int not null unique check (v between 1 and 5)", "", shifted, held,
       4},
      {"sqlite a range CHECK", Engine::sqlite, "v int not null unique check (v between 1 and 5)", "", shifted, held,
       4},
      {"postgres two rows under a range CHECK", Engine::postgres, "v int not null unique check (v between 1 and 3)",
       "", "(1, 2), (2, 3)", "(1, 1), (2, 2)", 2},
      {"mariadb letters a CHECK lists", Engine::mariadb,
       "v varchar(5) character set utf8mb4 collate utf8mb4_bin not null unique, check (v in ('a', 'b', 'c'))", "",
       "(1, 'b'), (2, 'c')", "(1, 'a'), (2, 'b')", 2},
      {"postgres the type's top", Engine::postgres, "v smallint not null unique", "", "(1, 32766), (2, 32767)",
       "(1, 32765), (2, 32766)", 2},
      {"sqlite texts", Engine::sqlite, "v text not null unique", "", "(1, 'b'), (2, 'c')", "(1, 'a'), (2, 'b')", 2},
      // Rows 1 and 2 swap and park once; rows 3 and 4 shift onto 5.
      {"postgres a cycle beside a chain", Engine::postgres, "v int not null unique check (v between 1 and 6)", "",
       "(1, 2), (2, 1), (3, 4), (4, 5)", held, 5},
  };
  expect_parked(cases, &*pg, &*my, lite);
}

// Rows of `count` that take each other's leading `width` characters round
// a rotation: row i holds the next row's prefix in the target.
std::pair<std::string, std::string> prefix_rotation(std::size_t count, std::size_t width) {
  std::vector<std::string> source;
  std::vector<std::string> target;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string own(width, static_cast<char>('a' + i));
    const std::string next(width, static_cast<char>('a' + (i + 1) % count));
    source.push_back(fmt::format("({}, '{}X')", i + 1, own));
    target.push_back(fmt::format("({}, '{}Q')", i + 1, next));
  }
  return {fmt::format("{}", fmt::join(source, ", ")), fmt::format("{}", fmt::join(target, ", "))};
}

// A key on a short prefix of a column holds values alike there as one: the
// parked rows take values that differ within the prefix, also ten and more
// of them, and of a column of bytes.
TEST_F(DataCompareSwaps, PrefixKeysParkOnValuesThatDifferWithinThePrefix) {
  std::optional<Server> pg = postgres();
  std::optional<Server> my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const Server lite = sqlite();
  const auto [four_source, four_target] = prefix_rotation(4, 1);
  const auto [twelve_source, twelve_target] = prefix_rotation(12, 2);
  const std::vector<SwapCase> cases = {
      {"mariadb a two-character prefix, twelve rows", Engine::mariadb,
       "v varchar(20) character set utf8mb4 collate utf8mb4_general_ci not null, unique key k8 (v(2))", "",
       twelve_source, twelve_target},
      {"mariadb a one-character prefix", Engine::mariadb,
       "v varchar(20) character set utf8mb4 collate utf8mb4_general_ci not null, unique key k6 (v(1))", "",
       four_source, four_target},
      {"postgres an index on left(v, 1)", Engine::postgres, "v text not null",
       "create unique index tgt_u on {0}tgt (left(v, 1))", four_source, four_target},
      {"postgres an index on left(v, 1) of a varchar", Engine::postgres, "v varchar(20) not null",
       "create unique index tgt_u on {0}tgt (left(v, 1))", four_source, four_target},
      {"postgres an index on left(v, 2), twelve rows", Engine::postgres, "v text not null",
       "create unique index tgt_u on {0}tgt (left(v, 2))", twelve_source, twelve_target},
      {"sqlite an index on substr(v, 1, 1)", Engine::sqlite, "v text not null",
       "create unique index tgt_u on tgt (substr(v, 1, 1))", four_source, four_target},
      {"mariadb a prefix of varbinary", Engine::mariadb, "v varbinary(10) not null, unique key k6 (v(2))", "",
       "(1, 'abX'), (2, 'cdY')", "(1, 'cdQ'), (2, 'abQ')"},
      {"mariadb a prefix of a blob", Engine::mariadb, "v blob not null, unique key k8 (v(2))", "",
       "(1, 'abX'), (2, 'cdY')", "(1, 'cdQ'), (2, 'abQ')"},
      {"mariadb a prefix of binary", Engine::mariadb, "v binary(4) not null, unique key k9 (v(2))", "",
       "(1, 'abX'), (2, 'cdY')", "(1, 'cdQ'), (2, 'abQ')"},
  };
  expect_parked(cases, &*pg, &*my, lite);
}

// The value parked on passes what the target asks of the column besides
// the key: an SQLite CHECK, a PostgreSQL domain's CHECK on its length.
TEST_F(DataCompareSwaps, ParkedValuesPassTheTargetsChecks) {
  std::optional<Server> pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const Server lite = sqlite();
  run(pg->session, fmt::format(
      "create collation {0}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
      "create domain {0}.short6 as text collate {0}.ci check (length(value) <= 6)",
      scratch_));
  const std::vector<SwapCase> cases = {
      {"sqlite a CHECK refusing the token's mark", Engine::sqlite,
       "v text collate nocase not null unique check (v not like '~%')", "", "(1, 'Alice'), (2, 'Bob')",
       "(1, 'BOB'), (2, 'alice')"},
      {"sqlite a named CHECK on the table", Engine::sqlite,
       "v text collate nocase not null unique, constraint short check (length(v) <= 3 and v not like 'z%')", "",
       "(1, 'Al'), (2, 'Bob')", "(1, 'BOB'), (2, 'al')"},
      {"postgres a domain's CHECK on the length", Engine::postgres, "v {1}.short6 not null unique", "",
       "(1, 'Alice'), (2, 'Bob')", "(1, 'BOB'), (2, 'alice')"},
  };
  expect_parked(cases, &*pg, nullptr, lite);
}

// Where no value the target takes is free to park on (the CHECK's values
// all held, the prefix's characters all held) and the rows cannot be
// deleted and inserted again (a foreign key refers to them), the
// compare says so and the apply refuses before anything runs.
TEST_F(DataCompareSwaps, ParkingNoFreeValueCanPassIsRefusedBeforeTheApply) {
  std::optional<Server> pg = postgres();
  std::optional<Server> my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  const Server lite = sqlite();
  struct Refused {
    std::string name;
    Engine engine;
    std::string target_table;  // {0} the place of the tables
    std::string options;
    std::string source_rows;
    std::string target_rows;
    std::string words;
  };
  const std::vector<Refused> cases = {
      {"sqlite a CHECK taking the held values only", Engine::sqlite,
       "create table tgt (id integer primary key, v text not null unique check (v in ('a', 'b'))); create table "
       "tgt_ref (id int, foreign key (id) references tgt (id))",
       "{}",
       "(1, 'a'), (2, 'b')", "(1, 'b'), (2, 'a')", "the column's CHECKs take"},
      {"mariadb a one-character prefix whose free characters a CHECK refuses", Engine::mariadb,
       "create table {0}tgt (id int primary key, v varchar(5) not null, unique key k1 (v(1)), check (left(v, 1) in "
       "('a', 'b', 'c'))); create table {0}tgt_ref (id int, foreign key (id) references {0}tgt (id))",
       "{}", "(1, 'aa'), (2, 'bb'), (3, 'cc')", "(1, 'bq'), (2, 'cq'), (3, 'aq')", "in the first 1 character"},
      // Which values the key holds apart is not read: tokens may meet there.
      {"postgres a key on the column's last character", Engine::postgres,
       "create table {0}tgt (id int primary key, v varchar(5) not null); create unique index tgt_r on {0}tgt "
       "(right(v, 1)); create table {0}tgt_ref (id int, foreign key (id) references {0}tgt (id))",
       "{}", "(1, 'xa'), (2, 'xb'), (3, 'xc')", "(1, 'yb'), (2, 'yc'), (3, 'ya')", "the compare cannot tell"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const Server& server = c.engine == Engine::postgres ? *pg : c.engine == Engine::mariadb ? *my : lite;
    const std::string& place = server.place;
    run(server.session,
        fmt::format("drop table if exists {0}tgt_ref; drop table if exists {0}src; drop table if exists {0}tgt", place));
    run(server.session, fmt::format("create table {0}src (id int primary key, v varchar(5) not null unique); {1}; "
                                    "insert into {0}src (id, v) values {2}; insert into {0}tgt (id, v) values {3}",
                                    place, fmt::format(fmt::runtime(c.target_table), place), c.source_rows,
                                    c.target_rows));
    const CommandOutcome first = compare(server, c.options);
    ASSERT_TRUE(first.ok) << first.json;
    const std::string warnings = json::to_json(*parse(first).find("diff")->find("warnings"));
    EXPECT_NE(warnings.find(c.words), std::string::npos) << warnings;
    const std::string before = rows(c.engine, server, "tgt");
    const CommandOutcome applied = apply(parse(first).find("compare_id")->as_string());
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(c.words), std::string::npos) << applied.json;
    EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
    EXPECT_EQ(rows(c.engine, server, "tgt"), before);
  }
}

// A swap of a PostgreSQL partition key parks on a value some partition
// takes (a default one, or a range's free values), or with none free is
// deleted and inserted again, and ends as the source.
TEST_F(DataCompareSwaps, APartitionKeyParksOnAValueAPartitionTakes) {
  std::optional<Server> pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::vector<std::pair<std::string, std::string>> partitions = {
      {"list with a default", "partition by list (v); create table {0}tgt_a partition of {0}tgt for values in ('a'); "
                              "create table {0}tgt_b partition of {0}tgt for values in ('b'); create table {0}tgt_c "
                              "partition of {0}tgt for values in ('c'); create table {0}tgt_d partition of {0}tgt "
                              "default"},
      {"ranges", "partition by range (v); create table {0}tgt_1 partition of {0}tgt for values from ('a') to ('m'); "
                 "create table {0}tgt_2 partition of {0}tgt for values from ('m') to ('z')"},
      {"lists whose values are all held", "partition by list (v); create table {0}tgt_b partition of {0}tgt for "
                                          "values in ('b'); create table {0}tgt_c partition of {0}tgt for values in "
                                          "('c')"},
  };
  for (const auto& [name, partitioning] : partitions) {
    for (const bool through_script : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", name, through_script ? "through the script" : "through the apply"));
      const std::string& place = pg->place;
      run(pg->session, fmt::format("drop table if exists {0}src; drop table if exists {0}tgt", place));
      run(pg->session, fmt::format(fmt::runtime(
          "create table {0}src (id int primary key, v text not null unique); create table {0}tgt (id int not null, v "
          "text not null, unique (v)) " + partitioning + "; insert into {0}src values (1, 'c'), (2, 'b'); insert into "
          "{0}tgt values (1, 'b'), (2, 'c')"), place));
      const CommandOutcome first = compare(*pg, R"({"key_columns":["id"]})");
      ASSERT_TRUE(first.ok) << first.json;
      EXPECT_EQ(json::to_json(*parse(first).find("diff")->find("warnings")), "[]");
      const std::string id = parse(first).find("compare_id")->as_string();
      if (through_script) {
        run_script(id, *pg);
      } else {
        const CommandOutcome applied = apply(id);
        EXPECT_TRUE(applied.ok) << applied.json;
      }
      EXPECT_EQ(rows(Engine::postgres, *pg, "tgt"), "1:c,2:b");
    }
  }
}

// The script a compare shows parks on the values its apply parks on: the
// target's own trigger sees what the apply wrote, and the script says it.
TEST_F(DataCompareSwaps, TheScriptShownParksOnTheValuesTheApplyParksOn) {
  const Server lite = sqlite();
  run(lite.session, "create table src (id integer primary key, v text not null unique); create table tgt (id integer "
                    "primary key, v text not null unique); create table seen (v text); create trigger tgt_seen before "
                    "update on tgt begin insert into seen values (new.v); end; insert into src values (1, 'a'), (2, "
                    "'b'), (3, 'c'); insert into tgt values (1, 'b'), (2, 'c'), (3, 'a')");
  const CommandOutcome first = compare(lite);
  ASSERT_TRUE(first.ok) << first.json;
  const std::string id = parse(first).find("compare_id")->as_string();
  const std::string shown = script(id);
  EXPECT_EQ(script(id), shown);
  const CommandOutcome applied = apply(id);
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(rows(Engine::sqlite, lite, "tgt"), "1:a,2:b,3:c");
  const std::string parked =
      db.scalar(lite.session, "select group_concat(v, ',') from (select v from seen where v like '~%' order by v)");
  ASSERT_FALSE(parked.empty());
  for (std::size_t at = 0; at <= parked.size();) {
    const std::size_t end = std::min(parked.find(',', at), parked.size());
    const std::string value = parked.substr(at, end - at);
    EXPECT_NE(shown.find(fmt::format("'{}'", value)), std::string::npos) << value << "\n" << shown;
    at = end + 1;
  }
}

// Rows of a table referring to itself that the apply updates off a row it
// deletes are updated first: the delete then meets no row referring to it,
// and the sync applies in one pass. A row kept referring to the deleted row
// still refuses the apply before anything runs.
TEST_F(DataCompareSwaps, UpdatesMovingAReferenceOffADeletedRowGoBeforeTheDeletes) {
  std::optional<Server> pg = postgres();
  std::optional<Server> my = mariadb();
  if (!pg || !my) CV_SKIP_OR_FAIL("PostgreSQL or MariaDB not running");
  struct Case {
    std::string name;
    Engine engine;
    std::string table;  // {0} the table; {1} " on delete cascade" or ""
    std::string action;
    bool source_refers = true;
    std::string source_rows;
    std::string target_rows;
    std::string refusal;  // empty: the apply ends with the target as the source
  };
  const std::string pg_table = "create table {0} (id int primary key, v int references {0}{1}, w text)";
  const std::string my_table =
      "create table {0} (id int primary key, v int, w text, foreign key (v) references {0} (id){1}) engine=innodb";
  const std::vector<Case> cases = {
      {"postgres no action", Engine::postgres, pg_table, "", true, "(2, null, 'k'), (3, 2, 'n')",
       "(1, null, 'a'), (2, 1, 'k'), (4, 2, 'o')", ""},
      {"postgres cascade", Engine::postgres, pg_table, " on delete cascade", true, "(2, null, 'keep'), (5, null, 'x')",
       "(1, null, 'a'), (2, 1, 'keep'), (5, 2, 'x')", ""},
      {"mariadb restrict", Engine::mariadb, my_table, "", true, "(2, null, 'k'), (3, 2, 'n')",
       "(1, null, 'a'), (2, 1, 'k'), (4, 2, 'o')", ""},
      {"mariadb cascade", Engine::mariadb, my_table, " on delete cascade", true, "(2, null, 'keep'), (5, null, 'x')",
       "(1, null, 'a'), (2, 1, 'keep'), (5, 2, 'x')", ""},
      // Row 2 keeps referring to row 1, which the apply deletes.
      {"postgres a row kept referring", Engine::postgres, pg_table, "", false, "(2, 1, 'changed')",
       "(1, null, 'a'), (2, 1, 'k')", "Change those rows first"},
      {"mariadb a row kept referring", Engine::mariadb, my_table, "", false, "(2, 1, 'changed')",
       "(1, null, 'a'), (2, 1, 'k')", "Change those rows first"},
  };
  for (const Case& c : cases) {
    for (const bool through_script : {false, true}) {
      if (through_script && !c.refusal.empty()) continue;
      SCOPED_TRACE(fmt::format("{} {}", c.name, through_script ? "through the script" : "through the apply"));
      const Server& server = c.engine == Engine::postgres ? *pg : *my;
      const std::string& place = server.place;
      run(server.session, fmt::format("drop table if exists {0}src; drop table if exists {0}tgt", place));
      run(server.session, fmt::format(fmt::runtime(c.table), place + "tgt", c.action));
      run(server.session, c.source_refers ? fmt::format(fmt::runtime(c.table), place + "src", c.action)
                                          : fmt::format("create table {}src (id int primary key, v int, w text)", place));
      run(server.session, fmt::format("insert into {0}src values {1}; insert into {0}tgt values {2}", place,
                                      c.source_rows, c.target_rows));
      const auto shown = [&](const std::string& table) {
        return db.scalar(server.session,
                         c.engine == Engine::postgres
                             ? fmt::format("select string_agg(id || ':' || coalesce(v::text, '-') || ':' || w, ',' "
                                           "order by id) from {}{}",
                                           place, table)
                             : fmt::format("select group_concat(concat(id, ':', coalesce(v, '-'), ':', w) order by id "
                                           "separator ',') from {}{}",
                                           place, table));
      };
      const CommandOutcome first = compare(server);
      ASSERT_TRUE(first.ok) << first.json;
      const std::string id = parse(first).find("compare_id")->as_string();
      const std::string before = shown("tgt");
      if (!c.refusal.empty()) {
        const CommandOutcome applied = apply(id);
        EXPECT_FALSE(applied.ok) << applied.json;
        EXPECT_NE(applied.json.find(c.refusal), std::string::npos) << applied.json;
        EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
        EXPECT_EQ(shown("tgt"), before);
        continue;
      }
      EXPECT_EQ(json::to_json(*parse(first).find("diff")->find("warnings")), "[]");
      if (through_script) {
        run_script(id, server);
      } else {
        const CommandOutcome applied = apply(id);
        EXPECT_TRUE(applied.ok) << applied.json;
      }
      EXPECT_EQ(shown("tgt"), shown("src"));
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
