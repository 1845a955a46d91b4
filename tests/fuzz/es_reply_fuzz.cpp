// Fuzz target of the Elasticsearch/OpenSearch reply readers: any bytes as a
// reply body, read as the editor's table and as an export's hit batches
// (in one pass, hits straight into cells), must give the table or the
// documents the reading of the reply's tree gives, never a crash; no text
// passes its limit. Error replies go
// through the error reading of every status. Works with libFuzzer and with
// fuzz_driver.cpp.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/elasticsearch/errors.hpp"
#include "engines/elasticsearch/json_members.hpp"
#include "engines/elasticsearch/replies.hpp"
#include "fuzz_bounds.hpp"
#include "json_shapes.hpp"

namespace {

using namespace cv::elasticsearch;

constexpr std::uint64_t kTextLimit = 48;

constexpr std::string_view kTops[] = {
    R"({"took":@,"timed_out":false,"hits":{"total":@,"max_score":1.0,"hits":[@,@,@]},"aggregations":@})",
    R"({"_scroll_id":@,"hits":{"hits":@,"total":{"value":@,"relation":#}}})",
    R"({"hits":{"hits":[{"_index":@,"_id":@,"_score":@,"_source":{#:@,#:@}},{"_source":@,"_source":@}]},"hits":@})",
    R"({"columns":[{"name":@,"type":#}],"rows":[[@,@],@],"cursor":@})",
    R"({"took":2,"errors":@,"items":[{#:{"_id":@,"status":@,"error":{"reason":@}}},@]})",
    R"({"deleted":@,"updated":@,"total":@,"result":@})",
    R"({"error":{"root_cause":[{"type":#,"reason":@}],"type":#,"reason":@,"failed_shards":@},"status":@})",
    R"([@,@,@])",
    R"(@)",
};
constexpr std::string_view kTemplates[] = {
    R"({"_index":@,"_id":@,"_score":@,"_source":@})",
    R"({"_source":{#:@,#:@,#:@},"_id":@})",
    R"({"_id":@,"_id":@,"_source":{#:@},"_source":{#:@}})",
    R"({"_id":@,"_source":{%:@}})",
    R"({%:@})",
    R"({"value":@,"relation":#})",
    R"({"index":{"_index":@,"_id":@,"result":#,"status":@}})",
};
constexpr std::string_view kWords[] = {
    "hits", "_source", "_index", "_id", "_score", "total", "value", "relation", "gte", "eq", "took",
    "aggregations", "_scroll_id", "columns", "rows", "cursor", "name", "type", "long", "keyword", "items",
    "errors", "error", "reason", "deleted", "updated", "result", "created", "root_cause", "status", "a",
    "b", "a.b", "message", "failed_shards", "caused_by",
};
const fuzz::JsonShapes kShapes{kTops, kTemplates, kWords};
fuzz::ReplyChecks check{"es_reply_fuzz", {}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = fuzz::reply_of(std::string_view(reinterpret_cast<const char*>(data), size), kShapes);
  fuzz::InputBudget budget("es_reply_fuzz", std::max(size, body.size()));
  check.reply = body;

  // The editor's table, in one pass and from the tree.
  const cv::Result<BodyTable> table = body_to_table(body, kTextLimit);
  const EsReply reply = EsReply::parse(body);
  const ReplyTable tree = reply_to_table(reply, kTextLimit, table_cell_budget(body.size()));
  check(table.has_value() != tree.too_large, "the one-pass and tree readings disagree on the table's size");
  if (table) {
    check(table->table.columns == tree.columns, "the one-pass table has other columns");
    check(table->table.rows == tree.rows, "the one-pass table has other cells");
    check(table->table.notices == tree.notices, "the one-pass table has other notices");
    check(table->affected == (reply.is_json ? affected_count(reply.value) : std::nullopt), "another affected count");
    std::size_t cells = 0;
    for (const cv::CellRow& row : table->table.rows) {
      cells += row.size();
      for (const cv::Cell& cell : row) check.limits(cell, kTextLimit, kTextLimit);
    }
    check(cells <= table_cell_budget(body.size()), "a table past its cell budget");
  }

  // An export's batch of hits, in one pass and from the tree.
  const HitBatch batch = read_hit_batch(body, kTextLimit);
  const cv::json::Value& value = reply.json_or_null();
  const std::string* scroll = text_member(&value, "_scroll_id");
  check(batch.scroll_id == (scroll ? std::optional<std::string>(*scroll) : std::nullopt), "another scroll id");
  const cv::json::Value* hits = member(member(&value, "hits"), "hits");
  const std::size_t tree_hits = hits != nullptr && hits->is_array() ? hits->as_array().size() : 0;
  check(batch.documents.size() == tree_hits, "another number of hits");
  static const FieldTypes kNoTypes;
  for (std::size_t i = 0; i < tree_hits; ++i) {
    const cv::FlatDocument expected = flat_document(hit_value_nodes(hits->as_array()[i], kNoTypes, kTextLimit));
    const cv::FlatDocument& got = batch.documents[i];
    check(got.size() == expected.size(), "a hit with other fields");
    for (std::size_t f = 0; f < got.size(); ++f) {
      check(got[f].name == expected[f].name && got[f].type_name == expected[f].type_name &&
                got[f].value == expected[f].value,
            "a hit's field read otherwise");
      check.limits(got[f].value, kTextLimit, kTextLimit);
    }
  }

  // Error replies of every kind of status.
  for (const long status : {400L, 401L, 403L, 404L, 429L, 500L, 502L}) {
    const cv::AppError error = map_error_reply(status, reply, std::string("secret-key"));
    check(error.message.find("secret-key") == std::string::npos, "the key in a message");
  }
  if (reply.is_json) (void)first_item_failure(reply.value);
  return 0;
}
