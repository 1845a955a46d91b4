// The table grid: pages of rows, counts, cell values and files, and grid
// edits previewed and applied.
#include "app/commands/table.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> table_page(AppState&, const std::string&, const TablePageRequest&) {
  return not_built_yet();
}

Result<json::Value> row_count(AppState&, const std::string&, const ObjectRef&, const RowFilter&) {
  return not_built_yet();
}

Result<json::Value> cell_value(AppState&, const std::string&, const ObjectRef&,
                               const std::vector<ColumnValue>&, const std::string&) {
  return not_built_yet();
}

Result<json::Value> save_cell(AppState&, const std::string&, const ObjectRef&,
                              const std::vector<ColumnValue>&, const std::string&,
                              const std::string&) {
  return not_built_yet();
}

Result<json::Value> preview_changes(AppState&, const std::string&, const ObjectRef&,
                                    const std::vector<RowChange>&, bool) {
  return not_built_yet();
}

Result<json::Value> apply_changes(AppState&, const std::string&, const ObjectRef&,
                                  const std::vector<RowChange>&, bool,
                                  const std::optional<Confirmation>&) {
  return not_built_yet();
}

}  // namespace cv::app
