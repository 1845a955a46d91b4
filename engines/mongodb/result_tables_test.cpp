// Documents as grid tables, document-view entries and inferred columns.
#include "engines/mongodb/result_tables.hpp"

#include <gtest/gtest.h>

#include "engines/mongodb/value_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::doc_of;

// The second document lists b before a, yet a stays the first column because the first document
// introduced it.
TEST(ResultTables, ColumnsAreTheUnionInFirstSeenOrder) {
  const std::vector<Document> docs = {doc_of("{ a: 1 }"), doc_of("{ b: 'x', a: 2 }")};
  const ResultPage page = documents_to_result(docs);
  EXPECT_EQ(page.columns, (std::vector<ColumnMeta>{{"a", "Int32", true}, {"b", "String", false}}));
  ASSERT_EQ(page.rows.size(), 2u);
  // The first document has no b, so its row is filled up with a null cell to the width of the
  // table.
  EXPECT_EQ(page.rows[0], (CellRow{Cell::number("1"), Cell::null()}));
  // Cells follow the columns, not the document: 2 lands under a although b came first.
  EXPECT_EQ(page.rows[1], (CellRow{Cell::number("2"), Cell::text("x")}));
  EXPECT_TRUE(documents_to_result({}).columns.empty());
}

// The same array of 10,000 strings goes down both paths: one JSON cell for the grid, child nodes
// for the view.
TEST(ResultTables, ArraysStayOneCellInTheGridAndATreeInTheView) {
  Document d;
  d.append("_id", std::int32_t{7});
  d.append("tags", Array(10000, Value(std::string("t"))));
  const FlatDocument flat = flatten_document(d, 262144, 32);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[1].value.kind(), CellKind::json);
  const DocumentItem item = document_view_entry(d);
  EXPECT_EQ(item.key, "7");
  EXPECT_EQ(item.label, "_id: 7");
  ASSERT_EQ(item.fields.size(), 2u);
  // The tree stops at 500 children and counts the rest: 10,000 − 500 = 9,500.
  EXPECT_EQ(item.fields[1].children.size(), 500u);
  EXPECT_EQ(item.fields[1].more, 9500u);
  // Limiting the children does not mark the entry as truncated; that flag concerns the document's
  // text, which is well under its limit here.
  EXPECT_FALSE(item.truncated);
  EXPECT_TRUE(item.size_bytes.has_value());
}

TEST(ResultTables, EntryKeysAndTexts) {
  const DocumentItem oid = document_view_entry(doc_of("{ _id: ObjectId('65a1b2c3d4e5f6a7b8c9d0e1'), n: 1 }"));
  // The key keeps the ObjectId wrapper, so it differs from a plain string _id with the same
  // digits.
  EXPECT_EQ(oid.key, "ObjectId('65a1b2c3d4e5f6a7b8c9d0e1')");
  EXPECT_EQ(oid.text, "{\n  _id: ObjectId('65a1b2c3d4e5f6a7b8c9d0e1'),\n  n: 1\n}");
  // Without _id the document has no key to address it by.
  const DocumentItem keyless = document_view_entry(doc_of("{ n: 1 }"));
  EXPECT_EQ(keyless.key, "");
  EXPECT_EQ(keyless.label, "_id: null");
  // An _id that is null is a key like any other.
  EXPECT_EQ(document_view_entry(doc_of("{ _id: null }")).key, "null");

  Document huge;
  huge.append("_id", std::int32_t{1});
  // The string alone is as long as the limit, so the braces, names and quotes around it push the
  // text past it.
  huge.append("big", std::string(kDocumentTextLimit, 'x'));
  const DocumentItem cut = document_view_entry(huge);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, "");
  // Both fields remain in the tree although the text is gone.
  EXPECT_EQ(cut.fields.size(), 2u);
  // The cell is cut by the smaller limit for a single cell, separately from the text of the
  // document.
  EXPECT_EQ(cut.fields[1].value.get_if<Cell::Text>()->truncated, true);
}

TEST(ResultTables, InferredColumns) {
  // v is seen before _id, so _id has to be moved to the front. v holds one null, one String and
  // one Int32, and n is never anything but null.
  const std::vector<Document> docs = {doc_of("{ v: null, _id: 1 }"), doc_of("{ _id: 2, v: 'x', n: null }"),
                                      doc_of("{ _id: 3, v: 4 }")};
  const auto columns = infer_collection_fields(docs);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "_id");
  EXPECT_TRUE(columns[0].primary_key);
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_EQ(columns[1].name, "v");
  EXPECT_EQ(columns[1].data_type, "Int32");  // Int32 and String tie; byte order decides
  EXPECT_TRUE(columns[1].numeric);
  // With no other type to choose, n keeps "Null", which is not numeric.
  EXPECT_EQ(columns[2].data_type, "Null");
  EXPECT_FALSE(columns[2].numeric);
}

TEST(ResultTables, ReplyHelpers) {
  // The 5 between the two documents is not a document and must be skipped without ending the
  // batch.
  const Document reply = doc_of("{ cursor: { firstBatch: [{ a: 1 }, 5, { b: 2 }], id: NumberLong(0) }, ok: 1 }");
  EXPECT_EQ(first_batch_documents(reply), (std::vector<Document>{doc_of("{ a: 1 }"), doc_of("{ b: 2 }")}));
  EXPECT_TRUE(first_batch_documents(doc_of("{ ok: 1 }")).empty());
  // A firstBatch of the wrong type counts as no batch, not as an error.
  EXPECT_TRUE(first_batch_documents(doc_of("{ cursor: { firstBatch: 1 } }")).empty());
  EXPECT_EQ(strip_reply_metadata(doc_of("{ n: 1, ok: 1, $clusterTime: {}, operationTime: Timestamp(1, 1), z: 2 }")),
            doc_of("{ n: 1, z: 2 }"));
  EXPECT_EQ(escape_regex("a.b*(c)"), "a\\.b\\*\\(c\\)");
  // The two bytes of the accented letter must come through untouched. The space after them also
  // ends the hex escape, which would otherwise take in the digit 1.
  EXPECT_EQ(escape_regex("plain text \xC3\xA9 1"), "plain text \xC3\xA9 1");
}

}  // namespace
}  // namespace cv::mongodb
