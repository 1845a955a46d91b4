// Values of every column type as a real server sends them, through plain
// statements (text rows) and prepared ones (typed rows), and literal round
// trips of the MySQL dialect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// A new fixture object is made for each test, so every test works in its own scratch database
// through a session opened there. The statements can therefore use bare table names.
class MariaDbTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<testing::ScratchDatabase>(env_, "types");
    auto session = testing::open_in(env_, db_->name());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }

  testing::MariaDbEnv env_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::shared_ptr<MySqlSession> session_;
};

// For each case a one-row table is built and the same value is read twice, first without
// parameters and then with one. Both results are compared with the same expected cell, so a
// difference between the two decoders fails the test.
TEST_F(MariaDbTypes, EveryTypeReadsTheSameThroughTextAndPreparedStatements) {
  struct Case {
    const char* type;
    const char* value;  // an SQL expression
    const char* type_name;
    bool numeric;
    Cell cell;
  };
  // Numbers are held as text, which keeps 18446744073709551615 and the 29-digit decimal exact
  // where a double would round them. A binary cell is its byte length plus hex: b'101' is 5, so
  // BIT(3) gives one byte, 05. In the NULL case the column still reports int and numeric, since
  // both come from the column and not from the value.
  const Case cases[] = {
      {"TINYINT", "-5", "tinyint", true, Cell::number("-5")},
      {"SMALLINT UNSIGNED", "65535", "smallint unsigned", true, Cell::number("65535")},
      {"MEDIUMINT", "-8388608", "mediumint", true, Cell::number("-8388608")},
      {"INT", "2147483647", "int", true, Cell::number("2147483647")},
      {"BIGINT", "-9223372036854775808", "bigint", true, Cell::number("-9223372036854775808")},
      {"BIGINT UNSIGNED", "18446744073709551615", "bigint unsigned", true,
       Cell::number("18446744073709551615")},
      {"DECIMAL(30,9)", "12345678901234567890.123456789", "decimal", true,
       Cell::number("12345678901234567890.123456789")},
      {"FLOAT", "0.1", "float", true, Cell::number("0.1")},
      {"DOUBLE", "1234.5", "double", true, Cell::number("1234.5")},
      {"BIT(3)", "b'101'", "bit", false, Cell(Cell::Binary{1, "05"})},
      {"DATE", "'2024-03-07'", "date", false, Cell::temporal("2024-03-07", false)},
      {"DATETIME(3)", "'2024-03-07 09:05:00.250'", "datetime", false,
       Cell::temporal("2024-03-07 09:05:00.250", false)},
      {"DATETIME", "'2024-03-07 00:00:00'", "datetime", false, Cell::temporal("2024-03-07 00:00:00", false)},
      // The server marks TIMESTAMP columns unsigned, as it does YEAR and BIT;
      // only the number types show it.
      {"TIMESTAMP(6)", "'2024-03-07 09:05:00.000005'", "timestamp", false,
       Cell::temporal("2024-03-07 09:05:00.000005", false)},
      {"TIME", "'-838:59:59'", "time", false, Cell::temporal("-838:59:59", false)},
      {"TIME(1)", "'100:30:00.5'", "time", false, Cell::temporal("100:30:00.5", false)},
      {"YEAR", "2024", "year unsigned", true, Cell::number("2024")},
      {"CHAR(3)", "'abc'", "char", false, Cell::text("abc")},
      {"VARCHAR(20)", "'caf\xc3\xa9 \xe2\x82\xac'", "varchar", false, Cell::text("caf\xc3\xa9 \xe2\x82\xac")},
      {"TEXT", "'long text'", "text", false, Cell::text("long text")},
      {"BINARY(2)", "x'00ff'", "binary", false, Cell(Cell::Binary{2, "00ff"})},
      {"VARBINARY(10)", "x'cafe'", "varbinary", false, Cell(Cell::Binary{2, "cafe"})},
      {"BLOB", "x'0102030405'", "blob", false, Cell(Cell::Binary{5, "0102030405"})},
      {"ENUM('red','green')", "'green'", "enum", false, Cell::text("green")},
      {"SET('a','b')", "'a,b'", "set", false, Cell::text("a,b")},
      // MariaDB's JSON is a LONGTEXT with a check, which the server marks a
      // JSON document: it is one, its text kept byte for byte.
      {"JSON", "'{\"a\":  1}'", "json", false, Cell::json("{\"a\":  1}")},
      {"LONGTEXT", "'{\"a\": 1}'", "text", false, Cell::text("{\"a\": 1}")},
      {"INT", "NULL", "int", true, Cell::null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.value));
    // The table v is left over from the previous case in the same database, so it has to be
    // dropped before it is created with the next type.
    db_->run_in({"DROP TABLE IF EXISTS v", fmt::format("CREATE TABLE v (id INT PRIMARY KEY, x {})", c.type),
                 fmt::format("INSERT INTO v VALUES (1, {})", c.value)});
    auto plain = session_->execute("SELECT x FROM v", {}, 10, 0);
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_EQ(plain->page->rows.size(), 1u);
    EXPECT_EQ(plain->page->columns[0].type_name, c.type_name);
    EXPECT_EQ(plain->page->columns[0].numeric, c.numeric);
    EXPECT_EQ(plain->page->rows[0][0], c.cell);
    // The parameter is there to send the query down the prepared path. It matches the single row
    // with id 1, so the result should equal the plain one.
    auto prepared = session_->execute("SELECT x FROM v WHERE id = ?", std::vector<ParamValue>{json::Value("1")}, 10, 0);
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_EQ(prepared->page->rows.size(), 1u);
    EXPECT_EQ(prepared->page->columns[0].type_name, c.type_name);
    EXPECT_EQ(prepared->page->rows[0][0], c.cell);
  }
}

// A column of a geometry subtype reads as a GEOMETRY column holding the
// same value does, in a statement's result and in a grid page: its type
// label and its bytes.
TEST_F(MariaDbTypes, EveryGeometrySubtypeReadsAsGeometryDoes) {
  struct Case {
    const char* type;
    const char* value;
  };
  const Case cases[] = {
      {"POINT", "ST_GeomFromText('POINT(1 2)')"},
      {"LINESTRING", "ST_GeomFromText('LINESTRING(0 0, 1 1, 2 0)')"},
      {"POLYGON", "ST_GeomFromText('POLYGON((0 0, 1 0, 1 1, 0 0))')"},
      {"MULTIPOINT", "ST_GeomFromText('MULTIPOINT(0 0, 1 1)')"},
      {"MULTILINESTRING", "ST_GeomFromText('MULTILINESTRING((0 0, 1 1), (2 2, 3 3))')"},
      {"MULTIPOLYGON", "ST_GeomFromText('MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))')"},
      {"GEOMETRYCOLLECTION", "ST_GeomFromText('GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 1 1))')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    db_->run_in({"DROP TABLE IF EXISTS gs",
                 fmt::format("CREATE TABLE gs (id INT PRIMARY KEY, x {}, g GEOMETRY)", c.type),
                 fmt::format("INSERT INTO gs VALUES (1, {0}, {0})", c.value)});
    // The assertions that stop do so by returning from this lambda and not from the test, so after
    // a failure the remaining ways of reading are still tried. The lambda must return void for
    // them to compile.
    const auto expect_as_geometry = [](std::span<const ColumnMeta> columns, const CellRow& row) {
      ASSERT_EQ(columns.size(), 2u);
      ASSERT_EQ(row.size(), 2u);
      EXPECT_EQ(columns[1].type_name, "geometry");
      EXPECT_EQ(columns[0].type_name, columns[1].type_name);
      EXPECT_EQ(columns[0].numeric, columns[1].numeric);
      // Without this check two NULLs or two equal texts would also satisfy the comparison that
      // follows.
      EXPECT_NE(row[1].get_if<Cell::Binary>(), nullptr);
      EXPECT_EQ(row[0], row[1]);
    };
    auto plain = session_->execute("SELECT x, g FROM gs", {}, 10, 0);
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_EQ(plain->page->rows.size(), 1u);
    expect_as_geometry(plain->page->columns, plain->page->rows[0]);
    auto prepared = session_->execute("SELECT x, g FROM gs WHERE id = ?",
                                      std::vector<ParamValue>{json::Value("1")}, 10, 0);
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_EQ(prepared->page->rows.size(), 1u);
    expect_as_geometry(prepared->page->columns, prepared->page->rows[0]);
    // Besides the plain and prepared statements, the two page queries are checked as well. They
    // take the database name and explicit cell limits, where execute takes neither.
    auto page = session_->query_page(db_->name(), "SELECT x, g FROM gs", {}, CellLimits{262144, 32});
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->rows.size(), 1u);
    expect_as_geometry(page->columns, page->rows[0]);
    auto bounded = session_->query_page_within(db_->name(), "SELECT x, g FROM gs", {}, CellLimits{262144, 32}, 30);
    ASSERT_TRUE(bounded) << bounded.error().message;
    ASSERT_EQ(bounded->rows.size(), 1u);
    expect_as_geometry(bounded->columns, bounded->rows[0]);
  }
}

TEST_F(MariaDbTypes, GeometryAndLongValuesAreCut) {
  // The text is 200000 characters of two bytes each, 400000 bytes in UTF-8, and the blob is 300000
  // bytes. Both are long enough to be cut, while the point is short enough to stay whole.
  db_->run_in({"CREATE TABLE g (p POINT, t LONGTEXT, b LONGBLOB)",
               "INSERT INTO g VALUES (POINT(1, 2), REPEAT('\xc3\xa9', 200000), REPEAT(x'ab', 300000))"});
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "plain");
    // The condition 1 = ? is true for the bound value, so it adds a parameter without changing
    // which rows come back.
    auto result = prepared ? session_->execute("SELECT p, t, b FROM g WHERE 1 = ?",
                                               std::vector<ParamValue>{json::Value("1")}, 10, 0)
                           : session_->execute("SELECT p, t, b FROM g", {}, 10, 0);
    ASSERT_TRUE(result) << result.error().message;
    const CellRow& row = result->page->rows[0];
    const auto* point = row[0].get_if<Cell::Binary>();
    ASSERT_NE(point, nullptr);
    // The server stores a point as a 4-byte SRID followed by 21 bytes of WKB: 1 for the byte
    // order, 4 for the type and 16 for two doubles. That makes 25.
    EXPECT_EQ(point->length, 25u);
    EXPECT_EQ(result->page->columns[0].type_name, "geometry");
    const auto* text = row[1].get_if<Cell::Text>();
    ASSERT_NE(text, nullptr);
    // 262144 bytes hold 131072 whole characters here, so the cut does not split one.
    EXPECT_EQ(text->value.size(), 262144u);  // an even cut: two bytes per character
    EXPECT_EQ(text->truncated, std::optional<bool>(true));
    std::string head;
    for (int i = 0; i < 32; ++i) head += "ab";
    // The cell reports the full length of 300000 but carries just the first 32 bytes, which are 64
    // hex digits. A reader must take the size from the length and not from the hex text.
    EXPECT_EQ(row[2], Cell(Cell::Binary{300000, head}));
  }
  // Exports keep everything.
  std::size_t text_bytes = 0;
  auto streamed = session_->stream_rows("", "SELECT t FROM g", {},
                                        [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                          // Keeps the size of the last row seen, which is enough
                                          // because g holds one row.
                                          for (const CellRow& r : batch) text_bytes = r[0].get_if<Cell::Text>()->value.size();
                                          return {};
                                        });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(text_bytes, 400000u);
}

// Texts written by the dialect read back as the same value.
TEST_F(MariaDbTypes, DialectLiteralsRoundTrip) {
  const SqlDialect& d = mysql_dialect();
  // A lone backslash at the end is the sharpest case: left undoubled, it would escape the closing
  // quote and swallow the rest of the statement. The text %_ must come back without added
  // backslashes, because MySQL keeps the backslash of \% outside a LIKE pattern.
  const std::string texts[] = {
      "plain", "it's", "back\\slash", "\\'", "''", "%_", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "line\nbreak\ttab", "trailing\\", "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // binary_literal takes bare hex digits. The sample begins with a zero byte and includes ff,
    // which is not valid UTF-8, so passing the bytes through as text would be noticed.
    auto row = session_->execute(fmt::format("SELECT {}, {}", d.string_literal(text), d.binary_literal("00ff41")), {}, 10, 0);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->page->rows[0][0], Cell::text(text));
    EXPECT_EQ(row->page->rows[0][1], Cell(Cell::Binary{3, "00ff41"}));
  }
  // Each name would be misread without quotes or with careless ones: 123 as a number, a.b as table
  // b in database a, and the backtick as the end of the identifier unless it is doubled.
  const std::string names[] = {"order", "with space", "back`tick", "123", "caf\xc3\xa9", "$dollar", "a.b"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    db_->run(fmt::format("CREATE TABLE {}.{} (id INT)", d.quote_identifier(db_->name()), d.quote_identifier(name)));
    ObjectRef ref;
    ref.database = db_->name();
    ref.name = name;
    auto qualified = session_->execute(fmt::format("SELECT COUNT(*) FROM {}", d.qualified_name(ref)), {}, 10, 0);
    ASSERT_TRUE(qualified) << qualified.error().message;
    auto referenced = session_->execute(fmt::format("SELECT COUNT(*) FROM {}", d.table_reference(ref)), {}, 10, 0);
    ASSERT_TRUE(referenced) << referenced.error().message;
    // The counts above would succeed even if quoting altered a name, as long as it altered it the
    // same way each time. Looking the name up as a string in information_schema proves that the
    // table was created under exactly that name.
    auto listed = session_->execute(
        fmt::format("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
                    d.string_literal(db_->name()), d.string_literal(name)),
        {}, 10, 0);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->page->rows.size(), 1u);
    EXPECT_EQ(listed->page->rows[0][0], Cell::text(name));
  }
  // IS TRUE and IS FALSE yield 1 when they hold, so both columns are expected to be 1, the one for
  // the false literal included.
  auto truth = session_->execute(fmt::format("SELECT {} IS TRUE, {} IS FALSE", d.boolean_literal(true), d.boolean_literal(false)), {}, 10, 0);
  ASSERT_TRUE(truth);
  EXPECT_EQ(truth->page->rows[0][0], Cell::number("1"));
  EXPECT_EQ(truth->page->rows[0][1], Cell::number("1"));
}

}  // namespace
}  // namespace cv::mysql
