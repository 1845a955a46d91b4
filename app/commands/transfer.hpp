// Exports and imports of data, the preview of an import file, and stopping
// a running transfer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/commands/payloads.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/guarded.hpp"
#include "core/records/import_request.hpp"
#include "core/records/object_ref.hpp"
#include "core/records/transfer.hpp"

namespace cv {
class EngineSession;
class SqlDialect;
struct StructureColumn;
}  // namespace cv

namespace cv::app {

class AppState;

// A PostgreSQL look at `table` that the statement time-out stopped while
// another session held the table (or one of its indexes) exclusively: the
// program's own catalogue read waited on it, so the words say so rather
// than ask for a narrower query. Any other failure as it is.
AppError held_table_read_error(EngineSession& engine, const ObjectRef& table, AppError error,
                               std::uint32_t timeout_secs);

// `read`, a look at `table` for a command, with its failure told by
// held_table_read_error.
template <class T>
Result<T> held_table_told(EngineSession& engine, const ObjectRef& table, std::uint32_t timeout_secs, Result<T> read) {
  if (read) return read;
  return std::unexpected(held_table_read_error(engine, table, std::move(read.error()), timeout_secs));
}

// Whether the import can fill the column from a file's text: every column
// the grid edits, and the bytes the server takes from the text the exports
// write (PostgreSQL bytea; MySQL bytes, BIT and geometries).
bool importable_from_text(const SqlDialect& dialect, const StructureColumn& column);

// `replace`: the user agreed to replace an existing file (check_write_target).
Result<json::Value> export_data(AppState& state, const std::string& session_id,
                                const ExportSource& source, ExportFormat format,
                                const std::optional<ExportOptions>& options,
                                const std::string& path, const std::string& job_id,
                                const std::optional<bool>& replace);
Result<json::Value> import_preview(const ImportSource& source);
Result<json::Value> import_data(AppState& state, const std::string& session_id,
                                const ObjectRef& object, const ImportSource& source,
                                const std::vector<ColumnMapping>& mapping,
                                const std::optional<ImportOptions>& options,
                                const std::string& job_id,
                                const std::optional<Confirmation>& confirmation);
// Asks the job registered under `job_id` to stop: true when there was one.
Result<bool> cancel_transfer(AppState& state, const std::string& job_id);
// The jobs running now, for a page loaded while they run (a reload, a
// crashed page's successor): [{job_id, kind, label, elapsed_ms}].
Result<json::Value> running_transfers(AppState& state);

}  // namespace cv::app
