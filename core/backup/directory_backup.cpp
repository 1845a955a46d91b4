#include "core/backup/directory_backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/url/percent.hpp"

namespace cv::backup {
namespace {

constexpr unsigned archive_version(unsigned major, unsigned minor) {
  return (major * 256 + minor) * 256;
}
// The first version of the directory format, and those that added fields
// read below.
constexpr unsigned kDirectoryFormat = archive_version(1, 12);
constexpr unsigned kTableAm = archive_version(1, 14);
constexpr unsigned kCompressionByte = archive_version(1, 15);
constexpr unsigned kRelkind = archive_version(1, 16);
constexpr char kArchDirectory = 3;
// Far past the table of contents of any real schema.
constexpr std::uintmax_t kLongestList = std::uintmax_t{1} << 30;

std::string shown(const std::filesystem::path& path) {
  return url::utf8_with_replacement(path.string());
}

AppError refused(std::string_view message) { return AppError::invalid_input(message); }

AppError not_pg_dump(const std::filesystem::path& toc) {
  return refused(fmt::format("{} is not a table of contents as pg_dump writes it.", shown(toc)));
}

// A file of the folder as pg_restore would open it: no link, a regular file.
Result<std::string> read_own_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(
        AppError::storage(fmt::format("Cannot read {}: {}", shown(path), std::strerror(errno))));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(refused(fmt::format("{} is not a regular file.", shown(path))));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kLongestList) {
    return std::unexpected(refused(fmt::format("{} is too large to check.", shown(path))));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(AppError::storage(fmt::format("Cannot read {}.", shown(path))));
  }
  return text;
}

// pg_dump's integers (a sign byte, then `size` bytes, low first) and
// strings (a length, negative for none, then the bytes).
class TocReader {
 public:
  explicit TocReader(std::string_view data) : data_(data) {}
  bool failed() const { return failed_; }
  bool at_end() const { return pos_ == data_.size(); }
  void set_int_size(unsigned size) { int_size_ = size; }

  unsigned byte() {
    if (pos_ >= data_.size()) {
      failed_ = true;
      return 0;
    }
    return static_cast<unsigned char>(data_[pos_++]);
  }
  std::int64_t integer() {
    const bool negative = byte() != 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < int_size_; ++i) value |= std::uint64_t{byte()} << (8 * i);
    if (value > 0x7fffffff) failed_ = true;
    return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  }
  std::optional<std::string_view> text() {
    const std::int64_t length = integer();
    if (failed_ || length < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(length) > data_.size() - pos_) {
      failed_ = true;
      return std::nullopt;
    }
    const std::string_view out = data_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return out;
  }
  void skip_text() { (void)text(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  unsigned int_size_ = 4;
  bool failed_ = false;
};

bool plain_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != "." && name != "..";
}

Result<void> check_name(const std::filesystem::path& folder, std::string_view name) {
  if (plain_name(name)) return {};
  return std::unexpected(refused(fmt::format(
      "This directory backup names the file {}, which is not in its folder {}; pg_restore would "
      "read it into the database.",
      url::utf8_with_replacement(name), shown(folder))));
}

// A large-object list holds "oid name" lines; pg_restore reads each name
// from the folder too. It may also take a compressed copy of the list,
// which is not read here.
Result<void> check_object_list(const std::filesystem::path& folder, std::string_view name) {
  const std::filesystem::path list = folder / std::string(name);
  for (const char* suffix : {".gz", ".lz4", ".zst"}) {
    std::error_code error;
    if (std::filesystem::symlink_status(folder / (std::string(name) + suffix), error).type() !=
        std::filesystem::file_type::not_found) {
      return std::unexpected(refused(fmt::format(
          "This directory backup holds a compressed large-object list {}{}, which cannot be "
          "checked.",
          shown(list), suffix)));
    }
  }
  std::error_code error;
  if (std::filesystem::symlink_status(list, error).type() == std::filesystem::file_type::not_found) {
    return {};
  }
  auto text = read_own_file(list);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t at = line.find_first_of(" \t");
    if (at == std::string_view::npos) continue;
    const std::string_view tail = line.substr(at);
    const std::size_t start = tail.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) continue;
    const std::string_view word = tail.substr(start, tail.find_first_of(" \t\r\f\v", start) - start);
    if (auto named = check_name(folder, word); !named) return named;
  }
  return {};
}

}  // namespace

Result<void> check_directory_backup(const std::filesystem::path& folder) {
  const std::filesystem::path toc = folder / "toc.dat";
  std::error_code error;
  if (std::filesystem::symlink_status(toc, error).type() == std::filesystem::file_type::not_found ||
      !std::filesystem::is_directory(folder, error)) {
    return {};
  }
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_symlink(error)) {
      return std::unexpected(refused(fmt::format(
          "{} is a link; a directory backup is restored only from files of its own folder.",
          shown(it->path()))));
    }
  }
  if (error) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot read {}: {}", shown(folder), error.message())));
  }
  auto data = read_own_file(toc);
  if (!data) return std::unexpected(std::move(data.error()));

  TocReader in(*data);
  if (!data->starts_with("PGDMP")) return std::unexpected(not_pg_dump(toc));
  for (int i = 0; i < 5; ++i) in.byte();
  const unsigned major = in.byte();
  const unsigned minor = in.byte();
  const unsigned rev = major > 1 || (major == 1 && minor > 0) ? in.byte() : 0;
  const unsigned version = (major * 256 + minor) * 256 + rev;
  if (in.failed() || version < kDirectoryFormat) return std::unexpected(not_pg_dump(toc));
  if (version > kNewestDirectoryArchive) {
    return std::unexpected(refused(fmt::format(
        "This directory backup is of archive version {}.{}, newer than this program can check "
        "before pg_restore reads it. Restore a custom-format or tar backup of it instead.",
        major, minor)));
  }
  const unsigned int_size = in.byte();
  if (int_size == 0 || int_size > 8) return std::unexpected(not_pg_dump(toc));
  in.set_int_size(int_size);
  in.byte();  // the size of file offsets
  if (in.byte() != kArchDirectory) return std::unexpected(not_pg_dump(toc));
  if (version >= kCompressionByte) {
    in.byte();
  } else {
    in.integer();
  }
  for (int i = 0; i < 7; ++i) in.integer();  // the time of the dump
  for (int i = 0; i < 3; ++i) in.skip_text();  // database, server and pg_dump versions
  const std::int64_t entries = in.integer();
  if (in.failed() || entries < 0) return std::unexpected(not_pg_dump(toc));
  for (std::int64_t entry = 0; entry < entries && !in.failed(); ++entry) {
    in.integer();    // dump id
    in.integer();    // whether it has data
    in.skip_text();  // table oid
    in.skip_text();  // oid
    in.skip_text();  // tag
    in.skip_text();  // kind
    in.integer();    // section
    for (int i = 0; i < 5; ++i) in.skip_text();  // definition, drop, copy, schema, tablespace
    if (version >= kTableAm) in.skip_text();
    if (version >= kRelkind) in.integer();
    in.skip_text();  // owner
    in.skip_text();  // "with oids"
    // Dependencies, up to a missing string.
    while (in.text() && !in.failed()) {
    }
    const std::optional<std::string_view> file = in.text();
    if (in.failed()) break;
    if (!file || file->empty()) continue;
    if (auto named = check_name(folder, *file); !named) return named;
    if (file->ends_with(".toc")) {
      if (auto listed = check_object_list(folder, *file); !listed) return listed;
    }
  }
  // A table of contents that does not end where its entries do was read
  // in another layout than pg_restore's.
  if (in.failed() || !in.at_end()) return std::unexpected(not_pg_dump(toc));
  return {};
}

}  // namespace cv::backup
