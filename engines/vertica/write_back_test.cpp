// Each cell the grid shows, written back as the grid's Save sends it (the
// shown text of every column it can edit, bound for the column's declared
// type as the catalog names it) and as Preview SQL writes it, leaves the
// row's values as they were. The stand-in holds the table and converts each
// bound or written text as a server converts a string to the column's type;
// that conversion is the stand-in's reading of the server's rules (no
// Vertica server in Debian), so a form a real server reads otherwise is not
// caught here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/sql/row_change_sql.hpp"
#include "core/testing/write_back.hpp"
#include "engines/vertica/session.hpp"
#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

// Column name, the type oid the stand-in sends (and a numeric's scale), the
// type the catalog declares.
struct Column {
  const char* name;
  int oid;
  int scale;
  const char* declared;
};
constexpr Column kColumns[] = {
    {"id", 6, 0, "int"},
    {"b", 5, 0, "boolean"},
    {"i", 6, 0, "int"},
    {"f", 7, 0, "float"},
    {"fs", 7, 0, "float"},
    {"de", 16, 4, "numeric(18,4)"},
    {"d", 10, 0, "date"},
    {"t", 11, 0, "time"},
    {"ts", 12, 0, "timestamp"},
    {"tz", 13, 0, "timestamptz"},
    {"u", 20, 0, "uuid"},
    {"v", 9, 0, "varchar(80)"},
    {"lv", 115, 0, "long varchar(1000)"},
    {"iv", 14, 0, "interval"},
};

// The ends of each type and its smallest steps, a float's specials, an
// instant with a fraction, 'NULL' beside NULL, empty texts, a line break and
// a row of NULLs, each in the server's output form.
constexpr const char* kRows = R"([
  ["1", "t", "9223372036854775807", "1.7976931348623157e+308", "Infinity", "99999999999999.9999", "9999-12-31",
   "23:59:59.999999", "9999-12-31 23:59:59.999999", "2024-02-29 12:00:00.5+00",
   "ffffffff-ffff-ffff-ffff-ffffffffffff", "NULL", "it's", "1 02:03:04"],
  ["2", "f", "-9223372036854775807", "5e-324", "-Infinity", "-0.0001", "0001-01-01", "00:00:00",
   "0001-01-01 00:00:00", "1970-01-01 00:00:00+00", "00000000-0000-0000-0000-000000000000", "", "",
   "-1 00:00:01"],
  ["3", null, "0", "0.1", "NaN", "0.0000", "2024-02-29", "12:34:56.5", "2024-02-29 12:34:56.123456",
   "2024-02-29 06:34:56.123456+00", "d2177dd0-eaa2-11de-a572-001b779c76e3", "h\u00e9 \u2603", "a\nb", "00:00:00"],
  ["4", null, null, null, null, null, null, null, null, null, null, null, null, null]
])";

std::string script() {
  std::string columns;
  for (const Column& c : kColumns) {
    columns += fmt::format("{}[\"{}\", {}, {}]", columns.empty() ? "" : ", ", c.name, c.oid, c.scale);
  }
  return fmt::format(R"({{"FAKE TABLES": {{"edge": {{"columns": [{}], "rows": {}}}}}}})", columns, kRows);
}

TEST(VerticaWriteBack, EachShownCellSavedBackLeavesTheRowAsItWas) {
  testing::FakeServer fake({"--password", "pw"}, script());
  auto opened = VerticaSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  VerticaSession& session = **opened;
  const auto read = [&] {
    Result<ResultPage> page = session.query_page(R"(SELECT * FROM "public"."edge")", {}, CellLimits{});
    EXPECT_TRUE(page) << page.error().message;
    return page ? *page : ResultPage{};
  };
  const ResultPage page = read();
  ASSERT_EQ(page.rows.size(), 4u);

  const ObjectRef edge{ObjectKind::table, "VMart", "public", "edge", std::nullopt};
  std::vector<std::pair<std::string, std::string>> declared;
  for (const Column& c : kColumns) declared.emplace_back(c.name, c.declared);
  const TableStructure structure = cv::testing::keyed_structure(edge, declared, "id");
  const std::vector<RowChange> changes = cv::testing::shown_rows_written_back(page, "id");
  auto statements = build_row_change_statements(vertica_dialect(), edge, structure, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  std::vector<PlannedItem> items(statements->begin(), statements->end());
  auto saved = session.apply_changes(planned_source(std::move(items)));
  ASSERT_TRUE(saved) << saved.error().message << "\n"
                     << statements->front().sql << "\nThe rows as shown:\n"
                     << cv::testing::shown_rows(page);

  EXPECT_EQ(cv::testing::changed_cells(page, read()), std::vector<std::string>{}) << "Save";

  // The same edits as Preview SQL writes them, each run in the editor.
  Result<std::string> preview = preview_row_changes(vertica_dialect(), edge, structure, changes);
  ASSERT_TRUE(preview) << preview.error().message;
  for (const std::string& statement : cv::testing::preview_statements(*preview)) {
    Result<StatementResult> ran = session.execute(statement, {}, 10, 0);
    ASSERT_TRUE(ran) << ran.error().message << "\n" << statement;
  }
  EXPECT_EQ(cv::testing::changed_cells(page, read()), std::vector<std::string>{}) << "Preview SQL";
}

}  // namespace
}  // namespace cv::vertica
