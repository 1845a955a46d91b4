// The application's own database file: one SQLite connection behind one
// lock, opened and migrated once at start-up and kept for the life of the
// process. Every store operation runs inside with_connection(), so
// operations never interleave; callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "store/library_records.hpp"
#include "store/local_store_sql.hpp"
#include "store/store_errors.hpp"

struct sqlite3;

namespace cv {
struct ConnectionDraft;
struct Folder;
struct SavedConnection;
struct Settings;
namespace json {
class Value;
}
}  // namespace cv

namespace cv::store {

// Limits of what the store keeps.
inline constexpr std::size_t kMaxKvKeyBytes = 200;
inline constexpr std::size_t kMaxKvValueBytes = 4'194'304;
inline constexpr std::size_t kMaxScriptBytes = 1'048'576;
inline constexpr std::size_t kMaxHistorySqlInputBytes = 1'114'112;
inline constexpr std::size_t kMaxHistorySqlBytes = 1'048'576;
inline constexpr std::size_t kMaxSnippetBodyBytes = 65'536;
inline constexpr std::uint32_t kMaxHistoryPage = 500;

// The kv key of the settings record.
inline constexpr std::string_view kSettingsKey = "settings";

class LocalStore {
 public:
  // Creates the parent folder of the file path with its missing ancestors,
  // owner-only ("Cannot create data directory: {}"), opens or creates the
  // file, applies the connection settings and migrates it to the current
  // schema. The file and its -wal and -shm files are owner-only (0600)
  // whatever the umask. Every failure after the folder is "Local storage
  // error: {}", and a failed migration step leaves the file at the last
  // version that committed.
  static Result<std::unique_ptr<LocalStore>> open(const std::string& path);

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;
  ~LocalStore();

  // Runs `work(Connection&)`, which returns a Result, with the store's lock
  // held for its whole duration. A transaction that `work` left open is
  // rolled back before the lock is released, so a failed operation can never
  // leave later ones inside its transaction. When `work` ends by an
  // exception, the store counts as poisoned and every later call answers
  // "storage lock poisoned".
  template <class F>
  auto with_connection(F&& work) -> std::invoke_result_t<F, Connection&>;

  // Saved connections and folders. Ids are never trimmed; an id that names
  // no row is no error for the updates and deletes. Names are trimmed and
  // must hold 1 to 200 characters ("{} name must be 1–200 characters.").

  // "This connection no longer exists." (not_found) when no row has the id.
  Result<SavedConnection> get_connection(std::string_view id);
  // Every connection, by name without regard to ASCII case. A row that
  // cannot be read fails the whole call.
  Result<std::vector<SavedConnection>> list_connections();
  // Checks the settings (validate_conn_config) and then the name, stores the
  // draft (its password and secret changes are not read: the caller keeps
  // secrets in the secret store and passes only whether they exist) and
  // answers the row read back. A new id gets created_at now and no
  // last_used_at; an existing id keeps both. A folder_id that names no
  // folder fails the foreign key and stores nothing.
  Result<SavedConnection> insert_connection(const ConnectionDraft& draft, bool has_password,
                                            const std::vector<bool>& ssh_flags);
  [[nodiscard]] Result<void> delete_connection(std::string_view id);
  [[nodiscard]] Result<void> set_favorite(std::string_view id, bool favorite);
  // Stamps last_used_at with the current time; called after a connect.
  [[nodiscard]] Result<void> touch_connection(std::string_view id);

  // Folders by position, then name without regard to ASCII case.
  Result<std::vector<Folder>> list_folders();
  // A new folder with a new id, after the last one.
  Result<Folder> create_folder(std::string_view name);
  // Creates the folder under its id after the last one, or renames it in place.
  [[nodiscard]] Result<void> upsert_folder(const Folder& folder);
  [[nodiscard]] Result<void> rename_folder(std::string_view id, std::string_view name);
  // Its connections stay, outside every folder.
  [[nodiscard]] Result<void> delete_folder(std::string_view id);

  // Query history.

  // Records the entries in one transaction, in order: each statement text is
  // cut to 1,114,112 bytes, masked and cut to 1,048,576 bytes, each error
  // text masked (cuts never split a character). When the new ids reach a
  // multiple of 100 the history is pruned by the two limits in the same
  // transaction. Any failure leaves none of the entries. An empty list does
  // nothing.
  // `engine`: the query language of the session that ran them, whose
  // stored credential shapes alone are masked (redact_statement_run).
  [[nodiscard]] Result<void> insert_history(std::span<const HistoryEntry> entries,
                                            std::uint32_t history_max_entries,
                                            std::uint32_t history_max_days,
                                            std::optional<Flavor> engine = std::nullopt);
  // Prunes by the two limits from the highest id, each deletion on its own.
  [[nodiscard]] Result<void> apply_history_retention(std::uint32_t history_max_entries,
                                                     std::uint32_t history_max_days);
  // Every row, or the rows of one connection id.
  [[nodiscard]] Result<void> clear_history(const std::optional<std::string>& connection_id);
  // One page, newest first, and the number of all matches; both read under
  // one lock.
  Result<HistoryPage> list_history(const HistoryQuery& query);

  // Saved scripts: pinned first, then the latest update first.
  Result<std::vector<SavedScript>> list_scripts();
  // Checks the name ("Script"), the text (at most 1 MiB, "Scripts are
  // limited to 1 MB.") and a non-blank folder ("Folder"); keeps the tags
  // that are 1 to 40 characters after trimming, sorted, without repeats, at
  // most 20. An existing id keeps created_at. Answers the row as listed.
  Result<SavedScript> save_script(const ScriptDraft& draft);
  // Replaces the text, only while the stored text still equals `base` when
  // one is given: otherwise "The script changed outside this tab." (code
  // "script_conflict"), or "The script no longer exists." when it is gone.
  [[nodiscard]] Result<void> update_script_sql(std::string_view id, std::string_view sql,
                                               const std::optional<std::string>& base);
  [[nodiscard]] Result<void> delete_script(std::string_view id);

  // Snippets by prefix without regard to ASCII case.
  Result<std::vector<Snippet>> list_snippets();
  // Checks the name ("Snippet"), the trimmed prefix (1 to 40 letters,
  // digits, "_" or "-" in the Unicode sense) and the body (1 byte to 64 KiB,
  // untrimmed). Answers the row as listed.
  Result<Snippet> save_snippet(const SnippetDraft& draft);
  [[nodiscard]] Result<void> delete_snippet(std::string_view id);

  // Key-value entries: keys of 1 to 200 bytes, values whose compact JSON
  // text is at most 4 MiB ("UI state is too large to save.", checked before
  // the file is touched). A stored text that is not JSON fails the read with
  // "Local storage data is invalid: {}".
  Result<std::optional<json::Value>> kv_get(std::string_view key);
  [[nodiscard]] Result<void> kv_set(std::string_view key, const json::Value& value);
  // The same for a value already written as compact JSON text by one of the
  // record writers (large records need no tree in between).
  [[nodiscard]] Result<void> kv_set_text(std::string_view key, std::string_view compact_json);
  // Stores `value` under `key` unless a value is there already, and answers
  // the value stored after it, under one hold of the lock: of two processes
  // that add at once, both get the first one's.
  Result<json::Value> kv_add(std::string_view key, const json::Value& value);

  // The settings record; the default record while none is stored (nothing
  // is written then). A stored record that does not read is the store's
  // data error; the defaults never stand in for a damaged one.
  Result<Settings> read_settings();
  // Normalises the record, replaces the stored one whole and answers it as
  // stored.
  Result<Settings> write_settings(Settings settings);
  // Reads the stored record (or the defaults), lets `change` edit it,
  // normalises and stores it, all under one hold of the lock, and answers it
  // as stored. For commands that change one key: a whole-record save that
  // runs meanwhile lands before or after, never in between, so neither
  // write is silently undone. `change` runs with the lock held and must not
  // call the store.
  Result<Settings> update_settings(const std::function<void(Settings&)>& change);

 private:
  explicit LocalStore(sqlite3* db) : db_(db) {}
  void discard_open_transaction();

  // Marks the store poisoned when the scope is left by an exception.
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(bool& poisoned)
        : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

   private:
    bool& poisoned_;
    int exceptions_;
  };

  std::mutex mutex_;
  // State below is guarded by mutex_.
  bool poisoned_ = false;
  sqlite3* db_;
  // The history insert, prepared on first use and kept: history batches
  // arrive all the time while statements run.
  std::optional<Statement> history_insert_;
};

// Deletes the history rows with ids up to highest_id − max_entries (when
// max_entries is not 0), then those executed before now − max_days days
// (when max_days is not 0), inside whatever transaction `db` has open.
// Answers the first failure.
[[nodiscard]] Result<void> prune_history(Connection& db, std::uint32_t max_entries,
                                         std::uint32_t max_days, std::int64_t highest_id);

// Implementation details follow.

template <class F>
auto LocalStore::with_connection(F&& work) -> std::invoke_result_t<F, Connection&> {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(storage_lock_poisoned());
  PoisonOnUnwind guard(poisoned_);
  Connection connection(db_);
  auto result = std::forward<F>(work)(connection);
  discard_open_transaction();
  return result;
}

}  // namespace cv::store
