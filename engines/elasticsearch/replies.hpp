// Replies of typed requests as result tables, and documents of search hits
// as value trees. Nothing here sends or fails.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/pages.hpp"
#include "core/transfer/document_batch.hpp"
#include "engines/elasticsearch/errors.hpp"

namespace cv::elasticsearch {

inline constexpr std::uint64_t kNoTextLimit = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t kMaxChildren = 500;
inline constexpr std::size_t kAggregationsNoticeBytes = 65536;

// Dotted field path to mapping type ("keyword", "long", ...).
using FieldTypes = std::map<std::string, std::string, std::less<>>;

// Documents with fields of their own pad every row with a null cell per
// field: a table holds no more cells than its reply has bytes, or than this
// floor when the reply is smaller.
inline constexpr std::size_t kMinTableCells = std::size_t{1} << 18;
std::size_t table_cell_budget(std::size_t reply_bytes);

struct ReplyTable {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
  std::vector<std::string> notices;
  // Its cells would pass the budget: no columns or rows are kept.
  bool too_large = false;
};

// Texts and JSON cut to `limit` bytes on a character boundary, marked
// truncated when cut.
Cell json_cell(const json::Value& value, std::uint64_t limit);

// _index, _id and _score, then the members of _source.
std::vector<ValueNode> hit_value_nodes(const json::Value& hit, const FieldTypes& types, std::uint64_t limit);
// One node per member; empty for anything but an object.
std::vector<ValueNode> object_value_nodes(const json::Value& value, const FieldTypes& types,
                                          std::uint64_t limit);
ValueNode build_value_node(std::string key, const std::string& path, const json::Value& value,
                           const FieldTypes& types, std::uint64_t limit);
// Keeps the first 500 children and counts the rest in `more`.
ValueNode finish_value_node(std::string key, std::string type_label, Cell value,
                            std::vector<ValueNode> children);

// Top-level nodes as a flat document (key, type label, cell).
FlatDocument flat_document(std::vector<ValueNode> nodes);
// Columns are the union of keys in first-seen order; none when the table
// would hold more than `max_cells` cells.
std::optional<ResultPage> nodes_to_table(std::vector<std::vector<ValueNode>> documents,
                                         std::size_t max_cells = kMinTableCells);

bool is_numeric_type(std::string_view type_label);

// The documents a write reply reports as changed, when it says.
std::optional<std::uint64_t> affected_count(const json::Value& reply);

// Hits, arrays, SQL replies, text and any other object as one table of at
// most `max_cells` cells.
ReplyTable reply_to_table(const EsReply& reply, std::uint64_t limit, std::size_t max_cells = kMinTableCells);

// reply_to_table and affected_count of EsReply::parse(body), under the cell
// budget of the body's size; a table past it is table_too_large(). A
// search reply is read in one pass, its hits straight into cells, with no
// tree of it.
struct BodyTable {
  ReplyTable table;
  std::optional<std::uint64_t> affected;
};
Result<BodyTable> body_to_table(std::string body, std::uint64_t limit);
// "The documents have too many distinct fields to show as one table.", kind
// invalid_input.
AppError table_too_large();

// The hits of a search or scroll reply as flat documents (those of
// hit_value_nodes without mapping types) and its scroll id, read in one pass.
struct HitBatch {
  std::vector<FlatDocument> documents;
  std::optional<std::string> scroll_id;
  std::optional<AppError> shard_failure;
};
HitBatch read_hit_batch(std::string_view body, std::uint64_t limit);

// The non-blank lines of a text reply as one-cell rows.
std::vector<CellRow> text_reply_rows(std::string_view text, std::uint64_t limit);

// A search reply whose "_shards" lists failed shards lacks their documents:
// "{failed} of {total} shards failed, so documents are missing: {reason}".
std::optional<AppError> shard_failure(const json::Value& reply);

// The reason of the first failed item of a bulk reply, if any.
std::optional<std::string> first_item_failure(const json::Value& reply);

}  // namespace cv::elasticsearch
