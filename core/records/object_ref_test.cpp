/*
 * Fixes how object addresses and their kinds are written, read and refused. Writing is checked by
 * round trips against exact text; reading is checked with tables of accepted and refused inputs,
 * including the array form. Further tests cover which of several errors is reported, that a failed
 * read leaves the target alone, and where line and column are added to a message.
 */
#include "core/records/object_ref.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// The tail of the unknown-variant message, spelled out by hand instead of built from the name
// table, so a renamed or reordered kind fails the tests that use it.
constexpr const char* kAllKinds =
    "one of `database`, `schema`, `table`, `view`, `materialized_view`, `index`, `sequence`, "
    "`trigger`, `function`, `procedure`, `key`, `type`, `group`";

TEST(ObjectKindNames, MapBothWaysInTableOrder) {
  for (std::size_t i = 0; i < kObjectKindNames.size(); ++i) {
    auto kind = static_cast<ObjectKind>(i);
    SCOPED_TRACE(kObjectKindNames[i]);
    EXPECT_EQ(object_kind_name(kind), kObjectKindNames[i]);
    // The name lookup must undo object_kind_name for each entry, and the JSON form must be that
    // same name in quotes.
    EXPECT_EQ(object_kind_from_name(kObjectKindNames[i]), kind);
    EXPECT_EQ(json::to_json(kind), "\"" + std::string(kObjectKindNames[i]) + "\"");
  }
  // Literal checks, since the loop compares the table with itself. The group check also ties the
  // last enumerator to the last name.
  EXPECT_EQ(object_kind_name(ObjectKind::materialized_view), "materialized_view");
  EXPECT_EQ(object_kind_name(ObjectKind::group), "group");
  EXPECT_EQ(object_kind_from_name("Table"), std::nullopt);
}

TEST(ObjectRefJson, RoundTripsWithSchemaNullAndParentLeftOut) {
  expect_round_trip(ObjectRef{ObjectKind::table, "app", std::nullopt, "users", std::nullopt},
                    R"({"kind":"table","database":"app","schema":null,"name":"users"})");
  expect_round_trip(ObjectRef{ObjectKind::index, "app", "public", "users_pkey", "users"},
                    R"({"kind":"index","database":"app","schema":"public","name":"users_pkey",)"
                    R"("parent":"users"})");
  // For a function, parent is free text and not a table name, so its comma and space pass through
  // untouched. An empty database is written as "" and not as null.
  expect_round_trip(ObjectRef{ObjectKind::function, "", std::nullopt, "f", "integer, text"},
                    R"({"kind":"function","database":"","schema":null,"name":"f",)"
                    R"("parent":"integer, text"})");
}

TEST(ObjectRefJson, ReadsAcceptedForms) {
  const ObjectRef users{ObjectKind::table, "app", std::nullopt, "users", std::nullopt};
  struct Case {
    const char* name;
    const char* input;
    ObjectRef expected;
  };
  // The first rows reach the same value by different routes: an optional member may be missing or
  // null, members may come in any order, and unknown ones are skipped even when their values are
  // nested. In the array form position replaces the key, so an absent schema has to be given as
  // null.
  const Case cases[] = {
      {"without schema and parent", R"({"kind":"table","database":"app","name":"users"})", users},
      {"schema and parent null",
       R"({"kind":"table","database":"app","schema":null,"name":"users","parent":null})", users},
      {"any member order", R"({"name":"users","database":"app","kind":"table"})", users},
      {"unknown members skipped whatever their value",
       R"({"kind":"table","extra":{"a":[1,{"b":null}]},"database":"app","more":[[]],)"
       R"("name":"users"})",
       users},
      {"array form", R"(["table","app",null,"users",null])", users},
      {"kind as a one-key object", R"({"kind":{"view":null},"database":"d","name":"v"})",
       ObjectRef{ObjectKind::view, "d", std::nullopt, "v", std::nullopt}},
      {"every field", R"({"kind":"trigger","database":"d","schema":"s","name":"t","parent":"p"})",
       ObjectRef{ObjectKind::trigger, "d", "s", "t", "p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok<ObjectRef>(c.input), c.expected);
  }
}

TEST(ObjectRefJson, RefusesWithTheReadingMessages) {
  const auto read = &read_message<ObjectRef>;
  // Kept in a named string because the case table takes a plain C string; it must outlive the call
  // that runs the cases.
  const std::string unknown_kind = std::string("unknown variant `Table`, expected ") + kAllKinds;
  // A required member that is missing and one that is null fail differently: the first as a
  // missing field, the second as a wrong type. The array form needs all five elements, so four are
  // refused even though the one left out is optional, and six are refused with another message.
  const ReadErrorCase cases[] = {
      {"kind missing", read, R"({"database":"app","name":"users"})", "missing field `kind`"},
      {"database missing", read, R"({"kind":"table","name":"users"})", "missing field `database`"},
      {"name missing", read, R"({"kind":"table","database":"app"})", "missing field `name`"},
      {"database null", read, R"({"kind":"table","database":null,"name":"users"})",
       "invalid type: null, expected a string"},
      {"name null", read, R"({"kind":"table","database":"app","name":null})",
       "invalid type: null, expected a string"},
      {"kind null", read, R"({"kind":null,"database":"app","name":"users"})",
       "invalid type: null, expected a string"},
      {"kind capitalised", read, R"({"kind":"Table","database":"app","name":"users"})",
       unknown_kind.c_str()},
      {"kind a number", read, R"({"kind":3,"database":"app","name":"users"})",
       "invalid type: integer `3`, expected a string"},
      {"kind a one-key object with a value", read,
       R"({"kind":{"view":1},"database":"app","name":"users"})",
       "invalid type: map, expected a string"},
      {"schema a number", read, R"({"kind":"table","database":"app","schema":5,"name":"u"})",
       "invalid type: integer `5`, expected a string"},
      {"not an object", read, R"("users")",
       "invalid type: string \"users\", expected struct ObjectRef"},
      {"array form without the trailing optional", read, R"(["table","app",null,"users"])",
       "invalid length 4, expected struct ObjectRef with 5 elements"},
      {"array form too long", read, R"(["table","app",null,"users",null,1])",
       "invalid length 6, expected fewer elements in array"},
      {"array form with the wrong type", read, R"(["table","app",null,7,null])",
       "invalid type: integer `7`, expected a string"},
  };
  grid_testing::expect_read_errors(cases);
}

TEST(ObjectRefJson, FirstFailureInMemberOrderWins) {
  // A bad value is found while walking the members; missing keys only after.
  EXPECT_EQ(read_message<ObjectRef>(R"({"name":1,"kind":"Table"})"),
            "invalid type: integer `1`, expected a string");
  // The same two bad values as above in swapped order, so now the kind is the one reported.
  EXPECT_EQ(read_message<ObjectRef>(R"({"kind":"Table","name":1})"),
            std::string("unknown variant `Table`, expected ") + kAllKinds);
  // Both members present are valid, so the walk succeeds and the check for missing keys decides.
  EXPECT_EQ(read_message<ObjectRef>(R"({"name":"n","database":"d"})"), "missing field `kind`");
}

TEST(ObjectRefJson, FailedReadKeepsNothing) {
  // Each field differs from the input below, so a single one leaking through would break the
  // comparison.
  ObjectRef ref{ObjectKind::view, "keep", "s", "me", "p"};
  const ObjectRef before = ref;
  // The null name comes last, after kind, database and schema have been read without error. A
  // reader that filled the target directly would leave it half changed.
  auto doc = json::parse(R"({"kind":"table","database":"app","schema":"x","name":null})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(read_json(*doc, ref).has_value());
  EXPECT_EQ(ref, before);
}

TEST(ObjectRefJson, TextReadingAddsThePlace) {
  auto read = json::from_text<ObjectRef>("{\"kind\":\"table\",\n  \"kind\":\"view\"}");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(read.error().message, "duplicate field `kind` at line 2 column 3");

  // Here the position is that of the value: "name": takes seven columns, so false starts in column
  // 8.
  read = json::from_text<ObjectRef>("{\"kind\":\"table\",\"database\":\"app\",\n\"name\":false}");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message,
            "invalid type: boolean `false`, expected a string at line 2 column 8");
}

TEST(ObjectRefJson, ArgumentReaderGivesTheMessage) {
  auto doc = json::parse(R"({"kind":"table","database":"app","name":"users"})");
  ASSERT_TRUE(doc.has_value());
  auto ref = read_object_ref(*doc);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->name, "users");
  // A parsed value no longer has a place in a text, so this message ends without the line and
  // column that from_text adds.
  EXPECT_EQ(read_object_ref(json::Value(nullptr)).error(),
            "invalid type: null, expected struct ObjectRef");
}

}  // namespace
}  // namespace cv
