#include "core/compare/sync_statements.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/param_text.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/sql/multi_insert.hpp"

// The first statement of a PostgreSQL script for the database "db".
#define PG_DB_CHECK                                                                                                  \
  "SELECT CASE WHEN current_database() = 'db' THEN 0 ELSE CAST('This script changes the database ' || 'db' || ', " \
  "but this session is on the database ' || current_database() || '; nothing was changed.' AS integer) END AS "   \
  "database_check;\n"

namespace cv {
namespace {

using fs_testing::ScratchDir;

StructureColumn col(std::string name, std::string type) {
  StructureColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

// A target t(id, name, img) keyed on id, whose img a sync does not write.
SyncTarget target_of(const SqlDialect& dialect, const std::string& journal) {
  SyncTarget t;
  t.object.kind = ObjectKind::table;
  t.object.database = "db";
  t.object.schema = dialect.flavor() == Flavor::postgres || dialect.flavor() == Flavor::sqlserver
                        ? std::optional<std::string>("public")
                        : std::nullopt;
  t.object.name = "t";
  t.structure.object = t.object;
  t.structure.columns = {col("id", "integer"), col("name", "text"), col("img", "bytea")};
  t.structure.row_identity = {"id"};
  t.column_names = {"id", "name", "img"};
  t.synced = {true, true, false};
  t.key_count = 1;
  t.dialect = &dialect;
  t.journal_path = journal;
  return t;
}

std::string journal_text(const std::vector<SyncChange>& changes) {
  std::string out;
  for (const auto& c : changes) out += json::to_json(c) + "\n";
  return out;
}

const std::vector<SyncChange> kMixed = {
    {SyncChange::Insert{{Cell::number("1"), Cell::text("it's"), Cell::null()}}},
    {SyncChange::Update{{Cell::number("2")}, {1}, {Cell::text("two")}}},
    {SyncChange::Delete{{Cell::number("4")}}},
    {SyncChange::Insert{{Cell::number("5"), Cell::null(), Cell::null()}}},
};

std::string script(const SyncTarget& target, SyncKinds kinds, std::string_view header = "") {
  SyncStatementStream stream(target, kinds, true);
  auto text = sync_script_text(stream, header, 1 << 20);
  if (!text) return "error: " + text.error().message;
  return text->value_or("too large");
}

TEST(SyncStatements, DeletesThenUpdatesThenInsertsPerFlavour) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  fs_testing::put(journal, journal_text(kMixed));
  const SyncKinds all{true, true, true};
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    const char* expected;
  };
  const Case cases[] = {
      {"postgres", postgres_dialect(),
       "BEGIN;\n"
       "SET LOCAL standard_conforming_strings = on;\n" PG_DB_CHECK
       "DELETE FROM \"public\".\"t\" WHERE \"id\" = '4';\n"
       "UPDATE \"public\".\"t\" SET \"name\" = 'two' WHERE \"id\" = '2';\n"
       "INSERT INTO \"public\".\"t\" (\"id\", \"name\") VALUES ('1', 'it''s'), ('5', NULL);\n"
       "COMMIT;\n"},
      {"mysql", mysql_dialect(),
       "SET NAMES utf8mb4;\n"
       "SET @cv_sql_mode = @@SESSION.sql_mode;\n"
       "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n"
       "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES');\n"
       "START TRANSACTION;\n"
       "DELETE FROM `db`.`t` WHERE `id` = '4';\n"
       "UPDATE `db`.`t` SET `name` = 'two' WHERE `id` = '2';\n"
       "INSERT INTO `db`.`t` (`id`, `name`) VALUES ('1', 'it''s'), ('5', NULL);\n"
       "COMMIT;\n"
       "SET SESSION sql_mode = @cv_sql_mode;\n"},
      {"sqlite", sqlite_dialect(),
       "-- sqlite3 goes on past a failed statement: run this with sqlite3 -bail, so that a failure changes nothing.\n"
       "BEGIN;\n"
       "DELETE FROM \"db\".\"t\" WHERE \"id\" = '4';\n"
       "UPDATE \"db\".\"t\" SET \"name\" = 'two' WHERE \"id\" = '2';\n"
       "INSERT INTO \"db\".\"t\" (\"id\", \"name\") VALUES ('1', 'it''s'), ('5', NULL);\n"
       "COMMIT;\n"},
      // No transaction: a failed statement there leaves the others to run.
      {"sqlserver", sqlserver_dialect(),
       "DELETE FROM [public].[t] WHERE [id] = N'4';\n"
       "UPDATE [public].[t] SET [name] = N'two' WHERE [id] = N'2';\n"
       "INSERT INTO [public].[t] ([id], [name]) VALUES (N'1', N'it''s'), (N'5', NULL);\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script(target_of(c.dialect, journal), all), c.expected) << c.name;
  }
}

// An update that moves a row's reference off a row the sync deletes is made
// before the deletes, once; the other updates keep their place after them,
// and without deletes chosen the order is the usual one.
TEST(SyncStatements, EarlyUpdatesGoBeforeTheDeletesOnce) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  fs_testing::put(journal, journal_text(kMixed));
  SyncTarget target = target_of(sqlite_dialect(), journal);
  target.early_updates = {{"2"}};
  const std::string update = "UPDATE \"db\".\"t\" SET \"name\" = 'two' WHERE \"id\" = '2';\n";
  const std::string remove = "DELETE FROM \"db\".\"t\" WHERE \"id\" = '4';\n";
  const std::string all = script(target, SyncKinds{true, true, true});
  ASSERT_NE(all.find(update), std::string::npos) << all;
  EXPECT_LT(all.find(update), all.find(remove)) << all;
  EXPECT_EQ(all.find(update, all.find(update) + 1), std::string::npos) << all;
  const std::string without_deletes = script(target, SyncKinds{true, true, false});
  EXPECT_NE(without_deletes.find(update), std::string::npos) << without_deletes;
  target.early_updates = {{"3"}};
  const std::string other = script(target, SyncKinds{true, true, true});
  EXPECT_GT(other.find(update), other.find(remove)) << other;
}

// The leading characters a unique key reads of a column, where it reads a
// prefix only; a part read otherwise is told apart.
TEST(SyncStatements, KeyPrefixRead) {
  struct Case {
    const char* definition;
    std::optional<std::size_t> prefix;
    bool unread;
  };
  const Case cases[] = {
      {"UNIQUE KEY `k8` (`v`(2))", 2, false},
      {"UNIQUE KEY `k9` (`a`, `v`(12))", 12, false},
      {"UNIQUE KEY `k` (`v`)", std::nullopt, false},
      {"CREATE UNIQUE INDEX x5_u ON public.x5 USING btree (\"left\"(v, 1))", 1, false},
      {"CREATE UNIQUE INDEX x ON public.x USING btree (\"substring\"(v, 1, 3))", 3, false},
      {"CREATE UNIQUE INDEX x7_u ON x7 (SUBSTR(V,1,1))", 1, false},
      {"CREATE UNIQUE INDEX x ON t (substr(v, 2, 1))", std::nullopt, true},
      {"CREATE UNIQUE INDEX x ON t (\"right\"(v, 2))", std::nullopt, true},
      {"CREATE UNIQUE INDEX x ON t (left(w, 1), v)", std::nullopt, false},
      {"CREATE UNIQUE INDEX x ON t USING btree (v) WHERE (\"left\"(v, 1) <> 'x')", std::nullopt, false},
      {"CREATE UNIQUE INDEX x ON t (left(v, 4), substr(v, 1, 2))", 2, false},
      {"CREATE UNIQUE INDEX x ON t USING btree (\"left\"((v)::text, 2))", 2, false},
      {"CREATE UNIQUE INDEX x ON t USING btree (\"right\"((v)::text, 1))", std::nullopt, true},
      {"CREATE UNIQUE INDEX x ON t USING btree (\"left\"(v::character varying, 3))", 3, false},
  };
  for (const Case& c : cases) {
    bool unread = false;
    IndexInfo x;
    x.definition = c.definition;
    x.unique = true;
    EXPECT_EQ(key_prefix_read(x, "v", &unread), c.prefix) << c.definition;
    EXPECT_EQ(unread, c.unread) << c.definition;
  }
}

// An instant lands in a MariaDB TIMESTAMP as its UTC time in a statement
// whose zone is UTC, whatever the session's; a statement without one keeps
// the session's zone, and other engines take the zoned text.
TEST(SyncStatements, InstantsAreWrittenInUtcWhateverTheSessionsZone) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  const Cell instant = Cell::temporal("2000-01-01 12:00:00+05:30", true);
  fs_testing::put(journal, journal_text({
                               {SyncChange::Insert{{Cell::number("1"), instant, Cell::null()}}},
                               {SyncChange::Insert{{Cell::number("3"), Cell::text("x"), Cell::null()}}},
                               {SyncChange::Update{{Cell::number("2")}, {1}, {instant}}},
                               {SyncChange::Delete{{instant}}},
                               {SyncChange::Delete{{Cell::number("4")}}},
                           }));
  const SyncKinds all{true, true, true};
  const std::string utc = "/*M!100102 SET STATEMENT time_zone = '+00:00' FOR */ ";
  EXPECT_EQ(script(target_of(mysql_dialect(), journal), all),
            "SET NAMES utf8mb4;\n"
            "SET @cv_sql_mode = @@SESSION.sql_mode;\n"
            "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n"
            "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES');\n"
            "START TRANSACTION;\n" +
                utc + "DELETE FROM `db`.`t` WHERE `id` = '2000-01-01 06:30:00';\n"
                      "DELETE FROM `db`.`t` WHERE `id` = '4';\n" +
                utc + "UPDATE `db`.`t` SET `name` = '2000-01-01 06:30:00' WHERE `id` = '2';\n" + utc +
                "INSERT INTO `db`.`t` (`id`, `name`) VALUES ('1', '2000-01-01 06:30:00'), ('3', 'x');\n"
                "COMMIT;\n"
                "SET SESSION sql_mode = @cv_sql_mode;\n");
  EXPECT_EQ(script(target_of(postgres_dialect(), journal), all, ""),
            "BEGIN;\n"
            "SET LOCAL standard_conforming_strings = on;\n" PG_DB_CHECK
            "DELETE FROM \"public\".\"t\" WHERE \"id\" = '2000-01-01 12:00:00+05:30';\n"
            "DELETE FROM \"public\".\"t\" WHERE \"id\" = '4';\n"
            "UPDATE \"public\".\"t\" SET \"name\" = '2000-01-01 12:00:00+05:30' WHERE \"id\" = '2';\n"
            "INSERT INTO \"public\".\"t\" (\"id\", \"name\") VALUES ('1', '2000-01-01 12:00:00+05:30'), ('3', 'x');\n"
            "COMMIT;\n");
  // The apply binds the same statements.
  SyncTarget bound = target_of(mysql_dialect(), journal);
  SyncStatementStream stream(bound, all, false);
  std::vector<std::string> sql;
  for (auto next = stream.next(); next && *next; next = stream.next()) sql.push_back((*next)->statement.sql);
  ASSERT_EQ(sql.size(), 4u);
  EXPECT_TRUE(sql[0].starts_with(utc + "DELETE")) << sql[0];
  EXPECT_TRUE(sql[1].starts_with("DELETE")) << sql[1];
  EXPECT_TRUE(sql[3].starts_with(utc + "INSERT")) << sql[3];
}

TEST(SyncStatements, HeaderLinesKindsAndBatches) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  fs_testing::put(journal, journal_text(kMixed));
  const SyncTarget target = target_of(postgres_dialect(), journal);
  EXPECT_EQ(script(target, {false, false, false}, "Makes t match s.\r\n1 to insert."),
            "-- Makes t match s.\n-- 1 to insert.\n");
  EXPECT_EQ(script(target, {false, false, true}), "BEGIN;\nSET LOCAL standard_conforming_strings = on;\n" PG_DB_CHECK "DELETE FROM \"public\".\"t\" WHERE \"id\" = '4';\nCOMMIT;\n");

  // 1200 inserts in batches of 500.
  std::vector<SyncChange> inserts;
  for (int i = 0; i < 1200; ++i) {
    inserts.push_back({SyncChange::Insert{{Cell::number(std::to_string(i)), Cell::text("x"), Cell::null()}}});
  }
  fs_testing::put(journal, journal_text(inserts));
  const auto batches = [&](bool one_by_one) {
    SyncStatementStream stream(target, {true, false, false}, false);
    if (one_by_one) stream.one_row_per_insert();
    std::vector<std::uint64_t> sizes;
    for (;;) {
      auto next = stream.next();
      EXPECT_TRUE(next) << next.error().message;
      if (!next || !*next) break;
      sizes.push_back((*next)->rows);
      EXPECT_EQ((*next)->statement.params.size(), (*next)->rows * 2);
    }
    return sizes;
  };
  EXPECT_EQ(batches(false), (std::vector<std::uint64_t>{500, 500, 200}));
  // Where each statement that ran stays, one row an INSERT.
  EXPECT_EQ(batches(true), std::vector<std::uint64_t>(1200, 1));

  // A target without a column to write gets no INSERT of rows that hold
  // nothing; a value it would lose is refused by its column.
  SyncTarget unsynced = target;
  unsynced.synced = {false, false, false};
  fs_testing::put(journal, journal_text({{SyncChange::Insert{{Cell::null(), Cell::null(), Cell::null()}}}}));
  EXPECT_EQ(script(unsynced, {true, false, false}), "");
  fs_testing::put(journal, journal_text(inserts));
  EXPECT_EQ(script(unsynced, {true, false, false}),
            "error: A sync cannot write column `id` (integer), which differs on the target. Clear its "
            "Compare box to sync the other columns.");
}

// Inserts whose levels say so wait for those of lower levels, in the
// journal's order within a level, however the statements batch them; the
// other lines of the journal take no place among the inserts.
TEST(SyncStatements, InsertsGoInTheOrderOfTheirLevels) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  std::vector<SyncChange> changes;
  for (const int id : {1, 2, 3, 4, 5}) {
    changes.push_back({SyncChange::Insert{{Cell::number(std::to_string(id)), Cell::text("x"), Cell::null()}}});
    if (id == 2) changes.push_back({SyncChange::Delete{{Cell::number("9")}}});
  }
  fs_testing::put(journal, journal_text(changes));
  SyncTarget target = target_of(mysql_dialect(), journal);
  const auto order = [&](bool one_by_one) {
    SyncStatementStream stream(target, {true, false, true}, false);
    if (one_by_one) stream.one_row_per_insert();
    std::vector<std::string> ids;
    for (;;) {
      auto next = stream.next();
      EXPECT_TRUE(next) << next.error().message;
      if (!next || !*next) break;
      if ((*next)->kind != SyncKind::insert) continue;
      const auto& params = (*next)->statement.params;
      for (std::size_t i = 0; i < params.size(); i += 2) ids.push_back(param_value_text(params[i]).value_or("?"));
    }
    return ids;
  };
  EXPECT_EQ(order(false), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  target.insert_levels = {2, 0, 1, 0};
  for (const bool one_by_one : {false, true}) {
    EXPECT_EQ(order(one_by_one), (std::vector<std::string>{"2", "4", "5", "3", "1"})) << one_by_one;
  }
}

// The rows of a cycle go in one INSERT of their own, however many an INSERT
// otherwise takes; the rows before them in batches as before.
TEST(SyncStatements, TheRowsOfACycleGoInOneInsert) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  std::vector<SyncChange> changes;
  SyncTarget target = target_of(postgres_dialect(), journal);
  for (int id = 1; id <= 1800; ++id) {
    changes.push_back({SyncChange::Insert{{Cell::number(std::to_string(id)), Cell::text("x"), Cell::null()}}});
    // Every third row is of the cycle, the first of them before any other.
    target.insert_levels.push_back(id % 3 == 1 ? kCycleInsertLevel : id % 3 == 2 ? 1 : 0);
  }
  fs_testing::put(journal, journal_text(changes));
  const std::size_t batch = insert_rows_per_statement(postgres_dialect(), 2);
  ASSERT_LT(batch, 600u);
  ASSERT_GE(rows_in_one_insert(target), 600u);
  for (const bool inline_literals : {false, true}) {
    SyncStatementStream stream(target, {true, false, false}, inline_literals);
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> last_ids;
    for (;;) {
      auto next = stream.next();
      ASSERT_TRUE(next) << next.error().message;
      if (!*next) break;
      sizes.push_back((*next)->rows);
      if (!inline_literals) {
        last_ids.clear();
        const auto& params = (*next)->statement.params;
        for (std::size_t i = 0; i < params.size(); i += 2) last_ids.push_back(param_value_text(params[i]).value_or("?"));
      }
    }
    // 600 rows of level 0, 600 of level 1, then the 600 of the cycle.
    std::vector<std::uint64_t> expected;
    for (std::size_t left = 1200; left > 0; left -= std::min(left, batch)) expected.push_back(std::min(left, batch));
    // Level 0 and 1 run on in one batch; the cycle's rows start their own.
    expected.push_back(600);
    EXPECT_EQ(sizes, expected) << inline_literals;
    if (!inline_literals) {
      ASSERT_EQ(last_ids.size(), 600u);
      EXPECT_EQ(last_ids.front(), "1");
      EXPECT_EQ(last_ids.back(), "1798");
    }
  }
}

// The rows referring to a cycle follow its INSERT, and a cycle behind them
// starts an INSERT of its own again, whatever room the one before had left.
TEST(SyncStatements, RowsBehindACycleFollowItsInsert) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  std::vector<SyncChange> changes;
  SyncTarget target = target_of(postgres_dialect(), journal);
  // Journal order mixes them: a row of the second cycle, one behind the
  // first, one of the first, then a plain row.
  const std::uint32_t levels[] = {kCycleInsertLevel + 2, kCycleInsertLevel + 1, kCycleInsertLevel, 0};
  for (int id = 1; id <= 2400; ++id) {
    changes.push_back({SyncChange::Insert{{Cell::number(std::to_string(id)), Cell::text("x"), Cell::null()}}});
    target.insert_levels.push_back(levels[id % 4]);
  }
  fs_testing::put(journal, journal_text(changes));
  const std::size_t batch = insert_rows_per_statement(postgres_dialect(), 2);
  ASSERT_LT(batch, 600u);
  ASSERT_GE(rows_in_one_insert(target), 1200u);
  SyncStatementStream stream(target, {true, false, false}, false);
  std::vector<std::uint64_t> sizes;
  std::vector<std::vector<int>> firsts;  // each statement's first and last id
  for (;;) {
    auto next = stream.next();
    ASSERT_TRUE(next) << next.error().message;
    if (!*next) break;
    const auto& params = (*next)->statement.params;
    sizes.push_back((*next)->rows);
    firsts.push_back({std::stoi(param_value_text(params.front()).value_or("0")),
                      std::stoi(param_value_text(params[params.size() - 2]).value_or("0"))});
  }
  std::vector<std::uint64_t> expected;
  for (std::size_t left = 600; left > 0; left -= std::min(left, batch)) expected.push_back(std::min(left, batch));
  // The first cycle and the rows behind it, then the second cycle alone.
  expected.push_back(1200);
  expected.push_back(600);
  ASSERT_EQ(sizes, expected);
  EXPECT_EQ(firsts[firsts.size() - 2], (std::vector<int>{2, 2397}));
  EXPECT_EQ(firsts.back(), (std::vector<int>{4, 2400}));
}

// The rows of a delete cycle go first, in one DELETE that names them all
// (an IN list, or one condition a row for a key of two columns); the others
// follow one by one, children before parents.
TEST(SyncStatements, TheRowsOfADeleteCycleGoInOneDelete) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  struct Case {
    const char* name;
    bool two_columns;
    bool inline_literals;
    const char* cycle_where;
    // MariaDB, which counts only the rows a DELETE removes itself, not those
    // its own cascade took first: only a cycle deleted by cascade gets there.
    bool mysql = false;
  };
  const std::vector<Case> cases = {
      {"bound", false, false, R"("public"."t" WHERE "id" IN ($1::integer, $2::integer, $3::integer, $4::integer))"},
      {"literals", false, true, R"("public"."t" WHERE "id" IN ('2', '3', '4', '5'))"},
      {"a key of two columns", true, true,
       R"("public"."t" WHERE ("id" = '2' AND "name" = 'k') OR ("id" = '3' AND "name" = 'k') OR ("id" = '4' AND )"
       R"("name" = 'k') OR ("id" = '5' AND "name" = 'k'))"},
      {"mariadb", false, false, "`db`.`t` WHERE `id` IN (?, ?, ?, ?)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTarget target = target_of(c.mysql ? mysql_dialect() : postgres_dialect(), journal);
    if (c.two_columns) {
      target.structure.row_identity = {"id", "name"};
      target.key_count = 2;
    }
    std::vector<SyncChange> changes;
    // 1 and 6 are no part of the cycle 2..5; 6 is the parent of 1.
    for (const int id : {1, 2, 3, 6, 4, 5}) {
      std::vector<Cell> key = {Cell::number(std::to_string(id))};
      if (c.two_columns) key.push_back(Cell::text("k"));
      changes.push_back({SyncChange::Delete{std::move(key)}});
    }
    fs_testing::put(journal, journal_text(changes));
    target.delete_levels = {kOrderedDeleteLevel, kCycleDeleteLevel, kCycleDeleteLevel, kOrderedDeleteLevel + 1,
                            kCycleDeleteLevel, kCycleDeleteLevel};
    SyncStatementStream stream(target, {false, false, true}, c.inline_literals);
    std::vector<std::string> sql;
    std::vector<std::uint64_t> rows;
    std::vector<std::optional<std::uint64_t>> expected;
    std::vector<std::string> bound;
    for (;;) {
      auto next = stream.next();
      ASSERT_TRUE(next) << next.error().message;
      if (!*next) break;
      sql.push_back((*next)->statement.sql);
      rows.push_back((*next)->rows);
      expected.push_back((*next)->statement.expected_rows);
      for (const ParamValue& p : (*next)->statement.params) bound.push_back(param_value_text(p).value_or("?"));
    }
    ASSERT_EQ(sql.size(), 3u);
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{4, 1, 1}));
    const std::optional<std::uint64_t> cycle = c.mysql ? std::nullopt : std::optional<std::uint64_t>(4);
    EXPECT_EQ(expected, (std::vector<std::optional<std::uint64_t>>{cycle, 1, 1}));
    EXPECT_NE(sql[0].find(std::string("DELETE FROM ") + c.cycle_where), std::string::npos) << sql[0];
    if (c.inline_literals) {
      EXPECT_NE(sql[1].find(R"("id" = '1')"), std::string::npos) << sql[1];
      EXPECT_NE(sql[2].find(R"("id" = '6')"), std::string::npos) << sql[2];
    } else {
      EXPECT_EQ(bound, (std::vector<std::string>{"2", "3", "4", "5", "1", "6"}));
    }
  }
}

// A difference the sync cannot write is refused by its column, whether a
// changed value or a value of a row to insert, so that no apply reports done
// over rows it left different; a NULL the target column gets anyway is no
// difference.
TEST(SyncStatements, ADifferenceInAColumnNoSyncWritesIsRefusedByName) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  const std::string refused =
      "error: A sync cannot write column `img` (bytea), which differs on the target. Clear its Compare box to "
      "sync the other columns.";
  const SyncTarget target = target_of(postgres_dialect(), journal);
  fs_testing::put(journal, journal_text({{SyncChange::Update{{Cell::number("2")}, {1, 2}, {Cell::text("two"), Cell::Binary{1, "00"}}}}}));
  EXPECT_EQ(script(target, {true, true, true}), refused);
  EXPECT_EQ(script(target, {true, false, true}), "");
  fs_testing::put(journal, journal_text({{SyncChange::Insert{{Cell::number("1"), Cell::text("a"), Cell::Binary{1, "ff"}}}}}));
  EXPECT_EQ(script(target, {true, true, true}), refused);
  SyncStatementStream stream(target, {true, false, false}, false);
  auto first = stream.next();
  ASSERT_FALSE(first);
  EXPECT_EQ("error: " + first.error().message, refused);
  // A value the server computes is left to it.
  SyncTarget generated = target;
  generated.structure.columns[2].generated = true;
  EXPECT_EQ(script(generated, {true, true, true}),
            "BEGIN;\nSET LOCAL standard_conforming_strings = on;\n" PG_DB_CHECK "INSERT INTO \"public\".\"t\" (\"id\", \"name\") VALUES ('1', 'a');\nCOMMIT;\n");
  // A row's changed value there cannot be written: refused by name.
  fs_testing::put(journal, journal_text({{SyncChange::Update{{Cell::number("2")}, {1, 2}, {Cell::text("two"), Cell::Binary{1, "00"}}}}}));
  EXPECT_EQ(script(generated, {true, true, true}), refused);

  // A key the target numbers itself on every row takes the source's value
  // only when the INSERT says it gives its own.
  SyncTarget numbered = target;
  numbered.structure.columns[0].generated = true;
  numbered.structure.columns[0].identity = true;
  numbered.structure.columns[0].identity_always = true;
  numbered.synced = {false, true, false};
  fs_testing::put(journal, journal_text({{SyncChange::Insert{{Cell::number("6"), Cell::text("a"), Cell::null()}}}}));
  EXPECT_EQ(script(numbered, {true, true, true}),
            "BEGIN;\nSET LOCAL standard_conforming_strings = on;\n" PG_DB_CHECK "INSERT INTO \"public\".\"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ('6', 'a');\n"
            "COMMIT;\n");
}

// SQLite keeps each value's storage class in a column of any affinity: a row
// to insert goes with the kind each cell was read with, as an update's
// values do, so text that looks like a number or like bytes stays text; a
// text with a CR or a NUL goes as its bytes read back as text, which the
// command-line client keeps whole.
TEST(SyncStatements, SqliteInsertsKeepEachCellsStorageClass) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  SyncTarget target = target_of(sqlite_dialect(), journal);
  target.structure.columns = {col("id", "integer"), col("name", ""), col("img", "BLOB")};
  target.synced = {true, true, true};
  fs_testing::put(journal, journal_text({
                               {SyncChange::Insert{{Cell::number("1"), Cell::text("5"), Cell::number("5")}}},
                               {SyncChange::Insert{{Cell::number("2"), Cell::text("\\x00"), Cell::text("ab")}}},
                               {SyncChange::Insert{{Cell::number("3"), Cell::number("2.5"), Cell::Binary{1, "00"}}}},
                               {SyncChange::Insert{{Cell::number("4"), Cell::text("a\rb"), Cell::text(std::string("n\0", 2))}}},
                           }));
  EXPECT_EQ(script(target, {true, false, false}),
            "-- sqlite3 goes on past a failed statement: run this with sqlite3 -bail, so that a failure changes nothing.\n"
            "BEGIN;\n"
            "INSERT INTO \"db\".\"t\" (\"id\", \"name\", \"img\") VALUES ('1', '5', 5), ('2', '\\x00', 'ab'), "
            "('3', 2.5, X'00'), ('4', CAST(X'610d62' AS TEXT), CAST(X'6e00' AS TEXT));\nCOMMIT;\n");
  SyncStatementStream stream(target, {true, false, false}, false);
  auto first = stream.next();
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().message);
  EXPECT_EQ((*first)->statement.sql,
            "INSERT INTO \"db\".\"t\" (\"id\", \"name\", \"img\") VALUES (?1, ?2, +CAST(?3 AS INTEGER)), (?4, ?5, ?6), "
            "(?7, CASE ?8 WHEN 'inf' THEN 9e999 WHEN '-inf' THEN -9e999 ELSE CAST(?8 AS REAL) END, X'00'), (?9, ?10, ?11)");
}

// A binary column is written from its bytes: the dialect's binary literal
// in a script, its hex parameter in an apply (the literal where it has none).
TEST(SyncStatements, BinaryValuesAreWrittenAsTheirBytes) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  fs_testing::put(journal, journal_text({
                               {SyncChange::Update{{Cell::number("2")}, {2}, {Cell::Binary{1, "ff"}}}},
                               {SyncChange::Update{{Cell::number("3")}, {2}, {Cell::text("ab")}}},
                               {SyncChange::Insert{{Cell::number("1"), Cell::text("a"), Cell::Binary{3, "00ff00"}}}},
                           }));
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    const char* script;
    const char* first_apply;
    const char* first_params;
  };
  const Case cases[] = {
      {"postgres", postgres_dialect(),
       "BEGIN;\n"
       "SET LOCAL standard_conforming_strings = on;\n" PG_DB_CHECK
       "UPDATE \"public\".\"t\" SET \"img\" = '\\xff'::bytea WHERE \"id\" = '2';\n"
       "UPDATE \"public\".\"t\" SET \"img\" = '\\x6162'::bytea WHERE \"id\" = '3';\n"
       "INSERT INTO \"public\".\"t\" (\"id\", \"name\", \"img\") VALUES ('1', 'a', '\\x00ff00'::bytea);\n"
       "COMMIT;\n",
       "UPDATE \"public\".\"t\" SET \"img\" = decode($1::text, 'hex') WHERE \"id\" = $2::integer",
       "ff,2"},
      {"mysql", mysql_dialect(),
       "SET NAMES utf8mb4;\n"
       "SET @cv_sql_mode = @@SESSION.sql_mode;\n"
       "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n"
       "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES');\n"
       "START TRANSACTION;\n"
       "UPDATE `db`.`t` SET `img` = X'ff' WHERE `id` = '2';\n"
       "UPDATE `db`.`t` SET `img` = X'6162' WHERE `id` = '3';\n"
       "INSERT INTO `db`.`t` (`id`, `name`, `img`) VALUES ('1', 'a', X'00ff00');\n"
       "COMMIT;\n"
       "SET SESSION sql_mode = @cv_sql_mode;\n",
       "UPDATE `db`.`t` SET `img` = UNHEX(?) WHERE `id` = ?", "ff,2"},
      // SQLite keeps a text in a column of bytes as the text it is.
      {"sqlite", sqlite_dialect(),
       "-- sqlite3 goes on past a failed statement: run this with sqlite3 -bail, so that a failure changes nothing.\n"
       "BEGIN;\n"
       "UPDATE \"db\".\"t\" SET \"img\" = X'ff' WHERE \"id\" = '2';\n"
       "UPDATE \"db\".\"t\" SET \"img\" = 'ab' WHERE \"id\" = '3';\n"
       "INSERT INTO \"db\".\"t\" (\"id\", \"name\", \"img\") VALUES ('1', 'a', X'00ff00');\n"
       "COMMIT;\n",
       "UPDATE \"db\".\"t\" SET \"img\" = X'ff' WHERE \"id\" = ?1", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTarget target = target_of(c.dialect, journal);
    target.synced = {true, true, true};
    EXPECT_EQ(script(target, {true, true, true}), c.script);
    SyncStatementStream stream(target, {false, true, false}, false);
    auto first = stream.next();
    ASSERT_TRUE(first && *first) << (first ? "none" : first.error().message);
    EXPECT_EQ((*first)->statement.sql, c.first_apply);
    std::string params;
    for (const ParamValue& p : (*first)->statement.params) params += (params.empty() ? "" : ",") + p.as_string();
    EXPECT_EQ(params, c.first_params);
  }
  // Bytes the compare did not hold whole are never written.
  fs_testing::put(journal, journal_text({{SyncChange::Update{{Cell::number("2")}, {2}, {Cell::Binary{9, "ff"}}}}}));
  SyncTarget target = target_of(postgres_dialect(), journal);
  target.synced = {true, true, true};
  EXPECT_EQ(script(target, {false, true, false}), "error: The compare holds a shortened binary value.");
}

// A MySQL BIT column stores the bytes it is given as its bits: the sync
// writes it as a binary column, in the script and in the apply, a number
// (or true and false) as its bits.
TEST(SyncStatements, MysqlBitsAreWrittenFromTheirBytes) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  SyncTarget target = target_of(mysql_dialect(), journal);
  target.structure.columns[2] = col("img", "bit(16)");
  target.synced = {true, true, true};
  fs_testing::put(journal, journal_text({
                               {SyncChange::Update{{Cell::number("2")}, {2}, {Cell::Binary{1, "0a"}}}},
                               {SyncChange::Update{{Cell::number("3")}, {2}, {Cell::boolean(true)}}},
                               {SyncChange::Insert{{Cell::number("1"), Cell::text("a"), Cell::Binary{1, "ff"}}}},
                               {SyncChange::Insert{{Cell::number("4"), Cell::text("b"), Cell::number("258")}}},
                           }));
  EXPECT_EQ(script(target, {true, true, true}),
            "SET NAMES utf8mb4;\n"
            "SET @cv_sql_mode = @@SESSION.sql_mode;\n"
            "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n"
            "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES');\n"
            "START TRANSACTION;\n"
            "UPDATE `db`.`t` SET `img` = 10 WHERE `id` = '2';\n"
            "UPDATE `db`.`t` SET `img` = 1 WHERE `id` = '3';\n"
            "INSERT INTO `db`.`t` (`id`, `name`, `img`) VALUES ('1', 'a', 255), ('4', 'b', 258);\n"
            "COMMIT;\n"
            "SET SESSION sql_mode = @cv_sql_mode;\n");
  SyncStatementStream stream(target, {false, true, false}, false);
  auto first = stream.next();
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().message);
  // A BIT matched or written from bytes is matched as a decimal of them:
  // it goes as the number of its bits.
  EXPECT_EQ((*first)->statement.sql, "UPDATE `db`.`t` SET `img` = CAST(CONV(?, 16, 10) AS UNSIGNED) WHERE `id` = ?");
}

// A server's refusal of a value names the column and the row that held it;
// a message about something else is left as the server gave it.
TEST(SyncStatements, AFailedValueIsNamedByItsColumnAndRow) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  fs_testing::put(journal, journal_text({
                               {SyncChange::Update{{Cell::number("2")}, {1}, {Cell::text("tgt")}}},
                               {SyncChange::Insert{{Cell::number("7"), Cell::text("abc"), Cell::null()}}},
                           }));
  const SyncTarget target = target_of(postgres_dialect(), journal);
  const std::pair<std::string, std::string> cases[] = {
      {"invalid input syntax for type integer: \"abc\"",
       "Column `name` of the row where `id` = 7: invalid input syntax for type integer: \"abc\""},
      {"Incorrect integer value: 'abc' for column `db`.`t`.`name` at row 1",
       "The row where `id` = 7: Incorrect integer value: 'abc' for column `db`.`t`.`name` at row 1"},
      {"invalid input syntax for type integer: \"tgt\"",
       "Column `name` of the row where `id` = 2: invalid input syntax for type integer: \"tgt\""},
      {"null value in column \"name\" of relation \"tgt\" violates not-null constraint",
       "null value in column \"name\" of relation \"tgt\" violates not-null constraint"},
      {"invalid input syntax for type integer: \"zzz\"", "invalid input syntax for type integer: \"zzz\""},
  };
  for (const auto& [message, named] : cases) {
    EXPECT_EQ(name_failed_value(target, {true, true, true}, AppError::invalid_input(message)).message, named);
  }
  // Only the kinds that ran are searched.
  EXPECT_EQ(name_failed_value(target, {false, true, false}, AppError::invalid_input(cases[0].first)).message,
            cases[0].first);
}

TEST(SyncStatements, TheScriptLimitAndDamagedJournals) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  fs_testing::put(journal, journal_text(kMixed));
  const SyncTarget target = target_of(postgres_dialect(), journal);
  const std::string whole = script(target, {true, true, true});
  {
    SyncStatementStream stream(target, {true, true, true}, true);
    auto exact = sync_script_text(stream, "", whole.size());
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->value_or("none"), whole);
  }
  {
    SyncStatementStream stream(target, {true, true, true}, true);
    auto over = sync_script_text(stream, "", whole.size() - 1);
    ASSERT_TRUE(over);
    EXPECT_FALSE(over->has_value());
  }
  fs_testing::put(journal, "{\"op\":\"delete\",\"key\":[{\"kind\":\"number\",\"value\":\"4\"}]}\n{\"op\":\"del");
  EXPECT_TRUE(script(target, {false, false, true}).starts_with("error: unreadable compare journal: "))
      << script(target, {false, false, true});
  // A position past the column list is refused before it is used.
  fs_testing::put(journal, "{\"op\":\"update\",\"key\":[{\"kind\":\"number\",\"value\":\"4\"}],\"columns\":[7],"
                           "\"values\":[{\"kind\":\"null\"}]}\n");
  EXPECT_TRUE(script(target, {false, true, false}).starts_with("error: unreadable compare journal: "));
  std::filesystem::remove(journal);
  EXPECT_TRUE(script(target, {true, false, false}).starts_with("error: File error: ")) << script(target, {true, false, false});
}

// A target t(id, v) keyed on id, with unique key `name` over v.
SyncTarget unique_target(const std::string& type, bool nullable, const std::string& name,
                         const std::string& definition = "") {
  SyncTarget t;
  t.structure.columns = {col("id", "integer"), col("v", type)};
  t.structure.columns[1].nullable = nullable;
  IndexInfo unique;
  unique.name = name;
  unique.unique = true;
  unique.columns = {"v"};
  unique.definition = definition;
  t.structure.indexes = {unique};
  t.column_names = {"id", "v"};
  t.synced = {true, true};
  t.key_count = 1;
  t.dialect = &postgres_dialect();
  return t;
}

// Whether `finder` found one swap of `waiting` rows, a cycle or not, with
// its column to park; none at all (nothing to park) where `waiting` is 0.
bool found_one_swap(const UniqueSwapFinder& finder, std::size_t waiting, bool cycle) {
  const std::vector<UniqueSwap> swaps = finder.swaps();
  if (waiting == 0) {
    EXPECT_TRUE(swaps.empty());
    EXPECT_TRUE(finder.staging().empty());
    return false;
  }
  EXPECT_EQ(swaps.size(), 1u);
  if (swaps.size() != 1) return false;
  EXPECT_EQ(swaps[0].row_count, waiting);
  EXPECT_EQ(swaps[0].cycle, cycle);
  EXPECT_EQ(finder.staging().size(), 1u);
  return finder.staging().size() == 1;
}

// A row of id `id` whose integer at position 1 moves from `from` to `to`.
struct Move {
  int id;
  int from;
  int to;
};

void add_moves(UniqueSwapFinder& finder, const std::vector<Move>& moves) {
  for (const Move& m : moves) {
    const std::string id = std::to_string(m.id);
    finder.add({Cell::number(id), Cell::number(std::to_string(m.to))},
               {Cell::number(id), Cell::number(std::to_string(m.from))}, {1});
  }
}

// Rows that take values of a NOT NULL unique column another updated row
// still holds are found as the merge hands them over: a cycle, a chain, or
// none where every value taken is free; parked on a value no row holds,
// above the largest an update writes. A chain its order settles parks
// nothing, unless the updates keep the journal's order.
TEST(UniqueSwapFinder, FindsCyclesAndChainsOfHeldValues) {
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::size_t waiting;  // rows that take a held value
    bool cycle;
    bool journal_order = false;
  };
  const std::vector<Case> cases = {
      {"two rows swap", {{1, 10, 20}, {2, 20, 10}}, 2, true},
      {"three rows round", {{1, 10, 20}, {2, 20, 30}, {3, 30, 10}}, 3, true},
      {"a chain into a free value", {{1, 10, 20}, {2, 20, 30}, {3, 30, 99}}, 0, false},
      {"a chain in the journal's order", {{1, 10, 20}, {2, 20, 30}, {3, 30, 99}}, 2, false, true},
      {"two rows swap in the journal's order", {{1, 10, 20}, {2, 20, 10}}, 2, true, true},
      {"every value taken is free", {{1, 10, 11}, {2, 20, 21}}, 0, false},
      {"a row keeps its own value", {{1, 10, 10}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueSwapFinder finder(unique_target("integer", false, "t_v_key"));
    add_moves(finder, c.moves);
    if (c.journal_order) finder.keep_journal_order();
    if (!found_one_swap(finder, c.waiting, c.cycle)) continue;
    const std::vector<UniqueSwap> swaps = finder.swaps();
    EXPECT_EQ(swaps[0].unique, "t_v_key");
    EXPECT_FALSE(swaps[0].unstageable);
    const std::vector<SwapStaging> staging = finder.staging();
    EXPECT_EQ(staging[0].position, 1u);
    EXPECT_TRUE(staging[0].integer);
    int largest = 0;
    for (const Move& m : c.moves) largest = std::max(largest, m.to);
    EXPECT_EQ(staging[0].above, std::to_string(largest));
    int smallest = largest;
    for (const Move& m : c.moves) smallest = std::min(smallest, m.to);
    EXPECT_EQ(staging[0].below, std::to_string(smallest));
    // With the type's top taken the column parks below its values.
    EXPECT_EQ(staging[0].top, std::optional<std::string>("2147483647"));
    EXPECT_EQ(staging[0].bottom, std::optional<std::string>("-2147483648"));
  }
}

// One row of each cycle parks, and the others wait for the row whose value
// they take: a cycle of any length needs one free value, a chain none. The
// cycles go one after another, each parking once the one before it has
// taken its values, so that one free value serves them all.
TEST(UniqueSwapFinder, ParksOneRowOfEachCycleAndOrdersTheRest) {
  using Levels = std::map<std::vector<std::string>, std::uint32_t>;
  struct Case {
    const char* name;
    std::vector<Move> moves;
    Levels parking;
    Levels levels;
  };
  const std::vector<Case> cases = {
      // Row 1 parks, row 2 takes its 10, row 1 takes row 2's 20.
      {"two rows swap", {{1, 10, 20}, {2, 20, 10}}, {{{"1"}, 1}}, {{{"1"}, 3}, {{"2"}, 2}}},
      {"four rows round", {{1, 10, 20}, {2, 20, 30}, {3, 30, 40}, {4, 40, 10}}, {{{"1"}, 1}},
       {{{"1"}, 5}, {{"2"}, 4}, {{"3"}, 3}, {{"4"}, 2}}},
      {"two cycles", {{1, 10, 20}, {2, 20, 10}, {3, 30, 40}, {4, 40, 30}}, {{{"1"}, 1}, {{"3"}, 4}},
       {{{"1"}, 3}, {{"2"}, 2}, {{"3"}, 6}, {{"4"}, 5}}},
      // Row 4 takes 30 only once row 3 gave it up; the chain runs before
      // the cycle, so what it frees may serve the cycle's parking.
      {"a cycle and a chain", {{1, 10, 20}, {2, 20, 10}, {3, 30, 35}, {4, 40, 30}}, {{{"1"}, 2}},
       {{{"1"}, 4}, {{"2"}, 3}, {{"4"}, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueSwapFinder finder(unique_target("integer", false, "t_v_key"));
    add_moves(finder, c.moves);
    const std::vector<SwapStaging> staging = finder.staging();
    ASSERT_EQ(staging.size(), 1u);
    std::set<std::vector<std::string>> parked;
    for (const auto& [row, level] : c.parking) parked.insert(row);
    EXPECT_EQ(staging[0].parked_rows, parked);
    EXPECT_EQ(staging[0].parking_levels, c.parking);
    EXPECT_EQ(finder.update_levels(), c.levels);
  }
  // A chain alone parks nothing and is made from its free end.
  UniqueSwapFinder chain(unique_target("integer", false, "t_v_key"));
  add_moves(chain, {{1, 1, 2}, {2, 2, 3}, {3, 3, 4}, {4, 4, 5}});
  EXPECT_TRUE(chain.staging().empty());
  EXPECT_TRUE(chain.swaps().empty());
  EXPECT_EQ(chain.update_levels(), (Levels{{{"1"}, 3}, {{"2"}, 2}, {{"3"}, 1}}));
}

// The statements of two cycles that park on the one value found free: each
// cycle parks, moves round and gives the value back before the next parks.
TEST(SyncStatements, CyclesParkOneAfterAnotherOnOneFreeValue) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  const std::vector<Move> moves = {{1, 1, 2}, {2, 2, 1}, {3, 3, 4}, {4, 4, 3}};
  std::vector<SyncChange> changes;
  for (const Move& m : moves) {
    changes.push_back({SyncChange::Update{{Cell::number(std::to_string(m.id))}, {1},
                                          {Cell::number(std::to_string(m.to))}}});
  }
  fs_testing::put(journal, journal_text(changes));
  SyncTarget target = unique_target("integer", false, "t_v_key");
  target.object.kind = ObjectKind::table;
  target.object.database = "db";
  target.object.name = "t";
  target.structure.object = target.object;
  target.structure.row_identity = {"id"};
  target.journal_path = journal;
  target.dialect = &sqlite_dialect();
  UniqueSwapFinder finder(target);
  add_moves(finder, moves);
  target.swap_staging = finder.staging();
  ASSERT_EQ(target.swap_staging.size(), 1u);
  // As the compare gives it where a CHECK leaves 5 alone free.
  target.swap_staging[0].listed = true;
  target.swap_staging[0].integer = false;
  target.swap_staging[0].values = {"5"};
  target.update_levels = finder.update_levels();
  const std::string text = script(target, {false, true, false});
  const auto set = [](int id, int v) { return fmt::format("SET \"v\" = {} WHERE \"id\" = '{}'", v, id); };
  const std::vector<std::string> order = {set(1, 5), "SET \"v\" = '1' WHERE \"id\" = '2'",
                                          "SET \"v\" = '2' WHERE \"id\" = '1'", set(3, 5),
                                          "SET \"v\" = '3' WHERE \"id\" = '4'",
                                          "SET \"v\" = '4' WHERE \"id\" = '3'"};
  std::size_t at = 0;
  for (const std::string& statement : order) {
    const std::size_t found = text.find(statement, at);
    ASSERT_NE(found, std::string::npos) << statement << "\n" << text;
    at = found + statement.size();
  }
  std::size_t updates = 0;
  for (std::size_t u = text.find("UPDATE "); u != std::string::npos; u = text.find("UPDATE ", u + 1)) ++updates;
  EXPECT_EQ(updates, order.size()) << text;
}

// A key over two columns whose rows change one of them parks that one
// alone, and names it as the column that swaps and the one to clear.
TEST(UniqueSwapFinder, ParksOnlyTheColumnsOfTheKeyTheRowsChange) {
  SyncTarget target = unique_target("integer", false, "t_v_grp_key");
  target.structure.columns.push_back(col("grp", "integer"));
  target.structure.indexes[0].columns = {"v", "grp"};
  target.column_names = {"id", "v", "grp"};
  target.synced = {true, true, true};
  UniqueSwapFinder finder(target);
  finder.add({Cell::number("1"), Cell::number("1"), Cell::number("1")},
             {Cell::number("1"), Cell::number("2"), Cell::number("1")}, {1});
  finder.add({Cell::number("2"), Cell::number("2"), Cell::number("1")},
             {Cell::number("2"), Cell::number("1"), Cell::number("1")}, {1});
  const std::vector<SwapStaging> staging = finder.staging();
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(staging[0].position, 1u);
  const std::vector<UniqueSwap> swaps = finder.swaps();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].written, (std::vector<std::string>{"v"}));
  EXPECT_EQ(swaps[0].columns, (std::vector<std::string>{"v", "grp"}));
}

// Values of a key the engine holds equal (a collation) meet by the class
// the caller gives each: 'a' taking 'B' while another row holds 'b' is a
// swap under a case-insensitive one, none by bytes; values of no class
// known may meet any other.
TEST(UniqueSwapFinder, MatchesValuesAsTheEngineHoldsThemEqual) {
  const std::map<std::string, std::string> folded = {{"a", "A"}, {"A", "A"}, {"b", "B"}, {"B", "B"}};
  const std::map<std::string, std::string> by_bytes = {{"a", "a"}, {"A", "A"}, {"b", "b"}, {"B", "B"}};
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> classes;
    bool told;
    std::size_t waiting;
    bool cycle;
  };
  const std::vector<Case> cases = {
      {"held equal by the collation", folded, true, 2, true},
      {"told apart by the collation", by_bytes, true, 0, false},
      {"the engine could not tell", std::nullopt, true, 2, false},
      {"never told", std::nullopt, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueSwapFinder finder(unique_target("text", false, "t_v_key"));
    finder.match_as_engine(1);
    finder.add({Cell::number("1"), Cell::text("B")}, {Cell::number("1"), Cell::text("a")}, {1});
    finder.add({Cell::number("2"), Cell::text("A")}, {Cell::number("2"), Cell::text("b")}, {1});
    EXPECT_EQ(finder.values_to_match(1), (std::set<std::string>{"A", "B", "a", "b"}));
    if (c.told) finder.hold_equal(1, c.classes);
    found_one_swap(finder, c.waiting, c.cycle);
  }
}

// Two keys over one column may compare it apart (an index's own collation
// beside the column's bytes): each key's values meet by its own classes
// alone, and only the key that holds them equal swaps.
TEST(UniqueSwapFinder, MatchesEachKeyByItsOwnComparison) {
  const std::map<std::string, std::string> folded = {{"a", "A"}, {"A", "A"}, {"b", "B"}, {"B", "B"}};
  SyncTarget target = unique_target("text", false, "t_v_key");
  IndexInfo folding = target.structure.indexes.front();
  folding.name = "t_v_ci";
  target.structure.indexes.push_back(folding);
  UniqueSwapFinder finder(target);
  finder.match_as_engine(1, "t_v_ci");
  finder.add({Cell::number("1"), Cell::text("B")}, {Cell::number("1"), Cell::text("a")}, {1});
  finder.add({Cell::number("2"), Cell::text("A")}, {Cell::number("2"), Cell::text("b")}, {1});
  EXPECT_EQ(finder.values_to_match(1, "t_v_ci"), (std::set<std::string>{"A", "B", "a", "b"}));
  EXPECT_TRUE(finder.values_to_match(1, "t_v_key").empty());
  finder.hold_equal(1, "t_v_ci", folded);
  const std::vector<UniqueSwap> swaps = finder.swaps();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].unique, "t_v_ci");
  EXPECT_TRUE(swaps[0].cycle);
  EXPECT_EQ(finder.staging().size(), 1u);
}

// A column NULL can park (nullable, NULLs distinct) is left to that; one of
// a type whose values are not stepped through to a free one is named as
// such.
TEST(UniqueSwapFinder, LeavesNullableKeysToNullAndNamesTypesWithNothingToParkOn) {
  for (const auto& [type, nullable, nulls_not_distinct, watched, stageable] :
       std::vector<std::tuple<std::string, bool, bool, bool, bool>>{{"integer", true, false, false, true},
                                                                   {"integer", true, true, true, true},
                                                                   {"text", false, false, true, true},
                                                                   {"character varying(8)", false, false, true, true},
                                                                   // No room for a parking token: values
                                                                   // are sought on the target.
                                                                   {"character varying(2)", false, false, true, true},
                                                                   // A fresh uuid parks one.
                                                                   {"uuid", false, false, true, true},
                                                                   // A type that takes only its own values.
                                                                   {"enum('a','b','c')", false, false, true, false},
                                                                   // Stepped through on the target.
                                                                   {"date", false, false, true, true},
                                                                   {"numeric(1,0)", false, false, true, true},
                                                                   {"timestamp without time zone", false, false, true,
                                                                    true},
                                                                   // Not stepped through.
                                                                   {"bytea", false, false, true, false},
                                                                   {"jsonb", false, false, true, false}}) {
    SCOPED_TRACE(type + (nullable ? " null" : " not null") + (nulls_not_distinct ? " nulls not distinct" : ""));
    UniqueSwapFinder finder(unique_target(type, nullable, "k",
                                          nulls_not_distinct
                                              ? "CREATE UNIQUE INDEX k ON t USING btree (v) NULLS NOT DISTINCT"
                                              : "CREATE UNIQUE INDEX k ON t USING btree (v)"));
    finder.add({Cell::number("1"), Cell::text("b")}, {Cell::number("1"), Cell::text("a")}, {1});
    finder.add({Cell::number("2"), Cell::text("a")}, {Cell::number("2"), Cell::text("b")}, {1});
    const std::vector<UniqueSwap> swaps = finder.swaps();
    ASSERT_EQ(swaps.size(), watched ? 1u : 0u);
    if (!watched) continue;
    EXPECT_EQ(swaps[0].rows, (std::vector<std::string>{"('1')", "('2')"}));
    EXPECT_EQ(swaps[0].unstageable.has_value(), !stageable);
    EXPECT_EQ(finder.staging().empty(), !stageable);
  }
}

// A nullable key's swapping rows are staged on NULL, with what a value
// parking would take should the target refuse NULL; the script parks on NULL
// only the columns so staged, and on a fresh uuid a uuid column.
TEST(UniqueSwapFinder, NullableKeysAreStagedOnNullOnlyWhereRowsSwap) {
  for (const std::string type : {"integer", "bytea"}) {
    SCOPED_TRACE(type);
    UniqueSwapFinder finder(unique_target(type, true, "k", "CREATE UNIQUE INDEX k ON t USING btree (v)"));
    finder.add({Cell::number("1"), Cell::text("b")}, {Cell::number("1"), Cell::text("a")}, {1});
    finder.add({Cell::number("2"), Cell::text("a")}, {Cell::number("2"), Cell::text("b")}, {1});
    EXPECT_TRUE(finder.swaps().empty());
    const std::vector<SwapStaging> staging = finder.staging();
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_TRUE(staging[0].null);
    EXPECT_EQ(staging[0].no_value.has_value(), type == "bytea");
  }
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  // The first row to move is updated first, unparked.
  fs_testing::put(journal, journal_text({{SyncChange::Update{{Cell::number("1")}, {1}, {Cell::number("20")}}},
                                         {SyncChange::Update{{Cell::number("2")}, {1}, {Cell::number("10")}}}}));
  SyncTarget target = unique_target("integer", true, "k");
  target.object.kind = ObjectKind::table;
  target.object.database = "db";
  target.object.schema = "public";
  target.object.name = "t";
  target.structure.object = target.object;
  target.structure.row_identity = {"id"};
  target.journal_path = journal;
  const std::string plain = script(target, {false, true, false});
  EXPECT_EQ(plain.find("\"v\" = NULL"), std::string::npos) << plain;
  SwapStaging stage;
  stage.position = 1;
  stage.null = true;
  target.swap_staging = {stage};
  const std::string staged = script(target, {false, true, false});
  EXPECT_NE(staged.find("SET \"v\" = NULL WHERE \"id\" = '2'"), std::string::npos) << staged;
  EXPECT_EQ(staged.find("SET \"v\" = NULL WHERE \"id\" = '1'"), std::string::npos) << staged;
  // The finder's keys include an exclusion constraint of equal values,
  // which is none of the structure's indexes: NULL stages its column too.
  const std::vector<IndexInfo> indexes = std::exchange(target.structure.indexes, {});
  const std::string excluded = script(target, {false, true, false});
  EXPECT_NE(excluded.find("SET \"v\" = NULL WHERE \"id\" = '2'"), std::string::npos) << excluded;
  target.structure.indexes = indexes;
  target.structure.columns[1].data_type = "uuid";
  target.structure.columns[1].nullable = false;
  stage.null = false;
  stage.uuid = true;
  target.swap_staging = {stage};
  const std::string fresh = script(target, {false, true, false});
  EXPECT_NE(fresh.find("SET \"v\" = gen_random_uuid() WHERE"), std::string::npos) << fresh;
}

// Guarded, an UPDATE or DELETE matches its row only while it holds the
// values the compare read, NULL-safe, in the columns the server compares
// by value; a float is matched by its key alone. The key stays the last
// values bound, and each statement comes with the count of its matches.
TEST(SyncStatements, GuardedChangesMatchTheRowAsTheCompareReadIt) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  SyncTarget target = target_of(postgres_dialect(), journal);
  target.structure.columns.push_back(col("f", "double precision"));
  target.structure.columns.push_back(col("n", "numeric(10,2)"));
  for (StructureColumn& c : target.structure.columns) c.nullable = c.name != "id";
  target.column_names = {"id", "name", "img", "f", "n"};
  target.synced = {true, true, false, true, true};
  fs_testing::put(journal,
                  journal_text({
                      {SyncChange::Update{{Cell::number("2")},
                                          {1},
                                          {Cell::text("two")},
                                          {Cell::number("2"), Cell::text("old"), Cell::Binary{1, "00"},
                                           Cell::number("0.5"), Cell::null()}}},
                      {SyncChange::Delete{{Cell::number("4")},
                                          {Cell::number("4"), Cell::text("four"), Cell::null(), Cell::number("1.5"),
                                           Cell::number("2.50")}}},
                      // A change whose row was not kept matches by its key.
                      {SyncChange::Delete{{Cell::number("5")}}},
                  }));
  SyncStatementStream stream(target, {false, true, true}, false);
  stream.guard_held_values();
  stream.count_matches();
  std::vector<std::string> seen;
  for (;;) {
    auto next = stream.next();
    ASSERT_TRUE(next.has_value()) << next.error().message;
    if (!*next) break;
    const SyncStatement& s = **next;
    std::vector<std::string> params;
    for (const ParamValue& p : s.statement.params) params.push_back(p.is_string() ? p.as_string() : json::to_json(p));
    ASSERT_TRUE(s.matching.has_value()) << s.statement.sql;
    EXPECT_EQ(s.statement.expected_rows, 1u) << s.statement.sql;
    seen.push_back(fmt::format("{} [{}] | {}", s.statement.sql, fmt::join(params, ", "), s.matching->sql));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "DELETE FROM \"public\".\"t\" WHERE \"name\" = $1::text AND \"img\" IS NULL AND \"n\" = "
                      "$2::numeric(10,2) AND \"id\" = $3::integer [four, 2.50, 4] | SELECT COUNT(*) FROM "
                      "\"public\".\"t\" WHERE \"name\" = $1::text AND \"img\" IS NULL AND \"n\" = $2::numeric(10,2) "
                      "AND \"id\" = $3::integer",
                      "DELETE FROM \"public\".\"t\" WHERE \"id\" = $1::integer [5] | SELECT COUNT(*) FROM "
                      "\"public\".\"t\" WHERE \"id\" = $1::integer",
                      "UPDATE \"public\".\"t\" SET \"name\" = $1::text WHERE \"name\" = $2::text AND \"img\" = "
                      "decode($3::text, 'hex') AND \"n\" IS NULL AND \"id\" = $4::integer [two, old, 00, 2] | SELECT "
                      "COUNT(*) FROM \"public\".\"t\" WHERE \"name\" = $1::text AND \"img\" = decode($2::text, "
                      "'hex') AND \"n\" IS NULL AND \"id\" = $3::integer",
                  }));
}

// Rows inserted again in place of their updates are deleted before any
// update, after the deletes, and inserted with what the compare read of
// them and their updates write once the other updates are made; a row whose
// value was read shortened is not inserted from it.
TEST(SyncStatements, RowsInsertedAgainLeaveTheirPlaceBeforeTheUpdates) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  SyncTarget target = target_of(sqlite_dialect(), journal);
  target.structure.columns.pop_back();
  target.column_names = {"id", "name"};
  target.synced = {true, true};
  target.reinserted_rows = {{"1"}, {"2"}};
  const auto update = [](const char* id, const char* was, const char* now) {
    return SyncChange{SyncChange::Update{
        {Cell::number(id)}, {1}, {Cell::text(now)}, {Cell::number(id), Cell::text(was)}}};
  };
  fs_testing::put(journal, journal_text({update("1", "a", "b"),
                                         update("3", "x", "y"),
                                         update("2", "b", "a"),
                                         {SyncChange::Delete{{Cell::number("4")}}}}));
  EXPECT_EQ(script(target, SyncKinds{true, true, true}),
            "-- sqlite3 goes on past a failed statement: run this with sqlite3 -bail, so that a "
            "failure changes "
            "nothing.\n"
            "BEGIN;\n"
            "DELETE FROM \"db\".\"t\" WHERE \"id\" = '4';\n"
            "DELETE FROM \"db\".\"t\" WHERE \"id\" = '1';\n"
            "DELETE FROM \"db\".\"t\" WHERE \"id\" = '2';\n"
            "UPDATE \"db\".\"t\" SET \"name\" = 'y' WHERE \"id\" = '3';\n"
            "INSERT INTO \"db\".\"t\" (\"id\", \"name\") VALUES ('1', 'b'), ('2', 'a');\n"
            "COMMIT;\n");
  // The column the update leaves is written from what was read of it.
  target = target_of(sqlite_dialect(), journal);
  target.synced = {true, true, true};
  target.reinserted_rows = {{"1"}};
  fs_testing::put(journal, journal_text({{SyncChange::Update{
                               {Cell::number("1")},
                               {1},
                               {Cell::text("c")},
                               {Cell::number("1"), Cell::text("b"), Cell::text("long", true)}}}}));
  EXPECT_EQ(script(target, SyncKinds{false, true, false}),
            "error: The row (1) of db.t to insert again was not read whole.");
}

// A PostgreSQL table that others inherit from is written as ONLY itself:
// every UPDATE and DELETE of the sync, its count of matches, its cycle's
// DELETE and a parked row's read of the table, or they reach the rows of
// the tables inheriting from it. Its INSERTs go into the table alone anyway.
TEST(SyncStatements, AnInheritedTableIsWrittenAsOnlyItself) {
  ScratchDir dir;
  const std::string journal = dir.path("j.jsonl");
  const std::string table = R"("public"."t")";
  std::vector<std::string> written;
  const auto take = [&](SyncStatementStream& stream) {
    for (;;) {
      auto next = stream.next();
      ASSERT_TRUE(next.has_value()) << next.error().message;
      if (!*next) break;
      written.push_back((*next)->statement.sql);
      if ((*next)->matching) written.push_back((*next)->matching->sql);
    }
  };
  SyncTarget target = target_of(postgres_dialect(), journal);
  target.only = true;
  fs_testing::put(journal,
                  journal_text({
                      {SyncChange::Update{{Cell::number("2")}, {1}, {Cell::text("two")},
                                          {Cell::number("2"), Cell::text("old"), Cell::null()}}},
                      {SyncChange::Delete{{Cell::number("4")}, {Cell::number("4"), Cell::text("four"), Cell::null()}}},
                      {SyncChange::Delete{{Cell::number("6")}}},
                      {SyncChange::Delete{{Cell::number("7")}}},
                      {SyncChange::Insert{{Cell::number("1"), Cell::text("one"), Cell::null()}}},
                  }));
  for (const bool inline_literals : {true, false}) {
    SyncStatementStream plain(target, {true, true, true}, inline_literals);
    take(plain);
  }
  SyncStatementStream guarded(target, {true, true, true}, false);
  guarded.guard_held_values();
  guarded.count_matches();
  take(guarded);
  target.delete_levels = {kOrderedDeleteLevel, kCycleDeleteLevel, kCycleDeleteLevel};
  SyncStatementStream cycle(target, {false, false, true}, false);
  take(cycle);
  target.delete_levels.clear();
  // Two rows swapping an integer of a unique key: the second parks past the
  // values the table holds.
  fs_testing::put(journal, journal_text({{SyncChange::Update{{Cell::number("1")}, {1}, {Cell::number("20")}}},
                                         {SyncChange::Update{{Cell::number("2")}, {1}, {Cell::number("10")}}}}));
  target.structure.columns[1].data_type = "integer";
  SwapStaging stage;
  stage.position = 1;
  stage.integer = true;
  stage.above = "20";
  target.swap_staging = {stage};
  SyncStatementStream parked(target, {false, true, false}, true);
  take(parked);
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  };
  std::size_t parking_reads = 0;
  for (const std::string& sql : written) {
    if (sql.starts_with("INSERT INTO " + table)) {
      EXPECT_EQ(count(sql, "ONLY"), 0u) << sql;
      continue;
    }
    EXPECT_GE(count(sql, table), 1u) << sql;
    EXPECT_EQ(count(sql, "ONLY " + table), count(sql, table)) << sql;
    if (sql.find("(SELECT GREATEST(") != std::string::npos) ++parking_reads;
  }
  EXPECT_EQ(parking_reads, 1u);
  // Three deletes in each of the plain, bound and guarded streams; the
  // cycle's two in one DELETE after the other's.
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [&](const std::string& sql) { return sql.starts_with("DELETE FROM ONLY " + table); }),
            11);
}

}  // namespace
}  // namespace cv
