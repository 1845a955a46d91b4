// Data compares between two tables: the plan, the compare run, and the
// kept results turned into SQL, saved, applied or dropped.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/compare_request.hpp"
#include "core/records/guarded.hpp"

namespace cv::app {

class AppState;
class CompareRegistry;

Result<json::RawJson> data_compare(AppState& state, CompareRegistry& compares,
                                 const CompareTable& source, const CompareTable& target,
                                 const DataCompareOptions& options, const std::string& job_id);
Result<json::RawJson> data_compare_apply(AppState& state, CompareRegistry& compares,
                                       const std::string& compare_id, const SyncKinds& kinds,
                                       const std::string& job_id,
                                       const std::optional<Confirmation>& confirmation);
Result<void> data_compare_discard(CompareRegistry& compares, const std::string& compare_id);
// `options` none: the defaults.
Result<json::RawJson> data_compare_plan(AppState& state, const CompareTable& source,
                                      const CompareTable& target,
                                      const std::optional<DataCompareOptions>& options);
// `replace`: the user agreed to replace an existing file (check_write_target).
Result<json::RawJson> data_compare_save(AppState& state, CompareRegistry& compares,
                                      const std::string& compare_id, const SyncKinds& kinds,
                                      const std::string& path, const std::optional<bool>& replace);
Result<json::RawJson> data_compare_sql(CompareRegistry& compares, const std::string& compare_id,
                                     const SyncKinds& kinds);

}  // namespace cv::app
