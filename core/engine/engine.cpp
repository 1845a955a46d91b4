// Default behaviours of the engine interfaces.
#include "core/engine/engine.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/sql/explain.hpp"

namespace cv {

// kind() is virtual, so a factory that serves a family gets the flags of the one kind it was
// registered for.
Capabilities EngineFactory::capabilities() const { return capabilities_for(kind()); }

Result<void> EngineFactory::answers(const ConnectRequest& request) const {
  // Only success or the error matters here; the server info that test_connection gathered is
  // dropped.
  CV_TRY(test_connection(request));
  return {};
}

Result<std::optional<std::string>> EngineFactory::held_system_table(const ConnectRequest&) const {
  return std::optional<std::string>();
}

Result<std::vector<std::string>> EngineFactory::list_databases(const ConnectRequest&) const {
  return std::unexpected(AppError::unsupported(
      fmt::format("{} has no database list to choose from.", engine_display_name(kind()))));
}

Result<std::optional<std::vector<StatementResult>>> EngineSession::run_script(std::string_view,
                                                                             std::uint32_t,
                                                                             std::uint32_t) {
  // The empty optional inside a success means "not handled". An empty vector would instead claim
  // that the script ran and gave no results, and the caller would not split it.
  return std::optional<std::vector<StatementResult>>{};
}

Result<std::optional<SeveralResults>> EngineSession::execute_several(std::string_view, std::uint32_t,
                                                                     std::uint32_t) {
  return std::optional<SeveralResults>{};
}

// The flavor picks the family, then the start of the version text picks the member,
// case-sensitively. With the postgres flavor, "CockroachDB v1" gives cockroachdb and "PostgreSQL
// 16" falls through to postgres.
std::optional<ExplainStyle> explain_style_for(Flavor flavor, std::string_view version) {
  if (flavor == Flavor::postgres) {
    if (version.starts_with("CockroachDB")) return ExplainStyle::cockroachdb;
    if (version.starts_with("Amazon Redshift")) return ExplainStyle::redshift;
    return ExplainStyle::postgres;
  }
  if (flavor == Flavor::mysql) {
    if (version.starts_with("MariaDB")) return ExplainStyle::mariadb;
    if (version.starts_with("SingleStore")) return ExplainStyle::singlestore;
    return ExplainStyle::mysql;
  }
  return std::nullopt;
}

Result<ExplainResult> EngineSession::explain(std::string_view sql, Params params, bool analyze,
                                             std::uint32_t timeout_secs) {
  auto style = explain_style_for(dialect().flavor(), server_info().version);
  if (!style) {
    return std::unexpected(AppError::unsupported("Query plans are not available for this engine."));
  }
  // Refused before anything is sent; without analyze this style goes on to the estimated plan.
  if (analyze && *style == ExplainStyle::redshift) {
    return std::unexpected(AppError::unsupported(
        fmt::format("{} cannot run a statement to measure its plan (no EXPLAIN ANALYZE); Explain "
                    "shows the estimated plan.",
                    engine_display_name(server_info().engine))));
  }
  constexpr std::uint32_t kPlanRowLimit = 10000;
  // This goes through the ordinary execute, so it takes the place of a result still open for
  // fetch_more. Only the first page is read below, so the row limit has to exceed the length of a
  // plan.
  Result<StatementResult> result =
      execute(explain_sql(*style, sql, analyze), params, kPlanRowLimit, timeout_secs);
  if (!result) return std::unexpected(std::move(result.error()));
  // PROFILE runs the statement; its measured plan is read afterwards.
  if (analyze && *style == ExplainStyle::singlestore) {
    // Has to come right after the profiled statement, on the same session. It takes no parameters,
    // as those belonged to that statement, and it gets the full time-out again: with 30 seconds,
    // the two calls together may take up to 60.
    result = execute("SHOW PROFILE JSON", {}, kPlanRowLimit, timeout_secs);
    if (!result) return std::unexpected(std::move(result.error()));
  }
  // A result without a page becomes empty text, which leaves the verdict to parse_plan_output.
  const std::string output = result->page ? plan_output_text(result->page->rows) : std::string();
  Result<QueryPlan> plan = parse_plan_output(*style, output, analyze);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_explain_result(std::move(*plan));
}

bool EngineSession::release_result() { return false; }

// Null means the engine lacks the view, so callers test the pointer before using it.
ActivityMonitor* EngineSession::monitor() { return nullptr; }
UserAdmin* EngineSession::user_admin() { return nullptr; }
DocumentStore* EngineSession::documents() { return nullptr; }
KeyBrowser* EngineSession::key_browser() { return nullptr; }
FileBackup* EngineSession::file_backup() { return nullptr; }
std::vector<std::int64_t> EngineSession::server_process_ids() const { return {}; }
std::size_t EngineSession::connections_unconfirmed() const { return 0; }

// These three kinds leave the outcome at the server unknown; any other kind counts as a definite
// no.
bool open_may_have_signed_in(const AppError& error) {
  return error.kind == ErrorKind::network || error.kind == ErrorKind::timeout ||
         error.kind == ErrorKind::cancelled;
}

Result<ResultPage> EngineSession::query_page_within(std::string_view database, std::string_view sql, Params params,
                                                    const CellLimits& limits, std::uint32_t timeout_secs) {
  // The scope needs a name: an unnamed temporary would end at its semicolon, before query_page
  // runs. As a local it lasts until the call has returned.
  const ReadTimeoutScope within(timeout_secs);
  return query_page(database, sql, params, limits);
}

Result<void> EngineSession::apply_changes_within(std::string_view database, const PlannedSource& statements,
                                                 std::uint32_t timeout_secs) {
  const ReadTimeoutScope within(timeout_secs);
  return apply_changes(database, statements);
}

Result<void> EngineSession::apply_changes_checked(std::string_view, const BatchCheck&, const PlannedSource&,
                                                  std::uint32_t) {
  // Fails without calling `check` or sending a statement. Falling back to apply_changes_within
  // would write the rows unchecked.
  return std::unexpected(AppError::unsupported(
      fmt::format("{} cannot check rows within the transaction of its changes.",
                  engine_display_name(server_info().engine))));
}

std::string EngineSession::edits_as_sent(std::span<const std::string> statements) const {
  std::string text;
  // "A" and "B" give "A;\nB;\n", and no statements give empty text. The separator is added without
  // looking at how a statement ends.
  for (const std::string& sql : statements) text.append(sql).append(";\n");
  return text;
}

Result<std::vector<KeyRole>> EngineSession::key_roles(const ObjectRef&) {
  return std::vector<KeyRole>{};
}

std::vector<SessionOption> EngineSession::session_options() { return {}; }

Result<std::vector<SessionOption>> EngineSession::set_session_option(std::string_view name,
                                                                     const json::Value&) {
  return std::unexpected(
      AppError::unsupported(fmt::format("This connection has no setting `{}`.", name)));
}

Result<void> EngineSession::use_database(std::string_view database) {
  const std::string& current = server_info().database;
  // The names are compared byte for byte, so "Sales" is refused on a session opened on "sales".
  if (database == current) return {};
  return std::unexpected(
      AppError::invalid_input(fmt::format("This session is open on the database `{}`, not `{}`; nothing was run.",
                                          current, database))
          .with_action("Choose the database in the editor again to open a session on it."));
}

Result<void> EngineSession::use_schema(std::string_view) {
  // Unlike use_database, this has no current value to compare with, so every name is refused.
  return std::unexpected(
      AppError::unsupported("This connection has no schema to choose for its statements.")
          .with_action("Open a new query tab on this connection: its statements go to the database the tab runs on."));
}

}  // namespace cv
