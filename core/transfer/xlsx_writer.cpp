// The XLSX export writer, over libxlsxwriter in its constant-memory mode.
#include "core/transfer/xlsx_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
    // Freed without closing: an abandoned workbook leaves no file. The
    // library's free leaves the sheet's row spool open, an unlinked file as
    // large as the rows written, on the user's disk until the program ends.
    if (sheet != nullptr && sheet->optimize_tmpfile != nullptr) {
      std::fclose(sheet->optimize_tmpfile);
      sheet->optimize_tmpfile = nullptr;
    }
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

namespace {

bool looks_escaped(std::string_view text) {
  if (text.size() < 7 || text[0] != '_' || text[1] != 'x' || text[6] != '_') return false;
  for (std::size_t i = 2; i < 6; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

}  // namespace

Result<void> XlsxExportWriter::write_text(std::uint32_t row, std::size_t column,
                                          std::string_view text) {
  // The library takes C strings, which would end the value at a NUL.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::invalid_input(
        "A value holds the NUL character, which an Excel cell cannot hold. Export CSV instead."));
  }
  // The workbook writes a control character as its escape _xHHHH_, which a
  // reader turns back into the character: a text that already reads as one
  // has its underscore escaped (_x005F_), or it would come back changed.
  c_text_.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (looks_escaped(text.substr(i))) c_text_ += "_x005F";
    c_text_ += text[i];
  }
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
  return spool_written();
}

// The rows go to the library's spool file, whose writes it does not check:
// a full disk would leave the workbook short of rows and the export
// reported whole. So the spool is flushed and checked after every batch.
Result<void> XlsxExportWriter::spool_written() const {
  FILE* spool = workbook_->sheet->optimize_tmpfile;
  if (spool == nullptr) return {};
  errno = 0;
  if (std::fflush(spool) != 0 || std::ferror(spool) != 0) {
    return std::unexpected(excel_error(std::strerror(errno != 0 ? errno : EIO)));
  }
  return {};
}

namespace {

// What the packing child reports: the library's answer and its errno.
struct PackReport {
  int error = LXW_NO_ERROR;
  int error_number = 0;
};

// In the packing child: the sockets it was handed hold the parent's peers
// (pages, servers) open past their close, so they go first.
void close_sockets() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (fd > 2 && fd != own && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) ::close(fd);
  }
  ::closedir(fds);
}

// Runs in the child; never returns.
[[noreturn]] void pack_in_child(lxw_workbook* book, int report_fd, pid_t parent) {
  // A program killed outright takes its packing with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  // Named for what it does in the process table.
  ::prctl(PR_SET_NAME, "cv-xlsx-pack");
  // The parent's handlers and blocked signals are its own: a signal to the
  // whole group ends the packing as itself.
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(number, SIG_DFL);
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  close_sockets();
  PackReport report;
  report.error = workbook_close(book);
  report.error_number = errno;
  (void)!::write(report_fd, &report, sizeof report);
  ::_exit(0);
}

}  // namespace

// The library's packing cannot be interrupted, so it runs in a child
// process that a stop kills: the work ends with it, and what it packed
// into the unnamed file vanishes.
Result<std::uint64_t> XlsxExportWriter::finish() {
  const auto stopped = [&] { return stop_ && stop_->load(); };
  if (stopped()) return std::unexpected(stopped_error());
  if (auto st = spool_written(); !st) return std::unexpected(std::move(st.error()));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(excel_error(std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int number = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(excel_error(std::strerror(number)));
  }
  if (child == 0) pack_in_child(workbook_->book, report[1], parent);
  ::close(report[1]);
  // The parent's copy is freed unclosed, by the workbook, whatever the end.
  auto ended = [&, reaped = false]() mutable {
    if (!reaped) (void)::waitpid(child, nullptr, 0);
    reaped = true;
  };
  PackReport packed;
  std::size_t got = 0;
  for (;;) {
    pollfd ready{report[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, 20);
    if (stopped()) {
      ::kill(child, SIGKILL);
      ended();
      ::close(report[0]);
      if (workbook_->unnamed < 0) (void)::unlink(path_.c_str());
      return std::unexpected(stopped_error());
    }
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&packed) + got, sizeof packed - got);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) got += static_cast<std::size_t>(n);
    if (n <= 0 || got == sizeof packed) break;
  }
  ::close(report[0]);
  ended();
  if (got != sizeof packed) {
    if (workbook_->unnamed < 0) (void)::unlink(path_.c_str());
    return std::unexpected(excel_error("the packing ended before the workbook was whole"));
  }
  if (packed.error != LXW_NO_ERROR) {
    if (workbook_->unnamed < 0) (void)::unlink(path_.c_str());
    // The library names a failed write of its zip only by its own code: the
    // system's reason (a full disk, a quota) is what the user can act on.
    if (packed.error == LXW_ERROR_CREATING_XLSX_FILE ||
        (packed.error == LXW_ERROR_ZIP_FILE_OPERATION && packed.error_number != 0)) {
      return std::unexpected(excel_error(std::strerror(packed.error_number != 0 ? packed.error_number : EIO)));
    }
    return std::unexpected(excel_error(static_cast<lxw_error>(packed.error)));
  }
  if (workbook_->unnamed >= 0 &&
      ::linkat(AT_FDCWD, workbook_->packed_at.c_str(), AT_FDCWD, path_.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(file_error(IoError::from_errno(errno)));
  }
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0)
    return std::unexpected(file_error(IoError::from_errno(errno)));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace cv
