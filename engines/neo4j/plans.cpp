#include "engines/neo4j/plans.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv::neo4j {

namespace {

const json::Value* number_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_number() ? v : nullptr;
}

std::string number_prop(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

// A whole non-negative counter; fractions and negatives count as absent.
std::optional<std::uint64_t> whole_count(const json::Value& counters, std::string_view key) {
  const json::Value* v = counters.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->type() == json::Type::unsigned_integer) return v->as_uint();
  if (v->type() == json::Type::integer && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> plan_argument_text(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.is_object() ? arguments.find(key) : nullptr;
  if (v == nullptr) return std::nullopt;
  if (v->is_object()) {
    if (const json::Value* inner = v->find("_value")) v = inner;
  }
  if (v->is_null()) return std::nullopt;
  if (v->is_string()) return v->as_string();
  return json::to_json(*v);
}

PlanNode plan_node_from_json(const json::Value& plan, bool profiled) {
  PlanNode node;
  node.label = "Operator";
  if (!plan.is_object()) return node;
  if (const json::Value* op = plan.find("operatorType"); op != nullptr && op->is_string()) {
    node.label = op->as_string().substr(0, op->as_string().find('@'));
  }
  static const json::Value kNoArguments = json::Value::object();
  const json::Value* found = plan.find("arguments");
  const json::Value& arguments = found != nullptr ? *found : kNoArguments;
  if (profiled) {
    static constexpr std::pair<std::string_view, std::string_view> kMeasured[] = {
        {"dbHits", "DB hits"}, {"pageCacheHits", "Page cache hits"}, {"pageCacheMisses", "Page cache misses"}};
    for (const auto& [key, name] : kMeasured) {
      if (const json::Value* v = number_member(plan, key)) node.props.emplace_back(name, number_prop(v->as_double()));
    }
  }
  for (std::string_view key : {"Memory", "GlobalMemory", "Order", "PipelineInfo", "batch-size"}) {
    if (auto text = plan_argument_text(arguments, key)) node.props.emplace_back(key, std::move(*text));
  }
  if (const json::Value* ids = plan.find("identifiers"); ids != nullptr && ids->is_array() && !ids->as_array().empty()) {
    std::string joined;
    for (const json::Value& id : ids->as_array()) {
      if (!id.is_string()) continue;
      if (!joined.empty()) joined += ", ";
      joined += id.as_string();
    }
    node.props.emplace_back("Identifiers", std::move(joined));
  }
  node.detail = plan_argument_text(arguments, "Details");
  if (profiled) {
    if (const json::Value* hits = number_member(plan, "dbHits")) node.cost = hits->as_double();
    if (const json::Value* time = number_member(plan, "time"); time != nullptr && time->as_double() > 0) {
      node.actual_ms = time->as_double() / 1'000'000.0;
    }
    if (const json::Value* records = number_member(plan, "records")) node.actual_rows = records->as_double();
  }
  if (auto estimated = plan_argument_text(arguments, "EstimatedRows")) {
    char* end = nullptr;
    const double rows = std::strtod(estimated->c_str(), &end);
    if (!estimated->empty() && end == estimated->c_str() + estimated->size() && std::isfinite(rows)) {
      node.rows = rows;
    }
  }
  if (const json::Value* children = plan.find("children"); children != nullptr && children->is_array()) {
    for (const json::Value& child : children->as_array()) node.children.push_back(plan_node_from_json(child, profiled));
  }
  return node;
}

namespace {

// Each counter with its words for one and for more.
struct Counter {
  std::string_view key;
  std::string_view one;
  std::string_view many;
};
constexpr Counter kCounters[] = {
    {"nodesCreated", "node created", "nodes created"},
    {"nodesDeleted", "node deleted", "nodes deleted"},
    {"relationshipsCreated", "relationship created", "relationships created"},
    {"relationshipsDeleted", "relationship deleted", "relationships deleted"},
    {"propertiesSet", "property set", "properties set"},
    {"labelsAdded", "label added", "labels added"},
    {"labelsRemoved", "label removed", "labels removed"},
    {"indexesAdded", "index added", "indexes added"},
    {"indexesRemoved", "index removed", "indexes removed"},
    {"constraintsAdded", "constraint added", "constraints added"},
    {"constraintsRemoved", "constraint removed", "constraints removed"},
    {"systemUpdates", "system update", "system updates"},
};

}  // namespace

std::optional<std::string> counters_summary(const std::optional<json::Value>& counters) {
  if (!counters || !counters->is_object()) return std::nullopt;
  std::string summary;
  for (const Counter& counter : kCounters) {
    const std::optional<std::uint64_t> n = whole_count(*counters, counter.key);
    if (!n || *n == 0) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{} {}", *n, *n == 1 ? counter.one : counter.many);
  }
  if (summary.empty()) return std::nullopt;
  return summary;
}

std::optional<std::uint64_t> counters_affected(const std::optional<json::Value>& counters) {
  if (!counters || !counters->is_object()) return std::nullopt;
  const auto is_true = [&](std::string_view key) {
    const json::Value* v = counters->find(key);
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  if (!is_true("containsUpdates") && !is_true("containsSystemUpdates")) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::string_view key :
       {"nodesCreated", "nodesDeleted", "relationshipsCreated", "relationshipsDeleted", "propertiesSet", "systemUpdates"}) {
    const std::uint64_t n = whole_count(*counters, key).value_or(0);
    // A server's counts are claims: their sum stops at the largest count.
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
  }
  return sum;
}

}  // namespace cv::neo4j
