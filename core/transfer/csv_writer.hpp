// The CSV export writer: one record per row, fields quoted only where they
// must be (or all of them), the chosen delimiter, quote, line ending, null
// text and encoding. Records gather in an 8 KiB buffer before they are
// transcoded, so a row is never built whole.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/json_export.hpp"
#include "core/transfer/export_options.hpp"
#include "core/transfer/text_encoding.hpp"

namespace cv {

// The delimiter or quote byte an option names: one ASCII character (a tab
// included), or backslash and t for a tab. Errors: invalid_input "The {}
// must be a single ASCII character." with `what` ("delimiter", "quote").
Result<char> csv_option_byte(std::string_view value, std::string_view what);

// Errors: "CSV error: {}" (invalid_input) while writing records, among
// them a record whose field count differs from the first; "File error: {}"
// (storage) from finish; "export already finished" (internal) for a record
// after finish.
class CsvExportWriter final : public ExportWriter {
 public:
  // `dated_for`: the flavor whose server reads the file's dates back (the
  // source's); none writes them as the grid shows them.
  CsvExportWriter(EncodingWriter output, char delimiter, char quote, const ExportOptions& options,
                  std::optional<Flavor> dated_for = std::nullopt);

  Result<void> begin(std::span<const ColumnMeta> columns) override;
  Result<void> write_rows(std::span<const CellRow> rows) override;
  std::uint64_t bytes_written() const override;
  // A second finish gives the same count again.
  Result<std::uint64_t> finish() override;

 private:
  // Appends one field to the record buffer; `null` for the null text of a
  // NULL, which is never quoted unless it must be.
  void field(std::string_view text, bool first, bool null);
  // Where `bytes` more bytes of the record buffer go, grown to hold them.
  char* room(std::size_t bytes);
  void put(std::string_view bytes);
  // Ends the record; hands the buffer down once it holds 8 KiB.
  Result<void> end_record(std::size_t fields);
  Result<void> hand_down();

  EncodingWriter output_;
  const char delimiter_;
  const char quote_;
  const bool quote_all_;
  const bool header_;
  const std::string null_text_;
  const std::string_view terminator_;
  const std::optional<Flavor> dated_for_;
  std::array<bool, 256> special_{};  // the bytes that make a field quoted
  std::string buffer_;  // the record buffer's storage; used_ bytes of it are taken
  std::size_t used_ = 0;
  std::string scratch_;  // the text of a cell that holds none as it is shown
  std::optional<std::size_t> record_fields_;  // fields of the first record
  std::optional<std::uint64_t> final_bytes_;
};

}  // namespace cv
