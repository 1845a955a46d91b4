// The XLSX export writer, over libxlsxwriter in its constant-memory mode.
#include "core/transfer/xlsx_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "core/transfer/export_cell_text.hpp"

namespace cv {

struct XlsxExportWriter::Workbook {
  Workbook() = default;
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  ~Workbook() {
    // Freed without closing: an abandoned workbook leaves no file.
    if (book != nullptr) lxw_workbook_free(book);
    if (unnamed >= 0) ::close(unnamed);
  }

  lxw_workbook* book = nullptr;
  lxw_worksheet* sheet = nullptr;
  std::string tmpdir;  // owned for the options, which keep a pointer to it
  // The file the workbook is packed into, without a name until it is whole
  // (-1 where the file system has no unnamed files: packed at the path).
  int unnamed = -1;
  std::string packed_at;  // what the library opens: the path or the unnamed file
};

// The packing at the end, on a thread of its own: the library cannot be
// interrupted, so a stop leaves it to end into the unnamed file, which
// vanishes with it. It owns the workbook from then on.
struct XlsxExportWriter::Packing {
  std::unique_ptr<Workbook> workbook;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;       // guarded by mutex
  bool abandoned = false;  // guarded by mutex
  std::string path;        // where a file packed at its path is removed once abandoned
  lxw_error error{};       // guarded by mutex
  int error_number = 0;    // guarded by mutex
};

namespace {

AppError excel_error(std::string_view text) {
  return AppError::storage(fmt::format("Excel export failed: {}", text));
}

AppError excel_error(lxw_error error) { return excel_error(lxw_strerror(error)); }

AppError stopped_error() { return AppError::cancelled("The export was stopped."); }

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

XlsxExportWriter::~XlsxExportWriter() = default;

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
  workbook->unnamed = ::open(workbook->tmpdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  workbook->packed_at =
      workbook->unnamed >= 0 ? fmt::format("/proc/self/fd/{}", workbook->unnamed) : path;
  workbook->book = workbook_new_opt(workbook->packed_at.c_str(), &options);
  if (workbook->book == nullptr) return std::unexpected(excel_error("cannot start the workbook"));
  workbook->sheet = workbook_add_worksheet(workbook->book, nullptr);
  if (workbook->sheet == nullptr) return std::unexpected(excel_error("cannot add the worksheet"));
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
  const auto stopped = [&] { return stop_ && stop_->load(); };
  if (stopped()) return std::unexpected(stopped_error());
  auto packing = std::make_shared<Packing>();
  packing->workbook = std::move(workbook_);
  packing->path = path_;
  std::thread([packing] {
    lxw_workbook* book = std::exchange(packing->workbook->book, nullptr);  // closing frees it
    const lxw_error error = workbook_close(book);
    const int error_number = errno;
    std::lock_guard lock(packing->mutex);
    if (packing->abandoned && packing->workbook->unnamed < 0) (void)::unlink(packing->path.c_str());
    packing->done = true;
    packing->error = error;
    packing->error_number = error_number;
    packing->ended.notify_all();
  }).detach();
  std::unique_lock lock(packing->mutex);
  while (!packing->ended.wait_for(lock, std::chrono::milliseconds(20),
                                  [&] { return packing->done; })) {
    if (stopped()) {
      packing->abandoned = true;
      return std::unexpected(stopped_error());
    }
  }
  if (packing->error != LXW_NO_ERROR) {
    if (packing->error == LXW_ERROR_CREATING_XLSX_FILE) {
      const int number = packing->error_number;
      return std::unexpected(excel_error(std::strerror(number != 0 ? number : EIO)));
    }
    return std::unexpected(excel_error(packing->error));
  }
  if (packing->workbook->unnamed >= 0 &&
      ::linkat(AT_FDCWD, packing->workbook->packed_at.c_str(), AT_FDCWD, path_.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(file_error(IoError::from_errno(errno)));
  }
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0)
    return std::unexpected(file_error(IoError::from_errno(errno)));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace cv
