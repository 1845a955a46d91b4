// Query plans from EXPLAIN QUERY PLAN rows.
#include "engines/sqlite/explain.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"

namespace cv::sqlite {
namespace {

struct PoolEntry {
  PlanNode node;
  std::int64_t id = 0;
};

// Nodes not yet placed, by parent id, each list in row order.
using Pool = std::unordered_map<std::int64_t, std::vector<PoolEntry>>;

// The children of `parent` with their subtrees; each node leaves the pool
// when it is taken, so a node is placed at most once and cycles end.
std::vector<PlanNode> take_plan_children(Pool& pool, std::int64_t parent) {
  const auto it = pool.find(parent);
  if (it == pool.end()) return {};
  std::vector<PoolEntry> taken = std::move(it->second);
  pool.erase(it);
  std::vector<PlanNode> children;
  children.reserve(taken.size());
  for (PoolEntry& entry : taken) {
    entry.node.children = take_plan_children(pool, entry.id);
    children.push_back(std::move(entry.node));
  }
  return children;
}

bool is_plan_word(std::string_view head) {
  for (char c : head) {
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

}  // namespace

PlanNode plan_node_of(std::string_view detail) {
  PlanNode node;
  const std::size_t space = detail.find(' ');
  const std::string_view head = detail.substr(0, space);
  if (!is_plan_word(head)) {
    node.label.assign(detail);
    return node;
  }
  node.label.assign(head);
  if (space != std::string_view::npos) {
    const std::string_view rest = trim_unicode_white_space(detail.substr(space + 1));
    if (!rest.empty()) node.detail = std::string(rest);
  }
  return node;
}

ExplainResult build_query_plan_tree(std::span<const PlanRow> rows) {
  ExplainResult result;

  std::unordered_map<std::int64_t, std::size_t> first_with_id;
  for (std::size_t i = 0; i < rows.size(); ++i) first_with_id.try_emplace(rows[i].id, i);
  std::string raw;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Parents that form a loop would walk forever; no chain is longer than
    // the rows.
    std::size_t depth = 0;
    std::int64_t parent = rows[i].parent;
    for (std::size_t steps = 0; parent != 0 && steps < rows.size(); ++steps) {
      ++depth;
      const auto it = first_with_id.find(parent);
      if (it == first_with_id.end()) break;
      parent = rows[it->second].parent;
    }
    if (i > 0) raw += '\n';
    raw.append(depth * 2, ' ');
    raw += rows[i].detail;
  }
  result.raw = std::move(raw);

  Pool pool;
  for (const PlanRow& row : rows) pool[row.parent].push_back({plan_node_of(row.detail), row.id});
  std::vector<PlanNode> roots = take_plan_children(pool, 0);
  if (roots.size() == 1) {
    result.plan = std::move(roots.front());
  } else {
    result.plan.label = "QUERY PLAN";
    result.plan.children = std::move(roots);
  }
  result.analyzed = false;
  return result;
}

std::string explain_query_plan_sql(std::string_view sql) {
  std::string_view text = trim_unicode_white_space(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return fmt::format("EXPLAIN QUERY PLAN {}", text);
}

AppError no_explain_analyze_error() {
  return AppError::unsupported(
      "SQLite has no EXPLAIN ANALYZE. Run the query to see its time, or use Explain for the "
      "plan.");
}

}  // namespace cv::sqlite
