// Document batches: the column set of the first batch, nulls for missing
// fields, the refusal of a field that came too late, and the numeric rule.
#include "core/transfer/document_batch.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

DocumentEntry entry(std::string name, std::string type, std::string value) {
  return {std::move(name), std::move(type), Cell::text(std::move(value))};
}

struct Capture {
  std::vector<std::vector<ColumnMeta>> columns;
  std::vector<std::vector<CellRow>> batches;
  DocumentBatchState state() {
    DocumentBatchState s;
    s.sink = [this](std::span<const ColumnMeta> cols, std::vector<CellRow>& rows) -> Result<void> {
      columns.emplace_back(cols.begin(), cols.end());
      batches.push_back(rows);
      return {};
    };
    return s;
  }
};

TEST(DocumentBatch, TheFirstBatchFixesTheColumnsAndMissingFieldsAreNull) {
  Capture capture;
  auto state = capture.state();
  const std::vector<FlatDocument> first = {
      {entry("a", "Int32", "1"), entry("b", "String", "x")},
      {entry("b", "Int64", "y"), entry("c", "String", "z"), entry("b", "String", "second b")}};
  ASSERT_TRUE(export_document_batch(state, first));
  ASSERT_EQ(capture.columns.size(), 1u);
  const std::vector<ColumnMeta> expected = {
      {"a", "Int32", true}, {"b", "String", false}, {"c", "String", false}};
  EXPECT_EQ(capture.columns[0], expected);
  EXPECT_EQ(capture.batches[0],
            (std::vector<CellRow>{{Cell::text("1"), Cell::text("x"), Cell::null()},
                                  {Cell::null(), Cell::text("y"), Cell::text("z")}}));

  // A later document with some of the columns is taken, text in a numeric
  // column included.
  const std::vector<FlatDocument> second = {{entry("a", "String", "text")}};
  ASSERT_TRUE(export_document_batch(state, second));
  EXPECT_EQ(capture.columns[1][0], (ColumnMeta{"a", "Int32", true}));
  EXPECT_EQ(capture.batches[1],
            (std::vector<CellRow>{{Cell::text("text"), Cell::null(), Cell::null()}}));

  // An empty batch neither counts nor calls the sink.
  ASSERT_TRUE(export_document_batch(state, {}));
  EXPECT_EQ(capture.batches.size(), 2u);
  EXPECT_EQ(state.documents_seen, 3u);
}

// Moving the cells out, a batch at once or a row at a time into rows filled
// again, gives the rows, columns and refusals of the copy, for documents in
// column order and out of it.
TEST(DocumentBatch, MovedBatchesGiveTheRowsOfCopiedOnes) {
  const std::vector<std::vector<FlatDocument>> batches = {
      {{entry("a", "Int32", "1"), entry("b", "String", "x")}, {entry("b", "String", "y")}},
      {{entry("a", "Int32", "2"), entry("b", "String", "z")},
       {entry("b", "String", "w"), entry("a", "Int32", "3")},
       {entry("a", "Int32", "4"), entry("a", "Int32", "5")}},
      {{entry("b", "String", "v")}, {entry("a", "Int32", "7"), entry("b", "String", "u")}},
      {{entry("a", "Int32", "6"), entry("c", "String", "late")}}};
  Capture copied;
  Capture moved;
  Capture by_row;
  auto copy_state = copied.state();
  auto move_state = moved.state();
  auto row_state = by_row.state();
  std::vector<CellRow> rows;
  const auto row_at_a_time = [&](std::vector<FlatDocument>& batch) -> Result<void> {
    if (!row_state.columns) return move_document_batch(row_state, batch);
    rows.resize(batch.size());  // the rows of the batch before, written over
    for (std::size_t i = 0; i < batch.size(); ++i) CV_TRY(move_document_row(row_state, batch[i], rows[i]));
    return send_document_rows(row_state, rows);
  };
  for (const auto& batch : batches) {
    std::vector<FlatDocument> owned = batch;
    std::vector<FlatDocument> owned_rows = batch;
    const auto copy = export_document_batch(copy_state, batch);
    const auto move = move_document_batch(move_state, owned);
    const auto row = row_at_a_time(owned_rows);
    ASSERT_EQ(move.has_value(), copy.has_value());
    ASSERT_EQ(row.has_value(), copy.has_value());
    if (!copy) {
      EXPECT_EQ(move.error().message, copy.error().message);
      EXPECT_EQ(row.error().message, copy.error().message);
    }
  }
  EXPECT_EQ(moved.columns, copied.columns);
  EXPECT_EQ(moved.batches, copied.batches);
  EXPECT_EQ(by_row.columns, copied.columns);
  EXPECT_EQ(by_row.batches, copied.batches);
  ASSERT_EQ(copied.batches.size(), 3u);
  EXPECT_EQ(move_state.documents_seen, copy_state.documents_seen);
  EXPECT_EQ(row_state.documents_seen, copy_state.documents_seen);
}

TEST(DocumentBatch, AFieldTheFirstBatchLackedStopsTheStream) {
  Capture capture;
  auto state = capture.state();
  std::vector<FlatDocument> first(100, FlatDocument{entry("a", "N", "1")});
  ASSERT_TRUE(export_document_batch(state, first));
  const std::vector<FlatDocument> second = {{entry("a", "N", "2"), entry("x", "S", "new")}};
  auto refused = export_document_batch(state, second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(refused.error().message,
            "Document 101 has the field `x`, which the first 100 documents do not have. Name the "
            "fields with a projection to export every document.");
  EXPECT_EQ(capture.batches.size(), 1u);  // nothing of the refused batch

  // A first batch of empty documents gives no columns; any field later is refused.
  Capture empty;
  auto blank = empty.state();
  ASSERT_TRUE(export_document_batch(blank, std::vector<FlatDocument>(2)));
  EXPECT_TRUE(empty.columns[0].empty());
  EXPECT_EQ(empty.batches[0], (std::vector<CellRow>{{}, {}}));
  EXPECT_FALSE(export_document_batch(blank, std::vector<FlatDocument>{{entry("a", "N", "1")}}));
}

TEST(DocumentBatch, NumericTypeNamesAreExact) {
  std::vector<DocumentColumn> columns;
  document_field_union(columns,
                       {entry("n", "N", ""), entry("i", "Int32", ""), entry("l", "Int64", ""),
                        entry("d", "Double", ""), entry("m", "Decimal128", ""), entry("s", "S", ""),
                        entry("x", "int32", "")});
  std::vector<bool> numeric;
  for (const auto& c : document_columns(columns)) numeric.push_back(c.numeric);
  EXPECT_EQ(numeric, (std::vector<bool>{true, true, true, true, true, false, false}));
}

TEST(DocumentBatch, TheSinksErrorIsReturnedUnchanged) {
  DocumentBatchState state;
  state.sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    return std::unexpected(AppError::cancelled("The transfer was cancelled."));
  };
  auto st = export_document_batch(state, std::vector<FlatDocument>{{entry("a", "N", "1")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "The transfer was cancelled.");
}

}  // namespace
}  // namespace cv
