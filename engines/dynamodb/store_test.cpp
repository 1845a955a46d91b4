// The document view against the stand-in server: pages with their cursor,
// counts, single-item writes and their refusals, grid transactions and
// batched imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "engines/dynamodb/front_env.hpp"
#include "core/cell.hpp"
#include "core/sql/row_change_sql.hpp"
#include "core/testing/held_save.hpp"
#include "engines/dynamodb/session.hpp"

namespace cv::dynamodb {
namespace {

using DynamoStoreTest = DynamoFront;

// Drops the value of a result and keeps its error, so that insert and import_rows, which return a
// key or a count, can stand in one list with replace, remove and apply_changes, which return
// Result<void>.
template <class T>
Result<void> outcome_only(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

ObjectRef table_ref(std::string name) { return ObjectRef{ObjectKind::table, "eu-west-1", std::nullopt, std::move(name), std::nullopt}; }

TEST_F(DynamoStoreTest, FindPagesThroughTheTableWithTheServicesCursor) {
  auto session = open_session();
  create_table(*session, "docs");
  fill(*session, "docs", 7);
  FindRequest request;
  request.object = table_ref("docs");
  request.limit = 3;
  std::size_t seen = 0;
  std::set<std::string> keys;
  // With pages of at most 3, seven items need at least three finds. The bound of five ends the
  // loop even if the service keeps handing out a cursor.
  for (int page_number = 0; page_number < 5; ++page_number) {
    Result<DocumentPage> page = session->find(request);
    ASSERT_TRUE(page) << page.error().message;
    seen += page->documents.size();
    for (const DocumentItem& item : page->documents) keys.insert(item.key);
    if (!page->next) break;
    request.cursor = page->next;
  }
  // The sum and the set are checked apart: an item returned twice would raise the sum but not the
  // set, and a skipped item would lower both.
  EXPECT_EQ(seen, 7u);
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_TRUE(keys.contains(R"({"pk":{"S":"k100"}})"));
  const std::vector<json::Value> sent = bodies("ExecuteStatement");
  // The last page's statement text names neither a limit nor a cursor, so paging must travel
  // outside the PartiQL.
  EXPECT_EQ(*sent.back().find("Statement"), json::Value(R"(SELECT * FROM "docs")"));
  // The key schema is read once for the session.
  std::size_t describes = 0;
  for (const std::string& op : operations()) describes += op == "DescribeTable";
  EXPECT_EQ(describes, 1u);

  Result<RowCount> count = session->count(table_ref("docs"), "");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->count, 7);
  // The number happens to match here, but count still reports it as inexact, so callers must not
  // treat it as the true size.
  EXPECT_FALSE(count->exact);
}

// An item whose text passes 4 MiB (a server past the service's own item
// limit) keeps its fields, cut, and shows no text.
TEST_F(DynamoStoreTest, AnItemPastFourMiBShowsItsFieldsWithoutItsText) {
  auto session = open_session();
  create_table(*session, "huge_docs");
  fill(*session, "huge_docs", 1);
  set_switches(R"({"big_item":1,"ops":["ExecuteStatement"]})");
  FindRequest request;
  request.object = table_ref("huge_docs");
  request.limit = 10;
  Result<DocumentPage> page = session->find(request);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->documents.size(), 2u);
  const DocumentItem& small = page->documents[0];
  EXPECT_FALSE(small.truncated);
  EXPECT_NE(small.text.find("k100"), std::string::npos) << small.text;
  const DocumentItem& big = page->documents[1];
  EXPECT_EQ(big.key, R"({"pk":{"S":"big"}})");
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.text, "");
  // 4718592 bytes is 4.5 MiB, past the 4 MiB limit for text. The size is still reported although
  // the text is empty, and value_or(0) turns a missing size into a failure.
  EXPECT_GT(big.size_bytes.value_or(0), 4718592u);
  const auto text = std::find_if(big.fields.begin(), big.fields.end(), [](const ValueNode& n) { return n.key == "text"; });
  ASSERT_NE(text, big.fields.end());
  // The long field is cut to 262144 characters (256 KiB) and its cell is marked as truncated, so
  // that the cut value cannot pass for the whole one.
  EXPECT_EQ(text->value, Cell::text(std::string(262144, 'x'), true));
}

TEST_F(DynamoStoreTest, TheEditorsCancelLeavesADocumentPageAlone) {
  auto session = open_session();
  create_table(*session, "beside");
  fill(*session, "beside", 2);
  // Holds one ExecuteStatement for 1000 ms. The 300 ms sleep below ends inside that hold, so the
  // cancel arrives while the find is still waiting for its answer; a shorter hold could let the
  // find finish first and the test would show nothing.
  set_switches(R"({"hold_ms":1000,"hold_count":1,"ops":["ExecuteStatement"]})");
  FindRequest request;
  request.object = table_ref("beside");
  request.limit = 10;
  std::optional<Result<DocumentPage>> page;
  std::thread finder([&] { page = session->find(request); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A find does not count as a running statement, so the cancel has nothing to stop and still
  // succeeds. These two checks must stay EXPECT: an ASSERT would return while the thread is
  // joinable, and its destructor would end the process.
  EXPECT_FALSE(session->statement_running());
  EXPECT_TRUE(session->cancel());
  // The other thread writes page, so it may be read only after the join.
  finder.join();
  ASSERT_TRUE(page && *page) << (page ? page->error().message : "");
  EXPECT_EQ((*page)->documents.size(), 2u);
}

TEST_F(DynamoStoreTest, SingleItemWritesCheckKeysBeforeSending) {
  auto session = open_session();
  create_table(*session, "items", true);
  const ObjectRef t = table_ref("items");
  Result<std::string> key = session->insert(t, R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"S":"x"}})");
  ASSERT_TRUE(key) << key.error().message;
  // insert returns just the key attributes as typed JSON, without v. That is the form replace and
  // remove take as their key.
  EXPECT_EQ(*key, R"({"pk":{"S":"a"},"sk":{"N":"1"}})");

  // One refused call with the error it must give. The call is kept as a function so that it runs
  // inside the loop below, after the writes have been counted.
  struct Refusal {
    std::string what;
    std::function<Result<void>()> call;
    ErrorKind kind;
    std::string message;
  };
  const std::size_t writes_before = bodies("PutItem").size() + bodies("DeleteItem").size();
  // The sort key 1.0 equals the stored 1 as a number, yet it is refused as a change of key. A
  // whole item is no key either: the extra v makes the delete fail.
  const Refusal refusals[] = {
      {"insert of an existing key", [&] { return outcome_only(session->insert(t, *key)); },
       ErrorKind::constraint, "An item with this key already exists."},
      {"insert without keys", [&] { return outcome_only(session->insert(t, "{}")); },
       ErrorKind::invalid_input, "The item needs its key attributes: pk, sk."},
      {"replace changing the sort key", [&] { return session->replace(t, *key, R"({"pk":{"S":"a"},"sk":{"N":"2"}})"); },
       ErrorKind::invalid_input, "To change the key, insert a new item and delete this one."},
      {"replace writing 1.0 for 1", [&] { return session->replace(t, *key, R"({"pk":{"S":"a"},"sk":{"N":"1.0"}})"); },
       ErrorKind::invalid_input, "To change the key, insert a new item and delete this one."},
      {"delete with an extra attribute", [&] { return session->remove(t, R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"S":"x"}})"); },
       ErrorKind::invalid_input, "The key does not match the table's key attributes."},
  };
  for (const Refusal& r : refusals) {
    Result<void> result = r.call();
    ASSERT_FALSE(result) << r.what;
    EXPECT_EQ(result.error().kind, r.kind) << r.what;
    EXPECT_EQ(result.error().message, r.message) << r.what;
  }
  // Only the duplicate insert reached the service (and was refused there).
  EXPECT_EQ(bodies("PutItem").size() + bodies("DeleteItem").size(), writes_before + 1);

  // The key is unchanged and only v goes from x to y, so this replace passes; the SELECT then
  // reads the new value back.
  ASSERT_TRUE(session->replace(t, *key, R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"S":"y"}})"));
  StatementResult read = run(*session, R"(SELECT v FROM "items")");
  ASSERT_TRUE(read.page);
  EXPECT_EQ(cell_display_text(read.page->rows.at(0).at(0)), "y");
  ASSERT_TRUE(session->remove(t, *key));
  // Removing an item that is already gone is an error here, unlike a grid delete, which passes
  // when its item has vanished.
  Result<void> again = session->remove(t, *key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::constraint);
  // A replace must find its item. The service's condition refuses it, so a document deleted
  // meanwhile is not created again by a save.
  Result<void> vanished = session->replace(t, *key, R"({"pk":{"S":"a"},"sk":{"N":"1"}})");
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().code, "ConditionalCheckFailedException");
}

TEST_F(DynamoStoreTest, ATableWithoutKeyAttributesTakesNoSingleItemWrite) {
  auto session = open_session();
  create_table(*session, "keyless");
  set_switches(R"({"overlay":{"table":"keyless","fields":{"KeySchema":[]}}})");
  const ObjectRef t = table_ref("keyless");
  const std::vector<Result<void>> results = {
      outcome_only(session->insert(t, R"({"pk":{"S":"a"}})")),
      session->replace(t, R"({"pk":{"S":"a"}})", R"({"pk":{"S":"a"}})"),
      session->remove(t, R"({"pk":{"S":"a"}})"),
  };
  for (const Result<void>& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(result.error().message, "DynamoDB reported no key attributes for this table.");
  }
  // Neither write operation was sent, so the refusal comes from the client itself.
  EXPECT_TRUE(bodies("PutItem").empty());
  EXPECT_TRUE(bodies("DeleteItem").empty());
}

TEST_F(DynamoStoreTest, ReadOnlyConnectionsSendNoWrite) {
  ConnectRequest r = request();
  r.config.read_only = true;
  auto session = open_session(r);
  create_table(*session, "ro_docs");
  const ObjectRef t = table_ref("ro_docs");
  // Counts every operation and not just the writes, so even a describe sent ahead of a refusal
  // would fail the test. It is taken after the table is created, as that sends operations too.
  const std::size_t before = operations().size();
  // The source given to apply_changes yields no statement, so the refusal cannot depend on what a
  // change contains.
  const std::vector<Result<void>> results = {
      outcome_only(session->insert(t, R"({"pk":{"S":"a"}})")),
      session->replace(t, R"({"pk":{"S":"a"}})", R"({"pk":{"S":"a"}})"),
      session->remove(t, R"({"pk":{"S":"a"}})"),
      outcome_only(session->import_rows(t, std::vector<ImportColumn>{{"pk", "S"}}, std::vector<ImportRow>{{"a"}})),
      session->apply_changes("", [] { return std::optional<PlannedItem>(); }),
  };
  for (const Result<void>& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "This connection is read-only.");
  }
  EXPECT_EQ(operations().size(), before);
}

TEST_F(DynamoStoreTest, GridEditsRunAsOneTransactionOfAtMostOneHundred) {
  auto session = open_session();
  create_table(*session, "grid");
  // Turns a list into a source that gives one statement per call and nullopt at the end. The index
  // sits behind a shared_ptr so that copies of the source share one position and the lambda can
  // advance it without being mutable.
  const auto source = [](std::vector<PlannedStatement> statements) {
    auto list = std::make_shared<std::vector<PlannedStatement>>(std::move(statements));
    auto next = std::make_shared<std::size_t>(0);
    return PlannedSource([list, next]() -> std::optional<PlannedItem> {
      if (*next >= list->size()) return std::nullopt;
      return PlannedItem((*list)[(*next)++]);
    });
  };
  std::vector<PlannedStatement> inserts;
  for (int i = 0; i < 100; ++i) {
    inserts.push_back({R"(INSERT INTO "grid" VALUE {'pk': ?, 'n': ?})", {json::Value("g" + std::to_string(i)), json::Value(std::int64_t{i})}, 1});
  }
  ASSERT_TRUE(session->apply_changes("", source(inserts)));
  ASSERT_EQ(bodies("ExecuteTransaction").size(), 1u);
  // The fourth statement carries the fourth row, so the order is kept. The text g3 is sent as type
  // S and the integer 3 as type N, whose value DynamoDB's JSON writes as a string.
  EXPECT_EQ(*bodies("ExecuteTransaction")[0].find("TransactStatements")->as_array()[3].find("Parameters"),
            parsed(R"([{"S":"g3"},{"N":"3"}])"));

  // One statement past the limit refuses the whole save. It is not split into two transactions, as
  // the two halves could then succeed or fail apart.
  inserts.push_back({R"(INSERT INTO "grid" VALUE {'pk': 'x'})", {}, 1});
  Result<void> too_many = session->apply_changes("", source(inserts));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "DynamoDB transactions hold at most 100 statements.");
  // The plan counts 2 rows where a delete by its full key can touch only one item, so it is
  // refused. The count of transactions below stays at 1, which shows that neither this plan nor
  // the one of 101 was sent.
  Result<void> two_rows = session->apply_changes("", source({{R"(DELETE FROM "grid" WHERE pk = 'g1')", {}, 2}}));
  ASSERT_FALSE(two_rows);
  EXPECT_EQ(two_rows.error().kind, ErrorKind::constraint);
  EXPECT_EQ(bodies("ExecuteTransaction").size(), 1u);
  // A grid delete of an item that vanished meanwhile passes.
  EXPECT_TRUE(session->apply_changes("", source({{R"(DELETE FROM "grid" WHERE pk = 'gone')", {}, 1}})));
}

// The grid's own statements: core builds them in PartiQL from the table's
// structure, and the engine runs them as one transaction.
TEST_F(DynamoStoreTest, TheGridsStatementsSaveThroughTheTransaction) {
  auto session = open_session();
  create_table(*session, "edited");
  fill(*session, "edited", 2);
  Result<TableStructure> structure = session->describe_object(table_ref("edited"));
  ASSERT_TRUE(structure) << structure.error().message;
  // One change of each kind. The two filled items are k100 and k101, so after the save k100 holds
  // 42, k101 is gone and new is added.
  const std::vector<RowChange> changes = {
      {RowChange::Insert{{{"pk", "new"}, {"n", "7"}}}},
      {RowChange::Update{{{"pk", "k100"}}, {{"n", "42"}}}},
      {RowChange::Delete{{{"pk", "k101"}}}},
  };
  Result<std::vector<PlannedStatement>> planned =
      build_row_change_statements(session->dialect(), table_ref("edited"), *structure, changes);
  ASSERT_TRUE(planned) << planned.error().message;
  auto next = std::make_shared<std::size_t>(0);
  auto list = std::make_shared<std::vector<PlannedStatement>>(std::move(*planned));
  Result<void> saved = session->apply_changes("", [list, next]() -> std::optional<PlannedItem> {
    if (*next >= list->size()) return std::nullopt;
    return PlannedItem((*list)[(*next)++]);
  });
  ASSERT_TRUE(saved) << saved.error().message;
  const StatementResult rows = run(*session, R"(SELECT pk, n FROM "edited")");
  ASSERT_TRUE(rows.page);
  // A set, because DynamoDB promises no order for the items of a table scan.
  std::set<std::string> seen;
  for (const CellRow& row : rows.page->rows) seen.insert(cell_display_text(row[0]).value_or("") + "=" + cell_display_text(row[1]).value_or(""));
  EXPECT_EQ(seen, (std::set<std::string>{"k100=42", "new=7"}));
}

TEST_F(DynamoStoreTest, ImportsWriteBatchesOfTwentyFiveAndSayWhatStayedWritten) {
  auto session = open_session();
  create_table(*session, "imported");
  const ObjectRef t = table_ref("imported");
  const std::vector<ImportColumn> columns = {{"pk", "S"}, {"n", "N"}};
  std::vector<ImportRow> rows;
  for (int i = 0; i < 60; ++i) rows.push_back({"r" + std::to_string(i), std::to_string(i)});
  Result<std::uint64_t> written = session->import_rows(t, columns, rows);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 60u);
  std::vector<std::size_t> batches;
  for (const json::Value& body : bodies("BatchWriteItem")) batches.push_back(body.find("RequestItems")->find("imported")->as_array().size());
  // BatchWriteItem takes at most 25 writes, so 60 rows go out as 25, 25 and 10.
  EXPECT_EQ(batches, (std::vector<std::size_t>{25, 25, 10}));

  std::vector<ImportRow> bad = rows;
  // Row 40 would fall in the second batch, which holds rows 25 to 49. That no further batch is
  // sent shows that all rows are converted before the first one is written.
  bad[40][1] = "abc";
  const std::size_t sent = bodies("BatchWriteItem").size();
  Result<std::uint64_t> refused = session->import_rows(t, columns, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("n: ")) << refused.error().message;
  EXPECT_EQ(bodies("BatchWriteItem").size(), sent);

  // The second batch stays unprocessed through every attempt; the first stays written.
  std::vector<ImportRow> more;
  for (int i = 0; i < 30; ++i) more.push_back({"m" + std::to_string(i), "1"});
  set_switches(R"({"unprocessed_skip":1,"unprocessed":8,"ops":["BatchWriteItem"]})");
  Result<std::uint64_t> stuck = session->import_rows(t, columns, more);
  ASSERT_FALSE(stuck);
  // 30 rows make batches of 25 and 5. The message counts the 5 left over, and the detail tells the
  // user about the 25 that cannot be taken back.
  EXPECT_EQ(stuck.error().message, "DynamoDB kept 5 items unprocessed (throughput exceeded).");
  EXPECT_EQ(stuck.error().detail, "25 items were written before this error.");
  // 60 rows from the first import and 25 from this one. The refused import and the stuck batch add
  // nothing.
  EXPECT_EQ(session->count(t, "")->count, 85);
}

// A grid save the service takes and never answers ends at the statement
// time-out the user set, though no statement ran on the session before it,
// or at once when cancelled, the cancel's own connection stalled too.
TEST_F(DynamoStoreTest, ASaveTheServiceNeverAnswersEndsAtTheStatementTimeOutOrAtACancel) {
  using namespace std::chrono_literals;
  // Sets up the table without the proxy, so the stalled link plays no part in it.
  auto direct = open_session();
  create_table(*direct, "held");
  fill(*direct, "held", 1);
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    // Each round gets its own proxy and session, so the stall of one round cannot carry over into
    // the next.
    auto link = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", static_cast<std::uint16_t>(port()), 0ms);
    ConnectRequest far = request();
    far.config.port = link->port();
    auto session = open_session(far);
    ASSERT_TRUE(session);
    // The position is local to the call, so each run of save starts again with its one statement.
    // It is run once over a working link and handed to held_save_error for the stalled one.
    const auto save = [&] {
      const PlannedStatement update{R"(UPDATE "held" SET n = ? WHERE pk = ?)",
                                    {json::Value(std::int64_t{7}), json::Value("k100")}, 1};
      std::size_t next = 0;
      return session->apply_changes_within("", [&]() -> std::optional<PlannedItem> {
        if (next++ > 0) return std::nullopt;
        return PlannedItem(update);
      }, cv::testing::kHeldSaveTimeoutSecs);
    };
    // A save that passes first shows that the statement and the link are good, so the error below
    // comes from the stall.
    ASSERT_TRUE(save()) << "the save before the stall";
    const AppError error =
        cancelled ? cv::testing::held_save_error(link, save, [&] { return session->cancel(); })
                  : cv::testing::held_save_error(link, save);
    EXPECT_EQ(error.message,
              cancelled ? "The changes were cancelled here, but their transaction had been sent: "
                          "DynamoDB applies all of it or none, and may have applied it."
                        : "DynamoDB did not answer within the statement timeout of 2 s.");
    // Both endings carry the same detail: once the transaction has been sent, the client cannot
    // know whether it was applied, whether it stopped waiting by itself or was told to.
    EXPECT_EQ(error.detail, std::string(kMayHaveApplied));
  }
}

}  // namespace
}  // namespace cv::dynamodb
