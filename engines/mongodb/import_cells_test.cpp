// Imported cells read by their column's BSON type, or chosen from the text.
#include "engines/mongodb/import_cells.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engines/mongodb/shell_format.hpp"
#include "engines/mongodb/value_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::doc_of;

// The refusal test below reuses this type with `shell` empty and keeps the expected message beside
// it.
struct CellCase {
  std::optional<std::string> cell;
  std::string_view type;
  std::string_view shell;  // the value in shell syntax
};

// Comparing shell text checks the type as well as the value: `7` and `Long('7')` differ, and so do
// `1000` and `1000.0`.
TEST(ImportCells, CellsConvertByTypeOrByTheirText) {
  // The same text can give different values by type: `nan` is a number under Double, while `NaN`
  // under Null is chosen automatically and stays a string. Likewise ` 7 ` is trimmed for a number,
  // but ` 12 ` keeps its spaces as a String. Binary has no reader of its own, so its text passes
  // through.
  const CellCase cases[] = {
      // automatic choice
      {"42", "", "42"},
      {"3000000000", "", "Long('3000000000')"},
      {"1.5", "", "1.5"},
      {"1e3", "", "1000.0"},
      {"+5", "", "5"},
      {" 7 ", "", "7"},
      {"-", "", "'-'"},
      {"0x1F", "", "'0x1F'"},
      {"inf", "", "'inf'"},
      {"NaN", "Null", "'NaN'"},
      {"99999999999999999999", "", "1e20"},
      {"true", "", "true"},
      {"TRUE", "", "'TRUE'"},
      {"[1, 2]", "", "[ 1, 2 ]"},
      {"{a: 1}", "", "{ a: 1 }"},
      {"[1, 2", "", "'[1, 2'"},
      {"", "", "''"},
      {"  padded  ", "", "'  padded  '"},
      {std::nullopt, "Int32", "null"},
      {std::nullopt, "String", "null"},
      // typed
      {"5000000000", "Int32", "Long('5000000000')"},
      {"12", "Int32", "12"},
      {" 7 ", "Int64", "Long('7')"},
      {"1.", "Double", "1.0"},
      {".5", "Double", "0.5"},
      {"-Infinity", "Double", "-Infinity"},
      {"nan", "Double", "NaN"},
      {"1.50", "Decimal128", "Decimal128('1.50')"},
      {"2024-03-01", "Date", "ISODate('2024-03-01T00:00:00.000Z')"},
      {"2024-03-01 10:20:30", "Date", "ISODate('2024-03-01T10:20:30.000Z')"},
      {"2024-03-01T10:20:30+02:00", "Date", "ISODate('2024-03-01T08:20:30.000Z')"},
      {"2024-03-01T10:20:30.123Z", "Date", "ISODate('2024-03-01T10:20:30.123Z')"},
      {"Yes", "Boolean", "true"},
      {"N", "Boolean", "false"},
      {"0", "Boolean", "false"},
      {"FALSE", "Boolean", "false"},
      {"65A1B2C3D4E5F6A7B8C9D0E1", "ObjectId", "ObjectId('65a1b2c3d4e5f6a7b8c9d0e1')"},
      {"{ a: [1] }", "Object", "{ a: [ 1 ] }"},
      {"[1]", "Object", "[ 1 ]"},
      {" 12 ", "String", "' 12 '"},
      {"x", "Binary", "'x'"},
  };
  for (const CellCase& c : cases) {
    auto value = parse_import_cell(c.cell, c.type);
    ASSERT_TRUE(value.has_value()) << c.cell.value_or("<absent>") << " as " << c.type << ": "
                                   << value.error().message;
    EXPECT_EQ(shell_text(*value), c.shell) << c.cell.value_or("<absent>") << " as " << c.type;
  }
}

// The messages must quote the cell untrimmed, as ` x ` shows, even though the readers work on
// trimmed text.
TEST(ImportCells, CellsThatDoNotFitTheirTypeQuoteTheCell) {
  // `12.0` is refused although its value is whole, because the Int32 reader takes digits only. The
  // two ObjectId rows fail for different reasons: the first has 23 digits, the second has 24
  // characters ending in `g`.
  const std::pair<CellCase, std::string_view> cases[] = {
      {{"12.0", "Int32", ""}, "`12.0` is not a whole number."},
      {{" x ", "Int64", ""}, "` x ` is not a whole number."},
      {{"1 000", "Int64", ""}, "`1 000` is not a whole number."},
      {{"", "Int32", ""}, "`` is not a whole number."},
      {{"99999999999999999999", "Int64", ""}, "`99999999999999999999` is not a whole number."},
      {{"1e", "Double", ""}, "`1e` is not a number."},
      {{"abc", "Decimal128", ""}, "`abc` is not a decimal number."},
      {{"03/01/2024", "Date", ""}, "`03/01/2024` is not an ISO 8601 date."},
      {{"maybe", "Boolean", ""}, "`maybe` is not true or false."},
      {{"65a1b2c3d4e5f6a7b8c9d0e", "ObjectId", ""}, "`65a1b2c3d4e5f6a7b8c9d0e` is not an ObjectId (24 hex digits)."},
      {{"65a1b2c3d4e5f6a7b8c9d0eg", "ObjectId", ""}, "`65a1b2c3d4e5f6a7b8c9d0eg` is not an ObjectId (24 hex digits)."},
  };
  for (const auto& [c, message] : cases) {
    auto value = parse_import_cell(c.cell, c.type);
    ASSERT_FALSE(value.has_value()) << *c.cell << " as " << c.type;
    EXPECT_EQ(value.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(value.error().message, message);
  }
  // Object cells fail with the literal parser's error, so the kind is `syntax` and not
  // `invalid_input`.
  auto literal = parse_import_cell(std::string("{ a: "), "Object");
  ASSERT_FALSE(literal.has_value());
  EXPECT_EQ(literal.error().kind, ErrorKind::syntax);
}

TEST(ImportCells, RowsBecomeDocumentsByPositionAndStopAtTheFirstBadCell) {
  // The name `a` appears twice on purpose, with different types, so that the later column meets a
  // field that is already set.
  const ImportColumn columns[] = {{"a", "Int32"}, {"b", ""}, {"a", "String"}, {"c", "Boolean"}};
  const ImportRow rows[] = {
      {"1", "x", "later", "yes"},  // a repeated name keeps its first place, later value
      {"2"},                       // fewer cells: fields left out
      {"3", "y", "z", "no", "extra"},
  };
  auto docs = import_documents(columns, rows);
  ASSERT_TRUE(docs.has_value()) << docs.error().message;
  // The size is asserted first because the checks below index the documents.
  ASSERT_EQ(docs->size(), 3u);
  // The string from the third column replaces the 1 from the first, yet `a` stays ahead of `b`.
  EXPECT_EQ((*docs)[0], doc_of("{ a: 'later', b: 'x', c: true }"));
  // With one cell in the row, the second `a` column has nothing to write and the 2 stands.
  EXPECT_EQ((*docs)[1], doc_of("{ a: 2 }"));
  // The fifth cell, `extra`, has no column and leaves no trace.
  EXPECT_EQ((*docs)[2], doc_of("{ a: 'z', b: 'y', c: false }"));

  // The span below covers the first column alone, so these cells are read as Int32; the good row
  // after `three` must not rescue the batch.
  const ImportRow bad[] = {{"1"}, {"2"}, {"three"}, {"4"}};
  auto failed = import_documents(std::span(columns, 1), bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "`three` is not a whole number.");
}

}  // namespace
}  // namespace cv::mongodb
