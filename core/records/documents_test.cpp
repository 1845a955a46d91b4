/*
 * Checks that document edits keep their JSON form in both directions and that bad input is refused
 * with an exact message. Good input is compared as whole records, bad input as message text,
 * because the message is what read_document_change hands to its caller. The cases cover the object
 * form, the array form and the place that is reported when JSON text repeats a key.
 */
#include "core/records/documents.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_round_trip;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

TEST(DocumentChangeJson, RoundTripsEveryVariant) {
  expect_round_trip(DocumentChange{DocumentChange::Insert{"{}"}}, R"({"op":"insert","text":"{}"})");
  expect_round_trip(DocumentChange{DocumentChange::Replace{"k1", "{\"a\":1}"}},
                    R"({"op":"replace","key":"k1","text":"{\"a\":1}"})");
  expect_round_trip(DocumentChange{DocumentChange::Delete{"k2", "order 7"}},
                    R"({"op":"delete","key":"k2","label":"order 7"})");
  // Empty key and label are still written and read back as empty strings; whether they are
  // acceptable is not decided at this level.
  expect_round_trip(DocumentChange{DocumentChange::Delete{"", ""}},
                    R"({"op":"delete","key":"","label":""})");
}

TEST(DocumentChangeJson, ReadsTagAnywhereSkipsOtherKeysAndTakesTheArrayForm) {
  struct Case {
    const char* name;
    const char* input;
    DocumentChange expected;
  };
  // A key that belongs to another variant counts as unknown: "key" beside "insert" is skipped. In
  // the array form the tag stands first and the fields follow in table order.
  const Case cases[] = {
      {"insert with an extra key",
       R"({"op":"insert","text":"t","key":"k"})",
       {DocumentChange::Insert{"t"}}},
      {"tag after the keys",
       R"({"text":"t","key":"k","op":"replace"})",
       {DocumentChange::Replace{"k", "t"}}},
      {"unknown key holding an object",
       R"({"op":"delete","x":{"y":[1]},"label":"L","key":"k"})",
       {DocumentChange::Delete{"k", "L"}}},
      {"empty text", R"({"op":"insert","text":""})", {DocumentChange::Insert{""}}},
      {"array form", R"(["replace","k","t"])", {DocumentChange::Replace{"k", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok<DocumentChange>(c.input), c.expected);
  }
}

// Fixes the record type, so that the table below can name one plain function as its reader.
std::string read_change(std::string_view text) {
  return grid_testing::read_message<DocumentChange>(text);
}

TEST(DocumentChangeJson, RefusalsNameTheFirstProblem) {
  constexpr const char* kOps = "one of `insert`, `replace`, `delete`";
  // The expected messages are built in named strings that outlive the table, since the table holds
  // just their c_str() pointers.
  const std::string unknown_update = std::string("unknown variant `update`, expected ") + kOps;
  const std::string unknown_insert = std::string("unknown variant `Insert`, expected ") + kOps;
  // A value of the wrong type is reported ahead of a missing key: {"op":"replace","text":5}
  // complains about 5, not about `key`. With two keys missing, the first in table order is named.
  // Array lengths leave out the tag, so ["insert","t","x"] has length 2.
  const ReadErrorCase cases[] = {
      {"insert without text", read_change, R"({"op":"insert"})", "missing field `text`"},
      {"replace without key", read_change, R"({"op":"replace","text":"..."})",
       "missing field `key`"},
      {"replace with neither", read_change, R"({"op":"replace"})", "missing field `key`"},
      {"delete without label", read_change, R"({"op":"delete","key":"k"})",
       "missing field `label`"},
      {"unknown op", read_change, R"({"op":"update","text":"t"})", unknown_update.c_str()},
      {"op in capitals", read_change, R"({"op":"Insert","text":"t"})", unknown_insert.c_str()},
      {"no op", read_change, R"({"text":"t"})", "missing field `op`"},
      {"op not a string", read_change, R"({"op":1,"text":"t"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"text not a string", read_change, R"({"op":"insert","text":{"a":1}})",
       "invalid type: map, expected a string"},
      {"bad value before a missing key", read_change, R"({"op":"replace","text":5})",
       "invalid type: integer `5`, expected a string"},
      {"not an object", read_change, R"("insert")",
       "invalid type: string \"insert\", expected internally tagged enum DocumentChange"},
      {"array form too short", read_change, R"(["delete","k"])",
       "invalid length 1, expected struct variant DocumentChange::Delete with 2 elements"},
      {"array form too long", read_change, R"(["insert","t","x"])",
       "invalid length 2, expected fewer elements in array"},
  };
  grid_testing::expect_read_errors(cases);
}

TEST(DocumentChangeJson, RepeatedKeysInTextFailWithThePlace) {
  auto read = json::from_text<DocumentChange>(R"({"op":"insert","text":"a",
"text":"b"})");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "duplicate field `text` at line 2 column 1");
  // A value built in memory has no text position, so the message comes without a line and column.
  auto command = read_document_change(json::Value::object().add("op", "insert"));
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error(), "missing field `text`");
}

}  // namespace
}  // namespace cv
