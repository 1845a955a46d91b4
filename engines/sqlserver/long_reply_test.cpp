// A long reply the server sends in one burst is read with a bounded buffer:
// the bytes already taken as tokens are dropped as more arrive. And the row
// of the decode benchmark (its ten types, sized columns, an offset) as the
// session reads it from the fake.
#include <gtest/gtest.h>

#include "engines/sqlserver/connection.hpp"
#include "engines/sqlserver/fake_server.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {
namespace {

TEST(SqlServerLongReply, ALongReplyIsReadWithABoundedBuffer) {
  testing::FakeServer fake(
      {}, R"js({"SELECT n FROM many": {"columns": [["n", "int"], ["t", "nvarchar(40)"]], "rows": [[1, "one"], [2, null]],
                                      "repeat": 400000}})js");
  auto settings = connect_settings(fake.request());
  ASSERT_TRUE(settings) << settings.error().message;
  auto connection = TdsConnection::open(**settings);
  ASSERT_TRUE(connection) << connection.error().message;
  TdsConnection& c = **connection;
  // About 3.6 MB of rows in 4 KiB packets.
  ASSERT_TRUE(c.send_batch("SELECT n FROM many", Clock::now() + std::chrono::seconds(60)));
  std::size_t rows = 0;
  std::size_t most = 0;
  for (;;) {
    auto token = c.next_token(Clock::now() + std::chrono::seconds(60), nullptr);
    ASSERT_TRUE(token) << token.error().message;
    if (!*token) break;
    rows += std::holds_alternative<Row>(**token) ? 1 : 0;
    most = std::max(most, c.buffered_bytes());
  }
  EXPECT_EQ(rows, 400000u);
  EXPECT_LT(most, 256u * 1024) << "the buffer grew with the reply";
}

TEST(SqlServerLongReply, AHugeValueUnderALimitIsNeverHeldWhole) {
  testing::FakeServer fake;
  auto settings = connect_settings(fake.request());
  ASSERT_TRUE(settings) << settings.error().message;
  auto connection = TdsConnection::open(**settings);
  ASSERT_TRUE(connection) << connection.error().message;
  TdsConnection& c = **connection;
  // 8 MB of UTF-16 in the fake's 8000-byte chunks.
  ASSERT_TRUE(c.send_batch("SELECT big FROM text(4000000)", Clock::now() + std::chrono::seconds(60)));
  c.set_value_limits(1000, 32);
  std::size_t most = 0;
  std::optional<Row> row;
  for (;;) {
    auto token = c.next_token(Clock::now() + std::chrono::seconds(60), nullptr);
    ASSERT_TRUE(token) << token.error().message;
    if (!*token) break;
    if (auto* r = std::get_if<Row>(&**token)) row = std::move(*r);
    most = std::max(most, c.buffered_bytes());
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(sqlserver_cell(row->values.at(0), 1000, 32), Cell::text(std::string(1000, 'x'), true));
  EXPECT_LT(most, 256u * 1024) << "the value was held whole";
}

TEST(SqlServerLongReply, TheBenchmarkRowReadsBackWhole) {
  testing::FakeServer fake({}, R"js({"SELECT wide": {
      "columns": [["id", "int"], ["big", "bigint"], ["amount", "decimal(18,4)"], ["price", "money"], ["name", "nvarchar(50)"],
                  ["note", "varchar(100)"], ["at", "datetime2"], ["at_tz", "datetimeoffset"], ["flag", "bit"],
                  ["tag", "varbinary(32)"]],
      "rows": [[-22, 9007199254740993, "-0.0001", "-922337203685477.5808", "Ada \u4e2d", "caf\u00e9", "1999-12-31 23:59:59.9999990",
                "1999-12-31 23:59:59-05:30", false, "00ff"]],
      "repeat": 2}})js");
  auto session = SqlServerSession::open(fake.request());
  ASSERT_TRUE(session) << session.error().message;
  auto page = (*session)->query_page("", "SELECT wide", {}, CellLimits{1000, 32});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), 2u);
  std::vector<std::string> texts;
  for (const Cell& c : page->rows[1]) texts.push_back(cell_display_text(c).value_or("NULL"));
  EXPECT_EQ(texts, (std::vector<std::string>{"-22", "9007199254740993", "-0.0001", "-922337203685477.5808", "Ada \xe4\xb8\xad",
                                             "caf\xc3\xa9", "1999-12-31 23:59:59.999999", "1999-12-31 23:59:59 -05:30", "false",
                                             "\\x00ff"}));
}

}  // namespace
}  // namespace cv::sqlserver
