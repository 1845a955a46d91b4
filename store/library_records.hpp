// The records the store's history, script and snippet operations take and
// give besides SavedScript and Snippet (core/records/library.hpp), with the
// JSON forms in which the commands receive and answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/records/library.hpp"

namespace cv::json {
class Writer;
}

namespace cv::store {

// One statement of the query history. `id` is the table's: it is set on the
// entries that list_history answers and ignored by insert_history.
struct HistoryEntry {
  std::int64_t id = 0;
  std::optional<std::string> connection_id;
  std::string connection_name;
  std::string database;  // the session's database when the statement ran
  std::string sql;
  std::int64_t executed_at = 0;  // ms since the epoch
  std::int64_t duration_ms = 0;
  HistoryStatus status = HistoryStatus::ok;
  std::optional<std::int64_t> rows;
  std::optional<std::string> error;

  bool operator==(const HistoryEntry&) const = default;
};

// The filters and the page of a history listing.
struct HistoryQuery {
  std::optional<std::string> search;  // substring of the statement or connection name
  std::optional<std::string> connection_id;
  std::optional<HistoryStatus> status;
  std::optional<std::int64_t> from_ms;    // inclusive
  std::optional<std::int64_t> to_ms;      // exclusive
  std::optional<std::int64_t> before_id;  // only older entries than this id
  std::uint32_t limit = 0;                // 0 is taken as 1, above 500 as 500

  bool operator==(const HistoryQuery&) const = default;
};

struct HistoryPage {
  std::vector<HistoryEntry> entries;  // newest first
  std::int64_t total = 0;             // matches of the filters, whatever the page

  bool operator==(const HistoryPage&) const = default;
};

// A script as the editor or the scripts folder hands it over for saving.
struct ScriptDraft {
  std::optional<std::string> id;  // none: a new script
  std::string name;
  std::string sql;
  std::optional<std::string> connection_id;
  std::optional<std::string> folder;
  std::vector<std::string> tags;
  bool pinned = false;

  bool operator==(const ScriptDraft&) const = default;
};

struct SnippetDraft {
  std::optional<std::string> id;  // none: a new snippet
  std::string name;
  std::string prefix;
  std::string body;

  bool operator==(const SnippetDraft&) const = default;
};

// Readers of the argument records: keys in any order, unknown keys skipped,
// a repeated key refused.

// {"id","name","sql","connection_id","folder","tags","pinned"}, all
// optional; null stands for absent only in id, connection_id and folder.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ScriptDraft& out);
// {"id","name","prefix","body"}: id optional, the others required strings.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SnippetDraft& out);
// {"search","connection_id","status","from_ms","to_ms","before_id","limit"}:
// limit required, the others optional.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, HistoryQuery& out);

// Writers of the replies, every key written, an absent value as null.

// {"id","connection_id","connection_name","database","sql","executed_at",
// "duration_ms","status","rows","error"}.
void write_json(json::Writer& w, const HistoryEntry& v);
// {"entries","total"}.
void write_json(json::Writer& w, const HistoryPage& v);

}  // namespace cv::store
