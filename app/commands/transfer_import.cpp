// Imports of CSV and JSON files into a table: the preview of a file, and
// the import itself, which reads the file twice: a check pass that tests
// every mapped value against its column and writes nothing, then a write
// pass of multi-row INSERTs in chunks, leaving out the records that failed.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "app/commands/transfer.hpp"
#include "app/state/app_state.hpp"
#include "app/state/command_checks.hpp"
#include "app/state/guards.hpp"
#include "app/state/transfers.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/redact.hpp"
#include "core/sql/multi_insert.hpp"
#include "core/transfer/import_check.hpp"
#include "core/transfer/import_reader.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPreviewRecords = 20;
constexpr std::size_t kKeptProblems = 1000;
constexpr std::uint64_t kCheckStride = 1000;
constexpr std::size_t kMaxStatementRows = 5000;
constexpr std::size_t kDocumentBatch = 500;

const std::string& source_path(const ImportSource& source) {
  if (const auto* csv = std::get_if<ImportSource::Csv>(&source.source)) return csv->path;
  return std::get<ImportSource::Json>(source.source).path;
}

Result<void> check_source_path(const ImportSource& source) {
  const std::string& path = source_path(source);
  if (path.empty() || path.front() != '/') {
    return std::unexpected(AppError::invalid_input("Choose a file with the file dialog."));
  }
  return {};
}

json::Value cells_json(const ImportCells& row) {
  json::Value out = json::Value::array();
  for (const ImportCell& cell : row) out.push(cell ? json::Value(*cell) : json::Value());
  return out;
}

AppError cancelled_error() { return AppError::cancelled("The transfer was cancelled."); }

struct RowProblem {
  std::uint64_t row = 0;
  std::optional<std::string> column;
  std::string message;
};

struct ImportOutcome {
  std::uint64_t rows = 0;
  std::uint64_t skipped = 0;
  std::vector<RowProblem> errors;
  std::uint64_t error_count = 0;
  bool stopped = false;
  std::optional<std::string> message;
  std::vector<std::uint64_t> failed;  // numbers of every failed record, ascending
};

json::Value outcome_json(const ImportOutcome& outcome, SteadyClock::time_point start) {
  json::Value errors = json::Value::array();
  for (const RowProblem& p : outcome.errors) {
    errors.push(json::Value::object({{"row", json::Value(p.row)},
                                     {"column", p.column ? json::Value(*p.column) : json::Value()},
                                     {"message", json::Value(p.message)}}));
  }
  return json::Value::object(
      {{"status", json::Value("done")},
       {"value",
        json::Value::object(
            {{"rows", json::Value(outcome.rows)},
             {"skipped", json::Value(outcome.skipped)},
             {"errors", std::move(errors)},
             {"error_count", json::Value(outcome.error_count)},
             {"stopped", json::Value(outcome.stopped)},
             {"message", outcome.message ? json::Value(*outcome.message) : json::Value()},
             {"duration_ms", json::Value(elapsed_ms(start))}})}});
}

// The engine whose text values cannot hold U+0000: the PostgreSQL family
// refuses such a parameter, so the check names the record instead.
std::optional<std::string> nul_refused_by(const EngineSession& engine) {
  if (engine.dialect().flavor() == Flavor::postgres) return "PostgreSQL";
  return std::nullopt;
}

// Reads every record and tests each mapped cell; writes nothing.
Result<void> check_pass(ImportRows& rows, std::span<const StructureColumn> columns,
                        const std::optional<std::string>& nul_engine,
                        const TransferRegistration& job, ImportOutcome& outcome) {
  std::vector<ImportValueCheck> checks;
  checks.reserve(columns.size());
  for (const StructureColumn& column : columns) checks.emplace_back(column, nul_engine);
  std::uint64_t n = 0;
  for (;;) {
    if (n % kCheckStride == 0) {
      if (job.cancel->load()) return std::unexpected(cancelled_error());
      job.progress->report({0, n, std::nullopt, std::nullopt});
    }
    auto step = rows.next();
    if (!step) return {};
    std::optional<RowProblem> problem;
    if (!*step) {
      problem = RowProblem{n + 1, std::nullopt, step->error().message};
    } else {
      const ImportCells& cells = **step;
      for (std::size_t i = 0; i < cells.size() && i < columns.size(); ++i) {
        if (auto text = checks[i](cells[i])) {
          // The problem shows the file's value, which may hold a secret.
          problem = RowProblem{n + 1, columns[i].name,
                               redact_secrets(fmt::format("{} {}", columns[i].name, *text))};
          break;
        }
      }
    }
    if (*step) rows.recycle(std::move(**step));
    ++n;
    if (problem) {
      ++outcome.error_count;
      outcome.failed.push_back(n);
      if (outcome.errors.size() < kKeptProblems) outcome.errors.push_back(std::move(*problem));
    }
  }
}

// The records of the second reading, without those the check pass refused;
// each with its 0-based index in the file.
class SkippingRows {
 public:
  SkippingRows(std::unique_ptr<ImportRows> inner, std::span<const std::uint64_t> skip)
      : inner_(std::move(inner)), skip_(skip) {}

  std::optional<std::pair<std::uint64_t, Result<ImportCells>>> next() {
    for (;;) {
      auto step = inner_->next();
      if (!step) return std::nullopt;
      const std::uint64_t k = counter_ + 1;
      while (next_skip_ < skip_.size() && skip_[next_skip_] < k) ++next_skip_;
      const std::uint64_t index = counter_;
      counter_ = k;
      if (next_skip_ < skip_.size() && skip_[next_skip_] == k) continue;
      return std::pair{index, std::move(*step)};
    }
  }

 private:
  std::unique_ptr<ImportRows> inner_;
  std::span<const std::uint64_t> skip_;
  std::size_t next_skip_ = 0;
  std::uint64_t counter_ = 0;
};

struct WriteTarget {
  EngineSession& engine;
  const ObjectRef& object;
  const TableStructure& structure;
  const std::vector<std::string>& column_names;
};

std::size_t statement_rows(const SqlDialect& dialect, std::uint32_t batch_rows,
                           std::size_t column_count) {
  const std::size_t wanted =
      batch_rows == 0 ? 1 : std::min<std::size_t>(batch_rows, kMaxStatementRows);
  const std::size_t by_parameters = dialect.max_parameters() / std::max<std::size_t>(column_count, 1);
  return std::max<std::size_t>(1, std::min({wanted, dialect.max_insert_rows(), by_parameters}));
}

bool rows_fit(std::span<const InsertRow> rows, std::size_t width) {
  return std::all_of(rows.begin(), rows.end(), [&](const InsertRow& row) { return row.size() == width; });
}

// Writes the records that passed in chunks of `commit_rows` records (one
// apply_changes each, so one transaction where the engine has them).
Result<void> write_pass(const WriteTarget& target, SkippingRows& rows,
                        const ImportOptions& options, const TransferRegistration& job,
                        ImportOutcome& outcome) {
  const SqlDialect& dialect = target.engine.dialect();
  const std::size_t per_statement =
      statement_rows(dialect, options.batch_rows, target.column_names.size());
  const std::uint64_t chunk_limit = options.commit_rows == 0
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : std::uint64_t{options.commit_rows};
  std::optional<std::pair<std::uint64_t, Result<ImportCells>>> ahead;
  bool file_ended = false;
  auto look_ahead = [&] {
    if (!ahead && !file_ended) {
      ahead = rows.next();
      if (!ahead) file_ended = true;
    }
    return ahead.has_value();
  };
  std::uint64_t committed = 0;
  std::vector<InsertRow> batch;
  std::optional<std::string> last_sql;
  std::size_t last_rows = 0;
  while (look_ahead()) {
    std::uint64_t taken = 0;
    const PlannedSource statements = [&]() -> std::optional<PlannedItem> {
      if (taken >= chunk_limit || !look_ahead()) return std::nullopt;
      if (job.cancel->load()) return PlannedItem(std::unexpected(cancelled_error()));
      const std::uint64_t n = std::min<std::uint64_t>(chunk_limit - taken, per_statement);
      const std::uint64_t first = ahead->first + 1;
      batch.clear();
      while (batch.size() < n && look_ahead()) {
        auto record = std::move(ahead->second);
        ahead.reset();
        if (!record) return PlannedItem(std::unexpected(std::move(record.error())));
        batch.push_back(std::move(*record));
      }
      taken += batch.size();
      job.progress->report({committed + taken, 0, std::nullopt, std::nullopt});
      // A statement of as many rows as the one before has the same text:
      // only its values are new, bound in the builder's order.
      if (last_sql && last_rows == batch.size() && rows_fit(batch, target.column_names.size())) {
        PlannedStatement statement{*last_sql, {}, std::nullopt};
        statement.params.reserve(batch.size() * target.column_names.size());
        for (InsertRow& row : batch) {
          for (std::optional<std::string>& cell : row) {
            statement.params.push_back(cell ? ParamValue(std::move(*cell)) : ParamValue());
          }
        }
        return PlannedItem(std::move(statement));
      }
      auto built = build_insert_rows(dialect, target.object, target.structure, target.column_names,
                                     batch, false);
      if (!built) {
        AppError error = std::move(built.error());
        error.message = fmt::format("Rows from {}: {}", first, error.message);
        return PlannedItem(std::unexpected(std::move(error)));
      }
      last_sql = built->sql;
      last_rows = batch.size();
      return PlannedItem(PlannedStatement{std::move(built->sql), to_param_values(built->params),
                                          std::nullopt});
    };
    auto applied = target.engine.apply_changes(target.object.database, statements);
    if (!applied) {
      AppError error = job.cancel->load() && applied.error().kind != ErrorKind::cancelled
                           ? cancelled_error()
                           : std::move(applied.error());
      if (committed == 0 && error.kind != ErrorKind::cancelled) return std::unexpected(error);
      outcome.stopped = true;
      outcome.message = fmt::format("{} {} rows were committed before this.", error.message, committed);
      return {};
    }
    committed += taken;
    outcome.rows = committed;
  }
  return {};
}

// Writes the records that passed in batches of at most 500, each one call of
// the store; batches written before a failure stay written.
Result<void> document_pass(DocumentStore& store, const ObjectRef& object,
                           std::span<const ImportColumn> columns, SkippingRows& rows,
                           const TransferRegistration& job, ImportOutcome& outcome) {
  std::vector<ImportRow> batch;
  bool ended = false;
  while (!ended) {
    if (job.cancel->load()) return std::unexpected(cancelled_error());
    batch.clear();
    while (batch.size() < kDocumentBatch) {
      auto step = rows.next();
      if (!step) {
        ended = true;
        break;
      }
      if (!step->second) return std::unexpected(std::move(step->second.error()));
      batch.push_back(std::move(*step->second));
    }
    if (batch.empty()) return {};
    auto written = store.import_rows(object, columns, batch);
    if (!written) {
      AppError error = job.cancel->load() && written.error().kind != ErrorKind::cancelled
                           ? cancelled_error()
                           : std::move(written.error());
      if (outcome.rows == 0 && error.kind != ErrorKind::cancelled) return std::unexpected(error);
      outcome.stopped = true;
      outcome.message =
          fmt::format("{} {} documents were written before this.", error.message, outcome.rows);
      return {};
    }
    outcome.rows += *written;
    job.progress->report({outcome.rows, 0, std::nullopt, std::nullopt});
  }
  return {};
}

Result<json::Value> run_import(AppState& state, SessionLease& lease, const ObjectRef& object,
                               const ImportSource& source, std::span<const ColumnMapping> mapping,
                               std::span<const MappingSource> fields, const ImportOptions& options,
                               const TransferRegistration& job) {
  const auto start = SteadyClock::now();
  if (mapping.empty()) return std::unexpected(AppError::invalid_input("Map at least one column."));
  CV_QUERY_ASSIGN(structure, get_table_structure(state, *lease, object));
  if (structure->object.kind != ObjectKind::table) {
    return std::unexpected(AppError::invalid_input("Rows can only be imported into tables."));
  }
  EngineSession& engine = lease.engine();
  DocumentStore* documents = engine.documents();
  std::vector<StructureColumn> columns;
  std::vector<std::string> names;
  for (const ColumnMapping& entry : mapping) {
    const auto& all = structure->columns;
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const StructureColumn& c) { return c.name == entry.column; });
    StructureColumn column;
    if (found != all.end()) {
      column = *found;
    } else if (documents != nullptr) {
      // A field no sampled document shows: any value fits it.
      column.name = entry.column;
    } else {
      return std::unexpected(
          AppError::invalid_input(fmt::format("Unknown column `{}`.", entry.column)));
    }
    if (!column.editable) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "Column `{}` ({}) cannot be imported from text.", column.name, column.data_type)));
    }
    names.push_back(column.name);
    columns.push_back(std::move(column));
  }

  ImportOutcome outcome;
  {
    CV_QUERY_ASSIGN(rows, open_import_rows(source, fields));
    CV_TRY(check_pass(*rows, columns, nul_refused_by(engine), job, outcome));
  }
  if (outcome.error_count > 0 && !options.skip_invalid) {
    outcome.stopped = true;
    outcome.message = std::string(nothing_imported_message());
    return outcome_json(outcome, start);
  }
  outcome.skipped = outcome.failed.size();
  CV_QUERY_ASSIGN(reader, open_import_rows(source, fields));
  SkippingRows rows(std::move(reader), outcome.failed);
  RunningStatement running(*lease);
  if (documents != nullptr) {
    std::vector<ImportColumn> fields;
    for (const StructureColumn& c : columns) fields.push_back({c.name, c.data_type});
    if (auto written = document_pass(*documents, object, fields, rows, job, outcome); !written) {
      return std::unexpected(running.failure(std::move(written.error())));
    }
    return outcome_json(outcome, start);
  }
  const WriteTarget target{engine, object, *structure, names};
  if (auto written = write_pass(target, rows, options, job, outcome); !written) {
    return std::unexpected(running.failure(std::move(written.error())));
  }
  return outcome_json(outcome, start);
}

}  // namespace

Result<json::Value> import_preview(const ImportSource& source) {
  CV_TRY(check_source_path(source));
  // The preview's cells are cut as the editor's grid cuts a cell.
  CV_QUERY_ASSIGN(preview, run_file_work([source]() {
                    return read_import_preview(source, kPreviewRecords,
                                               CellLimits{}.max_text_bytes);
                  }));
  json::Value headers = json::Value::array();
  for (const std::string& header : preview.headers) headers.push(json::Value(header));
  json::Value rows = json::Value::array();
  for (const ImportCells& row : preview.rows) rows.push(cells_json(row));
  return json::Value::object({{"headers", std::move(headers)}, {"rows", std::move(rows)}});
}

Result<json::Value> import_data(AppState& state, const std::string& session_id,
                                const ObjectRef& object, const ImportSource& source,
                                const std::vector<ColumnMapping>& mapping,
                                const std::optional<ImportOptions>& options,
                                const std::string& job_id,
                                const std::optional<Confirmation>& confirmation) {
  CV_TRY(check_source_path(source));
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  WriteCheck check;
  check.writes = true;
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) {
    CV_QUERY_ASSIGN(reply, needs_confirmation_reply(*guard.needs_confirmation));
    return json::parse(reply.text);
  }
  std::vector<MappingSource> fields;
  fields.reserve(mapping.size());
  for (const ColumnMapping& entry : mapping) {
    CV_QUERY_ASSIGN(field, bind_mapping_source(entry));
    fields.push_back(std::move(field));
  }

  const TransferRegistration job = state.transfers().register_transfer(job_id);
  auto reply =
      run_import(state, lease, object, source, mapping, fields, options.value_or(ImportOptions{}), job);
  state.transfers().finish_transfer(job_id);
  return reply;
}

}  // namespace cv::app
