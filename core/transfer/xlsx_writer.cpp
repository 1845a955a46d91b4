// The XLSX export writer, over libxlsxwriter in its constant-memory mode.
#include "core/transfer/xlsx_writer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "core/transfer/export_cell_text.hpp"

namespace cv {

struct XlsxExportWriter::Workbook {
  lxw_workbook* book = nullptr;
  lxw_worksheet* sheet = nullptr;
  std::string tmpdir;  // owned for the options, which keep a pointer to it
};

namespace {

AppError excel_error(std::string_view text) {
  return AppError::storage(fmt::format("Excel export failed: {}", text));
}

AppError excel_error(lxw_error error) { return excel_error(lxw_strerror(error)); }

AppError too_many_columns() {
  return AppError::invalid_input("Excel sheets hold at most 16,384 columns.");
}

}  // namespace

bool xlsx_numeric_value(std::string_view text, double& out) {
  std::size_t i = 0;
  std::size_t digits = 0;
  auto run = [&] {
    std::size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    digits += n;
    return n;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = run();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += run();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (run() == 0) return false;
  }
  if (i != text.size() || digits > 15) return false;
  // At most 15 digits, two signs, a point and an exponent mark: a C string
  // on the stack, no copy on the heap per cell.
  char copy[24];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy, &end);
  if (end != copy + text.size() || !std::isfinite(value)) return false;
  out = value;
  return true;
}

XlsxExportWriter::XlsxExportWriter(std::string path, std::unique_ptr<Workbook> workbook)
    : path_(std::move(path)), workbook_(std::move(workbook)) {}

XlsxExportWriter::~XlsxExportWriter() {
  // Freed without closing: an abandoned workbook leaves no file.
  if (workbook_ && workbook_->book != nullptr) lxw_workbook_free(workbook_->book);
}

Result<std::unique_ptr<XlsxExportWriter>> XlsxExportWriter::create(const std::string& path) {
  auto workbook = std::make_unique<Workbook>();
  // The row spool lies beside the output, on the disk the user chose,
  // rather than in a /tmp that may be memory.
  workbook->tmpdir = std::filesystem::path(path).parent_path().string();
  if (workbook->tmpdir.empty()) workbook->tmpdir = ".";
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = workbook->tmpdir.data();
  options.use_zip64 = LXW_TRUE;
  workbook->book = workbook_new_opt(path.c_str(), &options);
  if (workbook->book == nullptr) return std::unexpected(excel_error("cannot start the workbook"));
  workbook->sheet = workbook_add_worksheet(workbook->book, nullptr);
  if (workbook->sheet == nullptr) {
    lxw_workbook_free(workbook->book);
    return std::unexpected(excel_error("cannot add the worksheet"));
  }
  return std::unique_ptr<XlsxExportWriter>(new XlsxExportWriter(path, std::move(workbook)));
}

Result<void> XlsxExportWriter::write_text(std::uint32_t row, std::size_t column,
                                          std::string_view text) {
  // The library takes C strings, which would end the value at a NUL.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::invalid_input(
        "A value holds the NUL character, which an Excel cell cannot hold. Export CSV instead."));
  }
  c_text_.assign(text);
  const lxw_error error = worksheet_write_string(
      workbook_->sheet, row, static_cast<lxw_col_t>(column), c_text_.c_str(), nullptr);
  if (error != LXW_NO_ERROR) return std::unexpected(excel_error(error));
  return {};
}

Result<void> XlsxExportWriter::begin(std::span<const ColumnMeta> columns) {
  if (columns.size() > kXlsxMaxColumns) return std::unexpected(too_many_columns());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (auto st = write_text(0, i, columns[i].name); !st) return st;
  }
  next_row_ = 1;
  return {};
}

Result<void> XlsxExportWriter::write_rows(std::span<const CellRow> rows) {
  if (static_cast<std::uint64_t>(next_row_) + rows.size() > kXlsxMaxRows) {
    return std::unexpected(
        AppError::invalid_input("Excel sheets hold at most 1,048,576 rows. Export CSV instead."));
  }
  for (const auto& row : rows) {
    if (row.size() > kXlsxMaxColumns) return std::unexpected(too_many_columns());
    for (std::size_t column = 0; column < row.size(); ++column) {
      const Cell& cell = row[column];
      if (cell.is_null()) continue;
      const auto col = static_cast<lxw_col_t>(column);
      lxw_error error = LXW_NO_ERROR;
      double number = 0;
      if (const auto* flag = cell.get_if<Cell::Bool>()) {
        error =
            worksheet_write_boolean(workbook_->sheet, next_row_, col, flag->value ? 1 : 0, nullptr);
      } else if (const auto* num = cell.get_if<Cell::Number>();
                 num != nullptr && xlsx_numeric_value(num->value, number)) {
        error = worksheet_write_number(workbook_->sheet, next_row_, col, number, nullptr);
      } else {
        const std::string_view text = export_cell_text(cell, scratch_);
        if (auto st = write_text(next_row_, column, text); !st) return st;
        estimate_ += text.size();
      }
      if (error != LXW_NO_ERROR) return std::unexpected(excel_error(error));
    }
    ++next_row_;
    estimate_ += 8;
  }
  return {};
}

Result<std::uint64_t> XlsxExportWriter::finish() {
  lxw_workbook* book = workbook_->book;
  workbook_->book = nullptr;  // closing frees it, whatever the outcome
  const lxw_error error = workbook_close(book);
  if (error != LXW_NO_ERROR) {
    if (error == LXW_ERROR_CREATING_XLSX_FILE) {
      return std::unexpected(excel_error(std::strerror(errno != 0 ? errno : EIO)));
    }
    return std::unexpected(excel_error(error));
  }
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0)
    return std::unexpected(file_error(IoError::from_errno(errno)));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace cv
