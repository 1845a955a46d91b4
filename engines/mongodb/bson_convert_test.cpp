// Values survive the trip through the wire encoding.
#include "engines/mongodb/bson_convert.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engines/mongodb/bson_check.hpp"
#include "engines/mongodb/result_tables.hpp"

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
