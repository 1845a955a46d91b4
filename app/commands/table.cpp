// The table grid: pages of rows, counts, cell values and files, and grid
// edits previewed and applied.
//
// Replies: table_page {"columns","rows","offset","has_more","duration_ms","notices"};
// row_count {"count","exact"}; cell_value one cell object; save_cell null;
// preview_changes the statements as one string; apply_changes
// {"status":"needs_confirmation","request":{...}} or
// {"status":"done","value":{"inserted","updated","deleted","duration_ms"}}.
#include "app/commands/table.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "app/commands/cancel_relay.hpp"
#include "app/commands/guard_server_code.hpp"
#include "app/commands/query_support.hpp"
#include "app/commands/transfer.hpp"
#include "app/commands/write_targets.hpp"
#include "app/state/app_state.hpp"
#include "app/state/blocking_pool.hpp"
#include "app/state/transfers.hpp"
#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/engine/row_identity.hpp"
#include "core/fs/cell_file.hpp"
#include "core/records/pages.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/row_change_sql.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Where a dialect that emulates OFFSET stops paging.
constexpr std::uint64_t kMaxEmulatedOffset = 100000;
// Above this estimate an unfiltered count answers the estimate instead.
constexpr std::uint64_t kCountEstimateThreshold = 500000;
constexpr CellLimits kGridLimits{262144, 32};
constexpr CellLimits kWholeCell{std::numeric_limits<std::uint64_t>::max(),
                                std::numeric_limits<std::uint64_t>::max()};

// A grid read is held to the statement time-out the user set, as a Run is.
Result<ResultPage> run_grid_query(AppState& state, SessionLease& lease, const ObjectRef& object,
                                  const GridQuery& query, const CellLimits& limits) {
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const std::vector<ParamValue> params = to_param_values(query.params);
  RunningStatement running(*lease);
  auto page = lease.engine().query_page_within(object.database, query.sql, params, limits,
                                               effective_timeout_secs(settings));
  if (!page) return std::unexpected(running.failure(std::move(page.error())));
  // A read changes nothing, so a cancel the user was told took holds even
  // when the rows came first.
  if (running.cancel_answered()) return std::unexpected(AppError::cancelled("The statement was cancelled."));
  return page;
}

// The whole value of one cell of the row `key` names; `notices` takes what
// the engine says of the value (a value it could not give exactly).
Result<Cell> read_full_cell(AppState& state, SessionLease& lease, const ObjectRef& object,
                            const std::vector<ColumnValue>& key, const std::string& column,
                            std::vector<std::string>* notices = nullptr) {
  CV_QUERY_ASSIGN(settings, state.load_settings());
  // The look at the table and the value's read end within one time-out.
  const ReadTimeoutScope within(effective_timeout_secs(settings));
  CV_QUERY_ASSIGN(structure, get_table_structure(state, *lease, object));
  CV_QUERY_ASSIGN(query,
                  build_cell_query(lease.engine().dialect(), object, *structure, key, column));
  CV_QUERY_ASSIGN(page, run_grid_query(state, lease, object, query, kWholeCell));
  if (page.rows.size() != 1) {
    return std::unexpected(
        AppError::not_found("The row changed or is no longer unique. Reload the data."));
  }
  if (page.rows.front().empty()) return std::unexpected(AppError::internal("empty cell row"));
  if (notices != nullptr) *notices = std::move(page.notices);
  return std::move(page.rows.front().front());
}

// False for a value the engine still cut, which must not be saved as if whole.
bool holds_whole_value(const Cell& cell) {
  if (const auto* text = std::get_if<Cell::Text>(&cell.data)) return !text->truncated.value_or(false);
  if (const auto* doc = std::get_if<Cell::Json>(&cell.data)) return !doc->truncated.value_or(false);
  if (const auto* bin = std::get_if<Cell::Binary>(&cell.data)) {
    return bin->head_hex.size() >= 2 * bin->length;
  }
  return true;
}

bool filter_is_empty(const std::optional<std::string>& expression, const RowFilter& rows) {
  return !expression && rows.matches.empty() && rows.conditions.empty() &&
         std::all_of(rows.searches.begin(), rows.searches.end(),
                     [](const ColumnSearch& s) { return s.contains.empty(); });
}

// A table whose structure is no longer kept is read again, over a
// connection that may still have to be opened: the command's cancel and
// the statement time-out `timeout_secs` reach that read.
Result<TableStructure> edit_structure(AppState& state, SessionLease& lease, const ObjectRef& object,
                                      bool full_row, std::uint32_t timeout_secs) {
  LiveSession& live = *lease;
  return read_for_user(lease.engine(), timeout_secs, accepted_run_cancel(), [&] {
    return structure_for_edits(lease.engine(), object, full_row, [&](const ObjectRef& ref) {
      return get_table_structure(state, live, ref);
    });
  });
}

Result<json::RawJson> page_reply(AppState& state, SessionLease& lease, const TablePageRequest& request,
                                 const Settings& settings) {
  const SqlDialect& dialect = lease.engine().dialect();
  // A first page reads the structure on a connection that may still have
  // to be opened, and its reads may wait on a table another session holds:
  // the page's cancel and its statement time-out reach those waits.
  CV_QUERY_ASSIGN(structure, read_for_user(lease.engine(), effective_timeout_secs(settings), accepted_run_cancel(),
                                           [&] { return get_table_structure(state, *lease, request.object); }));
  const bool emulated = dialect.emulates_offset();
  if (emulated && request.offset > kMaxEmulatedOffset) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "Pages past row {} are not available here; narrow the rows with a filter.",
        kMaxEmulatedOffset)));
  }
  // The grid sorts on one column at a time.
  std::optional<SortSpec> sort;
  if (!request.sort.empty()) sort = request.sort.front();
  const std::uint32_t limit = std::clamp<std::uint32_t>(request.limit, 1, 100000);
  CV_QUERY_ASSIGN(query, build_page_query(dialect, request.object, *structure, request.rows, sort,
                                          request.offset, limit));
  const auto start = SteadyClock::now();
  CV_QUERY_ASSIGN(page, run_grid_query(state, lease, request.object, query, kGridLimits));
  const std::uint64_t duration_ms = elapsed_ms(start);
  name_declared_types(page.columns, *structure);
  if (emulated) {
    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(request.offset,
                                                                        page.rows.size()));
    page.rows.erase(page.rows.begin(), page.rows.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  const bool has_more = page.rows.size() > limit;
  if (has_more) page.rows.resize(limit);
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    write_columns_field(w, page.columns);
    write_rows_field(w, page.rows);
    w.field("offset", request.offset);
    w.field("has_more", has_more);
    w.field("duration_ms", duration_ms);
    w.field("notices", page.notices);
    w.end_object();
  });
}

// The looks at the table before the count may wait on a table another
// session holds, as the count itself may.
Result<json::RawJson> count_reply(AppState& state, SessionLease& lease, const ObjectRef& object,
                                  const RowFilter& rows, std::uint32_t timeout_secs) {
  const SqlDialect& dialect = lease.engine().dialect();
  CV_QUERY_ASSIGN(expression, validate_filter(dialect, rows.filter));
  if (filter_is_empty(expression, rows)) {
    CV_QUERY_ASSIGN(summary, read_for_user(lease.engine(), timeout_secs, accepted_run_cancel(),
                                           [&] { return lease.engine().object_summary(object); }));
    if (summary.row_estimate && *summary.row_estimate > kCountEstimateThreshold) {
      const RowCount estimate{static_cast<std::int64_t>(*summary.row_estimate), false};
      return json_reply([&](json::Writer& w) { write_json(w, estimate); });
    }
  }
  CV_QUERY_ASSIGN(structure, read_for_user(lease.engine(), timeout_secs, accepted_run_cancel(),
                                           [&] { return get_table_structure(state, *lease, object); }));
  CV_QUERY_ASSIGN(query, build_count_query(dialect, object, *structure, rows));
  CV_QUERY_ASSIGN(page, run_grid_query(state, lease, object, query, kGridLimits));
  std::optional<std::string> text;
  if (!page.rows.empty() && !page.rows.front().empty()) {
    text = cell_display_text(page.rows.front().front());
  }
  RowCount count;
  const char* end = text ? text->data() + text->size() : nullptr;
  if (!text || std::from_chars(text->data(), end, count.count).ptr != end || text->empty()) {
    return std::unexpected(AppError::internal("The server answered no row count."));
  }
  return json_reply([&](json::Writer& w) { write_json(w, count); });
}

}  // namespace

// A page or a count stopped by the time-out while another session held the
// table is told as that wait.
Result<json::RawJson> table_page(AppState& state, const std::string& session_id,
                               const TablePageRequest& request) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  // The look at the table and the page after it end within one time-out.
  const ReadTimeoutScope within(effective_timeout_secs(settings));
  return held_table_told(lease.engine(), request.object, effective_timeout_secs(settings),
                         page_reply(state, lease, request, settings));
}

Result<json::RawJson> row_count(AppState& state, const std::string& session_id,
                              const ObjectRef& object, const RowFilter& rows) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const std::uint32_t timeout_secs = effective_timeout_secs(settings);
  const ReadTimeoutScope within(timeout_secs);
  return held_table_told(lease.engine(), object, timeout_secs, count_reply(state, lease, object, rows, timeout_secs));
}

Result<json::RawJson> cell_value(AppState& state, const std::string& session_id,
                               const ObjectRef& object, const std::vector<ColumnValue>& key,
                               const std::string& column) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(cell, read_full_cell(state, lease, object, key, column));
  return json_reply([&](json::Writer& w) { write_json(w, cell); });
}

Result<json::RawJson> save_cell(AppState& state, const std::string& session_id,
                              const ObjectRef& object, const std::vector<ColumnValue>& key,
                              const std::string& column, const std::string& path,
                              const std::optional<bool>& replace) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(AppError::invalid_input("Choose a file with the file dialog."));
  }
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(target, hold_write_target(state, path, replace.value_or(false), &lease.engine()));
  std::vector<std::string> notices;
  CV_QUERY_ASSIGN(cell, read_full_cell(state, lease, object, key, column, &notices));
  if (!holds_whole_value(cell)) {
    return std::unexpected(
        AppError::internal("The server did not send the whole value, so it was not saved."));
  }
  // A value the engine altered on the way (rounded, bytes replaced) is not
  // the stored one.
  if (!notices.empty()) {
    return std::unexpected(
        AppError::internal(fmt::format("{} The value was not saved.", notices.front())));
  }
  CV_QUERY_ASSIGN(bytes, cell_file_bytes(cell));
  CV_TRY(run_blocking([&target, bytes = std::move(bytes)]() { return write_cell_file(target, bytes); }));
  return raw_reply(json::Value());
}

Result<json::RawJson> preview_changes(AppState& state, const std::string& session_id,
                                    const ObjectRef& object, const std::vector<RowChange>& changes,
                                    bool full_row) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  CV_QUERY_ASSIGN(structure,
                  edit_structure(state, lease, object, full_row, effective_timeout_secs(settings)));
  const EngineSession& engine = lease.engine();
  CV_QUERY_ASSIGN(text, preview_row_changes(engine.dialect(), object, structure, changes,
                                            [&](std::span<const std::string> statements) {
                                              return engine.edits_as_sent(statements);
                                            }));
  return raw_reply(json::Value(std::move(text)));
}

Result<json::RawJson> apply_changes(AppState& state, const std::string& session_id,
                                  const ObjectRef& object, const std::vector<RowChange>& changes,
                                  bool full_row, const std::optional<Confirmation>& confirmation) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  const SqlDialect& dialect = engine.dialect();
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  // The table's structure read again, the code its rows may run and the
  // batch: one statement time-out for them all, as for one statement.
  const ReadTimeoutScope budget(effective_timeout_secs(settings));
  Result<TableStructure> structure =
      edit_structure(state, lease, object, full_row, effective_timeout_secs(settings));
  if (!structure && structure.error().kind == ErrorKind::cancelled) {
    return std::unexpected(AppError::cancelled("The changes were cancelled; nothing was saved."));
  }
  if (!structure) return std::unexpected(std::move(structure.error()));
  CV_QUERY_ASSIGN(statements, build_row_change_statements(dialect, object, *structure, changes));

  std::string joined;
  for (const PlannedStatement& s : statements) joined.append(s.sql).append(";\n");
  const std::vector<StatementInfo> infos = session_statements(engine, joined);
  WriteCheck check = statement_danger_reasons(infos, joined, engine.dialect().flavor());
  check.writes = true;
  // An edited row can fire the table's triggers and rules: their bodies are
  // read where the answer can change what is asked.
  const bool answered = confirmation && confirmation->acknowledged;
  if (connection.environment == Environment::production || (settings.confirm_destructive && !answered)) {
    RunningStatement running(*lease);
    Result<void> read = add_server_code_reasons(check, engine, joined, infos, object.database,
                                                object.schema.value_or(""), effective_timeout_secs(settings),
                                                lease->get_tx_state() != TxState::auto_,
                                                lease->transaction_unstarted());
    if (!read) return std::unexpected(lost_before_sending(running.failure(std::move(read.error()))));
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);

  const auto start = SteadyClock::now();
  std::size_t next = 0;
  PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next >= statements.size()) return std::nullopt;
    return PlannedItem(statements[next++]);
  };
  {
    // A Save held by a row another session locks ends at the statement
    // time-out the user set, as a Run does.
    RunningStatement running(*lease);
    auto applied = engine.apply_changes_within(object.database, source, effective_timeout_secs(settings));
    if (!applied) return std::unexpected(running.failure(std::move(applied.error())));
  }
  ApplyResult result;
  for (const RowChange& change : changes) {
    if (std::holds_alternative<RowChange::Insert>(change.change)) ++result.inserted;
    if (std::holds_alternative<RowChange::Update>(change.change)) ++result.updated;
    if (std::holds_alternative<RowChange::Delete>(change.change)) ++result.deleted;
  }
  result.duration_ms = elapsed_ms(start);
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    w.field("value", result);
    w.end_object();
  });
}

}  // namespace cv::app
