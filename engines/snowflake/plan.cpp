/*
 * Builds a tree of PlanNode from the flat operation list of an EXPLAIN document. read_plan parses
 * the text, plan_operations collects pointers to the operation objects, and PlanBuilder starts at
 * each root and finds children by searching the list for operations that name the node as parent.
 * The pointers lead into the parsed document, which must stay alive and unchanged while the tree
 * is built. A depth limit and a node limit end cyclic input.
 */
#include "engines/snowflake/plan.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv::snowflake {

namespace {

std::string compact(const json::Value& value) {
  std::string out;
  json::Writer w(out);
  write_json(w, value);
  return out;
}

// Floats never count as ids, so 1.0 names no operation.
std::optional<std::int64_t> integer_id(const json::Value* value) {
  if (value == nullptr || value->type() != json::Type::integer) return std::nullopt;
  return value->as_int();
}

std::optional<std::int64_t> operation_id(const json::Value& operation) {
  return integer_id(operation.find("id"));
}

bool names_parent(const json::Value& operation, std::int64_t id) {
  const json::Value* parents = operation.find("parentOperators");
  if (parents == nullptr || !parents->is_array()) return false;
  for (const json::Value& p : parents->as_array()) {
    if (p.type() == json::Type::integer && p.as_int() == id) return true;
  }
  return false;
}

// A missing, non-array or empty parent list makes a root. An operation naming only an unknown
// parent, such as [99], is neither a root nor anyone's child and stays out of the tree.
bool is_root(const json::Value& operation) {
  const json::Value* parents = operation.find("parentOperators");
  return parents == nullptr || !parents->is_array() || parents->as_array().empty();
}

// One builder serves all the roots of a document, so they share one node budget. It keeps a
// reference to the operation list, which must outlive it.
class PlanBuilder {
 public:
  explicit PlanBuilder(const std::vector<const json::Value*>& operations) : operations_(operations) {}

  std::optional<PlanNode> build(std::int64_t id, int depth) {
    const json::Value* operation = nullptr;
    for (const json::Value* op : operations_) {
      // The first operation with the id wins; later ones with the same id are not used as its
      // node.
      if (operation_id(*op) == id) {
        operation = op;
        break;
      }
    }
    if (operation == nullptr) return std::nullopt;
    // Tested before counting, so exactly kMaxPlanNodes nodes can be built. The flag tells this
    // nullopt apart from an unknown id.
    if (built_ >= kMaxPlanNodes) {
      cut_ = true;
      return std::nullopt;
    }
    ++built_;
    PlanNode node;
    const json::Value* label = operation->find("operation");
    node.label = label != nullptr ? plan_value_text(*label) : "operation";
    if (const json::Value* objects = operation->find("objects")) node.detail = plan_value_text(*objects);
    // The member is not in the skip list below, so it shows up in the props too. A string such as
    // "7" gives a prop but no row count.
    if (const json::Value* rows = operation->find("partitionsAssigned"); rows && rows->is_number()) {
      node.rows = rows->as_double();
    }
    for (const json::Member& m : operation->as_object()) {
      if (m.key == "id" || m.key == "objects" || m.key == "operation" || m.key == "parentOperators") continue;
      node.props.emplace_back(m.key, plan_value_text(m.value));
    }
    // A node at the limit is kept without children and without a note. Depths 0 to 200 make at
    // most 201 levels.
    if (depth >= kMaxPlanDepth) return node;
    for (const json::Value* op : operations_) {
      // Once the budget is spent, the callers up the recursion stop looking for siblings as well.
      if (cut_) break;
      const auto child_id = operation_id(*op);
      if (!child_id || !names_parent(*op, id)) continue;
      if (auto child = build(*child_id, depth + 1)) node.children.push_back(std::move(*child));
    }
    return node;
  }

  void mark_if_cut(PlanNode& root) const {
    if (cut_) root.props.emplace_back("note", std::string(kPlanCutNote));
  }

 private:
  const std::vector<const json::Value*>& operations_;
  std::size_t built_ = 0;
  bool cut_ = false;
};

}  // namespace

// Nested arrays flatten through the recursion: [1,["a",null]] gives "1, a, null".
std::string plan_value_text(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const json::Value& item : value.as_array()) {
      if (!first) out += ", ";
      first = false;
      out += plan_value_text(item);
    }
    return out;
  }
  return compact(value);
}

std::vector<const json::Value*> plan_operations(const json::Value& document) {
  std::vector<const json::Value*> out;
  const json::Value* groups = document.is_object() ? document.find("Operations") : nullptr;
  if (groups == nullptr || !groups->is_array()) return out;
  for (const json::Value& group : groups->as_array()) {
    if (!group.is_array()) continue;
    for (const json::Value& op : group.as_array()) {
      if (op.is_object()) out.push_back(&op);
    }
  }
  return out;
}

std::optional<PlanNode> build_plan_node(std::int64_t id, const std::vector<const json::Value*>& operations,
                                        int depth) {
  // A fresh builder means a fresh node budget for this call. `depth` counts against the limit:
  // starting at 195, a chain can have six nodes, at depths 195 to 200.
  PlanBuilder builder(operations);
  auto node = builder.build(id, depth);
  if (node) builder.mark_if_cut(*node);
  return node;
}

Result<ExplainResult> read_plan(std::string_view text) {
  auto document = json::parse(text);
  if (!document) {
    return std::unexpected(AppError::make(ErrorKind::internal, fmt::format("unreadable plan: {}", document.error().message)));
  }
  const auto operations = plan_operations(*document);
  PlanBuilder builder(operations);
  std::vector<PlanNode> roots;
  for (const json::Value* op : operations) {
    const auto id = operation_id(*op);
    if (!id || !is_root(*op)) continue;
    if (auto node = builder.build(*id, 0)) roots.push_back(std::move(*node));
  }
  const json::Value* stats = document->is_object() ? document->find("GlobalStats") : nullptr;
  const bool has_stats = stats != nullptr && stats->is_object() && !stats->as_object().empty();
  ExplainResult result;
  // Without roots the "query" node is used too, so "{}" gives a plan with that label and no
  // children.
  if (roots.size() == 1 && !has_stats) {
    result.plan = std::move(roots.front());
  } else {
    result.plan.label = "query";
    if (has_stats) {
      for (const json::Member& m : stats->as_object()) {
        result.plan.props.emplace_back(m.key, plan_value_text(m.value));
      }
    }
    result.plan.children = std::move(roots);
  }
  // Marked last, because only now is it settled which node is the root that carries the note.
  builder.mark_if_cut(result.plan);
  json::Writer w(result.raw, true);
  write_json(w, *document);
  return result;
}

AppError analyze_refused() {
  return AppError::make(ErrorKind::unsupported,
                        "Snowflake shows measured plans in the Query Profile of Snowsight, not through EXPLAIN.");
}

}  // namespace cv::snowflake
