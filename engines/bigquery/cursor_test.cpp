// Handing out a result's rows across pages.
#include "engines/bigquery/cursor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "engines/bigquery/values.hpp"

namespace cv::bigquery {
namespace {

QueryPage page_of(const std::vector<int>& values, std::optional<std::string> token) {
  QueryPage page;
  page.job_complete = true;
  Field f;
  f.name = "n";
  f.type = "INTEGER";
  page.schema = std::vector<Field>{f};
  for (int v : values) {
    page.rows.push_back(json::parse(R"({"f":[{"v":")" + std::to_string(v) + R"("}]})").value());
  }
  page.page_token = std::move(token);
  return page;
}

// Pages by token, each row one INT64 cell; records every query it is sent.
struct ScriptedPages {
  std::map<std::string, std::pair<std::vector<int>, std::optional<std::string>>> pages;
  std::vector<QueryPairs> asked;
  bool fail = false;

  PageReader reader() {
    return [this](const JobRef&, const QueryPairs& query) -> Result<QueryPage> {
      asked.push_back(query);
      if (fail) return std::unexpected(AppError::network("gone"));
      // A reader asked without end stops the test rather than hang it.
      if (asked.size() > 100) return std::unexpected(AppError::internal("asked without end"));
      std::string token;
      for (const auto& [k, v] : query) {
        if (k == "pageToken") token = v;
      }
      const auto& [values, next] = pages.at(token);
      return page_of(values, next);
    };
  }
};

std::vector<std::string> numbers(const std::vector<CellRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.at(0).get_if<Cell::Number>()->value);
  return out;
}

const JobRef kJob{"p", "j", "EU"};

// A page whose token names a page already asked for, itself or an earlier
// one, is refused whatever it holds, and the rows already taken stay for
// the next call; pages that move on are read through.
TEST(BigQueryCursor, APageNamingAPageAlreadyAskedForIsRefused) {
  struct Case {
    const char* name;
    std::map<std::string, std::pair<std::vector<int>, std::optional<std::string>>> pages;
    bool unreadable;
    std::size_t asked;
  };
  const Case cases[] = {
      {"the first page", {{"t1", {{}, "t1"}}}, true, 1},
      {"after rows", {{"t1", {{2}, "t2"}}, {"t2", {{}, "t2"}}}, true, 2},
      {"a page of rows naming itself", {{"t1", {{2}, "t1"}}}, true, 1},
      {"a page of rows naming an earlier one", {{"t1", {{2}, "t2"}}, {"t2", {{3}, "t1"}}}, true, 2},
      {"empty pages that move on", {{"t1", {{}, "t2"}}, {"t2", {{}, "t3"}}, {"t3", {{3}, std::nullopt}}}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPages script;
    script.pages = c.pages;
    BigQueryCursor cursor = cursor_from_page(kJob, page_of({1}, "t1"), 100, 8);
    auto taken = take_rows(cursor, 5, script.reader());
    EXPECT_EQ(script.asked.size(), c.asked);
    ASSERT_EQ(!taken, c.unreadable);
    if (c.unreadable) {
      EXPECT_EQ(taken.error().kind, ErrorKind::server);
      EXPECT_EQ(taken.error().message, "BigQuery answered with the page it was asked for again.");
      EXPECT_FALSE(cursor.pending.empty());
      EXPECT_EQ(cursor.pending.front().at(0), Cell::number("1"));
    }
  }
}

TEST(BigQueryCursor, RowsComeAcrossPagesInOrder) {
  ScriptedPages script;
  script.pages["t2"] = {{3, 4}, "t3"};
  script.pages["t3"] = {{}, "t4"};
  script.pages["t4"] = {{5}, std::nullopt};
  auto cursor = cursor_from_page(kJob, page_of({1, 2}, "t2"), kNoLimit, kNoLimit);

  auto none = take_rows(cursor, 0, script.reader());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->has_more);
  EXPECT_TRUE(script.asked.empty());

  auto first = take_rows(cursor, 3, script.reader());
  ASSERT_TRUE(first);
  EXPECT_EQ(numbers(first->rows), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(first->has_more);
  ASSERT_EQ(script.asked.size(), 1u);
  EXPECT_EQ(script.asked[0], (QueryPairs{{"maxResults", "1"},
                                         {"formatOptions.useInt64Timestamp", "true"},
                                         {"location", "EU"},
                                         {"pageToken", "t2"}}));

  auto rest = take_rows(cursor, 100, script.reader());
  ASSERT_TRUE(rest);
  EXPECT_EQ(numbers(rest->rows), (std::vector<std::string>{"4", "5"}));
  EXPECT_FALSE(rest->has_more);
  EXPECT_EQ(script.asked.size(), 3u);  // the empty page with a token is followed
}

TEST(BigQueryCursor, PageFloorAndSizeLimits) {
  ScriptedPages script;
  std::vector<int> many(60, 7);
  script.pages["t"] = {many, std::nullopt};
  auto cursor = cursor_from_page({"p", "j", std::nullopt}, page_of({}, "t"), kNoLimit, kNoLimit);
  cursor.page_floor = 50'000;
  auto ten = take_rows(cursor, 10, script.reader());
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->rows.size(), 10u);
  EXPECT_TRUE(ten->has_more);
  EXPECT_EQ(cursor.pending.size(), 50u);
  EXPECT_EQ(script.asked.at(0).at(0).second, "50000");
  EXPECT_EQ(script.asked.at(0).size(), 3u);  // no location

  ScriptedPages big;
  big.pages["t"] = {{1}, std::nullopt};
  auto all = cursor_from_page(kJob, page_of({}, "t"), kNoLimit, kNoLimit);
  ASSERT_TRUE(take_rows(all, SIZE_MAX, big.reader()));
  EXPECT_EQ(big.asked.at(0).at(0).second, "10000");
}

TEST(BigQueryCursor, AFailedPageLosesNoRows) {
  ScriptedPages script;
  script.pages["t2"] = {{3}, std::nullopt};
  auto cursor = cursor_from_page(kJob, page_of({1, 2}, "t2"), kNoLimit, kNoLimit);
  script.fail = true;
  auto failed = take_rows(cursor, 5, script.reader());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::network);
  EXPECT_EQ(cursor.page_token, "t2");
  script.fail = false;
  auto again = take_rows(cursor, 5, script.reader());
  ASSERT_TRUE(again);
  EXPECT_EQ(numbers(again->rows), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(script.asked.back().back(), (std::pair<std::string, std::string>{"pageToken", "t2"}));
}

}  // namespace
}  // namespace cv::bigquery
