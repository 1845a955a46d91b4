// Export file writers: one interface for every file format, and the JSON
// implementation, a JSON array with one object per result row, each on its
// own line. Rows are streamed: each row's object is written into the file
// buffer and dropped before the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/buffered_file.hpp"
#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"

namespace cv {

// Writes one export file. Call begin once, write_rows once per batch, then
// finish. A writer belongs to one export job, one call at a time. Bytes
// written before a failure stay in the file.
class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  [[nodiscard]] virtual Result<void> begin(std::span<const ColumnMeta> columns) = 0;
  [[nodiscard]] virtual Result<void> write_rows(std::span<const CellRow> rows) = 0;
  // Every byte handed to the output so far, buffered or not.
  virtual std::uint64_t bytes_written() const = 0;
  // Ends the file and writes it out; the final byte count.
  [[nodiscard]] virtual Result<std::uint64_t> finish() = 0;
  // A writer whose finish takes long (it packs the whole file at the end)
  // reads `stop` while it does, and then ends at once with a cancelled
  // error, leaving no file. The others end fast and need not.
  virtual void stop_when(std::shared_ptr<const std::atomic<bool>> stop) { (void)stop; }
};

// The member name of each column in a JSON export row: the column name, and
// for a name that occurs again the first free numbered form ("id", "id_2",
// "id_3"), a form that another column already has being skipped, so that
// no value of a row is lost.
std::vector<std::string> json_export_member_names(std::span<const ColumnMeta> columns);

// "[", then per row a separator ("\n  " before the first, ",\n  " after)
// and the compact object of the row's cells by column (cells as
// cell_to_json_value makes them, except that a json cell's numbers keep
// their value: 64-bit integers and decimals of at most 15 significant digits
// in shortest form, others as written; that a json cell is written as the
// document it holds whenever it is JSON by its grammar (json::is_json_text);
// that a number in a column of a JSON type is written as the number; and
// that SQL NULL in a column of a JSON type leaves its member out, the
// document null being written as null; names or cells past the shorter
// list left out), then "\n]\n". Dropping the writer writes out what is buffered and
// closes the file; a failure then goes unreported.
class JsonExportWriter final : public ExportWriter {
 public:
  // `dated_for`: the flavor whose server reads the file's dates back (the
  // source's); none writes them as the grid shows them.
  explicit JsonExportWriter(BufferedWriter output, std::optional<Flavor> dated_for = std::nullopt)
      : output_(std::move(output)), dated_for_(dated_for) {}

  // Creates (or empties) the file the user chose.
  static Result<std::unique_ptr<JsonExportWriter>> create(const std::string& path,
                                                          std::optional<Flavor> dated_for = std::nullopt);

  Result<void> begin(std::span<const ColumnMeta> columns) override;
  Result<void> write_rows(std::span<const CellRow> rows) override;
  std::uint64_t bytes_written() const override { return bytes_; }
  Result<std::uint64_t> finish() override;

 private:
  // Hands `bytes` to the output and counts them.
  IoResult<void> put(std::string_view bytes);

  // Appends the JSON value of one cell to row_text_; `json_column`: its
  // column holds JSON documents.
  void append_cell_value(const Cell& cell, bool json_column);

  BufferedWriter output_;
  std::optional<Flavor> dated_for_;
  std::uint64_t bytes_ = 0;
  std::vector<std::string> names_;
  std::vector<bool> json_columns_;
  // Per column: the quoted name and the colon.
  std::vector<std::string> member_heads_;
  bool first_row_ = true;
  // Reused for each row's object.
  std::string row_text_;
  std::string scratch_;
};

}  // namespace cv
