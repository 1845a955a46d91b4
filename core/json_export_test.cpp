#include "core/json_export.hpp"
#include "core/testing/service_test_env.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace cv {
namespace {

std::vector<ColumnMeta> columns_named(std::initializer_list<const char*> names) {
  std::vector<ColumnMeta> columns;
  for (const char* name : names) columns.push_back(ColumnMeta{name, "text", false});
  return columns;
}

class JsonExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cv-export-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    dir_ = pattern;
    path_ = (dir_ / "out.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Exports `rows` in one batch and returns the file's text.
  std::string export_rows(const std::vector<ColumnMeta>& columns,
                          const std::vector<CellRow>& rows) {
    auto writer = JsonExportWriter::create(path_);
    EXPECT_TRUE(writer.has_value());
    if (!writer) return {};
    EXPECT_TRUE((*writer)->begin(columns).has_value());
    EXPECT_TRUE((*writer)->write_rows(rows).has_value());
    auto total = (*writer)->finish();
    EXPECT_TRUE(total.has_value());
    std::string text = contents();
    if (total) {
      EXPECT_EQ(*total, text.size());
    }
    return text;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(JsonExportTest, WithoutRowsTheFileIsFourBytes) {
  auto writer = JsonExportWriter::create(path_);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->begin(columns_named({"id"})).has_value());
  ASSERT_TRUE((*writer)->write_rows({}).has_value());
  auto total = (*writer)->finish();
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 4u);
  EXPECT_EQ(contents(), "[\n]\n");
}

TEST_F(JsonExportTest, RowsStandOnTheirOwnLines) {
  EXPECT_EQ(export_rows(columns_named({"id"}), {{Cell::number("1")}}), "[\n  {\"id\":\"1\"}\n]\n");
  EXPECT_EQ(export_rows(columns_named({"id", "name"}),
                        {{Cell::number("1"), Cell::text("a")}, {Cell::number("2"), Cell::null()}}),
            "[\n  {\"id\":\"1\",\"name\":\"a\"},\n  {\"id\":\"2\",\"name\":null}\n]\n");
}

TEST_F(JsonExportTest, BatchesContinueTheSameArray) {
  auto writer = JsonExportWriter::create(path_);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->begin(columns_named({"n"})).has_value());
  ASSERT_TRUE((*writer)->write_rows(std::vector<CellRow>{{Cell::number("1")}}).has_value());
  ASSERT_TRUE((*writer)
                  ->write_rows(std::vector<CellRow>{{Cell::number("2")}, {Cell::number("3")}})
                  .has_value());
  ASSERT_TRUE((*writer)->finish().has_value());
  EXPECT_EQ(contents(), "[\n  {\"n\":\"1\"},\n  {\"n\":\"2\"},\n  {\"n\":\"3\"}\n]\n");
}

TEST_F(JsonExportTest, CellsAndNamesPairUpToTheShorterList) {
  EXPECT_EQ(export_rows(columns_named({"a", "b", "c"}), {{Cell::number("1")},
                                                         {Cell::number("1"), Cell::number("2"),
                                                          Cell::number("3"), Cell::number("4")},
                                                         {}}),
            "[\n  {\"a\":\"1\"},\n  {\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"},\n  {}\n]\n");
}

TEST_F(JsonExportTest, CellsBecomeTheirJsonValues) {
  EXPECT_EQ(export_rows(columns_named({"n", "z", "b", "j", "cut", "t", "bin", "when"}),
                        {{Cell::number("007.50"), Cell::null(), Cell::boolean(false),
                          Cell::json("{ \"k\": [1, 2.5, \"x\"] }"), Cell::json("[1,", true),
                          Cell::text("tab\there"), binary_cell(std::string_view("\x01\xff", 2), 8),
                          Cell::temporal("2024-05-01 10:00:00+02", true)}}),
            "[\n  {\"n\":\"007.50\",\"z\":null,\"b\":false,\"j\":{\"k\":[1,2.5,\"x\"]},"
            "\"cut\":\"[1,\",\"t\":\"tab\\there\",\"bin\":\"\\\\x01ff\","
            "\"when\":\"2024-05-01 10:00:00+02\"}\n]\n");
}

// In a column of JSON documents the document null and SQL NULL are two
// values: the document is written as null, SQL NULL leaves the member out,
// so a reader of the file tells them apart (a missing member is NULL to
// every reader). A left-out first member leaves no stray comma.
TEST_F(JsonExportTest, AJsonColumnsNullIsLeftOutAndItsDocumentNullWritten) {
  const std::vector<ColumnMeta> columns = {{"j", "jsonb", false}, {"id", "int4", false},
                                           {"t", "text", false}};
  EXPECT_EQ(export_rows(columns, {{Cell::null(), Cell::number("1"), Cell::null()},
                                  {Cell::json("null"), Cell::number("2"), Cell::text("x")},
                                  {Cell::json("\"null\""), Cell::null(), Cell::null()}}),
            "[\n  {\"id\":\"1\",\"t\":null},\n  {\"j\":null,\"id\":\"2\",\"t\":\"x\"},\n"
            "  {\"j\":\"null\",\"id\":null,\"t\":null}\n]\n");
}

// Numbers inside a json cell used to pass through a double, so a bigint or
// a long decimal lost its last digits.
TEST_F(JsonExportTest, NumbersInJsonCellsKeepTheirValue) {
  struct Case {
    const char* json;
    const char* written;
  };
  const Case cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-42", "-42"},
      {"1.50", "1.5"},
      {"[1.0e2, 0.000100]", "[100.0,0.0001]"},
      {"3.14159265358979323846", "3.14159265358979323846"},
      {"{\"s\": \"caf\\u00e9 \\\"q\\\"\", \"n\": -0.5E1}",
       "{\"s\":\"caf\u00e9 \\\"q\\\"\",\"n\":-5.0}"},
      // Below a double's normal range a double rounds the value to zero or
      // to fewer digits; jsonb keeps it exactly.
      {"{\"n\": 1e-400}", "{\"n\":1e-400}"},
      {"4.9e-324", "4.9e-324"},
      {"-2.5e-310", "-2.5e-310"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"1e-300", "1e-300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(export_rows(columns_named({"j"}), {{Cell::json(c.json)}}),
              std::string("[\n  {\"j\":") + c.written + "}\n]\n");
  }
}

// A document that is a string, or null, was written as a string of its
// text, which every other reader of the file took for another document (a
// string of quotes, the string "null"). Each document is written as itself,
// also where the program's own reader refuses it; only a text that is no
// JSON at all stays a string.
TEST_F(JsonExportTest, EachDocumentIsWrittenAsItself) {
  struct Case {
    std::string json;
    std::string written;
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {" \"caf\u00e9\"", "\"caf\u00e9\""},
      {"\"\"", "\"\""},
      {"null", "null"},
      {"\"{\\\"a\\\": 1}\"", "\"{\\\"a\\\": 1}\""},
      {"1e400", "1e400"},
      {"[\"\\ud800\", \"\\u0000\"]", "[\"\\ud800\",\"\\u0000\"]"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\":1,\"a\":2}"},
      {deep, deep},
      {"not json", "\"not json\""},
      {"{\"open\": ", "\"{\\\"open\\\": \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    EXPECT_EQ(export_rows(columns_named({"j", "k"}), {{Cell::json(c.json), Cell::null()}}),
              "[\n  {\"j\":" + c.written + ",\"k\":null}\n]\n");
  }
}

// DuckDB reads a JSON column's documents as texts: each was written as a
// string of its text, which the import (and every other reader) then took
// for a JSON string. In a column of a JSON type such a text is written as
// its document; a text column's JSON-looking text stays a string.
TEST_F(JsonExportTest, TextsOfAJsonColumnAreWrittenAsTheirDocuments) {
  const std::vector<ColumnMeta> columns = {{"j", "JSON", false}, {"t", "VARCHAR", false}};
  EXPECT_EQ(export_rows(columns, {{Cell::text("{\"n\": 1e400, \"z\": -0.0}"), Cell::text("{\"a\": 1}")},
                                  {Cell::text("null"), Cell::text("null")},
                                  {Cell::text("[1.0, 1e-400]"), Cell::text("x")},
                                  {Cell::text("\"\\ud83d\\ude00\""), Cell::null()}}),
            "[\n  {\"j\":{\"n\":1e400,\"z\":-0.0},\"t\":\"{\\\"a\\\": 1}\"},\n"
            "  {\"j\":null,\"t\":\"null\"},\n"
            "  {\"j\":[1.0,1e-400],\"t\":\"x\"},\n"
            "  {\"j\":\"\xF0\x9F\x98\x80\",\"t\":null}\n]\n");
}

TEST_F(JsonExportTest, MemberNamesAreEscaped) {
  EXPECT_EQ(export_rows(columns_named({"q\"uote", "back\\slash", "bell\x07"}),
                        {{Cell::null(), Cell::null(), Cell::null()}}),
            "[\n  {\"q\\\"uote\":null,\"back\\\\slash\":null,\"bell\\u0007\":null}\n]\n");
}

// A repeated column name used to keep one member and lose the other values.
TEST_F(JsonExportTest, RepeatedColumnNamesKeepEveryValue) {
  EXPECT_EQ(export_rows(columns_named({"id", "id"}), {{Cell::number("1"), Cell::number("2")}}),
            "[\n  {\"id\":\"1\",\"id_2\":\"2\"}\n]\n");

  struct Case {
    const char* name;
    std::vector<ColumnMeta> columns;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no repeats", columns_named({"a", "b"}), {"a", "b"}},
      {"three times", columns_named({"id", "id", "id"}), {"id", "id_2", "id_3"}},
      {"suffix held by an earlier column",
       columns_named({"id", "id_2", "id"}),
       {"id", "id_2", "id_3"}},
      {"suffix held by a later column",
       columns_named({"id", "id", "id_2"}),
       {"id", "id_3", "id_2"}},
      {"repeated suffixed names", columns_named({"id_2", "id_2", "id"}), {"id_2", "id_2_2", "id"}},
      {"empty names", columns_named({"", ""}), {"", "_2"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_export_member_names(c.columns), c.expected);
  }
}

TEST_F(JsonExportTest, CountsEveryByteHandedOverBeforeItReachesTheDisk) {
  auto writer = JsonExportWriter::create(path_);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ((*writer)->bytes_written(), 0u);
  ASSERT_TRUE((*writer)->begin(columns_named({"id"})).has_value());
  EXPECT_EQ((*writer)->bytes_written(), 1u);
  ASSERT_TRUE((*writer)->write_rows(std::vector<CellRow>{{Cell::number("12")}}).has_value());
  const std::uint64_t first = 1 + 3 + std::string_view(R"({"id":"12"})").size();
  EXPECT_EQ((*writer)->bytes_written(), first);
  ASSERT_TRUE((*writer)->write_rows(std::vector<CellRow>{{Cell::null()}}).has_value());
  const std::uint64_t second = first + 4 + std::string_view(R"({"id":null})").size();
  EXPECT_EQ((*writer)->bytes_written(), second);
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
  auto total = (*writer)->finish();
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, second + 3);
  EXPECT_EQ(std::filesystem::file_size(path_), second + 3);
}

TEST_F(JsonExportTest, FailuresOfTheFile) {
  auto missing = JsonExportWriter::create((dir_ / "no/such/dir.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  EXPECT_EQ(missing.error().message, "File error: No such file or directory");

  if (::access("/dev/full", W_OK) != 0) CV_SKIP_OR_FAIL("no /dev/full");
  {
    // Buffered bytes only meet the full disk when finish writes them out.
    auto writer = JsonExportWriter::create("/dev/full");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->begin(columns_named({"id"})).has_value());
    ASSERT_TRUE((*writer)->write_rows(std::vector<CellRow>{{Cell::null()}}).has_value());
    auto total = (*writer)->finish();
    ASSERT_FALSE(total.has_value());
    EXPECT_EQ(total.error().kind, ErrorKind::storage);
    EXPECT_EQ(total.error().message, "File error: No space left on device");
  }
  {
    // An object as large as the buffer goes to the disk at once.
    auto writer = JsonExportWriter::create("/dev/full");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->begin(columns_named({"v"})).has_value());
    const std::vector<CellRow> rows = {{Cell::text(std::string(kFileBufferSize, 'x'))},
                                       {Cell::null()}};
    auto st = (*writer)->write_rows(rows);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, ErrorKind::storage);
    EXPECT_EQ(st.error().message, "File error: No space left on device");
    // The separator was handed over; the failed object is not counted.
    EXPECT_EQ((*writer)->bytes_written(), 4u);
  }
  {
    // A separator that needs room in a full buffer fails as a file error.
    auto writer = JsonExportWriter::create("/dev/full");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->begin(columns_named({"v"})).has_value());
    const std::size_t object = kFileBufferSize - 1 - 3;  // "[", "\n  ", then the object
    const std::size_t value = object - std::string_view(R"({"v":""})").size();
    const std::vector<CellRow> rows = {{Cell::text(std::string(value, 'x'))}, {Cell::null()}};
    auto st = (*writer)->write_rows(rows);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, ErrorKind::storage);
    EXPECT_EQ(st.error().message, "File error: No space left on device");
    EXPECT_EQ((*writer)->bytes_written(), kFileBufferSize);
  }
}

}  // namespace
}  // namespace cv
