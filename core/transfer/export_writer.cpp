// The opener of the export writers.
#include "core/transfer/export_writer.hpp"

#include "core/dialect/sql_dialect.hpp"
#include "core/transfer/csv_writer.hpp"
#include "core/transfer/sql_insert_writer.hpp"
#include "core/transfer/xlsx_writer.hpp"

namespace cv {
namespace {

// Strips ASCII whitespace at both ends; a blank text comes back empty. The result is a view into
// the argument and lives no longer than that string.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The new file with its mark written.
Result<EncodingWriter> open_text_file(const std::string& path, TextEncoding encoding) {
  auto file = create_buffered_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  EncodingWriter output(std::move(*file), encoding);
  // The mark goes out before any writer owns the output, so it precedes a CSV header or the first
  // SQL statement.
  if (auto st = output.write_mark(); !st) return std::unexpected(file_error(st.error()));
  return output;
}

}  // namespace

Result<std::unique_ptr<ExportWriter>> open_export_writer(const std::string& path,
                                                         ExportFormat format,
                                                         const ExportOptions& options,
                                                         const SqlExportTarget* target) {
  std::optional<Flavor> dated_for;
  // Stays empty without a target or its dialect, and signed years are then written as shown.
  if (target != nullptr && target->dialect != nullptr) dated_for = target->dialect->flavor();
  switch (format) {
    case ExportFormat::csv: {
      auto output = open_text_file(path, options.encoding);
      if (!output) return std::unexpected(std::move(output.error()));
      auto delimiter = csv_option_byte(options.delimiter, "delimiter");
      if (!delimiter) return std::unexpected(std::move(delimiter.error()));
      auto quote = csv_option_byte(options.quote, "quote");
      if (!quote) return std::unexpected(std::move(quote.error()));
      return std::make_unique<CsvExportWriter>(std::move(*output), *delimiter, *quote, options,
                                               dated_for);
    }
    case ExportFormat::json: {
      // The options are not passed on, so the chosen encoding has no effect on JSON.
      auto writer = JsonExportWriter::create(path, dated_for);
      if (!writer) return std::unexpected(std::move(writer.error()));
      return std::unique_ptr<ExportWriter>(std::move(*writer));
    }
    case ExportFormat::xlsx: {
      auto writer = XlsxExportWriter::create(path);
      if (!writer) return std::unexpected(std::move(writer.error()));
      return std::unique_ptr<ExportWriter>(std::move(*writer));
    }
    case ExportFormat::sql_insert: {
      // Checked before the file is opened, so a refused export neither creates a file nor empties
      // an existing one.
      if (target == nullptr || target->dialect == nullptr) {
        return std::unexpected(AppError::invalid_input("SQL export needs a target table."));
      }
      const SqlDialect& dialect = *target->dialect;
      // A name of blanks counts as none and falls back to the target's table. A given name is
      // quoted as one identifier: " s.x " becomes s.x in a single pair of quotes, not schema s and
      // table x.
      const std::string_view named = options.sql_table ? trim(*options.sql_table) : "";
      std::string table =
          named.empty() ? dialect.table_reference(target->table) : dialect.quote_identifier(named);
      auto output = open_text_file(path, options.encoding);
      if (!output) return std::unexpected(std::move(output.error()));
      // The encoding goes in twice: the output transcodes by it, and the writer needs it for the
      // script's own text.
      return std::make_unique<SqlInsertExportWriter>(
          std::move(*output), dialect, std::move(table),
          sql_insert_rows_per_statement(dialect, options.sql_batch_rows), options.encoding);
    }
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return std::unexpected(AppError::internal("unknown export format"));
}

}  // namespace cv
