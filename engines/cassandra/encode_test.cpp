/*
 * Checks the encoder by a round trip: text is converted to a typed value, encoded to bytes,
 * decoded again and printed. Only the final text is compared, so no byte layout is asserted here,
 * and an error that encoder and decoder share would pass unnoticed.
 */
#include "engines/cassandra/encode.hpp"

#include <gtest/gtest.h>

#include "engines/cassandra/binding.hpp"

namespace cv::cassandra {
namespace {

// Also builds set types, since a set has the same single element parameter and differs only in
// kind.
CqlType list_of(CqlType element, CqlType::Kind kind = CqlType::Kind::list) {
  CqlType t;
  t.kind = kind;
  t.params.push_back(std::move(element));
  return t;
}

TEST(CqlEncode, TypedTextsSurviveTheRoundTripThroughBytes) {
  CqlType map;
  map.kind = CqlType::Kind::map;
  map.params = {CqlType::of(CqlKind::text), CqlType::of(CqlKind::int_)};
  // `shown` is the printed form, which need not equal the input: the time gains nine fraction
  // digits, the timestamp goes in as milliseconds and comes out as an ISO date, and lists lose
  // their spaces. The duration 2000000h is 7.2e18 ns, which still fits a signed 64-bit integer but
  // needs the longest vint.
  struct Case {
    CqlType type;
    std::string text;
    std::string shown;
  } cases[] = {
      {CqlType::of(CqlKind::int_), "-2147483648", "-2147483648"},
      {CqlType::of(CqlKind::tinyint), "-7", "-7"},
      {CqlType::of(CqlKind::smallint), "32767", "32767"},
      {CqlType::of(CqlKind::bigint), "9223372036854775807", "9223372036854775807"},
      {CqlType::of(CqlKind::varint), "-123456789012345678901234567890", "-123456789012345678901234567890"},
      {CqlType::of(CqlKind::decimal), "-123.450", "-123.450"},
      {CqlType::of(CqlKind::double_), "2.5", "2.5"},
      {CqlType::of(CqlKind::float_), "-0.25", "-0.25"},
      {CqlType::of(CqlKind::boolean), "true", "true"},
      {CqlType::of(CqlKind::text), "grüße", "grüße"},
      {CqlType::of(CqlKind::blob), "0x00ff10", "0x00ff10"},
      {CqlType::of(CqlKind::uuid), "5c1b5e7a-0c4e-4b8e-9d6b-3a4f2e1d0c9b", "5c1b5e7a-0c4e-4b8e-9d6b-3a4f2e1d0c9b"},
      {CqlType::of(CqlKind::date), "2026-10-14", "2026-10-14"},
      {CqlType::of(CqlKind::time), "09:59:12.5", "09:59:12.500000000"},
      {CqlType::of(CqlKind::timestamp), "1791971952000", "2026-10-14T09:59:12.000Z"},
      {CqlType::of(CqlKind::inet), "::1", "::1"},
      {CqlType::of(CqlKind::duration), "1y2mo3d1h30m", "1y2mo3d1h30m"},
      {CqlType::of(CqlKind::duration), "2000000h", "2000000h"},
      {list_of(CqlType::of(CqlKind::int_)), "[1, 2, 3]", "[1,2,3]"},
      {list_of(CqlType::of(CqlKind::text), CqlType::Kind::set), "[\"a\", \"b\"]", "[\"a\",\"b\"]"},
      {map, "{\"x\": 1, \"y\": 2}", "{\"x\":1,\"y\":2}"},
  };
  for (const Case& c : cases) {
    Converted value = text_to_column_value(c.text, c.type);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    std::optional<std::string> bytes = encode_cql_value(*value, c.type);
    ASSERT_TRUE(bytes) << c.text;
    // p points into the string held by `bytes`, which has to stay alive and unchanged while
    // decoding.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
    Result<CqlValue> back = decode_cql_value(c.type, {p, bytes->size()});
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(cql_value_text(*back), c.shown) << c.text;
  }
  // An absent value must stay absent rather than become zero bytes.
  EXPECT_FALSE(encode_cql_value(std::nullopt, CqlType::of(CqlKind::int_)));
}

}  // namespace
}  // namespace cv::cassandra
