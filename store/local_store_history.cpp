// The query history: recording batches, retention, clearing and paging.
#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/white_space.hpp"
#include "core/redact.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"

namespace cv::store {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Pruning runs once per this many new ids, not after every batch.
constexpr std::int64_t kPruneEvery = 100;

constexpr std::string_view kHistoryInsert =
    "INSERT INTO history (connection_id, connection_name, database, sql, executed_at, "
    "duration_ms, status, rows, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The filter that both history queries share; ?3 and ?4 belong to the page.
constexpr std::string_view kHistoryFilter =
    "(?1 IS NULL OR sql LIKE ?1 ESCAPE '\\' OR connection_name LIKE ?1 ESCAPE '\\') "
    "AND (?2 IS NULL OR connection_id = ?2) AND (?5 IS NULL OR status = ?5) "
    "AND (?6 IS NULL OR executed_at >= ?6) AND (?7 IS NULL OR executed_at < ?7)";

std::string_view status_text(HistoryStatus status) {
  return kHistoryStatusNames[static_cast<std::size_t>(status)];
}

HistoryStatus status_from_text(std::string_view text) {
  if (text == "error") return HistoryStatus::error;
  if (text == "cancelled") return HistoryStatus::cancelled;
  return HistoryStatus::ok;
}

// The texts as they are stored: masked, and bounded before and after the
// masking so neither the masking nor the file sees an unbounded text.
struct PreparedTexts {
  std::string sql;
  std::optional<std::string> error;
};

PreparedTexts prepare_texts(const HistoryEntry& entry, std::optional<Flavor> engine) {
  PreparedTexts out;
  const auto sql = cut_at_char_boundary(entry.sql, kMaxHistorySqlInputBytes);
  // The connection's saved password was masked when the entry was made.
  MaskedRun masked = redact_statement_run(sql, entry.error, std::nullopt, engine);
  out.sql = std::string(cut_at_char_boundary(masked.statement, kMaxHistorySqlBytes));
  out.error = std::move(masked.error);
  return out;
}

// A search text as a LIKE pattern that matches it only literally: the
// backslashes doubled first, so the escapes added after them stay single.
std::optional<std::string> search_pattern(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(*search);
  if (trimmed.empty()) return std::nullopt;
  std::string escaped;
  escaped.reserve(trimmed.size() + 8);
  for (char c : trimmed) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%') escaped += "\\%";
    else if (c == '_') escaped += "\\_";
    else escaped.push_back(c);
  }
  return fmt::format("%{}%", escaped);
}

Result<HistoryEntry> read_history_row(const Statement& row) {
  HistoryEntry out;
  auto id = row.int64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = *id;
  auto connection_id = row.optional_text(1);
  if (!connection_id) return std::unexpected(std::move(connection_id.error()));
  out.connection_id = std::move(*connection_id);
  auto connection_name = row.text(2);
  if (!connection_name) return std::unexpected(std::move(connection_name.error()));
  out.connection_name = std::move(*connection_name);
  auto database = row.text(3);
  if (!database) return std::unexpected(std::move(database.error()));
  out.database = std::move(*database);
  auto sql = row.text(4);
  if (!sql) return std::unexpected(std::move(sql.error()));
  out.sql = std::move(*sql);
  auto executed_at = row.int64(5);
  if (!executed_at) return std::unexpected(std::move(executed_at.error()));
  out.executed_at = *executed_at;
  auto duration = row.int64(6);
  if (!duration) return std::unexpected(std::move(duration.error()));
  out.duration_ms = *duration;
  auto status = row.text(7);
  if (!status) return std::unexpected(std::move(status.error()));
  out.status = status_from_text(*status);
  auto rows = row.optional_int64(8);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.rows = *rows;
  auto error = row.optional_text(9);
  if (!error) return std::unexpected(std::move(error.error()));
  out.error = std::move(*error);
  return out;
}

}  // namespace

Result<void> prune_history(Connection& db, std::uint32_t max_entries, std::uint32_t max_days,
                           std::int64_t highest_id) {
  if (max_entries != 0) {
    auto by_count = db.prepare("DELETE FROM history WHERE id <= ?1");
    if (!by_count) return std::unexpected(std::move(by_count.error()));
    by_count->bind(1, highest_id - static_cast<std::int64_t>(max_entries));
    CV_TRY(by_count->run());
  }
  if (max_days != 0) {
    auto by_age = db.prepare("DELETE FROM history WHERE executed_at < ?1");
    if (!by_age) return std::unexpected(std::move(by_age.error()));
    by_age->bind(1, current_time_ms() - static_cast<std::int64_t>(max_days) * kMsPerDay);
    CV_TRY(by_age->run());
  }
  return {};
}

Result<void> LocalStore::insert_history(std::span<const HistoryEntry> entries,
                                        std::uint32_t history_max_entries,
                                        std::uint32_t history_max_days,
                                        std::optional<Flavor> engine) {
  if (entries.empty()) return {};
  std::vector<PreparedTexts> texts;
  texts.reserve(entries.size());
  for (const HistoryEntry& entry : entries) texts.push_back(prepare_texts(entry, engine));

  // A failure anywhere leaves the transaction open; with_connection rolls
  // it back, so none of the batch remains.
  return with_connection([&](Connection& db) -> Result<void> {
    CV_TRY(db.exec("BEGIN DEFERRED"));
    if (!history_insert_) {
      auto prepared = db.prepare(kHistoryInsert);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      history_insert_.emplace(std::move(*prepared));
    }
    Statement& insert = *history_insert_;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const HistoryEntry& entry = entries[i];
      insert.reset();
      insert.bind(1, entry.connection_id)
          .bind(2, entry.connection_name)
          .bind(3, entry.database)
          .bind(4, texts[i].sql)
          .bind(5, entry.executed_at)
          .bind(6, entry.duration_ms)
          .bind(7, status_text(entry.status))
          .bind(8, entry.rows)
          .bind(9, texts[i].error);
      auto ran = insert.run();
      insert.reset();
      if (!ran) return ran;
    }
    const std::int64_t last_id = db.last_insert_rowid();
    const auto count = static_cast<std::int64_t>(entries.size());
    if (last_id / kPruneEvery > (last_id - count) / kPruneEvery) {
      CV_TRY(prune_history(db, history_max_entries, history_max_days, last_id));
    }
    return db.exec("COMMIT");
  });
}

Result<void> LocalStore::apply_history_retention(std::uint32_t history_max_entries,
                                                 std::uint32_t history_max_days) {
  return with_connection([&](Connection& db) -> Result<void> {
    auto highest = db.prepare("SELECT coalesce(max(id), 0) FROM history");
    if (!highest) return std::unexpected(std::move(highest.error()));
    auto row = highest->step();
    if (!row) return std::unexpected(std::move(row.error()));
    auto id = highest->int64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    return prune_history(db, history_max_entries, history_max_days, *id);
  });
}

Result<void> LocalStore::clear_history(const std::optional<std::string>& connection_id) {
  return with_connection([&](Connection& db) -> Result<void> {
    auto statement = db.prepare("DELETE FROM history WHERE ?1 IS NULL OR connection_id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, connection_id);
    return statement->run();
  });
}

Result<HistoryPage> LocalStore::list_history(const HistoryQuery& query) {
  const std::optional<std::string> pattern = search_pattern(query.search);
  const std::int64_t limit = std::clamp<std::uint32_t>(query.limit, 1, kMaxHistoryPage);
  std::optional<std::string> status;
  if (query.status) status = std::string(status_text(*query.status));
  const std::string count_sql = fmt::format(
      "SELECT count(*) FROM history WHERE {} AND ?3 IS NULL AND ?4 IS NULL", kHistoryFilter);
  const std::string page_sql = fmt::format(
      "SELECT id, connection_id, connection_name, database, sql, executed_at, duration_ms, "
      "status, rows, error FROM history WHERE {} AND (?3 IS NULL OR id < ?3) "
      "ORDER BY id DESC LIMIT ?4",
      kHistoryFilter);
  auto bind_filter = [&](Statement& s) {
    s.bind(1, pattern)
        .bind(2, query.connection_id)
        .bind(5, status)
        .bind(6, query.from_ms)
        .bind(7, query.to_ms);
  };

  return with_connection([&](Connection& db) -> Result<HistoryPage> {
    HistoryPage page;
    auto count = db.prepare(count_sql);
    if (!count) return std::unexpected(std::move(count.error()));
    bind_filter(*count);
    count->bind_null(3).bind_null(4);
    auto counted = count->step();
    if (!counted) return std::unexpected(std::move(counted.error()));
    auto total = count->int64(0);
    if (!total) return std::unexpected(std::move(total.error()));
    page.total = *total;

    auto select = db.prepare(page_sql);
    if (!select) return std::unexpected(std::move(select.error()));
    bind_filter(*select);
    select->bind(3, query.before_id).bind(4, limit);
    while (true) {
      auto row = select->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto entry = read_history_row(*select);
      if (!entry) return std::unexpected(std::move(entry.error()));
      page.entries.push_back(std::move(*entry));
    }
    return page;
  });
}

}  // namespace cv::store
