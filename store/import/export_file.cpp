// Writing and reading the connection export file.
#include "store/import/export_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/held_target.hpp"
#include "core/fs/user_file.hpp"
#include "core/json/read.hpp"
#include "core/json/writer.hpp"
#include "store/import/save.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::store {
namespace {

// Written into each export and compared exactly on reading, so changing it makes files already
// exported unreadable.
constexpr std::string_view kFormat = "corvalith-connections";

struct ExportFile {
  std::string format;
  std::uint32_t version = 0;
  std::vector<ConnectionImport> connections;
};

// Checks only the shape: an object with all three members, each of a fitting type. Whether format
// and version have the right values is left to read_export_document.
json::ReadStatus read_export_file(const json::Value& v, ExportFile& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct ExportFile"));
  json::RecordReader r(v, "ExportFile", 3);
  r.required("format", out.format).required("version", out.version).required("connections", out.connections);
  return r.finish();
}

AppError not_an_export(std::string_view description) {
  return AppError::invalid_input(fmt::format("This is not a Corvalith connection export: {}", description));
}

}  // namespace

// Builds the text in memory, so it can be handed to the file write in one piece. The member names
// here must match those that read_export_file requires.
std::string write_export_document(const std::vector<ConnectionImport>& records) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.field("format", kFormat);
  w.field("version", std::uint32_t{1});
  w.key("connections");
  // The secrets are blanked in a copy, because the caller's records are const and must keep
  // theirs. Whatever a caller passes in, its secrets don't reach the writer.
  std::vector<ConnectionImport> bare = records;
  for (auto& record : bare) record.secrets = ImportSecrets{};
  write_connection_import_list_pretty(w, bare);
  w.end_object();
  return out;
}

// Fails in three stages: text that is no JSON, JSON of the wrong shape, and a well-formed record
// with another format or version. The first two add a description of the fault to the message.
Result<std::vector<ConnectionImport>> read_export_document(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(not_an_export(parsed.error().message));
  ExportFile file;
  if (auto read = read_export_file(*parsed, file); !read) {
    return std::unexpected(not_an_export(json::with_place(read.error())));
  }
  // Only version 1 is accepted. A file with version 2 that otherwise has the right shape gets as
  // far as this line and is refused here.
  if (file.format != kFormat || file.version != 1) {
    return std::unexpected(AppError::invalid_input("This is not a Corvalith connection export (version 1)."));
  }
  // A member of a local object isn't moved implicitly on return, so without std::move the whole
  // list would be copied.
  return std::move(file.connections);
}

// Turns the path into a held target before the store is read, so a target that can't be held ends
// the export early. The overload below does the rest.
Result<std::uint32_t> write_connection_export(LocalStore& local, const std::string& path,
                                              const std::optional<std::vector<std::string>>& ids) {
  Result<HeldTarget> target = HeldTarget::hold(path);
  if (!target) return std::unexpected(std::move(target.error()));
  return write_connection_export(local, *target, ids);
}

// Both lists are loaded before anything is written, so a store error returns without touching the
// target.
Result<std::uint32_t> write_connection_export(LocalStore& local, const HeldTarget& path,
                                              const std::optional<std::vector<std::string>>& ids) {
  auto folders = local.list_folders();
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto connections = local.list_connections();
  if (!connections) return std::unexpected(std::move(connections.error()));
  std::set<std::string, std::less<>> chosen;
  // No `ids` means all connections, while an empty list means none and still writes a document
  // with zero records. Repeated ids collapse in the set, and an id that matches no saved
  // connection is skipped without an error, so the answer can be smaller than the list given.
  if (ids) chosen.insert(ids->begin(), ids->end());
  std::vector<ConnectionImport> records;
  for (const auto& saved : *connections) {
    if (ids && !chosen.contains(saved.id)) continue;
    ConnectionImport record;
    record.name = saved.name;
    // The record carries the folder's name instead of its id. If no folder has that id,
    // record.folder keeps its default and the connection is still exported.
    if (saved.folder_id) {
      for (const auto& folder : *folders) {
        if (folder.id == *saved.folder_id) record.folder = folder.name;
      }
    }
    record.environment = saved.environment;
    record.favorite = saved.favorite;
    record.config = saved.config;
    records.push_back(std::move(record));
  }
  AtomicWriteOptions options;
  options.allow_in_place = true;
  CV_TRY(write_file_atomic(path, write_export_document(records), options));
  return static_cast<std::uint32_t>(records.size());
}

// The size is checked before reading, so an oversized file is refused without being loaded, and
// again on the bytes actually read, as the file may have changed in between.
Result<ImportSummary> import_connection_export(LocalStore& local, const std::string& path) {
  auto size = user_file_size(path);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > kMaxExportFileBytes) {
    return std::unexpected(AppError::invalid_input("The file is too large to be a connection export."));
  }
  // Never more than the limit, also when the file grew meanwhile.
  auto read = read_user_file(path, kMaxExportFileBytes);
  if (!read) return std::unexpected(std::move(read.error()));
  std::string text = std::move(*read);
  if (text.size() > kMaxExportFileBytes) {
    return std::unexpected(AppError::invalid_input("The file is too large to be a connection export."));
  }
  // Bytes that are not UTF-8 are a fault of the document, which the parser
  // places by line and column.
  auto records = read_export_document(text);
  if (!records) return std::unexpected(std::move(records.error()));
  // Records from a file can carry secrets even though the exporter writes none, so they are
  // cleared before saving. The save call still needs a secret store, and gets one in memory that
  // ends with this function.
  for (auto& record : *records) record.secrets = ImportSecrets{};
  MemorySecretStore throwaway;
  return save_connection_imports(local, *records, throwaway);
}

}  // namespace cv::store
