// Values survive the trip through the wire encoding.
#include "engines/mongodb/bson_convert.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engines/mongodb/bson_check.hpp"
#include "engines/mongodb/result_tables.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// A document with a field of every kind.
Document every_kind() {
  Document scope;
  scope.append("x", std::int32_t{1});
  Document nested;
  nested.append("a.b", std::string("é"));
  ObjectId id;
  for (std::uint8_t i = 0; i < 12; ++i) id.bytes[i] = i;
  Document doc;
  doc.append("double", -0.5);
  doc.append("nan", std::numeric_limits<double>::quiet_NaN());
  doc.append("string", std::string("a\0b", 3));
  doc.append("doc", nested);
  doc.append("array", Array{std::int32_t{1}, std::string("two"), Array{}});
  doc.append("bool", true);
  doc.append("null", Null{});
  doc.append("regex", Regex{"a/b", "im"});
  doc.append("code", Code{"f()"});
  doc.append("scope", CodeWithScope{"g()", scope});
  doc.append("int32", std::int32_t{-7});
  doc.append("int64", std::numeric_limits<std::int64_t>::min());
  doc.append("ts", Timestamp{4000000000u, 7});
  doc.append("bin", Binary{0x80, std::string("\x00\xff", 2)});
  doc.append("oid", id);
  doc.append("date", DateTime{-1});
  doc.append("symbol", Symbol{"s"});
  doc.append("dec", Decimal128{1, 0x3040000000000000ull});
  doc.append("undef", Undefined{});
  doc.append("max", MaxKey{});
  doc.append("min", MinKey{});
  doc.append("ptr", DbPointer{"db.c", id});

  return doc;
}

TEST(BsonConvert, EveryKindRoundTrips) {
  const Document doc = every_kind();
  BsonPtr encoded = to_bson(doc);
  auto back = from_bson(encoded.get());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(doc.fields()[i].name);
    EXPECT_EQ(back->fields()[i].name, doc.fields()[i].name);
    if (doc.fields()[i].name == "nan") {
      EXPECT_TRUE(back->fields()[i].value.is<double>());
    } else {
      EXPECT_EQ(back->fields()[i].value, doc.fields()[i].value);
    }
  }
}

// The rows a stream reads from the encoding are those of the tree, with
// and without the editor's limits.
TEST(BsonConvert, FlattenedFromTheEncodingAsFromTheTree) {
  Document doc = every_kind();
  doc.append("long", std::string(40, 'x'));
  doc.append("date_far", DateTime{253402300800000});
  doc.append("date_now", DateTime{1700000000123});
  // Documents and arrays of the kinds written from their bytes, and ones
  // that hold other kinds.
  Document simple;
  simple.append("s", std::string("quote \" and \xc3\xa9"));
  simple.append("i", std::int32_t{-3});
  simple.append("l", std::int64_t{1} << 40);
  simple.append("d", 2.0);
  simple.append("small", 1e-7);
  simple.append("t", true);
  simple.append("n", Null{});
  simple.append("inner", Document{});
  simple.append("list", Array{Array{std::int32_t{1}}, Document{}, std::string(30, 'y')});
  doc.append("simple", simple);
  doc.append("simple_array", Array{false, 0.5, std::string("z"), simple});
  doc.append("every_nested", every_kind());
  doc.append("infinite_nested", Array{std::int32_t{1}, std::numeric_limits<double>::infinity()});
  const BsonPtr encoded = to_bson(doc);
  const std::size_t whole = std::numeric_limits<std::size_t>::max();
  for (auto [text_limit, binary_head] : {std::pair{whole, whole}, std::pair<std::size_t, std::size_t>{8, 1}}) {
    SCOPED_TRACE(text_limit);
    const FlatDocument tree = flatten_document(doc, text_limit, binary_head);
    auto read = flatten_bson(std::span(bson_get_data(encoded.get()), encoded.get()->len), text_limit, binary_head);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), tree.size());
    for (std::size_t i = 0; i < tree.size(); ++i) {
      SCOPED_TRACE(tree[i].name);
      EXPECT_EQ((*read)[i].name, tree[i].name);
      EXPECT_EQ((*read)[i].type_name, tree[i].type_name);
      EXPECT_EQ((*read)[i].value, tree[i].value);
    }
  }
}

// Documents streamed after the first batch are read straight into rows; the
// rows are those of the entries path, byte for byte, whatever the cells of
// the reused row held before.
std::vector<Document> row_cases() {
  std::vector<Document> cases;
  cases.push_back(every_kind());
  Document numbers;
  numbers.append("neg_zero", -0.0);
  numbers.append("inf", std::numeric_limits<double>::infinity());
  numbers.append("ninf", -std::numeric_limits<double>::infinity());
  numbers.append("tiny", 5e-324);
  numbers.append("big", 1e300);
  numbers.append("third", 1.0 / 3);
  numbers.append("beyond_2_53", (std::int64_t{1} << 53) + 1);
  numbers.append("int64_max", std::numeric_limits<std::int64_t>::max());
  numbers.append("int32_min", std::numeric_limits<std::int32_t>::min());
  numbers.append("dec_nan", Decimal128{0, 0x7c00000000000000ull});
  numbers.append("dec_neg", Decimal128{12345, 0xb03e000000000000ull});
  cases.push_back(numbers);
  Document times;
  times.append("epoch", DateTime{0});
  times.append("before_epoch", DateTime{-62135596800001});
  times.append("year_0", DateTime{-62167219200000});
  times.append("past_9999", DateTime{253402300800000});
  times.append("ts", Timestamp{0, 0});
  times.append("uuid", Binary{4, std::string(16, '\x11')});
  times.append("old_binary", Binary{2, std::string("\x02\0\0\0ab", 6)});
  times.append("empty_binary", Binary{0, ""});
  cases.push_back(times);
  Document texts;
  texts.append("empty", std::string());
  texts.append("nul_inside", std::string("a\0b", 3));
  texts.append("unicode", std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  texts.append("large", std::string(5000, 'l'));
  texts.append("quotes", std::string("\"\\\n\x01"));
  texts.append("symbol", Symbol{"sym"});
  texts.append("regex", Regex{"^a.*/", "imsx"});
  texts.append("code", Code{"function () { return 1; }"});
  cases.push_back(texts);
  // Documents and arrays of kinds written from the bytes, and ones holding a
  // kind that sends the field to the general conversion.
  Document nested;
  Document inner;
  inner.append("k\xc3\xa9y", std::string("v"));
  inner.append("n", Null{});
  inner.append("d", -0.0);
  nested.append("doc", inner);
  nested.append("arr", Array{std::int32_t{1}, std::string("x"), Array{Array{}}, inner});
  nested.append("empty_doc", Document{});
  nested.append("empty_arr", Array{});
  nested.append("with_date", Array{DateTime{5}});
  nested.append("with_nan", Array{std::numeric_limits<double>::quiet_NaN()});
  nested.append("with_oid", doc1("id", ObjectId{}));
  nested.append("deep", doc1("a", doc1("b", doc1("c", Array{Decimal128{1, 0x3040000000000000ull}}))));
  nested.append("scope", CodeWithScope{"h()", inner});
  cases.push_back(nested);
  return cases;
}

// Cells of every kind, to be written over.
std::vector<Cell> stale_cells(std::size_t n) {
  const std::vector<Cell> kinds = {Cell::text(std::string(6000, 's'), true), Cell::json("[9]", true),
                                   Cell::number("123456789012345678901234567890"), Cell::boolean(true),
                                   Cell::temporal("x", false), Cell::null(),
                                   Cell::Binary{3, "abcdef"}, Cell::unsupported("T", "v")};
  std::vector<Cell> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kinds[i % kinds.size()]);
  return out;
}

std::vector<DocumentColumn> columns_of(const FlatDocument& flat) {
  std::vector<DocumentColumn> columns;
  document_field_union(columns, flat);
  return columns;
}

// The row the entries path gives the document under the columns.
CellRow general_row(std::span<const std::uint8_t> bytes, const std::vector<DocumentColumn>& columns) {
  auto flat = flatten_bson(bytes, kNoLimit, kNoLimit);
  EXPECT_TRUE(flat.has_value());
  DocumentBatchState state{columns, nullptr, 0};
  CellRow row;
  EXPECT_TRUE(move_document_row(state, *flat, row).has_value());
  return row;
}

TEST(BsonConvert, DirectRowsAreTheRowsOfTheEntries) {
  for (const Document& doc : row_cases()) {
    SCOPED_TRACE(doc.fields().front().name);
    const BsonPtr encoded = to_bson(doc);
    const std::span bytes(bson_get_data(encoded.get()), encoded.get()->len);
    auto flat = flatten_bson(bytes, kNoLimit, kNoLimit);
    ASSERT_TRUE(flat.has_value());
    const std::vector<DocumentColumn> columns = columns_of(*flat);
    const CellRow expected = general_row(bytes, columns);
    // Into a row of stale cells, an empty row and a row of the wrong size,
    // and again into the row just written.
    for (CellRow row : {stale_cells(columns.size()), CellRow{}, stale_cells(3), stale_cells(columns.size() + 4)}) {
      for (int pass = 0; pass < 2; ++pass) {
        auto direct = encoded_row_into(bytes, columns, row);
        ASSERT_TRUE(direct.has_value()) << direct.error().message;
        ASSERT_TRUE(*direct);
        ASSERT_EQ(row.size(), expected.size());
        for (std::size_t i = 0; i < row.size(); ++i) {
          SCOPED_TRACE(columns[i].name);
          EXPECT_EQ(row[i], expected[i]);
          std::string got;
          std::string want;
          write_cell(got, row[i]);
          write_cell(want, expected[i]);
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}

// Keys and strings inside a document read from its bytes are quoted as the
// tree's writer quotes them, on either side of the short plain texts copied
// whole.
TEST(BsonConvert, TextsInsideDocumentsAreQuotedAsTheTreeQuotesThem) {
  const struct {
    const char* name;
    std::string text;
    bool key;  // valid as a key too
  } cases[] = {
      {"empty", "", true},
      {"plain", "source", true},
      {"32 plain bytes", std::string(32, 'p'), true},
      {"33 plain bytes", std::string(33, 'p'), true},
      {"a quote", "a\"b", true},
      {"a backslash", "a\\b", true},
      {"a newline", "a\nb", true},
      {"a control byte", "a\x01", true},
      {"delete", "a\x7f", true},
      {"UTF-8", "caf\xc3\xa9", true},
      {"a line separator", "a\xe2\x80\xa8", true},
      {"a byte that is not UTF-8", "a\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document inner;
    if (c.key) inner.append(c.text, std::int32_t{1});
    inner.append("v", c.text);
    inner.append("a", Array{c.text});
    Document doc;
    doc.append("d", inner);
    const BsonPtr encoded = to_bson(doc);
    CellRow row;
    auto direct = encoded_row_into(std::span(bson_get_data(encoded.get()), encoded.get()->len),
                                   std::vector<DocumentColumn>{{"d", "Object"}}, row);
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
    ASSERT_TRUE(*direct);
    const auto* json = row.at(0).get_if<Cell::Json>();
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->value, relaxed_json(Value(inner)));
  }
}

// A document whose fields are not the columns in order, each once, is left
// to the entries path.
TEST(BsonConvert, DirectRowsLeaveOtherDocumentsToTheEntries) {
  const std::vector<DocumentColumn> columns = {{"a", "Int32"}, {"b", "String"}, {"c", "Object"}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> fields;
  };
  const std::vector<Case> others = {
      {"missing", {{"a", std::int32_t{1}}, {"b", std::string("x")}}},
      {"extra", {{"a", std::int32_t{1}}, {"b", std::string("x")}, {"c", Document{}}, {"d", true}}},
      {"reordered", {{"b", std::string("x")}, {"a", std::int32_t{1}}, {"c", Document{}}}},
      {"duplicate", {{"a", std::int32_t{1}}, {"a", std::int32_t{2}}, {"c", Document{}}}},
      {"renamed", {{"a", std::int32_t{1}}, {"B", std::string("x")}, {"c", Document{}}}},
      {"prefix", {{"a", std::int32_t{1}}, {"bb", std::string("x")}, {"c", Document{}}}},
      {"empty", {}},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    BsonPtr doc(bson_new());
    for (const auto& [key, value] : c.fields) append_value(doc.get(), key, value);
    const std::span bytes(bson_get_data(doc.get()), doc.get()->len);
    CellRow row = stale_cells(3);
    auto direct = encoded_row_into(bytes, columns, row);
    ASSERT_TRUE(direct.has_value());
    EXPECT_FALSE(*direct);
  }
}

TEST(BsonConvert, MalformedBytesAreAnError) {
  // A length prefix that promises more than the bytes hold, and a nested
  // document whose own length runs past its parent.
  const std::uint8_t short_doc[] = {0x10, 0, 0, 0, 0};
  const std::uint8_t bad_nested[] = {0x0d, 0, 0, 0, 0x03, 'a', 0, 0x20, 0, 0, 0, 0, 0};
  for (auto bytes : {std::span<const std::uint8_t>(short_doc), std::span<const std::uint8_t>(bad_nested)}) {
    auto doc = from_bson(bytes);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "Could not read the server's reply.");
    EXPECT_EQ(doc.error().kind, ErrorKind::server);
    auto row = flatten_bson(bytes, 64, 16);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().message, "Could not read the server's reply.");
    CellRow cells;
    auto direct = encoded_row_into(bytes, std::vector<DocumentColumn>{{"a", "Object"}}, cells);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message, "Could not read the server's reply.");
  }
}

// The stream reads keys without libbson's validation: it refuses exactly
// the keys that validation refuses, at any depth.
TEST(BsonConvert, KeysAreRefusedAsLibbsonsValidationRefusesThem) {
  const std::vector<std::string> keys = {"plain", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "k\xff", "\xc0\x80",
                                         "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xe0\x80\xaf", ""};
  // The key at the top, in a document, in an array and in a code's scope.
  const auto placed = [](const std::string& key, int where) {
    BsonPtr inner(bson_new());
    bson_append_int32(inner.get(), key.data(), static_cast<int>(key.size()), 1);
    BsonPtr doc(bson_new());
    bson_append_int32(doc.get(), "_id", 3, 1);
    switch (where) {
      case 0:
        bson_append_int32(doc.get(), key.data(), static_cast<int>(key.size()), 1);
        break;
      case 1:
        bson_append_document(doc.get(), "d", 1, inner.get());
        break;
      case 2: {
        bson_t items;
        bson_append_array_begin(doc.get(), "a", 1, &items);
        bson_append_int32(&items, key.data(), static_cast<int>(key.size()), 1);
        bson_append_array_end(doc.get(), &items);
        break;
      }
      default:
        bson_append_code_with_scope(doc.get(), "c", 1, "f()", inner.get());
        break;
    }
    return doc;
  };
  for (const std::string& key : keys) {
    for (int where = 0; where < 4; ++where) {
      SCOPED_TRACE(testing::Message() << "key " << testing::PrintToString(key) << " at " << where);
      const BsonPtr doc = placed(key, where);
      std::size_t offset = 0;
      const bool valid = bson_validate(doc.get(), BSON_VALIDATE_NONE, &offset);
      const std::span bytes(bson_get_data(doc.get()), doc.get()->len);
      EXPECT_EQ(from_bson(bytes).has_value(), valid);
      EXPECT_EQ(flatten_bson(bytes, 64, 16).has_value(), valid);
      // A direct row, its columns named as the fields so it reads them all.
      bson_iter_t iter;
      ASSERT_TRUE(bson_iter_init(&iter, doc.get()));
      std::vector<DocumentColumn> named;
      while (bson_iter_next(&iter)) named.push_back({bson_iter_key(&iter), "Int32"});
      CellRow row;
      auto direct = encoded_row_into(bytes, named, row);
      ASSERT_EQ(direct.has_value(), valid);
      EXPECT_TRUE(!direct || *direct);
    }
  }
}

// A peer can nest documents as deep as its bytes allow; reading stops at the
// bound instead of recursing once a level.
TEST(BsonConvert, NestingPastTheBoundIsAnError) {
  // Each level wraps the one inside as field "" of type document: its
  // length, type and key, the inner document, its terminator.
  auto nested = [](int levels) {
    std::vector<std::uint8_t> d;
    for (int i = 0; i < levels; ++i) {
      const auto len = static_cast<std::uint32_t>(5 + 7 * (levels - i));
      d.insert(d.end(), {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                         static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24), 0x03, 0});
    }
    d.insert(d.end(), {5, 0, 0, 0, 0});
    d.insert(d.end(), static_cast<std::size_t>(levels), 0);
    return d;
  };
  EXPECT_TRUE(from_bson(nested(kMaxBsonDepth)).has_value());
  for (int levels : {kMaxBsonDepth + 1, 1'000'000}) {
    SCOPED_TRACE(levels);
    auto doc = from_bson(nested(levels));
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "Could not read the server's reply.");
  }
}

}  // namespace
}  // namespace cv::mongodb
