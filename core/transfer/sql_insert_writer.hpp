// The SQL INSERT export writer: multi-row INSERT statements for one target
// table in the forms of the connected database's dialect, one statement
// built at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/dialect/sql_dialect.hpp"
#include "core/json_export.hpp"
#include "core/transfer/export_options.hpp"
#include "core/transfer/text_encoding.hpp"

namespace cv {

inline constexpr std::size_t kMaxSqlBatchRows = 10000;

// Rows per INSERT: 1 for Oracle; else `batch_rows` (0 read as 1) capped at
// kMaxSqlBatchRows and at the dialect's own limit.
std::size_t sql_insert_rows_per_statement(const SqlDialect& dialect, std::uint32_t batch_rows);

// The literal of one cell. A number stays bare only when it reads as
// [sign] digits [fraction] [exponent]; anything else ("NaN", "1,5", "--5",
// where "--" would start a comment) becomes a string literal; for SQLite a
// text holding NUL becomes CAST(X'..' AS TEXT). A date with a signed year
// loses the "+", and for PostgreSQL a year before 1 AD is written "BC".
std::string sql_cell_literal(const SqlDialect& dialect, const Cell& cell);

// How the dialect writes a text of only printable ASCII without quotes or
// backslashes: between `open` and `close`, unchanged. Known only when the
// dialect's own literal of every such byte, and of the empty text, says so;
// other texts always go through SqlDialect::string_literal.
struct SqlPlainStringForm {
  bool known = false;
  std::string open;
  std::string close;

  static SqlPlainStringForm of(const SqlDialect& dialect);
  static bool plain_byte(char c);
};

// sql_cell_literal appended to `out`; `scratch` holds the text of a cell
// that stores none as it is shown.
void append_sql_cell_literal(std::string& out, const SqlDialect& dialect,
                             const SqlPlainStringForm& plain, const Cell& cell,
                             std::string& scratch);

// A decimal number as SQL writes it bare: [+-] (digits [. digits*] | .
// digits) [(e|E) [+-] digits].
bool is_plain_number(std::string_view text);

// Errors: "File error: {}" (storage), a refused character's sentence inside.
class SqlInsertExportWriter final : public ExportWriter {
 public:
  // `encoding` is the file's, which a MariaDB or MySQL script names first.
  SqlInsertExportWriter(EncodingWriter output, const SqlDialect& dialect, std::string table,
                        std::size_t rows_per_statement, TextEncoding encoding = TextEncoding::utf8)
      : output_(std::move(output)),
        dialect_(dialect),
        table_(std::move(table)),
        rows_per_statement_(rows_per_statement),
        encoding_(encoding),
        plain_(SqlPlainStringForm::of(dialect)) {}

  Result<void> begin(std::span<const ColumnMeta> columns) override;
  Result<void> write_rows(std::span<const CellRow> rows) override;
  std::uint64_t bytes_written() const override { return output_.bytes(); }
  Result<std::uint64_t> finish() override;

 private:
  EncodingWriter output_;
  const SqlDialect& dialect_;
  const std::string table_;
  const std::size_t rows_per_statement_;
  const TextEncoding encoding_;
  std::string column_list_;
  const SqlPlainStringForm plain_;
  std::string statement_;  // reused for each statement
  // The script turned the server's NO_BACKSLASH_ESCAPES off: its end puts
  // the session's mode back.
  bool mode_set_ = false;
  std::string scratch_;
};

}  // namespace cv
