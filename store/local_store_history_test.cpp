// The query history: recording, pruning, clearing and paging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/credential_statements.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::repeat;
using testing::StoreFixture;

HistoryEntry entry(std::string sql, std::int64_t executed_at = 1'000) {
  HistoryEntry e;
  e.connection_id = "c1";
  e.connection_name = "Orders";
  e.database = "app";
  e.sql = std::move(sql);
  e.executed_at = executed_at;
  e.duration_ms = 7;
  return e;
}

// Records `count` entries in batches that never reach a multiple of 100
// with a limit, so nothing is pruned while filling.
void fill(LocalStore& store, int count, std::int64_t executed_at = 1'000) {
  std::vector<HistoryEntry> batch;
  for (int i = 0; i < count; ++i) batch.push_back(entry("SELECT " + std::to_string(i), executed_at));
  ASSERT_TRUE(store.insert_history(batch, 0, 0).has_value());
}

std::vector<std::int64_t> ids(const HistoryPage& page) {
  std::vector<std::int64_t> out;
  for (const HistoryEntry& e : page.entries) out.push_back(e.id);
  return out;
}

std::vector<std::string> remaining_ids(StoreFixture& f) {
  std::vector<std::string> out;
  for (auto& row : f.raw().rows("SELECT id FROM history ORDER BY id")) out.push_back(row[0]);
  return out;
}

std::vector<std::string> id_range(int first, int last) {
  std::vector<std::string> out;
  for (int id = first; id <= last; ++id) out.push_back(std::to_string(id));
  return out;
}

HistoryQuery page_of(std::uint32_t limit) {
  HistoryQuery q;
  q.limit = limit;
  return q;
}

TEST(StoreHistory, EntriesAreStoredAndListedNewestFirst) {
  StoreFixture f;
  HistoryEntry ok = entry("SELECT 1", 10);
  ok.rows = 1;
  HistoryEntry failed = entry("SELEC 2", 20);
  failed.status = HistoryStatus::error;
  failed.error = "syntax error at or near \"SELEC\"";
  failed.connection_id = std::nullopt;
  HistoryEntry cancelled = entry("SELECT pg_sleep(10)", 30);
  cancelled.status = HistoryStatus::cancelled;
  ASSERT_TRUE(f.store->insert_history(std::vector{ok, failed, cancelled}, 20000, 0).has_value());

  EXPECT_EQ(f.raw().rows("SELECT id, status, coalesce(rows, 'NULL'), coalesce(connection_id, 'none') "
                         "FROM history ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"1", "ok", "1", "c1"}, {"2", "error", "NULL", "none"}, {"3", "cancelled", "NULL", "c1"}}));
  auto page = f.store->list_history(page_of(10));
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->total, 3);
  ok.id = 1;
  failed.id = 2;
  cancelled.id = 3;
  EXPECT_EQ(page->entries, (std::vector{cancelled, failed, ok}));
}

TEST(StoreHistory, EmptyListRecordsNothing) {
  StoreFixture f;
  EXPECT_TRUE(f.store->insert_history({}, 1, 1).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM history"), "0");
}

TEST(StoreHistory, StatementTextsAreMaskedAndCutAtACharacterBoundary) {
  StoreFixture f;
  // 2,000,000 bytes of two-byte characters after a credential.
  const std::string head = "SELECT * FROM dblink('postgres://admin:hunter2@db/app') -- ";
  HistoryEntry e = entry(head + repeat("é", 1'000'000));
  e.status = HistoryStatus::error;
  e.error = "could not connect to postgres://admin:hunter2@db/app";
  ASSERT_TRUE(f.store->insert_history(std::vector{e}, 0, 0).has_value());

  auto page = f.store->list_history(page_of(1));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->entries.size(), 1u);
  const std::string& sql = page->entries[0].sql;
  const std::string masked_head = "SELECT * FROM dblink('postgres://admin:***@db/app') -- ";
  ASSERT_TRUE(sql.starts_with(masked_head)) << sql.substr(0, 80);
  EXPECT_LE(sql.size(), kMaxHistorySqlBytes);
  EXPECT_GT(sql.size(), kMaxHistorySqlBytes - 2);
  EXPECT_EQ((sql.size() - masked_head.size()) % 2, 0u) << "a character was split";
  EXPECT_EQ(sql.find("hunter2"), std::string::npos);
  EXPECT_EQ(page->entries[0].error, "could not connect to postgres://admin:***@db/app");
}

// Generated credential statements, run and refused: no secret of theirs
// reaches the stored entries, the database file or its write-ahead log, a
// misspelt keyword's included.
TEST(StoreHistory, NoGeneratedSecretReachesTheFileOrItsLog) {
  StoreFixture f;
  auto cases = cv::testing::credential_cases(7, 400);
  for (auto& slipped : cv::testing::misspelt_account_cases(29, 1)) cases.push_back(std::move(slipped));
  std::vector<HistoryEntry> batch;
  for (const auto& c : cases) {
    HistoryEntry e = entry(c.statement);
    e.status = HistoryStatus::error;
    e.error = c.error;
    batch.push_back(std::move(e));
  }
  ASSERT_TRUE(f.store->insert_history(batch, 0, 0).has_value());
  HistoryQuery all;
  all.limit = 500;
  auto page = f.store->list_history(all);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->entries.size(), cases.size());
  const std::string file = testing::read_bytes(f.path());
  const std::string log = testing::read_bytes(f.path() + "-wal");
  ASSERT_FALSE(log.empty());
  std::string stored;
  for (const HistoryEntry& e : page->entries) stored += e.sql + "\n" + e.error.value_or("") + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored.find(c.token), std::string::npos) << c.statement;
    EXPECT_EQ(file.find(c.token), std::string::npos);
    EXPECT_EQ(log.find(c.token), std::string::npos);
  }
}

TEST(StoreHistory, CutKeepsTheLongestWholeCharacterPrefix) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"aé", 2, "a"},        // é is two bytes
      {"a€", 3, "a"},        // € is three bytes
      {"a€b", 4, "a€"},
      {"😀x", 3, ""},         // four bytes
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
    EXPECT_EQ(cut_at_char_boundary(c.text, c.limit), c.kept);
  }
}

TEST(StoreHistory, OneFailingInsertLeavesNoneOfTheList) {
  StoreFixture f;
  fill(*f.store, 2);
  f.raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON history WHEN NEW.sql = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto failed = f.store->insert_history(std::vector{entry("first"), entry("boom"), entry("third")}, 0, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::storage);
  EXPECT_EQ(failed.error().message, "Local storage error: refused by test");
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM history"), "2");

  // The kept insert statement goes on working after the failure.
  ASSERT_TRUE(f.store->insert_history(std::vector{entry("later")}, 0, 0).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT group_concat(sql, '|') FROM history"), "SELECT 0|SELECT 1|later");
}

TEST(StoreHistory, BatchesThatReachAMultipleOf100Prune) {
  struct Case {
    const char* name;
    int before;  // entries already recorded (ids 1..before)
    int batch;
    std::vector<std::string> remaining;
  };
  const Case cases[] = {
      {"first 100 (ids 1 to 100) prune", 0, 100, id_range(91, 100)},
      {"ids 198 to 201 cross 200", 197, 4, id_range(192, 201)},
      {"ids 201 to 250 cross nothing", 200, 50, id_range(1, 250)},
      {"ids 1 to 99 cross nothing", 0, 99, id_range(1, 99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    if (c.before > 0) fill(*f.store, c.before);
    std::vector<HistoryEntry> batch(static_cast<std::size_t>(c.batch), entry("SELECT now()"));
    ASSERT_TRUE(f.store->insert_history(batch, 10, 0).has_value());
    EXPECT_EQ(remaining_ids(f), c.remaining);
  }
}

TEST(StoreHistory, RetentionByCountKeepsTheNewestIds) {
  StoreFixture f;
  fill(*f.store, 10);
  ASSERT_TRUE(f.store->apply_history_retention(3, 0).has_value());
  EXPECT_EQ(remaining_ids(f), (std::vector<std::string>{"8", "9", "10"}));
}

TEST(StoreHistory, RetentionCountsIdsNotRows) {
  StoreFixture f;
  fill(*f.store, 10);
  f.raw().exec("DELETE FROM history WHERE id IN (9, 10)");
  fill(*f.store, 2);  // ids 11 and 12
  ASSERT_TRUE(f.store->apply_history_retention(4, 0).has_value());
  EXPECT_EQ(remaining_ids(f), (std::vector<std::string>{"11", "12"}));
}

TEST(StoreHistory, RetentionByAge) {
  StoreFixture f;
  const std::int64_t day = 86'400'000;
  const std::int64_t now = current_time_ms();
  std::vector<HistoryEntry> batch = {entry("old", now - 10 * day), entry("edge", now - 3 * day + 60'000),
                                     entry("new", now)};
  ASSERT_TRUE(f.store->insert_history(batch, 0, 0).has_value());

  ASSERT_TRUE(f.store->apply_history_retention(0, 0).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM history"), "3") << "both rules off";
  ASSERT_TRUE(f.store->apply_history_retention(20000, 3).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT group_concat(sql, '|') FROM history"), "edge|new");
}

TEST(StoreHistory, RetentionOnAnEmptyHistory) {
  StoreFixture f;
  EXPECT_TRUE(f.store->apply_history_retention(3, 3).has_value());
}

TEST(StoreHistory, ClearingAllOrOneConnection) {
  StoreFixture f;
  HistoryEntry other = entry("other");
  other.connection_id = "c2";
  HistoryEntry none = entry("none");
  none.connection_id = std::nullopt;
  ASSERT_TRUE(f.store->insert_history(std::vector{entry("mine"), other, none}, 0, 0).has_value());

  ASSERT_TRUE(f.store->clear_history(std::string("c1")).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT group_concat(sql, '|') FROM history"), "other|none");
  ASSERT_TRUE(f.store->clear_history(std::nullopt).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM history"), "0");
}

TEST(StoreHistory, SearchMatchesTheTextLiterally) {
  StoreFixture f;
  HistoryEntry by_name = entry("SELECT 0");
  by_name.connection_name = "Reporting_50%";
  const std::vector<HistoryEntry> rows = {
      entry("UPDATE t SET discount = '50%'"),  // 1
      entry("UPDATE t SET discount = '500'"),  // 2
      entry("SELECT a_b FROM t"),              // 3
      entry("SELECT axb FROM t"),              // 4
      entry("select lower_case"),              // 5
      entry("LIKE '12%_ab\\'"),                // 6
      entry("LIKE '12%_ab'"),                  // 7
      entry("LIKE '12xxab\\'"),                // 8
      by_name,                                 // 9
      entry("SELECT ÉTÉ"),                     // 10
  };
  ASSERT_TRUE(f.store->insert_history(rows, 0, 0).has_value());
  struct Case {
    std::string search;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"50%", {9, 1}},
      {"a_b", {3}},
      {"SELECT", {10, 9, 5, 4, 3}},
      {"12%_ab\\", {6}},
      {"  a_b\t", {3}},
      {"Reporting", {9}},
      {"été", {}},  // only ASCII letters fold
      {"ÉTÉ", {10}},
      {"   ", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    HistoryQuery q = page_of(50);
    q.search = c.search;
    auto page = f.store->list_history(q);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(ids(*page), c.ids);
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST(StoreHistory, PageSizeIsBetweenOneAnd500) {
  StoreFixture f;
  fill(*f.store, 600);
  struct Case {
    std::uint32_t limit;
    std::size_t listed;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {500, 500}, {501, 500}, {10'000, 500}, {4'294'967'295u, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto page = f.store->list_history(page_of(c.limit));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->entries.size(), c.listed);
    EXPECT_EQ(page->total, 600);
    EXPECT_EQ(page->entries.front().id, 600);
  }
}

TEST(StoreHistory, PagingWithBeforeIdKeepsTheTotal) {
  StoreFixture f;
  fill(*f.store, 7);
  HistoryQuery q = page_of(3);
  auto first = f.store->list_history(q);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ids(*first), (std::vector<std::int64_t>{7, 6, 5}));
  q.before_id = first->entries.back().id;
  auto second = f.store->list_history(q);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ids(*second), (std::vector<std::int64_t>{4, 3, 2}));
  EXPECT_EQ(second->total, 7);
  q.before_id = 1;
  auto past_the_end = f.store->list_history(q);
  ASSERT_TRUE(past_the_end.has_value());
  EXPECT_TRUE(past_the_end->entries.empty());
  EXPECT_EQ(past_the_end->total, 7);
}

TEST(StoreHistory, FiltersByConnectionStatusAndTime) {
  StoreFixture f;
  HistoryEntry other = entry("other", 200);
  other.connection_id = "c2";
  HistoryEntry failed = entry("failed", 300);
  failed.status = HistoryStatus::error;
  HistoryEntry cancelled = entry("cancelled", 400);
  cancelled.status = HistoryStatus::cancelled;
  ASSERT_TRUE(
      f.store->insert_history(std::vector{entry("first", 100), other, failed, cancelled}, 0, 0).has_value());
  // A status text this program never writes reads as ok.
  f.raw().exec(
      "INSERT INTO history (connection_id, connection_name, database, sql, executed_at, "
      "duration_ms, status) VALUES ('c1', 'Orders', 'app', 'odd', 500, 1, 'Error')");

  struct Case {
    const char* name;
    HistoryQuery query;
    std::vector<std::int64_t> ids;
  };
  auto with = [](auto&& set) {
    HistoryQuery q = page_of(50);
    set(q);
    return q;
  };
  const Case cases[] = {
      {"connection", with([](HistoryQuery& q) { q.connection_id = "c2"; }), {2}},
      {"status error", with([](HistoryQuery& q) { q.status = HistoryStatus::error; }), {3}},
      {"status cancelled", with([](HistoryQuery& q) { q.status = HistoryStatus::cancelled; }), {4}},
      {"status ok", with([](HistoryQuery& q) { q.status = HistoryStatus::ok; }), {2, 1}},
      {"from is inclusive", with([](HistoryQuery& q) { q.from_ms = 300; }), {5, 4, 3}},
      {"to is exclusive", with([](HistoryQuery& q) { q.to_ms = 300; }), {2, 1}},
      {"between", with([](HistoryQuery& q) { q.from_ms = 200; q.to_ms = 400; }), {3, 2}},
      {"all together",
       with([](HistoryQuery& q) {
         q.connection_id = "c1";
         q.status = HistoryStatus::ok;
         q.from_ms = 50;
         q.search = "FIR";
       }),
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = f.store->list_history(c.query);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(ids(*page), c.ids);
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.ids.size()));
  }
  auto all = f.store->list_history(page_of(50));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->entries.front().sql, "odd");
  EXPECT_EQ(all->entries.front().status, HistoryStatus::ok);
}

}  // namespace
}  // namespace cv::store
