// The rows a foreign key's actions reach from a data compare's apply, named
// as the server matches them, against the test services' MariaDB and
// PostgreSQL: each case is judged by what the server did after the apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

class DataCompareReach : public ::testing::Test {
 public:
  void TearDown() override {
    for (const auto& [sql, session] : cleanup_) run(session, sql);
  }

  struct Server {
    std::string connection;
    std::string session;
    std::string database;
    std::optional<std::string> schema;
  };

  // The scratch database ({0} in the tests' SQL) of the test MariaDB.
  std::optional<Server> mariadb() {
    const std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
    if (!draft) return std::nullopt;
    const char* password = std::getenv("CV_MARIADB_PASSWORD");
    Server s{db.save_connection(*draft, std::string(password != nullptr ? password : "")), "", scratch_,
             std::nullopt};
    s.session = db.open(s.connection);
    run(s.session, fmt::format("drop database if exists {0}; create database {0}", scratch_));
    cleanup_.push_back({fmt::format("drop database if exists {}", scratch_), s.session});
    return s;
  }

  // The scratch schema ({0}) of the test PostgreSQL.
  std::optional<Server> postgres() {
    const std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
    if (!draft) return std::nullopt;
    Server s{db.save_connection(*draft, std::nullopt), "", "postgres", scratch_};
    s.session = db.open(s.connection);
    run(s.session, fmt::format("drop schema if exists {0} cascade; create schema {0}", scratch_));
    cleanup_.push_back({fmt::format("drop schema if exists {} cascade", scratch_), s.session});
    return s;
  }

  void run(const std::string& session, const std::string& sql) {
    db.run_ok(session, sql, R"({"acknowledged":true,"typed_name":"Prod"})");
  }

  // A spelling of `word` in letters of random case.
  static std::string spelled(std::mt19937& random, std::string word) {
    for (char& c : word) {
      if (random() % 2 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return word;
  }

  // "a,b" as {a, b}.
  static std::set<std::string> cells(const std::string& text) {
    std::set<std::string> out;
    std::stringstream in(text);
    for (std::string cell; std::getline(in, cell, ',');) {
      if (!cell.empty()) out.insert(cell);
    }
    return out;
  }

  // The case-blind collation ci of the scratch schema.
  void case_blind_collation(const Server& pg) {
    run(pg.session, fmt::format("create collation {}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = "
                                "false)",
                                scratch_));
  }

  std::string side(const Server& s, const std::string& table) const {
    return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{},"table":"{}"}})", s.connection,
                       s.database, s.schema ? SqliteCommands::quoted(*s.schema) : "null", table);
  }

  CommandOutcome compare(const Server& s, const std::string& source, const std::string& target) {
    return db.commands.call("data_compare",
                            fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"job"}})",
                                        side(s, source), side(s, target)));
  }

  // The apply went through where `refusal` is empty, else failed saying it.
  static void expect_applied_or_refused(const CommandOutcome& applied, const std::string& refusal) {
    if (refusal.empty()) {
      EXPECT_TRUE(applied.ok) << applied.json;
      return;
    }
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(refusal), std::string::npos) << refusal << " in " << applied.json;
  }

  CommandOutcome apply(const std::string& id, const std::string& confirmation = R"({"acknowledged":true})") {
    return db.commands.call(
        "data_compare_apply",
        fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{}}})", id,
                    confirmation));
  }

  // The compare's id and its warnings as JSON text.
  std::pair<std::string, std::string> compared(const Server& s, const std::string& source, const std::string& target) {
    const CommandOutcome outcome = compare(s, source, target);
    EXPECT_TRUE(outcome.ok) << outcome.json;
    if (!outcome.ok) return {"", ""};
    const auto reply = json::parse(outcome.json);
    return {reply->find("compare_id")->as_string(), json::to_json(*reply->find("diff")->find("warnings"))};
  }

  SqliteCommands db;
  const std::string scratch_ = fmt::format("cv_dcr_{}", ::getpid());
  std::vector<std::pair<std::string, std::string>> cleanup_;
};

// InnoDB lets a key refer to a non-unique index, or to the leading columns
// of a composite key, and its actions reach every child row equal under the
// index's collation to the parent row deleted or changed, even one another
// parent row still holds the value of. Those rows were neither named nor
// asked about, and the apply deleted them.
TEST_F(DataCompareReach, AMariaDbKeyToANonUniqueIndexNamesTheRowsInnoDbReaches) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  struct Case {
    std::string name;
    std::string parent;   // {0}: the database; tables src and tgt are made of it
    std::string source;   // rows of src
    std::string target;   // rows of tgt
    std::string child;    // the table ch, referring to tgt, and its rows
    std::string said;     // in the warnings and the apply's question
    std::string after;    // ch after the apply, as "cid:p,…"
  };
  const std::string ci = "varchar(20) collate utf8mb4_general_ci";
  const std::vector<Case> cases = {
      {"a non-unique index, another parent row holding the value",
       fmt::format("(id int primary key, name {} not null, key (name)) engine=InnoDB", ci),
       "(1, 'alice'), (3, 'BOB')", "(1, 'alice'), (2, 'bob'), (3, 'BOB')",
       fmt::format("create table {{0}}.ch (cid int primary key, p {}, constraint ch_p foreign key (p) references "
                   "{{0}}.tgt (name) on delete cascade) engine=InnoDB; insert into {{0}}.ch values (20, 'bob'), "
                   "(21, 'Bob'), (30, 'alice')",
                   ci),
       "also delete, by the foreign key ch_p ON DELETE CASCADE, 2 rows the compare does not delete: ('20') and "
       "('21') of",
       "30:alice"},
      {"the leading column of a composite unique key",
       fmt::format("(id int primary key, name {} not null, b int not null, unique key (name, b)) engine=InnoDB", ci),
       "(1, 'x', 1)", "(1, 'x', 1), (2, 'y', 1)",
       fmt::format("create table {{0}}.ch (cid int primary key, p {}, constraint ch_p foreign key (p) references "
                   "{{0}}.tgt (name) on delete cascade) engine=InnoDB; insert into {{0}}.ch values (20, 'Y'), "
                   "(30, 'x')",
                   ci),
       "also delete, by the foreign key ch_p ON DELETE CASCADE, 1 row the compare does not delete: ('20') of",
       "30:x"},
      {"an update of a non-unique index's value",
       fmt::format("(id int primary key, name {} not null, key (name)) engine=InnoDB", ci),
       "(1, 'alice'), (2, 'carl'), (3, 'BOB')", "(1, 'alice'), (2, 'bob'), (3, 'BOB')",
       fmt::format("create table {{0}}.ch (cid int primary key, p {}, constraint ch_p foreign key (p) references "
                   "{{0}}.tgt (name) on update cascade) engine=InnoDB; insert into {{0}}.ch values (20, 'bob'), "
                   "(21, 'Bob'), (30, 'alice')",
                   ci),
       "also set p to their parents' new values, by the foreign key ch_p ON UPDATE CASCADE from the rows changed "
       "in",
       "20:carl,21:carl,30:alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(my->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                                 "{0}.tgt",
                                 scratch_));
    run(my->session, fmt::format("create table {0}.src {1}; create table {0}.tgt {1}; insert into {0}.src values {2}; "
                                 "insert into {0}.tgt values {3}",
                                 scratch_, c.parent, c.source, c.target));
    run(my->session, fmt::format(fmt::runtime(c.child), scratch_));
    const auto [id, warnings] = compared(*my, "src", "tgt");
    EXPECT_NE(warnings.find(c.said), std::string::npos) << warnings;
    const CommandOutcome asked = apply(id, "null");
    EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
    EXPECT_NE(asked.json.find(c.said), std::string::npos) << asked.json;
    const CommandOutcome applied = apply(id);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(my->session, fmt::format("select ifnull(group_concat(cid, ':', p order by cid), '') from "
                                                 "{}.ch",
                                                 scratch_)),
              c.after);
  }
}

// A row written since the compare to a child of a non-unique index is one
// the apply would delete unnamed: the apply is refused with nothing changed.
TEST_F(DataCompareReach, AMariaDbRowAddedUnderANonUniqueIndexSinceTheCompareRefusesTheApply) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string table = "(id int primary key, name varchar(20) not null, key (name)) engine=InnoDB";
  run(my->session, fmt::format("create table {0}.src {1}; create table {0}.tgt {1}; insert into {0}.src values (1, "
                               "'a'); insert into {0}.tgt values (1, 'a'), (2, 'b'); create table {0}.ch (cid int "
                               "primary key, p varchar(20), constraint ch_p foreign key (p) references {0}.tgt (name) "
                               "on delete cascade) engine=InnoDB; insert into {0}.ch values (20, 'b')",
                               scratch_, table));
  const auto [id, warnings] = compared(*my, "src", "tgt");
  EXPECT_NE(warnings.find("('20') of"), std::string::npos) << warnings;
  run(my->session, fmt::format("insert into {}.ch values (21, 'b')", scratch_));
  const CommandOutcome applied = apply(id);
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find("('21')"), std::string::npos) << applied.json;
  EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
  EXPECT_EQ(db.scalar(my->session, fmt::format("select concat(count(*), ':', sum(cid)) from {}.ch", scratch_)),
            "2:41");
  EXPECT_EQ(db.scalar(my->session, fmt::format("select count(*) from {}.tgt", scratch_)), "2");
}

// A MariaDB key whose columns' collations differ (made with
// foreign_key_checks off, as a dump's restore does) does nothing: the
// apply's deletes and updates leave the child rows referring to no row.
// They were said to be deleted and set, by the key's own words.
TEST_F(DataCompareReach, AMariaDbKeyOfUnlikeCollationsIsSaidToDoNothing) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  for (const std::string action : {"on delete cascade on update cascade", "on delete restrict on update set null"}) {
    SCOPED_TRACE(action);
    run(my->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                                 "{0}.tgt",
                                 scratch_));
    run(my->session,
        fmt::format("set foreign_key_checks = 0; create table {0}.ch (cid int primary key, p varchar(30) collate "
                    "utf8mb4_bin, constraint ch_p foreign key (p) references {0}.tgt (name) {1}) charset=utf8mb4; "
                    "create table {0}.src (id int primary key, name varchar(30) collate utf8mb4_general_ci not null "
                    "unique) charset=utf8mb4; create table {0}.tgt like {0}.src; insert into {0}.src values (1, "
                    "'Alicia'), (3, 'Cara'); insert into {0}.tgt values (1, 'alice'), (2, 'bob'), (3, 'cara'); "
                    "insert into {0}.ch values (10, 'ALICE'), (11, 'alice'), (20, 'BOB'), (21, 'bob'), (30, 'cara'); "
                    "set foreign_key_checks = 1",
                    scratch_, action));
    const auto [id, warnings] = compared(*my, "src", "tgt");
    const std::string nothing = fmt::format(
        "The foreign key ch_p of {0}.ch, which refers to {0}.tgt, does nothing on the server: its columns' "
        "collations differ from the referred ones' (p utf8mb4_bin, name utf8mb4_general_ci)",
        scratch_);
    for (const std::string& said :
         {nothing + ", as only a key made with foreign key checks off can. The apply's deletes from " + scratch_ +
              ".tgt leave 2 rows of " + scratch_ + ".ch referring to no row: ('20') and ('21').",
          "The apply's updates of " + scratch_ + ".tgt leave 2 rows of " + scratch_ +
              ".ch referring to no row: ('10') and ('11')."}) {
      EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
    }
    EXPECT_EQ(warnings.find("also delete"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("also set"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("refuses"), std::string::npos) << warnings;
    const CommandOutcome asked = apply(id, "null");
    EXPECT_NE(asked.json.find("referring to no row: ('20') and ('21')"), std::string::npos) << asked.json;
    const CommandOutcome applied = apply(id);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(my->session, fmt::format("select group_concat(cid, ':', p order by cid) from {}.ch", scratch_)),
              "10:ALICE,11:alice,20:BOB,21:bob,30:cara");
  }
}

// A PostgreSQL delete's SET NULL (b) or SET DEFAULT (b) writes only the
// columns listed, and a key of a partitioned child is cloned on each
// partition, whose rows the partitioned table already holds: the rows were
// said cleared in every key column, and a partition's rows counted twice.
TEST_F(DataCompareReach, APostgresDeleteNamesOnlyTheColumnsAndRowsItsKeyWrites) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  struct Case {
    std::string name;
    std::string child;   // {0}: the schema; ch refers to tgt (a, b); 21 and 22 to ('p', 'q')
    std::string said;
    std::string absent;  // in no warning
    std::string after;   // ch after the apply, as "cid:a:b,…", NULL as "-"
  };
  const std::vector<Case> cases = {
      {"set null of one column",
       "create table {0}.ch (cid int primary key, a text, b text, constraint ch_ab foreign key (a, b) references "
       "{0}.tgt (a, b) on delete set null (b))",
       "also set b to NULL, by the foreign key ch_ab ON DELETE SET NULL, in 2 rows the compare does not write: "
       "('21') and ('22') of",
       "set a, b to NULL", "21:p:-,22:p:-,30:x:y"},
      {"set default of one column",
       "create table {0}.ch (cid int primary key, a text, b text default 'y', constraint ch_ab foreign key (a, b) "
       "references {0}.tgt (a, b) on delete set default (b))",
       "also set b to their defaults, by the foreign key ch_ab ON DELETE SET DEFAULT, in 2 rows", "set a, b to",
       "21:p:y,22:p:y,30:x:y"},
      {"a partitioned child",
       "create table {0}.ch (cid int, a text, b text, primary key (cid), constraint ch_ab foreign key (a, b) "
       "references {0}.tgt (a, b) on delete cascade) partition by range (cid); create table {0}.ch_lo partition of "
       "{0}.ch for values from (0) to (22); create table {0}.ch_hi partition of {0}.ch for values from (22) to (100)",
       "also delete, by the foreign key ch_ab ON DELETE CASCADE, 2 rows the compare does not delete: ('21') and "
       "('22') of",
       "ch_lo", "30:x:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", scratch_));
    run(pg->session, fmt::format("create table {0}.src (id int primary key, a text not null, b text not null, unique "
                                 "(a, b)); create table {0}.tgt (like {0}.src including all); insert into {0}.src "
                                 "values (1, 'x', 'y'), (3, 'p', 'y'); insert into {0}.tgt values (1, 'x', 'y'), (2, 'p', 'q'), (3, "
                                 "'p', 'y')",
                                 scratch_));
    run(pg->session, fmt::format(fmt::runtime(c.child), scratch_));
    run(pg->session, fmt::format("insert into {}.ch values (21, 'p', 'q'), (22, 'p', 'q'), (30, 'x', 'y')", scratch_));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    EXPECT_NE(warnings.find(c.said), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(c.absent), std::string::npos) << warnings;
    const CommandOutcome applied = apply(id);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select coalesce(string_agg(concat_ws(':', cid, a, coalesce(b, "
                                                 "'-')), ',' order by cid), '') from {}.ch",
                                                 scratch_)),
              c.after);
  }
}

// A key that refers to a partitioned table has a copy on each of its
// partitions: compared alone, a partition's deletes reach the referring
// rows through that copy, which is named as the key itself is.
TEST_F(DataCompareReach, APostgresPartitionComparedAloneNamesTheRowsItsParentsKeyReaches) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  run(pg->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", scratch_));
  run(pg->session, fmt::format(
                       "create table {0}.src (id int primary key, v int); create table {0}.tgt (id int primary key, v "
                       "int) partition by range (id); create table {0}.tgt_lo partition of {0}.tgt for values from (0) "
                       "to (100); create table {0}.ch (cid int primary key, pid int, constraint ch_pid foreign key (pid) "
                       "references {0}.tgt (id) on delete cascade); insert into {0}.src values (1, 0); insert into "
                       "{0}.tgt values (1, 0), (2, 0); insert into {0}.ch values (20, 2), (21, 1)",
                       scratch_));
  const auto [id, warnings] = compared(*pg, "src", "tgt_lo");
  EXPECT_NE(warnings.find("by the foreign key ch_pid ON DELETE CASCADE, 1 row the compare does not delete: ('20')"),
            std::string::npos)
      << warnings;
}

// The rows written through a partitioned table are its partitions' rows: a
// key referring to a partition one level down or two, whatever its action,
// and a partition's row trigger see them as the table's own do, and are
// named before the apply. A partition's statement trigger and rule do not
// run on writes through the table, nor does the clone of the table's own
// trigger apart from it: none of them is named.
TEST_F(DataCompareReach, APostgresPartitionsKeysAndRowTriggersAreNamedAsTheTablesOwn) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  static constexpr std::string_view kChildRows =
      "select coalesce(string_agg(concat_ws(':', cid, coalesce(id::text, '-'), coalesce(k::text, "
      "'-')), ',' order "
      "by cid), '') from {0}.ch";
  struct Case {
    std::string name;
    std::string extra;                // {0}: the schema
    std::vector<std::string> said;    // {0}: the schema
    std::vector<std::string> absent;  // {0}: the schema
    bool refused;
    std::string after;  // of `read` after the apply, or as it stays
    std::string read = std::string(kChildRows);
    std::string target = "tgt";
  };
  const std::string logged =
      "create table {0}.log (n text); create function {0}.f() returns trigger language plpgsql as "
      "$$ begin insert "
      "into {0}.log values (tg_op); return null; end $$; ";
  const std::string log_read = "select coalesce(string_agg(n, ',' order by n), '') from {0}.log";
  const std::vector<Case> cases = {
      {"a cascade from a key to a partition",
       "create table {0}.ch (cid int primary key, id int, k int, constraint ch_ref foreign key "
       "(id, k) references "
       "{0}.tgt_p1 (id, k) on delete cascade); insert into {0}.ch values (7, 2, 1), (8, 1, 1)",
       {"also delete, by the foreign key ch_ref ON DELETE CASCADE, 1 row the compare does not "
        "delete: ('7') of "
        "{0}.ch"},
       {},
       false,
       "8:1:1"},
      {"a set null from a key to a partition two levels down",
       "create table {0}.ch (cid int primary key, id int, k int, constraint ch_ref foreign key "
       "(id, k) references "
       "{0}.tgt_p2a (id, k) on delete set null); insert into {0}.ch values (7, 4, 2), (8, 6, 2)",
       {"also set id, k to NULL, by the foreign key ch_ref ON DELETE SET NULL, in 1 row the "
        "compare does not write: "
        "('7') of {0}.ch"},
       {},
       false,
       "7:-:-,8:6:2"},
      // Compared alone, a partition two levels down is reached by the key
      // to the table, named as it is.
      {"a key to the table two levels above the partition compared",
       "delete from {0}.src where k = 1; create table {0}.ch (cid int primary key, id int, k int, "
       "constraint ch_ref "
       "foreign key (id, k) references {0}.tgt (id, k) on delete cascade); insert into {0}.ch "
       "values (7, 4, 2), (8, "
       "6, 2)",
       {"also delete, by the foreign key ch_ref ON DELETE CASCADE, 1 row the compare does not "
        "delete: ('7') of "
        "{0}.ch"},
       {},
       false,
       "8:6:2",
       std::string(kChildRows),
       "tgt_p2a"},
      {"a key to a partition that refuses the delete",
       "create table {0}.ch (cid int primary key, id int, k int, constraint ch_ref foreign key "
       "(id, k) references "
       "{0}.tgt_p1 (id, k)); insert into {0}.ch values (7, 2, 1)",
       {"The apply deletes the target's row ('2', '1')"},
       {},
       true,
       "7:2:1"},
      {"a partition's row trigger",
       logged +
           "create trigger pt after insert or update or delete on {0}.tgt_p1 for each row execute "
           "function "
           "{0}.f(); create trigger ps after delete on {0}.tgt_p1 for each statement execute "
           "function {0}.f(); "
           "create rule pr as on update to {0}.tgt_p1 do also insert into {0}.log values ('rule')",
       {"The target's trigger pt (AFTER DELETE) on {0}.tgt_p1 runs on the rows the sync deletes",
        "The target's trigger pt on {0}.tgt_p1 runs on the rows the sync inserts and updates"},
       {"trigger ps", "rule pr"},
       false,
       "DELETE,INSERT,UPDATE",
       log_read},
      {"the table's own row trigger",
       logged + "create trigger tt after delete on {0}.tgt for each row execute function {0}.f()",
       {"The target's trigger tt (AFTER DELETE) on {0}.tgt runs on the rows the sync deletes"},
       {"on {0}.tgt_p"},
       false,
       "DELETE,DELETE",
       log_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session,
        fmt::format(
            "drop table if exists {0}.ch, {0}.log, {0}.src, {0}.tgt; drop function if exists "
            "{0}.f()",
            scratch_));
    run(pg->session, fmt::format("create table {0}.src (id int, v text, k int not null, primary "
                                 "key (id, k)); create table "
                                 "{0}.tgt (id int, v text, k int not null, primary key (id, k)) "
                                 "partition by list (k); create "
                                 "table {0}.tgt_p1 partition of {0}.tgt for values in (1); create "
                                 "table {0}.tgt_p2 partition of "
                                 "{0}.tgt for values in (2) partition by range (id); create table "
                                 "{0}.tgt_p2a partition of "
                                 "{0}.tgt_p2 for values from (0) to (100); insert into {0}.src "
                                 "values (1, 'a', 1), (3, 'new', "
                                 "1), (5, 'add', 1), (6, 'keep', 2); insert into {0}.tgt values "
                                 "(1, 'a', 1), (2, 'gone', 1), (3, "
                                 "'old', 1), (4, 'gone', 2), (6, 'keep', 2)",
                                 scratch_));
    run(pg->session, fmt::format(fmt::runtime(c.extra), scratch_));
    const std::string rows =
        fmt::format("select string_agg(concat_ws(':', id, v, k), ',' order by id) from {}.{}",
                    scratch_, c.target);
    const std::string before = db.scalar(pg->session, rows);
    const auto [id, warnings] = compared(*pg, "src", c.target);
    for (const std::string& words : c.said) {
      EXPECT_NE(warnings.find(fmt::format(fmt::runtime(words), scratch_)), std::string::npos)
          << warnings;
    }
    for (const std::string& words : c.absent) {
      EXPECT_EQ(warnings.find(fmt::format(fmt::runtime(words), scratch_)), std::string::npos)
          << warnings;
    }
    if (c.refused) {
      expect_applied_or_refused(apply(id), fmt::format(fmt::runtime(c.said.front()), scratch_));
      EXPECT_EQ(db.scalar(pg->session, rows), before);
    } else {
      // The apply's question names them too.
      const CommandOutcome asked = apply(id, "null");
      EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos)
          << asked.json;
      for (const std::string& words : c.said) {
        EXPECT_NE(asked.json.find(fmt::format(fmt::runtime(words), scratch_)), std::string::npos)
            << asked.json;
      }
      expect_applied_or_refused(apply(id), "");
      EXPECT_EQ(
          db.scalar(pg->session, rows),
          db.scalar(pg->session,
                    fmt::format("select string_agg(concat_ws(':', id, v, k), ',' order by id) "
                                "from {}.src",
                                scratch_)));
    }
    EXPECT_EQ(db.scalar(pg->session, fmt::format(fmt::runtime(c.read), scratch_)), c.after);
  }
}

// A PostgreSQL rule on the target's updates or inserts replaces or adds to
// the sync's statements as a DELETE rule does: it is in the apply's
// question with its event. When an INSTEAD rule sent the writes elsewhere,
// the apply's failure said its changes stayed in the table they never
// reached.
TEST_F(DataCompareReach, APostgresRuleOnTheWritesIsAskedAboutAndNamedWhenTheTargetIsNotAsTheSource) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    std::string rules;   // {0}: the schema; on tgt, writing sh or lg
    std::string source;  // rows of src
    std::vector<std::string> asked;
    std::string failed;  // the apply's failure, where it fails
    std::string after;   // sh, then lg, as "id:v,…" / "id,…"
  };
  const std::vector<Case> cases = {
      {"instead rules on updates and deletes",
       "create rule tgt_upd as on update to {0}.tgt do instead update {0}.sh set v = new.v where id = old.id; create "
       "rule tgt_del as on delete to {0}.tgt do instead delete from {0}.sh where id = old.id",
       "(1, 5)",
       {fmt::format("The target's rule tgt_upd (ON UPDATE DO INSTEAD) on {}.tgt runs on the rows the sync updates: "
                    "what it writes is not checked",
                    s),
        fmt::format("The target's rule tgt_del (ON DELETE DO INSTEAD) on {}.tgt runs on the rows the sync deletes", s)},
       "The apply ran (0 inserted, 1 updated, 1 deleted), and its writes went through the target's rules tgt_del (ON "
       "DELETE DO INSTEAD), tgt_upd (ON UPDATE DO INSTEAD) on tgt, whose own writes are not checked; 2 rows of it are "
       "still not as in the source (0 missing, 1 different, 1 not in the source)",
       "1:5 / "},
      {"an also rule on updates",
       "create rule tgt_log as on update to {0}.tgt do also insert into {0}.lg values (new.id)", "(1, 5), (2, 0)",
       {fmt::format("The target's rule tgt_log (ON UPDATE DO ALSO) on {}.tgt runs on the rows the sync updates", s)},
       "", "1:0,2:0 / 1"},
      {"an also rule on inserts",
       "create rule tgt_log as on insert to {0}.tgt do also insert into {0}.lg values (new.id)",
       "(1, 0), (2, 0), (3, 0)",
       {fmt::format("The target's rule tgt_log (ON INSERT DO ALSO) on {}.tgt runs on the rows the sync inserts", s)},
       "", "1:0,2:0 / 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.src, {0}.tgt, {0}.sh, {0}.lg", s));
    run(pg->session, fmt::format("create table {0}.src (id int primary key, v int); create table {0}.tgt (like "
                                 "{0}.src including all); create table {0}.sh (like {0}.src including all); create "
                                 "table {0}.lg (id int); insert into {0}.src values {1}; insert into {0}.tgt values "
                                 "(1, 0), (2, 0); insert into {0}.sh values (1, 0), (2, 0)",
                                 s, c.source));
    run(pg->session, fmt::format(fmt::runtime(c.rules), s));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    const CommandOutcome asked = apply(id, "null");
    EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
    for (const std::string& said : c.asked) {
      EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
      EXPECT_NE(asked.json.find(said), std::string::npos) << said << " in " << asked.json;
    }
    const CommandOutcome applied = apply(id);
    if (c.failed.empty()) {
      EXPECT_TRUE(applied.ok) << applied.json;
    } else {
      EXPECT_FALSE(applied.ok) << applied.json;
      EXPECT_NE(applied.json.find(c.failed), std::string::npos) << applied.json;
      EXPECT_EQ(applied.json.find("stay in"), std::string::npos) << applied.json;
    }
    EXPECT_EQ(db.scalar(pg->session,
                        fmt::format("select concat((select coalesce(string_agg(id || ':' || v, ',' order by id), '') "
                                    "from {0}.sh), ' / ', (select coalesce(string_agg(id::text, ',' order by id), '') "
                                    "from {0}.lg))",
                                    s)),
              c.after);
  }
}

// A value a kept row holds is said before the kinds are chosen: the words
// read as the case of the kind left out, not as if it were. They said
// "but without updates the apply keeps it" to an apply with updates.
TEST_F(DataCompareReach, AKeptValueIsSaidAsTheCaseOfTheKindLeftOut) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format("create table {0}.src (id int primary key, c text unique); create table {0}.tgt (like "
                               "{0}.src including all); insert into {0}.src values (1, 'y'), (4, 'abc'); insert into "
                               "{0}.tgt values (1, 'abc')",
                               s));
  const std::string said = "The source's row ('4') writes ('abc') into the target's unique key tgt_c_key (c), which "
                           "the target's row ('1') holds until its update gives it up: without updates the apply "
                           "keeps it, and writing the value fails. Choose updates too";
  const auto [id, warnings] = compared(*pg, "src", "tgt");
  EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
  const CommandOutcome refused = db.commands.call(
      "data_compare_apply",
      fmt::format(R"({{"compareId":"{}","kinds":[true,false,true],"jobId":"apply","confirmation":{{"acknowledged":true}}}})",
                  id));
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find(said), std::string::npos) << refused.json;
  const CommandOutcome applied = apply(id);
  EXPECT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id || ':' || c, ',' order by id) from {}.tgt", s)),
            "1:y,4:abc");
}

// The rows a PostgreSQL key's actions reach, across the parent's and the
// child's collations and every action, judged by the server: the rows the
// apply deleted or changed in the child are those named as reached, and the
// rows it left referring to no parent those named so. ON UPDATE CASCADE
// matches by the child's own collation, the other actions by the parent's:
// rows were named as set that the server left, referring to no row.
TEST_F(DataCompareReach, APostgresKeysActionsAreNamedAsTheServerMatchesThem) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  case_blind_collation(*pg);
  const std::vector<std::string> parents = {fmt::format("{}.ci", s), "\"C\""};
  const std::vector<std::string> children = {fmt::format("{}.ci", s), "\"C\"", "\"default\""};
  const std::vector<std::string> actions = {"cascade", "set null", "set default"};
  const std::regex listed("\\('([0-9]+)'\\)");
  std::size_t seed = 0;
  for (const std::string& parent : parents) {
    for (const std::string& child : children) {
      for (const std::string& on_update : actions) {
        for (const std::string& on_delete : actions) {
          std::mt19937 random(static_cast<std::uint32_t>(++seed));
          const bool exact = parent == "\"C\"";
          const std::string alice = exact ? "alice" : spelled(random, "alice");
          const std::string bob = exact ? "bob" : spelled(random, "bob");
          // The update moves alice to another value, or to another spelling.
          const std::string moved = random() % 3 == 0 && !exact ? spelled(random, "alice") : spelled(random, "alicia");
          const std::string trace = fmt::format("seed {}: parent {}, child {}, on update {}, on delete {}; tgt 1 {}, "
                                                "2 {}; src 1 {}",
                                                seed, parent, child, on_update, on_delete, alice, bob, moved);
          SCOPED_TRACE(trace);
          run(pg->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", s));
          run(pg->session,
              fmt::format("create table {0}.tgt (id int primary key, name text collate {1} unique not null); create "
                          "table {0}.src (like {0}.tgt including all); create table {0}.ch (cid int primary key, p "
                          "text collate {2} default 'zed' references {0}.tgt (name) on update {3} on delete {4}); "
                          "insert into {0}.tgt values (1, '{5}'), (2, '{6}'), (3, 'zed'); insert into {0}.src values "
                          "(1, '{7}'), (3, 'zed')",
                          s, parent, child, on_update, on_delete, alice, bob, moved));
          std::vector<std::string> rows;
          for (int cid = 10; cid < 16; ++cid) {
            const bool of_alice = cid < 13;
            const std::string word = of_alice ? "alice" : "bob";
            rows.push_back(fmt::format("({}, '{}')", cid, exact ? (of_alice ? alice : bob) : spelled(random, word)));
          }
          run(pg->session, fmt::format("insert into {}.ch values {}", s, fmt::join(rows, ", ")));
          const std::string before = fmt::format("select string_agg(cid || '/' || xmin, ',') from {}.ch", s);
          const std::set<std::string> then = cells(db.scalar(pg->session, before));
          const auto [id, warnings_json] = compared(*pg, "src", "tgt");
          const auto warnings = json::parse(warnings_json);
          ASSERT_TRUE(warnings);
          std::set<std::string> named;
          std::set<std::string> named_orphans;
          for (const auto& warning : warnings->as_array()) {
            const std::string text = warning.as_string();
            if (text.find(fmt::format(" of {}.ch", s)) == std::string::npos) continue;
            const bool orphans = text.find("referring to no row") != std::string::npos;
            for (auto at = std::sregex_iterator(text.begin(), text.end(), listed); at != std::sregex_iterator(); ++at) {
              (orphans ? named_orphans : named).insert((*at)[1].str());
            }
          }
          const CommandOutcome applied = apply(id);
          ASSERT_TRUE(applied.ok) << applied.json << " " << warnings_json;
          std::set<std::string> changed;
          const std::set<std::string> now = cells(db.scalar(pg->session, before));
          for (const std::string& row : then) {
            if (!now.contains(row)) changed.insert(row.substr(0, row.find('/')));
          }
          const std::string parentless = fmt::format(
              "select coalesce(string_agg(cid::text, ','), '') from {0}.ch c where p is not null and not exists "
              "(select 1 from {0}.tgt t where t.name = c.p collate {1})",
              s, parent);
          const std::set<std::string> orphans = cells(db.scalar(pg->session, parentless));
          EXPECT_EQ(named, changed) << warnings_json;
          EXPECT_EQ(named_orphans, orphans) << warnings_json;
        }
      }
    }
  }
}

// Generated pairs of a case-blind parent and a child of another collation
// under ON UPDATE CASCADE, with swaps, inserts and deletes of spellings of
// a few names: after the apply, each child row the server changed is one
// named as reached, each left referring to no row one named so, and each
// now under another parent row one named as referring to other rows. Rows
// the cascade passed by were said to refer to no row when a swap or an
// insert gave their value to another parent.
TEST_F(DataCompareReach, APostgresGeneratedCascadesByTheChildsCollationEndAsNamed) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  case_blind_collation(*pg);
  const std::vector<std::string> names = {"al", "bo", "ca"};
  const std::vector<std::string> children = {"\"C\"", "\"default\""};
  const std::vector<std::string> deletes = {"cascade", "set null"};
  const std::regex listed("\\('([0-9]+)'\\)");
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 random(seed);
    const std::string child = children[seed % children.size()];
    const std::string on_delete = deletes[(seed / 2) % deletes.size()];
    // Each side holds each name at most once (the key is case-blind), on
    // ids drawn from 1 to 4.
    const auto side_rows = [&](std::size_t least) {
      std::vector<std::string> rows;
      std::vector<int> ids = {1, 2, 3, 4};
      std::shuffle(ids.begin(), ids.end(), random);
      std::size_t at = 0;
      for (const std::string& name : names) {
        if (rows.size() >= least && random() % 3 == 0) continue;
        rows.push_back(fmt::format("({}, '{}')", ids[at++], spelled(random, name)));
      }
      return rows;
    };
    const std::vector<std::string> target = side_rows(2);
    const std::vector<std::string> source = side_rows(1);
    std::vector<std::string> kids;
    for (int cid = 10; cid < 16; ++cid) {
      kids.push_back(fmt::format("({}, '{}')", cid, spelled(random, names[random() % names.size()])));
    }
    SCOPED_TRACE(fmt::format("seed {}: child {}, on delete {}; tgt {}; src {}; ch {}", seed, child, on_delete,
                             fmt::join(target, " "), fmt::join(source, " "), fmt::join(kids, " ")));
    run(pg->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", s));
    run(pg->session,
        fmt::format("create table {0}.tgt (id int primary key, name text collate {0}.ci unique not null); create "
                    "table {0}.src (like {0}.tgt including all); create table {0}.ch (cid int primary key, p text "
                    "collate {1} references {0}.tgt (name) on update cascade on delete {2}); insert into {0}.tgt "
                    "values {3}; insert into {0}.src values {4}",
                    s, child, on_delete, fmt::join(target, ", "), fmt::join(source, ", ")));
    // Only children of a parent row the target holds can be written.
    run(pg->session, fmt::format("insert into {0}.ch select * from (values {1}) k (cid, p) where exists (select 1 "
                                 "from {0}.tgt t where t.name = k.p collate {0}.ci)",
                                 s, fmt::join(kids, ", ")));
    const std::string state = fmt::format(
        "select coalesce(string_agg(c.cid || '/' || c.xmin || '/' || coalesce(t.id::text, '-'), ',' order by c.cid), "
        "'') from {0}.ch c left join {0}.tgt t on t.name = c.p collate {0}.ci",
        s);
    const auto parsed = [&](const std::string& text) {
      std::map<std::string, std::pair<std::string, std::string>> rows;
      for (const std::string& row : cells(text)) {
        const std::size_t one = row.find('/');
        const std::size_t two = row.find('/', one + 1);
        rows[row.substr(0, one)] = {row.substr(one + 1, two - one - 1), row.substr(two + 1)};
      }
      return rows;
    };
    const auto before = parsed(db.scalar(pg->session, state));
    const auto [id, warnings_json] = compared(*pg, "src", "tgt");
    const auto warnings = json::parse(warnings_json);
    ASSERT_TRUE(warnings);
    std::set<std::string> named;
    std::set<std::string> named_orphans;
    std::set<std::string> named_moved;
    for (const auto& warning : warnings->as_array()) {
      const std::string text = warning.as_string();
      if (text.find(fmt::format(" of {}.ch", s)) == std::string::npos || text.starts_with("Rows of ")) continue;
      std::set<std::string>& into = text.find("referring to no row") != std::string::npos ? named_orphans
                                    : text.find("referring to other rows") != std::string::npos ? named_moved
                                                                                                 : named;
      const std::string listing = text.substr(0, text.find(". "));
      for (auto at = std::sregex_iterator(listing.begin(), listing.end(), listed); at != std::sregex_iterator(); ++at) {
        into.insert((*at)[1].str());
      }
    }
    const CommandOutcome applied = apply(id);
    if (!applied.ok) {
      // A refusal said before anything ran leaves the rows as they were.
      EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
      EXPECT_EQ(parsed(db.scalar(pg->session, state)), before);
      continue;
    }
    std::set<std::string> changed;
    std::set<std::string> orphans;
    std::set<std::string> moved;
    const auto after = parsed(db.scalar(pg->session, state));
    for (const auto& [cid, was] : before) {
      const auto now = after.find(cid);
      if (now == after.end() || now->second.first != was.first) {
        changed.insert(cid);
        continue;
      }
      if (now->second.second == "-") {
        orphans.insert(cid);
      } else if (now->second.second != was.second) {
        moved.insert(cid);
      }
    }
    EXPECT_EQ(named, changed) << warnings_json;
    EXPECT_EQ(named_orphans, orphans) << warnings_json;
    EXPECT_EQ(named_moved, moved) << warnings_json;
  }
}

// Under a non-unique index the apply may delete one parent row and update
// another off the same value. Its deletes run first, and InnoDB's ON DELETE
// action reaches every child of the value: those rows were said to follow
// the update and were deleted (or set NULL) without a word. They are named
// as the delete's, and the apply's look again at the value refuses a child
// written to it since the compare.
TEST_F(DataCompareReach, AMariaDbDeleteAndUpdateOffOneNonUniqueValueNamesTheDeletesAction) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  struct Case {
    std::string on_delete;
    std::string said;   // in the warnings and the apply's question
    std::string after;  // ch after the apply, as "cid:k,…"
  };
  const std::vector<Case> cases = {
      {"cascade",
       "The apply's deletes from {0}.tgt also delete, by the foreign key ch_k ON DELETE CASCADE, 2 rows the compare "
       "does not delete: ('1') and ('2') of {0}.ch.",
       ""},
      {"set null",
       "The apply's deletes from {0}.tgt also set k to NULL, by the foreign key ch_k ON DELETE SET NULL, in 2 rows "
       "the compare does not write: ('1') and ('2') of {0}.ch.",
       "1:NULL,2:NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_delete);
    const auto fresh = [&] {
      run(my->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                                   "{0}.tgt",
                                   scratch_));
      run(my->session,
          fmt::format("create table {0}.src (id int primary key, k int not null, key (k)) engine=InnoDB; create "
                      "table {0}.tgt like {0}.src; insert into {0}.src values (1, 10), (2, 20); insert into {0}.tgt "
                      "values (1, 10), (2, 10), (3, 10); create table {0}.ch (id int primary key, k int, constraint "
                      "ch_k foreign key (k) references {0}.tgt (k) on delete {1} on update cascade) engine=InnoDB; "
                      "insert into {0}.ch values (1, 10), (2, 10)",
                      scratch_, c.on_delete));
    };
    fresh();
    const std::string said = fmt::format(fmt::runtime(c.said), scratch_);
    const auto [id, warnings] = compared(*my, "src", "tgt");
    EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
    EXPECT_EQ(warnings.find("their parents' new values"), std::string::npos) << warnings;
    const CommandOutcome asked = apply(id, "null");
    EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
    EXPECT_NE(asked.json.find(said), std::string::npos) << asked.json;
    EXPECT_EQ(asked.json.find("their parents' new values"), std::string::npos) << asked.json;
    run(my->session, fmt::format("insert into {}.ch values (3, 10)", scratch_));
    const CommandOutcome refused = apply(id);
    EXPECT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find("('3')"), std::string::npos) << refused.json;
    EXPECT_EQ(db.scalar(my->session, fmt::format("select group_concat(id, ':', k order by id) from {}.ch", scratch_)),
              "1:10,2:10,3:10");

    fresh();
    const CommandOutcome applied = apply(compared(*my, "src", "tgt").first);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(my->session, fmt::format("select ifnull(group_concat(id, ':', ifnull(k, 'NULL') order by "
                                                 "id), '') from {}.ch",
                                                 scratch_)),
              c.after);
  }
}

// Under a non-unique index InnoDB's ON UPDATE CASCADE moves every child of
// the old value, statement by statement: where the apply's updates pass
// values along a chain or a cycle (20 to 40 and 40 to 20), a child moved by
// one update is moved again by a later one and ends under another parent
// row than its own. Nothing said so. The rows named are judged by where the
// server left them: each names the child rows, and only those, whose value
// is not their own parent row's after the apply, for either order the
// updates run in.
TEST_F(DataCompareReach, AMariaDbChainOfUpdatesUnderANonUniqueIndexNamesTheChildrenEndingUnderAnotherParent) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  struct Case {
    std::string name;
    std::string source;  // rows of src (id, k)
    std::string target;  // rows of tgt; ch holds one child a row, under it
    std::string type = "int";
  };
  const std::vector<Case> cases = {
      {"a swap, the lower value moving first", "(1, 40), (2, 20)", "(1, 20), (2, 40)"},
      {"a swap, the higher value moving first", "(1, 20), (2, 40)", "(1, 40), (2, 20)"},
      {"a cycle of three", "(1, 20), (2, 30), (3, 10)", "(1, 10), (2, 20), (3, 30)"},
      {"a chain that passes a value on", "(1, 20), (2, 30)", "(1, 10), (2, 20)"},
      {"a chain whose later link moves first", "(1, 30), (2, 20)", "(1, 20), (2, 10)"},
      // The second update takes 'CARL', which the collation holds equal to
      // the 'carl' it moves off.
      {"a swap under a case-blind collation", "(1, 'CARL'), (2, 'bob')", "(1, 'bob'), (2, 'carl')",
       "varchar(20) collate utf8mb4_general_ci"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(my->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                                 "{0}.tgt",
                                 scratch_));
    run(my->session,
        fmt::format("create table {0}.src (id int primary key, k {3} not null, key (k)) engine=InnoDB charset=utf8mb4; "
                    "create table {0}.tgt like {0}.src; insert into {0}.src values {1}; insert into {0}.tgt values "
                    "{2}; create table {0}.ch (id int primary key, owner int not null, k {3}, constraint ch_k foreign "
                    "key (k) references {0}.tgt (k) on update cascade) engine=InnoDB charset=utf8mb4; insert into "
                    "{0}.ch select id, id, k from {0}.tgt",
                    scratch_, c.source, c.target, c.type));
    const auto [id, warnings] = compared(*my, "src", "tgt");
    const CommandOutcome asked = apply(id, "null");
    EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
    const CommandOutcome applied = apply(id);
    ASSERT_TRUE(applied.ok) << applied.json;
    const std::set<std::string> elsewhere = cells(db.scalar(
        my->session, fmt::format("select ifnull(group_concat(c.id order by c.id), '') from {0}.ch c join {0}.tgt t "
                                 "on t.id = c.owner where c.k <> t.k",
                                 scratch_)));
    EXPECT_EQ(cells(db.scalar(my->session, fmt::format("select group_concat(k order by id) from {}.tgt", scratch_))),
              cells(db.scalar(my->session, fmt::format("select group_concat(k order by id) from {}.src", scratch_))));
    for (const std::string& child : {"1", "2", "3"}) {
      SCOPED_TRACE(child);
      const std::string named = fmt::format("('{}') ends with", child);
      EXPECT_EQ(warnings.find(named) != std::string::npos, elsewhere.contains(child)) << warnings;
      EXPECT_EQ(asked.json.find(named) != std::string::npos, elsewhere.contains(child)) << asked.json;
    }
    if (c.name.starts_with("a swap") || c.name.starts_with("a cycle")) {
      EXPECT_NE(warnings.find("more than once, each ending under another row"), std::string::npos) << warnings;
      EXPECT_FALSE(elsewhere.empty()) << "the case no longer shows a child moved twice";
    }
  }
}

// A MariaDB key made with foreign key checks off to a parent column no
// index begins with, between unlike column types, or to a MyISAM parent
// does nothing on the server: the child rows of a deleted parent stay and
// refer to no row. They were said to be deleted by the key's ON DELETE.
TEST_F(DataCompareReach, AMariaDbKeyTheServerDoesNotKeepIsSaidToDoNothing) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  struct Case {
    std::string name;
    std::string parent;  // tables src and tgt are made of it
    std::string target;  // rows of tgt (src holds the first)
    std::string child;   // columns of ch beside its key and reference
    std::string rows;    // rows of ch
    std::string why;     // what the words say of the key ({0}: the database)
  };
  const std::vector<Case> cases = {
      {"a parent column without an index", "(id int primary key, name varchar(30) not null) engine=InnoDB",
       "(1, 'alice'), (2, 'bob')", "p varchar(30), constraint ch_p foreign key (p) references {0}.tgt (name)",
       "(10, 'alice'), (20, 'bob')", "no index of {0}.tgt begins with the referred columns (name)"},
      {"column types that differ", "(id int primary key, k int not null, unique key (k)) engine=InnoDB",
       "(1, 1), (2, 2)", "p varchar(10), constraint ch_p foreign key (p) references {0}.tgt (k)",
       "(10, '1'), (20, '2')",
       "its columns' types differ from the referred ones' (p varchar(10), k int(11))"},
      {"a MyISAM parent", "(id int primary key) engine=MyISAM", "(1), (2)",
       "p int, constraint ch_p foreign key (p) references {0}.tgt (id)", "(10, 1), (20, 2)",
       "{0}.tgt is a MyISAM table, which keeps no foreign keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(my->session, fmt::format("drop table if exists {0}.ch; drop table if exists {0}.src; drop table if exists "
                                 "{0}.tgt",
                                 scratch_));
    const std::string first = c.target.substr(0, c.target.find("),") + 1);
    run(my->session,
        fmt::format("set foreign_key_checks = 0; create table {0}.ch (cid int primary key, {1} on delete cascade) "
                    "engine=InnoDB charset=utf8mb4; create table {0}.src {2} charset=utf8mb4; create table {0}.tgt "
                    "like {0}.src; insert into {0}.src values {3}; insert into {0}.tgt values {4}; insert into {0}.ch "
                    "values {5}; set foreign_key_checks = 1",
                    scratch_, fmt::format(fmt::runtime(c.child), scratch_), c.parent, first, c.target, c.rows));
    const auto [id, warnings] = compared(*my, "src", "tgt");
    const std::string said = fmt::format(
        "The foreign key ch_p of {0}.ch, which refers to {0}.tgt, does nothing on the server: {1}, as only a key made "
        "with foreign key checks off can. The apply's deletes from {0}.tgt leave 1 row of {0}.ch referring to no row: "
        "('20').",
        scratch_, fmt::format(fmt::runtime(c.why), scratch_));
    EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
    EXPECT_EQ(warnings.find("also delete"), std::string::npos) << warnings;
    const CommandOutcome asked = apply(id, "null");
    EXPECT_NE(asked.json.find(said), std::string::npos) << asked.json;
    EXPECT_EQ(asked.json.find("also delete"), std::string::npos) << asked.json;
    const CommandOutcome applied = apply(id);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(my->session, fmt::format("select group_concat(cid order by cid) from {}.ch", scratch_)),
              "10,20");
    EXPECT_EQ(db.scalar(my->session, fmt::format("select count(*) from {}.tgt", scratch_)), "1");
  }
}

// A PostgreSQL foreign key is not inherited: its actions and checks read
// ONLY the referring table, and the rows of a table inheriting from it keep
// values the parent gives up, referring to no row. They were named as
// deleted or set, and a row written there since the compare refused the
// apply.
TEST_F(DataCompareReach, APostgresKeysActionsPassTheTablesInheritingFromTheChildBy) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    std::string source;  // rows of src; tgt holds (1, 10), (2, 20)
    std::string said;    // of ONLY ch ({0}: the schema)
    std::string left;    // of the inheriting table
    std::string after;   // ONLY ch, then ch2, as "cid:p,…"
  };
  const std::vector<Case> cases = {
      {"a delete's cascade", "(2, 20)",
       "also delete, by the foreign key ch_p_fkey ON DELETE CASCADE, 1 row the compare does not delete: ('1') of "
       "{0}.ch.",
       "The apply's deletes from {0}.tgt leave 2 rows of {0}.ch2 referring to no row: ('3') and ('4'). {0}.ch2 "
       "inherits from {0}.ch but not its foreign key ch_p_fkey, whose ON DELETE CASCADE reaches only the rows of "
       "{0}.ch itself.",
       "2:20 / 3:10,4:10,5:10"},
      {"an update's cascade", "(1, 11), (2, 20)",
       "also set p to their parents' new values, by the foreign key ch_p_fkey ON UPDATE CASCADE from the rows "
       "changed in {0}.tgt, in 1 row the compare does not write: ('1') of {0}.ch.",
       "The apply's updates of {0}.tgt leave 2 rows of {0}.ch2 referring to no row: ('3') and ('4'). {0}.ch2 "
       "inherits from {0}.ch but not its foreign key ch_p_fkey, whose ON UPDATE CASCADE reaches only the rows of "
       "{0}.ch itself.",
       "1:11,2:20 / 3:10,4:10,5:10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.ch2, {0}.ch, {0}.src, {0}.tgt", s));
    run(pg->session,
        fmt::format("create table {0}.tgt (id int primary key, k int unique not null); create table {0}.src (like "
                    "{0}.tgt including all); create table {0}.ch (cid int primary key, p int references {0}.tgt (k) "
                    "on delete cascade on update cascade); create table {0}.ch2 (extra int) inherits ({0}.ch); "
                    "insert into {0}.tgt values (1, 10), (2, 20); insert into {0}.src values {1}; insert into {0}.ch "
                    "values (1, 10), (2, 20); insert into {0}.ch2 values (3, 10, 0), (4, 10, 0)",
                    s, c.source));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    const std::string said = fmt::format(fmt::runtime(c.said), s);
    const std::string left = fmt::format(fmt::runtime(c.left), s);
    EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
    EXPECT_NE(warnings.find(left), std::string::npos) << left << " in " << warnings;
    // The key passes a row written there since by, as it does the others.
    run(pg->session, fmt::format("insert into {}.ch2 values (5, 10, 0)", s));
    const CommandOutcome applied = apply(id);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(pg->session,
                        fmt::format("select concat((select string_agg(cid || ':' || p, ',' order by cid) from only "
                                    "{0}.ch), ' / ', (select string_agg(cid || ':' || p, ',' order by cid) from "
                                    "{0}.ch2))",
                                    s)),
              c.after);
  }
  // A level further down, below a cascade, the same.
  run(pg->session, fmt::format("drop table if exists {0}.gc2, {0}.gc, {0}.ch2, {0}.ch, {0}.src, {0}.tgt", s));
  run(pg->session,
      fmt::format("create table {0}.tgt (id int primary key); create table {0}.src (like {0}.tgt including all); "
                  "create table {0}.ch (cid int primary key, p int references {0}.tgt on delete cascade); create "
                  "table {0}.gc (gid int primary key, c int references {0}.ch on delete cascade); create table "
                  "{0}.gc2 (extra int) inherits ({0}.gc); insert into {0}.tgt values (1), (2); insert into {0}.src "
                  "values (2); insert into {0}.ch values (10, 1), (20, 2); insert into {0}.gc values (100, 10); "
                  "insert into {0}.gc2 values (101, 10, 0)",
                  s));
  const auto [id, warnings] = compared(*pg, "src", "tgt");
  const std::string reached = fmt::format("1 row the compare does not delete: ('100') of {}.gc.", s);
  const std::string left = fmt::format(
      "The apply's deletes from {0}.tgt leave 1 row of {0}.gc2 referring to no row: ('101'). {0}.gc2 inherits from "
      "{0}.gc but not its foreign key gc_c_fkey, whose ON DELETE CASCADE reaches only the rows of {0}.gc itself.",
      s);
  EXPECT_NE(warnings.find(reached), std::string::npos) << reached << " in " << warnings;
  EXPECT_NE(warnings.find(left), std::string::npos) << left << " in " << warnings;
  const CommandOutcome applied = apply(id);
  EXPECT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select concat((select count(*) from only {0}.gc), ' / ', (select "
                                               "string_agg(gid || ':' || c, ',') from {0}.gc2))",
                                               s)),
            "0 / 101:10");
}

// PostgreSQL's ON UPDATE CASCADE sets only the child rows equal to the old
// value by the child's own collation; the rows it passes by keep the old
// value and, after the apply, refer to the row then holding a value equal
// to theirs by the parent's collation. In a swap that is the other parent:
// they were said to refer to no row. A row written since the compare that
// the cascade passes by did not refuse the apply.
TEST_F(DataCompareReach, APostgresCascadeByTheChildsCollationNamesWhereThePassedRowsEndUp) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  case_blind_collation(*pg);
  const auto make = [&](const std::string& target, const std::string& source, const std::string& children) {
    run(pg->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", s));
    run(pg->session,
        fmt::format("create table {0}.tgt (id int primary key, name text collate {0}.ci unique not null); create "
                    "table {0}.src (like {0}.tgt including all); create table {0}.ch (cid int primary key, p text "
                    "collate \"C\" references {0}.tgt (name) on update cascade); insert into {0}.tgt values {1}; "
                    "insert into {0}.src values {2}; insert into {0}.ch values {3}",
                    s, target, source, children));
  };
  // Each child row and the parent it refers to by the parent's collation.
  const std::string owners = fmt::format(
      "select string_agg(c.cid || ':' || coalesce(t.id::text, '-'), ',' order by c.cid) from {0}.ch c left join "
      "{0}.tgt t on t.name = c.p collate {0}.ci",
      s);

  make("(1, 'BOB'), (2, 'alice')", "(1, 'Alice'), (2, 'Bob')", "(10, 'BOB'), (11, 'bob'), (20, 'alice'), (21, 'ALICE')");
  ASSERT_EQ(db.scalar(pg->session, owners), "10:1,11:1,20:2,21:2");
  auto [id, warnings] = compared(*pg, "src", "tgt");
  const std::string moved = fmt::format(
      "The apply's updates of {0}.tgt leave 2 rows of {0}.ch referring to other rows of {0}.tgt than now: ('11') and "
      "('21') keep their values, which the rows the apply writes them into then hold.",
      s);
  EXPECT_NE(warnings.find(moved), std::string::npos) << moved << " in " << warnings;
  EXPECT_EQ(warnings.find("referring to no row"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("they go on referring to the same rows"), std::string::npos) << warnings;
  CommandOutcome applied = apply(id);
  EXPECT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(db.scalar(pg->session, owners), "10:1,11:2,20:2,21:1");

  make("(1, 'alice')", "(1, 'ALICIA')", "(10, 'ALICE')");
  std::tie(id, warnings) = compared(*pg, "src", "tgt");
  EXPECT_NE(warnings.find(fmt::format("leave 1 row of {}.ch referring to no row: ('10')", s)), std::string::npos)
      << warnings;
  run(pg->session, fmt::format("insert into {}.ch values (11, 'Alice')", s));
  applied = apply(id);
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find(fmt::format("1 row of {}.ch the compare did not name: ('11')", s)), std::string::npos)
      << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select name from {}.tgt", s)), "alice");
}

// PostgreSQL's RESTRICT refuses any change of a referred value's bytes,
// even one its case-blind collation holds equal; NO ACTION lets it be while
// a row of the parent still equals the old value. And a RESTRICT or NO
// ACTION key below a cascade refuses what the cascade deletes. Neither
// refusal was foreseen: the apply failed in the server's words.
TEST_F(DataCompareReach, APostgresRestrictIsForeseenForAChangeOfCaseAndBelowACascade) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  case_blind_collation(*pg);
  struct Case {
    std::string name;
    std::string child;  // {0}: the schema; ch refers to tgt (name) and holds a row of 'di'
    std::string said;   // the refusal, "" where the apply goes through
    std::string after;  // tgt's names after the apply
  };
  const std::vector<Case> cases = {
      {"restrict, a child of the parent's collation", "p text collate {0}.ci references {0}.tgt (name) on update restrict",
       "rows of {0}.ch refer to through its foreign key ch_p_fkey, which refuses a change of the values referred "
       "to, so the apply fails there.",
       "di"},
      {"restrict, a child of collation C", "p text collate \"C\" references {0}.tgt (name) on update restrict",
       "which refuses a change of the values referred to, so the apply fails there.", "di"},
      {"no action", "p text collate {0}.ci references {0}.tgt (name) on update no action", "", "dI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.ch, {0}.src, {0}.tgt", s));
    run(pg->session,
        fmt::format("create table {0}.tgt (id int primary key, name text collate {0}.ci unique not null); create "
                    "table {0}.src (like {0}.tgt including all); create table {0}.ch (cid int primary key, {1}); "
                    "insert into {0}.tgt values (1, 'di'); insert into {0}.src values (1, 'dI'); insert into {0}.ch "
                    "values (1, 'di')",
                    s, fmt::format(fmt::runtime(c.child), s)));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    const CommandOutcome applied = apply(id);
    if (c.said.empty()) {
      EXPECT_TRUE(applied.ok) << applied.json;
    } else {
      const std::string said = fmt::format(fmt::runtime(c.said), s);
      EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
      EXPECT_FALSE(applied.ok) << applied.json;
      EXPECT_NE(applied.json.find(said), std::string::npos) << applied.json;
    }
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select name from {}.tgt", s)), c.after);
  }
  for (const std::string action : {"restrict", "no action"}) {
    SCOPED_TRACE(action);
    run(pg->session, fmt::format("drop table if exists {0}.gc, {0}.ch, {0}.src, {0}.tgt", s));
    run(pg->session,
        fmt::format("create table {0}.tgt (id int primary key); create table {0}.src (like {0}.tgt including all); "
                    "create table {0}.ch (cid int primary key, p int references {0}.tgt on delete cascade); create "
                    "table {0}.gc (gid int primary key, c int references {0}.ch on delete {1}); insert into {0}.tgt "
                    "values (1), (2); insert into {0}.src values (2); insert into {0}.ch values (10, 1), (20, 2); "
                    "insert into {0}.gc values (100, 10)",
                    s, action));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    const std::string said = fmt::format(
        "The apply's deletes from {0}.tgt reach rows of {0}.ch ({0}.ch) that 1 row of {0}.gc refer to through its "
        "foreign key gc_c_fkey, which refuses the delete of a row referred to, so the apply fails there: ('100').",
        s);
    EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
    const CommandOutcome applied = apply(id);
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(said), std::string::npos) << applied.json;
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id::text, ',' order by id) from {}.tgt", s)),
              "1,2");
  }
}

// InnoDB refuses a case-only change of a _ci key that rows refer to under
// RESTRICT or NO ACTION, as PostgreSQL's RESTRICT does under a case-blind
// collation: the refusal came from the server. It is foreseen; CASCADE
// re-writes the children.
TEST_F(DataCompareReach, AMariaDbRestrictIsForeseenForAChangeOfCase) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("MariaDB not running");
  const std::string s = scratch_;
  struct Case {
    std::string action;  // ON UPDATE of c's key to tgt (k)
    bool refused;
    std::string after;  // tgt's k and c's reference after the apply
  };
  const std::vector<Case> cases = {
      {"restrict", true, "ABC/ABC"},
      {"no action", true, "ABC/ABC"},
      {"cascade", false, "abc/abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    run(my->session, fmt::format("drop table if exists {0}.c; drop table if exists {0}.src; drop table if exists "
                                 "{0}.tgt",
                                 s));
    run(my->session,
        fmt::format("create table {0}.tgt (id int primary key, k varchar(10) collate utf8mb4_general_ci unique) "
                    "charset utf8mb4; create table {0}.src like {0}.tgt; create table {0}.c (id int primary key, pk "
                    "varchar(10) collate utf8mb4_general_ci, foreign key (pk) references {0}.tgt (k) on update {1}) "
                    "charset utf8mb4; insert into {0}.src values (1, 'abc'); insert into {0}.tgt values (1, 'ABC'); "
                    "insert into {0}.c values (10, 'ABC')",
                    s, c.action));
    const auto [id, warnings] = compared(*my, "src", "tgt");
    const std::string said = fmt::format(
        "The apply updates the target's row ('1'), whose values ('ABC') of k rows of {0}.c refer to through its "
        "foreign key c_ibfk_1, which refuses a change of the values referred to, so the apply fails there.",
        s);
    EXPECT_EQ(warnings.find(said) != std::string::npos, c.refused) << said << " in " << warnings;
    expect_applied_or_refused(apply(id), c.refused ? said : "");
    EXPECT_EQ(db.scalar(my->session, fmt::format("select concat((select k from {0}.tgt), '/', (select pk from "
                                                 "{0}.c))",
                                                 s)),
              c.after);
  }
}

// A PostgreSQL rule that takes the sync's write (DO INSTEAD NOTHING, a
// conditional INSTEAD rule, one whose own write matches nothing) makes the
// row count fall short, and a rule writing another table meets that
// table's checks: the apply's failure blamed someone else, said "1 row(s)"
// and said twice that nothing changed. It names the rule.
TEST_F(DataCompareReach, APostgresRuleThatTakesTheWriteIsNamedInTheApplysFailure) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    std::string rule;    // {0}: the schema; on tgt, which holds (1, 'a'), (2, 'b')
    std::string source;  // rows of src
    std::string failed;  // the whole message ({0}: the schema)
  };
  const std::vector<Case> cases = {
      {"instead nothing on deletes", "create rule tgt_del as on delete to {0}.tgt do instead nothing", "(1, 'a')",
       "The apply's delete of 1 row of {0}.tgt matched 0 rows: the target's rule tgt_del (ON DELETE DO INSTEAD) on "
       "{0}.tgt takes the write, and what a rule writes is not counted as the apply's rows. Nothing was "
       "changed."},
      {"a conditional instead rule on updates",
       "create rule tgt_upd as on update to {0}.tgt where old.id > 1 do instead nothing", "(1, 'A'), (2, 'B')",
       "The apply's update of 1 row of {0}.tgt matched 0 rows: the target's rule tgt_upd (ON UPDATE DO INSTEAD) on "
       "{0}.tgt takes the write, and what a rule writes is not counted as the apply's rows. Nothing was "
       "changed."},
      {"an instead rule whose write matches nothing",
       "create rule tgt_upd as on update to {0}.tgt do instead update {0}.sh set v = new.v where id = old.id",
       "(1, 'A'), (2, 'b')",
       "The apply's update of 1 row of {0}.tgt matched 0 rows: the target's rule tgt_upd (ON UPDATE DO INSTEAD) on "
       "{0}.tgt takes the write, and what a rule writes is not counted as the apply's rows. Nothing was "
       "changed."},
      {"a conditional insert rule",
       "create rule tgt_ins as on insert to {0}.tgt where new.v = 'hold' do instead insert into {0}.sh values (new.id, "
       "new.v)",
       "(1, 'a'), (2, 'b'), (3, 'ok'), (4, 'hold'), (5, 'hold')",
       "The apply's insert of 3 rows of {0}.tgt matched 1 row: the target's rule tgt_ins (ON INSERT DO INSTEAD) on "
       "{0}.tgt takes the write, and what a rule writes is not counted as the apply's rows. Nothing was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.src, {0}.tgt, {0}.sh", s));
    run(pg->session, fmt::format("create table {0}.src (id int primary key, v text); create table {0}.tgt (like "
                                 "{0}.src including all); create table {0}.sh (like {0}.src including all); insert "
                                 "into {0}.src values {1}; insert into {0}.tgt values (1, 'a'), (2, 'b')",
                                 s, c.source));
    run(pg->session, fmt::format(fmt::runtime(c.rule), s));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    const CommandOutcome applied = apply(id);
    EXPECT_FALSE(applied.ok) << applied.json;
    const auto reply = json::parse(applied.json);
    ASSERT_TRUE(reply);
    const json::Value* message = reply->find("message");
    ASSERT_NE(message, nullptr) << applied.json;
    EXPECT_EQ(message->as_string(), fmt::format(fmt::runtime(c.failed), s));
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select concat((select string_agg(id || ':' || v, ',' order by id) "
                                                 "from {0}.tgt), ' / ', (select count(*) from {0}.sh))",
                                                 s)),
              "1:a,2:b / 0");
  }
  // A refusal met by the rule's own write names the rule that sent it there.
  run(pg->session, fmt::format("drop table if exists {0}.src, {0}.tgt, {0}.sh", s));
  run(pg->session, fmt::format("create table {0}.src (id int primary key, v text); create table {0}.tgt (like "
                               "{0}.src including all); create table {0}.sh (id int, v text not null); insert into "
                               "{0}.src values (1, 'p'), (2, null); create rule tgt_ins as on insert to {0}.tgt do "
                               "instead insert into {0}.sh values (new.id, new.v)",
                               s));
  const auto [id, warnings] = compared(*pg, "src", "tgt");
  const CommandOutcome applied = apply(id);
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find(fmt::format("The row was written into sh by the target's rule tgt_ins (ON INSERT DO "
                                          "INSTEAD) on {}.tgt, not by the apply's own statement.",
                                          s)),
            std::string::npos)
      << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select count(*) from {}.sh", s)), "0");
}

// A PostgreSQL BEFORE DELETE trigger on a table a cascade deletes from can
// keep the row (its function returns no row), which then refers to a row
// the apply deleted: the apply answered done over it. The reply names the
// rows left and the trigger; a trigger that lets the delete go is no fault.
TEST_F(DataCompareReach, APostgresTriggerKeepingACascadedRowIsNamedAfterTheApply) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    std::string returns;  // what the trigger's function returns
    std::string on;       // the table the trigger is on
    std::string failed;   // in the apply's failure ({0}: the schema), "" where it goes through
    std::string after;    // the rows of c and g after the apply
  };
  const std::vector<Case> cases = {
      {"the child keeps its row", "null", "c",
       "The apply ran and its changes stay in tgt (0 inserted, 0 updated, 1 deleted), but 1 row of {0}.c that its "
       "deletes were to delete, by the foreign key c_pid_fkey ON DELETE CASCADE, is still there, referring to no "
       "row: ('10'). The target's trigger t (BEFORE DELETE) on {0}.c kept it",
       "10:2 / 100:10"},
      {"the grandchild keeps its row", "null", "g",
       "but 1 row of {0}.g that its deletes were to delete, by the foreign key g_cid_fkey ON DELETE CASCADE from "
       "the rows deleted in {0}.c, is still there, referring to no row: ('100'). The target's trigger t (BEFORE "
       "DELETE) on {0}.g kept it",
       " / 100:10"},
      {"the trigger lets the delete go", "old", "c", "", " / "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.g, {0}.c, {0}.src, {0}.tgt; drop function if exists "
                                 "{0}.f()",
                                 s));
    run(pg->session,
        fmt::format("create table {0}.tgt (id int primary key); create table {0}.src (like {0}.tgt including all); "
                    "create table {0}.c (id int primary key, pid int references {0}.tgt (id) on delete cascade); "
                    "create table {0}.g (id int primary key, cid int references {0}.c (id) on delete cascade); insert "
                    "into {0}.src values (1); insert into {0}.tgt values (1), (2); insert into {0}.c values (10, 2); "
                    "insert into {0}.g values (100, 10); create function {0}.f() returns trigger language plpgsql "
                    "as $$begin return {1}; end$$; create trigger t before delete on {0}.{2} for each row execute "
                    "function {0}.f()",
                    s, c.returns, c.on));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    expect_applied_or_refused(apply(id), fmt::format(fmt::runtime(c.failed), s));
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select concat((select string_agg(id || ':' || pid, ',') from {0}.c), "
                                                 "' / ', (select string_agg(id || ':' || cid, ',') from {0}.g))",
                                                 s)),
              c.after);
  }
}

// A PostgreSQL SET DEFAULT to a default no row of the parent holds after
// the apply is refused by the server: it was only warned of as a write.
// It is foreseen before anything runs; a default a row kept holds, or the
// row updated takes, goes through. The deletes run before the inserts.
TEST_F(DataCompareReach, APostgresSetDefaultToADefaultNoParentHoldsIsForeseen) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    std::string action;  // the key's action on tgt (k)
    std::string fallback;  // the default of c's reference
    std::string source;  // rows of src; tgt holds (1, 1), (2, 2) and c (10, 2)
    std::string said;    // the refusal ({0}: the schema), "" where the apply goes through
    std::string after;   // c after the apply
  };
  const std::vector<Case> cases = {
      {"a delete, a default no row holds", "on delete set default", "99", "(1, 1)",
       "The apply's deletes from {0}.tgt set pk to their defaults ('99'), by the foreign key c_pk_fkey ON DELETE SET "
       "DEFAULT, in 1 row of {0}.c: ('10'), and no row of {0}.tgt holds ('99') after the apply, so the server "
       "refuses it and the apply fails there.",
       "10:2"},
      {"a delete, the default of the row deleted", "on delete set default", "2", "(1, 1)",
       "set pk to their defaults ('2'), by the foreign key c_pk_fkey ON DELETE SET DEFAULT", "10:2"},
      {"a delete, a default a kept row holds", "on delete set default", "1", "(1, 1)", "", "10:1"},
      // The deletes run before the inserts.
      {"a delete, a default only a row inserted holds", "on delete set default", "99", "(1, 1), (3, 99)",
       "set pk to their defaults ('99'), by the foreign key c_pk_fkey ON DELETE SET DEFAULT", "10:2"},
      {"an update, a default no row holds", "on update set default", "99", "(1, 1), (2, 5)",
       "The apply's updates of {0}.tgt set pk to their defaults ('99'), by the foreign key c_pk_fkey ON UPDATE SET "
       "DEFAULT, in 1 row of {0}.c: ('10'), and no row of {0}.tgt holds ('99') after the apply",
       "10:2"},
      {"an update, a default the row updated takes", "on update set default", "5", "(1, 1), (2, 5)", "", "10:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.c, {0}.src, {0}.tgt", s));
    run(pg->session,
        fmt::format("create table {0}.tgt (id int primary key, k int unique); create table {0}.src (like {0}.tgt "
                    "including all); create table {0}.c (id int primary key, pk int default {1} references {0}.tgt (k) "
                    "{2}); insert into {0}.src values {3}; insert into {0}.tgt values (1, 1), (2, 2); insert into "
                    "{0}.c values (10, 2)",
                    s, c.fallback, c.action, c.source));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    const std::string said = fmt::format(fmt::runtime(c.said), s);
    EXPECT_NE(warnings.find(said), std::string::npos) << said << " in " << warnings;
    expect_applied_or_refused(apply(id), said);
    EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id || ':' || pk, ',') from {}.c", s)), c.after);
  }
}

// A PostgreSQL BEFORE UPDATE trigger whose function returns no row skips
// the update: the apply's failure blamed someone else. It names the
// trigger, and the trigger's warning is among the confirmation's reasons.
TEST_F(DataCompareReach, APostgresTriggerThatSkipsAnUpdateIsNamedInTheApplysFailure) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session,
      fmt::format("create table {0}.src (id int primary key, w text); create table {0}.tgt (like {0}.src including "
                  "all); insert into {0}.src values (1, 'new'), (3, 'x'); insert into {0}.tgt values (1, 'old'), (2, "
                  "'y'); create function {0}.f() returns trigger language plpgsql as $$begin if new.w = 'new' then "
                  "return null; end if; return new; end$$; create trigger t before update on {0}.tgt for each row "
                  "execute function {0}.f()",
                  s));
  const auto [id, warnings] = compared(*pg, "src", "tgt");
  const std::string warned = fmt::format("The target's trigger t on {}.tgt runs on the rows the sync updates", s);
  EXPECT_NE(warnings.find(warned), std::string::npos) << warnings;
  const CommandOutcome asked = apply(id, "null");
  EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
  EXPECT_NE(asked.json.find(warned), std::string::npos) << asked.json;
  const CommandOutcome applied = apply(id);
  EXPECT_FALSE(applied.ok) << applied.json;
  const auto reply = json::parse(applied.json);
  ASSERT_TRUE(reply);
  const json::Value* message = reply->find("message");
  ASSERT_NE(message, nullptr) << applied.json;
  EXPECT_EQ(message->as_string(),
            fmt::format("The apply's update of 1 row of {0}.tgt matched 0 rows: the target's trigger t (BEFORE "
                        "UPDATE) on {0}.tgt runs before each row's update and can skip it (as a BEFORE trigger whose "
                        "function returns no row does), or someone else changed or deleted the row since the "
                        "compare. Nothing was changed.",
                        s));
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id || ':' || w, ',' order by id) from {}.tgt", s)),
            "1:old,2:y");
}

// A cascade down a self-referencing table went one step a row, and past 8
// the refusal said "more than 8 tables (n, n, n, …)": it says what the
// limit counts and names the table once.
TEST_F(DataCompareReach, APostgresCascadeTooDeepNamesItsStepsAndTablesOnce) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session,
      fmt::format("create table {0}.tgt (id int primary key); create table {0}.src (like {0}.tgt including all); "
                  "create table {0}.n (id int primary key, parent int references {0}.n (id) on delete cascade, pid "
                  "int references {0}.tgt (id) on delete cascade); insert into {0}.src values (1); insert into "
                  "{0}.tgt values (1), (2); insert into {0}.n values (2, null, 2); insert into {0}.n select g, g - 1, "
                  "null from generate_series(3, 12) g",
                  s));
  const auto [id, warnings] = compared(*pg, "src", "tgt");
  const std::string said = fmt::format(
      "The apply's deletes from {0}.tgt cascade more than 8 steps deep, from row to referring row, through the table "
      "{0}.n, and the compare does not follow them further to name the rows reached. Apply without deletes.",
      s);
  EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
  const CommandOutcome applied = apply(id);
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find(said), std::string::npos) << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select (select count(*) from {0}.n) || '/' || (select count(*) from "
                                               "{0}.tgt)",
                                               s)),
            "11/2");
}

// Rows inserted with their own values into a PostgreSQL identity or serial
// column pass its sequence by, and the target's next insert of its own
// then took a value a row inserted holds. The apply (and the script shown,
// the one it runs) moves the sequence past them where it is behind, and
// leaves one that is ahead as it is.
TEST_F(DataCompareReach, APostgresApplyMovesTheSequencesPastTheValuesItInserts) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  struct Case {
    std::string name;
    std::string column;  // the id column's type
    std::string before;  // run on tgt before the compare ({0}: the schema)
    std::string next;    // the id the target's own next insert takes
  };
  const std::vector<Case> cases = {
      {"identity always", "int generated always as identity", "", "4"},
      {"identity by default", "bigint generated by default as identity", "", "4"},
      {"serial", "serial", "", "4"},
      {"a sequence ahead of the rows", "int generated always as identity",
       "alter table {0}.tgt alter column id restart with 50", "50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(pg->session, fmt::format("drop table if exists {0}.src, {0}.tgt", s));
    run(pg->session, fmt::format("create table {0}.src (id int primary key, v text); create table {0}.tgt (id {1} "
                                 "primary key, v text); insert into {0}.src values (1, 'a'), (2, 'b'), (3, 'c'); "
                                 "insert into {0}.tgt (v) values ('x')",
                                 s, c.column));
    if (!c.before.empty()) run(pg->session, fmt::format(fmt::runtime(c.before), s));
    const auto [id, warnings] = compared(*pg, "src", "tgt");
    const CommandOutcome shown =
        db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
    ASSERT_TRUE(shown.ok) << shown.json;
    const std::string text = json::parse(shown.json)->as_string();
    const std::size_t moved = text.find("setval");
    EXPECT_NE(moved, std::string::npos) << text;
    EXPECT_LT(moved, text.find("COMMIT;")) << text;
    const std::filesystem::path file = db.commands.fixture.folder.path() / "sync.sql";
    const CommandOutcome saved = db.commands.call(
        "data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{},"replace":true}})",
                                         id, SqliteCommands::quoted(file.string())));
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(fs_testing::slurp(file.string()), text);
    const CommandOutcome applied = apply(id);
    EXPECT_TRUE(applied.ok) << applied.json;
    EXPECT_EQ(db.scalar(pg->session, fmt::format("insert into {}.tgt (v) values ('next') returning id", s)), c.next);
  }
}

// A descending PostgreSQL identity was left where it was (the move was for
// ascending ones only), and a MariaDB SEQUENCE a key's default draws from
// was not moved at all: the target's next insert of its own took a value a
// row inserted holds. Both are moved past the values inserted, in the
// apply and the script shown, and one ahead is left as it is.
TEST_F(DataCompareReach, TheApplyMovesDescendingAndMariaDbSequencesPastTheValuesItInserts) {
  struct Case {
    std::string name;
    bool mariadb;
    std::string table;   // tgt's columns; src is (id int primary key, v text)
    std::string source;  // rows of src
    std::string before;  // run on tgt before the compare ({0}: the schema or database)
    std::string next;    // the id the target's own next insert takes
  };
  const std::vector<Case> cases = {
      {"a descending identity", false,
       "id int generated by default as identity (increment by -1 start with -1 minvalue -1000 maxvalue -1) primary "
       "key, v text",
       "(-1, 'a'), (-2, 'b'), (-3, 'c')", "", "-4"},
      {"a descending identity ahead of the rows", false,
       "id int generated by default as identity (increment by -1 start with -1 minvalue -1000 maxvalue -1) primary "
       "key, v text",
       "(-1, 'a'), (-2, 'b'), (-3, 'c')", "alter table {0}.tgt alter column id restart with -50", "-50"},
      {"a MariaDB sequence", true, "id int primary key default (next value for {0}.sq), v text",
       "(1, 'a'), (2, 'b'), (3, 'c')", "", "4"},
      {"a MariaDB sequence ahead of the rows", true, "id int primary key default (next value for {0}.sq), v text",
       "(1, 'a'), (2, 'b'), (3, 'c')", "do setval({0}.sq, 50)", "51"},
  };
  std::optional<Server> pg;
  std::optional<Server> my;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mariadb && !my) my = mariadb();
    if (!c.mariadb && !pg) pg = postgres();
    if (c.mariadb && !my) CV_SKIP_OR_FAIL("MariaDB not running");
    if (!c.mariadb && !pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
    const Server& server = c.mariadb ? *my : *pg;
    const std::string s = scratch_;
    const std::string fresh = c.mariadb ? "drop table if exists {0}.src; drop table if exists {0}.tgt; drop sequence "
                                          "if exists {0}.sq; create sequence {0}.sq"
                                        : "drop table if exists {0}.src, {0}.tgt";
    run(server.session, fmt::format(fmt::runtime(fresh), s));
    run(server.session, fmt::format("create table {0}.src (id int primary key, v text); create table {0}.tgt ({1}); "
                                    "insert into {0}.src values {2}; insert into {0}.tgt (v) values ('x')",
                                    s, fmt::format(fmt::runtime(c.table), s), c.source));
    if (!c.before.empty()) run(server.session, fmt::format(fmt::runtime(c.before), s));
    const auto [id, warnings] = compared(server, "src", "tgt");
    const CommandOutcome shown =
        db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
    ASSERT_TRUE(shown.ok) << shown.json;
    const std::string text = json::parse(shown.json)->as_string();
    const std::size_t moved = text.find(c.mariadb ? "SETVAL" : "setval");
    EXPECT_NE(moved, std::string::npos) << text;
    EXPECT_LT(moved, text.find("COMMIT;")) << text;
    const std::filesystem::path file = db.commands.fixture.folder.path() / "sync.sql";
    const CommandOutcome saved = db.commands.call(
        "data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{},"replace":true}})",
                                         id, SqliteCommands::quoted(file.string())));
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(fs_testing::slurp(file.string()), text);
    const CommandOutcome applied = apply(id);
    EXPECT_TRUE(applied.ok) << applied.json;
    run(server.session, fmt::format("insert into {}.tgt (v) values ('next')", s));
    EXPECT_EQ(db.scalar(server.session, fmt::format("select id from {}.tgt where v = 'next'", s)), c.next);
  }
}

// A PostgreSQL table's reads, updates and deletes reach the rows of the
// tables inheriting from it: the compare counted a child's rows as the
// table's own, and the apply deleted and updated them through it, with the
// child's columns the compare never read.
TEST_F(DataCompareReach, APostgresTablesInheritanceChildrenAreNeitherComparedNorWritten) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format(
                       "create table {0}.src (id int primary key, w text); create table {0}.src2 (z int) inherits "
                       "({0}.src); create table {0}.tgt (id int primary key, w text); create table {0}.tgt2 (z int) "
                       "inherits ({0}.tgt); insert into {0}.src values (1, 'a'), (4, 'e'); insert into {0}.src2 "
                       "values (3, 'c', 7); insert into {0}.tgt values (1, 'b'); insert into {0}.tgt2 values "
                       "(2, 'c', 0), (4, 'd', 8)",
                       s));
  const auto rows = [&](const std::string& table) {
    return db.scalar(pg->session, fmt::format("select string_agg(tableoid::regclass::text || '|' || id || '|' || w, "
                                              "',' order by tableoid::regclass::text, id) from {}.{}",
                                              s, table));
  };
  const auto [id, warnings] = compared(*pg, "src", "tgt");
  EXPECT_NE(warnings.find(fmt::format("{}.src2 inherits from", s)), std::string::npos) << warnings;
  EXPECT_NE(warnings.find(fmt::format("{}.tgt2 inherits from", s)), std::string::npos) << warnings;
  const CommandOutcome shown =
      db.commands.call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
  ASSERT_TRUE(shown.ok) << shown.json;
  const std::string text = json::parse(shown.json)->as_string();
  EXPECT_NE(text.find(fmt::format(R"(UPDATE ONLY "{}"."tgt")", s)), std::string::npos) << text;
  EXPECT_EQ(text.find(fmt::format(R"(UPDATE "{}"."tgt")", s)), std::string::npos) << text;
  const CommandOutcome applied = apply(id);
  EXPECT_TRUE(applied.ok) << applied.json;
  // The target's child keeps its rows, the source's child's row is not
  // copied, and the target's own rows end as the source's own.
  EXPECT_EQ(rows("tgt"), fmt::format("{0}.tgt|1|a,{0}.tgt|4|e,{0}.tgt2|2|c,{0}.tgt2|4|d", s));
  EXPECT_EQ(rows("src"), fmt::format("{0}.src|1|a,{0}.src|4|e,{0}.src2|3|c", s));
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(id || ':' || z, ',' order by id) from {}.tgt2", s)),
            "2:0,4:8");
}

// A partitioned table keeps its rows in its partitions: compared and
// written whole, on either side.
TEST_F(DataCompareReach, APostgresPartitionedTableIsComparedAndWrittenWithItsPartitions) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("PostgreSQL not running");
  const std::string s = scratch_;
  run(pg->session, fmt::format(
                       "create table {0}.src (id int primary key, w text) partition by range (id); create table "
                       "{0}.src_p partition of {0}.src for values from (0) to (100); create table {0}.tgt (id int "
                       "primary key, w text) partition by range (id); create table {0}.tgt_p partition of {0}.tgt for "
                       "values from (0) to (100); insert into {0}.src values (1, 'a'), (2, 'b'); insert into {0}.tgt "
                       "values (1, 'x'), (3, 'c')",
                       s));
  const auto [id, warnings] = compared(*pg, "src", "tgt");
  EXPECT_EQ(warnings.find("inherits from"), std::string::npos) << warnings;
  const CommandOutcome applied = apply(id);
  EXPECT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(db.scalar(pg->session, fmt::format("select string_agg(tableoid::regclass::text || '|' || id || '|' || w, "
                                               "',' order by id) from {}.tgt",
                                               s)),
            fmt::format("{0}.tgt_p|1|a,{0}.tgt_p|2|b", s));
}

}  // namespace
}  // namespace cv::app
