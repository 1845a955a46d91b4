// Document collections of a session: find, count, aggregate, indexes,
// validation, the statement of a find, and document writes. The commands
// serve every engine with a document store; texts pass to the store as they
// came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/documents.hpp"
#include "core/records/grid.hpp"
#include "core/records/guarded.hpp"
#include "core/records/object_ref.hpp"

namespace cv::app {

class AppState;

Result<json::RawJson> documents_find(AppState& state, const std::string& session_id,
                                   const FindRequest& request);
Result<json::RawJson> documents_count(AppState& state, const std::string& session_id,
                                    const ObjectRef& object, const std::string& filter);
Result<json::RawJson> documents_aggregate(AppState& state, const std::string& session_id,
                                        const ObjectRef& object, const std::string& pipeline,
                                        std::uint32_t limit);
Result<json::RawJson> documents_indexes(AppState& state, const std::string& session_id,
                                      const ObjectRef& object);
Result<json::RawJson> documents_validation(AppState& state, const std::string& session_id,
                                         const ObjectRef& object);
Result<json::RawJson> documents_statement(AppState& state, const std::string& session_id,
                                        const FindRequest& request);
Result<json::RawJson> documents_write(AppState& state, const std::string& session_id,
                                    const ObjectRef& object, const DocumentChange& change,
                                    const std::optional<Confirmation>& confirmation);

}  // namespace cv::app
