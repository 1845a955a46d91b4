// Saved connections and their folders.
#include <fmt/format.h>

#include "core/conn_config.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"
#include "store/local_store_rows.hpp"
#include "store/record_ids.hpp"
#include "store/schema.hpp"

namespace cv::store {
namespace {

// check_record_name puts this label into its message, so create, upsert and rename all refuse with
// "Folder name must be 1–200 characters."
constexpr std::string_view kFolderLabel = "Folder";

// "[true,false]": the words, one comma between them, no spaces.
std::string ssh_flags_text(const std::vector<bool>& flags) {
  // Without flags the loop does not run and the text is "[]", so the column still holds a JSON
  // array.
  std::string out = "[";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += flags[i] ? "true" : "false";
  }
  out.push_back(']');
  return out;
}

// Runs one statement that changes rows and ignores how many it changed.
template <class Bind>
Result<void> run_change(LocalStore& store, std::string_view sql, Bind&& bind) {
  // `bind` runs and the statement finishes before this call returns, so callers may pass lambdas
  // that capture their arguments by reference. A statement that matches no row counts as success.
  return store.with_connection([&](Connection& db) -> Result<void> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    bind(*statement);
    return statement->run();
  });
}

}  // namespace

Result<SavedConnection> LocalStore::get_connection(std::string_view id) {
  // Both connection queries select the same column list, so read_connection_row serves either one.
  // The text is built before the lock is taken.
  const std::string sql =
      fmt::format("SELECT {} FROM connections WHERE id = ?1", kConnectionColumns);
  return with_connection([&](Connection& db) -> Result<SavedConnection> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id);
    // A step has three outcomes: a failure, false when there is no further row, and true with a
    // row ready to read. One step is enough here, as id is unique.
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(AppError::not_found("This connection no longer exists."));
    return read_connection_row(*statement);
  });
}

Result<std::vector<SavedConnection>> LocalStore::list_connections() {
  const std::string sql =
      fmt::format("SELECT {} FROM connections ORDER BY name COLLATE NOCASE", kConnectionColumns);
  return with_connection([&](Connection& db) -> Result<std::vector<SavedConnection>> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<SavedConnection> out;
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto connection = read_connection_row(*statement);
      if (!connection) return std::unexpected(std::move(connection.error()));
      out.push_back(std::move(*connection));
    }
    return out;
  });
}

Result<SavedConnection> LocalStore::insert_connection(const ConnectionDraft& draft,
                                                      bool has_password,
                                                      const std::vector<bool>& ssh_flags) {
  // All checks run before the lock is taken, so a refused draft never reaches the file.
  CV_TRY(validate_conn_config(draft.config));
  auto name = check_record_name(draft.name, "Connection");
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string config = write_stored_conn_config(draft.config);
  const std::string flags = ssh_flags_text(ssh_flags);
  // The id is settled before the write because the read back at the end must name the same row.
  const std::string id = draft.id ? *draft.id : new_record_id();

  // The lock is released when this call ends, and only then does get_connection take it again. The
  // mutex is not recursive, so the read back cannot move inside the lambda.
  CV_TRY(with_connection([&](Connection& db) -> Result<void> {
    // An existing row is updated in place, not replaced. created_at (?8) stands only in the insert
    // half and last_used_at in neither, which is how both survive a second save. Numbered
    // parameters let the two halves share one set of bound values.
    auto statement = db.prepare(
        "INSERT INTO connections (id, name, folder_id, environment, favorite, config, "
        "has_password, created_at, ssh_secrets) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT (id) DO UPDATE SET name = ?2, folder_id = ?3, environment = ?4, "
        "favorite = ?5, config = ?6, has_password = ?7, ssh_secrets = ?9");
    if (!statement) return std::unexpected(std::move(statement.error()));
    // An absent folder_id is stored as null, which the foreign key lets pass; any other value must
    // name a folder.
    statement->bind(1, id)
        .bind(2, *name)
        .bind(3, draft.folder_id)
        .bind(4, environment_name(draft.environment))
        .bind(5, draft.favorite)
        .bind(6, config)
        .bind(7, has_password)
        .bind(8, current_time_ms())
        .bind(9, flags);
    return statement->run();
  }));
  // The caller gets the row and not the draft, and so sees the trimmed name and, after an update,
  // the original created_at.
  return get_connection(id);
}

Result<void> LocalStore::delete_connection(std::string_view id) {
  // Only the row goes. The secrets themselves are kept outside this store and are not touched
  // here.
  return run_change(*this, "DELETE FROM connections WHERE id = ?1",
                    [&](Statement& s) { s.bind(1, id); });
}

Result<void> LocalStore::set_favorite(std::string_view id, bool favorite) {
  return run_change(*this, "UPDATE connections SET favorite = ?2 WHERE id = ?1",
                    [&](Statement& s) { s.bind(1, id).bind(2, favorite); });
}

Result<void> LocalStore::touch_connection(std::string_view id) {
  // The time is read under the lock, so a later touch never stores an
  // earlier time.
  return with_connection([&](Connection& db) -> Result<void> {
    // insert_connection leaves last_used_at alone, so this stamp outlasts later saves of the
    // connection.
    auto statement = db.prepare("UPDATE connections SET last_used_at = ?2 WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id).bind(2, current_time_ms());
    return statement->run();
  });
}

Result<std::vector<Folder>> LocalStore::list_folders() {
  return with_connection([&](Connection& db) -> Result<std::vector<Folder>> {
    // The name decides only between equal positions. New folders get max + 1, so ties come from
    // rows written in some other way.
    auto statement =
        db.prepare("SELECT id, name FROM folders ORDER BY position, name COLLATE NOCASE");
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<Folder> out;
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = statement->text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto name = statement->text(1);
      if (!name) return std::unexpected(std::move(name.error()));
      out.push_back(Folder{std::move(*id), std::move(*name)});
    }
    return out;
  });
}

Result<Folder> LocalStore::create_folder(std::string_view name) {
  std::string id = new_record_id();
  auto trimmed = check_record_name(name, kFolderLabel);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  // The position is computed inside the insert, so no other operation can take it in between. An
  // empty table gives coalesce(null, 0) + 1 = 1; positions 1, 2 and 3 give 4. Gaps left by deleted
  // folders are not filled.
  CV_TRY(run_change(*this,
                    "INSERT INTO folders (id, name, position) VALUES (?1, ?2, "
                    "(SELECT coalesce(max(position), 0) + 1 FROM folders))",
                    [&](Statement& s) { s.bind(1, id).bind(2, *trimmed); }));
  // The moves must come after run_change, whose lambda binds `id` and `*trimmed` by reference.
  return Folder{std::move(id), std::move(*trimmed)};
}

Result<void> LocalStore::upsert_folder(const Folder& folder) {
  auto trimmed = check_record_name(folder.name, kFolderLabel);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  // For a known id the new position is worked out but dropped: the conflict branch sets the name
  // alone, so the folder keeps its place.
  return run_change(*this,
                    "INSERT INTO folders (id, name, position) VALUES (?1, ?2, "
                    "(SELECT coalesce(max(position), 0) + 1 FROM folders)) "
                    "ON CONFLICT (id) DO UPDATE SET name = ?2",
                    [&](Statement& s) { s.bind(1, folder.id).bind(2, *trimmed); });
}

Result<void> LocalStore::rename_folder(std::string_view id, std::string_view name) {
  // The name is checked first, so a bad name is refused even when the id names no folder.
  auto trimmed = check_record_name(name, kFolderLabel);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  return run_change(*this, "UPDATE folders SET name = ?2 WHERE id = ?1",
                    [&](Statement& s) { s.bind(1, id).bind(2, *trimmed); });
}

Result<void> LocalStore::delete_folder(std::string_view id) {
  // The statement does not mention the connections in the folder; clearing their folder_id is left
  // to the schema.
  return run_change(*this, "DELETE FROM folders WHERE id = ?1",
                    [&](Statement& s) { s.bind(1, id); });
}

}  // namespace cv::store
