#include "engines/dynamodb/statement.hpp"

#include <algorithm>

#include "core/json/writer.hpp"
#include "engines/dynamodb/item_codec.hpp"

namespace cv::dynamodb {

std::string execute_statement_body(std::string_view statement,
                                   const std::vector<json::Value>& parameters,
                                   const std::optional<std::string>& next_token,
                                   std::optional<std::uint32_t> limit) {
  json::Value body = json::Value::object();
  body.add("Statement", statement);
  if (!parameters.empty()) body.add("Parameters", json::Value::array(parameters));
  if (next_token) body.add("NextToken", *next_token);
  if (limit) body.add("Limit", static_cast<std::int64_t>(*limit));
  return json::to_json(body);
}

StatementReply read_statement_reply(json::Value reply) {
  StatementReply out;
  if (!reply.is_object()) return out;
  for (json::Member& member : reply.as_object()) {
    if (member.key == "Items" && member.value.is_array()) {
      for (json::Value& item : member.value.as_array()) {
        if (item.is_object()) out.items.push_back(std::move(item));
      }
    } else if (member.key == "NextToken" && member.value.is_string() &&
               !member.value.as_string().empty()) {
      out.next_token = member.value.as_string();
    }
  }
  return out;
}

std::uint32_t next_request_limit(std::uint64_t wanted, std::uint64_t collected) {
  if (collected >= wanted) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted - collected, kMaxRequestItems));
}

ResultPage items_page(const std::vector<json::Value>& items, const CellLimits& limits) {
  ResultPage page;
  std::vector<std::vector<ValueNode>> nodes;
  nodes.reserve(items.size());
  for (const json::Value& item : items) {
    nodes.push_back(item_cells(item, limits.max_text_bytes, limits.binary_head_bytes));
    for (const ValueNode& node : nodes.back()) {
      const bool known = std::any_of(page.columns.begin(), page.columns.end(),
                                     [&](const ColumnMeta& c) { return c.name == node.key; });
      if (!known) page.columns.push_back({node.key, node.type_label, node.type_label == "N"});
    }
  }
  for (std::vector<ValueNode>& item : nodes) {
    CellRow row;
    row.reserve(page.columns.size());
    for (const ColumnMeta& column : page.columns) {
      auto it = std::find_if(item.begin(), item.end(),
                             [&](const ValueNode& n) { return n.key == column.name; });
      row.push_back(it == item.end() ? Cell::null() : std::move(it->value));
    }
    page.rows.push_back(std::move(row));
  }
  return page;
}

}  // namespace cv::dynamodb
