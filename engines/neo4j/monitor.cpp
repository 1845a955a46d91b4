// The activity monitor of a Neo4j session: the server's transactions as
// processes, its settings, labels by node count, and ending a transaction.
#include <algorithm>

#include <fmt/format.h>

#include "core/sql/display.hpp"
#include "engines/neo4j/catalog.hpp"
#include "engines/neo4j/session.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {

namespace {

// snapshot reads these columns by position, from 0 for transactionId to 8 for activeLockCount, so
// a change of order here has to be made there too.
constexpr std::string_view kTransactions =
    "SHOW TRANSACTIONS YIELD transactionId, username, database, clientAddress, status, elapsedTime, "
    "currentQuery, waitTime, activeLockCount";
// The opening words of kTransactions. snapshot uses them to leave out its own query, so the two
// texts must keep the same start.
constexpr std::string_view kOwnQuery = "SHOW TRANSACTIONS YIELD transactionId, username";
constexpr std::string_view kSettings =
    "SHOW SETTINGS YIELD name, value, description WHERE toLower(name) CONTAINS $s RETURN name, value, "
    "description ORDER BY name";
constexpr std::string_view kTerminate = "TERMINATE TRANSACTION $id YIELD message RETURN message";

// Gives nullopt for a row that is not an array or is too short, so a missing column reads as a
// missing value.
std::optional<std::string> text_at(const json::Value& row, std::size_t i) {
  if (!row.is_array() || i >= row.as_array().size()) return std::nullopt;
  return value_text(row.as_array()[i]);
}

json::Value one_text_parameter(std::string_view name, std::string value) {
  json::Value parameters = json::Value::object();
  parameters.add(std::string(name), make_tagged_value("String", json::Value(std::move(value))));
  return parameters;
}

}  // namespace

// Takes the number after the last dash, so dashes in a database name do no harm:
// "my-db-transaction-7" gives 7. The database part is lost, which is why two databases can yield
// the same number.
std::optional<std::int64_t> transaction_number(std::string_view id) {
  const std::size_t dash = id.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? id : id.substr(dash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return integer_text(digits);
}

Result<MonitorSnapshot> Neo4jSession::snapshot(std::uint32_t long_running_secs) {
  Result<QueryApiReply> reply = client_->run_statement(browsing_database(), kTransactions);
  if (!reply) return std::unexpected(std::move(reply.error()));
  MonitorSnapshot snapshot;
  // Maps each number to its full id for kill_process. An empty value marks a number that several
  // ids share.
  std::map<std::int64_t, std::optional<std::string>> seen;
  for (const json::Value& row : reply->rows) {
    const std::optional<std::string> id = text_at(row, 0);
    if (!id) continue;
    const std::optional<std::int64_t> pid = transaction_number(*id);
    if (!pid) continue;
    std::optional<std::string> query = text_at(row, 6);
    // An empty query counts as none, so the transaction is not shown as active even if its status
    // is Running.
    if (query && query->empty()) query.reset();
    if (query && query->starts_with(kOwnQuery)) continue;
    // A number two databases share cannot name one transaction.
    const auto [at, added] = seen.emplace(*pid, *id);
    // emplace leaves an existing entry alone. With neo4j-transaction-3 and movies-transaction-3
    // the second row clears the id, and a third row with that number cannot set it again.
    if (!added && at->second != *id) at->second.reset();

    ProcessInfo process;
    process.pid = *pid;
    process.user = text_at(row, 1);
    process.database = text_at(row, 2);
    process.client = text_at(row, 3);
    process.state = text_at(row, 4);
    const std::optional<std::string> elapsed = text_at(row, 5);
    if (elapsed) process.duration_ms = duration_millis(*elapsed);
    std::vector<std::string> wait;
    if (const std::optional<std::string> waited = text_at(row, 7)) {
      // A wait of zero, or one that cannot be read as a duration, adds no text.
      if (const std::optional<std::int64_t> ms = duration_millis(*waited); ms && *ms > 0) {
        wait.push_back(fmt::format("waiting {} ms", *ms));
      }
    }
    if (const std::optional<std::string> locks = text_at(row, 8); locks && *locks != "0") {
      wait.push_back(fmt::format("{} locks", *locks));
    }
    // The waiting part is added before the locks, as in "waiting 1500 ms · 3 locks". The blocked
    // count below relies on that order because it tests how the text starts; "3 locks" alone is
    // not blocked.
    if (!wait.empty()) process.wait = fmt::format("{}", fmt::join(wait, " · "));
    process.active = process.state == "Running" && query.has_value();
    process.query = truncate_display_text(std::move(query));
    snapshot.processes.push_back(std::move(process));
  }
  {
    // The finished map replaces the old one in a single step, so kill_process never sees a
    // half-filled one. If the query fails, the earlier return leaves the previous map in place.
    std::lock_guard lock(monitored_mutex_);
    monitored_transactions_ = std::move(seen);
  }
  std::int64_t active = 0;
  std::int64_t long_running = 0;
  std::int64_t blocked = 0;
  // Adds up booleans as 0 or 1. A long duration counts as long-running only while the transaction
  // is active.
  for (const ProcessInfo& p : snapshot.processes) {
    active += p.active;
    long_running += p.active && is_long_running(p.duration_ms, long_running_secs);
    blocked += p.wait && p.wait->starts_with("waiting");
  }
  snapshot.version = server_.version;
  snapshot.active_queries = active;
  snapshot.long_running = long_running;
  snapshot.blocked = blocked;
  snapshot.unavailable.push_back("Connection counts are not available through the Query API.");
  return snapshot;
}

Result<std::vector<ServerSetting>> Neo4jSession::server_settings(const std::optional<std::string>& search) {
  // The query lowers only the setting's name, so the search text has to be lowered here. An absent
  // search becomes an empty string, which every name contains, so all settings are listed.
  std::string needle = lower_text(search.value_or(""));
  std::erase(needle, '"');
  Result<QueryApiReply> reply =
      client_->run_statement(browsing_database(), kSettings, one_text_parameter("s", std::move(needle)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<ServerSetting> settings;
  for (const json::Value& row : reply->rows) {
    ServerSetting setting;
    setting.name = text_at(row, 0).value_or("");
    setting.value = text_at(row, 1).value_or("");
    setting.description = text_at(row, 2);
    // The part before the first dot: "server.memory.heap" gives "server". A name without a dot is
    // its own category.
    setting.category = setting.name.substr(0, setting.name.find('.'));
    settings.push_back(std::move(setting));
  }
  return settings;
}

Result<std::vector<TableSizeEntry>> Neo4jSession::largest_tables(std::string_view database, std::uint32_t limit) {
  const std::string target = database.empty() ? browsing_database() : std::string(database);
  Result<std::vector<std::string>> labels = list_labels(*client_, target);
  if (!labels) return std::unexpected(std::move(labels.error()));
  std::vector<TableSizeEntry> entries;
  // Every label is counted before the limit applies, because the largest are not known until then.
  // The work grows with the number of labels, not with the limit.
  for (const std::string& label : *labels) {
    TableSizeEntry entry;
    entry.object.kind = ObjectKind::table;
    entry.object.database = target;
    entry.object.name = label;
    // A failed or absent count leaves rows unset and keeps the label, so one bad count does not
    // lose the whole list.
    if (Result<std::optional<std::uint64_t>> count = count_label_or_type(*client_, entry.object); count && *count) {
      entry.rows = static_cast<std::int64_t>(**count);
    }
    entries.push_back(std::move(entry));
  }
  // Labels without a count sort as 0. The stable sort keeps labels with equal counts in the order
  // list_labels gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const TableSizeEntry& a, const TableSizeEntry& b) {
    return a.rows.value_or(0) > b.rows.value_or(0);
  });
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

Result<bool> Neo4jSession::kill_process(std::int64_t pid, bool) {
  const std::string database = browsing_database();
  // Used when the last snapshot does not hold the number: 12 with the database neo4j becomes
  // neo4j-transaction-12. An id from the snapshot replaces it below, since that transaction may
  // belong to another database.
  std::string id = fmt::format("{}-transaction-{}", database, pid);
  {
    // The lock covers only the lookup and is released before the request goes out, so a slow
    // server does not hold up a snapshot.
    std::lock_guard lock(monitored_mutex_);
    if (const auto it = monitored_transactions_.find(pid); it != monitored_transactions_.end()) {
      // An empty id means the number is ambiguous. Refusing is the only choice that cannot end the
      // wrong transaction.
      if (!it->second) {
        return std::unexpected(AppError::invalid_input(fmt::format(
            "Transactions of several databases have the number {}; end the one you mean from the editor with "
            "TERMINATE TRANSACTION '<database>-transaction-{}'.",
            pid, pid)));
      }
      id = *it->second;
    }
  }
  QueryRequest terminate;
  terminate.database = database;
  terminate.statement = std::string(kTerminate);
  terminate.parameters = one_text_parameter("id", std::move(id));
  terminate.write = true;
  Result<QueryApiReply> reply = client_->send_query(terminate, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->rows.empty()) return false;
  const std::optional<std::string> message = text_at(reply->rows.front(), 0);
  // A reply is not yet success: the server reports the outcome in the message, so the result is
  // true only if "terminated" occurs in it, in upper or lower case.
  return message && lower_text(*message).find("terminated") != std::string::npos;
}

}  // namespace cv::neo4j
