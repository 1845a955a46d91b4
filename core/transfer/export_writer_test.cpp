// The export writers, driven through open_export_writer and read back from
// the file: CSV quoting and options, the text encodings, SQL INSERT literals
// and statement sizes, and the XLSX limits and cells.
#include "core/transfer/export_writer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/transfer/sql_insert_writer.hpp"
#include "core/transfer/text_encoding.hpp"
#include "core/transfer/xlsx_writer.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv {
namespace {

using fs_testing::ScratchDir;
using fs_testing::slurp;

// The columns share one type name and flag, so tests that use this differ in names and count
// alone.
std::vector<ColumnMeta> columns(std::initializer_list<const char*> names) {
  std::vector<ColumnMeta> out;
  for (const char* name : names) out.push_back(ColumnMeta{name, "text", false});
  return out;
}

// Two digits a byte with spaces between, so a failed comparison can be read byte by byte. The loop
// variable is unsigned: a byte such as E9 gives the indexes 14 and 9, where a negative char would
// index outside the digits.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One export into a scratch folder of its own. The folder is declared before the path because the
// path's initializer asks it for a name. A test may set another path before calling run.
struct Export {
  ScratchDir dir;
  std::string path = dir.path("out");

  // The whole file of one export, or the first error's message.
  std::string run(ExportFormat format, const ExportOptions& options,
                  const std::vector<ColumnMeta>& cols, const std::vector<CellRow>& rows,
                  const SqlExportTarget* target = nullptr) {
    // The calls follow the order a writer expects: open, begin with the columns, rows, finish. A
    // failure at any step comes back as a text starting with "error: ", so a table of cases can
    // compare one string for success and refusal alike.
    auto writer = open_export_writer(path, format, options, target);
    if (!writer) return "error: " + writer.error().message;
    if (auto st = (*writer)->begin(cols); !st) return "error: " + st.error().message;
    if (auto st = (*writer)->write_rows(rows); !st) return "error: " + st.error().message;
    auto bytes = (*writer)->finish();
    if (!bytes) return "error: " + bytes.error().message;
    // Read after finish, since text output is buffered and a workbook has no file before then.
    const std::string file = slurp(path);
    // The count finish returns must be the file's real size, with a byte-order mark and transcoded
    // bytes included.
    EXPECT_EQ(*bytes, file.size());
    return file;
  }
};

// One CSV export and the whole file it must give. Cases without columns turn the header off, so
// the file holds nothing but the rows.
struct CsvCase {
  const char* name;
  ExportOptions options;
  std::vector<ColumnMeta> cols;
  std::vector<CellRow> rows;
  std::string expected;
};

// Starts from the defaults and lets the caller change single fields, so that options can be
// written in place inside a table of cases.
ExportOptions with(std::function<void(ExportOptions&)> change) {
  ExportOptions options;
  change(options);
  return options;
}

// Compares whole files, line ends included. The difference between a NULL and an empty text runs
// through several cases: a NULL is written bare, as nothing or as null_text, and an empty text as
// two quotes, so a reader can tell them apart.
TEST(CsvExport, QuotesOnlyWhatMustBeQuotedAndFollowsTheOptions) {
  // In the long case the 30000 quote characters come out as 60000, each one doubled, between two
  // enclosing quotes. The 40000 plain characters before them stay bare.
  const std::vector<CsvCase> cases = {
      {"plain, comma, quote and line feed",
       {},
       columns({"a", "b"}),
       {{Cell::text("x,y"), Cell::text("say \"hi\"")}, {Cell::text("plain"), Cell::text("l1\nl2")}},
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\nplain,\"l1\nl2\"\n"},
      {"quote_all encloses empty texts too, never a NULL",
       with([](auto& o) { o.quote_all = true; }),
       columns({"a", "b", "c"}),
       {{Cell::text(""), Cell::number("1"), Cell::null()}},
       "\"a\",\"b\",\"c\"\n\"\",\"1\",\n"},
      {"crlf ends the header too",
       with([](auto& o) { o.crlf = true; }),
       columns({"a"}),
       {{Cell::text("1")}},
       "a\r\n1\r\n"},
      {"a lone NULL is an empty line, a lone empty text two quotes",
       {},
       columns({"a"}),
       {{Cell::null()}, {Cell::text("")}},
       "a\n\n\"\"\n"},
      {"null_text replaces nulls; a text that reads like it is quoted",
       with([](auto& o) { o.null_text = "NULL"; }),
       columns({"a", "b", "c"}),
       {{Cell::null(), Cell::text(""), Cell::text("NULL")}},
       "a,b,c\nNULL,\"\",\"NULL\"\n"},
      {"NULLs stay bare, empty texts are two quotes",
       with([](auto& o) { o.header = false; }),
       columns({"a", "b", "c"}),
       {{Cell::null(), Cell::null(), Cell::text("")}},
       ",,\"\"\n"},
      {"kinds: binary, bool, json, unsupported, number digits kept",
       with([](auto& o) { o.header = false; }),
       {},
       {{binary_cell(std::string_view("\x00\xff", 2), 32), Cell::boolean(true),
         Cell::json("{\"k\": 1}"), Cell::unsupported("geometry"), Cell::number("1.50")}},
       "\\x00ff,true,\"{\"\"k\"\": 1}\",<geometry>,1.50\n"},
      {"semicolon delimiter and single quote",
       with([](auto& o) {
         // With these two options x;y is enclosed because it holds the delimiter, and it's because
         // it holds the quote, which is doubled inside: 'it''s'. The header's names need neither
         // and stay bare.
         o.delimiter = ";";
         o.quote = "'";
       }),
       columns({"a", "b"}),
       {{Cell::text("x;y"), Cell::text("it's")}},
       "a;b\n'x;y';'it''s'\n"},
      {"fields far past the record buffer, plain and quoted",
       with([](auto& o) { o.header = false; }),
       {},
       {{Cell::text(std::string(40000, 'p')), Cell::text(std::string(30000, '"'))}},
       std::string(40000, 'p') + ",\"" + std::string(60000, '"') + "\"\n"},
      {"backslash t is a tab",
       with([](auto& o) { o.delimiter = "\\t"; }),
       columns({"a", "b"}),
       {{Cell::text("1"), Cell::text("2")}},
       "a\tb\n1\t2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no case can read a file left by the one before.
    Export e;
    EXPECT_EQ(e.run(ExportFormat::csv, c.options, c.cols, c.rows), c.expected);
  }
}

TEST(CsvExport, RefusesDelimitersAndQuotesThatAreNotOneAsciiCharacter) {
  // An empty text, two characters, and one character that takes two bytes in UTF-8. The last shows
  // that a single character is not enough: it must be a single ASCII byte.
  for (const char* bad : {"", ";;", "\xc2\xa7"}) {
    SCOPED_TRACE(bad);
    Export e;
    // One option is bad at a time. The delimiter is checked before the quote, so with both bad the
    // quote's message would not be seen.
    EXPECT_EQ(e.run(ExportFormat::csv, with([&](auto& o) { o.delimiter = bad; }), {}, {}),
              "error: The delimiter must be a single ASCII character.");
    EXPECT_EQ(e.run(ExportFormat::csv, with([&](auto& o) { o.quote = bad; }), {}, {}),
              "error: The quote must be a single ASCII character.");
  }
}

TEST(CsvExport, ARecordOfAnotherLengthAndWritesAfterFinishFail) {
  Export e;
  auto writer = open_export_writer(e.path, ExportFormat::csv, {}, nullptr);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin(columns({"a", "b"})));
  // begin announced two columns and this row has one cell. A short row is refused, not filled up
  // with empty fields.
  auto st = (*writer)->write_rows(std::vector<CellRow>{{Cell::text("only one")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::invalid_input);
  EXPECT_TRUE(st.error().message.starts_with("CSV error: ")) << st.error().message;

  Export f;
  auto done = open_export_writer(f.path, ExportFormat::csv, {}, nullptr);
  ASSERT_TRUE((*done)->begin(columns({"a"})));
  auto bytes = (*done)->finish();
  ASSERT_TRUE(bytes);
  // A second finish is no error: it returns the same count again. Writing rows after it is one.
  EXPECT_EQ(*(*done)->finish(), *bytes);
  EXPECT_EQ((*done)->write_rows(std::vector<CellRow>{{Cell::text("x")}}).error().message,
            "export already finished");
}

// An encoding, a UTF-8 text and the file it must become. Each expected file ends with the record's
// line feed, which is 0A 00 in UTF-16.
struct EncodingCase {
  TextEncoding encoding;
  const char* text;
  const char* expected_hex;  // the whole file, mark included
};

// The four-byte character is U+1F600. Less 10000 hex it leaves F600, whose upper ten bits give
// D83D and lower ten DE00, stored low byte first as 3D D8 00 DE. The last case keeps U+0081 as
// byte 81, although Windows-1252 assigns no character to it.
TEST(TextEncodings, MarksAndTranscodedBytes) {
  const std::vector<EncodingCase> cases = {
      {TextEncoding::utf8, "\xc3\xa9", "C3 A9 0A"},
      {TextEncoding::utf8_bom, "A", "EF BB BF 41 0A"},
      {TextEncoding::utf16le, "A", "FF FE 41 00 0A 00"},
      {TextEncoding::utf16le, "\xf0\x9f\x98\x80", "FF FE 3D D8 00 DE 0A 00"},
      {TextEncoding::latin1, "\xc3\xa9", "E9 0A"},
      {TextEncoding::latin1, "\xc2\x85", "85 0A"},
      {TextEncoding::windows1252, "\xe2\x82\xac", "80 0A"},
      {TextEncoding::windows1252, "\xc5\xb8\xc2\x81", "9F 81 0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_hex);
    Export e;
    // The header is off so that the file holds just the mark, if any, and the one text.
    const std::string file = e.run(ExportFormat::csv, with([&](auto& o) {
                                     o.encoding = c.encoding;
                                     o.header = false;
                                   }),
                                   {}, {{Cell::text(c.text)}});
    EXPECT_EQ(hex(file), c.expected_hex);
  }
}

// The refusal names the character and the encoding, and the prefix shows which writer met it: "CSV
// error" for CSV, "File error" for an SQL script.
TEST(TextEncodings, ACharacterTheEncodingLacksIsRefusedBehindTheWritersPrefix) {
  struct Case {
    TextEncoding encoding;
    ExportFormat format;
    const char* expected;
  };
  ObjectRef table;
  table.name = "t";
  // The SQL case needs this target. The CSV cases get it too, where it supplies no more than the
  // flavor for dates and bytes, and these rows have neither.
  const SqlExportTarget target{&postgres_dialect(), table};
  const std::vector<Case> cases = {
      {TextEncoding::latin1, ExportFormat::csv,
       "error: CSV error: `\xe2\x82\xac` cannot be written in Latin-1. Choose UTF-8."},
      {TextEncoding::windows1252, ExportFormat::csv,
       "error: CSV error: `\xe2\x98\x83` cannot be written in Windows-1252. Choose UTF-8."},
      {TextEncoding::latin1, ExportFormat::sql_insert,
       "error: File error: `\xe2\x82\xac` cannot be written in Latin-1. Choose UTF-8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Export e;
    // The euro sign is missing from Latin-1 but has byte 80 in Windows-1252, so the second
    // encoding needs another character that it lacks.
    const char* text = c.encoding == TextEncoding::latin1 ? "\xe2\x82\xac" : "\xe2\x98\x83";
    // Past the record buffer, so the refusal is met while writing rows.
    std::vector<CellRow> rows{{Cell::text(text)}};
    // resize keeps the bad row first and adds 1000 rows of 15 characters, about 16000 bytes of CSV
    // with their line feeds.
    rows.resize(1001, CellRow{Cell::text("padding padding")});
    EXPECT_EQ(e.run(c.format, with([&](auto& o) { o.encoding = c.encoding; }), columns({"a"}), rows,
                    &target),
              c.expected);
  }
}

// The first two writes bring three of the character's four bytes. The writer has to hold them back
// until the last one arrives, here in one write with the letter A.
TEST(TextEncodings, ACharacterCutBetweenWritesIsEncodedOnce) {
  ScratchDir dir;
  auto file = create_buffered_file(dir.path("f"));
  ASSERT_TRUE(file);
  EncodingWriter writer(std::move(*file), TextEncoding::utf16le);
  ASSERT_TRUE(writer.write("\xf0\x9f"));
  ASSERT_TRUE(writer.write("\x98"));
  ASSERT_TRUE(
      writer.write("\x80"
                   "A"));
  // Four bytes for the surrogate pair and two for the A. There is no mark in the count or in the
  // file, as write_mark was not called.
  EXPECT_EQ(writer.bytes(), 6u);
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(hex(slurp(dir.path("f"))), "3D D8 00 DE 41 00");
}

// A refusal may come from write or, where the bytes could still be the start of a character, from
// close. The test fails if both accept the text.
TEST(TextEncodings, InvalidUtf8IsRefused) {
  ScratchDir dir;
  // FF cannot start a character, C3 needs a continuation byte and gets a parenthesis, and ED A0 80
  // spells the surrogate U+D800, which UTF-8 does not allow.
  for (std::string_view bad :
       {std::string_view("\xff"), std::string_view("\xc3("), std::string_view("\xed\xa0\x80")}) {
    auto file = create_buffered_file(dir.path("f"));
    EncodingWriter writer(std::move(*file), TextEncoding::utf8);
    auto st = writer.write(bad);
    if (st) {
      auto closed = writer.close();  // a head left pending is no valid end either
      EXPECT_FALSE(closed) << hex(bad);
    } else {
      EXPECT_EQ(st.error().message, "invalid UTF-8 in export");
    }
  }
}

// The option asks for a UTF-8 mark, yet the file starts with the bracket. Without rows the array
// is still opened and closed, so the file remains valid JSON.
TEST(JsonExport, KeepsNoMarkWhateverTheEncoding) {
  Export e;
  EXPECT_EQ(e.run(ExportFormat::json, with([](auto& o) { o.encoding = TextEncoding::utf8_bom; }),
                  columns({"a"}), {}),
            "[\n]\n");
}

// A whole script for one dialect. The loop gives every case the columns a and b, so each row needs
// two cells.
struct SqlCase {
  const char* name;
  const SqlDialect* dialect;
  ExportOptions options;
  std::vector<CellRow> rows;
  std::string expected;
};

// Expected texts are complete scripts, with the session settings some dialects put before and
// after the statements. They fix the literals, the rows per statement and the quoting of the
// table's name together.
TEST(SqlInsertExport, LiteralsStatementSizesAndTarget) {
  // Shared by the cases, but each dialect forms its own reference: PostgreSQL, DuckDB and Oracle
  // write the schema public before t, SQLite and MySQL write t alone.
  ObjectRef table;
  table.schema = "public";
  table.name = "t";
  const std::vector<SqlCase> cases = {
      {"numbers bare only when they read as numbers",
       &postgres_dialect(),
       {},
       {{Cell::number("1.5E-3"), Cell::number("-7")},
        {Cell::number("NaN"), Cell::number("1,5")},
        {Cell::number("--5"), Cell::number("Infinity")}},
       "SET standard_conforming_strings = on;\n"
       "INSERT INTO \"public\".\"t\" (\"a\", \"b\") VALUES\n  (1.5E-3, -7),\n  ('NaN', "
       "'1,5'),\n  ('--5', 'Infinity');\n"},
      // Read as an exact zero negated, -0.0 would lose a float's sign.
      {"a negative zero goes as a text",
       &postgres_dialect(),
       {},
       {{Cell::number("-0.0"), Cell::number("-0e5")}, {Cell::number("-0.5"), Cell::number("0.0")}},
       "SET standard_conforming_strings = on;\n"
       "INSERT INTO \"public\".\"t\" (\"a\", \"b\") VALUES\n  ('-0.0', '-0e5'),\n  (-0.5, "
       "0.0);\n"},
      {"SQLite: infinities as overflowing literals, a CR as bytes",
       &sqlite_dialect(),
       {},
       {{Cell::number("inf"), Cell::number("-inf")}, {Cell::text("a\r\nb"), Cell::text("a\nb")}},
       "INSERT INTO \"t\" (\"a\", \"b\") VALUES\n  (9e999, -9e999),\n  (CAST(X'610d0a62' AS "
       "TEXT), 'a\nb');\n"},
      {"DuckDB: a number past 38 digits goes as a text, which its column reads exactly",
       &duckdb_dialect(),
       {},
       {{Cell::number("123456789012345678901234567890123456789"),
         Cell::number("12345678901234567890123456789012345678")},
        {Cell::number("-1234567890123456789012345678901234567.89"), Cell::number("1.5e300")}},
       "INSERT INTO \"public\".\"t\" (\"a\", \"b\") VALUES\n  "
       "('123456789012345678901234567890123456789', "
       "12345678901234567890123456789012345678),\n  ('-1234567890123456789012345678901234567.89', "
       "1.5e300);\n"},
      {"null, unsupported, bool, binary and text",
       &postgres_dialect(),
       {},
       {{Cell::null(), Cell::unsupported("x")},
        {Cell::unsupported("x", std::string("v'1")), Cell::boolean(true)},
        {binary_cell(std::string_view("\x01\xab", 2), 32), Cell::text("o'k")}},
       "SET standard_conforming_strings = on;\n"
       "INSERT INTO \"public\".\"t\" (\"a\", \"b\") VALUES\n  (NULL, NULL),\n  ('v''1', "
       "TRUE),\n  ('\\x01ab'::bytea, 'o''k');\n"},
      {"batch of 3 with 2 rows a statement",
       &sqlite_dialect(),
       with([](auto& o) { o.sql_batch_rows = 2; }),
       {{Cell::number("1"), Cell::number("2")},
        {Cell::number("3"), Cell::number("4")},
        {Cell::number("5"), Cell::number("6")}},
       "INSERT INTO \"t\" (\"a\", \"b\") VALUES\n  (1, 2),\n  (3, 4);\nINSERT INTO "
       "\"t\" (\"a\", \"b\") VALUES\n  (5, 6);\n"},
      {"a named table with a dot is one identifier; blank names the target",
       &mysql_dialect(),
       with([](auto& o) {
         // The blanks around the name are trimmed, and the dot stays inside one quoted identifier.
         o.sql_table = " s.x ";
         // Zero is raised to one row a statement, so the export still makes progress.
         o.sql_batch_rows = 0;
       }),
       {{Cell::number("1"), Cell::boolean(false)}},
       "SET NAMES utf8mb4;\nSET @cv_sql_mode = @@SESSION.sql_mode;\nSET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\nINSERT INTO `s.x` (`a`, `b`) VALUES\n  (1, FALSE);\n"
       "SET SESSION sql_mode = @cv_sql_mode;\n"},
      // The command-line client reads the script in the character set it names.
      {"a MariaDB script names its character set",
       &mysql_dialect(),
       with([](auto& o) { o.encoding = TextEncoding::windows1252; }),
       {{Cell::text("\xc3\xa9"), Cell::null()}},
       "SET NAMES latin1;\nSET @cv_sql_mode = @@SESSION.sql_mode;\nSET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\nINSERT INTO `t` (`a`, `b`) VALUES\n  ('\xe9', NULL);\n"
       "SET SESSION sql_mode = @cv_sql_mode;\n"},
      {"oracle takes one row a statement",
       &oracle_dialect(),
       with([](auto& o) { o.sql_table = "   "; }),
       {{Cell::number("1"), Cell::number("2")}, {Cell::number("3"), Cell::number("4")}},
       "INSERT INTO \"public\".\"t\" (\"a\", \"b\") VALUES\n  (1, 2);\nINSERT INTO "
       "\"public\".\"t\" (\"a\", \"b\") VALUES\n  (3, 4);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Export e;
    // Built inside the loop because the dialect changes, and declared before run is called, since
    // the writer refers to the dialect while it works.
    const SqlExportTarget target{c.dialect, table};
    EXPECT_EQ(e.run(ExportFormat::sql_insert, c.options, columns({"a", "b"}), c.rows, &target),
              c.expected);
  }
}

// Compares three ways to the same literal: the appending function the writer uses,
// sql_cell_literal, and the dialect's own string_literal.
TEST(SqlInsertExport, EveryDialectsOwnStringLiteralIsWritten) {
  // The writer copies plain texts between the quotes itself; what it
  // writes must stay the dialect's own literal, plain or not.
  const std::vector<std::string> texts = {
      "",     "plain text 2024-01-01 00:00:00+00", "o'k", "a\"b", "back\\slash", "tab\tand\nline",
      "\x7f", "caf\xc3\xa9",                         "`tick`", "50% $1 ?",  "--comment"};
  const SqlDialect* dialects[] = {
      &postgres_dialect(),  &redshift_dialect(),  &duckdb_dialect(),   &vertica_dialect(),
      &mysql_dialect(),     &clickhouse_dialect(), &sqlserver_dialect(), &oracle_dialect(),
      &sqlite_dialect(),    &d1_dialect(),         &snowflake_dialect(), &bigquery_dialect(),
      &mongo_dialect(),     &partiql_dialect(),    &redis_dialect(),     &cql_dialect(),
      &query_dsl_dialect(), &cypher_dialect()};
  for (const SqlDialect* dialect : dialects) {
    // The trace shows the dialect by its quoting alone, so dialects that quote alike, such as
    // PostgreSQL and DuckDB, give the same line on failure.
    SCOPED_TRACE(dialect->quote_identifier("dialect"));
    // Derived once for a dialect and reused for all its cells.
    const SqlPlainStringForm plain = SqlPlainStringForm::of(*dialect);
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      // The same characters go in as a text, a date and a number, since the cell's kind takes part
      // in choosing the literal.
      for (const Cell& cell : {Cell::text(text), Cell::temporal(text, false), Cell::number(text)}) {
        // Starts with a parenthesis to show that the function appends and leaves what is already
        // in the buffer.
        std::string written = "(";
        std::string scratch;
        append_sql_cell_literal(written, *dialect, plain, cell, scratch);
        EXPECT_EQ(written, "(" + sql_cell_literal(*dialect, cell));
        // Numbers have their own rules for bare and quoted forms and are left out of this check.
        // Dates are held to it, as none of these texts has a signed year to rewrite.
        if (!cell.get_if<Cell::Number>()) {
          EXPECT_EQ(written, "(" + dialect->string_literal(text));
        }
      }
    }
  }
}

// Dates and times are shown with astronomical, signed years; a script must
// write them as the server reads them back. SQLite text with NUL: SQLite
// stops reading a statement at the NUL.
TEST(SqlInsertExport, LiteralsReadBackAsTheSameValue) {
  // One cell and the exact literal it must become in the given dialect, without the statement
  // around it.
  struct Case {
    const char* name;
    const SqlDialect* dialect;
    Cell cell;
    std::string literal;
  };
  // Signed years count a year 0, the BC form does not, so the BC year is one minus the signed one:
  // 1 - (-43) = 44, 1 - 0 = 1 and 1 - (-4712) = 4713. DuckDB reads negative years itself, and
  // there just the plus sign of a large year is dropped.
  const Case cases[] = {
      {"pg before 1 AD", &postgres_dialect(), Cell::temporal("-0043-03-15", false),
       "'0044-03-15 BC'"},
      {"pg year 0", &postgres_dialect(), Cell::temporal("0000-01-01", false), "'0001-01-01 BC'"},
      {"pg zoned BC", &postgres_dialect(), Cell::temporal("-4712-01-01T10:00:00+00:00", true),
       "'4713-01-01T10:00:00+00:00 BC'"},
      {"pg past 9999", &postgres_dialect(), Cell::temporal("+12345-06-07", false), "'12345-06-07'"},
      {"pg usual", &postgres_dialect(), Cell::temporal("2024-01-02 03:04:05", false),
       "'2024-01-02 03:04:05'"},
      {"pg infinity", &postgres_dialect(), Cell::temporal("-infinity", false), "'-infinity'"},
      {"pg time", &postgres_dialect(), Cell::temporal("12:34:56", false), "'12:34:56'"},
      {"duckdb past 9999", &duckdb_dialect(), Cell::temporal("+5877642-06-25", false),
       "'5877642-06-25'"},
      {"duckdb before 1 AD", &duckdb_dialect(), Cell::temporal("-4712-01-01", false),
       "'-4712-01-01'"},
      // A literal -0 is the integer zero; the float keeps its sign as text.
      {"pg negative zero", &postgres_dialect(), Cell::number("-0"), "'-0'"},
      {"mysql negative zero", &mysql_dialect(), Cell::number("-0.0"), "'-0.0'"},
      {"pg zero", &postgres_dialect(), Cell::number("0"), "0"},
      {"pg negative number", &postgres_dialect(), Cell::number("-0.5"), "-0.5"},
      {"sqlite NUL", &sqlite_dialect(), Cell::text(std::string("a\0b", 3)),
       "CAST(X'610062' AS TEXT)"},
      {"sqlite plain", &sqlite_dialect(), Cell::text("ab"), "'ab'"},
      // The command-line client reads a script's raw NUL as the end of it.
      {"mysql NUL", &mysql_dialect(), Cell::text(std::string("a\0b", 3)), "'a\\0b'"},
      // MySQL reads a literal of more than 65 digits as an overflowing DECIMAL.
      {"mysql 65 digits", &mysql_dialect(), Cell::number("-" + std::string(65, '9')),
       "-" + std::string(65, '9')},
      {"mysql 66 digits", &mysql_dialect(), Cell::number("1" + std::string(65, '0')),
       "'1" + std::string(65, '0') + "'"},
      {"mysql long fraction", &mysql_dialect(), Cell::number("0." + std::string(70, '0') + "5"),
       "'0." + std::string(70, '0') + "5'"},
      {"mysql long exponent form", &mysql_dialect(), Cell::number("1.7976931348623157e308"),
       "1.7976931348623157e308"},
      {"pg 66 digits", &postgres_dialect(), Cell::number("1" + std::string(65, '0')),
       "1" + std::string(65, '0')},
      // A SQLite real reads back as a real only with a point; an integer
      // cell of the same digits stays an integer.
      {"sqlite whole real", &sqlite_dialect(), Cell::number("1000000000000000", true),
       "1000000000000000.0"},
      {"sqlite whole integer", &sqlite_dialect(), Cell::number("1000000000000000"), "1000000000000000"},
      {"sqlite negative zero real", &sqlite_dialect(), Cell::number("-0.0", true), "-0.0"},
      {"sqlite real", &sqlite_dialect(), Cell::number("-2.5", true), "-2.5"},
      {"sqlite infinite real", &sqlite_dialect(), Cell::number("-inf", true), "-9e999"},
      {"pg real mark", &postgres_dialect(), Cell::number("-0.0", true), "'-0.0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sql_cell_literal(*c.dialect, c.cell), c.literal);
  }
}

// CSV and JSON files write a signed year as the source's server reads it,
// and every other value as the grid shows it.
TEST(CsvAndJsonExport, SignedYearsAreWrittenAsTheSourcesServerReadsThem) {
  // The cell as shown and as written, with the flavor of the server it came from. No flavor stands
  // for an export without a source, where the date must stay as it is.
  struct Case {
    std::optional<Flavor> source;
    std::string shown;
    std::string written;
  };
  // The conversion also runs the other way: for DuckDB and SQLite a year in BC form turns signed,
  // 44 BC into 1 - 44 = -43 and 4713 BC into -4712. Ordinary dates and -infinity pass unchanged.
  const Case cases[] = {
      {Flavor::postgres, "-0043-03-15", "0044-03-15 BC"},
      {Flavor::postgres, "+10000-01-01 00:00:00", "10000-01-01 00:00:00"},
      {Flavor::postgres, "-0043-03-15T12:00:00+00:00", "0044-03-15T12:00:00+00:00 BC"},
      {Flavor::postgres, "2000-01-01", "2000-01-01"},
      {Flavor::postgres, "-infinity", "-infinity"},
      {Flavor::duckdb, "+5877642-06-25", "5877642-06-25"},
      {std::nullopt, "-0043-03-15", "-0043-03-15"},
      // PostgreSQL's cells show such a year in its own form.
      {Flavor::postgres, "0044-03-15 BC", "0044-03-15 BC"},
      {Flavor::duckdb, "0044-03-15 BC", "-0043-03-15"},
      {Flavor::sqlite, "4713-11-24T00:00:00+00:00 BC", "-4712-11-24T00:00:00+00:00"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Null when the case has no source. The target built from it is then not handed over at all,
    // as the opener is given a null pointer instead.
    const SqlDialect* dialect = c.source ? &dialect_for_flavor(*c.source) : nullptr;
    const SqlExportTarget target{dialect, ObjectRef{}};
    const std::vector<ColumnMeta> columns = {ColumnMeta{.name = "d"}};
    const std::vector<CellRow> rows = {{Cell::temporal(c.shown, false)}};
    // Both formats use one path, as opening a text format empties the file left by the round
    // before.
    for (const ExportFormat format : {ExportFormat::csv, ExportFormat::json}) {
      const std::string path = dir.path("dated");
      auto writer = open_export_writer(path, format, ExportOptions{}, c.source ? &target : nullptr);
      ASSERT_TRUE(writer) << writer.error().message;
      ASSERT_TRUE((*writer)->begin(columns));
      ASSERT_TRUE((*writer)->write_rows(rows));
      ASSERT_TRUE((*writer)->finish());
      // The dates hold no delimiter or quote, so CSV writes them bare under the header. JSON
      // always has them in quotes.
      EXPECT_EQ(slurp(path), format == ExportFormat::csv ? "d\n" + c.written + "\n"
                                                         : "[\n  {\"d\":\"" + c.written + "\"}\n]\n");
    }
  }
}

// Bytes leave a CSV or JSON file in the form the source's engine reads
// back from text: DuckDB's escapes, every byte one ("\x00ff" is three
// bytes to DuckDB), an empty value as the empty text; "\x" and hex digits
// for the others, as PostgreSQL reads them.
TEST(CsvAndJsonExport, BytesAreWrittenAsTheSourcesEngineReadsThem) {
  // The CSV and JSON forms are listed apart because JSON doubles each backslash, and because CSV
  // has to mark an empty text with quotes.
  struct Case {
    Flavor source;
    std::string bytes;
    std::string csv;
    std::string json;
  };
  // Bytes 00 FF become \x00\xFF for DuckDB, with upper-case digits and a prefix for each byte, but
  // \x00ff with one prefix for PostgreSQL. An empty value is an empty text for DuckDB, two quotes
  // in CSV so that it is not read as NULL, and a lone \x for MySQL.
  const Case cases[] = {
      {Flavor::duckdb, std::string("\x00\xff", 2), R"(\x00\xFF)", R"("\\x00\\xFF")"},
      {Flavor::duckdb, "abc", R"(\x61\x62\x63)", R"("\\x61\\x62\\x63")"},
      {Flavor::duckdb, "", R"("")", R"("")"},
      {Flavor::postgres, std::string("\x00\xff", 2), R"(\x00ff)", R"("\\x00ff")"},
      {Flavor::mysql, "", R"(\x)", R"("\\x")"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    const SqlExportTarget target{&dialect_for_flavor(c.source), ObjectRef{}};
    const std::vector<ColumnMeta> columns = {ColumnMeta{.name = "b"}};
    const std::vector<CellRow> rows = {{binary_cell(std::string_view(c.bytes), 64)}};
    for (const ExportFormat format : {ExportFormat::csv, ExportFormat::json}) {
      const std::string path = dir.path("bytes");
      auto writer = open_export_writer(path, format, ExportOptions{}, &target);
      ASSERT_TRUE(writer) << writer.error().message;
      ASSERT_TRUE((*writer)->begin(columns));
      ASSERT_TRUE((*writer)->write_rows(rows));
      ASSERT_TRUE((*writer)->finish());
      EXPECT_EQ(slurp(path), format == ExportFormat::csv ? "b\n" + c.csv + "\n"
                                                         : "[\n  {\"b\":" + c.json + "}\n]\n");
    }
  }
}

// The row count is held between one and the smaller of the common cap and the dialect's own limit:
// 0 becomes 1, 50000 becomes kMaxSqlBatchRows for PostgreSQL, and Oracle gets 1 whatever was
// asked.
TEST(SqlInsertExport, RowsPerStatementAreCappedAndNoTargetIsRefused) {
  EXPECT_EQ(sql_insert_rows_per_statement(postgres_dialect(), 50000), kMaxSqlBatchRows);
  EXPECT_EQ(sql_insert_rows_per_statement(postgres_dialect(), 0), 1u);
  EXPECT_EQ(sql_insert_rows_per_statement(oracle_dialect(), 500), 1u);
  EXPECT_EQ(sql_insert_rows_per_statement(bigquery_dialect(), 5000),
            std::min<std::size_t>(5000, bigquery_dialect().max_insert_rows()));
  Export e;
  EXPECT_EQ(e.run(ExportFormat::sql_insert, {}, {}, {}), "error: SQL export needs a target table.");
  // The missing target is found before the file is opened, so the refusal leaves nothing on the
  // disk.
  EXPECT_FALSE(std::filesystem::exists(e.path));
}

// A text becomes a number cell only if a double keeps its digits: 15 digits pass, 16 and 17 do
// not. 1e400 is out of a double's range, and 1,5 is not a number in this notation. Leading zeros
// do not prevent it, so 0042 becomes 42.
TEST(XlsxExport, NumberTest) {
  struct Case {
    const char* text;
    bool numeric;
    double value;
  };
  for (const Case& c : std::vector<Case>{{"42", true, 42},
                                         {"-7.5", true, -7.5},
                                         {"1E3", true, 1000},
                                         {"0042", true, 42},
                                         {"0.1", true, 0.1},
                                         {"123456789012345", true, 123456789012345.0},
                                         {"1234567890123456", false, 0},
                                         {"12345678901234567", false, 0},
                                         {"1e400", false, 0},
                                         {"NaN", false, 0},
                                         {"1,5", false, 0},
                                         {"", false, 0}}) {
    SCOPED_TRACE(c.text);
    double value = 0;
    EXPECT_EQ(xlsx_numeric_value(c.text, value), c.numeric);
    // The output value is compared only where the text was taken as a number; the zeros in the
    // refused cases are fillers.
    if (c.numeric) {
      EXPECT_DOUBLE_EQ(value, c.value);
    }
  }
}

// The files this process holds open under `folder`, removed ones too.
std::vector<std::string> open_files_under(const std::string& folder) {
  // Relies on Linux, where each entry in this folder is a link to an open file. The link of a
  // removed file still starts with its old path, which is how files without a name are found.
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // An entry may be gone or unreadable by the time it is looked at. The error code keeps
    // read_symlink from throwing, and such an entry is skipped.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // The slash keeps a neighbouring folder whose name merely starts the same from being counted.
    if (!error && target.starts_with(folder + "/")) held.push_back(target);
  }
  return held;
}

// One writer goes through its life without finish: rows, a refused row and destruction. At no
// point may a file appear at the path, as the workbook is created at finish.
TEST(XlsxExport, LimitsEstimateAndNoFileUntilFinish) {
  Export e;
  auto writer = open_export_writer(e.path, ExportFormat::xlsx, {}, nullptr);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin(columns({"a", "b"})));
  ASSERT_TRUE((*writer)->write_rows(std::vector<CellRow>{{Cell::text("abc"), Cell::number("1")},
                                                         {Cell::text("de"), Cell::null()}}));
  // No file exists yet to be measured, so this figure is the writer's running estimate and not a
  // size on disk.
  EXPECT_EQ((*writer)->bytes_written(), 21u);
  EXPECT_FALSE(std::filesystem::exists(e.path));

  // One character over the limit of 32,767. The row also has one cell for two columns, and the
  // message shows that the length is what gets reported.
  auto too_long =
      (*writer)->write_rows(std::vector<CellRow>{{Cell::text(std::string(32768, 'x'))}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message,
            "Excel export failed: String exceeds Excel's limit of 32,767 characters.");

  // One column more than a sheet holds. begin refuses it, before any row is accepted.
  std::vector<ColumnMeta> wide(kXlsxMaxColumns + 1, ColumnMeta{"c", "text", false});
  Export w;
  auto wide_writer = open_export_writer(w.path, ExportFormat::xlsx, {}, nullptr);
  EXPECT_EQ((*wide_writer)->begin(wide).error().message,
            "Excel sheets hold at most 16,384 columns.");
  // Destroys the writer without finish, as happens when an export is given up. After this the
  // folder must be empty, and no descriptor may still point into it.
  writer->reset();
  EXPECT_FALSE(std::filesystem::exists(e.path));  // abandoned: no file
  EXPECT_TRUE(fs_testing::names_in(e.dir.dir()).empty());
  // Nor a file without a name kept open there: the rows' spool took the
  // disk's space until the program ended.
  const std::vector<std::string> held = open_files_under(e.dir.dir());
  // The message is built only when the check fails, so front is not called on an empty vector.
  EXPECT_TRUE(held.empty()) << "still open: " << held.front();
}

TEST(XlsxExport, TheRowLimitIsCheckedPerBatchBeforeWriting) {
  Export e;
  auto writer = open_export_writer(e.path, ExportFormat::xlsx, {}, nullptr);
  ASSERT_TRUE((*writer)->begin(columns({"a"})));
  // The header takes one row, so 1,048,575 rows bring the sheet to exactly 1,048,576. Rows without
  // cells keep a batch of this size cheap.
  const std::vector<CellRow> batch(1048575, CellRow{});
  ASSERT_TRUE((*writer)->write_rows(batch));  // header plus rows fill the sheet
  // A single row more must be refused as a whole batch, with a message that points to CSV.
  auto over = (*writer)->write_rows(std::vector<CellRow>(1, CellRow{Cell::number("1")}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Excel sheets hold at most 1,048,576 rows. Export CSV instead.");
  EXPECT_EQ(over.error().kind, ErrorKind::invalid_input);
}

// The processor time of the whole process so far.
std::chrono::milliseconds process_cpu_time() {
  // This clock adds up the time of all threads in the process, so work left running on a thread
  // other than the test's is counted too.
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(now.tv_sec) +
                                                               std::chrono::nanoseconds(now.tv_nsec));
}

// Packing the workbook at the end takes seconds for a big sheet: a stop
// asked for meanwhile ends it at once, and neither the file nor any part of
// it stays behind, then or once the packing would have ended; nor does the
// packing go on using the processor for a file nobody gets.
TEST(XlsxExport, AStopDuringTheFinalPackingEndsItAtOnceAndLeavesNoFile) {
  // Built once and reused by each workbook below, so that making the texts does not count in the
  // times measured.
  std::vector<CellRow> rows;
  // Must not be zero: shifts and exclusive ors of zero give zero again, and the last column would
  // then hold the same text in each row.
  std::uint64_t mixed = 0x9e3779b97f4a7c15ULL;
  // A 64-bit counter, as i * 104729 reaches about 42 billion, which does not fit in 32 bits.
  for (std::int64_t i = 0; i < 400000; ++i) {
    // Text that packs slowly, as real data does more than counting does.
    mixed ^= mixed << 13, mixed ^= mixed >> 7, mixed ^= mixed << 17;
    rows.push_back({Cell::text(fmt::format("name {} of the row", i)),
                    Cell::number(std::to_string(i)),
                    Cell::text(fmt::format("{:x}{:x}", i * 7919, i * 104729)),
                    Cell::text(fmt::format("{:016x}{:016x}{:016x}", mixed, mixed * 31, ~mixed))});
  }
  // The rows written `times` over: a faster machine packs them twice.
  int times = 1;
  // Returns a writer that has all its rows but is not finished, so the caller can time finish
  // alone. It captures times by reference and so follows the loop below. The Export must outlive
  // the writer, which is why callers declare it first.
  const auto filled = [&](Export& e) {
    auto writer = open_export_writer(e.path, ExportFormat::xlsx, {}, nullptr);
    EXPECT_TRUE(writer);
    EXPECT_TRUE((*writer)->begin(columns({"name", "n", "hex", "mixed"})));
    for (int time = 0; time < times; ++time) {
      // 80 batches of 5000 rows. The row count is a multiple of 5000, which subspan needs here: a
      // count past the end of the span is undefined.
      for (std::size_t at = 0; at < rows.size(); at += 5000) {
        EXPECT_TRUE((*writer)->write_rows(std::span<const CellRow>(rows).subspan(at, 5000)));
      }
    }
    // The pointer sits inside the result object, so it has to be moved out explicitly.
    return std::move(*writer);
  };
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };

  // The stop comes 100 ms in; the processor is looked at from 1 s after it.
  std::int64_t full_ms = 0;
  // Measures an undisturbed finish, and doubles the rows if that takes under two seconds. Leaving
  // by break keeps times at the count that was long enough, and filled uses it again below. Two
  // rounds make 800,000 rows; a third would go past the sheet's row limit.
  for (; times <= 2; ++times) {
    Export whole;
    auto full = filled(whole);
    const auto full_start = Clock::now();
    ASSERT_TRUE(full->finish());
    full_ms = ms_since(full_start);
    if (full_ms >= 2000) break;
  }
  // The later checks compare a stopped finish with this time, so a short one would prove nothing.
  // The test ends here instead.
  ASSERT_GE(full_ms, 2000) << "too few rows to tell a stop from the end";

  // The faster of the two stopped runs is judged, so one delay on a busy machine does not fail the
  // test.
  auto best_ms = full_ms;
  for (int run = 0; run < 2; ++run) {
    Export e;
    auto writer = filled(e);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Has to be set before finish, which blocks this thread until it ends. The flag is therefore
    // raised from a second thread.
    writer->stop_when(stop);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop->store(true);
    });
    const auto start = Clock::now();
    auto ended = writer->finish();
    best_ms = std::min(best_ms, ms_since(start));
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable ends the program.
    stopper.join();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, ErrorKind::cancelled);
    // The folder is looked at after the writer is gone, so a temporary file that outlived it would
    // be found.
    writer.reset();
    EXPECT_TRUE(fs_testing::names_in(e.dir.dir()).empty());
    if (run == 0) {
      // 1100 ms after the start is one second after the stop, which gives the packing time to wind
      // down.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1100));
      const auto before = process_cpu_time();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // A thread still packing would use up to 500 ms of processor time in this window, well over
      // the 150 allowed for other work.
      EXPECT_LT(process_cpu_time() - before, std::chrono::milliseconds(150))
          << "the stopped packing still uses the processor";
    }
    if (run == 1) {
      // Waits for as long as the full packing took and half a second more. Packing that had gone
      // on unnoticed would have written its file by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(full_ms + 500));
      EXPECT_TRUE(fs_testing::names_in(e.dir.dir()).empty()) << "the packing went on into a file";
    }
  }
  // The 100 ms before the stop plus a third of the full time: with a full time of 3000 ms the
  // stopped finish has to end in under 1100 ms.
  EXPECT_LT(best_ms, 100 + full_ms / 3) << "full " << full_ms << " ms";
}

// The workbook read back by openpyxl, when the test machine has it.
TEST(XlsxExport, ARealReaderSeesTypedCellsAndInlineTexts) {
  // Debian's python3-openpyxl, whatever python3 comes first on PATH.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) {
    CV_SKIP_OR_FAIL("python3-openpyxl is not installed");
  }
  Export e;
  e.path = e.dir.path("out.xlsx");  // the reader goes by the extension
  // The first row gives one cell of each type. In the second, the 17-digit number has to come back
  // as a text with its digits intact, and a NULL and an empty text both read as None.
  const std::string file =
      e.run(ExportFormat::xlsx, {}, columns({"n", "b", "t", "j"}),
            {{Cell::number("42"), Cell::boolean(true), Cell::text("caf\xc3\xa9 <&>"),
              Cell::json("{\"a\":1}")},
             {Cell::number("12345678901234567"), Cell::null(), Cell::text(""), Cell::null()}});
  // A workbook is a zip archive and starts with other bytes, so this prefix can only be a message
  // from run.
  ASSERT_FALSE(file.starts_with("error")) << file;
  const std::string script = e.dir.path("read.py");
  // Lists whether the archive has a shared string table, then the sheet's title and each row with
  // Python's repr, which shows a number and a text of the same digits differently.
  fs_testing::put(script,
                  "import sys, zipfile, openpyxl\n"
                  "print('xl/sharedStrings.xml' in zipfile.ZipFile(sys.argv[1]).namelist())\n"
                  "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                  "print(ws.title)\n"
                  "for row in ws.iter_rows(values_only=True): print(repr(row))\n");
  const std::string out = e.dir.path("read.txt");
  // The shell sends the script's output into a file to be compared. An exception in Python gives a
  // status other than 0 and stops the test here.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + e.path + " > " + out).c_str()), 0);
  // Texts are kept inline, not in a shared table held in memory; an empty
  // text leaves its cell empty, as the workbook writer does.
  EXPECT_EQ(slurp(out),
            "False\n"
            "Sheet1\n"
            "('n', 'b', 't', 'j')\n"
            "(42, True, 'caf\xc3\xa9 <&>', '{\"a\":1}')\n"
            "('12345678901234567', None, None, None)\n");
}

// A workbook escapes a control character as _xHHHH_, and every reader turns
// such a run back into its character: a text that reads as one is escaped
// in turn, so each text comes back as it was, a control character too.
TEST(XlsxExport, TextsThatLookLikeTheWorkbooksEscapesComeBackAsTheyWere) {
  // A vertical tab is a control character the workbook escapes itself.
  const std::vector<std::string> texts = {"_x0041_", "a_x000B_b", "_x005F_", "_X0041_", "_x00_", "_x0041",
                                          "__x0041__", "_x0041__x0042_", "\x0b", "_x000B_\x0b"};
  std::vector<CellRow> rows;
  // One text a row, so the order in the sheet's XML is the order of the list.
  for (const std::string& text : texts) rows.push_back({Cell::text(text)});
  Export e;
  e.path = e.dir.path("out.xlsx");
  const std::string file = e.run(ExportFormat::xlsx, {}, columns({"t"}), rows);
  ASSERT_FALSE(file.starts_with("error")) << file;
  // The sheet's texts read by the format's own rule for these escapes.
  const std::string script = e.dir.path("read.py");
  // Reads the raw XML, skips the header's text, undoes the XML entities and then the escapes in
  // one pass. For example _x005F_x0041_ gives _x0041_: the match takes _x005F_ for an underscore
  // and goes on behind it, so the rest is not decoded again. A vertical tab is printed as <VT> to
  // be visible.
  fs_testing::put(script,
                  "import sys, re, zipfile, html\n"
                  "xml = zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode()\n"
                  "for t in re.findall(r'<t[^>]*>(.*?)</t>', xml, re.S)[1:]:\n"
                  "    v = re.sub(r'_x([0-9A-Fa-f]{4})_', lambda m: chr(int(m.group(1), 16)), html.unescape(t))\n"
                  "    print(v.replace('\\x0b', '<VT>'))\n");
  const std::string out = e.dir.path("read.txt");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + e.path + " > " + out).c_str()), 0);
  std::string want;
  for (const std::string& text : texts) {
    // Makes the same <VT> replacement as the script, so both sides can be compared as plain lines.
    for (char c : text) want += c == '\x0b' ? std::string("<VT>") : std::string(1, c);
    want += "\n";
  }
  EXPECT_EQ(slurp(out), want);
}

// A file system that takes no more bytes (a full disk, a quota; here the
// process's file size limit) fails the export with the system's reason, not
// the zip library's code, and leaves no file.
TEST(XlsxExport, AFileSystemThatTakesNoMoreSaysSo) {
  // 20000 texts of 192 hex digits are 3.84 million characters. Varied hex digits carry four bits
  // each, so packing can at best about halve them, and the workbook stays far above the 512 KiB
  // allowed below.
  std::vector<CellRow> rows;
  std::uint64_t seed = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int j = 0; j < 12; ++j) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      text += fmt::format("{:016x}", seed);
    }
    rows.push_back({Cell::text(text)});
  }
  Export e;
  e.path = e.dir.path("out.xlsx");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with EFBIG, the error the export has to report. It is set before the limit is
  // lowered.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Lowers just the soft limit. The hard limit stays as it was, so the process may raise the soft
  // one again afterwards.
  const rlimit small{512 * 1024, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, the test's own output included, so it is put back right
  // after the run and before any check can write a message.
  const std::string file = e.run(ExportFormat::xlsx, {}, columns({"t"}), rows);
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Restored after the limit, so that no write can meet the small limit with the signal's default
  // action in force.
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(file, "error: Excel export failed: " + std::string(std::strerror(EFBIG)));
  // The part written before the failure must be removed, so a cut-off workbook is not taken for a
  // finished one.
  EXPECT_FALSE(std::filesystem::exists(e.path));
}

}  // namespace
}  // namespace cv
