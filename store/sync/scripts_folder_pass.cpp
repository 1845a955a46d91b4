// One two-way pass between the saved scripts and the scripts folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/fs/held_target.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection.hpp"
#include "core/utf8.hpp"
#include "store/library_records.hpp"
#include "store/local_store.hpp"
#include "store/sync/file_bytes.hpp"
#include "store/sync/script_file.hpp"
#include "store/sync/scripts_folder.hpp"
#include "store/sync/sync_payload.hpp"

namespace cv::store {
namespace {

// The limit is inclusive: a file of exactly this size is taken, one byte more is reported and
// skipped.
constexpr std::uint64_t kMaxScriptFileBytes = 1'052'672;
constexpr std::size_t kMaxScriptFiles = 5000;
constexpr int kMaxWalkDepth = 7;  // folders pushed up to this depth: 8 levels below the root
// Applied here to the names of conflict copies, so that the suffix still fits.
constexpr std::size_t kMaxScriptNameChars = 200;
constexpr std::string_view kConflictSuffix = " (conflict)";

struct FolderFile {
  std::string rel;
  std::string path;
  std::uint64_t len = 0;
  std::int64_t mtime = 0;
};

// Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345. Times before the epoch
// become 0.
std::int64_t mtime_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0 || info.st_mtim.tv_nsec >= 1'000'000'000) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// Folds only A to Z; bytes of other letters must be equal. Path keys use lower_path_key instead,
// which folds Unicode letters too.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Looks at what follows the last dot, so "a.SQL" passes and "a.sql.bak" does not. import_file
// relies on this when it cuts four bytes off the name.
bool has_sql_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && ascii_iequal(name.substr(dot + 1), "sql");
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty path gives one empty part.
// safe_rel depends on seeing them.
std::vector<std::string_view> split_rel(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = rel.find('/', pos);
    parts.push_back(rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// Refuses a path with an empty part (a leading, doubled or trailing slash), a part starting with a
// dot, which covers "..", or a colon or backslash. Paths from the stored index pass through here
// as well as new ones, before anything is created or deleted.
bool safe_rel(std::string_view rel) {
  for (std::string_view part : split_rel(rel)) {
    if (part.empty() || part.starts_with('.') || part.find(':') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Steps over a lead byte and its UTF-8 continuation bytes together, so a character of several
// bytes is kept whole or left out. A shorter text comes back unchanged.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size() && chars < max_chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++chars;
  }
  return std::string(text.substr(0, at));
}

std::string system_text(int error) { return std::strerror(error); }

// One hook for the whole process; it stays set from pass to pass until it is replaced, and an
// empty function means no call.
std::function<void(const std::string&)>& checked_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The state of one pass. run() first walks the folder, then settles the old index entries, then
// the scripts without an entry, then the files nobody claimed. The sets below carry decisions from
// one stage to the next and are not cleared, so an object serves for one run.
class Pass {
 public:
  Pass(LocalStore& store, std::string root, std::int64_t now) : store_(store), root_(std::move(root)) {
    report_.folder = root_;
    report_.at = now;
  }

  Result<ScriptsFolderReport> run(const std::map<std::string, ScriptsFolderEntry>& old_index);

 private:
  void walk();
  bool under_skipped(std::string_view rel) const;
  std::optional<std::string> read_text(const FolderFile& file);
  std::optional<std::string> current_file_hash(const FolderFile& file, const ScriptsFolderEntry* entry);
  Result<SavedScript> import_file(std::optional<std::string> id, const FolderFile& file,
                                  const std::string& text);
  void write_script_file(const SavedScript& script, const std::optional<std::string>& previous);
  Result<void> write_script_file_steps(const SavedScript& script, const std::string& rel);
  void remove_script_file(const std::string& rel);
  std::optional<std::string> connection_name(const SavedScript& script) const;
  void claim(const std::string& key) { claimed_.insert(key); }
  std::string full(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  LocalStore& store_;
  std::string root_;
  ScriptsFolderReport report_;
  std::map<std::string, std::string> connection_names_;
  std::map<std::string, FolderFile> walked_;  // by lower-cased rel
  // Lower-cased paths a new file may not use: the walked files at first, then also those written,
  // less those deleted.
  std::set<std::string> taken_;
  // Files already dealt with in this pass. Later stages pass over them, so a file is neither
  // matched to a second script nor imported as a new one.
  std::set<std::string> claimed_;
  // The paths in the old index. A file at one of them belongs to that entry, so it is not taken
  // for another script's moved file.
  std::set<std::string> old_paths_;
  // What the walk saw but did not admit, and the folders it did not list.
  std::set<std::string> skipped_files_;
  std::vector<std::string> skipped_dirs_;
  // The index to be stored at the end. A script still missing here after the first stage is
  // treated as new by the second.
  std::map<std::string, ScriptsFolderEntry> index_;
};

// Lists the tree with a stack instead of recursion. Files come in the order the directories give
// them, so of two names equal apart from case the one met first is kept and the other reported.
void Pass::walk() {
  struct Dir {
    std::string path;
    std::string rel;
    int depth;
  };
  std::vector<Dir> stack{{root_, "", 0}};
  while (!stack.empty()) {
    Dir dir = std::move(stack.back());
    stack.pop_back();
    DIR* handle = ::opendir(dir.path.c_str());
    if (handle == nullptr) {
      report_.skipped.push_back(fmt::format("{}: cannot be read", dir.rel.empty() ? "." : dir.rel));
      // Remembered so that under_skipped can tell "not looked at" from "gone"; without it, the
      // scripts of an unreadable folder would count as deleted.
      skipped_dirs_.push_back(dir.rel);
      continue;
    }
    // The names are copied out and the handle closed before the entries are examined, so one
    // directory is open at a time however deep the tree is.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) names.emplace_back(entry->d_name);
    ::closedir(handle);
    for (const auto& name : names) {
      if (name.starts_with('.') || !is_valid_utf8(name)) continue;
      const std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      const std::string path = dir.path + "/" + name;
      struct stat info {};
      // lstat does not follow links, so a linked folder is not entered and a linked file is not
      // taken.
      if (::lstat(path.c_str(), &info) != 0) {
        skipped_files_.insert(lower_path_key(rel));
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        // The root has depth 0. A folder found inside one of depth 7 is still listed, at depth 8;
        // the folders inside that one are only remembered as skipped.
        if (dir.depth <= kMaxWalkDepth) {
          stack.push_back({path, rel, dir.depth + 1});
        } else {
          skipped_dirs_.push_back(rel);
        }
        continue;
      }
      if (!S_ISREG(info.st_mode) || !has_sql_extension(name)) continue;
      const std::string key = lower_path_key(rel);
      if (static_cast<std::uint64_t>(info.st_size) > kMaxScriptFileBytes) {
        report_.skipped.push_back(fmt::format("{}: larger than 1 MB", rel));
        skipped_files_.insert(key);
      } else if (walked_.size() >= kMaxScriptFiles) {
        report_.skipped.push_back(fmt::format("{}: more than {} files", rel, kMaxScriptFiles));
        skipped_files_.insert(key);
      } else if (auto same = walked_.find(key); same != walked_.end()) {
        report_.skipped.push_back(fmt::format("{}: same name as {} apart from case", rel, same->second.rel));
        skipped_files_.insert(key);
      } else {
        walked_[key] = FolderFile{rel, path, static_cast<std::uint64_t>(info.st_size), mtime_ms(info)};
      }
    }
  }
  // Existing files hold their names from the start, so that a new script gets a numbered name
  // instead of writing over one of them.
  for (const auto& [key, file] : walked_) taken_.insert(key);
}

// Whether the walk cannot vouch for this path being absent: it was passed over itself, or lies
// under a folder that was not listed.
bool Pass::under_skipped(std::string_view rel) const {
  const std::string key = lower_path_key(rel);
  if (skipped_files_.contains(key)) return true;
  for (const auto& dir : skipped_dirs_) {
    // An empty name is the root itself; if that could not be listed, nothing is known about any
    // path.
    if (dir.empty()) return true;
    const std::string dir_key = lower_path_key(dir);
    // The slash must follow directly: a skipped "sales" covers "sales/a.sql" but not
    // "sales2/a.sql".
    if (key.size() > dir_key.size() && key.starts_with(dir_key) && key[dir_key.size()] == '/') return true;
  }
  return false;
}

// Gives nothing when the file cannot be read or is not UTF-8, and has then already put the reason
// in the report, so callers need not.
std::optional<std::string> Pass::read_text(const FolderFile& file) {
  std::string text;
  if (const int error = read_file_bytes(file.path, text); error != 0) {
    report_.skipped.push_back(fmt::format("{}: {}", file.rel, system_text(error)));
    return std::nullopt;
  }
  if (!is_valid_utf8(text)) {
    report_.skipped.push_back(fmt::format("{}: not UTF-8 text", file.rel));
    return std::nullopt;
  }
  return text;
}

// With the same path, length and time as in the entry, the stored hash is taken without opening
// the file. This is what keeps a pass over an unchanged folder cheap. A difference in any of them,
// even the path's case, means reading and hashing.
std::optional<std::string> Pass::current_file_hash(const FolderFile& file, const ScriptsFolderEntry* entry) {
  if (entry != nullptr && file.rel == entry->path && file.len == entry->len && file.mtime == entry->mtime) {
    return entry->file;
  }
  auto text = read_text(file);
  if (!text) return std::nullopt;
  return fnv1a_hex(*text);
}

std::optional<std::string> Pass::connection_name(const SavedScript& script) const {
  if (!script.connection_id) return std::nullopt;
  auto found = connection_names_.find(*script.connection_id);
  if (found == connection_names_.end()) return std::nullopt;
  return found->second;
}

// Saves the file as a script, over the one with `id` or as a new one without it. The claim, the
// changed id and the index entry are recorded only once the store has accepted the draft.
Result<SavedScript> Pass::import_file(std::optional<std::string> id, const FolderFile& file,
                                      const std::string& text) {
  ParsedScriptFile parsed = parse_script_file(text);
  const std::size_t slash = file.rel.rfind('/');
  const std::string base = slash == std::string::npos ? file.rel : file.rel.substr(slash + 1);
  // Every walked file ends in ".sql" in some case, so four bytes always come off: "Report.SQL"
  // gives "Report".
  const std::string stem = base.substr(0, base.size() - 4);
  std::optional<std::string> dir;
  if (slash != std::string::npos) dir = file.rel.substr(0, slash);
  ScriptDraft draft;
  draft.id = std::move(id);
  // The header's name counts only while the file name still spells it. With the name "CON" in the
  // header, "CON_.sql" gives "CON", but after a rename to "Other.sql" the script becomes "Other":
  // the user's rename wins over the old header.
  if (parsed.header.name && stem_matches_name(stem, *parsed.header.name)) {
    draft.name = *parsed.header.name;
  } else {
    const std::string_view trimmed = trim_unicode_white_space(stem);
    draft.name = trimmed.empty() ? "untitled" : std::string(trimmed);
  }
  // The same rule for the folder: once the file has been moved, its directory replaces what the
  // header says.
  if (parsed.header.folder && folder_matches_dir(dir.value_or(""), parsed.header.folder)) {
    draft.folder = parsed.header.folder;
  } else {
    draft.folder = dir;
  }
  if (parsed.header.connection) {
    // The map is ordered by id, so of several connections with the same name the lowest id is
    // chosen. With an unknown name the draft has no connection.
    for (const auto& [conn_id, name] : connection_names_) {
      if (name == *parsed.header.connection) {
        draft.connection_id = conn_id;
        break;
      }
    }
  }
  draft.sql = std::move(parsed.body);
  draft.tags = parsed.header.tags;
  draft.pinned = parsed.header.pinned;
  auto saved = store_.save_script(draft);
  if (!saved) return saved;
  claim(lower_path_key(file.rel));
  report_.changed_ids.push_back(saved->id);
  // The file hash covers the whole text with its header, the script hash the record as the store
  // returned it; the next pass compares each side with its own.
  index_[saved->id] = ScriptsFolderEntry{file.rel, fnv1a_hex(text), script_content_hash(*saved), file.len, file.mtime};
  return saved;
}

// Creates the missing folders, writes the file and records the index entry, in that order, so a
// failure at any step leaves no new entry behind.
Result<void> Pass::write_script_file_steps(const SavedScript& script, const std::string& rel) {
  if (!safe_rel(rel)) {
    return std::unexpected(AppError::invalid_input(fmt::format("Unsafe script path {}.", rel)));
  }
  const auto parts = split_rel(rel);
  std::string path = root_;
  // Goes through every part but the last, one level at a time, because each level has to be a real
  // folder: lstat shows a link as a link, and it is refused.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "/";
    path += parts[i];
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (::mkdir(path.c_str(), 0777) != 0) {
        return std::unexpected(
            AppError::storage(fmt::format("Cannot create {}: {}", path, system_text(errno))));
      }
    } else if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(AppError::invalid_input(fmt::format("{} is not a folder.", path)));
    }
  }
  const std::string target = full(rel);
  const auto not_regular = [&] {
    return AppError::invalid_input(fmt::format("{} is not a regular file.", target));
  };
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return std::unexpected(not_regular());
  }
  // The file is written through its folder, held from here on, and never
  // through a link: one that appears at the path before the hold is
  // refused here, one after it by the write.
  Result<HeldTarget> held = HeldTarget::hold(target);
  if (!held) return std::unexpected(std::move(held.error()));
  // The folder being held must be the one the loop above arrived at, by device and inode, and the
  // held name must be the last part of the path. Otherwise the hold led elsewhere and nothing is
  // written.
  struct stat folder {};
  struct stat held_folder {};
  if (::stat(path.c_str(), &folder) != 0 || ::fstat(held->folder_fd(), &held_folder) != 0 ||
      folder.st_dev != held_folder.st_dev || folder.st_ino != held_folder.st_ino ||
      held->name() != parts.back()) {
    return std::unexpected(not_regular());
  }
  if (checked_hook()) checked_hook()(target);
  const std::string bytes = render_script_for_path(script, connection_name(script), rel);
  if (auto written = write_file_atomic(*held, bytes); !written) return written;
  // Size and time are read back after the write, through the held folder. Stored in the index,
  // they let the next pass recognize the file without reading it.
  struct stat info {};
  if (::fstatat(held->folder_fd(), held->name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(AppError::storage(fmt::format("Cannot read {}: {}", target, system_text(errno))));
  }
  index_[script.id] = ScriptsFolderEntry{rel, fnv1a_hex(bytes), script_content_hash(script),
                                         static_cast<std::uint64_t>(info.st_size), mtime_ms(info)};
  return {};
}

// Chooses the path, writes the file, then clears away the old one. `previous` is the script's
// present file, if it has one. A failure is reported under the script's name and does not end the
// pass.
void Pass::write_script_file(const SavedScript& script, const std::optional<std::string>& previous) {
  std::string rel;
  bool reused = false;
  if (previous) {
    const std::size_t slash = previous->rfind('/');
    const std::string dir = slash == std::string::npos ? "" : previous->substr(0, slash);
    const std::string base = slash == std::string::npos ? *previous : previous->substr(slash + 1);
    // A stored path may be shorter than ".sql"; without the check the subtraction would wrap
    // around.
    const std::string stem = base.size() < 4 ? base : base.substr(0, base.size() - 4);
    // A file that still spells the name and folder keeps its path, so "Report (2).sql" is not
    // renamed when only the script's text changed.
    if (stem_matches_name(stem, script.name) && folder_matches_dir(dir, script.folder)) {
      rel = *previous;
      reused = true;
    }
  }
  if (!reused) {
    const std::string first = script_file_path(script.name, script.folder);
    rel = first;
    const std::string dir = script_folder_dir(script.folder);
    const std::string stem = script_file_stem(script.name);
    // Counts up from 2 until the name is free: with "Report.sql" and "Report (2).sql" taken, the
    // result is "Report (3).sql". stem_matches_name accepts that form on later passes.
    for (int n = 2; taken_.contains(lower_path_key(rel)); ++n) {
      const std::string file = fmt::format("{} ({}).sql", stem, n);
      rel = dir.empty() ? file : fmt::format("{}/{}", dir, file);
    }
  }
  if (auto written = write_script_file_steps(script, rel); !written) {
    report_.skipped.push_back(fmt::format("{}: {}", script.name, written.error().message));
    return;
  }
  const std::string key = lower_path_key(rel);
  taken_.insert(key);
  claim(key);
  // The old file goes only after the new one is written, so a failed write leaves the script its
  // former file. When the paths differ at most in ASCII case nothing is removed, since both may
  // name the file just written.
  if (previous && !ascii_iequal(*previous, rel)) remove_script_file(*previous);
  ++report_.written;
}

// Deletes a regular file and then its emptied folders. If the path is refused or the file cannot
// be deleted, nothing is counted and the name stays taken.
void Pass::remove_script_file(const std::string& rel) {
  if (!safe_rel(rel)) return;
  const std::string target = full(rel);
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::unlink(target.c_str()) != 0) {
    return;
  }
  ++report_.deleted_files;
  taken_.erase(lower_path_key(rel));
  std::string dir = rel;
  // rmdir fails on a folder that still holds something, which ends the climb. For "a/b/x.sql" it
  // tries "a/b", then "a"; after that no slash is left, so the root is never tried.
  for (std::size_t slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
    dir.resize(slash);
    if (::rmdir(full(dir).c_str()) != 0) break;
  }
}

// The order of the three stages matters. Known pairs come first and claim their files, then
// scripts without an entry find or get a file, and only what is still unclaimed is imported.
// Importing earlier would turn edited or moved files into second scripts.
Result<ScriptsFolderReport> Pass::run(const std::map<std::string, ScriptsFolderEntry>& old_index) {
  walk();
  auto connections = store_.list_connections();
  if (!connections) return std::unexpected(std::move(connections.error()));
  for (const auto& c : *connections) connection_names_[c.id] = c.name;
  auto scripts = store_.list_scripts();
  if (!scripts) return std::unexpected(std::move(scripts.error()));
  std::map<std::string, SavedScript> by_id;
  for (const auto& s : *scripts) by_id[s.id] = s;
  // Filled before the loop, which has to know the paths of the entries it has not reached yet.
  for (const auto& [id, entry] : old_index) old_paths_.insert(lower_path_key(entry.path));

  // An empty walk that would delete unchanged scripts is an unmounted or
  // emptied folder far more often than a user deleting every file.
  if (walked_.empty()) {
    for (const auto& [id, entry] : old_index) {
      auto s = by_id.find(id);
      // Only a script that the loop below would delete stops the pass. A changed one would be
      // written again, and one under a skipped path keeps its entry.
      if (s != by_id.end() && script_content_hash(s->second) == entry.script && !under_skipped(entry.path)) {
        return std::unexpected(AppError::invalid_input(
            fmt::format("{} holds no script files, so no script was deleted.", root_)));
      }
    }
  }

  for (const auto& [id, entry] : old_index) {
    auto s_it = by_id.find(id);
    const SavedScript* script = s_it == by_id.end() ? nullptr : &s_it->second;
    const bool script_changed = script != nullptr && script_content_hash(*script) != entry.script;
    const std::string entry_key = lower_path_key(entry.path);
    const FolderFile* file = nullptr;
    bool moved = false;
    // A file claimed by an earlier entry no longer counts as this one's, even if it lies at the
    // recorded path.
    if (auto f = walked_.find(entry_key); f != walked_.end() && !claimed_.contains(entry_key)) {
      file = &f->second;
    }
    if (script != nullptr && file == nullptr) {
      // Looks for the file under another name: same length first, which costs nothing, then the
      // same content hash. Files that were both moved and edited are not recognized here and end
      // up as new scripts.
      for (const auto& [key, candidate] : walked_) {
        if (claimed_.contains(key) || old_paths_.contains(key) || candidate.len != entry.len) continue;
        auto text = read_text(candidate);
        if (text && fnv1a_hex(*text) == entry.file) {
          file = &candidate;
          moved = true;
          break;
        }
      }
    }
    if (script != nullptr && file == nullptr) {
      // A file the walk saw but did not take, or one in a folder it did
      // not enter, is still there: leave both halves alone.
      if (under_skipped(entry.path)) {
        index_[id] = entry;
        continue;
      }
      // The file is gone. An edit made to the script since the last pass outweighs the deletion
      // and the file is written again; an unedited script is deleted along with its file.
      if (script_changed) {
        write_script_file(*script, std::nullopt);
      } else {
        if (auto deleted = store_.delete_script(id); !deleted) return std::unexpected(std::move(deleted.error()));
        ++report_.removed;
        report_.changed_ids.push_back(id);
      }
      continue;
    }
    if (script == nullptr && file != nullptr) {
      // The script was deleted. Its file follows only if it is unchanged; an edited file stays
      // unclaimed, so the last stage imports it as a new script. The claim keeps that stage from
      // bringing back the file removed here.
      if (current_file_hash(*file, &entry) == entry.file) {
        claim(entry_key);
        remove_script_file(file->rel);
      }
      continue;
    }
    // Both halves are gone, and with no new entry the pair drops out of the index.
    if (script == nullptr) continue;

    const bool same_path = ascii_iequal(file->rel, entry.path);
    // A moved file was found by this very hash, so it need not be read again.
    const std::optional<std::string> hash = moved ? std::optional(entry.file) : current_file_hash(*file, &entry);
    const std::string file_key = lower_path_key(file->rel);
    // The file is there but cannot be read. The claim and the old entry leave both halves as they
    // are, and the next pass compares against the same state again.
    if (!hash) {
      claim(file_key);
      index_[id] = entry;
      continue;
    }
    claim(file_key);
    // A move counts as a change of the file even with equal bytes, because the import has to take
    // over the new name or folder.
    const bool file_unchanged = same_path && *hash == entry.file;
    if (file_unchanged && script_changed) {
      write_script_file(*script, file->rel);
    } else if (file_unchanged) {
      // Hashes stay, length and time are renewed: a file that was only touched is then recognized
      // next time without being read.
      index_[id] = ScriptsFolderEntry{entry.path, entry.file, entry.script, file->len, file->mtime};
    } else {
      // Both sides changed: the script's version is saved as a copy under a new id, and the file's
      // version then replaces the original. The copy has no index entry, so the next stage writes
      // a file for it. The name is cut to 200 - 11 = 189 characters to leave room for "
      // (conflict)".
      if (script_changed) {
        ScriptDraft copy;
        copy.name = cut_chars(script->name, kMaxScriptNameChars - kConflictSuffix.size()) +
                    std::string(kConflictSuffix);
        copy.sql = script->sql;
        copy.folder = script->folder;
        copy.tags = script->tags;
        copy.connection_id = script->connection_id;
        auto saved = store_.save_script(copy);
        if (!saved) return std::unexpected(std::move(saved.error()));
        report_.conflicts.push_back(saved->name);
      }
      auto text = read_text(*file);
      if (!text) {
        index_[id] = entry;
        continue;
      }
      if (auto imported = import_file(id, *file, *text); imported) {
        ++report_.updated;
      } else {
        report_.skipped.push_back(fmt::format("{}: {}", file->rel, imported.error().message));
      }
    }
  }

  // Listed afresh, because the first stage has deleted, updated and added scripts.
  auto current = store_.list_scripts();
  if (!current) return std::unexpected(std::move(current.error()));
  for (const auto& script : *current) {
    if (index_.contains(script.id)) continue;
    const std::string path_key = lower_path_key(script_file_path(script.name, script.folder));
    auto f = walked_.find(path_key);
    // A file already at the script's path with exactly the text that would be written is adopted.
    // Otherwise a first pass over a folder that already matches would add a "Report (2).sql"
    // beside each "Report.sql".
    if (f != walked_.end() && !claimed_.contains(path_key) && !old_paths_.contains(path_key)) {
      auto text = read_text(f->second);
      if (text && *text == render_script_for_path(script, connection_name(script), f->second.rel)) {
        claim(path_key);
        index_[script.id] = ScriptsFolderEntry{f->second.rel, fnv1a_hex(*text), script_content_hash(script),
                                               f->second.len, f->second.mtime};
        continue;
      }
    }
    write_script_file(script, std::nullopt);
  }

  // What no script has claimed is new to the store. A file that cannot be imported is reported and
  // left in the folder.
  for (const auto& [key, file] : walked_) {
    if (claimed_.contains(key)) continue;
    auto text = read_text(file);
    if (!text) continue;
    if (auto imported = import_file(std::nullopt, file, *text); imported) {
      ++report_.imported;
    } else {
      report_.skipped.push_back(fmt::format("{}: {}", file.rel, imported.error().message));
    }
  }

  // Counts the pairs in the index, including those carried over untouched because their file was
  // skipped.
  report_.files = static_cast<std::uint32_t>(index_.size());
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("root").value(root_);
  w.key("entries").begin_object();
  for (const auto& [id, e] : index_) {
    w.key(id).begin_object();
    w.key("path").value(e.path);
    w.key("file").value(e.file);
    w.key("script").value(e.script);
    w.key("len").value(static_cast<unsigned long long>(e.len));
    w.key("mtime").value(static_cast<long long>(e.mtime));
    w.end_object();
  }
  w.end_object().end_object();
  // Stored last, so a pass that returns an error before this point leaves the previous index in
  // place.
  if (auto stored = store_.kv_set_text(kScriptsFolderIndexKey, text); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return report_;
}

}  // namespace

void set_script_file_checked_hook(std::function<void(const std::string& path)> hook) {
  checked_hook() = std::move(hook);
}

Result<ScriptsFolderReport> sync_scripts_folder(LocalStore& store, const std::string& folder,
                                                std::int64_t now) {
  std::error_code ec;
  // Resolves links and relative parts, so that the same folder reached by another spelling still
  // equals the root stored in the index.
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) {
    return std::unexpected(AppError::storage(fmt::format("Cannot open {}: {}", folder, ec.message())));
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} is not a folder.", canonical.string())));
  }
  const std::string root = canonical.string();
  auto stored = store.kv_get(kScriptsFolderIndexKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::map<std::string, ScriptsFolderEntry> old_index;
  if (*stored && (*stored)->is_object()) {
    const json::Value* stored_root = (*stored)->find("root");
    const json::Value* entries = (*stored)->find("entries");
    // An index whose entries cannot be read counts as empty. Scripts and files are then matched by
    // path and content as in a first pass, and none is deleted for want of a file.
    if (stored_root != nullptr && stored_root->is_string() && stored_root->as_string() == root &&
        entries != nullptr && !read_scripts_folder_index(*entries, old_index)) {
      old_index.clear();
    }
    // The index describes one folder. Applied to a newly chosen one, it would make scripts look as
    // if their files had been deleted there.
    if (stored_root == nullptr || !stored_root->is_string() || stored_root->as_string() != root) {
      old_index.clear();
    }
  }
  Pass pass(store, root, now);
  return pass.run(old_index);
}

}  // namespace cv::store
