#include "engines/bigquery/factory.hpp"

#include "engines/bigquery/session.hpp"

namespace cv::bigquery {

Capabilities BigQueryFactory::capabilities() const {
  Capabilities c;
  c.explorer = true;
  c.query_editor = true;
  c.grid_edit = true;
  c.import_export = true;
  c.cancel = true;
  c.ddl = true;
  c.schemas = true;
  c.materialized_views = true;
  c.explain = true;
  c.monitoring = true;
  c.schema_diff = true;
  return c;
}

Result<ServerInfo> BigQueryFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = BigQuerySession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // Dropping the session sends nothing: it holds no server-side state.
  return (*session)->server_info();
}

Result<std::shared_ptr<EngineSession>> BigQueryFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = BigQuerySession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_bigquery_factory(EngineKind) {
  return std::make_shared<BigQueryFactory>();
}

}  // namespace cv::bigquery
