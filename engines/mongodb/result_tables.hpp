// Documents as the views show them: result tables for the grid, entries
// with value trees for the document view, columns inferred from samples,
// and the small reply helpers the engine shares. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/records/pages.hpp"
#include "core/transfer/document_batch.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

// The shell text of one document in the document view is left out past this.
inline constexpr std::size_t kDocumentTextLimit = 4194304;

// One entry per top-level field, each a single cell (documents and arrays
// as JSON); exports pass kNoLimit for both limits.
FlatDocument flatten_document(const Document& document, std::size_t text_limit,
                              std::size_t binary_head);
// The same entries from an encoded document: flatten_bson in bson_convert.hpp.
// Columns are the union of the field names in first-seen order; a row has a
// null cell where its document lacks the field.
ResultPage documents_to_result(std::span<const Document> documents);

// The key of a document: its _id in one-line shell text; the empty key for
// a document without _id, which cannot be addressed for writes.
std::string document_key(const Document& document);
// The entry of the document view: key, label "_id: {key}", encoded size,
// the multi-line text (empty and truncated past 4 MiB) and the value tree.
DocumentItem document_view_entry(const Document& document);

// The columns of a collection from sampled documents: _id first, each typed
// by its commonest non-null type.
std::vector<StructureColumn> infer_collection_fields(std::span<const Document> documents);
bool is_numeric_type_name(std::string_view type_name);

// The documents of cursor.firstBatch of a reply; none when it has none.
std::vector<Document> first_batch_documents(const Document& reply);
// The reply without ok, $clusterTime, operationTime and the like.
Document strip_reply_metadata(Document reply);
// A backslash before every character a regular expression treats specially.
std::string escape_regex(std::string_view text);

}  // namespace cv::mongodb
