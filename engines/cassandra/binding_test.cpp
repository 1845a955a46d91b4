// Typed texts and JSON back into CQL values of a marker's type.
#include "engines/cassandra/binding.hpp"

#include <gtest/gtest.h>

#include "engines/cassandra/values.hpp"

namespace cv::cassandra {
namespace {

// Runs tables of typed texts through the binding conversions and compares the outcome with
// literals. The small builders at the top assemble the composite types the rows need. Accepted
// texts are converted and then rendered by `cql_value_text`, so those rows check parser and
// formatter together, while rejected texts must yield an exact sentence. Separate tests look at
// what rendering would hide: the null and error layers of a bound marker, and the raw bytes and
// scale of a decimal. No state passes between tests, so a row can be added to one table without
// touching the others.
CqlType native(CqlKind k) { return CqlType::of(k); }
// What `params` means depends on the kind: one element type for a list, set or vector, key then
// value for a map, one type per position for a tuple and per field for a UDT. Name, keyspace,
// field names and dimension are not set here, so UDT and vector builders must fill them in
// afterwards.
CqlType of(CqlType::Kind kind, std::vector<CqlType> params) {
  CqlType t;
  t.kind = kind;
  t.params = std::move(params);
  return t;
}
// `params` and `field_names` run in parallel, so `street` is text and `zip` is int; adding a field
// means extending both in the same order. The rejected rows quote the name without its keyspace,
// as in "address has no field `town`".
CqlType address_type() {
  CqlType t = of(CqlType::Kind::udt, {native(CqlKind::text), native(CqlKind::int_)});
  t.name = "address";
  t.keyspace = "shop";
  t.field_names = {"street", "zip"};
  return t;
}
// The dimension is what turns `[1, 2]` into "expected 3 values". The float element type is why a
// typed `1` is shown as `1.0`.
CqlType vector3() {
  CqlType t = of(CqlType::Kind::vector, {native(CqlKind::float_)});
  t.dimension = 3;
  return t;
}

// The text is quoted exactly as typed, outer spaces included: ` x ` fails as an int with its
// spaces still in the message, even though ` 42 ` is accepted for the same type.
std::string not_a(std::string_view text, std::string_view what) {
  return "`" + std::string(text) + "` is not " + std::string(what);
}

// Each accepted text is checked through the text form the cells show, so a
// shown value reads back the same.
TEST(CqlBinding, TextsOfEveryTypeReadAsTheirValues) {
  // `shown` is the rendered value, which often differs from the typed text. For example, `-2w3d`
  // gives `-17d`, because two weeks and three days are 14 + 3 days and the leading minus covers
  // the whole duration.
  struct Case {
    CqlType type;
    std::string text;
    std::string shown;
  };
  // Some rows pin a choice between readings. A bare `20261014` as a timestamp is milliseconds, not
  // a date: 20,261,014 ms is 5 h 37 min 41.014 s after the epoch. Before 1970, `23:59:59.9999`
  // lies 0.1 ms before the epoch and must go down to `.999`, where cutting towards zero would give
  // 1970. `1m` is a minute and `1mo` a month. A float may overflow to Infinity, while the double
  // `1e400` is rejected in the next table.
  const Case cases[] = {
      {native(CqlKind::text), "  spaced  ", "  spaced  "},
      {native(CqlKind::ascii), "", ""},
      {native(CqlKind::int_), " 42 ", "42"},
      {native(CqlKind::boolean), "YES", "true"},
      {native(CqlKind::boolean), "t", "true"},
      {native(CqlKind::boolean), "1", "true"},
      {native(CqlKind::boolean), "n", "false"},
      {native(CqlKind::blob), "", "0x"},
      {native(CqlKind::blob), "0x", "0x"},
      {native(CqlKind::blob), "0xCAFE", "0xcafe"},
      {native(CqlKind::blob), "beef", "0xbeef"},
      // The form the exports write bytes in.
      {native(CqlKind::blob), "\\x00ff10", "0x00ff10"},
      {native(CqlKind::blob), "\\x", "0x"},
      {native(CqlKind::tinyint), "127", "127"},
      {native(CqlKind::bigint), "-9223372036854775808", "-9223372036854775808"},
      {native(CqlKind::counter), "+5", "5"},
      {native(CqlKind::varint), "123456789012345678901234567890", "123456789012345678901234567890"},
      {native(CqlKind::varint), "-128", "-128"},
      {native(CqlKind::varint), "128", "128"},
      {native(CqlKind::varint), "-0", "0"},
      {native(CqlKind::decimal), "1.5e3", "1.5E+3"},
      {native(CqlKind::decimal), "-0.010", "-0.010"},
      {native(CqlKind::decimal), ".5", "0.5"},
      {native(CqlKind::decimal), "5.", "5"},
      {native(CqlKind::decimal), "-.5", "-0.5"},
      {native(CqlKind::double_), "Infinity", "Infinity"},
      {native(CqlKind::double_), "NaN", "NaN"},
      {native(CqlKind::double_), "1e-400", "0"},
      {native(CqlKind::float_), "1e39", "Infinity"},
      {native(CqlKind::float_), "0.1", "0.1"},
      {native(CqlKind::date), "2026-10-14", "2026-10-14"},
      {native(CqlKind::date), "1969-12-31", "1969-12-31"},
      {native(CqlKind::time), "09:59", "09:59:00.000000000"},
      {native(CqlKind::time), "09:59:12.5", "09:59:12.500000000"},
      {native(CqlKind::timestamp), "20261014", "1970-01-01T05:37:41.014Z"},
      {native(CqlKind::timestamp), "2026-10-14T09:59:12Z", "2026-10-14T09:59:12.000Z"},
      {native(CqlKind::timestamp), "2026-10-14T09:59:12.250+02:00", "2026-10-14T07:59:12.250Z"},
      {native(CqlKind::timestamp), "2026-10-14 09:59:12+0000", "2026-10-14T09:59:12.000Z"},
      {native(CqlKind::timestamp), "2026-10-14 09:59+02", "2026-10-14T07:59:00.000Z"},
      {native(CqlKind::timestamp), "2026-10-14 09:59", "2026-10-14T09:59:00.000Z"},
      {native(CqlKind::timestamp), "2026-10-14", "2026-10-14T00:00:00.000Z"},
      {native(CqlKind::timestamp), "1969-12-31 23:59:59.9999", "1969-12-31T23:59:59.999Z"},
      {native(CqlKind::duration), "1h30m", "1h30m"},
      {native(CqlKind::duration), "-2w3d", "-17d"},
      {native(CqlKind::duration), "1y2mo", "1y2mo"},
      {native(CqlKind::duration), "1H30M", "1h30m"},
      {native(CqlKind::duration), "1h1h", "2h"},
      {native(CqlKind::duration), "1m", "1m"},
      {native(CqlKind::duration), "1mo", "1mo"},
      {native(CqlKind::duration), "1µs", "1us"},
      {native(CqlKind::duration), "1US", "1us"},
      {native(CqlKind::duration), "-1h", "-1h"},
      {native(CqlKind::inet), "10.0.0.1", "10.0.0.1"},
      {native(CqlKind::inet), "2001:DB8::1", "2001:db8::1"},
      {native(CqlKind::uuid), "{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-000000000000"},
      {native(CqlKind::uuid), "urn:uuid:550E8400-E29B-41D4-A716-446655440000", "550e8400-e29b-41d4-a716-446655440000"},
      {native(CqlKind::uuid), "550e8400e29b41d4a716446655440000", "550e8400-e29b-41d4-a716-446655440000"},
      {native(CqlKind::timeuuid), "c2f8a7d0-8f3b-11ee-b9d1-0242ac120002", "c2f8a7d0-8f3b-11ee-b9d1-0242ac120002"},
      {of(CqlType::Kind::list, {native(CqlKind::int_)}), R"([1, "2", " 3 "])", "[1,2,3]"},
      {of(CqlType::Kind::set, {native(CqlKind::boolean)}), "[true, true]", "[true,true]"},
      {of(CqlType::Kind::map, {native(CqlKind::int_), native(CqlKind::text)}), R"({"1": "a"})", R"([[1,"a"]])"},
      {of(CqlType::Kind::map, {native(CqlKind::int_), native(CqlKind::text)}), R"([[1, "a"]])", R"([[1,"a"]])"},
      {of(CqlType::Kind::map, {native(CqlKind::text), of(CqlType::Kind::list, {native(CqlKind::blob)})}),
       R"({"k": ["0xab"]})", R"({"k":["0xab"]})"},
      {vector3(), "[1, 2.5, \"3\"]", "[1.0,2.5,3.0]"},
      {of(CqlType::Kind::tuple, {native(CqlKind::int_), native(CqlKind::text)}), "[1, null]", "[1,null]"},
      {address_type(), R"({"zip": 12345})", R"({"street":null,"zip":12345})"},
      {address_type(), R"({"street": "Elm", "zip": null})", R"({"street":"Elm","zip":null})"},
  };
  for (const auto& c : cases) {
    // All rows share one loop, so the trace is what tells which type and text a failure belongs
    // to.
    SCOPED_TRACE(cql_type_name(c.type) + " from " + c.text);
    auto v = text_to_column_value(c.text, c.type);
    // This has to be an ASSERT, because the next check dereferences `v`. It ends the whole test at
    // the first text that fails to convert, whereas a wrong rendering below lets the remaining
    // rows run.
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(cql_value_text(*v), c.shown);
  }
}

TEST(CqlBinding, TextsThatDoNotFitSayWhy) {
  struct Case {
    CqlType type;
    std::string text;
    std::string message;
  };
  // Many rows sit just past a limit: 2147483648 is one above the largest int, 128 one above the
  // largest tinyint, and 3000000000 days exceed a signed 32-bit count. Others have the right shape
  // but no valid meaning, such as 30 February, or a UUID whose third group starts with 4 and so is
  // not version 1. A typed `null` for a list, map or UDT is an error, not an absent value.
  const Case cases[] = {
      {native(CqlKind::int_), " x ", not_a(" x ", "an int")},
      {native(CqlKind::int_), "2147483648", not_a("2147483648", "an int")},
      {native(CqlKind::ascii), "café", "ascii values cannot contain non-ASCII characters"},
      {native(CqlKind::boolean), "2", not_a("2", "a boolean")},
      {native(CqlKind::blob), "0xabc", not_a("0xabc", "hex bytes (0x…)")},
      {native(CqlKind::blob), "zz", not_a("zz", "hex bytes (0x…)")},
      {native(CqlKind::blob), "\\x0g", not_a("\\x0g", "hex bytes (0x…)")},
      {native(CqlKind::tinyint), "128", not_a("128", "a tinyint")},
      {native(CqlKind::smallint), "+", not_a("+", "a smallint")},
      {native(CqlKind::varint), "1.0", not_a("1.0", "a whole number")},
      {native(CqlKind::decimal), "1e", not_a("1e", "a decimal number")},
      {native(CqlKind::decimal), "1.2.3", not_a("1.2.3", "a decimal number")},
      {native(CqlKind::decimal), ".", not_a(".", "a decimal number")},
      {native(CqlKind::decimal), "1e99999999999", not_a("1e99999999999", "a decimal number")},
      {native(CqlKind::double_), "inf", not_a("inf", "a number")},
      {native(CqlKind::double_), "1e400", not_a("1e400", "a number")},
      {native(CqlKind::double_), "0x10", not_a("0x10", "a number")},
      {native(CqlKind::date), "2026-10-14 09:59", not_a("2026-10-14 09:59", "a date (YYYY-MM-DD)")},
      {native(CqlKind::date), "2026-02-30", not_a("2026-02-30", "a date (YYYY-MM-DD)")},
      {native(CqlKind::date), "9999999-01-01", not_a("9999999-01-01", "a date (YYYY-MM-DD)")},
      {native(CqlKind::time), "24:00", not_a("24:00", "a time (HH:MM:SS.fff)")},
      {native(CqlKind::timestamp), "yesterday",
       not_a("yesterday", "a timestamp (2026-10-14 09:59:12+0000, RFC 3339 or milliseconds)")},
      {native(CqlKind::timestamp), "2026-10-14+02",
       not_a("2026-10-14+02", "a timestamp (2026-10-14 09:59:12+0000, RFC 3339 or milliseconds)")},
      {native(CqlKind::duration), "90", not_a("90", "a duration (e.g. 1h30m)")},
      {native(CqlKind::duration), "P1D", not_a("P1D", "a duration (e.g. 1h30m)")},
      {native(CqlKind::duration), "-", not_a("-", "a duration (e.g. 1h30m)")},
      {native(CqlKind::duration), "", not_a("", "a duration (e.g. 1h30m)")},
      {native(CqlKind::duration), "1x", not_a("1x", "a duration (e.g. 1h30m)")},
      {native(CqlKind::duration), "9999999999999999999h", not_a("9999999999999999999h", "a duration (e.g. 1h30m)")},
      {native(CqlKind::duration), "3000000000d", not_a("3000000000d", "a duration (e.g. 1h30m)")},
      {native(CqlKind::inet), "10.0.0.1/8", not_a("10.0.0.1/8", "an IP address")},
      {native(CqlKind::uuid), "550e8400-e29b-41d4-a716-44665544000", not_a("550e8400-e29b-41d4-a716-44665544000", "a UUID")},
      {native(CqlKind::timeuuid), "550e8400-e29b-41d4-a716-446655440000", "a timeuuid must be a version 1 UUID"},
      {of(CqlType::Kind::list, {native(CqlKind::int_)}), "null", "expected a JSON array"},
      {of(CqlType::Kind::list, {native(CqlKind::int_)}), "{}", "expected a JSON array"},
      {of(CqlType::Kind::list, {native(CqlKind::int_)}), "[1, null]", "collections cannot hold null"},
      {of(CqlType::Kind::list, {native(CqlKind::int_)}), "[1, \"x\"]", not_a("x", "an int")},
      {of(CqlType::Kind::set, {native(CqlKind::int_)}), "1,2", "`1,2` is not valid JSON"},
      {of(CqlType::Kind::map, {native(CqlKind::int_), native(CqlKind::text)}), "null", "expected a JSON object"},
      {of(CqlType::Kind::map, {native(CqlKind::int_), native(CqlKind::text)}), "[[1]]", "map entries are [key, value] pairs"},
      {vector3(), "[1, 2]", "expected 3 values"},
      {of(CqlType::Kind::tuple, {native(CqlKind::int_), native(CqlKind::text)}), "[1]", "expected 2 values"},
      {address_type(), "null", "expected a JSON object"},
      {address_type(), R"({"town": "x"})", "address has no field `town`"},
      {address_type(), R"({"Zip": 1})", "address has no field `Zip`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cql_type_name(c.type) + " from " + c.text);
    auto v = text_to_column_value(c.text, c.type);
    // The streamed expression is evaluated only when the assertion fails, which is exactly when
    // `v` holds a value, so dereferencing it there is valid.
    ASSERT_FALSE(v.has_value()) << cql_value_text(*v);
    // The whole sentence is compared, so rewording a conversion error means updating the matching
    // rows here.
    EXPECT_EQ(v.error(), c.message);
  }
}

// The result has two layers: the outer one tells whether the conversion worked, the inner one
// whether the marker is null. An absent text succeeds with an empty inner value even for a map,
// where a typed `null` would fail.
TEST(CqlBinding, MarkersBindNullOrWrapTheirFailure) {
  const CqlType map = of(CqlType::Kind::map, {native(CqlKind::text), native(CqlKind::int_)});
  auto absent = bind_parameter_value(1, std::nullopt, map);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // The typed text is `"a"` with its quotes, which is valid JSON. It therefore gets past the
  // parser and fails on shape, since a map needs an object or an array of pairs.
  auto bad = bind_parameter_value(1, std::string("\"a\""), map);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_input);
  // The message joins the marker number, the type's name with its parameters, and the sentence of
  // the conversion that failed.
  EXPECT_EQ(bad.error().message, "Parameter 1 (map<text, int>): expected a JSON object");

  auto second = bind_parameter_value(2, std::string("abc"), native(CqlKind::int_));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "Parameter 2 (int): `abc` is not an int");

  auto ok = bind_parameter_value(3, std::string("2026-10-14"), native(CqlKind::date));
  // Both layers are checked before the double dereference below.
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  // A CQL date counts days with 1970-01-01 placed at 2^31. From there to 2026-01-01 is 56 × 365 +
  // 14 leap days = 20,454, and 14 October is 286 days later, which gives 20,740.
  EXPECT_EQ((*ok)->day, (1u << 31) + 20'740u);
}

TEST(CqlBinding, DecimalsKeepUnscaledAndScale) {
  struct Case {
    std::string text;
    std::string unscaled;
    std::int32_t scale;
  };
  // The value is the unscaled integer times 10 to the power of minus scale, with the integer
  // stored as the shortest big-endian two's complement. `1.5e3` has digits 15 (0x0f) and scale 1 -
  // 3 = -2. `128` needs a leading zero byte, because 0x80 alone means -128. Strings that contain a
  // zero byte are built with an explicit length, since a plain literal would end at that byte.
  const Case cases[] = {
      {"1.5e3", "\x0f", -2},
      {"-0.010", "\xf6", 3},
      {".5", "\x05", 1},
      {"5.", "\x05", 0},
      {"-.5", "\xfb", 1},
      {"0", std::string(1, '\0'), 0},
      {"128", std::string("\x00\x80", 2), 0},
      {"-128", "\x80", 0},
  };
  for (const auto& c : cases) {
    auto v = text_to_cql_value(c.text, native(CqlKind::decimal));
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->bytes, c.unscaled) << c.text;
    EXPECT_EQ(v->scale, c.scale) << c.text;
  }
}

TEST(CqlBinding, ADecimalShownIsReadBackWithItsUnscaledValueAndScale) {
  // The scales are both negative and positive, and zero appears with scales -3 and 2, because a
  // formatter that shortened such a zero to `0` would lose its scale.
  const std::pair<std::string, std::int32_t> cases[] = {
      {"\x0c", -2}, {"\x01", -10}, {std::string(1, '\0'), -3}, {"\xfb", -1}, {"\xfb", 1},
      {std::string(1, '\0'), 2}, {"\x0c", 0}, {"\x0c", 66}, {"\x0c", -64}, {"\x0c", -65},
      {std::string("\x00\x80", 2), -7}, {"\x80", 5},
  };
  for (const auto& [unscaled, scale] : cases) {
    const std::string shown = format_cql_decimal(unscaled, scale);
    auto v = text_to_cql_value(shown, native(CqlKind::decimal));
    ASSERT_TRUE(v.has_value()) << shown;
    // Bytes and scale are compared instead of the number, since 12 with scale -2 and 1200 with
    // scale 0 are equal in value but are different stored decimals.
    EXPECT_EQ(v->bytes, unscaled) << shown;
    EXPECT_EQ(v->scale, scale) << shown;
  }
}

}  // namespace
}  // namespace cv::cassandra
