// Each cell the grid shows, written back as the grid's Save sends it (the
// shown text of every column it can edit, cast to the column's declared
// type as the catalog names it) and as Preview SQL writes it, leaves the
// row's bytes on the wire as they were. The TDS stand-in holds the table and converts each nvarchar value
// as a server converts a string to the type; that conversion is the
// stand-in's reading of the server's rules (no SQL Server in Debian), so a
// form a real server reads differently is not caught here.
#include <gtest/gtest.h>

#include <map>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/sql/row_change_sql.hpp"
#include "core/testing/write_back.hpp"
#include "engines/sqlserver/fake_server.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {
namespace {

using testing::FakeServer;

// Column name, the type the stand-in sends, the type the catalog declares.
struct Column {
  const char* name;
  const char* wire;
  const char* declared;
};
constexpr Column kColumns[] = {
    {"id", "int", "int"},
    {"ti", "tinyint", "tinyint"},
    {"si", "smallint", "smallint"},
    {"i", "int", "int"},
    {"bi", "bigint", "bigint"},
    {"b", "bit", "bit"},
    {"f", "float", "float"},
    {"r", "real", "real"},
    {"de", "decimal(38,10)", "decimal(38,10)"},
    {"mo", "money", "money"},
    {"sm", "smallmoney", "smallmoney"},
    {"dt", "datetime", "datetime"},
    {"sd", "smalldatetime", "smalldatetime"},
    {"d2", "datetime2", "datetime2(7)"},
    {"do", "datetimeoffset", "datetimeoffset(7)"},
    {"da", "date", "date"},
    {"tm", "time", "time(7)"},
    {"u", "uniqueidentifier", "uniqueidentifier"},
    {"nv", "nvarchar(50)", "nvarchar(50)"},
};

// The ends of each type, its smallest steps (a datetime's 1/300 s, a
// datetime2's 100 ns), a float's and a real's smallest and largest (a
// server keeps no subnormals), 'NULL' beside NULL, empty texts and a row of
// NULLs.
constexpr const char* kRows = R"([
  [1, 255, 32767, 2147483647, 9223372036854775807, true, 1.7976931348623157e308, 3.4028234663852886e38,
   "9999999999999999999999999999.9999999999", "922337203685477.5807", "214748.3647",
   "9999-12-31 23:59:59.997", "2079-06-06 23:59", "9999-12-31 23:59:59.9999999",
   "9999-12-31 23:59:59.9999999 +14:00", "9999-12-31", "23:59:59.9999999",
   "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "NULL"],
  [2, 0, -32768, -2147483648, -9223372036854775808, false, 2.2250738585072014e-308, 1.1754943508222875e-38,
   "-0.0000000001", "-922337203685477.5808", "-214748.3648",
   "1753-01-01 00:00:00.003333", "1900-01-01 00:00", "0001-01-01 00:00:00.0000001",
   "0001-01-01 00:00:00.0000001 -14:00", "0001-01-01", "00:00:00.0000001",
   "00000000-0000-0000-0000-000000000000", ""],
  [3, 1, -1, 0, 9007199254740993, null, 0.1, 0.1, "0.1", "0.0001", "-0.01",
   "2024-02-29 12:00:00.006667", "2024-02-29 12:34", "2024-02-29 12:00:00.1234567",
   "2024-02-29 12:00:00.5 +05:30", "2024-02-29", "12:00:00.123",
   "d2177dd0-eaa2-11de-a572-001b779c76e3", "it's h\u00e9 \u2603 0x00"],
  [4, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null]
])";

std::string script() {
  std::string columns;
  for (const Column& c : kColumns) columns += std::string(columns.empty() ? "" : ", ") + R"([")" + c.name + R"(", ")" + c.wire + R"("])";
  return std::string(R"({"table:edge": {"columns": [)") + columns + R"(], "rows": )" + kRows + "}}";
}

TEST(SqlServerWriteBack, EachShownCellSavedBackLeavesTheRowsBytesAsTheyWere) {
  FakeServer fake({}, script());
  auto session = SqlServerSession::open(fake.request());
  ASSERT_TRUE(session) << session.error().message;
  // The table's values as the stand-in sends them, by row.
  const auto stored = [&] {
    auto page = (*session)->query_page("shop", "FAKE STORE edge", {}, CellLimits{});
    EXPECT_TRUE(page) << page.error().message;
    std::vector<std::vector<std::string>> rows;
    if (!page) return rows;
    for (const CellRow& row : page->rows) {
      std::vector<std::string> values;
      for (const Cell& cell : row) values.push_back(cell_display_text(cell).value_or("?"));
      rows.push_back(std::move(values));
    }
    return rows;
  };
  const auto before = stored();
  ASSERT_EQ(before.size(), 4u);

  auto page = (*session)->query_page("shop", "SELECT * FROM [dbo].[edge]", {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), 4u);

  const ObjectRef edge{ObjectKind::table, "shop", "dbo", "edge", std::nullopt};
  std::vector<std::pair<std::string, std::string>> declared;
  for (const Column& c : kColumns) declared.emplace_back(c.name, c.declared);
  const TableStructure structure = cv::testing::keyed_structure(edge, declared, "id");
  const std::vector<RowChange> changes = cv::testing::shown_rows_written_back(*page, "id");
  auto statements = build_row_change_statements(sqlserver_dialect(), edge, structure, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  std::vector<PlannedItem> items(statements->begin(), statements->end());
  auto saved = (*session)->apply_changes("shop", planned_source(std::move(items)));
  ASSERT_TRUE(saved) << saved.error().message << "\nThe rows as shown:\n" << cv::testing::shown_rows(*page);

  const auto unchanged = [&](std::string_view path) {
    const auto after = stored();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t r = 0; r < before.size(); ++r) {
      for (std::size_t c = 0; c < before[r].size(); ++c) {
        EXPECT_EQ(after[r][c], before[r][c]) << path << ": row " << r + 1 << " column " << kColumns[c].name
                                             << " shown as " << cell_display_text(page->rows[r][c]).value_or("NULL");
      }
    }
  };
  unchanged("Save");

  // The same edits as Preview SQL writes them, run in the editor.
  auto preview = preview_row_changes(sqlserver_dialect(), edge, structure, changes);
  ASSERT_TRUE(preview) << preview.error().message;
  auto ran = (*session)->execute(*preview, {}, 100, 0);
  ASSERT_TRUE(ran) << ran.error().message << "\n" << *preview;
  unchanged("Preview SQL");
}

}  // namespace
}  // namespace cv::sqlserver
