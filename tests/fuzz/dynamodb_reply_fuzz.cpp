// Fuzz target of the DynamoDB reply readers: any bytes as an
// ExecuteStatement reply body, read as the editor's pages and the exports
// read them (in one pass, each item straight into its row's cells), must
// give what reading the reply's tree gives, never a crash; the grid of the
// items has a cell per column in every row; no text or binary head passes
// its limit. The same bytes as a DescribeTable reply and as an error reply
// go through the catalog's and the error's readers. Works with libFuzzer
// and with fuzz_driver.cpp.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "engines/dynamodb/catalog.hpp"
#include "engines/dynamodb/documents.hpp"
#include "engines/dynamodb/errors.hpp"
#include "engines/dynamodb/item_codec.hpp"
#include "engines/dynamodb/statement.hpp"
#include "fuzz_bounds.hpp"
#include "json_shapes.hpp"

namespace {

using namespace cv::dynamodb;

constexpr std::uint64_t kTextLimit = 48;
constexpr std::uint64_t kHeadLimit = 8;

constexpr std::string_view kTops[] = {
    R"({"Items":[@,@,@],"NextToken":@})",
    R"({"Items":[{#:@,#:@},{#:@}]})",
    R"({"NextToken":@,"Items":@,"Items":@})",
    R"({"Table":{"TableName":@,"KeySchema":[{"AttributeName":#,"KeyType":"HASH"},@],"AttributeDefinitions":@,)"
    R"("ItemCount":@,"GlobalSecondaryIndexes":[{"IndexName":@,"KeySchema":@,"Projection":@}]}})",
    R"({"__type":@,"message":@,"CancellationReasons":[{"Code":@,"Message":@,"Item":@}]})",
    R"(@)",
};
constexpr std::string_view kTemplates[] = {
    R"({#:@})",
    R"({"S":@})",
    R"({"N":@})",
    R"({"B":@})",
    R"({"BOOL":@})",
    R"({"NULL":@})",
    R"({"L":[@,@,@]})",
    R"({"M":{#:@,#:@}})",
    R"({"SS":[@,@]})",
    R"({"NS":[@,@]})",
    R"({"BS":[@,@]})",
    R"({#:@,#:@})",
    R"({"pk":{"S":@},"sk":{"N":@},#:@})",
    R"({%:{"N":@}})",
};
constexpr std::string_view kWords[] = {
    "S", "N", "B", "BOOL", "NULL", "L", "M", "SS", "NS", "BS", "s", "SSS", "Items", "NextToken", "pk", "sk",
    "a", "b", "1", "-1.5e3", "1e999", "AAEC/w==", "AA==", "==", "KeyType", "HASH", "RANGE", "AttributeName",
    "AttributeType", "ItemCount", "TableName", "__type", "message", "Message", "Code",
};
const fuzz::JsonShapes kShapes{kTops, kTemplates, kWords};
fuzz::ReplyChecks check{"dynamodb_reply_fuzz", {}};

// The items of a reply, as a sample of a table's attributes.
std::vector<cv::json::Value> reply_items(const cv::json::Value& reply) {
  const cv::json::Value* items = member(&reply, "Items");
  if (items == nullptr || !items->is_array()) return {};
  return items->as_array();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = fuzz::reply_of(std::string_view(reinterpret_cast<const char*>(data), size), kShapes);
  fuzz::InputBudget budget("dynamodb_reply_fuzz", std::max(size, body.size()));
  check.reply = body;
  const cv::CellLimits limits{kTextLimit, kHeadLimit};

  // The pages of a statement, in one pass and from the tree.
  cv::Result<StatementRows> rows = read_statement_rows(body, limits);
  cv::Result<cv::json::Value> tree = cv::json::parse(body);
  const cv::json::Value* items = tree && tree->is_object() ? tree->find("Items") : nullptr;
  const bool tree_ok = tree && tree->is_object() && (items == nullptr || items->is_array());
  check(rows.has_value() == tree_ok, "the one-pass and tree readings disagree on the outcome");
  if (rows) {
    StatementReply reply = read_statement_reply(*tree);
    check(rows->next_token == reply.next_token, "another next token");
    check(rows->items.size() == reply.items.size(), "another number of items");
    for (std::size_t i = 0; i < reply.items.size(); ++i) {
      const std::vector<cv::ValueNode> nodes = item_cells(reply.items[i], kTextLimit, kHeadLimit);
      const cv::FlatDocument& got = rows->items[i];
      check(got.size() == nodes.size(), "an item with other attributes");
      for (std::size_t a = 0; a < got.size(); ++a) {
        check(got[a].name == nodes[a].key && got[a].type_name == nodes[a].type_label && got[a].value == nodes[a].value,
              "an attribute read otherwise");
        check.limits(got[a].value, kTextLimit, kHeadLimit);
      }
      // The document view of the same item.
      (void)item_nodes(reply.items[i], {"pk", "sk"}, kTextLimit, kHeadLimit);
      (void)item_label(reply.items[i], {"pk", "sk"});
      (void)item_key_text(reply.items[i], {"pk", "sk"});
      (void)document_item(reply.items[i], {"pk"});
    }
    std::size_t attributes = 0;
    for (const cv::FlatDocument& item : rows->items) attributes += item.size();
    const std::size_t count = rows->items.size();
    const cv::Result<cv::ResultPage> page = items_page(std::move(rows->items));
    if (page) {
      check(page->rows.size() == count, "a grid of other rows than items");
      check(grid_fits(count, page->columns.size(), attributes), "a grid past its cell budget");
      for (const cv::CellRow& row : page->rows) check(row.size() == page->columns.size(), "a row not as wide as the columns");
    }
  }

  // The same bytes as a table's description and as an error.
  if (tree) {
    const cv::json::Value* table = member(&*tree, "Table");
    if (table != nullptr) {
      (void)table_index_list(*table);
      (void)key_names(*table);
      (void)definition_text(*table, nullptr);
      (void)document_indexes(*table);
      (void)schema_table("t", "us-east-1", table);
      const cv::ObjectRef ref{cv::ObjectKind::table, "us-east-1", std::nullopt, "t", std::nullopt};
      const cv::TableStructure structure = table_structure(ref, *table, reply_items(*tree));
      check(!structure.size || (structure.size->total_bytes >= structure.size->table_bytes &&
                                structure.size->total_bytes >= structure.size->index_bytes && structure.size->index_bytes >= 0),
            "sizes that wrapped round");
    }
    (void)read_table_name_page(*tree);
    if (const cv::json::Value* reasons = member(&*tree, "CancellationReasons")) (void)cancellation_reason_lines(*reasons);
  }
  for (const long status : {400L, 403L, 500L, 503L}) (void)error_from_reply(status, body);
  return 0;
}
