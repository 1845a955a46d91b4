/*
 * Turns two kinds of search reply into one plan tree: a validation, which explains the query
 * without running it, and a profile, which carries measured times. A validation gives a flat list
 * of index nodes under one root. A profile nests shards under the search, and below each shard its
 * queries, collectors and aggregations, which share one recursive builder. Times arrive in
 * nanoseconds and leave in milliseconds, except for the search's own time, which is taken as
 * given. Both plans keep indented JSON of their source as the raw text.
 */
#include "engines/elasticsearch/plans.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "engines/elasticsearch/json_members.hpp"

namespace cv::elasticsearch {

namespace {

const json::Value::Array* array_member(const json::Value* value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_array() ? &found->as_array() : nullptr;
}

std::optional<double> number_member(const json::Value* value, std::string_view key) {
  const json::Value* found = member(value, key);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  return found->as_double();
}

}  // namespace

Result<ExplainResult> validation_plan(const json::Value& reply) {
  const json::Value::Array* explanations = array_member(&reply, "explanations");
  // Only an explicit false refuses the query; a reply in which "valid" is missing or not a boolean
  // goes on to build a plan.
  if (const json::Value* valid = member(&reply, "valid"); valid != nullptr && valid->is_bool() && !valid->as_bool()) {
    if (explanations != nullptr) {
      for (const json::Value& explanation : *explanations) {
        // Explanations without an error text are passed over, so the message may come from a later
        // index than the first one listed.
        if (const std::string* error = text_member(&explanation, "error")) {
          return std::unexpected(AppError::invalid_input(*error));
        }
      }
    }
    return std::unexpected(AppError::invalid_input("The query is not valid."));
  }
  ExplainResult result;
  result.plan.label = "Query";
  result.plan.detail = "not run";
  if (explanations != nullptr) {
    // Each explanation gets a node, even one that names no index or query, so the number of
    // children matches the reply.
    for (const json::Value& explanation : *explanations) {
      PlanNode node;
      node.label = "Index";
      if (const std::string* index = text_member(&explanation, "index")) node.detail = *index;
      if (const std::string* text = text_member(&explanation, "explanation")) {
        node.props.emplace_back("Lucene query", *text);
      }
      result.plan.children.push_back(std::move(node));
    }
  }
  result.raw = json::to_json_pretty(reply);
  return result;
}

std::vector<std::pair<std::string, std::string>> breakdown_props(const json::Value& breakdown) {
  std::vector<std::pair<std::string, std::string>> props;
  if (!breakdown.is_object()) return props;
  for (const json::Member& m : breakdown.as_object()) {
    // These members are call counters, not times, and would be wrong as milliseconds.
    if (m.key.ends_with("_count")) continue;
    // Stays 0 for text, fractions and negative numbers, so the zero check below drops them
    // together with real zeros.
    std::uint64_t nanos = 0;
    if (m.value.type() == json::Type::unsigned_integer) {
      nanos = m.value.as_uint();
    } else if (m.value.type() == json::Type::integer && m.value.as_int() > 0) {
      nanos = static_cast<std::uint64_t>(m.value.as_int());
    }
    if (nanos == 0) continue;
    // Zero is tested before rounding, so 42 ns is still listed, as "0.000 ms"; 1234567 ns gives
    // "1.235 ms".
    props.emplace_back(m.key, fmt::format("{:.3f} ms", static_cast<double>(nanos) / 1e6));
  }
  return props;
}

// Calls itself for the children with the same name member and prefix, so a collector inside a
// collector is labelled as one too. A node without a name gets "?", and one without a time leaves
// its time unset.
PlanNode profile_plan_node(const json::Value& node, std::string_view name_member, std::string_view prefix) {
  PlanNode plan;
  const std::string* name = text_member(&node, name_member);
  plan.label = fmt::format("{}{}", prefix, name != nullptr ? std::string_view(*name) : "?");
  if (const std::string* description = text_member(&node, "description")) plan.detail = *description;
  if (std::optional<double> nanos = number_member(&node, "time_in_nanos")) plan.actual_ms = *nanos / 1e6;
  // This assignment replaces the whole list, so the reason has to be appended after it.
  if (const json::Value* breakdown = member(&node, "breakdown")) plan.props = breakdown_props(*breakdown);
  if (const std::string* reason = text_member(&node, "reason")) plan.props.emplace_back("reason", *reason);
  if (const json::Value::Array* children = array_member(&node, "children")) {
    for (const json::Value& child : *children) plan.children.push_back(profile_plan_node(child, name_member, prefix));
  }
  return plan;
}

Result<ExplainResult> profile_plan(const json::Value& reply) {
  const json::Value* profile = member(&reply, "profile");
  const json::Value::Array* shards = array_member(profile, "shards");
  // An empty shards array passes and gives a root without children; only a missing one, or a value
  // that is no array, is refused. Past this point the profile pointer cannot be null, which the
  // raw text at the end relies on.
  if (shards == nullptr) return std::unexpected(AppError::internal("the response has no profile"));
  ExplainResult result;
  // A reference into the result, so what is set on the root is already part of what is returned.
  PlanNode& root = result.plan;
  root.label = "Search";
  root.detail = fmt::format("{} shard(s)", shards->size());
  root.actual_ms = number_member(&reply, "took");
  root.actual_rows = number_member(member(member(&reply, "hits"), "total"), "value");
  for (const json::Value& shard : *shards) {
    PlanNode node;
    node.label = "Shard";
    if (const std::string* id = text_member(&shard, "id")) node.detail = *id;
    if (const json::Value::Array* searches = array_member(&shard, "searches")) {
      for (const json::Value& search : *searches) {
        if (const json::Value::Array* queries = array_member(&search, "query")) {
          for (const json::Value& q : *queries) node.children.push_back(profile_plan_node(q, "type", ""));
        }
        if (const json::Value::Array* collectors = array_member(&search, "collector")) {
          for (const json::Value& c : *collectors) {
            node.children.push_back(profile_plan_node(c, "name", "Collector: "));
          }
        }
      }
    }
    if (const json::Value::Array* aggregations = array_member(&shard, "aggregations")) {
      for (const json::Value& a : *aggregations) {
        node.children.push_back(profile_plan_node(a, "type", "Aggregation: "));
      }
    }
    // Adds only the direct children, because a profiled node's time already includes the nodes
    // below it. Queries of 2.5 ms, collectors of 0.5 ms and aggregations of 1 ms give 4 ms.
    // Children without a time add nothing, and a shard without any timings shows 0.
    double total = 0;
    for (const PlanNode& child : node.children) total += child.actual_ms.value_or(0);
    node.actual_ms = total;
    root.children.push_back(std::move(node));
  }
  // Only the profile is kept as raw text, without the hits and the rest of the reply.
  result.raw = json::to_json_pretty(*profile);
  result.analyzed = true;
  // The time the cluster reports for the whole search, not the sum over shards; unset when the
  // reply has none.
  result.execution_ms = root.actual_ms;
  return result;
}

}  // namespace cv::elasticsearch
