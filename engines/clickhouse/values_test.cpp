// Result values, column types, line splitting and request settings.
#include "engines/clickhouse/values.hpp"

#include <gtest/gtest.h>

#include "engines/clickhouse/catalog.hpp"
#include "engines/clickhouse/client.hpp"

namespace cv::clickhouse {
namespace {

// Checks how a server response becomes grid cells: JSON values turn into cells by their column
// type, a line buffer cuts lines out of chunks, and a result stream reads names, types and rows
// from them. Other tests cover the request's query string, the written-row count and the catalog
// helpers. Bodies come from lambdas that hand out chunks, so no server takes part. This helper
// dereferences the parse result unchecked, so it may be given valid JSON only.
json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(ClickHouseValues, CellsFollowTheValueAndTheUnwrappedType) {
  struct Case {
    std::string json;
    std::string type;
    Cell cell;
  };
  // The column type decides what a JSON string becomes: a number under UInt64, a temporal under
  // Date32, a json cell under JSON, plain text under Enum8 or UUID. Arrays and objects become json
  // cells holding their compact text. The bare 1e3 comes out as 1000, while the quoted 12.3400
  // keeps its trailing zeros.
  const Case cases[] = {
      {"null", "Nullable(String)", Cell::null()},
      {"true", "Bool", Cell::boolean(true)},
      {"42", "Int32", Cell::number("42")},
      {"1.5", "Float64", Cell::number("1.5")},
      {"1e3", "Float64", Cell::number("1000")},
      {"\"18446744073709551615\"", "UInt64", Cell::number("18446744073709551615")},
      {"\"12.3400\"", "Decimal(18, 4)", Cell::number("12.3400")},
      {"\"nan\"", "Float64", Cell::number("nan")},
      {"\"2024-01-02 03:04:05\"", "Nullable(DateTime)", Cell::temporal("2024-01-02 03:04:05", false)},
      {"\"2024-01-02\"", "Date32", Cell::temporal("2024-01-02", false)},
      {"\"x\"", "LowCardinality(Nullable(String))", Cell::text("x")},
      {"\"a\"", "Enum8('a' = 1)", Cell::text("a")},
      {"\"6f1e…\"", "UUID", Cell::text("6f1e…")},
      {"\"{\\\"a\\\":1}\"", "JSON", Cell::json("{\"a\":1}")},
      {"[1,[2,\"3\"]]", "Array(Array(String))", Cell::json("[1,[2,\"3\"]]")},
      {"{\"k\":\"v\"}", "Map(String, String)", Cell::json("{\"k\":\"v\"}")},
  };
  for (const Case& c : cases) {
    // The limit is far above the length of these texts, so no case is marked as cut.
    EXPECT_EQ(clickhouse_value_to_cell(parsed(c.json), c.type, 262144), c.cell) << c.json << " " << c.type;
  }
}

TEST(ClickHouseValues, LongTextsAreCutOnACharacterBoundary) {
  // The two bytes of the é land at offsets 262143 and 262144, so a limit of 262144 bytes falls
  // between them. The cut has to drop the whole character, which leaves 262143 bytes.
  std::string text(262143, 'a');
  text += "é";  // two bytes across the limit
  // The text holds 262145 bytes by now, so 37855 more make it exactly 300000, the size expected of
  // the uncut cell.
  text += std::string(300000 - text.size(), 'b');
  json::Value value(text);
  const Cell cut = clickhouse_value_to_cell(value, "String", 262144);
  const auto* t = cut.get_if<Cell::Text>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->value.size(), 262143u);
  EXPECT_EQ(t->truncated, true);
  const Cell whole = clickhouse_value_to_cell(value, "String", UINT64_MAX);
  EXPECT_EQ(whole.get_if<Cell::Text>()->value.size(), 300000u);
  // A text that was not cut carries no mark at all: the flag is absent, not false.
  EXPECT_EQ(whole.get_if<Cell::Text>()->truncated, std::nullopt);
}

TEST(ClickHouseValues, TypeTestsSeeThroughWrappers) {
  EXPECT_EQ(unwrap_type(" LowCardinality(Nullable(String)) "), "String");
  EXPECT_EQ(unwrap_type("Nullable(LowCardinality(String))"), "String");
  EXPECT_EQ(std::string(unwrap_type("Nullable()")), "");
  // Without the closing parenthesis this is no wrapper, and the text comes back unchanged.
  EXPECT_EQ(unwrap_type("Nullable(x"), "Nullable(x");
  EXPECT_TRUE(is_numeric_clickhouse_type("Nullable(UInt64)"));
  EXPECT_TRUE(is_numeric_clickhouse_type("Decimal(9, 2)"));
  EXPECT_TRUE(is_numeric_clickhouse_type("BFloat16"));
  // Near misses: "In" is one letter short of Int, and "IPv4" shares only its first letter with it.
  EXPECT_FALSE(is_numeric_clickhouse_type("In"));
  EXPECT_FALSE(is_numeric_clickhouse_type("String"));
  EXPECT_FALSE(is_numeric_clickhouse_type("IPv4"));
  EXPECT_TRUE(is_aggregate_or_object_type("AggregateFunction(sum, UInt64)"));
  EXPECT_TRUE(is_aggregate_or_object_type("SimpleAggregateFunction(max, Int8)"));
  EXPECT_TRUE(is_aggregate_or_object_type("Object('json')"));
  EXPECT_FALSE(is_aggregate_or_object_type("Array(UInt8)"));
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<std::string> types = {"UInt8", "String"};
  // Three names meet two types here. Pairing stops at the shorter list, so "c" is dropped and no
  // type is read past the end.
  const std::vector<ColumnMeta> metas = column_metas(names, types);
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0], (ColumnMeta{"a", "UInt8", true}));
  EXPECT_EQ(metas[1], (ColumnMeta{"b", "String", false}));
}

TEST(ClickHouseLines, LinesSplitAcrossChunksAndTheLastNeedsNoLineFeed) {
  LineBuffer lines;
  // The chunk ends in the middle of the second line, so only the first can be popped; the rest
  // waits for the next chunk to complete it.
  lines.push_chunk("[\"a\"]\n[\"Str");
  EXPECT_EQ(lines.pop_line(), "[\"a\"]");
  EXPECT_EQ(lines.pop_line(), std::nullopt);
  lines.push_chunk("ing\"]\n\n[1]");
  EXPECT_EQ(lines.pop_line(), "[\"String\"]");
  // An empty line comes back as an empty string, which must stay distinct from nullopt, the answer
  // when no complete line is buffered.
  EXPECT_EQ(lines.pop_line(), "");
  EXPECT_EQ(lines.pop_line(), std::nullopt);
  // This line has no line feed, so pop_line holds it back until finish gives it out as the last
  // one.
  EXPECT_EQ(lines.finish(), "[1]");
  LineBuffer blank;
  // A remainder of white space alone is not a last line.
  blank.push_chunk(" \t\r\f");
  EXPECT_EQ(blank.finish(), std::nullopt);
}

// A body whose line never ends is refused once it passes the most a line
// may hold, and read no further (once it was held until memory ran out).
TEST(ClickHouseLines, ALineWithoutEndStopsTheReadingAtTheCap) {
  constexpr std::size_t kMost = 4u << 20;
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t sent = 0;
  ChunkSource body = [&]() -> std::expected<std::optional<std::string>, http::Failure> {
    // Ends a reader that ignores the cap with a transport error instead of feeding it forever. The
    // bound is 4194304 + 131072 = 4325376 bytes.
    if (sent > kMost + 2 * kChunk) return std::unexpected(http::Failure{http::FailureKind::transport, "read past the cap"});
    const bool first = sent == 0;
    sent += kChunk;
    // The first chunk completes the names and types lines and opens a row with two bytes, yet
    // counts as a full kChunk. After 64 more chunks the row holds 4194306 bytes, just over the
    // cap, with `sent` at 4259840, which is still inside the bound.
    if (first) return std::optional<std::string>("[\"s\"]\n[\"String\"]\n[\"");
    return std::optional<std::string>(std::string(kChunk, 'x'));
  };
  // Opening succeeds because the names and types lines are whole; the endless line is met only
  // when a row is asked for.
  Result<ResultStream> stream = ResultStream::open(body, std::nullopt, std::nullopt, kMost);
  ASSERT_TRUE(stream) << stream.error().message;
  Result<std::optional<json::Value::Array>> row = stream->next_row();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message,
            "A row of the result is larger than 4 MB. Select fewer or shorter columns.");
  EXPECT_LE(sent, kMost + 2 * kChunk);
}

// The cells of the first row of a JSONCompactEachRow body with its names
// and types, as the grid shows them.
std::vector<std::string> first_row_shown(std::string text) {
  bool sent = false;
  ChunkSource body = [&]() -> std::expected<std::optional<std::string>, http::Failure> {
    // An empty optional marks the end of the body, after the whole text went out as one chunk.
    if (sent) return std::optional<std::string>();
    sent = true;
    return std::optional<std::string>(text);
  };
  Result<ResultStream> stream = ResultStream::open(body, std::nullopt, std::nullopt);
  // Failures come back as a single bracketed text, so the caller's comparison fails and prints the
  // reason.
  if (!stream) return {"<open failed: " + stream.error().message + ">"};
  Result<std::optional<json::Value::Array>> row = stream->next_row();
  if (!row || !*row) return {"<no row>"};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < (*row)->size(); ++i) {
    // Value and type are matched by position, as both follow the column order of the result.
    const Cell cell = clickhouse_value_to_cell((**row)[i], stream->types()[i], 1000);
    texts.push_back(cell_display_text(cell).value_or("<null>"));
  }
  return texts;
}

TEST(ClickHouseLines, ANegativeZeroKeepsItsSignInEveryColumnOfTheRow) {
  // The text column holds a comma, an escaped quote and the characters -0, so columns can be told
  // apart only by following the string quoting. The Int8 zero must not pick up a sign.
  EXPECT_EQ(first_row_shown(
                "[\"s\",\"f\",\"g\",\"h\",\"z\"]\n[\"String\",\"Float32\",\"Float64\",\"Float32\",\"Int8\"]\n"
                "[\"a,\\\"-0\", -0 ,-0.5,-0,0]\n"),
            (std::vector<std::string>{"a,\"-0", "-0", "-0.5", "-0", "0"}));
}

TEST(ClickHouseLines, ANegativeZeroInsideANestedValueKeepsItsSign) {
  struct Case {
    std::string type;
    std::string value;  // as the server writes it in the row
    std::string shown;
  };
  // Strings and map keys containing -0 or brackets must pass through untouched, while a number -0
  // keeps its sign at any depth. A plain 0 stays 0, and -0.0 is shown as -0.
  const Case cases[] = {
      {"Array(Float64)", "[-0, 0, -0.5, 1]", "[-0,0,-0.5,1]"},
      {"Array(Float32)", "[ -0 ,-0]", "[-0,-0]"},
      {"Array(Array(Float64))", "[[-0],[],[0,-0]]", "[[-0],[],[0,-0]]"},
      {"Tuple(String, Float64)", "[\"-0, ]\\\"\", -0]", "[\"-0, ]\\\"\",-0]"},
      {"Tuple(a Float64, b Int8)", "{\"a\": -0, \"b\": 0}", "{\"a\":-0,\"b\":0}"},
      {"Map(String, Float64)", "{\"-0\":-0,\"x\":{}}", "{\"-0\":-0,\"x\":{}}"},
      {"Map(String, Array(Float64))", "{\"k\":[ -0 , -0.0 ]}", "{\"k\":[-0,-0]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    EXPECT_EQ(first_row_shown("[\"v\"]\n[\"" + c.type + "\"]\n[" + c.value + "]\n"),
              std::vector<std::string>{c.shown});
  }
}

TEST(ClickHouseRequests, SettingsComeFirstAndParametersLast) {
  RequestOptions options;
  options.params = {{"id", "42"}, {"note", std::nullopt}};
  options.database = "analytics";
  options.session_id = "s-1";
  options.query_id = "q-1";
  options.max_execution_time = 30;
  options.readonly = true;
  // A null parameter goes out as \N, percent-encoded to %5CN. Read-only is sent as 2, since
  // ClickHouse's level 1 forbids changing settings and this string carries several.
  EXPECT_EQ(request_query(options),
            "default_format=JSONCompactEachRowWithNamesAndTypes&output_format_json_quote_64bit_integers=1"
            "&output_format_json_quote_decimals=1&output_format_json_quote_denormals=1"
            "&cancel_http_readonly_queries_on_client_close=1&date_time_output_format=simple"
            "&database=analytics&session_id=s-1&session_timeout=3600&query_id=q-1&readonly=2"
            "&max_execution_time=30&param_id=42&param_note=%5CN");
  RequestOptions bare;
  // An empty database name adds no parameter, and neither does a time limit that was never set.
  bare.database = "";
  EXPECT_EQ(request_query(bare).find("database="), std::string::npos);
  EXPECT_EQ(request_query(bare).find("max_execution_time"), std::string::npos);
}

TEST(ClickHouseRequests, WrittenRowsComeOnlyFromAWholeNonNegativeCount) {
  EXPECT_EQ(summary_written_rows(R"({"read_rows":"0","written_rows":"3"})"), 3u);
  EXPECT_EQ(summary_written_rows(R"({"written_rows":3})"), 3u);
  // The count may be quoted or bare, and a leading plus is accepted in the quoted form.
  EXPECT_EQ(summary_written_rows(R"({"written_rows":"+3"})"), 3u);
  EXPECT_EQ(summary_written_rows(R"({"written_rows":"-3"})"), std::nullopt);
  EXPECT_EQ(summary_written_rows(R"({"written_rows":"3.0"})"), std::nullopt);
  EXPECT_EQ(summary_written_rows(R"({"written_rows":-3})"), std::nullopt);
  // One more than the largest 64-bit unsigned value, so it is refused and not wrapped to 0.
  EXPECT_EQ(summary_written_rows(R"({"written_rows":"18446744073709551616"})"), std::nullopt);
  EXPECT_EQ(summary_written_rows("not json"), std::nullopt);
  // The stray control byte after the object makes the whole text invalid, even though the count
  // before it is readable.
  EXPECT_EQ(summary_written_rows("{\"written_rows\":\"3\"}\x01"), std::nullopt);
}

TEST(ClickHouseCatalogRows, NodesAndNumbersFromCatalogRows) {
  const ObjectNode mv = object_from_catalog_row({"default", "hits_mv", "MaterializedView", std::nullopt, std::nullopt});
  EXPECT_EQ(mv.ref.kind, ObjectKind::materialized_view);
  EXPECT_FALSE(mv.expandable);
  EXPECT_FALSE(mv.row_estimate);
  EXPECT_FALSE(mv.comment);
  // The cells are database, name, engine, row count and comment. An empty comment counts as none,
  // just like an absent one.
  const ObjectNode t = object_from_catalog_row({"default", "t", "MergeTree", "42", ""});
  EXPECT_EQ(t.ref.kind, ObjectKind::table);
  EXPECT_TRUE(t.expandable);
  EXPECT_EQ(t.row_estimate, 42u);
  EXPECT_FALSE(t.comment);
  EXPECT_FALSE(t.ref.schema);
  for (std::string_view engine : {"View", "LiveView", "WindowView"}) {
    EXPECT_EQ(table_engine_kind(engine), ObjectKind::view);
  }
  // Engine names are matched by case, and a name that is not a known view engine counts as a
  // table.
  EXPECT_EQ(table_engine_kind("view"), ObjectKind::table);
  EXPECT_EQ(table_engine_kind(""), ObjectKind::table);
  // Index 5 is one above the largest signed 64-bit value, and index 7, tested below, lies past the
  // end of the seven cells. Both give nullopt, as do the lone minus and the empty text.
  const TextRow row = {"-5", "+7", "x", "", std::nullopt, "9223372036854775808", "-"};
  EXPECT_EQ(catalog_row_int(row, 0), -5);
  EXPECT_EQ(catalog_row_int(row, 1), 7);
  for (std::size_t i : {2u, 3u, 4u, 5u, 6u, 7u}) EXPECT_EQ(catalog_row_int(row, i), std::nullopt) << i;
  // Only names that need it are quoted: `order` is a reserved word and the hyphen cannot stand in
  // a bare name.
  EXPECT_EQ(join_quoted_names({"a", "order", "my-col"}), "a, `order`, `my-col`");
  EXPECT_EQ(join_quoted_names({}), "");
}

TEST(ClickHouseCatalogRows, SelectWordsAreRunsOfLettersDigitsAndUnderscores) {
  // The é stays inside its word while the « and » around x separate words, so non-ASCII characters
  // are judged one by one and not all taken as letters.
  const std::vector<std::string_view> words = select_words("SELECT a_1, b FROM db.t_é2 JOIN «x»");
  const std::vector<std::string_view> expected = {"SELECT", "a_1", "b", "FROM", "db", "t_é2", "JOIN", "x"};
  EXPECT_EQ(words, expected);
}

}  // namespace
}  // namespace cv::clickhouse
