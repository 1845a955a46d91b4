// The XLSX export writer: one worksheet, a header row of column names and
// one row per exported row; numbers and booleans typed where that loses
// nothing, everything else text. The workbook streams: each finished row
// goes to a temporary file in the output's own folder and texts are kept
// inline in their cells, so memory does not grow with the rows. The file
// at the path appears only at finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/json_export.hpp"

namespace cv {

inline constexpr std::uint32_t kXlsxMaxRows = 1048576;  // header included
inline constexpr std::size_t kXlsxMaxColumns = 16384;

// Whether a number text becomes a numeric cell: [sign] digits with an
// optional point, optional exponent, finite, at most 15 digits in all.
bool xlsx_numeric_value(std::string_view text, double& out);

// Errors: invalid_input "Excel sheets hold at most 1,048,576 rows. Export CSV
// instead." (checked per batch before any of it is written) and "Excel
// sheets hold at most 16,384 columns." and "A value holds the NUL character,
// which an Excel cell cannot hold. Export CSV instead."; storage "Excel export failed: {}"
// with the workbook writer's message; "File error: {}" when the finished
// file's size cannot be read.
class XlsxExportWriter final : public ExportWriter {
 public:
  // Starts the workbook; nothing is written at `path` until finish.
  static Result<std::unique_ptr<XlsxExportWriter>> create(const std::string& path);
  ~XlsxExportWriter() override;

  Result<void> begin(std::span<const ColumnMeta> columns) override;
  Result<void> write_rows(std::span<const CellRow> rows) override;
  // An estimate: the bytes of the texts written plus 8 per row.
  std::uint64_t bytes_written() const override { return estimate_; }
  // Packs the workbook, which takes seconds for a big sheet, in a child
  // process; a stop asked for meanwhile kills it, which ends the work at
  // once: cancelled "The export was stopped.", and nothing at the path.
  Result<std::uint64_t> finish() override;
  void stop_when(std::shared_ptr<const std::atomic<bool>> stop) override {
    stop_ = std::move(stop);
  }

  struct Workbook;

 private:
  XlsxExportWriter(std::string path, std::unique_ptr<Workbook> workbook);
  Result<void> write_text(std::uint32_t row, std::size_t column, std::string_view text);
  Result<void> spool_written() const;

  const std::string path_;
  std::unique_ptr<Workbook> workbook_;
  std::uint32_t next_row_ = 0;
  std::uint64_t estimate_ = 0;
  std::string c_text_;   // the text handed to the library, reused
  std::string scratch_;  // the text of a cell that holds none as it is shown
  std::shared_ptr<const std::atomic<bool>> stop_;
};

}  // namespace cv
