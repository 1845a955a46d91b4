// Schema changes previewed and applied, schema diffs between two
// connections, and the migration tables of application frameworks.
//
// Replies: schema_change_preview the script as one string;
// apply_schema_changes {"status":"needs_confirmation","request":{...}} or
// {"status":"done","value":{"statements","duration_ms"}}.
#include "app/commands/schema.hpp"

#include <chrono>

#include "app/commands/not_built.hpp"
#include "app/commands/query_support.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/schema/schema_change_sql.hpp"
#include "core/schema/schema_plan.hpp"
#include "core/sql/split_statements.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool removes_rows(const SchemaChange& change) {
  return std::holds_alternative<SchemaChange::TruncateTable>(change.change) ||
         std::holds_alternative<SchemaChange::EmptyTable>(change.change);
}

const std::string& first_database(const std::vector<SchemaChange>& changes) {
  return std::visit([](const auto& c) -> const std::string& { return c.table.database; },
                    changes.front().change);
}

}  // namespace

Result<json::RawJson> schema_change_preview(AppState& state, const std::string& session_id,
                                            const std::vector<SchemaChange>& changes) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(statements, schema_change_statements(lease.engine(), changes));
  return raw_reply(json::Value(schema_change_script(statements)));
}

Result<json::RawJson> apply_schema_changes(AppState& state, const std::string& session_id,
                                           const std::vector<SchemaChange>& changes,
                                           const std::optional<Confirmation>& confirmation) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  const Flavor flavor = engine.dialect().flavor();
  CV_QUERY_ASSIGN(statements, schema_change_statements(engine, changes));
  const std::string script = schema_change_script(statements);
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;

  WriteCheck check = statement_danger_reasons(analyze_statements(script, flavor));
  check.writes = true;
  if (check.reasons.empty() && std::any_of(changes.begin(), changes.end(), removes_rows)) {
    check.reasons.emplace_back("Deletes every row of the table.");
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);

  const auto start = SteadyClock::now();
  const std::string& database = first_database(changes);
  std::size_t next = 0;
  PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next >= statements.size()) return std::nullopt;
    return PlannedItem(PlannedStatement{statements[next++], {}, std::nullopt});
  };
  Result<void> applied;
  {
    RunningStatement running(*lease);
    applied = engine.apply_changes(database, source);
    if (!applied) applied = std::unexpected(running.failure(std::move(applied.error())));
  }
  // Whatever ran may have changed a structure the grid or the editor holds.
  lease->schema_cache().clear();
  const std::uint64_t ran_ms = elapsed_ms(start);
  {
    HistoryRecorder history(state, connection, settings, database, flavor);
    Result<std::optional<std::int64_t>> outcome = std::optional<std::int64_t>();
    if (!applied) outcome = std::unexpected(applied.error());
    history.record(script, ran_ms, outcome);
    history.flush();
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  const std::uint64_t duration_ms = elapsed_ms(start);
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    w.key("value").begin_object();
    w.field("statements", static_cast<std::uint64_t>(statements.size()));
    w.field("duration_ms", duration_ms);
    w.end_object();
    w.end_object();
  });
}

Result<json::Value> schema_diff(AppState&, const DiffSide&, const DiffSide&) {
  return not_built_yet();
}

Result<json::Value> framework_migrations(AppState&, const std::string&, const std::string&,
                                         const std::optional<std::string>&) {
  return not_built_yet();
}

}  // namespace cv::app
