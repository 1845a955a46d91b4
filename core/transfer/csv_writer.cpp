// The CSV export writer.
#include "core/transfer/csv_writer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/transfer/export_cell_text.hpp"

namespace cv {
namespace {

// Turns rows of cells into CSV text, gathered in a growing byte buffer and passed to the encoding
// writer in runs of whole records. `begin` and `write_rows` append fields and close each record
// with `end_record`, which hands the buffer down once it holds this many bytes. `finish` must be
// called at the end, because it writes the remainder and closes the output. The count it stores
// also marks the export as finished, after which new records are refused.
constexpr std::size_t kRecordBuffer = 8192;

AppError csv_error(const IoError& error) {
  return AppError::invalid_input(fmt::format("CSV error: {}", error.message));
}

}  // namespace

Result<char> csv_option_byte(std::string_view value, std::string_view what) {
  if (value == "\\t") return '\t';
  // The test is on bytes, so a non-ASCII character fails by its size in UTF-8 or by its high bit.
  // The cast matters where `char` is signed.
  if (value.size() == 1 && static_cast<unsigned char>(value[0]) < 0x80) return value[0];
  return std::unexpected(
      AppError::invalid_input(fmt::format("The {} must be a single ASCII character.", what)));
}

CsvExportWriter::CsvExportWriter(EncodingWriter output, char delimiter, char quote,
                                 const ExportOptions& options, std::optional<Flavor> dated_for)
    : output_(std::move(output)),
      delimiter_(delimiter),
      quote_(quote),
      quote_all_(options.quote_all),
      header_(options.header),
      null_text_(options.null_text),
      terminator_(options.crlf ? "\r\n" : "\n"),
      dated_for_(dated_for) {
  // Both line-ending bytes force quoting whichever terminator is chosen, since readers may take
  // either for the end of a record.
  for (char c : {delimiter, quote, '\r', '\n'}) special_[static_cast<unsigned char>(c)] = true;
  // After a successful record fewer than 8192 bytes wait, so at least 8193 are free before the
  // next record has to grow the buffer.
  buffer_.resize(kRecordBuffer * 2);
}

// Does not advance `used_`; the caller does so after writing. The pointer holds only until the
// next call, which may reallocate.
char* CsvExportWriter::room(std::size_t bytes) {
  if (buffer_.size() - used_ < bytes) buffer_.resize(std::max(buffer_.size() * 2, used_ + bytes));
  return buffer_.data() + used_;
}

void CsvExportWriter::put(std::string_view bytes) {
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  used_ += bytes.size();
}

void CsvExportWriter::field(std::string_view text, bool first, bool null) {
  // Room for the delimiter and the text quoted with every byte doubled.
  char* const start = room(2 * text.size() + 3);
  char* p = start;
  if (!first) *p++ = delimiter_;
  // The reader takes an unquoted null text for NULL and a quoted field for a
  // text: a NULL stays unquoted, the empty text and a text that reads like
  // the null text are quoted.
  bool quoted = !null && (quote_all_ || text.empty() || text == null_text_);
  for (std::size_t i = 0; !quoted && i < text.size(); ++i) {
    quoted = special_[static_cast<unsigned char>(text[i])];
  }
  if (!quoted) {
    // An empty view may have a null data pointer, which `memcpy` must not be given.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    used_ += static_cast<std::size_t>(p - start) + text.size();
    return;
  }
  *p++ = quote_;
  // With a double quote as `quote_`, the text a"b becomes "a""b".
  for (char c : text) {
    if (c == quote_) *p++ = quote_;
    *p++ = c;
  }
  *p++ = quote_;
  used_ += static_cast<std::size_t>(p - start);
}

Result<void> CsvExportWriter::end_record(std::size_t fields) {
  // The header counts as the first record, so with a header every row must have as many fields as
  // there are columns.
  if (!record_fields_) {
    record_fields_ = fields;
  } else if (*record_fields_ != fields) {
    return std::unexpected(csv_error(IoError{
        0, fmt::format("found a record with {} fields, but the previous record has {} fields",
                       fields, *record_fields_)}));
  }
  // A record of no fields is two quotes, never an empty line, which
  // readers skip; a lone NULL is the empty line that reads back as one.
  if (fields == 0) {
    const char quotes[2] = {quote_, quote_};
    put(std::string_view(quotes, 2));
  }
  put(terminator_);
  if (used_ >= kRecordBuffer) return hand_down();
  return {};
}

Result<void> CsvExportWriter::hand_down() {
  auto st = output_.write(std::string_view(buffer_.data(), used_));
  // Cleared on failure too, so the same bytes are not sent twice.
  used_ = 0;
  if (!st) return std::unexpected(csv_error(st.error()));
  return {};
}

Result<void> CsvExportWriter::begin(std::span<const ColumnMeta> columns) {
  if (final_bytes_) return std::unexpected(AppError::internal("export already finished"));
  if (!header_) return {};
  for (std::size_t i = 0; i < columns.size(); ++i) field(columns[i].name, i == 0, false);
  return end_record(columns.size());
}

Result<void> CsvExportWriter::write_rows(std::span<const CellRow> rows) {
  if (final_bytes_) return std::unexpected(AppError::internal("export already finished"));
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i].is_null()) {
        field(null_text_, i == 0, true);
      } else {
        // The text may live in `scratch_`, which the next cell can overwrite; `field` copies it
        // into the buffer first.
        field(export_cell_text(row[i], scratch_, dated_for_), i == 0, false);
      }
    }
    if (auto st = end_record(row.size()); !st) return st;
  }
  return {};
}

std::uint64_t CsvExportWriter::bytes_written() const {
  // Before the finish, bytes still waiting in `buffer_` are not included.
  return final_bytes_ ? *final_bytes_ : output_.bytes();
}

Result<std::uint64_t> CsvExportWriter::finish() {
  if (final_bytes_) return *final_bytes_;
  if (used_ > 0) {
    auto st = output_.write(std::string_view(buffer_.data(), used_));
    used_ = 0;
    if (!st) return std::unexpected(file_error(st.error()));
  }
  if (auto st = output_.close(); !st) return std::unexpected(std::move(st.error()));
  // Set only after a successful close, so a failed finish does not count as finished.
  final_bytes_ = output_.bytes();
  return *final_bytes_;
}

}  // namespace cv
