// The table grid: pages of rows, counts, cell values and files, and grid
// edits previewed and applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/grid.hpp"
#include "core/records/guarded.hpp"
#include "core/records/object_ref.hpp"

namespace cv::app {

// Each function finds its session by id in the shared AppState and answers with JSON ready to
// send, or with an error. Rows are named by the values of key columns, not by their place in a
// page, so a cell or an edit does not depend on the page's sort or offset.
class AppState;

Result<json::RawJson> table_page(AppState& state, const std::string& session_id,
                               const TablePageRequest& request);
Result<json::RawJson> row_count(AppState& state, const std::string& session_id,
                              const ObjectRef& object, const RowFilter& rows);
// An empty `key` is refused, and one that matches no row is a not_found error, not a null value.
Result<json::RawJson> cell_value(AppState& state, const std::string& session_id,
                               const ObjectRef& object, const std::vector<ColumnValue>& key,
                               const std::string& column);
// `replace`: the user agreed to replace an existing file (check_write_target).
Result<json::RawJson> save_cell(AppState& state, const std::string& session_id,
                              const ObjectRef& object, const std::vector<ColumnValue>& key,
                              const std::string& column, const std::string& path,
                              const std::optional<bool>& replace);
Result<json::RawJson> preview_changes(AppState& state, const std::string& session_id,
                                    const ObjectRef& object, const std::vector<RowChange>& changes,
                                    bool full_row);
// One change that matches no row fails the whole batch. Where consent is needed and not given, the
// reply's status is needs_confirmation instead of done.
Result<json::RawJson> apply_changes(AppState& state, const std::string& session_id,
                                  const ObjectRef& object, const std::vector<RowChange>& changes,
                                  bool full_row, const std::optional<Confirmation>& confirmation);

}  // namespace cv::app
