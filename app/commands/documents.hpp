// Document collections of a session: find, count, aggregate, indexes,
// validation, the statement of a find, and document writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/documents.hpp"
#include "core/records/grid.hpp"
#include "core/records/guarded.hpp"
#include "core/records/object_ref.hpp"

namespace cv::app {

class AppState;

Result<json::Value> documents_find(AppState& state, const std::string& session_id,
                                   const FindRequest& request);
Result<json::Value> documents_count(AppState& state, const std::string& session_id,
                                    const ObjectRef& object, const std::string& filter);
Result<json::Value> documents_aggregate(AppState& state, const std::string& session_id,
                                        const ObjectRef& object, const std::string& pipeline,
                                        std::uint32_t limit);
Result<json::Value> documents_indexes(AppState& state, const std::string& session_id,
                                      const ObjectRef& object);
Result<json::Value> documents_validation(AppState& state, const std::string& session_id,
                                         const ObjectRef& object);
Result<json::Value> documents_statement(AppState& state, const std::string& session_id,
                                        const FindRequest& request);
Result<json::Value> documents_write(AppState& state, const std::string& session_id,
                                    const ObjectRef& object, const DocumentChange& change,
                                    const std::optional<Confirmation>& confirmation);

}  // namespace cv::app
