/*
 * Pins the JSON form of the grid, filter, page and scan records, and the exact messages for input
 * they refuse. Round trips fix the written text, reading tests cover forms the writers do not
 * produce (other key orders, missing keys, arrays), and one large table holds the refusals. Two
 * last groups check that a failed read leaves its target alone and that the filter keys can be
 * read out of an enclosing object. The helpers at the top build the shared table reference and
 * plain column values.
 */
#include "core/records/grid.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// The record that kUsersJson reads to. The JSON leaves out "schema", which stands for nullopt
// here.
const ObjectRef kUsers{ObjectKind::table, "app", std::nullopt, "users", std::nullopt};
// Input only: the writer adds "schema":null to a table reference, as the page round trip below
// shows, so this text is not what comes out.
constexpr const char* kUsersJson = R"({"kind":"table","database":"app","name":"users"})";

// Sets the table reference between two pieces of JSON, so the pieces must supply the braces and
// commas: with_users("{\"object\":", "}") gives an object with that one key.
std::string with_users(const char* before, const char* after = "") {
  return std::string(before) + kUsersJson + after;
}

// A value without kind and without the real mark, as for text the user typed; its JSON has just
// "column" and "value".
ColumnValue cv_of(const char* column, std::optional<std::string> value) {
  return ColumnValue{column, std::move(value)};
}

// Runs over the tables by index, so a name added later is covered without a change here. Both
// directions are checked for each entry.
TEST(GridEnumNames, MapBothWaysInTableOrder) {
  for (std::size_t i = 0; i < kFilterOpNames.size(); ++i) {
    SCOPED_TRACE(kFilterOpNames[i]);
    auto op = static_cast<FilterOp>(i);
    EXPECT_EQ(filter_op_name(op), kFilterOpNames[i]);
    EXPECT_EQ(filter_op_from_name(kFilterOpNames[i]), op);
  }
  for (std::size_t i = 0; i < kKeyTypeNames.size(); ++i) {
    SCOPED_TRACE(kKeyTypeNames[i]);
    auto type = static_cast<KeyType>(i);
    EXPECT_EQ(key_type_name(type), kKeyTypeNames[i]);
    EXPECT_EQ(key_type_from_name(kKeyTypeNames[i]), type);
  }
  // The loops compare the tables with themselves and would still pass if two names changed places.
  // These fixed pairs tie a few enumerators to their literal names.
  EXPECT_EQ(filter_op_name(FilterOp::in), "in");
  EXPECT_EQ(filter_op_name(FilterOp::is_not_null), "is_not_null");
  EXPECT_EQ(key_type_name(KeyType::zset), "zset");
  // Names are matched exactly, case included, and an unknown name gives nullopt instead of some
  // fallback such as KeyType::other.
  EXPECT_EQ(filter_op_from_name("EQ"), std::nullopt);
  EXPECT_EQ(key_type_from_name("json"), std::nullopt);
}

// The expected texts also fix the key order and which absent values are written, so a change to
// either in a writer shows up here.
TEST(GridJson, RoundTripsEveryRecord) {
  expect_round_trip(cv_of("id", "7"), R"({"column":"id","value":"7"})");
  expect_round_trip(cv_of("note", std::nullopt), R"({"column":"note","value":null})");

  // The null value inside the list stays a member of its element; it is not dropped on the way out
  // or back.
  expect_round_trip(RowChange{RowChange::Insert{{cv_of("a", "1"), cv_of("b", std::nullopt)}}},
                    R"({"op":"insert","values":[{"column":"a","value":"1"},)"
                    R"({"column":"b","value":null}]})");
  expect_round_trip(RowChange{RowChange::Update{{cv_of("id", "7")}, {cv_of("name", "x\"y")}}},
                    R"({"op":"update","key":[{"column":"id","value":"7"}],)"
                    R"("values":[{"column":"name","value":"x\"y"}]})");
  expect_round_trip(RowChange{RowChange::Delete{{cv_of("id", "7")}}},
                    R"({"op":"delete","key":[{"column":"id","value":"7"}]})");
  // An update with no key and no values is still a valid record here; refusing it is left to the
  // statement builder.
  expect_round_trip(RowChange{RowChange::Update{}}, R"({"op":"update","key":[],"values":[]})");

  expect_round_trip(FilterCondition{"n", FilterOp::not_contains, "x"},
                    R"({"column":"n","op":"not_contains","value":"x"})");
  expect_round_trip(ColumnSearch{"title", "sql"}, R"({"column":"title","contains":"sql"})");
  expect_round_trip(SortSpec{"created", true}, R"({"column":"created","descending":true})");

  // The empty filter writes its five keys in full: null for the text, [] for the lists and false
  // for match_any.
  expect_round_trip(RowFilter{}, R"({"filter":null,"matches":[],"searches":[],"conditions":[],)"
                                 R"("match_any":false})");
  // Sets each filter field to something other than its default, so that a field lost by the writer
  // or the reader would make the comparison fail. It serves again inside the page below.
  const RowFilter full{"n > 1",
                       {cv_of("a", "1")},
                       {ColumnSearch{"b", "x"}},
                       {FilterCondition{"c", FilterOp::is_null, ""}},
                       true};
  expect_round_trip(full,
                    R"({"filter":"n > 1","matches":[{"column":"a","value":"1"}],)"
                    R"("searches":[{"column":"b","contains":"x"}],)"
                    R"("conditions":[{"column":"c","op":"is_null","value":""}],"match_any":true})");

  // Offset and limit are the largest values their types hold, 2^64-1 and 2^32-1; they must pass
  // through without rounding. One more in either is refused, see kPageWideOffset and
  // kPageWideLimit. The filter keys follow "limit" at the same level.
  expect_round_trip(
      TablePageRequest{kUsers, {SortSpec{"id", false}}, 18446744073709551615ull, 4294967295u, full},
      R"({"object":{"kind":"table","database":"app","schema":null,"name":"users"},)"
      R"("sort":[{"column":"id","descending":false}],"offset":18446744073709551615,)"
      R"("limit":4294967295,"filter":"n > 1","matches":[{"column":"a","value":"1"}],)"
      R"("searches":[{"column":"b","contains":"x"}],)"
      R"("conditions":[{"column":"c","op":"is_null","value":""}],"match_any":true})");

  const ObjectRef orders{ObjectKind::table, "shop", std::nullopt, "orders", std::nullopt};
  // Filter and sort are JSON texts carried as strings, hence the escaped quotes: this record does
  // not parse them.
  expect_round_trip(FindRequest{orders, "{\"a\":1}", "", "{\"_id\":-1}", "c1", 50},
                    R"({"object":{"kind":"table","database":"shop","schema":null,"name":"orders"},)"
                    R"("filter":"{\"a\":1}","projection":"","sort":"{\"_id\":-1}",)"
                    R"("cursor":"c1","limit":50})");
  // Without a cursor the key is written as null, while the three empty texts are written as "".
  expect_round_trip(FindRequest{orders, "", "", "", std::nullopt, 20},
                    R"({"object":{"kind":"table","database":"shop","schema":null,"name":"orders"},)"
                    R"("filter":"","projection":"","sort":"","cursor":null,"limit":20})");

  expect_round_trip(ScanRequest{3, "user:*", KeyType::zset, "42", 500},
                    R"({"database":3,"pattern":"user:*","key_type":"zset","cursor":"42",)"
                    R"("count":500})");
  // The two optional fields, key_type and cursor, are written as null; the empty pattern stays an
  // empty string.
  expect_round_trip(ScanRequest{0, "", std::nullopt, std::nullopt, 500},
                    R"({"database":0,"pattern":"","key_type":null,"cursor":null,"count":500})");
}

TEST(ColumnValueJson, ReadsAnAbsentOrNullValueAsNull) {
  EXPECT_EQ(read_ok<ColumnValue>(R"({"column":"a"})"), cv_of("a", std::nullopt));
  EXPECT_EQ(read_ok<ColumnValue>(R"({"column":"a","value":null})"), cv_of("a", std::nullopt));
  // An empty string is a value of its own and must not turn into null. The keys also stand in
  // reverse order here.
  EXPECT_EQ(read_ok<ColumnValue>(R"({"value":"","column":"a"})"), cv_of("a", ""));
  // The array form may end after the value; kind and real then take their defaults.
  EXPECT_EQ(read_ok<ColumnValue>(R"(["a",null])"), cv_of("a", std::nullopt));
}

// A value read from a cell names the cell's kind; one typed new names none,
// and its form stays the one older peers write.
TEST(ColumnValueJson, CarriesTheKindOfTheCellItWasReadFrom) {
  ColumnValue read_text{"k", "5", CellKind::text};
  expect_round_trip(read_text, R"({"column":"k","value":"5","kind":"text"})");
  expect_round_trip(cv_of("k", "5"), R"({"column":"k","value":"5"})");
  // The raw string holds a JSON escape and the expected value a C++ escape; both stand for the
  // same four characters, a backslash followed by x00. Three elements are enough, real is left
  // out.
  EXPECT_EQ(read_ok<ColumnValue>(R"(["k","\\x00","binary"])"),
            (ColumnValue{"k", "\\x00", CellKind::binary}));
  // "word" is not a cell kind. The check asks for some refusal and leaves the message open, so it
  // does not depend on the list of kind names.
  EXPECT_NE(read_message<ColumnValue>(R"({"column":"k","value":"5","kind":"word"})"), "ok");
}

// A real read from its cell says so, so that whole digits go back a real;
// the mark is written only when set.
TEST(ColumnValueJson, CarriesTheRealMarkOfTheCellItWasReadFrom) {
  // The digits alone look like a whole number, so without the mark nothing in the text would tell
  // that the cell held a real.
  expect_round_trip(ColumnValue{"k", "1000000000000000", CellKind::number, true},
                    R"({"column":"k","value":"1000000000000000","kind":"number","real":true})");
  // With real at its default of false the key is missing from the output, not written as false.
  expect_round_trip(ColumnValue{"k", "5", CellKind::number}, R"({"column":"k","value":"5","kind":"number"})");
  EXPECT_EQ(read_ok<ColumnValue>(R"(["k","1e15","number",true])"),
            (ColumnValue{"k", "1e15", CellKind::number, true}));
}

// The tag decides which keys are read, so it has to be found before the fields wherever it stands
// in the object.
TEST(RowChangeJson, ReadsEveryVariantWhereverTheTagStands) {
  struct Case {
    const char* name;
    const char* input;
    RowChange expected;
  };
  // In the fourth case "key":5 has the wrong type for a key, yet an insert has no such field and
  // skips it unread. The third case leaves out the value of its column, which reads as null.
  const Case cases[] = {
      {"delete with an unknown member",
       R"({"op":"delete","key":[{"column":"id","value":"7"}],"note":"x"})",
       RowChange{RowChange::Delete{{cv_of("id", "7")}}}},
      {"tag among the keys", R"({"key":[],"op":"update","values":[]})",
       RowChange{RowChange::Update{}}},
      {"tag last", R"({"values":[{"column":"a"}],"op":"insert"})",
       RowChange{RowChange::Insert{{cv_of("a", std::nullopt)}}}},
      {"keys of another variant skipped", R"({"op":"insert","values":[],"key":5})",
       RowChange{RowChange::Insert{}}},
      {"array form", R"(["update",[{"column":"id","value":"1"}],[]])",
       RowChange{RowChange::Update{{cv_of("id", "1")}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok<RowChange>(c.input), c.expected);
  }
}

TEST(RowChangeJson, ListReaderReadsElementByElement) {
  // Parses the text first, because read_row_changes takes a parsed value, as a command argument
  // would be.
  auto read = [](const char* text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.has_value());
    return read_row_changes(*doc);
  };
  // An empty list is a success with no edits, not an error.
  auto empty = read("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto two = read(R"([{"op":"delete","key":[]},{"op":"insert","values":[]}])");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<RowChange>{RowChange{RowChange::Delete{}},
                                          RowChange{RowChange::Insert{}}}));

  // A single edit is not taken as a list of one.
  EXPECT_EQ(read(R"({"op":"insert","values":[]})").error(),
            "invalid type: map, expected a sequence");
  // The second element fails for its missing key, and the third, with an unknown op, is not
  // reported: the first failure ends the read.
  EXPECT_EQ(read(R"([{"op":"insert","values":[]},{"op":"delete"},{"op":"Nope"}])").error(),
            "missing field `key`");

  // The reader for one edit takes the bare object that the list reader refused.
  auto doc = json::parse(R"({"op":"delete","key":[]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(read_row_change(*doc).value(), RowChange{RowChange::Delete{}});
}

TEST(RowFilterJson, ReadsDefaultsForMissingFields) {
  // Expected records start from the empty filter and change one field, so the comparison also
  // proves that the other four kept their defaults.
  RowFilter only_any;
  only_any.match_any = true;
  RowFilter only_text;
  only_text.filter = "x = 1";
  struct Case {
    const char* name;
    const char* input;
    RowFilter expected;
  };
  // The array form is positional and may stop at any field, since all five are defaulted: ["x =
  // 1"] sets just the filter text, and [] sets nothing. To reach match_any, the four fields before
  // it must be written out.
  const Case cases[] = {
      {"empty object", "{}", RowFilter{}},
      {"filter null", R"({"filter":null})", RowFilter{}},
      {"one field", R"({"match_any":true,"other":[1]})", only_any},
      {"empty array form", "[]", RowFilter{}},
      {"array form with the first field only", R"(["x = 1"])", only_text},
      {"array form with every field", R"([null,[],[],[],true])", only_any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok<RowFilter>(c.input), c.expected);
  }
}

TEST(TablePageRequestJson, ReadsFilterKeysAtTheTopLevel) {
  // The object comes after offset and limit here, and the filter keys after that; the two passes
  // find their keys by name, so the order does not matter.
  auto request = read_ok<TablePageRequest>(
      with_users(R"({"offset":0,"limit":100,"object":)",
                 R"(,"conditions":[{"column":"n","op":"gt","value":"5"}],"match_any":true})"));
  EXPECT_EQ(request,
            (TablePageRequest{
                kUsers,
                {},
                0,
                100,
                RowFilter{std::nullopt, {}, {}, {FilterCondition{"n", FilterOp::gt, "5"}}, true}}));

  // Without filter keys the page is still complete, and its rows are the empty filter.
  auto sorted = read_ok<TablePageRequest>(with_users(
      R"({"sort":[{"column":"id","descending":true}],"limit":5,"offset":10,"object":)", "}"));
  EXPECT_EQ(sorted.sort, (std::vector<SortSpec>{SortSpec{"id", true}}));
  EXPECT_EQ(sorted.offset, 10u);
  EXPECT_EQ(sorted.rows, RowFilter{});

  // Null is accepted for sort and for filter and means the same as leaving them out. The "unknown"
  // key is skipped by both passes.
  auto unsorted = read_ok<TablePageRequest>(
      with_users(R"({"sort":null,"filter":null,"unknown":{},"offset":1,"limit":2,"object":)", "}"));
  EXPECT_TRUE(unsorted.sort.empty());
  EXPECT_EQ(unsorted.rows, RowFilter{});

  // The command reader gives the same page from a parsed value.
  auto doc = json::parse(with_users(R"({"offset":0,"limit":1,"object":)", "}"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(read_table_page_request(*doc).value().object, kUsers);
}

TEST(FindAndScanRequestJson, ReadDefaultsAndOptionals) {
  // Object and limit are the two keys a find needs; the texts default to "" and the cursor to
  // none.
  auto find = read_ok<FindRequest>(with_users(R"({"limit":20,"object":)", "}"));
  EXPECT_EQ(find, (FindRequest{kUsers, "", "", "", std::nullopt, 20}));
  auto next = read_ok<FindRequest>(
      with_users(R"({"filter":"{}","cursor":null,"limit":100,"sort":"s","object":)", "}"));
  EXPECT_EQ(next, (FindRequest{kUsers, "{}", "", "s", std::nullopt, 100}));
  // The array form in full, in field order: object, filter, projection, sort, cursor, limit.
  auto array = read_ok<FindRequest>(with_users("[", R"(,"f","p","s","c",500])"));
  EXPECT_EQ(array, (FindRequest{kUsers, "f", "p", "s", "c", 500}));

  // Database and count are enough for a scan. Pattern is then empty, not "*", and it stays so in
  // the record.
  EXPECT_EQ(read_ok<ScanRequest>(R"({"database":0,"count":500})"),
            (ScanRequest{0, "", std::nullopt, std::nullopt, 500}));
  EXPECT_EQ(read_ok<ScanRequest>(R"({"count":1,"key_type":"zset","database":15,"cursor":"9"})"),
            (ScanRequest{15, "", KeyType::zset, "9", 1}));
  EXPECT_EQ(read_ok<ScanRequest>(R"({"count":1,"key_type":null,"database":0,"pattern":"a*"})"),
            (ScanRequest{0, "a*", std::nullopt, std::nullopt, 1}));
  // 4294967295 is the largest u32 and is accepted for both numbers; a count of 4294967296 is among
  // the refusals below.
  EXPECT_EQ(read_ok<ScanRequest>(R"({"count":4294967295,"database":4294967295})"),
            (ScanRequest{4294967295u, "", std::nullopt, std::nullopt, 4294967295u}));
  // An enum name may also come as an object with that one key and null as its value, so
  // {"in":null} reads like "in". With another value, as in {"gt":1}, it is refused.
  EXPECT_EQ(read_ok<FilterCondition>(R"({"column":"c","op":{"in":null},"value":"1,2"})"),
            (FilterCondition{"c", FilterOp::in, "1,2"}));

  auto doc = json::parse(R"({"database":1,"count":2})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(read_scan_request(*doc).value().count, 2u);
  doc = json::parse(with_users(R"({"limit":3,"object":)", "}"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(read_find_request(*doc).value().limit, 3u);
}

// The part of the message that lists the accepted names, in the order of kFilterOpNames; a name
// added or moved there has to be added or moved here too.
const std::string kAllOps =
    "one of `eq`, `ne`, `gt`, `gte`, `lt`, `lte`, `contains`, `not_contains`, `starts_with`, "
    "`ends_with`, `in`, `is_null`, `is_not_null`";
const std::string kAllKeyTypes =
    "one of `string`, `hash`, `list`, `set`, `zset`, `stream`, `other`";
// This string and those after it are namespace constants for two reasons: the refusal table keeps
// their c_str() pointers, and within one source file such objects are initialised from top to
// bottom, so kAllOps and kAllKeyTypes must stay above their users.
const std::string kUnknownOp = "unknown variant `GT`, expected " + kAllOps;
const std::string kUnknownKeyType = "unknown variant `json`, expected " + kAllKeyTypes;
const std::string kUnknownZset = "unknown variant `Zset`, expected " + kAllKeyTypes;
const std::string kPageWithoutOffset = with_users(R"({"object":)", R"(,"limit":100})");
// Has two faults, null matches and no offset. The page's own keys are read first, so the expected
// message is the one about the offset.
const std::string kPageBadFilterWithoutOffset =
    with_users(R"({"matches":null,"object":)", R"(,"limit":100})");
const std::string kPageNegativeOffset = with_users(R"({"object":)", R"(,"offset":-1,"limit":1})");
// One past the largest u32. The number is still read as an integer, so the message speaks of an
// invalid value.
const std::string kPageWideLimit =
    with_users(R"({"object":)", R"(,"offset":0,"limit":4294967296})");
const std::string kPageFractionLimit = with_users(R"({"object":)", R"(,"offset":0,"limit":1.5})");
// One past the largest u64. It no longer fits an integer and is read as a floating-point number,
// so the message speaks of an invalid type and shows the rounded 1.8446744073709552e19.
const std::string kPageWideOffset =
    with_users(R"({"object":)", R"(,"offset":18446744073709551616,"limit":1})");
// The page's own keys are in order here, so the read gets to the filter keys and fails inside the
// first element of matches.
const std::string kPageBadMatches =
    with_users(R"({"object":)", R"(,"offset":0,"limit":1,"matches":[{"value":"1"}]})");
const std::string kFindNullFilter = with_users(R"({"object":)", R"(,"filter":null,"limit":1})");
const std::string kFindNegativeLimit = with_users(R"({"object":)", R"(,"limit":-5})");
const std::string kFindWithoutLimit = with_users(R"({"object":)", "}");
// Four elements: the object and three texts. The cursor could be absent in the object form, but
// the array is measured against all six fields.
const std::string kFindShortArray = with_users("[", R"(,"","",""])");
// The fault lies inside the nested object, whose message comes through without a mention of the
// outer record.
constexpr const char* kFindBadObject =
    R"({"object":{"kind":"table","database":null,"name":"u"},"limit":1})";

TEST(GridJson, RefusesWithTheReadingMessages) {
  // One reader per record type, each a pointer to its own instantiation; they have the same
  // signature, so the table can mix them.
  const auto column_value = &read_message<ColumnValue>;
  const auto row_change = &read_message<RowChange>;
  const auto condition = &read_message<FilterCondition>;
  const auto search = &read_message<ColumnSearch>;
  const auto sort = &read_message<SortSpec>;
  const auto filter = &read_message<RowFilter>;
  const auto page = &read_message<TablePageRequest>;
  const auto find = &read_message<FindRequest>;
  const auto scan = &read_message<ScanRequest>;
  // A row gives a title, the reader, the input and the full message. Three rules recur: a missing
  // field is named by its key, the first in field order; a wrong type names what was found and
  // what was expected; the array form reports its length without the tag, so ["update",[]] has
  // length 1. Defaulted fields refuse null even though they may be left out, RowFilter's own
  // `filter` excepted. Whole numbers outside the range are invalid values, fractions such as 1.5
  // are invalid types.
  const ReadErrorCase cases[] = {
      // ColumnValue
      {"column value without column", column_value, R"({"value":"1"})", "missing field `column`"},
      {"column value with a number", column_value, R"({"column":"a","value":1})",
       "invalid type: integer `1`, expected a string"},

      // RowChange: the tag
      {"tag capitalised", row_change, R"({"op":"Insert","values":[]})",
       "unknown variant `Insert`, expected one of `insert`, `update`, `delete`"},
      {"tag missing", row_change, R"({"values":[]})", "missing field `op`"},
      {"tag not a string", row_change, R"({"op":1,"values":[]})",
       "invalid type: integer `1`, expected variant identifier"},
      {"change not an object", row_change, "5",
       "invalid type: integer `5`, expected internally tagged enum RowChange"},
      {"change an empty array", row_change, "[]", "missing field `op`"},
      // RowChange: the variant's fields
      {"update without values", row_change, R"({"op":"update","key":[]})",
       "missing field `values`"},
      {"delete without key", row_change, R"({"op":"delete"})", "missing field `key`"},
      {"insert with values not a list", row_change, R"({"op":"insert","values":{}})",
       "invalid type: map, expected a sequence"},
      {"update with values null", row_change, R"({"op":"update","key":[],"values":null})",
       "invalid type: null, expected a sequence"},
      {"key element without column", row_change,
       R"({"op":"delete","key":[{"column":"a"},{"value":"1"}]})", "missing field `column`"},
      {"array form too short", row_change, R"(["update",[]])",
       "invalid length 1, expected struct variant RowChange::Update with 2 elements"},
      {"array form with the tag only", row_change, R"(["insert"])",
       "invalid length 0, expected struct variant RowChange::Insert with 1 element"},
      {"array form too long", row_change, R"(["delete",[],[]])",
       "invalid length 2, expected fewer elements in array"},

      // FilterCondition, ColumnSearch, SortSpec
      {"op capitalised", condition, R"({"column":"n","op":"GT","value":"5"})", kUnknownOp.c_str()},
      {"op missing", condition, R"({"column":"n","value":"5"})", "missing field `op`"},
      {"condition value null", condition, R"({"column":"n","op":"is_null","value":null})",
       "invalid type: null, expected a string"},
      {"condition value missing", condition, R"({"column":"n","op":"is_null"})",
       "missing field `value`"},
      {"op a one-key object with a value", condition, R"({"column":"n","op":{"gt":1},"value":""})",
       "invalid type: map, expected a string"},
      {"op a one-key object with an unknown name", condition,
       R"({"column":"n","op":{"GT":null},"value":""})", kUnknownOp.c_str()},
      {"search without contains", search, R"({"column":"t"})", "missing field `contains`"},
      {"search array form too short", search, R"(["t"])",
       "invalid length 1, expected struct ColumnSearch with 2 elements"},
      {"sort array form too short", sort, R"(["id"])",
       "invalid length 1, expected struct SortSpec with 2 elements"},
      {"sort array form too long", sort, R"(["id",true,false])",
       "invalid length 3, expected fewer elements in array"},
      {"sort without descending", sort, R"({"column":"id"})", "missing field `descending`"},
      {"sort descending a string", sort, R"({"column":"id","descending":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"sort not a record", sort, "true", "invalid type: boolean `true`, expected struct SortSpec"},

      // RowFilter: defaulted fields refuse null
      {"filter matches null", filter, R"({"matches":null})",
       "invalid type: null, expected a sequence"},
      {"filter match_any null", filter, R"({"match_any":null})",
       "invalid type: null, expected a boolean"},
      {"filter text a number", filter, R"({"filter":1})",
       "invalid type: integer `1`, expected a string"},
      {"filter condition with a bad op", filter,
       R"({"conditions":[{"column":"n","op":"GT","value":"5"}]})", kUnknownOp.c_str()},
      {"filter array form too long", filter, R"([null,[],[],[],false,1])",
       "invalid length 6, expected fewer elements in array"},
      {"filter not a record", filter, R"("a = 1")",
       "invalid type: string \"a = 1\", expected struct RowFilter"},

      // TablePageRequest
      {"page without offset", page, kPageWithoutOffset.c_str(), "missing field `offset`"},
      {"page's own keys before its filter keys", page, kPageBadFilterWithoutOffset.c_str(),
       "missing field `offset`"},
      {"page with a bad filter element", page, kPageBadMatches.c_str(), "missing field `column`"},
      {"page without object", page, R"({"offset":0,"limit":1})", "missing field `object`"},
      {"page offset negative", page, kPageNegativeOffset.c_str(),
       "invalid value: integer `-1`, expected u64"},
      {"page offset past u64", page, kPageWideOffset.c_str(),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"page limit past u32", page, kPageWideLimit.c_str(),
       "invalid value: integer `4294967296`, expected u32"},
      {"page limit fractional", page, kPageFractionLimit.c_str(),
       "invalid type: floating point `1.5`, expected u32"},
      {"page in array form", page, R"([{},null,0,1])",
       "invalid type: sequence, expected struct TablePageRequest"},

      // FindRequest
      {"find filter null", find, kFindNullFilter.c_str(), "invalid type: null, expected a string"},
      {"find without limit", find, kFindWithoutLimit.c_str(), "missing field `limit`"},
      {"find array form without cursor and limit", find, kFindShortArray.c_str(),
       "invalid length 4, expected struct FindRequest with 6 elements"},
      {"find object with database null", find, kFindBadObject,
       "invalid type: null, expected a string"},
      {"find object null", find, R"({"object":null,"limit":5})",
       "invalid type: null, expected struct ObjectRef"},
      {"find limit negative", find, kFindNegativeLimit.c_str(),
       "invalid value: integer `-5`, expected u32"},

      // ScanRequest
      {"scan key type json", scan, R"({"database":0,"count":500,"key_type":"json"})",
       kUnknownKeyType.c_str()},
      {"scan key type capitalised", scan, R"({"database":0,"count":500,"key_type":"Zset"})",
       kUnknownZset.c_str()},
      {"scan without count", scan, R"({"database":0})", "missing field `count`"},
      {"scan without database", scan, R"({"count":1})", "missing field `database`"},
      {"scan database negative", scan, R"({"database":-1,"count":1})",
       "invalid value: integer `-1`, expected u32"},
      {"scan count past u32", scan, R"({"database":0,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"scan pattern null", scan, R"({"database":0,"count":1,"pattern":null})",
       "invalid type: null, expected a string"},
      {"scan cursor a number", scan, R"({"database":0,"count":1,"cursor":0})",
       "invalid type: integer `0`, expected a string"},
      {"scan array form without the optionals", scan, R"([0,"",500])",
       "invalid type: integer `500`, expected a string"},
      {"scan array form too short", scan, R"([0,"",null,null])",
       "invalid length 4, expected struct ScanRequest with 5 elements"},
  };
  grid_testing::expect_read_errors(cases);
}

// The readers fill a local record and move it out at the end; this test fails if one of the two
// writes to its target early.
TEST(GridJson, FailedReadKeepsNothing) {
  RowFilter filter{"keep", {cv_of("a", "1")}, {}, {}, true};
  const RowFilter before = filter;
  // The bad member is the last of the three in field order, so the new filter text and the empty
  // matches have been read by the time match_any fails. None of it may show in `filter`.
  auto doc = json::parse(R"({"filter":"new","matches":[],"match_any":"no"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(read_json(*doc, filter).has_value());
  EXPECT_EQ(filter, before);

  RowChange change{RowChange::Delete{{cv_of("id", "1")}}};
  const RowChange change_before = change;
  // The input is of another variant than the target, so an early assignment would change even the
  // kind of edit, from Delete to Update.
  doc = json::parse(R"({"op":"update","key":[]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(read_json(*doc, change).has_value());
  EXPECT_EQ(change, change_before);
}

TEST(RowFilterJson, FlatReaderTakesTheFilterKeysOfAnEnclosingObject) {
  // "type", "object" and "sort" are no filter keys, so their contents play no part; the two filter
  // keys are picked out from among them and the rest take defaults.
  auto doc = json::parse(
      R"({"type":"table","object":{},"sort":null,"searches":[{"column":"t","contains":"x"}],"filter":"a > 1"})");
  ASSERT_TRUE(doc.has_value());
  RowFilter filter;
  ASSERT_TRUE(read_row_filter_flat(*doc, filter).has_value());
  EXPECT_EQ(filter, (RowFilter{"a > 1", {}, {ColumnSearch{"t", "x"}}, {}, false}));

  // The same array is a valid RowFilter by itself. The flat reader has to refuse it, since an
  // enclosing record's array would have other fields at these positions.
  auto array = json::parse(R"([null,[],[],[],true])");
  ASSERT_TRUE(array.has_value());
  auto st = read_row_filter_flat(*array, filter);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "invalid type: sequence, expected struct RowFilter");
}

TEST(RowFilterJson, DuplicateFilterKeyInTextNamesThePlace) {
  auto read = json::from_text<TablePageRequest>(with_users(
      R"({"object":)", ",\"offset\":0,\"limit\":1,\n\"match_any\":true,\"match_any\":false}"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "duplicate field `match_any` at line 2 column 18");
}

}  // namespace
}  // namespace cv
