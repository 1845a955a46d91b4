// Explain for CQL, which has no plans: without analyze the way a SELECT
// reads (prepared, never run); with analyze one traced run and its trace.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/sql/cql_read_path.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/text.hpp"
#include "engines/cassandra/catalog.hpp"
#include "engines/cassandra/session.hpp"

namespace cv::cassandra {
namespace {

// Gives none for a missing text, and also for one that std::stod rejects by throwing, so a
// malformed trace cell costs one figure and not the whole explain.
std::optional<double> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string_view read_label(AdviceLevel level) {
  switch (level) {
    case AdviceLevel::good: return "Single-partition read";
    case AdviceLevel::info: return "Multi-partition read";
    case AdviceLevel::caution: return "Scan";
  }
  return "Scan";
}

}  // namespace

// Keeps the order in which the keys are given and marks only descending columns, for example "at
// DESC, kind". No key of that role gives an empty string.
std::string key_column_list(const std::vector<KeyRole>& keys, KeyRoleKind role) {
  std::vector<std::string> names;
  for (const KeyRole& k : keys) {
    if (k.role == role) names.push_back(k.column + (k.descending ? " DESC" : ""));
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

// The two modes share only the trimmed text and the consistency. Without analyze the function
// returns from inside the first block; everything after it runs the statement for real.
Result<ExplainResult> CassandraSession::explain(std::string_view sql, Params params, bool analyze,
                                                std::uint32_t timeout_secs) {
  std::string_view text = sql_text::trim_spaces(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  const std::string consistency = settings_snapshot().consistency;
  ExplainResult out;
  if (!analyze) {
    // With parameters, building the request does the checking, for example that the number of
    // values fits the markers. Without them the empty request is only a placeholder and the check
    // is the prepare below, where the server reports errors such as an unknown table.
    Result<CqlRequest> checked = params.empty() ? Result<CqlRequest>(CqlRequest{})
                                                : build_request(text, params, 1, 0, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (params.empty()) {
      Result<std::shared_ptr<const Prepared>> prepared = prepare_cached(std::string(text));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
    }
    std::optional<ObjectRef> target = cql_select_target(text, current_keyspace());
    std::vector<KeyRole> keys;
    if (target) {
      // A failure to read the columns is not reported. The keys stay empty and the result falls
      // back to the general note below.
      if (Result<std::vector<CqlColumn>> columns = read_table_columns(*this, target->database, target->name)) {
        keys = key_roles_from_columns(*columns);
      }
    }
    std::optional<ReadAdvice> read = target && !keys.empty() ? analyze_cql_read(text, *target, keys) : std::nullopt;
    // Reached for statements that are not a SELECT, and for reads whose target or keys could not
    // be found.
    if (!read) {
      std::string label = leading_keyword(text, Flavor::cql);
      out.plan.label = label.empty() ? "Statement" : label;
      out.plan.props = {{"Consistency", consistency},
                        {"Note", "CQL has no query plans. Writes go to the replicas that own the partition."}};
      out.raw = "No plan: CQL routes each statement to the partition's replicas.";
      return out;
    }
    out.plan.label = std::string(read_label(read->level));
    out.plan.detail = fmt::format("{}.{}", target->database, target->name);
    out.plan.props = {{"Partition key", key_column_list(keys, KeyRoleKind::partition)},
                      {"Clustering", key_column_list(keys, KeyRoleKind::clustering)},
                      {"Consistency", consistency},
                      {"Analysis", read->message}};
    out.raw = read->message;
    return out;
  }

  // Analyze executes the statement, so a write has to be refused before anything is sent.
  CV_TRY(refuse_writes_when_read_only(text));
  // Every path from here must reach disarm_cancel. That is why a failed build is carried along in
  // `page` instead of being returned at once.
  const auto flag = arm_cancel();
  Result<CqlRequest> request = build_request(text, params, 100, timeout_secs, true, flag.get());
  Result<PageRead> page = request ? run_page(*request, "", CellLimits{262144, 32}, flag.get())
                                  : Result<PageRead>(std::unexpected(std::move(request.error())));
  disarm_cancel(flag);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!page->tracing_id) return std::unexpected(AppError::internal("The server returned no tracing session."));
  // The raw id bytes are wrapped in a uuid value so that the usual text conversion prints them in
  // the form the trace queries need.
  CqlValue id_value = CqlValue::of(CqlKind::uuid);
  id_value.bytes = *page->tracing_id;
  const std::string id = cql_value_text(id_value);  // hex and hyphens only

  // The server writes the trace after it answers: read until the session
  // row has its duration, waiting a little longer each time.
  std::vector<TextRow> session_rows;
  // The pauses double from 50 ms to 1600 ms. That makes at most six pauses, 3150 ms in all, and
  // seven queries before the loop gives up.
  auto wait = std::chrono::milliseconds(50);
  for (int attempt = 0;; ++attempt) {
    Result<std::vector<TextRow>> rows = catalog_rows(fmt::format(
        "SELECT request, command, coordinator, duration FROM system_traces.sessions WHERE session_id = {}", id));
    if (!rows) {
      return std::unexpected(AppError::server(redact_secrets(fmt::format("Could not read the trace: {}", rows.error().message))));
    }
    session_rows = std::move(*rows);
    // Column 3 is the duration, which counts as missing while it is null.
    const bool complete = !session_rows.empty() && session_rows[0].size() > 3 && session_rows[0][3];
    // Giving up is not an error: the plan is still built, only without its duration.
    if (complete || wait > std::chrono::milliseconds(2000)) break;
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
  Result<std::vector<TextRow>> events = catalog_rows(fmt::format(
      "SELECT activity, source, source_elapsed, thread FROM system_traces.events WHERE session_id = {}", id));
  if (!events) {
    return std::unexpected(AppError::server(redact_secrets(fmt::format("Could not read the trace: {}", events.error().message))));
  }
  // Short rows and null cells both read as none, so the code below needs no size checks.
  const auto at = [](const TextRow& row, std::size_t i) { return i < row.size() ? row[i] : std::nullopt; };
  for (const TextRow& event : *events) {
    const auto elapsed = number(at(event, 2));
    // A missing time prints as 0 in the raw text but leaves the child's actual_ms unset.
    out.raw += fmt::format("{:>8} µs  {:<15}  {}\n", static_cast<std::int64_t>(elapsed.value_or(0)),
                           at(event, 1).value_or(""), at(event, 0).value_or(""));
    PlanNode child;
    child.label = at(event, 0).value_or("");
    child.detail = at(event, 1);
    // Trace times are in microseconds, so 100 becomes 0.1 ms.
    if (elapsed) child.actual_ms = *elapsed / 1000;
    if (auto thread = at(event, 3)) child.props.emplace_back("Thread", *thread);
    out.plan.children.push_back(std::move(child));
  }
  // Has to be a named object because session_row may refer to it until the end of the function.
  const TextRow none;
  const TextRow& session_row = session_rows.empty() ? none : session_rows[0];
  // Takes the request text first, then the command, then a fixed word.
  out.plan.label = at(session_row, 0).value_or(at(session_row, 1).value_or("Request"));
  if (auto coordinator = at(session_row, 2)) out.plan.detail = fmt::format("coordinator {}", *coordinator);
  if (auto duration = number(at(session_row, 3))) {
    out.plan.actual_ms = *duration / 1000;
    out.execution_ms = *duration / 1000;
  }
  // Counts the rows of the single page that was read, which can be fewer than the whole result.
  out.plan.actual_rows = static_cast<double>(page->page.rows.size());
  out.plan.props.emplace_back("Trace id", id);
  out.analyzed = true;
  return out;
}

}  // namespace cv::cassandra
