// Document batches as rows.
#include "core/transfer/document_batch.hpp"

#include <array>
#include <cassert>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace cv {
namespace {

// Maps flattened documents, whose fields may vary, onto one fixed list of columns and passes the
// resulting rows to a sink. The first non-empty batch sets the columns in the shared state; after
// that, each document is counted, checked against them and turned into a row. Documents already in
// column order take a short path, while others are looked up by name, with nulls for missing
// fields. The batch functions fill all their rows before calling the sink, so a refused document
// keeps its whole batch back.
bool numeric_type(std::string_view type_name) {
  static constexpr std::array<std::string_view, 5> kNumeric = {"N", "Int32", "Int64", "Double",
                                                               "Decimal128"};
  for (std::string_view t : kNumeric) {
    if (t == type_name) return true;
  }
  return false;
}

}  // namespace

void document_field_union(std::vector<DocumentColumn>& columns, const FlatDocument& document) {
  // Copies: views into `columns` would dangle once it grows.
  std::unordered_set<std::string> known;
  for (const auto& column : columns) known.insert(column.name);
  for (const auto& entry : document) {
    // Skips names already in the columns and repeats within the document, so the type name seen
    // first stays. With columns a and b, a document with b, c, b adds only c.
    if (!known.insert(entry.name).second) continue;
    columns.push_back({entry.name, entry.type_name});
  }
}

CellRow document_row(std::span<const DocumentColumn> columns, const FlatDocument& document) {
  std::unordered_map<std::string_view, const Cell*> first;
  // `try_emplace` keeps the first entry of a repeated name. The map holds views and pointers into
  // `document`, so cells are copied only for the row.
  for (const auto& entry : document) first.try_emplace(entry.name, &entry.value);
  CellRow row;
  row.reserve(columns.size());
  for (const auto& column : columns) {
    auto found = first.find(column.name);
    row.push_back(found == first.end() ? Cell::null() : *found->second);
  }
  return row;
}

std::vector<ColumnMeta> document_columns(std::span<const DocumentColumn> columns) {
  std::vector<ColumnMeta> out;
  out.reserve(columns.size());
  for (const auto& column : columns) {
    out.push_back(ColumnMeta{column.name, column.type_name, numeric_type(column.type_name)});
  }
  return out;
}

namespace {

// The common case of a stream: the document has the columns' names, in
// their order, once each; its row is its cells as they stand.
bool in_column_order(std::span<const DocumentColumn> columns, const FlatDocument& document) {
  // Column names are unique, so equal sizes and equal names at each position rule out repeats: for
  // columns a, b a document a, a fails at the second. Type names are not compared.
  if (document.size() != columns.size()) return false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (document[i].name != columns[i].name) return false;
  }
  return true;
}

AppError unknown_field(const DocumentBatchState& state, std::string_view field) {
  // Expects the counter to include the refused document already: at 101 the message speaks of the
  // first 100.
  return AppError::invalid_input(fmt::format(
      "Document {} has the field `{}`, which the first {} documents do not have. Name the "
      "fields with a projection to export every document.",
      state.documents_seen, field, state.documents_seen - 1));
}

// The row of the document just counted; `known` holds the columns' names.
// `Doc` is const to copy the cells, non-const to move them out.
template <class Doc>
Result<void> fill_row(const DocumentBatchState& state, const std::unordered_set<std::string_view>& known,
                      Doc& document, CellRow& row) {
  const std::vector<DocumentColumn>& columns = *state.columns;
  if (in_column_order(columns, document)) {
    // The caller may pass a row used before; clearing drops its old cells but keeps its storage.
    row.clear();
    row.reserve(document.size());
    for (auto& entry : document) {
      if constexpr (std::is_const_v<Doc>) {
        row.push_back(entry.value);
      } else {
        // Moves only the value, so the entry and its names stay in the document.
        row.push_back(std::move(entry.value));
      }
    }
    return {};
  }
  for (const auto& entry : document) {
    // Checked before the row is built, because `document_row` would silently drop a field that has
    // no column.
    if (!known.contains(entry.name)) return std::unexpected(unknown_field(state, entry.name));
  }
  row = document_row(columns, document);
  return {};
}

// The views point into the column names, so the set must not outlive the columns or be kept across
// a change to them.
std::unordered_set<std::string_view> column_names(std::span<const DocumentColumn> columns) {
  std::unordered_set<std::string_view> known;
  for (const auto& column : columns) known.insert(column.name);
  return known;
}

template <class Doc>
Result<void> export_batch(DocumentBatchState& state, std::span<Doc> batch) {
  if (batch.empty()) return {};
  if (!state.columns) {
    std::vector<DocumentColumn> columns;
    for (const auto& document : batch) document_field_union(columns, document);
    // Set even when the batch holds only empty documents; the list is then empty but present, and
    // any later field is refused.
    state.columns = std::move(columns);
  }
  const std::unordered_set<std::string_view> known = column_names(*state.columns);
  std::vector<CellRow> rows(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Counted before the row is filled, as the error text needs, so the refused document is
    // included in the count.
    ++state.documents_seen;
    CV_TRY(fill_row(state, known, batch[i], rows[i]));
  }
  return send_document_rows(state, rows);
}

}  // namespace

Result<void> export_document_batch(DocumentBatchState& state, std::span<const FlatDocument> batch) {
  // `Doc` is deduced as const here, which selects copying; the non-const span of
  // `move_document_batch` selects moving.
  return export_batch(state, batch);
}

Result<void> move_document_batch(DocumentBatchState& state, std::span<FlatDocument> batch) {
  return export_batch(state, batch);
}

Result<void> move_document_row(DocumentBatchState& state, FlatDocument& document, CellRow& row) {
  // A batch must have fixed the columns first, since a single document does not set them here.
  assert(state.columns);
  ++state.documents_seen;
  // The names are looked up only for a document out of the columns' order.
  if (in_column_order(*state.columns, document)) return fill_row(state, {}, document, row);
  return fill_row(state, column_names(*state.columns), document, row);
}

Result<void> send_document_rows(DocumentBatchState& state, std::vector<CellRow>& rows) {
  if (rows.empty()) return {};
  assert(state.columns);
  const std::vector<ColumnMeta> metas = document_columns(*state.columns);
  // The rows are passed as non-const, so the sink may change or take them, and its error is
  // returned unchanged.
  return state.sink(metas, rows);
}

}  // namespace cv
