// The activity view of a BigQuery project: its running and pending jobs as
// processes, cancel as kill, and the largest tables from each dataset's
// storage metadata.
#include "engines/bigquery/monitor.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/utf8.hpp"
#include "engines/bigquery/catalog.hpp"
#include "engines/bigquery/session.hpp"

namespace cv::bigquery {
namespace {

constexpr std::string_view kServerless =
    "BigQuery is serverless: there are no connections, locks or replicas to show.";
constexpr std::string_view kOwnJobsOnly =
    "Only this account's jobs are shown: listing every user's jobs needs bigquery.jobs.listAll.";
// Counted in bytes, not characters, so cut_query has to look for a character boundary before
// cutting.
constexpr std::size_t kQueryTextLimit = 4000;
constexpr std::size_t kLargestTablesDatasets = 20;

// The REST API sends 64-bit integers as JSON strings, so a JSON number counts as absent here, just
// like a null pointer.
std::optional<std::int64_t> signed_text(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return signed_decimal(v->as_string());
}

// The ellipsis comes on top of the limit, so a cut text can take up to 4003 bytes. With 3999 ASCII
// bytes followed by a two-byte character, text[4000] is a continuation byte, so the end steps back
// to 3999 and the whole character is dropped.
std::string cut_query(const std::string& text) {
  if (text.size() <= kQueryTextLimit) return text;
  std::size_t end = kQueryTextLimit;
  // Back to the first byte of the character that crosses the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "\u2026";
}

// Gives nothing for a job without a readable reference or one already DONE. `ref` is written just
// before the successful return, so the caller can store the process and its reference as a pair.
std::optional<ProcessInfo> process_of(const json::Value& job, std::int64_t now_ms, JobRef& ref) {
  const json::Value* reference = job.find("jobReference");
  std::optional<JobRef> read = reference ? read_job_ref(*reference) : std::nullopt;
  if (!read) return std::nullopt;
  const json::Value* state = json_at(job, {"status", "state"});
  // A job that reports no state counts as running and stays in the list.
  const std::string text = state && state->is_string() ? state->as_string() : "RUNNING";
  if (text == "DONE") return std::nullopt;
  ProcessInfo p;
  p.pid = job_pid(read->job_id);
  if (const json::Value* user = job.find("user_email"); user && user->is_string()) p.user = user->as_string();
  p.database = read->project_id;
  p.client = read->job_id;
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  p.state = lower;
  const json::Value* start = json_at(job, {"statistics", "startTime"});
  // A pending job has no start time yet, so its duration is the time since it was created.
  if (!start) start = json_at(job, {"statistics", "creationTime"});
  // The times come from the service and now_ms from the local clock, so a start that lies ahead of
  // it gives 0 instead of a negative duration. Without a readable time the duration stays unset.
  if (auto started = signed_text(start)) p.duration_ms = std::max<std::int64_t>(0, now_ms - *started);
  if (const json::Value* query = json_at(job, {"configuration", "query", "query"}); query && query->is_string()) {
    p.query = cut_query(query->as_string());
  }
  // Compares the service's own spelling, not the lowercased p.state. A pending job is listed but
  // not active.
  p.active = text == "RUNNING";
  ref = std::move(*read);
  return p;
}

}  // namespace

std::int64_t job_pid(std::string_view job_id) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : job_id) {
    // Without the cast, a byte above 0x7F could be sign-extended where char is signed and change
    // the upper bits of the hash. The multiplication below relies on unsigned wraparound modulo
    // 2^64.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  // 53 bits, so the interface's JavaScript numbers carry the id unchanged.
  return static_cast<std::int64_t>(hash >> 11);
}

// Processes and `shown` grow together, so the same index means the same job in both. An answer
// without a "jobs" array gives empty lists and zero counts.
MonitorSnapshot snapshot_from_jobs(const json::Value& answer, std::int64_t now_ms,
                                   std::uint32_t long_running_secs, std::vector<JobRef>& shown) {
  MonitorSnapshot out;
  // The caller's vector may hold references from an earlier listing, which would break the pairing
  // by index.
  shown.clear();
  if (const json::Value* jobs = answer.find("jobs"); jobs && jobs->is_array()) {
    for (const json::Value& job : jobs->as_array()) {
      JobRef ref;
      if (auto p = process_of(job, now_ms, ref)) {
        out.processes.push_back(std::move(*p));
        shown.push_back(std::move(ref));
      }
    }
  }
  std::int64_t active = 0;
  std::int64_t long_running = 0;
  for (const ProcessInfo& p : out.processes) {
    if (p.active) ++active;
    // Pending jobs count too: with a threshold of 60 seconds, a job that has waited 90 seconds is
    // long-running though not active.
    if (is_long_running(p.duration_ms, long_running_secs)) ++long_running;
  }
  out.active_queries = active;
  out.long_running = long_running;
  out.unavailable.emplace_back(kServerless);
  return out;
}

Result<MonitorSnapshot> BigQuerySession::snapshot(std::uint32_t long_running_secs) {
  ApiRequest list;
  const std::vector<std::string> segments{"jobs"};
  list.url = api_url(client_, client_.project, segments);
  // stateFilter is repeated because the service takes one value per occurrence. allUsers must stay
  // the last pair, since the retry below removes it with pop_back.
  list.query = {{"stateFilter", "running"}, {"stateFilter", "pending"}, {"projection", "full"},
                {"maxResults", "500"}, {"allUsers", "true"}};
  bool own_only = false;
  auto answer = send_authorized(client_, list);
  if (!answer) {
    own_only = true;
    list.query.pop_back();
    answer = send_authorized(client_, list);
  }
  const json::Value listed = answer ? std::move(*answer) : json::Value();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<JobRef> shown;
  MonitorSnapshot out = snapshot_from_jobs(listed, now_ms, long_running_secs, shown);
  out.version = info_.version;
  if (own_only) out.unavailable.emplace_back(kOwnJobsOnly);
  // Taken after the requests are done, so a kill_process call doesn't wait on the network for this
  // mutex.
  std::lock_guard lock(monitor_mutex_);
  // Replaces the whole list, so kill_process can find just the jobs of the latest snapshot.
  monitor_jobs_ = std::move(shown);
  return out;
}

Result<std::vector<ServerSetting>> BigQuerySession::server_settings(const std::optional<std::string>&) {
  return std::vector<ServerSetting>{};
}

// A pid is a hash and can't be turned back into a job id, so the ids of the last snapshot are
// hashed again and compared. A pid that isn't among them gives false without a request.
Result<bool> BigQuerySession::kill_process(std::int64_t pid, bool) {
  std::optional<JobRef> job;
  {
    std::lock_guard lock(monitor_mutex_);
    for (const JobRef& ref : monitor_jobs_) {
      if (job_pid(ref.job_id) == pid) {
        // Copied out, so that the cancel request runs without the lock and a new snapshot may
        // replace the list meanwhile.
        job = ref;
        break;
      }
    }
  }
  if (!job) return false;
  auto cancelled = cancel_job(client_, *job);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  return true;
}

Result<std::vector<TableSizeEntry>> BigQuerySession::largest_tables(std::string_view database,
                                                                    std::uint32_t limit) {
  const std::string project = database.empty() ? client_.project : std::string(database);
  auto datasets = list_datasets(client_, project);
  if (!datasets) return std::unexpected(std::move(datasets.error()));
  // The limit applies to each dataset's query, because one dataset alone may hold all of the
  // largest tables. A limit of 0 still queries one row, and the final resize then empties the
  // list.
  const std::uint32_t n = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 1000);
  const SqlDialect& d = bigquery_dialect();
  std::vector<TableSizeEntry> out;
  // One query runs per dataset, so this bounds the work in a project with many of them; datasets
  // after the first 20 are not looked at.
  for (std::size_t i = 0; i < datasets->size() && i < kLargestTablesDatasets; ++i) {
    const std::string& dataset = (*datasets)[i].ref.name;
    const std::string sql = fmt::format(
        "SELECT table_id, size_bytes, row_count FROM {}.{}.__TABLES__ ORDER BY size_bytes DESC LIMIT {}",
        d.quote_identifier(project), d.quote_identifier(dataset), n);
    auto rows = text_rows(sql);
    // A dataset that can't be read is left out and the others are still shown.
    if (!rows) continue;
    for (const auto& row : *rows) {
      TableSizeEntry entry;
      entry.object = ObjectRef{ObjectKind::table, project, dataset, row_text_or_empty(row, 0), std::nullopt};
      // An unreadable size counts as 0 and sorts last, while an unreadable row count stays unset.
      entry.total_bytes = row_int(row, 1).value_or(0);
      entry.table_bytes = entry.total_bytes;
      entry.rows = row_int(row, 2);
      out.push_back(std::move(entry));
    }
  }
  // Each query sorted its own dataset only, so the merged rows need a sort of their own. Three
  // datasets with a limit of 5 give up to 15 rows, cut to 5 below.
  std::ranges::stable_sort(out, std::greater<>{}, &TableSizeEntry::total_bytes);
  if (out.size() > std::min<std::size_t>(limit, 10000)) out.resize(std::min<std::size_t>(limit, 10000));
  return out;
}

}  // namespace cv::bigquery
