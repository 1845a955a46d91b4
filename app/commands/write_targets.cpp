// The files of the open databases and the data folder, gathered for the
// check of a chosen file.
#include "app/commands/write_targets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/connector/connector.hpp"
#include "app/state/app_state.hpp"
#include "core/dialect/white_space.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/file_backup.hpp"
#include "core/records/settings.hpp"
#include "core/redact_literals.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/url/percent.hpp"
#include "store/sync/sync_run.hpp"

namespace cv::app {

GuardedFiles guarded_files(const AppState& state, EngineSession* session) {
  GuardedFiles guarded;
  if (state.data_dir() && !state.data_dir()->empty()) guarded.folders.push_back(*state.data_dir());
  if (session != nullptr && session->file_backup() != nullptr) {
    if (auto own = session->file_backup()->database_file("")) {
      guarded.database_files.push_back(std::move(*own));
    }
  }
  // A database attached to any session is destroyed by a write as surely
  // as the one it was opened on.
  for (HeldDatabaseFile& file : state.open_database_files()) {
    guarded.database_files.push_back(file.path);
    guarded.held_files.push_back(std::move(file));
  }
  for (const std::string& id : state.open_connection_ids()) {
    if (auto file = connection_database_file(state, id)) guarded.database_files.push_back(std::move(*file));
  }
  for (std::string& file : state.opening_database_files()) guarded.database_files.push_back(std::move(file));
  return guarded;
}

std::optional<std::string> connection_database_file(const AppState& state, const std::string& connection_id) {
  auto saved = state.load_connection(connection_id);
  // A connection deleted since has no path to read.
  if (!saved) return std::nullopt;
  return config_database_file(saved->config);
}


namespace {

// The file a link at `path` leads to, resolved; empty when it cannot be
// followed.
std::string link_target(const std::string& path) {
  const std::expected<std::string, int> followed = follow_file_links(path);
  if (!followed) return {};
  std::error_code error;
  const std::filesystem::path file = std::filesystem::weakly_canonical(*followed, error);
  return error ? std::filesystem::path(*followed).lexically_normal().string() : file.string();
}

// The entry at a path the user was asked about, links not followed: the
// answer that comes back is about that entry only.
struct AskedEntry {
  bool link = false;
  dev_t device = 0;
  ino_t inode = 0;
  // A link's text and the file it reaches: a link pointed elsewhere may
  // take the old one's inode number.
  std::string points_to;
  dev_t reached_device = 0;
  ino_t reached_inode = 0;
  // The file the question names, its folders resolved: a folder on the
  // way made a link since sends the write elsewhere with the same text.
  std::string reached;
  // A link's change time: one renamed away and back in keeps its inode.
  std::int64_t link_changed_ns = 0;
  bool operator==(const AskedEntry&) const = default;
};

// The entry at `path`, looked at through `pinned` (that entry opened with
// O_PATH, links not followed) where one is given.
std::optional<AskedEntry> entry_at(const std::string& path,
                                   const UserFileHandle* pinned = nullptr) {
  struct stat info {};
  if (pinned != nullptr ? pinned->fd() < 0 || ::fstat(pinned->fd(), &info) != 0
                        : ::lstat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  AskedEntry entry{S_ISLNK(info.st_mode), info.st_dev, info.st_ino, {}, 0, 0, {}, 0};
  if (entry.link) {
    entry.link_changed_ns = change_time_ns(info);
    std::string text(PATH_MAX, '\0');
    const ssize_t n = pinned != nullptr ? ::readlinkat(pinned->fd(), "", text.data(), text.size())
                                        : ::readlink(path.c_str(), text.data(), text.size());
    if (n >= 0) entry.points_to.assign(text.data(), static_cast<std::size_t>(n));
    struct stat reached {};
    if (::stat(path.c_str(), &reached) == 0) {
      entry.reached_device = reached.st_dev;
      entry.reached_inode = reached.st_ino;
    }
    entry.reached = link_target(path);
  }
  return entry;
}

// Whether the entry a hold found at the chosen name, and the file it led
// to, are the ones `question` was about.
bool asked_about(const std::optional<AskedEntry>& question, const HeldTarget& target) {
  const ChosenEntry& held = target.chosen_entry();
  if (!question || question->link != held.link || question->device != held.device ||
      question->inode != held.inode) {
    return false;
  }
  if (!held.link) return true;
  const std::optional<FileIdentity> reached = target.identity();
  return question->points_to == held.points_to &&
         question->link_changed_ns == held.link_changed_ns &&
         question->reached_device == (reached ? static_cast<dev_t>(reached->device) : dev_t{0}) &&
         question->reached_inode == (reached ? static_cast<ino_t>(reached->inode) : ino_t{0});
}

// A question asked: the entry it was about, held open till the answer so
// that no file or link made in its place can take its inode number and
// pass for it.
struct Question {
  std::optional<AskedEntry> entry;
  UserFileHandle pinned;
};

// Questions asked and not answered yet, by path; the oldest go first.
constexpr std::size_t kAskedKept = 256;
std::mutex asked_mutex;
std::map<std::string, Question> asked;  // guarded by asked_mutex

}  // namespace

AppError asked_to_replace(const std::string& path) {
  Question question;
  question.pinned = UserFileHandle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  question.entry = entry_at(path, &question.pinned);
  const std::optional<AskedEntry> entry = question.entry;
  {
    std::lock_guard lock(asked_mutex);
    if (asked.size() >= kAskedKept && !asked.contains(path)) asked.erase(asked.begin());
    asked[path] = std::move(question);
  }
  if (!entry || !entry->link || entry->reached.empty()) return file_exists_error(path);
  // The screen names the file a link leads to, which is the one replaced.
  return AppError::invalid_input(fmt::format("{} already exists: it is a link to {}.", url::utf8_with_replacement(path),
                                             url::utf8_with_replacement(entry->reached)))
      .with_code("file_exists")
      .with_detail(entry->reached);
}

Result<void> check_not_sync_file(const AppState& state, const std::string& path) {
  const Result<Settings> settings = state.load_settings();
  if (!settings || settings->sync_folder.empty()) return {};
  // The file a link at the path ends at is the one written.
  const std::expected<std::string, int> followed = follow_file_links(path);
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(followed ? *followed : path, error);
  if (error || !store::is_sync_file_name(file.filename().string())) return {};
  const std::filesystem::path folder = file.parent_path();
  struct stat at {};
  struct stat synced {};
  const bool same = ::stat(folder.c_str(), &at) == 0 && ::stat(settings->sync_folder.c_str(), &synced) == 0
                        ? at.st_dev == synced.st_dev && at.st_ino == synced.st_ino
                        : folder.lexically_normal() == std::filesystem::path(settings->sync_folder).lexically_normal();
  if (!same) return {};
  return std::unexpected(
      AppError::invalid_input(fmt::format("{} is the sync file that every device syncs its connections through. "
                                          "Choose another file.",
                                          url::utf8_with_replacement(path)))
          .with_code("protected_file"));
}

namespace {

bool same_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// The text of a string literal: '...' with its doubled quotes made one,
// E'...' with its escapes read, $$...$$ or $tag$...$tag$ as written; none
// for any other kind of string.
std::optional<std::string> literal_text(std::string_view token) {
  if (token.size() >= 3 && (token[0] == 'E' || token[0] == 'e') && token[1] == '\'' && token.back() == '\'') {
    const std::vector<LiteralGroup> groups = literal_groups(token, false);
    if (groups.size() != 1) return std::nullopt;
    return groups.front().value;
  }
  if (!token.empty() && token.front() == '$') {
    const std::size_t close = token.find('$', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = token.substr(0, close + 1);
    if (token.size() < 2 * tag.size() || !token.ends_with(tag)) return std::nullopt;
    return std::string(token.substr(tag.size(), token.size() - 2 * tag.size()));
  }
  if (token.size() < 2 || token.front() != '\'' || token.back() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    out += token[i];
    if (token[i] == '\'' && i + 2 < token.size() && token[i + 1] == '\'') ++i;
  }
  return out;
}

bool starts_with_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && same_word(text.substr(0, word.size()), word);
}

// A path made absolute; none for a URL of another scheme ("s3://", "md:",
// "http://": another place than this computer's files).
std::optional<std::string> absolute_local(const std::string& path, bool any_scheme = false) {
  const std::size_t colon = path.find(':');
  const std::size_t slash = path.find('/');
  if (!any_scheme && colon != std::string::npos && colon >= 2 && (slash == std::string::npos || colon < slash)) {
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  return absolute.string();
}

// The file DuckDB's file system opens for `path`: "file:" with one, three
// or a localhost's slashes stripped, "~" made the home folder.
std::string duckdb_file_path(std::string path) {
  if (starts_with_word(path, "FILE://LOCALHOST/")) {
    path = path.substr(16);
  } else if (starts_with_word(path, "FILE:///")) {
    path = path.substr(7);
  } else if (starts_with_word(path, "FILE://")) {
    path = path.substr(7);
  } else if (starts_with_word(path, "FILE:/")) {
    path = path.substr(5);
  }
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') path = std::string(home) + path.substr(1);
  }
  return path;
}

// The file SQLite opens for a URI filename ("file:" then an empty or
// localhost authority, the path percent-decoded, its query and fragment
// dropped); none for a name that is no URI or one SQLite refuses.
std::optional<std::string> sqlite_uri_path(std::string_view name) {
  if (!starts_with_word(name, "FILE:")) return std::nullopt;
  std::string_view rest = name.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('/');
    const std::string_view authority = rest.substr(0, end);
    if (!authority.empty() && !same_word(authority, "LOCALHOST")) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  return url::percent_decode(rest);
}

// Every local file the engine may take `path` for, made absolute: the
// path as written, as DuckDB resolves it and as SQLite reads a URI, so a
// spelling that reaches a guarded file by any of them is caught.
std::vector<std::string> local_paths(const std::string& path) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& candidate, bool any_scheme = false) {
    if (std::optional<std::string> local = absolute_local(candidate, any_scheme)) {
      if (std::ranges::find(out, *local) == out.end()) out.push_back(std::move(*local));
    }
  };
  add(duckdb_file_path(path));
  if (std::optional<std::string> uri = sqlite_uri_path(path)) add(*uri);
  // Without URI names SQLite opens "file:..." as a relative name.
  if (starts_with_word(path, "FILE:")) add(path, true);
  return out;
}

// Whether `path` reaches the file of an open database itself (not a
// companion, not the program's own).
bool attaches_open_database(const std::string& path, const GuardedFiles& guarded) {
  const std::optional<FileIdentity> id = file_identity(path);
  if (!id) return false;
  for (const std::string& folder : guarded.folders) {
    if (!check_unguarded_target(path, GuardedFiles{{}, {folder}, {}})) return false;
  }
  for (const HeldDatabaseFile& held : guarded.held_files) {
    if (held.identity == id) return true;
  }
  return std::ranges::any_of(guarded.database_files,
                             [&](const std::string& file) { return file_identity(file) == id; });
}

// The DuckDB settings that name a file the engine writes, and those that
// name a folder it writes files of its own into.
constexpr std::string_view kFileSettings[] = {"PROFILING_OUTPUT", "PROFILE_OUTPUT",
                                              "LOG_QUERY_PATH", "HTTP_LOGGING_OUTPUT"};
constexpr std::string_view kFolderSettings[] = {"TEMP_DIRECTORY", "SECRET_DIRECTORY",
                                                "EXTENSION_DIRECTORY"};

// The name a word or a "quoted" name stands for, its doubled quotes made one.
std::optional<std::string> name_text(std::string_view statement, const Token& token) {
  const std::string_view text = token_text(statement, token);
  if (token.kind == TokenKind::word) return std::string(text);
  if (token.kind != TokenKind::quoted_ident || text.size() < 2 || text.front() != '"' ||
      text.back() != '"') {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    out += text[i];
    if (text[i] == '"' && i + 2 < text.size() && text[i + 1] == '"') ++i;
  }
  return out;
}

// Whether `name` is a setting that makes the engine write where its value
// says.
bool writing_setting(std::string_view name) {
  const auto named = [&](std::string_view setting) { return same_word(name, setting); };
  return std::ranges::any_of(kFileSettings, named) ||
         std::ranges::any_of(kFolderSettings, named);
}

// Whether `inner` is `folder` or lies in it at any depth, both read with
// their links followed and their dots gone.
bool within(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path a = std::filesystem::weakly_canonical(inner, error);
  if (error) return false;
  const std::filesystem::path b = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  auto [end_b, end_a] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  // A trailing empty part ("dir/") stands for the folder itself.
  return end_b == b.end() || (std::next(end_b) == b.end() && end_b->empty());
}

// "{what}, and it holds {kept}. Choose another folder." (code
// "protected_file").
Result<void> folder_refusal(const std::string& what, const std::string& kept) {
  return std::unexpected(
      AppError::invalid_input(fmt::format("{}, and it holds {}. Choose another folder.", what,
                                          url::utf8_with_replacement(kept)))
          .with_code("protected_file"));
}

// Refuses (code "protected_file") emptying a folder that holds, at any
// depth, a file of an open database (under the name it has now too), the
// data folder or the sync folder: the engine would delete them with the
// rest.
Result<void> check_folder_keeps_guarded(const AppState& state, const std::string& folder,
                                        const GuardedFiles& guarded) {
  const auto refuse = [&](const std::string& kept) {
    return folder_refusal(fmt::format("Writing to {} with OVERWRITE deletes every file in that folder",
                                      url::utf8_with_replacement(folder)),
                          kept);
  };
  for (const std::string& kept : guarded.folders) {
    if (within(kept, folder)) return refuse(kept);
  }
  for (const std::string& file : guarded.database_files) {
    if (within(file, folder)) return refuse(file);
  }
  for (const HeldDatabaseFile& held : guarded.held_files) {
    if (within(held.path, folder)) return refuse(held.path);
  }
  if (const Result<Settings> settings = state.load_settings(); settings && !settings->sync_folder.empty()) {
    if (within(settings->sync_folder, folder)) return refuse(settings->sync_folder);
  }
  // A held file renamed or moved into the folder since it was opened.
  std::vector<FileIdentity> held;
  for (const HeldDatabaseFile& file : guarded.held_files) {
    if (file.identity) held.push_back(*file.identity);
  }
  for (const std::string& file : guarded.database_files) {
    if (std::optional<FileIdentity> id = file_identity(file)) held.push_back(*id);
  }
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    const std::optional<FileIdentity> id = file_identity(it->path().string());
    if (id && std::ranges::find(held, *id) != held.end()) return refuse(it->path().string());
  }
  return {};
}

// Refuses (code "protected_file") filling a folder that holds, directly, a
// file of an open database (by its name or as the file it is now), the
// data folder's files or the sync folder's: the engine writes files named
// after the tables there, over whatever has that name.
Result<void> check_filled_folder_keeps_guarded(const AppState& state, const std::string& folder,
                                               const GuardedFiles& guarded) {
  const auto refuse = [&](const std::string& kept) {
    return folder_refusal(fmt::format("Exporting into {} writes a file for each table there, over any file of "
                                      "that name",
                                      url::utf8_with_replacement(folder)),
                          kept);
  };
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, error);
  if (error) return {};
  const auto directly_in = [&](const std::string& path) {
    std::error_code failed;
    const std::filesystem::path parent = std::filesystem::weakly_canonical(path, failed).parent_path();
    return !failed && parent == canonical;
  };
  for (const std::string& kept : guarded.folders) {
    if (within(folder, kept)) return refuse(kept);
  }
  std::vector<std::string> files;
  for (const std::string& file : guarded.database_files) {
    files.push_back(file);
    for (std::string& companion : database_companion_files(file)) files.push_back(std::move(companion));
  }
  for (const HeldDatabaseFile& held : guarded.held_files) {
    files.push_back(held.path);
    for (std::string& companion : database_companion_files(held.path)) files.push_back(std::move(companion));
  }
  for (const std::string& file : files) {
    if (directly_in(file)) return refuse(file);
  }
  if (const Result<Settings> settings = state.load_settings(); settings && !settings->sync_folder.empty()) {
    if (within(folder, settings->sync_folder)) return refuse(settings->sync_folder);
  }
  // A held file renamed or moved into the folder since it was opened.
  std::vector<FileIdentity> held;
  for (const HeldDatabaseFile& file : guarded.held_files) {
    if (file.identity) held.push_back(*file.identity);
  }
  for (const std::string& file : files) {
    if (std::optional<FileIdentity> id = file_identity(file)) held.push_back(*id);
  }
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::optional<FileIdentity> id = file_identity(it->path().string());
    if (id && std::ranges::find(held, *id) != held.end()) return refuse(it->path().string());
  }
  return {};
}

}  // namespace

std::vector<StatementFile> statement_files(std::string_view statement, Flavor flavor) {
  std::vector<StatementFile> files;
  if (flavor != Flavor::duckdb && flavor != Flavor::sqlite) return files;
  std::vector<Token> tokens = tokenize_sql(statement, flavor);
  std::erase_if(tokens, [](const Token& t) { return !is_significant(t); });
  if (tokens.empty() || tokens.front().kind != TokenKind::word) return files;
  const std::string_view first = token_text(statement, tokens.front());
  const auto word_at = [&](std::size_t i, std::string_view word) {
    return i < tokens.size() && tokens[i].kind == TokenKind::word && same_word(token_text(statement, tokens[i]), word);
  };
  const auto symbol_at = [&](std::size_t i, char c) {
    return i < tokens.size() && tokens[i].kind == TokenKind::symbol && token_text(statement, tokens[i]) == std::string_view(&c, 1);
  };
  const auto paren_at = [&](std::size_t i) {
    return i < tokens.size() && tokens[i].kind == TokenKind::open_paren;
  };
  // The text of the value at `i`: a literal, or literals joined by || in
  // brackets or not ('/data/' || 'db.duckdb'), as the engine reads them.
  const auto value_at = [&](std::size_t i) -> std::optional<std::string> {
    std::size_t opened = 0;
    while (i < tokens.size() && tokens[i].kind == TokenKind::open_paren) {
      ++opened;
      ++i;
    }
    std::string text;
    for (;;) {
      if (i >= tokens.size() || tokens[i].kind != TokenKind::string_lit) return std::nullopt;
      std::optional<std::string> part = literal_text(token_text(statement, tokens[i]));
      if (!part) return std::nullopt;
      text += *part;
      ++i;
      while (opened > 0 && i < tokens.size() && tokens[i].kind == TokenKind::close_paren && !symbol_at(i + 1, '|')) {
        --opened;
        ++i;
      }
      if (!(symbol_at(i, '|') && symbol_at(i + 1, '|'))) return text;
      i += 2;
    }
  };
  // A value that is not literals (a call, a variable, a parameter) names
  // a path only the engine knows; a lone word after COPY ... TO is the
  // database COPY FROM DATABASE fills, and DEFAULT or NULL names none.
  const auto add = [&](std::size_t i, StatementFile::Use use) {
    std::optional<std::string> text = value_at(i);
    if (!text) {
      if (i >= tokens.size() || word_at(i, "DEFAULT") || word_at(i, "NULL")) return;
      const bool lone_word = tokens[i].kind == TokenKind::word && !paren_at(i + 1) && !symbol_at(i + 1, '|') &&
                             !symbol_at(i + 1, '.');
      if (lone_word && same_word(first, "COPY")) return;
      files.push_back({"", use, true});
      return;
    }
    for (std::string& path : local_paths(*text)) files.push_back({std::move(path), use});
  };
  if (same_word(first, "ATTACH")) {
    std::size_t i = 1;
    if (word_at(i, "DATABASE")) ++i;
    if (word_at(i, "IF") && word_at(i + 1, "NOT") && word_at(i + 2, "EXISTS")) i += 3;
    add(i, StatementFile::Use::attaches);
    return files;
  }
  if (same_word(first, "VACUUM")) {
    // VACUUM [schema] INTO 'file' writes a whole database there.
    std::size_t i = 1;
    if (!word_at(i, "INTO")) ++i;
    if (word_at(i, "INTO")) add(i + 1, StatementFile::Use::writes);
    return files;
  }
  if (flavor != Flavor::duckdb) return files;
  if (same_word(first, "EXPORT") && word_at(1, "DATABASE")) {
    // EXPORT DATABASE 'folder' or EXPORT DATABASE name TO 'folder'.
    const std::size_t i = word_at(3, "TO") ? 4 : 2;
    add(i, StatementFile::Use::fills_folder);
    return files;
  }
  const auto equals_at = [&](std::size_t i) {
    return i < tokens.size() && tokens[i].kind == TokenKind::symbol &&
           token_text(statement, tokens[i]) == "=";
  };
  const auto setting_at = [&](std::size_t i) {
    if (i >= tokens.size()) return false;
    const std::optional<std::string> name = name_text(statement, tokens[i]);
    return name && writing_setting(*name);
  };
  if (same_word(first, "SET")) {
    // SET [GLOBAL | SESSION | LOCAL] name = 'path', or TO 'path'.
    std::size_t i = 1;
    if (word_at(i, "GLOBAL") || word_at(i, "SESSION") || word_at(i, "LOCAL")) ++i;
    if (setting_at(i) && (equals_at(i + 1) || word_at(i + 1, "TO"))) {
      add(i + 2, StatementFile::Use::writes);
    }
    return files;
  }
  if (same_word(first, "PRAGMA")) {
    // PRAGMA name = 'path', or PRAGMA name('path').
    if (setting_at(1) && (equals_at(2) || paren_at(2))) {
      add(3, StatementFile::Use::writes);
      return files;
    }
  }
  // CALL enable_logging(storage_path = 'path') or storage_config = {'path':
  // 'path'}: the logs are written at the path, or as files in the folder it
  // names.
  for (std::size_t call = 0; call + 1 < tokens.size(); ++call) {
    if (!word_at(call, "ENABLE_LOGGING") || !paren_at(call + 1)) continue;
    int inside = 0;
    for (std::size_t i = call + 1; i < tokens.size(); ++i) {
      if (tokens[i].kind == TokenKind::open_paren) ++inside;
      if (tokens[i].kind == TokenKind::close_paren && --inside == 0) break;
      const bool named = word_at(i, "STORAGE_PATH") || word_at(i, "PATH") ||
                         (tokens[i].kind == TokenKind::string_lit &&
                          literal_text(token_text(statement, tokens[i])).transform([](const std::string& key) {
                            return same_word(key, "PATH") || same_word(key, "STORAGE_PATH");
                          }).value_or(false));
      if (!named) continue;
      std::size_t value = i + 1;
      if (symbol_at(value, ':')) ++value;
      if (symbol_at(value, '=')) ++value;
      if (value == i + 1) continue;
      const std::size_t before = files.size();
      add(value, StatementFile::Use::logs_into);
      if (files.size() == before || files.back().computed) continue;
      const std::size_t added = files.size();
      for (std::size_t k = before; k < added; ++k) {
        const std::string folder = files[k].path;
        for (std::string_view log : {"duckdb_log_entries.csv", "duckdb_log_contexts.csv"}) {
          files.push_back({folder + "/" + std::string(log), StatementFile::Use::writes});
        }
      }
    }
  }
  if (!same_word(first, "COPY")) return files;
  int depth = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::open_paren) ++depth;
    if (tokens[i].kind == TokenKind::close_paren && depth > 0) --depth;
    if (depth != 0 || !word_at(i, "TO")) continue;
    const std::size_t before = files.size();
    add(i + 1, StatementFile::Use::writes);
    if (files.size() == before || files.back().computed) continue;
    // OVERWRITE (or OVERWRITE_OR_IGNORE) among the options: the engine
    // removes what the folder at the path holds before it writes there.
    for (std::size_t option = i + 2; option < tokens.size(); ++option) {
      if (!word_at(option, "OVERWRITE") && !word_at(option, "OVERWRITE_OR_IGNORE")) continue;
      const bool off = word_at(option + 1, "FALSE") || word_at(option + 1, "OFF") ||
                       (option + 1 < tokens.size() && token_text(statement, tokens[option + 1]) == "0");
      if (off) continue;
      for (std::size_t k = before; k < files.size(); ++k) files[k].use = StatementFile::Use::empties_folder;
    }
  }
  return files;
}

Result<void> check_statement_files(const AppState& state, std::string_view sql,
                                   std::span<const StatementInfo> statements,
                                   Flavor flavor, EngineSession* session) {
  if (flavor != Flavor::duckdb && flavor != Flavor::sqlite) return {};
  std::optional<GuardedFiles> guarded;
  for (const StatementInfo& statement : statements) {
    for (const StatementFile& file :
         statement_files(sql.substr(statement.start, statement.end - statement.start), flavor)) {
      if (file.computed) {
        return std::unexpected(
            AppError::invalid_input("This statement names the file it writes or opens by an expression, which is "
                                    "known only once it runs. Write the path out as a literal ('/folder/file').")
                .with_code("protected_file"));
      }
      if (!guarded) guarded = guarded_files(state, session);
      std::vector<std::string> checked{file.path};
      if (file.use == StatementFile::Use::fills_folder) {
        // The files it always writes there; the tables' own are named after them.
        checked.push_back(file.path + "/schema.sql");
        checked.push_back(file.path + "/load.sql");
      }
      for (const std::string& path : checked) {
        CV_TRY(check_not_sync_file(state, path));
        Result<void> unguarded = check_unguarded_target(path, *guarded);
        // Only a guarded file, or one another program holds as a database,
        // is this check's to refuse; the engine answers for a path it
        // cannot use.
        if (unguarded) continue;
        const bool held_elsewhere = unguarded.error().code == "file_in_use";
        if (!held_elsewhere && unguarded.error().code != "protected_file") continue;
        // Attaching an open database reads it as the user asked, and shares
        // it with another program as SQLite and DuckDB do; its companions and
        // the program's own files are kept from it.
        if (file.use == StatementFile::Use::attaches && (held_elsewhere || attaches_open_database(path, *guarded))) {
          continue;
        }
        return unguarded;
      }
      if (file.use == StatementFile::Use::fills_folder) {
        CV_TRY(check_filled_folder_keeps_guarded(state, file.path, *guarded));
      }
      if (file.use == StatementFile::Use::empties_folder) CV_TRY(check_folder_keeps_guarded(state, file.path, *guarded));
      if (file.use == StatementFile::Use::logs_into) {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(file.path, error);
        if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
          return std::unexpected(
              AppError::invalid_input(fmt::format("{} is a file: DuckDB writes its logs into a folder at that path. "
                                                  "Choose a folder.",
                                                  url::utf8_with_replacement(file.path)))
                  .with_code("not_a_folder"));
        }
      }
    }
  }
  return {};
}

AttachingFiles::AttachingFiles(const AppState& state, std::string_view sql,
                               std::span<const StatementInfo> statements, Flavor flavor)
    : state_(state) {
  for (const StatementInfo& statement : statements) {
    for (StatementFile& file : statement_files(sql.substr(statement.start, statement.end - statement.start), flavor)) {
      if (file.use != StatementFile::Use::attaches || file.computed) continue;
      state_.note_opening_file(file.path);
      files_.push_back(std::move(file.path));
    }
  }
}

AttachingFiles::~AttachingFiles() {
  for (const std::string& file : files_) state_.forget_opening_file(file);
}

Result<void> check_write_target(const AppState& state, const std::string& path, bool replace,
                                EngineSession* session) {
  CV_TRY(check_not_sync_file(state, path));
  Result<void> checked = check_chosen_write_target(path, guarded_files(state, session), replace);
  if (!checked && checked.error().code == "file_exists") return std::unexpected(asked_to_replace(path));
  return checked;
}

Result<void> check_held_target(const HeldTarget& target, const GuardedFiles& guarded, bool replace) {
  // The chosen path was judged before it was held; a link swapped in
  // between would have had the other file judged. The held file is judged
  // as itself, whatever its name reaches by now.
  CV_TRY(check_unguarded_target(target.file(), guarded, target.identity()));
  if (!replace && target.existed()) return std::unexpected(asked_to_replace(target.chosen()));
  if (replace) {
    std::optional<std::optional<AskedEntry>> question;
    // Held open till the comparisons below are made.
    UserFileHandle pinned;
    {
      std::lock_guard lock(asked_mutex);
      if (auto it = asked.find(target.chosen()); it != asked.end()) {
        question = it->second.entry;
        pinned = std::move(it->second.pinned);
        asked.erase(it);
      }
    }
    // A file swapped for a link (or another file) while the user was asked;
    // one that went writes nothing over anybody's file. Both what the hold
    // found, which is where the write goes, and the path as it reads now
    // (its folders resolved again) must be what the user was asked about:
    // a name flipped back and forth passes a later look and not the hold.
    const ChosenEntry& held = target.chosen_entry();
    if (question && held.exists && !asked_about(*question, target)) {
      return std::unexpected(target_changed_error(target.chosen()));
    }
    const std::optional<AskedEntry> now = entry_at(target.chosen());
    if (question && now && *question != now) return std::unexpected(target_changed_error(target.chosen()));
    // A link leads the write to another file, which only the question
    // names: an agreement given without it is no agreement about that file.
    if (!question && (held.link || (now && now->link))) {
      return std::unexpected(asked_to_replace(target.chosen()));
    }
  }
  run_checked_target_hook(target.chosen());
  return {};
}

void recheck_open_databases(const AppState& state, HeldTarget& target, EngineSession* session) {
  // The session itself may be gone by then; its file is not.
  std::optional<std::string> own;
  if (session != nullptr && session->file_backup() != nullptr) own = session->file_backup()->database_file("");
  target.check_own_sessions_with([&state, own = std::move(own)](const HeldTarget& held) -> Result<void> {
    GuardedFiles guarded = guarded_files(state);
    if (own) guarded.database_files.push_back(*own);
    return check_unguarded_target(held.chosen(), guarded, held.identity());
  });
}

Result<HeldTarget> hold_write_target(const AppState& state, const std::string& path, bool replace,
                                     EngineSession* session) {
  const GuardedFiles guarded = guarded_files(state, session);
  CV_TRY(check_not_sync_file(state, path));
  Result<void> checked = check_chosen_write_target(path, guarded, replace);
  if (!checked && checked.error().code == "file_exists") return std::unexpected(asked_to_replace(path));
  CV_TRY(checked);
  Result<HeldTarget> held = HeldTarget::hold(path);
  if (!held) return held;
  CV_TRY(check_not_sync_file(state, held->file()));
  CV_TRY(check_held_target(*held, guarded, replace));
  recheck_open_databases(state, *held, session);
  return held;
}

namespace {
std::function<void(const std::string&)>& checked_target_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void set_checked_target_hook(std::function<void(const std::string&)> hook) {
  checked_target_hook() = std::move(hook);
}

void run_checked_target_hook(const std::string& path) {
  if (checked_target_hook()) checked_target_hook()(path);
}

}  // namespace cv::app
