// Exports and imports of data, the preview of an import file, and stopping
// a running transfer.
#include "app/commands/transfer.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <filesystem>

#include <fmt/format.h>

#include "app/commands/cancel_relay.hpp"
#include "app/commands/query_support.hpp"
#include "app/commands/write_targets.hpp"
#include "app/state/app_state.hpp"
#include "app/state/transfers.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/key_browser.hpp"
#include "core/fs/user_file.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/transfer/export_writer.hpp"
#include "core/transfer/partial_file.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

AppError cancelled_error() { return AppError::cancelled("The transfer was cancelled."); }

// A cancel asked for while the engine waited is the user's, whatever the
// engine made of it; but an engine whose stop could not reach the server
// leaves the statement running there, for all it knows, and says so.
AppError cancelled_error(const AppError& engine_error) {
  if (engine_error.kind == ErrorKind::cancelled && engine_error.message.starts_with("The transfer was cancelled")) {
    return engine_error;
  }
  if (!stop_unreached(engine_error)) return cancelled_error();
  return AppError::cancelled(
             "The transfer was cancelled, but the request to stop its statement got no answer from the server: the "
             "statement may still be running there.")
      .with_detail(engine_error.message)
      .with_action("Check what the server still runs before exporting again; no part of the file was kept.");
}

// MariaDB's words for a statement its time-out stopped while it waited on a
// lock another session holds, which name neither the table nor the row.
bool is_mysql_lock_wait(const SqlDialect& dialect, const AppError& error, std::uint32_t timeout_secs) {
  return error.kind == ErrorKind::timeout && timeout_secs != 0 && dialect.flavor() == Flavor::mysql &&
         error.message.starts_with(fmt::format(
             "The statement waited longer than {} s for a table or row another session holds", timeout_secs));
}

// That wait in the words of what waited, the engine's kept as the detail.
AppError lock_wait_told(AppError error, std::string message) {
  AppError told = AppError::timeout(std::move(message));
  told.code = std::move(error.code);
  told.action = std::move(error.action);
  told.detail = std::move(error.message);
  return told;
}

// A query's rows that waited on a lock: the server does not say on which
// of the query's tables, and a guess from its text could name the wrong one.
AppError held_query_read_error(const SqlDialect& dialect, AppError error, std::uint32_t timeout_secs) {
  if (!is_mysql_lock_wait(dialect, error, timeout_secs)) return error;
  return lock_wait_told(std::move(error), fmt::format("The statement waited longer than {} s for a lock another "
                                                      "session holds on a table the query reads, and was stopped.",
                                                      timeout_secs));
}

ObjectRef named_table(std::string name) {
  ObjectRef ref;
  ref.name = std::move(name);
  return ref;
}

// What a statement source streams.
struct StreamPlan {
  std::string database;
  std::string sql;
  BoundValues params;
  ObjectRef target;
};

struct ExportFigures {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  // What the engine said about the values written (D1: rounded integers).
  std::vector<std::string> notices = {};
};

// Ends the writer (after an empty begin when no chunk came) and puts the
// file in place.
Result<std::uint64_t> close_export(ExportWriter& writer, bool begun, PartialFile& file) {
  if (!begun) {
    if (auto st = writer.begin({}); !st) return std::unexpected(std::move(st.error()));
  }
  auto bytes = writer.finish();
  if (!bytes) return bytes;
  if (auto st = file.commit(); !st) return std::unexpected(std::move(st.error()));
  return bytes;
}

Result<StreamPlan> plan_query(const SessionLease& lease, const std::string& sql) {
  EngineSession& engine = lease.engine();
  const auto statements = session_statements(engine, sql);
  if (statements.size() != 1) {
    return std::unexpected(AppError::invalid_input("Export a single statement at a time."));
  }
  if (statements.front().writes) {
    return std::unexpected(AppError::invalid_input("Only read-only statements can be exported."));
  }
  return StreamPlan{engine.server_info().database,
                    std::string(statement_text(sql, statements.front())),
                    {},
                    named_table("exported_rows")};
}

Result<StreamPlan> plan_documents(DocumentStore& documents, const FindRequest& request) {
  CV_QUERY_ASSIGN(statement, documents.find_statement(request));
  return StreamPlan{request.object.database, std::move(statement), {}, request.object};
}

Result<StreamPlan> plan_table(AppState& state, SessionLease& lease,
                              const ExportSource::Table& table, std::uint32_t timeout_secs) {
  EngineSession& engine = lease.engine();
  if (DocumentStore* documents = engine.documents()) {
    // A collection exports through its find statement; the grid's filter
    // and sort do not apply here.
    FindRequest request;
    request.object = table.object;
    request.limit = 1000;
    return plan_documents(*documents, request);
  }
  // The look at the table waits on a lock another session holds as the
  // rows would, and is held to the same time-out.
  CV_QUERY_ASSIGN(structure, get_table_structure(state, *lease, table.object, timeout_secs));
  std::optional<SortSpec> sort;
  if (!table.sort.empty()) sort = table.sort.front();
  CV_QUERY_ASSIGN(query,
                  build_table_query(engine.dialect(), table.object, *structure, table.rows, sort));
  return StreamPlan{table.object.database, std::move(query.sql), std::move(query.params),
                    table.object};
}

// A value the engine could not read is an unsupported cell without a value:
// writing its stand-in (or NULL) would pass for the value, so the export
// stops and names it. `first_row` counts the rows written before the batch.
Result<void> refuse_unread_values(std::span<const ColumnMeta> columns,
                                  std::span<const CellRow> batch, std::uint64_t first_row) {
  for (std::size_t r = 0; r < batch.size(); ++r) {
    for (std::size_t c = 0; c < batch[r].size(); ++c) {
      const auto* odd = batch[r][c].get_if<Cell::Unsupported>();
      if (odd == nullptr || odd->value) continue;
      const std::string column = c < columns.size() ? columns[c].name : fmt::format("{}", c + 1);
      return std::unexpected(AppError::unsupported(fmt::format(
          "Row {}, column {}: this {} value cannot be read, so it cannot be exported. "
          "Nothing was written.",
          first_row + r + 1, column, odd->type_name)));
    }
  }
  return {};
}

// Rows from `produce` into a writer on the partial file, then the file in
// place; `target` names the table of SQL INSERT output.
using RowProducer = std::function<Result<std::vector<std::string>>(const RowSink& sink)>;

Result<ExportFigures> write_export(SessionLease& lease, const ObjectRef& target_ref, ExportFormat format,
                                   const ExportOptions& options, const HeldTarget& path,
                                   const TransferRegistration& job, const RowProducer& produce) {
  EngineSession& engine = lease.engine();
  const auto start = SteadyClock::now();
  CV_QUERY_ASSIGN(file, PartialFile::start(path));
  const SqlExportTarget target{&engine.dialect(), target_ref};
  CV_QUERY_ASSIGN(writer, open_export_writer(file.path(), format, options, &target));
  writer->stop_when(job.cancel);

  bool begun = false;
  std::uint64_t rows = 0;
  const RowSink sink = [&](std::span<const ColumnMeta> columns,
                           std::vector<CellRow>& batch) -> Result<void> {
    if (job.cancel->load()) return std::unexpected(cancelled_error());
    if (!begun) {
      if (auto st = writer->begin(columns); !st) return st;
      begun = true;
    }
    if (auto st = refuse_unread_values(columns, batch, rows); !st) return st;
    rows += batch.size();
    if (auto st = writer->write_rows(batch); !st) return st;
    job.progress->report({rows, writer->bytes_written(), std::nullopt, std::nullopt});
    return {};
  };
  RunningStatement running(*lease);
  Result<std::vector<std::string>> streamed = [&] {
    const CancelRelay relay(engine, job.cancel);
    return produce(sink);
  }();
  if (!streamed) {
    // A cancel asked for while the engine waited is the user's, whatever
    // the engine made of it.
    if (job.cancel->load()) return std::unexpected(cancelled_error(streamed.error()));
    AppError failed = running.failure(std::move(streamed.error()));
    // Whatever rows had come when the link failed, they are no whole file.
    if (is_connection_lost(failed)) failed.message += " No part of the file was kept.";
    return std::unexpected(std::move(failed));
  }
  auto closed = close_export(*writer, begun, file);
  if (!closed && job.cancel->load()) return std::unexpected(cancelled_error());
  CV_QUERY_ASSIGN(bytes, std::move(closed));
  job.progress->report({rows, bytes, std::nullopt, std::nullopt});
  return ExportFigures{rows, bytes, elapsed_ms(start), std::move(*streamed)};
}

// `timeout_secs`: the user's statement time-out, which a silent server is
// given up at.
Result<ExportFigures> stream_export(SessionLease& lease, const StreamPlan& plan,
                                    ExportFormat format, const ExportOptions& options,
                                    const HeldTarget& path, const TransferRegistration& job,
                                    std::uint32_t timeout_secs) {
  EngineSession& engine = lease.engine();
  const std::vector<ParamValue> params = to_param_values(plan.params);
  return write_export(lease, plan.target, format, options, path, job, [&](const RowSink& sink) {
    return engine.stream_rows_with_notices(plan.database, plan.sql, params, sink, timeout_secs);
  });
}

// Whether a cell of a grid row was cut for display.
bool shortened(const Cell& cell) {
  if (const auto* text = cell.get_if<Cell::Text>()) return text->truncated.has_value();
  if (const auto* json = cell.get_if<Cell::Json>()) return json->truncated.has_value();
  if (const auto* binary = cell.get_if<Cell::Binary>()) {
    return binary->head_hex.size() / 2 < binary->length;
  }
  return false;
}

Result<ExportFigures> export_rows(const SessionLease& lease, const ExportSource::Rows& source,
                                  ExportFormat format, const ExportOptions& options,
                                  const HeldTarget& path) {
  for (const auto& row : source.rows) {
    for (const auto& cell : row) {
      if (shortened(cell)) {
        return std::unexpected(AppError::invalid_input(
            "Some selected values were shortened for display. Export the table or query "
            "instead to get full values."));
      }
    }
  }
  if (auto st = refuse_unread_values(source.columns, source.rows, 0); !st) {
    return std::unexpected(std::move(st.error()));
  }
  const auto start = SteadyClock::now();
  CV_QUERY_ASSIGN(file, PartialFile::start(path));
  const SqlExportTarget target{&lease.engine().dialect(), named_table("exported_rows")};
  CV_QUERY_ASSIGN(writer, open_export_writer(file.path(), format, options, &target));
  if (auto st = writer->begin(source.columns); !st) return std::unexpected(std::move(st.error()));
  if (auto st = writer->write_rows(source.rows); !st) {
    return std::unexpected(std::move(st.error()));
  }
  CV_QUERY_ASSIGN(bytes, close_export(*writer, true, file));
  return ExportFigures{source.rows.size(), bytes, elapsed_ms(start)};
}

Result<ExportFigures> run_export(AppState& state, SessionLease& lease, const ExportSource& source,
                                 ExportFormat format, const ExportOptions& options,
                                 const HeldTarget& path, const TransferRegistration& job) {
  EngineSession& engine = lease.engine();
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const std::uint32_t timeout_secs = effective_timeout_secs(settings);
  switch (source.source.index()) {
    case 0: {
      Result<ExportFigures> exported = [&]() -> Result<ExportFigures> {
        CV_QUERY_ASSIGN(plan, plan_query(lease, std::get<ExportSource::Query>(source.source).sql));
        return stream_export(lease, plan, format, options, path, job, timeout_secs);
      }();
      if (exported || job.cancel->load()) return exported;
      return std::unexpected(held_query_read_error(engine.dialect(), std::move(exported.error()), timeout_secs));
    }
    case 1: {
      const ExportSource::Table& table = std::get<ExportSource::Table>(source.source);
      Result<ExportFigures> exported = [&]() -> Result<ExportFigures> {
        CV_QUERY_ASSIGN(plan, plan_table(state, lease, table, timeout_secs));
        return stream_export(lease, plan, format, options, path, job, timeout_secs);
      }();
      if (exported || job.cancel->load()) return exported;
      // The rows of a table another session holds wait on it: told as that
      // wait, not as a query to narrow.
      return std::unexpected(held_table_read_error(engine, table.object, std::move(exported.error()), timeout_secs));
    }
    case 2:
      if (engine.documents() == nullptr) {
        return std::unexpected(AppError::unsupported("This engine has no documents."));
      }
      {
        CV_QUERY_ASSIGN(plan, plan_documents(*engine.documents(),
                                             std::get<ExportSource::Documents>(source.source).request));
        return stream_export(lease, plan, format, options, path, job, timeout_secs);
      }
    case 3:
      if (engine.key_browser() == nullptr) {
        return std::unexpected(AppError::unsupported("This engine has no keys."));
      }
      return write_export(lease, named_table("exported_keys"), format, options, path, job,
                          [&](const RowSink& sink) -> Result<std::vector<std::string>> {
                            CV_TRY(engine.key_browser()->export_keys(
                                std::get<ExportSource::Keys>(source.source).request, sink));
                            return std::vector<std::string>{};
                          });
    default:
      return export_rows(lease, std::get<ExportSource::Rows>(source.source), format, options, path);
  }
}

}  // namespace

Result<json::Value> export_data(AppState& state, const std::string& session_id,
                                const ExportSource& source, ExportFormat format,
                                const std::optional<ExportOptions>& options,
                                const std::string& path, const std::string& job_id,
                                const std::optional<bool>& replace) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(AppError::invalid_input("Choose a file with the file dialog."));
  }
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  // A FIFO or device at the path is refused before anything waits on it.
  CV_TRY(check_write_target(state, path, replace.value_or(false), &lease.engine()));
  if (auto st = check_user_target_folder(path); !st) return std::unexpected(std::move(st.error()));
  CV_QUERY_ASSIGN(target, hold_write_target(state, path, replace.value_or(false), &lease.engine()));

  CV_QUERY_ASSIGN(job, state.transfers().register_transfer(
                           job_id, fmt::format("An export to {}", std::filesystem::path(path).filename().string()),
                           "no part of its file is kept", "export"));
  // The held file, whose folder the partial file is made in: a link at the
  // path leads elsewhere, and the next start after a kill looks there.
  state.transfers().note_target(job_id, target.file());
  auto figures = [&] {
    // From the first catalog read on: the structure of a table another
    // session holds locked waits on the server as the rows would.
    const CancelRelay relay(lease.engine(), job.cancel);
    return run_export(state, lease, source, format, options.value_or(ExportOptions{}), target, job);
  }();
  state.transfers().finish_transfer(job_id, figures.has_value());
  // A cancel that ended a wait before the rows (the look at the table) is
  // the user's too, whatever the engine made of it.
  if (!figures && job.cancel->load()) return std::unexpected(cancelled_error(figures.error()));
  if (!figures) return std::unexpected(std::move(figures.error()));
  std::vector<json::Value> notices;
  for (std::string& notice : figures->notices) notices.emplace_back(std::move(notice));
  return json::Value::object({{"rows", json::Value(figures->rows)},
                              {"bytes", json::Value(figures->bytes)},
                              {"duration_ms", json::Value(figures->duration_ms)},
                              {"notices", json::Value::array(std::move(notices))}});
}

Result<bool> cancel_transfer(AppState& state, const std::string& job_id) {
  return state.transfers().cancel(job_id);
}

Result<json::Value> running_transfers(AppState& state) {
  std::vector<json::Value> jobs;
  for (auto& job : state.transfers().running_jobs()) {
    if (job.kind.empty()) continue;
    jobs.push_back(json::Value::object({{"job_id", json::Value(std::move(job.id))},
                                        {"kind", json::Value(std::move(job.kind))},
                                        {"label", json::Value(std::move(job.what))},
                                        {"elapsed_ms", json::Value(job.elapsed_ms)}}));
  }
  return json::Value::array(std::move(jobs));
}

AppError held_table_read_error(EngineSession& engine, const ObjectRef& table, AppError error,
                               std::uint32_t timeout_secs) {
  const SqlDialect& dialect = engine.dialect();
  if (error.kind != ErrorKind::timeout || timeout_secs == 0) return error;
  if (is_mysql_lock_wait(dialect, error, timeout_secs)) {
    // A read of one table waits on no row there (it reads a snapshot):
    // what it waited for is that table, held.
    return lock_wait_told(std::move(error), fmt::format("The statement waited longer than {} s for the table {}, "
                                                        "which another session holds, and was stopped.",
                                                        timeout_secs, dialect.qualified_name(table)));
  }
  if (dialect.flavor() != Flavor::postgres || !error.message.starts_with("The statement ran longer than")) {
    return error;
  }
  const std::string name = table.schema ? dialect.quote_identifier(*table.schema) + "." +
                                              dialect.quote_identifier(table.name)
                                        : dialect.quote_identifier(table.name);
  const ParamValue named(name);
  const std::string sql = fmt::format(
      "SELECT 1 FROM pg_catalog.pg_locks l WHERE l.granted AND l.mode OPERATOR(pg_catalog.=) 'AccessExclusiveLock' "
      "AND l.pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid() AND (l.relation OPERATOR(pg_catalog.=) "
      "pg_catalog.to_regclass({0}) OR l.relation OPERATOR(pg_catalog.=) ANY (SELECT i.indexrelid FROM "
      "pg_catalog.pg_index i WHERE i.indrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass({0}))) LIMIT 1",
      dialect.placeholder(1));
  Result<ResultPage> held = engine.query_page(table.database, sql, Params(&named, 1), CellLimits{16, 1});
  if (!held || held->rows.empty()) return error;
  // Named as the program's other messages name a table, quoted only where needed.
  AppError told = AppError::timeout(fmt::format(
      "The statement waited longer than {} s for the table {}, which another session holds, and was stopped.",
      timeout_secs, dialect.qualified_name(table)));
  told.action = "End that session or wait until it ends, then try again; or raise the statement timeout in Settings.";
  told.detail = error.message;
  return told;
}

}  // namespace cv::app
