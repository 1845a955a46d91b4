// Testing and opening MongoDB connections.
#include "engines/mongodb/factory.hpp"

#include "core/catalogue.hpp"
#include "core/net/server_probe.hpp"
#include "engines/mongodb/session.hpp"

namespace cv::mongodb {
namespace {

// A port of another kind of server is found only at the driver's server
// selection time-out; the error names what answered there at once. No
// probe tells MongoDB itself, so any kind the probe knows is another.
Result<std::shared_ptr<Session>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::shared_ptr<Session>>(request, net::ServerKind::unknown,
                                                                 &Session::open);
}

}  // namespace

Result<ServerInfo> MongoFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> MongoFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

Capabilities MongoFactory::capabilities() const { return capabilities_for(kind()); }

std::shared_ptr<EngineFactory> make_mongo_factory(EngineKind) { return std::make_shared<MongoFactory>(); }

}  // namespace cv::mongodb
