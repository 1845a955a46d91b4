/*
 * Checks how command arguments are taken out of their JSON and the exact rejection texts a caller
 * sees. Some tests build a JSON value with args_of and call a reader on it, first the generic
 * read_arg and then the readers with a fixed key. Another feeds raw text to both
 * parse_argument_object and argument_syntax_failure and demands that they agree. The command names
 * matter only as words that must come back in the message.
 */
#include "core/records/arguments.hpp"

#include <gtest/gtest.h>

#include "core/catalogue.hpp"

namespace cv {
namespace {

// A text that does not parse fails the test but does not stop it: ASSERT_TRUE needs a function
// returning void, so EXPECT_TRUE is used and a default value is returned.
json::Value args_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  return v ? *v : json::Value{};
}

TEST(CommandArguments, MissingAndMalformedArgumentsAreRejectedAsText) {
  // The object has a key, only not the one asked for, so the text is that of a missing key.
  auto missing = read_arg<std::string>(args_of(R"({"connectionId":"c1"})"), "run_sql", "sessionId");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `sessionId` for command `run_sql`: command run_sql missing required key "
            "sessionId");
  // A payload that is not an object has no keys.
  auto not_object = read_arg<std::string>(args_of("[1]"), "connect", "connectionId");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(
      not_object.error(),
      "invalid args `connectionId` for command `connect`: command connect missing required key "
      "connectionId");
  // A null counts as present for a required argument, so the reason comes from the string reader
  // and not from the missing key text.
  auto null_value = read_arg<std::string>(args_of(R"({"sessionId":null})"), "run_sql", "sessionId");
  ASSERT_FALSE(null_value);
  EXPECT_EQ(
      null_value.error(),
      "invalid args `sessionId` for command `run_sql`: invalid type: null, expected a string");
  EXPECT_EQ(read_arg<std::uint32_t>(args_of(R"({"limit":50})"), "search_objects", "limit").value(),
            50u);
}

// The argument object is an object or nothing at all; what does not parse
// is named by the same fault whether or not the value is built.
TEST(CommandArguments, TheArgumentObjectIsAnObjectOrAbsent) {
  // `parses` and `fault` are separate because a text can be good JSON and still be refused: `5`
  // parses but is not a map. Rows with `parses` false must be refused by both functions, rows with
  // a null `fault` by neither.
  const struct {
    const char* text;
    bool parses;
    const char* fault;  // null: accepted
  } cases[] = {
      {R"({"connectionId":"c1"})", true, nullptr},
      {"", true, nullptr},
      {" \r\n\t", true, nullptr},
      {R"({"connectionId":"c1")", false, "EOF while parsing an object at line 1 column 21"},
      {R"({"connectionId":"c1"},)", false, "trailing characters at line 1 column 22"},
      {"c1", false, "expected value at line 1 column 1"},
      {R"("c1")", true, "invalid type: string \"c1\", expected a map"},
      {R"(["c1"])", true, "invalid type: sequence, expected a map"},
      {"5", true, "invalid type: integer `5`, expected a map"},
      {"null", true, "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_argument_object(c.text, "clear_history");
    const auto syntax = argument_syntax_failure(c.text, "clear_history");
    // The error may be read only when there is no value, so an accepted text gets an empty
    // refusal.
    const std::string refusal = parsed ? std::string() : parsed.error();
    if (c.fault == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_TRUE(parsed->is_object());
    } else {
      EXPECT_EQ(refusal, std::string("invalid args `args` for command `clear_history`: ") + c.fault);
    }
    // The syntax check reports a failure exactly for the rows that do not parse, so for `["c1"]`
    // it stays silent although the other function refuses.
    EXPECT_EQ(syntax.has_value(), !c.parses);
    // Where both refuse, the texts must be equal, position included, so a caller may use either
    // one.
    if (syntax) {
      EXPECT_EQ(*syntax, refusal);
    }
  }
  // A byte that is no UTF-8 is a fault of the text.
  const std::string_view stray = "{\"connectionId\":\"c\xFF\"}";
  // The byte FF never occurs in UTF-8. The check that only skips over the value must notice it as
  // well, with the same message as the parser that builds the string.
  auto parsed = parse_argument_object(stray, "clear_history");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(argument_syntax_failure(stray, "clear_history"), parsed.error());
}

TEST(CommandArguments, ConfirmationMissingOrNullIsNoAnswer) {
  for (const char* args : {R"({"sql":"x"})", R"({"confirmation":null})"}) {
    SCOPED_TRACE(args);
    auto answer = read_confirmation_arg(args_of(args), "run_sql");
    ASSERT_TRUE(answer) << answer.error();
    // The read succeeds and holds no confirmation, which is not the same as a failed read.
    EXPECT_FALSE(answer->has_value());
  }
  auto given =
      read_confirmation_arg(args_of(R"({"confirmation":{"acknowledged":true}})"), "run_sql");
  // Both levels are checked before the double dereference below.
  ASSERT_TRUE(given && given->has_value());
  EXPECT_EQ(**given, (Confirmation{true, std::nullopt}));
  // A confirmation that is present must be complete: `typed_name` alone does not make up for
  // `acknowledged`.
  auto bad =
      read_confirmation_arg(args_of(R"({"confirmation":{"typed_name":"Shop"}})"), "apply_changes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error(),
      "invalid args `confirmation` for command `apply_changes`: missing field `acknowledged`");
}

TEST(CommandArguments, RecordReadersUseTheirKeys) {
  // A flavor may be a plain string or an object with the name as its key and null as its value;
  // both give the same enumerator.
  auto flavor = read_flavor_arg(args_of(R"({"flavor":"cql"})"), "format_sql");
  auto flavor_object = read_flavor_arg(args_of(R"({"flavor":{"cql":null}})"), "format_sql");
  ASSERT_TRUE(flavor && flavor_object);
  EXPECT_EQ(*flavor, Flavor::cql);
  EXPECT_EQ(*flavor_object, Flavor::cql);
  // Under the name only null is accepted, so the 1 is refused even though `cql` is a known flavor.
  auto flavor_bad = read_flavor_arg(args_of(R"({"flavor":{"cql":1}})"), "analyze_sql");
  ASSERT_FALSE(flavor_bad);
  EXPECT_EQ(
      flavor_bad.error(),
      "invalid args `flavor` for command `analyze_sql`: invalid type: map, expected a string");
  // The message lists the accepted names in order, so adding, renaming or moving a flavor means
  // changing this text too.
  auto flavor_unknown = read_flavor_arg(args_of(R"({"flavor":"sql"})"), "format_sql");
  ASSERT_FALSE(flavor_unknown);
  EXPECT_EQ(
      flavor_unknown.error(),
      "invalid args `flavor` for command `format_sql`: unknown variant `sql`, expected one of "
      "`postgres`, `mysql`, `sqlserver`, `oracle`, `clickhouse`, `duckdb`, `sqlite`, "
      "`snowflake`, `bigquery`, `vertica`, `mongodb`, `partiql`, `redis`, `cql`, "
      "`query_dsl`, `cypher`");

  // The name in the JSON differs from the enumerator: `open_ai_compatible` is read as
  // AiProvider::custom.
  auto provider =
      read_ai_provider_arg(args_of(R"({"provider":"open_ai_compatible"})"), "ai_set_key");
  ASSERT_TRUE(provider);
  EXPECT_EQ(*provider, AiProvider::custom);

  // The object has no `schema` and is still accepted.
  auto object = read_object_ref_arg(
      args_of(R"({"object":{"kind":"table","database":"d","name":"t"}})"), "table_ddl");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->name, "t");
  auto no_object = read_object_ref_arg(args_of("{}"), "table_ddl");
  ASSERT_FALSE(no_object);
  EXPECT_EQ(no_object.error(),
            "invalid args `object` for command `table_ddl`: command table_ddl missing required key "
            "object");

  // The nested object is complete, so the first fault found is the missing `limit` of the request
  // itself.
  auto find = read_find_request_arg(
      args_of(R"({"request":{"object":{"kind":"table","database":"d","name":"c"}}})"),
      "documents_find");
  ASSERT_FALSE(find);
  EXPECT_EQ(find.error(),
            "invalid args `request` for command `documents_find`: missing field `limit`");

  auto draft = read_connection_draft_arg(args_of(R"({"draft":{"name":"n"}})"), "save_connection");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error(),
            "invalid args `draft` for command `save_connection`: missing field `environment`");

  // The `op` is given but its account is not, and the message names the field and not the
  // operation.
  auto change = read_user_change_arg(args_of(R"({"change":{"op":"rename"}})"), "apply_user_change");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(),
            "invalid args `change` for command `apply_user_change`: missing field `account`");
}

}  // namespace
}  // namespace cv
