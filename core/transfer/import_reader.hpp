// The readers behind an import: a file's text decoded to UTF-8 from its
// encoding, CSV records, the objects of a JSON file (one array of them, or
// one after another), the preview of a file's first records and the rows an
// import reads, cut down to the mapped fields. Every reader streams: it
// holds one record (and an 8 KiB buffer), never the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/records/import_request.hpp"
#include "core/records/transfer.hpp"

namespace cv {

// One value read from a file; absent is NULL.
using ImportCell = std::optional<std::string>;
using ImportCells = std::vector<ImportCell>;

// The text of a file as UTF-8, whatever its encoding. A byte-order mark at
// the start (EF BB BF or FF FE) names the encoding whatever was chosen and
// is dropped; malformed input becomes U+FFFD, so content never fails.
// windows1252 and latin1 both read windows-1252 (0x80 is the euro sign).
class DecodedText {
 public:
  virtual ~DecodedText() = default;
  // The next chunk of text, empty at the end. Errors: "File error: {}"
  // (storage).
  virtual Result<std::string_view> next_chunk() = 0;
};

// Set by whoever stopped waiting for the reading; a reader given one fails
// at its next read once it is set.
using StopFlag = std::atomic<bool>;

// Errors: "File error: {}" (storage) when the path is not a readable
// regular file. With `stop` set, the next chunk fails with "The reading of
// the file was stopped." (cancelled).
Result<std::unique_ptr<DecodedText>> open_decoded_file(const std::string& path,
                                                       TextEncoding encoding,
                                                       const StopFlag* stop = nullptr);

// Most fields a record of an import file may hold: a sheet's column count.
// A wider record is refused by its number, never held whole.
inline constexpr std::size_t kMaxRecordFields = 16384;

// Most bytes (of UTF-8) one record of an import file may take, with the
// line break that ends it: a quote left open must not read a file of gigabytes into one
// field. No engine takes a larger row in one statement (PostgreSQL holds at
// most 1 GB in one value, MariaDB and MySQL in one packet), and a row of
// this size is already far past what an import of rows is for.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{256} << 20;

// Reads CSV records over a decoded text: fields split at the delimiter,
// quoted fields with doubled quotes inside, records ended by LF, CRLF or CR;
// empty lines are skipped, except after a record of one field, where each
// is a record of one unquoted empty field, as PostgreSQL reads them.
class CsvRecordReader {
 public:
  // `max_record_bytes` other than kMaxRecordBytes is for tests.
  CsvRecordReader(std::unique_ptr<DecodedText> text, char delimiter, char quote,
                  std::size_t max_record_bytes = kMaxRecordBytes);
  ~CsvRecordReader();
  CsvRecordReader(CsvRecordReader&&) noexcept;
  CsvRecordReader& operator=(CsvRecordReader&&) noexcept;

  // Fills `fields` with the next record: false at the end. A record of more
  // than kMaxRecordFields fields fills only that many and is read past to
  // its end; too_wide() then tells. Errors: "CSV error: {}" (invalid_input)
  // for a quoted field that is never closed, and, then the end, "CSV error:
  // record {} (from line {}) is longer than 256 MiB; a quote may be left
  // open." for a record past max_record_bytes, of which no more than that
  // is read (records numbered from 1 with the header); the reader's errors.
  Result<bool> next(std::vector<std::string>& fields);
  // Whether the record that next() read last had more than kMaxRecordFields
  // fields.
  bool too_wide() const;
  // Whether the field at `field` of the record that next() read last opened
  // with a quote.
  bool quoted(std::size_t field) const;

  // From now on a field longer than `bytes` keeps only its head, cut on a
  // character boundary and followed by kCutMark; the rest is read past,
  // never held. Once a record's kept fields hold `record_bytes`, its later
  // fields keep nothing but the mark.
  void keep_at_most(std::size_t bytes, std::size_t record_bytes = SIZE_MAX);
  // From now on only the fields at the positions marked in `wanted` keep
  // their text; the others come back empty, read past.
  void keep_only(std::vector<bool> wanted);
  // In a file without a header, empty lines before a first record of one
  // field are records of one empty field too (the NULLs a one-column
  // export starts with), as are the lines of a file of empty lines only.
  void read_leading_empty_lines();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The checked delimiter and quote of `options` and the file's reader.
// Errors: "The {} must be a single ASCII character." (delimiter first);
// "The delimiter and the quote must differ."; those of open_decoded_file.
Result<CsvRecordReader> open_csv_reader(const std::string& path, const CsvOptions& options,
                                        const StopFlag* stop = nullptr);

// The value of one CSV field, read as PostgreSQL reads its CSV: absent when
// unquoted and equal to the null text (the empty field when `null_text` is
// empty), or when empty and `empty_as_null` (quoted or not, for files that
// quote every field); else the text unchanged, so a quoted "" is the empty
// text.
ImportCell csv_cell(std::string_view field, bool quoted, const CsvOptions& options);
// Whether csv_cell gives NULL for the field. Inline: an import asks it of
// every field of every record.
inline bool csv_cell_is_null(std::string_view field, bool quoted, const CsvOptions& options) {
  if (field.empty() && options.empty_as_null) return true;
  // A quoted field is always a text, so that the empty text and a text that
  // reads like the null text survive their own export.
  if (quoted) return false;
  return options.null_text.empty() ? field.empty() : field == options.null_text;
}

// One JSON object of an import file: each member's key and the exact text
// of its value as written, in file order; a repeated key keeps its last
// value in the place of its first.
using JsonRecord = std::vector<std::pair<std::string, std::string>>;

// The objects of a JSON file: an array of objects, or objects one after
// another (one per line, usually). Parsed as they are asked for.
class JsonRecordReader {
 public:
  // `max_record_bytes` other than kMaxRecordBytes is for tests.
  explicit JsonRecordReader(std::unique_ptr<DecodedText> text,
                            std::size_t max_record_bytes = kMaxRecordBytes);
  ~JsonRecordReader();
  JsonRecordReader(JsonRecordReader&&) noexcept;
  JsonRecordReader& operator=(JsonRecordReader&&) noexcept;

  // Fills `record` with the next object: false at the end. Errors (then the
  // end): "The JSON file must hold an array of objects or one object per
  // line." (invalid_input); "JSON error: {} at line {} column {}"
  // (invalid_input) for a syntax error or a value that is no object; "JSON
  // error: record {} (from line {}) is longer than 256 MiB; a quote may be
  // left open." (invalid_input) for an object past max_record_bytes, of
  // which no more than that is read; the text's own errors.
  Result<bool> next(JsonRecord& record);

  // From now on a key or a value longer than `bytes` keeps only its head,
  // cut on a character boundary and followed by kCutMark, and is never held
  // whole: a string's content is then kept as a JSON string of its head, any
  // other value as the head of its text. Once a record's kept values hold
  // `record_bytes`, its later values keep nothing but the mark.
  void keep_at_most(std::size_t bytes, std::size_t record_bytes = SIZE_MAX);
  // From now on only the members named in `keys` are kept; the others are
  // read past.
  void keep_only(std::unordered_set<std::string> keys);
  // From now on a record keeps at most `most` keys, the first of its
  // object (a key repeated later still takes its last value); a new key
  // past them is read past, never held.
  void keep_first_keys(std::size_t most);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Errors: those of open_decoded_file (the file is read as UTF-8).
Result<JsonRecordReader> open_json_records(const std::string& path,
                                           const StopFlag* stop = nullptr);

// The value a member's raw JSON text stands for: null is absent, a string
// its content with the escapes resolved, anything else the raw text as
// written (12.50 stays 12.50).
ImportCell raw_json_cell_text(std::string_view raw);

// How a JSON member's value becomes the text of its field.
enum class JsonMemberText : std::uint8_t {
  value,     // raw_json_cell_text
  // For a column of JSON documents: the document the member holds, as
  // written (a string with its quotes, null the document null); a missing
  // member is absent, as the JSON export writes SQL NULL there.
  document,
  // For a column that keeps each value's class (SQLite's without a type): a
  // number the number in the form such a column reads as its class (whole
  // digits within 64 bits an integer, any other a real with its point, one
  // past a double's range an infinity), as SQLite reads JSON numbers; else
  // as value.
  classed,
};

// The text of a JSON number token (classed).
std::string json_number_class_text(std::string_view token);

struct ImportPreview {
  std::vector<std::string> headers;
  std::vector<ImportCells> rows;  // rows may differ in length
};

// The headers and at most `limit` records of the file; nothing beyond them
// is read. CSV headers: the header record, or column_1… up to the widest
// row read. JSON headers: the keys in the order first met, at most
// kMaxRecordFields, one value per header in each row. A header or cell
// longer than `cell_bytes`, or a record's cells past `record_bytes`, are cut
// as keep_at_most cuts them. Errors: those of the readers; "The header row
// has more than {} fields." and "Row {} has more than {} fields."
// (invalid_input) for a CSV record past kMaxRecordFields.
Result<ImportPreview> read_import_preview(const ImportSource& source, std::size_t limit,
                                          std::size_t cell_bytes = SIZE_MAX,
                                          std::size_t record_bytes = SIZE_MAX,
                                          const StopFlag* stop = nullptr);

// The rows of an import, one cell per mapped field in mapping order.
class ImportRows {
 public:
  virtual ~ImportRows() = default;
  // The next record (or the error of that record alone, after which reading
  // goes on), nullopt at the end. An error that stops the reading comes
  // once, then the end.
  virtual std::optional<Result<ImportCells>> next() = 0;
  // Takes back a record's cells that the caller is done with, so that a
  // later record reuses their memory instead of allocating its own.
  virtual void recycle(ImportCells&& cells) { (void)cells; }
};

// Errors before the file is opened: "CSV columns are mapped by position.",
// "JSON fields are mapped by key." (invalid_input); then those of the
// readers. A CSV record without a mapped position fails alone with "Row {}
// has no field {}." (1-based), one of more than kMaxRecordFields fields
// with "Row {} has more than {} fields."; the other records go on. A header
// row of more than kMaxRecordFields fields stops the reading with "The
// header row has more than {} fields.". Only the
// mapped fields and members are held.
// `member_texts`, for a JSON file: how each field's member is read, one
// entry a field (missing entries: value).
Result<std::unique_ptr<ImportRows>> open_import_rows(const ImportSource& source,
                                                     std::span<const MappingSource> fields,
                                                     std::span<const JsonMemberText> member_texts = {});

}  // namespace cv
