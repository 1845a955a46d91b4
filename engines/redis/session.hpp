// A live session on a Redis-family server: an editor connection that runs one
// command line at a time (cancel and time-out end it with CLIENT KILL and a
// fresh connection), one shared browsing connection per database, page
// connections (a grid read or save, a key browser's read, an export each on
// one of its own, so that its cancel stops it alone), and a spare connection
// for the key editor's watched transactions. The object tree is the list of
// numbered databases; the session is also its own activity monitor.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/key_browser.hpp"
#include "core/engine/running_work.hpp"
#include "core/net/connect_cancel.hpp"
#include "engines/redis/client.hpp"
#include "engines/redis/reply.hpp"

namespace cv::redis {

inline constexpr std::string_view kEditorClientName = "Corvalith-editor";
inline constexpr std::string_view kBrowsingClientName = "Corvalith";
// execute keeps at most this many rows beyond its first page.
inline constexpr std::uint32_t kMaxPendingRows = 100000;

// The client settings of a connection: address (the tunnel's end when there
// is one), TLS by ssl_mode, trimmed username, password, connect time-out.
Result<ClientSettings> build_redis_client(const ConnectRequest& request);

// Browsing commands have no time-out of their own; this keeps a server that
// stops answering from holding a caller for ever.
Deadline browse_deadline();
// Whole milliseconds since `start`.
std::uint64_t elapsed_ms(Clock::time_point start);
// permission "This connection is read-only." with the action to turn it off.
AppError read_only_error();
// Whether a command line may change data, as the write guard judges it.
bool command_writes(std::string_view line);

// The configured database text read as a number; none when it does not read.
std::optional<std::uint32_t> redis_database_number(std::string_view text);
// The next cursor and the keys of a SCAN reply.
Result<std::pair<std::string, std::vector<std::string>>> scan_page_of(const Reply& reply);

class RedisSession final : public EngineSession, public ActivityMonitor, public KeyBrowser {
 public:
  static Result<std::shared_ptr<RedisSession>> open(const ConnectRequest& request);

  const ServerInfo& server_info() const override { return info_; }
  const SqlDialect& dialect() const override;
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override;
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  // Stops the editor's command and every page.
  Result<void> cancel() override;
  // kNoJob: the editor's command and the grid's pages; another job: that
  // job's pages only.
  Result<void> cancel_for(JobId job) override;
  Result<TableStructure> describe_object(const ObjectRef& object) override;
  Result<std::string> object_definition(const ObjectRef& object) override;
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override;
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override;
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override;
  // The page's wait for the server ends at the statement time-out (0: the
  // browsing bound) with "The statement ran longer than {} s and was
  // stopped."; opening its connection keeps the connect time-out.
  Result<ResultPage> query_page_within(std::string_view database, std::string_view sql, Params params,
                                       const CellLimits& limits, std::uint32_t timeout_secs) override;
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  ActivityMonitor* monitor() override { return this; }
  KeyBrowser* key_browser() override { return this; }
  Result<void> close() override;

  // ActivityMonitor
  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database, std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

  // KeyBrowser
  std::pair<std::uint32_t, bool> keyspace() const override;
  Result<ScanPage> scan(const ScanRequest& request, std::uint32_t timeout_secs) override {
    return scan_within(request, timeout_secs);
  }
  Result<std::uint64_t> count_keys(std::uint32_t database, std::uint32_t timeout_secs) override {
    return count_keys_within(database, timeout_secs);
  }
  Result<ValuePage> read_value(const ValueRequest& request, std::uint32_t timeout_secs) override {
    return read_value_within(request, timeout_secs);
  }
  // The same within the browsing bound alone.
  Result<ScanPage> scan(const ScanRequest& request);
  Result<std::uint64_t> count_keys(std::uint32_t database);
  Result<ValuePage> read_value(const ValueRequest& request);
  Result<void> write_key(const KeyWrite& write) override;
  Result<ConsoleOutput> run_console(std::string_view line, std::uint32_t timeout_secs) override;
  std::optional<std::uint32_t> console_database() const override {
    std::lock_guard lock(editor_mutex_);
    return editor_database_;
  }
  Result<std::uint64_t> export_keys(const ScanRequest& request, const RowSink& sink) override;
  // The key browser's reads with a statement time-out (0: the browsing
  // bound): no wait for the server lasts past it, and one that would fails
  // with "The statement ran longer than {} s and was stopped.". Each runs on
  // a page connection of its own, so that a cancel ends it at once.
  Result<ScanPage> scan_within(const ScanRequest& request, std::uint32_t timeout_secs);
  Result<std::uint64_t> count_keys_within(std::uint32_t database, std::uint32_t timeout_secs);
  Result<ValuePage> read_value_within(const ValueRequest& request, std::uint32_t timeout_secs);

  // One command line on the editor connection: its reply (error replies
  // included) and the editor's database afterwards. Cancel and time-out end
  // the command on the server and reopen the editor connection. `writes`:
  // the command may change data, so a sent one the server never answered is
  // told as possibly run.
  Result<std::pair<Reply, std::uint32_t>> run_editor_command(
      const Words& words, std::uint32_t timeout_secs, Connection::Keep keep = {}, bool writes = false);

  // The typed readers, on the browsing connection of `database`; a failed
  // connection is forgotten so the next command opens a new one.
  Result<Reply> query_value(std::uint32_t database, const Words& command);
  Result<std::string> query_text(std::uint32_t database, const Words& command);
  Result<std::vector<std::string>> query_texts(std::uint32_t database, const Words& command);
  Result<std::int64_t> query_int(std::uint32_t database, const Words& command);
  Result<std::pair<std::string, std::vector<std::string>>> query_scan_page(std::uint32_t database,
                                                                           const Words& command);
  Result<std::vector<Reply>> query_pipeline(std::uint32_t database, const std::vector<Words>& commands,
                                            bool atomic);

  // The browsing connection of a database, opened on first use.
  Result<std::shared_ptr<Connection>> database_connection(std::uint32_t database);
  std::uint32_t database_index_of(std::string_view text) const;
  std::uint32_t database_number() const { return database_number_; }
  std::uint32_t database_count() const { return database_count_; }
  bool memory_usage_supported() const { return memory_usage_supported_; }
  bool read_only() const { return read_only_; }
  // Refuses a writing command on a read-only connection.
  Result<void> read_only_guard(std::string_view text) const;

  RedisSession(ClientSettings settings, ServerInfo info, std::uint32_t database);

 private:
  // A connection of a page's own (a grid read or save, a key browser's
  // read, an export), listed under the calling thread's job while the page
  // runs so that its cancel interrupts it and nothing else; given back for
  // the next page when the page leaves it sound. With a statement time-out
  // (0: none) no wait of the page lasts past it, and one that would fails
  // as the statement's time-out.
  class PageLease {
   public:
    PageLease(RedisSession& session, std::uint32_t database, std::uint32_t timeout_secs = 0);
    ~PageLease();
    PageLease(const PageLease&) = delete;
    PageLease& operator=(const PageLease&) = delete;
    [[nodiscard]] Result<void> open();
    Result<Reply> send(const Words& words, Deadline deadline, Connection::Keep keep = {});
    // An error reply is the command's failure.
    Result<Reply> command(const Words& words, Deadline deadline);
    Result<std::vector<Reply>> pipeline(const std::vector<Words>& commands, Deadline deadline,
                                        bool atomic = false);

   private:
    template <class T>
    Result<T> answer(Outcome<T> outcome, bool bounded);
    // The earlier of `deadline` and the statement time-out's, and whether
    // the time-out's it is.
    std::pair<Deadline, bool> bound(Deadline deadline) const;

    // What a cancel interrupts: the connection being opened (from its TCP
    // connect on), then the page's; one that comes first stops the
    // connection when it appears.
    struct Target {
      std::mutex mutex;
      std::shared_ptr<Connection> connection;  // guarded by mutex
      bool stopped = false;                    // guarded by mutex
      net::ConnectCancel opening;
    };
    void aim(const std::shared_ptr<Connection>& connection);

    RedisSession& session_;
    const std::uint32_t database_;
    const std::uint32_t timeout_secs_;
    const std::optional<Deadline> timeout_at_;
    std::shared_ptr<Connection> connection_;
    const std::shared_ptr<Target> target_ = std::make_shared<Target>();
    std::optional<RunningWork::Entry> listed_;
  };

  Result<void> check_database(std::uint32_t database) const;
  void cancel_editor();
  Result<Reply> browse(std::uint32_t database, const Words& command);
  Result<std::pair<std::string, std::vector<std::string>>> scan_round(PageLease& page,
                                                                      const ScanRequest& request,
                                                                      std::string_view cursor);
  Result<std::vector<KeyInfo>> describe_keys(PageLease& page, const std::vector<std::string>& keys);
  // WATCH, a check that the element at `index` is still `expected`, then
  // `commands` in MULTI/EXEC on a connection of its own.
  Result<void> watched_list_edit(std::uint32_t database, const std::string& key, std::int64_t index,
                                 const std::string& expected, const std::vector<Words>& commands);
  void forget_database_connection(std::uint32_t database, const Failure& failure);
  // CLIENT KILL of the editor's client within `limit`, on the browsing
  // connection of the session's database when there is one; false when the
  // server did not answer.
  bool kill_editor_client(std::int64_t id, std::chrono::milliseconds limit);
  // How long a new connection of the session waits for the server's
  // answer, a server busy with a script answering only at its busy time.
  std::chrono::milliseconds busy_answer_bound() const;
  // A browsing connection is given its client name in the same write as its
  // SELECT; an empty name leaves it unnamed. Its answers are waited for
  // up to `answer_timeout` when that is longer than the connect time-out.
  Outcome<std::shared_ptr<Connection>> open_connection(std::uint32_t database,
                                                       const Connection::Created& created = {},
                                                       std::string_view name = {},
                                                       std::chrono::milliseconds answer_timeout = {},
                                                       net::ConnectCancel* cancel = nullptr) const;
  Result<void> open_editor_connection();
  Result<std::shared_ptr<Connection>> take_transaction_connection(std::uint32_t database);
  void return_transaction_connection(std::uint32_t database, std::shared_ptr<Connection> connection);
  Result<std::uint64_t> run_command_rows(std::string_view database, std::string_view sql,
                                         const RowSink& sink, std::optional<CellLimits> limits,
                                         std::uint32_t timeout_secs);
  std::shared_ptr<Connection> editor() const;

  ClientSettings settings_;
  ServerInfo info_;
  // One round trip to the server, measured at connect: a cancel's bound
  // follows it (see cancel_hear_bound).
  std::chrono::milliseconds round_trip_{0};
  // How long a script runs before the server answers others with BUSY, as
  // it said at connect; where it does not say, its own default.
  std::chrono::milliseconds busy_threshold_{5000};
  std::uint32_t database_number_ = 0;
  std::uint32_t database_count_ = 16;
  bool memory_usage_supported_ = false;
  bool read_only_ = false;

  // Held for a whole editor command, its CLIENT KILL and reopening.
  std::mutex editor_command_mutex_;
  mutable std::mutex editor_mutex_;
  std::shared_ptr<Connection> editor_;
  // The opening of the editor's successor while it opens for a command,
  // for the cancel to reach.
  net::ConnectCancel* editor_opening_ = nullptr;
  std::uint32_t editor_database_ = 0;
  // The editor connection's client name, the user's own once they set one:
  // a connection opened in its place (after a cancel) keeps it.
  std::string editor_name_ = std::string(kEditorClientName);
  std::atomic<std::int64_t> editor_client_id_{-1};
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_requested_{false};

  std::mutex connections_mutex_;
  std::map<std::uint32_t, std::shared_ptr<Connection>> connections_;

  struct Spare {
    std::shared_ptr<Connection> connection;
    std::uint32_t database = 0;
    Clock::time_point returned;
  };
  std::mutex spare_mutex_;
  std::optional<Spare> spare_;

  std::mutex pending_mutex_;
  std::deque<CellRow> pending_;

  // Page connections waiting for the next page, by database.
  std::mutex idle_pages_mutex_;
  std::map<std::uint32_t, std::vector<std::shared_ptr<Connection>>> idle_pages_;
  RunningWork running_pages_;

};

}  // namespace cv::redis
