/*
 * Connects to an Oracle server and wraps the resulting session in the interfaces the application
 * works with. A connect request is validated, the server is probed, and the probe's result becomes
 * an OracleSession, which OracleEngine then owns. Calls on the engine go one of two ways:
 * statement work goes to the session's own methods after the parameters are turned into bind
 * values, while catalog and monitoring requests go to free functions that receive the session.
 * Errors pass through unchanged, and results the interface has no room for are dropped.
 */
#include "engines/oracle/factory.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/param_text.hpp"
#include "engines/oracle/catalog.hpp"
#include "engines/oracle/monitor.hpp"
#include "engines/oracle/session.hpp"

namespace cv::oracle {

namespace {

// Keeps the order of the parameters, since placeholders such as :1 are matched by position.
BindValues values_of(Params params) {
  BindValues out;
  out.reserve(params.size());
  for (const ParamValue& p : params) out.push_back(param_value_text(p));
  return out;
}

// The session as the application sees it.
class OracleEngine final : public EngineSession, public ActivityMonitor {
 public:
  // The pointer must not be null: the methods dereference it without a check.
  explicit OracleEngine(std::unique_ptr<OracleSession> session) : s_(std::move(session)) {}

  const ServerInfo& server_info() const override { return s_->server_info(); }
  const SqlDialect& dialect() const override { return oracle_dialect(); }
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override {
    return oracle_list_children(*s_, parent);
  }
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override {
    return oracle_search_objects(*s_, text, limit);
  }
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    return s_->execute(sql, values_of(params), row_limit, timeout_secs);
  }
  Result<RowsPage> fetch_more(std::uint32_t limit) override { return s_->fetch_more(limit); }
  bool release_result() override { return s_->release_result(); }
  // Passes on a failure but drops the flag inside a successful result, so the caller cannot tell a
  // true from a false.
  Result<void> cancel() override {
    Result<bool> sent = s_->cancel();
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
  }
  Result<TableStructure> describe_object(const ObjectRef& object) override {
    return oracle_describe_object(*s_, object);
  }
  Result<std::string> object_definition(const ObjectRef& object) override {
    return oracle_object_definition(*s_, object);
  }
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override {
    return oracle_object_dependencies(*s_, object);
  }
  // The first argument is ignored; the schema alone narrows the model.
  Result<SchemaModel> schema_model(const std::optional<std::string>&, const std::optional<std::string>& schema) override {
    return oracle_schema_model(*s_, schema);
  }
  // The unnamed first argument is ignored here, as it is in stream_rows, apply_changes and
  // largest_tables. The work runs on whatever the session is connected to.
  Result<ResultPage> query_page(std::string_view, std::string_view sql, Params params,
                                const CellLimits& limits) override {
    return s_->query_page(sql, values_of(params), limits);
  }
  // The row count from the session is dropped, because the interface reports only success or
  // failure; the rows themselves reach the caller through the sink.
  Result<void> stream_rows(std::string_view, std::string_view sql, Params params, const RowSink& sink) override {
    Result<std::uint64_t> count = s_->stream_rows(sql, values_of(params), sink);
    if (!count) return std::unexpected(std::move(count.error()));
    return {};
  }
  Result<ObjectSummary> object_summary(const ObjectRef& object) override { return oracle_object_summary(*s_, object); }
  // The counts per statement are dropped for the same reason.
  Result<void> apply_changes(std::string_view, const PlannedSource& statements) override {
    Result<std::vector<std::uint64_t>> counts = s_->apply_changes(statements);
    if (!counts) return std::unexpected(std::move(counts.error()));
    return {};
  }
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override {
    return s_->explain(sql, values_of(params), analyze, timeout_secs);
  }
  // Hands out this very object, not a new one: the caller must not delete it or use it after the
  // session is gone.
  ActivityMonitor* monitor() override { return this; }
  // Reports success in each case, as the session's close gives nothing back to pass on.
  Result<void> close() override {
    s_->close();
    return {};
  }

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override {
    return oracle_snapshot(*s_, long_running_secs);
  }
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override {
    return oracle_server_settings(*s_, search);
  }
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view, std::uint32_t limit) override {
    return oracle_largest_tables(*s_, limit);
  }
  Result<bool> kill_process(std::int64_t pid, bool terminate) override {
    return oracle_kill_process(*s_, pid, terminate);
  }

 private:
  std::unique_ptr<OracleSession> s_;
};

Result<std::unique_ptr<OracleSession>> connect_oracle_session(const ConnectRequest& request) {
  // Taken before the probe and handed to it, so time measured from this point includes connecting.
  const auto start = std::chrono::steady_clock::now();
  Result<ProbedServer> probed = probe_oracle_server(request, start);
  if (!probed) return std::unexpected(std::move(probed.error()));
  // The probe's result is moved into the session, so probed must not be used after this line.
  return std::make_unique<OracleSession>(std::move(*probed), request);
}

}  // namespace

Capabilities OracleFactory::capabilities() const {
  // Everything but backups: nothing backs an Oracle database up here.
  Capabilities c = capabilities_for(kind());
  c.backup = false;
  return c;
}

// Opens a full session and closes it again. Validation comes first, so a bad configuration is
// reported without trying to connect.
Result<ServerInfo> OracleFactory::test_connection(const ConnectRequest& request) const {
  if (Result<void> valid = validate_conn_config(request.config); !valid) return std::unexpected(std::move(valid.error()));
  Result<std::unique_ptr<OracleSession>> session = connect_oracle_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // A copy, not a reference, because the session is closed and destroyed before the caller sees
  // the value.
  ServerInfo info = (*session)->server_info();
  (*session)->close();
  return info;
}

// Takes the same steps as test_connection but leaves the session open and hands it over to the
// engine.
Result<std::shared_ptr<EngineSession>> OracleFactory::connect(const ConnectRequest& request) const {
  if (Result<void> valid = validate_conn_config(request.config); !valid) return std::unexpected(std::move(valid.error()));
  Result<std::unique_ptr<OracleSession>> session = connect_oracle_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // Converted to the base pointer explicitly, since that is the type the Result holds.
  return std::shared_ptr<EngineSession>(std::make_shared<OracleEngine>(std::move(*session)));
}

// The kind is ignored: the factory made here is the Oracle one whatever is passed.
std::shared_ptr<EngineFactory> make_oracle_factory(EngineKind) { return std::make_shared<OracleFactory>(); }

}  // namespace cv::oracle
