// Explain replies as plan trees, and the explain operation of the session.
#include "engines/mongodb/explain.hpp"

#include <algorithm>
#include <cstring>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// Runs a shell statement as a MongoDB explain command and turns the reply into a tree of PlanNodes
// plus the raw JSON text. Session::explain parses and compiles the statement, wraps the command
// and runs it; summarize_explain then picks the reply's shape, either one query planner section or
// a list of pipeline stages. plan_stage_node builds the tree by calling itself for nested stages
// and shards. The helpers treat a missing field or one of the wrong type as absent, so an
// unfamiliar reply gives a thinner tree and not an error.
const Document* doc_field(const Document& d, std::string_view name) {
  const Value* v = d.find(name);
  return v ? v->get_if<Document>() : nullptr;
}

std::optional<double> number_field(const Document& d, std::string_view name) {
  const Value* v = d.find(name);
  if (!v) return std::nullopt;
  if (auto* i = v->get_if<std::int32_t>()) return *i;
  if (auto* l = v->get_if<std::int64_t>()) return static_cast<double>(*l);
  if (auto* x = v->get_if<double>()) return *x;
  return std::nullopt;
}

// Strings go in without quotes; other values are written in shell syntax.
std::string value_text(const Value& v) {
  if (auto* s = v.get_if<std::string>()) return *s;
  return shell_text(v);
}

PlanNode plan_stage_node(const Document* stage, const std::optional<std::string>& ns) {
  while (const Document* nested = doc_field(*stage, "queryPlan")) stage = nested;
  // From here `stage` is the innermost queryPlan, so fields beside a queryPlan wrapper are not
  // read.
  PlanNode node;
  const Value* label = stage->find("stage");
  node.label = label && label->is<std::string>() ? *label->get_if<std::string>() : "STAGE";
  if (const Value* index = stage->find("indexName"); index && index->is<std::string>()) {
    // With the namespace app.orders and the index status_1 this reads "app.orders using status_1";
    // a collection scan shows just "app.orders".
    node.detail = ns ? *ns + " using " + *index->get_if<std::string>() : "using " + *index->get_if<std::string>();
  } else if (ns && (node.label == "COLLSCAN" || node.label == "collscan" || node.label == "scan")) {
    node.detail = *ns;
  }
  if (const Document* input = doc_field(*stage, "inputStage")) node.children.push_back(plan_stage_node(input, ns));
  if (const Value* inputs = stage->find("inputStages"); inputs && inputs->is<Array>()) {
    for (const Value& v : *inputs->get_if<Array>()) {
      if (const Document* d = v.get_if<Document>()) node.children.push_back(plan_stage_node(d, ns));
    }
  }
  if (const Value* shards = stage->find("shards"); shards && shards->is<Array>()) {
    for (const Value& v : *shards->get_if<Array>()) {
      const Document* shard = v.get_if<Document>();
      if (!shard) continue;
      PlanNode child;
      if (const Document* plan = doc_field(*shard, "winningPlan")) {
        child = plan_stage_node(plan, ns);
      } else if (const Document* stages = doc_field(*shard, "executionStages")) {
        child = plan_stage_node(stages, ns);
      }
      // The shard's name replaces the detail that its top stage set. A shard with neither plan
      // field still gets a node, so it stays visible in the tree.
      if (const Value* name = shard->find("shardName"); name && name->is<std::string>()) {
        child.detail = *name->get_if<std::string>();
      }
      node.children.push_back(std::move(child));
    }
  }
  node.actual_ms = number_field(*stage, "executionTimeMillisEstimate");
  node.actual_rows = number_field(*stage, "nReturned");
  // Fields shown elsewhere in the node, or left out of the tree altogether. All others become
  // props in the order the reply has them, so a field given its own place in PlanNode belongs in
  // this list too.
  static constexpr std::string_view kSkipped[] = {
      "stage",       "slots",      "shards",      "queryPlan",           "nReturned", "indexName",
      "inputStage",  "planNodeId", "inputStages", "executionTimeMillis", "executionTimeMillisEstimate"};
  for (const Field& f : *stage) {
    if (std::find(std::begin(kSkipped), std::end(kSkipped), f.name) == std::end(kSkipped)) {
      node.props.emplace_back(f.name, value_text(f.value));
    }
  }
  return node;
}

std::optional<PlanNode> plan_from_planner(const Document& d, bool analyze) {
  const Document* planner = doc_field(d, "queryPlanner");
  if (!planner) return std::nullopt;
  std::optional<std::string> ns;
  if (const Value* n = planner->find("namespace"); n && n->is<std::string>()) ns = *n->get_if<std::string>();
  // Measured stages are preferred for an analyzed run; if the reply lacks them, the winning plan
  // is used and the tree is still filled.
  if (analyze) {
    if (const Document* stats = doc_field(d, "executionStats")) {
      if (const Document* stages = doc_field(*stats, "executionStages")) return plan_stage_node(stages, ns);
    }
  }
  if (const Document* winning = doc_field(*planner, "winningPlan")) return plan_stage_node(winning, ns);
  return std::nullopt;
}

PlanNode aggregate_stage_node(const Document& element, bool analyze) {
  if (element.empty()) return PlanNode{};
  // The first field names the stage, as in `{ $group: {...}, nReturned: 5 }`, which gives the
  // label "$group" and 5 rows. A $cursor stage instead holds a planner section of its own and is
  // expanded into that plan.
  const Field& first = element.fields().front();
  if (first.name == "$cursor" && first.value.is<Document>()) {
    return plan_from_planner(*first.value.get_if<Document>(), analyze).value_or(PlanNode{});
  }
  PlanNode node;
  node.label = first.name;
  node.actual_rows = number_field(element, "nReturned");
  node.actual_ms = number_field(element, "executionTimeMillisEstimate");
  node.props.emplace_back("spec", value_text(first.value));
  return node;
}

}  // namespace

std::optional<PlanNode> summarize_explain(const Document& reply, bool analyze) {
  // A top-level queryPlanner wins; only without a usable plan there is `stages` read, its entries
  // becoming children of an "aggregate" root in pipeline order.
  if (auto plan = plan_from_planner(reply, analyze)) return plan;
  const Value* stages = reply.find("stages");
  if (!stages || !stages->is<Array>()) return std::nullopt;
  PlanNode root;
  root.label = "aggregate";
  for (const Value& v : *stages->get_if<Array>()) {
    if (const Document* d = v.get_if<Document>()) root.children.push_back(aggregate_stage_node(*d, analyze));
  }
  return root;
}

std::string raw_explain_text(const Document& reply) {
  auto parsed = json::parse(relaxed_json(Value(reply)));
  // If the text does not parse, the result is empty and explain still returns the plan.
  if (!parsed) return {};
  std::string out;
  json::Writer w(out, true);
  json::write_json(w, *parsed);
  return out;
}

Result<ExplainResult> Session::explain(std::string_view sql, Params params, bool analyze,
                                       std::uint32_t timeout_secs) {
  if (!params.empty()) return std::unexpected(AppError::invalid_input("MongoDB statements take no parameters."));
  auto parsed = parse_shell_statement(sql);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto* call = std::get_if<CallStatement>(&*parsed);
  if (!call) {
    return std::unexpected(
        AppError::invalid_input("Explain a db.… statement, e.g. db.orders.find({ status: 'paid' })."));
  }
  // `db.orders.find({}).explain()` is thus compiled like `db.orders.find({})`, as the explain
  // wrapper is added below.
  std::erase_if(call->chain, [](const ShellCall& c) { return c.name == "explain"; });
  std::string database;
  // Only the copy of the name is made under the lock; compiling and the network call run without
  // it.
  state_lock_.acquire();
  database = state_.database;
  state_lock_.release();
  auto compiled = compile_db_method(*call, database, kExplainTag, false, 0);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  if (!is_explainable_command(compiled->command)) {
    return std::unexpected(AppError::unsupported(call->method.name +
                                                 "() has no query plan. Explain find, aggregate, count or distinct."));
  }
  Document cmd;
  // The server takes a command's name from its first field, so "explain" must be appended first.
  // This moves the compiled command away, which is why the checks on it come earlier.
  cmd.append("explain", std::move(compiled->command));
  cmd.append("verbosity", std::string(analyze ? "executionStats" : "queryPlanner"));
  // The cast comes before the multiplication, which in 32 bits would wrap from 4294968 seconds up.
  // A timeout of 0 sets no limit on either side.
  if (timeout_secs) cmd.append("maxTimeMS", static_cast<std::int64_t>(timeout_secs) * 1000);
  // The time-out holds on this side too, for a server that does not answer.
  std::optional<StreamDeadline> deadline;
  if (timeout_secs) {
    // The extra second lets the server's own time-out answer arrive first: for 30 s, maxTimeMS is
    // 30000 and this side gives up after 31 s.
    deadline.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs + 1),
                     AppError::timeout("The explain ran longer than " + std::to_string(timeout_secs) +
                                       " s and was stopped.")
                         .with_action(kTimeoutAction));
  }
  auto reply = run_command(compiled->database, cmd);
  // Ended right after the command, so the deadline covers no later work on this thread.
  deadline.reset();
  if (!reply) return std::unexpected(std::move(reply.error()));
  ExplainResult out;
  // A reply with no recognizable plan gives a blank node; the raw text still goes back to the
  // caller.
  out.plan = summarize_explain(*reply, analyze).value_or(PlanNode{});
  out.raw = raw_explain_text(*reply);
  out.analyzed = analyze;
  if (const Document* stats = doc_field(*reply, "executionStats")) {
    out.execution_ms = number_field(*stats, "executionTimeMillis");
  }
  return out;
}

}  // namespace cv::mongodb
