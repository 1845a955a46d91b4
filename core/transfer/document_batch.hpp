// Documents streamed as rows: the first batch of a document stream fixes
// the column set, every later document must fit it, and each batch goes to
// the stream's row sink under that set. The document engines call this from
// their stream_rows; the same helpers turn one list of documents into a
// result table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv {

// One field of a flattened document: its name, the engine's type name
// ("Int64", "N", ...) and its value.
struct DocumentEntry {
  std::string name;
  std::string type_name;
  Cell value;
};
// A document as the engine flattened it, entries in document order.
using FlatDocument = std::vector<DocumentEntry>;

// A column of the set: the name and the type name of the first document
// that brought it.
struct DocumentColumn {
  std::string name;
  std::string type_name;
  bool operator==(const DocumentColumn&) const = default;
};

// What one stream keeps between batches; the engine makes it with no
// columns and the counter at 0, and the sink it was given.
struct DocumentBatchState {
  std::optional<std::vector<DocumentColumn>> columns;
  RowSink sink;
  std::uint64_t documents_seen = 0;
};

// Hands one batch to the sink as rows. An empty batch does nothing. The
// first non-empty batch fixes the column set. Errors: invalid_input
// "Document {n} has the field `{f}`, which the first {n-1} documents do not
// have. Name the fields with a projection to export every document." (and
// then nothing of the batch reaches the sink); the sink's own errors.
[[nodiscard]] Result<void> export_document_batch(DocumentBatchState& state,
                                                 std::span<const FlatDocument> batch);
// The same, moving the cells out of the batch instead of copying them (the
// documents keep their entries, to be filled again).
[[nodiscard]] Result<void> move_document_batch(DocumentBatchState& state, std::span<FlatDocument> batch);

// One document of a stream whose columns a first batch fixed: counts it and
// moves its cells into `row`, one per column; the unknown-field error of
// export_document_batch. With send_document_rows, for an engine that fills
// its rows itself and turns only some documents into entries.
[[nodiscard]] Result<void> move_document_row(DocumentBatchState& state, FlatDocument& document, CellRow& row);
// Hands rows made under the fixed columns to the sink; nothing when empty.
[[nodiscard]] Result<void> send_document_rows(DocumentBatchState& state, std::vector<CellRow>& rows);

// Appends the names of `document` that `columns` lacks, with their type
// names, in entry order.
void document_field_union(std::vector<DocumentColumn>& columns, const FlatDocument& document);

// One cell per column: the value of the document's first entry of that
// name, or null.
CellRow document_row(std::span<const DocumentColumn> columns, const FlatDocument& document);

// The result columns; numeric for the type names N, Int32, Int64, Double and
// Decimal128 (exactly).
std::vector<ColumnMeta> document_columns(std::span<const DocumentColumn> columns);

}  // namespace cv
