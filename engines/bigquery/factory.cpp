/*
 * Opens BigQuery sessions for the engine layer. test_connection and connect both validate the
 * configuration and then go through open_session, which runs BigQuerySession::open under the
 * connect time-out. The first asks the session for its server info and lets it go; the second
 * hands it on as an EngineSession.
 */
#include "engines/bigquery/factory.hpp"

#include <fmt/format.h>

#include "core/http/connection.hpp"
#include "core/url/whatwg_url.hpp"
#include "engines/bigquery/client.hpp"
#include "engines/bigquery/errors.hpp"
#include "engines/bigquery/session.hpp"

namespace cv::bigquery {
namespace {

// The opening within the connect time-out; running out of it names the
// endpoint's host, or the token endpoint when that is what did not answer.
Result<std::shared_ptr<BigQuerySession>> open_session(const ConnectRequest& request) {
  // Stays in use when the base URL does not resolve or parse; that failure is not reported at this
  // point.
  std::string where = "the BigQuery endpoint";
  if (Result<std::string> base = resolve_base_url(request.config.properties)) {
    if (std::optional<url::Url> parsed = url::parse(*base); parsed && parsed->host) {
      where = parsed->port ? fmt::format("{}:{}", parsed->hostname(), *parsed->port)
                           : parsed->hostname();
    }
  }
  std::optional<AppError> token_timeout;
  auto opened = http::within_connect_timeout(
      request.config,
      [&] {
        auto session = BigQuerySession::open(request);
        // Kept aside because within_connect_timeout names the BigQuery host in its own time-out,
        // which would blame the wrong server.
        if (!session && is_token_endpoint_timeout(session.error())) token_timeout = session.error();
        return session;
      },
      where);
  if (!opened && token_timeout) return std::unexpected(std::move(*token_timeout));
  return opened;
}

}  // namespace

// Flags not set here keep the defaults of Capabilities.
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
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // Dropping the session sends nothing: it holds no server-side state.
  return (*session)->server_info();
}

Result<std::shared_ptr<EngineSession>> BigQueryFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // Moving converts to the base type and passes on the ownership without a second session.
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_bigquery_factory(EngineKind) {
  return std::make_shared<BigQueryFactory>();
}

}  // namespace cv::bigquery
