// Values that the grid, the import, the data compare and the export write
// to or read from the test services' PostgreSQL through the commands: a
// value too long for its column is refused by the server, never cut short
// and reported as written, and a real column shows its stored digits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/commands/pg_schema_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

class PgColumnValues : public testing::PgSchemaTest {
 protected:
  PgColumnValues() : PgSchemaTest("cv_bounds") {}

  std::string scalar(const std::string& sql) { return db_.scalar(session_, sql); }
  // A grid edit of one row of `table`, as the window sends it: `key` and
  // `values` are JSON lists of {"column","value"}.
  CommandOutcome update(std::string_view table, const std::string& key, const std::string& values) {
    return db_.commands.call(
        "apply_changes",
        fmt::format(R"({{"sessionId":"{}","object":{},"changes":[{{"op":"update","key":{},"values":{}}}],)"
                    R"("fullRow":false,"confirmation":null}})",
                    session_, object(table), key, values));
  }
  // One column of the row with id 1 of table t.
  CommandOutcome update_t(std::string_view column, std::string_view value) {
    return update("t", R"([{"column":"id","value":"1"}])",
                  fmt::format(R"([{{"column":"{}","value":{}}}])", column, SqliteCommands::quoted(value)));
  }
  std::string object(std::string_view table) const {
    return fmt::format(R"({{"kind":"table","database":"postgres","schema":"{}","name":"{}"}})", schema_, table);
  }
  // The message of a failed command, or its whole reply when it did not fail.
  static std::string message_of(const CommandOutcome& outcome) {
    auto reply = json::parse(outcome.json);
    if (outcome.ok || !reply || reply->find("message") == nullptr) return outcome.json;
    return reply->find("message")->as_string();
  }

};

// An explicit cast to the column's type with its length cuts a string or
// bit value short; the assignment to the column refuses it.
TEST_F(PgColumnValues, AGridEditTooLongForItsColumnIsRefusedAndNothingIsStored) {
  run(fmt::format("create table {}.t (id int primary key, v varchar(3), c char(3), b bit(3), vb varbit(3), "
                  "a varchar(3)[], ca char(2)[]);"
                  "insert into {}.t values (1, 'x', 'x', B'000', B'0', '{{x}}', '{{x}}')",
                  schema_, schema_));
  const struct {
    std::string_view column;
    std::string_view value;
    std::string_view message;
  } cases[] = {
      {"v", "abcdef", "value too long for type character varying(3)"},
      {"c", "abcdef", "value too long for type character(3)"},
      {"b", "101010", "bit string length 6 does not match type bit(3)"},
      {"vb", "1010", "bit string too long for type bit varying(3)"},
      {"a", "{abcdef,xy}", "value too long for type character varying(3)"},
      {"ca", "{abc}", "value too long for type character(2)"},
  };
  const std::string before = scalar(fmt::format("select t::text from {}.t", schema_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const CommandOutcome applied = update_t(c.column, c.value);
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(message_of(applied).find(c.message), std::string::npos) << applied.json;
  }
  EXPECT_EQ(scalar(fmt::format("select t::text from {}.t", schema_)), before);

  // Values that fit are stored as given.
  const CommandOutcome fits = update("t", R"([{"column":"id","value":"1"}])",
                                     R"([{"column":"v","value":"abc"},{"column":"b","value":"101"},)"
                                     R"({"column":"a","value":"{abc,xy}"}])");
  ASSERT_TRUE(fits.ok) << fits.json;
  EXPECT_EQ(scalar(fmt::format("select v || ' ' || b::text || ' ' || a::text from {}.t", schema_)),
            "abc 101 {abc,xy}");
}

// Cells show years before 1 AD and past 9999 signed ("-4712-01-01"); an edit
// keyed by such a date, or writing one as the grid shows it, reaches the
// server in its own form.
TEST_F(PgColumnValues, AGridEditOfDatesBeforeOneAdWritesTheDatesShown) {
  run(fmt::format("create table {}.d (day date primary key, t timestamptz, p timestamp);"
                  "insert into {}.d values ('4713-01-01 BC', '2020-01-01 00:00:00+00', '2020-01-01 00:00:00')",
                  schema_, schema_));
  const CommandOutcome applied =
      update("d", R"([{"column":"day","value":"-4712-01-01"}])",
             R"([{"column":"t","value":"-0043-03-15T10:00:00+00:00"},{"column":"p","value":"+20000-01-01 12:00:00"}])");
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(scalar(fmt::format("select day || ' ' || (t at time zone 'UTC') || ' ' || p from {}.d", schema_)),
            "4713-01-01 BC 0044-03-15 10:00:00 BC 20000-01-01 12:00:00");
}

// A domain column is bound as its domain, whose input refuses a value too
// long for its base type (an explicit cast of a value to the domain would
// cut it short) and checks the domain's own constraints.
TEST_F(PgColumnValues, AGridEditIntoADomainIsCheckedAsTheDomain) {
  run(fmt::format("create domain {0}.d3 as varchar(3); create domain {0}.d3c as varchar(3) check (value <> 'bad');"
                  "create domain {0}.b3 as bit(3); create table {0}.t (id int primary key, d {0}.d3, dc {0}.d3c, "
                  "b {0}.b3); insert into {0}.t values (1, 'x', 'x', B'000')",
                  schema_));
  const struct {
    std::string_view column;
    std::string_view value;
    std::string_view message;
  } cases[] = {
      {"d", "abcdef", "value too long for type character varying(3)"},
      {"dc", "abcdef", "value too long for type character varying(3)"},
      {"dc", "bad", "violates check constraint \"d3c_check\""},
      {"b", "101010", "bit string length 6 does not match type bit(3)"},
  };
  const std::string before = scalar(fmt::format("select t::text from {}.t", schema_));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.column, c.value));
    const CommandOutcome applied = update_t(c.column, c.value);
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(message_of(applied).find(c.message), std::string::npos) << applied.json;
  }
  EXPECT_EQ(scalar(fmt::format("select t::text from {}.t", schema_)), before);

  for (const auto& [column, value] : {std::pair{"d", "abc"}, std::pair{"dc", "xyz"}, std::pair{"b", "101"}}) {
    const CommandOutcome fits = update_t(column, value);
    ASSERT_TRUE(fits.ok) << fits.json;
  }
  EXPECT_EQ(scalar(fmt::format("select d || ' ' || dc || ' ' || b::text from {}.t", schema_)), "abc xyz 101");
}

// The filter compares with the value as given: a longer value matches no
// row of a shorter column.
TEST_F(PgColumnValues, AGridFilterOfALongerValueMatchesNoRow) {
  run(fmt::format("create table {}.t (id int primary key, v varchar(3), c char(3), b bit(3));"
                  "insert into {}.t values (1, 'abc', 'abc', B'101')",
                  schema_, schema_));
  const struct {
    std::string_view column;
    std::string_view value;
    std::size_t rows;
  } cases[] = {
      {"v", "abcdef", 0}, {"v", "abc", 1}, {"c", "abcdef", 0},
      {"c", "abc", 1},    {"b", "101010", 0}, {"b", "101", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.column, c.value));
    json::Value page = db_.ok(
        "table_page",
        fmt::format(R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":10,)"
                    R"("conditions":[{{"column":"{}","op":"eq","value":{}}}]}}}})",
                    session_, object("t"), c.column, SqliteCommands::quoted(c.value)));
    const json::Value* rows = page.find("rows");
    ASSERT_NE(rows, nullptr) << json::to_json(page);
    EXPECT_EQ(rows->as_array().size(), c.rows) << json::to_json(page);
  }
}

// The import's check pass reads the lengths of scalar columns only; an
// array's element length is left to the server, which refuses it.
TEST_F(PgColumnValues, AnImportIntoAShortArrayColumnKeepsNoCutValue) {
  run(fmt::format("create table {}.t (id int primary key, a varchar(3)[])", schema_));
  const std::filesystem::path file = db_.commands.fixture.folder.path() / "in.csv";
  std::ofstream(file, std::ios::binary) << "id,a\n1,\"{abcdef,xy}\"\n";
  const CommandOutcome outcome = db_.commands.call(
      "import_data",
      fmt::format(R"({{"sessionId":"{}","object":{},"source":{{"type":"csv","path":{},"options":{{}}}},)"
                  R"("mapping":[{{"column":"id","field":0,"key":null}},{{"column":"a","field":1,"key":null}}],)"
                  R"("options":null,"jobId":"imp","confirmation":null}})",
                  session_, object("t"), SqliteCommands::quoted(file.string())));
  EXPECT_NE(outcome.json.find("value too long for type character varying(3)"), std::string::npos)
      << outcome.json;
  EXPECT_EQ(scalar(fmt::format("select count(*) from {}.t", schema_)), "0");
}

// The record search holds each value to its column's own type as the
// INSERT's assignment does: a too-long element of a varchar(3)[] and a
// bit(3) value of four bits are the problems of their records and columns,
// and skipping skips those records only (once the casts left the lengths out,
// no record was found, and skipping refused the whole file).
TEST_F(PgColumnValues, AnImportNamesTheRecordsTooLongForTheirColumnsAndSkipsThem) {
  run(fmt::format("create table {}.t (id int primary key, a varchar(3)[], b bit(3), v varchar(2))", schema_));
  const std::filesystem::path file = db_.commands.fixture.folder.path() / "long.csv";
  std::ofstream(file, std::ios::binary) << "id,a,b,v\n1,{abc},101,ok\n2,\"{ab,abcd}\",101,ok\n3,{x},000,ok\n"
                                           "4,{y},1010,ok\n5,{z},111,ok\n";
  const auto import = [&](std::string_view options) {
    return db_.commands.call(
        "import_data",
        fmt::format(R"({{"sessionId":"{}","object":{},"source":{{"type":"csv","path":{},"options":{{}}}},)"
                    R"("mapping":[{{"column":"id","field":0,"key":null}},{{"column":"a","field":1,"key":null}},)"
                    R"({{"column":"b","field":2,"key":null}},{{"column":"v","field":3,"key":null}}],)"
                    R"("options":{},"jobId":"imp","confirmation":null}})",
                    session_, object("t"), SqliteCommands::quoted(file.string()), options));
  };
  const CommandOutcome refused = import(R"({"batch_rows":2})");
  ASSERT_TRUE(refused.ok) << refused.json;
  auto reply = json::parse(refused.json);
  ASSERT_TRUE(reply);
  const json::Value* errors = reply->find("value")->find("errors");
  ASSERT_NE(errors, nullptr) << refused.json;
  ASSERT_EQ(errors->as_array().size(), 2u) << refused.json;
  EXPECT_EQ(errors->as_array()[0].find("row")->as_int(), 2);
  EXPECT_EQ(errors->as_array()[0].find("column")->as_string(), "a");
  EXPECT_THAT(errors->as_array()[0].find("message")->as_string(),
              ::testing::HasSubstr("value too long for type character varying(3)"));
  EXPECT_EQ(errors->as_array()[1].find("row")->as_int(), 4);
  EXPECT_EQ(errors->as_array()[1].find("column")->as_string(), "b");
  EXPECT_THAT(errors->as_array()[1].find("message")->as_string(), ::testing::HasSubstr("bit(3)"));
  EXPECT_EQ(scalar(fmt::format("select count(*) from {}.t", schema_)), "0");

  const CommandOutcome skipped = import(R"({"batch_rows":2,"skip_invalid":true})");
  ASSERT_TRUE(skipped.ok) << skipped.json;
  EXPECT_THAT(skipped.json, ::testing::HasSubstr(R"("rows":3)"));
  EXPECT_EQ(scalar(fmt::format("select string_agg(id::text, ',' order by id) from {}.t", schema_)), "1,3,5");
}

// A value compared from a wider column into a narrower one is refused
// before the apply writes anything, naming the column and the value, not
// reported as updated while the row stays different.
TEST_F(PgColumnValues, ACompareApplyIntoANarrowerColumnIsRefused) {
  run(fmt::format("create table {0}.src (id int primary key, v varchar(10));"
                  "create table {0}.tgt (id int primary key, v varchar(3));"
                  "insert into {0}.src values (1, 'abcdef'), (2, 'xy');"
                  "insert into {0}.tgt values (1, 'abc'), (2, 'x')",
                  schema_));
  const auto side = [&](std::string_view table) {
    return fmt::format(R"({{"connection_id":"{}","database":"postgres","schema":"{}","table":"{}"}})", connection_,
                       schema_, table);
  };
  const CommandOutcome compared = db_.commands.call(
      "data_compare",
      fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"cmp"}})", side("src"), side("tgt")));
  ASSERT_TRUE(compared.ok) << compared.json;
  auto reply = json::parse(compared.json);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("diff")->find("counts")->find("different")->as_int(), 2);
  const CommandOutcome applied = db_.commands.call(
      "data_compare_apply",
      fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{{"acknowledged":true}}}})",
                  reply->find("compare_id")->as_string()));
  EXPECT_FALSE(applied.ok) << applied.json;
  EXPECT_NE(message_of(applied).find("is character varying(3), which cannot take the source's value 'abcdef'"),
            std::string::npos)
      << applied.json;
  EXPECT_NE(message_of(applied).find("Nothing was changed."), std::string::npos) << applied.json;
  EXPECT_EQ(scalar(fmt::format("select string_agg(v, ',' order by id) from {}.tgt", schema_)), "abc,x");
}

// A date[] holding dates before 1 AD and after 9999 compares, scripts and
// applies as the dates it holds (once the array's signed years reached the
// server unconverted, and the script and the apply failed).
TEST_F(PgColumnValues, ACompareOfDateArraysBeforeOneAdScriptsAndApplies) {
  run(fmt::format("create table {0}.src (id int primary key, d date[]);"
                  "create table {0}.tgt (id int primary key, d date[]);"
                  "insert into {0}.src values (1, '{{0044-03-15 BC,10000-01-01}}'), (2, '{{2000-01-01}}');"
                  "insert into {0}.tgt values (1, '{{2000-01-01}}')",
                  schema_));
  const auto side = [&](std::string_view table) {
    return fmt::format(R"({{"connection_id":"{}","database":"postgres","schema":"{}","table":"{}"}})", connection_,
                       schema_, table);
  };
  const CommandOutcome compared = db_.commands.call(
      "data_compare",
      fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"cmp"}})", side("src"), side("tgt")));
  ASSERT_TRUE(compared.ok) << compared.json;
  auto reply = json::parse(compared.json);
  ASSERT_TRUE(reply);
  const std::string id = reply->find("compare_id")->as_string();
  const CommandOutcome script = db_.commands.call(
      "data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true]}})", id));
  ASSERT_TRUE(script.ok) << script.json;
  EXPECT_THAT(script.json, ::testing::HasSubstr("0044-03-15 BC")) << script.json;
  const CommandOutcome applied = db_.commands.call(
      "data_compare_apply",
      fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{{"acknowledged":true}}}})",
                  id));
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(scalar(fmt::format("select count(*) from (select * from {0}.src except all select * from {0}.tgt) d",
                               schema_)),
            "0");
  EXPECT_EQ(scalar(fmt::format("select d[1]::text from {}.tgt where id = 1", schema_)), "0044-03-15 BC");
}

// An export writes a real as the digits of its stored value.
TEST_F(PgColumnValues, AnExportWritesARealAsItsOwnDigits) {
  run(fmt::format("create table {0}.r (id int primary key, v real, a real[]);"
                  "insert into {0}.r values (1, 0.1, array[0.1, 1.5e-7]::real[])",
                  schema_));
  const std::filesystem::path file = db_.commands.fixture.folder.path() / "r.csv";
  json::Value reply = db_.ok(
      "export_data",
      fmt::format(R"({{"sessionId":"{}","source":{{"type":"table","object":{},"sort":null}},"format":"csv",)"
                  R"("options":null,"path":{},"jobId":"exp"}})",
                  session_, object("r"), SqliteCommands::quoted(file.string())));
  EXPECT_EQ(reply.find("rows")->as_int(), 1) << json::to_json(reply);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "id,v,a\n1,0.1,\"{0.1,0.00000015}\"\n");
  EXPECT_EQ(scalar(fmt::format("select v from {}.r", schema_)), "0.1");
}

// Columns the grid reads through text keep the names of their own types in
// a page, as the editor's results and the structure name them.
TEST_F(PgColumnValues, APageNamesTheTypesOfColumnsReadThroughText) {
  run(fmt::format("create table {0}.g (id int primary key, r int4range, m int4multirange, ts tsrange, "
                  "p point, b box, c circle, l lseg, pa path, po polygon, li line);"
                  "insert into {0}.g values (1, '[1,5)', '{{[1,2),[4,6)}}', '[2020-01-01,2021-01-01)', "
                  "'(1,2)', '(0,0),(1,1)', '<(0,0),1>', '[(0,0),(1,1)]', '((0,0),(1,1))', "
                  "'((0,0),(1,0),(0,1))', '{{1,-1,0}}')",
                  schema_));
  json::Value page = db_.ok("table_page",
                            fmt::format(R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":10}}}})",
                                        session_, object("g")));
  std::vector<std::string> types;
  for (const json::Value& column : page.find("columns")->as_array()) {
    types.push_back(column.find("type_name")->as_string());
  }
  EXPECT_THAT(types, ::testing::ElementsAre("int4", "int4range", "int4multirange", "tsrange", "point", "box",
                                          "circle", "lseg", "path", "polygon", "line"))
      << json::to_json(page);
  const json::Value& row = page.find("rows")->as_array().at(0);
  EXPECT_EQ(json::to_json(row.as_array().at(1)), R"j({"kind":"text","value":"[1,5)"})j") << json::to_json(row);
}

}  // namespace
}  // namespace cv::app
