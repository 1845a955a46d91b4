// Cells: their JSON form both ways, display texts, binary cells and cells
// as JSON values.
#include "core/cell.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// Pins the exact bytes and messages that cells produce when written, read, displayed or turned
// into JSON values. One shared table of cells and their JSON drives the round trip, writer first
// and reader second, and also proves that no kind was left out of it. Input that the reader takes
// but the writer does not emit, and input it refuses, sit in separate tables with the expected
// cell or the full message. Table rows carry a name for SCOPED_TRACE, so a failure points at its
// row. The tests share no mutable state and can run in any order.
std::string written(const Cell& cell) {
  std::string out;
  // write_cell appends, so starting from a fresh string leaves exactly one cell's bytes to
  // compare.
  write_cell(out, cell);
  return out;
}

// One case per form a writer can produce; each must read back to its cell.
struct FormCase {
  const char* name;
  Cell cell;
  // Compared byte for byte when writing and parsed again when reading, so member order and spacing
  // matter here.
  std::string json;
};

std::vector<FormCase> form_cases() {
  return {
      {"null", Cell::null(), R"({"kind":"null"})"},
      {"text whole", Cell::text("abc"), R"({"kind":"text","value":"abc"})"},
      {"text cut", Cell::text("ab", true), R"({"kind":"text","value":"ab","truncated":true})"},
      {"text flag false", Cell::text("ab", false),
       R"({"kind":"text","value":"ab","truncated":false})"},
      {"text escapes", Cell::text("q\"b\\n\n\t\b\f\r\x01\x1f\x7f é"),
       R"({"kind":"text","value":"q\"b\\n\n\t\b\f\r\u0001\u001f)"
       "\x7f"
       R"( é"})"},
      {"number kept as text", Cell::number("-007.50e+10"),
       R"({"kind":"number","value":"-007.50e+10"})"},
      {"number beyond 64 bits", Cell::number("123456789012345678901234567890"),
       R"({"kind":"number","value":"123456789012345678901234567890"})"},
      {"real of whole digits", Cell::number("1000000000000000", true),
       R"({"kind":"number","value":"1000000000000000","real":true})"},
      {"bool true", Cell::boolean(true), R"({"kind":"bool","value":true})"},
      {"bool false", Cell::boolean(false), R"({"kind":"bool","value":false})"},
      {"temporal zoned", Cell::temporal("2024-03-01 10:00:00+01", true),
       R"({"kind":"temporal","value":"2024-03-01 10:00:00+01","zoned":true})"},
      {"temporal local", Cell::temporal("10:00:00", false),
       R"({"kind":"temporal","value":"10:00:00","zoned":false})"},
      {"json as string", Cell::json(R"({"a":[1,2]})"),
       R"({"kind":"json","value":"{\"a\":[1,2]}"})"},
      {"json cut", Cell::json(R"({"a":)", true),
       R"({"kind":"json","value":"{\"a\":","truncated":true})"},
      {"binary", Cell::Binary{3, "00ff10"}, R"({"kind":"binary","length":3,"head_hex":"00ff10"})"},
      {"binary head only", Cell::Binary{18446744073709551615u, "ab"},
       R"({"kind":"binary","length":18446744073709551615,"head_hex":"ab"})"},
      {"binary empty", Cell::Binary{0, ""}, R"({"kind":"binary","length":0,"head_hex":""})"},
      {"unsupported with value", Cell::unsupported("geometry", "POINT(1 2)"),
       R"x({"kind":"unsupported","type_name":"geometry","value":"POINT(1 2)"})x"},
      {"unsupported without value", Cell::unsupported("geometry"),
       R"({"kind":"unsupported","type_name":"geometry","value":null})"},
  };
}

// A row passes only if both directions agree: the writer must give the listed JSON, and reading
// that same listed JSON, not the writer's output, must give the cell back. A writer fault
// therefore cannot hide a reader fault.
TEST(CellJson, WritesEachFormAndReadsItBack) {
  for (const auto& c : form_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.cell), c.json);
    auto back = read_cell_text(c.json);
    // Fatal on purpose: dereferencing a result that holds an error is undefined, so the test stops
    // at the first row that does not read.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.cell);
    // (Equal numbers may be held differently: the mark is read back too.)
    if (const auto* number = c.cell.get_if<Cell::Number>()) {
      // Number's operator== compares the digits alone, so the check above would pass even if
      // "real" were lost.
      EXPECT_EQ(back->get_if<Cell::Number>()->real, number->real);
    }
  }
}

// Guards the table itself: a kind added to CellKind and kCellKindCount fails here until form_cases
// has a row for it.
TEST(CellJson, EveryKindIsCovered) {
  std::vector<bool> seen(kCellKindCount, false);
  // kind() is the variant index, so it stays below kCellKindCount only while the enum, the count
  // and the variant's alternatives are kept in step.
  for (const auto& c : form_cases()) seen[static_cast<std::size_t>(c.cell.kind())] = true;
  for (int i = 0; i < kCellKindCount; ++i) {
    // Labels a failure with the kind's name, as the index alone would say little.
    SCOPED_TRACE(cell_kind_name(static_cast<CellKind>(i)));
    EXPECT_TRUE(seen[static_cast<std::size_t>(i)]);
  }
}

// Places cells in both positions a value can take, after a key and as an array element, to show
// that the writer still sets its commas correctly around bytes appended straight into its buffer.
TEST(CellJson, WriterValueIsTheSameCompactObject) {
  const Cell cells[] = {Cell::text("a"), Cell::Binary{1, "0a"}};
  std::string out;
  json::Writer w(out);
  w.begin_object().key("first").value(1).key("cell");
  write_json(w, cells[0]);
  w.key("list").begin_array();
  write_json(w, cells[0]);
  write_json(w, cells[1]);
  w.end_array().end_object();
  EXPECT_EQ(out,
            R"({"first":1,"cell":{"kind":"text","value":"a"},"list":[{"kind":"text","value":"a"},)"
            R"({"kind":"binary","length":1,"head_hex":"0a"}]})");
}

// The row is an element of "rows", so it gets its own line at four spaces, but nothing inside it
// is broken up or spaced out.
TEST(CellJson, IndentedWriterKeepsEachCellOnOneLine) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object().key("rows").begin_array();
  write_cell_row(w, std::vector<Cell>{Cell::number("1"), Cell::null()});
  w.end_array().end_object();
  EXPECT_EQ(out,
            "{\n  \"rows\": [\n    [{\"kind\":\"number\",\"value\":\"1\"},{\"kind\":\"null\"}]\n"
            "  ]\n}");
}

TEST(CellJson, RowsAndCellFields) {
  const std::vector<Cell> row = {Cell::boolean(true), Cell::null(), Cell::text("x")};
  std::string out;
  write_cell_row(out, row);
  EXPECT_EQ(out, R"([{"kind":"bool","value":true},{"kind":"null"},{"kind":"text","value":"x"}])");

  // Needed because write_cell_row appends to what the string already holds.
  out.clear();
  write_cell_row(out, std::vector<Cell>{});
  EXPECT_EQ(out, "[]");

  // The field writer adds the comma before every member but the first.
  out.clear();
  json::Writer w(out);
  // write_cells_field writes a member, not a whole document, so an object must be open first. The
  // empty list still yields a member, "key":[], rather than being dropped.
  w.begin_object();
  write_cells_field(w, "key", std::vector<Cell>{});
  write_cells_field(w, "values", row);
  w.end_object();
  EXPECT_EQ(out, R"({"key":[],"values":[{"kind":"bool","value":true},{"kind":"null"},)"
                 R"({"kind":"text","value":"x"}]})");
}

TEST(CellRead, AcceptsWhatTheWriterNeverProduces) {
  struct Case {
    const char* name;
    const char* json;
    Cell cell;
  };
  // The array form is positional: the kind, then the members in their fixed order, with null
  // standing for an absent optional, so ["text","a",null] equals a text cell without the flag.
  // Members that the kind does not use are skipped unchecked: a null cell tolerates a repeated
  // "value" and a length of -1, both of which are errors for kinds that read them.
  const Case cases[] = {
      {"kind last", R"({"value":"2024-01-01","zoned":false,"kind":"temporal"})",
       Cell::temporal("2024-01-01", false)},
      {"truncated null", R"({"kind":"text","value":"a","truncated":null})", Cell::text("a")},
      {"json truncated null", R"({"truncated":null,"kind":"json","value":"[]"})", Cell::json("[]")},
      {"unsupported value missing", R"({"kind":"unsupported","type_name":"x"})",
       Cell::unsupported("x")},
      {"null with members", R"({"kind":"null","value":"a","value":1,"length":-1})", Cell::null()},
      {"unknown members skipped",
       R"({"kind":"bool","extra":{"a":[1,{"b":2}]},"more":[[]],"value":true})",
       Cell::boolean(true)},
      {"other kind's members ignored", R"({"kind":"number","value":"5","zoned":"x","length":-3})",
       Cell::number("5")},
      {"array null", R"(["null"])", Cell::null()},
      {"array text", R"(["text","a",null])", Cell::text("a")},
      {"array text cut", R"(["text","a",true])", Cell::text("a", true)},
      {"array binary", R"(["binary",2,"0102"])", Cell::Binary{2, "0102"}},
      {"array unsupported", R"(["unsupported","xml",null])", Cell::unsupported("xml")},
      {"whitespace", " { \"kind\" : \"bool\" , \"value\" : false } ", Cell::boolean(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = read_cell_text(c.json);
    ASSERT_TRUE(cell.has_value()) << cell.error().message;
    EXPECT_EQ(*cell, c.cell);
  }
}

TEST(CellRead, RefusesWithTheRecordMessages) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  };
  // Columns count from 1 and point at the culprit: a missing field reports the start of the
  // object, a repeated key the second key, a wrong type the value. In the number row, "value":
  // ends at column 25, so the integer 12 is reported at 26. Array lengths leave out the kind, so
  // ["temporal","x"] has length 1 where 2 are expected. A length of 2^64 no longer fits an
  // integer, so it is reported as a floating point value.
  const Case cases[] = {
      {"not an object", "5",
       "invalid type: integer `5`, expected internally tagged enum Cell at line 1 column 1"},
      {"string", R"("text")",
       R"(invalid type: string "text", expected internally tagged enum Cell at line 1 column 1)"},
      {"no kind", R"({"value":"a"})", "missing field `kind` at line 1 column 1"},
      {"second kind", R"({"kind":"text","value":"a","kind":"text"})",
       "duplicate field `kind` at line 1 column 28"},
      {"kind in capitals", R"({"kind":"Text","value":"a"})",
       "unknown variant `Text`, expected one of `null`, `text`, `number`, `bool`, `temporal`, "
       "`json`, `binary`, `unsupported` at line 1 column 9"},
      {"missing value", R"({"kind":"text"})", "missing field `value` at line 1 column 1"},
      {"missing zoned", R"({"kind":"temporal","value":"2024-01-01"})",
       "missing field `zoned` at line 1 column 1"},
      {"missing length", R"({"kind":"binary","head_hex":"00"})",
       "missing field `length` at line 1 column 1"},
      {"missing head_hex", R"({"kind":"binary","length":1})",
       "missing field `head_hex` at line 1 column 1"},
      {"missing type_name", R"({"kind":"unsupported","value":"x"})",
       "missing field `type_name` at line 1 column 1"},
      {"duplicate value", R"({"kind":"text","value":"a","value":"b"})",
       "duplicate field `value` at line 1 column 28"},
      {"number as JSON number", R"({"kind":"number","value":12})",
       "invalid type: integer `12`, expected a string at line 1 column 26"},
      {"value null", R"({"kind":"text","value":null})",
       "invalid type: null, expected a string at line 1 column 24"},
      {"bool as string", R"({"kind":"bool","value":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 24)"},
      {"truncated as number", R"({"kind":"json","value":"{}","truncated":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 41"},
      {"negative length", R"({"kind":"binary","length":-1,"head_hex":""})",
       "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {"fractional length", R"({"kind":"binary","length":1.5,"head_hex":""})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {"length past 64 bits", R"({"kind":"binary","length":18446744073709551616,"head_hex":""})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"empty array", "[]", "missing field `kind` at line 1 column 1"},
      {"array short", R"(["temporal","x"])",
       "invalid length 1, expected struct variant Cell::Temporal with 2 elements at line 1 "
       "column 1"},
      {"array optional left out", R"(["text","a"])",
       "invalid length 1, expected struct variant Cell::Text with 2 elements at line 1 column 1"},
      {"array long", R"(["bool",true,1])",
       "invalid length 2, expected fewer elements in array at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = read_cell_text(c.json);
    // Fatal because error() may only be asked of a result that failed.
    ASSERT_FALSE(cell.has_value());
    EXPECT_EQ(cell.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(cell.error().message, c.message);
  }
}

TEST(CellRead, FailureLeavesTheTargetAlone) {
  auto doc = json::parse(R"({"kind":"temporal","value":"x"})");
  ASSERT_TRUE(doc.has_value());
  // Starts as another kind than the one being read, so even a half-done assignment would show up
  // in the final comparison.
  Cell cell = Cell::text("kept");
  auto st = read_json(*doc, cell);
  ASSERT_FALSE(st.has_value());
  // The message from read_json bears no position; read_cell_text is where "at line ... column ..."
  // becomes part of it.
  EXPECT_EQ(st.error().message, "missing field `zoned`");
  EXPECT_EQ(cell, Cell::text("kept"));
}

// A value built in code has no source position, unlike a parsed one. "value" is added before
// "kind" to show that order does not matter here either.
TEST(CellRead, FromAnArgumentValueWithoutPlace) {
  json::Value v = json::Value::object();
  v.add("value", json::Value("9")).add("kind", json::Value("number"));
  auto cell = read_cell(v);
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(*cell, Cell::number("9"));

  json::Value bad = json::Value::object();
  bad.add("kind", json::Value("bool"));
  auto refused = read_cell(bad);
  ASSERT_FALSE(refused.has_value());
  // With no position to add, with_place returns the bare message.
  EXPECT_EQ(json::with_place(refused.error()), "missing field `value`");
}

TEST(CellDisplayText, PerAlternative) {
  struct Case {
    const char* name;
    Cell cell;
    std::optional<std::string> text;
  };
  // Absent and empty are kept apart: Null gives no text at all while an empty text gives "", and
  // an unsupported cell falls back to its type name only when its value is absent, not when it is
  // "". The binary row has length 4 but two head bytes, and nothing in the text reveals the
  // difference.
  const Case cases[] = {
      {"null", Cell::null(), std::nullopt},
      {"bool true", Cell::boolean(true), "true"},
      {"bool false", Cell::boolean(false), "false"},
      {"binary", Cell::Binary{4, "00ff"}, "\\x00ff"},
      {"binary empty", Cell::Binary{0, ""}, "\\x"},
      {"unsupported with value", Cell::unsupported("xml", "<a/>"), "<a/>"},
      {"unsupported without value", Cell::unsupported("geometry"), "<geometry>"},
      {"unsupported empty value", Cell::unsupported("geometry", ""), ""},
      {"text cut stays unmarked", Cell::text("abc", true), "abc"},
      {"text empty", Cell::text(""), ""},
      {"number", Cell::number("+1.0E3"), "+1.0E3"},
      {"temporal", Cell::temporal("2024-01-01", false), "2024-01-01"},
      {"json", Cell::json("[1]", true), "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_display_text(c.cell), c.text);
  }
}

TEST(BinaryCell, KeepsTheHeadAndTheFullLength) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff, 0x10, 0x7f};
  struct Case {
    const char* name;
    std::size_t max_head;
    std::string head_hex;
  };
  // The head is min(max_head, 5) bytes at two digits each: a maximum of 2 gives "00ab", and 100
  // gives just the ten digits there are.
  const Case cases[] = {
      {"no head", 0, ""},
      {"head", 2, "00ab"},
      {"exactly whole", 5, "00abff107f"},
      {"maximum larger than value", 100, "00abff107f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parentheses of Cell(...) also keep the comma inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(binary_cell(bytes, c.max_head), Cell(Cell::Binary{5, c.head_hex}));
  }
  // Goes through the string_view overload. Where char is signed, 0xfe is negative, and it must
  // still come out as "fe".
  const Cell whole = binary_cell(std::string_view("\x01\xfe", 2), 64);
  EXPECT_EQ(whole, Cell(Cell::Binary{2, "01fe"}));
  EXPECT_EQ(whole.get_if<Cell::Binary>()->head_hex.size(), 2 * 2u);

  const Cell empty = binary_cell(std::vector<std::uint8_t>{}, 16);
  EXPECT_EQ(empty, Cell(Cell::Binary{0, ""}));
  EXPECT_EQ(cell_display_text(empty), "\\x");
}

TEST(CellToJsonValue, PerAlternative) {
  // Straddles the parser's nesting limit: 128 levels still parse into a document, while 129 do not
  // and the text is kept as a string.
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    const char* name;
    Cell cell;
    std::string json;
  };
  // A Json cell is parsed only when its flag is absent: "[1,2]" becomes a string with the flag
  // true and equally with it false. Parsed documents lose their spacing but keep member order, "b"
  // before "a". 9223372036854775807 stays an integer, while 18446744073709551616 turns into the
  // nearest double. Number cells become strings, which preserves digits such as the leading zeros
  // of "0012".
  const Case cases[] = {
      {"null", Cell::null(), "null"},
      {"bool", Cell::boolean(false), "false"},
      {"json array", Cell::json(" [1, {\"b\": null, \"a\": \"x\"}] "), R"([1,{"b":null,"a":"x"}])"},
      {"json big numbers", Cell::json("[9223372036854775807,18446744073709551616,0.5]"),
       "[9223372036854775807,1.8446744073709552e19,0.5]"},
      {"json cut", Cell::json("[1,2]", true), R"("[1,2]")"},
      {"json flag false", Cell::json("[1,2]", false), R"("[1,2]")"},
      {"json not json", Cell::json("{a:1}"), R"("{a:1}")"},
      {"json two documents", Cell::json("[1] [2]"), R"("[1] [2]")"},
      {"json empty", Cell::json(""), R"("")"},
      {"json 128 levels", Cell::json(deep_ok), deep_ok},
      {"json too deep", Cell::json(too_deep), "\"" + too_deep + "\""},
      {"number", Cell::number("0012"), R"("0012")"},
      {"text", Cell::text("a\"b"), R"("a\"b")"},
      {"temporal", Cell::temporal("2024-01-01T00:00:00Z", true), R"("2024-01-01T00:00:00Z")"},
      {"binary", Cell::Binary{9, "00ff"}, R"("\\x00ff")"},
      {"unsupported", Cell::unsupported("geometry"), R"("<geometry>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the serialized form checks member order and number spelling as well as the value's
    // type, since a string shows its quotes.
    EXPECT_EQ(json::to_json(cell_to_json_value(c.cell)), c.json);
  }
}

}  // namespace
}  // namespace cv
