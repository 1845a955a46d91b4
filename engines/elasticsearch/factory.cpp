/*
 * Opens sessions for this engine, either to keep or just to read the server's information. Both
 * entry points validate the config first, then open the session inside the connect timeout through
 * one shared helper, so a connection test and a real connect fail in the same way.
 */
#include "engines/elasticsearch/factory.hpp"

#include "core/catalogue.hpp"
#include "core/http/connection.hpp"
#include "core/net/server_probe.hpp"
#include "engines/elasticsearch/session.hpp"

namespace cv::elasticsearch {
namespace {

// A port of another kind of server fails as a broken or missing HTTP reply;
// the error names what answered there instead.
Result<std::shared_ptr<EsSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::shared_ptr<EsSession>>(
      request, net::ServerKind::http,
      [](const ConnectRequest& copy) { return EsSession::open(copy); });
}

}  // namespace

Capabilities EsFactory::capabilities() const { return capabilities_for(kind()); }

// The session lives only for this call: its shared pointer is local and is dropped once the server
// information has been returned.
Result<ServerInfo> EsFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<EsSession>> session =
      http::within_connect_timeout(request.config, [&] { return open_session(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  return (*session)->server_info();
}

Result<std::shared_ptr<EngineSession>> EsFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<EsSession>> session =
      http::within_connect_timeout(request.config, [&] { return open_session(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  // Moves the pointer into its base type, so the caller shares ownership without seeing the
  // concrete session.
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_elasticsearch_factory(EngineKind) { return std::make_shared<EsFactory>(); }

}  // namespace cv::elasticsearch
