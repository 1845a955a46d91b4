// Fuzz target of the BigQuery result page readers: any bytes as a
// getQueryResults body, read as the editor's pages and the exports read
// them (in one pass, rows straight into cells, with the reply's schema or
// with the fields of an earlier page) must give what reading the reply's
// tree gives: the same outcome, the same page and the same cells, never a
// crash; no text or binary head passes its limit. Works with libFuzzer and
// with fuzz_driver.cpp.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "engines/bigquery/result_page.hpp"
#include "engines/bigquery/values.hpp"
#include "fuzz_bounds.hpp"
#include "json_shapes.hpp"

namespace {

using namespace cv::bigquery;

constexpr std::size_t kTextLimit = 48;
constexpr std::size_t kHeadLimit = 8;

constexpr std::string_view kTops[] = {
    R"({"kind":"bigquery#getQueryResultsResponse","jobComplete":@,"totalRows":@,"schema":{"fields":[@,@,@]},"rows":[@,@],"pageToken":@})",
    R"({"rows":[@,@,@],"schema":{"fields":@},"jobComplete":true,"numDmlAffectedRows":@})",
    R"({"jobComplete":true,"schema":@,"rows":@,"rows":@,"schema":@})",
    R"({"error":{"code":@,"message":@,"errors":[{"reason":#}],"status":#}})",
    R"(@)",
};
constexpr std::string_view kTemplates[] = {
    R"({"name":#,"type":#})",
    R"({"name":#,"type":#,"mode":"REPEATED"})",
    R"({"name":#,"type":"RECORD","fields":[@,@]})",
    R"({"name":#,"type":"STRUCT","mode":#,"fields":@})",
    R"({"name":@,"type":@,"mode":@,"maxLength":@,"precision":@,"scale":@,"rangeElementType":@})",
    R"({"f":[@,@,@]})",
    R"({"f":[{"v":@},{"v":@}]})",
    R"({"v":@})",
    R"({"v":[{"v":@},{"v":@}]})",
    R"({"v":{"f":[{"v":@},{"v":@}]}})",
    R"({"v":@,"v":@,"f":@})",
};
constexpr std::string_view kWords[] = {
    "INTEGER", "INT64", "FLOAT", "FLOAT64", "BOOLEAN", "BOOL", "STRING", "BYTES", "TIMESTAMP", "DATETIME", "DATE",
    "TIME", "NUMERIC", "BIGNUMERIC", "JSON", "RANGE", "RECORD", "STRUCT", "GEOGRAPHY", "INTERVAL", "REPEATED",
    "NULLABLE", "REQUIRED", "name", "type", "mode", "fields", "f", "v", "rows", "schema", "jobComplete",
    "pageToken", "numDmlAffectedRows", "a", "b", "true", "false", "1", "1.5", "1700000000.5", "AAEC/w==",
    "2024-01-01T10:00:00", "{\\\"k\\\":[1,2]}",
};
const fuzz::JsonShapes kShapes{kTops, kTemplates, kWords};
fuzz::ReplyChecks check{"bigquery_reply_fuzz", {}};

// The fields of an earlier page, with every kind of cell, nested ones too.
const std::vector<Field>& earlier_fields() {
  static const std::vector<Field> fields = [] {
    auto parsed = cv::json::parse(
        R"({"fields":[{"name":"i","type":"INTEGER"},{"name":"s","type":"STRING"},{"name":"by","type":"BYTES"},)"
        R"({"name":"ts","type":"TIMESTAMP"},{"name":"j","type":"JSON"},{"name":"arr","type":"INT64","mode":"REPEATED"},)"
        R"({"name":"st","type":"RECORD","fields":[{"name":"a","type":"STRING"},{"name":"in","type":"STRUCT",)"
        R"("mode":"REPEATED","fields":[{"name":"x","type":"TIMESTAMP"},{"name":"y","type":"BOOL"}]}]}]})");
    return read_schema(*parsed).value();
  }();
  return fields;
}

void compare(std::string_view body, const std::vector<Field>* fields) {
  auto cells = read_page_cells(body, fields, kTextLimit, kHeadLimit);
  auto tree = read_query_page_text(body);
  check(cells.has_value() == tree.has_value(), "the one-pass and tree readings disagree on the outcome");
  if (!cells) return;
  check(cells->job_complete == tree->job_complete, "another jobComplete");
  check(cells->page_token == tree->page_token, "another page token");
  check(cells->num_dml_affected_rows == tree->num_dml_affected_rows, "another DML count");
  check(cells->schema.has_value() == tree->schema.has_value(), "another schema");
  check(cells->rows.empty() && cells->cells.has_value(), "rows left as trees");
  const std::vector<Field> none;
  const std::vector<Field>& with = fields ? *fields : tree->schema ? *tree->schema : none;
  const std::vector<cv::CellRow> expected = page_rows_to_cells(with, tree->rows, kTextLimit, kHeadLimit);
  check(*cells->cells == expected, "the one-pass reading gives other cells");
  for (const cv::CellRow& row : *cells->cells) {
    check(row.size() <= with.size(), "more cells than fields");
    for (const cv::Cell& cell : row) check.limits(cell, kTextLimit, kHeadLimit);
  }
  if (tree->schema) (void)column_metas(*tree->schema);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = fuzz::reply_of(std::string_view(reinterpret_cast<const char*>(data), size), kShapes);
  fuzz::InputBudget budget("bigquery_reply_fuzz", std::max(size, body.size()));
  check.reply = body;
  compare(body, nullptr);
  compare(body, &earlier_fields());
  return 0;
}
