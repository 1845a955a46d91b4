// The defaults of the document view and the JSON form of its index record.
#include "core/engine/document_store.hpp"

#include "core/json/writer.hpp"

namespace cv {

Result<DocumentPage> DocumentStore::aggregate(const ObjectRef&, std::string_view, std::uint32_t) {
  return std::unexpected(
      AppError::unsupported("Aggregation pipelines are not available for this engine."));
}

Result<std::optional<std::string>> DocumentStore::validation(const ObjectRef&) {
  return std::optional<std::string>{};
}

void write_json(json::Writer& w, const DocumentIndex& index) {
  w.begin_object();
  w.field("name", index.name).field("keys", index.keys).field("unique", index.unique);
  write_props_field(w, index.props);
  w.field("size_bytes", index.size_bytes);
  w.end_object();
}

}  // namespace cv
