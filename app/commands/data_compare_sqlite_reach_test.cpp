// The rows a SQLite foreign key's actions reach from a data compare's
// apply, for each pair of the parent's and the child's collations: judged
// by what SQLite itself deleted, changed or refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

const std::vector<std::string> kCollations = {"BINARY", "NOCASE", "RTRIM"};

class DataCompareSqliteReach : public ::testing::Test {
 public:
  void SetUp() override {
    connection_ = db.add_connection("SQLite", Environment::local, false);
    session_ = db.open(connection_);
    path_ = (db.commands.fixture.folder.path() / "data.db").string();
  }

  // Runs `sql` on the file apart from the application, with foreign keys
  // off (children referring to no row are part of the fixture); the error's
  // text, none where it ran.
  std::optional<std::string> exec(const std::string& sql, bool foreign_keys = false) {
    sqlite3* handle = nullptr;
    std::optional<std::string> failed;
    if (sqlite3_open(path_.c_str(), &handle) != SQLITE_OK) {
      failed = handle != nullptr ? sqlite3_errmsg(handle) : "cannot open";
    } else {
      sqlite3_busy_timeout(handle, 5000);
      const std::string all = fmt::format("pragma foreign_keys = {}; {}", foreign_keys ? "on" : "off", sql);
      char* message = nullptr;
      if (sqlite3_exec(handle, all.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        failed = message != nullptr ? message : "failed";
      }
      sqlite3_free(message);
    }
    sqlite3_close(handle);
    return failed;
  }

  // Whether the apply's writes, run by SQLite itself and rolled back,
  // delete the child row `cid` or change its reference from `was`.
  bool sqlite_reaches(const std::string& cid, const std::string& was) {
    sqlite3* handle = nullptr;
    bool reached = false;
    if (sqlite3_open(path_.c_str(), &handle) == SQLITE_OK) {
      sqlite3_busy_timeout(handle, 5000);
      const std::string writes = fmt::format("pragma foreign_keys = on; begin; {};", kWrites);
      EXPECT_EQ(sqlite3_exec(handle, writes.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
      sqlite3_stmt* statement = nullptr;
      const std::string read = fmt::format("select ifnull(p, '-') from ch where cid = {}", cid);
      if (sqlite3_prepare_v2(handle, read.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        reached = sqlite3_step(statement) != SQLITE_ROW ||
                  reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) != was;
      }
      sqlite3_finalize(statement);
      sqlite3_exec(handle, "rollback", nullptr, nullptr, nullptr);
    }
    sqlite3_close(handle);
    return reached;
  }

  // The child's rows, cid to its reference ("-" for NULL).
  std::map<std::string, std::string> children() { return rows_of("ch", "cid", "p"); }

  // The rows of `table`, its key `id` to its reference `ref`.
  std::map<std::string, std::string> rows_of(const std::string& table, const std::string& id, const std::string& ref) {
    std::map<std::string, std::string> rows;
    const std::string text = db.scalar(
        session_, fmt::format("select ifnull(group_concat({1} || '=' || ifnull({2}, '-'), '|'), '') from (select "
                              "{1}, {2} from {0} order by {1})",
                              table, id, ref));
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = std::min(text.find('|', at), text.size());
      const std::string row = text.substr(at, end - at);
      const std::size_t eq = row.find('=');
      rows[row.substr(0, eq)] = row.substr(eq + 1);
      at = end + 1;
    }
    return rows;
  }

  // The keys of the rows deleted or changed from `before` to `after`.
  static std::set<std::string> changed(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
    std::set<std::string> out;
    for (const auto& [id, ref] : before) {
      const auto now = after.find(id);
      if (now == after.end() || now->second != ref) out.insert(id);
    }
    return out;
  }

  // The rows named in `words` numbered from `least` on.
  static std::set<std::string> named_from(const std::string& words, int least) {
    std::set<std::string> out;
    for (const std::string& id : named(words)) {
      if (std::stoi(id) >= least) out.insert(id);
    }
    return out;
  }

  // The child rows named in `words` ("('21')"): the children are numbered
  // from 10, the parents below.
  static std::set<std::string> named(const std::string& words) {
    std::set<std::string> out;
    static const std::regex row(R"(\('(\d+)'\))");
    for (auto it = std::sregex_iterator(words.begin(), words.end(), row); it != std::sregex_iterator(); ++it) {
      if (std::stoi((*it)[1].str()) >= 10) out.insert((*it)[1].str());
    }
    return out;
  }

  std::string side(const std::string& table) const {
    return fmt::format(R"({{"connection_id":"{}","database":"main","schema":null,"table":"{}"}})", connection_,
                       table);
  }

  CommandOutcome compare() {
    return db.commands.call("data_compare", fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"job"}})",
                                                        side("src"), side("tgt")));
  }

  CommandOutcome apply(const std::string& id, const std::string& confirmation = R"({"acknowledged":true})") {
    return db.commands.call(
        "data_compare_apply",
        fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{}}})", id,
                    confirmation));
  }

  // Parent tables src and tgt of `collation` and the child ch of
  // `child_collation` referring to tgt by `actions`, seeded with `children`.
  void seed(const std::string& collation, const std::string& child_collation, const std::string& actions,
            const std::string& children) {
    const std::optional<std::string> failed = exec(fmt::format(
        "drop table if exists ch; drop table if exists src; drop table if exists tgt; create table src (id integer "
        "primary key, v text collate {0} unique); create table tgt (id integer primary key, v text collate {0} "
        "unique); create table ch (cid integer primary key, p text collate {1} default 'dflt' references tgt (v) "
        "{2}); insert into src values {3}; insert into tgt values {4}; insert into ch values {5}",
        collation, child_collation, actions, kSource, kTarget, children));
    ASSERT_FALSE(failed) << *failed;
  }

  // The apply's writes to tgt: row 1 deleted, 2 moved to another value, 3
  // and 4 respelled ('cy' to 'CY', 'di' to 'di '), which NOCASE and RTRIM
  // hold for no change.
  static constexpr const char* kTarget = "(1, 'bob'), (2, 'ann'), (3, 'cy'), (4, 'di'), (9, 'dflt')";
  static constexpr const char* kSource = "(2, 'zed'), (3, 'CY'), (4, 'di '), (9, 'dflt')";
  static constexpr const char* kWrites =
      "delete from tgt where id = 1; update tgt set v = 'zed' where id = 2; update tgt set v = 'CY' where id = 3; "
      "update tgt set v = 'di ' where id = 4";

  SqliteCommands db;
  std::string connection_;
  std::string session_;
  std::string path_;
};

// SQLite matches a child row to the parent's value by the parent column's
// collation, whatever the child's own, and runs an ON UPDATE action only
// where that collation holds the new value other than the old. The rows the
// compare names, before the apply and in its question, are those SQLite
// then deletes or changes; a RESTRICT is foreseen exactly where SQLite
// refuses.
TEST_F(DataCompareSqliteReach, TheRowsNamedAreTheRowsSqliteReaches) {
  // Every spelling of each parent value, and values other spellings of
  // which the parent holds.
  const std::string every =
      "(10, 'bob'), (11, 'BOB'), (12, 'bob '), (13, 'Bob '), (20, 'ann'), (21, 'ANN'), (22, 'ann '), (30, 'cy'), "
      "(31, 'CY'), (32, 'cy '), (40, 'di'), (41, 'DI'), (42, 'di ')";
  // Without the parents' own spellings, for RESTRICT: which of them SQLite
  // refuses for depends on the collation alone.
  const std::string respelled = "(11, 'BOB'), (12, 'bob '), (13, 'Bob '), (21, 'ANN'), (22, 'ann ')";
  for (const std::string& parent : kCollations) {
    for (const std::string& child : kCollations) {
      for (const std::string action : {"cascade", "set null", "set default", "restrict"}) {
        SCOPED_TRACE(fmt::format("parent {}, child {}, {}", parent, child, action));
        const bool restrict = std::string(action) == "restrict";
        seed(parent, child, fmt::format("on delete {0} on update {0}", action), restrict ? respelled : every);
        const std::map<std::string, std::string> before = children();
        // SQLite's own answer to the same writes, rolled back.
        const std::optional<std::string> refused = exec(fmt::format("begin; {}; rollback", kWrites), true);
        ASSERT_EQ(children(), before);
        const CommandOutcome first = compare();
        ASSERT_TRUE(first.ok) << first.json;
        const auto reply = json::parse(first.json);
        const std::string id = reply->find("compare_id")->as_string();
        const std::string warnings = json::to_json(*reply->find("diff")->find("warnings"));
        const CommandOutcome asked = apply(id, "null");
        if (restrict && refused) {
          EXPECT_NE(warnings.find("which refuses"), std::string::npos) << warnings;
          const CommandOutcome applied = apply(id);
          EXPECT_FALSE(applied.ok) << applied.json;
          EXPECT_EQ(children(), before);
          continue;
        }
        ASSERT_FALSE(refused) << *refused;
        EXPECT_EQ(warnings.find("which refuses"), std::string::npos) << warnings;
        const CommandOutcome applied = apply(id);
        ASSERT_TRUE(applied.ok) << applied.json;
        const std::map<std::string, std::string> after = children();
        std::set<std::string> reached;
        for (const auto& [cid, p] : before) {
          const auto now = after.find(cid);
          if (now == after.end() || now->second != p) reached.insert(cid);
        }
        EXPECT_EQ(named(warnings), reached) << warnings;
        if (!reached.empty()) {
          EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
          EXPECT_EQ(named(asked.json), reached) << asked.json;
        }
      }
    }
  }
}

// Below the first level SQLite runs a key's ON UPDATE action only where the
// referred column's own collation holds its new value other than the old:
// a child's reference respelled by the cascade ('cy' to 'CY' in a NOCASE
// column) leaves the rows referring to it as they were. The rows named in
// the table below the child are those SQLite deletes or changes there.
TEST_F(DataCompareSqliteReach, TheRowsNamedBelowTheChildAreTheRowsSqliteChanges) {
  for (const std::string& parent : kCollations) {
    for (const std::string& child : kCollations) {
      for (const std::string action : {"cascade", "set null", "set default"}) {
        SCOPED_TRACE(fmt::format("parent {}, child {}, below {}", parent, child, action));
        for (const std::string on_delete : {"cascade", "set null"}) {
          SCOPED_TRACE(fmt::format("child on delete {}", on_delete));
          const std::optional<std::string> failed = exec(fmt::format(
              "drop table if exists gc; drop table if exists ch; drop table if exists src; drop table if exists tgt; "
              "create table src (id integer primary key, v text collate {0} unique); create table tgt (id integer "
              "primary key, v text collate {0} unique); create table ch (cid integer primary key, p text collate {1} "
              "unique references tgt (v) on delete {3} on update cascade); create table gc (gid integer primary key, "
              "q text default 'dflt' references ch (p) on delete {2} on update {2}); insert into src values {4}; "
              "insert into tgt values {5}; insert into ch values (10, 'bob'), (20, 'ann'), (30, 'cy'), (40, 'di'), "
              "(90, 'dflt'); insert into gc values (100, 'bob'), (101, 'ann'), (102, 'cy'), (103, 'CY'), (104, "
              "'di'), (105, 'di '), (106, 'dflt')",
              parent, child, action, on_delete, kSource, kTarget));
          ASSERT_FALSE(failed) << *failed;
          const std::map<std::string, std::string> before = rows_of("gc", "gid", "q");
          const CommandOutcome first = compare();
          ASSERT_TRUE(first.ok) << first.json;
          const auto reply = json::parse(first.json);
          const std::string warnings = json::to_json(*reply->find("diff")->find("warnings"));
          const CommandOutcome asked = apply(reply->find("compare_id")->as_string(), "null");
          const CommandOutcome applied = apply(reply->find("compare_id")->as_string());
          ASSERT_TRUE(applied.ok) << applied.json;
          const std::set<std::string> reached = changed(before, rows_of("gc", "gid", "q"));
          EXPECT_EQ(named_from(warnings, 100), reached) << warnings;
          EXPECT_EQ(named_from(asked.json, 100), reached) << asked.json;
        }
      }
    }
  }
}

// Down a chain of ON UPDATE CASCADE keys SQLite sets each level to the new
// value, and goes further only from the rows whose own collation holds it
// other than their old one: the rows two levels below a respelling ('cy' to
// 'CY' under NOCASE, 'di' to 'di ' under RTRIM) stay as they were.
TEST_F(DataCompareSqliteReach, TheRowsNamedDownAChainOfCascadesAreTheRowsSqliteChanges) {
  for (const std::string& middle : kCollations) {
    for (const std::string action : {"cascade", "set null", "set default"}) {
      SCOPED_TRACE(fmt::format("middle {}, below {}", middle, action));
      const std::optional<std::string> failed = exec(fmt::format(
          "drop table if exists ggc; drop table if exists gc; drop table if exists ch; drop table if exists src; "
          "drop table if exists tgt; create table src (id integer primary key, v text unique); create table tgt (id "
          "integer primary key, v text unique); create table ch (cid integer primary key, p text unique references "
          "tgt (v) on update cascade); create table gc (gid integer primary key, q text collate {0} unique "
          "references ch (p) on update cascade); create table ggc (xid integer primary key, r text default 'dflt' "
          "references gc (q) on update {1}); insert into src values {2}; insert into tgt values {3}; insert into ch "
          "values (10, 'ann'), (30, 'cy'), (40, 'di'), (90, 'dflt'); insert into gc values (100, 'ann'), (102, 'cy'), "
          "(104, 'di'), (109, 'dflt'); insert into ggc values (1000, 'ann'), (1002, 'cy'), (1003, 'CY'), (1004, "
          "'di'), (1005, 'di ')",
          middle, action, kSource, kTarget));
      ASSERT_FALSE(failed) << *failed;
      const std::map<std::string, std::string> before = rows_of("ggc", "xid", "r");
      const CommandOutcome first = compare();
      ASSERT_TRUE(first.ok) << first.json;
      const auto reply = json::parse(first.json);
      const std::string warnings = json::to_json(*reply->find("diff")->find("warnings"));
      const CommandOutcome applied = apply(reply->find("compare_id")->as_string());
      ASSERT_TRUE(applied.ok) << applied.json;
      EXPECT_EQ(named_from(warnings, 1000), changed(before, rows_of("ggc", "xid", "r"))) << warnings;
    }
  }
}

// A child row written since the compare that SQLite's action would reach
// (by the parent's collation) refuses the apply with nothing changed; one
// it would not reach lets the apply run and stays as it was.
TEST_F(DataCompareSqliteReach, ARowWrittenSinceIsRefusedExactlyWhereSqliteWouldReachIt) {
  for (const std::string& parent : kCollations) {
    for (const std::string& child : kCollations) {
      for (const std::string written : {"'BOB'", "'bob  '", "'ANN'", "'ann  '"}) {
        SCOPED_TRACE(fmt::format("parent {}, child {}, written {}", parent, child, written));
        seed(parent, child, "on delete cascade on update cascade", "(10, 'bob'), (20, 'ann')");
        const CommandOutcome first = compare();
        ASSERT_TRUE(first.ok) << first.json;
        const std::string id = json::parse(first.json)->find("compare_id")->as_string();
        ASSERT_FALSE(exec(fmt::format("insert into ch values (50, {})", written)));
        const std::map<std::string, std::string> before = children();
        const bool reached = sqlite_reaches("50", before.at("50"));
        const CommandOutcome applied = apply(id);
        if (reached) {
          EXPECT_FALSE(applied.ok) << applied.json;
          EXPECT_NE(applied.json.find("('50')"), std::string::npos) << applied.json;
          EXPECT_NE(applied.json.find("Nothing was changed."), std::string::npos) << applied.json;
          EXPECT_EQ(children(), before);
        } else {
          EXPECT_TRUE(applied.ok) << applied.json;
          EXPECT_EQ(children().at("50"), before.at("50"));
        }
      }
    }
  }
}

// A SET DEFAULT to a default no row of the parent holds after the apply
// made SQLite answer only "FOREIGN KEY constraint failed": it is foreseen
// before anything runs, and a default a row kept holds, or the row updated
// takes, goes through. The deletes run before the inserts.
TEST_F(DataCompareSqliteReach, ASetDefaultToADefaultNoParentHoldsIsForeseen) {
  struct Case {
    std::string name;
    std::string action;    // the key's action on tgt (k)
    std::string fallback;  // the default of ch's reference
    std::string source;    // rows of src; tgt holds (1, 1), (2, 2) and ch (10, 2)
    std::string said;      // in the refusal, "" where the apply goes through
    std::string after;     // ch's reference after the apply
  };
  const std::vector<Case> cases = {
      {"a delete, a default no row holds", "on delete set default", "99", "(1, 1)",
       "The apply's deletes from main.tgt set p to their defaults ('99'), by the foreign key ch_fk_0 ON DELETE "
       "SET DEFAULT, in 1 row of main.ch: ('10'), and no row of main.tgt holds ('99') after the apply, so the "
       "server refuses it and the apply fails there.",
       "2"},
      {"a delete, a default a kept row holds", "on delete set default", "1", "(1, 1)", "", "1"},
      // The deletes run before the inserts.
      {"a delete, a default only a row inserted holds", "on delete set default", "99", "(1, 1), (3, 99)",
       "set p to their defaults ('99'), by the foreign key ch_fk_0 ON DELETE SET DEFAULT", "2"},
      {"an update, a default the row updated takes", "on update set default", "5", "(1, 1), (2, 5)", "", "5"},
      {"an update, a default no row holds", "on update set default", "99", "(1, 1), (2, 5)",
       "The apply's updates of main.tgt set p to their defaults ('99'), by the foreign key ch_fk_0 ON UPDATE SET "
       "DEFAULT",
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(exec(fmt::format(
        "drop table if exists ch; drop table if exists src; drop table if exists tgt; create table src (id integer "
        "primary key, k int unique); create table tgt (id integer primary key, k int unique); create table ch (cid "
        "integer primary key, p int default {0} references tgt (k) {1}); insert into src values {2}; insert into tgt "
        "values (1, 1), (2, 2); insert into ch values (10, 2)",
        c.fallback, c.action, c.source)));
    const CommandOutcome first = compare();
    ASSERT_TRUE(first.ok) << first.json;
    const std::string id = json::parse(first.json)->find("compare_id")->as_string();
    const CommandOutcome applied = apply(id);
    if (c.said.empty()) {
      EXPECT_TRUE(applied.ok) << applied.json;
    } else {
      EXPECT_NE(first.json.find(c.said), std::string::npos) << first.json;
      EXPECT_FALSE(applied.ok) << applied.json;
      EXPECT_NE(applied.json.find(c.said), std::string::npos) << applied.json;
    }
    EXPECT_EQ(children().at("10"), c.after);
  }
}

// SQLite checks a key after each statement, and the apply updates rows
// before it inserts any: an update writing a reference to a row only the
// apply inserts, or to no row at all, failed with "FOREIGN KEY constraint
// failed". Both are foreseen before anything runs, as on the other engines.
TEST_F(DataCompareSqliteReach, AnUpdateReferringToARowNotThereYetIsForeseen) {
  struct Case {
    std::string name;
    std::string source;  // rows of src; tgt holds (1, null), (2, 1)
    std::string said;    // in the refusal
  };
  const std::vector<Case> cases = {
      {"a row only the apply inserts", "(1, null), (5, null), (2, 5)",
       "The source's row ('2') writes (5) into parent of main.tgt, whose foreign key tgt_fk_0 takes only the "
       "values of main.tgt (id), and only a row the apply inserts holds them"},
      {"no row at all", "(1, null), (2, 7)",
       "The source's row ('2') writes (7) into parent of main.tgt, whose foreign key tgt_fk_0 takes only the "
       "values of main.tgt (id), and no row there holds them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(exec(fmt::format(
        "drop table if exists src; drop table if exists tgt; create table src (id integer primary key, parent int "
        "references src (id)); create table tgt (id integer primary key, parent int references tgt (id)); insert into "
        "src values {}; insert into tgt values (1, null), (2, 1)",
        c.source)));
    const CommandOutcome first = compare();
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_NE(first.json.find(c.said), std::string::npos) << first.json;
    const std::string id = json::parse(first.json)->find("compare_id")->as_string();
    const CommandOutcome applied = apply(id);
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find(c.said), std::string::npos) << applied.json;
    EXPECT_EQ(rows_of("tgt", "id", "parent"), (std::map<std::string, std::string>{{"1", "-"}, {"2", "1"}}));
  }
}

// An SQLite BEFORE UPDATE trigger that raises IGNORE skips the update: the
// apply's failure blamed someone else. It names the trigger, and the
// trigger's warning is among the confirmation's reasons.
TEST_F(DataCompareSqliteReach, ATriggerThatSkipsAnUpdateIsNamedInTheApplysFailure) {
  ASSERT_FALSE(exec(
      "create table src (id integer primary key, w text); create table tgt (id integer primary key, w text); insert "
      "into src values (1, 'new'), (3, 'x'); insert into tgt values (1, 'old'), (2, 'y'); create trigger t before "
      "update on tgt when new.w = 'new' begin select raise(ignore); end"));
  const CommandOutcome first = compare();
  ASSERT_TRUE(first.ok) << first.json;
  const std::string id = json::parse(first.json)->find("compare_id")->as_string();
  const std::string warned = "The target's trigger t on main.tgt runs on the rows the sync updates";
  EXPECT_NE(first.json.find(warned), std::string::npos) << first.json;
  const CommandOutcome asked = apply(id, "null");
  EXPECT_NE(asked.json.find(R"("status":"needs_confirmation")"), std::string::npos) << asked.json;
  EXPECT_NE(asked.json.find(warned), std::string::npos) << asked.json;
  const CommandOutcome applied = apply(id);
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(applied.json.find("The apply's update of 1 row of main.tgt matched 0 rows: the target's trigger t (BEFORE "
                              "UPDATE) on main.tgt runs before each row's update and can skip it (as RAISE(IGNORE) "
                              "does), or someone else changed or deleted the row since the compare."),
            std::string::npos)
      << applied.json;
  EXPECT_EQ(rows_of("tgt", "id", "w"), (std::map<std::string, std::string>{{"1", "old"}, {"2", "y"}}));
}

}  // namespace
}  // namespace cv::app
