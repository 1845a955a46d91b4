#include "engines/sqlserver/factory.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/param_text.hpp"
#include "core/net/server_probe.hpp"
#include "engines/sqlserver/catalog.hpp"
#include "engines/sqlserver/monitor.hpp"
#include "engines/sqlserver/session.hpp"
#include "engines/sqlserver/structure.hpp"

namespace cv::sqlserver {
namespace {

// A port of another kind of server fails as a broken reply or only at the
// connect time-out; the error names what answered there, at once. No probe
// tells this engine's own server, so any kind the probe knows is another.
Result<std::unique_ptr<SqlServerSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::unique_ptr<SqlServerSession>>(
      request, net::ServerKind::unknown, &SqlServerSession::open);
}

TextParams values_of(Params params) {
  TextParams out;
  out.reserve(params.size());
  for (const ParamValue& p : params) out.push_back(param_value_text(p));
  return out;
}

// The session as the application sees it.
class SqlServerEngine final : public EngineSession {
 public:
  explicit SqlServerEngine(std::unique_ptr<SqlServerSession> session)
      : s_(std::move(session)), monitor_(*s_) {}

  const ServerInfo& server_info() const override { return s_->server_info(); }
  const SqlDialect& dialect() const override { return sqlserver_dialect(); }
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
  bool release_result() override { return s_->release_result(); }
  Result<void> cancel() override {
    s_->cancel();
    return {};
  }
  Result<TableStructure> describe_object(const ObjectRef& object) override { return describe_table(*s_, object); }
  Result<std::string> object_definition(const ObjectRef& object) override {
    return sqlserver::object_definition(*s_, object);
  }
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override {
    return catalog_dependencies(*s_, object);
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override {
    return sqlserver::schema_model(*s_, database.value_or(""), schema);
  }
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override {
    return s_->query_page(database, sql, values_of(params), limits);
  }
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params, const RowSink& sink) override {
    CV_TRY(s_->stream_rows(database, sql, values_of(params), sink));
    return {};
  }
  Result<ObjectSummary> object_summary(const ObjectRef& object) override { return catalog_object_summary(*s_, object); }
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override {
    return s_->apply_changes(database, statements);
  }
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override {
    return s_->explain(sql, values_of(params), analyze, timeout_secs);
  }
  Result<void> close() override {
    s_->close();
    return {};
  }
  ActivityMonitor* monitor() override { return &monitor_; }

 private:
  std::unique_ptr<SqlServerSession> s_;
  SqlServerMonitor monitor_;
};

}  // namespace

Capabilities SqlServerFactory::capabilities() const {
  return capabilities_for(kind());
}

Result<ServerInfo> SqlServerFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> SqlServerFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::make_shared<SqlServerEngine>(std::move(*session)));
}

std::shared_ptr<EngineFactory> make_sqlserver_factory(EngineKind) { return std::make_shared<SqlServerFactory>(); }

}  // namespace cv::sqlserver
