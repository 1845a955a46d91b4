/*
 * Checks how Redis-style keys, values and edits turn into JSON and back, and how raw bytes turn
 * into text that JSON can hold. The BinaryText tests cover the lowest layer: an RString holds
 * either plain UTF-8 or, with its binary flag set, text with escaped bytes. The JSON tests build
 * on it, first writing and reading whole records, then reading shorter or reordered input, then
 * matching the exact message for refused input. The last test covers helpers that write single
 * fields into an object the caller has opened. The expected JSON is compared as text, so key order
 * and nulls are part of what is pinned.
 */
#include "core/records/keys.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_read_errors;
using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// Builds an RString with the binary flag off, so backslashes in s stand for themselves.
RString text(std::string s) { return RString{std::move(s), false}; }

// The JSON of KeyRef{2, text("k")}. The tests pair it with that value, so both have to change
// together.
constexpr const char* kKeyJson = R"({"database":2,"key":{"text":"k","binary":false}})";

// Puts body after the "edit" key and closes the outer object itself. A body may therefore go on
// past the edit: {"op":"delete"},"create":true gives an object with key, edit and create side by
// side.
std::string edit_of(const char* body) {
  return std::string(R"({"key":)") + kKeyJson + R"(,"edit":)" + body + "}";
}

TEST(BinaryText, BytesThatAreNotUtf8BecomeEscapedText) {
  // The length is passed because the bytes are raw data: 0xff, which cannot occur in UTF-8, then
  // "A" and a backslash.
  const std::string bytes("\xff\x41\x5c", 3);
  RString r = rstring_from_bytes(bytes);
  EXPECT_TRUE(r.binary);
  EXPECT_EQ(r.text, "\\xffA\\\\");
  EXPECT_EQ(r.text.size(), 7u);
  auto back = rstring_to_bytes(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, bytes);

  // Control bytes and DEL are escaped too, once the value is binary.
  const std::string mixed("\x80\t\x7f ~", 5);
  // Space and "~" are the two ends of printable ASCII and stay as they are, while tab and 0x7f
  // just outside that range become \x09 and \x7f. The hex digits are written in lower case.
  EXPECT_EQ(rstring_from_bytes(mixed).text, "\\x80\\x09\\x7f ~");
  EXPECT_EQ(rstring_to_bytes(rstring_from_bytes(mixed)).value(), mixed);
}

TEST(BinaryText, Utf8StaysTextWhateverItHolds) {
  // The last value has a zero byte and a backslash followed by x. The length 5 keeps the string
  // from ending at the zero byte. As the value is valid UTF-8 the flag stays off, and the \x in it
  // is not taken for an escape on the way back.
  const std::string cases[] = {"", "plain", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                               std::string("a\0b\\x", 5)};
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    RString r = rstring_from_bytes(value);
    EXPECT_FALSE(r.binary);
    EXPECT_EQ(r.text, value);
    EXPECT_EQ(rstring_to_bytes(r).value(), value);
  }
  // Overlong forms, surrogates and truncated sequences are not UTF-8.
  for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    // In order: "/" spelled in two bytes, the surrogate U+D800, U+110000 just above the last code
    // point U+10FFFF, and the first two bytes of a three-byte sequence.
    EXPECT_TRUE(rstring_from_bytes(bad).binary);
  }
}

TEST(BinaryText, ReadsEscapesAndRefusesBrokenOnes) {
  // A row with bytes must decode to them and its message is not looked at. A row with nullopt must
  // fail with exactly that message.
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> bytes;
    const char* message;
  };
  // There are two messages: one for a backslash followed by neither x nor another backslash, one
  // for an x without two hex digits after it. Hex is read in either case, but the x itself must be
  // lower case.
  const Case cases[] = {
      {"two backslashes", R"(\\)", "\\", ""},
      {"lower-case hex", R"(\x4a)", "\x4a", ""},
      {"upper-case hex", R"(\x4A)", "\x4a", ""},
      {"zero byte", R"(a\x00b)", std::string("a\0b", 3), ""},
      {"capital X", R"(\X4a)", std::nullopt, "A backslash starts \\xNN or \\\\ in binary text."},
      {"backslash last", R"(ab\)", std::nullopt,
       "A backslash starts \\xNN or \\\\ in binary text."},
      {"backslash then n", R"(\n)", std::nullopt,
       "A backslash starts \\xNN or \\\\ in binary text."},
      {"one hex digit", R"(\x4)", std::nullopt, "Escaped bytes are written as \\xNN."},
      {"not hex", R"(\xg0)", std::nullopt, "Escaped bytes are written as \\xNN."},
      {"x at the end", R"(\x)", std::nullopt, "Escaped bytes are written as \\xNN."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is set by hand here, since it is what makes the backslashes count as escapes.
    auto bytes = rstring_to_bytes(RString{c.text, true});
    if (c.bytes) {
      // ASSERT leaves the test at once, which keeps the next line from dereferencing a failed
      // result.
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(*bytes, *c.bytes);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(bytes.error().message, c.message);
    }
  }
  // Text that is not binary is taken as it is.
  EXPECT_EQ(rstring_to_bytes(text(R"(\X)")).value(), R"(\X)");
}

TEST(KeyRecordsJson, RoundTrip) {
  expect_round_trip(RString{"\\xff", true}, R"({"text":"\\xff","binary":true})");
  expect_round_trip(RStringPair{text("f"), text("v")},
                    R"([{"text":"f","binary":false},{"text":"v","binary":false}])");
  // The nested RString is written with its binary key even when that is false. Reading lets the
  // key be absent, writing does not drop it.
  expect_round_trip(KeyRef{2, text("k")}, kKeyJson);
  expect_round_trip(ValueRequest{KeyRef{2, text("k")}, "17", 100},
                    std::string(R"({"key":)") + kKeyJson + R"(,"cursor":"17","count":100})");
  // An absent cursor is written as null, not left out, and 4294967295 is the largest count a u32
  // holds.
  expect_round_trip(ValueRequest{KeyRef{2, text("k")}, std::nullopt, 4294967295u},
                    std::string(R"({"key":)") + kKeyJson + R"(,"cursor":null,"count":4294967295})");
  // The body given to edit_of carries "create" along after the edit's own closing brace.
  expect_round_trip(KeyWrite{KeyRef{2, text("k")}, KeyEdit{KeyEdit::Delete{}}, true},
                    edit_of(R"({"op":"delete"},"create":true)"));
}

TEST(KeyEditJson, RoundTripsEveryOperation) {
  struct Case {
    KeyEdit edit;
    const char* json;
  };
  // Each of the 15 operations has a row, and stream_add and expire have a second one for an empty
  // list and for no time to live. Index -1 and 9223372036854775807, the i64 maximum, must survive
  // unchanged. The score is a string because JSON numbers cannot express -inf.
  const Case cases[] = {
      {{KeyEdit::SetString{text("v")}},
       R"({"op":"set_string","value":{"text":"v","binary":false}})"},
      {{KeyEdit::HashSet{text("f"), text("v")}},
       R"({"op":"hash_set","field":{"text":"f","binary":false},"value":{"text":"v","binary":false}})"},
      {{KeyEdit::HashDelete{text("f")}},
       R"({"op":"hash_delete","field":{"text":"f","binary":false}})"},
      {{KeyEdit::ListSet{-1, text("n"), text("o")}},
       R"({"op":"list_set","index":-1,"value":{"text":"n","binary":false},)"
       R"("expected":{"text":"o","binary":false}})"},
      {{KeyEdit::ListPush{text("v"), true}},
       R"({"op":"list_push","value":{"text":"v","binary":false},"head":true})"},
      {{KeyEdit::ListRemove{9223372036854775807, text("o")}},
       R"({"op":"list_remove","index":9223372036854775807,"expected":{"text":"o","binary":false}})"},
      {{KeyEdit::SetAdd{text("m")}}, R"({"op":"set_add","member":{"text":"m","binary":false}})"},
      {{KeyEdit::SetRemove{text("m")}},
       R"({"op":"set_remove","member":{"text":"m","binary":false}})"},
      {{KeyEdit::ZsetAdd{text("m"), "-inf"}},
       R"({"op":"zset_add","member":{"text":"m","binary":false},"score":"-inf"})"},
      {{KeyEdit::ZsetRemove{text("m")}},
       R"({"op":"zset_remove","member":{"text":"m","binary":false}})"},
      {{KeyEdit::StreamAdd{{RStringPair{text("a"), text("1")}}}},
       R"({"op":"stream_add","fields":[[{"text":"a","binary":false},{"text":"1","binary":false}]]})"},
      {{KeyEdit::StreamAdd{}}, R"({"op":"stream_add","fields":[]})"},
      {{KeyEdit::StreamDelete{"1-0"}}, R"({"op":"stream_delete","id":"1-0"})"},
      {{KeyEdit::Expire{60000}}, R"({"op":"expire","ttl_ms":60000})"},
      {{KeyEdit::Expire{std::nullopt}}, R"({"op":"expire","ttl_ms":null})"},
      {{KeyEdit::Rename{RString{"\\x00", true}}},
       R"({"op":"rename","new_key":{"text":"\\x00","binary":true}})"},
      {{KeyEdit::Delete{}}, R"({"op":"delete"})"},
  };
  for (const auto& c : cases) expect_round_trip(c.edit, c.json);
}

TEST(KeyRecordsJson, ReadsDefaultsAndOtherForms) {
  // A record can also be read from an array that gives its fields by position. In both forms a
  // missing binary flag reads as false.
  EXPECT_EQ(read_ok<RString>(R"({"text":"t"})"), text("t"));
  EXPECT_EQ(read_ok<RString>(R"(["t"])"), text("t"));
  EXPECT_EQ(read_ok<RString>(R"(["t",true])"), (RString{"t", true}));
  // Keys may come in any order, and the array form also works when nested: [0,["k"]] is database 0
  // with key "k". The missing cursor reads as none.
  EXPECT_EQ(read_ok<ValueRequest>(R"({"count":5,"key":[0,["k"]]})"),
            (ValueRequest{KeyRef{0, text("k")}, std::nullopt, 5}));
  EXPECT_EQ(read_ok<KeyWrite>(edit_of(R"({"op":"delete"})")),
            (KeyWrite{KeyRef{2, text("k")}, KeyEdit{KeyEdit::Delete{}}, false}));

  const KeyEdit set{KeyEdit::ZsetAdd{text("m"), "1.5"}};
  // The op comes last here, so the reader cannot count on knowing the operation before it meets
  // the fields.
  EXPECT_EQ(read_ok<KeyEdit>(R"({"score":"1.5","member":{"text":"m"},"op":"zset_add"})"), set);
  // In the array form the op comes first, followed by that operation's fields in their fixed
  // order, here member and then score.
  EXPECT_EQ(read_ok<KeyEdit>(R"(["zset_add",["m"],"1.5"])"), set);
  // Extra keys in an object are passed over. Extra elements in an array are refused, as the
  // "delete array with more" case below shows.
  EXPECT_EQ(read_ok<KeyEdit>(R"({"op":"delete","key":"x","value":1})"), KeyEdit{KeyEdit::Delete{}});
  EXPECT_EQ(read_ok<KeyEdit>(R"(["delete"])"), KeyEdit{KeyEdit::Delete{}});
  // No time to live: the key missing, null, or null in the array form.
  for (const char* input :
       {R"({"op":"expire"})", R"({"op":"expire","ttl_ms":null})", R"(["expire",null])"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(read_ok<KeyEdit>(input), KeyEdit{KeyEdit::Expire{std::nullopt}});
  }
  // The result is the position in the operation list counted from 0: stream_delete is the twelfth
  // name in kOps, hence 11. Moving a name in the list changes the number.
  EXPECT_EQ(read_key_edit_op("stream_delete"), 11u);
  EXPECT_EQ(read_key_edit_op("Delete"), std::nullopt);
}

// These wrappers each fix one record type and share one signature, so a single table of cases can
// mix all five types.
std::string edit_msg(std::string_view t) { return read_message<KeyEdit>(t); }
std::string write_msg(std::string_view t) { return read_message<KeyWrite>(t); }
std::string rstring_msg(std::string_view t) { return read_message<RString>(t); }
std::string ref_msg(std::string_view t) { return read_message<KeyRef>(t); }
std::string value_msg(std::string_view t) { return read_message<ValueRequest>(t); }

// Must list the operations in the order the reader names them, as the message is compared word for
// word.
constexpr const char* kOps =
    "one of `set_string`, `hash_set`, `hash_delete`, `list_set`, `list_push`, `list_remove`, "
    "`set_add`, `set_remove`, `zset_add`, `zset_remove`, `stream_add`, `stream_delete`, "
    "`expire`, `rename`, `delete`";

TEST(KeyRecordsJson, RefusesBrokenInput) {
  // These strings are named variables because the table keeps only their c_str() pointers, which
  // must stay valid until expect_read_errors has run.
  const std::string unknown_op = std::string("unknown variant `Delete`, expected ") + kOps;
  const std::string create_null = edit_of(R"({"op":"delete"},"create":null)");
  const std::string bad_edit = edit_of(R"({"op":"Delete"})");
  // Several rows pin less obvious rules. When more than one field is missing the first in field
  // order is named, so {"cursor":"1"} reports key and not count. Lengths in the array form leave
  // out the op: ["expire"] has length 0 and ["delete",1] length 1. The wide integers are one past
  // their limits, 2^32 for u32 and 2^63 for i64. A null is no substitute for a missing boolean:
  // create may be absent, but null is refused. An error inside an edit comes out of KeyWrite with
  // its text unchanged.
  const ReadErrorCase cases[] = {
      {"rstring without text", rstring_msg, R"({"binary":true})", "missing field `text`"},
      {"rstring binary null", rstring_msg, R"({"text":"t","binary":null})",
       "invalid type: null, expected a boolean"},
      {"rstring as a string", rstring_msg, R"("t")",
       "invalid type: string \"t\", expected struct RString"},
      {"database negative", ref_msg, R"({"database":-1,"key":{"text":"k"}})",
       "invalid value: integer `-1`, expected u32"},
      {"database too wide", ref_msg, R"({"database":4294967296,"key":{"text":"k"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"key as a string", ref_msg, R"({"database":0,"key":"k"})",
       "invalid type: string \"k\", expected struct RString"},
      {"key ref array of one", ref_msg, R"([0])",
       "invalid length 1, expected struct KeyRef with 2 elements"},
      {"value request without count", value_msg, R"({"key":{"database":0,"key":{"text":"k"}}})",
       "missing field `count`"},
      {"value request key before count", value_msg, R"({"cursor":"1"})", "missing field `key`"},
      {"op in capitals", edit_msg, R"({"op":"Delete"})", unknown_op.c_str()},
      {"op missing", edit_msg, R"({"value":{"text":"v"}})", "missing field `op`"},
      {"op twice", edit_msg, R"({"op":"delete","op":"delete"})", "duplicate field `op`"},
      {"op a number", edit_msg, R"({"op":3})",
       "invalid type: integer `3`, expected variant identifier"},
      {"edit a string", edit_msg, R"("delete")",
       "invalid type: string \"delete\", expected internally tagged enum KeyEdit"},
      {"empty array", edit_msg, R"([])", "missing field `op`"},
      {"field missing", edit_msg, R"({"op":"hash_set","field":{"text":"f"}})",
       "missing field `value`"},
      {"field twice", edit_msg, R"({"op":"set_add","member":{"text":"a"},"member":{"text":"b"}})",
       "duplicate field `member`"},
      {"index a fraction", edit_msg, R"({"op":"list_remove","index":1.5,"expected":{"text":"o"}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"index too large", edit_msg,
       R"({"op":"list_remove","index":9223372036854775808,"expected":{"text":"o"}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"head not a boolean", edit_msg, R"({"op":"list_push","value":{"text":"v"},"head":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"score a number", edit_msg, R"({"op":"zset_add","member":{"text":"m"},"score":1})",
       "invalid type: integer `1`, expected a string"},
      {"pair of three", edit_msg,
       R"({"op":"stream_add","fields":[[{"text":"a"},{"text":"b"},{"text":"c"}]]})",
       "invalid length 3, expected a tuple of size 2"},
      {"pair as an object", edit_msg, R"({"op":"stream_add","fields":[{"field":{"text":"a"}}]})",
       "invalid type: map, expected a tuple of size 2"},
      {"expire array without ttl", edit_msg, R"(["expire"])",
       "invalid length 0, expected struct variant KeyEdit::Expire with 1 element"},
      {"ttl a string", edit_msg, R"({"op":"expire","ttl_ms":"5"})",
       "invalid type: string \"5\", expected i64"},
      {"delete array with more", edit_msg, R"(["delete",1])",
       "invalid length 1, expected fewer elements in array"},
      {"array short", edit_msg, R"(["hash_set",{"text":"f"}])",
       "invalid length 1, expected struct variant KeyEdit::HashSet with 2 elements"},
      {"write without edit", write_msg, R"({"key":{"database":0,"key":{"text":"k"}}})",
       "missing field `edit`"},
      {"write without key or edit", write_msg, R"({"create":true})", "missing field `key`"},
      {"write create null", write_msg, create_null.c_str(),
       "invalid type: null, expected a boolean"},
      {"write bad edit", write_msg, bad_edit.c_str(), unknown_op.c_str()},
  };
  expect_read_errors(cases);
}

TEST(KeyReplyFields, WriteTheirKeys) {
  std::string out;
  json::Writer w(out);
  // The field helpers write a key with its value, so they need an open object around them.
  w.begin_object();
  write_key_type_field(w, KeyType::zset);
  const RStringPair entries[] = {{text("f"), RString{"\\xff", true}}};
  // Hash entries become objects with "field" and "value", unlike a lone RStringPair, which is
  // written as an array of two. The key name is the caller's choice, and an empty list still
  // writes its key with [].
  write_hash_entries_field(w, "entries", entries);
  write_hash_entries_field(w, "fields", {});
  write_key_browser_field(w, KeyBrowserProfile{16, true});
  w.end_object();
  EXPECT_EQ(out, R"({"key_type":"zset","entries":[{"field":{"text":"f","binary":false},)"
                 R"("value":{"text":"\\xff","binary":true}}],"fields":[],)"
                 R"("keys":{"databases":16,"memory_usage":true}})");

  std::string none;
  json::Writer n(none);
  n.begin_object();
  // Without a profile the "keys" key is still there, holding null.
  write_key_browser_field(n, std::nullopt);
  n.end_object();
  EXPECT_EQ(none, R"({"keys":null})");
}

}  // namespace
}  // namespace cv
