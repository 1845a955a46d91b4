// Data compares between two tables: the plan, the compare run, and the
// kept results turned into SQL, saved, applied or dropped. The commands on
// a kept result find it first: an id that is not kept is answered as such
// even before the statement generator exists.
#include "app/commands/data_compare.hpp"

#include "app/commands/not_built.hpp"
#include "app/compare/compare_registry.hpp"

namespace cv::app {

Result<json::Value> data_compare(AppState&, CompareRegistry&, const CompareTable&,
                                 const CompareTable&, const DataCompareOptions&,
                                 const std::string&) {
  return not_built_yet();
}

Result<json::Value> data_compare_apply(AppState&, CompareRegistry& compares,
                                       const std::string& compare_id, const SyncKinds&,
                                       const std::string&, const std::optional<Confirmation>&) {
  auto entry = compares.get(compare_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return not_built_yet();
}

Result<void> data_compare_discard(CompareRegistry& compares, const std::string& compare_id) {
  compares.remove(compare_id);
  return {};
}

Result<json::Value> data_compare_plan(AppState&, const CompareTable&, const CompareTable&,
                                      const std::optional<DataCompareOptions>&) {
  return not_built_yet();
}

Result<json::Value> data_compare_save(CompareRegistry& compares, const std::string& compare_id,
                                      const SyncKinds&, const std::string& path) {
  // The path is checked before the registry is asked.
  if (path.empty() || path.front() != '/') {
    return std::unexpected(AppError::invalid_input("Choose a file with the file dialog."));
  }
  auto entry = compares.get(compare_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return not_built_yet();
}

Result<json::Value> data_compare_sql(CompareRegistry& compares, const std::string& compare_id,
                                     const SyncKinds&) {
  auto entry = compares.get(compare_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return not_built_yet();
}

}  // namespace cv::app
