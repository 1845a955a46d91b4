// File access shared by the connection importers.
#include "store/import/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/fs/user_file.hpp"
#include "core/utf8.hpp"
#include "store/import/paths.hpp"

namespace cv::store {
namespace {

// Takes the error number as an argument so that the caller reads errno right after the failed
// call, before the formatting can overwrite it.
AppError cannot_read(const std::string& path, int error_number) {
  return AppError::storage(fmt::format("Cannot read {}: {}", path, std::strerror(error_number)));
}

AppError not_a_zip() { return AppError::invalid_input("The file is not a valid zip archive."); }

// Discards instead of closing: zip_discard frees the archive without trying to write changes back,
// and it can't fail.
struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A trailing slash of either kind marks a folder whatever the attributes say. Otherwise the upper
// 16 bits of the attributes are a Unix mode, but only if the entry was made on Unix: 0xA1FF0000
// shifts to 0xA1FF, octal 120777, a symbolic link. When the attributes can't be read, the entry
// counts as a file.
bool is_link_or_folder(zip_t* archive, zip_uint64_t index, std::string_view raw_name) {
  if (raw_name.ends_with('/') || raw_name.ends_with('\\')) return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return false;
  const mode_t mode = attributes >> 16;
  return S_ISLNK(mode) || S_ISDIR(mode);
}

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A path that is no folder, or doesn't exist, comes back unchanged, so the later read reports the
// error under the name the user chose. `candidates` must not be empty, because the fallback
// dereferences its first element.
std::string locate_in_folder(const std::string& path, std::initializer_list<std::string_view> candidates) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return path;
  for (auto candidate : candidates) {
    const std::string inside = join_path(path, candidate);
    if (is_regular_file(inside)) return inside;
  }
  return join_path(path, *candidates.begin());
}

// The kind and size are settled by stat first, so a folder gets its own message and an oversized
// file is refused unread. A file of exactly kMaxImportFileBytes is still accepted.
Result<std::string> read_import_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(cannot_read(path, errno));
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(AppError::invalid_input(fmt::format("{} is not a file.", path)));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImportFileBytes) {
    return std::unexpected(AppError::invalid_input("The file is too large to be a connection list."));
  }
  // A file that grew since it was looked at is cut at the limit.
  auto bytes = read_user_file(path, kMaxImportFileBytes);
  if (bytes && bytes->size() > kMaxImportFileBytes) bytes->resize(kMaxImportFileBytes);
  return bytes;
}

// The result is a view into the caller's bytes, not a copy, so those must outlive it. The mark is
// itself valid UTF-8 and passes the check before it is cut off.
Result<std::string_view> decode_import_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected(AppError::invalid_input("The file is not UTF-8 text."));
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

// An archive without entries starts with a different signature, so it gives false here.
bool is_zip_archive(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

Result<std::vector<ArchiveEntry>> scan_import_archive(std::string_view bytes, const WantedEntry& wanted) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to take over the buffer. It reads straight from `bytes`, which must
  // stay valid until the archive is discarded on return.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::unexpected(not_a_zip());
  }
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (opened == nullptr) {
    // libzip takes over the source only when opening succeeds. On failure it still belongs to this
    // function, while after success discarding the archive releases it and a second free would be
    // wrong.
    zip_source_free(source);
    return std::unexpected(not_a_zip());
  }
  std::unique_ptr<zip_t, ZipClose> archive(opened);
  const zip_int64_t count = zip_get_num_entries(opened, 0);
  if (count < 0) return std::unexpected(not_a_zip());
  // Entries past the limit are ignored without an error, so a wanted entry at index 10,000 or
  // later is simply not found.
  const auto looked_at = std::min<zip_uint64_t>(static_cast<zip_uint64_t>(count), kMaxArchiveEntries);
  std::vector<ArchiveEntry> entries;
  std::size_t total = 0;
  for (zip_uint64_t index = 0; index < looked_at; ++index) {
    const char* raw = zip_get_name(opened, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return std::unexpected(not_a_zip());
    const std::string_view raw_name(raw);
    if (is_link_or_folder(opened, index, raw_name)) continue;
    std::string name(raw_name);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    // The filter sees the name with forward slashes. Rejected entries are neither unpacked nor
    // counted towards the total, so a large archive passes if its wanted part is small.
    if (!wanted(name)) continue;
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(opened, index, 0));
    if (!file) return std::unexpected(not_a_zip());
    // Read through the limit, never by the size the archive declares.
    std::string content;
    char buffer[65536];
    // Reading may go one byte past the limit, and that byte is what proves the excess. With
    // 16,777,200 bytes held and 65,536 just read, room is 17, so the content stops at 16,777,217
    // and the check below refuses it.
    while (content.size() <= kMaxImportFileBytes) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      // Damage in one wanted entry fails the whole scan, and entries read before it are dropped.
      if (n < 0) return std::unexpected(not_a_zip());
      if (n == 0) break;
      const std::size_t room = kMaxImportFileBytes + 1 - content.size();
      content.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), room));
    }
    // The limit applies to the sum over all wanted entries, not to each one: two of 9 MiB make 18
    // MiB and are refused at the second.
    total += content.size();
    if (total > kMaxImportFileBytes) {
      return std::unexpected(
          AppError::invalid_input("The archive holds too much data to be a connection list."));
    }
    entries.push_back(ArchiveEntry{std::move(name), std::move(content)});
  }
  return entries;
}

}  // namespace cv::store
