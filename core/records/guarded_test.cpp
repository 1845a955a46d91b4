/*
 * Pins the exact JSON text of confirmations, guarded replies and the small list replies.
 * Confirmation is checked in both directions, since it has a reader; the other records are only
 * written, so their output is compared with literal strings. Refused inputs run through a table
 * that pairs each text with its full error message. One request and its expected JSON are shared
 * constants, used both alone and nested in the reply envelope.
 */
#include "core/records/guarded.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_read_errors;
using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// Must stay in step with kProductionWriteJson below, which spells out the same six values.
const ConfirmRequest kProductionWrite{"Write to production?",
                                      {"This changes data on the production connection Shop."},
                                      std::nullopt,
                                      false,
                                      "Shop",
                                      Environment::production};

// Adjacent raw strings join into one text without a break, so the space that ends the first piece
// belongs to the reason.
constexpr const char* kProductionWriteJson =
    R"({"title":"Write to production?","reasons":["This changes data on the production )"
    R"(connection Shop."],"require_typed_name":null,"destructive":false,)"
    R"("connection_name":"Shop","environment":"Production"})";

TEST(ConfirmationJson, RoundTripAndForms) {
  expect_round_trip(Confirmation{true, "Shop"}, R"({"acknowledged":true,"typed_name":"Shop"})");
  // An empty typed_name is written as null; the key is not dropped.
  expect_round_trip(Confirmation{false, std::nullopt},
                    R"({"acknowledged":false,"typed_name":null})");
  // The unknown key `note` is ignored, and the absent typed_name reads as none.
  EXPECT_EQ(read_ok<Confirmation>(R"({"acknowledged":true,"note":"x"})"),
            (Confirmation{true, std::nullopt}));
  // The array form goes by position: acknowledged first, then typed_name, where null means none.
  EXPECT_EQ(read_ok<Confirmation>(R"([true,null])"), (Confirmation{true, std::nullopt}));
  // Spaces around the typed name survive reading, so the reader does no trimming.
  EXPECT_EQ(read_ok<Confirmation>(R"([true,"  Shop "])"), (Confirmation{true, "  Shop "}));
}

// Has the signature of ReadErrorCase::read, so each row can name it as its reader.
std::string msg(std::string_view t) { return read_message<Confirmation>(t); }

// Covers a missing field, wrong types, wrong array lengths and a bare value. Too few and too many
// elements give differently worded messages.
TEST(ConfirmationJson, RefusesBrokenInput) {
  const ReadErrorCase cases[] = {
      {"typed name without acknowledged", msg, R"({"typed_name":"Shop"})",
       "missing field `acknowledged`"},
      {"acknowledged a number", msg, R"({"acknowledged":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"typed name a number", msg, R"({"acknowledged":true,"typed_name":5})",
       "invalid type: integer `5`, expected a string"},
      {"array of one", msg, "[true]",
       "invalid length 1, expected struct Confirmation with 2 elements"},
      {"array of none", msg, "[]",
       "invalid length 0, expected struct Confirmation with 2 elements"},
      {"array of three", msg, R"([true,null,1])",
       "invalid length 3, expected fewer elements in array"},
      {"a boolean", msg, "true", "invalid type: boolean `true`, expected struct Confirmation"},
  };
  expect_read_errors(cases);
}

TEST(GuardedReplies, ExactlyStatusAndOneOtherKey) {
  EXPECT_EQ(json::to_json(kProductionWrite), kProductionWriteJson);
  const auto asked = Guarded<ApplyResult>::needs_confirmation(kProductionWrite);
  EXPECT_EQ(
      write_apply_outcome_json(asked),
      std::string(R"({"status":"needs_confirmation","request":)") + kProductionWriteJson + "}");
  // Zero counts are still written, so a result that changed nothing carries all four keys.
  const auto nothing = Guarded<ApplyResult>::done(ApplyResult{});
  EXPECT_EQ(write_apply_outcome_json(nothing),
            R"({"status":"done","value":{"inserted":0,"updated":0,"deleted":0,"duration_ms":0}})");
  // The largest 32-bit and 64-bit unsigned values must keep every digit; a detour through a double
  // would round the second.
  EXPECT_EQ(write_apply_outcome_json(Guarded<ApplyResult>::done(
                ApplyResult{4294967295u, 2, 3, 18446744073709551615ull})),
            R"({"status":"done","value":{"inserted":4294967295,"updated":2,"deleted":3,)"
            R"("duration_ms":18446744073709551615}})");

  // Any result form travels in the same envelope.
  const std::vector<std::string> texts = {"a"};
  EXPECT_EQ(json::to_json(Guarded<std::vector<std::string>>::done(texts)),
            R"({"status":"done","value":["a"]})");

  // The opposite of kProductionWrite: no reasons, which must give `[]`, a name to type, and the
  // destructive flag set.
  const ConfirmRequest destructive{
      "Run a destructive statement?", {}, "Shop", true, "Shop", Environment::local};
  // Parsing the reply back lets the test count its keys and check that status comes first.
  auto parsed = json::parse(json::to_json(Guarded<ApplyResult>::needs_confirmation(destructive)));
  // Stops the test here on failure, because the next lines dereference `parsed` and index two
  // members.
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->as_object().size(), 2u);
  EXPECT_EQ(parsed->as_object()[0].key, "status");
  EXPECT_EQ(json::to_json(parsed->as_object()[1].value),
            R"({"title":"Run a destructive statement?","reasons":[],"require_typed_name":"Shop",)"
            R"("destructive":true,"connection_name":"Shop","environment":"Local"})");
}

TEST(SmallReplies, SessionOptionsAndTextLists) {
  const SessionOption options[] = {
      {"search_path", "Schema search path", "public", {"public", "app"}}};
  EXPECT_EQ(write_session_options_json(options),
            R"([{"name":"search_path","label":"Schema search path","value":"public",)"
            R"("choices":["public","app"]}])");
  EXPECT_EQ(write_session_options_json({}), "[]");
  // The second name contains a double quote, to show that list items are escaped.
  const std::string names[] = {"postgres", "app\"db"};
  EXPECT_EQ(write_string_list_json(names), R"(["postgres","app\"db"])");
  EXPECT_EQ(write_string_list_json({}), "[]");
}

}  // namespace
}  // namespace cv
