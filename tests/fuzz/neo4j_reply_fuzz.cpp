// Fuzz target of the Neo4j Query API reply readers: any bytes as a reply
// body, read as the editor's pages and the exports read them (rows straight
// into cells under a row cap) and as the catalog reads them (a tree), must
// give a reply or an error, never a crash; both readings agree on the
// outcome and on every cell, no page keeps more rows than its cap, and no
// text or binary head passes its limit. Works with libFuzzer and with
// fuzz_driver.cpp.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/neo4j/client.hpp"
#include "engines/neo4j/query_api.hpp"
#include "engines/neo4j/values.hpp"
#include "fuzz_bounds.hpp"
#include "json_shapes.hpp"

namespace {

using namespace cv::neo4j;

constexpr std::uint64_t kTextLimit = 48;
constexpr std::uint64_t kHeadLimit = 8;
constexpr std::size_t kRowCap = 6;

constexpr std::string_view kTops[] = {
    R"({"data":{"fields":@,"values":@},"counters":@,"bookmarks":["FB:fake"]})",
    R"({"data":{"fields":["a","b"],"values":[[@,@],[@],[@,@,@]]},"notifications":@})",
    R"({"data":{"values":@,"fields":@},"queryPlan":@,"transaction":{"id":@}})",
    R"({"errors":[{"code":#,"message":@}]})",
    R"(@)",
};
constexpr std::string_view kTemplates[] = {
    R"({"$type":#,"_value":@})",
    R"({"_value":@,"$type":#})",
    R"({"$type":"List","_value":[@,@]})",
    R"({"$type":"Path","_value":[@,@,@]})",
    R"({"$type":"Map","_value":{#:@,#:@}})",
    R"({"$type":"Map","_value":{%:@}})",
    R"({"$type":"Node","_value":{"_element_id":@,"_labels":@,"_properties":{#:@}}})",
    R"({"$type":"Relationship","_value":{"_element_id":@,"_type":@,"_start_node_element_id":@,)"
    R"("_end_node_element_id":@,"_properties":@}})",
    R"({"$type":"Base64","_value":@})",
    R"({"$type":"Integer","_value":@})",
    R"({"$type":"Point","_value":@})",
    R"({"$type":#,"$type":#,"_value":@,"_value":@})",
};
constexpr std::string_view kWords[] = {
    "$type", "_value", "Null", "Boolean", "Integer", "Float", "String", "Base64", "List", "Map", "Date", "Time",
    "LocalTime", "DateTime", "OffsetDateTime", "LocalDateTime", "Duration", "Point", "Node", "Relationship",
    "Path", "_element_id", "_labels", "_type", "_properties", "_start_node_element_id", "_end_node_element_id",
    "data", "fields", "values", "errors", "code", "message", "counters", "notifications", "severity", "title",
    "description", "queryPlan", "profiledQueryPlan", "transaction", "id", "Unknown",
};
const fuzz::JsonShapes kShapes{kTops, kTemplates, kWords};
fuzz::ReplyChecks check{"neo4j_reply_fuzz", {}};

void check_cells(std::string_view body) {
  const cv::CellLimits limits{kTextLimit, kHeadLimit};
  auto cells = parse_reply_body(body, kRowCap, &limits);
  auto tree = parse_reply_body(body, kRowCap);
  check(cells.has_value() == tree.has_value(), "the cell and tree readings disagree on the outcome");
  if (!cells) {
    check(cells.error().message == tree.error().message, "the cell and tree readings fail differently");
    return;
  }
  check(cells->truncated == tree->truncated, "the readings disagree on the row cap");
  QueryApiReply from_cells = reply_from_json(std::move(cells->object));
  QueryApiReply from_tree = reply_from_json(std::move(tree->object));
  check(from_cells.rows.empty(), "rows kept as trees beside their cells");
  const ReplyPage by_tree = reply_page(from_tree.fields, from_tree.rows, kTextLimit, kHeadLimit);
  const ReplyPage by_cells = reply_page(from_cells.fields, std::move(cells->cells));
  check(by_cells.rows.size() <= kRowCap, "more rows than the cap");
  check(by_cells.columns == by_tree.columns, "the readings give other columns");
  check(by_cells.rows == by_tree.rows, "the readings give other cells");
  for (const cv::CellRow& row : by_cells.rows) {
    for (const cv::Cell& cell : row) check.limits(cell, kTextLimit, kHeadLimit);
  }
  // The document view and the catalog's texts of the same values.
  for (const cv::json::Value& row : from_tree.rows) {
    for (const cv::json::Value& value : row.as_array()) {
      (void)value_tree_node("v", value, kTextLimit, kHeadLimit);
      (void)value_text(value);
      (void)value_as_integer(value);
    }
  }
  (void)first_node_identity(from_tree.rows.empty() ? std::span<const cv::json::Value>()
                                                   : std::span<const cv::json::Value>(from_tree.rows.front().as_array()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = fuzz::reply_of(std::string_view(reinterpret_cast<const char*>(data), size), kShapes);
  fuzz::InputBudget budget("neo4j_reply_fuzz", std::max(size, body.size()));
  check.reply = body;
  check_cells(body);
  // The checks every reply passes first, with the statuses a server gives.
  const cv::CellLimits limits{kTextLimit, kHeadLimit};
  for (const long status : {200L, 202L, 400L, 404L, 500L}) {
    const std::expected<cv::http::Reply, cv::http::Failure> reply = cv::http::Reply{status, {}, body};
    auto read = read_query_response(QueryApiClient{"http://127.0.0.1:1", "neo4j", "secret-pw"}, reply, kRowCap, &limits);
    if (read) check(read->cells.rows.size() <= kRowCap, "more rows than the cap");
    if (!read) check(read.error().message.find("secret-pw") == std::string::npos, "the password in a message");
  }
  return 0;
}
