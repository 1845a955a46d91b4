// Grid pages of a DynamoDB table against the stand-in server, read the way
// the table grid reads them (the engine's dialect writes the page query):
// each page costs the requests of its own items, the next page goes on from
// the last one, and a write shows on the page read after it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/json/writer.hpp"
#include "core/sql/grid_read.hpp"
#include "engines/dynamodb/dialect.hpp"
#include "engines/dynamodb/front_env.hpp"
#include "engines/dynamodb/session.hpp"

namespace cv::dynamodb {
namespace {

// The paging clause the dialect writes, read back; any other ending is no
// paging and the statement goes out as it is.
TEST(DynamoGridPaging, TheDialectsClauseIsReadBackAndNothingElse) {
  struct Case {
    const char* name;
    std::string statement;
    std::optional<GridPaging> expected;
  };
  const SqlDialect& dialect = dynamo_dialect();
  const Case cases[] = {
      {"first page", dialect.limit_offset(R"(SELECT * FROM "t")", false, 0, 201),
       GridPaging{R"(SELECT * FROM "t")", 0, 201}},
      {"later page", dialect.limit_offset(R"(SELECT "a" FROM "t" WHERE "a" = ?)", false, 400, 201),
       GridPaging{R"(SELECT "a" FROM "t" WHERE "a" = ?)", 400, 201}},
      {"lower case and comments", "SELECT * FROM t /* x */ limit 5 /* y */ offset 7 -- z",
       GridPaging{"SELECT * FROM t /* x */", 7, 5}},
      {"no clause", R"(SELECT * FROM "t")", std::nullopt},
      {"a quoted name LIMIT", R"(SELECT * FROM "t" WHERE "LIMIT" = 5)", std::nullopt},
      {"a string at the end", R"(SELECT * FROM "t" WHERE a = 'LIMIT 5')", std::nullopt},
      {"a count that is no number", R"(SELECT * FROM "t" LIMIT ?)", std::nullopt},
      {"a negative count", R"(SELECT * FROM "t" LIMIT -5)", std::nullopt},
      {"a count past 64 bits", R"(SELECT * FROM "t" LIMIT 18446744073709551616)", std::nullopt},
      {"offset without limit", R"(SELECT * FROM "t" OFFSET 5)", std::nullopt},
      {"the clause alone", "LIMIT 5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<GridPaging> paging = split_grid_paging(c.statement);
    ASSERT_EQ(paging.has_value(), c.expected.has_value()) << c.statement;
    if (!paging) continue;
    EXPECT_EQ(paging->statement, c.expected->statement);
    EXPECT_EQ(paging->offset, c.expected->offset);
    EXPECT_EQ(paging->limit, c.expected->limit);
  }
}

class DynamoGridPages : public DynamoFront {
 protected:
  static constexpr int kItems = 1500;
  // Items of 4 KB: the table is some 6 MB, more than the service's 1 MB
  // page, so reading it whole takes several requests.
  static constexpr std::size_t kTextBytes = 4096;
  static constexpr std::uint32_t kPageRows = 200;

  void SetUp() override {
    DynamoFront::SetUp();
    session_ = open_session();
    ASSERT_TRUE(session_);
    create_table(*session_, "many");
    // Every tenth item is in group "x", the others in "y".
    const std::string text(kTextBytes, 't');
    for (int first = 0; first < kItems; first += 25) {
      json::RawJson body;
      json::Writer w(body.text);
      w.begin_object().key("RequestItems").begin_object().key("many").begin_array();
      for (int i = first; i < std::min(kItems, first + 25); ++i) {
        w.begin_object().key("PutRequest").begin_object().key("Item").begin_object();
        w.key("pk").begin_object().field("S", fmt::format("k{:05}", i)).end_object();
        w.key("g").begin_object().field("S", i % 10 == 0 ? "x" : "y").end_object();
        w.key("text").begin_object().field("S", text).end_object();
        w.end_object().end_object().end_object();
      }
      w.end_array().end_object().end_object();
      auto written = session_->client().call("BatchWriteItem", parsed(body.text));
      ASSERT_TRUE(written) << written.error().message;
    }
    auto structure = session_->describe_object(table());
    ASSERT_TRUE(structure) << structure.error().message;
    structure_ = std::move(*structure);
  }

  static ObjectRef table() { return ObjectRef{ObjectKind::table, "eu-west-1", std::nullopt, "many", std::nullopt}; }

  struct Page {
    std::vector<std::string> keys;  // of every row read, the extra one too
    std::size_t requests = 0;       // ExecuteStatement requests it took
    std::uint32_t widest = 0;       // the largest Limit asked for
  };

  // One page as the grid asks for it: the rows it shows and one more.
  Page page(std::uint64_t offset, std::uint32_t rows = kPageRows, const RowFilter& filter = {}) {
    Page out;
    Result<GridQuery> query = build_page_query(session_->dialect(), table(), structure_, filter, std::nullopt,
                                               offset, rows);
    EXPECT_TRUE(query) << query.error().message;
    if (!query) return out;
    const std::vector<ParamValue> params = to_param_values(query->params);
    const std::size_t before = bodies("ExecuteStatement").size();
    Result<ResultPage> read = session_->query_page("", query->sql, params, CellLimits{262144, 32});
    EXPECT_TRUE(read) << query->sql << ": " << read.error().message;
    const std::vector<json::Value> sent = bodies("ExecuteStatement");
    for (std::size_t i = before; i < sent.size(); ++i) {
      ++out.requests;
      const json::Value* limit = sent[i].find("Limit");
      EXPECT_TRUE(limit) << "a grid request names its Limit";
      if (limit) out.widest = std::max<std::uint32_t>(out.widest, static_cast<std::uint32_t>(limit->as_int()));
      EXPECT_EQ(sent[i].find("Statement")->as_string().find("LIMIT"), std::string::npos)
          << "the paging clause stays with the engine";
    }
    if (!read) return out;
    std::size_t pk = read->columns.size();
    for (std::size_t c = 0; c < read->columns.size(); ++c) {
      if (read->columns[c].name == "pk") pk = c;
    }
    EXPECT_LT(pk, read->columns.size());
    for (const CellRow& row : read->rows) {
      if (pk < row.size()) out.keys.push_back(cell_display_text(row[pk]).value_or("?"));
    }
    return out;
  }

  std::shared_ptr<DynamoSession> session_;
  TableStructure structure_;
};

// Once the first page read the whole table (every page of the service)
// before it answered, and every later page showed the first rows again.
TEST_F(DynamoGridPages, EachPageReadsItsOwnItemsAndTheNextGoesOnFromIt) {
  const Page first = page(0);
  ASSERT_EQ(first.keys.size(), kPageRows + 1);
  EXPECT_LE(first.requests, 2u);
  EXPECT_LE(first.widest, kPageRows + 1);

  std::set<std::string> shown;
  std::size_t requests = first.requests;
  std::vector<std::string> keys = first.keys;
  std::uint64_t offset = 0;
  for (;;) {
    const bool more = keys.size() > kPageRows;
    if (more) keys.resize(kPageRows);
    for (const std::string& key : keys) EXPECT_TRUE(shown.insert(key).second) << key << " shown twice";
    if (!more) break;
    offset += kPageRows;
    ASSERT_LT(offset, 2u * kItems) << "the pages do not end";
    const Page next = page(offset);
    // The page goes on from the cursor of the one before: its own items only.
    EXPECT_LE(next.requests, 2u) << "at offset " << offset;
    requests += next.requests;
    keys = next.keys;
  }
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kItems));
  EXPECT_LE(requests, static_cast<std::size_t>(2 * (kItems / kPageRows + 1)));
}

// A page far ahead of any page read reads up to it, and no further: the
// 1051 items in replies of at most 1 MB (some 250 of these items).
TEST_F(DynamoGridPages, APageFarAheadReadsUpToItsLastRow) {
  const Page far = page(1000, 50);
  ASSERT_EQ(far.keys.size(), 51u);
  EXPECT_LE(far.requests, 6u);
  const Page whole = page(0, kItems);
  ASSERT_EQ(whole.keys.size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(far.keys, std::vector<std::string>(whole.keys.begin() + 1000, whole.keys.begin() + 1051));
}

// A filter drops most items after the service read them: the requests
// widen while the replies come back short, so a page of the few matches
// does not cost a request per item.
TEST_F(DynamoGridPages, AFilteredPageWidensItsRequests) {
  RowFilter filter;
  filter.matches.push_back(ColumnValue{"g", "x"});
  const Page first = page(0, 20, filter);
  ASSERT_EQ(first.keys.size(), 21u);
  for (const std::string& key : first.keys) EXPECT_EQ(key.back(), '0') << key;
  EXPECT_LE(first.requests, 10u);
  EXPECT_LE(first.widest, 1000u);
}

// The items a cursor carries were read before a write of the session; the
// page read after the write shows the written value.
TEST_F(DynamoGridPages, AWriteShowsOnThePageReadAfterIt) {
  const Page first = page(0);
  ASSERT_EQ(first.keys.size(), kPageRows + 1);
  const std::string carried = first.keys.back();
  auto updated = session_->execute(fmt::format(R"(UPDATE "many" SET "g" = 'changed' WHERE "pk" = '{}')", carried),
                                   {}, 10, 0);
  ASSERT_TRUE(updated) << updated.error().message;
  Result<GridQuery> query =
      build_page_query(session_->dialect(), table(), structure_, RowFilter{}, std::nullopt, kPageRows, kPageRows);
  ASSERT_TRUE(query);
  Result<ResultPage> second = session_->query_page("", query->sql, {}, CellLimits{262144, 32});
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_FALSE(second->rows.empty());
  std::size_t g = second->columns.size(), pk = second->columns.size();
  for (std::size_t c = 0; c < second->columns.size(); ++c) {
    if (second->columns[c].name == "g") g = c;
    if (second->columns[c].name == "pk") pk = c;
  }
  ASSERT_LT(g, second->columns.size());
  ASSERT_LT(pk, second->columns.size());
  EXPECT_EQ(cell_display_text(second->rows.front()[pk]), carried);
  EXPECT_EQ(cell_display_text(second->rows.front()[g]), "changed");
}

}  // namespace
}  // namespace cv::dynamodb
