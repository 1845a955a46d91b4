// Each cell the grid shows, written back as the grid's Save sends it (the
// shown text of every column it can edit, bound for the column's declared
// type as the catalog names it) and as Preview SQL writes it, leaves the
// row's values as they were. The
// stand-in client holds the table and converts each bound text as a server
// converts a string, by the formats the session's ALTER SESSION set; that
// conversion is the stand-in's reading of the server's rules (no Oracle
// server in Debian): a form a real server reads otherwise is not caught.
#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/sql/row_change_sql.hpp"
#include "core/testing/write_back.hpp"
#include "engines/oracle/factory.hpp"
#include "engines/oracle/test_util.hpp"

namespace cv::oracle {
namespace {

using nlohmann::json;
using testing::FakeOracle;

// Column name, the stand-in's type (with its fraction digits), the type the catalog declares.
struct Column {
  const char* name;
  const char* type;
  int fs;
  const char* declared;
};
constexpr Column kColumns[] = {
    {"ID", "NUMBER", 0, "NUMBER"},
    {"N", "NUMBER", 0, "NUMBER"},
    {"BD", "BINARY_DOUBLE", 0, "BINARY_DOUBLE"},
    {"BF", "BINARY_FLOAT", 0, "BINARY_FLOAT"},
    {"D", "DATE", 0, "DATE"},
    {"TS", "TIMESTAMP", 6, "TIMESTAMP(6)"},
    {"T9", "TIMESTAMP", 9, "TIMESTAMP(9)"},
    {"TZ", "TIMESTAMP_TZ", 6, "TIMESTAMP(6) WITH TIME ZONE"},
    {"LTZ", "TIMESTAMP_LTZ", 6, "TIMESTAMP(6) WITH LOCAL TIME ZONE"},
    {"V", "VARCHAR2", 0, "VARCHAR2(100)"},
};

// The ends of each type and its smallest steps, a double's and a float's
// specials, zones named by a region beside offsets, 'NULL' beside NULL, an
// empty text and a row of NULLs.
const char* const kRows = R"([
  ["1", "99999999999999999999999999999999999999", "1.7976931348623157e308", "3.4028234663852886e38",
   "9999-12-31 23:59:59", "9999-12-31 23:59:59.999999", "9999-12-31 23:59:59.999999999",
   "9999-12-31 23:59:59.999999 +14:00", "2024-02-29 12:00:00.000001 +01:00", "NULL"],
  ["2", "-0.000001", "5e-324", "1.401298464324817e-45", "0001-01-01 00:00:00", "0001-01-01 00:00:00.000001",
   "0001-01-01 00:00:00.000000001", "0001-01-01 00:00:00.000000 -12:00", "1970-01-01 00:00:00.000000 +01:00", ""],
  ["3", "0.1", "inf", "NaN", "2024-02-29 12:34:56", "2024-02-29 12:34:56.5", "2024-02-29 12:34:56.123456789",
   "2024-02-29 12:34:56.5 Europe/Paris", "2024-02-29 12:34:56.5 +01:00", "it's h\u00e9 \u2603"],
  ["4", null, null, null, null, null, null, "2024-07-01 00:00:00 America/St_Johns", null, null],
  ["5", null, null, null, null, null, null, null, null, null]
])";

json script() {
  json columns = json::array();
  for (const Column& c : kColumns) columns.push_back({{"name", c.name}, {"type", c.type}, {"fs", c.fs}});
  return {{"tables", {{"EDGE", {{"columns", columns}, {"rows", json::parse(kRows)}}}}}};
}

TEST(OracleWriteBack, EachShownCellSavedBackLeavesTheRowAsItWas) {
  FakeOracle fake(script());
  Result<std::shared_ptr<EngineSession>> session = OracleFactory().connect(FakeOracle::request());
  ASSERT_TRUE(session) << session.error().message;
  // The table's cells: kind and text, by row.
  const auto read = [&] {
    Result<ResultPage> page = (*session)->query_page("", "SELECT * FROM EDGE", {}, CellLimits{});
    EXPECT_TRUE(page) << page.error().message;
    return page ? *page : ResultPage{};
  };
  const ResultPage page = read();
  ASSERT_EQ(page.rows.size(), 5u);
  // A zone named by its region shows the region, so that the value written
  // back names it too (an offset would keep the instant but not the zone).
  EXPECT_EQ(cell_display_text(page.rows[2][7]), std::optional<std::string>("2024-02-29 12:34:56.500000 Europe/Paris"));
  EXPECT_EQ(cell_display_text(page.rows[3][7]), std::optional<std::string>("2024-07-01 00:00:00.000000 America/St_Johns"));

  const ObjectRef edge{ObjectKind::table, "", "APP", "EDGE", std::nullopt};
  std::vector<std::pair<std::string, std::string>> declared;
  for (const Column& c : kColumns) declared.emplace_back(c.name, c.declared);
  const TableStructure structure = cv::testing::keyed_structure(edge, declared, "ID");
  const std::vector<RowChange> changes = cv::testing::shown_rows_written_back(page, "ID");
  auto statements = build_row_change_statements(oracle_dialect(), edge, structure, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  std::vector<PlannedItem> items(statements->begin(), statements->end());
  auto saved = (*session)->apply_changes("", planned_source(std::move(items)));
  ASSERT_TRUE(saved) << saved.error().message << "\n"
                     << statements->front().sql << "\nThe rows as shown:\n"
                     << cv::testing::shown_rows(page);

  EXPECT_EQ(cv::testing::changed_cells(page, read()), std::vector<std::string>{}) << "Save";

  // The same edits as Preview SQL writes them, each run in the editor.
  Result<std::string> preview = preview_row_changes(oracle_dialect(), edge, structure, changes);
  ASSERT_TRUE(preview) << preview.error().message;
  for (const std::string& statement : cv::testing::preview_statements(*preview)) {
    Result<StatementResult> ran = (*session)->execute(statement, {}, 10, 0);
    ASSERT_TRUE(ran) << ran.error().message << "\n" << statement;
  }
  ASSERT_TRUE((*session)->execute("COMMIT", {}, 10, 0));
  EXPECT_EQ(cv::testing::changed_cells(page, read()), std::vector<std::string>{}) << "Preview SQL";
}

}  // namespace
}  // namespace cv::oracle
