// The library of the local store: query history, saved scripts and
// snippets. Every store operation runs on the blocking pool; a change of the
// saved scripts then asks the folder sync for a scripts-folder sync, which
// the command never waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/records/library.hpp"
#include "store/library_records.hpp"

namespace cv::store {
class LocalStore;
}

namespace cv::app {

class AppState;
struct Application;

// Query history.

// One page and the number of all matches.
Result<store::HistoryPage> list_history(AppState& state, const store::HistoryQuery& query);
// `connection_id` none: every connection's history.
Result<void> clear_history(AppState& state, const std::optional<std::string>& connection_id);
// Prunes by the saved history_max_entries and history_max_days, whether or
// not history is being kept.
Result<void> apply_history_retention(AppState& state);

// The statements a run recorded, handed over in batches of at most 100, with
// the settings of the moment the run started.
struct HistoryBatch {
  std::vector<store::HistoryEntry> entries;  // in the order the run recorded them
  std::uint32_t history_max_entries = 0;
  std::uint32_t history_max_days = 0;
  // The session's query language when quoted values are to be replaced
  // before recording; none keeps them.
  std::optional<Flavor> redact_literals;
  // The session's query language, whose stored credential shapes are
  // masked; none: every engine's.
  std::optional<Flavor> engine;
  std::shared_ptr<store::LocalStore> store;
};

// Records a batch: with `redact_literals` every string literal of each
// statement becomes '…', then the store masks credentials, bounds the texts
// and inserts the batch in one transaction. The body of a detached task on
// the blocking pool: a failure is only logged as the warning "could not
// record history" (target corvalith_lib::commands::query) and the batch is
// dropped.
void write_history_batch(HistoryBatch batch);
// Starts write_history_batch of `batch` on the blocking pool and returns at
// once: the write never delays the run that produced it. A write that cannot
// run is logged like a failed one.
void start_history_batch(HistoryBatch batch);
// Waits until every batch write started so far has ended, at most `limit`;
// true when none is left. For the end of the process, so the last run's
// history is not dropped with it.
bool wait_for_history_writes(std::chrono::milliseconds limit);

// Saved scripts. The three changes take the application handle to reach the
// folder sync, and schedule one scripts-folder sync only when they succeed.

Result<SavedScript> save_script(AppState& state, Application& app, const store::ScriptDraft& draft);
// Pinned first, then the latest change first.
Result<std::vector<SavedScript>> list_scripts(AppState& state);
// `base` given: replaces the text only while the stored text still equals
// it ("The script changed outside this tab.", code "script_conflict").
Result<void> update_script_sql(AppState& state, Application& app, const std::string& id,
                               const std::string& sql, const std::optional<std::string>& base);
// An id that names no script is no error.
Result<void> delete_script(AppState& state, Application& app, const std::string& id);

// Snippets; they are never synced.

Result<Snippet> save_snippet(AppState& state, const store::SnippetDraft& draft);
// By prefix without regard to ASCII case.
Result<std::vector<Snippet>> list_snippets(AppState& state);
Result<void> delete_snippet(AppState& state, const std::string& id);

}  // namespace cv::app
