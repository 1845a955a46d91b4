// Document collections of a session: find, count, aggregate, indexes,
// validation, the statement of a find, and document writes.
#include "app/commands/documents.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> documents_find(AppState&, const std::string&, const FindRequest&) {
  return not_built_yet();
}

Result<json::Value> documents_count(AppState&, const std::string&, const ObjectRef&,
                                    const std::string&) {
  return not_built_yet();
}

Result<json::Value> documents_aggregate(AppState&, const std::string&, const ObjectRef&,
                                        const std::string&, std::uint32_t) {
  return not_built_yet();
}

Result<json::Value> documents_indexes(AppState&, const std::string&, const ObjectRef&) {
  return not_built_yet();
}

Result<json::Value> documents_validation(AppState&, const std::string&, const ObjectRef&) {
  return not_built_yet();
}

Result<json::Value> documents_statement(AppState&, const std::string&, const FindRequest&) {
  return not_built_yet();
}

Result<json::Value> documents_write(AppState&, const std::string&, const ObjectRef&,
                                    const DocumentChange&, const std::optional<Confirmation>&) {
  return not_built_yet();
}

}  // namespace cv::app
