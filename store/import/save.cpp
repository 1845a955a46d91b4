// Imported connections become saved connections.
#include "store/import/save.hpp"

#include <fmt/format.h>

#include "store/import/import_text.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"
#include "store/secret_store.hpp"
#include "store/store_errors.hpp"

namespace cv::store {
namespace {

std::string skip_text(const ConnectionImport& record, const AppError& error) {
  return fmt::format("{}: {}", record.name, error.message);
}

// The folder id of a record; a name no folder has yet creates it, and later
// records find it in `known`.
Result<std::optional<std::string>> folder_for(LocalStore& local, std::vector<Folder>& known,
                                              const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string wanted = trimmed(*name);
  if (wanted.empty()) return std::nullopt;
  for (const auto& folder : known) {
    if (folder.name == wanted) return folder.id;
  }
  auto created = local.create_folder(wanted);
  if (!created) return std::unexpected(std::move(created.error()));
  known.push_back(*created);
  return created->id;
}

// The secrets and the row of one record; `stored` collects the entries set,
// for the clean-up of a failure.
Result<SavedConnection> save_one(LocalStore& local, SecretStore& secrets, const ConnectionImport& record,
                                 std::optional<std::string> folder_id, std::vector<std::string>& stored) {
  ConnectionDraft draft;
  draft.id = new_record_id();
  draft.name = record.name;
  draft.folder_id = std::move(folder_id);
  draft.environment = record.environment;
  draft.favorite = record.favorite;
  draft.config = record.config;
  bool has_password = false;
  if (record.secrets.password && !record.secrets.password->empty()) {
    CV_TRY(secrets.set(*draft.id, *record.secrets.password));
    stored.push_back(*draft.id);
    has_password = true;
  }
  const std::size_t hops = record.config.ssh ? record.config.ssh->jumps.size() + 1 : 0;
  std::vector<bool> flags;
  for (std::size_t hop = 0; hop < hops; ++hop) {
    const bool given = hop < record.secrets.ssh.size() && record.secrets.ssh[hop] &&
                       !record.secrets.ssh[hop]->empty();
    if (given) {
      const std::string name = ssh_secret_name(*draft.id, hop);
      CV_TRY(secrets.set(name, *record.secrets.ssh[hop]));
      stored.push_back(name);
    }
    flags.push_back(given);
  }
  return local.insert_connection(draft, has_password, flags);
}

}  // namespace

Result<ImportSummary> save_connection_imports(LocalStore& local, std::span<const ConnectionImport> records,
                                              SecretStore& secrets) {
  auto known = local.list_folders();
  if (!known) return std::unexpected(std::move(known.error()));
  ImportSummary summary;
  for (const auto& record : records) {
    // The row write checks these too; checked first, a record it would
    // refuse never reaches the secret store or creates its folder.
    if (auto valid = validate_conn_config(record.config); !valid) {
      summary.skipped.push_back(skip_text(record, valid.error()));
      continue;
    }
    if (auto name = check_record_name(record.name, "Connection"); !name) {
      summary.skipped.push_back(skip_text(record, name.error()));
      continue;
    }
    // A folder that cannot be made costs only its record: the records
    // saved before it stay, and so a failed call would leave a retry
    // duplicating them.
    auto folder_id = folder_for(local, *known, record.folder);
    if (!folder_id) {
      summary.skipped.push_back(skip_text(record, folder_id.error()));
      continue;
    }
    std::vector<std::string> stored;
    auto saved = save_one(local, secrets, record, std::move(*folder_id), stored);
    if (!saved) {
      for (const auto& name : stored) (void)secrets.remove(name);
      summary.skipped.push_back(skip_text(record, saved.error()));
      continue;
    }
    ++summary.imported;
    if (saved->has_password) ++summary.with_password;
  }
  return summary;
}

}  // namespace cv::store
