// Exports and imports of data, the preview of an import file, and stopping
// a running transfer.
#include "app/commands/transfer.hpp"

#include "app/commands/not_built.hpp"
#include "app/state/app_state.hpp"

namespace cv::app {

Result<json::Value> export_data(AppState&, const std::string&, const ExportSource&, ExportFormat,
                                const std::optional<ExportOptions>&, const std::string&,
                                const std::string&) {
  return not_built_yet();
}

Result<json::Value> import_preview(const ImportSource&) { return not_built_yet(); }

Result<json::Value> import_data(AppState&, const std::string&, const ObjectRef&,
                                const ImportSource&, const std::vector<ColumnMapping>&,
                                const std::optional<ImportOptions>&, const std::string&,
                                const std::optional<Confirmation>&) {
  return not_built_yet();
}

Result<bool> cancel_transfer(AppState& state, const std::string& job_id) {
  return state.transfers().cancel(job_id);
}

}  // namespace cv::app
