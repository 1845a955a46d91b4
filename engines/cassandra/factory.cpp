#include "engines/cassandra/factory.hpp"

#include "core/net/server_probe.hpp"
#include "engines/cassandra/session.hpp"

namespace cv::cassandra {
namespace {

// A port of another kind of server fails as a broken reply or only at the
// connect time-out; the error names what answered there, at once. No probe
// tells this engine's own server, so any kind the probe knows is another.
Result<std::shared_ptr<CassandraSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::shared_ptr<CassandraSession>>(
      request, net::ServerKind::unknown, &CassandraSession::open);
}

}  // namespace

Capabilities CassandraFactory::capabilities() const {
  return capabilities_for(kind_);
}

Result<ServerInfo> CassandraFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<CassandraSession>> session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> CassandraFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<CassandraSession>> session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_cassandra_factory(EngineKind kind) {
  return std::make_shared<CassandraFactory>(kind);
}

}  // namespace cv::cassandra
