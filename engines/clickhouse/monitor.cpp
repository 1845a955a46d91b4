// The activity monitor and the catalog operations of a ClickHouse session.
#include <fmt/format.h>

#include "core/sql/grid_filter.hpp"
#include "engines/clickhouse/catalog.hpp"
#include "engines/clickhouse/session.hpp"

namespace cv::clickhouse {

namespace {

// A running query's number for the interface, computed on the server from
// its query id so that kill_process finds it again (2^53 - 1 keeps it exact
// in JSON).
constexpr std::string_view kPidExpression = "cityHash64(query_id) % 9007199254740991";
// Counted in bytes, not characters; the text cut_query returns can end a few bytes lower, and its
// ellipsis adds three bytes on top.
constexpr std::size_t kQueryTextBytes = 4000;

// Shared by the reads of this file that build their own SQL. No session id is set, so they do not
// wait for the server session that a streaming result keeps locked.
RequestOptions monitor_options(std::vector<ParamBinding> params = {}) {
  RequestOptions options;
  options.params = std::move(params);
  options.max_execution_time = 30;
  options.readonly = true;
  return options;
}

// Folds three cases into none: a row too short for the column, a NULL and an empty string. The
// interface then shows no value instead of a blank one.
std::optional<std::string> present(const TextRow& row, std::size_t i) {
  if (i >= row.size() || !row[i] || row[i]->empty()) return std::nullopt;
  return row[i];
}

// Cuts on a UTF-8 character boundary. Bytes of the form 10xxxxxx continue a character, so the cut
// steps back to the byte that starts one: with a three-byte character at bytes 3999 to 4001,
// text[4000] is a continuation, the cut moves to 3999 and the whole character goes.
std::string cut_query(std::string text) {
  if (text.size() <= kQueryTextBytes) return text;
  std::size_t at = kQueryTextBytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  text += "…";
  return text;
}

}  // namespace

Result<std::vector<ObjectNode>> ClickHouseSession::list_children(const std::optional<ObjectRef>& parent) {
  return catalog_children(client_, server_.database, parent);
}

Result<std::vector<ObjectNode>> ClickHouseSession::search_objects(std::string_view text,
                                                                  std::uint32_t limit) {
  return catalog_search(client_, text, limit);
}

// The second argument, a schema, is ignored. A missing or empty database means the one the server
// reported at connect.
Result<SchemaModel> ClickHouseSession::schema_model(const std::optional<std::string>& database,
                                                    const std::optional<std::string>&) {
  return catalog_schema_model(client_, database && !database->empty() ? *database : server_.database);
}

Result<ObjectSummary> ClickHouseSession::object_summary(const ObjectRef& object) {
  Result<TextRow> row = table_row(client_, object);
  if (!row) return std::unexpected(std::move(row.error()));
  ObjectSummary summary;
  // Column 3 of the catalog row holds the row count. An absent, unreadable or negative number
  // leaves the estimate unset; a negative one would turn into a huge count in the unsigned cast.
  if (const std::optional<std::int64_t> rows = catalog_row_int(*row, 3); rows && *rows >= 0) {
    summary.row_estimate = static_cast<std::uint64_t>(*rows);
  }
  return summary;
}

Result<ObjectDependencies> ClickHouseSession::object_dependencies(const ObjectRef& object) {
  return catalog_dependencies(client_, object);
}

Result<TableStructure> ClickHouseSession::describe_object(const ObjectRef& object) {
  return catalog_structure(client_, object);
}

Result<std::string> ClickHouseSession::object_definition(const ObjectRef& object) {
  return catalog_definition(client_, object);
}

// Built from two reads. The process list is required and its failure fails the snapshot; the
// connection count is optional. The query reading system.processes leaves itself out through
// queryID(), so an idle server gives an empty list.
Result<MonitorSnapshot> ClickHouseSession::snapshot(std::uint32_t long_running_secs) {
  Result<std::vector<TextRow>> rows = client_.query_text_rows(
      fmt::format("SELECT toString({}), user, current_database, toString(address), "
                  "toString(round(elapsed * 1000)), query, toString(is_cancelled) FROM "
                  "system.processes WHERE query_id <> queryID() ORDER BY elapsed DESC LIMIT 500",
                  kPidExpression),
      monitor_options());
  if (!rows) return std::unexpected(std::move(rows.error()));
  MonitorSnapshot snapshot;
  snapshot.version = server_.version;
  std::int64_t long_running = 0;
  for (const TextRow& row : *rows) {
    ProcessInfo process;
    // The cells are read by position, so this loop and the SELECT list above must change together.
    // The number in column 0 is what kill_process takes back.
    process.pid = catalog_row_int(row, 0).value_or(0);
    process.user = present(row, 1);
    process.database = present(row, 2);
    process.client = present(row, 3);
    process.duration_ms = catalog_row_int(row, 4);
    if (std::optional<std::string> query = present(row, 5)) process.query = cut_query(std::move(*query));
    // The flag arrives as text because the SELECT wraps it in toString; "1" marks a query that was
    // told to stop but is still listed.
    process.state = row.size() > 6 && row[6] == "1" ? "cancelling" : "running";
    process.active = true;
    if (is_long_running(process.duration_ms, long_running_secs)) ++long_running;
    snapshot.processes.push_back(std::move(process));
  }
  Result<std::vector<TextRow>> connections = client_.query_text_rows(
      "SELECT toString((SELECT sum(value) FROM system.metrics WHERE metric IN ('TCPConnection', "
      "'HTTPConnection', 'MySQLConnection', 'PostgreSQLConnection'))), toString((SELECT value "
      "FROM system.server_settings WHERE name = 'max_connections'))",
      monitor_options());
  // A failure here is dropped on purpose of the result: the snapshot goes out without connection
  // figures. Both numbers must parse, since a use without its maximum, or the reverse, is not
  // shown.
  if (connections && !connections->empty()) {
    const std::optional<std::int64_t> used = catalog_row_int(connections->front(), 0);
    const std::optional<std::int64_t> max = catalog_row_int(connections->front(), 1);
    if (used && max) snapshot.connections = ConnectionUsage{*used, *max};
  }
  // Counts the rows received, so it stops at the 500 of the query's LIMIT.
  snapshot.active_queries = static_cast<std::int64_t>(snapshot.processes.size());
  snapshot.long_running = long_running;
  snapshot.unavailable.push_back("ClickHouse takes no row locks; there is no lock view.");
  return snapshot;
}

Result<std::vector<ServerSetting>> ClickHouseSession::server_settings(
    const std::optional<std::string>& search) {
  // The search text is escaped so that its own % and _ match literally. No search gives "%%",
  // which matches every name.
  const std::string pattern = fmt::format("%{}%", escape_like_pattern(search.value_or("")));
  Result<std::vector<TextRow>> rows = client_.query_text_rows(
      "SELECT name, value, description, 'Server' FROM system.server_settings WHERE name ILIKE "
      "{p:String} UNION ALL SELECT name, value, description, 'Session' FROM system.settings WHERE "
      "name ILIKE {p:String} ORDER BY 1 LIMIT 1000",
      monitor_options({{"p", pattern}}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ServerSetting> settings;
  settings.reserve(rows->size());
  for (const TextRow& row : *rows) {
    ServerSetting setting;
    // Name and value fall back to an empty string, while an empty description becomes none. Column
    // 3 is the literal 'Server' or 'Session' from the SELECT, kept as the category.
    setting.name = row.size() > 0 && row[0] ? *row[0] : "";
    setting.value = row.size() > 1 && row[1] ? *row[1] : "";
    if (row.size() > 3 && row[3]) setting.category = *row[3];
    setting.description = present(row, 2);
    settings.push_back(std::move(setting));
  }
  return settings;
}

Result<std::vector<TableSizeEntry>> ClickHouseSession::largest_tables(std::string_view database,
                                                                      std::uint32_t limit) {
  const std::string target = database.empty() ? server_.database : std::string(database);
  // A limit of 0 becomes 1 and 5000 becomes 1000. The number goes into the SQL text itself,
  // whereas the database name travels as a bound parameter; the doubled braces leave {db:String}
  // for the server after fmt has run.
  limit = std::clamp<std::uint32_t>(limit, 1, 1000);
  Result<std::vector<TextRow>> rows = client_.query_text_rows(
      fmt::format("SELECT table, toString(sum(bytes_on_disk)), toString(sum(data_compressed_bytes)), "
                  "toString(sum(primary_key_bytes_in_memory)), toString(sum(rows)) FROM system.parts "
                  "WHERE active AND database = {{db:String}} GROUP BY table ORDER BY "
                  "sum(bytes_on_disk) DESC LIMIT {}",
                  limit),
      monitor_options({{"db", target}}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<TableSizeEntry> tables;
  for (const TextRow& row : *rows) {
    TableSizeEntry entry;
    // A table has one row for each part in system.parts, so the figures are sums over its active
    // parts. The index size is the primary key's size in memory, not on disk, and so need not fit
    // into the total.
    entry.object.kind = ObjectKind::table;
    entry.object.database = target;
    entry.object.name = row.size() > 0 && row[0] ? *row[0] : "";
    entry.total_bytes = catalog_row_int(row, 1).value_or(0);
    entry.table_bytes = catalog_row_int(row, 2).value_or(0);
    entry.index_bytes = catalog_row_int(row, 3).value_or(0);
    entry.rows = catalog_row_int(row, 4);
    tables.push_back(std::move(entry));
  }
  return tables;
}

// Works in two steps: the number is matched against the same expression that snapshot() selected,
// which gives the query id, and that id is then killed. The second argument is not used.
Result<bool> ClickHouseSession::kill_process(std::int64_t pid, bool) {
  Result<std::vector<TextRow>> rows = client_.query_text_rows(
      fmt::format("SELECT query_id FROM system.processes WHERE {} = {{pid:UInt64}}", kPidExpression),
      monitor_options({{"pid", fmt::format("{}", pid)}}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A query can end between the snapshot and this call, so finding no row is reported as an
  // ordinary not-found error.
  if (rows->empty() || rows->front().empty() || !rows->front()[0]) {
    return std::unexpected(AppError::not_found("The query has already finished."));
  }
  // Killed with ASYNC, so true means that the server took the request, not that the query has
  // already stopped.
  Result<std::vector<TextRow>> killed = kill_query(*rows->front()[0], false);
  if (!killed) return std::unexpected(std::move(killed.error()));
  return true;
}

}  // namespace cv::clickhouse
