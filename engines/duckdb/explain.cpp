// Plan trees of DuckDB's JSON plans.
#include "engines/duckdb/explain.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::duckdb {
namespace {

// A string as it is, an array as its elements' texts joined with ", ",
// anything else as compact JSON.
std::string value_text(const json::Value& value) {
  // Returned directly because to_json would put quotes around it.
  if (value.is_string()) return value.as_string();
  // Each element goes through this function again, so ["a", 1] becomes "a, 1" and nested arrays
  // end up in one flat list. An empty array gives an empty text.
  if (value.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value.as_array().size(); ++i) {
      if (i > 0) out += ", ";
      out += value_text(value.as_array()[i]);
    }
    return out;
  }
  return json::to_json(value);
}

// Accepts a number only when it fills the whole text: "12" is read, while "12 rows" and an empty
// text give nullopt.
std::optional<double> read_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Builds one node and, through its children, the whole tree below it. Fields that are absent or of
// another type are passed over, so an odd plan still gives a tree; a value that is no object
// becomes a bare node labelled "operator".
PlanNode plan_node(const json::Value& value) {
  PlanNode node;
  node.label = "operator";
  if (!value.is_object()) return node;
  // The order is a preference: the first of these keys that holds a string wins.
  for (const char* key : {"name", "operator_name", "operator_type"}) {
    const json::Value* label = value.find(key);
    if (label != nullptr && label->is_string()) {
      node.label = std::string(trim_unicode_white_space(label->as_string()));
      break;
    }
  }
  if (const json::Value* rows = value.find("operator_cardinality"); rows && rows->is_number()) {
    node.actual_rows = rows->as_double();
  }
  if (const json::Value* timing = value.find("operator_timing"); timing && timing->is_number()) {
    // Seconds to milliseconds: a timing of 0.0025 becomes 2.5.
    node.actual_ms = timing->as_double() * 1000;
  }
  if (const json::Value* extra = value.find("extra_info"); extra && extra->is_object()) {
    for (const json::Member& member : extra->as_object()) {
      if (member.key == "Table") {
        node.detail = value_text(member.value);
      } else if (member.key == "Estimated Cardinality") {
        // Kept in a variable because text is only a view into it. An estimate of "~1000" loses its
        // tilde and is read as 1000.
        const std::string whole = value_text(member.value);
        std::string_view text = whole;
        while (!text.empty() && text.front() == '~') text.remove_prefix(1);
        node.rows = read_double(text);
      } else {
        node.props.emplace_back(member.key, value_text(member.value));
      }
    }
  }
  if (const json::Value* children = value.find("children"); children && children->is_array()) {
    for (const json::Value& child : children->as_array()) node.children.push_back(plan_node(child));
  }
  return node;
}

}  // namespace

// Trimming comes first so that semicolons before a final line break are found: "SELECT 1;\n"
// becomes "EXPLAIN (FORMAT JSON) SELECT 1".
std::string explain_sql(std::string_view sql, bool analyze) {
  std::string_view text = trim_unicode_white_space(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return fmt::format("{} {}", analyze ? "EXPLAIN (ANALYZE, FORMAT JSON)" : "EXPLAIN (FORMAT JSON)",
                     text);
}

Result<ExplainResult> build_explain_result(std::string_view output, bool analyze) {
  Result<json::Value> parsed = json::parse(output);
  if (!parsed) {
    return std::unexpected(AppError::internal(fmt::format("unreadable plan: {}", parsed.error().message)));
  }
  ExplainResult result;
  result.raw = json::to_json_pretty(*parsed);
  result.analyzed = analyze;
  if (!analyze) {
    // Checked before front() below, which needs at least one element.
    if (!parsed->is_array() || parsed->as_array().empty()) {
      return std::unexpected(AppError::internal("empty plan"));
    }
    result.plan = plan_node(parsed->as_array().front());
    return result;
  }
  // A profile's outermost object describes the run as a whole, so the operators are taken from its
  // children and the total time from its latency.
  std::vector<PlanNode> children;
  if (parsed->is_object()) {
    if (const json::Value* list = parsed->find("children"); list && list->is_array()) {
      for (const json::Value& child : list->as_array()) children.push_back(plan_node(child));
    }
    if (const json::Value* latency = parsed->find("latency"); latency && latency->is_number()) {
      result.execution_ms = latency->as_double() * 1000;
    }
  }
  // A single operator becomes the root itself. Several, or none, are gathered under a "query" node
  // so that the result still has one root.
  if (children.size() == 1) {
    result.plan = std::move(children.front());
  } else {
    result.plan.label = "query";
    result.plan.children = std::move(children);
  }
  return result;
}

}  // namespace cv::duckdb
