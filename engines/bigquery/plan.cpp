/*
 * Builds the plan tree shown for a statement, either estimated or measured.
 * BigQuerySession::explain picks the way: a dry run goes to dry_run_plan, which lists the tables
 * the statement refers to, and a real run goes to measured_plan, which links the executed stages
 * into a tree through stage_plan_node. Both read the job's "statistics" and keep them as indented
 * JSON in the raw result. Missing members leave parts of the plan out instead of failing.
 */
#include "engines/bigquery/plan.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "engines/bigquery/result_page.hpp"
#include "engines/bigquery/session.hpp"

namespace cv::bigquery {
namespace {

constexpr std::string_view kStageProps[] = {
    "status",           "recordsRead", "recordsWritten", "shuffleOutputBytes", "completedParallelInputs",
    "slotMs",           "waitMsAvg",   "readMsAvg",      "computeMsAvg",       "writeMsAvg"};

// Both values are unsigned, so an end before its start is answered with 0 instead of a wrapped,
// huge difference. If either is missing there is no span.
std::optional<double> span_of(const json::Value& object, std::string_view start, std::string_view end) {
  const auto from = stats_u64(object, start);
  const auto to = stats_u64(object, end);
  if (!from || !to) return std::nullopt;
  return *to < *from ? 0.0 : static_cast<double>(*to - *from);
}

std::string indented(const json::Value& value) { return json::to_json_pretty(value); }

}  // namespace

// Strings come without their JSON quotes, so a stage id of "3" and one of 3 give the same text and
// can be compared.
std::string value_text(const json::Value& value) {
  return value.is_string() ? value.as_string() : json::to_json(value);
}

std::vector<std::pair<std::string, std::string>> stage_properties(const json::Value& stage) {
  std::vector<std::pair<std::string, std::string>> out;
  // Properties follow the order of kStageProps, not that of the answer, and absent ones are
  // skipped.
  for (std::string_view name : kStageProps) {
    if (const json::Value* v = stage.find(name)) out.emplace_back(std::string(name), value_text(*v));
  }
  return out;
}

// Builds the node of stage `id` and, by recursion, those of its input stages. `budget` is shared
// by the whole walk and drops by one per node. A stage that feeds two others appears under both
// and is paid for twice, so the budget bounds a plan whose stages are widely reused. Gives nothing
// for an unknown id or a spent budget.
std::optional<PlanNode> stage_plan_node(const std::string& id, std::span<const json::Value> stages,
                                        unsigned depth, std::size_t& budget) {
  const json::Value* stage = nullptr;
  for (const json::Value& s : stages) {
    const json::Value* sid = s.find("id");
    // A stage without an id is matched by the text "null", which measured_plan passes when the
    // last stage has none.
    if ((sid ? value_text(*sid) : std::string("null")) == id) {
      stage = &s;
      break;
    }
  }
  if (!stage || budget == 0) return std::nullopt;
  --budget;
  PlanNode node;
  const json::Value* name = stage->find("name");
  node.label = name && name->is_string() ? name->as_string() : "stage";
  std::string detail;
  if (const json::Value* steps = stage->find("steps"); steps && steps->is_array()) {
    for (const json::Value& step : steps->as_array()) {
      const json::Value* kind = step.find("kind");
      const json::Value* substeps = step.find("substeps");
      const std::string first = substeps && substeps->is_array() && !substeps->as_array().empty()
                                    ? value_text(substeps->as_array().front())
                                    : "";
      // Trimming removes the space left over when the kind or the substep is missing.
      const std::string text(sql_text::trim_spaces(
          fmt::format("{} {}", kind && kind->is_string() ? kind->as_string() : "", first)));
      if (!detail.empty()) detail += " \u2192 ";
      detail += text;
    }
  }
  if (!detail.empty()) node.detail = detail;
  node.props = stage_properties(*stage);
  if (auto written = stats_u64(*stage, "recordsWritten")) node.actual_rows = static_cast<double>(*written);
  node.actual_ms = span_of(*stage, "startMs", "endMs");
  // A node at the depth limit is kept but gets no children, which also ends the recursion if
  // stages name each other in a circle.
  if (depth < kMaxPlanDepth) {
    if (const json::Value* inputs = stage->find("inputStages"); inputs && inputs->is_array()) {
      for (const json::Value& input : inputs->as_array()) {
        if (auto child = stage_plan_node(value_text(input), stages, depth + 1, budget)) {
          node.children.push_back(std::move(*child));
        }
      }
    }
  }
  return node;
}

// A dry run executes nothing, so there are no stages to show; the referenced tables become the
// children instead. Without a "query" member the node has just its label and the notice.
PlanNode dry_run_plan(const json::Value& statistics) {
  PlanNode node;
  const json::Value* q = statistics.find("query");
  const json::Value* type = q ? q->find("statementType") : nullptr;
  node.label = fmt::format("{} (dry run)", type && type->is_string() ? type->as_string() : "QUERY");
  node.detail = statistics_notice(statistics);
  if (!q) return node;
  if (auto bytes = stats_u64(*q, "totalBytesProcessed")) {
    node.props.emplace_back("Bytes processed (estimate)",
                            fmt::format("{} ({})", *bytes, format_byte_count(*bytes)));
  }
  for (std::string_view name : {"totalBytesProcessedAccuracy", "statementType"}) {
    if (const json::Value* v = q->find(name)) node.props.emplace_back(std::string(name), value_text(*v));
  }
  if (const json::Value* tables = q->find("referencedTables"); tables && tables->is_array()) {
    for (const json::Value& table : tables->as_array()) {
      std::string detail;
      for (std::string_view part : {"projectId", "datasetId", "tableId"}) {
        const json::Value* v = table.find(part);
        // A missing part is skipped along with its dot, so a table without a projectId reads
        // "dataset.table".
        if (!v || !v->is_string()) continue;
        if (!detail.empty()) detail += ".";
        detail += v->as_string();
      }
      PlanNode read;
      read.label = "Read table";
      read.detail = detail;
      node.children.push_back(std::move(read));
    }
  }
  return node;
}

ExplainResult measured_plan(const json::Value& statistics) {
  ExplainResult out;
  out.analyzed = true;
  out.raw = indented(statistics);
  const json::Value* stages = json_at(statistics, {"query", "queryPlan"});
  std::optional<PlanNode> root;
  std::size_t budget = kMaxPlanNodes;
  if (stages && stages->is_array() && !stages->as_array().empty()) {
    // The last stage in the list is taken as the root, and the walk goes backwards from it through
    // the input stages.
    const json::Value* last_id = stages->as_array().back().find("id");
    root = stage_plan_node(last_id ? value_text(*last_id) : "null", stages->as_array(), 0, budget);
  }
  if (!root) {
    root = PlanNode{};
    root->label = "Query";
    root->detail = "BigQuery returned no stages for this job.";
  } else if (budget == 0) {
    root->props.insert(root->props.begin(), {"note", "The plan was cut at 10,000 nodes."});
  }
  // Inserted at the front after the note above, so the job's notice comes first when both are
  // present.
  if (auto notice = statistics_notice(statistics)) root->props.insert(root->props.begin(), {"job", *notice});
  // Spans the whole job, unlike the actual_ms of each node, which covers one stage.
  out.execution_ms = span_of(statistics, "startTime", "endTime");
  out.plan = std::move(*root);
  return out;
}

Result<ExplainResult> BigQuerySession::explain(std::string_view sql, Params params, bool analyze,
                                               std::uint32_t timeout_secs) {
  // A measured plan runs the statement, so it passes the same guard.
  if (analyze && info_.read_only) CV_TRY(refuse_writes(sql));
  auto request = statement_request(client_, sql, params, true);
  if (!request) return std::unexpected(std::move(request.error()));
  request->timeout_secs = timeout_secs;
  if (!analyze) {
    request->dry_run = true;
    auto job_id = new_job_id();
    if (!job_id) return std::unexpected(std::move(job_id.error()));
    auto job = insert_query_job(client_, *request, *job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    const json::Value* found = job->find("statistics");
    // Copied with a null fallback, so an answer without statistics still yields a plan with the
    // default label.
    const json::Value statistics = found ? *found : json::Value();
    ExplainResult out;
    out.plan = dry_run_plan(statistics);
    out.raw = indented(statistics);
    return out;
  }
  auto ran = run_query_job(*request, 0);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // The job is read again after it has run, because the stages and their timings are in its
  // statistics, not in the rows of the result.
  auto job = get_job(client_, ran->first);
  if (!job) return std::unexpected(std::move(job.error()));
  const json::Value* found = job->find("statistics");
  return measured_plan(found ? *found : json::Value());
}

}  // namespace cv::bigquery
