// Saved scripts and snippets.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "core/dialect/white_space.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"

namespace cv::store {
namespace {

// Counted in characters by count_chars, not in bytes, so a tag in a non-Latin script may have as
// many letters as one in ASCII.
constexpr std::size_t kMaxTagChars = 40;
constexpr std::size_t kMaxTags = 20;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For `é`,
// stored as C3 A9, C3 is counted and A9 is not, which gives 1.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Trimmed, 1 to 40 characters, sorted by bytes, without repeats, at most 20.
std::vector<std::string> normalized_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& tag : tags) {
    std::string_view trimmed = trim_unicode_white_space(tag);
    std::size_t chars = count_chars(trimmed);
    // A tag that is blank or too long is left out without an error, so it does not stop the script
    // from being saved.
    if (chars == 0 || chars > kMaxTagChars) continue;
    out.emplace_back(trimmed);
  }
  // Sorting has to come first, because std::unique removes only neighbouring repeats. Tags were
  // trimmed before this, so `a` and ` a ` count as the same one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Cut after the repeats are gone, so they take up no places. Of 25 different tags, the 20 lowest
  // in byte order are kept.
  if (out.size() > kMaxTags) out.resize(kMaxTags);
  return out;
}

// Anything but a JSON array of strings reads as no tags.
std::vector<std::string> tags_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  std::vector<std::string> tags;
  // A failure gives an empty list and not an error, so damaged tags do not make the script itself
  // unreadable.
  if (!parsed || !json::read_json(*parsed, tags)) return {};
  return tags;
}

// Letters and digits in the Unicode sense (the Alphabetic property and the
// number categories), "_" and "-"; 1 to 40 of them. Compiled once.
class PrefixRule {
 public:
  PrefixRule() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF makes the pattern work on whole characters, so its limit of 40 is not a byte
    // count. If compiling fails, the pointer is null and `matches` refuses every prefix.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }
  ~PrefixRule() { pcre2_code_free(code_); }
  // The object owns the compiled pattern, and a copy would free it a second time.
  PrefixRule(const PrefixRule&) = delete;
  PrefixRule& operator=(const PrefixRule&) = delete;

  bool matches(std::string_view prefix) const {
    if (code_ == nullptr) return false;
    // Match data is created for each call because matching writes to it. The compiled pattern is
    // only read, so several threads can use the one shared rule.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) return false;
    // Invalid UTF-8 makes the match fail, which refuses the prefix.
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(prefix.data()), prefix.size(), 0, 0,
                       data.get(), nullptr) >= 0;
  }

 private:
  // `\z` matches only at the very end. `$` would also match before a final newline and so let
  // `abc` followed by a line break through.
  static constexpr const char* kPattern = "^[\\p{Alphabetic}\\p{N}_-]{1,40}\\z";
  pcre2_code* code_ = nullptr;
};

bool is_valid_prefix(std::string_view prefix) {
  // Built on the first call. The language makes that initialisation happen once even when several
  // threads arrive together.
  static const PrefixRule rule;
  return rule.matches(prefix);
}

// Columns are read by position, so the numbers must follow the order of the SELECT in
// list_scripts. A column added in the middle there shifts all the later ones here.
Result<SavedScript> read_script_row(const Statement& row) {
  SavedScript out;
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = std::move(*id);
  auto name = row.text(1);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto sql = row.text(2);
  if (!sql) return std::unexpected(std::move(sql.error()));
  out.sql = std::move(*sql);
  // The connection and the folder may be NULL, which reads as an empty optional. The other text
  // columns go through text().
  auto connection_id = row.optional_text(3);
  if (!connection_id) return std::unexpected(std::move(connection_id.error()));
  out.connection_id = std::move(*connection_id);
  auto created = row.int64(4);
  if (!created) return std::unexpected(std::move(created.error()));
  out.created_at = *created;
  auto updated = row.int64(5);
  if (!updated) return std::unexpected(std::move(updated.error()));
  out.updated_at = *updated;
  auto folder = row.optional_text(6);
  if (!folder) return std::unexpected(std::move(folder.error()));
  out.folder = std::move(*folder);
  auto tags = row.text(7);
  if (!tags) return std::unexpected(std::move(tags.error()));
  out.tags = tags_from_text(*tags);
  auto pinned = row.boolean(8);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  out.pinned = *pinned;
  return out;
}

// Also read by position, following the SELECT in list_snippets.
Result<Snippet> read_snippet_row(const Statement& row) {
  Snippet out;
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = std::move(*id);
  auto name = row.text(1);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto prefix = row.text(2);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  out.prefix = std::move(*prefix);
  auto body = row.text(3);
  if (!body) return std::unexpected(std::move(body.error()));
  out.body = std::move(*body);
  auto updated = row.int64(4);
  if (!updated) return std::unexpected(std::move(updated.error()));
  out.updated_at = *updated;
  return out;
}

// Every row of a query without parameters, each read by `read_row`.
template <class T, class ReadRow>
Result<std::vector<T>> list_rows(LocalStore& store, std::string_view sql, ReadRow read_row) {
  // The connection is held until the last row is read, so the list is not mixed with writes made
  // through this store in the meantime.
  return store.with_connection([&](Connection& db) -> Result<std::vector<T>> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<T> out;
    while (true) {
      // A step has three outcomes: an error, false after the last row, or true with a row ready to
      // read. One unreadable row fails the whole list.
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto item = read_row(*statement);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  });
}

// The number of deleted rows is not looked at, so deleting an id that does not exist succeeds.
Result<void> delete_by_id(LocalStore& store, std::string_view sql, std::string_view id) {
  return store.with_connection([&](Connection& db) -> Result<void> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id);
    return statement->run();
  });
}

AppError script_too_large() { return AppError::invalid_input("Scripts are limited to 1 MB."); }

}  // namespace

Result<std::vector<SavedScript>> LocalStore::list_scripts() {
  return list_rows<SavedScript>(*this,
                                "SELECT id, name, sql, connection_id, created_at, updated_at, "
                                "folder, tags, pinned FROM scripts "
                                "ORDER BY pinned DESC, updated_at DESC",
                                read_script_row);
}

Result<SavedScript> LocalStore::save_script(const ScriptDraft& draft) {
  auto name = check_record_name(draft.name, "Script");
  if (!name) return std::unexpected(std::move(name.error()));
  if (draft.sql.size() > kMaxScriptBytes) return std::unexpected(script_too_large());
  std::optional<std::string> folder;
  // A folder of only white space is stored as no folder. It is tested first so that it does not
  // reach the name check, which is for real names.
  if (draft.folder && !trim_unicode_white_space(*draft.folder).empty()) {
    auto checked = check_record_name(*draft.folder, "Folder");
    if (!checked) return std::unexpected(std::move(checked.error()));
    folder = std::move(*checked);
  }
  // Tags are kept as a JSON array in one text column, the form that tags_from_text reads back.
  const std::string tags = json::to_json(normalized_tags(draft.tags));
  // A draft with an id updates that script, or inserts it under that id if there is no such row. A
  // draft without one gets a new id.
  const std::string id = draft.id ? *draft.id : new_record_id();
  const std::int64_t now = current_time_ms();

  CV_TRY(with_connection([&](Connection& db) -> Result<void> {
    // On insert, ?5 fills both times. The update branch leaves out created_at, so a script saved
    // again keeps its first creation time.
    auto statement = db.prepare(
        "INSERT INTO scripts (id, name, sql, connection_id, created_at, updated_at, folder, "
        "tags, pinned) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8) ON CONFLICT (id) DO UPDATE "
        "SET name = ?2, sql = ?3, connection_id = ?4, updated_at = ?5, folder = ?6, tags = ?7, "
        "pinned = ?8");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id)
        .bind(2, *name)
        .bind(3, draft.sql)
        .bind(4, draft.connection_id)
        .bind(5, now)
        .bind(6, folder)
        .bind(7, tags)
        .bind(8, draft.pinned);
    return statement->run();
  }));

  // Read back so that the caller gets the row as stored, including a created_at that the draft
  // does not carry. This is a second hold of the connection, so a delete in between leads to the
  // error at the end.
  auto scripts = list_scripts();
  if (!scripts) return std::unexpected(std::move(scripts.error()));
  for (SavedScript& script : *scripts) {
    if (script.id == id) return std::move(script);
  }
  return std::unexpected(AppError::internal("script vanished after save"));
}

Result<void> LocalStore::update_script_sql(std::string_view id, std::string_view sql,
                                           const std::optional<std::string>& base) {
  if (sql.size() > kMaxScriptBytes) return std::unexpected(script_too_large());
  auto changed = with_connection([&](Connection& db) -> Result<bool> {
    // The comparison and the write are one statement, so no other edit can come between them. If
    // `base` is `SELECT 1` but the row now holds `SELECT 2`, no row matches and nothing is
    // overwritten. Without a base, the text is replaced whatever it was.
    auto statement = db.prepare(
        "UPDATE scripts SET sql = ?2, updated_at = ?3 WHERE id = ?1 AND (?4 IS NULL OR sql = ?4)");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id).bind(2, sql).bind(3, current_time_ms()).bind(4, base);
    CV_TRY(statement->run());
    // Read while the connection is still held, since another write on it would replace the count.
    return db.changes() > 0;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) return {};

  // What the second look finds decides the message; the script may have
  // been saved or deleted in between.
  auto exists = with_connection([&](Connection& db) -> Result<bool> {
    auto statement = db.prepare("SELECT 1 FROM scripts WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id);
    // The step result is the answer itself: true when the id has a row, false when it has none.
    return statement->step();
  });
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    // The code lets a caller tell this conflict from other invalid input without comparing message
    // text.
    return std::unexpected(
        AppError::invalid_input("The script changed outside this tab.").with_code("script_conflict"));
  }
  return std::unexpected(AppError::not_found("The script no longer exists."));
}

Result<void> LocalStore::delete_script(std::string_view id) {
  return delete_by_id(*this, "DELETE FROM scripts WHERE id = ?1", id);
}

Result<std::vector<Snippet>> LocalStore::list_snippets() {
  return list_rows<Snippet>(
      *this, "SELECT id, name, prefix, body, updated_at FROM snippets ORDER BY prefix COLLATE NOCASE",
      read_snippet_row);
}

Result<Snippet> LocalStore::save_snippet(const SnippetDraft& draft) {
  auto name = check_record_name(draft.name, "Snippet");
  if (!name) return std::unexpected(std::move(name.error()));
  // The trimmed text is both checked and stored, so `  sel ` is saved as `sel`, while a blank
  // prefix becomes empty and is refused.
  const std::string prefix(trim_unicode_white_space(draft.prefix));
  if (!is_valid_prefix(prefix)) {
    return std::unexpected(
        AppError::invalid_input("The prefix must be 1\u201340 letters, digits, `_` or `-`."));
  }
  // The limit is in bytes, and the body is stored as given, without trimming, so its indentation
  // and line breaks are kept.
  if (draft.body.empty() || draft.body.size() > kMaxSnippetBodyBytes) {
    return std::unexpected(AppError::invalid_input("A snippet body must be 1 byte to 64 KB."));
  }
  const std::string id = draft.id ? *draft.id : new_record_id();

  CV_TRY(with_connection([&](Connection& db) -> Result<void> {
    // Only the id decides between insert and update. An existing row has its other columns
    // replaced and its time renewed.
    auto statement = db.prepare(
        "INSERT INTO snippets (id, name, prefix, body, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (id) DO UPDATE SET name = ?2, prefix = ?3, body = ?4, updated_at = ?5");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id)
        .bind(2, *name)
        .bind(3, prefix)
        .bind(4, draft.body)
        .bind(5, current_time_ms());
    return statement->run();
  }));

  // As in save_script, the row is read back after the write through a separate list call, and a
  // delete between the two ends in the internal error below.
  auto snippets = list_snippets();
  if (!snippets) return std::unexpected(std::move(snippets.error()));
  for (Snippet& snippet : *snippets) {
    if (snippet.id == id) return std::move(snippet);
  }
  return std::unexpected(AppError::internal("snippet vanished after save"));
}

Result<void> LocalStore::delete_snippet(std::string_view id) {
  return delete_by_id(*this, "DELETE FROM snippets WHERE id = ?1", id);
}

}  // namespace cv::store
