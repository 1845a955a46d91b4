// The interfaces every engine module answers: one EngineFactory per module,
// one EngineSession per live connection, and optional views of a session.
// The application reaches engines only through these and the registry.
//
// Operations block the calling thread until they finish; commands run them
// on their own worker, never on the window's thread. A factory holds no
// connection and may be used by any number of threads at once. A session is
// shared by every command running on it: operations may be called
// concurrently (cancel in particular arrives while another one runs), and
// each engine serialises what its connection cannot do in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"
#include "core/conn_config.hpp"
#include "core/engine/job_scope.hpp"
#include "core/engine/records.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/records/connection.hpp"

namespace cv {

class SqlDialect;
class ActivityMonitor;
class UserAdmin;
class DocumentStore;
class KeyBrowser;
class FileBackup;
class EngineSession;

class EngineFactory {
 public:
  virtual ~EngineFactory() = default;

  // The kind served; a family factory answers the kind it was registered for.
  virtual EngineKind kind() const = 0;
  // The fixed feature flags of the kind.
  virtual Capabilities capabilities() const;
  // Validates the settings, connects, probes the server and disconnects.
  virtual Result<ServerInfo> test_connection(const ConnectRequest& request) const = 0;
  // Validates the settings and opens a live session.
  virtual Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const = 0;
  // Whether the server the settings reach still answers, for a watch that
  // asks now and then: one connection, signed in and asked the least,
  // within the connect time-out. Default: test_connection.
  virtual Result<void> answers(const ConnectRequest& request) const;
  // Which table of the server's own catalogue another session holds so
  // that a new session cannot read it ("pg_catalog.pg_proc"), asked on a
  // connection of its own within the connect time-out; none when none is,
  // or where the engine cannot tell (the default).
  virtual Result<std::optional<std::string>> held_system_table(const ConnectRequest& request) const;
  // The databases the settings reach. Default: unsupported, "{} has no
  // database list to choose from." with the kind's display name.
  virtual Result<std::vector<std::string>> list_databases(const ConnectRequest& request) const;
};

class EngineSession {
 public:
  virtual ~EngineSession() = default;

  // What the server reported at connect; fixed for the session's life.
  virtual const ServerInfo& server_info() const = 0;
  // The engine's SQL forms; fixed for the session's life.
  virtual const SqlDialect& dialect() const = 0;

  // Children of one explorer node; nullopt asks for the top level.
  virtual Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) = 0;
  // Objects whose name contains `text`, at most `limit`.
  virtual Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                         std::uint32_t limit) = 0;

  // Runs one statement. A result set comes back as its first page of at most
  // `row_limit` rows and stays open for fetch_more until the next execute.
  // `timeout_secs` 0 means no limit; past it the statement is stopped and
  // fails with kind timeout.
  virtual Result<StatementResult> execute(std::string_view sql, Params params,
                                          std::uint32_t row_limit,
                                          std::uint32_t timeout_secs) = 0;
  // Runs a whole script in one request where the engine can. Default:
  // nullopt ("not handled"); the caller then splits the script.
  virtual Result<std::optional<std::vector<StatementResult>>> run_script(
      std::string_view script, std::uint32_t row_limit, std::uint32_t timeout_secs);
  // Runs one text that holds several statements of the language although a
  // command of the language's client made it one (a MySQL DELIMITER), as
  // one request, answering each statement's result in turn, as the
  // language's client shows them. Only the last result may stay open for
  // fetch_more. Default: nullopt ("not handled"); the caller then passes it
  // to execute.
  virtual Result<std::optional<SeveralResults>> execute_several(std::string_view sql,
                                                                 std::uint32_t row_limit,
                                                                 std::uint32_t timeout_secs);
  // The next rows of the newest open result; without one fails with "No more
  // rows: the result was closed by a newer query.".
  virtual Result<RowsPage> fetch_more(std::uint32_t limit) = 0;
  // Gives up the newest open result and the server work behind it, as a
  // newer execute would; true when there was one. Default: false, for
  // engines that keep no result open.
  virtual bool release_result();
  // Stops the statement running on the session, from another thread.
  virtual Result<void> cancel() = 0;
  // Stops only the work done for `job` (see job_scope.hpp): kNoJob is the
  // editor's statement and the grid's reads. Default: cancel(), for
  // engines whose session has one connection for everything.
  virtual Result<void> cancel_for(JobId job) {
    (void)job;
    return cancel();
  }

  virtual Result<TableStructure> describe_object(const ObjectRef& object) = 0;
  // The same, held to the statement time-out (0: the engine's own bounds)
  // where the engine's read may rightly take long. Default: describe_object.
  virtual Result<TableStructure> describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) {
    (void)timeout_secs;
    return describe_object(object);
  }
  // The DDL or definition text; "This object has no definition." otherwise.
  virtual Result<std::string> object_definition(const ObjectRef& object) = 0;
  virtual Result<ObjectDependencies> object_dependencies(const ObjectRef& object) = 0;
  virtual Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                           const std::optional<std::string>& schema) = 0;
  // Runs a read statement (already limited by the caller): all rows, one page.
  virtual Result<ResultPage> query_page(std::string_view database, std::string_view sql,
                                        Params params, const CellLimits& limits) = 0;
  // The same, its whole wait held to the statement time-out (0: none) as a
  // statement's is. Default: query_page within a ReadTimeoutScope, which
  // bounds every call of the shared HTTP client; an engine whose reads
  // take no such scope keeps its other bounds.
  virtual Result<ResultPage> query_page_within(std::string_view database, std::string_view sql,
                                               Params params, const CellLimits& limits,
                                               std::uint32_t timeout_secs);
  // Runs a read statement and hands the whole result to `sink` in batches,
  // cells uncut, in memory bounded by the batch size.
  virtual Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                                   const RowSink& sink) = 0;
  // The same for a read the user asked for (an export, a compare): a server
  // silent for the statement time-out (0: none) is gone, and the wait ends
  // in words naming it. The whole stream has no such bound: a long export
  // that keeps moving runs on. An engine whose stream has no wait of its
  // own passes it through.
  virtual Result<void> stream_rows_within(std::string_view database, std::string_view sql,
                                          Params params, const RowSink& sink,
                                          std::uint32_t timeout_secs) {
    (void)timeout_secs;
    return stream_rows(database, sql, params, sink);
  }
  // The same for a read the program only compares: each slice of rows the
  // server is asked for must also arrive whole within the time-out, so a
  // link that trickles ends the read too. Not an export's: its wide rows
  // may take long to arrive and still keep moving. An engine without such
  // a bound passes it through.
  virtual Result<void> stream_rows_each_within(std::string_view database, std::string_view sql,
                                               Params params, const RowSink& sink,
                                               std::uint32_t timeout_secs) {
    return stream_rows_within(database, sql, params, sink, timeout_secs);
  }
  // stream_rows_within, answering the notices the values call for (as a
  // page's notices); none unless the engine overrides it.
  virtual Result<std::vector<std::string>> stream_rows_with_notices(std::string_view database,
                                                                    std::string_view sql, Params params,
                                                                    const RowSink& sink,
                                                                    std::uint32_t timeout_secs) {
    CV_TRY(stream_rows_within(database, sql, params, sink, timeout_secs));
    return std::vector<std::string>{};
  }
  virtual Result<ObjectSummary> object_summary(const ObjectRef& object) = 0;
  // Runs the statements of one batch together: every expected row count must
  // match exactly, and an error item stops the batch and becomes the result.
  // Engines with transactions leave none of a failed batch applied. On the
  // others a failure can leave statements applied (ClickHouse: those before
  // it; Cassandra: those before it and ones already running after it), and
  // the error says which.
  virtual Result<void> apply_changes(std::string_view database, const PlannedSource& statements) = 0;
  // The same for writes the user's statement time-out (0: none) holds, as
  // an import's: a statement that runs longer is stopped on the server and
  // the batch fails with kind timeout. Default: apply_changes within a
  // ReadTimeoutScope, as query_page_within, so the whole batch of an HTTP
  // engine ends within the time-out.
  virtual Result<void> apply_changes_within(std::string_view database, const PlannedSource& statements,
                                            std::uint32_t timeout_secs);
  // Reads rows on a batch's own connection, in its transaction: each cell
  // as text, none for NULL.
  using BatchRows = std::vector<std::vector<std::optional<std::string>>>;
  using BatchRead = std::function<Result<BatchRows>(std::string_view sql, Params params)>;
  // What a batch checks before its first statement; a failure ends the batch.
  using BatchCheck = std::function<Result<void>(const BatchRead& read)>;
  // apply_changes_within, where `check` reads first in the batch's own
  // transaction; its failure ends the batch, nothing applied, as its
  // result. What the check read is what the statements meet: a row another
  // session writes meanwhile waits for the batch (InnoDB, whose check
  // reads lock what they read), or fails the statement that would reach
  // it unread (PostgreSQL's one snapshot, SQLSTATE 40001). Default:
  // unsupported, naming the engine.
  virtual Result<void> apply_changes_checked(std::string_view database, const BatchCheck& check,
                                             const PlannedSource& statements, std::uint32_t timeout_secs);
  // The text apply_changes sends for these edit statements, in order, so
  // that a preview shows what runs. Default: each followed by ";" and a
  // line feed.
  virtual std::string edits_as_sent(std::span<const std::string> statements) const;

  // The statement's plan, measured when `analyze`. The default serves the
  // PostgreSQL and MySQL families; other flavors fail with "Query plans are
  // not available for this engine.".
  virtual Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                        std::uint32_t timeout_secs);

  // Optional views, valid while the session reference they came from lives.
  // Default: absent.
  virtual ActivityMonitor* monitor();
  virtual UserAdmin* user_admin();
  virtual DocumentStore* documents();
  virtual KeyBrowser* key_browser();
  virtual FileBackup* file_backup();

  // Partition and clustering roles of key columns. Default: empty.
  virtual Result<std::vector<KeyRole>> key_roles(const ObjectRef& object);
  // Settings that can be changed on this session. Default: empty.
  virtual std::vector<SessionOption> session_options();
  // Default: unsupported, "This connection has no setting `{}`.".
  virtual Result<std::vector<SessionOption>> set_session_option(std::string_view name,
                                                                const json::Value& value);
  // Makes `database` the one the next statements run on. Default: for
  // engines whose session is bound to the database it opened on, nothing
  // when it is that one, else invalid_input "This session is open on the
  // database `{}`, not `{}`; nothing was run.".
  virtual Result<void> use_database(std::string_view database);
  // Makes `schema` the first place unqualified names are looked up in for
  // the next statements. Default: unsupported, "This connection has no
  // schema to choose for its statements.".
  virtual Result<void> use_schema(std::string_view schema);

  // The ids the server gives this session's own connections, as its
  // monitor lists processes; known without asking the server. Default: none.
  virtual std::vector<std::int64_t> server_process_ids() const;
  // How many connections this session began to open that never told it
  // their id (still opening, or given up on the way): the server may have
  // signed one in all the same, its reply lost with the link, and keep it.
  // Default: none.
  virtual std::size_t connections_unconfirmed() const;

  // Ends the session on the server; the last operation a holder calls.
  virtual Result<void> close() = 0;
};

// Whether a connection whose opening failed with `error` may have been
// signed in by the server all the same (a link that went silent or was cut
// on the way, a stop), not refused.
bool open_may_have_signed_in(const AppError& error);

// Forwards every operation to a target session, so a test can override one
// operation to inject a failure or a delay without faking a whole engine.
class EngineSessionWrapper : public EngineSession {
 public:
  explicit EngineSessionWrapper(std::shared_ptr<EngineSession> target)
      : target_(std::move(target)) {}

  const ServerInfo& server_info() const override { return target_->server_info(); }
  const SqlDialect& dialect() const override { return target_->dialect(); }
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override {
    return target_->list_children(parent);
  }
  Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                 std::uint32_t limit) override {
    return target_->search_objects(text, limit);
  }
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    return target_->execute(sql, params, row_limit, timeout_secs);
  }
  Result<std::optional<std::vector<StatementResult>>> run_script(
      std::string_view script, std::uint32_t row_limit, std::uint32_t timeout_secs) override {
    return target_->run_script(script, row_limit, timeout_secs);
  }
  Result<std::optional<SeveralResults>> execute_several(std::string_view sql, std::uint32_t row_limit,
                                                         std::uint32_t timeout_secs) override {
    return target_->execute_several(sql, row_limit, timeout_secs);
  }
  Result<RowsPage> fetch_more(std::uint32_t limit) override { return target_->fetch_more(limit); }
  bool release_result() override { return target_->release_result(); }
  Result<void> cancel() override { return target_->cancel(); }
  Result<void> cancel_for(JobId job) override { return target_->cancel_for(job); }
  Result<TableStructure> describe_object(const ObjectRef& object) override {
    return target_->describe_object(object);
  }
  Result<TableStructure> describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) override {
    return target_->describe_object_within(object, timeout_secs);
  }
  Result<std::string> object_definition(const ObjectRef& object) override {
    return target_->object_definition(object);
  }
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override {
    return target_->object_dependencies(object);
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override {
    return target_->schema_model(database, schema);
  }
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override {
    return target_->query_page(database, sql, params, limits);
  }
  Result<ResultPage> query_page_within(std::string_view database, std::string_view sql,
                                       Params params, const CellLimits& limits,
                                       std::uint32_t timeout_secs) override {
    return target_->query_page_within(database, sql, params, limits, timeout_secs);
  }
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override {
    return target_->stream_rows(database, sql, params, sink);
  }
  Result<void> stream_rows_within(std::string_view database, std::string_view sql, Params params,
                                  const RowSink& sink, std::uint32_t timeout_secs) override {
    return target_->stream_rows_within(database, sql, params, sink, timeout_secs);
  }
  Result<void> stream_rows_each_within(std::string_view database, std::string_view sql, Params params,
                                       const RowSink& sink, std::uint32_t timeout_secs) override {
    return target_->stream_rows_each_within(database, sql, params, sink, timeout_secs);
  }
  Result<std::vector<std::string>> stream_rows_with_notices(std::string_view database,
                                                            std::string_view sql, Params params,
                                                            const RowSink& sink,
                                                            std::uint32_t timeout_secs) override {
    return target_->stream_rows_with_notices(database, sql, params, sink, timeout_secs);
  }
  Result<ObjectSummary> object_summary(const ObjectRef& object) override {
    return target_->object_summary(object);
  }
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override {
    return target_->apply_changes(database, statements);
  }
  Result<void> apply_changes_within(std::string_view database, const PlannedSource& statements,
                                    std::uint32_t timeout_secs) override {
    return target_->apply_changes_within(database, statements, timeout_secs);
  }
  Result<void> apply_changes_checked(std::string_view database, const BatchCheck& check,
                                     const PlannedSource& statements, std::uint32_t timeout_secs) override {
    return target_->apply_changes_checked(database, check, statements, timeout_secs);
  }
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override {
    return target_->explain(sql, params, analyze, timeout_secs);
  }
  ActivityMonitor* monitor() override { return target_->monitor(); }
  UserAdmin* user_admin() override { return target_->user_admin(); }
  DocumentStore* documents() override { return target_->documents(); }
  KeyBrowser* key_browser() override { return target_->key_browser(); }
  FileBackup* file_backup() override { return target_->file_backup(); }
  Result<std::vector<KeyRole>> key_roles(const ObjectRef& object) override {
    return target_->key_roles(object);
  }
  std::vector<SessionOption> session_options() override { return target_->session_options(); }
  std::vector<std::int64_t> server_process_ids() const override { return target_->server_process_ids(); }
  std::size_t connections_unconfirmed() const override { return target_->connections_unconfirmed(); }
  std::string edits_as_sent(std::span<const std::string> statements) const override {
    return target_->edits_as_sent(statements);
  }
  Result<std::vector<SessionOption>> set_session_option(std::string_view name,
                                                        const json::Value& value) override {
    return target_->set_session_option(name, value);
  }
  Result<void> use_database(std::string_view database) override {
    return target_->use_database(database);
  }
  Result<void> use_schema(std::string_view schema) override { return target_->use_schema(schema); }
  Result<void> close() override { return target_->close(); }

 protected:
  EngineSession& target() { return *target_; }

 private:
  std::shared_ptr<EngineSession> target_;
};

// The explain style chosen from the session's flavor and server version.
enum class ExplainStyle : std::uint8_t {
  postgres = 0,
  cockroachdb = 1,
  redshift = 2,
  mysql = 3,
  mariadb = 4,
  singlestore = 5,
};

// nullopt for flavors that have no default explain.
std::optional<ExplainStyle> explain_style_for(Flavor flavor, std::string_view server_version);

}  // namespace cv
