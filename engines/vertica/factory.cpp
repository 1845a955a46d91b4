/*
 * Adapts a Vertica session to the engine interface the application works with. A connect request
 * is validated, opened as a session, and then either asked for its server info and closed, or
 * wrapped in an adapter that the caller holds as a shared EngineSession. The adapter keeps no
 * state besides that session: it turns bound parameters into text and passes calls to the session
 * itself or to the catalog and monitor functions, which receive the same session by reference.
 * Failures come back as error values in Result.
 */
#include "engines/vertica/factory.hpp"

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/activity_monitor.hpp"
#include "core/engine/param_text.hpp"
#include "core/net/server_probe.hpp"
#include "engines/vertica/catalog.hpp"
#include "engines/vertica/monitor.hpp"
#include "engines/vertica/schema_model.hpp"
#include "engines/vertica/session.hpp"
#include "engines/vertica/structure.hpp"

namespace cv::vertica {
namespace {

// A port of another kind of server fails as a broken reply or only at the
// connect time-out; the error names what answered there, at once. The
// server speaks PostgreSQL's protocol, so the probe takes it for that.
Result<std::unique_ptr<VerticaSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::unique_ptr<VerticaSession>>(
      request, net::ServerKind::postgres, &VerticaSession::open);
}

// Makes one entry per parameter in the order given, so the nth value still belongs to the nth
// placeholder. No parameters give an empty list.
StatementValues values_of(Params params) {
  StatementValues out;
  out.reserve(params.size());
  for (const ParamValue& p : params) out.push_back(param_value_text(p));
  return out;
}

// The session as the application sees it; every operation forwards to the
// Vertica one of the same name.
class VerticaEngine final : public EngineSession, public ActivityMonitor {
 public:
  // Takes sole ownership. The methods dereference the pointer without a check, so it must not be
  // null; connect gets here only after the open has succeeded.
  explicit VerticaEngine(std::unique_ptr<VerticaSession> session) : s_(std::move(session)) {}

  const ServerInfo& server_info() const override { return s_->server_info(); }
  const SqlDialect& dialect() const override { return vertica_dialect(); }
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override {
    return catalog_children(*s_, parent);
  }
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override {
    return catalog_search(*s_, text, limit);
  }
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    return s_->execute(sql, values_of(params), row_limit, timeout_secs);
  }
  Result<RowsPage> fetch_more(std::uint32_t limit) override { return s_->fetch_more(limit); }
  Result<void> cancel() override {
    // The value of a successful cancel is dropped, so callers of this interface learn only whether
    // the request failed.
    CV_TRY(s_->cancel());
    return {};
  }
  Result<TableStructure> describe_object(const ObjectRef& object) override { return catalog_structure(*s_, object); }
  Result<std::string> object_definition(const ObjectRef& object) override { return catalog_definition(*s_, object); }
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override {
    return catalog_dependencies(*s_, object);
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override {
    // An absent schema reaches the catalog function as absent, while the database loses its
    // optional state here.
    return catalog_schema_model(*s_, database.value_or(""), schema);
  }
  // The unnamed first argument is ignored, here as in stream_rows and apply_changes; only the SQL
  // or the planned statements reach the session.
  Result<ResultPage> query_page(std::string_view, std::string_view sql, Params params,
                                const CellLimits& limits) override {
    return s_->query_page(sql, values_of(params), limits);
  }
  Result<void> stream_rows(std::string_view, std::string_view sql, Params params, const RowSink& sink) override {
    CV_TRY(s_->stream_rows(sql, values_of(params), sink));
    return {};
  }
  Result<ObjectSummary> object_summary(const ObjectRef& object) override {
    // Two layers: the outer Result says whether the lookup failed, the inner optional whether
    // there is an estimate at all.
    Result<std::optional<std::int64_t>> estimate = catalog_object_summary(*s_, object);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    ObjectSummary summary;
    // The sign is checked before the cast, because -1 as an unsigned 64-bit number would read as
    // 18446744073709551615 rows. A missing or negative estimate leaves the field at its default,
    // while 0 is kept as a real count.
    if (*estimate && **estimate >= 0) summary.row_estimate = static_cast<std::uint64_t>(**estimate);
    return summary;
  }
  Result<void> apply_changes(std::string_view, const PlannedSource& statements) override {
    return s_->apply_changes(statements);
  }
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override {
    return s_->explain(sql, values_of(params), analyze, timeout_secs);
  }
  // The engine is its own monitor, so the pointer is not owned by the caller and is valid only as
  // long as this engine lives.
  ActivityMonitor* monitor() override { return this; }
  Result<void> close() override {
    // The pointer stays set after closing, so a later call still reaches the closed session rather
    // than a null one.
    s_->close();
    return {};
  }

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override {
    return monitor_snapshot(*s_, long_running_secs);
  }
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override {
    return monitor_settings(*s_, search);
  }
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database, std::uint32_t limit) override {
    return monitor_largest_tables(*s_, database, limit);
  }
  Result<bool> kill_process(std::int64_t pid, bool terminate) override {
    CV_TRY(monitor_kill(*s_, pid, terminate));
    // The result is never false: a failed kill returns as an error one line earlier.
    return true;
  }

 private:
  std::unique_ptr<VerticaSession> s_;
};

}  // namespace

Result<ServerInfo> VerticaFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::unique_ptr<VerticaSession>> session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // Held by value, since the session is destroyed on return and the info has to outlive it.
  ServerInfo info = (*session)->server_info();
  (*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> VerticaFactory::connect(const ConnectRequest& request) const {
  // Checked before any connection is opened, so an invalid configuration fails without network
  // traffic.
  CV_TRY(validate_conn_config(request.config));
  Result<std::unique_ptr<VerticaSession>> session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::make_shared<VerticaEngine>(std::move(*session)));
}

// The engine kind is ignored; each call makes a new Vertica factory.
std::shared_ptr<EngineFactory> make_vertica_factory(EngineKind) { return std::make_shared<VerticaFactory>(); }

}  // namespace cv::vertica
