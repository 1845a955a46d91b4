// The import readers over real files: decoding of every encoding, CSV
// records and options, the two JSON layouts with their raw member text,
// malformed files with the place of the fault, the preview and the mapped
// rows; and the value checks by declared type.
#include "core/transfer/import_reader.hpp"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/cut_text.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/transfer/export_writer.hpp"
#include "core/transfer/import_check.hpp"

namespace cv {
namespace {

using fs_testing::put;
using fs_testing::ScratchDir;

// Cells written compactly for comparison: null as ∅, cells joined by "|".
std::string show(const ImportCells& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += '|';
    out += row[i] ? *row[i] : "∅";
  }
  return out;
}

std::string show(const ImportPreview& preview) {
  std::string out;
  for (std::size_t i = 0; i < preview.headers.size(); ++i) {
    if (i > 0) out += '|';
    out += preview.headers[i];
  }
  for (const ImportCells& row : preview.rows) out += "\n" + show(row);
  return out;
}

ImportSource csv_source(const std::string& path, CsvOptions options = {}) {
  return ImportSource{ImportSource::Csv{path, std::move(options)}};
}
ImportSource json_source(const std::string& path) {
  return ImportSource{ImportSource::Json{path}};
}

// The preview or the error message.
std::string preview_of(const ImportSource& source, std::size_t limit = 20) {
  auto preview = read_import_preview(source, limit);
  if (!preview) return "error: " + preview.error().message;
  return show(*preview);
}

TEST(ImportPreviewCsv, ReadsRecordsWithTheChosenOptions) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    CsvOptions options;
    std::string expected;
  };
  CsvOptions no_header;
  no_header.has_header = false;
  CsvOptions tab_escape;
  tab_escape.delimiter = "\\t";
  CsvOptions tab_char;
  tab_char.delimiter = "\t";
  CsvOptions null_text;
  null_text.null_text = "NULL";
  CsvOptions empty_null;
  empty_null.empty_as_null = true;
  CsvOptions semicolon_single;
  semicolon_single.delimiter = ";";
  semicolon_single.quote = "'";
  CsvOptions utf16;
  utf16.encoding = TextEncoding::utf16le;
  CsvOptions latin1;
  latin1.encoding = TextEncoding::latin1;
  CsvOptions bom;
  bom.encoding = TextEncoding::utf8_bom;
  const Case cases[] = {
      {"quotes, doubled quotes, a delimiter and a line break inside",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n\"two\nlines\",z\n", {}, "a|b\nx,y|say \"hi\"\ntwo\nlines|z"},
      {"CRLF and CR line ends, no final line end", "a,b\r\n1,2\r3,4", {}, "a|b\n1|2\n3|4"},
      {"empty lines are skipped", "a,b\n\n1,2\n\n", {}, "a|b\n1|2"},
      // A one-column export writes a NULL as an empty line.
      {"in one column an empty line is a NULL", "a\n\n1\r\n\r\n\"\"\n\n", {},
       "a\n∅\n1\n∅\n\n∅"},
      {"empty lines before the first record are skipped", "\n\na\n1\n", {}, "a\n1"},
      {"rows of other lengths than the header", "a,b\n1\n1,2,3\n", {}, "a|b\n1\n1|2|3"},
      {"a shorter row after a longer one", "a,b,c\n1,\"x\"\n2\n", {}, "a|b|c\n1|x\n2"},
      {"no header: column names up to the widest row", "1,2\n3,4,5\n", no_header,
       "column_1|column_2|column_3\n1|2\n3|4|5"},
      {"no header, one column: empty lines before the first record are NULLs",
       "\n\r\n1\n\n", no_header, "column_1\n∅\n∅\n1\n∅"},
      {"no header: a file of empty lines only is of NULLs in one column", "\n\n", no_header,
       "column_1\n∅\n∅"},
      {"no header, two columns: empty lines before the first record are skipped", "\n1,2\n\n",
       no_header, "column_1|column_2\n1|2"},
      {"only a header", "a,b\n", {}, "a|b"},
      {"an empty file", "", {}, ""},
      {"backslash-t is a tab", "a\tb\n1\t2\n", tab_escape, "a|b\n1|2"},
      {"a real tab character", "a\tb\n1\t2\n", tab_char, "a|b\n1|2"},
      {"other delimiter and quote", "a;b\n'1;2';x\n", semicolon_single, "a|b\n1;2|x"},
      // As PostgreSQL reads its CSV: an unquoted empty field is NULL, a quoted
      // one the empty text.
      {"an unquoted empty field is NULL, a quoted one the empty text", "a,b,c\n,\"\",x\n", {},
       "a|b|c\n∅||x"},
      {"null text: exact match only, unquoted only", "a,b,c,d\nNULL,null,,\"NULL\"\n", null_text,
       "a|b|c|d\n∅|null||NULL"},
      {"empty as null takes quoted empty fields too", "a,b,c\n,\"\",x\n", empty_null,
       "a|b|c\n∅|∅|x"},
      {"a quote inside an unquoted field is kept", "a\nsay \"x\"\n", {}, "a\nsay \"x\""},
      {"utf16le with its mark", std::string("\xFF\xFE" "a\0,\0b\0\n\0\xAC\x20,\0" "1\0", 16), utf16,
       "a|b\n€|1"},
      {"latin1 reads windows-1252: 0x80 is the euro sign", "a\n\x80\xE9\n", latin1, "a\n€é"},
      {"the UTF-8 mark is dropped when utf8-bom is chosen", "\xEF\xBB\xBF" "a\n1\n", bom, "a\n1"},
      {"the UTF-8 mark is dropped when utf8 is chosen", "\xEF\xBB\xBF" "a\n1\n", {}, "a\n1"},
      {"a mark names the encoding whatever was chosen",
       std::string("\xFF\xFE" "a\0\n\0", 6), latin1, "a"},
      {"malformed UTF-8 becomes U+FFFD", "a\n\xC3(\xFF\n", {}, "a\n\xEF\xBF\xBD(\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("f.csv");
    put(path, c.bytes);
    EXPECT_EQ(preview_of(csv_source(path, c.options)), c.expected);
  }
}

// The program's own CSV export reads back with the import's matching options
// as it went: NULL and the empty text apart, a text that reads like the null
// text, one-column files whose NULL is an empty line.
TEST(ImportPreviewCsv, ReadsItsOwnExportBackAsItWent) {
  struct Case {
    const char* what;
    std::function<void(ExportOptions&, CsvOptions&)> options;
    std::size_t columns;
  };
  const Case cases[] = {
      {"defaults", [](ExportOptions&, CsvOptions&) {}, 3},
      {"every field quoted", [](ExportOptions& o, CsvOptions&) { o.quote_all = true; }, 3},
      {"a null text", [](ExportOptions& o, CsvOptions& i) { o.null_text = i.null_text = "NULL"; }, 3},
      {"CRLF, tab and single quote",
       [](ExportOptions& o, CsvOptions& i) {
         o.crlf = true;
         o.delimiter = i.delimiter = "\\t";
         o.quote = i.quote = "'";
       },
       3},
      {"one column", [](ExportOptions&, CsvOptions&) {}, 1},
      {"one column, every field quoted", [](ExportOptions& o, CsvOptions&) { o.quote_all = true; }, 1},
      {"one column without a header, a NULL first",
       [](ExportOptions& o, CsvOptions& i) { o.header = i.has_header = false; }, 1},
      {"three columns without a header",
       [](ExportOptions& o, CsvOptions& i) { o.header = i.has_header = false; }, 3},
  };
  const std::vector<std::optional<std::string>> values = {
      std::nullopt, "", "NULL", "\"\"", " ", "a,b", "l1\nl2", "cr\r", "\r\n", "'", "\t", "x"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExportOptions out;
    CsvOptions in;
    c.options(out, in);
    std::vector<ColumnMeta> cols;
    for (std::size_t i = 0; i < c.columns; ++i) cols.push_back({fmt::format("c{}", i), "text", false});
    // Each value in every column, shifted by one per column.
    std::vector<CellRow> rows;
    for (std::size_t r = 0; r < values.size(); ++r) {
      CellRow row;
      for (std::size_t i = 0; i < c.columns; ++i) {
        const auto& v = values[(r + i) % values.size()];
        row.push_back(v ? Cell::text(*v) : Cell::null());
      }
      rows.push_back(std::move(row));
    }
    ScratchDir dir;
    const std::string path = dir.path("out.csv");
    auto writer = open_export_writer(path, ExportFormat::csv, out, nullptr);
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE((*writer)->begin(cols));
    ASSERT_TRUE((*writer)->write_rows(rows));
    ASSERT_TRUE((*writer)->finish());
    auto preview = read_import_preview(csv_source(path, in), rows.size() + 5);
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->rows.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ImportCells want;
      for (const Cell& cell : rows[r]) {
        want.push_back(cell.is_null() ? std::nullopt
                                      : std::optional<std::string>(cell.get_if<Cell::Text>()->value));
      }
      EXPECT_EQ(show(preview->rows[r]), show(want)) << "row " << r;
    }
  }
}

TEST(ImportPreviewCsv, AsksForTheLimitOnlyAndReportsBadInputInItsOwnWords) {
  ScratchDir dir;
  const std::string big = dir.path("big.csv");
  std::string text = "n\n";
  for (int i = 1; i <= 25; ++i) text += std::to_string(i) + "\n";
  // The rest of the file is never read, so a broken tail does not matter.
  text += "\"never closed\n";
  put(big, text);
  auto preview = read_import_preview(csv_source(big), 20);
  ASSERT_TRUE(preview) << preview.error().message;
  ASSERT_EQ(preview->rows.size(), 20u);
  EXPECT_EQ(show(preview->rows.back()), "20");

  const std::string broken = dir.path("broken.csv");
  put(broken, "a,b\n1,2\n3,\"four\n5,6\n");
  EXPECT_EQ(preview_of(csv_source(broken)),
            "error: CSV error: the quoted field that starts on line 3 has no closing quote.");

  struct Bad {
    const char* delimiter;
    const char* quote;
    const char* expected;
  };
  const Bad bad[] = {
      {"", "\"", "error: The delimiter must be a single ASCII character."},
      {";;", "\"", "error: The delimiter must be a single ASCII character."},
      {"é", "\"", "error: The delimiter must be a single ASCII character."},
      {"", "", "error: The delimiter must be a single ASCII character."},
      {",", "''", "error: The quote must be a single ASCII character."},
      {",", ",", "error: The delimiter and the quote must differ."},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.delimiter);
    CsvOptions options;
    options.delimiter = b.delimiter;
    options.quote = b.quote;
    // Judged before the file is opened: the file does not exist.
    EXPECT_EQ(preview_of(csv_source(dir.path("missing.csv"), options)), b.expected);
  }
  const std::string missing = preview_of(csv_source(dir.path("missing.csv")));
  EXPECT_TRUE(missing.starts_with("error: File error: ")) << missing;
  EXPECT_TRUE(preview_of(csv_source(dir.dir())).starts_with("error: File error: "));
}

TEST(ImportPreviewJson, ReadsBothLayoutsWithTheRawTextOfValues) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"an array after white space", " \n [{\"a\": 1, \"b\": \"x\"}, {\"b\": \"y\", \"c\": true}]",
       "a|b|c\n1|x|∅\n∅|y|true"},
      {"one object per line", "{\"a\":1}\n{\"a\":2}\n", "a\n1\n2"},
      {"objects without line breaks", "{\"a\":1}{\"a\":2}", "a\n1\n2"},
      {"an empty file", "", ""},
      {"an empty array", "[ ]", ""},
      {"values: null, escapes, numbers as written, nested raw text",
       R"([{"n": null, "s": "say \"hi\"\u00e9", "d": 12.50, "o": {"k" : [1, 2]}, "e": -1E+3}])",
       "n|s|d|o|e\n∅|say \"hi\"é|12.50|{\"k\" : [1, 2]}|-1E+3"},
      {"a repeated key keeps its last value", R"({"a": 1, "b": 2, "a": 3})", "a|b\n3|2"},
      {"a UTF-8 mark is dropped", "\xEF\xBB\xBF[{\"a\":1}]", "a\n1"},
      {"a surrogate pair", R"([{"a": "\ud83d\ude00"}])", "a\n😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("f.json");
    put(path, c.text);
    EXPECT_EQ(preview_of(json_source(path)), c.expected);
  }
}

TEST(ImportPreviewJson, MalformedFilesFailWithThePlaceOfTheFault) {
  ScratchDir dir;
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"5", "The JSON file must hold an array of objects or one object per line."},
      {"\"text\"", "The JSON file must hold an array of objects or one object per line."},
      {"[1, 2]", "JSON error: an element of the array is not an object at line 1 column 2"},
      {"[{\"a\":1},]", "JSON error: an element of the array is not an object at line 1 column 10"},
      {"[{\"a\":1}", "JSON error: unexpected end of the file at line 1 column 9"},
      {"[{\"a\":1}] x", "JSON error: unexpected text after the array at line 1 column 11"},
      {"{\"a\":1}\n{a:2}", "JSON error: unexpected character at line 2 column 2"},
      {"{\"a\":1}\n[]", "JSON error: expected an object at line 2 column 1"},
      {"{\"a\" 1}", "JSON error: expected `:` at line 1 column 6"},
      {"{\"a\":01}", "JSON error: a number cannot start with 0 at line 1 column 7"},
      {"{\"a\":1.}", "JSON error: invalid number at line 1 column 8"},
      {"{\"a\":tru}", "JSON error: unexpected character at line 1 column 9"},
      {"{\"a\":\"x\\q\"}", "JSON error: invalid escape in a string at line 1 column 9"},
      {"{\"a\":\"x\ny\"}", "JSON error: control character in a string at line 1 column 8"},
      {"{\"a\":[1 2]}", "JSON error: expected `,` or `]` at line 1 column 9"},
      // Nesting of any depth is read (the servers keep it), and an error deep
      // inside is named where it is.
      {"{\"a\":" + std::string(200, '[') + "1 2" + std::string(200, ']') + "}",
       "JSON error: expected `,` or `]` at line 1 column 208"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.path("f.json");
    put(path, c.text);
    EXPECT_EQ(preview_of(json_source(path)), "error: " + c.expected);
  }
}

TEST(ImportPreviewJson, ReadsOnlyTheRecordsItShows) {
  ScratchDir dir;
  const std::string path = dir.path("big.json");
  std::string text = "[";
  for (int i = 0; i < 30; ++i) text += "{\"i\":" + std::to_string(i) + "},";
  text += "oops";
  put(path, text);
  auto preview = read_import_preview(json_source(path), 20);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->rows.size(), 20u);
}

TEST(ImportPreview, CutsLongCellsAtTheLimitWithTheCutMark) {
  ScratchDir dir;
  CsvOptions no_header;
  no_header.has_header = false;
  struct Case {
    const char* what;
    bool json;
    std::string bytes;
    CsvOptions options;
    std::string expected;
  } cases[] = {
      {"a CSV field at the limit stays whole, one past it is cut", false,
       "abcd,abcde\n", no_header, "column_1|column_2\nabcd|abcd…"},
      {"a quoted CSV field is cut inside its quotes", false,
       "\"ab,cdef\",x\n", no_header, "column_1|column_2\nab,c…|x"},
      {"a cut inside a character drops that character", false,
       "ab\xC3\xA9\xC3\xA9\n", no_header, "column_1\nab\xC3\xA9…"},
      {"a CSV header is cut as a cell is", false, "longname,b\n1,2\n", CsvOptions{},
       "long…|b\n1|2"},
      {"the records after a cut field read whole", false,
       "a\n" + std::string(100, 'x') + "\nshort\n", CsvOptions{}, "a\nxxxx…\nshor…"},
      {"a JSON string keeps the head of its content", true,
       "{\"k\":\"a\\\"bcdef\",\"n\":1}\n", CsvOptions{}, "k|n\na\"bc…|1"},
      {"a JSON object keeps the head of its text", true,
       "[{\"k\":{\"x\":12345}}]", CsvOptions{}, "k\n{\"x\"…"},
      {"a long JSON key is cut as a header", true, "{\"keyname\":1}\n", CsvOptions{},
       "keyn…\n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("cut");
    put(path, c.bytes);
    auto preview = read_import_preview(c.json ? json_source(path) : csv_source(path, c.options),
                                       20, 4);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(show(*preview), c.expected);
  }
}

// The growth of the process's resident peak since it was made; used in a
// child, so that no other test's memory counts.
class PeakMeter {
 public:
  // Sets the peak back to the current size; false when the system cannot.
  bool reset() {
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) return false;
    before_ = status_kb("VmRSS:") * 1024;
    file_before_ = status_kb("RssFile:") * 1024;
    return true;
  }
  // The peak's growth less the program's own file pages read back in: on a
  // machine short of memory the kernel drops pages of this large test
  // binary, and faulting them in again is no memory the preview holds.
  std::uint64_t growth() const {
    const std::uint64_t peak = status_kb("VmHWM:") * 1024;
    const std::uint64_t file_now = status_kb("RssFile:") * 1024;
    const std::uint64_t refaulted = file_now > file_before_ ? file_now - file_before_ : 0;
    const std::uint64_t grown = peak > before_ ? peak - before_ : 0;
    return grown > refaulted ? grown - refaulted : 0;
  }

 private:
  static std::uint64_t status_kb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
    }
    return 0;
  }
  std::uint64_t before_ = 0;
  std::uint64_t file_before_ = 0;
};

// Runs a preview in a child and answers what failed: its long cell not cut
// and marked, the record after it not read, or the resident peak growing
// past `bound`.
std::string peak_growth_of_preview(const ImportSource& source, std::size_t cell_bytes,
                                   std::uint64_t bound) {
  return fs_testing::run_in_child([&]() -> std::string {
    PeakMeter meter;
    if (!meter.reset()) return "cannot reset the peak";
    auto preview = read_import_preview(source, 20, cell_bytes);
    const std::uint64_t growth = meter.growth();
    if (!preview) return preview.error().message;
    std::string report;
    const ImportCell& cell = preview->rows.at(0).at(1);
    if (!cell || cell->size() != cell_bytes + kCutMark.size() || !cell->ends_with(kCutMark)) {
      report += "the long cell is not cut and marked\n";
    }
    if (preview->rows.size() != 2 || preview->rows[1].at(1) != "tail") {
      report += "the record after the long one is not read\n";
    }
    if (growth > bound) report += fmt::format("the peak grew by {} bytes\n", growth);
    return report;
  });
}

TEST(ImportPreview, AHugeFieldIsReadPastWithoutBeingHeld) {
  ScratchDir dir;
  const std::string huge(16u << 20, 'x');
  constexpr std::size_t kCell = 262144;
  constexpr std::uint64_t kBound = 12u << 20;
  const std::string csv = dir.path("huge.csv");
  put(csv, "id,body\n1," + huge + "\n2,tail\n");
  const std::string ndjson = dir.path("huge.ndjson");
  put(ndjson, "{\"id\":1,\"body\":\"" + huge + "\"}\n{\"id\":2,\"body\":\"tail\"}\n");
  const std::string array = dir.path("huge.json");
  put(array, "[{\"id\":1,\"body\":[\"" + huge + "\"]},{\"id\":2,\"body\":\"tail\"}]");
  struct Case {
    const char* what;
    ImportSource source;
  } cases[] = {
      {"CSV", csv_source(csv)},
      {"one object per line", json_source(ndjson)},
      {"an array holding a long array value", json_source(array)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peak_growth_of_preview(c.source, kCell, kBound), "");
  }
}

// A preview keeps no more keys of an object than it can show: one object
// of a million keys once took many times the file in memory (25 times in a
// sanitized build), while its import took about the file's size. What it
// keeps now is a sheet's width of keys, well under three times this file.
TEST(ImportPreview, AnObjectOfManyKeysTakesLittleMemoryForItsSize) {
  ScratchDir dir;
  const std::string json = dir.path("keys.json");
  constexpr int kKeys = 1000000;
  std::string text = "[{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format("{}\"k{}\":{}", i == 0 ? "" : ",", i, i % 10);
  text += R"(,"k7":"again"},{"k1":"next"}])";
  put(json, text);
  const std::uint64_t file_bytes = text.size();
  text = {};
  const std::string report = fs_testing::run_in_child([&]() -> std::string {
    PeakMeter meter;
    if (!meter.reset()) return "cannot reset the peak";
    auto preview = read_import_preview(json_source(json), 20, 64);
    const std::uint64_t growth = meter.growth();
    if (!preview) return preview.error().message;
    std::string failures;
    if (preview->headers.size() != kMaxRecordFields || preview->headers.back() != "k16383") {
      failures += "the headers are not the first keys\n";
    }
    if (preview->rows.size() != 2 || preview->rows[0].at(7) != "again" || preview->rows[1].at(1) != "next") {
      failures += "the rows do not hold the values shown\n";
    }
    if (growth > 3 * file_bytes) {
      failures += fmt::format("the peak grew by {} bytes for a file of {}\n", growth, file_bytes);
    }
    return failures;
  });
  EXPECT_EQ(report, "");
}

TEST(RawJsonCellText, NullStringsAndOtherValues) {
  EXPECT_EQ(raw_json_cell_text("null"), std::nullopt);
  EXPECT_EQ(raw_json_cell_text(R"("a\"b")"), "a\"b");
  EXPECT_EQ(raw_json_cell_text("12.50"), "12.50");
  EXPECT_EQ(raw_json_cell_text("true"), "true");
  EXPECT_EQ(raw_json_cell_text(R"({ "a" : 1 })"), R"({ "a" : 1 })");
}

// Every step of the rows, errors as "error: {}".
// Every step shown; with `recycle` each record's cells go back to the
// reader once shown, as the check pass hands them back.
std::vector<std::string> all_rows(const ImportSource& source, std::vector<MappingSource> fields,
                                  bool recycle = false, std::vector<JsonMemberText> member_texts = {}) {
  std::vector<std::string> out;
  auto rows = open_import_rows(source, fields, member_texts);
  if (!rows) return {"open: " + rows.error().message};
  while (auto step = (*rows)->next()) {
    out.push_back(*step ? show(**step) : "error: " + step->error().message);
    if (recycle && *step) (*rows)->recycle(std::move(**step));
  }
  return out;
}

TEST(ImportRows, PickTheMappedFieldsAndGoOnAfterARecordError) {
  ScratchDir dir;
  const std::string csv = dir.path("f.csv");
  put(csv, "a,b,c\n1,2,3\n4,5\n6,7,8\n");
  EXPECT_EQ(all_rows(csv_source(csv), {2u, 0u}),
            (std::vector<std::string>{"3|1", "error: Row 2 has no field 3.", "8|6"}));
  // A broken quote stops the reading after the records before it.
  put(csv, "a\n1\n\"2\n");
  EXPECT_EQ(all_rows(csv_source(csv), {0u}),
            (std::vector<std::string>{
                "1", "error: CSV error: the quoted field that starts on line 3 has no closing quote."}));

  const std::string json = dir.path("f.json");
  put(json, R"([{"A": 1, "b": null}, {"a": "x"}] junk)");
  EXPECT_EQ(all_rows(json_source(json), {std::string("a"), std::string("b")}),
            (std::vector<std::string>{
                "∅|∅", "x|∅", "error: JSON error: unexpected text after the array at line 1 column 35"}));
}

// A field of a column of JSON documents takes the member's document as
// the file writes it, a string with its quotes, and null the document null
// (the export leaves SQL NULL out); a missing member is NULL. The same
// member mapped to another column takes the string's text, null as NULL.
TEST(ImportRows, AJsonDocumentColumnTakesTheMembersDocumentAsWritten) {
  ScratchDir dir;
  const std::string json = dir.path("f.json");
  put(json, R"([{"j": "x"}, {"j": null}, {"j": {"a": [1, "\ud800"]}}, {"j": 1e400}, {"j": "{\"b\":2}"}, {}])");
  EXPECT_EQ(all_rows(json_source(json), {std::string("j"), std::string("j")}, false,
                     {JsonMemberText::document, JsonMemberText::value}),
            (std::vector<std::string>{R"("x"|x)", "null|∅", R"({"a": [1, "\ud800"]}|{"a": [1, "\ud800"]})",
                                      "1e400|1e400", R"("{\"b\":2}"|{"b":2})", "∅|∅"}));
}

// A JSON number for a column that keeps any class is written in the form
// that column reads as the class SQLite's own JSON reader gives the number.
TEST(JsonNumberClassText, WholeDigitsAreIntegersAndOthersRealsWithTheirPoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"5", "5"},          {"-0", "0"},           {"9223372036854775807", "9223372036854775807"},
      {"1.50", "1.5"},     {"0.10", "0.1"},       {"1E2", "100.0"},
      {"1e15", "1000000000000000.0"},             {"12345678901234567890", "12345678901234567000.0"},
      {"-0.0", "-0.0"},    {"1e400", "inf"},      {"-1e400", "-inf"},
  };
  for (const auto& [token, text] : cases) EXPECT_EQ(json_number_class_text(token), text) << token;
}

// A record read into the cells of the one before holds its own values
// only: a NULL after a text, a short text after a long one, and records
// after a record error.
TEST(ImportRows, RecycledCellsHoldOnlyTheirOwnRecord) {
  ScratchDir dir;
  const std::string csv = dir.path("f.csv");
  const std::string long_text(40, 'l');
  put(csv, "a,b\n" + long_text + ",NULL\nNULL,s\n,\n7\nx," + long_text + "\n");
  CsvOptions options;
  options.null_text = "NULL";
  const std::vector<std::string> expected{"∅|" + long_text, "s|∅", "|",
                                          "error: Row 4 has no field 2.", long_text + "|x"};
  EXPECT_EQ(all_rows(csv_source(csv, options), {1u, 0u}, true), expected);
  EXPECT_EQ(all_rows(csv_source(csv, options), {1u, 0u}, false), expected);
}

// Whether a field opened with a quote is its own record's: an empty field
// is NULL unquoted and the empty text quoted, whatever the records before
// it quoted, were they wider, narrower or of one field.
TEST(ImportRows, EachRecordsQuotesAreItsOwn) {
  ScratchDir dir;
  const std::string csv = dir.path("f.csv");
  put(csv, "a,b,c\n\"\",,\"\"\n,\"\",\n\"x\"\n\"\",,\"\",\"\"\n,,\n,,,,\"\"\n\"\",\"\",\"\"\n");
  const std::vector<std::string> expected{
      "|∅|", "∅||∅", "error: Row 3 has no field 2.", "|∅|", "∅|∅|∅", "∅|∅|∅", "||"};
  EXPECT_EQ(all_rows(csv_source(csv), {0u, 1u, 2u}, true), expected);
  EXPECT_EQ(all_rows(csv_source(csv), {0u, 1u, 2u}, false), expected);
  // Only some fields wanted: the others are read past, their quotes too.
  EXPECT_EQ(all_rows(csv_source(csv), {2u, 0u}, true),
            (std::vector<std::string>{"|", "∅|∅", "error: Row 3 has no field 3.", "|", "∅|∅", "∅|∅",
                                      "|"}));
}

TEST(ImportRows, AMappingOfTheWrongKindFailsBeforeTheFileIsOpened) {
  ScratchDir dir;
  EXPECT_EQ(all_rows(csv_source(dir.path("none.csv")), {0u, std::string("a")}),
            (std::vector<std::string>{"open: CSV columns are mapped by position."}));
  EXPECT_EQ(all_rows(json_source(dir.path("none.json")), {std::string("a"), 1u}),
            (std::vector<std::string>{"open: JSON fields are mapped by key."}));
}

TEST(ImportRows, ALargeFileStreamsAcrossTheReadBuffer) {
  ScratchDir dir;
  const std::string path = dir.path("big.csv");
  // Multi-byte characters and quoted line breaks cut by the 8 KiB reads.
  std::string text = "id,name\n";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",\"é\n€ " + std::to_string(i) + "\"\n";
  put(path, text);
  auto rows = open_import_rows(csv_source(path), std::vector<MappingSource>{0u, 1u});
  ASSERT_TRUE(rows);
  int n = 0;
  while (auto step = (*rows)->next()) {
    ASSERT_TRUE(*step) << step->error().message;
    ASSERT_EQ(show(**step), std::to_string(n) + "|é\n€ " + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, 20000);
}

// A record wider than a sheet is refused by its number and held only up to
// the limit (once a 20 MB line of short fields held every one of them);
// the records after it are read as usual.
TEST(ImportRows, ARecordPastTheFieldLimitIsRefusedByItsNumberAndNotHeld) {
  ScratchDir dir;
  const std::string csv = dir.path("wide.csv");
  std::string wide;
  for (std::size_t i = 0; i < kMaxRecordFields * 8; ++i) wide += i == 0 ? "w" : ",w";
  put(csv, "x,y\n1,2\n" + wide + "\n3,4\n");
  EXPECT_EQ(all_rows(csv_source(csv), {0u, 1u}),
            (std::vector<std::string>{"1|2", "error: Row 2 has more than 16384 fields.", "3|4"}));

  auto reader = open_csv_reader(csv, CsvOptions{});
  ASSERT_TRUE(reader);
  std::vector<std::string> fields;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->next(fields));
  EXPECT_TRUE(reader->too_wide());
  EXPECT_EQ(fields.size(), kMaxRecordFields);
  ASSERT_TRUE(reader->next(fields));
  EXPECT_FALSE(reader->too_wide());
  EXPECT_EQ(fields, (std::vector<std::string>{"3", "4"}));

  EXPECT_EQ(preview_of(csv_source(csv)), "error: Row 2 has more than 16384 fields.");
  put(csv, wide + "\n1\n");
  EXPECT_EQ(preview_of(csv_source(csv)), "error: The header row has more than 16384 fields.");
  EXPECT_EQ(all_rows(csv_source(csv), {0u}),
            (std::vector<std::string>{"error: The header row has more than 16384 fields."}));
}

// A text made on the fly: `head`, then `fill` repeated `fills` times
// (SIZE_MAX: without end), then `tail`. It counts the bytes it hands out
// and fails once asked for more past `most`.
class MadeText final : public DecodedText {
 public:
  MadeText(std::string head, std::string fill, std::size_t fills, std::string tail,
           std::uint64_t* given, std::uint64_t most)
      : head_(std::move(head)), fill_(std::move(fill)), fills_(fills), tail_(std::move(tail)),
        given_(given), most_(most) {}

  Result<std::string_view> next_chunk() override {
    if (*given_ > most_) return std::unexpected(AppError::storage("read past the limit"));
    chunk_.clear();
    while (chunk_.size() < 8192 && (fills_ > 0 || !head_.empty() || !tail_.empty())) {
      if (!head_.empty()) {
        chunk_ += std::exchange(head_, {});
      } else if (fills_ > 0) {
        chunk_ += fill_;
        if (fills_ != SIZE_MAX) --fills_;
      } else {
        chunk_ += std::exchange(tail_, {});
      }
    }
    *given_ += chunk_.size();
    return std::string_view(chunk_);
  }

 private:
  std::string head_, fill_;
  std::size_t fills_;
  std::string tail_;
  std::uint64_t* given_;
  std::uint64_t most_;
  std::string chunk_;
};

// A record past the most one may take is refused by its number before more
// than that is read (once a quote left open near the start of a file of
// gigabytes read all of it into one field, or until memory ran out); a
// record of just that size is read.
TEST(ImportRecordReaders, ARecordPastItsMostBytesStopsTheReadingThere) {
  constexpr std::size_t kMost = 1u << 20;
  constexpr std::size_t kNoEnd = SIZE_MAX;
  struct Case {
    const char* what;
    bool csv;
    std::string head;
    std::string fill;
    std::size_t fills;
    std::string tail;
    std::string expected;  // the records read, then the error
  } cases[] = {
      {"CSV quote left open", true, "id,body\n1,\"", "x", kNoEnd, "",
       "2 fields|error: CSV error: the record that starts on line 2 is longer than 1 MiB; a quote may be "
       "left open."},
      {"CSV quoted line breaks", true, "a\nb\n\"", "x\n", kNoEnd, "",
       "1 fields|1 fields|error: CSV error: the record that starts on line 3 is longer than 1 MiB; a quote "
       "may be left open."},
      {"CSV field without quotes", true, "", "y", kNoEnd, "",
       "error: CSV error: the record that starts on line 1 is longer than 1 MiB; a quote may be left open."},
      {"CSV doubled quotes", true, "\"", "\"\"", kNoEnd, "",
       "error: CSV error: the record that starts on line 1 is longer than 1 MiB; a quote may be left open."},
      {"CSV delimiters past the field limit", true, "", ",", kNoEnd, "",
       "error: CSV error: the record that starts on line 1 is longer than 1 MiB; a quote may be left open."},
      {"CSV record of the most bytes", true, "", "z", kMost - 1, "\r\nnext\n", "1 fields|1 fields"},
      {"CSV one byte more", true, "", "z", kMost, "\r\nnext\n",
       "error: CSV error: the record that starts on line 1 is longer than 1 MiB; a quote may be left open."},
      {"JSON string left open", false, "{\"a\":1}\n{\"b\":\"", "x", kNoEnd, "",
       "1 fields|error: JSON error: record 2 (from line 2) is longer than 1 MiB; a quote may be "
       "left open."},
      {"JSON key left open", false, "[{\"", "k", kNoEnd, "",
       "error: JSON error: record 1 (from line 1) is longer than 1 MiB; a quote may be left open."},
      {"JSON long array value", false, "[{\"a\":1},{\"b\":[1", ",1", kNoEnd, "",
       "1 fields|error: JSON error: record 2 (from line 1) is longer than 1 MiB; a quote may be "
       "left open."},
      {"JSON record of the most bytes", false, "{\"a\":\"", "z", kMost - 8, "\"}\n{}",
       "1 fields|0 fields"},
      {"JSON one byte more", false, "{\"a\":\"", "z", kMost - 7, "\"}\n{}",
       "error: JSON error: record 1 (from line 1) is longer than 1 MiB; a quote may be left open."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t given = 0;
    // The text is read in chunks of 8 KiB: at most one past the limit.
    const std::uint64_t most = kMost + c.head.size() + 2 * 8192 + c.tail.size();
    auto text = std::make_unique<MadeText>(c.head, c.fill, c.fills, c.tail, &given, most);
    std::string got;
    auto report = [&](Result<bool> more, const auto& fields) {
      if (!more) {
        got += "error: " + more.error().message;
        return false;
      }
      if (!*more) return false;
      got += fmt::format("{} fields|", fields.size());
      return true;
    };
    if (c.csv) {
      CsvRecordReader reader(std::move(text), ',', '"', kMost);
      std::vector<std::string> fields;
      while (report(reader.next(fields), fields)) {
      }
    } else {
      JsonRecordReader reader(std::move(text), kMost);
      JsonRecord record;
      while (report(reader.next(record), record)) {
      }
    }
    if (got.ends_with('|')) got.pop_back();
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(given, most);
  }
}

// An import reads no more of a record than kMaxRecordBytes, nor does the
// preview on the same reader; the file is sparse, its zero bytes never
// stored.
TEST(ImportRecordReaders, AnImportStopsAtTheMostBytesOfARecord) {
  ScratchDir dir;
  const std::string path = dir.path("open.csv");
  put(path, "id,body\n1,\"");
  ASSERT_EQ(::truncate(path.c_str(), std::int64_t{1} << 30), 0);
  auto bytes_read = [] {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
      if (key == "rchar:") return value;
    }
    return std::uint64_t{0};
  };
  const std::string expected =
      "CSV error: the record that starts on line 2 is longer than 256 MiB; a quote may be left open.";
  const std::uint64_t before_import = bytes_read();
  auto rows = open_import_rows(csv_source(path), std::vector<MappingSource>{0u});
  ASSERT_TRUE(rows);
  auto step = (*rows)->next();
  const std::uint64_t import_read = bytes_read() - before_import;
  ASSERT_TRUE(step && !*step);
  EXPECT_EQ(step->error().message, expected);
  EXPECT_FALSE((*rows)->next());
  EXPECT_LE(import_read, kMaxRecordBytes + (1u << 20));
}

// The reading for an import keeps the text of the mapped fields only.
TEST(ImportRows, FieldsThatAreNotMappedAreReadPastEmpty) {
  ScratchDir dir;
  const std::string csv = dir.path("f.csv");
  const std::string big(1u << 20, 'x');
  put(csv, big + ",b,\"q,\"\"" + big + "\"\n");
  auto reader = open_csv_reader(csv, CsvOptions{});
  ASSERT_TRUE(reader);
  reader->keep_only({false, true});
  std::vector<std::string> fields;
  ASSERT_TRUE(reader->next(fields));
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_TRUE(fields[0].empty());
  EXPECT_LT(fields[0].capacity(), 64u);
  EXPECT_EQ(fields[1], "b");
  EXPECT_TRUE(fields[2].empty());
  EXPECT_LT(fields[2].capacity(), 64u);
}

// A preview record keeps a budget of bytes: past it, its fields show only
// the cut mark, so that a reply stays small whatever a line holds.
TEST(ImportPreview, ARecordKeepsItsBudgetOfBytes) {
  ScratchDir dir;
  const std::string csv = dir.path("f.csv");
  put(csv, "aaaaaaaaaaaaaaa,bbbbbbbbbbbbbbb,ccc,,d\nshort,x\n");
  CsvOptions no_header;
  no_header.has_header = false;
  auto preview = read_import_preview(csv_source(csv, no_header), 20, 10, 25);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(show(*preview),
            "column_1|column_2|column_3|column_4|column_5\n"
            "aaaaaaaaaa…|bbbbbbbbbb…|…|∅|…\nshort|x");
  const std::string json = dir.path("f.json");
  put(json, R"({"a":"aaaaaaaaaaaaaaa","b":12345678901234567890,"c":"c"})");
  preview = read_import_preview(json_source(json), 20, 10, 25);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(show(*preview), "a|b|c\naaaaaaaaaa…|1234567890…|…");
}

// Keys are found through a hash: a record of many keys takes linear work
// (40,000 keys once took seconds, 2 million hours). The bound is generous;
// the searched reading needs far longer.
TEST(ImportRows, AJsonRecordOfManyKeysIsReadInLinearWork) {
  ScratchDir dir;
  const std::string json = dir.path("keys.json");
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format("{}\"k{}\":{}", i == 0 ? "" : ",", i, i);
  text += R"(,"k7":"again"})";
  put(json, text);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(all_rows(json_source(json), {std::string("k199999"), std::string("k7"), std::string("k0")}),
            (std::vector<std::string>{"199999|again|0"}));
  auto preview = read_import_preview(json_source(json), 20);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->headers.size(), kMaxRecordFields);
  EXPECT_EQ(preview->headers[7], "k7");
  ASSERT_EQ(preview->rows.size(), 1u);
  EXPECT_EQ(preview->rows[0][7], "again");
  JsonRecord record;
  auto reader = open_json_records(json);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->next(record));
  ASSERT_EQ(record.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(record[7].second, R"("again")");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

// A reader told to stop fails at its next read, so work that nobody waits
// for any more ends instead of reading the file to its end.
TEST(ImportPreview, AStoppedReadingEndsAtItsNextRead) {
  ScratchDir dir;
  const std::string csv = dir.path("f.csv");
  put(csv, std::string(100000, 'x') + "\n");
  StopFlag stop{false};
  auto text = open_decoded_file(csv, TextEncoding::utf8, &stop);
  ASSERT_TRUE(text);
  auto first = (*text)->next_chunk();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  stop = true;
  auto second = (*text)->next_chunk();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "The reading of the file was stopped.");
  auto preview = read_import_preview(csv_source(csv), 20, SIZE_MAX, SIZE_MAX, &stop);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, ErrorKind::cancelled);
}

StructureColumn column(std::string type, bool nullable = true) {
  StructureColumn c;
  c.name = "c";
  c.data_type = std::move(type);
  c.nullable = nullable;
  return c;
}

TEST(CheckImportValue, ByDeclaredType) {
  struct Case {
    const char* type;
    std::optional<std::string> value;
    std::optional<std::string> problem;
  };
  const std::optional<std::string> ok;
  const Case cases[] = {
      {"integer", "42", ok},
      {"integer", "-7", ok},
      {"integer", " +7 ", ok},
      {"integer", "4.0", "`4.0` is not a whole number"},
      {"integer", "1e3", "`1e3` is not a whole number"},
      {"integer", "", "`` is not a whole number"},
      {"integer", "-", "`-` is not a whole number"},
      {"integer", "--7", "`--7` is not a whole number"},
      {"smallint", "+-7", "`+-7` is not a whole number"},
      {"int unsigned", "42", ok},
      {"BIGINT", "x", "`x` is not a whole number"},
      {"interval", "1 day", ok},
      // A range's or multirange's name begins like a whole number type's;
      // its text is the server's to judge.
      {"int4range", "[1,5)", ok},
      {"int8range", "empty", ok},
      {"int4multirange", "{[1,2),[4,5)}", ok},
      {"numeric(10,2)", "3.14", ok},
      {"double precision", "-2", ok},
      {"real", "1e-5", ok},
      {"float8", "NaN", ok},
      {"float8", "-Infinity", ok},
      {"numeric", "1,5", "`1,5` is not a number"},
      {"numeric", "", "`` is not a number"},
      {"numeric", ".", "`.` is not a number"},
      {"numeric", "1e", "`1e` is not a number"},
      {"boolean", "TRUE", ok},
      {"bool", "Yes", ok},
      {"boolean", "off", ok},
      {"boolean", "0", ok},
      {"boolean", "2", "`2` is not a boolean"},
      {"boolean", "maybe", "`maybe` is not a boolean"},
      {"jsonb", R"({"a": 1})", ok},
      {"json", "5", ok},
      {"json", R"("s")", ok},
      {"json", "{a: 1}", "is not valid JSON"},
      {"json", "", "is not valid JSON"},
      {"uuid", "0123456789abcdef0123456789ABCDEF", ok},
      {"uuid", "01234567-89ab-cdef-0123-456789abcdef", ok},
      {"uuid", "0123456789abcdef0123456789abcde", "`0123456789abcdef0123456789abcde` is not a UUID"},
      {"uuid", " 0123456789abcdef0123456789abcdef", "` 0123456789abcdef0123456789abcdef` is not a UUID"},
      {"varchar(3)", "abc", ok},
      {"varchar(3)", "abcd", "is longer than 3 characters"},
      {"character varying(2)", "éé", ok},
      {"Character Varying( +2 )", "ééé", "is longer than 2 characters"},
      {"varchar(max)", std::string(9000, 'x'), ok},
      {"varchar", std::string(9000, 'x'), ok},
      {"text", "anything", ok},
      {"integer", std::nullopt, ok},
      // An array's text is a list its element's rule cannot judge: the
      // server checks it (once "{1,2,3}" was "not a whole number").
      {"integer[]", "{1,2,3}", ok},
      // A number too large for a double is JSON all the same.
      {"json", "1e400", ok},
      {"jsonb", "[1, -1e400]", ok},
      {"json", "[1e400", "is not valid JSON"},
      {"json", "[1e]", "is not valid JSON"},
      {"json", "01", "is not valid JSON"},
      {"json", "{\"k\": \"1e400 -\"}", ok},
      // So are a lone surrogate and nesting deeper than the program's reader
      // goes, which the servers keep.
      {"json", "\"\\ud800\"", ok},
      {"json", std::string(300, '[') + std::string(300, ']'), ok},
      {"json", std::string(300, '[') + std::string(299, ']'), "is not valid JSON"},
      {"varchar(3)[]", "{abc,def,ghi}", ok},
      {"INTEGER[3]", "[1, 2, 3]", ok},
      {"integer ARRAY", "{1,2}", ok},
      {"boolean[]", "{t,f}", ok},
      // An empty field meant for a type without an empty value is named
      // (once the server refused it with no record or column).
      {"timestamp", "", "is empty, which timestamp cannot hold"},
      {"timestamp without time zone", "", "is empty, which timestamp without time zone cannot hold"},
      {"date", "", "is empty, which date cannot hold"},
      {"integer[]", "", "is empty, which integer[] cannot hold"},
      {"inet", "", "is empty, which inet cannot hold"},
      {"timestamp", "2024-01-02 03:04:05", ok},
      {"text", "", ok},
      {"varchar(3)", "", ok},
      {"bytea", "", ok},
      // A quoted value is cut, so that a problem stays a line.
      {"integer", std::string(300, 'x'), "`" + std::string(200, 'x') + "…` is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value.value_or("∅"));
    EXPECT_EQ(check_import_value(column(c.type), c.value), c.problem);
  }
  for (const char* type : {"integer", "text", ""}) {
    EXPECT_EQ(check_import_value(column(type, false), std::nullopt), "cannot be NULL");
  }
  EXPECT_EQ(check_import_value(column(""), "anything"), std::nullopt);
}

TEST(ImportValueCheck, ANulIsRefusedOnlyForAnEngineWhoseTextCannotHoldIt) {
  const std::string value("é\0x", 4);
  const std::string refused =
      "holds a NUL character (U+0000) at position 2, which PostgreSQL text cannot hold";
  for (const char* type : {"text", "integer", "bytea", ""}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ImportValueCheck(column(type), "PostgreSQL")(value), refused);
    EXPECT_EQ(ImportValueCheck(column(type), "PostgreSQL")(std::nullopt), std::nullopt);
    EXPECT_EQ(ImportValueCheck(column(type), "PostgreSQL")(std::string("plain")),
              check_import_value(column(type), std::string("plain")));
  }
  EXPECT_EQ(ImportValueCheck(column("text"))(value), std::nullopt);
}

}  // namespace
}  // namespace cv
