// An Elasticsearch or OpenSearch connection: one HTTP client, the probe's
// server info, the rows of the last editor result not yet handed out, and
// the tag of the editor request running now. Editor requests carry the
// X-Opaque-Id "corvalith-{uuid}"; cancel asks the task list for that tag,
// cancels the matching tasks and abandons the local wait. No lock is held
// across a request, so catalog reads, pages and cancel never wait for the
// editor.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/sql/rest_request.hpp"
#include "engines/elasticsearch/catalog.hpp"
#include "engines/elasticsearch/client.hpp"
#include "engines/elasticsearch/documents.hpp"
#include "engines/elasticsearch/replies.hpp"

namespace cv::elasticsearch {

inline constexpr std::uint64_t kEditorTextLimit = 262144;
inline constexpr std::uint32_t kScrollPageSize = 1000;
// Points in time of unfinished pages that close() ends.
inline constexpr std::size_t kTrackedPits = 32;

// The first path segment when it names an index (does not begin with "_").
std::optional<std::string> request_index_name(const RestRequest& request);
// The last segment is "_search" and the method GET or POST.
bool is_search_request(const RestRequest& request);
// "{method} {first _segment}", or the method and the whole path.
std::string request_command(const RestRequest& request);
// The body as a JSON object; empty gives {}.
Result<json::Value> read_search_body(const RestRequest& request);
// The path of the first request of a scroll export: the index prefix, the
// typed query string without scroll, size and from, then scroll=1m.
std::string scroll_start_path(const RestRequest& request);
// Sets `key` of an object, in its place when present, else last.
void set_member(json::Value& object, std::string_view key, json::Value value);
// Takes `key` out of an object; none when absent.
std::optional<json::Value> take_member(json::Value& object, std::string_view key);

class EsSession final : public EngineSession, public ActivityMonitor, public DocumentStore {
 public:
  // `stall_limit`: how long a request other than the editor's may wait for
  // a byte.
  static Result<std::shared_ptr<EsSession>> open(const ConnectRequest& request,
                                                 std::chrono::seconds stall_limit = kStallLimit);

  const ServerInfo& server_info() const override { return server_; }
  const SqlDialect& dialect() const override;
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override;
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  Result<void> cancel() override;
  Result<TableStructure> describe_object(const ObjectRef& object) override;
  Result<TableStructure> describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) override;
  Result<std::string> object_definition(const ObjectRef& object) override;
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override;
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override;
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override;
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;
  ActivityMonitor* monitor() override { return this; }
  DocumentStore* documents() override { return this; }
  // Closes the points in time whose pages were left unfinished.
  Result<void> close() override;

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database, std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;
  std::optional<std::string> process_label(std::int64_t pid) override;

  DocumentProfile profile() const override;
  Result<DocumentPage> find(const FindRequest& request) override;
  Result<RowCount> count(const ObjectRef& object, std::string_view filter) override;
  Result<DocumentPage> find_within(const FindRequest& request, std::uint32_t timeout_secs) override;
  Result<RowCount> count_within(const ObjectRef& object, std::string_view filter,
                                std::uint32_t timeout_secs) override;
  Result<std::vector<DocumentIndex>> indexes(const ObjectRef& object) override;
  Result<std::string> insert(const ObjectRef& object, std::string_view text) override;
  [[nodiscard]] Result<void> replace(const ObjectRef& object, std::string_view key, std::string_view text) override;
  [[nodiscard]] Result<void> remove(const ObjectRef& object, std::string_view key) override;
  Result<std::string> find_statement(const FindRequest& request) override;
  Result<std::uint64_t> import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                    std::span<const ImportRow> rows) override;

  const EsClient& client() const { return client_; }
  // Whether an editor request is running now.
  bool request_running() const;
  // Cancels the running editor request; true when one was running.
  bool cancel_request();

 private:
  // One tagged editor request while it runs.
  struct Running {
    std::string tag;
    http::Cancel cancel;
    std::atomic<bool> cancel_asked{false};
    std::atomic<bool> stopped_on_cluster{false};
    // The task list or the task's cancel got no answer from the cluster.
    std::atomic<bool> unreached{false};
    // What the cluster said kept it from stopping the task; written before
    // `settled` is, read once it is.
    std::optional<std::string> refusal;
    // Set once cancel has done what it could on the cluster.
    std::promise<void> settled;
    std::shared_future<void> settled_future = settled.get_future().share();
  };
  // Cancels the request's task on the cluster, within a short bound.
  void stop_on_cluster(Running& running) const;

  EsSession(EsClient client, ServerInfo server, PitDialect pit_dialect)
      : client_(std::move(client)), server_(std::move(server)), pit_dialect_(pit_dialect) {}

  Result<RestRequest> read_editor_request(std::string_view text) const;
  // stream_rows's reads, each ended at once by `cancel`.
  Result<void> stream_request(std::string_view sql, Params params, const RowSink& sink, http::Cancel& cancel);
  // The body of the reply, unread.
  Result<std::string> run_tagged(const RestRequest& request, std::uint32_t timeout_secs);
  Result<void> refuse_on_read_only() const;
  // A document write that waits until searches see it; `conditions` are
  // query parameters ("a=1&") put before the refresh.
  Result<json::Value> send_document_write(std::string method, std::string path, std::string body,
                                          std::string_view conditions = {});
  // The field types of an index, read once per session (empty when unreadable).
  // `cancel` (may be null) ends the mapping's read; what it did not read is
  // not kept.
  FieldTypes field_types(const std::string& index, http::Cancel* cancel = nullptr,
                         std::optional<std::uint32_t> timeout_secs = std::nullopt);
  // find's work once its signal is among those cancel raises; `timeout_secs`
  // as browse_request's.
  Result<DocumentPage> find_page(const FindRequest& request, http::Cancel& cancel,
                                 std::optional<std::uint32_t> timeout_secs);
  Result<RowCount> count_of(const ObjectRef& object, std::string_view filter,
                            std::optional<std::uint32_t> timeout_secs);
  Result<TableStructure> describe(const ObjectRef& object, std::optional<std::uint32_t> timeout_secs);
  // Runs `work` with a signal that the session's cancel raises, as it does an
  // export's: a read of the document browser that cancel ends at once.
  template <class T, class F>
  Result<T> cancellable(F&& work);
  // A point in time on the index; none when the cluster has none or refuses it.
  std::optional<std::string> open_pit(const std::string& index, std::optional<std::uint32_t> timeout_secs);
  // Closes it (a failure leaves it to expire) and forgets it.
  void close_pit(const std::string& id);
  // The search in a point in time that answered with `answered` goes on in it.
  void renew_pit(const std::string& sent, const std::string& answered);

  // Constant after open.
  EsClient client_;
  ServerInfo server_;
  PitDialect pit_dialect_ = PitDialect::none;

  // Guarded by pits_mutex_, never held across a request: the points in time
  // of pages not yet read to their end. They expire on their own a minute
  // after their last page; close() ends those still open.
  std::mutex pits_mutex_;
  std::set<std::string> open_pits_;

  // Guarded by pending_mutex_, held only to take or replace rows.
  std::mutex pending_mutex_;
  std::deque<CellRow> pending_rows_;

  // The statement time-out the last editor request ran with (0: none, or
  // none ran yet): an export's requests may go that long without a byte, as
  // a statement's wait on another engine would, else the client's limit.
  std::atomic<std::uint32_t> statement_timeout_secs_{0};

  // Guarded by tag_mutex_, held only to copy or replace the pointer.
  mutable std::mutex tag_mutex_;
  std::shared_ptr<Running> running_;
  // The signals of the exports and document finds reading now; cancel
  // raises them all.
  std::vector<std::shared_ptr<http::Cancel>> streams_;

  // Guarded by tasks_mutex_: the full task id of each pid the monitor
  // showed, none for a number several nodes showed at once.
  std::mutex tasks_mutex_;
  std::map<std::int64_t, std::string> monitor_tasks_;

  // Guarded by types_mutex_, never held across a request.
  std::mutex types_mutex_;
  std::map<std::string, FieldTypes, std::less<>> field_type_cache_;

  // The cancels going on on the cluster after their local wait ended, each
  // within its own short bound; last, so that they end before the client
  // they use goes. Guarded by stoppers_mutex_.
  struct Stopper {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex stoppers_mutex_;
  std::vector<Stopper> stoppers_;
};

}  // namespace cv::elasticsearch
