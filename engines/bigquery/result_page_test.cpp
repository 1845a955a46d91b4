// Reading the REST service's result pages and job references.
#include "engines/bigquery/result_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "core/text.hpp"
#include "engines/bigquery/values.hpp"

namespace cv::bigquery {
namespace {

// An empty object is a valid page. The fuller reply adds an unknown member, which is ignored, and
// a null description, which reads as absent.
TEST(BigQueryPages, MissingKeysReadAsTheirDefaults) {
  auto page = read_query_page_text("{}");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->job_complete);
  EXPECT_FALSE(page->schema);
  EXPECT_TRUE(page->rows.empty());
  EXPECT_FALSE(page->page_token);

  auto full = read_query_page_text(R"({"jobComplete":true,"pageToken":"t2","numDmlAffectedRows":"3",
    "schema":{"fields":[{"name":"a","type":"STRING","maxLength":"10","mode":"NULLABLE"},
      {"name":"r","type":"RANGE","rangeElementType":{"type":"DATE"}},
      {"name":"s","type":"RECORD","fields":[{"name":"m","type":"INTEGER","description":null}]}]},
    "rows":[{"f":[{"v":"x"}]}],"extra":[1,2]})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->job_complete);
  EXPECT_EQ(full->page_token, "t2");
  EXPECT_EQ(full->num_dml_affected_rows, "3");
  ASSERT_TRUE(full->schema);
  ASSERT_EQ(full->schema->size(), 3u);
  EXPECT_EQ((*full->schema)[0].max_length, "10");
  EXPECT_EQ((*full->schema)[1].range_element_type, "DATE");
  ASSERT_EQ((*full->schema)[2].fields.size(), 1u);
  EXPECT_EQ((*full->schema)[2].fields[0].name, "m");
  EXPECT_FALSE((*full->schema)[2].fields[0].description);
  EXPECT_EQ(full->rows.size(), 1u);
}

// Each body breaks one rule and all must end in the same error. Text that does not parse is
// included, since read_query_page_text folds a parse failure into the unreadable result. The last
// bodies put the fault deeper in the schema, down to a field of a nested record, to show that the
// flag reaches the top.
TEST(BigQueryPages, WrongShapesAreUnreadable) {
  const char* bodies[] = {
      "not json",
      R"({"rows":[)",
      "[]",
      R"({"jobComplete":"true"})",
      R"({"jobComplete":null})",
      R"({"rows":null})",
      R"({"rows":{}})",
      R"({"pageToken":5})",
      R"({"schema":[]})",
      R"({"schema":{"fields":null}})",
      R"({"schema":{"fields":[{"type":"STRING"}]}})",
      R"({"schema":{"fields":[{"name":"a","maxLength":10}]}})",
      R"({"schema":{"fields":[{"name":"a","rangeElementType":{}}]}})",
      R"({"schema":{"fields":[{"name":"s","fields":[{"name":"m","mode":1}]}]}})",
  };
  for (const char* body : bodies) {
    auto page = read_query_page_text(body);
    ASSERT_FALSE(page) << body;
    EXPECT_EQ(page.error().kind, ErrorKind::server);
    EXPECT_EQ(page.error().message, "BigQuery sent an unreadable result.");
    // The message stands alone: no part of the reply is passed on with the error.
    EXPECT_FALSE(page.error().action || page.error().detail || page.error().code);
  }
}

TEST(BigQueryPages, JobReferences) {
  auto ref = read_job_ref(json::parse(R"({"projectId":"p","jobId":"j","location":"EU"})").value());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->project_id, "p");
  EXPECT_EQ(ref->job_id, "j");
  EXPECT_EQ(ref->location, "EU");
  // A missing job id, a numeric one and a null reference each give none; there is no partly filled
  // JobRef.
  EXPECT_FALSE(read_job_ref(json::parse(R"({"projectId":"p"})").value()));
  EXPECT_FALSE(read_job_ref(json::parse(R"({"projectId":"p","jobId":1})").value()));
  EXPECT_FALSE(read_job_ref(json::parse("null").value()));
}

// The columns of the page cases: every kind of cell, REPEATED STRUCT included.
const char kSchema[] =
    R"({"fields":[{"name":"i","type":"INTEGER"},{"name":"n","type":"NUMERIC"},)"
    R"({"name":"s","type":"STRING"},{"name":"t","type":"TIMESTAMP"},{"name":"b","type":"BYTES"},)"
    R"({"name":"r","type":"RECORD","mode":"REPEATED","fields":[{"name":"a","type":"STRING"},)"
    R"({"name":"q","type":"INTEGER","mode":"REPEATED"},{"name":"f","type":"FLOAT"}]},)"
    R"({"name":"ok","type":"BOOLEAN"},{"name":"dt","type":"DATETIME"},{"name":"j","type":"JSON"}]})";

// A 2xx body as the client read it before: parsed whole, then its rows made
// cells from the tree.
Result<QueryPage> tree_reader(std::string_view body, const std::vector<Field>* fields,
                              std::size_t text_limit) {
  // Blank text is handed on as a null value, so it ends in the unreadable result and not in the
  // unreadable answer of a failed parse.
  if (sql_text::trim_spaces(body).empty()) return read_query_page(json::Value());
  auto parsed = json::parse(body);
  // Here the parse error is the unreadable answer, as in read_page_cells, so this helper cannot
  // simply call read_query_page_text.
  if (!parsed) return std::unexpected(unreadable_answer());
  auto page = read_query_page(std::move(*parsed));
  if (!page) return page;
  const std::vector<Field> none;
  const std::vector<Field>& with = fields ? *fields : page->schema ? *page->schema : none;
  // The 4 is the binary head and must equal the one the tests pass to read_page_cells, or BYTES
  // cells would be cut differently on the two sides.
  page->cells = page_rows_to_cells(with, page->rows, text_limit, 4);
  // read_page_cells leaves `rows` empty, so the expected page does too.
  page->rows.clear();
  return page;
}

// Compares the outcome first, then either the errors or the pages. Schemas are compared only by
// presence; a difference in their fields would show through the cells made with them. It returns
// void because ASSERT needs that.
void expect_same_pages(const Result<QueryPage>& tree, const Result<QueryPage>& read,
                       const std::string& label) {
  ASSERT_EQ(tree.has_value(), read.has_value()) << label;
  if (!tree) {
    EXPECT_EQ(tree.error().message, read.error().message) << label;
    EXPECT_EQ(tree.error().kind, read.error().kind) << label;
    return;
  }
  EXPECT_EQ(tree->job_complete, read->job_complete) << label;
  EXPECT_EQ(tree->page_token, read->page_token) << label;
  EXPECT_EQ(tree->num_dml_affected_rows, read->num_dml_affected_rows) << label;
  EXPECT_EQ(tree->schema.has_value(), read->schema.has_value()) << label;
  // Also checks the rows that waited for a late schema: their tree must be gone once the cells
  // exist.
  EXPECT_TRUE(read->rows.empty()) << label;
  ASSERT_TRUE(read->cells) << label;
  EXPECT_EQ(*tree->cells, *read->cells) << label;
}

// Treats the tree route as the reference and requires the one-pass reader to match it on every
// body, in cells as well as in errors. Adding a body to the list is enough to cover a new case,
// since no expected values are written down.
TEST(BigQueryPages, ReadingAsParsedGivesTheTreesCellsAndErrors) {
  const std::vector<Field> fields = read_schema(json::parse(kSchema).value()).value();
  // Member lists of a reply, each tried with the columns given, with the
  // reply's schema before them and with it after them.
  const char* bodies[] = {
      // nulls and cells that are no cell objects
      R"("rows":[{"f":[{"v":null},{"v":null},{"v":null},{"v":null},{"v":null},{"v":null},{"v":null},{"v":null},{"v":null}]}])",
      R"("rows":[{"f":[5,"x",[],{},{"w":"1"},{"v":"1","v":"2"},null,true,{"v":{}}]}])",
      R"("rows":[7,null,"r",[],{"g":[]},{"f":null},{"f":{}},{"f":[{"v":"1"}],"f":[{"v":"2"}]},{"f":5,"f":[{"v":"3"}]}])",
      // nested REPEATED STRUCT, REPEATED inside STRUCT, odd shapes of both
      R"("rows":[{"f":[{"v":"1"},{"v":"2"},{"v":"s"},{"v":"0"},{"v":""},{"v":[{"v":{"f":[{"v":"x\"y"},{"v":[{"v":"1"},{"v":"+2"},{"v":null}]},{"v":"1.5"}]}},{"v":null},{"v":{"f":[{"v":"z"}]}},{"v":{}},{"v":{"f":null}},7]}]}])",
      R"("rows":[{"f":[{"v":"1"},{"v":"2"},{"v":"s"},{"v":"0"},{"v":""},{"v":{"f":[]}}]},{"f":[{"v":"1"},{"v":"2"},{"v":"s"},{"v":"0"},{"v":""},{"v":"text"}]},{"f":[{"v":"1"},{"v":"2"},{"v":"s"},{"v":"0"},{"v":""},{"v":[{"v":{"f":[{"v":null},{"v":5},{"v":"NaN"}]}}]}]}])",
      // big NUMERIC and numbers sent as JSON numbers
      R"("rows":[{"f":[{"v":"-9223372036854775809"},{"v":"99999999999999999999999999999.999999999"},{"v":12345678901234567890},{"v":1.5e300},{"v":-0.0}]}])",
      R"("rows":[{"f":[{"v":9223372036854775807},{"v":-1e-7},{"v":false},{"v":"1700000000123456"},{"v":"AAEC"},{"v":[{"v":{"f":[{"v":1},{"v":[{"v":2}]},{"v":3.25}]}}]}]}])",
      // timestamps: micros, seconds with exponents, the edges of the range, junk
      R"("rows":[{"f":[{"v":"1"},{"v":"1"},{"v":"s"},{"v":"1700000000123456"}]},{"f":[{"v":"1"},{"v":"1"},{"v":"s"},{"v":"1.7E9"}]},{"f":[{"v":"1"},{"v":"1"},{"v":"s"},{"v":"-62135596800000000"}]},{"f":[{"v":"1"},{"v":"1"},{"v":"s"},{"v":"253402300800000000"}]},{"f":[{"v":"1"},{"v":"1"},{"v":"s"},{"v":"soon"}]},{"f":[{"v":"1"},{"v":"1"},{"v":"s"},{"v":"-1"}]}])",
      // escapes, text cut inside a character, bytes good and bad, JSON cells
      R"("rows":[{"f":[{"v":"1"},{"v":"1"},{"v":"a\"b\\c\/d\u00e9\n\t\u0001"},{"v":"0"},{"v":"not base64!"},{"v":[]},{"v":"true"},{"v":"2024-01-02T03:04:05"},{"v":"{\"k\":[1,\"\\u00e9\"]}"}]},{"f":[{"v":"1"},{"v":"1"},{"v":"\ud83d\ude00\ud83d\ude00 and more"},{"v":"0"},{"v":"AAECAwQFBgc="},{"v":[]},{"v":"TRUE"},{"v":"2024-01-02"},{"v":"{bad"}]}])",
      // empty rows, short rows and rows longer than the schema
      R"("rows":[])",
      R"("rows":[{},{"f":[]},{"f":[{"v":"1"}]},{"f":[{"v":"1"},{"v":"2"},{"v":"s"},{"v":"0"},{"v":""},{"v":[]},{"v":"true"},{"v":"2024-01-02"},{"v":"1"},{"v":"extra"},{"v":{"deep":[1,2]}}]}])",
      // no rows at all, other members around them
      R"("jobComplete":true,"pageToken":"t2","numDmlAffectedRows":"3")",
      R"("jobComplete":false,"kind":"x","totalRows":"10","pageToken":null,"errors":[{"a":1}],"rows":[{"f":[{"v":"4"}]}],"rows":{})",
      R"("jobComplete":true,"jobComplete":"no","pageToken":"a","pageToken":5)",
      // wrong shapes, before and after the rows
      R"("rows":{})",
      R"("rows":null)",
      R"("rows":[{"f":[{"v":"1"}]}],"pageToken":5)",
      R"("jobComplete":"true","rows":[{"f":[{"v":"1"}]}])",
      R"("numDmlAffectedRows":3)",
      // cut short or broken: inside the rows, after a wrong shape, at the end
      R"("rows":[{"f":[{"v":"1"})",
      R"("rows":[{"f":[{"v":"1"},{"v":"2"},{"v":"s\q"}]}])",
      R"("rows":[{"f":[{"v":[{"v":{"f":[{"v":"1"}]}}]}]}],)",
      R"("pageToken":5,"rows":[{"f":[{"v":"1"}]},])",
  };
  const std::string schema_member = std::string(R"("schema":)") + kSchema;
  // Each body is a bare list of members, so the schema can be put on either side of it before the
  // braces close the object.
  for (const char* members : bodies) {
    const std::string inner = members;
    const std::string plain = "{" + inner + "}";
    const std::string schema_first = "{" + schema_member + (inner.empty() ? "" : ",") + inner + "}";
    const std::string schema_last = "{" + inner + (inner.empty() ? "" : ",") + schema_member + "}";
    // The small limit makes the cut itself part of the comparison. The two emoji take four bytes
    // each in UTF-8, so a cut at byte 5 would fall inside the second one.
    for (std::size_t limit : {kNoLimit, std::size_t{5}}) {
      // Rows are converted as they are met, since the columns are known from the start.
      expect_same_pages(tree_reader(plain, &fields, limit), read_page_cells(plain, &fields, limit, 4),
                        "given columns: " + plain);
      // With no columns given and no schema in the reply, both sides fall back to an empty column
      // list.
      expect_same_pages(tree_reader(plain, nullptr, limit), read_page_cells(plain, nullptr, limit, 4),
                        "no columns: " + plain);
      // The reply's own schema is known by the time the rows begin, so they are converted
      // directly.
      expect_same_pages(tree_reader(schema_first, nullptr, limit),
                        read_page_cells(schema_first, nullptr, limit, 4), schema_first);
      // The rows come before their schema, which forces the detour of holding them as a tree and
      // converting them at the end.
      expect_same_pages(tree_reader(schema_last, nullptr, limit),
                        read_page_cells(schema_last, nullptr, limit, 4), schema_last);
    }
  }
  // Whole bodies that are no object, blank or followed by more text.
  for (const char* body : {"", "  \n", "not json", "[]", "null", R"("rows")", R"({} x)", R"({"rows":[]}{})",
                           R"([{"rows":[]}])", "{"}) {
    expect_same_pages(tree_reader(body, &fields, kNoLimit), read_page_cells(body, &fields, kNoLimit, 4),
                      std::string("body: ") + body);
  }
}

// Pins the exact JSON, where the comparison above only shows that both routes agree. Numbers in
// string form become JSON numbers if they are written as such, so "1" gives 1 while "+2" and "NaN"
// stay strings. A STRUCT with fewer cells than fields leaves out the remaining keys, surplus cells
// are dropped, and the first of repeated `f` or `v` keys counts. A column value that is no list
// becomes `[]`.
TEST(BigQueryPages, ReadingAsParsedWritesNestedCellsAsTheirJson) {
  // The `v` of the REPEATED STRUCT column and the JSON text its cell holds.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"v":{"f":[{"v":"x\"y"},{"v":[{"v":"1"},{"v":"+2"},{"v":null}]},{"v":"1.5"}]}},{"v":null},{"v":{"f":[{"v":"z"}]}}])",
       R"([{"a":"x\"y","q":[1,"+2",null],"f":1.5},null,{"a":"z"}])"},
      {R"("text")", "[]"},
      {R"({"f":[]})", "[]"},
      {R"([])", "[]"},
      {R"([7,{"w":1},{"v":{}},{"v":{"f":null}},{"v":"str"},{"v":{"f":[7,8]}}])",
       R"([null,null,{},{},{},{"a":null,"q":[]}])"},
      {R"([{"v":{"f":[{"v":null},{"v":5},{"v":"NaN"},{"v":"extra"}]}}])", R"([{"a":null,"q":[],"f":"NaN"}])"},
      {R"([{"v":{"f":[{"v":"a"}],"f":[{"v":"b"}]},"v":{}}])", R"([{"a":"a"}])"},
      {R"([{"v":{"f":[{"v":12},{"v":[{"v":1e2},{"v":true}]},{"v":2}]}}])", R"([{"a":"12","q":["100.0","true"],"f":2.0}])"},
  };
  for (const auto& [v, json] : cases) {
    // Five plain cells come first so that the value under test lands in the sixth column, the
    // REPEATED one.
    const std::string body = std::string(R"({"schema":)") + kSchema +
        R"(,"rows":[{"f":[{"v":"1"},{"v":"2"},{"v":"s"},{"v":"0"},{"v":""},{"v":)" + v + "}]}]}";
    auto page = read_page_cells(body, nullptr, kNoLimit, 4);
    ASSERT_TRUE(page) << v;
    ASSERT_EQ(page->cells->size(), 1u);
    // The row stays at the six cells it was sent with, although the schema has nine columns.
    ASSERT_EQ(page->cells->front().size(), 6u) << v;
    EXPECT_EQ(page->cells->front()[5], Cell::json(json)) << v;
    // A neighbour of the nested cell is checked too: the timestamp "0" must read as the start of
    // 1970.
    EXPECT_EQ(page->cells->front()[3], Cell::temporal("1970-01-01 00:00:00+00:00", true));
  }
}

// The elements follow the rules of their type. For BOOLEAN the string must be exactly "true", so
// "TRUE" gives false. JSON text is embedded as a value, or kept as a string when it does not
// parse. A DATETIME only swaps its T for a space. The timestamp "1.5" is taken as seconds, while
// 253402300800000000 microseconds is the first moment of the year 10000, out of range and so left
// as text.
TEST(BigQueryPages, ReadingAsParsedGivesEachLeafTypeOfAList) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"BOOLEAN", R"([{"v":"true"},{"v":"TRUE"},{"v":null},{"v":true}])", "[true,false,null,true]"},
      {"JSON", R"([{"v":"{\"k\":[1,2.5]}"},{"v":"{bad"},{"v":"null"}])", R"([{"k":[1,2.5]},"{bad",null])"},
      {"DATETIME", R"([{"v":"2024-01-02T03:04:05.5"},{"v":"2024-01-02"}])",
       R"(["2024-01-02 03:04:05.5","2024-01-02"])"},
      {"STRING", R"([{"v":5},{"v":"a\u00e9\"\n"},{"v":[1]}])", "[\"5\",\"a\xC3\xA9\\\"\\n\",\"[1]\"]"},
      {"TIMESTAMP", R"([{"v":"1.5"},{"v":"253402300800000000"}])",
       R"(["1970-01-01 00:00:01.500000+00:00","253402300800000000"])"},
  };
  for (const auto& [type, v, json] : cases) {
    // The schema has a single REPEATED column, so each row holds one cell with the whole list in
    // it.
    const std::string body = std::string(R"({"schema":{"fields":[{"name":"x","mode":"REPEATED","type":")") +
                             type + R"("}]},"rows":[{"f":[{"v":)" + v + "}]}]}";
    auto page = read_page_cells(body, nullptr, kNoLimit, 4);
    ASSERT_TRUE(page) << body;
    ASSERT_EQ(page->cells->size(), 1u);
    ASSERT_EQ(page->cells->front().size(), 1u);
    EXPECT_EQ(page->cells->front()[0], Cell::json(json)) << body;
  }
}

// A schema of many fields says nothing of how many cells a row really
// has: rows of one cell under it reserve room for their cells, not for
// the schema's, whether the schema comes with the reply or from an earlier
// page.
TEST(BigQueryPages, RowsReserveForTheirCellsNotForTheSchema) {
  // Wide enough that reserving by the schema would dwarf the cells really present.
  constexpr std::size_t kFields = 1000;
  std::string schema = R"({"fields":[)";
  // Doubled braces are fmt's escape for single ones, so the first field comes out as
  // `{"name":"c0","type":"STRING"}` and later ones start with a comma.
  for (std::size_t i = 0; i < kFields; ++i) schema += fmt::format(R"({}{{"name":"c{}","type":"STRING"}})", i > 0 ? "," : "", i);
  schema += "]}";
  const std::string one_cell(R"({"f":[{"v":"x"}]})");
  std::string rows = R"("rows":[)" + std::string(R"({"f":[)");
  // The first row is full, with 1000 cells. This also catches a reader that sizes later rows by
  // the widest one so far.
  for (std::size_t i = 0; i < kFields; ++i) rows += i > 0 ? R"(,{"v":"w"})" : R"({"v":"w"})";
  rows += "]}";
  // A thousand rows of one cell follow, which brings the total to 2000 cells. Each takes a leading
  // comma because the full row is already there.
  for (std::size_t i = 0; i < kFields; ++i) rows += "," + one_cell;
  rows += "]";
  const std::vector<Field> fields = read_schema(json::parse(schema).value()).value();
  struct Case {
    const char* name;
    std::string body;
    // Null means that the columns come from the reply's own schema.
    const std::vector<Field>* given;
  };
  const Case cases[] = {
      {"the reply's schema", R"({"jobComplete":true,"schema":)" + schema + "," + rows + "}", nullptr},
      {"an earlier page's fields", R"({"jobComplete":true,)" + rows + "}", &fields},
      {"one-cell rows only", R"({"jobComplete":true,"schema":)" + schema + R"(,"rows":[)" + one_cell + "," + one_cell + "]}",
       nullptr},
  };
  for (const Case& c : cases) {
    // Adds the name of the case to any failure below, since the bodies are too long to print.
    SCOPED_TRACE(c.name);
    auto page = read_page_cells(c.body, c.given, kNoLimit, kNoLimit);
    ASSERT_TRUE(page) << page.error().message;
    std::size_t cells = 0;
    std::size_t room = 0;
    for (const CellRow& row : *page->cells) {
      cells += row.size();
      // Capacity, not size, shows what a row really set aside.
      room += row.capacity();
    }
    // The factor leaves slack for a vector's normal growth. With 2000 cells the bound is 6000,
    // while room for 1000 cells in each of the 1001 rows would come to 1,001,000. The case with
    // two short rows allows 6.
    EXPECT_LE(room, 3 * cells);
  }
}

}  // namespace
}  // namespace cv::bigquery
