// Imported text cells as BSON values: each cell read by its column's type
// name with a strict reader per type, or by an automatic choice when the
// column has none. Pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/document_store.hpp"
#include "core/error.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

// One cell under the BSON type name of its column ("" or "Null": chosen
// from the text). An absent cell is null whatever the type.
Result<Value> parse_import_cell(const std::optional<std::string>& cell, std::string_view type_name);

// One document per row, cells paired with the columns by position; the
// first cell that does not convert ends the batch with its error.
Result<std::vector<Document>> import_documents(std::span<const ImportColumn> columns,
                                               std::span<const ImportRow> rows);

}  // namespace cv::mongodb
